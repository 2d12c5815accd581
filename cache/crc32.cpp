// The cache-key CRC. Runs of bytes go through libdeflate's CRC-32, which uses
// the processor's carry-less multiply where it has one; that CRC inverts the
// register before and after, ours keeps the register, so both ends are
// inverted around the call. Single bytes use one table step.
#include <vxcache/crc32.h>

#include <libdeflate.h>

#include <array>

namespace {

constexpr std::array<ULONG, 256> MakeTable() {
  std::array<ULONG, 256> t{};
  for (ULONG i = 0; i < 256; ++i) {
    ULONG c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ VX_CRC_POLYNOMIAL : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<ULONG, 256> kCrc = MakeTable();
static_assert(kCrc[1] == 0x77073096 && kCrc[255] == 0x2D02EF8D, "standard CRC-32 table");

}  // namespace

ULONG VXCrc32Byte(ULONG crc, BYTE b) { return kCrc[(crc ^ b) & 0xFF] ^ (crc >> 8); }

ULONG VXCrc32(ULONG crc, const void* pData, size_t cb) {
  if (cb == 0) return crc;
  return ~static_cast<ULONG>(libdeflate_crc32(~crc, pData, cb));
}
