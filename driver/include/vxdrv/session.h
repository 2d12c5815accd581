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
#include <vxinst/instance.h>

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

// Session control. Client data messages (outside input: each is checked
// against its length): the type byte, then its body, little-endian.
constexpr ULONG DIM_MSG_REMOVE_ERROR = 1;  // crc1, crc2: dropped after an error
constexpr ULONG DIM_MSG_RESIZE = 2;        // new store size
constexpr ULONG DIM_MSG_REMOVE = 3;        // crc1, crc2: dropped
constexpr ULONG DIM_MSG_HANDLES = 4;       // count, count entries: held on disk
constexpr ULONG DIM_MSG_DISABLE = 5;
constexpr ULONG DIM_MSG_ENABLE = 6;
constexpr ULONG DIM_MSG_REMOVE_SIZE = 9;
constexpr ULONG DIM_MSG_RESIZE_SIZE = 5;
constexpr ULONG DIM_MSG_HANDLES_HEAD = 2;
constexpr ULONG DIM_MSG_ENTRY_SIZE = 14;   // crc1, crc2, bytes, flags, level
// The result of DrvDisplayIOCtl: 1 done, 0 refused or nothing to do.
ULONG DrvClientData(VXINSTANCE* pvx, const void* pData, ULONG cbData);
ULONG DrvDisplayIOCtl(VXINSTANCE* pvx, const void* pData, ULONG cbData);
// Copies the 24-byte negotiated mode to pOut.
void DrvResolution(VXINSTANCE* pvx, ULONG* pOut);
// 1 when the client draws complex curves (also while no client is connected).
ULONG DrvComplexCurves(VXINSTANCE* pvx);
// Inverts a screen rectangle in the shadow screen (cut to the screen), so
// that the next comparison with it sees every pixel as changed.
void DrvInvalidateRect(VXINSTANCE* pvx, const RECTL* prcl);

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
