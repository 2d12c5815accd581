// The session object's host calls: what a host reads of and asks of its
// driver instance, so that no host needs the driver's own records.
#include "repaint.h"

#include <vxblit/bbtrick.h>
#include <vxcache/cache.h>
#include <vxcache/identity.h>
#include <vxcolour/palette.h>
#include <vxdrv/session.h>
#include <vxgen/vxgen.h>
#include <vxinst/device.h>
#include <vxinst/gate.h>
#include <vxpointer/pointer.h>

#include <cstring>

namespace vx {

namespace {

const SURFOBJ* ShadowSurface(const VXINSTANCE* pvx) {
  return pvx->vpdsurf ? pvx->vpdsurf->psoPVB : nullptr;
}

size_t RowBytes(const SURFOBJ* pso) {
  return static_cast<size_t>(pso->lDelta < 0 ? -pso->lDelta : pso->lDelta);
}

const BYTE* Row(const SURFOBJ* pso, LONG y) {
  return static_cast<const BYTE*>(pso->pvScan0) + static_cast<ptrdiff_t>(y) * pso->lDelta;
}

LookupCounts Counts(const CACHE_STATS& c) { return {c.lookups, c.hits}; }

}  // namespace

// ---- ShadowView ------------------------------------------------------------

ShadowView::ShadowView(VXINSTANCE* pvx) {
  if (!VXEnterGate(pvx)) return;
  pvx_ = pvx;
  pso_ = ShadowSurface(pvx);
}

ShadowView::ShadowView(ShadowView&& other) noexcept : pvx_(other.pvx_), pso_(other.pso_) {
  other.pvx_ = nullptr;
  other.pso_ = nullptr;
}

ShadowView::~ShadowView() {
  if (pvx_) VXLeaveGate(pvx_);
}

size_t ShadowView::rowBytes() const { return RowBytes(pso_); }

const BYTE* ShadowView::row(LONG y) const { return Row(pso_, y); }

ShadowCopy ShadowView::Copy() const {
  ShadowCopy c;
  if (pso_ == nullptr) return c;
  c.width = width();
  c.height = height();
  c.format = format();
  c.rowBytes = rowBytes();
  c.bits.resize(c.rowBytes * static_cast<size_t>(c.height));
  for (LONG y = 0; y < c.height; ++y)
    std::memcpy(&c.bits[c.rowBytes * static_cast<size_t>(y)], row(y), c.rowBytes);
  return c;
}

// ---- Session ---------------------------------------------------------------

BOOL Session::Connect(const void* pVXc2h, ULONG cb, bool handOverStatistics) {
  if (handOverStatistics && !hostStats_) hostStats_ = std::make_unique<VEXLANECACHESTATS>();
  return Connect(pVXc2h, cb, handOverStatistics ? hostStats_.get() : nullptr);
}

// Read under the connections lock, which the connection changes that build
// and free the per-connection state hold.
bool Session::ConnectionReady() const {
  if (pvx_ == nullptr) return false;
  VXLockConnections(pvx_);
  const bool ready = pvx_->vfDynamicAlloc != FALSE;
  VXUnlockConnections(pvx_);
  return ready;
}

bool Session::Colours256() const { return pvx_ && pvx_->vColorCaps == Color_Cap_256; }

SIZEL Session::Resolution() const {
  ULONG mode[sizeof(VEXLANECAPS) / sizeof(ULONG)] = {};
  DrvResolution(pvx_, mode);
  VEXLANECAPS caps;
  std::memcpy(&caps, mode, sizeof caps);
  return {caps.hRes, caps.vRes};
}

void Session::Drain() {
  VXGate gate(pvx_);
  if (gate) WaitForNoOutstandingCommands(pvx_);
}

bool Session::Repaint() {
  VXGate gate(pvx_);
  const SURFOBJ* pvb = gate ? ShadowSurface(pvx_) : nullptr;
  if (pvb == nullptr) return false;
  if (!RepaintScreen(pvx_)) {
    // What the tiles could not say goes from the shadow screen.
    const RECTL all{0, 0, pvb->sizlBitmap.cx, pvb->sizlBitmap.cy};
    SubmitBitBltTrick(pvx_, &all);
  }
  return true;
}

void Session::InvalidateRect(const RECTL& rcl) {
  if (pvx_) DrvInvalidateRect(pvx_, &rcl);
}

ULONG Session::ClientData(std::span<const BYTE> message) {
  if (pvx_ == nullptr) return 0;
  return DrvClientData(pvx_, message.data(), static_cast<ULONG>(message.size()));
}

void Session::SetPointerPosition(LONG x, LONG y) {
  if (pvx_) DrvSetPointerPos(pvx_, x, y);
}

ShadowView Session::Shadow() const { return ShadowView(pvx_); }

bool Session::RestoreShadow(const ShadowCopy& copy) {
  VXGate gate(pvx_);
  const SURFOBJ* pvb = gate ? ShadowSurface(pvx_) : nullptr;
  if (pvb == nullptr || pvb->sizlBitmap.cx != copy.width || pvb->sizlBitmap.cy != copy.height ||
      pvb->iBitmapFormat != copy.format || RowBytes(pvb) != copy.rowBytes || copy.empty())
    return false;
  return VXDrawShadow(pvx_, [&] {
    for (LONG y = 0; y < copy.height; ++y)
      std::memcpy(const_cast<BYTE*>(Row(pvb, y)), copy.row(y), copy.rowBytes);
    return TRUE;
  }) != FALSE;
}

std::vector<ULONG> Session::Palette() const {
  if (!Colours256() || pvx_->pColour == nullptr)
    return {eng::kStandard16.begin(), eng::kStandard16.end()};
  std::vector<ULONG> colours(VX_PALETTE_ENTRIES);
  // The gate keeps the generator from starting or retiring meanwhile; while
  // it runs, the entries change under the queue lock.
  VXGate gate(pvx_);
  const bool locked = gate && pvx_->pGen->fQueueLockReady;
  if (locked) VXEnterQueueLock(pvx_);
  for (ULONG i = 0; i < VX_PALETTE_ENTRIES; ++i) {
    const PALETTEENTRY_VX& e = pvx_->pColour->DevicePalette[i];
    colours[i] = ULONG{e.peRed} | ULONG{e.peGreen} << 8 | ULONG{e.peBlue} << 16;
  }
  if (locked) VXLeaveQueueLock(pvx_);
  return colours;
}

PointerInfo Session::Pointer() const {
  PointerInfo p;
  VXGate gate(pvx_);
  const PDEV* ppdev = gate ? pvx_->ppdev : nullptr;
  if (ppdev == nullptr) return p;
  p.x = ppdev->xPointer;
  p.y = ppdev->yPointer;
  p.hotX = ppdev->xHot;
  p.hotY = ppdev->yHot;
  p.hidden = (ppdev->flPointer & POINTER_HIDDEN) != 0;
  return p;
}

SessionOperations Session::Operations() const {
  SessionOperations o;
  if (pvx_ == nullptr || pvx_->pGen == nullptr) return o;
  const VXGENSTATS& s = pvx_->pGen->Stats;
  o.requested = static_cast<uint64_t>(s.OpsRequested.load());
  o.sent = static_cast<uint64_t>(s.OpsSent.load());
  o.tossed = static_cast<uint64_t>(s.OpsTossed.load());
  return o;
}

SessionStatistics Session::Statistics() const {
  SessionStatistics s;
  if (pvx_ == nullptr) return s;
  s.ops = Operations();
  for (size_t t = 0; t < 4; ++t)
    if (pvx_->pVexlaneCache) s.cache[t] = Counts(pvx_->pVexlaneCache->Stats[t]);
  if (pvx_->pCache) s.cache[4] = Counts(pvx_->pCache->Stats5);
  if (pvx_->pSurfId) s.lookAside = {pvx_->pSurfId->TlbLookups, pvx_->pSurfId->TlbHits};
  s.outstandingAllocations = pvx_->DbgAlloc.OutstandingAllocations;
  return s;
}

}  // namespace vx
