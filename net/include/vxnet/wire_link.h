// What the host puts on one viewer's wire: the stream bytes the driver wrote
// while the link was busy wait in a WireQueue and go as one message when
// the link can take one (a STREAM message, or a STREAM_Z message compressed
// with one flush), with whole messages of other kinds (SCENE) in their
// place between them; an emulated link sends each message in its bytes'
// time behind the ones before and delivers it one latency later. Times are
// nanoseconds on the caller's clock (the host's steady clock, or a virtual
// one), so the same code gives the wire of a session run in virtual time.
#pragma once

#include <vxcodec/zstream.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

namespace vx::net {

class WireQueue {
 public:
  void Add(std::span<const uint8_t> stream);
  // A whole message that goes after every stream byte added so far.
  void AddMessage(std::vector<uint8_t> frame);
  bool empty() const { return stream_.empty() && messages_.empty(); }
  size_t streamWaiting() const { return stream_.size(); }
  void Clear();
  // What goes next: a whole message that is due (into *frame), or every
  // stream byte gathered before the next whole message, at most the largest
  // STREAM payload (into *batch). False when nothing waits.
  bool Take(std::vector<uint8_t>* batch, std::vector<uint8_t>* frame);

 private:
  struct Message {
    uint64_t after;  // goes once this many stream bytes have been taken
    std::vector<uint8_t> frame;
  };
  std::vector<uint8_t> stream_;
  uint64_t added_ = 0, taken_ = 0;  // stream bytes
  std::deque<Message> messages_;
};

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

  // Whether an emulated link has sent everything it was given by `nowNs`
  // (always without emulation: the socket decides).
  bool Free(uint64_t nowNs) const;
  uint64_t freeAtNs() const { return freeAt_; }

  // The message for a batch of stream bytes, given to the link at `nowNs`.
  // False when compression failed (error()).
  bool Send(std::span<const uint8_t> batch, uint64_t nowNs, WireMessage* out);
  // A whole message of another kind, on the same link.
  void SendFrame(std::vector<uint8_t> frame, uint64_t nowNs, WireMessage* out);

  // A new pace from `nowNs` on.
  void SetLink(uint64_t bitsPerSecond, uint32_t latencyMs, uint64_t nowNs);

  uint64_t wireBytes() const { return wireBytes_; }
  uint64_t messages() const { return messages_; }
  const std::string& error() const { return compressor_.error(); }

 private:
  void Pace(uint64_t nowNs, WireMessage* out);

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
