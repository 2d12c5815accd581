// SETPALETTE (0x87): a run of palette entries, sent as is, stored in a 2K
// cache object as it arrives, or named from the cache.
//
//   word  bits 0-7 first index; 8-13 reserved (0); 14 stored in the cache
//         and the entries follow; 15 the client holds it, no entries follow
//   word  (bit 14 or 15) bits 0-1 chunk kind (2: a 2K chunk), 2-3 reserved
//         (0), 4-15 object number
//   byte  (bit 15 clear) number of entries - 1
//   3 x n (bit 15 clear) red, green, blue of each entry
//
// The cache object holds the count byte and the colours, so that a named
// palette brings its length with it. Entries 0 and 255 are reserved: the
// server never sends them, and it caches only palettes of more than 8 entries.
#include "commands.h"

#include <algorithm>
#include <string>

namespace vx::client {
namespace {

constexpr USHORT kStored = 0x4000;
constexpr USHORT kCached = 0x8000;
constexpr USHORT kReserved = 0x3F00;
constexpr USHORT kChunkKind2K = 2;

constexpr ULONG kMinCachedEntries = 9;  // smaller palettes always travel as they are

// Checks a run of count entries from index start; empty when valid.
std::string RangeError(ULONG start, ULONG count, bool inCache) {
  if (start == 0 || start + count > 255)
    return "entries " + std::to_string(start) + ".." + std::to_string(start + count - 1) +
           " reach a reserved entry";
  if (inCache && count < kMinCachedEntries)
    return "a palette of " + std::to_string(count) + " entries is never cached";
  return {};
}

void Apply(ClientState& state, ULONG start, std::span<const BYTE> rgb) {
  for (size_t i = 0; i < rgb.size() / 3; ++i)
    state.palette[start + i] = Rgb{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
}

}  // namespace

Step DecodeSetPalette(CommandContext& ctx) {
  ByteReader& in = ctx.in;
  USHORT head = 0;
  if (!in.U16(head)) return Step::kNeedMore;
  if (head & kReserved) return ctx.Fail(1, "reserved bits of the head word are set");
  if ((head & kStored) && (head & kCached))
    return ctx.Fail(1, "both the stored and the cached bit are set");
  const ULONG start = head & 0xFF;

  ULONG object = 0;
  if (head & (kStored | kCached)) {
    USHORT handle = 0;
    if (!in.U16(handle)) return Step::kNeedMore;
    if ((handle & 3) != kChunkKind2K)
      return ctx.Fail(2, "chunk kind " + std::to_string(handle & 3) + " is not a 2K chunk");
    if (handle & 0x0C) return ctx.Fail(2, "reserved bits of the handle word are set");
    object = handle >> 4;
    if (!ctx.state.cache.Valid(ChunkType::k2K, object))
      return ctx.Fail(2, "2K object " + std::to_string(object) + " outside the large cache");
  }

  if (head & kCached) {
    std::span<const BYTE> stored = ctx.state.cache.Object(ChunkType::k2K, object);
    const ULONG count = ULONG{stored[0]} + 1;
    if (std::string e = RangeError(start, count, true); !e.empty())
      return ctx.Fail(0, "cached palette object " + std::to_string(object) + ": " + e);
    Apply(ctx.state, start, stored.subspan(1, 3 * count));
    return Step::kDone;
  }

  const size_t countPos = in.pos();
  BYTE countByte = 0;
  if (!in.U8(countByte)) return Step::kNeedMore;
  const ULONG count = ULONG{countByte} + 1;
  if (std::string e = RangeError(start, count, (head & kStored) != 0); !e.empty())
    return ctx.Fail(countPos, e);
  std::span<const BYTE> rgb;
  if (!in.Bytes(3 * size_t{count}, rgb)) return Step::kNeedMore;

  if (head & kStored) {
    std::span<BYTE> obj = ctx.state.cache.Object(ChunkType::k2K, object);
    obj[0] = countByte;
    std::copy(rgb.begin(), rgb.end(), obj.begin() + 1);
  }
  Apply(ctx.state, start, rgb);
  return Step::kDone;
}

}  // namespace vx::client
