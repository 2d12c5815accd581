// SAVE (0x07) and RESTORE (0x08): a screen area copied into the client's
// own 2K cache chunks and back. No pixels travel.
//
// SAVE:    byte 1 bits 0-3 first chunk bits 8-11, bits 4-5 (h - 1) bits 8-9;
//          byte 2 first chunk bits 0-7; byte 3 bits 0-2 left bits 8-10,
//          bits 3-4 top bits 8-9, bits 5-7 (w - 1) bits 8-10; bytes 4-7 left,
//          top, h - 1, w - 1 bits 0-7; 256 colours: 2 bytes, the number of
//          additional chunks (16 colours: derived from the rectangle); then
//          the additional chunks two per 3 bytes (high nibbles, first low,
//          second low), an odd last one in 2 bytes.
// RESTORE: byte 1 bits 0-3 first chunk bits 8-11, bit 7 a new position
//          follows; byte 2 first chunk bits 0-7; (bit 7) 3 bytes: bits 0-2
//          left bits 8-10, bits 3-4 top bits 8-9, then left and top bits 0-7.
//
// How the area lies in its chunks (the client's own choice, sized as the
// server reckons): a 32-byte header, then rows of R bytes. 16 colours: 4 bits
// per pixel from the left edge rounded down to 8, rows run on over chunk
// ends. 256 colours, 1 byte per pixel: whole rows per chunk (the first chunk
// after the header). 256 colours, 3 bytes per pixel: the index and the red
// and green of its colour, rows run on.
#include "commands.h"

#include <string>
#include <vector>

