// The BITBLT generator: the packet head of a source blit (the part of the
// source shown, the destination, the two-colour pair of a 1-bpp source, the
// raster operation), the brush sub-stream, the bitmap and the clip stream.
#include "bmp_int.h"

#include <vxbmp/pixpack.h>
#include <vxtx/transmit.h>

#include <algorithm>
#include <cstring>

using namespace vxbmp;

namespace {

constexpr ULONG TT_BMP = TT_CACHE;

// The part of the source that a clipped blit shows is named by the corner it
// shares with the source, or by an offset.
enum SrcCorner : ULONG {
  CORNER_NONE = 0,          // a packed point follows
  CORNER_TOP = 1,           // top edge, the left offset follows
  CORNER_LEFT = 2,          // left edge, the top offset follows
  CORNER_TOP_LEFT = 3,
  CORNER_BOTTOM_RIGHT = 4,
  CORNER_BOTTOM_LEFT = 5,
  CORNER_TOP_RIGHT = 6,
};

// The 3-byte packed point: x and y of 12 bits each.
void WritePackedPointTo(PBYTE pb, LONG x, LONG y) {
  const ULONG ux = static_cast<ULONG>(x) & 0xFFF;
  const ULONG uy = static_cast<ULONG>(y) & 0xFFF;
  pb[0] = static_cast<BYTE>(ux);
  pb[1] = static_cast<BYTE>(uy);
  pb[2] = static_cast<BYTE>(((ux >> 8) << 4) | (uy >> 8));
}

// The source rectangle S to send and the target T it lands on, from the
// command's (possibly trimmed) target and its clip. FALSE: nothing can be
// sent; *pDone: nothing needs to be (clipped out).
BOOL SourceAndTarget(VXINSTANCE* pvx, VXCOMMAND* pCmd, RECTL* pS, RECTL* pT, BOOL* pDone) {
  BitBltData* d = VXOpData<BitBltData>(pCmd);
  const ULONG cRects = pCmd->cClipRects;
  RECTL& trg = d->rclTrg;
  if (std::memcmp(&trg, &pCmd->AffectsRect, sizeof(RECTL)) != 0) {
    d->ptlSrc.x += pCmd->AffectsRect.left - trg.left;
    d->ptlSrc.y += pCmd->AffectsRect.top - trg.top;
    trg = pCmd->AffectsRect;
  }
  const LONG cx = d->sizlBitmap.cx;
  const LONG cy = d->sizlBitmap.cy;
  RECTL& S = *pS;
  RECTL& T = *pT;
  T = trg;
  *pDone = FALSE;
  if (d->ptlSrc.x == 0 && d->ptlSrc.y == 0 && cRects == 0 && trg.right - trg.left == cx &&
      trg.bottom - trg.top == cy) {
    S = RECTL{0, 0, cx, cy};
  } else if (cRects <= 1) {
    if (cRects == 1) {
      const RECTL& c = pCmd->SimpleClipRect;
      T.left = std::max(T.left, c.left);
      T.top = std::max(T.top, c.top);
      T.right = std::min(T.right, c.right);
      T.bottom = std::min(T.bottom, c.bottom);
    }
    if (T.left >= T.right || T.top >= T.bottom) {
      VXTrace(pvx, TT_BMP, "operation completely clipped out");
      *pDone = TRUE;
      return TRUE;
    }
    S.left = d->ptlSrc.x + T.left - trg.left;
    S.top = d->ptlSrc.y + T.top - trg.top;
    S.right = S.left + std::min(cx - S.left, T.right - T.left);
    S.bottom = S.top + std::min(cy - S.top, T.bottom - T.top);
  } else {
    if (d->bDontCache) {
      VXTrace(pvx, TT_BMP, "Never tried to send protocol, %u clipping rectangles.", cRects);
      return FALSE;
    }
    S = RECTL{d->ptlSrc.x, d->ptlSrc.y, cx, cy};
  }
  // A source point outside the bitmap leaves nothing the client could draw.
  if (S.left < 0 || S.top < 0 || S.left >= cx || S.top >= cy || S.right <= S.left ||
      S.bottom <= S.top) {
    VXTrace(pvx, TT_BMP, "source rectangle outside the bitmap");
    return FALSE;
  }
  return TRUE;
}

// The descriptor of the captured source.
BOOL DescribeSource(VXINSTANCE* pvx, const BitBltData* d, DSBITMAP* pds) {
  DSBITMAP& ds = *pds;
  ds = DSBITMAP{};
  const LONG cx = d->sizlBitmap.cx;
  ds.ulBPP = d->ulBPP;
  ds.height = static_cast<ULONG>(d->sizlBitmap.cy - 1);
  ds.width = static_cast<ULONG>(cx - 1);
  ds.xpxloffset = 0;
  const ULONG ucx = static_cast<ULONG>(cx);
  switch (d->ulBPP) {
    case BMF_DS_1BPP:
      ds.diblinesize = (ucx + 7) / 8;
      ds.ddblinesize = ds.diblinesize;
      ds.firstmask = 0xFF;
      ds.lastmask = (ucx & 7) ? (0xFF00u >> (ucx & 7)) & 0xFF : 0xFF;
      break;
    case BMF_DS_4BPP:
      ds.diblinesize = (ucx + 1) / 2;
      ds.ddblinesize = (ds.diblinesize + 3) & ~3u;
      ds.firstmask = 0xFF;
      ds.lastmask = (ucx & 1) ? 0xF0 : 0xFF;
      break;
    case BMF_DS_8BPP:
      VXASSERT(pvx, Is256(pvx));
      ds.diblinesize = ucx;
      ds.ddblinesize = (ucx + 3) & ~3u;
      ds.firstmask = ds.lastmask = 0xFF;
      break;
    default:
      VXTrace(pvx, TT_ERROR, "CONSUMER: Unsupported bitmap format - what is this doing here??");
      return FALSE;
  }
  if (ds.diblinesize == 1) ds.firstmask &= ds.lastmask;
  ds.pfirstByte = static_cast<PBYTE>(d->pvScan0);
  ds.lDelta = d->lDelta;
  ds.PaletteCount = d->PaletteCount;
  ds.pulXlatVector = d->pulXlatVector;
  return TRUE;
}

// The look-aside keys include the translation wherever the captured pixels
// depend on it: a converted source carries no vector afterwards.
CHECKSURFTLB LookAsideKeys(VXINSTANCE* pvx, const BitBltData* d, const DSBITMAP& ds) {
  const BOOL is256 = Is256(pvx);
  CHECKSURFTLB chk{};
  const BOOL vec = ds.ulBPP != BMF_DS_1BPP && ds.PaletteCount != 0;
  chk.hsurf = d->hsurf;
  chk.surfuniq = d->iUniq;
  chk.xlateuniq = (d->bXlated || (vec && !is256)) ? d->iXlateUniq : 0;
  chk.flag = (!d->bDontCache && !(vec && !is256 && d->iXlateUniq == 0) &&
              !(d->bXlated && d->iXlateUniq == 0) && d->hsurf != nullptr && d->iUniq != 0)
                 ? CHECKSURFTLB_CONSULT
                 : 0;
  return chk;
}

// The two-colour pair of a 1-bpp source; *pSend when it differs from the
// one last sent.
ULONG ColourPair(VXINSTANCE* pvx, const DSBITMAP& ds, BOOL* pSend) {
  *pSend = FALSE;
  if (ds.ulBPP != BMF_DS_1BPP) return 0;
  if (ds.pulXlatVector == nullptr || ds.PaletteCount < 2) {
    VXTrace(pvx, TT_BMP, "PROBLEM XLATEOBJ for 1BPP bitmap invalid tranlation array");
    return 0;
  }
  const ULONG* v = ds.pulXlatVector;
  const ULONG pair =
      Is256(pvx) ? ((v[0] & 0xFF) << 8) | (v[1] & 0xFF) : ((v[0] & 0xF) << 4) | (v[1] & 0xF);
  BMPSTREAMSTATE* bs = Bs(pvx);
  *pSend = !bs->bLastSrcColorsValid || pair != bs->LastSrcColors;
  return pair;
}

SrcCorner CornerOf(const RECTL& S, LONG cx, LONG cy) {
  if (S.left == 0 && S.top == 0) return CORNER_TOP_LEFT;
  if (S.right == cx && S.bottom == cy) return CORNER_BOTTOM_RIGHT;
  if (S.left == 0 && S.bottom == cy) return CORNER_BOTTOM_LEFT;
  if (S.top == 0 && S.right == cx) return CORNER_TOP_RIGHT;
  if (S.top == 0) return CORNER_TOP;
  if (S.left == 0) return CORNER_LEFT;
  return CORNER_NONE;
}

// The part of the source a singly clipped blit shows: its size, the corner
// and the offset the corner leaves open.
PBYTE WriteSourcePart(PBYTE p, const RECTL& S, LONG cx, LONG cy) {
  const ULONG W1 = static_cast<ULONG>(S.right - S.left - 1);
  const ULONG H1 = static_cast<ULONG>(S.bottom - S.top - 1);
  const ULONG corner = CornerOf(S, cx, cy);
  p[0] = static_cast<BYTE>(W1);
  p[1] = static_cast<BYTE>(H1);
  p[2] = static_cast<BYTE>((((W1 >> 8) & 7) << 4) | ((H1 >> 8) & 3) | (((corner >> 2) & 1) << 7) |
                           ((corner & 3) << 2));
  p += 3;
  if (corner == CORNER_TOP) {
    vx::PutLE16(p, static_cast<ULONG>(S.left));
    p += 2;
  } else if (corner == CORNER_LEFT) {
    vx::PutLE16(p, static_cast<ULONG>(S.top));
    p += 2;
  } else if (corner == CORNER_NONE) {
    WritePackedPointTo(p, S.left, S.top);
    p += 3;
  }
  return p;
}

}  // namespace

