// LINE (0x80) and STRAIGHTLINE (0x81): paths as compressed points.
//
// 0x80: a flags byte (bits 0-1 clip kind, 2-4 style code, 5 start gap,
// 6 pen unchanged, 7 set), the pen unless unchanged (256 colours: ROP2 byte,
// colour byte; 16: ROP2 in bits 0-3, colour in 4-7), the style fields, the
// clip bounds of a rectangle clip, then sub-path records until the one with
// bit 0 (last) or an empty record (type 7). Trivial and rectangle clips: the
// records rebuild the path, which the engine strokes as the server's engine
// stroked it. Complex clip: each record is one clipped line with its visible
// runs, drawn run by run.
//
// 0x81: a lone solid line with the last pen and no clip, its first record's
// bits 0-2 holding fSame and the type.
//
// The memory: the last pen and the last point sent, in either packet.
#include "commands.h"

#include <engine/path.h>
#include <vxclient/wire.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace vx::client {
namespace {

// The largest coordinate magnitude accepted, in 28.4 fixed point: 134217727 sixteenths, just under
// 8388608 pixels.
constexpr FIX kMaxFix = (1 << 27) - 1;

// Joins n bytes, lowest first: 34 12 gives 0x1234. n must not exceed 4, as a larger shift would
// leave the 32-bit ULONG.
ULONG Bits(const BYTE* p, size_t n) {
  ULONG v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<ULONG>(p[i]) << (8 * i);
  return v;
}
// Masks v to its low bits itself, so callers may pass a shifted word with higher fields still in
// it. The XOR and subtraction then copy the sign bit upwards: for 14 bits, 0x3FFF becomes 0x1FFF,
// less 0x2000 is -1. bits must lie between 1 and 31.
LONG SignExtend(ULONG v, int bits) {
  const ULONG m = 1u << (bits - 1);
  v &= (1u << bits) - 1;
  return static_cast<LONG>((v ^ m) - m);
}

// The size counts the first byte, which is already consumed when ReadPoint asks, hence its "- 1".
size_t RecordSize(BYTE first) {
  switch (first & 3) {
    case 0: return 4;
    case 1: return 9;
    case 2: return 3;
    default: return 4;
  }
}

// Reads one point record; its bit 2 (last) into *pLast.
Wire ReadPoint(ByteReader& in, POINTFIX* p, bool* pLast) {
  BYTE b0 = 0;
  if (!in.U8(b0)) return Wire::kNeedMore;
  // The first byte goes back in front because its upper five bits belong to x; the bit positions
  // below count from it.
  std::array<BYTE, 9> rec{b0};
  std::span<const BYTE> rest;
  if (!in.Bytes(RecordSize(b0) - 1, rest)) return Wire::kNeedMore;
  for (size_t i = 0; i < rest.size(); ++i) rec[i + 1] = rest[i];
  if (pLast) *pLast = (b0 & 4) != 0;
  switch (b0 & 3) {
    // Form 0 holds unsigned sixteenths of a pixel: x in bits 3-17, y in bits 18-31. It can express
    // neither a negative coordinate nor an x of 2048 pixels or more.
    case 0: {
      const ULONG v = Bits(rec.data(), 4);
      *p = {static_cast<FIX>((v >> 3) & 0x7FFF), static_cast<FIX>((v >> 18) & 0x3FFF)};
      break;
    }
    // Form 1 carries both coordinates as full 32-bit values, so it is the one form whose result
    // can fail PointOk.
    case 1:
      *p = {static_cast<FIX>(Bits(rec.data() + 1, 4)), static_cast<FIX>(Bits(rec.data() + 5, 4))};
      break;
    // Form 2 holds whole unsigned pixels, scaled by 16 to fixed point. Bytes 52 00 05 make
    // 0x050052: x is 10 and y is 20, stored as 160 and 320.
    case 2: {
      const ULONG v = Bits(rec.data(), 3);
      *p = {static_cast<FIX>(((v >> 3) & 0x7FF) * 16), static_cast<FIX>(((v >> 14) & 0x3FF) * 16)};
      break;
    }
    // Form 3 has the bit layout of form 0, but its fields are signed whole pixels, so x runs from
    // -16384 to 16383.
    default: {
      const ULONG v = Bits(rec.data(), 4);
      *p = {SignExtend(v >> 3, 15) * 16, SignExtend(v >> 18, 14) * 16};
      break;
    }
  }
  return Wire::kOk;
}

bool PointOk(const POINTFIX& p) {
  return p.x >= -kMaxFix && p.x <= kMaxFix && p.y >= -kMaxFix && p.y <= kMaxFix;
}

std::string PointText(const POINTFIX& p) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "(%ld,%ld)", static_cast<long>(p.x), static_cast<long>(p.y));
  return buf;
}

