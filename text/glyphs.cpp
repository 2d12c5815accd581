// pgDrvTextOut: the TEXTOUT packet. Colours, advance and background come
// first, each left out or shortened where the client's memory already holds
// it; then one record per glyph, naming the client's cached copy where it has
// one and sending positions only where the client cannot work them out.
#include "textint.h"

#include <vxcache/cache.h>
#include <vxgen/vxgen.h>
#include <vxtx/transmit.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace {

constexpr ULONG CACHE_TYPE_GLYPH = 2;

// One glyph ready for its record.
struct GlyphWork {
  LONG x = 0, y = 0;          // reference point
  const GLYPHBITS* pgb = nullptr;
  ULONG cx = 0, cy = 0;       // after trimming
  ULONG cjRow = 0;            // bytes per row before trimming
  ULONG cjKept = 0;           // bytes per row kept
  ULONG rowFirst = 0;         // first row kept
  bool dropped = false;       // last byte column dropped
  bool blank = false;
  LONG dxThis = 0, dyThis = 0, dxNext = 0;
};

ULONG RowBytes(LONG cx) { return cx <= 0 ? 1 : ULONG((cx - 1) / 8 + 1); }

bool RowZero(const BYTE* p, ULONG n) {
  for (ULONG k = 0; k < n; ++k)
    if (p[k]) return false;
  return true;
}

// Trims blank rows at the bottom and top and a blank single-pixel last column.
void Trim(GlyphWork& g) {
  const GLYPHBITS* b = g.pgb;
  const LONG cx = static_cast<SHORT>(b->sizlBitmap.cx & 0xFFFF);
  const ULONG cy = static_cast<ULONG>(b->sizlBitmap.cy & 0xFFFF);
  g.cjRow = RowBytes(cx);
  g.blank = RowZero(GlyphRows(b), g.cjRow * cy);
  ULONG rows = cy, top = 0;
  while (rows > 1 && RowZero(GlyphRows(b) + (top + rows - 1) * g.cjRow, g.cjRow)) --rows;
  while (rows > 1 && RowZero(GlyphRows(b) + top * g.cjRow, g.cjRow)) {
    ++top;
    --rows;
  }
  g.cx = cx > 0 ? ULONG(cx) : 0;
  g.cjKept = g.cjRow;
  if (g.cjRow > 1 && cx - 8 * ((cx - 1) / 8) == 1) {
    bool zero = true;
    for (ULONG r = 0; r < rows && zero; ++r) zero = GlyphRows(b)[(top + r) * g.cjRow + g.cjRow - 1] == 0;
    if (zero) {
      g.dropped = true;
      g.cjKept = g.cjRow - 1;
      g.cx -= 1;
    }
  }
  g.cy = rows;
  g.rowFirst = top;
  g.dxThis = b->ptlOrigin.x;
  g.dyThis = b->ptlOrigin.y + static_cast<LONG>(top);
}

bool Fits(LONG v, int bits, bool isSigned) {
  if (isSigned) return v >= -(1L << (bits - 1)) && v < (1L << (bits - 1));
  return v >= 0 && v < (1L << bits);
}
uint64_t F(LONG v, int bits) { return static_cast<uint64_t>(static_cast<ULONG>(v) & ((1u << bits) - 1)); }

constexpr LONG kClipFirstMax = 1023;  // the largest value of an 11-bit signed field

class TextEncoder {
 public:
  TextEncoder(VXINSTANCE* pvx, TextOutData* d) : pvx_(pvx), d_(d), m_(pvx->pText->Mem) {}
  BOOL Run();

 private:
  bool TotallyClipped(const GlyphWork& g, BYTE jFlags) const;
  bool FitClipList();
  void PrepareAll();
  LONG FirstSent(BYTE jFlags) const;
  bool Part(const void* p, ULONG cb, ULONG flags) {
    ok_ = ok_ && SubmitVXPacket(pvx_, p, cb, flags, d_->jCommand) != FALSE;
    return ok_;
  }
  bool Glyph(ULONG i, BYTE jFlags, bool& firstMark, bool& prevClipped, ULONG& width, ULONG posMode,
             LONG deltaX, SHORT dyString);

