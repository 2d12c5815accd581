// Clipping of commands and the clip, rectangle and point encodings.
#include <vxblit/blit.h>
#include <engine/rect.h>
#include <vxblit/clip.h>
#include <vxblit/clipsplit.h>
#include <vxtx/transmit.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// Record lengths of the clip stream.
constexpr ULONG kFullRectBytes = 6;
// Room a walk needs before its next step: a pending band step and one full
// rectangle, 6 bytes each.
constexpr ULONG kMaxStepBytes = 12;
// The widest gap a same-band record spans.
constexpr LONG kMaxSameBandGap = 1024;
// Field ranges of the band-step records (heights, then the two's
// complement deltas of left and right) and of the near same-band record.
constexpr ULONG kLineHeight = 0;
// Each range is exactly what its bit field holds in two's complement: -4 to 3 takes three bits, -2
// to 1 takes two. Changing one means changing the masks and shifts in BandStep.
constexpr LONG kLineLeftMin = -4, kLineLeftMax = 3, kLineRightMin = -2, kLineRightMax = 1;
// Height limits are compared with the height less one, so 8 here admits bands of 1 to 8 rows in
// three bits.
constexpr ULONG kShortHeights = 8;
constexpr LONG kShortMin = -16, kShortMax = 15;
constexpr ULONG kTallHeights = 128;
constexpr LONG kTallMin = -4, kTallMax = 3;
constexpr ULONG kWideHeights = 512;
constexpr LONG kWideMin = -32, kWideMax = 31;
constexpr ULONG kNearGaps = 64;
constexpr ULONG kNearWidths = 128;

// Size codes of EncodeRectSize and the limits that choose them: a byte
// holds up to kSizeByte; the narrow forms pack a side of up to kSizeNarrow
// with one of up to kSizeNarrowLong; the 16-bit form holds up to
// kSizeLongWide x kSizeLongHigh.
enum : ULONG {
  // These values travel in the three-bit link code of the preceding record, which the eight of
  // them fill completely.
  SIZE_SAME = 0,
  SIZE_COLUMN = 1,
  SIZE_ROW = 2,
  SIZE_NARROW = 3,
  SIZE_FLAT = 4,
  SIZE_BYTES = 5,
  SIZE_PACKED = 6,
  SIZE_FULL = 7,
};
// The limits apply to the real sides, while the bytes hold the side less one; that is how 256 fits
// in a byte.
constexpr ULONG kSizeByte = 256;
constexpr ULONG kSizeNarrow = 4;
constexpr ULONG kSizeNarrowLong = 64;
constexpr ULONG kSizeLongWide = 512;
constexpr ULONG kSizeLongHigh = 128;

// Rectangles of a clip list (the engine's ENUMRECTS layout).
RECTL* ClipRects(ENUMRECTS* pList) { return &pList->arcl[0]; }

// Dereferences pBlit, so callers that can run without it test it first.
CLIPSTATE* Clip(VXINSTANCE* pvx) { return &pvx->pBlit->Clip; }

// Keeps the remembered sizes as they were before the command. EncodeRectSize updates them while
// encoding, and if the command is then dropped, ClipAbort must put them back, or a later "same
// size" code would refer to a size that was never sent.
void ClipBegin(VXINSTANCE* pvx) {
  if (pvx->pBlit == nullptr) return;
  CLIPSTATE* p = Clip(pvx);
  p->SavedPatBltRectSize = p->PatBltRectSize;
  p->SavedScrToScrRectSize = p->ScrToScrRectSize;
}

// The working sizes are already up to date, so a commit only has to leave them alone.
void ClipCommit(VXINSTANCE*) {}

void ClipAbort(VXINSTANCE* pvx) {
  if (pvx->pBlit == nullptr) return;
  CLIPSTATE* p = Clip(pvx);
  p->PatBltRectSize = p->SavedPatBltRectSize;
  p->ScrToScrRectSize = p->SavedScrToScrRectSize;
}

// Writes clip stream records into the transmit buffer, chaining link codes.
class ClipWriter {
 public:
  // count is the number of bytes already in the buffer ahead of pb; the two advance together from
  // here on.
  ClipWriter(BYTE* pb, ULONG count) : pb_(pb), count_(count) {}