// Stores x then y, low byte first, which is the order Recall reads back through Bits; the two must
// change together. Negative values survive because the bytes are their two's complement.
void Remember(StrokeMemory& m, const POINTFIX& p) {
  m.hasLastPoint = true;
  m.lastPointSize = 8;
  for (int i = 0; i < 4; ++i) {
    m.lastPoint[i] = static_cast<BYTE>(static_cast<ULONG>(p.x) >> (8 * i));
    m.lastPoint[4 + i] = static_cast<BYTE>(static_cast<ULONG>(p.y) >> (8 * i));
  }
}
// Meaningful only once hasLastPoint is set; the callers test that first.
POINTFIX Recall(const StrokeMemory& m) {
  return {static_cast<FIX>(Bits(m.lastPoint.data(), 4)), static_cast<FIX>(Bits(m.lastPoint.data() + 4, 4))};
}

// The results of these ROPs do not depend on the pen, so their colour is neither needed nor
// remembered. Zero stands for R2_WHITE, whose value 16 does not fit the four wire bits.
bool UsesColor(ULONG rop2) { return rop2 != 0 && rop2 != R2_BLACK && rop2 != R2_NOT && rop2 != R2_NOP; }

// Keeps the ROP in wire form because that is what StrokeMemory holds; mix() converts it for the
// engine.
struct Pen {
  ULONG rop2 = 0;   // as on the wire: 0 is R2_WHITE
  ULONG color = 0;
  MIX mix() const { return rop2 == 0 ? R2_WHITE : rop2; }
  ULONG brushColor() const { return UsesColor(rop2) ? color : 0; }
};

// A point list: records until the one with bit 2 set (at most `max`).
Step ReadList(CommandContext& ctx, std::vector<POINTFIX>& pts, size_t max) {
  // pts may already hold a recalled first point, which then counts towards max. The last flag is
  // tested before the limit, so a list that ends exactly at max is accepted.
  for (;;) {
    const size_t at = ctx.in.pos();
    POINTFIX p{};
    bool last = false;
    if (ReadPoint(ctx.in, &p, &last) != Wire::kOk) return Step::kNeedMore;
    if (!PointOk(p)) return ctx.Fail(at, "point " + PointText(p) + " out of range");
    pts.push_back(p);
    if (last) return Step::kDone;
    if (pts.size() >= max) return ctx.Fail(at, "point list longer than " + std::to_string(max));
  }
}

// Flag bits as used below: 0 last record, 1 start from the remembered point, 2 Bezier, 3 close the
// figure, 4 new figure, 5-7 type. Complex-clip records use bits 0, 1 and 5-7.
struct SubPath {
  BYTE flags = 0;
  BYTE type = 0;
  std::vector<POINTFIX> pts;  // with the omitted first point put back
  BYTE styleState = 0;        // complex clip
  std::vector<RUN> runs;      // complex clip
};

constexpr size_t kMaxPoints = 1 << 16;  // per record
constexpr size_t kMaxRuns = 4096;

