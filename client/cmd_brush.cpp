// The brush sub-stream: its first byte says what follows (a solid colour, a
// brush handle, the previous brush, an uncached pattern, or the definition of
// a brush handle bound to a cache object).
#include "cmd_brush.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vx::client {
namespace {

// First byte of a brush record. Below 0x10 it is itself a solid colour, 0x10 to 0x7F draws with a
// bound handle, 0x90 and up binds one, and 0x8A to 0x8C are refused.
constexpr BYTE kSolid256High = 0x80;  // 0x80-0x89: index byte + 118
constexpr BYTE kSolidByte = 0x8D;
constexpr BYTE kSame = 0x8E;
constexpr BYTE kUncached = 0x8F;
constexpr BYTE kHandleBase = 0x10;

// High half of the flags byte. In a definition the low half holds the top four bits of the cache
// object number.
constexpr BYTE kFlagData = 0x80;
constexpr BYTE kFlag256 = 0x40;
constexpr BYTE kFlagRotation = 0x20;
constexpr BYTE kFlagColours = 0x10;

// The standard 16 colours among the 256-colour palette's static colours.
constexpr std::array<BYTE, 16> k16To256 = {0, 1, 2, 3, 4, 5, 6, 248, 7, 249, 250, 251, 252,
                                           253, 254, 255};

Wire Bad(WireError& err, size_t pos, std::string what) {
  err.pos = pos;
  err.what = std::move(what);
  return Wire::kBad;
}

// The memory value of a solid colour and of a brush handle.
ULONG SolidKey(bool is256, ULONG c) { return is256 ? c << 8 : c; }
// The offset of 16 keeps handles apart from solid colours in lastBrush. In 16 colours a solid is 0
// to 15. In 256 colours a solid has a zero low byte (index 5 gives 0x500), while handles 0 to 111
// give 16 to 127, whose low byte is never zero.
ULONG HandleKey(ULONG h) { return h + 16; }

// A nonzero colour pair marks a one-bit pattern of 8 rows, one byte each. Otherwise the 64 pixels
// take a byte or half a byte apiece.
size_t PatternBytes(const BrushBinding& b) {
  if (b.colours != 0) return 8;
  return b.color256 ? 64 : 32;
}

// The 64 palette indices of a pattern in the layout its binding says.
void Expand(bool is256, const BrushBinding& b, std::span<const BYTE> data,
            std::array<ULONG, 64>& px) {
  // The pair is packed by session: in 16 colours 0x2F means foreground 2 and background 15, in 256
  // colours the low byte is the foreground and the high byte the background. The top bit of each
  // row byte is the leftmost pixel.
  if (b.colours != 0) {
    const ULONG fg = is256 ? (b.colours & 0xFF) : (b.colours >> 4) & 0x0F;
    const ULONG bk = is256 ? (b.colours >> 8) & 0xFF : b.colours & 0x0F;
    for (size_t y = 0; y < 8; ++y)
      for (size_t x = 0; x < 8; ++x) px[y * 8 + x] = (data[y] & (0x80 >> x)) ? fg : bk;
  } else if (b.color256) {
    for (size_t i = 0; i < 64; ++i) px[i] = data[i];
  } else {
    for (size_t i = 0; i < 64; ++i) {
      // Even pixels sit in the high nibble. In a 256-colour session nibble 8 becomes index 7 and
      // nibble 7 becomes index 248.
      const BYTE nibble = (i & 1) ? data[i / 2] & 0x0F : data[i / 2] >> 4;
      px[i] = is256 ? k16To256[nibble] : nibble;
    }
  }
}

ChunkType PatternChunk(bool is256, bool color256) {
  return is256 && color256 ? ChunkType::k128B : ChunkType::kTiny;
}

// A bound handle's pattern, read from its cache object.
Wire FromHandle(const ClientState& state, ULONG handle, size_t at, BrushRead& out,
                WireError& err) {
  // The handle indexes the table unchecked, so callers must pass one in range.
  const BrushBinding& b = state.handles.brushes[handle];
  if (!b.bound) return Bad(err, at, "brush handle " + std::to_string(handle) + " is not bound");
  const bool is256 = state.mode.is256();
  const auto obj = state.cache.Object(PatternChunk(is256, b.color256), b.object);
  // Expand reads its data without bounds checks, so the object must hold the whole pattern first.
  if (obj.size() < PatternBytes(b))
    return Bad(err, at, "brush object " + std::to_string(b.object) + " outside the cache");
  out.solid = false;
  out.rotation = b.rotation;
  Expand(is256, b, obj, out.pixels);
  return Wire::kOk;
}

// The flags byte and the optional bytes after it.
Wire ReadPatternFields(ByteReader& in, bool is256, BYTE flags, bool withData, size_t at,
                       BrushBinding& b, BrushRead& out, WireError& err) {
  if ((flags & kFlagColours) && (flags & kFlag256))
    return Bad(err, at, "brush flags carry both a colour pair and the 256-colour bit");
  if ((flags & kFlag256) && !is256)
    return Bad(err, at, "256-colour brush pattern in a 16-colour session");
  b.color256 = (flags & kFlag256) != 0;
  b.colours = 0;
  b.rotation = 0;
  if (flags & kFlagColours) {
    const size_t atPair = in.pos();
    if (is256) {
      BYTE fg = 0, bk = 0;
      in.U8(fg);
      in.U8(bk);
      b.colours = static_cast<USHORT>((bk << 8) | fg);
    } else {
      BYTE pair = 0;
      in.U8(pair);
      b.colours = pair;
    }
    // The reads above ignore their results. Without this test a pair cut off by the end of the
    // buffer would stay 0 and be refused as bad instead of waiting for more bytes.
    if (in.exhausted()) return Wire::kNeedMore;
    // Zero in colours means "not two-colour" to PatternBytes and Expand, so a zero pair would
    // change the pattern's layout.
    if (b.colours == 0) return Bad(err, atPair, "two-colour brush with colour pair 0");
  }
  if (flags & kFlagRotation) {
    const size_t atRot = in.pos();
    BYTE r = 0;
    if (!in.U8(r)) return Wire::kNeedMore;
    // Six bits, three for each axis. No rotation is expressed by leaving the flag clear, so an
    // explicit 0 is refused.
    if (r == 0 || r > 0x3F)
      return Bad(err, atRot, "brush rotation " + std::to_string(r) + " out of range");
    b.rotation = r;
  }
  if (withData) {
    // The size depends on the colour fields set above, so the data can only be read after them.
    out.dataSize = PatternBytes(b);
    std::span<const BYTE> bytes;
    if (!in.Bytes(out.dataSize, bytes)) return Wire::kNeedMore;
    std::copy(bytes.begin(), bytes.end(), out.data.begin());
    out.hasData = true;
  }
  return Wire::kOk;
}

}  // namespace

