#include "session.h"

#include "viewer_link.h"

#include <vxnet/wire_link.h>

#include <vxreplay/replay.h>

#include <vxclient/protocol.h>
#include <vxclient/screen.h>
#include <vxdrv/session.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace vx::net {

namespace {

size_t WindowFor(const HostOptions& o) { return vx::net::WindowFor(o.linkBitsPerSecond, o.window); }

// Writes the session's colour depth and resolution, as the hello's options
// ask, into the preference of a client-to-host block (outside input: a block
// too short for them is left as it is, for the driver to refuse).
void GiveSessionMode(std::vector<uint8_t>* block, uint8_t options, const SessionMode& mode) {
  namespace c2h = vx::client::c2h;
  namespace caps = vx::client::caps;
  auto put16 = [&](size_t at, uint16_t v) {
    (*block)[at] = static_cast<uint8_t>(v);
    (*block)[at + 1] = static_cast<uint8_t>(v >> 8);
  };
  const size_t pref = c2h::kPreference;
  if (block->size() < pref + caps::kHeaderSize) return;
  if (options & kOptSessionColours) put16(pref + caps::kColorCaps, mode.is256 ? caps::kColor8Bit : caps::kColor4Bit);
  const size_t offset = (*block)[pref + caps::kResolutionOffset] | ((*block)[pref + caps::kResolutionOffset + 1] << 8);
  if (!(options & kOptSessionResolution) || block->size() < pref + offset + 4) return;
  put16(pref + offset, mode.width);
  put16(pref + offset + 2, mode.height);
}

}  // namespace

SessionRunner::SessionRunner(SessionConfig config, const HostOptions& options)
    : config_(std::move(config)), options_(options), window_(WindowFor(options)) {}

SessionRunner::~SessionRunner() { Stop(); }

void SessionRunner::Log(const std::string& line) const {
  if (options_.log) options_.log("session " + config_.name + ": " + line);
}

void SessionRunner::Start() {
  if (auto it = options_.records.find(config_.name); it != options_.records.end()) {
    record_.open(it->second, std::ios::binary | std::ios::trunc);
    if (!record_) Log("cannot write the record " + it->second);
  }
  thread_ = std::thread([this] { Run(); });
}

// Setting stop_ under the lock keeps a waiter from missing the wake-up between its test and its
// sleep. Not to be called on the session thread, which would join itself.
void SessionRunner::Stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// ---- calls from the io thread ---------------------------------------------

void SessionRunner::Join(const std::shared_ptr<ViewerLink>& viewer, std::vector<uint8_t> block, uint8_t options) {
  {
    std::lock_guard lock(mutex_);
    if (stop_) {
      viewer->Refuse(kRefuseShutdown, "the host is stopping");
      return;
    }
    controls_.push_back(JoinMsg{viewer, std::move(block), options});
  }
  cv_.notify_all();
}

// Leaving receiving_ at once frees a writer that OnWrite holds for this viewer; the driver's
// disconnect follows in DoLeave.
void SessionRunner::ViewerGone(const std::shared_ptr<ViewerLink>& viewer, bool dropped) {
  {
    std::lock_guard lock(mutex_);
    std::erase(receiving_, viewer);
    if (dropped) ++stats_.dropped;
    if (!stop_) controls_.push_back(LeaveMsg{viewer});
  }
  cv_.notify_all();
}

void SessionRunner::ClientData(const std::shared_ptr<ViewerLink>& viewer, std::vector<uint8_t> message) {
  Queue(ViewerMsg{viewer, std::move(message), {}});
}

void SessionRunner::Queue(ViewerMsg m) {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    stats_.queuedMessages += 1;
    stats_.queuedBytes += m.message.size();
    stats_.peakQueuedMessages = std::max(stats_.peakQueuedMessages, stats_.queuedMessages);
    stats_.peakQueuedBytes = std::max(stats_.peakQueuedBytes, stats_.queuedBytes);
    messages_.push_back(std::move(m));
  }
  cv_.notify_all();
}

void SessionRunner::Pointer(uint16_t x, uint16_t y) {
  {
    std::lock_guard lock(mutex_);
    pointerPending_ = true;  // only the latest position counts
    pointerX_ = x;
    pointerY_ = y;
  }
  cv_.notify_all();
}

void SessionRunner::Input(const std::shared_ptr<ViewerLink>& viewer, const InputEvent& event) {
  Queue(ViewerMsg{viewer, {}, event});
}

// The empty locked block waits out a thread that has tested its condition but not yet gone to
// sleep, so the notification reaches it.
void SessionRunner::WriteProgress() {
  { std::lock_guard lock(mutex_); }
  cv_.notify_all();
}

