// Source capture for BITBLT commands: on the drawing thread the producer
// copies (or converts) a blit's source into the command, and the one-entry
// converted-bitmap slot shares captured pixels between commands.
#include "bmp_int.h"

#include <vxinst/device.h>

#include <algorithm>
#include <cstring>

using namespace vxbmp;

namespace {

constexpr ULONG TT_BMP = TT_CACHE;

// The largest sources the client can be sent, by format.
constexpr LONG SRC_MAX_CX_1BPP = 2048, SRC_MAX_CY_1BPP = 1024;
constexpr LONG SRC_MAX_CX_4BPP = 4080, SRC_MAX_CY_4BPP = 2048;
constexpr LONG SRC_MAX_CX = 2048, SRC_MAX_CY = 2048;
// A blit that shows less than 1/32 of its source (1 << this) is captured
// only when the source has not changed since it was last seen.
constexpr int SMALL_PART_SHIFT = 5;
// Icons (32 x 32) are captured whatever part of their strip is shown.
constexpr LONG ICON_SIZE = 32;

}  // namespace

void vxbmp::DeleteSurface(SURFOBJ* pso) {
  if (pso == nullptr) return;
  HSURF h = pso->hsurf;
  EngUnlockSurface(pso);
  EngDeleteSurface(h);
}

// ---------------------------------------------------------------------------
// The converted-bitmap slot.

namespace {

// Empties the slot (BitmapSemaphore held, no reference).
void EmptySlot(VXINSTANCE* pvx, BMPSTREAMSTATE* bs, BOOL keepBits) {
  DeleteSurface(bs->pConvertedBitmap);
  bs->pConvertedBitmap = nullptr;
  if (!keepBits && bs->pConvertedBitmapBits != nullptr) {
    VXFreeMem(pvx, bs->pConvertedBitmapBits);
    bs->pConvertedBitmapBits = nullptr;
    bs->ConvertedBitmapBitsSize = 0;
  }
  bs->pvConvertedScan0 = nullptr;
  bs->hsurfConverted = nullptr;
  bs->iUniqConverted = 0;
  bs->bConvertedTranslated = 0;
  bs->iXlateUniqConverted = 0;
}

void AddReference(BMPSTREAMSTATE* bs) {
  if (bs->ConvertedBitmapReferenceCount++ == 0) ResetEvent(bs->ConversionNoLongerReferenced);
}

// Records what the slot now holds and takes the first reference
// (BitmapSemaphore held).
void OccupySlot(BMPSTREAMSTATE* bs, HSURF hsurf, ULONG iUniq, XLATEOBJ* pxlo) {
  bs->hsurfConverted = hsurf;
  bs->iUniqConverted = iUniq;
  bs->bConvertedTranslated = pxlo != nullptr ? 1 : 0;
  bs->iXlateUniqConverted = pxlo != nullptr ? pxlo->iUniq : 0;
  bs->ConvertedBitmapReferenceCount = 1;
  ResetEvent(bs->ConversionNoLongerReferenced);
}

}  // namespace

BOOL InitBmp(VXINSTANCE* pvx) {
  BMPSTREAMSTATE* bs = Bs(pvx);
  if (bs == nullptr) return TRUE;
  if (bs->fInit) return TRUE;
  bs->ConvertedBitmapReferenceCount = 0;
  bs->pConvertedBitmap = nullptr;
  bs->pConvertedBitmapBits = nullptr;
  bs->ConvertedBitmapBitsSize = 0;
  bs->pvConvertedScan0 = nullptr;
  bs->hsurfConverted = nullptr;
  bs->iUniqConverted = bs->bConvertedTranslated = bs->iXlateUniqConverted = 0;
  if (RtlInitializeCriticalSection(pvx->pPlatform, &bs->BitmapSemaphore) != STATUS_SUCCESS) {
    VXTrace(pvx, TT_ERROR, "Error creating Bitmap semaphore");
    return FALSE;
  }
  bs->ConversionNoLongerReferenced = CreateEventA(pvx->pPlatform, nullptr, FALSE, FALSE, nullptr);
  if (bs->ConversionNoLongerReferenced == nullptr) {
    VXTrace(pvx, TT_ERROR, "Error creating ConversionReferenced semaphore");
    RtlDeleteCriticalSection(&bs->BitmapSemaphore);
    return FALSE;
  }
  SetEvent(bs->ConversionNoLongerReferenced);
  bs->fInit = TRUE;
  return TRUE;
}

