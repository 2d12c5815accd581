// A compressed byte stream between host and client: one zstd streaming
// context per connection and direction.
//
// The host compresses what the driver writes and flushes whenever it has no
// more to send right now, so no command waits behind the compressor; the
// client decompresses whatever arrives, in pieces of any size, and decodes
// the driver's stream unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace vx::codec {

inline constexpr int kDefaultLevel = 3;

class Compressor {
 public:
  explicit Compressor(int level = kDefaultLevel);
  ~Compressor();
  Compressor(Compressor&&) noexcept;
  Compressor& operator=(Compressor&&) noexcept;

  // Compresses `in` and appends the output to `out`. With `flush` every byte
  // given so far can be decompressed from what has been appended.
  bool Write(std::span<const uint8_t> in, bool flush, std::vector<uint8_t>* out);
  uint64_t bytesIn() const { return in_; }
  uint64_t bytesOut() const { return out_; }
  const std::string& error() const { return error_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t in_ = 0, out_ = 0;
  std::string error_;
};

class Decompressor {
 public:
  // `maxOutput` bounds what one Write may produce (a guard against streams
  // that expand without limit); 0 means no bound.
  explicit Decompressor(size_t maxOutput = 0);
  ~Decompressor();
  Decompressor(Decompressor&&) noexcept;
  Decompressor& operator=(Decompressor&&) noexcept;

  // Decompresses `in` and appends what it yields to `out`. Returns false on a
  // damaged stream (error() says why); the decompressor stays failed.
  bool Write(std::span<const uint8_t> in, std::vector<uint8_t>* out);
  const std::string& error() const { return error_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t maxOutput_ = 0;
  bool failed_ = false;
  std::string error_;
};

// One-shot helpers for tools and tests.
std::vector<uint8_t> Compress(std::span<const uint8_t> in, int level = kDefaultLevel);
bool Decompress(std::span<const uint8_t> in, std::vector<uint8_t>* out, std::string* error);

}  // namespace vx::codec