// ---- the driver's writes (generator thread, or the session thread) ---------

bool SessionRunner::Blocked() const {
  // A backlog equal to the window still passes, and a closed viewer holds nobody back. The caller
  // holds mutex_.
  return std::any_of(receiving_.begin(), receiving_.end(),
                     [&](const auto& v) { return !v->closed() && v->backlog() > window_; });
}

bool SessionRunner::Quiet() const {
  return std::all_of(receiving_.begin(), receiving_.end(),
                     [&](const auto& v) { return v->closed() || v->backlog() == 0; });
}

void SessionRunner::OnWrite(const BYTE* p, ULONG cb) {
  std::unique_lock lock(mutex_);
  for (const auto& v : receiving_) {
    v->Enqueue(p, cb);
    stats_.streamBytes += cb;
  }
  stats_.bytesWritten += cb;
  if (record_.is_open()) record_.write(reinterpret_cast<const char*>(p), static_cast<std::streamsize>(cb));
  // A slow viewer holds the driver's writer here, as a full transport would.
  cv_.wait(lock, [&] { return stop_ || !Blocked(); });
}

// ---- the session thread ----------------------------------------------------

void SessionRunner::Run() {
  vx::replay::ReplayOptions ro;
  ro.name = config_.name;
  ro.captureTraces = false;
  ro.manualClock = false;
  ro.repaintOnConnectionChange = false;  // the session repaints its own way
  ro.onWrite = [this](const BYTE* p, ULONG cb, BOOLEAN) { OnWrite(p, cb); };
  replay_ = std::make_unique<vx::replay::Replay>(std::move(ro));
  replay_->platform().SetTraceName(config_.name);
  if (!options_.traces) replay_->platform().TraceToNothing();
  program_ = config_.program(*replay_, [this](DWORD ms) { WaitFor(ms); });
  if (!replay_->ok() || !program_) {
    std::lock_guard lock(mutex_);
    stats_.error = "the driver instance could not be created";
  } else {
    program_->Prepare();
  }

  size_t next = 0;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    HandleControls(lock);
    if (stop_) break;
    if (pauseWanted_) {
      Pause(lock);
      continue;
    }
    const size_t size = program_ ? program_->size() : 0;
    const bool playable = !members_.empty() && program_ && program_->ready() && stats_.error.empty() &&
                          size > 0 && (next < size || config_.loop);
    if (!playable) {
      if (!members_.empty() && !finished_ && (next >= size || !stats_.error.empty())) {
        Settle(lock);
        finished_ = true;
        lock.unlock();
        TellScene(kSceneEnded);
        lock.lock();
        cv_.notify_all();
        continue;
      }
      cv_.wait(lock, [&] { return stop_ || pauseWanted_ || Work(); });
      continue;
    }
    if (next >= size) next = 0;
    const size_t i = next++;
    lock.unlock();
    std::string error;
    const bool ok = program_->Step(i, &error);
    uint64_t requested = 0, sent = 0, tossed = 0;
    program_->Operations(&requested, &sent, &tossed);
    lock.lock();
    stats_.opsRequested = requested;
    stats_.opsSent = sent;
    stats_.opsTossed = tossed;
    if (next == size) ++stats_.loops;
    if (!ok) {
      stats_.error = error;
      Log("stopped: " + error);
    }
    cv_.notify_all();  // for WaitStats
    if (ok && next == size && config_.loop) EndOfPass(lock);
  }
  // Shutting down: the viewers get nothing more.
  for (const auto& v : receiving_) v->Bye();
  receiving_.clear();
  lock.unlock();
  for (const Member& m : members_) m.viewer->Bye();
  // The host's order at the end: the program goes with its own threads (a
  // scene's pointer thread may still be calling the engine), then the
  // device, then the clients leave; then the driver's heap should hold
  // nothing more.
  program_.reset();
  long outstanding = -1;
  if (replay_ && replay_->ok()) {
    replay_->device().Disable();
    for (const Member& m : members_) replay_->Disconnect(m.client);
    outstanding = replay_->session().Statistics().outstandingAllocations;
  }
  members_.clear();
  replay_.reset();
  lock.lock();
  if (record_.is_open()) record_.close();
  stats_.outstandingAtEnd = outstanding;
  stats_.viewers = 0;
}

