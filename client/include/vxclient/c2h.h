// The client-to-host block a client sends at connection: its protocol
// versions, the host module it expects, the mode it prefers, what it can
// do, and its persistent-cache fields. Little-endian; layout in protocol.h.
//
// Bytes 0-3 hold the block's total length (32-bit); every byte the host does
// not read is 0.
#pragma once

#include <vxclient/protocol.h>
#include <vxclient/state.h>

#include <string>
#include <vector>

namespace vx::client {

// One block in the mode layout (the preference or the capability block).
struct ModeBlock {
  BYTE version = 1;
  BYTE byte1 = 0;
  USHORT tinyCache = 8192;
  ULONG largeCache = 1024 * 1024;
  ULONG graphicsCaps = caps::kComplexCurves | caps::kSsb1BytePP;
  USHORT colorCaps = caps::kColor8Bit;
  USHORT word14 = 0;
  std::vector<Resolution> resolutions{{640, 480}};
};

struct ClientPrefs {
  BYTE versionLow = 0;
  BYTE versionHigh = 1;
  std::string hostModule = "VDVX30";  // at most 28 characters are sent
  ModeBlock preference;                // exactly one resolution is sent
  ModeBlock capability{.colorCaps = caps::kColor4Bit | caps::kColor8Bit,
                       .resolutions = {{640, 480}, {800, 600}, {1024, 768}, {1280, 1024}}};
  // Persistent (DIM) cache; asked for with caps::kDimCache in the preference.
  ULONG dimCacheSize = 0;
  ULONG dimMinBitmapSize = 0;
  ULONG dimSignatureLevel = 0;
  ULONG dimFsOverhead = 0;
};

// The block for these preferences. The preference block always carries one
// resolution (the first of preference.resolutions, 0 x 0 if none). Up to 14
// capability resolutions lie right after the capability header; more go
// after the DIM fields, with ResolutionOffset pointing there.
std::vector<BYTE> BuildClientBlock(const ClientPrefs& prefs);

// The preferences a client with these prefs would have in a fixed mode:
// 16 or 256 colours at the given resolution (helper for tests and tools).
ClientPrefs PrefsFor(bool is256, Resolution res, ULONG largeCache = 1024 * 1024,
                     USHORT tinyCache = 8192);

// A capability that shows whatever mode a session has: any resolution up to
// 1280 x 1024 (the any-resolution capability), 16 or 256 colours, so the
// client can join any session as a shadow or a reconnection.
void AcceptAnyMode(ClientPrefs* prefs);

// Asks for the persistent cache: a store of `size` bytes keeping bitmaps of
// at least `minBitmap` bytes, with the store's file overhead, at protocol
// version 3 or later.
void AskForPersistentCache(ClientPrefs* prefs, ULONG size, ULONG minBitmap);

}  // namespace vx::client
