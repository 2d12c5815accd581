// Engine bitmaps: layout in memory, raw pixel packing, iUniq, bad input.
#include <engine/engine.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "internal.h"

using namespace vx::eng;

namespace {

// A row's width and bit depth fix the expected stride, and the test derives byte positions from
// the same numbers. The first five widths leave a partly used 32-bit word at the end of the scan
// line, so a missing round-up shows; the 32 bpp row fills its line exactly.
struct FormatCase {
  ULONG iFormat;
  ULONG bpp;
  LONG cx;
  // Example: 33 pixels at 1 bpp need 33 bits, which round up to two 32-bit words, so 8 bytes.
  // Three pixels at 24 bpp need 72 bits, which round up to 12 bytes.
  LONG stride;  // default 32-bit aligned scan line
  ULONG value;  // a value using every bit of the pixel
};

const FormatCase kFormats[] = {
    {BMF_1BPP, 1, 33, 8, 1},          {BMF_4BPP, 4, 9, 8, 0xB},
    {BMF_8BPP, 8, 5, 8, 0xA5},        {BMF_16BPP, 16, 3, 8, 0xBEEF},
    {BMF_24BPP, 24, 3, 12, 0xC0FFEE}, {BMF_32BPP, 32, 3, 12, 0xDEADBEEF},
};

TEST(Surface, LayoutAndPackingTopDownAndBottomUp) {
  for (const FormatCase& f : kFormats) {
    for (bool topDown : {true, false}) {
      SCOPED_TRACE(testing::Message() << "format " << f.iFormat << (topDown ? " top-down" : " bottom-up"));
      Bitmap b = Bitmap::Create(f.cx, 3, f.iFormat, topDown);
      ASSERT_TRUE(b);
      SURFOBJ* so = b.so();
      EXPECT_EQ(so->lDelta, topDown ? f.stride : -f.stride);
      EXPECT_EQ(so->cjBits, static_cast<ULONG>(f.stride * 3));
      // A bottom-up bitmap keeps its top row last in memory. With three rows that is two strides
      // into the buffer, and adding the negative lDelta then steps down the picture towards
      // pvBits.
      EXPECT_EQ(so->pvScan0, topDown ? so->pvBits : static_cast<BYTE*>(so->pvBits) + 2 * f.stride);
      EXPECT_EQ(so->iType, STYPE_BITMAP);
      EXPECT_EQ((so->fjBitmap & BMF_TOPDOWN) != 0, topDown);

      // The last pixel of the top row; its bytes sit at the end of the top scan line.
      const LONG x = f.cx - 1;
      b.set(x, 0, f.value);
      EXPECT_EQ(b.get(x, 0), f.value);
      // The pixel to the left and the one below must still hold the zero a new bitmap starts with.
      // A write that spills over its pixel, or steps to the wrong row, shows here.
      EXPECT_EQ(b.get(x - 1, 0), 0u);
      EXPECT_EQ(b.get(x, 1), 0u);
      const BYTE* top = static_cast<const BYTE*>(so->pvScan0);
      const BYTE* memTop = topDown ? static_cast<const BYTE*>(so->pvBits)
                                   : static_cast<const BYTE*>(so->pvBits) + 2 * f.stride;
      EXPECT_EQ(top, memTop);
      // Offset of the pixel in bits from the start of its line. For 9 pixels at 4 bpp, x is 8 and
      // the offset 32, so the value 0xB lands in the high nibble of byte 4.
      const size_t bit = static_cast<size_t>(x) * f.bpp;
      switch (f.bpp) {
        case 1: EXPECT_EQ(top[bit / 8], 0x80 >> (bit % 8)); break;  // leftmost pixel in bit 7
        case 4: EXPECT_EQ(top[bit / 8], 0xB0); break;               // even pixel: high nibble
        case 8: EXPECT_EQ(top[x], 0xA5); break;
        default:  // little-endian packed values
          // At 24 bpp the last pixel starts at byte 6, so 0xC0FFEE must read EE, FF, C0 in bytes 6
          // to 8.
          for (ULONG k = 0; k < f.bpp / 8; ++k) EXPECT_EQ(top[bit / 8 + k], (f.value >> (8 * k)) & 0xFF);
      }
    }
  }
}

// The 4 bpp row of the layout test writes an even pixel. Here pixel 1 must go to the low nibble of
// byte 0, and pixel 2 to the high nibble of byte 1.
TEST(Surface, FourBitOddPixelUsesLowNibble) {
  Bitmap b = Bitmap::Create(4, 1, BMF_4BPP);
  b.set(1, 0, 0x7);
  b.set(2, 0, 0xC);
  const BYTE* p = static_cast<const BYTE*>(b.so()->pvScan0);
  EXPECT_EQ(p[0], 0x07);
  EXPECT_EQ(p[1], 0xC0);
}

TEST(Surface, CallerMemoryIsUsedInPlaceWithItsStride) {
  // The shadow-screen shape: 641 pixels at 4 bpp in 324-byte scan lines, bottom-up.
  std::vector<BYTE> mem(324 * 4, 0);
  // The bitmap draws straight into mem, so mem has to outlive it; declaring the vector first
  // ensures that. The stride is passed as a positive number, and the final argument makes lDelta
  // negative.
  Bitmap b = Bitmap::Over(641, 4, BMF_4BPP, 324, mem.data(), false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b.so()->pvBits, mem.data());
  EXPECT_EQ(b.so()->lDelta, -324);
  EXPECT_EQ(b.so()->cjBits, 324u * 4);
  EXPECT_NE(b.so()->fjBitmap & BMF_USERMEM, 0);
  b.set(640, 0, 0xF);  // top row = last scan line in memory
  // Pixel 640 starts at bit 2560, which is byte 320 of its line, and being even it takes the high
  // nibble. The line starts after three strides of 324 bytes.
  EXPECT_EQ(mem[3 * 324 + 320], 0xF0);
}

TEST(Surface, UniqChangesWithPixelsAndDontCacheIsKept) {
  Bitmap a = Bitmap::Create(4, 4, BMF_8BPP, true, BMF_DONTCACHE);
  Bitmap b = Bitmap::Create(4, 4, BMF_8BPP);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.so()->iUniq, 0u);
  // Two bitmaps of the same size and format need different values, or a cache keyed on iUniq could
  // take one for the other.
  EXPECT_NE(a.so()->iUniq, b.so()->iUniq);
  EXPECT_NE(a.so()->fjBitmap & BMF_DONTCACHE, 0);
  // The value is saved before each change because the test asks just for a difference, not for a
  // particular step. Both a single pixel write and a whole fill must make an older cached copy
  // look stale.
  const ULONG before = a.so()->iUniq;
  a.set(1, 1, 3);
  EXPECT_NE(a.so()->iUniq, before);
  const ULONG mid = a.so()->iUniq;
  a.fill(0);
  EXPECT_NE(a.so()->iUniq, mid);
}

