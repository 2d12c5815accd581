// BITBLT (0x02: the whole source bitmap; 0x09: a sub-rectangle of it named
// by its size and a corner case; 0x0A: the bitmap from a source point
// through a clip stream). Also the shadow-buffer fallback, which is a 0x02
// packet with an uncached bitmap.
//
//   0x0A  packed point: the source point
//   0x09  3 bytes: W - 1 (bits 0-7, then bits 8-10 in bits 4-6 of byte 2),
//         H - 1 (bits 0-7, then bits 8-9 in bits 0-1 of byte 2), the corner
//         case in bits 7 (bit 2) and 2-3 (bits 0-1) of byte 2; then the
//         source origin the case needs (none, 16-bit left or top, or a
//         packed point)
//   packed point: the destination; y bit 10 a ROP byte follows, y bit 11
//         the two colours of a two-colour source follow
//   colours: 256 colours two bytes (0 bits, 1 bits); 16 colours one byte
//         (0 bits in bits 4-7); they become the remembered pair
//   ROP3, when flagged; the brush sub-stream when the ROP uses the pattern
//   the bitmap record (cmd_bitmap.cpp); 0x0A: the clip stream
#include "cmd_bitmap.h"
#include "cmd_brush.h"
#include "commands.h"
#include "progress.h"

#include <vxclient/decoder.h>

#include <string>
#include <vector>

