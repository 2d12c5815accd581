// The text packets' rectangles: the background rectangle field, the clip
// rectangle list and the extra-rectangle packet.
#include "textint.h"

#include <vxtx/transmit.h>

#include <algorithm>
#include <vector>

namespace {

// Right is exclusive, so this is the width less one: left 10 and right 20 give 9. An empty or
// inverted rectangle gives 0, the same as one pixel.
ULONG SizeW(const RECTS16& r) { return r.right - 1 - r.left > 0 ? ULONG(r.right - 1 - r.left) : 0; }
ULONG SizeH(const RECTS16& r) { return r.bottom - 1 - r.top > 0 ? ULONG(r.bottom - 1 - r.top) : 0; }

// pt1Rcl / pt1RclE: size code and flag bits, L in bits 3-13, T in bits 14-23.
ULONG Pt1(const RECTS16& r, ULONG low3) {
  // Masking keeps the two's complement low bits, so a left of -1 travels as 0x7FF. Left 10, top 20
  // and low3 2 give 2 | 80 | 20 << 14 = 0x50052.
  return low3 | (ULONG(r.left) & 0x7FF) << 3 | (ULONG(r.top) & 0x3FF) << 14;
}

// The size record of a code, appended to out.
void PutSize(TxBytes& out, ULONG code, ULONG w, ULONG h) {
  // Codes 0, 1 and 4 carry no height, so they hold only when the height equals the remembered one.
  // The others pack width below height, and the caller must pick a code whose fields hold both,
  // since nothing is masked here.
  switch (code) {
    case 0: break;
    case 1: out.Put(w, 1); break;
    case 2: out.Put(w | h << 11, 2); break;
    case 3: out.Put(w | h << 11 | 1u << 23, 3); break;
    case 4: out.Put(w, 2); break;
    case 5: out.Put(w | h << 10, 2); break;
    case 6: out.Put(w | h << 9, 2); break;
    default: out.Put(w | h << 8, 2); break;
  }
}

bool IsZero(const RECTL& r) { return r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0; }

}  // namespace

ULONG EncodeTextBackground(TEXTMEMORY* m, const RECTS16& r, BYTE* pjFlags, BYTE* pOut) {
  TxBytes out(pOut);
  const RECTS16& last = m->rclLastBackground;
  const LONG d = LONG(r.right) - last.right;
  // Only the right edge moved, so one signed byte replaces the whole field: 200 to 197 sends 0xFD.
  // This path leaves usLastWidth and usLastHeight alone; they keep the last size sent in full.
  if (m->fPosValid && r.left == last.left && r.top == last.top && r.bottom == last.bottom &&
      d >= -127 && d <= 126) {
    *pjFlags |= TXF_DELTARCL;
    out.Put(static_cast<ULONG>(d) & 0xFF, 1);
  } else {
    *pjFlags &= static_cast<BYTE>(~TXF_DELTARCL);
    const ULONG w = SizeW(r), h = SizeH(r);
    ULONG code;
    // The remembered size counts only once fTextStateValid is set. Otherwise the height picks the
    // layout: h 40 with w 700 takes code 5 in two bytes, while w 800 exceeds 767 and takes code 3
    // in three.
    if (m->fTextStateValid && h == m->usLastHeight) {
      code = w == m->usLastWidth ? 0 : w <= 255 ? 1 : 4;
    } else if (h <= 31) {
      code = 2;
    } else if (h <= 63) {
      code = w <= 767 ? 5 : 3;
    } else if (h <= 127) {
      code = w <= 511 ? 6 : 3;
    } else if (h <= 255 && w <= 255) {
      code = 7;
    } else {
      code = 3;
    }
    m->usLastWidth = static_cast<USHORT>(w);
    m->usLastHeight = static_cast<USHORT>(h);
    out.Put(Pt1(r, code), 3);
    PutSize(out, code, w, h);
  }
  // Must come last, because `last` refers to this same field.
  m->rclLastBackground = r;
  return out.count();
}

namespace {

// Whether v fits a field of `bits` bits, signed or not.
bool Fits(LONG v, int bits, bool isSigned) {
  if (isSigned) return v >= -(1L << (bits - 1)) && v < (1L << (bits - 1));
  return v >= 0 && v < (1L << bits);
}
// Cuts v to its low bits, so -3 in 4 bits becomes 13; call Fits first, or high bits are lost
// silently.
ULONG F(LONG v, int bits) { return static_cast<ULONG>(v) & ((1u << bits) - 1); }

}  // namespace