Wire ReadBrush(ByteReader& in, const ClientState& state, BrushRead& out, WireError& err) {
  // Clears what an earlier attempt that ended in kNeedMore may have left in out.
  out = BrushRead{};
  const bool is256 = state.mode.is256();
  const Memories& mem = state.memories;
  const size_t at = in.pos();
  BYTE b = 0;
  if (!in.U8(b)) return Wire::kNeedMore;

  // colour is what ApplyBrush remembers, solidColour what MakeEngineBrush draws with; the
  // same-brush form sets only the latter.
  auto solid = [&](ULONG c) {
    out.form = BrushRead::Form::kSolid;
    out.colour = c;
    out.solid = true;
    out.solidColour = c;
    return Wire::kOk;
  };

  if (b < kHandleBase) {
    if (is256 && b > 9)
      return Bad(err, at, "brush byte " + std::to_string(b) + " is no 256-colour solid form");
    return solid(b);
  }
  if (b < 0x80) {
    out.form = BrushRead::Form::kHandle;
    out.handle = b - kHandleBase;
    return FromHandle(state, out.handle, at, out, err);
  }
  if (b <= kSolid256High + 9) {
    if (!is256) return Bad(err, at, "256-colour solid brush in a 16-colour session");
    return solid(b + 118u);
  }
  if (b == kSolidByte) {
    if (!is256) return Bad(err, at, "256-colour solid brush in a 16-colour session");
    BYTE c = 0;
    if (!in.U8(c)) return Wire::kNeedMore;
    // Indices 0 to 9 and 246 to 255 have one-byte forms, so the two-byte form accepts only those
    // between.
    if (c < 10 || c > 245)
      return Bad(err, at + 1, "solid colour " + std::to_string(c) + " has a shorter form");
    return solid(c);
  }
  if (b == kSame) {
    if (!mem.lastBrushValid) return Bad(err, at, "same brush again without a last brush");
    out.form = BrushRead::Form::kSame;
    const ULONG v = mem.lastBrush;
    // Undoes SolidKey and tells a solid from a handle by the key's value alone.
    const bool isSolid = is256 ? (v & 0xFF) == 0 : v < 16;
    if (isSolid) {
      out.solid = true;
      out.solidColour = is256 ? v >> 8 : v;
      return Wire::kOk;
    }
    if (v < 16 || v - 16 >= kBrushHandles)
      return Bad(err, at, "last brush " + std::to_string(v) + " out of range");
    return FromHandle(state, v - 16, at, out, err);
  }
  if (b == kUncached) {
    BYTE flags = 0;
    if (!in.U8(flags)) return Wire::kNeedMore;
    // An uncached pattern always brings its data and names no cache object, so the data flag and
    // the object bits must be clear.
    if (flags & (kFlagData | 0x0F))
      return Bad(err, at + 1, "uncached brush flags " + std::to_string(flags) + " out of range");
    out.form = BrushRead::Form::kUncached;
    BrushBinding binding;
    const Wire w = ReadPatternFields(in, is256, flags, true, at + 1, binding, out, err);
    if (w != Wire::kOk) return w;
    out.solid = false;
    out.rotation = binding.rotation;
    Expand(is256, binding, std::span<const BYTE>(out.data.data(), out.dataSize), out.pixels);
    return Wire::kOk;
  }
  if (b < 0x90) return Bad(err, at, "brush byte " + std::to_string(b) + " out of range");

  // The definition of brush handle (b AND 0x7F) - 16.
  BYTE flags = 0, low = 0;
  in.U8(flags);
  in.U8(low);
  if (in.exhausted()) return Wire::kNeedMore;
  out.form = BrushRead::Form::kDefine;
  out.handle = static_cast<ULONG>(b & 0x7F) - kHandleBase;
  BrushBinding& binding = out.binding;
  binding.bound = true;
  // Twelve bits: flags 0x83 with low byte 0x10 name object 0x310, or 784.
  binding.object = static_cast<USHORT>(((flags & 0x0F) << 8) | low);
  const Wire w =
      ReadPatternFields(in, is256, flags, (flags & kFlagData) != 0, at + 1, binding, out, err);
  if (w != Wire::kOk) return w;
  const auto obj = state.cache.Object(PatternChunk(is256, binding.color256), binding.object);
  if (obj.size() < PatternBytes(binding))
    return Bad(err, at + 2, "brush object " + std::to_string(binding.object) + " outside the cache");
  out.solid = false;
  out.rotation = binding.rotation;
  // New data is not in the cache until ApplyBrush runs, so it is expanded from out.data. Without
  // data the object's present bytes are read in the new binding's layout.
  Expand(is256, binding,
         out.hasData ? std::span<const BYTE>(out.data.data(), out.dataSize)
                     : std::span<const BYTE>(obj),
         out.pixels);
  return Wire::kOk;
}

