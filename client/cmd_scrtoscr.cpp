// SCRTOSCR (0x04): a copy within the client's own screen.
//
//   3 bytes  packed point of the source point; x bit 11: a clip stream
//            follows; y bit 11: the ROP is 0xCC (no ROP byte, no brush)
//   1 byte   (y bit 11 clear) the ROP3
//   brush    (y bit 11 clear and the ROP uses the pattern) brush sub-stream
//   no clip: rectangle position of the destination and its size, with the
//            SCRTOSCR size memory
//   clip:    packed point of the destination's top-left, then the clip
//            stream
//
// Each destination rectangle receives the pixels at the same offset from the
// source point as it has from the destination's top-left. The copy runs
// through the engine, which reads the whole source before it writes where
// source and destination overlap, exactly as the server's engine did.
#include "cmd_brush.h"
#include "commands.h"
#include "progress.h"

#include <vxclient/wire.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace vx::client {
namespace {

constexpr ULONG kFlagBit = 0x800;
constexpr BYTE kSrcCopy = 0xCC;

bool PatternRop(BYTE rop) { return (rop >> 4) != (rop & 0x0F); }

std::string Text(const char* format, LONG a, LONG b, LONG c = 0, LONG d = 0, LONG e = 0,
                 LONG f = 0, LONG g = 0, LONG h = 0) {
  char buf[160];
  std::snprintf(buf, sizeof(buf), format, a, b, c, d, e, f, g, h);
  return buf;
}

}  // namespace

Step DecodeScrToScr(CommandContext& ctx) {
  ByteReader& in = ctx.in;
  ClientState& state = ctx.state;
  const LONG width = state.screen.width(), height = state.screen.height();

  PackedPoint src;
  if (ReadPackedPoint(in, src) != Wire::kOk) return Step::kNeedMore;
  const bool clipped = (src.x & kFlagBit) != 0;
  const bool srcCopy = (src.y & kFlagBit) != 0;
  const LONG sx = static_cast<LONG>(src.x & ~kFlagBit);
  const LONG sy = static_cast<LONG>(src.y & ~kFlagBit);
  if (sx >= width || sy >= height)
    return ctx.Fail(0, Text("source point (%d,%d) outside the screen", sx, sy));

  BYTE rop = kSrcCopy;
  if (!srcCopy && !in.U8(rop)) return Step::kNeedMore;
  if (!srcCopy && rop == kSrcCopy) return ctx.Fail(3, "ROP byte 0xCC, which y bit 11 implies");
  const bool withBrush = !srcCopy && PatternRop(rop);
  BrushRead brush;
  WireError err;
  if (withBrush) {
    const Wire w = ReadBrush(in, state, brush, err);
    if (w == Wire::kNeedMore) return Step::kNeedMore;
    if (w == Wire::kBad) return ctx.Fail(err.pos, err.what);
  }

  // The destination: its top-left corner and the rectangles to copy into.
  std::vector<RECTL> rects;
  RectSizeMemory size = state.memories.scrToScrSize;
  LONG dx = 0, dy = 0;
  const size_t atDest = in.pos();
  if (!clipped) {
    RectPosition pos;
    if (ReadRectPosition(in, pos) != Wire::kOk) return Step::kNeedMore;
    ULONG cx = 0, cy = 0;
    const Wire w = ReadRectSize(in, pos.link, size, cx, cy, err);
    if (w == Wire::kNeedMore) return Step::kNeedMore;
    if (w == Wire::kBad) return ctx.Fail(err.pos, err.what);
    dx = static_cast<LONG>(pos.left);
    dy = static_cast<LONG>(pos.top);
    const RECTL r{dx, dy, dx + static_cast<LONG>(cx), dy + static_cast<LONG>(cy)};
    if (r.right > width || r.bottom > height)
      return ctx.Fail(atDest, Text("destination (%d,%d)-(%d,%d) outside the screen", r.left,
                                   r.top, r.right, r.bottom));
    rects.push_back(r);
  } else {
    PackedPoint dst;
    if (ReadPackedPoint(in, dst) != Wire::kOk) return Step::kNeedMore;
    if (dst.x >= static_cast<ULONG>(width) || dst.y >= static_cast<ULONG>(height))
      return ctx.Fail(atDest, Text("destination point (%d,%d) outside the screen",
                                   static_cast<LONG>(dst.x), static_cast<LONG>(dst.y)));
    dx = static_cast<LONG>(dst.x);
    dy = static_cast<LONG>(dst.y);
    const Wire w = ReadClipStream(in, width, height, rects, err,
                                  ctx.progress != nullptr ? &ctx.progress->clip : nullptr);
    if (w == Wire::kNeedMore) return Step::kNeedMore;
    if (w == Wire::kBad) return ctx.Fail(err.pos, err.what);
  }

  // Every rectangle's source must lie on the screen too.
  RECTL bounds = rects.front();
  for (const RECTL& r : rects) {
    const RECTL s{r.left + sx - dx, r.top + sy - dy, r.right + sx - dx, r.bottom + sy - dy};
    if (s.left < 0 || s.top < 0 || s.right > width || s.bottom > height)
      return ctx.Fail(0, Text("source (%d,%d)-(%d,%d) of destination (%d,%d)-(%d,%d) outside "
                              "the screen",
                              s.left, s.top, s.right, s.bottom, r.left, r.top, r.right, r.bottom));
    bounds = RECTL{std::min(bounds.left, r.left), std::min(bounds.top, r.top),
                   std::max(bounds.right, r.right), std::max(bounds.bottom, r.bottom)};
  }

  // The whole command is read: apply it.
  if (withBrush) ApplyBrush(state, brush);
  state.memories.scrToScrSize = size;
  POINTL origin{0, 0};
  eng::Brush engineBrush;
  if (withBrush) {
    engineBrush = MakeEngineBrush(state, brush, &origin);
    if (!engineBrush) return ctx.Fail(0, "cannot create the brush");
  }
  eng::Clip clip = rects.size() == 1 ? eng::Clip::Rect(rects[0]) : eng::Clip::Region(rects);
  if (!clip) return ctx.Fail(0, "cannot create the clip");
  SURFOBJ* pso = state.screen.surface();
  POINTL ptlSrc{bounds.left + sx - dx, bounds.top + sy - dy};
  const ROP4 rop4 = static_cast<ROP4>(rop) | (static_cast<ROP4>(rop) << 8);
  if (!EngBitBlt(pso, pso, nullptr, clip.get(), nullptr, &bounds, &ptlSrc, nullptr,
                 withBrush ? engineBrush.get() : nullptr, &origin, rop4))
    return ctx.Fail(0, "the copy failed");
  return Step::kDone;
}

}  // namespace vx::client
