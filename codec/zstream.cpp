/*
 * Both directions work the same way: Write hands its input to a zstd streaming context and loops,
 * growing the caller's vector by one chunk per round and cutting it back to what zstd produced.
 * The context keeps its history between calls, so the pieces of a stream must be given in order.
 * An error is stored and makes each later Write fail, since the stream cannot be resumed after it.
 * Compress and Decompress run a single Write on a temporary object.
 */
#include <vxcodec/zstream.h>

#include <zstd.h>

namespace vx::codec {

struct Compressor::Impl {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  ~Impl() { ZSTD_freeCCtx(ctx); }
};

struct Decompressor::Impl {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  ~Impl() { ZSTD_freeDCtx(ctx); }
};

// Without a context only error_ is set, and Write then refuses to run. The level is clamped to
// zstd's range, so an excessive one gives the strongest compression and no error.
Compressor::Compressor(int level) : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx) {
    error_ = "zstd: cannot create a compression context";
    return;
  }
  if (level < ZSTD_minCLevel()) level = ZSTD_minCLevel();
  if (level > ZSTD_maxCLevel()) level = ZSTD_maxCLevel();
  ZSTD_CCtx_setParameter(impl_->ctx, ZSTD_c_compressionLevel, level);
}
Compressor::~Compressor() = default;
Compressor::Compressor(Compressor&&) noexcept = default;
Compressor& Compressor::operator=(Compressor&&) noexcept = default;

bool Compressor::Write(std::span<const uint8_t> in, bool flush, std::vector<uint8_t>* out) {
  // error_ doubles as the failed state here, and impl_ is null once the object has been moved
  // from.
  if (!impl_ || !impl_->ctx || !error_.empty()) return false;
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  const ZSTD_EndDirective mode = flush ? ZSTD_e_flush : ZSTD_e_continue;
  const size_t chunk = ZSTD_CStreamOutSize();
  for (;;) {
    const size_t base = out->size();
    out->resize(base + chunk);
    ZSTD_outBuffer dst{out->data() + base, chunk, 0};
    const size_t left = ZSTD_compressStream2(impl_->ctx, &dst, &src, mode);
    // Cutting back comes before the error check, so a failed call leaves no unwritten padding in
    // `out`.
    out->resize(base + dst.pos);
    out_ += dst.pos;
    if (ZSTD_isError(left)) {
      error_ = std::string("zstd: ") + ZSTD_getErrorName(left);
      return false;
    }
    // Without a flush zstd may keep input buffered; with one, left == 0 means
    // everything is out.
    if (flush ? left == 0 : src.pos == src.size) break;
  }
  in_ += in.size();
  return true;
}

Decompressor::Decompressor(size_t maxOutput) : impl_(std::make_unique<Impl>()), maxOutput_(maxOutput) {
  if (!impl_->ctx) {
    failed_ = true;
    error_ = "zstd: cannot create a decompression context";
  }
}
Decompressor::~Decompressor() = default;
Decompressor::Decompressor(Decompressor&&) noexcept = default;
Decompressor& Decompressor::operator=(Decompressor&&) noexcept = default;

bool Decompressor::Write(std::span<const uint8_t> in, std::vector<uint8_t>* out) {
  if (failed_) return false;
  // Every earlier call drained its output, so nothing waits inside; zstd
  // counts calls without input as a stalled stream.
  if (in.empty()) return true;
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  const size_t chunk = ZSTD_DStreamOutSize();
  size_t produced = 0;
  for (;;) {
    const size_t base = out->size();
    out->resize(base + chunk);
    ZSTD_outBuffer dst{out->data() + base, chunk, 0};
    const size_t r = ZSTD_decompressStream(impl_->ctx, &dst, &src);
    out->resize(base + dst.pos);
    produced += dst.pos;
    if (ZSTD_isError(r)) {
      failed_ = true;
      error_ = std::string("zstd: damaged stream: ") + ZSTD_getErrorName(r);
      return false;
    }
    // The bound applies to each call, not to the whole stream, and exactly maxOutput_ bytes still
    // pass. It is tested after each chunk, so `out` may keep up to one chunk beyond the bound on
    // failure.
    if (maxOutput_ && produced > maxOutput_) {
      failed_ = true;
      error_ = "zstd: a piece expands beyond " + std::to_string(maxOutput_) + " bytes";
      return false;
    }
    // Done when all input is consumed and the output buffer was not filled
    // (a full buffer may mean more is waiting inside the decoder).
    if (src.pos == src.size && dst.pos < chunk) break;
  }
  return true;
}

std::vector<uint8_t> Compress(std::span<const uint8_t> in, int level) {
  Compressor c(level);
  std::vector<uint8_t> out;
  // The stream is flushed but not ended, which is enough for Decompressor::Write to yield every
  // byte.
  c.Write(in, true, &out);
  return out;
}

bool Decompress(std::span<const uint8_t> in, std::vector<uint8_t>* out, std::string* error) {
  Decompressor d;
  if (d.Write(in, out)) return true;
  if (error) *error = d.error();
  return false;
}

}  // namespace vx::codec
