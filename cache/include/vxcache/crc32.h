// The CRC that names objects in the client's cache: the reflected CRC-32
// (polynomial 0xEDB88320) with the register preset to 0xFFFFFFFF and no
// final inversion, so the register itself is the key. Bytes may be folded
// in piece by piece: VXCrc32(VXCrc32(VX_CRC_PRESET, a), b) equals the CRC of
// a followed by b.
#pragma once

#include <platform/types.h>

#include <cstddef>

constexpr ULONG VX_CRC_PRESET = 0xFFFFFFFF;
constexpr ULONG VX_CRC_POLYNOMIAL = 0xEDB88320;

// Folds cb bytes at pData into the register crc and returns the new register.
ULONG VXCrc32(ULONG crc, const void* pData, size_t cb);

// One byte folded in: table[(crc ^ b) & 0xFF] ^ (crc >> 8).
ULONG VXCrc32Byte(ULONG crc, BYTE b);
