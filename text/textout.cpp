// DrvTextOut: the string is drawn into the shadow screen through the engine,
// then copied whole (glyph images, positions, codes, clip, extra rectangles)
// into a TEXTOUT command, since the engine's objects are gone by the time the
// generator thread encodes it. What the protocol cannot carry goes to the
// client from the shadow screen.
#include <vxtext/text.h>
#include <engine/rect.h>

#include <vxinst/device.h>
#include <vxinst/gate.h>
#include <vxgen/queuelock.h>
#include <vxgen/vxgen.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr char kPrefix[] = "w_DrvTextOut: ";


bool IsZero(const RECTL& r) { return r.left == 0 && r.top == 0 && r.right == 0 && r.bottom == 0; }

ULONG RowBytes(const GLYPHBITS* pgb) {
  const LONG cx = static_cast<SHORT>(pgb->sizlBitmap.cx & 0xFFFF);
  return cx <= 0 ? 1 : static_cast<ULONG>((cx - 1) / 8 + 1);
}
ULONG Rows(const GLYPHBITS* pgb) {
  const LONG cy = pgb->sizlBitmap.cy & 0xFFFF;
  return static_cast<ULONG>(cy);
}
// A glyph image's bytes, rounded so that the next copy stays aligned.
ULONG GlyphBitsSize(const GLYPHBITS* pgb) {
  const ULONG cb = static_cast<ULONG>(GLYPHBITS_HEADER) + RowBytes(pgb) * Rows(pgb);
  return (cb + alignof(GLYPHBITS) - 1) & ~ULONG(alignof(GLYPHBITS) - 1);
}

// Whether a glyph fits every field of its records: GlyphDimension (cx 11 bits,
// cy 10 bits, dyThis 11-bit signed, dxThis 12-bit signed, dxNext 11 bits) and
// the position (x 12-bit signed, y 11-bit signed); dxNext is checked by the caller.
bool GlyphFitsWire(const GLYPHPOS& g, LONG x, LONG y) {
  const GLYPHBITS* b = g.pgdf->pgb;
  const LONG cx = b->sizlBitmap.cx & 0xFFFF, cy = b->sizlBitmap.cy & 0xFFFF;
  if (cx > 2047 || cy > 1023) return false;
  const LONG oy = b->ptlOrigin.y, ox = b->ptlOrigin.x;
  if (oy < -1024 || oy + std::max<LONG>(cy - 1, 0) > 1023) return false;
  if (ox < -2048 || ox > 2047) return false;
  if (x < -2048 || x > 2047 || y < -1024 || y > 1023) return false;
  return true;
}

// Walks the string's glyphs in order (the GLYPHPOS array, or enumeration).
template <typename F>
bool ForEachGlyph(STROBJ* pstro, F&& f) {
  if (pstro->pgp != nullptr) {
    for (ULONG i = 0; i < pstro->cGlyphs; ++i)
      if (!f(pstro->pgp[i])) return false;
    return true;
  }
  STROBJ_vEnumStart(pstro);
  BOOL more = TRUE;
  while (more) {
    ULONG c = 0;
    GLYPHPOS* p = nullptr;
    more = STROBJ_bEnum(pstro, &c, &p);
    if (p == nullptr && c != 0) return false;
    for (ULONG i = 0; i < c; ++i)
      if (!f(p[i])) return false;
    if (c == 0) break;
  }
  return true;
}

// The bounding box of some glyphs' ink.
struct InkBox {
  RECTL rcl{};
  bool any = false;
  // Adds the ink of a glyph whose origin is at (x, y); an empty image has none.
  void Add(const GLYPHBITS* b, LONG x, LONG y) {
    const LONG cx = b->sizlBitmap.cx & 0xFFFF, cy = b->sizlBitmap.cy & 0xFFFF;
    if (cx <= 0 || cy <= 0) return;
    const RECTL r{x + b->ptlOrigin.x, y + b->ptlOrigin.y, x + b->ptlOrigin.x + cx,
                  y + b->ptlOrigin.y + cy};
    rcl = any ? vx::RectBound(rcl, r) : r;
    any = true;
  }
};