  VXINSTANCE* pvx_;
  TextOutData* d_;
  TEXTMEMORY& m_;
  std::vector<GlyphWork> g_;
  bool ok_ = true;
  LONG lastVisible_ = -1;  // the last glyph that is not totally clipped
};

// The clip list's first rectangle travels as absolute values in signed
// fields, so its bottom must stay below 1024. Cut to the background, which
// bounds every glyph anyway, it mostly does; FALSE (nothing written, the area
// goes as pixels) when it still does not.
bool TextEncoder::FitClipList() {
  ENUMRECTS* pList = d_->pComplexClip;
  if (pList == nullptr || pList->c == 0 || pList->arcl[0].bottom <= kClipFirstMax) return true;
  const RECTS16& bg = d_->rclBackground;
  ULONG c = 0;
  for (ULONG i = 0; i < pList->c; ++i) {
    const RECTL& r = pList->arcl[i];
    const RECTL cut{std::max<LONG>(r.left, bg.left), std::max<LONG>(r.top, bg.top),
                    std::min<LONG>(r.right, bg.right), std::min<LONG>(r.bottom, bg.bottom)};
    if (cut.left < cut.right && cut.top < cut.bottom) pList->arcl[c++] = cut;
  }
  pList->c = c;
  return c > 0 && pList->arcl[0].bottom <= kClipFirstMax;
}

bool TextEncoder::TotallyClipped(const GlyphWork& g, BYTE jFlags) const {
  const RECTS16& bg = d_->rclBackground;
  const LONG left = g.x + g.dxThis, top = g.y + g.dyThis;
  if (left + LONG(g.cx) - 1 < bg.left || left >= bg.right) return true;
  if (jFlags & (TXF_FIXED | TXF_DEFPLACE | TXF_INCBASE)) return false;
  return top + LONG(g.cy) - 1 < bg.top || top >= bg.bottom || g.blank;
}

void TextEncoder::PrepareAll() {
  const ULONG n = d_->cGlyphs;
  g_.resize(n);
  const bool fixed = d_->jFlags & TXF_FIXED;
  for (ULONG i = 0; i < n; ++i) {
    GlyphWork& g = g_[i];
    const GLYPHPOS& p = d_->pgp[i];
    g.pgb = p.pgdf->pgb;
    if (fixed && i > 0) {
      g.x = g_[i - 1].x + static_cast<LONG>(d_->ulCharInc);
      g.y = g_[0].y;
    } else {
      g.x = p.ptl.x;
      g.y = p.ptl.y;
    }
    Trim(g);
    g.dxNext = i + 1 < n ? d_->pgp[i + 1].ptl.x - p.ptl.x : 0;
  }
}

// The glyph that will be the string's first sent record, or -1.
LONG TextEncoder::FirstSent(BYTE jFlags) const {
  const ULONG n = d_->cGlyphs;
  const bool fixed = jFlags & TXF_FIXED;
  for (ULONG i = 0; i < n; ++i) {
    if (fixed && g_[i].blank && i + 1 < n) continue;  // part of a run
    if (!TotallyClipped(g_[i], jFlags)) return static_cast<LONG>(i);
  }
  return -1;
}

