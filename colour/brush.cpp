// Brush realization: the engine's pattern, hatch or dither brush reduced to
// the driver's RBRUSH.
#include <vxcolour/brush.h>
#include <vxcolour/dither.h>
#include <vxinst/device.h>

#include <cstring>

#include <vxcache/crc32.h>

// One byte per row, with the top bit as the leftmost pixel and 1 bits in the foreground colour.
// Brushes point straight at these rows, so the table must stay in place and unchanged.
const std::array<std::array<BYTE, 8>, HS_DDI_MAX> HatchPatterns = {{
    {0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00},  // horizontal
    {0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08},  // vertical
    {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01},  // forward diagonal
    {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80},  // backward diagonal
    {0x08, 0x08, 0x08, 0xFF, 0x08, 0x08, 0x08, 0x08},  // cross
    {0x81, 0x42, 0x24, 0x18, 0x18, 0x24, 0x42, 0x81},  // diagonal cross
}};

namespace {

// The standard 16 colours among the 20 static colours of the 256-colour
// palette.
constexpr std::array<BYTE, 16> kXlate16To256 = {0,   1,   2,   3,   4,   5,   6,   248,
                                                7,   249, 250, 251, 252, 253, 254, 255};

// Inverts kXlate16To256, with 0xFF marking an index that is not a standard colour: entry 248 is 7,
// entry 7 is 8 and entry 8 stays 0xFF.
constexpr std::array<BYTE, 256> MakeXlate256To16() {
  std::array<BYTE, 256> t{};
  for (auto& e : t) e = 0xFF;
  for (BYTE i = 0; i < 16; ++i) t[kXlate16To256[i]] = i;
  return t;
}

}  // namespace

const std::array<BYTE, 16> Xlate16To256 = kXlate16To256;

const std::array<BYTE, 256> Xlate256To16 = MakeXlate256To16();

namespace {

// The translation of pattern pixel values: a table (bounds-checked), the
// engine's own translation when it has no table, or the identity.
class Translation {
 public:
  // A missing or trivial translation leaves the object inactive, and values then pass unchanged.
  // Otherwise pul_ may still be null after asking the engine for a vector, and each lookup then
  // goes to the engine.
  explicit Translation(XLATEOBJ* pxlo) : pxlo_(pxlo) {
    if (pxlo != nullptr && !(pxlo->flXlate & XO_TRIVIAL)) {
      active_ = true;
      pul_ = pxlo->pulXlate ? pxlo->pulXlate : XLATEOBJ_piVector(pxlo);
    }
  }
  // The identity from here on (a pattern already converted to device indices).
  void SetIdentity() {
    active_ = false;
    pul_ = nullptr;
  }
  bool active() const { return active_; }
  bool isTable() const { return active_ && pul_ != nullptr && (pxlo_->flXlate & XO_TABLE); }
  ULONG operator()(ULONG v) const {
    if (!active_) return v;
    // A value beyond the table yields 0 instead of reading past its end.
    if (pul_ != nullptr) return v < pxlo_->cEntries ? pul_[v] : 0;
    return XLATEOBJ_iXlate(pxlo_, v);
  }
  // Whether the first 16 entries of the table are those of Xlate16To256.
  bool IsStandard16() const {
    // Without a vector the answer is false, so an inactive translation is not standard either: its
    // pixel value 8 means device index 8, not 249.
    if (pul_ == nullptr || pxlo_->cEntries < 16) return false;
    for (ULONG i = 0; i < 16; ++i)
      if (pul_[i] != Xlate16To256[i]) return false;
    return true;
  }

