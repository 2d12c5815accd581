// One served session: a driver instance (the replay fixture with remote
// clients), its program, and the viewers that watch it. The session's own
// thread makes every driver and engine call; the io thread and the writers
// hand it their business through the control queue.
#pragma once

#include <vxnet/host.h>
#include <vxnet/transport.h>

#include <vxdrv/session.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <variant>
#include <vector>

namespace vx::replay {
class Replay;
}

namespace vx::net {

class ViewerLink;

class SessionRunner {
 public:
  SessionRunner(SessionConfig config, const HostOptions& options);
  ~SessionRunner();  // Stop()

  const std::string& name() const { return config_.name; }
  void Start();
  void Stop();

  // io thread: a viewer with a checked hello asks to join.
  // `options` are the hello's (kOptSessionColours, kOptSessionResolution).
  void Join(const std::shared_ptr<ViewerLink>& viewer, std::vector<uint8_t> block, uint8_t options);
  // io thread: viewer business.
  void ViewerGone(const std::shared_ptr<ViewerLink>& viewer, bool dropped);
  void ClientData(const std::shared_ptr<ViewerLink>& viewer, std::vector<uint8_t> message);
  void Pointer(uint16_t x, uint16_t y);
  void Input(const std::shared_ptr<ViewerLink>& viewer, const InputEvent& event);
  // io thread: a viewer's queue shrank.
  void WriteProgress();

  SessionStats Stats() const;
  bool Pause(std::chrono::milliseconds timeout);
  void Resume();
  bool WaitFinished(std::chrono::milliseconds timeout);
  bool Shadow(ScreenPixels* out) const;
  std::map<std::string, uint64_t> ViewerStreamBytes() const;
  bool WaitStats(const std::function<bool(const SessionStats&)>& pred, std::chrono::milliseconds timeout) const;

 private:
  struct JoinMsg {
    std::shared_ptr<ViewerLink> viewer;
    std::vector<uint8_t> block;
    uint8_t options = 0;
  };
  struct LeaveMsg {
    std::shared_ptr<ViewerLink> viewer;
  };
  // A viewer's client data message or input event; each viewer has a bounded
  // number of them queued (ViewerLink stops reading beyond that).
  struct ViewerMsg {
    std::shared_ptr<ViewerLink> viewer;
    std::vector<uint8_t> message;
    std::optional<InputEvent> input;
  };
  using Control = std::variant<JoinMsg, LeaveMsg>;
  static constexpr size_t kMessagesPerStep = 16;  // viewer messages between two steps
  struct Member {
    std::shared_ptr<ViewerLink> viewer;
    int client = -1;
    bool toldEnded = false;  // has been sent SCENE kSceneEnded for this pass
  };

  void Run();
  void OnWrite(const BYTE* p, ULONG cb);
  bool Blocked() const;                    // under mutex_
  bool Quiet() const;                      // under mutex_
  void HandleControls(std::unique_lock<std::mutex>& lock);
  void DoJoin(JoinMsg& m);
  void DoLeave(LeaveMsg& m);
  void Queue(ViewerMsg m);
  void HandleMessage(std::unique_lock<std::mutex>& lock);  // the oldest viewer message
  bool Work() const;  // under mutex_: something for HandleControls
  void DoData(ViewerMsg& m);
  void WaitForStoreReport(const std::shared_ptr<ViewerLink>& viewer, std::span<const uint8_t> block);
  void DeliverDataOf(const std::shared_ptr<ViewerLink>& viewer);
  void DoPointer();
  void DoInput(ViewerMsg& m);
  void Settle(std::unique_lock<std::mutex>& lock);  // drain and wait for empty queues
  void Pause(std::unique_lock<std::mutex>& lock);   // settle, then hold until resumed or work comes
  void EndOfPass(std::unique_lock<std::mutex>& lock);  // a looped program's rest between passes
  void TellScene(uint8_t event);
  void WaitFor(DWORD ms);
  void TakeSnapshot();
  void RestoreSnapshot();
  void Log(const std::string& line) const;
  void UpdateShadow();

  SessionConfig config_;
  const HostOptions& options_;
  size_t window_;
  std::unique_ptr<vx::replay::Replay> replay_;
  std::unique_ptr<Program> program_;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<Control> controls_;
  std::deque<ViewerMsg> messages_;
  std::vector<std::shared_ptr<ViewerLink>> receiving_;  // get the driver's bytes
  bool stop_ = false;
  bool pauseWanted_ = false;
  bool paused_ = false;
  bool finished_ = false;
  bool pointerPending_ = false;
  uint16_t pointerX_ = 0, pointerY_ = 0;
  SessionStats stats_;
  ScreenPixels shadow_;  // at the last quiet point
  std::map<std::string, uint64_t> quietBytes_;
  uint64_t retiredWire_ = 0;
  std::ofstream record_;  // under mutex_

  // Session thread only.
  std::vector<Member> members_;
  ShadowCopy snapshot_;  // the screen before a connection change
  bool refusedDataLogged_ = false;
};

}  // namespace vx::net