BOOL TextEncoder::Run() {
  if (pvx_->pTransmit == nullptr || pvx_->pTransmit->ptransmit_buffer == nullptr) return FALSE;
  if (d_->cGlyphs == 0 || d_->pgp == nullptr || d_->pwszOrg == nullptr) return FALSE;
  if (d_->jCommand == TEXTOUT_CMPLXCLIP && !FitClipList()) return FALSE;
  PrepareAll();
  const bool is256 = pvx_->vColorCaps == Color_Cap_256;
  const bool opaque = d_->jFlags & TXF_OPAQUE;
  BYTE jFlags = static_cast<BYTE>(d_->jFlags & (TXF_OPAQUE | TXF_FIXED | TXF_DEFPLACE | TXF_INCBASE));

  if (m_.fTextStateValid) {
    const bool same = is256 ? d_->jFore256 == m_.jLastFore256 && (!opaque || d_->jBack256 == m_.jLastBack256)
                            : (d_->jColors16 & 0x0F) == (m_.jLastColors16 & 0x0F) &&
                                  (!opaque || (d_->jColors16 & 0xF0) == (m_.jLastColors16 & 0xF0));
    if (same) jFlags |= TXF_COLORS_SAME;
  }
  if (jFlags & TXF_FIXED) {
    if (m_.fCharIncValid && d_->ulCharInc == m_.ulLastCharInc) jFlags |= TXF_DEFPLACE;
    else jFlags &= static_cast<BYTE>(~TXF_DEFPLACE);
  }

  // Position mode, decided on the glyph that is sent first.
  const LONG first = FirstSent(jFlags);
  ULONG mode = 0;
  LONG deltaX = 0;
  SHORT dyString = 0;
  if (d_->jCommand == TEXTOUT_NOCLIP && m_.fPosValid && first >= 0) {
    const SHORT dx = static_cast<SHORT>(g_[first].x - m_.xLastFPos);
    const SHORT dy = static_cast<SHORT>(g_[first].y - m_.yLastFPos);
    if (dx != 0 && dy == 0 && dx >= -128 && dx <= 127) {
      mode = 2;
      deltaX = dx;
    } else if (dx == 0 && dy == 0) {
      mode = 1;
    } else if (dx == 0 && m_.fLastDyValid && dy == m_.sLastDy) {
      mode = 3;
    }
    // A reader that follows the block's first glyph, not the first one sent,
    // takes no vertical step from a string that starts with a blank or a
    // clipped glyph: remembering none here, no later string relies on one.
    if (first == 0 && !(d_->cGlyphs > 1 && g_[0].blank)) dyString = dy;
  }
  jFlags |= static_cast<BYTE>(mode << TXF_POSMODE_SHIFT);

  BYTE bg[8];
  const ULONG cbBg = EncodeTextBackground(&m_, d_->rclBackground, &jFlags, bg);

  Part(&jFlags, 1, VX_PACKET_START);
  if (!(jFlags & TXF_COLORS_SAME)) {
    if (is256) {
      const BYTE c[2] = {d_->jFore256, d_->jBack256};
      Part(c, 2, 0);
      m_.jLastFore256 = d_->jFore256;
      m_.jLastBack256 = d_->jBack256;
    } else {
      Part(&d_->jColors16, 1, 0);
      m_.jLastColors16 = d_->jColors16;
    }
  }
  if ((jFlags & TXF_FIXED) && !(jFlags & TXF_DEFPLACE)) {
    const BYTE inc[2] = {static_cast<BYTE>(d_->ulCharInc), static_cast<BYTE>(d_->ulCharInc >> 8)};
    Part(inc, 2, 0);
    m_.fCharIncValid = TRUE;
    m_.ulLastCharInc = d_->ulCharInc;
  }
  Part(bg, cbBg, 0);
  if (d_->jCommand == TEXTOUT_CMPLXCLIP) {
    ULONG cb = 0;
    if (d_->pComplexClip == nullptr || !CompressClipRcls(pvx_, d_->pComplexClip, &cb)) return FALSE;
    Part(d_->pComplexClip, cb, 0);
  }

  bool firstMark = true, prevClipped = false;
  ULONG width = 0;
  const ULONG n = d_->cGlyphs;
  for (ULONG i = 0; i < n; ++i)
    if (!TotallyClipped(g_[i], jFlags)) lastVisible_ = static_cast<LONG>(i);
  for (ULONG i = 0; i < n && ok_;) {
    GlyphWork& g = g_[i];
    if ((jFlags & TXF_FIXED) && g.blank && i + 1 < n) {
      ULONG run = 1;
      while (run < 31 && i + run + 1 < n && g_[i + run].blank) ++run;
      const BYTE rec = static_cast<BYTE>(0x06 | run << 3);
      Part(&rec, 1, 0);
      i += run;
      continue;
    }
    if (!Glyph(i, jFlags, firstMark, prevClipped, width, mode, deltaX, dyString)) return FALSE;
    ++i;
  }
  if (!ok_) return FALSE;
  if (d_->prclExtra != nullptr && !SendTextExtraRects(pvx_, &m_, d_->prclExtra, d_->rclBackground))
    return FALSE;
  return TRUE;
}