// Connection changes and the pointer first, then at most
// kMessagesPerStep viewer messages: however fast viewers send, the session
// goes on drawing between them.
void SessionRunner::HandleControls(std::unique_lock<std::mutex>& lock) {
  size_t budget = kMessagesPerStep;
  while (!stop_) {
    if (!controls_.empty()) {
      Control c = std::move(controls_.front());
      controls_.pop_front();
      finished_ = false;
      lock.unlock();
      std::visit(
          [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, JoinMsg>) DoJoin(m);
            else DoLeave(m);
          },
          c);
      lock.lock();
    } else if (pointerPending_) {
      pointerPending_ = false;
      lock.unlock();
      DoPointer();
      lock.lock();
    } else if (budget > 0 && !messages_.empty()) {
      --budget;
      HandleMessage(lock);
    } else {
      break;
    }
  }
}

void SessionRunner::HandleMessage(std::unique_lock<std::mutex>& lock) {
  ViewerMsg m = std::move(messages_.front());
  messages_.pop_front();
  stats_.queuedMessages -= 1;
  stats_.queuedBytes -= m.message.size();
  if (m.input) finished_ = false;  // input may draw
  lock.unlock();
  if (m.input) DoInput(m);
  else DoData(m);
  m.viewer->MessageHandled();
  lock.lock();
}

bool SessionRunner::Work() const { return !controls_.empty() || pointerPending_ || !messages_.empty(); }

void SessionRunner::Settle(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  if (replay_) replay_->Drain();
  lock.lock();
  cv_.wait(lock, [&] { return stop_ || Quiet(); });
  if (record_.is_open()) record_.flush();  // a record is whole at every quiet point
  lock.unlock();
  UpdateShadow();
  lock.lock();
}

void SessionRunner::Pause(std::unique_lock<std::mutex>& lock) {
  Settle(lock);
  paused_ = true;
  cv_.notify_all();
  // Client data draws nothing: it is handled during the pause. Anything else
  // ends it.
  const auto ends = [&] {
    return stop_ || !pauseWanted_ || !controls_.empty() || pointerPending_ ||
           (!messages_.empty() && messages_.front().input);
  };
  for (;;) {
    cv_.wait(lock, [&] { return ends() || !messages_.empty(); });
    if (ends()) break;
    HandleMessage(lock);
  }
  paused_ = false;
}

// Every viewer gets all of the pass and is told it ended; after the pause
// they are told it starts again.
void SessionRunner::EndOfPass(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  if (replay_) replay_->Drain();  // SCENE goes after everything the pass wrote
  TellScene(kSceneEnded);
  if (config_.loopPause.count() > 0) {
    // The rest starts once every viewer has the pass.
    lock.lock();
    cv_.wait(lock, [&] { return stop_ || Quiet(); });
    lock.unlock();
    WaitFor(static_cast<DWORD>(config_.loopPause.count()));
  }
  TellScene(kSceneAgain);
  lock.lock();
}

// Session thread: SCENE to every viewer, kSceneEnded once per pass.
void SessionRunner::TellScene(uint8_t event) {
  for (Member& m : members_) {
    if (event == kSceneEnded && m.toldEnded) continue;
    m.toldEnded = event == kSceneEnded;
    m.viewer->SendScene(event);
  }
}