void RetireBmp(VXINSTANCE* pvx) {
  BMPSTREAMSTATE* bs = Bs(pvx);
  if (bs == nullptr || !bs->fInit) return;
  VXASSERT(pvx, bs->ConvertedBitmapReferenceCount == 0);
  EmptySlot(pvx, bs, FALSE);
  bs->ConvertedBitmapReferenceCount = 0;
  RtlDeleteCriticalSection(&bs->BitmapSemaphore);
  CloseHandle(bs->ConversionNoLongerReferenced);
  bs->ConversionNoLongerReferenced = nullptr;
  bs->fInit = FALSE;
}

void ReleaseConvertedBitmap(VXINSTANCE* pvx) {
  BMPSTREAMSTATE* bs = Bs(pvx);
  RtlEnterCriticalSection(&bs->BitmapSemaphore);
  VXASSERT(pvx, bs->ConvertedBitmapReferenceCount > 0);
  BOOL signal = FALSE;
  if (bs->ConvertedBitmapReferenceCount > 0 && --bs->ConvertedBitmapReferenceCount == 0) {
    signal = TRUE;
  }
  RtlLeaveCriticalSection(&bs->BitmapSemaphore);
  if (signal) SetEvent(bs->ConversionNoLongerReferenced);
}

void BitBltCleanup(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  BitBltData* d = VXOpData<BitBltData>(pCmd);
  switch (d->AllocType) {
    case BMALLOC_NONE:
      break;
    case BMALLOC_SLOT:
      d->pvScan0 = nullptr;
      ReleaseConvertedBitmap(pvx);
      if (d->pvStuff2 != nullptr) CtxFree(pvx, pCmd, d->pvStuff2);
      break;
    case BMALLOC_SURFACE:
      DeleteSurface(static_cast<SURFOBJ*>(d->pvStuff1));
      break;
    case BMALLOC_COPY:
      if (d->pvStuff1 != nullptr) CtxFree(pvx, pCmd, d->pvStuff1);
      if (d->pvStuff2 != nullptr) CtxFree(pvx, pCmd, d->pvStuff2);
      break;
    default:
      VXTrace(pvx, TT_ERROR, "  What the hell is this?");
      break;
  }
  d->AllocType = BMALLOC_NONE;
  d->pvStuff1 = nullptr;
  d->pvStuff2 = nullptr;
}

// ---------------------------------------------------------------------------
// The producer.