bool TextEncoder::Glyph(ULONG i, BYTE jFlags, bool& firstMark, bool& prevClipped, ULONG& width,
                        ULONG posMode, LONG deltaX, SHORT dyString) {
  GlyphWork& g = g_[i];
  const bool last = i + 1 == d_->cGlyphs;
  const BYTE jLast = last ? 0x10 : 0;
  // In default placement the client finds a glyph's position from the advance
  // of the glyph before it, which a totally clipped record does not carry: a
  // glyph cut off between two sent ones goes out whole (the client clips its
  // ink), and only those after the last visible glyph take the one-byte record.
  const bool placedFromPrev = (jFlags & TXF_DEFPLACE) && !(jFlags & TXF_FIXED) && !firstMark &&
                              static_cast<LONG>(i) < lastVisible_;
  if (!placedFromPrev && TotallyClipped(g, jFlags)) {
    const BYTE rec = static_cast<BYTE>(0x08 | jLast);
    Part(&rec, 1, last ? VX_PACKET_END : 0);
    prevClipped = true;
    return ok_;
  }
  const bool bCalcPos = !firstMark && (jFlags & (TXF_FIXED | TXF_DEFPLACE)) != 0;
  const ULONG B = g.cy * g.cjKept;
  const ULONG S = B + 7;
  ULONG chunk = S <= 32 ? _TINY : S <= 128 ? _128B : S <= 512 ? _512B : _2K;
  const ULONG cExtra2K = chunk == _2K ? (S - 1) / 2048 : 0;

  // Records are checked against their fields; the front end keeps what does not fit away.
  if (!Fits(LONG(g.cx), 11, false) || !Fits(LONG(g.cy), 10, false) || !Fits(g.dyThis, 11, true) ||
      !Fits(g.dxThis, 12, true) || !Fits(g.dxNext, 11, false) || !Fits(g.x, 12, true) ||
      !Fits(g.y, 11, true)) {
    VXASSERT(pvx_, FALSE);
    return ok_ = false;
  }

  const ULONG code = d_->pwszOrg[i];
  const ULONG crc1 = (code & 0xFFFF) | (d_->iUniq & 0xFFFF) << 16;
  const ULONG crc2 = (d_->iUniq >> 16) | ((jFlags & TXF_INCBASE) ? 1u << 16 : 0) |
                     ((jFlags & TXF_DEFPLACE) ? 1u << 17 : 0) | CACHE_TYPE_GLYPH << 29;
  const bool widthIn = (jFlags & TXF_DEFPLACE) && !(jFlags & (TXF_FIXED | TXF_INCBASE)) && g.dxNext != 0;
  ULONG rc = RETURN_CACHE_NONE, object = 0;
  BOOL widthFlag = widthIn ? TRUE : FALSE;
  if (cExtra2K == 0) {
    rc = Cache_FindObjectFlagged(pvx_, crc1, crc2, chunk, TRUE, CACHE_LOCK_2K, &object, &widthFlag);
    if (rc != RETURN_CACHE_MATCH && rc != RETURN_CACHE_CREATED && rc != RETURN_CACHE_OFF &&
        rc != RETURN_CACHE_NONE && rc != RETURN_CACHE_NOMATCH)
      VXTrace(pvx_, TT_TEXT, "Invalid return from Cache_%sObject, rc = %lu", "FindFlagged",
              static_cast<unsigned long>(rc));
  }
  const bool G = rc == RETURN_CACHE_MATCH, P = rc == RETURN_CACHE_CREATED;
  const bool WI = G ? widthIn && !widthFlag : widthIn;

  bool shortHeader = false, truncated = false, obj = false;
  ULONG handle = 0;
  if ((jFlags & (TXF_FIXED | TXF_DEFPLACE | TXF_INCBASE)) && (G || P)) {
    const ULONG hr = Cache_GlyphObjObjHandle(pvx_, object, chunk, &handle);
    if (hr == RETURN_CACHE_MATCH) {
      if (G && !last && !WI && bCalcPos) shortHeader = true;
      else truncated = true;
    } else if (hr == RETURN_CACHE_CREATED) {
      obj = true;
    } else {
      VXTrace(pvx_, TT_TEXT, "Unexpected return from Cache_GlyphObjObjHandle, rc = %lu",
              static_cast<unsigned long>(hr));
    }
  }

  BYTE rec[16];
  TxBytes w(rec);
  if (shortHeader) {
    w.Put(1u | handle << 1, 1);
  } else if (truncated) {
    w.Put(0x02u | (last ? 0x10u : 0) | (G ? 0x40u : 0) | (P ? 0x80u : 0) | (WI ? 0x100u : 0) |
              (handle & 0x7F) << 9, 2);
  } else if (!last && !obj && G && !P && !WI && (chunk == _TINY || chunk == _128B)) {
    w.Put(0x04u | (object & 0xFFF) << 3 | (chunk == _TINY ? 0x8000u : 0), 2);
  } else {
    w.Put((last ? 0x10u : 0) | (obj ? 0x20u : 0) | (G ? 0x40u : 0) | (P ? 0x80u : 0) |
              (WI ? 0x100u : 0) | ((G || P) ? (object & 0xFFF) << 9 : 0) |
              ((G || P) ? (chunk & 3) << 21 : 0) | 1u << 23, 3);
    if (obj) w.Put(handle & 0x7F, 1);
  }
  if (m_.fPosValid) m_.fLastDyValid = TRUE;

  if (!bCalcPos) {
    if (firstMark) {
      if (posMode == 0) w.Put(F(g.x, 12) << 1 | F(g.y, 11) << 13, 3);
      else if (posMode == 2) w.Put(static_cast<ULONG>(deltaX) & 0xFF, 1);
    } else {
      const GlyphWork& p = g_[i - 1];
      const LONG gap = g.x - p.x - static_cast<LONG>(width);
      if (!prevClipped && g.y == p.y && gap >= -128 && gap <= -1) {
        w.Put(1u | (static_cast<ULONG>(gap) & 0x7F) << 1, 1);
      } else {
        w.Put(F(g.x, 12) << 1 | F(g.y, 11) << 13, 3);
      }
    }
    m_.fPosValid = TRUE;
    width = g.cx;
  }
  m_.sLastDy = dyString;

  if (G) {
    if (WI) w.Put(F(g.dxNext, 11), 2);
    Part(rec, w.count(), last ? VX_PACKET_END : 0);
  } else {
    const uint64_t dim = F(LONG(g.cx), 11) | F(LONG(g.cy), 10) << 11 | F(g.dyThis, 11) << 21 |
                         uint64_t(g.dropped ? 1 : 0) << 32 | F(g.dxThis, 12) << 33 |
                         F(g.dxNext, 11) << 45;
    w.Put64(dim, WI ? 7 : 6);
    Part(rec, w.count(), 0);
    // The kept rows as one part, so that only the glyph's end carries its flag.
    // Without the memory the glyph fails here, where the chunk's lock is
    // still let go below.
    std::vector<BYTE> bits;
    try {
      bits.resize(B);
    } catch (const std::bad_alloc&) {
      VXTrace(pvx_, TT_ERROR, "pgDrvTextOut: Error allocating memory for a glyph");
      ok_ = false;
    }
    if (ok_) {
      for (ULONG r = 0; r < g.cy; ++r)
        std::memcpy(bits.data() + r * g.cjKept, GlyphRows(g.pgb) + (g.rowFirst + r) * g.cjRow, g.cjKept);
      const ULONG flag = last ? VX_PACKET_END : chunk == _2K ? VX_PACKET_SEND : 0;
      Part(B ? bits.data() : nullptr, B, flag);
    }
  }

  if (firstMark) {
    firstMark = false;
    m_.fTextStateValid = TRUE;
    m_.xLastFPos = static_cast<SHORT>(g.x);
    m_.yLastFPos = static_cast<SHORT>(g.y);
  }
  prevClipped = false;
  if (chunk == _2K && (G || P)) Cache_2KUnlock(pvx_);
  return ok_;
}

}  // namespace

