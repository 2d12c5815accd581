// What the host puts on one viewer's wire for the stream: a batch of stream
// bytes becomes one STREAM message, or one STREAM_Z message compressed with
// one flush, and an emulated link sends it in its bytes' time behind the
// messages before it and delivers it one latency later. Times are
// nanoseconds on the caller's clock (the host's steady clock, or a virtual
// one), so the same code gives the wire of a session run in virtual time.
#pragma once

#include <vxcodec/zstream.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vx::net {

struct WireMessage {
  std::vector<uint8_t> bytes;  // the message as it goes on the socket
  size_t streamBytes = 0;      // the stream bytes it carries
  uint64_t sentNs = 0;         // the link has sent its last byte
  uint64_t dueNs = 0;          // and it has reached the viewer (sent + latency)
};

class WireLink {
 public:
  // 0 bits per second: no emulation (a message is sent when it is made).
  WireLink(bool zstd, uint64_t bitsPerSecond, uint32_t latencyMs);

  // The most stream bytes one message carries.
  static size_t BatchLimit();

  // Whether an emulated link has sent everything it was given by `nowNs`
  // (always without emulation: the socket decides).
  bool Free(uint64_t nowNs) const;
  uint64_t freeAtNs() const { return freeAt_; }

  // The message for `batch` (at most BatchLimit() bytes), given to the link
  // at `nowNs`. False when compression failed (error()).
  bool Send(std::span<const uint8_t> batch, uint64_t nowNs, WireMessage* out);

  // A new pace from `nowNs` on.
  void SetLink(uint64_t bitsPerSecond, uint32_t latencyMs, uint64_t nowNs);

  bool zstd() const { return zstd_; }
  uint64_t wireBytes() const { return wireBytes_; }
  uint64_t messages() const { return messages_; }
  const std::string& error() const { return compressor_.error(); }

 private:
  bool zstd_;
  uint64_t bps_;
  uint32_t latencyMs_;
  uint64_t freeAt_ = 0;
  uint64_t wireBytes_ = 0, messages_ = 0;
  codec::Compressor compressor_;
};

// Stream bytes a viewer may have waiting before the driver's writer waits
// for it: `configured`, else a quarter second of the emulated link (at
// least 2 KB), else 1 MiB.
size_t WindowFor(uint64_t bitsPerSecond, size_t configured);

}  // namespace vx::net