namespace {

SURFOBJ* CreateLocked(VXINSTANCE* pvx, LONG cx, LONG cy, ULONG iFormat, FLONG fl) {
  HBITMAP hbm = EngCreateBitmap(SIZEL{cx, cy}, 0, iFormat, fl, nullptr);
  if (hbm == nullptr) {
    VXTrace(pvx, TT_BMP, "PRODUCER: EngCreateBitmap returned NULL bitmap handle");
    return nullptr;
  }
  SURFOBJ* pso = EngLockSurface(reinterpret_cast<HSURF>(hbm));
  if (pso == nullptr) {
    VXTrace(pvx, TT_BMP, "PRODUCER: EngLockSurface returned NULL SURFOBJ pointer");
    EngDeleteSurface(reinterpret_cast<HSURF>(hbm));
  }
  return pso;
}

// One capture in progress: the command, the source as it stands (after an
// RLE source was decoded), and a temporary surface not yet held by the
// command.
struct Capture {
  VXINSTANCE* pvx;
  VXCOMMAND* pCmd;
  BitBltData* d;
  SURFOBJ* pso;
  XLATEOBJ* pxlo;
  const RECTL* prclTrg;
  BOOL is256;
  SURFOBJ* psoTemp = nullptr;
};

BOOL Decline(Capture* cap) {
  BitBltData* d = cap->d;
  if (cap->psoTemp != nullptr && !(d->AllocType == BMALLOC_SURFACE && d->pvStuff1 == cap->psoTemp)) {
    DeleteSurface(cap->psoTemp);
  }
  BitBltCleanup(cap->pvx, cap->pCmd);
  d->PaletteCount = 0;
  d->pulXlatVector = nullptr;
  VXTrace(cap->pvx, TT_BMP, "PRODUCER: StoreBitmapInfo failed.  returning FALSE");
  return FALSE;
}

BOOL IsRle(ULONG f) { return f == BMF_4RLE || f == BMF_8RLE; }

BOOL SourceWithinLimits(LONG cx, LONG cy, ULONG fmt) {
  if (cx <= 0 || cy <= 0) return FALSE;
  if (fmt == BMF_1BPP) return cx <= SRC_MAX_CX_1BPP && cy <= SRC_MAX_CY_1BPP;
  if (fmt == BMF_4BPP) return cx <= SRC_MAX_CX_4BPP && cy <= SRC_MAX_CY_4BPP;
  return cx <= SRC_MAX_CX && cy <= SRC_MAX_CY;
}

// Whether the source is worth capturing for this blit: within the limits,
// and, when only part of it shows, not a source that keeps changing.
BOOL WorthCapturing(VXINSTANCE* pvx, SURFOBJ* pso, const RECTL* prclTrg, const POINTL* pptlSrc,
                    CLIPOBJ* pco) {
  if ((pso->fjBitmap & BMF_DONTCACHE) && pco != nullptr && pco->iDComplexity == DC_COMPLEX) {
    return FALSE;
  }
  const LONG cx = pso->sizlBitmap.cx;
  const LONG cy = pso->sizlBitmap.cy;
  if (!SourceWithinLimits(cx, cy, pso->iBitmapFormat)) return FALSE;
  const LONG tw = prclTrg->right - prclTrg->left;
  const LONG th = prclTrg->bottom - prclTrg->top;
  if (tw <= 0 || th <= 0) return FALSE;
  const BOOL whole = (pco == nullptr || pco->iDComplexity != DC_RECT) && pptlSrc->x == 0 &&
                     pptlSrc->y == 0 && tw == cx && th == cy;
  if (SurfHist_HasChanged(pvx, pso) && !whole) return FALSE;

  RECTL v = *prclTrg;
  if (pco != nullptr && pco->iDComplexity != DC_TRIVIAL) {
    v.left = std::max(v.left, pco->rclBounds.left);
    v.top = std::max(v.top, pco->rclBounds.top);
    v.right = std::min(v.right, pco->rclBounds.right);
    v.bottom = std::min(v.bottom, pco->rclBounds.bottom);
  }
  if (static_cast<long long>(tw) * th < (static_cast<long long>(cx) * cy) >> SMALL_PART_SHIFT) {
    const BOOL icon = cy == ICON_SIZE && v.right - v.left == ICON_SIZE &&
                      v.bottom - v.top == ICON_SIZE;
    if (!SurfHist_IsUnchanged(pvx, pso) && !icon) return FALSE;
  }
  return TRUE;
}

// Decodes a run-length coded source into a temporary bitmap of the
// session's format over the screen below it; the capture continues from it.
BOOL DecodeRleSource(Capture* cap) {
  SURFOBJ* pso = cap->pso;
  const LONG cx = pso->sizlBitmap.cx;
  const LONG cy = pso->sizlBitmap.cy;
  cap->psoTemp = CreateLocked(cap->pvx, cx, cy, cap->is256 ? BMF_8BPP : BMF_4BPP,
                              BMF_NOZEROINIT | BMF_DONTCACHE);
  if (cap->psoTemp == nullptr) return FALSE;
  // Pixels the coded source leaves untouched show the screen below.
  const RECTL* t = cap->prclTrg;
  SURFOBJ* pvb = cap->pvx->vpdsurf != nullptr ? cap->pvx->vpdsurf->psoPVB : nullptr;
  if (pvb != nullptr && t->left >= 0 && t->top >= 0 && t->left < pvb->sizlBitmap.cx &&
      t->top < pvb->sizlBitmap.cy) {
    RECTL r{0, 0, std::min(cx, pvb->sizlBitmap.cx - t->left),
            std::min(cy, pvb->sizlBitmap.cy - t->top)};
    POINTL pt{t->left, t->top};
    EngCopyBits(cap->psoTemp, pvb, nullptr, nullptr, &r, &pt);
  }
  RECTL all{0, 0, cx, cy};
  POINTL zero{0, 0};
  if (!EngCopyBits(cap->psoTemp, pso, nullptr, cap->pxlo, &all, &zero)) return FALSE;
  cap->pso = cap->psoTemp;
  cap->pxlo = nullptr;
  return TRUE;
}

// Whether the source must be converted to the session's format (through
// its translation) rather than sent as it is.
BOOL NeedsConversion(Capture* cap) {
  const ULONG f = cap->pso->iBitmapFormat;
  const XLATEOBJ* pxlo = cap->pxlo;
  if (pxlo == nullptr) {
    return cap->is256 ? !(f == BMF_1BPP || f == BMF_4BPP || f == BMF_8BPP)
                      : !(f == BMF_1BPP || f == BMF_4BPP);
  }
  if (pxlo->iSrcType != PAL_INDEXED && (pxlo->cEntries == 0 || pxlo->pulXlate == nullptr)) {
    VXTrace(cap->pvx, TT_BMP, "don't know how to deal with this funky color translation");
    VXTrace(cap->pvx, TT_BMP, "Bitmap is of type %lu and srctype of xlo is %u",
            static_cast<unsigned long>(f), pxlo->iSrcType);
    return TRUE;
  }
  return cap->is256 ? !(f == BMF_1BPP || f == BMF_4BPP || f == BMF_8BPP) : f != BMF_1BPP;
}

BOOL Cacheable(const Capture* cap) {
  return !cap->d->bDontCache && cap->pso->iUniq != 0 &&
         (cap->pxlo == nullptr || cap->pxlo->iUniq != 0);
}

// A decoded RLE source the command keeps as it is.
void HoldTemporary(Capture* cap) {
  SurfHist_Note(cap->pvx, cap->psoTemp, nullptr, cap->prclTrg->left, cap->prclTrg->top);
  cap->d->pvStuff1 = cap->psoTemp;
  cap->d->AllocType = BMALLOC_SURFACE;
  cap->d->pvScan0 = cap->psoTemp->pvScan0;
  cap->psoTemp = nullptr;
}

// The slot already holds this source converted through this translation.
BOOL ShareConvertedSlot(Capture* cap) {
  BMPSTREAMSTATE* bs = Bs(cap->pvx);
  SURFOBJ* pso = cap->pso;
  BOOL shared = FALSE;
  RtlEnterCriticalSection(&bs->BitmapSemaphore);
  if (bs->pConvertedBitmap != nullptr && bs->hsurfConverted == pso->hsurf &&
      bs->iUniqConverted == pso->iUniq && bs->bConvertedTranslated == 1 &&
      bs->iXlateUniqConverted == cap->pxlo->iUniq) {
    AddReference(bs);
    cap->d->pvScan0 = bs->pvConvertedScan0;
    cap->d->AllocType = BMALLOC_SLOT;
    cap->pso = bs->pConvertedBitmap;
    shared = TRUE;
  }
  RtlLeaveCriticalSection(&bs->BitmapSemaphore);
  return shared;
}

// Puts a freshly converted bitmap into the slot, waiting for the slot's
// readers unless the caller holds the queue lock (the generator may then
// need that lock to release them). FALSE: the slot stays as it was.
BOOL PutConvertedInSlot(Capture* cap, SURFOBJ* pConv, BOOL bHoldsQueueLock) {
  BMPSTREAMSTATE* bs = Bs(cap->pvx);
  BOOL inSlot = FALSE;
  RtlEnterCriticalSection(&bs->BitmapSemaphore);
  if (!(bs->ConvertedBitmapReferenceCount > 0 && bHoldsQueueLock)) {
    while (bs->ConvertedBitmapReferenceCount > 0) {
      RtlLeaveCriticalSection(&bs->BitmapSemaphore);
      WaitForSingleObject(bs->ConversionNoLongerReferenced, INFINITE);
      RtlEnterCriticalSection(&bs->BitmapSemaphore);
    }
    EmptySlot(cap->pvx, bs, FALSE);
    bs->pConvertedBitmap = pConv;
    bs->pvConvertedScan0 = pConv->pvScan0;
    OccupySlot(bs, cap->d->hsurf, cap->d->iUniq, cap->pxlo);
    cap->d->AllocType = BMALLOC_SLOT;
    inSlot = TRUE;
  }
  RtlLeaveCriticalSection(&bs->BitmapSemaphore);
  return inSlot;
}

// Converts the source into a bitmap of the session's format, shared through
// the slot where it can be.
BOOL CaptureConverted(Capture* cap, BOOL bHoldsQueueLock) {
  SurfHist_Note(cap->pvx, cap->pso, cap->pxlo, cap->prclTrg->left, cap->prclTrg->top);
  cap->d->bXlated = cap->pxlo != nullptr;
  const BOOL cacheable = Cacheable(cap);
  if (cacheable && cap->pxlo != nullptr && ShareConvertedSlot(cap)) return TRUE;

  const LONG cx = cap->pso->sizlBitmap.cx;
  const LONG cy = cap->pso->sizlBitmap.cy;
  SURFOBJ* pConv = CreateLocked(cap->pvx, cx, cy, cap->is256 ? BMF_8BPP : BMF_4BPP,
                                BMF_TOPDOWN | BMF_NOZEROINIT);
  if (pConv == nullptr) return FALSE;
  RECTL all{0, 0, cx, cy};
  POINTL zero{0, 0};
  if (!EngCopyBits(pConv, cap->pso, nullptr, cap->pxlo, &all, &zero)) {
    DeleteSurface(pConv);
    return FALSE;
  }
  if (cap->psoTemp != nullptr) {  // a coded source's temporary copy is used up
    DeleteSurface(cap->psoTemp);
    cap->psoTemp = nullptr;
  }
  if (!cacheable || !PutConvertedInSlot(cap, pConv, bHoldsQueueLock)) {
    cap->d->AllocType = BMALLOC_SURFACE;
    cap->d->pvStuff1 = pConv;
  }
  cap->pso = pConv;
  cap->d->pvScan0 = pConv->pvScan0;
  return TRUE;
}

// Copies the translation vector of a source sent as it is into the command.
BOOL CopyXlateVector(Capture* cap) {
  XLATEOBJ* pxlo = cap->pxlo;
  if (pxlo == nullptr) return TRUE;
  const ULONG* v = pxlo->pulXlate != nullptr ? pxlo->pulXlate : XLATEOBJ_piVector(pxlo);
  if (v == nullptr) {
    VXTrace(cap->pvx, TT_BMP, "PRODUCER: Error getting palette map out of xlo - have to bbtrick");
    return FALSE;
  }
  BitBltData* d = cap->d;
  d->PaletteCount = std::min<ULONG>(pxlo->cEntries, cap->is256 ? 256 : 16);
  if (d->PaletteCount == 0) return TRUE;
  auto* copy = static_cast<PULONG>(CtxAlloc(cap->pvx, cap->pCmd, 4 * d->PaletteCount));
  if (copy == nullptr) {
    d->PaletteCount = 0;
    VXTrace(cap->pvx, TT_ERROR, "Error allocating memory for palettemap");
    return FALSE;
  }
  std::memcpy(copy, v, 4 * d->PaletteCount);
  d->pulXlatVector = copy;
  d->pvStuff2 = copy;
  return TRUE;
}

// The slot's bits already hold this source untranslated.
BOOL ShareSlotBits(Capture* cap) {
  BMPSTREAMSTATE* bs = Bs(cap->pvx);
  SURFOBJ* pso = cap->pso;
  BOOL done = FALSE;
  RtlEnterCriticalSection(&bs->BitmapSemaphore);
  if (bs->pConvertedBitmapBits != nullptr && bs->ConvertedBitmapBitsSize != 0 &&
      bs->hsurfConverted == pso->hsurf && bs->iUniqConverted == pso->iUniq &&
      bs->bConvertedTranslated == 0) {
    AddReference(bs);
    cap->d->pvScan0 = bs->pvConvertedScan0;
    cap->d->AllocType = BMALLOC_SLOT;
    done = TRUE;
  }
  RtlLeaveCriticalSection(&bs->BitmapSemaphore);
  return done;
}

enum class SlotFill { kFilled, kBusy, kFailed };

// Copies the source's bits into the slot when nobody reads it.
SlotFill FillSlotBits(Capture* cap) {
  BMPSTREAMSTATE* bs = Bs(cap->pvx);
  SURFOBJ* pso = cap->pso;
  const PBYTE pBits = static_cast<PBYTE>(pso->pvBits);
  const ptrdiff_t scan0Offset = static_cast<PBYTE>(pso->pvScan0) - pBits;
  SlotFill result = SlotFill::kBusy;
  RtlEnterCriticalSection(&bs->BitmapSemaphore);
  if (bs->ConvertedBitmapReferenceCount == 0) {
    EmptySlot(cap->pvx, bs, TRUE);
    if (bs->ConvertedBitmapBitsSize < pso->cjBits) {
      if (bs->pConvertedBitmapBits != nullptr) VXFreeMem(cap->pvx, bs->pConvertedBitmapBits);
      bs->pConvertedBitmapBits = static_cast<PBYTE>(VXAllocMem(cap->pvx, 0, pso->cjBits, VX_TAG));
      bs->ConvertedBitmapBitsSize = bs->pConvertedBitmapBits != nullptr ? pso->cjBits : 0;
    }
    if (bs->pConvertedBitmapBits == nullptr) {
      EmptySlot(cap->pvx, bs, FALSE);
      bs->ConvertedBitmapReferenceCount = 0;
      RtlLeaveCriticalSection(&bs->BitmapSemaphore);
      SetEvent(bs->ConversionNoLongerReferenced);
      VXTrace(cap->pvx, TT_ERROR, "Failed to allocate buffer for bitmap");
      return SlotFill::kFailed;
    }
    std::memcpy(bs->pConvertedBitmapBits, pBits, pso->cjBits);
    bs->pvConvertedScan0 = bs->pConvertedBitmapBits + scan0Offset;
    OccupySlot(bs, pso->hsurf, pso->iUniq, nullptr);
    cap->d->pvScan0 = bs->pvConvertedScan0;
    cap->d->AllocType = BMALLOC_SLOT;
    result = SlotFill::kFilled;
  }
  RtlLeaveCriticalSection(&bs->BitmapSemaphore);
  return result;
}

// A private copy of the source's bits in the command.
BOOL PrivateCopy(Capture* cap) {
  SURFOBJ* pso = cap->pso;
  const PBYTE pBits = static_cast<PBYTE>(pso->pvBits);
  auto* copy = static_cast<PBYTE>(CtxAlloc(cap->pvx, cap->pCmd, pso->cjBits));
  if (copy == nullptr) return FALSE;
  std::memcpy(copy, pBits, pso->cjBits);
  cap->d->pvStuff1 = copy;
  cap->d->pvScan0 = copy + (static_cast<PBYTE>(pso->pvScan0) - pBits);
  cap->d->AllocType = BMALLOC_COPY;
  return TRUE;
}

// A source in a format the client takes: its bits, shared through the slot
// where they can be, with its translation vector.
BOOL CaptureDirect(Capture* cap) {
  SurfHist_Note(cap->pvx, cap->pso, nullptr, cap->prclTrg->left, cap->prclTrg->top);
  if (!CopyXlateVector(cap)) return FALSE;
  if (!cap->d->bDontCache && cap->pso->iUniq != 0 && ShareSlotBits(cap)) return TRUE;
  if (Cacheable(cap)) {
    const SlotFill fill = FillSlotBits(cap);
    if (fill == SlotFill::kFilled) return TRUE;
    if (fill == SlotFill::kFailed) return FALSE;
  }
  return PrivateCopy(cap);
}

}  // namespace

