/*
 * Lays out the two cache memories, supplies the starting palettes and restarts the client state
 * when an INIT arrives. ApplyInit sizes the caches through Configure; after that, Object hands out
 * views into them, with Valid as the gate. Those views point into the vectors, so they must not be
 * kept across another Configure.
 */
#include <vxclient/state.h>

#include <engine/engine.h>

#include <algorithm>

namespace vx::client {

void CacheMemory::Configure(ULONG largeCache, USHORT tinyCache) {
  // Rounds down before capping: 5000 becomes 4096, and anything under 2048 leaves no large cache.
  ULONG large = std::min<ULONG>(largeCache & ~ULONG{2047}, kMaxLargeCache);
  ULONG tiny = std::min<ULONG>(tinyCache & ~ULONG{31}, kMaxTinyCache);
  large_.assign(large, 0);
  tiny_.assign(tiny, 0);
}

bool CacheMemory::Valid(ChunkType t, ULONG number) const {
  const uint64_t size = ChunkSize(t);
  // Worked out in 64 bits, so a huge object number cannot wrap round to a small offset.
  const uint64_t offset = uint64_t{number} * size;
  switch (t) {
    case ChunkType::kTiny:
      return offset + size <= tiny_.size();
    case ChunkType::k256B:  // the first 2048 bytes: eight chunks
      return number < 8 && large_.size() >= 2048;
    case ChunkType::k2K:
    case ChunkType::k512B:
    case ChunkType::k128B:  // all of these lie in the 2K area above 2048
      // The first 2048 bytes belong to the 256-byte chunks, so 2K object 0 is refused and 2K
      // numbers start at 1.
      return offset >= 2048 && offset + size <= large_.size();
  }
  return false;
}

std::span<BYTE> CacheMemory::Object(ChunkType t, ULONG number) {
  if (!Valid(t, number)) return {};
  std::vector<BYTE>& block = t == ChunkType::kTiny ? tiny_ : large_;
  return std::span<BYTE>(block).subspan(size_t{number} * ChunkSize(t), ChunkSize(t));
}

std::span<const BYTE> CacheMemory::Object(ChunkType t, ULONG number) const {
  if (!Valid(t, number)) return {};
  const std::vector<BYTE>& block = t == ChunkType::kTiny ? tiny_ : large_;
  return std::span<const BYTE>(block).subspan(size_t{number} * ChunkSize(t), ChunkSize(t));
}

std::array<Rgb, 256> DefaultPalette(bool is256) {
  // The system colours of a 256-colour palette: the first ten and the last ten.
  static constexpr Rgb kLow[10] = {
      {0, 0, 0},       {0x80, 0, 0},    {0, 0x80, 0},    {0x80, 0x80, 0},
      {0, 0, 0x80},    {0x80, 0, 0x80}, {0, 0x80, 0x80}, {0xC0, 0xC0, 0xC0},
      {0xC0, 0xDC, 0xC0}, {0xA6, 0xCA, 0xF0}};
  static constexpr Rgb kHigh[10] = {
      {0xFF, 0xFB, 0xF0}, {0xA0, 0xA0, 0xA4}, {0x80, 0x80, 0x80}, {0xFF, 0, 0},
      {0, 0xFF, 0},       {0xFF, 0xFF, 0},    {0, 0, 0xFF},       {0xFF, 0, 0xFF},
      {0, 0xFF, 0xFF},    {0xFF, 0xFF, 0xFF}};
  std::array<Rgb, 256> p{};
  if (!is256) {
    for (size_t i = 0; i < 256; ++i) {
      // The 16 colours repeat through all 256 entries, so any byte used as an index finds one.
      const ULONG c = eng::kStandard16[i & 15];  // 0x00BBGGRR
      p[i] = Rgb{static_cast<BYTE>(c), static_cast<BYTE>(c >> 8), static_cast<BYTE>(c >> 16)};
    }
    return p;
  }
  for (size_t i = 0; i < 10; ++i) {
    p[i] = kLow[i];
    p[246 + i] = kHigh[i];
  }
  // 10..245: the default palette's ramp, as the server builds it.
  for (size_t i = 10; i < 246; ++i) {
    // Entry 100, for example, is red 800 % 256 = 32, green 8 * 12 = 96 and blue 16 * 1 = 16.
    p[i] = Rgb{static_cast<BYTE>(8 * i % 256), static_cast<BYTE>(8 * (i / 8) % 256),
               static_cast<BYTE>(16 * (i / 64))};
  }
  return p;
}

bool ClientState::ApplyInit(const NegotiatedMode& m) {
  // Must be worked out before mode is overwritten below. Only colour depth and resolution count;
  // new cache sizes alone do not recreate the screen.
  const bool modeChanged = !initialised || m.colorCaps != mode.colorCaps ||
                           !(m.resolution == mode.resolution);
  mode = m;
  initialised = true;
  ++initCount;
  cache.Configure(m.largeCache, m.tinyCache);
  handles = HandleTables{};
  bitmapChains.clear();
  memories = Memories{};
  pointer = PointerState{};
  if (m.dimCache() && store) {
    // Appended behind whatever already waits in the outbox, which INIT does not empty.
    for (auto& msg : DimHandlesMessages(store->Entries())) outbox.push_back(std::move(msg));
  }
  savedAreas.clear();
  if (modeChanged) {
    palette = DefaultPalette(m.is256());
    return screen.Create(m.resolution.hRes, m.resolution.vRes, m.is256());
  }
  // With the mode unchanged, the surface is kept and only zeroed, and the palette in use stays.
  screen.Clear();
  return true;
}

}  // namespace vx::client
