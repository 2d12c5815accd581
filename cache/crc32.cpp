// The cache-key CRC, eight bytes per step (slicing by eight): table k maps a
// byte to its contribution after k further zero bytes, so eight independent
// lookups replace eight dependent ones.
#include <vxcache/crc32.h>

#include <array>

namespace {

using CrcTables = std::array<std::array<ULONG, 256>, 8>;

constexpr CrcTables MakeTables() {
  CrcTables t{};
  for (ULONG i = 0; i < 256; ++i) {
    ULONG c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ VX_CRC_POLYNOMIAL : c >> 1;
    t[0][i] = c;
  }
  for (ULONG i = 0; i < 256; ++i)
    for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  return t;
}

constexpr CrcTables kCrc = MakeTables();
static_assert(kCrc[0][1] == 0x77073096 && kCrc[0][255] == 0x2D02EF8D, "standard CRC-32 table");

inline ULONG Load32(const BYTE* p) {
  return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) |
         (static_cast<ULONG>(p[2]) << 16) | (static_cast<ULONG>(p[3]) << 24);
}

}  // namespace

ULONG VXCrc32Byte(ULONG crc, BYTE b) { return kCrc[0][(crc ^ b) & 0xFF] ^ (crc >> 8); }

ULONG VXCrc32(ULONG crc, const void* pData, size_t cb) {
  const BYTE* p = static_cast<const BYTE*>(pData);
  while (cb >= 8) {
    const ULONG lo = Load32(p) ^ crc;
    const ULONG hi = Load32(p + 4);
    crc = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^
          kCrc[4][lo >> 24] ^ kCrc[3][hi & 0xFF] ^ kCrc[2][(hi >> 8) & 0xFF] ^
          kCrc[1][(hi >> 16) & 0xFF] ^ kCrc[0][hi >> 24];
    p += 8;
    cb -= 8;
  }
  while (cb--) crc = kCrc[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}
