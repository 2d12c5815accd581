#include <vxnet/transport.h>
#include <vxnet/wire_link.h>

#include <algorithm>

namespace vx::net {

WireLink::WireLink(bool zstd, uint64_t bitsPerSecond, uint32_t latencyMs)
    : zstd_(zstd), bps_(bitsPerSecond), latencyMs_(latencyMs) {}

size_t WireLink::BatchLimit() { return kMaxStream; }

bool WireLink::Free(uint64_t nowNs) const { return bps_ == 0 || freeAt_ <= nowNs; }

bool WireLink::Send(std::span<const uint8_t> batch, uint64_t nowNs, WireMessage* out) {
  out->bytes.clear();
  out->streamBytes = batch.size();
  if (zstd_) {
    std::vector<uint8_t> z;
    if (!compressor_.Write(batch, true, &z)) return false;
    AppendFrame(&out->bytes, kStreamZ, z);
  } else {
    AppendFrame(&out->bytes, kStream, batch);
  }
  out->sentNs = nowNs;
  if (bps_ != 0) {
    const uint64_t busy = (static_cast<uint64_t>(out->bytes.size()) * 8u * 1000000000u + bps_ - 1) / bps_;
    out->sentNs = std::max(nowNs, freeAt_) + busy;
    freeAt_ = out->sentNs;
  }
  out->dueNs = out->sentNs + uint64_t{latencyMs_} * 1000000u;
  wireBytes_ += out->bytes.size();
  ++messages_;
  return true;
}

void WireLink::SetLink(uint64_t bitsPerSecond, uint32_t latencyMs, uint64_t nowNs) {
  bps_ = bitsPerSecond;
  latencyMs_ = latencyMs;
  freeAt_ = nowNs;
}

size_t WindowFor(uint64_t bitsPerSecond, size_t configured) {
  if (configured) return configured;
  if (bitsPerSecond == 0) return size_t{1} << 20;
  return std::max<size_t>(2048, static_cast<size_t>(bitsPerSecond / 8 / 4));
}

}  // namespace vx::net
