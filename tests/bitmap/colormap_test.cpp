/*
 * Checks the narrowing of 8-bpp bitmaps on the default palette to 4 bpp, and the code that tells
 * how a bitmap's colour table relates to the last one. The conversion tests lay a descriptor over
 * a small pixel array, convert into a separate buffer and compare both the packed bytes and the
 * rewritten descriptor. The colour-map tests pass tables to one instance in sequence, because the
 * answer depends on the last map kept in its state. An aborted command puts that state back, and
 * the connection resets zero it.
 */
#include "../diagnostics.h"
#include <vxcache/crc32.h>

#include <array>
#include <cstring>

#include "bitmap_fixture.h"

namespace {

using bmptest::BitmapInstance;
using bmptest::Bytes;

// An 8-bpp descriptor of w x h pixels at rows of stride bytes.
DSBITMAP Desc8(BYTE* p, ULONG w, ULONG h, LONG stride) {
  DSBITMAP d{};
  d.ulBPP = BMF_DS_8BPP;
  // Width and height are stored less one, while the line sizes count real pixels: w = 3 gives
  // width 2 and, rounded up to a multiple of four, ddblinesize 4.
  d.width = w - 1;
  d.height = h - 1;
  d.diblinesize = w;
  d.ddblinesize = (w + 3) & ~3u;
  d.firstmask = 0xFF;
  d.lastmask = 0xFF;
  d.pfirstByte = p;
  d.lDelta = stride;
  return d;
}

DSBITMAP Desc4(ULONG count, ULONG* vector) {
  DSBITMAP d{};
  d.ulBPP = BMF_DS_4BPP;
  d.PaletteCount = count;
  d.pulXlatVector = vector;
  return d;
}

TEST(Palette256To16, InvertsTheDefaultMap) {
  int convertible = 0;
  for (ULONG pos = 0; pos < 256; ++pos) {
    if (Palette256To16[pos] == PALETTE_NOT_CONVERTIBLE) continue;
    ++convertible;
    // Going back through the 16-entry map must return the position started from. With the count of
    // 16 below, this shows that each entry is reached by exactly one position.
    EXPECT_EQ(DefaultColorMap16[Palette256To16[pos]], pos);
  }
  EXPECT_EQ(convertible, 16);
  for (ULONG pos : {8u, 9u, 246u, 247u}) EXPECT_EQ(Palette256To16[pos], PALETTE_NOT_CONVERTIBLE);
  EXPECT_EQ(Palette256To16[7], 8);
  EXPECT_EQ(Palette256To16[248], 7);
}

TEST(Convert256to16, OddWidthRowsBecomePackedNibbles) {
  BitmapInstance b;
  // 3 x 2 pixels in rows of 8 bytes, garbage beyond each row.
  BYTE src[16] = {248, 7, 255, 9, 9, 9, 9, 9, 0, 1, 6, 9, 9, 9, 9, 9};
  DSBITMAP d = Desc8(src, 3, 2, 8);
  Bytes out(4, 0xEE);
  ULONG crc = 0;
  // The first row, 248 7 255, maps to nibbles 7, 8 and F, packed high half first into 78 F0; the
  // spare low nibble is zero, hence lastmask F0 below. The 9s beyond the third column are not
  // convertible, so reading them as pixels would make the call fail.
  ASSERT_TRUE(Convert256to16Crc(b.vx(), &d, &crc, out.data(), 4));
  EXPECT_EQ(out, (Bytes{0x78, 0xF0, 0x01, 0x60}));
  EXPECT_EQ(d.ulBPP, BMF_DS_4BPP);
  EXPECT_EQ(d.diblinesize, 2u);
  EXPECT_EQ(d.ddblinesize, 4u);
  EXPECT_EQ(d.lastmask, 0xF0u);
  EXPECT_EQ(d.firstmask, 0xFFu);
  EXPECT_EQ(d.pfirstByte, out.data());
  EXPECT_EQ(d.lDelta, 2);
  EXPECT_EQ(d.width, 2u);
  EXPECT_EQ(d.height, 1u);
  EXPECT_EQ(crc, VXCrc32(VX_CRC_PRESET, out.data(), 4));
  EXPECT_EQ(crc, BitmapCrc(&d));
}

TEST(Convert256to16, EvenWidthBottomUpAndOneByteRows) {
  BitmapInstance b;
  // Bottom-up source: the top row is the last in memory.
  BYTE src[8] = {250, 251, 252, 253, 0, 1, 2, 3};
  // pfirstByte addresses the top row at src + 4 and the negative lDelta steps back to src, so 0 1
  // 2 3 comes out first.
  DSBITMAP d = Desc8(src + 4, 4, 2, -4);
  Bytes out(4);
  ASSERT_TRUE(Convert256to16(b.vx(), &d, out.data(), 4));
  EXPECT_EQ(out, (Bytes{0x01, 0x23, 0xAB, 0xCD}));
  EXPECT_EQ(d.lastmask, 0xFFu);
  EXPECT_EQ(d.ddblinesize, 4u);

  // One pixel per row: one byte per row, firstmask takes lastmask.
  BYTE one[2] = {254, 5};
  DSBITMAP d1 = Desc8(one, 1, 2, 1);
  ULONG crc = 0;
  ASSERT_TRUE(Convert256to16Crc(b.vx(), &d1, &crc, out.data(), 2));
  EXPECT_EQ(out[0], 0xE0);
  EXPECT_EQ(out[1], 0x50);
  EXPECT_EQ(d1.firstmask, 0xF0u);
  EXPECT_EQ(d1.diblinesize, 1u);
}

TEST(Convert256to16, RefusesOffPalettePixelsAndSmallBuffers) {
  BitmapInstance b;
  for (BYTE bad : {8, 9, 246, 247, 100}) {
    BYTE src[6] = {0, 1, 2, 3, 4, 5};
    src[5] = bad;  // the very last pixel
    DSBITMAP d = Desc8(src, 3, 2, 3);
    // The bad pixel is the last one read, yet the descriptor must stay byte for byte as it was, so
    // that the caller still holds a valid 8-bpp bitmap.
    const DSBITMAP before = d;
    Bytes out(4);
    ULONG crc = 0;
    EXPECT_FALSE(Convert256to16Crc(b.vx(), &d, &crc, out.data(), 4)) << int(bad);
    EXPECT_EQ(std::memcmp(&d, &before, sizeof d), 0) << int(bad);
  }
  BYTE src[6] = {0, 1, 2, 3, 4, 5};
  DSBITMAP d = Desc8(src, 3, 2, 3);
  Bytes out(3);
  EXPECT_FALSE(Convert256to16(b.vx(), &d, out.data(), 3));
  EXPECT_EQ(d.ulBPP, BMF_DS_8BPP);
  EXPECT_TRUE(b.platform().Captured("Convert256to16 FALSE because buffer not big enough"));
  EXPECT_EQ(b.Assertions(), 0u);
}

TEST(ColorMapCode, FollowsTheLastMapAcrossBitmapsAndConnections) {
  BitmapInstance b;
  std::array<ULONG, 16> def{}, other{}, zeros{};
  for (ULONG i = 0; i < 16; ++i) def[i] = DefaultColorMap16[i], other[i] = 100 + i;
  std::array<ULONG, 8> eight = {1, 2, 3, 4, 5, 6, 7, 8};

  struct Step {
    const char* name;
    ULONG count;
    ULONG* vector;
    ULONG code;
  };
  const std::vector<Step> steps = {
      {"16 zeros right after a connection", 16, zeros.data(), COLORMAP_SAME},
      {"default translation", 16, def.data(), COLORMAP_DEFAULT},
      {"new translation", 16, other.data(), COLORMAP_NEW},
      {"same translation again", 16, other.data(), COLORMAP_SAME},
      {"default does not replace the last map", 16, def.data(), COLORMAP_DEFAULT},
      {"still the same", 16, other.data(), COLORMAP_SAME},
      {"no translation: identity", 0, nullptr, COLORMAP_NEW},
      {"no translation again", 0, nullptr, COLORMAP_SAME},
      {"8 entries, then zeros", 8, eight.data(), COLORMAP_NEW},
  };
  // The steps share one instance and rely on their order: each expected code depends on the map
  // left by the steps before it.
  for (const auto& s : steps) {
    const DSBITMAP d = Desc4(s.count, s.vector);
    EXPECT_EQ(BitmapColorMapCode(b.vx(), &d), s.code) << s.name;
  }
  // The eight-entry table is filled up with zeros, which wipes the upper entries of the identity
  // map left by the step before.
  const ULONG want[16] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b.state().LastColorMap, want, sizeof want), 0);

  // A connection returns the memory to 16 zeros.
  VXRunResets(b.vx());
  const DSBITMAP z = Desc4(16, zeros.data());
  EXPECT_EQ(BitmapColorMapCode(b.vx(), &z), COLORMAP_SAME);
  const DSBITMAP none = Desc4(0, nullptr);
  EXPECT_EQ(BitmapColorMapCode(b.vx(), &none), COLORMAP_NEW);
  EXPECT_EQ(b.Assertions(), 0u);
}