// Types 1 and 2 are a horizontal and a vertical line, 0 a free list, 3 a list of two points and 4
// an ellipse of three. mem is the caller's working copy, so moving the last point here does not
// touch the state until the command succeeds.
Step ReadTrivialRecord(CommandContext& ctx, StrokeMemory& mem, SubPath& sp) {
  const size_t at = ctx.in.pos();
  if (!ctx.in.U8(sp.flags)) return Step::kNeedMore;
  sp.type = static_cast<BYTE>(sp.flags >> 5);
  const bool same = (sp.flags & 2) != 0;
  // The recalled point becomes pts[0], so the point counts checked below include it: a type 3
  // record then carries one point instead of two.
  if (same) {
    if (!mem.hasLastPoint) return ctx.Fail(at, "sub-path continues from a point never sent");
    sp.pts.push_back(Recall(mem));
  }
  switch (sp.type) {
    case 1:
    case 2: {
      if (!same) {
        POINTFIX p{};
        const size_t pa = ctx.in.pos();
        if (ReadPoint(ctx.in, &p, nullptr) != Wire::kOk) return Step::kNeedMore;
        if (!PointOk(p)) return ctx.Fail(pa, "point " + PointText(p) + " out of range");
        sp.pts.push_back(p);
      }
      // The one changed coordinate is a signed 16-bit value already in sixteenths: 0xFFF0 is -16,
      // one pixel left of or above zero.
      USHORT v = 0;
      if (!ctx.in.U16(v)) return Step::kNeedMore;
      POINTFIX end = sp.pts[0];
      (sp.type == 1 ? end.x : end.y) = static_cast<SHORT>(v);
      sp.pts.push_back(end);
      break;
    }
    case 0:
    case 3:
    case 4: {
      const Step s = ReadList(ctx, sp.pts, kMaxPoints);
      if (s != Step::kDone) return s;
      if (sp.type == 3 && sp.pts.size() != 2)
        return ctx.Fail(at, "two-point line record with " + std::to_string(sp.pts.size()) + " points");
      if (sp.type == 4 && sp.pts.size() != 3)
        return ctx.Fail(at, "ellipse record with " + std::to_string(sp.pts.size()) + " points");
      break;
    }
    default:
      return ctx.Fail(at, "sub-path type " + std::to_string(sp.type) + " without a complex clip");
  }
  // Bit 2 is ignored for an ellipse, whose three points define the shape and are not control
  // points.
  const bool bez = (sp.flags & 4) != 0 && sp.type != 4;
  const bool newStart = (sp.flags & 0x10) != 0;
  // Bezier segments take three points each, and the start of the figure is not one of them: a new
  // figure with 7 points has 6 control points, or two curves.
  const size_t curvePoints = sp.pts.size() - ((newStart || same) ? 1 : 0);
  if (bez && curvePoints % 3 != 0)
    return ctx.Fail(at, "Bezier record with " + std::to_string(curvePoints) + " control points");
  Remember(mem, sp.pts.back());
  return Step::kDone;
}

