/*
 * Decodes packed points, rectangle positions and sizes, and clip streams of the drawing commands
 * from a ByteReader. A field that runs out of bytes gives kNeedMore, and contents that break a
 * rule give kBad with a position and a reason in WireError. The clip stream decoder builds on the
 * position reader and the 3-byte reader, and follows a chain in which each record names the form
 * of the next. It can keep its place in a ClipStreamProgress, so that a later call goes on from
 * the record that was cut short.
 */
#include <vxclient/wire.h>

#include <cstdio>

namespace vx::client {
namespace {

// Two's complement value of the low `bits` bits of v.
LONG Signed(ULONG v, int bits) {
  // Flipping the sign bit and taking its weight off extends the sign: for 3 bits, 7 becomes 3 - 4
  // = -1 and 3 becomes 7 - 4 = 3.
  const ULONG m = 1u << (bits - 1);
  v &= (1u << bits) - 1;
  return static_cast<LONG>(v ^ m) - static_cast<LONG>(m);
}

Wire Bad(WireError& err, size_t pos, std::string what) {
  err.pos = pos;
  err.what = std::move(what);
  return Wire::kBad;
}


// Three bytes of a 3-byte record; false when the buffered bytes end first.
bool Read3(ByteReader& in, BYTE& b0, BYTE& b1, BYTE& b2) {
  // The reads are not tested one by one; the test at the end covers all three, so callers must not
  // use the bytes after false.
  in.U8(b0);
  in.U8(b1);
  in.U8(b2);
  return !in.exhausted();
}

}  // namespace

Wire ReadPackedPoint(ByteReader& in, PackedPoint& out) {
  BYTE b0, b1, b2;
  if (!Read3(in, b0, b1, b2)) return Wire::kNeedMore;
  // The high half of b2 extends x and its low half y: bytes 34 10 21 (hex) give x = 0x234 and y =
  // 0x110.
  out.x = b0 | (ULONG{static_cast<BYTE>(b2 >> 4)} << 8);
  out.y = b1 | (ULONG{static_cast<BYTE>(b2 & 0x0F)} << 8);
  return Wire::kOk;
}

Wire ReadRectPosition(ByteReader& in, RectPosition& out) {
  BYTE b0, b1, b2;
  if (!Read3(in, b0, b1, b2)) return Wire::kNeedMore;
  // The position bits run from the low five of b1 through b0 to b2, so the first byte read is the
  // middle one. Bytes 90 E1 2C (hex) give v = 0x1902C: left 100, top 44, link 7.
  const ULONG v = (ULONG{b1 & 0x1Fu} << 16) | (ULONG{b0} << 8) | b2;
  out.left = v >> 10;
  out.top = v & 0x3FF;
  out.link = static_cast<BYTE>(b1 >> 5);
  return Wire::kOk;
}

Wire ReadRectSize(ByteReader& in, BYTE code, RectSizeMemory& mem, ULONG& cx, ULONG& cy,
                  WireError& err) {
  const size_t at = in.pos();
  BYTE a = 0, b = 0, c = 0;
  ULONG w = 0, h = 0;
  switch (code) {
    case 0:
      if (!mem.valid) return Bad(err, at, "size code 0 without a remembered size");
      // The remembered size is already the real one, so this case returns before the + 1 below.
      cx = mem.cx;
      cy = mem.cy;
      return Wire::kOk;
    case 1:
      if (!in.U8(a)) return Wire::kNeedMore;
      w = 0;
      h = a;
      break;
    case 2:
      if (!in.U8(a)) return Wire::kNeedMore;
      w = a;
      h = 0;
      break;
    case 3:
      if (!in.U8(a)) return Wire::kNeedMore;
      w = a >> 6;
      h = a & 0x3F;
      break;
    case 4:
      if (!in.U8(a)) return Wire::kNeedMore;
      h = a >> 6;
      w = a & 0x3F;
      break;
    case 5:
      in.U8(a);
      in.U8(b);
      if (in.exhausted()) return Wire::kNeedMore;
      w = a;
      h = b;
      break;
    case 6: {
      USHORT v = 0;
      if (!in.U16(v)) return Wire::kNeedMore;
      // Nine bits of width and seven of height: 0x0A1F gives 31 and 5, a size of 32 x 6.
      w = v & 0x1FF;
      h = v >> 9;
      break;
    }
    case 7:
      if (!Read3(in, a, b, c)) return Wire::kNeedMore;
      w = a | (ULONG{static_cast<BYTE>(c >> 4)} << 8);
      h = b | (ULONG{static_cast<BYTE>(c & 0x0F)} << 8);
      break;
    default:
      return Bad(err, at, "size code " + std::to_string(code) + " out of range");
  }
  // Sizes travel less one, so no size read here is empty. The memory changes only now that the
  // bytes are complete; a kNeedMore return leaves it as it was for the next try.
  cx = w + 1;
  cy = h + 1;
  mem = RectSizeMemory{true, cx, cy};
  return Wire::kOk;
}

Wire ReadClipStream(ByteReader& in, LONG width, LONG height, std::vector<RECTL>& out,
                    WireError& err, ClipStreamProgress* progress) {
  out.clear();
  RECTL anchor{}, prev{};
  BYTE code = 0;  // the first record is always a full rectangle
  const size_t start = in.pos();
  // The kept place counts only for a stream with the same start. Restoring both rectangles and the
  // code puts the loop back in the state it had when the bytes ran out.
  if (progress != nullptr && progress->valid && progress->start == start &&
      in.Skip(progress->next - start)) {
    anchor = progress->anchor;
    prev = progress->prev;
    code = progress->code;
    out.swap(progress->rects);
  }
  size_t at = in.pos();
  // Keeps the place of the record that ran out of bytes.
  auto needMore = [&]() {
    if (progress != nullptr) {
      *progress = ClipStreamProgress{true, start, at, anchor, prev, code, {}};
      // Hands the rectangles read so far to the progress and leaves out empty.
      progress->rects.swap(out);
    }
    return Wire::kNeedMore;
  };
  for (;;) {
    // Taken before the record's first byte, so a record that is cut short is read again from its
    // beginning.
    at = in.pos();
    RECTL r{};
    BYTE link = 7;
    switch (code) {
      case 0: {
        RectPosition pos;
        if (ReadRectPosition(in, pos) != Wire::kOk) return needMore();
        BYTE w0, h0, hi;
        if (!Read3(in, w0, h0, hi)) return needMore();
        const ULONG w = w0 | (ULONG{static_cast<BYTE>(hi >> 4)} << 8);
        const ULONG h = h0 | (ULONG{static_cast<BYTE>(hi & 0x0F)} << 8);
        r = RECTL{static_cast<LONG>(pos.left), static_cast<LONG>(pos.top),
                  static_cast<LONG>(pos.left + w + 1), static_cast<LONG>(pos.top + h + 1)};
        link = pos.link;
        // anchor is the last rectangle placed by codes 0-4, and codes 1-4 build beneath it; prev
        // is the last one of any code, and codes 5 and 6 continue to its right.
        anchor = prev = r;
        break;
      }
      case 1: {
        BYTE v;
        if (!in.U8(v)) return needMore();
        // One row right under the anchor with both edges shifted: 0xE7 after (10,20)-(50,30) moves
        // left by 1 and right by -1, giving (11,30)-(49,31).
        r = RECTL{anchor.left + Signed(v >> 2, 3), anchor.bottom, anchor.right + Signed(v, 2),
                  anchor.bottom + 1};
        link = static_cast<BYTE>(v >> 5);
        anchor = prev = r;
        break;
      }
      case 2:
      case 3:
      case 5: {
        BYTE b0, b1;
        in.U8(b0);
        in.U8(b1);
        if (in.exhausted()) return needMore();
        const ULONG v = b0 | (ULONG{b1 & 0x1Fu} << 8);
        link = static_cast<BYTE>(b1 >> 5);
        if (code == 5) {
          // Same rows as prev and at least one pixel clear of it: g = 3 and w = 9 after a right
          // edge of 50 give 54 to 64. The anchor stays, so a later code 1-4 still goes beneath the
          // first rectangle of the row.
          const LONG g = static_cast<LONG>(v >> 7), w = static_cast<LONG>(v & 0x7F);
          r = RECTL{prev.right + g + 1, prev.top, prev.right + g + 1 + w + 1, prev.bottom};
          prev = r;
        } else {
          const int bits = code == 2 ? 5 : 3;
          // Code 2 has edge steps of -16 to 15 and heights of 1 to 8; code 3 has steps of -4 to 3
          // and heights of 1 to 128.
          const LONG h = static_cast<LONG>(v >> (2 * bits));
          r = RECTL{anchor.left + Signed(v >> bits, bits), anchor.bottom,
                    anchor.right + Signed(v, bits), anchor.bottom + h + 1};
          anchor = prev = r;
        }
        break;
      }
      case 4:
      case 6: {
        BYTE b0, b1, b2;
        if (!Read3(in, b0, b1, b2)) return needMore();
        const ULONG v = (ULONG{b1 & 0x1Fu} << 16) | (ULONG{b0} << 8) | b2;
        link = static_cast<BYTE>(b1 >> 5);
        if (code == 6) {
          const LONG g = static_cast<LONG>(v >> 11), w = static_cast<LONG>(v & 0x7FF);
          r = RECTL{prev.right + g + 1, prev.top, prev.right + g + 1 + w + 1, prev.bottom};
          prev = r;
        } else {
          const LONG h = static_cast<LONG>(v >> 12);
          r = RECTL{anchor.left + Signed(v >> 6, 6), anchor.bottom, anchor.right + Signed(v, 6),
                    anchor.bottom + h + 1};
          anchor = prev = r;
        }
        break;
      }
      default:
        break;
    }
    // Right and bottom are exclusive, so they may equal the width and height.
    if (r.left < 0 || r.top < 0 || r.right > width || r.bottom > height)
      return Bad(err, at, "clip rectangle " + RectText(r) + " outside the screen");
    if (r.right <= r.left || r.bottom <= r.top)
      return Bad(err, at, "clip rectangle " + RectText(r) + " is empty");
    // Tested before the rectangle is added, so exactly kMaxClipRects of them still pass.
    if (out.size() == kMaxClipRects)
      return Bad(err, at, "more than " + std::to_string(kMaxClipRects) + " clip rectangles");
    out.push_back(r);
    if (link == 7) return Wire::kOk;
    code = link;
  }
}

std::string RectText(const RECTL& r) {
  char text[64];
  snprintf(text, sizeof text, "(%d,%d)-(%d,%d)", r.left, r.top, r.right, r.bottom);
  return text;
}

}  // namespace vx::client
