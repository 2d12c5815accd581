// Constants of the server-to-client display protocol and of the
// client-to-host block, as the client reads and writes them. The wire
// formats never change; these values are the wire's, not the driver's.
#pragma once

#include <platform/types.h>

namespace vx::client {

// Command codes (the first byte of every command).
namespace cmd {
constexpr BYTE kBitBltNoClip = 0x02;  // also the shadow-buffer fallback
constexpr BYTE kPatBlt = 0x03;
constexpr BYTE kScrToScr = 0x04;
constexpr BYTE kPointer = 0x05;
constexpr BYTE kPatBltClip = 0x06;
constexpr BYTE kSaveScreen = 0x07;
constexpr BYTE kRestoreScreen = 0x08;
constexpr BYTE kBitBltSimpleClip = 0x09;
constexpr BYTE kBitBltComplexClip = 0x0A;
constexpr BYTE kLine = 0x80;
constexpr BYTE kStraightLine = 0x81;
constexpr BYTE kTextNoClip = 0x82;
constexpr BYTE kInit = 0x83;
constexpr BYTE kTextSimpleClip = 0x84;
constexpr BYTE kTextComplexClip = 0x85;
constexpr BYTE kTextRects = 0x86;
constexpr BYTE kSetPalette = 0x87;
}  // namespace cmd

// The name of a command code for messages ("INIT", "PATBLT", ...; "unknown"
// for codes the protocol does not define).
const char* CommandName(BYTE code);

// Mode block (the preference, capability and negotiated blocks, and the
// body of INIT): offsets from the block's start.
namespace caps {
constexpr size_t kVersion = 0;
constexpr size_t kByte1 = 1;
constexpr size_t kTinyCache = 2;
constexpr size_t kLargeCache = 4;
constexpr size_t kGraphicsCaps = 8;
constexpr size_t kColorCaps = 12;
constexpr size_t kWord14 = 14;
constexpr size_t kResolutionOffset = 16;
constexpr size_t kResolutionCount = 18;
constexpr size_t kHeaderSize = 20;
constexpr size_t kNegotiatedSize = 24;  // header and one resolution

constexpr USHORT kColor4Bit = 1;  // 16 colours
constexpr USHORT kColor8Bit = 2;  // 256 colours

constexpr ULONG kComplexCurves = 0x0001;
constexpr ULONG kDimCache = 0x0040;
constexpr ULONG kAnyResolution = 0x0100;
constexpr ULONG kSsb1BytePP = 0x0200;
constexpr ULONG kKeptMask = 0x0341;  // every bit a negotiated mode may carry
}  // namespace caps

constexpr BYTE kHighestVersion = 1;
constexpr ULONG kMaxHRes = 1280;
constexpr ULONG kMaxVRes = 1024;

// Client-to-host block: offsets from the block's start.
namespace c2h {
constexpr size_t kVersionL = 4;
constexpr size_t kVersionH = 5;
constexpr size_t kHostModuleName = 19;
constexpr size_t kHostModuleNameMax = 28;  // characters before the NUL, up to offset 48
constexpr size_t kPreference = 48;
constexpr size_t kCapability = 72;
constexpr size_t kDimCacheSize = 148;
constexpr size_t kDimMinBitmapSize = 152;
constexpr size_t kDimSignatureLevel = 156;
constexpr size_t kDimFsOverhead = 160;
constexpr size_t kFixedSize = 164;
// Resolutions that fit between the capability header and the DIM fields.
constexpr size_t kInlineResolutions = (kDimCacheSize - kCapability - caps::kHeaderSize) / 4;
}  // namespace c2h

// Chunk types of the client's cache memory and their chunk sizes.
enum class ChunkType : BYTE { k2K = 0, k512B = 1, k128B = 2, kTiny = 3, k256B = 4 };
constexpr ULONG ChunkSize(ChunkType t) {
  switch (t) {
    case ChunkType::k2K: return 2048;
    case ChunkType::k512B: return 512;
    case ChunkType::k128B: return 128;
    case ChunkType::kTiny: return 32;
    case ChunkType::k256B: return 256;
  }
  return 0;
}
constexpr ULONG kMaxLargeCache = 8u * 1024 * 1024;
constexpr ULONG kMaxTinyCache = 32768;
constexpr size_t kGlyphHandles = 128;
constexpr size_t kBrushHandles = 112;

}  // namespace vx::client