BOOL BitmapNotFit(VXINSTANCE* pvx, const DSBITMAP* pdsbm) {
  const LONG ddb = static_cast<LONG>(pdsbm->ddblinesize);
  if (ddb <= 0) return TRUE;
  const LONG r = static_cast<LONG>(pdsbm->height) + 1 -
                 static_cast<LONG>(BITMAP_SECTION_MAX - BITMAP_CONTROLINFO) / ddb;
  const LONG per = static_cast<LONG>(BITMAP_SECTION_MAX) / ddb;
  const ULONG slots = r <= 0 ? 1 : 1 + static_cast<ULONG>((r + per - 1) / per);
  if (static_cast<unsigned long long>(slots) * BITMAP_SECTION_MAX >
      pvx->pCache->gcache.maxbitmapsize) {
    VXTrace(pvx, TT_BMP, "BitmapNotFit detects a nofit situation.  # slots=%u", slots);
    return TRUE;
  }
  return FALSE;
}

BOOL pgBltSrcBits(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  BMPSTREAMSTATE* bs = Bs(pvx);
  BitBltData* d = VXOpData<BitBltData>(pCmd);
  const BOOL is256 = Is256(pvx);
  VXASSERT(pvx, pCmd->CmdID == VXCOMMAND_BITBLT);

  ENUMRECTS* pList = nullptr;
  const ULONG cRects = pCmd->cClipRects;
  if (cRects == 1) {
    VXASSERT(pvx, !RectIsEvil(&pCmd->SimpleClipRect) && !RectIsEmpty(&pCmd->SimpleClipRect));
  } else if (cRects >= 2) {
    pList = pCmd->pComplexClipRects;
    VXASSERT(pvx, pList != nullptr);
    if (pList == nullptr) return FALSE;
  }

  RECTL S, T;
  BOOL done = FALSE;
  if (!SourceAndTarget(pvx, pCmd, &S, &T, &done)) return FALSE;
  if (done) return TRUE;
  DSBITMAP ds;
  if (!DescribeSource(pvx, d, &ds)) return FALSE;
  CHECKSURFTLB chk = LookAsideKeys(pvx, d, ds);
  BOOL sendColours = FALSE;
  const ULONG pair = ColourPair(pvx, ds, &sendColours);

  const LONG cx = d->sizlBitmap.cx;
  const LONG cy = d->sizlBitmap.cy;
  PBYTE const base = pvx->pTransmit->ptransmit_buffer;
  PBYTE p = base;
  ULONG flags = 0;
  BYTE code;
  if (cRects >= 2) {
    code = BITBLT_SOURCE_ROP3_CMPLXCLIP;
    flags = CTXDS_BM_MUSTCACHE;
    *p++ = code;
    WritePackedPointTo(p, d->ptlSrc.x, d->ptlSrc.y);
    p += 3;
  } else if (S.left == 0 && S.top == 0 && S.right == cx && S.bottom == cy) {
    code = BITBLT_SOURCE_ROP3_NOCLIP;
    *p++ = code;
  } else {
    code = BITBLT_SOURCE_ROP3_SIMPLECLIP;
    flags = CTXDS_BM_MUSTCACHE;
    *p++ = code;
    p = WriteSourcePart(p, S, cx, cy);
  }
  const BYTE rop = static_cast<BYTE>(d->ROP);
  WritePackedPointTo(p, T.left, T.top);
  if (rop != ROP3_SRCCOPY) p[2] |= BITBLT_DEST_ROP_FLAG;
  if (sendColours) p[2] |= BITBLT_DEST_COLOR_FLAG;
  p += 3;
  if (sendColours) {
    if (is256) *p++ = static_cast<BYTE>(pair >> 8);
    *p++ = static_cast<BYTE>(pair);
  }
  if (rop != ROP3_SRCCOPY) *p++ = rop;
  ULONG n = static_cast<ULONG>(p - base);
  if (rop != ROP3_SRCCOPY && ((rop >> 4) ^ rop) & 0x0F) {
    if ((flags & CTXDS_BM_MUSTCACHE) && BitmapNotFit(pvx, &ds)) {
      VXTrace(pvx, TT_BMP, "failing source blt because need brush and mustcache bitmap wont fit");
      return FALSE;
    }
    if (bs->pfnBrushDataStream == nullptr ||
        !bs->pfnBrushDataStream(pvx, &d->BrushObj, &d->ptlBrushOrg, &p, &n)) {
      VXTrace(pvx, TT_BMP, "failing source blt because can't support brush");
      return FALSE;
    }
  }
  if (!DataStreamBitmap(pvx, p, n, &ds, &chk, flags, code != BITBLT_SOURCE_ROP3_CMPLXCLIP)) {
    VXTrace(pvx, TT_BMP, "DataStreamBitmap returned false");
    return FALSE;
  }
  if (sendColours) {
    bs->LastSrcColors = pair;
    bs->bLastSrcColorsValid = TRUE;
  }
  if (code == BITBLT_SOURCE_ROP3_CMPLXCLIP) {
    // The clip stream fails when the command's bytes could not be held (out
    // of memory; the generator replaces the command); only a missing stream
    // is a fault.
    VXASSERT(pvx, bs->pfnCmplxClipDataStream != nullptr);
    const BOOL ok = bs->pfnCmplxClipDataStream != nullptr &&
                    bs->pfnCmplxClipDataStream(pvx, &d->rclTrg, pList, base, 0, 0);
    if (!ok) VXTrace(pvx, TT_BMP, "the clip stream could not be sent");
    return ok;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Wiring.

namespace {

void CmdBegin(VXINSTANCE* pvx) {
  BMPSTREAMSTATE* bs = Bs(pvx);
  bs->SavedLastSrcColors = bs->LastSrcColors;
  bs->bSavedLastSrcColorsValid = bs->bLastSrcColorsValid;
}
void CmdCommit(VXINSTANCE*) {}
void CmdAbort(VXINSTANCE* pvx) {
  BMPSTREAMSTATE* bs = Bs(pvx);
  bs->LastSrcColors = bs->SavedLastSrcColors;
  bs->bLastSrcColorsValid = bs->bSavedLastSrcColorsValid;
}

}  // namespace

const VXCMDHOOK BmpStreamCmdHook = {CmdBegin, CmdCommit, CmdAbort};

void BmpStreamResetProtocolState(VXINSTANCE* pvx) {
  BMPSTREAMSTATE* bs = Bs(pvx);
  bs->LastSrcColors = 0;
  bs->bLastSrcColorsValid = FALSE;
}

BOOL BmpStreamAttach(VXINSTANCE* pvx) {
  if (pvx->pBmpStream == nullptr || pvx->pGen == nullptr) return FALSE;
  pvx->pGen->pfnInitBmp = InitBmp;
  pvx->pGen->pfnRetireBmp = RetireBmp;
  return TRUE;
}

const VXCOMMANDKIND BitBltCommandKind = {
    VXCOMMAND_BITBLT,            pgBltSrcBits,      BitBltCleanup, sizeof(BitBltData),
    BmpStreamResetProtocolState, &BmpStreamCmdHook, nullptr,       MAX_CLIP_RECTS};