TEST(Surface, LockUnlockDelete) {
  HBITMAP h = EngCreateBitmap(SIZEL{8, 8}, 0, BMF_1BPP, BMF_TOPDOWN, nullptr);
  ASSERT_NE(h, nullptr);
  SURFOBJ* so = EngLockSurface(reinterpret_cast<HSURF>(h));
  ASSERT_NE(so, nullptr);
  EXPECT_EQ(so->hsurf, reinterpret_cast<HSURF>(h));
  // A width argument of 0 asks for the default stride: 8 pixels at 1 bpp fill one byte, aligned up
  // to 4.
  EXPECT_EQ(so->lDelta, 4);
  EngUnlockSurface(so);
  EXPECT_TRUE(EngDeleteSurface(reinterpret_cast<HSURF>(h)));
  EXPECT_EQ(EngLockSurface(nullptr), nullptr);
  EXPECT_FALSE(EngDeleteSurface(nullptr));
  EngUnlockSurface(nullptr);  // no effect
}

TEST(Surface, BadInputIsRefused) {
  struct Case {
    const char* what;
    SIZEL sizl;
    LONG lWidth;
    ULONG iFormat;
  };
  // The short stride row offers 4 bytes for 9 one-byte pixels. The oversized row would need
  // 0x10000 x 0x10000 x 4 bytes, which is 2^34 and more than a 32-bit byte count can hold.
  const Case cases[] = {
      {"zero width", {0, 4}, 0, BMF_8BPP},
      {"negative height", {4, -1}, 0, BMF_8BPP},
      {"unknown format", {4, 4}, 0, 0},
      {"format past the last", {4, 4}, 0, 9},
      {"stride shorter than a line", {9, 4}, 4, BMF_8BPP},
      {"negative stride", {4, 4}, -4, BMF_8BPP},
      {"overflowing size", {0x7FFFFFFF, 0x7FFFFFFF}, 0, BMF_32BPP},
      {"oversized allocation", {0x10000, 0x10000}, 0, BMF_32BPP},
      {"run-length coded without a length", {4, 4}, 0, BMF_8RLE},
      {"run-length coded too large to decode", {0x10000, 0x10000}, 4, BMF_8RLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(EngCreateBitmap(c.sizl, c.lWidth, c.iFormat, 0, nullptr), nullptr);
  }
  EXPECT_FALSE(Bitmap::Create(0, 1, BMF_8BPP));
  EXPECT_EQ(EngCreateDeviceSurface(nullptr, SIZEL{640, 480}, BMF_8RLE), nullptr);
  EXPECT_EQ(EngCreateDeviceSurface(nullptr, SIZEL{0, 480}, BMF_8BPP), nullptr);
  EXPECT_FALSE(EngAssociateSurface(nullptr, reinterpret_cast<HDEV>(0x10), HOOK_BITBLT));
}

TEST(Surface, PixelAccessOutsideIsHarmless) {
  Bitmap b = Bitmap::Create(3, 2, BMF_24BPP);
  b.set(-1, 0, 1);
  b.set(3, 0, 1);
  b.set(0, 2, 1);
  EXPECT_EQ(b.pixels(), std::vector<ULONG>(6, 0));
  EXPECT_EQ(b.get(5, 5), 0u);
  // The nines make an untouched element visible. Reading four pixels from x = 1 of a row three
  // wide puts x = 3 and x = 4 into elements 2 and 3, which must be overwritten with 0 and not
  // merely skipped.
  ULONG row[4] = {9, 9, 9, 9};
  vx::eng::detail::ReadRow(b.so(), 1, 0, 4, row);  // runs past the right edge
  EXPECT_EQ(row[2], 0u);
  EXPECT_EQ(row[3], 0u);
}

TEST(Surface, DeviceSurfaceHasNoBits) {
  HSURF h = EngCreateDeviceSurface(reinterpret_cast<DHSURF>(0x1234), SIZEL{640, 480}, BMF_4BPP);
  ASSERT_NE(h, nullptr);
  SURFOBJ* so = EngLockSurface(h);
  EXPECT_EQ(so->iType, STYPE_DEVICE);
  EXPECT_EQ(so->dhsurf, reinterpret_cast<DHSURF>(0x1234));
  EXPECT_EQ(so->pvBits, nullptr);
  EXPECT_EQ(so->iBitmapFormat, BMF_4BPP);
  // With pvBits null there is nothing to read, so the pixel reads as 0.
  EXPECT_EQ(vx::eng::detail::GetPixel(so, 0, 0), 0u);
  // The device handle is recorded, not followed; a NULL one is refused.
  EXPECT_FALSE(EngAssociateSurface(h, nullptr, HOOK_BITBLT));
  EXPECT_TRUE(EngAssociateSurface(h, reinterpret_cast<HDEV>(0x10), HOOK_BITBLT));
  // The SURFOBJ was locked before the association, so this also shows that the call updates the
  // object a caller already holds.
  EXPECT_EQ(so->hdev, reinterpret_cast<HDEV>(0x10));
  EngUnlockSurface(so);
  EXPECT_TRUE(EngDeleteSurface(h));
}

}  // namespace