void SessionRunner::WaitFor(DWORD ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::unique_lock lock(mutex_);
  while (!stop_) {
    HandleControls(lock);
    if (stop_) break;
    if (pauseWanted_) {
      Pause(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    cv_.wait_until(lock, deadline, [&] { return stop_ || pauseWanted_ || Work(); });
  }
}

void SessionRunner::DoJoin(JoinMsg& m) {
  auto refuse = [&](uint8_t code, const std::string& why) {
    {
      std::lock_guard lock(mutex_);
      ++stats_.refused;
    }
    cv_.notify_all();
    Log(m.viewer->peer() + " refused: " + why);
    m.viewer->Refuse(code, why);
  };
  if (m.viewer->closed()) return;
  if (!program_ || !replay_->ok()) return refuse(kRefuseDriver, "the session has no driver instance");
  if (members_.size() >= options_.maxViewers)
    return refuse(kRefuseFull, "session " + config_.name + " is full (" + std::to_string(options_.maxViewers) +
                                   (options_.maxViewers == 1 ? " viewer)" : " viewers)"));
  if (m.options & (kOptSessionColours | kOptSessionResolution))
    GiveSessionMode(&m.block, m.options, program_->mode());
  TakeSnapshot();
  replay_->Drain();  // nothing of earlier commands reaches the new viewer before its INIT
  {
    std::lock_guard lock(mutex_);
    receiving_.push_back(m.viewer);
  }
  const int client = replay_->ConnectRemote(m.block);
  if (client < 0) {
    {
      std::lock_guard lock(mutex_);
      std::erase(receiving_, m.viewer);
    }
    return refuse(kRefuseDriver, "the driver refused the client-to-host block");
  }
  const char* role = members_.empty() ? (program_->ready() ? "reconnection" : "client") : "shadow";
  members_.push_back({m.viewer, client});
  m.viewer->Accept();
  {
    std::lock_guard lock(mutex_);
    ++stats_.joins;
    stats_.viewers = members_.size();
  }
  cv_.notify_all();
  Log(m.viewer->peer() + " joined as " + role + (m.viewer->zstd() ? " (zstd)" : ""));
  if (!program_->ready()) {
    std::string error;
    if (!program_->Enable(&error)) {
      std::lock_guard lock(mutex_);
      stats_.error = error;
    }
    return;
  }
  WaitForStoreReport(m.viewer, m.block);
  DeliverDataOf(m.viewer);
  RestoreSnapshot();
  replay_->Repaint();
}

// A viewer that asked for a persistent store (its block's store size at
// offset 148 is not 0) reports what it holds once it has read its INIT; the
// repaint waits for that first message, a bounded time.
void SessionRunner::WaitForStoreReport(const std::shared_ptr<ViewerLink>& viewer,
                                       std::span<const uint8_t> block) {
  constexpr size_t kStoreSizeOffset = 148;
  constexpr auto kReportWait = std::chrono::milliseconds(1000);
  if (block.size() < kStoreSizeOffset + 4) return;
  uint32_t storeSize = 0;
  for (size_t k = 0; k < 4; ++k) storeSize |= uint32_t{block[kStoreSizeOffset + k]} << (8 * k);
  if (storeSize == 0) return;
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, kReportWait, [&] {
    return stop_ || std::any_of(messages_.begin(), messages_.end(),
                                [&](const ViewerMsg& x) { return x.viewer == viewer && !x.input; });
  });
}

// A viewer with a persistent store reports what it holds as soon as it has
// read its INIT, while the driver waits after sending it: the report goes to
// the driver before the repaint, so that the tiles it holds go as
// references. Its other messages keep their turn.
void SessionRunner::DeliverDataOf(const std::shared_ptr<ViewerLink>& viewer) {
  std::vector<ViewerMsg> data;
  {
    std::lock_guard lock(mutex_);
    for (auto it = messages_.begin(); it != messages_.end();) {
      if (it->viewer != viewer || it->input) {
        ++it;
        continue;
      }
      stats_.queuedMessages -= 1;
      stats_.queuedBytes -= it->message.size();
      data.push_back(std::move(*it));
      it = messages_.erase(it);
    }
  }
  for (ViewerMsg& m : data) {
    DoData(m);
    m.viewer->MessageHandled();
  }
}

void SessionRunner::DoLeave(LeaveMsg& m) {
  auto it = std::find_if(members_.begin(), members_.end(), [&](const Member& x) { return x.viewer == m.viewer; });
  if (it == members_.end()) return;
  // Must come before the erase: TakeSnapshot does nothing once members_ is empty, and the picture
  // of the last viewer is the one a reconnection needs.
  TakeSnapshot();
  const int client = it->client;
  members_.erase(it);
  {
    std::lock_guard lock(mutex_);
    stats_.viewers = members_.size();
    // ViewerGone has taken the viewer off receiving_, so Stats() adds its bytes from here.
    retiredWire_ += m.viewer->wireBytes();
  }
  cv_.notify_all();
  replay_->Disconnect(client);
  Log(m.viewer->peer() + " left");
  if (members_.empty()) return;  // the picture waits for a reconnection
  RestoreSnapshot();
  replay_->Repaint();
}

void SessionRunner::DoData(ViewerMsg& m) {
  const bool member = std::any_of(members_.begin(), members_.end(), [&](const Member& x) { return x.viewer == m.viewer; });
  if (!member) return;
  if (options_.clientData) {
    options_.clientData(replay_->instance(), m.message);
    {
      std::lock_guard lock(mutex_);
      ++stats_.clientData;
    }
    cv_.notify_all();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    ++stats_.clientDataRefused;
  }
  cv_.notify_all();
  if (!refusedDataLogged_) {
    refusedDataLogged_ = true;
    Log("client data message of type " + std::to_string(m.message[0]) + " (" + std::to_string(m.message.size()) +
        " bytes) refused: this host's driver takes no client data");
  }
}

void SessionRunner::DoPointer() {
  uint16_t x, y;
  {
    std::lock_guard lock(mutex_);
    x = pointerX_;
    y = pointerY_;
  }
  if (members_.empty() || !program_ || !program_->ready()) return;
  if (program_->Pointer(x, y)) {
    std::lock_guard lock(mutex_);
    ++stats_.pointerMoves;
    return;
  }
  if (replay_->surface() == nullptr) return;
  const SIZEL size = replay_->surface()->sizlBitmap;
  const LONG cx = std::min<LONG>(x, size.cx - 1), cy = std::min<LONG>(y, size.cy - 1);
  // The host reports its pointer position to the driver, then moves the
  // session's pointer there as the window server would.
  replay_->session().SetPointerPosition(cx, cy);
  replay_->device().MovePointer(cx, cy, nullptr);
  {
    std::lock_guard lock(mutex_);
    ++stats_.pointerMoves;
  }
  cv_.notify_all();
}

void SessionRunner::DoInput(ViewerMsg& m) {
  const bool taken = !members_.empty() && program_ && program_->ready() && program_->Input(*m.input);
  {
    std::lock_guard lock(mutex_);
    ++(taken ? stats_.inputEvents : stats_.inputIgnored);
  }
  cv_.notify_all();
}

// The window system's repaint: the screen as it was before the connection
// change, drawn again once the driver has rebuilt its buffers.
void SessionRunner::TakeSnapshot() {
  if (members_.empty() || !program_ || !program_->ready()) return;
  replay_->Drain();
  if (ShadowCopy copy = replay_->session().Shadow().Copy(); !copy.empty()) snapshot_ = std::move(copy);
}

void SessionRunner::RestoreSnapshot() {
  if (snapshot_.empty()) return;
  replay_->Drain();
  replay_->session().RestoreShadow(snapshot_);
}

void SessionRunner::UpdateShadow() {
  ScreenPixels s;
  if (replay_) {
    const ShadowView shadow = replay_->session().Shadow();
    if (const SURFOBJ* pvb = shadow.surface()) {
      s.width = pvb->sizlBitmap.cx;
      s.height = pvb->sizlBitmap.cy;
      s.format = pvb->iBitmapFormat;
      s.pixels.resize(static_cast<size_t>(s.width) * static_cast<size_t>(s.height));
      for (LONG y = 0; y < s.height; ++y)
        for (LONG x = 0; x < s.width; ++x)
          s.pixels[static_cast<size_t>(y) * static_cast<size_t>(s.width) + static_cast<size_t>(x)] =
              vx::client::PixelIndex(pvb, x, y);
    }
  }
  std::map<std::string, uint64_t> bytes;
  for (const Member& m : members_) bytes[m.viewer->peer()] = m.viewer->streamBytes();
  uint64_t requested = 0, sent = 0, tossed = 0;
  if (program_) program_->Operations(&requested, &sent, &tossed);
  std::lock_guard lock(mutex_);
  stats_.opsRequested = requested;
  stats_.opsSent = sent;
  stats_.opsTossed = tossed;
  cv_.notify_all();
  shadow_ = std::move(s);
  quietBytes_ = std::move(bytes);
}

// ---- queries ---------------------------------------------------------------

SessionStats SessionRunner::Stats() const {
  std::lock_guard lock(mutex_);
  SessionStats s = stats_;
  s.wireBytes = retiredWire_;
  for (const auto& v : receiving_) s.wireBytes += v->wireBytes();
  return s;
}

// A timeout leaves pauseWanted_ set, so the session may still pause later; Resume() clears it.
bool SessionRunner::Pause(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  pauseWanted_ = true;
  cv_.notify_all();
  return cv_.wait_for(lock, timeout, [&] { return paused_ || stop_; }) && paused_;
}

void SessionRunner::Resume() {
  {
    std::lock_guard lock(mutex_);
    pauseWanted_ = false;
  }
  cv_.notify_all();
}

bool SessionRunner::WaitFinished(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return finished_ || stop_; }) && finished_;
}

// *out gets the screen of the last settling in either case; true says that the session is paused
// or finished now.
bool SessionRunner::Shadow(ScreenPixels* out) const {
  std::lock_guard lock(mutex_);
  *out = shadow_;
  return paused_ || finished_;
}

std::map<std::string, uint64_t> SessionRunner::ViewerStreamBytes() const {
  std::lock_guard lock(mutex_);
  return quietBytes_;
}

// pred runs with mutex_ held, so it must not call methods that take it. A change to stats_ needs a
// notify after it, or the waiter may not notice before the timeout.
bool SessionRunner::WaitStats(const std::function<bool(const SessionStats&)>& pred,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return pred(stats_); });
}

}  // namespace vx::net
