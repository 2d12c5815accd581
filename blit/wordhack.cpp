// The scroll compare: a wide, short bitmap copied onto the screen is compared
// row by row with what the shadow screen already shows, and only the
// rectangle outside which both are equal is sent.
//
// The bounds only grow: once a row has set them, later rows compare only the
// two margins outside them, the left one pixel by pixel from the left edge,
// the right one in 32-bit groups from the right edge. The right bound is the
// right edge of the first differing group, so it may include up to three
// (256 colours) or seven (16 colours) equal pixels.
#include <vxblit/copybits.h>

#include <cstring>

namespace {

const BYTE* Row(const SURFOBJ* pso, LONG y) {
  return static_cast<const BYTE*>(pso->pvScan0) + static_cast<ptrdiff_t>(y) * pso->lDelta;
}

bool SameWord(const BYTE* a, const BYTE* b) { return std::memcmp(a, b, 4) == 0; }

// A source row and the shadow row it lands on, addressed by byte. The shadow
// row keeps its own offset instead of a pointer moved by it, which could
// point before the surface's memory.
struct Rows {
  const BYTE* src;  // source row
  const BYTE* pvb;  // shadow row
  ptrdiff_t shift;  // pvb[b + shift] lies under src[b]
  const BYTE* Src(LONG b) const { return src + b; }
  const BYTE* Pvb(LONG b) const { return pvb + (b + shift); }
};

// ---- 256 colours --------------------------------------------------------

// First differing column in [from, to), or to.
LONG LeftScan8(const Rows& r, LONG from, LONG to) {
  // Most rows are equal: one string compare settles them.
  if (std::memcmp(r.Src(from), r.Pvb(from), static_cast<size_t>(to - from)) == 0) return to;
  LONG x = from;
  // Eight bytes at a time up to the first differing word, then byte by byte.
  for (; x + 8 <= to; x += 8) {
    if (std::memcmp(r.Src(x), r.Pvb(x), 8) != 0) break;
  }
  for (; x < to; x++) {
    if (*r.Src(x) != *r.Pvb(x)) return x;
  }
  return to;
}

// Scans [right - span, right) leftwards; the new right bound, or 0 when the
// span is equal.
LONG RightScan8(const Rows& r, LONG right, LONG span) {
  const LONG groups = span / 4;
  LONG x = right;
  for (LONG g = 0; g < groups; g++, x -= 4) {
    if (!SameWord(r.Src(x - 4), r.Pvb(x - 4))) return x;
  }
  for (LONG k = 0; k < span % 4; k++) {
    x--;
    if (*r.Src(x) != *r.Pvb(x)) return x + 1;
  }
  return 0;
}

// ---- 16 colours ---------------------------------------------------------

// The two pixels of a byte: the even (left) one in the high nibble, the odd
// one in the low nibble.
BYTE Hi(const BYTE* p) { return static_cast<BYTE>(*p >> 4); }
BYTE Lo(const BYTE* p) { return static_cast<BYTE>(*p & 0x0F); }

LONG LeftScan4(const Rows& r, LONG from, LONG to) {
  LONG x = from;
  LONG remaining = to - from;
  if ((x & 1) != 0 && remaining > 0) {
    if (Lo(r.Src(x >> 1)) != Lo(r.Pvb(x >> 1))) return x;
    x++;
    remaining--;
  }
  // Whole bytes: one string compare for an equal run, then byte by byte.
  const LONG bytes = remaining / 2;
  if (bytes > 0 && std::memcmp(r.Src(x >> 1), r.Pvb(x >> 1), static_cast<size_t>(bytes)) == 0) {
    x += 2 * bytes;
    remaining -= 2 * bytes;
  }
  while (remaining >= 2) {
    if (*r.Src(x >> 1) != *r.Pvb(x >> 1)) return x;
    x += 2;
    remaining -= 2;
  }
  if (remaining == 1 && Hi(r.Src(x >> 1)) != Hi(r.Pvb(x >> 1))) return x;
  return to;
}

LONG RightScan4(const Rows& r, LONG right, LONG span) {
  LONG eq = 0;  // pixels found equal so far, from the right edge
  LONG remaining = span;
  if ((right & 1) != 0) {
    const LONG x = right - 1;
    if (Hi(r.Src(x >> 1)) != Hi(r.Pvb(x >> 1))) return right;
    eq = 1;
    remaining--;
  }
  if (remaining >= 2) {
    const LONG groups = remaining / 8;
    for (LONG g = 0; g < groups; g++) {
      const LONG b = (right - eq - 8) >> 1;  // first byte of the group
      if (!SameWord(r.Src(b), r.Pvb(b))) return right - eq;
      eq += 8;
    }
    const LONG bytes = remaining / 2 - groups * 4;
    for (LONG k = 0; k < bytes; k++) {
      const LONG b = (right - eq - 2) >> 1;
      if (*r.Src(b) != *r.Pvb(b)) return right - eq;
      eq += 2;
    }
    remaining -= 2 * (remaining / 2);
  }
  if (remaining == 1) {
    const LONG x = right - eq - 1;
    if (Lo(r.Src(x >> 1)) != Lo(r.Pvb(x >> 1))) return x + 1;
  }
  return 0;
}

// ---- the shared row loop ---------------------------------------------------

template <LONG (*LeftScan)(const Rows&, LONG, LONG), LONG (*RightScan)(const Rows&, LONG, LONG)>
BOOL ScrollCompare(VXINSTANCE* pvx, const SURFOBJ* psoPVB, const SURFOBJ* psoSrc, const RECTL* S,
                   const RECTL* D, RECTL* N, LONG bytesPerPixelShift) {
  VXASSERT(pvx, S->top == 0 && S->right > S->left && S->bottom > S->top);
  VXASSERT(pvx, D->right - D->left == S->right - S->left && D->bottom - D->top == S->bottom);
  const LONG marker = S->right + 1;
  N->left = S->right;
  N->right = marker;
  N->top = 0;
  N->bottom = 0;
  BOOL fDiffering = FALSE;
  const LONG T = ((S->right - S->left) >> 2) * 3;
  // Column x of the source lies over column x + dx of the shadow screen; in
  // 16 colours dx is even, so whole bytes line up.
  const LONG dx = D->left - S->left;
  const ptrdiff_t byteShift = bytesPerPixelShift == 0 ? dx : dx / 2;

  for (LONG y = 0; y < S->bottom; y++) {
    const Rows r{Row(psoSrc, y), Row(psoPVB, D->top + y), byteShift};
    BOOL fUnequalLeft;
    const LONG L = N->left - S->left;
    if (L == 0) {
      fUnequalLeft = TRUE;
    } else {
      const LONG x = LeftScan(r, S->left, N->left);
      fUnequalLeft = x != N->left;
      if (fUnequalLeft) N->left = x;
    }
    BOOL fUnequalRight = FALSE;
    if (fDiffering || fUnequalLeft) {
      const LONG R = N->right == marker ? S->right - N->left : S->right - N->right;
      if (R == 0) {
        fUnequalRight = TRUE;
      } else {
        const LONG x = RightScan(r, S->right, R);
        if (x != 0) {
          N->right = x;
          fUnequalRight = TRUE;
        }
      }
    }
    if (!fDiffering) {
      if (!fUnequalLeft && !fUnequalRight) {
        N->top = y + 1;
      } else {
        fDiffering = TRUE;
        N->top = y;
      }
    }
    N->bottom = y + 1;
    VXDebugPrintLevel(pvx, 2, "scanline=%u, newtop=%u, newbottom=%u, newleft=%u, newright=%u\n",
                      static_cast<unsigned>(y), static_cast<unsigned>(N->top),
                      static_cast<unsigned>(N->bottom), static_cast<unsigned>(N->left),
                      static_cast<unsigned>(N->right));
    if (fDiffering && N->right - N->left > T) return FALSE;
  }

  if (N->top == N->bottom) return TRUE;
  if (N->right <= N->left || N->bottom <= N->top) {
    VXTrace(pvx, TT_ERROR, "ScrollCompare: new rectangle's bounds are inconsistent (%d,%d)-(%d,%d)",
            N->left, N->top, N->right, N->bottom);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL ScrollCompare16(VXINSTANCE* pvx, const SURFOBJ* psoPVB, const SURFOBJ* psoSrc,
                     const RECTL* prclSrc, const RECTL* prclDst, RECTL* prclNewSrc) {
  VXASSERT(pvx, ((prclDst->left ^ prclSrc->left) & 1) == 0);
  return ScrollCompare<LeftScan4, RightScan4>(pvx, psoPVB, psoSrc, prclSrc, prclDst,
                                                     prclNewSrc, 1);
}

BOOL ScrollCompare256(VXINSTANCE* pvx, const SURFOBJ* psoPVB, const SURFOBJ* psoSrc,
                      const RECTL* prclSrc, const RECTL* prclDst, RECTL* prclNewSrc) {
  return ScrollCompare<LeftScan8, RightScan8>(pvx, psoPVB, psoSrc, prclSrc, prclDst,
                                                     prclNewSrc, 0);
}
