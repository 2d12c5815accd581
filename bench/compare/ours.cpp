#include "ours.h"

#include <vxnet/transport.h>
#include <vxnet/wire_link.h>
#include <vxtool/runner.h>

#include <platform/platform.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

namespace vx::compare {

namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// The host's end of one viewer connection in virtual time: what the driver
// wrote for it waits while the link is busy and goes as one message when the
// link is free again; a message counts against the window until it has
// been written to the socket, one latency after the link sent it.
class ViewerWire {
 public:
  ViewerWire(uint64_t bps, uint32_t latencyMs) : link_(true, bps, latencyMs) {
    wireBytes_ = vx::net::kHeaderSize + 2;  // WELCOME
  }

  void Receive(uint64_t now, std::span<const BYTE> bytes) {
    RunUntil(now);
    if (waiting_.empty()) waitingSince_ = now;
    waiting_.insert(waiting_.end(), bytes.begin(), bytes.end());
    RunUntil(now);
  }
  // Everything the link could send up to `now`.
  void RunUntil(uint64_t now) {
    while (!waiting_.empty() && std::max(link_.freeAtNs(), waitingSince_) <= now) {
      const uint64_t at = std::max(link_.freeAtNs(), waitingSince_);
      const size_t n = std::min(waiting_.size(), vx::net::WireLink::BatchLimit());
      vx::net::WireMessage m;
      if (!link_.Send(std::span(waiting_).first(n), at, &m)) failed_ = true;
      waiting_.erase(waiting_.begin(), waiting_.begin() + std::ptrdiff_t(n));
      waitingSince_ = at;
      wireBytes_ += m.bytes.size();
      inFlight_.push_back({m.dueNs, m.streamBytes});
      lastDue_ = std::max(lastDue_, m.dueNs);
    }
    while (!inFlight_.empty() && inFlight_.front().due <= now) inFlight_.pop_front();
  }
  uint64_t backlog() const {
    uint64_t n = waiting_.size();
    for (const InFlight& f : inFlight_) n += f.stream;
    return n;
  }
  // When the backlog next shrinks (kNever: it is empty).
  uint64_t NextEvent() const {
    uint64_t t = inFlight_.empty() ? kNever : inFlight_.front().due;
    if (!waiting_.empty()) t = std::min(t, std::max(link_.freeAtNs(), waitingSince_));
    return t;
  }
  uint64_t wireBytes() const { return wireBytes_; }
  uint64_t messages() const { return link_.messages(); }
  uint64_t lastDue() const { return lastDue_; }
  bool failed() const { return failed_; }

 private:
  struct InFlight {
    uint64_t due;
    uint64_t stream;
  };
  vx::net::WireLink link_;
  std::vector<BYTE> waiting_;
  uint64_t waitingSince_ = 0;
  std::deque<InFlight> inFlight_;
  uint64_t wireBytes_ = 0, lastDue_ = 0;
  bool failed_ = false;
};

// Every viewer's wire; the driver's writer waits while any viewer has more
// than the window waiting, as the host holds WindowsWrite.
class HostModel {
 public:
  HostModel(uint64_t bps, uint32_t latencyMs)
      : bps_(bps), latencyMs_(latencyMs), window_(vx::net::WindowFor(bps, 0)) {}

  void SetPlatform(vx::Platform* p) { platform_ = p; }

  // Writer thread, before the write reaches the viewers.
  void BeforeWrite() {
    std::unique_lock lock(mutex_);
    for (;;) {
      const uint64_t now = platform_->VirtualNanos();
      uint64_t next = kNever;
      bool blocked = false;
      for (auto& [client, v] : viewers_) {
        v.RunUntil(now);
        if (v.backlog() > window_) {
          blocked = true;
          next = std::min(next, v.NextEvent());
        }
      }
      if (!blocked || next == kNever) return;
      lock.unlock();
      platform_->SleepUntilNanos(next);
      lock.lock();
    }
  }
  void Receive(size_t client, std::span<const BYTE> bytes) {
    std::lock_guard lock(mutex_);
    const uint64_t now = platform_->VirtualNanos();
    viewers_.try_emplace(client, bps_, latencyMs_).first->second.Receive(now, bytes);
  }
  // After the scene: the links send what is left.
  const ViewerWire* Finish(size_t client) {
    std::lock_guard lock(mutex_);
    auto it = viewers_.find(client);
    if (it == viewers_.end()) return nullptr;
    it->second.RunUntil(kNever - 1);
    return &it->second;
  }

 private:
  uint64_t bps_;
  uint32_t latencyMs_;
  size_t window_;
  vx::Platform* platform_ = nullptr;
  std::mutex mutex_;
  std::map<size_t, ViewerWire> viewers_;
};

}  // namespace

OursResult RunOurs(const vx::tool::Scene& scene, uint64_t bitsPerSecond, uint32_t latencyMs) {
  HostModel host(bitsPerSecond, latencyMs);
  vx::tool::RunOptions o;
  o.compressLevel = 0;  // the host compresses, per message
  o.countChangedPixels = false;
  o.locate = false;
  o.link = std::pair{uint64_t{0}, uint32_t{0}};  // virtual time; the link is the host's
  o.beforeInstance = [&host](vx::Platform& p) { host.SetPlatform(&p); };
  o.onWrite = [&host](const BYTE*, ULONG) { host.BeforeWrite(); };
  o.onReceive = [&host](size_t client, std::span<const BYTE> bytes) { host.Receive(client, bytes); };
  const vx::tool::RunResult r = vx::tool::RunScene(scene, o);
  OursResult out;
  out.match = r.match;
  if (!r.match) out.report = r.report;
  out.stream = r.stats.clientBytes;
  out.tossed = r.stats.opsTossed;
  for (const size_t client : r.followed) {
    const ViewerWire* v = host.Finish(client);
    if (v == nullptr) continue;
    out.wire += v->wireBytes();
    out.messages += v->messages();
    if (v->failed()) {
      out.match = false;
      out.report = "compression failed";
    }
    out.timeMs = std::max(out.timeMs, double(v->lastDue()) / 1e6);
  }
  return out;
}

}  // namespace vx::compare