BOOL StoreBitmapInfo(VXINSTANCE* pvx, SURFOBJ* pso, XLATEOBJ* pxlo, RECTL* prclTrg,
                     POINTL* pptlSrc, CLIPOBJ* pco, VXCOMMAND* pCmd, BOOL bHoldsQueueLock) {
  BMPSTREAMSTATE* bs = Bs(pvx);
  VXASSERT(pvx, pCmd->CmdID == VXCOMMAND_BITBLT && pso && prclTrg && pptlSrc);
  if (pso == nullptr || prclTrg == nullptr || pptlSrc == nullptr || !bs->fInit) return FALSE;
  VXOpData<BitBltData>(pCmd)->psoConverted = nullptr;
  if (pxlo != nullptr && (pxlo->flXlate & XO_TRIVIAL)) pxlo = nullptr;
  if (!WorthCapturing(pvx, pso, prclTrg, pptlSrc, pco)) return FALSE;

  Capture cap{pvx, pCmd, VXOpData<BitBltData>(pCmd), pso, pxlo, prclTrg, Is256(pvx)};
  if (IsRle(pso->iBitmapFormat) && !DecodeRleSource(&cap)) return Decline(&cap);

  const BOOL convert = NeedsConversion(&cap);
  BitBltData* d = cap.d;
  d->bDontCache = cap.pso->fjBitmap & BMF_DONTCACHE;
  d->hsurf = cap.pso->hsurf;
  d->iUniq = cap.pso->iUniq;
  d->iXlateUniq = cap.pxlo != nullptr ? cap.pxlo->iUniq : 0;

  if (cap.psoTemp != nullptr && !convert) {
    HoldTemporary(&cap);
  } else if (convert) {
    if (!CaptureConverted(&cap, bHoldsQueueLock)) return Decline(&cap);
    // The converted copy also renders the shadow screen, so the source is
    // translated once; a coded source's copy is not kept for that.
    d->psoConverted = IsRle(pso->iBitmapFormat) ? nullptr : cap.pso;
  } else if (!CaptureDirect(&cap)) {
    return Decline(&cap);
  }

  d->ulBPP = cap.pso->iBitmapFormat - 1;
  d->sizlBitmap = cap.pso->sizlBitmap;
  d->lDelta = cap.pso->lDelta;
  d->ptlSrc = *pptlSrc;
  d->rclTrg = *prclTrg;
  VXASSERT(pvx, d->AllocType != BMALLOC_NONE);
  VXASSERT(pvx, d->PaletteCount == 0 || d->pvStuff2 != nullptr);
  if (d->ulBPP > BMF_DS_8BPP) return Decline(&cap);
  return TRUE;
}