// What one walk over the string finds: the ink where the engine draws it
// (part of the area the string may change), and what the packet needs: the
// glyph count, the images' size, whether every glyph fits its records, and
// the ink where the client will place the glyphs.
struct GlyphScan {
  bool complete = false;  // every glyph has its image
  ULONG count = 0;
  ULONG cbBits = 0;
  bool fits = true;
  InkBox drawn;
  InkBox placed;
};

GlyphScan ScanGlyphs(STROBJ* pstro) {
  GlyphScan s;
  const bool fixed = pstro->ulCharInc != 0;
  const bool defPlace = (pstro->flAccel & SO_FLAG_DEFAULT_PLACEMENT) != 0;
  LONG firstY = 0, x = 0, y = 0, prevRawX = 0;
  auto visit = [&](const GLYPHPOS& g) {
    if (g.pgdf == nullptr || g.pgdf->pgb == nullptr) return false;
    const GLYPHBITS* b = g.pgdf->pgb;
    s.drawn.Add(b, g.ptl.x, g.ptl.y);
    if (s.count == 0) firstY = g.ptl.y;
    if (s.count > 0) {
      const LONG dxNext = g.ptl.x - prevRawX;
      if (dxNext < 0 || dxNext > 2047) s.fits = false;
    }
    prevRawX = g.ptl.x;
    x = fixed && s.count > 0 ? x + static_cast<LONG>(pstro->ulCharInc) : g.ptl.x;
    y = fixed ? firstY : g.ptl.y;
    if (!GlyphFitsWire(g, x, y)) s.fits = false;
    // The client places fixed-pitch glyphs by the advance alone, and
    // default-placement glyphs on the first glyph's baseline.
    if (fixed && (g.ptl.x != x || g.ptl.y != y)) s.fits = false;
    if (defPlace && g.ptl.y != firstY) s.fits = false;
    s.placed.Add(b, x, y);
    ++s.count;
    s.cbBits += GlyphBitsSize(b);
    return true;
  };
  s.complete = ForEachGlyph(pstro, visit);
  return s;
}

void Fallback(VXINSTANCE* pvx, const RECTL& rclPVB) { SubmitBitBltTrick(pvx, &rclPVB); }

}  // namespace

BOOL ShadowTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra,
                   RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg,
                   MIX mix) {
  VXINSTANCE* pvx = pso != nullptr ? VXInstanceFromPdev(pso->dhpdev) : nullptr;
  if (pvx == nullptr || pso->iType != STYPE_DEVICE || pvx->vpdsurf == nullptr) return FALSE;
  return VXDrawShadow(pvx, [&] {
    return EngTextOut(pvx->vpdsurf->psoPVB, pstro, pfo, pco, prclExtra, prclOpaque, pboFore,
                      pboOpaque, pptlOrg, mix);
  });
}

void TextOutCleanup(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  TextOutData* d = VXOpData<TextOutData>(pCmd);
  if (d->pgp) CtxFree(pvx, pCmd, d->pgp);
  if (d->pwszOrg) CtxFree(pvx, pCmd, d->pwszOrg);
  if (d->pComplexClip) CtxFree(pvx, pCmd, d->pComplexClip);
  if (d->prclExtra) CtxFree(pvx, pCmd, d->prclExtra);
  d->pgp = nullptr;
  d->pwszOrg = nullptr;
  d->pComplexClip = nullptr;
  d->prclExtra = nullptr;
}

namespace {

// The clip's rectangles in enumeration order, one batch at a time; NULL, or
// why they cannot be had (more than MAX_TEXT_CLIP_LIST, or no memory).
const char* EnumerateClip(CLIPOBJ* pco, std::vector<RECTL>* pList) {
  struct {
    ULONG c;
    RECTL arcl[MAX_TEXT_CLIP_RECTS];
  } batch{};
  CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, CD_RIGHTDOWN, 0);
  BOOL more = TRUE;
  while (more) {
    more = CLIPOBJ_bEnum(pco, sizeof(batch), reinterpret_cast<ULONG*>(&batch));
    const ULONG c = std::min<ULONG>(batch.c, MAX_TEXT_CLIP_RECTS);
    if (pList->size() + c > MAX_TEXT_CLIP_LIST) return "ComplexClip too many rcls...BitBltTricking...";
    try {
      pList->insert(pList->end(), batch.arcl, batch.arcl + c);
    } catch (const std::bad_alloc&) {
      return "no memory for the clip list, sent as pixels";
    }
  }
  return nullptr;
}