namespace vx::client {
namespace {

constexpr ULONG kHeader = 32;
constexpr ULONG kMaxRow = 4064;

enum class Layout { k4Bit, k1Byte, k3Byte };

struct AreaShape {
  Layout layout = Layout::k4Bit;
  LONG left8 = 0;   // first pixel stored in a row
  ULONG row = 0;    // bytes per row
  ULONG chunks = 0;
  ULONG first = 0;  // 1-byte layout: rows in the first chunk
  ULONG per = 0;    // 1-byte layout: rows in each further chunk
};

AreaShape Shape(const ClientState& s, LONG left, LONG w, LONG h) {
  AreaShape a;
  a.left8 = left;
  if (!s.mode.is256()) {
    a.layout = Layout::k4Bit;
    a.left8 = left & ~7;
    a.row = 4 * ((static_cast<ULONG>(left + w - a.left8) + 7) / 8);
  } else if (s.mode.graphicsCaps & caps::kSsb1BytePP) {
    a.layout = Layout::k1Byte;
    a.row = (static_cast<ULONG>(w) + 4) & ~3u;
  } else {
    a.layout = Layout::k3Byte;
    a.row = 3 * ((static_cast<ULONG>(w) + 4) & ~3u);
  }
  if (a.row == 0 || a.row > kMaxRow) return a;
  const ULONG size = a.row * static_cast<ULONG>(h) + kHeader;
  if (a.layout == Layout::k1Byte) {
    a.first = (2048 - kHeader) / a.row;
    a.per = 2048 / a.row;
    const ULONG hh = static_cast<ULONG>(h);
    a.chunks = hh > a.first ? 1 + (hh - a.first + a.per - 1) / a.per : 1;
  } else {
    a.chunks = (size + 2047) / 2048;
  }
  return a;
}

// The byte of the area's copy at `offset` (header included) for the
// run-on layouts, or of row y, byte i for the 1-byte layout.
struct AreaBytes {
  ClientState& s;
  const AreaShape& a;
  const std::vector<USHORT>& chunks;
  BYTE& At(ULONG offset) {
    return s.cache.Object(ChunkType::k2K, chunks[offset / 2048])[offset % 2048];
  }
  BYTE& Row(ULONG y, ULONG i) {
    if (a.layout != Layout::k1Byte) return At(kHeader + y * a.row + i);
    if (y < a.first) return s.cache.Object(ChunkType::k2K, chunks[0])[kHeader + y * a.row + i];
    const ULONG k = 1 + (y - a.first) / a.per;
    return s.cache.Object(ChunkType::k2K, chunks[k])[((y - a.first) % a.per) * a.row + i];
  }
};

void CopyOut(ClientState& s, const AreaShape& a, const SavedArea& area) {
  AreaBytes b{s, a, area.chunks};
  const SURFOBJ* so = s.screen.surface();
  const LONG sw = s.screen.width();
  for (LONG y = 0; y < area.height; ++y) {
    const LONG sy = area.top + y;
    switch (a.layout) {
      case Layout::k4Bit:
        for (ULONG i = 0; i < a.row; ++i) {
          const LONG x0 = a.left8 + static_cast<LONG>(2 * i);
          const ULONG hi = x0 < sw ? PixelIndex(so, x0, sy) : 0;
          const ULONG lo = x0 + 1 < sw ? PixelIndex(so, x0 + 1, sy) : 0;
          b.Row(static_cast<ULONG>(y), i) = static_cast<BYTE>(hi << 4 | lo);
        }
        break;
      case Layout::k1Byte:
        for (LONG x = 0; x < area.width; ++x)
          b.Row(static_cast<ULONG>(y), static_cast<ULONG>(x)) =
              static_cast<BYTE>(PixelIndex(so, area.left + x, sy));
        break;
      case Layout::k3Byte:
        for (LONG x = 0; x < area.width; ++x) {
          const BYTE v = static_cast<BYTE>(PixelIndex(so, area.left + x, sy));
          const ULONG i = 3 * static_cast<ULONG>(x);
          b.Row(static_cast<ULONG>(y), i) = v;
          b.Row(static_cast<ULONG>(y), i + 1) = s.palette[v].r;
          b.Row(static_cast<ULONG>(y), i + 2) = s.palette[v].g;
        }
        break;
    }
  }
}

void CopyIn(ClientState& s, const AreaShape& a, const SavedArea& area, LONG left, LONG top) {
  AreaBytes b{s, a, area.chunks};
  eng::Bitmap& screen = s.screen.bitmap();
  const LONG sw = s.screen.width(), sh = s.screen.height();
  const LONG shift = area.left - a.left8;  // pixels stored before the area in each row
  std::vector<ULONG> row;
  for (LONG y = 0; y < area.height && top + y < sh; ++y) {
    row.clear();
    for (LONG x = 0; x < area.width && left + x < sw; ++x) {
      ULONG v = 0;
      switch (a.layout) {
        case Layout::k4Bit: {
          const ULONG p = static_cast<ULONG>(x + shift);
          const BYTE byte = b.Row(static_cast<ULONG>(y), p / 2);
          v = (p & 1) ? (byte & 0xF) : (byte >> 4);
          break;
        }
        case Layout::k1Byte:
          v = b.Row(static_cast<ULONG>(y), static_cast<ULONG>(x));
          break;
        case Layout::k3Byte:
          v = b.Row(static_cast<ULONG>(y), 3 * static_cast<ULONG>(x));
          break;
      }
      row.push_back(v);
    }
    screen.setRow(left, top + y, row);
  }
}

}  // namespace

Step DecodeSaveScreen(CommandContext& ctx) {
  ByteReader& in = ctx.in;
  ClientState& s = ctx.state;
  BYTE b[7];
  for (BYTE& v : b)
    if (!in.U8(v)) return Step::kNeedMore;
  const USHORT firstChunk = static_cast<USHORT>((b[0] & 0xF) << 8 | b[1]);
  const LONG h = (((b[0] >> 4) & 3) << 8 | b[5]) + 1;
  const LONG left = (b[2] & 7) << 8 | b[3];
  const LONG top = ((b[2] >> 3) & 3) << 8 | b[4];
  const LONG w = (((b[2] >> 5) & 7) << 8 | b[6]) + 1;
  if (b[0] & 0xC0) return ctx.Fail(0, "reserved bits of byte 1 set");
  if (left + w > s.screen.width() || top + h > s.screen.height())
    return ctx.Fail(2, "area " + std::to_string(w) + "x" + std::to_string(h) + " at (" +
                           std::to_string(left) + "," + std::to_string(top) + ") beyond the screen");
  const AreaShape a = Shape(s, left, w, h);
  if (a.row == 0 || a.row > kMaxRow) return ctx.Fail(2, "row of " + std::to_string(a.row) + " bytes");
  ULONG extra = a.chunks - 1;
  const size_t atCount = in.pos();
  if (s.mode.is256()) {
    USHORT n = 0;
    if (!in.U16(n)) return Step::kNeedMore;
    extra = n;
  }
  if (extra + 1 != a.chunks)
    return ctx.Fail(atCount, std::to_string(extra + 1) + " chunks for an area that needs " +
                                 std::to_string(a.chunks));
  SavedArea area{left, top, w, h, {firstChunk}};
  for (ULONG i = 0; i < extra; i += 2) {
    BYTE hi = 0, lo1 = 0, lo2 = 0;
    if (!in.U8(hi) || !in.U8(lo1)) return Step::kNeedMore;
    area.chunks.push_back(static_cast<USHORT>((hi & 0xF) << 8 | lo1));
    if (i + 1 < extra) {
      if (!in.U8(lo2)) return Step::kNeedMore;
      area.chunks.push_back(static_cast<USHORT>((hi >> 4) << 8 | lo2));
    } else if (hi & 0xF0) {
      return ctx.Fail(in.pos() - 2, "high nibble of an odd last chunk set");
    }
  }
  for (USHORT c : area.chunks)
    if (!s.cache.Valid(ChunkType::k2K, c))
      return ctx.Fail(0, "chunk " + std::to_string(c) + " outside the cache");
  CopyOut(s, a, area);
  s.savedAreas[firstChunk] = std::move(area);
  return Step::kDone;
}

Step DecodeRestoreScreen(CommandContext& ctx) {
  ByteReader& in = ctx.in;
  ClientState& s = ctx.state;
  BYTE b0 = 0, b1 = 0;
  if (!in.U8(b0) || !in.U8(b1)) return Step::kNeedMore;
  if (b0 & 0x70) return ctx.Fail(0, "reserved bits of byte 1 set");
  const ULONG firstChunk = (b0 & 0xFu) << 8 | b1;
  auto it = s.savedAreas.find(firstChunk);
  LONG left = 0, top = 0;
  if (b0 & 0x80) {
    BYTE p[3];
    for (BYTE& v : p)
      if (!in.U8(v)) return Step::kNeedMore;
    if (p[0] & 0xE0) return ctx.Fail(2, "reserved bits of the position set");
    left = (p[0] & 7) << 8 | p[1];
    top = ((p[0] >> 3) & 3) << 8 | p[2];
  }
  if (it == s.savedAreas.end())
    return ctx.Fail(0, "no saved area in chunk " + std::to_string(firstChunk));
  const SavedArea& area = it->second;
  if (!(b0 & 0x80)) {
    left = area.left;
    top = area.top;
  } else if (left == area.left && top == area.top) {
    return ctx.Fail(2, "a new position that is the one the area was saved from");
  }
  if (left >= s.screen.width() || top >= s.screen.height())
    return ctx.Fail(2, "restore position beyond the screen");
  const AreaShape a = Shape(s, area.left, area.width, area.height);
  CopyIn(s, a, area, left, top);
  s.savedAreas.erase(it);
  return Step::kDone;
}

}  // namespace vx::client
