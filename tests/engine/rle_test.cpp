// Run-length coded bitmaps: every code of both encodings, malformed streams.
#include <engine/engine.h>
#include <gtest/gtest.h>

#include <vector>

#include "internal.h"

using namespace vx::eng;

namespace {

// px holds one colour per pixel and def one byte per pixel, both row by row from the top whichever
// way the stream runs. def is 1 where the stream wrote a pixel and 0 where it skipped one.
struct Decoded {
  bool ok;
  std::vector<ULONG> px;
  std::vector<uint8_t> def;
};

// A malformed stream must still yield a bitmap here: the refusal is expected from DecodeRle, and
// ok carries it to the test.
Decoded Decode(LONG cx, LONG cy, ULONG fmt, const std::vector<BYTE>& data, bool topDown = false) {
  Bitmap b = Bitmap::FromRle(cx, cy, fmt, data, topDown);
  EXPECT_TRUE(b);
  Decoded d;
  d.ok = vx::eng::detail::DecodeRle(b.so(), d.px, d.def);
  return d;
}

TEST(Rle, Rle8EveryCodeBottomUp) {
  const std::vector<BYTE> s = {
      0x03, 0x05,                          // bottom row: 5 5 5
      0x00, 0x00,                          // end of line
      0x00, 0x03, 0x01, 0x02, 0x03, 0x00,  // middle row: absolute 1 2 3, padded
      0x00, 0x00,                          // end of line
      0x00, 0x02, 0x02, 0x00,              // delta: skip two pixels of the top row
      0x01, 0x09,                          // top row, x 2: 9
      0x00, 0x01,                          // end of bitmap
  };
  Decoded d = Decode(4, 3, BMF_8RLE, s);
  ASSERT_TRUE(d.ok);
  // The first coded row is the bottom one, so its 5 5 5 lands at indices 8 to 10, while the 9
  // coded last lands at index 2.
  EXPECT_EQ(d.px, (std::vector<ULONG>{0, 0, 9, 0, 1, 2, 3, 0, 5, 5, 5, 0}));
  EXPECT_EQ(Bitmap::FromRle(4, 3, BMF_8RLE, s).pixels(), d.px);
  // px alone cannot tell a coded 0 from a skipped pixel. def can: the two pixels jumped by the
  // delta and the unwritten row ends read 0.
  EXPECT_EQ(d.def, (std::vector<uint8_t>{0, 0, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0}));
}

TEST(Rle, Rle4NibblesTopDownAndDelta) {
  const std::vector<BYTE> s = {
      0x02, 0xAB,                          // row 0: A B
      0x00, 0x02, 0x01, 0x01,              // delta right 1, down 1: to (3, 1)
      0x00, 0x03, 0x12, 0x30,              // absolute 1 2 3 (two bytes, already even)
      0x00, 0x00,                          // end of line
      0x00, 0x05, 0x45, 0x67, 0x80, 0x00,  // row 2: absolute 4 5 6 7 8, padded
      0x00, 0x01,
  };
  // The run ends at (2, 0), the delta moves to (3, 1), and 1 2 3 fill indices 9 to 11. Five
  // nibbles take three bytes, hence the pad byte in row 2.
  Decoded d = Decode(6, 3, BMF_4RLE, s, true);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.px, (std::vector<ULONG>{0xA, 0xB, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0}));
  EXPECT_EQ(d.def, (std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
}

// Limits count from the current position: in the rle4 run case 3 + 2 pixels overrun the width of
// 4, though each run alone would fit. The cases that leave the bitmap still end in 00 01, so a
// missing end code is not what fails them.
TEST(Rle, MalformedStreamsAreRefused) {
  struct Case {
    const char* what;
    ULONG fmt;
    std::vector<BYTE> s;
  };
  // All on a 4 x 2 bitmap.
  const Case cases[] = {
      {"run past the right edge", BMF_8RLE, {0x05, 0x01, 0x00, 0x01}},
      {"rle4 run past the right edge", BMF_4RLE, {0x03, 0x11, 0x02, 0x11, 0x00, 0x01}},
      {"run below the last line", BMF_8RLE, {0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x01}},
      {"absolute past the right edge", BMF_8RLE, {0x02, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00, 0x00, 0x01}},
      {"absolute cut short", BMF_8RLE, {0x00, 0x04, 0x01, 0x02}},
      {"rle4 absolute cut short", BMF_4RLE, {0x00, 0x04, 0x12}},
      {"delta cut short", BMF_8RLE, {0x00, 0x02, 0x01}},
      {"delta past the right edge", BMF_8RLE, {0x00, 0x02, 0x05, 0x00, 0x00, 0x01}},
      {"delta past the bottom", BMF_8RLE, {0x00, 0x02, 0x00, 0x05, 0x00, 0x01}},
      {"no end of bitmap", BMF_8RLE, {0x02, 0x01}},
      {"odd trailing byte", BMF_8RLE, {0x02, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoded d = Decode(4, 2, c.fmt, c.s);
    EXPECT_FALSE(d.ok);
    // px must come back empty even where pixels were coded before the fault, as two were in "no
    // end of bitmap".
    EXPECT_TRUE(d.px.empty());
  }
}

TEST(Rle, SurfacesAndBadInput) {
  // A code stream over caller memory: lWidth is its length.
  BYTE data[] = {0x02, 0x07, 0x00, 0x01};
  HBITMAP h = EngCreateBitmap(SIZEL{2, 1}, sizeof(data), BMF_8RLE, 0, data);
  ASSERT_NE(h, nullptr);
  SURFOBJ* so = EngLockSurface(reinterpret_cast<HSURF>(h));
  EXPECT_EQ(so->iBitmapFormat, BMF_8RLE);
  EXPECT_EQ(so->cjBits, sizeof(data));
  EXPECT_TRUE(vx::eng::detail::IsRle(so));
  EXPECT_EQ(vx::eng::detail::BitsPerPixel(BMF_8RLE), 0u);
  EXPECT_EQ(vx::eng::detail::GetPixel(so, 0, 0), 0u);  // no raw access to coded pixels
  std::vector<ULONG> px;
  std::vector<uint8_t> def;
  EXPECT_TRUE(vx::eng::detail::DecodeRle(so, px, def));
  EXPECT_EQ(px, (std::vector<ULONG>{7, 7}));
  EngUnlockSurface(so);
  EngDeleteSurface(reinterpret_cast<HSURF>(h));

  Bitmap plain = Bitmap::Create(2, 2, BMF_8BPP);
  EXPECT_FALSE(vx::eng::detail::DecodeRle(plain.so(), px, def));
  EXPECT_FALSE(vx::eng::detail::DecodeRle(nullptr, px, def));
  // FromRle itself turns down a format without run codes and an empty stream, so neither gets as
  // far as DecodeRle.
  EXPECT_FALSE(Bitmap::FromRle(2, 2, BMF_8BPP, data));
  EXPECT_FALSE(Bitmap::FromRle(2, 2, BMF_8RLE, {}));
}

}  // namespace