 private:
  XLATEOBJ* pxlo_;
  bool active_ = false;
  const ULONG* pul_ = nullptr;
};

const BYTE* Row(const SURFOBJ* pso, LONG y) {
  // lDelta is signed and negative for a bottom-up bitmap, so the offset is worked out in a signed
  // type.
  return static_cast<const BYTE*>(pso->pvScan0) + static_cast<ptrdiff_t>(y) * pso->lDelta;
}

ULONG Pixel4(const SURFOBJ* pso, LONG x, LONG y) {
  // The left pixel of a pair is in the high half: 0x3A holds 3 at even x and 10 at odd x.
  const BYTE b = Row(pso, y)[x / 2];
  return (x & 1) ? (b & 0x0F) : (b >> 4);
}

void SetSolid(RBRUSH* prb, ULONG colour) {
  prb->iBrushType = RB_TYPE_SOLID;
  prb->jFgColor = prb->jBkColor = static_cast<BYTE>(colour);
}

// The identity of a pattern kind.
void SetIdentity(RBRUSH* prb) {
  // crc1 covers the pattern bytes and crc2 tells the kinds apart. The two colours of a mono brush
  // are not part of it, so brushes with equal rows and different colours get the same identity. A
  // solid brush is left untouched.
  switch (prb->iBrushType) {
    case RB_TYPE_MONO:
      // Read through pjMono, because a hatch has its rows in the shared table and not in ajMono.
      prb->crc1 = VXCrc32(VX_CRC_PRESET, prb->pjMono, 8);
      prb->crc2 = RB_CRC2_MONO;
      break;
    case RB_TYPE_16COLOR:
      prb->crc1 = VXCrc32(VX_CRC_PRESET, prb->ajPattern, 32);
      prb->crc2 = RB_CRC2_16COLOR;
      break;
    case RB_TYPE_256COLOR:
      prb->crc1 = VXCrc32(VX_CRC_PRESET, prb->ajPattern, 64);
      prb->crc2 = RB_CRC2_256COLOR;
      break;
    default:
      break;
  }
}

// Background colour bk for 0 bits, foreground fg for 1 bits: a solid brush
// when they are equal, else a two-colour brush over rows (copied to ajMono
// unless they already are a shared table).
void SetTwoColour(RBRUSH* prb, ULONG bk, ULONG fg, const BYTE* pjRows) {
  // Only the low bytes are compared, since the brush keeps no more than those.
  if (static_cast<BYTE>(bk) == static_cast<BYTE>(fg)) {
    SetSolid(prb, bk);
    return;
  }
  prb->iBrushType = RB_TYPE_MONO;
  prb->jBkColor = static_cast<BYTE>(bk);
  prb->jFgColor = static_cast<BYTE>(fg);
  // Only the pointer is stored, so the rows must live as long as the brush: in its own ajMono or
  // in a static table. With ajMono the brush points into itself, and a bytewise copy of it would
  // still refer to the first one's rows.
  prb->pjMono = pjRows;
}

void SetHatch(RBRUSH* prb, ULONG iHatch, const Translation& T) {
  // iHatch indexes the table without a check here; both callers test it against HS_DDI_MAX first.
  prb->pjMono = HatchPatterns[iHatch].data();
  SetTwoColour(prb, T(0), T(1), HatchPatterns[iHatch].data());
}

void SetMono1Bpp(RBRUSH* prb, const SURFOBJ* pso, const Translation& T) {
  // Eight pixels of 1 bit fill one byte, so the first byte of each row is the whole pattern row.
  for (LONG y = 0; y < 8; ++y) prb->ajMono[y] = Row(pso, y)[0];
  SetTwoColour(prb, T(0), T(1), prb->ajMono);
}

// Scans the 8 x 8 pixels (read by get) translated by T for up to two colours.
// Returns the number of distinct colours seen (3 means more than two); with
// two, ajMono has 1 bits where the second colour is.
template <typename Get>
ULONG ScanColours(RBRUSH* prb, const Translation& T, Get get, ULONG* pFirst, ULONG* pSecond) {
  ULONG c = 0;
  // The loop only ever sets bits, so the rows must start at zero.
  memset(prb->ajMono, 0, sizeof prb->ajMono);
  for (LONG y = 0; y < 8; ++y) {
    for (LONG x = 0; x < 8; ++x) {
      // Colours are compared after translation, so two pixel values that map to one colour count
      // once. A first row of 5 5 9 5 5 5 5 5 gives first 5, second 9 and the row byte 0x20.
      const ULONG v = T(get(x, y));
      if (c >= 1 && v == *pFirst) continue;
      if (c >= 2 && v == *pSecond) {
        prb->ajMono[y] = static_cast<BYTE>(prb->ajMono[y] | (0x80u >> x));
        continue;
      }
      if (c == 0) {
        *pFirst = v;
        c = 1;
      } else if (c == 1) {
        *pSecond = v;
        c = 2;
        prb->ajMono[y] = static_cast<BYTE>(prb->ajMono[y] | (0x80u >> x));
      } else {
        // A third colour ends the scan at once. ajMono is then only partly filled, and callers
        // must turn to another brush kind.
        return 3;
      }
    }
  }
  return c;
}

BOOL Realize256(VXINSTANCE* pvx, RBRUSH* prb, SURFOBJ* psoPattern, XLATEOBJ* pxlo, ULONG iHatch) {
  const Translation T(pxlo);
  // The flag marks a colour to dither, held in the low 24 bits; neither the pattern nor the
  // translation is used then.
  if (iHatch & RB_DITHERCOLOR) {
    ULONG cv = 0;
    BYTE j1 = 0, j2 = 0;
    DrvDitherColor_256(iHatch & 0x00FFFFFF, prb->ajPattern, TRUE, &cv, &j1, &j2);
    if (cv == 1) {
      SetSolid(prb, j1);
    } else if (cv == 2) {
      // With two colours the first 8 bytes of ajPattern serve as mono rows, where 1 bits take j1.
      memcpy(prb->ajMono, prb->ajPattern, 8);
      prb->iBrushType = RB_TYPE_MONO;
      prb->jFgColor = j1;
      prb->jBkColor = j2;
      prb->pjMono = prb->ajMono;
    } else {
      // The dither uses only standard colours: keep it as 4-bit codes.
      for (ULONG i = 0; i < 32; ++i) {
        // Packing in place works because byte i is written from bytes 2i and 2i + 1, which are
        // never behind it. Pixels 248 and 7 become codes 7 and 8, stored as 0x78.
        prb->ajPattern[i] = static_cast<BYTE>((Xlate256To16[prb->ajPattern[2 * i]] << 4) |
                                              (Xlate256To16[prb->ajPattern[2 * i + 1]] & 0x0F));
      }
      // The identity of a 16-colour brush covers only the first 32 bytes; the rest would still
      // hold pixels of the wider form.
      memset(prb->ajPattern + 32, 0, 32);
      prb->iBrushType = RB_TYPE_16COLOR;
    }
    return TRUE;
  }
  // Hatches are settled before the pattern checks, so a hatch needs no pattern surface on this
  // path.
  if (iHatch < HS_DDI_MAX) {
    SetHatch(prb, iHatch, T);
    return TRUE;
  }
  if (psoPattern == nullptr || psoPattern->pvScan0 == nullptr || psoPattern->sizlBitmap.cx != 8 ||
      psoPattern->sizlBitmap.cy != 8) {
    VXTrace(pvx, TT_ERROR, "DrvRealizeBrush: pattern is not 8 x 8");
    return FALSE;
  }
  const SURFOBJ* pso = psoPattern;
  ULONG first = 0, second = 0;
  switch (pso->iBitmapFormat) {
    case BMF_1BPP:
      SetMono1Bpp(prb, pso, T);
      return TRUE;
    case BMF_4BPP: {
      const ULONG c = ScanColours(prb, T, [&](LONG x, LONG y) { return Pixel4(pso, x, y); },
                                  &first, &second);
      // The first colour found becomes the background, in line with ScanColours setting 1 bits for
      // the second.
      if (c == 1) {
        SetSolid(prb, first);
      } else if (c == 2) {
        SetTwoColour(prb, first, second, prb->ajMono);
      } else if (!T.active() || !T.IsStandard16()) {
        // The pixels cannot serve as standard colour codes here, so each is translated to a device
        // index and takes a whole byte.
        for (LONG y = 0; y < 8; ++y)
          for (LONG x = 0; x < 8; ++x) prb->ajPattern[y * 8 + x] = static_cast<BYTE>(T(Pixel4(pso, x, y)));
        prb->iBrushType = RB_TYPE_256COLOR;
      } else {
        // The translation maps each value i to Xlate16To256[i], so the raw pixels already are the
        // 4-bit codes and the rows are copied untranslated.
        for (LONG y = 0; y < 8; ++y) memcpy(prb->ajPattern + y * 4, Row(pso, y), 4);
        prb->iBrushType = RB_TYPE_16COLOR;
      }
      return TRUE;
    }
    case BMF_8BPP: {
      const ULONG c =
          ScanColours(prb, T, [&](LONG x, LONG y) { return ULONG{Row(pso, y)[x]}; }, &first, &second);
      if (c == 1) {
        SetSolid(prb, first);
        return TRUE;
      }
      if (c == 2) {
        SetTwoColour(prb, first, second, prb->ajMono);
        return TRUE;
      }
      // Raw pixels are device indices only when no translation is active, and only then can they
      // be looked up in Xlate256To16. A single pixel outside the standard colours sends the whole
      // pattern to the 256-colour form.
      bool standard = !T.active();
      for (LONG y = 0; y < 8 && standard; ++y)
        for (LONG x = 0; x < 8 && standard; ++x) standard = Xlate256To16[Row(pso, y)[x]] != 0xFF;
      if (standard) {
        // Two pixels share a byte, left one high: indices 0 and 255 have codes 0 and 15 and give
        // 0x0F.
        for (LONG y = 0; y < 8; ++y)
          for (LONG x = 0; x < 8; x += 2)
            prb->ajPattern[y * 4 + x / 2] = static_cast<BYTE>((Xlate256To16[Row(pso, y)[x]] << 4) |
                                                              Xlate256To16[Row(pso, y)[x + 1]]);
        prb->iBrushType = RB_TYPE_16COLOR;
      } else {
        for (LONG y = 0; y < 8; ++y)
          for (LONG x = 0; x < 8; ++x) prb->ajPattern[y * 8 + x] = static_cast<BYTE>(T(Row(pso, y)[x]));
        prb->iBrushType = RB_TYPE_256COLOR;
      }
      return TRUE;
    }
    default:
      VXTrace(pvx, TT_ERROR, "DrvRealizeBrush: unsupported pattern format %u", pso->iBitmapFormat);
      return FALSE;
  }
}

// A temporary 4-bit copy of a pattern of another format, in device indices.
class Converted4Bpp {
 public:
  // The surface is unlocked before it is deleted. Testing each handle also cleans up after a Make
  // that stopped halfway.
  ~Converted4Bpp() {
    if (pso_) EngUnlockSurface(pso_);
    if (h_) EngDeleteSurface(h_);
  }
  // The result belongs to this object and is gone when it is destroyed. Call it once per object,
  // since a second call would overwrite the handles of the first.
  SURFOBJ* Make(SURFOBJ* psoPattern, XLATEOBJ* pxlo) {
    const LONG cx = psoPattern->sizlBitmap.cx;
    // At two pixels per byte a row takes cx / 2 bytes: 4 for a width of 8 and 8 for a width of 16,
    // both whole multiples of 4 as bitmap rows need.
    h_ = EngCreateBitmap(SIZEL{cx, 8}, cx / 2, BMF_4BPP, BMF_TOPDOWN, nullptr);
    if (h_ == nullptr) return nullptr;
    pso_ = EngLockSurface(h_);
    if (pso_ == nullptr) return nullptr;
    RECTL rcl{0, 0, cx, 8};
    POINTL ptl{0, 0};
    if (!EngCopyBits(pso_, psoPattern, nullptr, pxlo, &rcl, &ptl)) return nullptr;
    return pso_;
  }