  void FullRect(const RECTL& r) {
    // Each record's type is stored in the record before it, so the link is patched before this
    // record is written and becomes the current one.
    Link(CLIP_FULLRECT);
    const ULONG w = static_cast<ULONG>(r.right - r.left - 1);
    const ULONG h = static_cast<ULONG>(r.bottom - r.top - 1);
    WriteRectPosition(pb_, r.left, r.top, 0);
    pb_[3] = static_cast<BYTE>(w);
    pb_[4] = static_cast<BYTE>(h);
    pb_[5] = static_cast<BYTE>((((w >> 8) & 0xF) << 4) | ((h >> 8) & 0xF));
    // The sides less one take 12 bits each: a width of 300 is 299 = 0x12B, which puts 0x2B in byte
    // 3 and 1 in the high half of byte 5.
    Advance(kFullRectBytes, 1);
  }

  // A band step for the anchor A, whose deltas were recorded when it began.
  void BandStep(const RECTL& a, LONG dL, LONG dR) {
    // The forms are tried from shortest to longest, and the first whose fields hold all three
    // values wins. One row with dL = -1 and dR = 1 becomes (7 << 2) | 1 = 0x1D, a single byte.
    // When none fits, the anchor goes out with absolute coordinates, which needs no deltas.
    const ULONG h = static_cast<ULONG>(a.bottom - a.top - 1);
    auto in = [](LONG v, LONG lo, LONG hi) { return v >= lo && v <= hi; };
    if (h == kLineHeight && in(dL, kLineLeftMin, kLineLeftMax) &&
        in(dR, kLineRightMin, kLineRightMax)) {
      Link(CLIP_BAND_LINE);
      pb_[0] = static_cast<BYTE>(((dL & 7) << 2) | (dR & 3));
      Advance(1, 0);
    } else if (h < kShortHeights && in(dL, kShortMin, kShortMax) && in(dR, kShortMin, kShortMax)) {
      Link(CLIP_BAND_SHORT);
      Two((h << 10) | ((dL & 31) << 5) | (dR & 31));
    } else if (h < kTallHeights && in(dL, kTallMin, kTallMax) && in(dR, kTallMin, kTallMax)) {
      Link(CLIP_BAND_TALL);
      Two((h << 6) | ((dL & 7) << 3) | (dR & 7));
    } else if (h < kWideHeights && in(dL, kWideMin, kWideMax) && in(dR, kWideMin, kWideMax)) {
      Link(CLIP_BAND_WIDE);
      Three((h << 12) | ((dL & 63) << 6) | (dR & 63));
    } else {
      FullRect(a);
    }
  }

  // A rectangle in P's band, G pixels right of it, W + 1 wide.
  void SameBand(ULONG g, ULONG w) {
    // g is the gap less one. The far form puts it above bit 11, so w must be below 2048; the
    // caller's gap limit keeps g at 1023 or less, ten bits.
    if (g < kNearGaps && w < kNearWidths) {
      Link(CLIP_SAME_NEAR);
      Two((g << 7) | w);
    } else {
      Link(CLIP_SAME_FAR);
      Three((g << 11) | w);
    }
  }

  void End(ULONG code) {
    // Fills in the last record's code, which nothing else would do as no record follows it in this
    // buffer.
    if (pLink_ != nullptr) SetLinkCode(pLink_, code);
  }
  // Starts a fresh part at the start of the buffer; its first record has no
  // code in front of it.
  void Restart(BYTE* pb) {
    pb_ = pb;
    count_ = 0;
    pLink_ = nullptr;
  }
  ULONG count() const { return count_; }

 private:
  void Link(ULONG code) {
    // Must run before Advance, which moves pLink_ on to the new record.
    if (pLink_ != nullptr) SetLinkCode(pLink_, code);
  }
  void Advance(ULONG cb, ULONG iLink) {
    // iLink is the index of the byte whose top three bits are left free for the next record's
    // code: 0 in a one-byte record, 1 in the longer ones.
    pLink_ = pb_ + iLink;
    pb_ += cb;
    count_ += cb;
  }
  // 13-bit value: byte 0 bits 7-0, byte 1 bits 4-0 bits 12-8.
  void Two(ULONG v) {
    pb_[0] = static_cast<BYTE>(v);
    pb_[1] = static_cast<BYTE>((v >> 8) & 0x1F);
    Advance(2, 1);
  }
  // 21-bit value: byte 0 bits 15-8, byte 1 bits 20-16, byte 2 bits 7-0.
  void Three(ULONG v) {
    // The middle byte keeps its top three bits clear for the link. A far record with g = 100 and w
    // = 200 is 0x320C8, sent as 20 03 C8.
    pb_[0] = static_cast<BYTE>(v >> 8);
    pb_[1] = static_cast<BYTE>((v >> 16) & 0x1F);
    pb_[2] = static_cast<BYTE>(v);
    Advance(3, 1);
  }

