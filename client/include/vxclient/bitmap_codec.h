// The client's side of the bitmap section codings: run-length decoding and
// the unpacking of packed pixel forms back to a section's bytes. Sections
// come from the server, so every count, index and length is checked against
// the bytes at hand and the section's expected size; a malformed section is
// an error, never a read or write out of bounds.
#pragma once

#include <platform/types.h>
#include <platform/bytes.h>
#include <vxclient/wire.h>

#include <span>
#include <vector>

namespace vx::client::bmp {

// Pixel formats of a bitmap (bits 4-5 of its first record byte).
enum class PixelFormat : BYTE { k1Bpp = 0, k4Bpp = 1, k8Bpp = 2 };

// Section header: bits 0-11 the byte count, 12-14 the packing form, bit 15
// run-length coded.
constexpr USHORT kSectionCountMask = 0x0FFF;
constexpr unsigned kSectionFormShift = 12;
constexpr USHORT kSectionRle = 0x8000;
constexpr size_t kMaxSectionBytes = 2048;  // one chunk of the client's cache

// Packing forms.
constexpr BYTE kUnpacked = 0;
constexpr BYTE kPacked1Bpp = 1;
constexpr BYTE kPacked2Bpp = 2;
constexpr BYTE kPacked4Bpp = 3;
constexpr BYTE kPackedFrequency = 4;

// Run-length code.
constexpr BYTE kRleEscape = 0x82;
constexpr BYTE kRleLiteral = 0xFF;

// Frequency nibble code.
constexpr size_t kFrequencyTable = 14;

// Colour map codes of a 4-bpp bitmap in a 256-colour session, and the map
// drawn through for code 0 (pixel value to palette position).
constexpr BYTE kColorMapDefault = 0;
constexpr BYTE kColorMapNew = 1;
constexpr BYTE kColorMapSame = 2;
inline constexpr BYTE kDefaultColorMap16[16] = {0, 1,   2,   3,   4,   5,   6,   248,
                                                7, 249, 250, 251, 252, 253, 254, 255};

// Decodes run-length code into out (replacing its contents); the decoded
// bytes may not exceed maxOut. False with err set on malformed code: an
// escape or run cut off at the end, an unknown control byte, too many bytes.
bool RleDecode(std::span<const BYTE> code, size_t maxOut, std::vector<BYTE>& out, WireError& err);

// Unpacks a packed section of form `form` into the count bytes of the
// unpacked section (rows of a 4- or 8-bpp bitmap). The packed bytes must be
// exactly the form's length for count bytes. Form kUnpacked copies.
bool UnpackPixels(BYTE form, PixelFormat fmt, std::span<const BYTE> packed, size_t count,
                  std::vector<BYTE>& out, WireError& err);

// One section given its header and the header's count of data bytes:
// run-length decoded when bit 15 is set, then unpacked, into the count
// bytes the section is expected to hold.
bool DecodeSection(USHORT header, std::span<const BYTE> data, PixelFormat fmt, size_t count,
                   std::vector<BYTE>& out, WireError& err);

// Reads a section (16-bit header and its data) from the stream and decodes
// it: kNeedMore when the bytes are not all there yet, kBad when malformed.
Wire ReadSection(ByteReader& in, PixelFormat fmt, size_t count, std::vector<BYTE>& out, WireError& err);

}  // namespace vx::client::bmp