namespace vx::client {
namespace {

constexpr ULONG kRopFlag = 0x400;    // destination y bit 10
constexpr ULONG kColourFlag = 0x800; // destination y bit 11
constexpr BYTE kSrcCopy = 0xCC;

bool PatternRop(BYTE rop) { return (rop >> 4) != (rop & 0x0F); }

Step Fail(CommandContext& ctx, const WireError& err) { return ctx.Fail(err.pos, err.what); }

Step DecodeBitBltCommon(CommandContext& ctx, BYTE code) {
  ByteReader& in = ctx.in;
  ClientState& state = ctx.state;
  const bool is256 = state.mode.is256();

  PackedPoint src;
  ULONG W = 0, H = 0, corner = 0;
  ULONG originA = 0;
  PackedPoint originP;
  if (code == cmd::kBitBltComplexClip) {
    if (ReadPackedPoint(in, src) != Wire::kOk) return Step::kNeedMore;
  } else if (code == cmd::kBitBltSimpleClip) {
    std::span<const BYTE> s;
    if (!in.Bytes(3, s)) return Step::kNeedMore;
    W = (s[0] | (((s[2] >> 4) & 7u) << 8)) + 1;
    H = (s[1] | ((s[2] & 3u) << 8)) + 1;
    corner = ((s[2] >> 7) << 2) | ((s[2] >> 2) & 3u);
    if (corner > 6) return ctx.Fail(2, "corner case " + std::to_string(corner));
    if (corner == 1 || corner == 2) {
      USHORT v = 0;
      if (!in.U16(v)) return Step::kNeedMore;
      originA = v;
    } else if (corner == 0) {
      if (ReadPackedPoint(in, originP) != Wire::kOk) return Step::kNeedMore;
    }
  }
  const size_t atDest = in.pos();
  PackedPoint dest;
  if (ReadPackedPoint(in, dest) != Wire::kOk) return Step::kNeedMore;
  if (dest.x & 0x800) return ctx.Fail(atDest + 2, "destination x bit 11 is set");
  const bool withRop = (dest.y & kRopFlag) != 0;
  const bool withColours = (dest.y & kColourFlag) != 0;
  const LONG dx = static_cast<LONG>(dest.x), dy = static_cast<LONG>(dest.y & 0x3FF);

  ULONG colours = state.memories.lastSrcColors;
  if (withColours) {
    BYTE c0 = 0, c1 = 0;
    if (!in.U8(c0)) return Step::kNeedMore;
    if (is256) {
      if (!in.U8(c1)) return Step::kNeedMore;
      colours = (ULONG{c0} << 8) | c1;
    } else {
      colours = c0;
    }
  }
  BYTE rop = kSrcCopy;
  if (withRop && !in.U8(rop)) return Step::kNeedMore;
  if (withRop && rop == kSrcCopy) return ctx.Fail(in.pos() - 1, "ROP byte 0xCC is implied");

  WireError err;
  BrushRead brush;
  const bool withBrush = PatternRop(rop);
  if (withBrush) {
    const Wire w = ReadBrush(in, state, brush, err);
    if (w == Wire::kNeedMore) return Step::kNeedMore;
    if (w == Wire::kBad) return Fail(ctx, err);
  }

  const size_t atBitmap = in.pos();
  // A record an earlier attempt read whole is taken as it stands.
  DecodeProgress* progress = ctx.progress;
  BitmapRead local;
  BitmapRead& bm = progress != nullptr ? progress->bitmap : local;
  if (progress != nullptr && progress->bitmapDone && progress->bitmapStart == atBitmap) {
    if (!in.Skip(progress->bitmapEnd - atBitmap)) return Step::kNeedMore;
  } else {
    if (progress != nullptr) progress->bitmapDone = false;
    const Wire w = ReadBitmap(in, state, bm, err, progress);
    if (w == Wire::kNeedMore) return Step::kNeedMore;
    if (w == Wire::kBad) return Fail(ctx, err);
    if (progress != nullptr) {
      progress->bitmapDone = true;
      progress->bitmapStart = atBitmap;
      progress->bitmapEnd = in.pos();
    }
  }
  if (withColours && bm.fmt != bmp::PixelFormat::k1Bpp)
    return ctx.Fail(atDest, "colours for a bitmap that has more than two");

  const LONG cx = static_cast<LONG>(bm.width), cy = static_cast<LONG>(bm.height);
  const LONG width = state.screen.width(), height = state.screen.height();
  std::vector<RECTL> rects;
  RECTL S{0, 0, cx, cy};
  if (code == cmd::kBitBltComplexClip) {
    const Wire w = ReadClipStream(in, width, height, rects, err,
                                  ctx.progress != nullptr ? &ctx.progress->clip : nullptr);
    if (w == Wire::kNeedMore) return Step::kNeedMore;
    if (w == Wire::kBad) return Fail(ctx, err);
    S.left = static_cast<LONG>(src.x);
    S.top = static_cast<LONG>(src.y);
  } else if (code == cmd::kBitBltSimpleClip) {
    const LONG w = static_cast<LONG>(W), h = static_cast<LONG>(H);
    switch (corner) {
      case 3: S.left = 0; S.top = 0; break;
      case 4: S.left = cx - w; S.top = cy - h; break;
      case 5: S.left = 0; S.top = cy - h; break;
      case 6: S.left = cx - w; S.top = 0; break;
      case 1: S.left = static_cast<LONG>(originA); S.top = 0; break;
      case 2: S.left = 0; S.top = static_cast<LONG>(originA); break;
      default: S.left = static_cast<LONG>(originP.x); S.top = static_cast<LONG>(originP.y); break;
    }
    S.right = S.left + w;
    S.bottom = S.top + h;
  }
  if (S.left < 0 || S.top < 0 || S.right > cx || S.bottom > cy || S.left >= S.right ||
      S.top >= S.bottom)
    return ctx.Fail(atBitmap, "source rectangle " + RectText(S) + " outside the " +
                                  std::to_string(cx) + " x " + std::to_string(cy) + " bitmap");
  RECTL D{dx, dy, dx + (S.right - S.left), dy + (S.bottom - S.top)};
  if (code == cmd::kBitBltComplexClip) {
    // The clip stream bounds what is drawn; the screen bounds the rest.
    D.right = std::min(D.right, width);
    D.bottom = std::min(D.bottom, height);
    if (D.left >= D.right || D.top >= D.bottom)
      return ctx.Fail(atDest, "destination " + RectText(D) + " outside the screen");
  } else if (D.right > width || D.bottom > height) {
    return ctx.Fail(atDest, "destination " + RectText(D) + " outside the screen");
  }

  // The whole command is read: apply it.
  if (withBrush) ApplyBrush(state, brush);
  ApplyBitmap(state, bm);
  if (withColours) {
    state.memories.lastSrcColors = colours;
    state.memories.lastSrcColorsValid = true;
  }
  if (bm.dimMissing) return Step::kDone;  // reported to the host; nothing wrong is drawn
  const ULONG colour0 = is256 ? (colours >> 8) & 0xFF : (colours >> 4) & 0x0F;
  const ULONG colour1 = is256 ? colours & 0xFF : colours & 0x0F;
  eng::Bitmap source = MakeSourceBitmap(state, bm, colour0, colour1);
  if (!source) return ctx.Fail(atBitmap, "cannot create the source bitmap");
  POINTL origin{0, 0};
  eng::Brush engineBrush = withBrush ? MakeEngineBrush(state, brush, &origin) : eng::Brush();
  if (withBrush && !engineBrush) return ctx.Fail(0, "cannot create the brush");
  eng::Clip clip = rects.empty() ? eng::Clip::Rect(D) : eng::Clip::Region(rects);
  if (!clip) return ctx.Fail(0, "cannot create the clip");
  POINTL ptlSrc{S.left, S.top};
  if (!EngBitBlt(state.screen.surface(), source.so(), nullptr, clip.get(), nullptr, &D, &ptlSrc,
                 nullptr, withBrush ? engineBrush.get() : nullptr, &origin,
                 static_cast<ROP4>(rop | (rop << 8))))
    return ctx.Fail(0, "the blit failed");
  const BitmapForm form = bm.reference ? BitmapForm::kReference
                          : bm.stored  ? BitmapForm::kStored
                                       : BitmapForm::kUncached;
  ctx.bitmapForm = static_cast<BYTE>(form);
  return Step::kDone;
}

}  // namespace

Step DecodeBitBlt(CommandContext& ctx) { return DecodeBitBltCommon(ctx, cmd::kBitBltNoClip); }
Step DecodeBitBltSimpleClip(CommandContext& ctx) {
  return DecodeBitBltCommon(ctx, cmd::kBitBltSimpleClip);
}
Step DecodeBitBltComplexClip(CommandContext& ctx) {
  return DecodeBitBltCommon(ctx, cmd::kBitBltComplexClip);
}

}  // namespace vx::client
