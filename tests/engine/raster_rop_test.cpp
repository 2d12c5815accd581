// Raster operations of EngBitBlt and EngPaint checked pixel by pixel against the bit rule
// of ROP3 / ROP4 / ROP2 codes, evaluated here from the operands read back one pixel at a time.
#include "raster_util.h"

#include <engine/engine.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vx::eng {
namespace {

constexpr ULONG kFormats[] = {BMF_1BPP, BMF_4BPP, BMF_8BPP, BMF_16BPP, BMF_24BPP, BMF_32BPP};

using test::Bpp;
using test::Lcg;
using test::Mask;
using test::Random;

// Result of a ROP3 on pixel values: bit b is rop bit (p_b << 2 | s_b << 1 | d_b).
ULONG Rop3(ULONG rop, ULONG p, ULONG s, ULONG d, ULONG bpp) {
  ULONG r = 0;
  for (ULONG b = 0; b < bpp; ++b) {
    const ULONG i = (((p >> b) & 1) << 2) | (((s >> b) & 1) << 1) | ((d >> b) & 1);
    r |= ((rop >> i) & 1) << b;
  }
  return r;
}

LONG Mod(int64_t a, int64_t m) { return static_cast<LONG>(((a % m) + m) % m); }

// One blit set-up: a target with a rectangle at odd offsets, a source, an 8 x 8 pattern.
struct Scene {
  static constexpr LONG kW = 150, kH = 4;
  ULONG fmt;
  Bitmap dst, src, pat, mask;
  RECTL rc{5, 1, 141, 4};  // odd left, 136 pixels: word loop plus edges in every format
  POINTL ptSrc{0, 0};
  POINTL ptMask{3, 0};
  POINTL org{2, -3};

  explicit Scene(ULONG f, LONG srcX)
      : fmt(f),
        dst(Random(kW, kH, f, 1)),
        src(Random(kW, kH, f, 2)),
        pat(Random(8, 8, f, 3)),
        mask(Random(kW, kH, BMF_1BPP, 4)),
        ptSrc{srcX, 0} {}

  ULONG P(LONG x, LONG y, bool solid, ULONG color) const {
    if (solid) return color;
    return pat.get(Mod(int64_t{x} - org.x, 8), Mod(int64_t{y} - org.y, 8));
  }

