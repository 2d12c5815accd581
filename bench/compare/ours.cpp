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

// The host's end of one viewer connection in virtual time, on the host's
// own message code: what the driver wrote for the viewer waits while the
// link is busy and goes as one message when the link is free again; a
// message counts against the window until it has been written to the
// socket, one latency after the link sent it.
class ViewerWire {
 public:
  ViewerWire(uint64_t bps, uint32_t latencyMs) : link_(true, bps, latencyMs) {}

  void Receive(uint64_t now, std::span<const BYTE> bytes) {
    RunUntil(now);
    if (queue_.empty()) waitingSince_ = now;
    queue_.Add(bytes);
    RunUntil(now);
  }
  // The scene has ended: the host tells the viewer after the stream.
  void SceneEnded(uint64_t now) {
    RunUntil(now);
    if (queue_.empty()) waitingSince_ = now;
    const uint8_t ended[1] = {vx::net::kSceneEnded};
    queue_.AddMessage(vx::net::Frame(vx::net::kScene, ended));
  }
  // Everything the link could send up to `now`.
  void RunUntil(uint64_t now) {
    std::vector<uint8_t> batch, frame;
    while (!queue_.empty() && NextSend() <= now) {
      const uint64_t at = NextSend();
      queue_.Take(&batch, &frame);
      vx::net::WireMessage m;
      if (!frame.empty()) link_.SendFrame(std::move(frame), at, &m);
      else if (!link_.Send(batch, at, &m)) failed_ = true;
      waitingSince_ = at;
      inFlight_.push_back({m.dueNs, m.streamBytes});
      lastDue_ = std::max(lastDue_, m.dueNs);
    }
    while (!inFlight_.empty() && inFlight_.front().due <= now) inFlight_.pop_front();
  }
  uint64_t backlog() const {
    uint64_t n = queue_.streamWaiting();
    for (const InFlight& f : inFlight_) n += f.stream;
    return n;
  }
  // When the backlog next shrinks (kNever: it is empty).
  uint64_t NextEvent() const {
    uint64_t t = inFlight_.empty() ? kNever : inFlight_.front().due;
    if (!queue_.empty()) t = std::min(t, NextSend());
    return t;
  }
  uint64_t wireBytes() const { return vx::net::kHeaderSize + 2 + link_.wireBytes(); }  // WELCOME first
  uint64_t messages() const { return link_.messages(); }
  uint64_t lastDue() const { return lastDue_; }
  bool failed() const { return failed_; }

 private:
  struct InFlight {
    uint64_t due;
    uint64_t stream;
  };
  // When what waits goes: as it comes, or when the link is free again.
  uint64_t NextSend() const { return std::max(link_.freeAtNs(), waitingSince_); }

  vx::net::WireQueue queue_;
  vx::net::WireLink link_;
  uint64_t waitingSince_ = 0;
  std::deque<InFlight> inFlight_;
  uint64_t lastDue_ = 0;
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
  // The scene has run, its clients still connected.
  void SceneEnded() {
    std::lock_guard lock(mutex_);
    endedAt_ = platform_->VirtualNanos();
  }
  // After the scene: the links send what is left; a connection that was
  // open at the end also gets the host's word that the scene ended.
  const ViewerWire* Finish(size_t client, bool open) {
    std::lock_guard lock(mutex_);
    auto it = viewers_.find(client);
    if (it == viewers_.end()) return nullptr;
    if (open) it->second.SceneEnded(endedAt_);
    it->second.RunUntil(kNever - 1);
    return &it->second;
  }

 private:
  uint64_t bps_;
  uint32_t latencyMs_;
  size_t window_;
  vx::Platform* platform_ = nullptr;
  std::mutex mutex_;
  uint64_t endedAt_ = 0;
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
  o.whenDone = [&host] { host.SceneEnded(); };
  const vx::tool::RunResult r = vx::tool::RunScene(scene, o);
  OursResult out;
  out.match = r.match;
  if (!r.match) out.report = r.report;
  out.stream = r.stats.clientBytes;
  out.tossed = r.stats.opsTossed;
  for (const size_t client : r.followed) {
    const ViewerWire* v = host.Finish(client, client == r.followed.back());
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
