// The engine's strings and fonts: enumeration in batches, EngTextOut on every
// format, the FreeType font layer and its errors.
#include <engine/engine.h>
#include <engine/text.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace vx::eng {
namespace {

// Each glyph is given by its rows, then the offset of its bitmap from the pen position and its
// advance. So a sits on the baseline and moves the pen 5, while b starts one pixel right, ends a
// row higher and moves it 6.
std::unique_ptr<HandGlyphs> Hand() {
  auto src = std::make_unique<HandGlyphs>(8, 2, false, 6);
  const char* const a[] = {".##.", "#..#", "####", "#..#"};
  const char* const b[] = {"###.", "#.#.", "###.", "#..#", "###."};
  src->Add(u'a', HandGlyphs::FromRows(a, 0, -4, 5));
  src->Add(u'b', HandGlyphs::FromRows(b, 1, -6, 6));
  return src;
}

TEST(StrobjEnum, BatchesRepeatWithTheSameResult) {
  Font font(Hand());
  StringOptions opt;
  opt.enumerate = true;
  opt.batch = 3;
  String s(font, u"abababa", 10, 20, opt);
  ASSERT_EQ(s.get()->pgp, nullptr);
  for (int pass = 0; pass < 2; ++pass) {
    // Rewinds the enumeration, so the second pass starts again at the first glyph.
    STROBJ_vEnumStart(s.get());
    std::vector<ULONG> counts;
    std::vector<LONG> xs;
    BOOL more = TRUE;
    while (more) {
      ULONG c = 0;
      GLYPHPOS* p = nullptr;
      more = STROBJ_bEnum(s.get(), &c, &p);
      // The count is taken before the loop tests more, because the call that returns FALSE still
      // delivers glyphs: here the seventh, alone in its batch.
      counts.push_back(c);
      for (ULONG i = 0; i < c; ++i) xs.push_back(p[i].ptl.x);
    }
    EXPECT_EQ(counts, (std::vector<ULONG>{3, 3, 1})) << pass;
    // The pen starts at 10 and adds 5 after an a and 6 after a b: 10, 15, 21, 26 and so on.
    EXPECT_EQ(xs, (std::vector<LONG>{10, 15, 21, 26, 32, 37, 43})) << pass;
  }
  // A string with its array hands the array over whole.
  String whole(font, u"ab", 0, 10);
  ULONG c = 0;
  GLYPHPOS* p = nullptr;
  EXPECT_FALSE(STROBJ_bEnum(whole.get(), &c, &p));
  EXPECT_EQ(c, 2u);
  EXPECT_EQ(p, whole.get()->pgp);
  // The count covers both passes and the second string, which share this font.
  EXPECT_EQ(font.rendered(), 2u);  // each glyph rasterised once
}

// EngTextOut against a per-pixel model: the opaque rectangle in the opaque
// colour, then glyph bits and extra rectangles under the mix, all in the clip.
TEST(EngTextOut, ExactOnEveryFormat) {
  Font font(Hand());
  const ULONG formats[] = {BMF_1BPP, BMF_4BPP, BMF_8BPP, BMF_16BPP, BMF_24BPP, BMF_32BPP};
  for (const ULONG mix : {R2_COPYPEN, R2_XORPEN}) {
    for (const ULONG fmt : formats) {
      Bitmap bm = Bitmap::Create(40, 24, fmt, fmt != BMF_8BPP);
      const ULONG mask = fmt == BMF_1BPP ? 1 : fmt == BMF_4BPP ? 0xF : fmt == BMF_8BPP ? 0xFF : 0x7FFF;
      // Masking keeps the colours within the pixel depth. At 4 bits they become 0xA, 5 and 3; at 1
      // bit ink and shade are both 1, so glyphs on the opaque rectangle show only under the XOR
      // mix.
      const ULONG paper = 0x2A & mask, ink = 0x15 & mask, shade = 0x33 & mask;
      bm.fill(paper);
      String s(font, u"abba", 3, 12);
      RECTL opaque{2, 4, 30, 16};
      // The all-zero rectangle ends the list.
      RECTL extra[] = {{3, 13, 25, 14}, {0, 0, 0, 0}};
      // Cuts the first a, which starts at x 3, and also the opaque and extra rectangles. It spans
      // the full height, so the model tests x alone.
      const RECTL clipRect{5, 0, 26, 24};
      Clip clip = Clip::Rect(clipRect);
      Brush fore = Brush::Solid(ink), back = Brush::Solid(shade);
      POINTL org{0, 0};
      ASSERT_TRUE(EngTextOut(bm.so(), s.get(), font.get(), clip.get(), extra, &opaque, fore.get(),
                             back.get(), &org, mix | (mix << 8)));
      for (LONG y = 0; y < 24; ++y) {
        for (LONG x = 0; x < 40; ++x) {
          const bool inClip = x >= clipRect.left && x < clipRect.right;
          ULONG v = paper;
          // The opaque rectangle replaces the paper under both mixes; only the text and extra
          // rectangles are combined by XOR.
          if (inClip && x >= opaque.left && x < opaque.right && y >= opaque.top && y < opaque.bottom) v = shade;
          bool on = inClip && y == 13 && x >= 3 && x < 25;
          for (const GLYPHPOS& g : s.positions()) {
            const GLYPHBITS* b = g.pgdf->pgb;
            // Turns the pixel into glyph coordinates: pen position plus bitmap origin is the top
            // left corner. Rows are whole bytes with the leftmost pixel in the high bit.
            const LONG gx = x - g.ptl.x - b->ptlOrigin.x, gy = y - g.ptl.y - b->ptlOrigin.y;
            if (inClip && gx >= 0 && gy >= 0 && gx < b->sizlBitmap.cx && gy < b->sizlBitmap.cy &&
                (GlyphRows(b)[gy * GlyphRowBytes(ULONG(b->sizlBitmap.cx)) + gx / 8] & (0x80 >> (gx % 8))))
              on = true;
          }
          // Applied once per pixel however many shapes cover it. At 4 bits, XOR over the shade
          // gives 3 ^ 5 = 6.
          if (on) v = mix == R2_COPYPEN ? ink : (v ^ ink);
          ASSERT_EQ(bm.get(x, y), v) << "format " << fmt << " mix " << mix << " at " << x << "," << y;
        }
      }
    }
  }
}

TEST(Fonts, FreeTypeFacesSizesAndErrors) {
  std::string error;
  Font mono = Font::Open({"mono", 10, false, false, 96, ""}, &error);
  ASSERT_TRUE(mono) << error;
  Font sans = Font::Open({"sans", 72, true, true, 120, ""}, &error);
  ASSERT_TRUE(sans) << error;
  Font small = Font::Open({"serif", 6, false, true, 96, ""}, &error);
  ASSERT_TRUE(small) << error;
  EXPECT_NE(mono.get()->iUniq, 0u);
  EXPECT_NE(mono.get()->iUniq, sans.get()->iUniq);
  EXPECT_EQ(sans.get()->sizLogResPpi.cy, 120);
  // Fixed pitch: one advance, every glyph a whole cell.
  String m(mono, u"iW ", 0, 20);
  // A nonzero increment marks fixed pitch; the proportional string below must report 0.
  EXPECT_NE(m.get()->ulCharInc, 0u);
  EXPECT_TRUE(m.get()->flAccel & SO_CHAR_INC_EQUAL_BM_BASE);
  String p(sans, u"iW", 0, 100);
  EXPECT_EQ(p.get()->ulCharInc, 0u);
  // Loose bounds, not exact metrics, so the checks don't depend on precise outlines.
  EXPECT_GT(sans.Advance(u'W'), 3 * sans.Advance(u'i') / 2);
  EXPECT_GT(sans.Glyph(u'W')->sizlBitmap.cy, 40);

  struct Bad {
    FontRequest req;
    // Sizes 5 and 73 lie just outside the limits, whose ends 6 and 72 open above. Each request has
    // one bad field, so the message must name that one.
    const char* says;
  } bad[] = {{{"sans", 5, false, false, 96, ""}, "6..72"},
             {{"sans", 73, false, false, 96, ""}, "6..72"},
             {{"cursive", 10, false, false, 96, ""}, "family"},
             {{"sans", 10, false, false, 96, "/nonexistent/fonts"}, "not found"}};
  for (const Bad& b : bad) {
    std::string e;
    EXPECT_FALSE(Font::Open(b.req, &e));
    EXPECT_NE(e.find(b.says), std::string::npos) << e;
  }
}

}  // namespace
}  // namespace vx::eng
