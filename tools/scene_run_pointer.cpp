// Scene statements for the pointer (shapes, moves, the pointer thread) and
// for saved screen areas.
#include "scene_run.h"

namespace vx::tool {

// ---- the pointer thread -------------------------------------------------------
void PointerWorker::Start() {
  if (running()) return;
  // A previous Stop left this set. It must be cleared before the thread starts, or the new loop
  // would return at once on its empty queue.
  stop_ = false;
  thread_ = std::thread([this] { Loop(); });
}

void PointerWorker::Post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  // Loop and Flush wait on the same condition variable, so all waiters are woken and each tests
  // its own condition.
  cv_.notify_all();
}

void PointerWorker::Flush() {
  if (!running()) return;
  std::unique_lock lock(mutex_);
  // An empty queue is not enough: the last job is taken off the queue before it runs, and busy_
  // covers that time.
  cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void PointerWorker::Stop() {
  if (!running()) return;
  // Has to come before the lock below, since Flush takes the same mutex.
  Flush();
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    cv_.notify_all();
  }
  // Joined with the mutex released, because the loop needs it to wake and see stop_.
  thread_.join();
}

void PointerWorker::Loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Only a stop gets here with an empty queue, so jobs already posted still run before the
    // thread ends.
    if (queue_.empty()) return;
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // Set while the mutex is still held, so Flush cannot find the queue empty and the worker idle
    // with this job yet to run.
    busy_ = true;
    // The job runs unlocked so that the scene's thread can go on posting.
    lock.unlock();
    fn();
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

// ---- pointer statements -------------------------------------------------------
bool SceneRun::Do(const PointerStmt& s, std::string* error) {
  switch (s.kind) {
    case PointerStmt::kDeclare:
      DeclarePointer(s);
      return true;
    case PointerStmt::kSet:
      return SetPointer(s, error);
    case PointerStmt::kMove:
    case PointerStmt::kHide:
      MovePointer(s);
      return true;
    case PointerStmt::kThread:
      // In virtual time every thread must be one the simulation knows: the
      // pointer calls then run in order on the scene's thread.
      if (s.on && !options_.link) {
        pointerThread_.Start();
      } else {
        // Stop finishes the queued jobs first, so calls made directly afterwards keep their order.
        pointerThread_.Stop();
      }
      return true;
  }
  return true;
}

void SceneRun::DeclarePointer(const PointerStmt& s) {
  PointerObj obj;
  obj.decl = &s;
  // Twice the pointer's height: a DrvSetPointerShape mask holds the AND half above the XOR half.
  // White becomes 1 and any other colour 0; the picture must supply 32 * 64 = 2048 pixels.
  obj.mask = eng::Bitmap::Create(32, 64, BMF_1BPP);
  for (LONG y = 0; y < 64; ++y)
    for (LONG x = 0; x < 32; ++x)
      obj.mask.set(x, y, s.mask.pixels[static_cast<size_t>(y * 32 + x)] == 0xFFFFFF ? 1 : 0);
  pointers_[s.name] = std::move(obj);
}

// The colour image is converted to the device's format on first use.
bool SceneRun::SetPointer(const PointerStmt& s, std::string* error) {
  PointerObj& p = pointers_.at(s.name);
  // Converted once and kept, so a later palette change does not convert it again.
  if (p.decl->colour && !p.colour) {
    p.colour = ConvertPicture(*p.decl->colour, deviceFormat_, devicePalette_.handle());
    if (!p.colour) {
      *error = "the engine could not convert pointer '" + s.name + "'";
      return false;
    }
  }
  const POINTL hot = p.decl->hot, at = s.at;
  const FLONG fl = s.animate ? SPS_ANIMATEUPDATE : 0;
  SURFOBJ* mask = p.mask.so();
  SURFOBJ* colour = p.colour ? p.colour.so() : nullptr;
  ++stats_.pointerShapeCalls;
  // Everything is captured by value because the job may run after this method has returned. The
  // two surfaces belong to the entry in pointers_, which must stay in place until then.
  OnPointerThread([this, mask, colour, hot, at, fl] {
    // Animation frames come 100 ms apart, on the thread that sets them.
    if (fl & SPS_ANIMATEUPDATE) {
      // Only a manual clock is moved; any other clock is left to run by itself.
      if (auto* clock = dynamic_cast<vx::ManualClock*>(&replay_.platform().clock()))
        clock->Advance(100);
    }
    replay_.SetPointerShape(mask, colour, nullptr, hot.x, hot.y, at.x, at.y, fl);
    pointerAt_ = at;
  });
  return true;
}

// A move, or (x -1) hiding the pointer.
void SceneRun::MovePointer(const PointerStmt& s) {
  const LONG x = s.kind == PointerStmt::kHide ? -1 : s.at.x;
  const LONG y = s.kind == PointerStmt::kHide ? 0 : s.at.y;
  ++stats_.pointerMoveCalls;
  OnPointerThread([this, x, y] {
    replay_.MovePointer(x, y);
    // Hiding leaves the last position in place for the pointer drawn into the output image.
    if (x != -1) pointerAt_ = POINTL{x, y};
  });
}

void SceneRun::OnPointerThread(std::function<void()> fn) {
  if (pointerThread_.running()) {
    pointerThread_.Post(std::move(fn));
  } else {
    fn();
  }
}

// ---- saved screen areas -------------------------------------------------------
bool SceneRun::Do(const SaveScreenStmt& s, std::string*) {
  Before();
  switch (s.kind) {
    case SaveScreenStmt::kSave: {
      RECTL rc = s.rect;
      // The driver's id is kept with the rectangle. An id of 0 means nothing was saved, and the
      // later restore or free then skips the driver.
      saved_[s.name] = {replay_.device().SaveScreenBits(SS_SAVE, 0, &rc), rc};
      ++stats_.saveCalls;
      break;
    }
    case SaveScreenStmt::kRestore: {
      const auto [id, saved] = saved_.at(s.name);
      RECTL rc = saved;
      // Moves the area but keeps its size: 10,10,50,40 restored at 100,200 becomes
      // 100,200,140,230.
      if (s.at) rc = {s.at->x, s.at->y, s.at->x + saved.right - saved.left, s.at->y + saved.bottom - saved.top};
      if (id != 0) replay_.device().SaveScreenBits(SS_RESTORE, id, &rc);
      saved_.erase(s.name);
      ++stats_.restoreCalls;
      break;
    }
    case SaveScreenStmt::kFree: {
      const ULONG_PTR id = saved_.at(s.name).first;
      RECTL rc{};
      if (id != 0) replay_.device().SaveScreenBits(SS_FREE, id, &rc);
      saved_.erase(s.name);
      ++stats_.freeCalls;
      break;
    }
  }
  // With TRUE the failure branch, the only one that writes to error, is not reached, so null can
  // be passed.
  return After(TRUE, "DrvSaveScreenBits", nullptr);
}

}  // namespace vx::tool
