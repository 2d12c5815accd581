// Source handling of EngBitBlt and EngCopyBits: format conversion and translation, bottom-up
// bitmaps, sub-byte offsets, clipping, overlapping copies on one bitmap, run-length sources,
// and bad input. Expected pixels are computed here one at a time from the operands.
#include "raster_util.h"

#include <engine/engine.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vx::eng {
namespace {

using test::Bpp;
using test::Lcg;
using test::Mask;
using test::Random;

// Reads the bitmap row by row from the top, so pixel (x, y) is at y * width + x whatever the order
// of its scan lines. Expect relies on this layout for both of its snapshots.
std::vector<ULONG> Pixels(const Bitmap& b) {
  std::vector<ULONG> v;
  for (LONG y = 0; y < b.height(); ++y)
    for (LONG x = 0; x < b.width(); ++x) v.push_back(b.get(x, y));
  return v;
}

// Works out a ROP one bit at a time: the source bit and the target bit form an index from 0 to 3
// into the four low bits of rop. For rop 6 (binary 0110), source 1 and target 0 give index 2,
// whose bit is 1, while 1 and 1 give index 3, whose bit is 0: an exclusive or.
ULONG Rop3(ULONG rop, ULONG s, ULONG d, ULONG bpp) {
  ULONG r = 0;
  for (ULONG b = 0; b < bpp; ++b) {
    const ULONG i = (((s >> b) & 1) << 1) | ((d >> b) & 1);
    r |= ((rop >> i) & 1) << b;
  }
  return r;
}

// Expected target after a source ROP (no pattern) from a snapshot of source and target.
// inClip says which target pixels the clip lets through.
std::vector<ULONG> Expect(const std::vector<ULONG>& before, LONG w, LONG h, ULONG dstFmt,
                          const std::vector<ULONG>& src, LONG sw, LONG sh, const RECTL& rc,
                          POINTL pt, ULONG rop, XLATEOBJ* pxlo,
                          const std::function<bool(LONG, LONG)>& inClip) {
  // Starting from the snapshot means that a pixel skipped below keeps its old value. The loop also
  // reads before, never out, so the answer for overlapping copies does not depend on the order of
  // the pixels.
  std::vector<ULONG> out = before;
  const ULONG bpp = Bpp(dstFmt);
  for (LONG y = 0; y < h; ++y) {
    for (LONG x = 0; x < w; ++x) {
      if (x < rc.left || x >= rc.right || y < rc.top || y >= rc.bottom || !inClip(x, y)) continue;
      // The sum is taken in 64 bits because a source point near the limits of LONG plus an offset
      // would not fit in 32.
      const int64_t sx = int64_t{pt.x} + x - rc.left, sy = int64_t{pt.y} + y - rc.top;
      // Target pixels whose source pixel lies outside the source stay as they were; they are not
      // filled with zero.
      if (sx < 0 || sy < 0 || sx >= sw || sy >= sh) continue;
      ULONG s = src[sy * sw + sx];
      // The translation comes before the ROP, and the mask drops bits that the target format
      // cannot hold.
      s = (pxlo ? XLATEOBJ_iXlate(pxlo, s) : s) & Mask(bpp);
      // The low four bits are enough because a ROP without a pattern has two equal halves, as in
      // 0xCC or 0x66.
      out[y * w + x] = Rop3(rop & 0x0F, s, before[y * w + x], bpp);
    }
  }
  return out;
}

bool All(LONG, LONG) { return true; }

// Converts between formats with and without a translation, top-down and bottom-up, through
// EngCopyBits, EngBitBlt SRCCOPY, and a ROP on the translated source.
TEST(RasterCopy, FormatConversions) {
  // kNone passes a null translation, kIdentity an object that changes nothing, kTable random
  // entries, and kBetween the engine's own mapping between the default colours of two formats.
  enum Kind { kNone, kIdentity, kTable, kBetween };
  struct Case {
    ULONG src, dst;
    Kind kind;
  };
  const Case cases[] = {
      {BMF_1BPP, BMF_8BPP, kTable},    {BMF_1BPP, BMF_4BPP, kTable},    {BMF_1BPP, BMF_24BPP, kTable},
      {BMF_4BPP, BMF_1BPP, kTable},    {BMF_4BPP, BMF_8BPP, kNone},     {BMF_8BPP, BMF_4BPP, kTable},
      {BMF_8BPP, BMF_8BPP, kTable},    {BMF_4BPP, BMF_4BPP, kTable},    {BMF_8BPP, BMF_16BPP, kBetween},
      {BMF_16BPP, BMF_24BPP, kBetween}, {BMF_24BPP, BMF_8BPP, kBetween}, {BMF_32BPP, BMF_1BPP, kBetween},
      {BMF_24BPP, BMF_32BPP, kNone},   {BMF_16BPP, BMF_16BPP, kIdentity}, {BMF_1BPP, BMF_1BPP, kNone},
  };
  const LONG w = 37, h = 5;
  const RECTL rc{3, 1, 34, 5};
  // Target column 3 reads source column 4, so the two sides never share a bit phase, and row 1
  // reads row 0. The last column read is 34, still inside the width of 37.
  POINTL pt{4, 0};
  for (const Case& c : cases) {
    Xlate x;
    if (c.kind == kIdentity) x = Xlate::Identity();
    if (c.kind == kBetween) x = Xlate::Between(c.src, nullptr, c.dst, nullptr);
    if (c.kind == kTable) {
      // One entry for each value a source pixel can have, 16 for 4 bpp, filled from a fixed seed
      // so that a failure repeats.
      std::vector<ULONG> t(size_t{1} << Bpp(c.src));
      Lcg r{77};
      for (ULONG& v : t) v = r.next() & Mask(Bpp(c.dst));
      x = Xlate::Table(t);
    }
    XLATEOBJ* pxlo = c.kind == kNone ? nullptr : x.get();
    // Bit 0 of layout picks the row order of the source and bit 1 that of the target, so 0 to 3
    // cover all four combinations.
    for (int layout = 0; layout < 4; ++layout) {
      const std::string what = "src " + std::to_string(c.src) + " dst " + std::to_string(c.dst) +
                               " layout " + std::to_string(layout);
      Bitmap src = Random(w, h, c.src, 11, (layout & 1) == 0);
      // The 0 in this list is no ROP but a marker for the EngCopyBits call; the expected pixels
      // for it are computed with 0xCC.
      for (ULONG rop : {0xCCCCu, 0x6666u, 0x0u}) {
        Bitmap dst = Random(w, h, c.dst, 12, (layout & 2) == 0);
        const auto want = Expect(Pixels(dst), w, h, c.dst, Pixels(src), w, h, rc, pt,
                                 rop == 0 ? 0xCC : rop, pxlo, All);
        // The call takes a pointer to a rectangle it could change, so every call gets a fresh
        // copy.
        RECTL r = rc;
        if (rop == 0) {
          ASSERT_TRUE(EngCopyBits(dst.so(), src.so(), nullptr, pxlo, &r, &pt)) << what;
        } else {
          ASSERT_TRUE(EngBitBlt(dst.so(), src.so(), nullptr, nullptr, pxlo, &r, &pt, nullptr,
                                nullptr, nullptr, rop))
              << what;
        }
        ASSERT_EQ(Pixels(dst), want) << what << " rop " << rop;
      }
    }
  }
}

// Same-format copies of 1 and 4 bpp rows at every bit phase of source and target, with
// widths that end inside, on and across byte boundaries.
TEST(RasterCopy, SubBytePhases) {
  for (ULONG fmt : {BMF_1BPP, BMF_4BPP}) {
    // Pixels per byte, which is also the number of distinct phases: 8 at 1 bpp and 2 at 4 bpp.
    const LONG perByte = 8 / static_cast<LONG>(Bpp(fmt));
    Bitmap src = Random(100, 2, fmt, 21);
    for (LONG sx = 0; sx < perByte; ++sx) {
      for (LONG dx = 0; dx < perByte; ++dx) {
        for (LONG cx : {1, 2, 3, 7, 9, 17, 70}) {
          Bitmap dst = Random(100, 2, fmt, 22);
          // Shifting by whole bytes, 8 and 16 pixels, keeps the phases dx and sx while leaving
          // pixels on the left that must not change. The widest case ends at 85 in the target and
          // 93 in the source, both within 100.
          const RECTL rc{dx + 8, 0, dx + 8 + cx, 2};
          POINTL pt{sx + 16, 0};
          const auto want = Expect(Pixels(dst), 100, 2, fmt, Pixels(src), 100, 2, rc, pt, 0xCC,
                                   nullptr, All);
          RECTL r = rc;
          ASSERT_TRUE(EngCopyBits(dst.so(), src.so(), nullptr, nullptr, &r, &pt));
          ASSERT_EQ(Pixels(dst), want) << "fmt " << fmt << " sx " << sx << " dx " << dx << " cx " << cx;
        }
      }
    }
  }
}

// Clip objects, a target rectangle hanging over every edge of the target and a source point
// whose rectangle leaves the source: only pixels inside all of them change.
TEST(RasterCopy, ClippedBlits) {
  // The rectangles do not overlap, and they leave gaps between them. The last one reaches past the
  // left and bottom edges of the 32 x 8 target.
  const std::vector<RECTL> region{{2, 1, 10, 4}, {12, 1, 20, 4}, {4, 5, 30, 7}, {-3, 7, 3, 20}};
  Clip clips[] = {Clip::Trivial(), Clip::Rect({5, 2, 25, 6}), Clip::Region(region)};
  // A second, plain model of the three clips, indexed in the same order as the clips array; the
  // two must be changed together.
  auto inside = [&](int i, LONG x, LONG y) {
    if (i == 0) return true;
    // Both arms yield a temporary vector, which lives as long as the reference bound to it.
    const auto& rs = i == 1 ? std::vector<RECTL>{{5, 2, 25, 6}} : region;
    for (const RECTL& r : rs)
      if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
    return false;
  };
  struct Geometry {
    RECTL rc;
    POINTL pt;
  };
  // The second case overhangs all four edges of the target, and its source runs out first: column
  // 0 reads source column 5, so column 16 is the last to change. In the third, the source starts
  // at -4, so columns 6 to 9 stay as they were.
  const Geometry geos[] = {{{1, 0, 26, 8}, {0, 0}}, {{-5, -3, 40, 12}, {0, 0}}, {{6, 2, 31, 8}, {-4, 3}}};
  for (ULONG fmt : {BMF_4BPP, BMF_8BPP}) {
    Bitmap src = Random(22, 9, fmt, 31);
    for (int i = 0; i < 3; ++i) {
      for (const Geometry& g : geos) {
        Bitmap dst = Random(32, 8, fmt, 32);
        // An exclusive or also shows a pixel drawn twice, since the second pass restores the old
        // value; a plain copy would hide that.
        const auto want = Expect(Pixels(dst), 32, 8, fmt, Pixels(src), 22, 9, g.rc, g.pt, 0x66,
                                 nullptr, [&](LONG x, LONG y) { return inside(i, x, y); });
        RECTL r = g.rc;
        POINTL pt = g.pt;
        ASSERT_TRUE(EngBitBlt(dst.so(), src.so(), nullptr, clips[i].get(), nullptr, &r, &pt,
                              nullptr, nullptr, nullptr, 0x6666));
        ASSERT_EQ(Pixels(dst), want) << "fmt " << fmt << " clip " << i << " left " << g.rc.left;
      }
    }
  }
}

// A copy within one bitmap reads the whole source before writing, in every direction, with
// one rectangle and with a clip of several.
TEST(RasterCopy, OverlappingCopies) {
  // Both diagonals, both axes and a shift of a single pixel: each needs its own order of rows and
  // columns if the source is not to be overwritten before it is read.
  const POINTL shifts[] = {{3, 2}, {-3, 2}, {3, -2}, {-3, -2}, {5, 0}, {-5, 0}, {0, 4}, {0, -4}, {1, 1}};
  // A full-width band above row 14, then two columns with a gap at 18 to 21. Drawing one rectangle
  // can destroy source pixels that another still needs. Pixels in the gap are not written but are
  // still read as source.
  const std::vector<RECTL> region{{0, 0, 40, 14}, {0, 14, 18, 30}, {22, 14, 40, 30}};
  Clip clips[] = {Clip::Trivial(), Clip::Region(region)};
  for (ULONG fmt : {BMF_4BPP, BMF_8BPP, BMF_24BPP}) {
    for (int c = 0; c < 2; ++c) {
      for (const POINTL& d : shifts) {
        for (ULONG rop : {0xCCCCu, 0x6666u}) {
          Bitmap bm = Random(40, 30, fmt, 41);
          const auto orig = Pixels(bm);
          const RECTL rc{10, 10, 30, 22};
          // Subtracting the shift makes the picture move by d: for {3, 2} the source starts at (7,
          // 8) and lands at (10, 10). Every shifted source stays inside the 40 x 30 bitmap.
          POINTL pt{rc.left - d.x, rc.top - d.y};
          // The same snapshot serves as old target and as source, which is what reading the whole
          // source before writing means.
          const auto want = Expect(orig, 40, 30, fmt, orig, 40, 30, rc, pt, rop, nullptr,
                                   [&](LONG x, LONG y) {
                                     if (c == 0) return true;
                                     for (const RECTL& r : region)
                                       if (x >= r.left && x < r.right && y >= r.top && y < r.bottom) return true;
                                     return false;
                                   });
          RECTL r = rc;
          ASSERT_TRUE(EngBitBlt(bm.so(), bm.so(), nullptr, clips[c].get(), nullptr, &r, &pt, nullptr,
                                nullptr, nullptr, rop));
          ASSERT_EQ(Pixels(bm), want)
              << "fmt " << fmt << " clip " << c << " shift " << d.x << "," << d.y << " rop " << rop;
        }
      }
    }
  }
}

// Run-length sources: pixels the code stream skips (delta, end of line, end of bitmap) keep
// the target's value; the others are translated, also under a ROP other than a copy.
TEST(RasterCopy, RunLengthSource) {
  // Bottom-up RLE8, 6 x 3: bottom row 5 5 5 7 8 9; middle row 4 4 - - 6 6; top row skipped.
  const BYTE code[] = {3, 5, 0, 3, 7, 8, 9, 0, 0, 0,  // run, absolute (padded), end of line
                       2, 4, 0, 2, 2, 0, 2, 6, 0, 0,  // run, delta right 2, run, end of line
                       0, 1};                          // end of bitmap
  Bitmap rle = Bitmap::FromRle(6, 3, BMF_8RLE, code);
  ASSERT_TRUE(rle);
  std::vector<ULONG> table(256);
  // Adding 100 makes a missed translation visible, since 5 must arrive as 105. The mask wraps
  // entries from 156 upward back to 0.
  for (ULONG i = 0; i < 256; ++i) table[i] = (i + 100) & 0xFF;
  Xlate x = Xlate::Table(table);
  // None of the values in the code stream translates to 0xEE, so it can stand for a skipped pixel
  // in the table below.
  const ULONG U = 0xEE;  // untouched
  // Listed from the top row down and already translated, whereas the code stream begins with the
  // bottom row; its first run is therefore in the last entry here.
  const std::vector<ULONG> rows[3] = {{U, U, U, U, U, U}, {104, 104, U, U, 106, 106},
                                      {105, 105, 105, 107, 108, 109}};
  for (ULONG rop : {0xCCCCu, 0x6666u}) {
    Bitmap dst = Bitmap::Create(9, 4, BMF_8BPP);
    dst.fill(U);
    // The 6 x 3 picture lands at (2, 1) in a 9 x 4 target, which leaves a border that must keep
    // the fill value.
    RECTL rc{2, 1, 8, 4};
    POINTL pt{0, 0};
    const BOOL ok = rop == 0xCCCC ? EngCopyBits(dst.so(), rle.so(), nullptr, x.get(), &rc, &pt)
                                  : EngBitBlt(dst.so(), rle.so(), nullptr, nullptr, x.get(), &rc, &pt,
                                              nullptr, nullptr, nullptr, rop);
    ASSERT_TRUE(ok);
    for (LONG y = 0; y < 4; ++y) {
      for (LONG xx = 0; xx < 9; ++xx) {
        ULONG want = U;
        if (y >= 1 && xx >= 2 && xx < 8) {
          const ULONG s = rows[y - 1][xx - 2];
          // A skipped pixel keeps the fill under either ROP. A drawn one is s for the copy and s ^
          // U for 0x6666, for example 105 ^ 238 = 135.
          want = (rop == 0xCCCC || s == U) ? s : (s ^ U);
        }
        EXPECT_EQ(dst.get(xx, y), want) << "rop " << rop << " at " << xx << "," << y;
      }
    }
  }
}

// Bad input fails or does nothing, and a call that draws gives the target a new iUniq.
TEST(RasterCopy, BadInputAndUniq) {
  Bitmap dst = Random(20, 10, BMF_8BPP, 51);
  Bitmap src = Random(20, 10, BMF_8BPP, 52);
  Bitmap mask8 = Random(20, 10, BMF_8BPP, 53);
  Bitmap mask1 = Random(20, 10, BMF_1BPP, 54);
  // Only an end of bitmap code: a well-formed stream that draws nothing, used here as a target the
  // engine must refuse.
  const BYTE code[] = {0, 1};
  Bitmap rle = Bitmap::FromRle(4, 4, BMF_8RLE, code);
  Brush brush = Brush::Solid(3);
  BYTE small[64] = {};
  SURFOBJ narrow{};  // scan lines shorter than the width
  narrow.sizlBitmap = {20, 3};
  narrow.pvScan0 = narrow.pvBits = small;
  // 20 pixels at 8 bpp need at least 20 bytes a line, so a step of 8 contradicts the size.
  narrow.lDelta = 8;
  narrow.iBitmapFormat = BMF_8BPP;
  RECTL rc{2, 2, 8, 8};
  POINTL pt{1, 1};

  // Each row has the result expected from the call and the rectangle to pass. Whether the result
  // is FALSE or TRUE, no row may draw anything.
  struct Case {
    const char* name;
    BOOL want;
    std::function<BOOL(RECTL*)> call;
    RECTL rect;
  };
  SURFOBJ* d = dst.so();
  SURFOBJ* s = src.so();
  // 0xCCAA has different operations in its two bytes, so a mask must choose between them, and
  // those rows each withhold part of a usable mask. The rows that return TRUE are valid calls with
  // nothing to draw: an empty area, a source out of reach, or 0xAAAA, which keeps the target.
  const Case cases[] = {
      {"null target", FALSE, [&](RECTL* r) { return EngBitBlt(nullptr, s, nullptr, nullptr, nullptr, r, &pt, nullptr, nullptr, nullptr, 0xCCCC); }, rc},
      {"rle target", FALSE, [&](RECTL* r) { return EngBitBlt(rle.so(), s, nullptr, nullptr, nullptr, r, &pt, nullptr, nullptr, nullptr, 0xCCCC); }, rc},
      {"narrow target", FALSE, [&](RECTL* r) { return EngBitBlt(&narrow, nullptr, nullptr, nullptr, nullptr, r, nullptr, nullptr, nullptr, nullptr, 0); }, rc},
      {"null rect", FALSE, [&](RECTL*) { return EngBitBlt(d, s, nullptr, nullptr, nullptr, nullptr, &pt, nullptr, nullptr, nullptr, 0xCCCC); }, rc},
      {"no source", FALSE, [&](RECTL* r) { return EngBitBlt(d, nullptr, nullptr, nullptr, nullptr, r, &pt, nullptr, nullptr, nullptr, 0xCCCC); }, rc},
      {"no source point", FALSE, [&](RECTL* r) { return EngBitBlt(d, s, nullptr, nullptr, nullptr, r, nullptr, nullptr, nullptr, nullptr, 0x6666); }, rc},
      {"no brush", FALSE, [&](RECTL* r) { return EngBitBlt(d, nullptr, nullptr, nullptr, nullptr, r, nullptr, nullptr, nullptr, nullptr, 0xF0F0); }, rc},
      {"rop4 without mask", FALSE, [&](RECTL* r) { return EngBitBlt(d, s, nullptr, nullptr, nullptr, r, &pt, &pt, nullptr, nullptr, 0xCCAA); }, rc},
      {"8 bpp mask", FALSE, [&](RECTL* r) { return EngBitBlt(d, s, mask8.so(), nullptr, nullptr, r, &pt, &pt, nullptr, nullptr, 0xCCAA); }, rc},
      {"rop4 without mask point", FALSE, [&](RECTL* r) { return EngBitBlt(d, s, mask1.so(), nullptr, nullptr, r, &pt, nullptr, nullptr, nullptr, 0xCCAA); }, rc},
      {"copy without source", FALSE, [&](RECTL* r) { return EngCopyBits(d, nullptr, nullptr, nullptr, r, &pt); }, rc},
      {"empty rect", TRUE, [&](RECTL* r) { return EngCopyBits(d, s, nullptr, nullptr, r, &pt); }, {5, 5, 5, 9}},
      {"inverted rect", TRUE, [&](RECTL* r) { return EngCopyBits(d, s, nullptr, nullptr, r, &pt); }, {9, 9, 2, 2}},
      {"rect outside", TRUE, [&](RECTL* r) { return EngCopyBits(d, s, nullptr, nullptr, r, &pt); }, {100, 0, 200, 10}},
      {"source far away", TRUE, [&](RECTL* r) { POINTL p{1000, 1000}; return EngCopyBits(d, s, nullptr, nullptr, r, &p); }, rc},
      {"source at the limit", TRUE, [&](RECTL* r) { POINTL p{-0x7FFFFFFF, 0x7FFFFFFF}; return EngCopyBits(d, s, nullptr, nullptr, r, &p); }, rc},
      {"no-op rop", TRUE, [&](RECTL* r) { return EngBitBlt(d, nullptr, nullptr, nullptr, nullptr, r, nullptr, nullptr, nullptr, nullptr, 0xAAAA); }, rc},
      {"malformed rle source", FALSE, [&](RECTL* r) {
         // A run length without the colour byte that should follow. The row accepts a refusal at
         // either stage, when the bitmap is created or when it is copied.
         const BYTE bad[] = {5};
         Bitmap b = Bitmap::FromRle(4, 4, BMF_8RLE, bad);
         return b ? EngCopyBits(d, b.so(), nullptr, nullptr, r, &pt) : FALSE; }, rc},
  };
  for (const Case& c : cases) {
    const auto before = Pixels(dst);
    // iUniq tells others that the pixels changed, so a call that fails or draws nothing must leave
    // it alone.
    const ULONG uniq = dst.so()->iUniq;
    RECTL r = c.rect;
    EXPECT_EQ(c.call(&r), c.want) << c.name;
    EXPECT_EQ(Pixels(dst), before) << c.name;
    EXPECT_EQ(dst.so()->iUniq, uniq) << c.name;
  }

  // A rectangle far beyond every edge fills exactly the bitmap.
  const ULONG uniq = dst.so()->iUniq;
  // The lowest LONG is written as a subtraction because its positive counterpart does not fit the
  // type. The width of this rectangle does not fit in 32 bits either, so it has to be clipped
  // before any size is computed from it.
  RECTL huge{-0x7FFFFFFF - 1, -0x7FFFFFFF - 1, 0x7FFFFFFF, 0x7FFFFFFF};
  ASSERT_TRUE(EngBitBlt(d, nullptr, nullptr, nullptr, nullptr, &huge, nullptr, nullptr,
                        brush.get(), nullptr, 0xF0F0));
  for (ULONG v : Pixels(dst)) ASSERT_EQ(v, 3u);
  EXPECT_NE(dst.so()->iUniq, uniq);
}

}  // namespace
}  // namespace vx::eng