  BYTE* pb_;
  ULONG count_;
  BYTE* pLink_ = nullptr;
};

}  // namespace

const VXCMDHOOK ClipCmdHook = {ClipBegin, ClipCommit, ClipAbort};

void ResetClipState(VXINSTANCE* pvx) {
  if (pvx->pBlit == nullptr) return;
  CLIPSTATE* p = Clip(pvx);
  // Clearing the valid flag makes the next size go out in full, since nothing can be assumed about
  // what the client remembers after a reset.
  p->PatBltRectSize = LASTRECTSIZE{};
  p->ScrToScrRectSize = LASTRECTSIZE{};
}

BOOL ClipAttach(VXINSTANCE* pvx) {
  return VXRegisterReset(pvx, ResetClipState) && VXRegisterCmdHook(pvx, &ClipCmdHook);
}

void WriteRectPosition(BYTE* pb, LONG left, LONG top, ULONG linkCode) {
  // Left takes 11 bits and top 10, and higher bits are dropped silently, so coordinates must be
  // checked beforehand. Left 300, top 200 gives 0x4B0C8, sent as B0 04 C8 with link code 0.
  const ULONG v = ((static_cast<ULONG>(left) & 0x7FF) << 10) | (static_cast<ULONG>(top) & 0x3FF);
  pb[0] = static_cast<BYTE>(v >> 8);
  pb[1] = static_cast<BYTE>(((v >> 16) & 0x1F) | ((linkCode & 7) << 5));
  pb[2] = static_cast<BYTE>(v);
}

void WritePackedPoint(BYTE* pb, LONG x, LONG y) {
  // Each coordinate keeps 12 bits, the two high halves sharing the last byte: (300, 500) is 0x12C,
  // 0x1F4 and becomes 2C F4 11.
  const ULONG ux = static_cast<ULONG>(x) & 0xFFF;
  const ULONG uy = static_cast<ULONG>(y) & 0xFFF;
  pb[0] = static_cast<BYTE>(ux);
  pb[1] = static_cast<BYTE>(uy);
  pb[2] = static_cast<BYTE>(((ux >> 8) << 4) | (uy >> 8));
}

ULONG EncodeRectSize(VXINSTANCE* pvx, BYTE** ppb, BYTE* pLink, ULONG cx, ULONG cy,
                     LASTRECTSIZE* pLast) {
  // A zero side would wrap when one is subtracted below.
  VXASSERT(pvx, cx >= 1 && cy >= 1);
  BYTE* pb = *ppb;
  const ULONG w = cx - 1;
  const ULONG h = cy - 1;
  ULONG code;
  ULONG cb;
  // A repeated size costs no bytes: only the link code is set and *ppb stays where it is. This
  // relies on *pLast matching what the client last decoded for the same kind of command.
  if (pLast->valid && pLast->width == cx && pLast->height == cy) {
    SetLinkCode(pLink, SIZE_SAME);
    return 0;
  }
  if (cx == 1 && cy <= kSizeByte) {
    code = SIZE_COLUMN;
    pb[0] = static_cast<BYTE>(h);
    cb = 1;
  } else if (cy == 1 && cx <= kSizeByte) {
    code = SIZE_ROW;
    pb[0] = static_cast<BYTE>(w);
    cb = 1;
  } else if (cx <= kSizeNarrow && cy <= kSizeNarrowLong) {
    code = SIZE_NARROW;
    // Two bits for the short side and six for the long one: 3 x 20 becomes (2 << 6) | 19 = 0x93.
    pb[0] = static_cast<BYTE>((w << 6) | h);
    cb = 1;
  } else if (cy <= kSizeNarrow && cx <= kSizeNarrowLong) {
    code = SIZE_FLAT;
    pb[0] = static_cast<BYTE>((h << 6) | w);
    cb = 1;
  } else if (cx <= kSizeByte && cy <= kSizeByte) {
    code = SIZE_BYTES;
    pb[0] = static_cast<BYTE>(w);
    pb[1] = static_cast<BYTE>(h);
    cb = 2;
  } else if (cx <= kSizeLongWide && cy <= kSizeLongHigh) {
    code = SIZE_PACKED;
    // Nine bits of width under seven of height fill 16 bits exactly: 300 x 100 gives (99 << 9) +
    // 299 = 0xC72B, low byte first.
    const ULONG v = (h << 9) + w;
    pb[0] = static_cast<BYTE>(v);
    pb[1] = static_cast<BYTE>(v >> 8);
    cb = 2;
  } else {
    code = SIZE_FULL;
    pb[0] = static_cast<BYTE>(w);
    pb[1] = static_cast<BYTE>(h);
    pb[2] = static_cast<BYTE>((((w >> 8) & 0xF) << 4) + ((h >> 8) & 0xF));
    cb = 3;
  }
  SetLinkCode(pLink, code);
  *pLast = LASTRECTSIZE{1, cx, cy};
  *ppb = pb + cb;
  return cb;
}