TEST(ColorMapCode, FailedCommandRestoresTheLastMap) {
  BitmapInstance b;
  const DSBITMAP none = Desc4(0, nullptr);
  VXCmdBegin(b.vx());
  EXPECT_EQ(BitmapColorMapCode(b.vx(), &none), COLORMAP_NEW);
  VXCmdAbort(b.vx());
  // The client never received the identity map: it must be sent again.
  VXCmdBegin(b.vx());
  EXPECT_EQ(BitmapColorMapCode(b.vx(), &none), COLORMAP_NEW);
  VXCmdCommit(b.vx());
  VXCmdBegin(b.vx());
  EXPECT_EQ(BitmapColorMapCode(b.vx(), &none), COLORMAP_SAME);
  VXCmdCommit(b.vx());
}

TEST(ColorMapCode, CountWithoutVectorIsABrokenInvariant) {
  BitmapInstance b;
  const DSBITMAP d = Desc4(16, nullptr);
  EXPECT_EQ(BitmapColorMapCode(b.vx(), &d), COLORMAP_DEFAULT);
  // Without diagnostics the returned code is the same but no assertion is counted, so the checks
  // below would fail.
  if (!kDiagnostics) return;
  EXPECT_EQ(b.Assertions(), 1u);
  EXPECT_TRUE(b.platform().Captured("pulXlatVector is null"));
}

}  // namespace