  // Checks dst against before under rop4; the pattern is the solid color when solid.
  void Check(const Bitmap& before, ULONG rop4, bool solid, ULONG color,
             const std::string& what) const {
    const ULONG bpp = Bpp(fmt);
    int bad = 0;
    for (LONG y = 0; y < kH; ++y) {
      for (LONG x = 0; x < kW; ++x) {
        const ULONG d = before.get(x, y);
        ULONG want = d;
        if (x >= rc.left && x < rc.right && y >= rc.top && y < rc.bottom) {
          const LONG sx = ptSrc.x + x - rc.left, sy = ptSrc.y + y - rc.top;
          const ULONG m = mask.get(ptMask.x + x - rc.left, ptMask.y + y - rc.top);
          const ULONG rop = m ? (rop4 & 0xFF) : ((rop4 >> 8) & 0xFF);
          want = Rop3(rop, P(x, y, solid, color), src.get(sx, sy), d, bpp);
        }
        if (dst.get(x, y) != want && ++bad <= 3) {
          ADD_FAILURE() << what << " at (" << x << "," << y << "): got " << dst.get(x, y)
                        << " want " << want;
        }
      }
    }
  }
};

Bitmap Copy(const Bitmap& b) {
  Bitmap c = Bitmap::Create(b.width(), b.height(), b.format());
  for (LONG y = 0; y < b.height(); ++y)
    for (LONG x = 0; x < b.width(); ++x) c.set(x, y, b.get(x, y));
  return c;
}

// Every ROP3 on every destination format, twice: a pattern brush with a source at another
// bit phase than the target, and a solid brush with a source at the same phase.
TEST(RasterRop, EveryRop3OnEveryFormat) {
  for (ULONG fmt : kFormats) {
    for (int variant = 0; variant < 2; ++variant) {
      Scene sc(fmt, variant == 0 ? 2 : 5 + 8);
      const ULONG color = 0x9A5C3E71u & Mask(Bpp(fmt));
      Brush brush = variant == 0 ? Brush::Pattern(sc.pat, Xlate::Identity()) : Brush::Solid(color);
      ASSERT_TRUE(brush);
      for (ULONG rop = 0; rop < 256; ++rop) {
        Bitmap before = Copy(sc.dst);
        ASSERT_TRUE(EngBitBlt(sc.dst.so(), sc.src.so(), nullptr, nullptr, nullptr, &sc.rc,
                              &sc.ptSrc, nullptr, brush.get(), &sc.org, rop | (rop << 8)));
        sc.Check(before, rop | (rop << 8), variant == 1, color,
                 "format " + std::to_string(fmt) + " variant " + std::to_string(variant) +
                     " rop " + std::to_string(rop));
        if (HasFailure()) return;
      }
    }
  }
}

// ROP4: the low byte applies where the mask bit is 1, the high byte where it is 0.
TEST(RasterRop, Rop4WithMask) {
  const ULONG rop4s[] = {0xCCAA, 0xAACC, 0x5AF0, 0x66C0, 0x0FFF};
  for (ULONG fmt : {BMF_1BPP, BMF_4BPP, BMF_8BPP, BMF_24BPP}) {
    Scene sc(fmt, 3);
    Brush brush = Brush::Pattern(sc.pat, Xlate::Identity());
    for (ULONG rop4 : rop4s) {
      Bitmap before = Copy(sc.dst);
      ASSERT_TRUE(EngBitBlt(sc.dst.so(), sc.src.so(), sc.mask.so(), nullptr, nullptr, &sc.rc,
                            &sc.ptSrc, &sc.ptMask, brush.get(), &sc.org, rop4));
      sc.Check(before, rop4, false, 0, "format " + std::to_string(fmt) + " rop4 " + std::to_string(rop4));
    }
  }
}

// A brush origin anywhere (negative, beyond the pattern) shifts the pattern the same way.
TEST(RasterRop, BrushOrigins) {
  const POINTL origins[] = {{0, 0}, {3, 5}, {-1, -9}, {100, 7}, {-0x7FFFFFF0, 0x7FFFFFF0}};
  for (ULONG fmt : {BMF_1BPP, BMF_4BPP, BMF_24BPP}) {
    Scene sc(fmt, 0);
    Brush brush = Brush::Pattern(sc.pat, Xlate::Identity());
    for (const POINTL& org : origins) {
      sc.org = org;
      Bitmap before = Copy(sc.dst);
      ASSERT_TRUE(EngBitBlt(sc.dst.so(), nullptr, nullptr, nullptr, nullptr, &sc.rc, nullptr,
                            nullptr, brush.get(), &sc.org, 0xF0F0));
      sc.Check(before, 0xF0F0, false, 0, "origin " + std::to_string(org.x) + "," + std::to_string(org.y));
    }
  }
}

// Solid PATCOPY fills, with colours whose packed bytes repeat (filled a byte at a time) and
// colours whose bytes differ, keep the pixels beside the rectangle in every format.
TEST(RasterRop, SolidFills) {
  const ULONG colors[] = {0, 0x7F7F7F7F, 0x42424242, 0x00424242, 0x12345678, 0x4243};
  for (ULONG fmt : kFormats) {
    Scene sc(fmt, 0);
    for (ULONG c : colors) {
      const ULONG color = c & Mask(Bpp(fmt));
      Brush brush = Brush::Solid(color);
      Bitmap before = Copy(sc.dst);
      ASSERT_TRUE(EngBitBlt(sc.dst.so(), nullptr, nullptr, nullptr, nullptr, &sc.rc, nullptr,
                            nullptr, brush.get(), nullptr, 0xF0F0));
      sc.Check(before, 0xF0F0, true, color, "format " + std::to_string(fmt) + " colour " + std::to_string(color));
    }
  }
}

// The 16 ROP2 mixes of EngPaint: result bit = (mix - 1) bit (p << 1 | d), inside the clip only.
TEST(RasterRop, PaintMixes) {
  for (ULONG fmt : {BMF_4BPP, BMF_8BPP, BMF_32BPP}) {
    const ULONG bpp = Bpp(fmt);
    Bitmap pat = Random(8, 8, fmt, 7);
    Brush brush = Brush::Pattern(pat, Xlate::Identity());
    const RECTL area{3, 2, 37, 9};
    Clip clip = Clip::Rect(area);
    POINTL org{1, 2};
    for (ULONG mix = R2_BLACK; mix <= R2_WHITE; ++mix) {
      Bitmap dst = Random(40, 10, fmt, 8 + mix);
      Bitmap before = Copy(dst);
      ASSERT_TRUE(EngPaint(dst.so(), clip.get(), brush.get(), &org, mix | (mix << 8)));
      for (LONG y = 0; y < 10; ++y) {
        for (LONG x = 0; x < 40; ++x) {
          const ULONG d = before.get(x, y);
          ULONG want = d;
          if (x >= area.left && x < area.right && y >= area.top && y < area.bottom) {
            const ULONG p = pat.get(Mod(x - org.x, 8), Mod(y - org.y, 8));
            want = 0;
            for (ULONG b = 0; b < bpp; ++b) {
              want |= (((mix - 1) >> ((((p >> b) & 1) << 1) | ((d >> b) & 1))) & 1) << b;
            }
          }
          ASSERT_EQ(dst.get(x, y), want) << "format " << fmt << " mix " << mix << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(RasterRop, PaintTrivialClipCoversTheBitmapAndBadMixesFail) {
  Bitmap dst = Random(19, 3, BMF_4BPP, 9);
  Brush brush = Brush::Solid(0x6);
  Clip all = Clip::Trivial();
  ASSERT_TRUE(EngPaint(dst.so(), all.get(), brush.get(), nullptr, R2_COPYPEN));
  for (ULONG v : dst.pixels()) EXPECT_EQ(v, 0x6u);

  Clip rect = Clip::Rect({0, 0, 5, 5});
  EXPECT_FALSE(EngPaint(dst.so(), rect.get(), brush.get(), nullptr, 0));
  EXPECT_FALSE(EngPaint(dst.so(), rect.get(), brush.get(), nullptr, 17));
  EXPECT_FALSE(EngPaint(dst.so(), nullptr, brush.get(), nullptr, R2_COPYPEN));
  EXPECT_FALSE(EngPaint(dst.so(), rect.get(), nullptr, nullptr, R2_COPYPEN));
  EXPECT_FALSE(EngPaint(nullptr, rect.get(), brush.get(), nullptr, R2_COPYPEN));
  // R2_NOT needs no brush.
  EXPECT_TRUE(EngPaint(dst.so(), rect.get(), nullptr, nullptr, R2_NOT));
  EXPECT_EQ(dst.get(0, 0), 0x9u);
  EXPECT_EQ(dst.get(5, 0), 0x6u);
}

}  // namespace
}  // namespace vx::eng
