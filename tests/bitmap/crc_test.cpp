#include <vxcache/crc32.h>

#include <cstring>
#include <string_view>

#include "bitmap_fixture.h"

namespace {

using bmptest::Bytes;

// Bit by bit, straight from the polynomial.
ULONG ReferenceCrc(ULONG crc, const Bytes& b) {
  for (BYTE v : b) {
    crc ^= v;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

TEST(Crc, KnownValuesWithoutFinalInversion) {
  // The standard check value of "123456789" is 0xCBF43926 after the final
  // inversion; the key is the register before it.
  constexpr std::string_view kCheck = "123456789";
  EXPECT_EQ(VXCrc32(VX_CRC_PRESET, kCheck.data(), kCheck.size()), ~0xCBF43926u);
  EXPECT_EQ(VXCrc32(VX_CRC_PRESET, nullptr, 0), 0xFFFFFFFFu);
  const BYTE zero = 0;
  EXPECT_EQ(VXCrc32(VX_CRC_PRESET, &zero, 1), ~0xD202EF8Du);
  EXPECT_EQ(VXCrc32Byte(VX_CRC_PRESET, 0), ~0xD202EF8Du);
}

TEST(Crc, AnyLengthAlignmentAndSplitMatchTheBitwiseCrc) {
  const Bytes data = bmptest::RandomBytes(300, 7);
  for (size_t offset : {0u, 1u, 3u, 7u}) {
    for (size_t len : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 255u}) {
      const Bytes piece(data.begin() + offset, data.begin() + offset + len);
      const ULONG want = ReferenceCrc(VX_CRC_PRESET, piece);
      EXPECT_EQ(VXCrc32(VX_CRC_PRESET, data.data() + offset, len), want) << offset << "+" << len;
      const size_t cut = len / 3;
      const ULONG split =
          VXCrc32(VXCrc32(VX_CRC_PRESET, piece.data(), cut), piece.data() + cut, len - cut);
      EXPECT_EQ(split, want) << offset << "+" << len << " cut " << cut;
    }
  }
  // Sections as large as the bitmap stream's and beyond, where the fast
  // path of the library takes over.
  const Bytes big = bmptest::RandomBytes(9000, 11);
  for (size_t len : {2047u, 2048u, 2049u, 4096u, 8999u}) {
    const Bytes piece(big.begin() + 1, big.begin() + 1 + static_cast<ptrdiff_t>(len));
    EXPECT_EQ(VXCrc32(VX_CRC_PRESET, piece.data(), len), ReferenceCrc(VX_CRC_PRESET, piece)) << len;
    EXPECT_EQ(VXCrc32(0x12345678u, piece.data(), len), ReferenceCrc(0x12345678u, piece)) << len;
  }
}

TEST(BitmapCrc, MasksKeepPaddingAndNeighboursOut) {
  // 1 bpp, 3 pixels at offset 2: one byte per row, masked with 0x38.
  BYTE rows[2][4] = {{0x38, 1, 2, 3}, {0x10, 4, 5, 6}};
  DSBITMAP ds{};
  ds.ulBPP = BMF_DS_1BPP;
  ds.height = 1;
  ds.width = 2;
  ds.xpxloffset = 2;
  ds.diblinesize = 1;
  ds.ddblinesize = 1;
  ds.firstmask = 0x3F & 0xF8;
  ds.lastmask = 0xF8;
  ds.pfirstByte = rows[0];
  ds.lDelta = 4;
  const BYTE want[] = {0x38, 0x10};
  const ULONG crc = BitmapCrc(&ds);
  EXPECT_EQ(crc, VXCrc32(VX_CRC_PRESET, want, 2));
  rows[0][0] |= 0xC7;
  rows[1][0] |= 0x87;
  rows[0][1] = 0x55;
  EXPECT_EQ(BitmapCrc(&ds), crc);

  // Several bytes per row: first and last masked, middle bytes whole,
  // the row padding beyond diblinesize left out.
  BYTE wide[2][6] = {{0xFA, 0x11, 0x22, 0x3C, 0xEE, 0xEE}, {0x05, 0x33, 0x44, 0x5F, 0xEE, 0xEE}};
  ds.ulBPP = BMF_DS_4BPP;
  ds.width = 6;  // 7 pixels at offset 1: 4 bytes
  ds.xpxloffset = 1;
  ds.diblinesize = 4;
  ds.firstmask = 0x0F;
  ds.lastmask = 0xFF;
  ds.pfirstByte = wide[0];
  ds.lDelta = 6;
  const BYTE want4[] = {0x0A, 0x11, 0x22, 0x3C, 0x05, 0x33, 0x44, 0x5F};
  EXPECT_EQ(BitmapCrc(&ds), VXCrc32(VX_CRC_PRESET, want4, sizeof want4));
}

}  // namespace