// Reads flags, the style state if styled, the start, the end and then the runs. Type 7 returns at
// once with no points and leaves the last point alone, so the caller must not draw it.
Step ReadComplexRecord(CommandContext& ctx, StrokeMemory& mem, bool styled, SubPath& sp) {
  const size_t at = ctx.in.pos();
  if (!ctx.in.U8(sp.flags)) return Step::kNeedMore;
  sp.type = static_cast<BYTE>(sp.flags >> 5);
  if (sp.type == 7) return Step::kDone;
  if (sp.type < 1 || sp.type > 3)
    return ctx.Fail(at, "clipped line of type " + std::to_string(sp.type));
  if (styled && !ctx.in.U8(sp.styleState)) return Step::kNeedMore;
  POINTFIX a{}, b{};
  if (sp.flags & 2) {
    if (!mem.hasLastPoint) return ctx.Fail(at, "clipped line from a point never sent");
    a = Recall(mem);
  } else {
    const size_t pa = ctx.in.pos();
    if (ReadPoint(ctx.in, &a, nullptr) != Wire::kOk) return Step::kNeedMore;
    if (!PointOk(a)) return ctx.Fail(pa, "point " + PointText(a) + " out of range");
  }
  if (sp.type == 3) {
    const size_t pb = ctx.in.pos();
    if (ReadPoint(ctx.in, &b, nullptr) != Wire::kOk) return Step::kNeedMore;
    if (!PointOk(b)) return ctx.Fail(pb, "point " + PointText(b) + " out of range");
  } else {
    USHORT v = 0;
    if (!ctx.in.U16(v)) return Step::kNeedMore;
    b = a;
    (sp.type == 1 ? b.x : b.y) = static_cast<SHORT>(v);
  }
  sp.pts = {a, b};
  // Each run is one 32-bit word: bit 0 marks the last run, bits 2-16 hold the start and bits 17-31
  // the stop. 0x0012000D is the last run, from 3 to 9.
  for (;;) {
    ULONG v = 0;
    const size_t pr = ctx.in.pos();
    if (!ctx.in.U32(v)) return Step::kNeedMore;
    const RUN r{static_cast<LONG>((v >> 2) & 0x7FFF), static_cast<LONG>((v >> 17) & 0x7FFF)};
    // Equal start and stop pass, as iStop is inclusive and such a run is one pixel.
    if (r.iStart > r.iStop) return ctx.Fail(pr, "run " + std::to_string(r.iStart) + "-" + std::to_string(r.iStop) + " ends before it starts");
    sp.runs.push_back(r);
    if (v & 1) break;
    if (sp.runs.size() >= kMaxRuns) return ctx.Fail(pr, "more than " + std::to_string(kMaxRuns) + " runs");
  }
  Remember(mem, b);
  return Step::kDone;
}

// The style array a style mask stands for: runs of dash (0) and gap (1) bits.
std::vector<FLOAT_LONG> FromMask(BYTE mask) {
  // Scans from bit 0 and emits run lengths: 0xF0 gives 4, 4. A mask whose top bit is a dash yields
  // an odd count, so 0x0C gives 2, 2, 4 and then the padding 0, which keeps dashes and gaps
  // paired.
  std::vector<FLOAT_LONG> out;
  int i = 0;
  while (i < 8) {
    const int bit = (mask >> i) & 1;
    int n = 0;
    while (i < 8 && ((mask >> i) & 1) == bit) ++i, ++n;
    out.push_back(n);
  }
  if (out.size() & 1) out.push_back(0);  // unreachable for masks the server builds
  return out;
}

// Three bytes give a size code and the left and top corner; the code then tells how many bytes
// hold the size and how they are split.
Step ReadClipBounds(CommandContext& ctx, RECTL& r) {
  std::span<const BYTE> pos;
  const size_t at = ctx.in.pos();
  if (!ctx.in.Bytes(3, pos)) return Step::kNeedMore;
  const ULONG v = Bits(pos.data(), 3);
  const ULONG code = v & 7, left = (v >> 3) & 0x7FF, top = (v >> 14) & 0x3FF;
  // Indexed by code, this must agree with the switch below: the width and height bits of a code
  // have to fit its byte count, as 11 and 10 bits do in the three bytes of code 3.
  static constexpr BYTE kBytes[8] = {1, 1, 2, 3, 1, 2, 2, 2};
  std::span<const BYTE> sz;
  if (!ctx.in.Bytes(kBytes[code], sz)) return Step::kNeedMore;
  const ULONG s = Bits(sz.data(), sz.size());
  ULONG W = 0, H = 0;
  switch (code) {
    case 4: W = s & 15, H = s >> 4; break;
    case 0: W = s & 7, H = s >> 3; break;
    case 1: W = s & 31, H = s >> 5; break;
    case 7: W = s & 0xFF, H = s >> 8; break;
    case 6: W = s & 63, H = s >> 6; break;
    case 5: W = s & 1023, H = s >> 10; break;
    case 2: W = s & 2047, H = s >> 11; break;
    default: W = s & 2047, H = (s >> 11) & 1023; break;
  }
  // Width and height are sent less one, so the rectangle cannot be empty. With code 4, a size byte
  // of 0x2F gives W 15 and H 2, a clip 16 wide and 3 high.
  r = RECTL{static_cast<LONG>(left), static_cast<LONG>(top), static_cast<LONG>(left + W + 1),
            static_cast<LONG>(top + H + 1)};
  if (r.right > ctx.state.screen.width() || r.bottom > ctx.state.screen.height())
    return ctx.Fail(at, "clip bounds (" + std::to_string(r.left) + "," + std::to_string(r.top) +
                            ")-(" + std::to_string(r.right) + "," + std::to_string(r.bottom) +
                            ") outside the screen");
  return Step::kDone;
}