 private:
  HBITMAP h_ = nullptr;
  SURFOBJ* pso_ = nullptr;
};

BOOL Realize16(VXINSTANCE* pvx, RBRUSH* prb, SURFOBJ* psoPattern, XLATEOBJ* pxlo, ULONG iHatch) {
  if (iHatch & RB_DITHERCOLOR) {
    // This gives a mono or a 16-colour brush, never a solid one, and sets the identity itself;
    // DrvRealizeBrush then works out the same identity again.
    vRealizeDitherPattern(prb, iHatch & 0x00FFFFFF);
    return TRUE;
  }
  if (psoPattern == nullptr || psoPattern->pvScan0 == nullptr || psoPattern->sizlBitmap.cy != 8 ||
      (psoPattern->sizlBitmap.cx != 8 && psoPattern->sizlBitmap.cx != 16)) {
    VXTrace(pvx, TT_ERROR, "DrvRealizeBrush: pattern is not 8 high and 8 or 16 wide");
    return FALSE;
  }
  Translation T(pxlo);
  Converted4Bpp converted;
  SURFOBJ* pso = psoPattern;
  // A converted pattern is locked inside converted, which must therefore stay in scope for as long
  // as pso is read.
  if (pso->iBitmapFormat != BMF_1BPP && pso->iBitmapFormat != BMF_4BPP) {
    pso = converted.Make(psoPattern, pxlo);
    if (pso == nullptr) {
      VXTrace(pvx, TT_ERROR, "DrvRealizeBrush: pattern conversion failed");
      return FALSE;
    }
    T.SetIdentity();  // the copy already holds device indices
  }
  const bool wide = pso->sizlBitmap.cx == 16;

  // Only a pattern that came in as 1 bit per pixel gets here, since a conversion yields 4 bits.
  // The hatch index counts only in this branch; with other formats the pixels decide.
  if (pso->iBitmapFormat == BMF_1BPP) {
    if (iHatch < HS_DDI_MAX) {
      SetHatch(prb, iHatch, T);
      return TRUE;
    }
    if (wide) {
      for (LONG y = 0; y < 8; ++y) {
        // The brush has room for 8 pixels per row, so both bytes of a 16-pixel row must be equal.
        if (Row(pso, y)[1] != Row(pso, y)[0]) return FALSE;  // does not repeat after 8 pixels
      }
    }
    SetMono1Bpp(prb, pso, T);
    return TRUE;
  }

  // 4 bits per pixel. At most two raw values among the first 8 pixels of
  // each row, and the pattern repeats after 8 pixels: two colours at most.
  ULONG c0 = 0x10, c1 = 0x10;
  // c0 and c1 start at 0x10, which no 4-bit pixel can have, so that value means a slot is still
  // free.
  bool few = true;
  for (LONG y = 0; y < 8 && few; ++y) {
    for (LONG x = 0; x < 8 && few; ++x) {
      const ULONG v = Pixel4(pso, x, y);
      if (v == c0 || v == c1) continue;
      if (c0 == 0x10) {
        c0 = v;
      } else if (c1 == 0x10) {
        c1 = v;
      } else {
        few = false;
      }
    }
  }
  bool repeats = !wide;
  if (wide) {
    repeats = true;
    // Four bytes are 8 pixels: each row's left half must equal its right half.
    for (LONG y = 0; y < 8 && repeats; ++y) repeats = memcmp(Row(pso, y), Row(pso, y) + 4, 4) == 0;
  }
  if (few && repeats) {
    // With a single pixel value both slots get it, and the test for equal colours below makes the
    // brush solid.
    if (c1 == 0x10) c1 = c0;
    if (c1 < c0) {
      const ULONG t = c0;
      c0 = c1;
      c1 = t;
    }
    const ULONG t0 = T(c0), t1 = T(c1);
    ULONG rawBack;
    // The larger device index becomes the background, whatever the order of the pixels. If raw
    // values 2 and 9 translate to 12 and 4, the background is 12, rawBack is 2, and pixels of
    // value 9 get the 1 bits.
    if (t1 < t0) {
      prb->jBkColor = static_cast<BYTE>(t0);
      prb->jFgColor = static_cast<BYTE>(t1);
      rawBack = c0;
    } else {
      prb->jBkColor = static_cast<BYTE>(t1);
      prb->jFgColor = static_cast<BYTE>(t0);
      rawBack = c1;
    }
    if (prb->jBkColor == prb->jFgColor) {
      // Different pixel values may translate to the same colour, and no rows are needed then.
      SetSolid(prb, prb->jBkColor);
      return TRUE;
    }
    for (LONG y = 0; y < 8; ++y) {
      BYTE bits = 0;
      for (LONG x = 0; x < 8; ++x)
        if (Pixel4(pso, x, y) != rawBack) bits = static_cast<BYTE>(bits | (0x80u >> x));
      prb->ajMono[y] = bits;
    }
    prb->iBrushType = RB_TYPE_MONO;
    prb->pjMono = prb->ajMono;
    return TRUE;
  }
  // A wide pattern of two colours also ends here when its halves differ.
  if (wide) return FALSE;  // more than two colours and 16 wide
  const bool table = T.isTable();
  for (LONG y = 0; y < 8; ++y) {
    const BYTE* pj = Row(pso, y);
    for (LONG i = 0; i < 4; ++i) {
      BYTE b = pj[i];
      // Each half of the byte is translated on its own: with 3 mapped to 1 and 10 to 12, 0x3A
      // becomes 0x1C. Without a table the byte goes in as it is.
      if (table) b = static_cast<BYTE>(((T(b >> 4) & 0x0F) << 4) | (T(b & 0x0F) & 0x0F));
      prb->ajPattern[y * 4 + i] = b;
    }
  }
  prb->iBrushType = RB_TYPE_16COLOR;
  return TRUE;
}

}  // namespace

