// The two coders that shrink a bitmap section (at most one 2048-byte client
// chunk) before it is sent: pixel packing (256-colour sessions) and
// run-length coding. Both work on caller-given buffers: the section itself,
// the connection's pixel-packing buffer and its RLE buffer.
#pragma once

#include <vxinst/instance.h>

// Packing forms (bits 12-14 of a section header and of PackPixels' result).
constexpr ULONG PACKED_PIXEL_UNPACKED = 0;
constexpr ULONG PACKED_PIXEL_1BPP = 1;
constexpr ULONG PACKED_PIXEL_2BPP = 2;
constexpr ULONG PACKED_PIXEL_4BPP = 3;
constexpr ULONG PACKED_PIXEL_FREQUENCY = 4;

// PackPixels' result: bits 0-11 the byte count, bits 12-14 the form, and
// PACKED_PIXEL_RLE when run-length code is in the RLE buffer instead.
constexpr ULONG PACKED_PIXEL_COUNT_MASK = 0x0FFF;
constexpr ULONG PACKED_PIXEL_FORM_SHIFT = 12;
constexpr ULONG PACKED_PIXEL_RLE = 0x8000;

constexpr ULONG BITMAP_SECTION_MAX = 2048;  // one client chunk
constexpr ULONG PIXELPACK_BUFFER_SIZE = 2048;
constexpr ULONG RLE_BUFFER_SIZE = 4098;      // header and up to 4096 code bytes
constexpr ULONG RLE_CODE_OFFSET = 2;         // the code follows room for the header
constexpr ULONG PACKPIXELS_MIN_COUNT = 128;  // smaller sections are not packed
constexpr ULONG RLE_NOT_CODED = 65000;       // RleBitmap: section too short

// Run-length code: 0x82 escapes, the control byte's top three bits select
// the run kind.
constexpr BYTE RLE_ESCAPE = 0x82;
constexpr BYTE RLE_LITERAL_ESCAPE = 0xFF;  // 0x82 0xFF is one byte 0x82
constexpr BYTE RLE_SHORT_RUN = 0x00;       // + count - 2, then the byte
constexpr BYTE RLE_LONG_RUN = 0x20;        // + count >> 8, count & 0xFF, the byte
constexpr BYTE RLE_SHORT_ZERO = 0x40;
constexpr BYTE RLE_LONG_ZERO = 0x60;
constexpr BYTE RLE_SHORT_FF = 0x80;
constexpr BYTE RLE_LONG_FF = 0xA0;
constexpr ULONG RLE_SHORT_MAX = 33;
constexpr ULONG RLE_LONG_MAX = 8191;

// Frequency nibble code: 0-13 table entries, 14 one literal, 15 a run.
constexpr ULONG FREQ_TABLE_SIZE = 14;
constexpr ULONG FREQ_LITERAL = 14;
constexpr ULONG FREQ_RUN = 15;
constexpr ULONG FREQ_RUN_LONG = 8;  // run count nibble: an 8-bit count follows
constexpr ULONG FREQ_RUN_MAX = 248;
constexpr ULONG FREQ_MIN_PERCENT = 70;  // share of pixels the table must cover

// Packs the count bytes at pData (ulBPP 1: 4 bpp, 2: 8 bpp) in place when
// few colours are used, building the packed form in pPackBuffer
// (PIXELPACK_BUFFER_SIZE bytes). A one-colour section is instead written as
// run-length code at pRleBuffer + RLE_CODE_OFFSET and the section is left
// as it is. For a 256-colour session and 128 <= count <= 2048.
USHORT PackPixels(VXINSTANCE* pvx, PBYTE pData, ULONG count, ULONG ulBPP, PBYTE pPackBuffer,
                  PBYTE pRleBuffer);

// Run-length codes the count bytes at pData into pRleBuffer +
// RLE_CODE_OFFSET (RLE_BUFFER_SIZE bytes) and returns the code's length, or
// RLE_NOT_CODED when count <= 6 (or above BITMAP_SECTION_MAX).
ULONG RleBitmap(VXINSTANCE* pvx, const BYTE* pData, ULONG count, PBYTE pRleBuffer);