// Everything DrvTextOut decides before it copies the string.
struct TextPlan {
  RECTL rclPVB;
  RECTL rclBackground;  // on the screen
  RECTL rclScreen;
  RECTL rclClipBounds;
  BYTE jCommand;
  BYTE jFlags;
  ULONG cClip;
  ULONG cExtra;  // extra rectangles including the terminator, 0 for none
  bool inkBeyondBox;  // an opaque packet whose glyphs' ink beyond the box a second packet draws
};

// Whether the scanned glyphs can go in a packet: a glyph too large for the
// records, or ink outside the background rectangle the client clips to,
// goes as pixels.
BOOL GlyphsFitPacket(VXINSTANCE* pvx, const TextPlan& plan, const GlyphScan& scan) {
  if (!scan.complete || scan.count == 0) return FALSE;
  if (!scan.fits) {
    VXTrace(pvx, TT_TEXT, "%sglyphs outside the records' ranges", kPrefix);
    return FALSE;
  }
  if (scan.placed.any && !plan.inkBeyondBox) {
    const RECTL visible = vx::RectIntersect(vx::RectIntersect(scan.placed.rcl, plan.rclScreen), plan.rclClipBounds);
    if (!vx::RectEmpty(visible) && !vx::RectContains(plan.rclBackground, visible)) {
      VXTrace(pvx, TT_TEXT, "%sglyphs reach outside the background rectangle", kPrefix);
      return FALSE;
    }
  }
  return TRUE;
}

// The glyph block: positions, GLYPHDEF slots, then every image.
BOOL CopyGlyphs(VXINSTANCE* pvx, VXCOMMAND* pCmd, const GlyphScan& scan, STROBJ* pstro) {
  TextOutData* d = VXOpData<TextOutData>(pCmd);
  const ULONG n = scan.count;
  const ULONG cbBlock = n * ULONG(sizeof(GLYPHPOS) + sizeof(GLYPHDEF)) + scan.cbBits;
  auto* block = static_cast<BYTE*>(CtxAlloc(pvx, pCmd, cbBlock));
  if (block == nullptr) return FALSE;
  d->pgp = reinterpret_cast<GLYPHPOS*>(block);
  auto* defs = reinterpret_cast<GLYPHDEF*>(block + n * sizeof(GLYPHPOS));
  BYTE* bits = block + n * (sizeof(GLYPHPOS) + sizeof(GLYPHDEF));
  ULONG i = 0;
  // The images are copied batch by batch: an enumerated batch's glyphs are
  // valid only until the next batch.
  auto copy = [&](const GLYPHPOS& g) {
    if (i >= n) return false;  // the string changed since the scan
    const GLYPHBITS* src = g.pgdf->pgb;
    const ULONG cb = static_cast<ULONG>(GLYPHBITS_HEADER) + RowBytes(src) * Rows(src);
    std::memcpy(bits, src, cb);
    d->pgp[i] = g;
    d->pgp[i].pgdf = &defs[i];
    defs[i].pgb = reinterpret_cast<GLYPHBITS*>(bits);
    bits += GlyphBitsSize(src);
    ++i;
    return true;
  };
  return ForEachGlyph(pstro, copy) && i == n;
}

// The command's fixed fields: code, flags, colours, background, font.
void FillHeader(VXINSTANCE* pvx, TextOutData* d, const TextPlan& plan, ULONG cGlyphs,
                STROBJ* pstro, FONTOBJ* pfo, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque) {
  d->jCommand = plan.jCommand;
  d->jFlags = plan.jFlags;
  if (pvx->vColorCaps == Color_Cap_256) {
    d->jFore256 = static_cast<BYTE>(pboFore->iSolidColor);
    if (plan.jFlags & TXF_OPAQUE) d->jBack256 = static_cast<BYTE>(pboOpaque->iSolidColor);
  } else {
    d->jColors16 = static_cast<BYTE>(pboFore->iSolidColor & 0x0F);
    if (plan.jFlags & TXF_OPAQUE)
      d->jColors16 |= static_cast<BYTE>((pboOpaque->iSolidColor & 0x0F) << 4);
  }
  d->rclBackground = {static_cast<SHORT>(plan.rclBackground.left),
                      static_cast<SHORT>(plan.rclBackground.top),
                      static_cast<SHORT>(plan.rclBackground.right),
                      static_cast<SHORT>(plan.rclBackground.bottom)};
  d->cGlyphs = cGlyphs;
  d->ulCharInc = pstro->ulCharInc;
  d->iUniq = pfo->iUniq;
}

