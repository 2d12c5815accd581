/*
 * Queues stream bytes and ready frames in the order added, then works out when each message leaves
 * and arrives on a link of given rate and latency. Take yields either a batch, for Send to frame,
 * or a frame, for SendFrame. Both end in Pace, which computes times from the caller's nowNs and
 * never waits.
 */
#include <vxnet/transport.h>
#include <vxnet/wire_link.h>

#include <algorithm>

namespace vx::net {

void WireQueue::Add(std::span<const uint8_t> stream) {
  stream_.insert(stream_.end(), stream.begin(), stream.end());
  added_ += stream.size();
}

// The frame is due once taken_ reaches the present added_: with 100 bytes queued before it and 50
// after, the 50 wait behind it.
void WireQueue::AddMessage(std::vector<uint8_t> frame) { messages_.push_back({added_, std::move(frame)}); }

void WireQueue::Clear() {
  // Dropped bytes count as taken, or frames added later would never come due.
  taken_ = added_;
  stream_.clear();
  messages_.clear();
}

bool WireQueue::Take(std::vector<uint8_t>* batch, std::vector<uint8_t>* frame) {
  batch->clear();
  frame->clear();
  if (!messages_.empty() && messages_.front().after == taken_) {
    *frame = std::move(messages_.front().frame);
    messages_.pop_front();
    return true;
  }
  size_t n = std::min<size_t>(stream_.size(), kMaxStream);
  if (!messages_.empty()) n = std::min<size_t>(n, static_cast<size_t>(messages_.front().after - taken_));
  if (n == 0) return false;
  if (n == stream_.size()) {
    batch->swap(stream_);
  } else {
    batch->assign(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(n));
    stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  taken_ += n;
  return true;
}

WireLink::WireLink(bool zstd, uint64_t bitsPerSecond, uint32_t latencyMs)
    : zstd_(zstd), bps_(bitsPerSecond), latencyMs_(latencyMs) {}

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
  Pace(nowNs, out);
  return true;
}

void WireLink::SendFrame(std::vector<uint8_t> frame, uint64_t nowNs, WireMessage* out) {
  out->bytes = std::move(frame);
  out->streamBytes = 0;
  Pace(nowNs, out);
}

void WireLink::Pace(uint64_t nowNs, WireMessage* out) {
  out->sentNs = nowNs;
  if (bps_ != 0) {
    // Rounded up: 1000 bytes at 1000000 bit/s take 8000000 ns.
    const uint64_t busy = (static_cast<uint64_t>(out->bytes.size()) * 8u * 1000000000u + bps_ - 1) / bps_;
    out->sentNs = std::max(nowNs, freeAt_) + busy;
    freeAt_ = out->sentNs;
  }
  // Latency is left out of freeAt_, so the next message can start while this one is in flight.
  out->dueNs = out->sentNs + uint64_t{latencyMs_} * 1000000u;
  wireBytes_ += out->bytes.size();
  ++messages_;
}

void WireLink::SetLink(uint64_t bitsPerSecond, uint32_t latencyMs, uint64_t nowNs) {
  bps_ = bitsPerSecond;
  latencyMs_ = latencyMs;
  // Drops any busy time left from the old rate.
  freeAt_ = nowNs;
}

size_t WindowFor(uint64_t bitsPerSecond, size_t configured) {
  if (configured) return configured;
  if (bitsPerSecond == 0) return size_t{1} << 20;
  // A quarter second of bytes, at least 2048: 1000000 bit/s gives 31250.
  return std::max<size_t>(2048, static_cast<size_t>(bitsPerSecond / 8 / 4));
}

}  // namespace vx::net