BOOL CompressClipRcls(VXINSTANCE* pvx, ENUMRECTS* pList, ULONG* pcb) {
  // Read before the count byte below overwrites it.
  const ULONG c = pList->c;
  if (c > MAX_TEXT_CLIP_RECTS) return FALSE;
  auto* out = reinterpret_cast<BYTE*>(pList);
  ULONG cb = 0;
  out[cb++] = static_cast<BYTE>(c);
  RECTL prev{0, 0, 0, 0};
  for (ULONG i = 0; i < c; ++i) {
    const RECTL r = pList->arcl[i];  // read before the output can reach it
    const bool first = i == 0;
    const LONG dL = r.left - prev.left, dT = r.top - prev.top, dR = r.right - prev.right,
               dB = r.bottom - prev.bottom;
    // Gap from the previous rectangle's right edge, and own width, for neighbours in one band.
    // After {0,0,100,20}, {150,0,300,20} has dL 150, too wide for the short forms, but gap 50 and
    // width 150 fit three bytes.
    const LONG G = first ? 0 : r.left - prev.right, W = first ? 0 : r.right - r.left;
    // The first rectangle's fields hold its absolute coordinates in the same
    // signed fields as every difference.
    const bool sg = true;
    TxBytes w(out + cb);
    if (Fits(dL, 4, sg) && Fits(dR, 4, sg) && Fits(dT, 3, sg) && Fits(dB, 3, sg)) {
      w.Put(0u | F(dL, 4) << 2 | F(dT, 3) << 6 | F(dR, 4) << 9 | F(dB, 3) << 13, 2);
    } else if (Fits(dL, 6, sg) && Fits(dR, 6, sg) && Fits(dT, 5, sg) && Fits(dB, 5, sg)) {
      w.Put(1u | F(dL, 6) << 2 | F(dT, 5) << 8 | F(dR, 6) << 13 | F(dB, 5) << 19, 3);
    } else if (!first && dT == 0 && dB == 0 && Fits(G, 11, false) && Fits(W, 11, false)) {
      w.Put(2u | F(G, 11) << 2 | F(W, 11) << 13, 3);
    } else {
      const bool ok = Fits(dL, 12, sg) && Fits(dT, 11, sg) && Fits(dR, 12, sg) && Fits(dB, 11, sg);
      VXASSERT(pvx, ok);
      // By now the count and perhaps earlier rectangles are overwritten, so after this failure the
      // list can't be used as an ENUMRECTS.
      if (!ok) return FALSE;
      const uint64_t v = 3u | uint64_t(F(dL, 12)) << 2 | uint64_t(F(dT, 11)) << 14 |
                         uint64_t(F(dR, 12)) << 25 | uint64_t(F(dB, 11)) << 37;
      w.Put64(v, 6);
    }
    cb += w.count();
    prev = r;
  }
  *pcb = cb;
  return TRUE;
}

BOOL SendTextExtraRects(VXINSTANCE* pvx, TEXTMEMORY* m, const RECTL* prclExtra,
                        const RECTS16& bg) {
  // Only the rectangles that survive the cut are written, so that bMore
  // tells of a record that really follows.
  const auto cut = [&](const RECTL& p) {
    return RECTS16{static_cast<SHORT>(std::max<LONG>(p.left, bg.left)), static_cast<SHORT>(std::max<LONG>(p.top, bg.top)),
                   static_cast<SHORT>(std::min<LONG>(p.right, bg.right)),
                   static_cast<SHORT>(std::min<LONG>(p.bottom, bg.bottom))};
  };
  const auto survives = [&](const RECTL& p) {
    const RECTS16 r = cut(p);
    return r.right > r.left && r.bottom > r.top;
  };
  const auto next = [&](const RECTL* p) {  // the next survivor from p on, or NULL
    for (; p != nullptr && !IsZero(*p); ++p) {
      if (survives(*p)) return p;
      VXTrace(pvx, TT_TEXT, "Entire extra rectangle is outside clipping region");
    }
    return static_cast<const RECTL*>(nullptr);
  };
  size_t i = 0;
  for (const RECTL* p = next(prclExtra); p != nullptr; ++i) {
    const RECTS16 r = cut(*p);
    p = next(p + 1);
    const bool more = p != nullptr;
    m->rclLastBackground = r;
    const ULONG w = SizeW(r), h = SizeH(r);
    ULONG code;
    if (m->fTextStateValid && h == m->usLastHeight && w == m->usLastWidth) code = 0;
    else if (m->fTextStateValid && h == m->usLastHeight && w <= 255) code = 1;
    else if (h <= 31) code = 2;
    else code = 3;
    m->usLastWidth = static_cast<USHORT>(w);
    m->usLastHeight = static_cast<USHORT>(h);
    BYTE b1[3], b2[3];
    TxBytes head(b1), size(b2);
    head.Put(Pt1(r, (more ? 1u : 0u) | code << 1), 3);
    PutSize(size, code, w, h);
    if (!SubmitVXPacket(pvx, b1, head.count(), i == 0 ? VX_PACKET_START : 0, TEXTOUT_EXTRARECTS))
      return FALSE;
    if (size.count() > 0 || !more) {
      if (!SubmitVXPacket(pvx, size.count() ? b2 : nullptr, size.count(), more ? 0 : VX_PACKET_END,
                          TEXTOUT_EXTRARECTS))
        return FALSE;
    }
  }
  return TRUE;
}