// The clip list and the extra rectangles.
BOOL CopyRects(VXINSTANCE* pvx, VXCOMMAND* pCmd, const TextPlan& plan, const RECTL* prclClip,
               const RECTL* prclExtra) {
  TextOutData* d = VXOpData<TextOutData>(pCmd);
  const ULONG cbClip = ULONG(offsetof(ENUMRECTS, arcl) + plan.cClip * sizeof(RECTL));
  d->pComplexClip = static_cast<ENUMRECTS*>(CtxAlloc(pvx, pCmd, std::max<ULONG>(cbClip, sizeof(ULONG))));
  if (d->pComplexClip == nullptr) return FALSE;
  d->pComplexClip->c = plan.cClip;
  if (plan.cClip) std::memcpy(d->pComplexClip->arcl, prclClip, plan.cClip * sizeof(RECTL));
  if (plan.cExtra) {
    d->prclExtra = static_cast<RECTL*>(CtxAlloc(pvx, pCmd, plan.cExtra * ULONG(sizeof(RECTL))));
    if (d->prclExtra == nullptr) return FALSE;
    std::memcpy(d->prclExtra, prclExtra, plan.cExtra * sizeof(RECTL));
  }
  return TRUE;
}

// The character codes, one per glyph.
BOOL CopyCodes(VXINSTANCE* pvx, VXCOMMAND* pCmd, STROBJ* pstro) {
  TextOutData* d = VXOpData<TextOutData>(pCmd);
  const ULONG n = d->cGlyphs;
  d->pwszOrg = static_cast<WCHAR*>(CtxAlloc(pvx, pCmd, n * ULONG(sizeof(WCHAR))));
  if (d->pwszOrg == nullptr) return FALSE;
  // The codes are the string's; an enumerated string may deliver fewer glyphs.
  const ULONG cCodes = std::min(n, pstro->cGlyphs);
  std::memcpy(d->pwszOrg, pstro->pwszOrg, cCodes * sizeof(WCHAR));
  for (ULONG k = cCodes; k < n; ++k) d->pwszOrg[k] = static_cast<WCHAR>(d->pgp[k].hg);
  return TRUE;
}

// The background rectangle grown to what the string draws beyond it: the
// glyphs' ink and the extra rectangles where they show (on the screen,
// inside the clip's bounds, which a rectangle clip gives the background too).
RECTL GrownBackground(const TextPlan& plan, const GlyphScan& scan, const RECTL* prclExtra) {
  RECTL grown = plan.rclBackground;
  auto add = [&](const RECTL& r) {
    const RECTL vis = vx::RectIntersect(vx::RectIntersect(r, plan.rclScreen), plan.rclClipBounds);
    if (!vx::RectEmpty(vis)) grown = vx::RectBound(grown, vis);
  };
  if (scan.fits && scan.placed.any) add(scan.placed.rcl);
  for (ULONG k = 0; k + 1 < plan.cExtra; ++k) add(prclExtra[k]);
  return grown;
}

// Copies the string into a fresh command; FALSE when memory runs out or the
// string holds something the packet cannot carry.
BOOL BuildCommand(VXINSTANCE* pvx, VXCOMMAND* pCmd, const TextPlan& plan, const GlyphScan& scan,
                  STROBJ* pstro, FONTOBJ* pfo, const RECTL* prclClip, const RECTL* prclExtra,
                  BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque) {
  if (!GlyphsFitPacket(pvx, plan, scan) || !CopyGlyphs(pvx, pCmd, scan, pstro)) return FALSE;
  FillHeader(pvx, VXOpData<TextOutData>(pCmd), plan, scan.count, pstro, pfo, pboFore, pboOpaque);
  return CopyRects(pvx, pCmd, plan, prclClip, prclExtra) && CopyCodes(pvx, pCmd, pstro);
}

}  // namespace

