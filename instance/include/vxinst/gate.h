// The entry gate. After the last client has left, the per-connection state
// (shadow screen, buffers, generator) is gone while the device stays enabled.
// Every drawing, palette, pointer, saved-screen and host entry point enters
// the gate first: FALSE means no per-connection state exists and the entry
// point does nothing (it reports success, saved screen areas report failure).
// TRUE means the state exists and stays until VXLeaveGate: the connection
// calls hold the same lock while they change it. The generator never takes it.
#pragma once

#include <vxinst/instance.h>

[[nodiscard]] BOOL VXEnterGate(VXINSTANCE* pvx);
void VXLeaveGate(VXINSTANCE* pvx);

// Held by DrvConnect and DrvDisconnect for their whole run (re-entrant).
void VXLockConnections(VXINSTANCE* pvx);
void VXUnlockConnections(VXINSTANCE* pvx);

// Scoped gate for C++ callers.
class VXGate {
 public:
  explicit VXGate(VXINSTANCE* pvx) : pvx_(pvx), open_(VXEnterGate(pvx)) {}
  ~VXGate() {
    if (open_) VXLeaveGate(pvx_);
  }
  VXGate(const VXGate&) = delete;
  VXGate& operator=(const VXGate&) = delete;
  explicit operator bool() const { return open_ != FALSE; }

 private:
  VXINSTANCE* pvx_;
  BOOL open_;
};

// The gate of an entry point the engine calls: the thread also works for the
// instance while it is held, so that allocations made in it are the driver's
// (vx::NewFaultScope).
class VXEntryGate : public VXGate {
 public:
  explicit VXEntryGate(VXINSTANCE* pvx) : VXGate(pvx), scope_(pvx != nullptr ? pvx->pPlatform : nullptr) {}

 private:
  vx::NewFaultScope scope_;
};
