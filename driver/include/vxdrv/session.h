// The host interface of one driver instance (one session).
//
// A host (the replay fixture, the network host, the X server module, a test)
// owns a vx::Session and reaches the driver through it and through the host
// exports declared here, nothing else: the instance record, the device
// records and the subsystems' headers are the driver's own.
//
// How a host runs a session:
//   1. Install WindowsWrite (the driver's bytes for the clients) and, when it
//      has a window server, the mouse-position callback and the settings on
//      the vx::Platform.
//   2. Create the Session; false when the instance could not be made.
//   3. Connect the first client (Connect with handOverStatistics), then make
//      the engine's device: vx::eng::Device(session.enableDriver(),
//      session.driverHandle()) and its Enable().
//   4. Draw through the device. Drain() before reading the shadow screen or
//      the statistics; Repaint() after a connection change, as a window
//      system repaints its screen.
//   5. At the end: disable the device, disconnect every client, destroy the
//      Session.
// The calls come from the host's session thread (the one that drives the
// engine) unless they say otherwise, and never from inside WindowsWrite,
// which runs under the driver's transmit lock.
#pragma once

#include <engine/ddi.h>
#include <engine/engine.h>
#include <platform/platform.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct VXINSTANCE;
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
// Records the host's pointer position (the window server's) and sends nothing.
void DrvSetPointerPos(VXINSTANCE* pvx, LONG x, LONG y);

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

// A copy of the shadow screen's rows (top first, rowBytes each, as the
// screen lays them out), for hosts that keep a picture across a connection
// change or count what a call changed.
struct ShadowCopy {
  LONG width = 0;
  LONG height = 0;
  ULONG format = 0;  // BMF_4BPP or BMF_8BPP
  size_t rowBytes = 0;
  std::vector<BYTE> bits;

  bool empty() const { return bits.empty(); }
  const BYTE* row(LONG y) const { return bits.data() + rowBytes * static_cast<size_t>(y); }
};

// The shadow screen, read-only, while the object lives. It holds the entry
// gate: the per-connection state (the shadow screen with it) stays, and no
// connection call and no entry point runs meanwhile, so keep it short and
// draw nothing while holding it. Empty while no client is connected.
class ShadowView {
 public:
  ShadowView(ShadowView&& other) noexcept;
  ShadowView& operator=(ShadowView&&) = delete;
  ShadowView(const ShadowView&) = delete;
  ~ShadowView();

  explicit operator bool() const { return pso_ != nullptr; }
  // The screen as an engine surface (for reading: PixelIndex, images).
  const SURFOBJ* surface() const { return pso_; }
  LONG width() const { return pso_->sizlBitmap.cx; }
  LONG height() const { return pso_->sizlBitmap.cy; }
  ULONG format() const { return pso_->iBitmapFormat; }
  size_t rowBytes() const;
  const BYTE* row(LONG y) const;
  ShadowCopy Copy() const;

 private:
  friend class Session;
  explicit ShadowView(VXINSTANCE* pvx);
  VXINSTANCE* pvx_ = nullptr;  // set while the gate is held
  const SURFOBJ* pso_ = nullptr;
};

// The session's counters. Operations are atomic and may be read at any
// time; the rest only while no command is outstanding (after Drain()). The
// generator's counters start again at every first connection and the cache
// counters with every cache model: a host that sums them over a session adds
// their growth.
struct SessionOperations {
  uint64_t requested = 0;  // commands the entry points submitted
  uint64_t sent = 0;       // commands generated
  uint64_t tossed = 0;     // commands dropped because later ones painted over them
};
struct LookupCounts {
  uint64_t lookups = 0;
  uint64_t hits = 0;
};
// Cache types in order: bitmaps, glyphs, brushes, saved screen areas, palettes.
constexpr size_t VX_CACHE_TYPES = 5;
struct SessionStatistics {
  SessionOperations ops;
  // Per cache type; the first four are absent until the host handed over
  // its statistics block.
  std::array<std::optional<LookupCounts>, VX_CACHE_TYPES> cache;
  LookupCounts lookAside;  // the bitmap look-aside table (surfaces recognised)
  long outstandingAllocations = 0;  // the debug allocator's blocks still held
};

// The pointer as the driver holds it (the engine's last shape and move).
struct PointerInfo {
  LONG x = 0;
  LONG y = 0;
  LONG hotX = 0;
  LONG hotY = 0;
  bool hidden = true;
};

// Owns one driver instance for a host or a test.
class Session {
 public:
  explicit Session(PLATFORM& platform);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  explicit operator bool() const { return pvx_ != nullptr; }
  // The instance, for the host exports above and for tests of the driver's
  // inside; a host needs nothing of what it points to.
  VXINSTANCE* instance() const { return pvx_; }
  // The DrvEnableDriver of this instance, for vx::eng::Device.
  eng::DriverEnableFn enableDriver() const;
  // The hDriver to hand to vx::eng::Device.
  HANDLE driverHandle() const { return pvx_; }

  // Connections. pVXc2h is the client's client-to-host block (outside
  // input); it names the connection until Disconnect. The first connection
  // of a session hands over the host's statistics block: only then does it
  // choose the mode. pCache: a block the host keeps; handOverStatistics: the
  // session's own block.
  BOOL Connect(const void* pVXc2h, ULONG cb, VEXLANECACHESTATS* pCache = nullptr,
               const void* pHostPrefs = nullptr);
  BOOL Connect(const void* pVXc2h, ULONG cb, bool handOverStatistics);
  BOOL Disconnect(const void* pVXc2h);
  // True while the driver holds its per-connection state (some client is
  // connected and the device exists), so that it takes pointer calls.
  bool ConnectionReady() const;
  // The negotiated mode's colours: true for 256, false for 16.
  bool Colours256() const;
  // The negotiated resolution (the mode's hRes and vRes).
  SIZEL Resolution() const;

  // Waits until no command is outstanding (nothing while no client is
  // connected).
  void Drain();
  // Sends the whole shadow screen to every client, as the window system's
  // repaint after a connection change: tiles of a fixed grid, each a fill or
  // a source blit through the bitmap caches; false when no client is
  // connected.
  bool Repaint();
  // DrvInvalidateRect: the next comparison sees the rectangle as changed.
  void InvalidateRect(const RECTL& rcl);
  // DrvClientData: one client data message (outside input; any thread).
  ULONG ClientData(std::span<const BYTE> message);
  // DrvSetPointerPos: the window server's pointer position.
  void SetPointerPosition(LONG x, LONG y);

  // The shadow screen (see ShadowView).
  ShadowView Shadow() const;
  // Writes a copy back into the shadow screen (no client is told: Repaint()
  // follows); false when no client is connected or the screen's size,
  // format or row length differ from the copy's.
  bool RestoreShadow(const ShadowCopy& copy);
  // The colours of the shadow screen's pixel values, 0x00BBGGRR: 256 entries
  // (the device palette as the engine last set it) or the 16 standard ones.
  std::vector<ULONG> Palette() const;
  PointerInfo Pointer() const;
  SessionOperations Operations() const;
  SessionStatistics Statistics() const;

 private:
  VXINSTANCE* pvx_;
  std::unique_ptr<VEXLANECACHESTATS> hostStats_;  // with handOverStatistics
};

}  // namespace vx
