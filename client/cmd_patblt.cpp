// PATBLT (0x03: one fill rectangle; 0x06: the rectangles of a clip stream):
// the ROP3, the brush sub-stream when the ROP uses the pattern, then the
// rectangle position and size (0x03) or the clip stream (0x06). The client
// fills through the engine as the server's engine painted its shadow screen.
#include "cmd_brush.h"
#include "commands.h"
#include "progress.h"

#include <vxclient/wire.h>

#include <string>
#include <vector>

namespace vx::client {
namespace {

bool PatternRop(BYTE rop) { return (rop >> 4) != (rop & 0x0F); }

// The place of a nibble among the ROP3 nibbles that ignore the source
// (0x0, 0x5, 0xA, 0xF), or -1.
int NibbleIndex(ULONG n) {
  switch (n) {
    case 0x0: return 0;
    case 0x5: return 1;
    case 0xA: return 2;
    case 0xF: return 3;
    default: return -1;
  }
}

Step Fail(CommandContext& ctx, const WireError& err) { return ctx.Fail(err.pos, err.what); }

Step DecodePatBltCommon(CommandContext& ctx, bool clipList) {
  ByteReader& in = ctx.in;
  ClientState& state = ctx.state;
  BYTE rop = 0;
  if (!in.U8(rop)) return Step::kNeedMore;
  const int hi = NibbleIndex(rop >> 4), lo = NibbleIndex(rop & 0x0F);
  if (hi < 0 || lo < 0) return ctx.Fail(0, "ROP " + std::to_string(rop) + " uses a source");

  BrushRead brush;
  const bool withBrush = PatternRop(rop);
  WireError err;
  if (withBrush) {
    const Wire w = ReadBrush(in, state, brush, err);
    if (w == Wire::kNeedMore) return Step::kNeedMore;
    if (w == Wire::kBad) return Fail(ctx, err);
  }

  const LONG width = state.screen.width(), height = state.screen.height();
  std::vector<RECTL> rects;
  RectSizeMemory size = state.memories.patBltSize;
  if (clipList) {
    const Wire w = ReadClipStream(in, width, height, rects, err,
                                  ctx.progress != nullptr ? &ctx.progress->clip : nullptr);
    if (w == Wire::kNeedMore) return Step::kNeedMore;
    if (w == Wire::kBad) return Fail(ctx, err);
  } else {
    RectPosition pos;
    const size_t atPos = in.pos();
    if (ReadRectPosition(in, pos) != Wire::kOk) return Step::kNeedMore;
    ULONG cx = 0, cy = 0;
    const Wire w = ReadRectSize(in, pos.link, size, cx, cy, err);
    if (w == Wire::kNeedMore) return Step::kNeedMore;
    if (w == Wire::kBad) return Fail(ctx, err);
    const RECTL r{static_cast<LONG>(pos.left), static_cast<LONG>(pos.top),
                  static_cast<LONG>(pos.left + cx), static_cast<LONG>(pos.top + cy)};
    if (r.right > width || r.bottom > height)
      return ctx.Fail(atPos, "fill rectangle (" + std::to_string(r.left) + "," +
                                 std::to_string(r.top) + ")-(" + std::to_string(r.right) + "," +
                                 std::to_string(r.bottom) + ") outside the screen");
    rects.push_back(r);
  }

  // The whole command is read: apply it.
  if (withBrush) ApplyBrush(state, brush);
  state.memories.patBltSize = size;
  POINTL origin{0, 0};
  eng::Brush engineBrush =
      withBrush ? MakeEngineBrush(state, brush, &origin) : eng::Brush::Solid(0);
  if (!engineBrush) return ctx.Fail(0, "cannot create the brush");
  eng::Clip clip = rects.size() == 1 ? eng::Clip::Rect(rects[0]) : eng::Clip::Region(rects);
  if (!clip) return ctx.Fail(0, "cannot create the clip");
  const ULONG rop2 = static_cast<ULONG>(hi * 4 + lo + 1);
  if (!EngPaint(state.screen.surface(), clip.get(), engineBrush.get(), &origin,
                rop2 | (rop2 << 8)))
    return ctx.Fail(0, "the fill failed");
  return Step::kDone;
}

}  // namespace

Step DecodePatBlt(CommandContext& ctx) { return DecodePatBltCommon(ctx, false); }
Step DecodePatBltClip(CommandContext& ctx) { return DecodePatBltCommon(ctx, true); }

}  // namespace vx::client
