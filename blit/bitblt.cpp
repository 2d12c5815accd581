// The brush sub-stream shared by the PATBLT, SCRTOSCR and BITBLT packets.
#include <vxblit/blit.h>
#include <vxblit/brush.h>
#include <vxcache/cache.h>
#include <vxcolour/brush.h>

#include <cstddef>
#include <cstring>

namespace {

BRUSHSTATE* Brush(VXINSTANCE* pvx) { return &pvx->pBlit->Brush; }

void BrushBegin(VXINSTANCE* pvx) {
  BRUSHSTATE* p = Brush(pvx);
  p->fSavedValid = p->fLastBrushValid;
  p->SavedBrush = p->LastBrush;
}

void BrushCommit(VXINSTANCE*) {}

void BrushAbort(VXINSTANCE* pvx) {
  BRUSHSTATE* p = Brush(pvx);
  p->fLastBrushValid = p->fSavedValid;
  p->LastBrush = p->SavedBrush;
}

// Solid colours of a 256-colour session: 0 to kSolidLowMax and kSolidHighMin
// to 255 take one byte (the high ones less kSolidHighBias), the rest two.
constexpr ULONG kSolidLowMax = 9;
constexpr ULONG kSolidHighMin = 246;
constexpr ULONG kSolidHighBias = 118;
// Pattern bytes: a mono brush's rows, a 16- and a 256-colour pattern.
constexpr size_t kMonoPatternBytes = 8;
constexpr size_t k16PatternBytes = 32;
constexpr size_t k256PatternBytes = 64;
// The brush origin within the 8 x 8 pattern.
constexpr LONG kRotationMask = 7;

BOOL Is256(VXINSTANCE* pvx) { return pvx->vColorCaps == Color_Cap_256; }

// A solid colour index in its one- or two-byte form.
void WriteSolid(VXINSTANCE* pvx, ULONG c, BYTE*& pb) {
  if (!Is256(pvx) || c <= kSolidLowMax) {
    *pb++ = static_cast<BYTE>(c);
  } else if (c >= kSolidHighMin) {
    *pb++ = static_cast<BYTE>(c - kSolidHighBias);
  } else {
    *pb++ = BRUSH_SOLID_BYTE;
    *pb++ = static_cast<BYTE>(c);
  }
}

// A colour index as the session's palette holds it. The engine never hands a
// larger one to a 4- or 8-bit device; should it, only the bits a pixel keeps
// go out, so the client cannot read it as another form.
ULONG DeviceColor(VXINSTANCE* pvx, ULONG c) {
  const ULONG mask = Is256(pvx) ? 0xFF : 0x0F;
  VXASSERT(pvx, c <= mask);
  return c & mask;
}

// The optional bytes that follow a flags byte: colour pair, rotation,
// pattern data.
void WriteOptional(VXINSTANCE* pvx, const RBRUSH* prb, BYTE flags, BYTE rotation, BOOL fData,
                   BYTE*& pb) {
  if (flags & BRUSHF_COLORS) {
    if (Is256(pvx)) {
      *pb++ = prb->jFgColor;
      *pb++ = prb->jBkColor;
    } else {
      *pb++ = static_cast<BYTE>(((prb->jFgColor & 0x0F) << 4) | (prb->jBkColor & 0x0F));
    }
  }
  if (flags & BRUSHF_ROTATION) *pb++ = rotation;
  if (!fData) return;
  if (prb->iBrushType == RB_TYPE_MONO) {
    std::memcpy(pb, prb->pjMono, kMonoPatternBytes);
    pb += kMonoPatternBytes;
  } else if (prb->iBrushType == RB_TYPE_256COLOR) {
    std::memcpy(pb, prb->ajPattern, k256PatternBytes);
    pb += k256PatternBytes;
  } else {
    std::memcpy(pb, prb->ajPattern, k16PatternBytes);
    pb += k16PatternBytes;
  }
}

}  // namespace

const VXCMDHOOK BrushCmdHook = {BrushBegin, BrushCommit, BrushAbort};

void ResetBrushState(VXINSTANCE* pvx) {
  BRUSHSTATE* p = Brush(pvx);
  p->fLastBrushValid = FALSE;
  p->LastBrush = 0;
}

void CopyBrushToCommand(const BRUSHOBJ* pbo, CMDBRUSHOBJ* pBrushObj, RBRUSH* pRbrushCopy) {
  pBrushObj->iSolidColor = pbo->iSolidColor;
  pBrushObj->pvRbrush = nullptr;
  if (pbo->pvRbrush == nullptr) return;
  const RBRUSH* prb = static_cast<const RBRUSH*>(pbo->pvRbrush);
  std::memcpy(pRbrushCopy, prb, sizeof(RBRUSH));
  // Rows inside the original move with the copy; a hatch's rows stay in the
  // read-only table.
  const BYTE* pStart = reinterpret_cast<const BYTE*>(prb);
  if (prb->pjMono >= pStart && prb->pjMono < pStart + sizeof(RBRUSH)) {
    pRbrushCopy->pjMono = reinterpret_cast<const BYTE*>(pRbrushCopy) + (prb->pjMono - pStart);
  }
  pBrushObj->pvRbrush = pRbrushCopy;
}