BOOL DrvTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra,
                RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg,
                MIX mix) {
  VXINSTANCE* pvx = pso != nullptr ? VXInstanceFromPdev(pso->dhpdev) : nullptr;
  VXEntryGate gate(pvx);
  if (!gate) return TRUE;
  if (pvx->vpdsurf == nullptr || pvx->vpdsurf->psoPVB == nullptr) return TRUE;
  if (pfo == nullptr || pfo->iUniq == 0 || pstro == nullptr || pstro->pwszOrg == nullptr ||
      pstro->cGlyphs == 0 || pco == nullptr || pboFore == nullptr ||
      (prclOpaque != nullptr && pboOpaque == nullptr)) {
    VXTrace(pvx, TT_ERROR, "%sbad arguments", kPrefix);
    return TRUE;
  }
  SURFOBJ* psoPVB = pvx->vpdsurf->psoPVB;
  const RECTL screen{0, 0, psoPVB->sizlBitmap.cx, psoPVB->sizlBitmap.cy};
  const bool opaque = prclOpaque != nullptr;

  // The area the string may change.
  RECTL rclPVB = vx::RectIntersect(opaque ? *prclOpaque : pstro->rclBkGround, pco->rclBounds);
  if (vx::RectEmpty(rclPVB)) {
    VXDebugPrint(pvx, opaque ? "GDI called DrvTextOut with nothing to do (1)\n"
                             : "GDI called DrvTextOut with nothing to do (2)\n");
    return TRUE;
  }
  ULONG cExtra = 0;
  if (prclExtra != nullptr) {
    // The list ends at the all-zero rectangle; empty ones before it add nothing.
    while (!IsZero(prclExtra[cExtra])) {
      if (!vx::RectEmpty(prclExtra[cExtra])) rclPVB = vx::RectBound(rclPVB, prclExtra[cExtra]);
      ++cExtra;
    }
    cExtra = cExtra ? cExtra + 1 : 0;
  }
  // Glyph ink beyond the background box is drawn too and so is part of the
  // area; ink off the screen is not, or the union would span the gap
  // between it and the box.
  const GlyphScan scan = ScanGlyphs(pstro);
  if (scan.complete && scan.drawn.any) {
    const RECTL shown = vx::RectIntersect(vx::RectIntersect(scan.drawn.rcl, pco->rclBounds), screen);
    if (!vx::RectEmpty(shown)) rclPVB = vx::RectBound(rclPVB, shown);
  }
  rclPVB = vx::RectIntersect(rclPVB, screen);
  if (vx::RectEmpty(rclPVB)) {
    VXDebugPrint(pvx, "GDI called DrvTextOut with nothing to do (2)\n");
    return TRUE;
  }
  VXTrace(pvx, TT_TEXT, "%sFONTOBJ iUniq=%d, cxMax=%d, point=%d, flFontType=%08x", kPrefix,
          static_cast<int>(pfo->iUniq), static_cast<int>(pfo->cxMax),
          static_cast<int>(pfo->ulStyleSize), static_cast<unsigned>(pfo->flFontType));

  EntryQueueLock lock(pvx);
  lock.TakeIfTrickPending();
  auto shadowOnly = [&](const char* why) {
    ShadowTextOut(pso, pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, pptlOrg, mix);
    lock.Release();
    Fallback(pvx, rclPVB);
    if (why) VXTrace(pvx, TT_TEXT, "%s%s", kPrefix, why);
    return TRUE;
  };

  if (pstro->flAccel & (SO_VERTICAL | SO_REVERSED))
    return shadowOnly("Warning! Text orientation is not HORIZONTAL!!");
  // The packet carries solid colours drawn over what is there, nothing else.
  if ((mix & 0xFF) != R2_COPYPEN || pboFore->iSolidColor == 0xFFFFFFFF ||
      (opaque && pboOpaque->iSolidColor == 0xFFFFFFFF))
    return shadowOnly("pattern brush or mix, sent as pixels");

  TextPlan plan{};
  plan.rclPVB = rclPVB;
  plan.rclScreen = screen;
  plan.rclClipBounds = pco->rclBounds;
  plan.cExtra = cExtra;
  if (opaque) plan.jFlags |= TXF_OPAQUE;
  if (pstro->ulCharInc != 0) plan.jFlags |= TXF_FIXED;
  if (pstro->flAccel & SO_FLAG_DEFAULT_PLACEMENT) plan.jFlags |= TXF_DEFPLACE;
  if (pstro->flAccel & SO_CHAR_INC_EQUAL_BM_BASE) plan.jFlags |= TXF_INCBASE;

  // A clip list longer than one packet carries goes as several packets.
  std::vector<RECTL> clip;
  switch (pco->iDComplexity) {
    case DC_TRIVIAL: plan.jCommand = TEXTOUT_NOCLIP; break;
    case DC_RECT: plan.jCommand = TEXTOUT_RECTCLIP; break;
    default:
      plan.jCommand = TEXTOUT_CMPLXCLIP;
      if (const char* why = EnumerateClip(pco, &clip)) return shadowOnly(why);
      plan.cClip = static_cast<ULONG>(clip.size());
      break;
  }

  plan.rclBackground = vx::RectIntersect(opaque ? *prclOpaque : pstro->rclBkGround, screen);
  if (plan.jCommand == TEXTOUT_RECTCLIP) {
    plan.rclBackground = vx::RectIntersect(plan.rclBackground, vx::RectIntersect(pco->rclBounds, screen));
    if (vx::RectEmpty(plan.rclBackground)) {
      VXTrace(pvx, TT_TEXT, "%sEntire string is outside clipping region", kPrefix);
      return TRUE;
    }
  }
  if (vx::RectEmpty(plan.rclBackground)) return shadowOnly("background off the screen");
  // The client clips the glyphs and the extra rectangles to the background
  // rectangle. What the string draws beyond it still goes as text: a
  // transparent string with the rectangle grown to it; an opaque string as
  // itself (its box filled, the glyphs cut to it), then the same glyphs and
  // extra rectangles as transparent text over the grown rectangle, which draws
  // the part beyond the box and again the same pixels inside it.
  const RECTL grown = GrownBackground(plan, scan, prclExtra);
  TextPlan beyond{};
  const bool split = opaque && !vx::RectContains(plan.rclBackground, grown);
  if (split) {
    beyond = plan;
    beyond.jFlags &= static_cast<BYTE>(~TXF_OPAQUE);
    beyond.rclBackground = grown;
    plan.inkBeyondBox = true;
  } else {
    plan.rclBackground = grown;
  }

  ShadowTextOut(pso, pstro, pfo, pco, prclExtra, prclOpaque, pboFore, pboOpaque, pptlOrg, mix);

  auto build = [&](const TextPlan& p) -> VXCOMMAND* {
    VXCOMMAND* pCmd = AllocVXCommand(pvx);
    if (pCmd == nullptr) return nullptr;
    pCmd->CmdID = VXCOMMAND_TEXTOUT;
    pCmd->AffectsRect = rclPVB;
    // Opaque only where the filled background covers the whole area: the
    // queue drops older commands under it.
    if ((p.jFlags & TXF_OPAQUE) && p.jCommand != TEXTOUT_CMPLXCLIP && cExtra == 0 &&
        vx::RectContains(p.rclBackground, rclPVB))
      pCmd->Flags |= VXG_OPAQUE;
    if (!BuildCommand(pvx, pCmd, p, scan, pstro, pfo, clip.data(), prclExtra, pboFore, pboOpaque)) {
      FreeVXCommand(pvx, pCmd);
      return nullptr;
    }
    return pCmd;
  };
  VXCOMMAND* pCmd = build(plan);
  VXCOMMAND* pBeyond = split && pCmd != nullptr ? build(beyond) : nullptr;
  if (pCmd == nullptr || (split && pBeyond == nullptr)) {
    if (pCmd != nullptr) FreeVXCommand(pvx, pCmd);
    lock.Release();
    Fallback(pvx, rclPVB);
    return TRUE;
  }
  SubmitVXCommand(pvx, pCmd, lock.held());
  if (pBeyond != nullptr) SubmitVXCommand(pvx, pBeyond, lock.held());
  return TRUE;
}
