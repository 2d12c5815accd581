// The reference client's state as the protocol implies it: the negotiated
// mode, the screen, the two cache memories, the glyph and brush handle
// tables, the memories of values last sent, the palette and the pointer.
//
// Decoders change this state only after they have read a whole command.
#pragma once

#include <vxclient/dimstore.h>
#include <vxclient/protocol.h>
#include <vxclient/screen.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace vx::client {

struct Resolution {
  USHORT hRes = 0;
  USHORT vRes = 0;
  friend bool operator==(const Resolution&, const Resolution&) = default;
};

// The mode announced by INIT.
struct NegotiatedMode {
  BYTE version = 0;
  BYTE byte1 = 0;
  USHORT tinyCache = 0;
  ULONG largeCache = 0;
  ULONG graphicsCaps = 0;
  USHORT colorCaps = 0;  // caps::kColor4Bit or caps::kColor8Bit
  USHORT word14 = 0;
  Resolution resolution;
  ULONG dimSignatureLevel = 0;  // only with caps::kDimCache

  bool is256() const { return colorCaps == caps::kColor8Bit; }
  bool dimCache() const { return (graphicsCaps & caps::kDimCache) != 0; }
  friend bool operator==(const NegotiatedMode&, const NegotiatedMode&) = default;
};

// The large and tiny cache memories. An object lives at its object number
// times its chunk size, so a chunk the server reuses overwrites what was
// there, and a 2K number and a 512- or 128-byte number may name the same
// bytes, exactly as on the server's model.
class CacheMemory {
 public:
  // Sizes as the server lays them out: the large cache a multiple of 2048
  // of at most 8 MB (none below 2048), the tiny cache a multiple of 32 of
  // at most 32 KB. The contents start zeroed.
  void Configure(ULONG largeCache, USHORT tinyCache);

  size_t largeSize() const { return large_.size(); }
  size_t tinySize() const { return tiny_.size(); }

  // Whether object `number` of chunk type t lies wholly inside its memory.
  bool Valid(ChunkType t, ULONG number) const;
  // The object's bytes (ChunkSize(t) of them); empty when not Valid.
  std::span<BYTE> Object(ChunkType t, ULONG number);
  std::span<const BYTE> Object(ChunkType t, ULONG number) const;

  std::span<const BYTE> large() const { return large_; }
  std::span<const BYTE> tiny() const { return tiny_; }

 private:
  std::vector<BYTE> large_;
  std::vector<BYTE> tiny_;
};

// The handle tables: a definition in the stream binds a handle, later
// packets name the binding by its handle alone.
struct GlyphBinding {
  bool bound = false;
  USHORT object = 0;
  ChunkType chunkType = ChunkType::k2K;
};
struct BrushBinding {
  bool bound = false;
  USHORT object = 0;     // the pattern's object number
  BYTE rotation = 0;     // y mod 8 in bits 3-5, x mod 8 in bits 0-2
  USHORT colours = 0;    // two-colour pair, 0 for other patterns
  bool color256 = false;
};
struct HandleTables {
  std::array<GlyphBinding, kGlyphHandles> glyphs{};
  std::array<BrushBinding, kBrushHandles> brushes{};
};

// The size memory of a rectangle-size record ({valid, cx, cy}).
struct RectSizeMemory {
  bool valid = false;
  ULONG cx = 0;
  ULONG cy = 0;
  friend bool operator==(const RectSizeMemory&, const RectSizeMemory&) = default;
};

// The text packets' memory, with its start values.
struct TextMemory {
  bool textStateValid = false;
  BYTE lastColors16 = 0xF0;
  BYTE lastFore256 = 0;
  BYTE lastBack256 = 0xFF;
  bool charIncValid = false;
  ULONG lastCharInc = 8;
  bool posValid = false;
  LONG lastFPosX = 0;  // not reset: used only once posValid is set again
  LONG lastFPosY = 0;
  SHORT lastDy = 0;
  bool lastDyValid = false;
  std::array<USHORT, 4> lastBackground{};  // not reset
  USHORT lastWidth = 275;                  // width - 1
  USHORT lastHeight = 16;                  // height - 1
  // The area the last TEXTOUT packet drew in, to which its extra rectangles are clipped.
  std::vector<RECTL> lastClip;
  bool lastClipSet = false;
};