// The path the records describe, as the engine's builder makes it.
eng::Path Rebuild(const std::vector<SubPath>& subs) {
  eng::Path path;
  // Tracks whether a figure is under construction. After a close or an ellipse the next record
  // must begin with MoveTo, even if its new-figure bit is clear.
  bool open = false;
  for (const SubPath& sp : subs) {
    const bool newStart = (sp.flags & 0x10) != 0 || !open;
    size_t i = 0;
    if (sp.type == 4) {
      // ReadTrivialRecord has already ensured exactly three points. The ellipse stands as a figure
      // of its own, so the close and Bezier bits are not consulted.
      path.AddEllipseBeziers(eng::EllipseBeziers(sp.pts[0], sp.pts[1], sp.pts[2]));
      open = false;
      continue;
    }
    if (newStart) {
      path.MoveTo(sp.pts[0]);
      i = 1;
      open = true;
    } else if (sp.flags & 2) {
      i = 1;  // the omitted point is where the figure stands
    }
    if (sp.flags & 4) {
      // Each call consumes two control points and an end point, and the curve starts where the
      // previous segment ended.
      for (; i + 3 <= sp.pts.size(); i += 3) path.BezierTo(sp.pts[i], sp.pts[i + 1], sp.pts[i + 2]);
    } else {
      for (; i < sp.pts.size(); ++i) path.LineTo(sp.pts[i]);
    }
    if (sp.flags & 8) {
      path.CloseFigure();
      open = false;
    }
  }
  return path;
}

}  // namespace