namespace {

// Goes on enumerating a clip whose first batch filled pFirst, into a list
// that grows (doubling) up to the kind's limit (a command of a kind whose
// long clips are split). *pfMore tells whether rectangles are left over.
// NULL when out of memory.
ENUMRECTS* EnumerateLongClip(VXINSTANCE* pvx, VXCOMMAND* pCmd, CLIPOBJ* pco, ENUMRECTS* pFirst,
                             BOOL* pfMore) {
  const ULONG cLimit = ClipSplitLimit(pvx, pCmd->CmdID);
  auto bytes = [](ULONG c) {
    return static_cast<ULONG>(offsetof(ENUMRECTS, arcl) + c * sizeof(RECTL));
  };
  ULONG cRoom = 0;
  ENUMRECTS* pLong = nullptr;
  // Room for at least cNeed rectangles, the rectangles so far kept.
  auto grow = [&](ULONG cNeed) {
    // Starts above the first batch's size and doubles, so long clips cause few copies. The cap
    // comes last, so cNeed must not exceed cLimit; both callers see to that.
    ULONG c = std::max<ULONG>(cRoom, 2 * MAX_CLIP_RECTS);
    while (c < cNeed) c *= 2;
    c = std::min(c, cLimit);
    auto* p = static_cast<ENUMRECTS*>(CtxAlloc(pvx, pCmd, bytes(c)));
    // On failure the old list is untouched and still belongs to the enclosing function, which
    // frees it.
    if (p == nullptr) return FALSE;
    p->c = 0;
    if (pLong != nullptr) {
      std::memcpy(&p->arcl[0], &pLong->arcl[0], pLong->c * sizeof(RECTL));
      p->c = pLong->c;
      CtxFree(pvx, pCmd, pLong);
    }
    pLong = p;
    cRoom = c;
    return TRUE;
  };
  // pFirst remains the caller's on every path; only the list returned changes hands.
  if (!grow(pFirst->c)) return nullptr;
  std::memcpy(&pLong->arcl[0], &pFirst->arcl[0], pFirst->c * sizeof(RECTL));
  pLong->c = pFirst->c;
  // The first list takes each further batch.
  while (*pfMore && pLong->c < cLimit) {
    pFirst->c = 0;
    *pfMore = CLIPOBJ_bEnum(pco, VX_CLIPLIST_BYTES, reinterpret_cast<ULONG*>(pFirst));
    // A batch may run past the limit, so only what still fits is taken.
    const ULONG c = std::min<ULONG>(pFirst->c, cLimit - pLong->c);
    if (pLong->c + c > cRoom && !grow(pLong->c + c)) {
      CtxFree(pvx, pCmd, pLong);
      return nullptr;
    }
    std::memcpy(&pLong->arcl[0] + pLong->c, &pFirst->arcl[0], c * sizeof(RECTL));
    pLong->c += c;
    // Rectangles were cut off here even if the engine reported its last batch. Saying so makes
    // SetClipping refuse the clip instead of drawing only part of it.
    if (c < pFirst->c) *pfMore = TRUE;
  }
  return pLong;
}

}  // namespace