// The line packets' memory, with its start values.
struct StrokeMemory {
  ULONG lastPenColor = 0xFFFFFFFF;
  ULONG lastRop2 = 0xFFFFFFFF;
  bool hasLastPoint = false;
  std::array<BYTE, 9> lastPoint{};
  BYTE lastPointSize = 0;
};

// Every memory of values last sent that the client mirrors; INIT returns
// each to its start value.
struct Memories {
  RectSizeMemory patBltSize;    // PATBLT fill rectangles
  RectSizeMemory scrToScrSize;  // SCRTOSCR destinations
  bool lastBrushValid = false;  // the brush of the last brush sub-stream
  ULONG lastBrush = 0;
  bool lastSrcColorsValid = false;  // BITBLT two-colour pair
  ULONG lastSrcColors = 0;
  std::array<BYTE, 16> lastColorMap{};  // 4-bpp bitmaps in 256 colours
  TextMemory text;
  StrokeMemory stroke;
};

// The pointer, kept apart from the screen: the screen holds only what the
// display commands drew. Masks and images live in the cache memory; the
// client keeps the hot spots it was sent.
struct HotSpot {
  bool valid = false;
  LONG x = 0;
  LONG y = 0;
  friend bool operator==(const HotSpot&, const HotSpot&) = default;
};
constexpr ULONG kPointerSide = 32;
constexpr ULONG kPointerMaskBytes = kPointerSide * 4;  // one plane, 4 bytes per row
struct PointerState {
  bool hidden = false;
  bool hasShape = false;
  bool colour = false;
  ULONG width = 0;
  ULONG height = 0;
  LONG hotX = 0;
  LONG hotY = 0;
  std::vector<BYTE> andMask;  // 1 bit per pixel, rows padded to bytes
  std::vector<BYTE> xorMask;  // monochrome: the XOR plane
  std::vector<BYTE> pixels;   // colour: one palette index per pixel, top row first
  std::array<HotSpot, 8> monoHot{};  // per monochrome mask object, the last sent with it
  std::array<HotSpot, 8> monoHotStored{};  // the one sent when the object was stored
  HotSpot colourHot;                 // the last hot spot of a colour pointer
  ULONG shapes = 0;                  // shape packets decoded
  ULONG hides = 0;                   // hide packets decoded
};

// The saved screen areas the client holds: by the object number of the first
// chunk, the area's size and where it was saved from, and its chunks.
struct SavedArea {
  LONG left = 0;
  LONG top = 0;
  LONG width = 0;
  LONG height = 0;
  std::vector<USHORT> chunks;  // the first chunk included
};

struct Rgb {
  BYTE r = 0, g = 0, b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The standard palettes: 16-colour mode shows the engine's 16 standard
// colours; 256-colour mode starts with the system colours at 0-9 and 246-255
// and a colour cube and grey ramp between them until a palette arrives.
std::array<Rgb, 256> DefaultPalette(bool is256);

struct ClientState {
  bool initialised = false;  // an INIT has been decoded
  ULONG initCount = 0;
  NegotiatedMode mode;
  Screen screen;
  CacheMemory cache;
  HandleTables handles;
  // The further 2K chunks of each chained bitmap stored, in the order the
  // server named them, by the number of its first chunk.
  std::map<ULONG, std::vector<USHORT>> bitmapChains;
  Memories memories;
  PointerState pointer;
  std::map<ULONG, SavedArea> savedAreas;
  std::array<Rgb, 256> palette = DefaultPalette(false);

  // The persistent store, when the client keeps one; it outlives
  // connections. Client data messages for the host wait in the outbox.
  std::shared_ptr<DimStore> store;
  std::vector<std::vector<BYTE>> outbox;
  uint64_t dimHits = 0;    // bitmaps drawn from the store
  uint64_t dimStored = 0;  // bitmaps the server had it store
  uint64_t dimMisses = 0;  // references the store could not serve (reported, not drawn)

  // The start of every connection's stream: take the mode, empty the caches
  // and handle tables, return the memories to their start values, reset the
  // pointer and clear the screen (see docs/client.md); with a granted
  // persistent cache, report what the store holds. False when the screen
  // cannot be created.
  bool ApplyInit(const NegotiatedMode& m);
};

}  // namespace vx::client
