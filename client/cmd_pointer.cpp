// POINTER (0x05): a pointer shape, or the hide packet.
//
//   1 byte   flags: bit 7 hide (alone: the packet ends); bit 6 colour; bit 5
//            hot-spot bytes follow; bit 4 the mask is in the cache; bit 3 the
//            mask is to be stored; monochrome: bits 0-2 the mask's object
//            (a 256-byte chunk); colour: bit 1 the image has 8 bits per pixel
//   2 bytes  (bit 5) hot-spot x, y (0-31)
//   2 bytes  (colour, bit 3 or 4) the mask's object (128-byte chunk), high first
//   256/128  (not bit 4) the mask rows, top first, 4 bytes each: monochrome
//            AND then XOR rows, colour the AND rows
//   1 byte   (colour) image byte: bit 7 in the cache, bit 6 to be stored,
//            bits 0-5 object bits 8-13
//   1 byte   (colour, bit 7 or 6) object bits 0-7 (a 512-byte chunk for a
//            4-bpp image, a 2K chunk for an 8-bpp one)
//   512/1024 (colour, not bit 7) the image rows, top first
//
// Without hot-spot bytes a monochrome shape takes the hot spot last sent with
// its mask object, a colour shape the one last sent with a colour pointer.
#include <vxclient/bitmap_codec.h>
#include "commands.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace vx::client {
namespace {

constexpr BYTE kHide = 0x80, kColour = 0x40, kHot = 0x20, kFound = 0x10, kStore = 0x08;
constexpr BYTE k8Bpp = 0x02;
constexpr BYTE kImageFound = 0x80, kImageStore = 0x40;
constexpr ULONG kImage8Offset = 8;  // the control bytes of an 8-bpp image's chunk

Step ReadHot(CommandContext& ctx, bool present, HotSpot& hot) {
  if (!present) return Step::kDone;
  BYTE x = 0, y = 0;
  const size_t at = ctx.in.pos();
  if (!ctx.in.U8(x) || !ctx.in.U8(y)) return Step::kNeedMore;
  if (x > 31 || y > 31) return ctx.Fail(at, "hot spot (" + std::to_string(x) + "," + std::to_string(y) + ") beyond 31");
  hot = {true, x, y};
  return Step::kDone;
}

void Show(ClientState& s, bool colour, const HotSpot& hot) {
  PointerState& p = s.pointer;
  p.hidden = false;
  p.hasShape = true;
  p.colour = colour;
  p.width = p.height = kPointerSide;
  p.hotX = hot.x;
  p.hotY = hot.y;
  ++p.shapes;
}

Step DecodeMono(CommandContext& ctx, BYTE flags) {
  ClientState& s = ctx.state;
  const bool found = flags & kFound, store = flags & kStore;
  const ULONG slot = flags & 7;
  if (found && store) return ctx.Fail(0, "mask both found and to be stored");
  if (!found && !store && slot != 0) return ctx.Fail(0, "object number without a cache bit");
  if ((found || store) && !s.cache.Valid(ChunkType::k256B, slot))
    return ctx.Fail(0, "mask object " + std::to_string(slot) + " outside the cache");
  HotSpot hot;
  if (Step st = ReadHot(ctx, flags & kHot, hot); st != Step::kDone) return st;
  std::span<const BYTE> mask;
  if (!found && !ctx.in.Bytes(2 * kPointerMaskBytes, mask)) return Step::kNeedMore;
  if (!hot.valid) {
    if (!found) return ctx.Fail(0, "uncached shape without a hot spot");
    if (!s.pointer.monoHot[slot].valid)
      return ctx.Fail(0, "no hot spot remembered for mask object " + std::to_string(slot));
    // The hot spot last sent with the object and the one it was stored with
    // are both the object's hot spot to some reader: left out, they agree.
    if (s.pointer.monoHot[slot] != s.pointer.monoHotStored[slot])
      return ctx.Fail(0, "hot spot of mask object " + std::to_string(slot) +
                             " left out, but it differs from the one the object was stored with");
    hot = s.pointer.monoHot[slot];
  }
  // Apply.
  if (found) {
    mask = s.cache.Object(ChunkType::k256B, slot).first(2 * kPointerMaskBytes);
  } else if (store) {
    std::copy(mask.begin(), mask.end(), s.cache.Object(ChunkType::k256B, slot).begin());
  }
  PointerState& p = s.pointer;
  p.andMask.assign(mask.begin(), mask.begin() + kPointerMaskBytes);
  p.xorMask.assign(mask.begin() + kPointerMaskBytes, mask.end());
  p.pixels.clear();
  if ((found || store) && (flags & kHot)) p.monoHot[slot] = hot;
  if (store) p.monoHotStored[slot] = hot;
  Show(s, false, hot);
  return Step::kDone;
}

Step DecodeColour(CommandContext& ctx, BYTE flags) {
  ClientState& s = ctx.state;
  ByteReader& in = ctx.in;
  const bool found = flags & kFound, store = flags & kStore;
  const bool is8 = flags & k8Bpp;
  if (flags & 0x05) return ctx.Fail(0, "colour flag bits 0 or 2 set");
  if (found && store) return ctx.Fail(0, "mask both found and to be stored");
  if (is8 && !s.mode.is256()) return ctx.Fail(0, "8-bpp pointer image in 16-colour mode");
  HotSpot hot;
  if (Step st = ReadHot(ctx, flags & kHot, hot); st != Step::kDone) return st;
  ULONG maskObj = 0;
  const size_t atMask = in.pos();
  if (found || store) {
    BYTE hi = 0, lo = 0;
    if (!in.U8(hi) || !in.U8(lo)) return Step::kNeedMore;
    maskObj = static_cast<ULONG>(hi) << 8 | lo;
  }
  std::span<const BYTE> andRows;
  if (!found && !in.Bytes(kPointerMaskBytes, andRows)) return Step::kNeedMore;
  BYTE imageByte = 0;
  const size_t atImage = in.pos();
  if (!in.U8(imageByte)) return Step::kNeedMore;
  const bool imageFound = imageByte & kImageFound, imageStore = imageByte & kImageStore;
  ULONG imageObj = 0;
  if (imageFound || imageStore) {
    BYTE lo = 0;
    if (!in.U8(lo)) return Step::kNeedMore;
    imageObj = (static_cast<ULONG>(imageByte & 0x3F) << 8) | lo;
  } else if (imageByte != 0) {
    return ctx.Fail(atImage, "image object bits without a cache bit");
  }
  const size_t cbImage = is8 ? 1024 : 512;
  std::span<const BYTE> image;
  if (!imageFound && !in.Bytes(cbImage, image)) return Step::kNeedMore;

  // Checks before anything changes.
  if (imageFound && imageStore) return ctx.Fail(atImage, "image both found and to be stored");
  if ((found || store) && !s.cache.Valid(ChunkType::k128B, maskObj))
    return ctx.Fail(atMask, "mask object " + std::to_string(maskObj) + " outside the cache");
  const ChunkType imageType = is8 ? ChunkType::k2K : ChunkType::k512B;
  if ((imageFound || imageStore) && !s.cache.Valid(imageType, imageObj))
    return ctx.Fail(atImage, "image object " + std::to_string(imageObj) + " outside the cache");
  if (!hot.valid) {
    if (!s.pointer.colourHot.valid) return ctx.Fail(0, "no colour hot spot remembered");
    hot = s.pointer.colourHot;
  }

  // Apply.
  if (found) {
    andRows = s.cache.Object(ChunkType::k128B, maskObj).first(kPointerMaskBytes);
  } else if (store) {
    std::copy(andRows.begin(), andRows.end(), s.cache.Object(ChunkType::k128B, maskObj).begin());
  }
  const ULONG offset = is8 ? kImage8Offset : 0;
  if (imageFound) {
    image = s.cache.Object(imageType, imageObj).subspan(offset, cbImage);
  } else if (imageStore) {
    std::copy(image.begin(), image.end(), s.cache.Object(imageType, imageObj).begin() + offset);
  }
  PointerState& p = s.pointer;
  p.andMask.assign(andRows.begin(), andRows.end());
  p.xorMask.clear();
  p.pixels.resize(kPointerSide * kPointerSide);
  for (ULONG i = 0; i < p.pixels.size(); ++i) {
    if (is8) {
      p.pixels[i] = image[i];
    } else {
      const BYTE v = (i & 1) ? (image[i / 2] & 0xF) : (image[i / 2] >> 4);
      p.pixels[i] = s.mode.is256() ? bmp::kDefaultColorMap16[v] : v;
    }
  }
  if (flags & kHot) p.colourHot = hot;
  Show(s, true, hot);
  return Step::kDone;
}

}  // namespace

Step DecodePointer(CommandContext& ctx) {
  BYTE flags = 0;
  if (!ctx.in.U8(flags)) return Step::kNeedMore;
  if (flags & kHide) {
    if (flags != kHide) return ctx.Fail(0, "hide packet with other flag bits");
    ctx.state.pointer.hidden = true;
    ++ctx.state.pointer.hides;
    return Step::kDone;
  }
  return (flags & kColour) ? DecodeColour(ctx, flags) : DecodeMono(ctx, flags);
}

}  // namespace vx::client