namespace {

BOOL EncodeText(VXINSTANCE* pvx, TextOutData* d) {
  TextEncoder enc(pvx, d);
  return enc.Run();
}

bool Meets(const RECTL& r, const RECTS16& bg) {
  return r.left < bg.right && bg.left < r.right && r.top < bg.bottom && bg.top < r.bottom;
}

// A clip list longer than one packet carries: the string goes as one packet
// per run of at most MAX_TEXT_CLIP_RECTS rectangles, in enumeration order,
// each with the same glyphs (the first names the client's cached copies for
// the others) and its own extra rectangles, since the client draws both
// clipped to the packet's list. Each packet is encoded against the memories
// the one before it left. Rectangles that miss the background rectangle show
// nothing on the client and are left out first.
BOOL EncodeTextInRuns(VXINSTANCE* pvx, VXCOMMAND* pCmd, TextOutData* d) {
  ENUMRECTS* pWhole = d->pComplexClip;
  ULONG n = 0;
  for (ULONG i = 0; i < pWhole->c; ++i)
    if (Meets(pWhole->arcl[i], d->rclBackground)) pWhole->arcl[n++] = pWhole->arcl[i];
  pWhole->c = n;
  if (n == 0) return TRUE;
  if (n <= MAX_TEXT_CLIP_RECTS) return EncodeText(pvx, d);
  auto* pRun = static_cast<ENUMRECTS*>(
      CtxAlloc(pvx, pCmd, ULONG(offsetof(ENUMRECTS, arcl) + MAX_TEXT_CLIP_RECTS * sizeof(RECTL))));
  if (pRun == nullptr) return FALSE;
  BOOL ok = TRUE;
  for (ULONG first = 0; ok && first < n; first += MAX_TEXT_CLIP_RECTS) {
    pRun->c = std::min(MAX_TEXT_CLIP_RECTS, n - first);
    std::memcpy(pRun->arcl, pWhole->arcl + first, pRun->c * sizeof(RECTL));
    d->pComplexClip = pRun;  // rewritten in place by the encoder
    ok = EncodeText(pvx, d);
  }
  d->pComplexClip = pWhole;
  CtxFree(pvx, pCmd, pRun);
  return ok;
}

}  // namespace