// Returns 1 when the clip is stored, 0 when nothing is visible and -1 when the clip cannot be
// carried. The result must be tested, because cClipRects is 0 both for an unclipped command and
// for one clipped out entirely.
LONG SetClipping(VXINSTANCE* pvx, VXCOMMAND* pCmd, CLIPOBJ* pco, ULONG iDirection) {
  if (pco == nullptr || pco->iDComplexity == DC_TRIVIAL) {
    pCmd->cClipRects = 0;
    return 1;
  }
  if (pco->iDComplexity == DC_RECT) {
    pCmd->cClipRects = 1;
    pCmd->SimpleClipRect = pco->rclBounds;
    return 1;
  }
  // The rectangles come in the caller's copy direction, so an overlapping screen copy does not
  // overwrite source pixels it has yet to read. Later steps keep this order.
  CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, iDirection, 0);
  ENUMRECTS* pList = static_cast<ENUMRECTS*>(CtxAlloc(pvx, pCmd, VX_CLIPLIST_BYTES));
  if (pList == nullptr) {
    VXTrace(pvx, TT_ERROR, "Memory allocation failed for complex clipping");
    return -1;
  }
  pCmd->pComplexClipRects = pList;
  pList->c = 0;
  BOOL fMore = CLIPOBJ_bEnum(pco, VX_CLIPLIST_BYTES, reinterpret_cast<ULONG*>(pList));
  // Captures pList by reference, so it frees whichever list is current at the time of the call.
  auto dropList = [&]() {
    CtxFree(pvx, pCmd, pList);
    pCmd->pComplexClipRects = nullptr;
  };
  if (fMore && pList->c <= MAX_CLIP_RECTS &&
      ClipSplitLimit(pvx, pCmd->CmdID) > MAX_CLIP_RECTS) {
    ENUMRECTS* pLong = EnumerateLongClip(pvx, pCmd, pco, pList, &fMore);
    if (pLong == nullptr) {
      VXTrace(pvx, TT_ERROR, "Memory allocation failed for complex clipping");
      pCmd->cClipRects = 0;
      dropList();
      return -1;
    }
    // The short list must go before pList is redirected, or the new list would be freed in its
    // place. The call also clears the command's pointer, which is why it is set again below.
    dropList();
    pList = pLong;
    pCmd->pComplexClipRects = pList;
  }
  if (fMore || pList->c > ClipSplitLimit(pvx, pCmd->CmdID)) {
    VXTrace(pvx, TT_ERROR, "SetClipping - too many clipping rectangles - (%u)", pList->c);
    pCmd->cClipRects = 0;
    dropList();
    return -1;
  }
  // A count of 1 means SimpleClipRect everywhere else, so a list of one is folded into that form,
  // the rectangle being copied before the list is freed.
  if (pList->c == 1) {
    pCmd->cClipRects = 1;
    pCmd->SimpleClipRect = ClipRects(pList)[0];
    dropList();
    return 1;
  }
  if (pList->c == 0) {
    dropList();
    pCmd->cClipRects = 0;
    VXDebugPrintLevel(pvx, 1, "entire operation clipped out!!!\n");
    return 0;
  }
  // The count is stored in 16 bits, so a split limit must not exceed 65535.
  pCmd->cClipRects = static_cast<USHORT>(pList->c);
  return 1;
}

BOOL IntersectClipping(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  if (pCmd->Flags & VXG_NOTVISIBLE) return TRUE;
  if (pCmd->cClipRects == 0) return TRUE;
  if (pCmd->cClipRects == 1) {
    if (vx::RectClip(pCmd->SimpleClipRect, pCmd->AffectsRect)) return TRUE;
    pCmd->cClipRects = 0;
    return FALSE;
  }
  ENUMRECTS* pList = pCmd->pComplexClipRects;
  VXASSERT(pvx, pList != nullptr && pList->c == pCmd->cClipRects);
  if (pList == nullptr) return FALSE;
  RECTL* prcl = ClipRects(pList);
  const ULONG n = pCmd->cClipRects;
  ULONG iWrite = 0;
  for (ULONG iRead = 0; iRead < n; iRead++) {
    RECTL r = prcl[iRead];
    if (vx::RectClip(r, pCmd->AffectsRect)) {
      prcl[iWrite++] = r;
    } else {
      pCmd->cClipRects--;
      pList->c--;
    }
  }
  if (pCmd->cClipRects == 1) {
    pCmd->SimpleClipRect = prcl[0];
    CtxFree(pvx, pCmd, pList);
    pCmd->pComplexClipRects = nullptr;
  }
  return pCmd->cClipRects > 0;
}

