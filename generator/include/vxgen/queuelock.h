// The queue lock as an entry point holds it, from its rendering into the
// shadow screen to its submission. Held at most once: the flow control and
// the bitmap producer rely on one release letting the generator in.
#pragma once

#include <vxgen/vxgen.h>

class EntryQueueLock {
 public:
  explicit EntryQueueLock(VXINSTANCE* pvx) : pvx_(pvx) {}
  ~EntryQueueLock() { Release(); }
  EntryQueueLock(const EntryQueueLock&) = delete;
  EntryQueueLock& operator=(const EntryQueueLock&) = delete;

  // Takes the lock while a shadow-buffer command is pending, so that the
  // generator never reads pixels that are being written.
  void TakeIfTrickPending() {
    if (held_ || !pvx_->pGen->fStarted) return;
    VXEnterQueueLock(pvx_);
    if (IsTrickPending(pvx_)) {
      held_ = TRUE;
    } else {
      VXLeaveQueueLock(pvx_);
    }
  }
  void Adopt(PRTL_CRITICAL_SECTION pLock) {
    if (!held_) held_ = pLock != nullptr;
  }
  void Release() {
    if (held_) VXLeaveQueueLock(pvx_);
    held_ = FALSE;
  }
  BOOL held() const { return held_; }
  // For callees that take over the lock and release it themselves.
  PRTL_CRITICAL_SECTION holder() const { return held_ ? &pvx_->pGen->QueueLock : nullptr; }
  void Forget() { held_ = FALSE; }

 private:
  VXINSTANCE* pvx_;
  BOOL held_ = FALSE;
};