// Parses the whole command into locals before drawing. The stroke memory is changed in a copy and
// written back at the very end, so running out of bytes or failing a check leaves the remembered
// pen and point intact.
Step DecodeLine(CommandContext& ctx) {
  ByteReader& in = ctx.in;
  ClientState& state = ctx.state;
  StrokeMemory mem = state.memories.stroke;
  BYTE flags = 0;
  if (!in.U8(flags)) return Step::kNeedMore;
  if (!(flags & 0x80)) return ctx.Fail(0, "line flags without bit 7");
  const BYTE clipKind = flags & 3, styleCode = (flags >> 2) & 7;
  if (clipKind == 3) return ctx.Fail(0, "clip kind 3");
  Pen pen;
  if (flags & 0x40) {
    // 0xFFFFFFFF marks a missing pen; it cannot clash with a ROP from the wire, which is masked to
    // four bits.
    if (mem.lastRop2 == 0xFFFFFFFF) return ctx.Fail(0, "unchanged pen before any pen");
    pen.rop2 = mem.lastRop2;
    pen.color = mem.lastPenColor;
    if (UsesColor(pen.rop2) && pen.color == 0xFFFFFFFF)
      return ctx.Fail(0, "unchanged pen without a colour");
  } else if (state.mode.is256()) {
    // Both bytes are consumed even if the ROP ignores the colour, since the stream carries them
    // either way.
    BYTE r = 0, c = 0;
    if (!in.U8(r) || !in.U8(c)) return Step::kNeedMore;
    pen.rop2 = r & 0x0F;
    pen.color = c;
  } else {
    BYTE b = 0;
    if (!in.U8(b)) return Step::kNeedMore;
    // A byte of 0x5D is ROP2 13, R2_COPYPEN, with colour 5.
    pen.rop2 = b & 0x0F;
    pen.color = b >> 4;
  }
  std::vector<FLOAT_LONG> style;
  BYTE styleState = 0;
  // Style code 0 is solid, 1 alternate, 2-5 a fixed mask, 6 a mask from the stream and 7 an
  // explicit array.
  if (styleCode >= 2 && styleCode <= 5) {
    static constexpr BYTE kMasks[4] = {0xCC, 0xAA, 0xE4, 0xEA};
    style = FromMask(kMasks[styleCode - 2]);
  } else if (styleCode == 6) {
    BYTE mask = 0;
    if (!in.U8(mask)) return Step::kNeedMore;
    // FromMask loses the polarity of the first run, and the engine takes the first element as a
    // dash unless LA_STARTGAP is set, so a mask with bit 0 set would come out inverted.
    if (mask & 1) return ctx.Fail(1, "style mask starting in a gap");
    style = FromMask(mask);
  }
  // Under a complex clip each record brings its own style state, so none is read here. For code 7
  // this byte comes before the element count.
  if (styleCode != 0 && clipKind != 2 && !in.U8(styleState)) return Step::kNeedMore;
  if (styleCode == 7) {
    BYTE n = 0;
    const size_t at = in.pos();
    if (!in.U8(n)) return Step::kNeedMore;
    if (n == 0) return ctx.Fail(at, "style array of no elements");
    for (BYTE i = 0; i < n; ++i) {
      USHORT e = 0;
      if (!in.U16(e)) return Step::kNeedMore;
      // The element has already been consumed, so the error position steps back two bytes to its
      // start.
      if (e < 1 || e > STYLE_MAX_VALUE) return ctx.Fail(in.pos() - 2, "style element " + std::to_string(e));
      style.push_back(e);
    }
  }
  RECTL bounds{0, 0, state.screen.width(), state.screen.height()};
  if (clipKind == 1) {
    const Step s = ReadClipBounds(ctx, bounds);
    if (s != Step::kDone) return s;
  }
  std::vector<SubPath> subs;
  for (;;) {
    SubPath sp;
    const Step s = clipKind == 2 ? ReadComplexRecord(ctx, mem, styleCode != 0, sp)
                                 : ReadTrivialRecord(ctx, mem, sp);
    if (s != Step::kDone) return s;
    // This test must precede the push: an empty record has no points, and the drawing loop reads
    // pts[0] and pts[1]. A complex-clip list may thus be empty, in which case nothing is drawn but
    // the pen is still remembered.
    if (sp.type == 7) break;
    const bool last = (sp.flags & 1) != 0;
    subs.push_back(std::move(sp));
    if (last) break;
  }

  // The whole command is read: apply it.
  LINEATTRS la{};
  if (flags & 0x20) la.fl |= LA_STARTGAP;
  if (styleCode == 1) la.fl |= LA_ALTERNATE;
  if (!style.empty()) {
    la.cstyle = static_cast<ULONG>(style.size());
    // la borrows the vector's buffer, so style must stay alive and unchanged until the strokes
    // below are done.
    la.pstyle = style.data();
  }
  la.elStyleState = styleState;
  SURFOBJ* pso = state.screen.surface();
  if (clipKind == 2) {
    // Every line is stroked with the style state from its own record, not with the one in la.
    for (const SubPath& sp : subs)
      if (!eng::StrokeLineRuns(pso, sp.pts[0], sp.pts[1], sp.runs, sp.styleState, la, pen.brushColor(),
                               pen.mix()))
        return ctx.Fail(0, "the clipped line cannot be drawn");
  } else {
    // All sub-paths go into one path and one stroke call, so the ROP is applied to the path as a
    // whole.
    eng::Path path = Rebuild(subs);
    eng::Brush brush = eng::Brush::Solid(pen.brushColor());
    eng::Clip clip = clipKind == 1 ? eng::Clip::Rect(bounds) : eng::Clip::Trivial();
    if (!path || !brush || !clip) return ctx.Fail(0, "cannot create the path");
    if (!EngStrokePath(pso, path.get(), clip.get(), nullptr, brush.get(), nullptr, &la, pen.mix()))
      return ctx.Fail(0, "the path cannot be drawn");
  }
  mem.lastRop2 = pen.rop2;
  // A colour the ROP ignores is stored as absent, so a later command that reuses this pen does not
  // mistake it for a real one.
  mem.lastPenColor = UsesColor(pen.rop2) ? pen.color : 0xFFFFFFFF;
  state.memories.stroke = mem;
  return Step::kDone;
}