void vRealizeDitherPattern(RBRUSH* prb, ULONG rgb) {
  DITHERVERTEX v[DITHER_MAX_VERTICES];
  const ULONG cv = DitherVertices(rgb, v);
  BYTE px[DITHER_PIXELS];
  DitherPixels(v, cv, px);
  // Only exactly two vertices give a mono brush; any other count, one included, is stored as 4-bit
  // pixels.
  if (cv == 2) {
    const BYTE a = static_cast<BYTE>(v[0].iColor), b = static_cast<BYTE>(v[1].iColor);
    // The larger index is the background, the same order that Realize16 uses for two-colour
    // patterns, and the pixels that differ from it get the 1 bits.
    prb->jBkColor = a > b ? a : b;
    prb->jFgColor = a > b ? b : a;
    for (ULONG y = 0; y < 8; ++y) {
      BYTE bits = 0;
      for (ULONG x = 0; x < 8; ++x)
        if (px[y * 8 + x] != prb->jBkColor) bits = static_cast<BYTE>(bits | (0x80u >> x));
      prb->ajMono[y] = bits;
    }
    prb->iBrushType = RB_TYPE_MONO;
    prb->pjMono = prb->ajMono;
  } else {
    for (ULONG i = 0; i < 32; ++i)
      prb->ajPattern[i] = static_cast<BYTE>((px[2 * i] << 4) | (px[2 * i + 1] & 0x0F));
    prb->iBrushType = RB_TYPE_16COLOR;
  }
  // Must come last, because it reads the kind and the finished pattern bytes.
  SetIdentity(prb);
}