BOOL CmplxClipDataStream(VXINSTANCE* pvx, const RECTL* prclTarget, ENUMRECTS* pList,
                         BYTE* pcurrent_txbuff, ULONG current_txcount, ULONG MaxRect) {
  TRANSMITSTATE* pTx = pvx->pTransmit;
  BYTE* const pBuffer = pTx->ptransmit_buffer;
  VXASSERT(pvx, pcurrent_txbuff == pBuffer + current_txcount);
  VXASSERT(pvx, TRANSMIT_BUFFER_SIZE - current_txcount > kMaxStepBytes);
  VXASSERT(pvx, pList->c >= 1);
  if (pList->c == 0) return FALSE;
  RECTL* prcl = ClipRects(pList);
  ClipWriter out(pcurrent_txbuff, current_txcount);

  auto broken = [&](const RECTL& rclClip) {
    VXTrace(pvx, TT_ERROR,
            "BUGBUG!!  In CmplxClipDataStream.. target (%d,%d)-(%d,%d) clip (%d,%d)-(%d,%d)",
            prclTarget->left, prclTarget->top, prclTarget->right, prclTarget->bottom,
            rclClip.left, rclClip.top, rclClip.right, rclClip.bottom);
    return FALSE;
  };

  if (pList->c == 1) {
    VXDebugPrintLevel(pvx, 1, "DC_RECT clipping case\n");
    // Sent as it stands, but never one the record's fields cannot hold.
    if (RectIsEvil(&prcl[0]) || RectIsEmpty(&prcl[0])) return broken(prcl[0]);
    out.FullRect(prcl[0]);
    out.End(CLIP_END);
    return Send_Transmit_Buffer(pvx, pBuffer, out.count(), TRUE);
  }

  BOOL fStart = TRUE;
  BOOL fPending = FALSE;
  LONG dL = 0;
  LONG dR = 0;
  RECTL a{};
  RECTL p{};
  ULONG cTotal = 0;
  const ULONG n = pList->c;
  for (ULONG i = 0; i < n; i++) {
    RECTL& r = prcl[i];
    if (MaxRect != 0 && i + 1 > MaxRect) {
      VXDebugPrint(pvx, "cmplxclip failing because exceeding MaxRect=%u rectangles\n", MaxRect);
      return FALSE;
    }
    const RECTL rclClip = r;
    if (!vx::RectClip(r, *prclTarget) || RectIsEvil(&r)) return broken(rclClip);
    if (fStart) {
      out.FullRect(r);
      a = p = r;
      fStart = FALSE;
    } else {
      BOOL fExtended = FALSE;
      if (fPending) {
        if (r.top == a.bottom && r.left == a.left && r.right == a.right) {
          a.bottom = r.bottom;
          p = a;
          fExtended = TRUE;
        } else {
          out.BandStep(a, dL, dR);
          fPending = FALSE;
        }
      }
      if (!fExtended) {
        if (r.top == p.top && r.bottom == p.bottom && p.right < r.left &&
            r.left - p.right <= kMaxSameBandGap) {
          out.SameBand(static_cast<ULONG>(r.left - p.right - 1),
                       static_cast<ULONG>(r.right - r.left - 1));
          p = r;
        } else if (r.top != a.bottom) {
          out.FullRect(r);
          a = p = r;
        } else {
          dL = r.left - a.left;
          dR = r.right - a.right;
          a = p = r;
          fPending = TRUE;
        }
      }
    }
    const BOOL fLast = i + 1 == n;
    if (fLast || TRANSMIT_BUFFER_SIZE - out.count() <= kMaxStepBytes) {
      if (fPending) {
        out.BandStep(a, dL, dR);
        fPending = FALSE;
      }
      if (fLast) {
        out.End(CLIP_END);
        cTotal += out.count();
        VXDebugPrintLevel(pvx, 1, "CmplxClipDataStream: %u bytes\n", cTotal);
        return Send_Transmit_Buffer(pvx, pBuffer, out.count(), TRUE);
      }
      if (MaxRect != 0) {
        VXDebugPrint(pvx, "cmplxclip failing because of nonzero MaxRect and dont fit in tx buff\n");
        return FALSE;
      }
      // Continue in a fresh buffer; the next rectangle starts a new chain.
      out.End(CLIP_FULLRECT);
      cTotal += out.count();
      Send_Transmit_Buffer(pvx, pBuffer, out.count(), FALSE);
      out.Restart(pBuffer);
      fStart = TRUE;
    }
  }
  return TRUE;
}