// The first byte serves twice: bits 0-2 are the flags and the upper five bits start the first
// coordinate field. Type 3 takes 6 bytes, or 3 from the remembered point; types 1 and 2 take 5, or
// 2.
Step DecodeStraightLine(CommandContext& ctx) {
  ByteReader& in = ctx.in;
  ClientState& state = ctx.state;
  StrokeMemory mem = state.memories.stroke;
  BYTE b0 = 0;
  if (!in.U8(b0)) return Step::kNeedMore;
  const bool same = (b0 & 1) != 0;
  const ULONG type = (b0 >> 1) & 3;
  if (type == 0) return ctx.Fail(0, "straight line of type 0");
  if (mem.lastRop2 == 0xFFFFFFFF) return ctx.Fail(0, "straight line before any pen");
  Pen pen{mem.lastRop2, mem.lastPenColor};
  if (UsesColor(pen.rop2) && pen.color == 0xFFFFFFFF)
    return ctx.Fail(0, "straight line with a pen without a colour");
  // Drops the three low bits, whatever they hold, so it serves both the first record with its
  // flags and the second point.
  auto unsign = [](ULONG v) {
    return POINTFIX{static_cast<FIX>(((v >> 3) & 0x7FF) * 16), static_cast<FIX>(((v >> 14) & 0x3FF) * 16)};
  };
  POINTFIX a{}, b{};
  if (same) {
    if (!mem.hasLastPoint) return ctx.Fail(0, "straight line from a point never sent");
    a = Recall(mem);
  }
  if (type == 3) {
    std::span<const BYTE> rest;
    if (!same) {
      if (!in.Bytes(2, rest)) return Step::kNeedMore;
      a = unsign(b0 | static_cast<ULONG>(rest[0]) << 8 | static_cast<ULONG>(rest[1]) << 16);
      if (!in.Bytes(3, rest)) return Step::kNeedMore;
      b = unsign(Bits(rest.data(), 3));
    } else {
      if (!in.Bytes(2, rest)) return Step::kNeedMore;
      // With the start remembered, the first byte belongs to the end point instead.
      b = unsign(b0 | static_cast<ULONG>(rest[0]) << 8 | static_cast<ULONG>(rest[1]) << 16);
    }
  } else {
    ULONG v = 0;
    if (!same) {
      std::span<const BYTE> rest;
      if (!in.Bytes(2, rest)) return Step::kNeedMore;
      a = unsign(b0 | static_cast<ULONG>(rest[0]) << 8 | static_cast<ULONG>(rest[1]) << 16);
      USHORT w = 0;
      if (!in.U16(w)) return Step::kNeedMore;
      v = w;
    } else {
      BYTE hi = 0;
      if (!in.U8(hi)) return Step::kNeedMore;
      v = b0 | static_cast<ULONG>(hi) << 8;
    }
    // The other coordinate is copied from the start, fraction included. The new one is 13 signed
    // bits of whole pixels, unlike the sixteenths of DecodeLine: 0xFFF8 shifts to 0x1FFF, which is
    // -1, stored as -16.
    b = a;
    (type == 1 ? b.x : b.y) = SignExtend(v >> 3, 13) * 16;
  }
  eng::Path path;
  path.MoveTo(a);
  path.LineTo(b);
  eng::Brush brush = eng::Brush::Solid(pen.brushColor());
  // Zeroed attributes mean a solid cosmetic line with no style array.
  LINEATTRS la{};
  if (!path || !brush ||
      !EngStrokePath(state.screen.surface(), path.get(), nullptr, nullptr, brush.get(), nullptr,
                     &la, pen.mix()))
    return ctx.Fail(0, "the line cannot be drawn");
  // The last point moves only after the line is drawn; the pen fields in mem are written back as
  // they were read.
  Remember(mem, b);
  state.memories.stroke = mem;
  return Step::kDone;
}

}  // namespace vx::client