BOOL DrvRealizeBrush(BRUSHOBJ* pbo, SURFOBJ* psoTarget, SURFOBJ* psoPattern, SURFOBJ* /*psoMask*/,
                     XLATEOBJ* pxlo, ULONG iHatch) {
  VXINSTANCE* pvx = psoTarget ? VXInstanceFromPdev(psoTarget->dhpdev) : nullptr;
  if (pvx == nullptr || pbo == nullptr) return FALSE;
  // The engine provides the memory for the brush, so the failure returns below free nothing.
  auto* prb = static_cast<RBRUSH*>(BRUSHOBJ_pvAllocRbrush(pbo, RBRUSH_ALLOC_SIZE));
  if (prb == nullptr) {
    VXTrace(pvx, TT_ERROR, "DrvRealizeBrush: BRUSHOBJ_pvAllocRbrush failed");
    return FALSE;
  }
  // Starting from zero matters for solid brushes, whose crc1 and crc2 are not set anywhere else.
  memset(prb, 0, sizeof *prb);
  prb->pjMono = nullptr;
  // Every capability other than Color_Cap_256 takes the 16-colour path.
  const BOOL ok = pvx->vColorCaps == Color_Cap_256 ? Realize256(pvx, prb, psoPattern, pxlo, iHatch)
                                                   : Realize16(pvx, prb, psoPattern, pxlo, iHatch);
  if (!ok) return FALSE;
  // Done once the pattern is complete; a failed realization returns before it and gets no
  // identity.
  SetIdentity(prb);
  return TRUE;
}