// Must run before the next brush is read, because handles and the same-brush form are resolved
// from the state updated here.
void ApplyBrush(ClientState& state, const BrushRead& brush) {
  Memories& mem = state.memories;
  const bool is256 = state.mode.is256();
  switch (brush.form) {
    case BrushRead::Form::kSolid:
      mem.lastBrushValid = true;
      mem.lastBrush = SolidKey(is256, brush.colour);
      break;
    case BrushRead::Form::kHandle:
      mem.lastBrushValid = true;
      mem.lastBrush = HandleKey(brush.handle);
      break;
    case BrushRead::Form::kSame:
      break;
    case BrushRead::Form::kUncached:
      // A pattern without a handle has no key, so a same-brush record right after it is refused.
      mem.lastBrushValid = false;
      break;
    case BrushRead::Form::kDefine: {
      const BrushBinding& b = brush.binding;
      if (brush.hasData) {
        auto obj = state.cache.Object(PatternChunk(is256, b.color256), b.object);
        std::copy_n(brush.data.begin(), std::min(brush.dataSize, obj.size()), obj.begin());
      }
      state.handles.brushes[brush.handle] = b;
      mem.lastBrushValid = true;
      mem.lastBrush = HandleKey(brush.handle);
      break;
    }
  }
}

// The origin is set for solid brushes too. Rotation 26 gives x 2 (low three bits) and y 3 (next
// three).
eng::Brush MakeEngineBrush(const ClientState& state, const BrushRead& brush, POINTL* pptlOrigin) {
  *pptlOrigin = POINTL{brush.rotation & 7, (brush.rotation >> 3) & 7};
  if (brush.solid) return eng::Brush::Solid(brush.solidColour);
  const bool is256 = state.mode.is256();
  eng::Bitmap pattern = eng::Bitmap::Create(8, 8, is256 ? BMF_8BPP : BMF_4BPP);
  if (!pattern) return eng::Brush{};
  for (LONG y = 0; y < 8; ++y)
    for (LONG x = 0; x < 8; ++x) pattern.set(x, y, brush.pixels[static_cast<size_t>(y * 8 + x)]);
  // The pixels are already indices in the session's format, so they pass through untranslated.
  return eng::Brush::Pattern(pattern, eng::Xlate::Identity());
}

}  // namespace vx::client
