// The host interface of one driver instance (one session).
//
// VXCreateInstance builds the session object, which owns every subsystem's
// state record and wires them into the VXINSTANCE. The host then installs its
// WindowsWrite and TavrelSetMousePosition callbacks and its settings on the
// PLATFORM, and calls the host exports below on the instance. The engine's
// entry points keep the engine's signatures: DrvEnablePDEV receives the
// instance as hDriver, later calls find it through their dhpdev.
#pragma once

#include <engine/ddi.h>
#include <engine/engine.h>
#include <vxdrv/instance.h>

struct VEXLANECACHESTATS;

VXINSTANCE* VXCreateInstance(PLATFORM* pPlatform);  // NULL on failure
void VXDestroyInstance(VXINSTANCE* pvx);

// Host exports.
BOOL DrvEnableDriver(VXINSTANCE* pvx, ULONG iEngineVersion, ULONG cj, DRVENABLEDATA* pded);
void DrvDisableDriver(VXINSTANCE* pvx);
// pVXc2h is the client's client-to-host block of cbVXc2h bytes (outside input).
BOOL DrvConnect(VXINSTANCE* pvx, const void* pVXc2h, ULONG cbVXc2h, const void* pVXHostPrefs,
                VEXLANECACHESTATS* pVexlaneCache);
BOOL DrvDisconnect(VXINSTANCE* pvx, const void* pVXc2h);

// Engine entry points of the frame.
DHPDEV DrvEnablePDEV(DEVMODEW* pdm, LPWSTR pwszLogAddress, ULONG cPat, HSURF* phsurfPatterns,
                     ULONG cjCaps, ULONG* pdevcaps, ULONG cjDevInfo, DEVINFO* pdi, HDEV hdev,
                     LPWSTR pwszDeviceName, HANDLE hDriver);
void DrvCompletePDEV(DHPDEV dhpdev, HDEV hdev);
void DrvDisablePDEV(DHPDEV dhpdev);
HSURF DrvEnableSurface(DHPDEV dhpdev);
void DrvDisableSurface(DHPDEV dhpdev);
void DrvAssertMode(DHPDEV dhpdev, BOOL bEnable);
ULONG DrvGetModes(HANDLE hDriver, ULONG cjSize, DEVMODEW* pdm);

constexpr ULONG VX_DRIVER_VERSION = 0x10002;
constexpr ULONG VX_DRVFN_COUNT = 18;
constexpr FLONG VX_SURFACE_HOOKS = 0x439;

namespace vx {

// Owns one driver instance for a host or a test.
class Session {
 public:
  explicit Session(PLATFORM& platform);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  explicit operator bool() const { return pvx_ != nullptr; }
  VXINSTANCE* instance() const { return pvx_; }
  // The DrvEnableDriver of this instance, for vx::eng::Device.
  eng::DriverEnableFn enableDriver() const;
  // The hDriver to hand to vx::eng::Device.
  HANDLE driverHandle() const { return pvx_; }

  BOOL Connect(const void* pVXc2h, ULONG cb, VEXLANECACHESTATS* pCache = nullptr,
               const void* pHostPrefs = nullptr);
  BOOL Disconnect(const void* pVXc2h);

 private:
  VXINSTANCE* pvx_;
};

}  // namespace vx