BOOL pgDrvTextOut(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  TextOutData* d = VXOpData<TextOutData>(pCmd);
  try {
    if (d->jCommand == TEXTOUT_CMPLXCLIP && d->pComplexClip != nullptr &&
        d->pComplexClip->c > MAX_TEXT_CLIP_RECTS)
      return EncodeTextInRuns(pvx, pCmd, d);
    return EncodeText(pvx, d);
  } catch (const std::bad_alloc&) {
    VXTrace(pvx, TT_ERROR, "pgDrvTextOut: Error allocating memory");
    return FALSE;  // the command fails whole: its held bytes and memories are rolled back
  }
}

void ResetTextState(VXINSTANCE* pvx) {
  TEXTMEMORY& m = pvx->pText->Mem;
  m = TEXTMEMORY{};
  m.jLastColors16 = 0xF0;
  m.jLastFore256 = 0;
  m.jLastBack256 = 0xFF;
  m.ulLastCharInc = 8;
  m.usLastWidth = 275;
  m.usLastHeight = 16;
}

namespace {

void TextBegin(VXINSTANCE* pvx) { pvx->pText->Saved = pvx->pText->Mem; }
void TextCommit(VXINSTANCE*) {}
void TextAbort(VXINSTANCE* pvx) { pvx->pText->Mem = pvx->pText->Saved; }
const VXCMDHOOK TextCmdHook = {TextBegin, TextCommit, TextAbort};

}  // namespace

const VXCOMMANDKIND TextOutCommandKind = {
    VXCOMMAND_TEXTOUT, pgDrvTextOut, TextOutCleanup, sizeof(TextOutData),
    ResetTextState,    &TextCmdHook, nullptr,        0};
