// The CRC of the client cache's identities: reflected CRC-32, polynomial
// 0xEDB88320, register preset to 0xFFFFFFFF, no final inversion.
#pragma once

#include <platform/types.h>

#include <array>
#include <cstddef>

namespace vxcolour {

constexpr ULONG kCrcPreset = 0xFFFFFFFF;

constexpr std::array<ULONG, 256> MakeCrcTable() {
  std::array<ULONG, 256> t{};
  for (ULONG i = 0; i < 256; ++i) {
    ULONG c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[i] = c;
  }
  return t;
}

inline constexpr std::array<ULONG, 256> kCrcTable = MakeCrcTable();

inline ULONG Crc32(const BYTE* p, size_t cb, ULONG crc = kCrcPreset) {
  for (size_t i = 0; i < cb; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

}  // namespace vxcolour