BOOL BrushDataStream(VXINSTANCE* pvx, CMDBRUSHOBJ* pBrushObj, const POINTL* pptlBrushOrg,
                     BYTE** ppb, ULONG* pcount) {
  BRUSHSTATE* pState = Brush(pvx);
  BYTE* const pStart = *ppb;
  BYTE* pb = pStart;
  const BOOL f256 = Is256(pvx);

  if (pBrushObj->iSolidColor != VX_SOLID_NONE) {
    const ULONG c = DeviceColor(pvx, pBrushObj->iSolidColor);
    const ULONG key = f256 ? c << 8 : c;
    if (pState->fLastBrushValid && pState->LastBrush == key) {
      *pb++ = BRUSH_SAME;
    } else {
      pState->fLastBrushValid = TRUE;
      pState->LastBrush = key;
      WriteSolid(pvx, c, pb);
    }
  } else {
    if (pBrushObj->pvRbrush == nullptr) {
      // The front ends copy the realized brush into the command; without it
      // the engine's brush object is gone and nothing can be realized here.
      BRUSHOBJ bo{};
      bo.iSolidColor = pBrushObj->iSolidColor;
      pBrushObj->pvRbrush = BRUSHOBJ_pvGetRbrush(&bo);
      if (pBrushObj->pvRbrush == nullptr) {
        VXTrace(pvx, TT_ERROR, "failing brush datastream because can't realize brush");
        return FALSE;
      }
    }
    const RBRUSH* prb = static_cast<const RBRUSH*>(pBrushObj->pvRbrush);
    const USHORT type = prb->iBrushType;
    if (type == RB_TYPE_SOLID) {
      WriteSolid(pvx, DeviceColor(pvx, prb->jBkColor), pb);
      pState->fLastBrushValid = FALSE;
    } else if (type == RB_TYPE_MONO || type == RB_TYPE_16COLOR ||
               (type == RB_TYPE_256COLOR && f256)) {
      if (type == RB_TYPE_MONO && prb->pjMono == nullptr) {
        VXTrace(pvx, TT_ERROR, "failing brush datastream because can't realize brush");
        return FALSE;
      }
      const BYTE rotation =
          static_cast<BYTE>(((pptlBrushOrg->y & kRotationMask) << 3) |
                                             (pptlBrushOrg->x & kRotationMask));
      USHORT pair = 0;
      if (type == RB_TYPE_MONO) {
        pair = f256 ? static_cast<USHORT>((prb->jBkColor << 8) | prb->jFgColor)
                    : static_cast<USHORT>(((prb->jFgColor & 0x0F) << 4) | (prb->jBkColor & 0x0F));
      }
      VXASSERT(pvx, type != RB_TYPE_MONO || pair != 0);
      BYTE flags = 0;
      if (rotation != 0) flags |= BRUSHF_ROTATION;
      if (pair != 0) {
        flags |= BRUSHF_COLORS;
      } else if (type == RB_TYPE_256COLOR) {
        flags |= BRUSHF_256COLOR;
      }
      const ULONG chunk = (f256 && type == RB_TYPE_256COLOR) ? _128B : _TINY;
      ULONG object = 0;
      const ULONG r = Cache_FindObject(pvx, prb->crc1, prb->crc2, chunk, TRUE, CACHE_LOCK_NONE,
                                       &object);
      if (r != RETURN_CACHE_MATCH && r != RETURN_CACHE_CREATED) {
        pState->fLastBrushValid = FALSE;
        *pb++ = BRUSH_UNCACHED;
        *pb++ = flags;
        WriteOptional(pvx, prb, flags, rotation, TRUE, pb);
      } else {
        ULONG handle = 0;
        const ULONG q = Cache_BrushObjObjHandle(pvx, object, rotation, pair,
                                                type == RB_TYPE_256COLOR ? 1 : 0, &handle);
        const ULONG h = handle + LASTBRUSH_HANDLE_BIAS;
        const BOOL fHeld = q == RETURN_CACHE_MATCH && r == RETURN_CACHE_MATCH;
        if (fHeld && pState->fLastBrushValid && pState->LastBrush == h) {
          *pb++ = BRUSH_SAME;
        } else {
          pState->fLastBrushValid = TRUE;
          pState->LastBrush = h;
          if (fHeld) {
            VXDebugPrintLevel(pvx, 1, "objobj cached so only 1 byte of protocol\n");
            *pb++ = static_cast<BYTE>(h);
          } else {
            const BOOL fCreated = r == RETURN_CACHE_CREATED;
            if (fCreated) flags |= BRUSHF_DATA;
            flags |= static_cast<BYTE>((object >> 8) & 0x0F);
            *pb++ = static_cast<BYTE>(h | BRUSH_DEFINE);
            *pb++ = flags;
            *pb++ = static_cast<BYTE>(object);
            WriteOptional(pvx, prb, flags, rotation, fCreated, pb);
          }
        }
      }
    } else {
      // Only the four kinds of realization reach here, a 256-colour pattern
      // only in a 256-colour session: anything else cannot be described.
      VXTrace(pvx, TT_ERROR, "failing brush datastream because can't realize brush");
      return FALSE;
    }
  }
  const ULONG cb = static_cast<ULONG>(pb - pStart);
  VXASSERT(pvx, cb >= 1 && cb <= BRUSHDATASTREAM_MAX);
  *ppb = pb;
  *pcount += cb;
  return TRUE;
}
