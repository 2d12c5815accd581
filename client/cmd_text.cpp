// TEXTOUT (0x82 no clip, 0x84 one clip rectangle, 0x85 clip list) and the
// extra rectangles (0x86). A TEXTOUT packet carries colours, the fixed
// advance, the background rectangle, the clip list and one record per glyph;
// glyphs live in the client's cache as their dimension record (7 bytes)
// followed by their rows, and handles name cached glyphs in one byte.
#include "commands.h"
#include <engine/rect.h>

#include <vxclient/text.h>

#include <engine/engine.h>
#include <vxwire/text.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace vx::client {
namespace {

// The record is 56 bits: cx 11, cy 10, dyThis 11, the dropped flag 1, dxThis 12 and dxNext 11. The
// same seven bytes travel on the wire and start a glyph's cache object, so DimsFrom, DimsTo and
// Image must agree on this layout.
constexpr size_t kDimBytes = 7;

// Sign-extends the low bits of v, whatever lies above them, so callers may pass a word that is
// merely shifted. With 4 bits, 0xF becomes 0xF ^ 8 = 7, and 7 - 8 = -1; 0x7 becomes 15 - 8 = 7.
LONG Signed(uint64_t v, int bits) {
  const uint64_t m = 1ull << (bits - 1);
  v &= (1ull << bits) - 1;
  return static_cast<LONG>(static_cast<int64_t>(v ^ m) - static_cast<int64_t>(m));
}

// Bytes arrive low first. n must not exceed 8, or the shift would pass the width of v; v is left
// alone when the input runs short.
bool ReadV(ByteReader& in, size_t n, uint64_t& v) {
  std::span<const BYTE> b;
  if (!in.Bytes(n, b)) return false;
  v = 0;
  for (size_t k = 0; k < n; ++k) v |= uint64_t(b[k]) << (8 * k);
  return true;
}

// Widths 1-8 take one byte and 9 takes two. Width 0 is its own case because cx - 1 would wrap to a
// huge number; such a glyph still carries one byte for each of its cy rows.
ULONG RowBytes(ULONG cx) { return cx == 0 ? 1 : (cx - 1) / 8 + 1; }

GlyphDims DimsFrom(uint64_t v) {
  GlyphDims d;
  d.cx = ULONG(v & 0x7FF);
  d.cy = ULONG((v >> 11) & 0x3FF);
  d.dyThis = Signed(v >> 21, 11);
  d.dropped = (v >> 32) & 1;
  d.dxThis = Signed(v >> 33, 12);
  d.dxNext = ULONG((v >> 45) & 0x7FF);
  return d;
}

// The inverse of DimsFrom. The masks keep a negative offset inside its field: dyThis = -1 becomes
// 0x7FF and does not spill into the dropped bit and the fields above it.
uint64_t DimsTo(const GlyphDims& d) {
  return uint64_t(d.cx & 0x7FF) | uint64_t(d.cy & 0x3FF) << 11 |
         (uint64_t(static_cast<ULONG>(d.dyThis)) & 0x7FF) << 21 | uint64_t(d.dropped ? 1 : 0) << 32 |
         (uint64_t(static_cast<ULONG>(d.dxThis)) & 0xFFF) << 33 | uint64_t(d.dxNext & 0x7FF) << 45;
}

// Fills the error and gives back kBad, so a reader can refuse its input in a single return.
Wire Bad(WireError& err, size_t pos, std::string what) {
  err.pos = pos;
  err.what = std::move(what);
  return Wire::kBad;
}

// The size record of a rectangle-size code (0-7 of the background field).
Wire ReadSize(ByteReader& in, ULONG code, bool& hasW, bool& hasH, ULONG& w, ULONG& h, WireError& err) {
  uint64_t v = 0;
  const size_t at = in.pos();
  // A dimension whose flag is cleared below is left out of the record, w or h is not written, and
  // the caller takes the remembered value. Sizes travel less one, and the caller adds it back.
  hasW = hasH = true;
  switch (code) {
    case 0: hasW = hasH = false; return Wire::kOk;
    case 1: if (!ReadV(in, 1, v)) return Wire::kNeedMore; w = ULONG(v); hasH = false; break;
    case 2: if (!ReadV(in, 2, v)) return Wire::kNeedMore; w = v & 0x7FF; h = ULONG(v >> 11); break;
    // The two dimensions fill 21 bits of the three bytes; of the spare bits, 21 and 22 must be
    // clear and 23 set.
    case 3:
      if (!ReadV(in, 3, v)) return Wire::kNeedMore;
      if (((v >> 21) & 3) != 0 || !((v >> 23) & 1)) return Bad(err, at, "size record code 3 without its marker bits");
      w = v & 0x7FF;
      h = ULONG((v >> 11) & 0x3FF);
      break;
    case 4: if (!ReadV(in, 2, v)) return Wire::kNeedMore; w = ULONG(v); hasH = false; break;
    // Codes 2, 5, 6 and 7 split the same 16 bits at different places, trading width for height.
    // Here the bytes 0x2C 0x05 make 0x052C: w = 0x12C = 300 and h = 1, a box of 301 by 2.
    case 5: if (!ReadV(in, 2, v)) return Wire::kNeedMore; w = v & 0x3FF; h = ULONG(v >> 10); break;
    case 6: if (!ReadV(in, 2, v)) return Wire::kNeedMore; w = v & 0x1FF; h = ULONG(v >> 9); break;
    default: if (!ReadV(in, 2, v)) return Wire::kNeedMore; w = v & 0xFF; h = ULONG(v >> 8); break;
  }
  return Wire::kOk;
}

// A count byte, then each rectangle coded against the one before it. A count of 0 is accepted and
// leaves the list empty; the packet then updates the memories but draws nothing. Screen bounds are
// not tested here but in TextDecode::Background.
Wire ReadClipList(ByteReader& in, std::vector<RECTL>& out, WireError& err) {
  BYTE c = 0;
  if (!in.U8(c)) return Wire::kNeedMore;
  RECTL prev{0, 0, 0, 0};
  for (ULONG i = 0; i < c; ++i) {
    const size_t at = in.pos();
    BYTE b0 = 0;
    if (!in.U8(b0)) return Wire::kNeedMore;
    const ULONG form = b0 & 3;
    // Whole record lengths, the byte already read included: 2 form bits plus 14, 22, 22 or 46 bits
    // of fields.
    static constexpr size_t kLen[4] = {2, 3, 3, 6};
    // The first byte stays at the bottom of v because the fields begin at its bit 2, right after
    // the form.
    uint64_t v = b0;
    std::span<const BYTE> rest;
    if (!in.Bytes(kLen[form] - 1, rest)) return Wire::kNeedMore;
    for (size_t k = 0; k < rest.size(); ++k) v |= uint64_t(rest[k]) << (8 * (k + 1));
    // Signed differences; the first rectangle's are from 0, its coordinates.
    auto field = [&](int shift, int bits) -> LONG { return Signed(v >> shift, bits); };
    RECTL r{};
    switch (form) {
      case 0: r = {prev.left + field(2, 4), prev.top + field(6, 3), prev.right + field(9, 4), prev.bottom + field(13, 3)}; break;
      case 1: r = {prev.left + field(2, 6), prev.top + field(8, 5), prev.right + field(13, 6), prev.bottom + field(19, 5)}; break;
      // The next rectangle in the same band: an unsigned gap from the previous right edge, then a
      // width. After a rectangle with right edge 40, a gap of 10 and a width of 20 give 50 to 70
      // with the same top and bottom. As the first record it has height 0 and is refused below.
      case 2: {
        const LONG g = static_cast<LONG>((v >> 2) & 0x7FF), w = static_cast<LONG>((v >> 13) & 0x7FF);
        r = {prev.right + g, prev.top, prev.right + g + w, prev.bottom};
        break;
      }
      default: r = {prev.left + field(2, 12), prev.top + field(14, 11), prev.right + field(25, 12), prev.bottom + field(37, 11)}; break;
    }
    if (r.right <= r.left || r.bottom <= r.top) return Bad(err, at, "empty clip rectangle " + RectText(r));
    out.push_back(r);
    prev = r;
  }
  return Wire::kOk;
}

// The packet's head: flags, colours, the fixed advance, the background
// rectangle and (0x85) the clip list.
Wire ParseTextHead(ByteReader& in, BYTE command, bool is256, TextPacket& p, WireError& err) {
  p.command = command;
  if (!in.U8(p.flags)) return Wire::kNeedMore;
  const BYTE f = p.flags;
  // When the flag is set nothing is read and the remembered colours stay in force. In 16-colour
  // mode one byte packs both colours; 256-colour mode needs a byte for each.
  if (!(f & TXF_COLORS_SAME)) {
    p.hasColours = true;
    if (!in.U8(p.colours[0])) return Wire::kNeedMore;
    if (is256 && !in.U8(p.colours[1])) return Wire::kNeedMore;
  }
  const bool fixed = f & TXF_FIXED;
  // With both flags set no advance is sent, and TextDecode::Memories falls back on the remembered
  // one.
  if (fixed && !(f & TXF_DEFPLACE)) {
    p.hasCharInc = true;
    if (!in.U16(p.charInc)) return Wire::kNeedMore;
  }
  p.bgOffset = in.pos();
  // The short form is a single signed byte that moves only the right edge of the remembered
  // rectangle; the other form gives the corner in full and a size record.
  if (f & TXF_DELTARCL) {
    BYTE d = 0;
    if (!in.U8(d)) return Wire::kNeedMore;
    p.deltaRcl = true;
    p.dRight = static_cast<signed char>(d);
  } else {
    uint64_t v = 0;
    if (!ReadV(in, 3, v)) return Wire::kNeedMore;
    p.sizeCode = ULONG(v & 7);
    p.left = ULONG((v >> 3) & 0x7FF);
    p.top = ULONG((v >> 14) & 0x3FF);
    const Wire w = ReadSize(in, p.sizeCode, p.hasW, p.hasH, p.w, p.h, err);
    if (w != Wire::kOk) return w;
  }
  // The clip list comes after the background and only in 0x85; for the other two commands the
  // glyph records start here.
  if (command == cmd::kTextComplexClip) return ReadClipList(in, p.clip, err);
  return Wire::kOk;
}

// The three-byte header of a normal glyph record (first byte v), and its
// handle byte when it names one.
Wire ReadNormalGlyphHeader(ByteReader& in, uint64_t v, GlyphRecord& g, WireError& err) {
  std::span<const BYTE> rest;
  if (!in.Bytes(2, rest)) return Wire::kNeedMore;
  // Bits 4-8 are flags, 9-20 the object number, 21-22 the chunk type and 23 the marker, which must
  // be set. The caller has read the first byte to tell the form, so it is passed in and not read
  // again.
  v |= ULONG(rest[0]) << 8 | ULONG(rest[1]) << 16;
  if (!(v & 0x800000)) return Bad(err, g.offset, "normal glyph header without its marker bit");
  g.kind = GlyphRecord::Kind::kNormal;
  g.last = v & 0x10;
  g.obj = v & 0x20;
  g.G = v & 0x40;
  g.P = v & 0x80;
  g.WI = v & 0x100;
  g.object = ULONG(v >> 9) & 0xFFF;
  g.chunk = BYTE((v >> 21) & 3);
  if (g.obj) {
    BYTE h = 0;
    if (!in.U8(h)) return Wire::kNeedMore;
    // The handle must fit the seven bits that the short and truncated forms have for naming it
    // later.
    if (h & 0x80) return Bad(err, in.pos() - 1, "glyph handle above 127");
    g.handle = h;
  }
  return Wire::kOk;
}

// A glyph record's header, by its form (the low bits of its first byte).
Wire ReadGlyphHeader(ByteReader& in, bool fixed, GlyphRecord& g, WireError& err) {
  g.offset = in.pos();
  BYTE b0 = 0;
  if (!in.U8(b0)) return Wire::kNeedMore;
  uint64_t v = b0;
  // The low bits tell the forms apart, and no byte fits two of them. Odd bytes are a whole record:
  // 0x4B is handle 37, held in the cache. Short, run and medium records have no room for the
  // last-glyph bit, so a packet ends on a truncated, clipped or normal one.
  if (b0 & 1) {
    g.kind = GlyphRecord::Kind::kShort;
    g.handle = b0 >> 1;
    g.G = true;
  } else if ((b0 & 7) == 6) {
    g.kind = GlyphRecord::Kind::kRun;
    g.run = b0 >> 3;
    // A run is counted in fixed advances, 1 to 31 of them, and TextDecode::Glyphs has no step to
    // multiply in other text.
    if (!fixed || g.run == 0) return Bad(err, g.offset, "blank run outside fixed-pitch text or of length 0");
  } else if ((b0 & 0xF) == 2) {
    // The flags sit where the normal header has them, but bits 9-15 hold a handle in place of the
    // object number, which saves the third byte.
    BYTE b1 = 0;
    if (!in.U8(b1)) return Wire::kNeedMore;
    v |= ULONG(b1) << 8;
    if (v & 0x20) return Bad(err, g.offset, "truncated glyph header with bit 5 set");
    g.kind = GlyphRecord::Kind::kTruncated;
    g.last = v & 0x10;
    g.G = v & 0x40;
    g.P = v & 0x80;
    g.WI = v & 0x100;
    g.handle = ULONG(v >> 9) & 0x7F;
  } else if ((b0 & 7) == 4) {
    BYTE b1 = 0;
    if (!in.U8(b1)) return Wire::kNeedMore;
    v |= ULONG(b1) << 8;
    g.kind = GlyphRecord::Kind::kMedium;
    g.G = true;
    // Object 10 in chunk type 3 is 0x8000 + 80 + 4 = 0x8054, sent as 0x54 0x80. One bit picks the
    // chunk type, so only types 2 and 3 can be named this way.
    g.object = ULONG(v >> 3) & 0xFFF;
    g.chunk = (v & 0x8000) ? 3 : 2;
  } else if ((b0 & 0xEF) == 0x08) {
    g.kind = GlyphRecord::Kind::kClipped;
    g.last = b0 & 0x10;
  } else if ((b0 & 0xF) == 0) {
    return ReadNormalGlyphHeader(in, v, g, err);
  } else {
    return Bad(err, g.offset, "unknown glyph record " + std::to_string(b0));
  }
  return Wire::kOk;
}

// The position of a glyph the client does not work out: the first glyph's by
// the position mode, later ones as a short gap or a full position.
Wire ReadGlyphPosition(ByteReader& in, ULONG mode, bool firstMark, bool prevClipped, GlyphRecord& g,
                       WireError& err) {
  const size_t at = in.pos();
  // The first placed glyph: mode 0 sends a full position, mode 2 a signed step in x, and any other
  // mode sends nothing, so that TextDecode::Position works from the remembered position alone.
  if (firstMark) {
    if (mode == 0) {
      uint64_t fp = 0;
      if (!ReadV(in, 3, fp)) return Wire::kNeedMore;
      if (fp & 1) return Bad(err, at, "first glyph position with bit 0 set");
      g.pos = GlyphRecord::Pos::kFPos;
      g.x = Signed(fp >> 1, 12);
      g.y = Signed(fp >> 13, 11);
    } else if (mode == 2) {
      BYTE d = 0;
      if (!in.U8(d)) return Wire::kNeedMore;
      g.pos = GlyphRecord::Pos::kDelta;
      g.value = static_cast<signed char>(d);
    }
    return Wire::kOk;
  }
  BYTE p0 = 0;
  if (!in.U8(p0)) return Wire::kNeedMore;
  if (p0 & 1) {
    // A gap from a totally clipped glyph, whose place the client never learns.
    if (prevClipped) return Bad(err, at, "short glyph position after a totally clipped glyph");
    g.pos = GlyphRecord::Pos::kShort;
    // The seven bits stand for -128 to -1: 0xFF gives 127 - 128 = -1 and 0x01 gives -128. The
    // value is added to the previous glyph's right edge as reckoned from its width.
    g.value = static_cast<LONG>((p0 >> 1) & 0x7F) - 128;
    return Wire::kOk;
  }
  std::span<const BYTE> rest;
  if (!in.Bytes(2, rest)) return Wire::kNeedMore;
  // Bit 0 is known to be clear here, so the three bytes have the same layout as a first glyph's
  // full position: x in bits 1-12 and y in bits 13-23, both signed.
  const uint64_t fp = p0 | ULONG(rest[0]) << 8 | ULONG(rest[1]) << 16;
  g.pos = GlyphRecord::Pos::kFPos;
  g.x = Signed(fp >> 1, 12);
  g.y = Signed(fp >> 13, 11);
  return Wire::kOk;
}

// After the position: a held glyph's new advance, or a sent glyph's
// dimensions and rows.
Wire ReadGlyphBody(ByteReader& in, GlyphRecord& g, WireError& err) {
  if (g.G) {
    if (!g.WI) return Wire::kOk;
    USHORT a = 0;
    const size_t at = in.pos();
    if (!in.U16(a)) return Wire::kNeedMore;
    // The advance has to fit the 11-bit dxNext field, since Image writes it back into the cached
    // record.
    if (a & 0xF800) return Bad(err, at, "glyph advance with bits 11-15 set");
    g.hasAdvance = true;
    g.advance = a;
    return Wire::kOk;
  }
  uint64_t dv = 0;
  // Without an advance the record stops after six bytes. Those reach bit 47, so all fields up to
  // dxThis are whole, while dxNext would hold only three stray bits; Image sets it to 0 in that
  // case.
  if (!ReadV(in, g.WI ? 7 : 6, dv)) return Wire::kNeedMore;
  g.hasDims = true;
  g.dims = DimsFrom(dv);
  const size_t cb = size_t(g.dims.cy) * RowBytes(g.dims.cx);
  if (!in.Bytes(cb, g.bitmap)) return Wire::kNeedMore;
  return Wire::kOk;
}

}  // namespace

// Reads the packet without looking at or changing the client's state, which lets DescribeText
// share it. Whatever depends on memories, handles or the cache is left to TextDecode.
Wire ParseText(ByteReader& in, BYTE command, bool is256, TextPacket& p, WireError& err) {
  if (const Wire w = ParseTextHead(in, command, is256, p, err); w != Wire::kOk) return w;
  const ULONG mode = p.flags >> TXF_POSMODE_SHIFT;
  const bool fixed = p.flags & TXF_FIXED;
  // firstMark stays true across runs and clipped records, since they have no position of their
  // own; the first glyph that is placed is the one the position mode speaks of.
  bool firstMark = true, prevClipped = false;
  for (;;) {
    GlyphRecord g;
    if (const Wire w = ReadGlyphHeader(in, fixed, g, err); w != Wire::kOk) return w;
    // A run skips the position and body steps. It leaves prevClipped as it was, so a clipped glyph
    // before the run still bars a short position after it.
    if (g.kind == GlyphRecord::Kind::kRun) {
      p.glyphs.push_back(g);
      continue;
    }
    if (g.kind == GlyphRecord::Kind::kClipped) {
      p.glyphs.push_back(g);
      prevClipped = true;
      if (g.last) break;
      continue;
    }
    if (g.G && g.P) return Bad(err, g.offset, "glyph record both held and to be stored");
    // A handle has to lead to a cache object; with neither bit set there is no object to look up
    // or to bind.
    if ((g.obj || g.kind == GlyphRecord::Kind::kTruncated) && !g.G && !g.P)
      return Bad(err, g.offset, "glyph handle for an uncached glyph");
    // In fixed-pitch or default-placed text only the first placed glyph has position bytes. This
    // must be settled before the next read, because the glyph's body starts right here when they
    // are absent.
    g.calcPos = !firstMark && (p.flags & (TXF_FIXED | TXF_DEFPLACE)) != 0;
    if (!g.calcPos) {
      if (const Wire w = ReadGlyphPosition(in, mode, firstMark, prevClipped, g, err); w != Wire::kOk) return w;
    }
    if (const Wire w = ReadGlyphBody(in, g, err); w != Wire::kOk) return w;
    p.glyphs.push_back(g);
    firstMark = false;
    prevClipped = false;
    if (g.last) break;
  }
  return Wire::kOk;
}

Wire ParseTextRects(ByteReader& in, std::vector<ExtraRect>& out, WireError& err) {
  for (;;) {
    ExtraRect r;
    r.offset = in.pos();
    uint64_t v = 0;
    if (!ReadV(in, 3, v)) return Wire::kNeedMore;
    // Bit 0 says another rectangle follows, bits 1-2 are the size code, 3-13 the left and 14-23
    // the top. With two bits only codes 0-3 of ReadSize can occur.
    r.more = v & 1;
    r.code = ULONG(v >> 1) & 3;
    r.left = ULONG(v >> 3) & 0x7FF;
    r.top = ULONG(v >> 14) & 0x3FF;
    const Wire w = ReadSize(in, r.code, r.hasW, r.hasH, r.w, r.h, err);
    if (w != Wire::kOk) return w;
    out.push_back(r);
    if (!r.more) return Wire::kOk;
    // Keeps a long chain of set "more" bits from growing the list without end.
    if (out.size() > 4096) return Bad(err, r.offset, "more than 4096 extra rectangles");
  }
}

namespace {

// Cache stores made while a packet is read, applied only once it is whole.
struct PendingCache {
  // The bytes always start at the object's beginning but may be fewer than it holds: a new advance
  // stores only the seven-byte dimension record, and the rows after it stay.
  struct Store {
    ChunkType type;
    ULONG number;
    std::vector<BYTE> bytes;
  };
  std::vector<Store> stores;

  // The object's bytes as they will be after every earlier store.
  std::vector<BYTE> Read(const CacheMemory& cache, ChunkType t, ULONG number) const {
    // Starts from the cache as it is and lays the pending stores over it in order, so a glyph
    // stored earlier in the packet can be used again by a later record.
    auto obj = cache.Object(t, number);
    std::vector<BYTE> out(obj.begin(), obj.end());
    const bool tiny = t == ChunkType::kTiny;
    const size_t at = size_t(number) * ChunkSize(t);
    for (const Store& s : stores) {
      // The tiny chunks are numbered in a space of their own. All other types are compared by byte
      // address, number times chunk size, because objects of different sizes may cover the same
      // bytes.
      if ((s.type == ChunkType::kTiny) != tiny) continue;
      const size_t sat = size_t(s.number) * ChunkSize(s.type);
      for (size_t k = 0; k < s.bytes.size(); ++k) {
        const size_t a = sat + k;
        // Takes only the bytes that overlap. A store at address 2560 lands at offset 512 of an
        // object that starts at 2048.
        if (a >= at && a < at + out.size()) out[a - at] = s.bytes[k];
      }
    }
    return out;
  }
  // The order of the stores matters: where two cover the same bytes the later one must win, as it
  // did in Read.
  void Apply(CacheMemory& cache) const {
    for (const Store& s : stores) {
      auto obj = cache.Object(s.type, s.number);
      std::copy(s.bytes.begin(), s.bytes.end(), obj.begin());
    }
  }
};

struct DrawGlyph {
  LONG left, top;
  ULONG cx, cy;
  std::vector<BYTE> bits;  // rows of RowBytes(cx)
};

// In 16-colour mode the byte holds both colours: 0x1E means foreground 14 and background 1.
ULONG ForeColour(const ClientState& s) {
  return s.mode.is256() ? s.memories.text.lastFore256 : s.memories.text.lastColors16 & 0x0F;
}
ULONG BackColour(const ClientState& s) {
  return s.mode.is256() ? s.memories.text.lastBack256 : s.memories.text.lastColors16 >> 4;
}


bool Fill(ClientState& state, const std::vector<RECTL>& rects, ULONG colour) {
  // Nothing to paint counts as success; past this point rects[0] exists.
  if (rects.empty()) return true;
  eng::Brush brush = eng::Brush::Solid(colour);
  eng::Clip clip = rects.size() == 1 ? eng::Clip::Rect(rects[0]) : eng::Clip::Region(rects);
  if (!brush || !clip) return false;
  return EngPaint(state.screen.surface(), clip.get(), brush.get(), nullptr,
                  R2_COPYPEN | (R2_COPYPEN << 8)) != FALSE;
}

// Cuts each rectangle to r and drops those that fall outside, so the result may be empty. Callers
// must allow for that before they make a clip from it.
std::vector<RECTL> ClipTo(const std::vector<RECTL>& clip, const RECTL& r) {
  std::vector<RECTL> out;
  for (const RECTL& c : clip) {
    const RECTL k = RectIntersect(c, r);
    if (!RectEmpty(k)) out.push_back(k);
  }
  return out;
}

// The 7-byte dimension record of a glyph as the cache holds it.
std::vector<BYTE> DimBytes(const GlyphDims& d) {
  const uint64_t v = DimsTo(d);
  std::vector<BYTE> bytes(kDimBytes);
  // Low byte first, the order in which Image puts the record together again.
  for (size_t k = 0; k < kDimBytes; ++k) bytes[k] = static_cast<BYTE>(v >> (8 * k));
  return bytes;
}

// Sets a glyph's ink in the mask of the background box (its origin at bg's
// top-left); rows and columns outside the box are left out.
void SetMaskBits(SURFOBJ* m, const DrawGlyph& d, const RECTL& bg) {
  auto* scan0 = static_cast<BYTE*>(m->pvScan0);
  const ULONG rb = RowBytes(d.cx);
  for (ULONG yy = 0; yy < d.cy; ++yy) {
    // Screen row to mask row. A glyph may stick out of the box on any side, since Glyph only asks
    // that it overlaps, so rows and pixels are both range-checked before a write.
    const LONG my = d.top + LONG(yy) - bg.top;
    if (my < 0 || my >= m->sizlBitmap.cy) continue;
    BYTE* row = scan0 + static_cast<ptrdiff_t>(my) * m->lDelta;
    for (ULONG xx = 0; xx < d.cx; ++xx) {
      if (!(d.bits[yy * rb + xx / 8] & (0x80 >> (xx % 8)))) continue;
      const LONG mx = d.left + LONG(xx) - bg.left;
      // Pixels run from the high bit down. With the glyph at 105, the box at 100 and column 6, mx
      // is 11: byte 1, bit 0x10. The bit is ORed in, so overlapping glyphs keep each other's ink.
      if (mx >= 0 && mx < m->sizlBitmap.cx) row[mx >> 3] |= static_cast<BYTE>(0x80 >> (mx & 7));
    }
  }
}

// One TEXTOUT packet applied in phases (memories, background, glyphs, then
// the drawing) to copies of the text memories, the glyph handles and the
// cache stores; the copies replace the client's state only once the whole
// packet is known to be good.
class TextDecode {
 public:
  // Keeps a reference to the packet, which must outlive this object. The member order counts:
  // posValidAtStart_ is taken from mem_, so mem_ has to be declared before it.
  TextDecode(ClientState& state, const TextPacket& p)
      : state_(state), p_(p), mem_(state.memories.text), glyphHandles_(state.handles.glyphs),
        posValidAtStart_(mem_.posValid), mode_(p.flags >> TXF_POSMODE_SHIFT),
        fixed_((p.flags & TXF_FIXED) != 0) {}

  // The phases build on each other: Memories gives Glyphs its advance and Background gives it the
  // box to test against. A refusal in any of them leaves the client untouched, while a failure in
  // Draw comes after Commit and leaves the new state in place.
  Step Run(CommandContext& ctx) {
    if (!Memories() || !Background() || !Glyphs()) return ctx.Fail(errorPos_, error_);
    Commit();
    return Draw(ctx);
  }

 private:
  bool Refuse(size_t pos, std::string what) {
    errorPos_ = pos;
    error_ = std::move(what);
    return false;
  }

  // The colours and the fixed-pitch advance.
  bool Memories() {
    if (p_.hasColours) {
      if (state_.mode.is256()) {
        mem_.lastFore256 = p_.colours[0];
        mem_.lastBack256 = p_.colours[1];
      } else {
        mem_.lastColors16 = p_.colours[0];
      }
    }
    if (p_.hasCharInc) {
      mem_.charIncValid = true;
      mem_.lastCharInc = p_.charInc;
    } else if (fixed_ && !mem_.charIncValid) {
      return Refuse(0, "fixed-pitch text repeats an advance never sent");
    }
    // The advance is unsigned, 0 to 65535. It is used only when fixed_ is set.
    charInc_ = static_cast<LONG>(mem_.lastCharInc & 0xFFFF);
    return true;
  }

  // The background rectangle (sent, or a step from the remembered one) and
  // the clip list, both inside the screen.
  bool Background() {
    const LONG width = state_.screen.width(), height = state_.screen.height();
    if (p_.deltaRcl) {
      // The step moves the right edge alone: from (10,20)-(110,36), a step of -6 gives
      // (10,20)-(104,36). It may also empty the rectangle, which the check below catches.
      if (!mem_.posValid) return Refuse(p_.bgOffset, "background step without a remembered rectangle");
      const auto& l = mem_.lastBackground;
      bg_ = {static_cast<SHORT>(l[0]), static_cast<SHORT>(l[1]), static_cast<SHORT>(l[2]) + p_.dRight,
             static_cast<SHORT>(l[3])};
    } else {
      // Sizes are kept less one: left 10 with W = 99 ends at 110. A dimension that was not sent
      // comes from memory, and both are written back for the next packet or extra rectangle to
      // use.
      const ULONG W = p_.hasW ? p_.w : mem_.lastWidth, H = p_.hasH ? p_.h : mem_.lastHeight;
      mem_.lastWidth = static_cast<USHORT>(W);
      mem_.lastHeight = static_cast<USHORT>(H);
      bg_ = {LONG(p_.left), LONG(p_.top), LONG(p_.left + W + 1), LONG(p_.top + H + 1)};
    }
    if (RectEmpty(bg_) || bg_.left < 0 || bg_.top < 0 || bg_.right > width || bg_.bottom > height)
      return Refuse(p_.bgOffset, "background rectangle " + RectText(bg_) + " outside the screen");
    mem_.lastBackground = {static_cast<USHORT>(bg_.left), static_cast<USHORT>(bg_.top),
                           static_cast<USHORT>(bg_.right), static_cast<USHORT>(bg_.bottom)};
    for (const RECTL& r : p_.clip)
      if (r.left < 0 || r.top < 0 || r.right > width || r.bottom > height)
        return Refuse(p_.bgOffset, "clip rectangle " + RectText(r) + " outside the screen");
    return true;
  }

  // The glyphs, in order, with the positions the server left out worked out.
  bool Glyphs() {
    for (const GlyphRecord& g : p_.glyphs) {
      if (g.kind == GlyphRecord::Kind::kRun) {
        // With advance 8 and the last glyph at 100, a run of 3 moves the pen to 124, and the next
        // worked-out glyph lands at 132. Before the first placed glyph this has no effect, as
        // Placed overwrites prevX_.
        prevX_ += int64_t(g.run) * charInc_;
      } else if (g.kind == GlyphRecord::Kind::kClipped) {
        if (fixed_) prevX_ += charInc_;
      } else if (!Glyph(g)) {
        return false;
      }
    }
    return true;
  }

  bool Glyph(const GlyphRecord& g) {
    ChunkType type = ChunkType::k2K;
    ULONG object = 0;
    if (!Bind(g, &type, &object)) return false;
    // Has to come before Position, which tests lastDyValid in mode 3, and before Placed, which
    // sets posValid for this very glyph.
    if (mem_.posValid) mem_.lastDyValid = true;
    int64_t x = 0, y = 0;
    if (!Position(g, &x, &y)) return false;
    GlyphDims dims;
    std::vector<BYTE> bits;
    if (!Image(g, type, object, &dims, &bits)) return false;
    // Comes after Position, which still needs the previous glyph's values, and after Image, which
    // finds the width and advance. It runs for glyphs outside the box too, because later positions
    // count from them.
    Placed(g, x, y, dims);
    const int64_t left = x + dims.dxThis, top = y + dims.dyThis;
    // Edges are half-open, so a glyph that only touches the box does not meet it. Those that do
    // lie close to the screen, and the narrowing to LONG below loses nothing.
    const bool meets = left < bg_.right && left + int64_t(dims.cx) > bg_.left && top < bg_.bottom &&
                       top + int64_t(dims.cy) > bg_.top;
    if (dims.cx > 0 && dims.cy > 0 && meets)
      draw_.push_back({static_cast<LONG>(left), static_cast<LONG>(top), dims.cx, dims.cy, std::move(bits)});
    return true;
  }

  // The cached object the record names, if any; a new handle is bound to it.
  bool Bind(const GlyphRecord& g, ChunkType* type, ULONG* object) {
    // Looks in the copy of the handle table, so a handle bound earlier in this packet already
    // resolves. Its object goes through the same cache check as one named directly.
    if (g.kind == GlyphRecord::Kind::kShort || g.kind == GlyphRecord::Kind::kTruncated) {
      const GlyphBinding& b = glyphHandles_[g.handle];
      if (!b.bound) return Refuse(g.offset, "glyph handle " + std::to_string(g.handle) + " not bound");
      *type = b.chunkType;
      *object = b.object;
    } else if (g.G || g.P) {
      *type = static_cast<ChunkType>(g.chunk);
      *object = g.object;
    }
    if ((g.G || g.P) && !state_.cache.Valid(*type, *object))
      return Refuse(g.offset, "glyph object " + std::to_string(*object) + " outside the cache");
    // ParseText has made sure that a record with a handle is held or to be stored, so the object
    // is one that was just checked.
    if (g.obj) glyphHandles_[g.handle] = {true, static_cast<USHORT>(*object), *type};
    return true;
  }

  // Positions in 64 bits: runs and advances of a long packet may add up far
  // off the screen.
  bool Position(const GlyphRecord& g, int64_t* x, int64_t* y) {
    if (g.calcPos) {
      if (!prevKnown_) return Refuse(g.offset, "glyph position cannot be worked out");
      *x = prevX_ + (fixed_ ? charInc_ : prevAdvance_);
      *y = prevY_;
    } else if (firstMark_ && g.pos != GlyphRecord::Pos::kFPos) {
      // Modes that send no full position start from where the first glyph of an earlier packet
      // stood; mode 2 adds a step in x, mode 3 repeats the last vertical step.
      if (!mem_.posValid) return Refuse(g.offset, "position mode without a remembered position");
      *x = mem_.lastFPosX;
      *y = mem_.lastFPosY;
      if (mode_ == 2) *x += g.value;
      if (mode_ == 3) {
        if (!mem_.lastDyValid) return Refuse(g.offset, "vertical step never sent");
        *y += mem_.lastDy;
      }
    } else if (g.pos == GlyphRecord::Pos::kShort) {
      // The gap counts from the previous glyph's x plus its width: x 50, width 9 and value -1 give
      // 58. The baseline does not change.
      if (!prevKnown_) return Refuse(g.offset, "short position after an unplaced glyph");
      *x = prevX_ + int64_t(rememberedWidth_) + g.value;
      *y = prevY_;
    } else {
      *x = g.x;
      *y = g.y;
    }
    // Must run before Placed replaces lastFPosY. A first glyph at y 56 after a remembered 40 gives
    // a step of 16, which a mode 3 packet can then repeat. Clipped text leaves the step at 0.
    if (firstMark_ && p_.command == cmd::kTextNoClip && posValidAtStart_)
      dyString_ = static_cast<SHORT>(static_cast<SHORT>(*y) - static_cast<SHORT>(mem_.lastFPosY));
    return true;
  }

  // Dimensions and rows: from the cache (with a new advance stored), or sent
  // (and stored when the record asks).
  bool Image(const GlyphRecord& g, ChunkType type, ULONG object, GlyphDims* dims,
             std::vector<BYTE>* bits) {
    if (g.G) {
      // Read through the pending stores and not straight from the cache, which does not yet hold
      // this packet's glyphs.
      std::vector<BYTE> obj = pending_.Read(state_.cache, type, object);
      uint64_t dv = 0;
      for (size_t k = 0; k < kDimBytes; ++k) dv |= uint64_t(obj[k]) << (8 * k);
      *dims = DimsFrom(dv);
      const size_t cb = size_t(dims->cy) * RowBytes(dims->cx);
      // The dimensions come from whatever bytes the object holds now, so the size they claim is
      // checked before the rows are copied.
      if (cb + kDimBytes > obj.size()) return Refuse(g.offset, "cached glyph larger than its chunk");
      bits->assign(obj.begin() + kDimBytes, obj.begin() + kDimBytes + static_cast<ptrdiff_t>(cb));
      if (g.hasAdvance) {
        dims->dxNext = g.advance;
        pending_.stores.push_back({type, object, DimBytes(*dims)});
      }
      return true;
    }
    *dims = g.hasDims ? g.dims : GlyphDims{};
    // A record without an advance leaves stray bits in dxNext; they must reach neither the pen nor
    // the cache.
    if (!g.WI) dims->dxNext = 0;
    bits->assign(g.bitmap.begin(), g.bitmap.end());
    if (g.P) {
      // Dimensions and rows share one chunk: a 24 by 32 glyph needs 7 + 3 * 32 = 103 bytes.
      if (bits->size() + kDimBytes > ChunkSize(type)) return Refuse(g.offset, "glyph larger than its chunk");
      std::vector<BYTE> bytes = DimBytes(*dims);
      bytes.insert(bytes.end(), bits->begin(), bits->end());
      pending_.stores.push_back({type, object, std::move(bytes)});
    }
    return true;
  }

  // What a placed glyph leaves for the next one and for the next packet.
  void Placed(const GlyphRecord& g, int64_t x, int64_t y, const GlyphDims& dims) {
    if (!g.calcPos) {
      mem_.posValid = true;
      rememberedWidth_ = dims.cx;
    }
    // Written for each placed glyph with the same value, since dyString_ is settled at the first
    // one; any clipped packet that places a glyph therefore resets the remembered step to 0.
    mem_.lastDy = dyString_;
    if (firstMark_) {
      firstMark_ = false;
      mem_.textStateValid = true;
      // The position remembered for the next packet is the first glyph's, not the last one's, and
      // it is cut to 16 bits: 70000 would be kept as 4464.
      mem_.lastFPosX = static_cast<LONG>(static_cast<SHORT>(x));
      mem_.lastFPosY = static_cast<LONG>(static_cast<SHORT>(y));
    }
    prevKnown_ = true;
    prevX_ = x;
    prevY_ = y;
    prevAdvance_ = int64_t(dims.dxNext);
  }

  // The packet is whole: the copies become the client's state.
  void Commit() {
    // This assignment replaces the whole text memory, so lastClip has to be set after it or the
    // older list in mem_ would come back.
    state_.memories.text = mem_;
    state_.handles.glyphs = glyphHandles_;
    pending_.Apply(state_.cache);
    // For 0x85 the area is the clip list cut to the background, possibly empty; otherwise it is
    // the background rectangle itself. DecodeTextRects later clips its rectangles to the same
    // area.
    area_ = p_.command == cmd::kTextComplexClip ? ClipTo(p_.clip, bg_) : std::vector<RECTL>{bg_};
    state_.memories.text.lastClip = area_;
    state_.memories.text.lastClipSet = true;
  }

  // The opaque fill, then the glyphs as one mask over the background box.
  Step Draw(CommandContext& ctx) {
    if (area_.empty()) return Step::kDone;
    if ((p_.flags & TXF_OPAQUE) && !Fill(state_, area_, BackColour(state_)))
      return ctx.Fail(0, "the opaque fill failed");
    if (draw_.empty()) return Step::kDone;
    // The mask is as large as the background box and shares its top-left, which is why SetMaskBits
    // subtracts bg's origin.
    eng::Bitmap mask = eng::Bitmap::Create(bg_.right - bg_.left, bg_.bottom - bg_.top, BMF_1BPP);
    if (!mask) return ctx.Fail(0, "cannot create the glyph mask");
    SURFOBJ* m = mask.so();
    for (const DrawGlyph& d : draw_) SetMaskBits(m, d, bg_);
    eng::Brush fore = eng::Brush::Solid(ForeColour(state_));
    eng::Clip clip = area_.size() == 1 ? eng::Clip::Rect(area_[0]) : eng::Clip::Region(area_);
    POINTL zero{0, 0};
    // The two ROP bytes are chosen by the mask: where a bit is set, 0xF0 copies the brush, here
    // the foreground colour; where it is clear, 0xAA keeps the screen. Neither reads a source, so
    // none is passed.
    RECTL target = bg_;
    if (!fore || !clip ||
        !EngBitBlt(state_.screen.surface(), nullptr, m, clip.get(), nullptr, &target, nullptr, &zero,
                   fore.get(), &zero, 0xAAF0))
      return ctx.Fail(0, "drawing the glyphs failed");
    return Step::kDone;
  }

  ClientState& state_;
  const TextPacket& p_;
  // Working copies: a refused packet is dropped by letting them go, with nothing to undo.
  TextMemory mem_;
  std::array<GlyphBinding, kGlyphHandles> glyphHandles_;
  PendingCache pending_;
  const bool posValidAtStart_;
  const ULONG mode_;
  const bool fixed_;
  LONG charInc_ = 0;
  RECTL bg_{};
  std::vector<DrawGlyph> draw_;
  std::vector<RECTL> area_;
  // Where the glyphs so far have put the pen.
  bool firstMark_ = true, prevKnown_ = false;
  int64_t prevX_ = 0, prevY_ = 0, prevAdvance_ = 0;
  ULONG rememberedWidth_ = 0;
  SHORT dyString_ = 0;
  size_t errorPos_ = 0;
  std::string error_;
};

Step DecodeTextCommon(CommandContext& ctx, BYTE command) {
  TextPacket p;
  WireError err;
  const Wire w = ParseText(ctx.in, command, ctx.state.mode.is256(), p, err);
  // Nothing in the client has changed at this point, as only the local packet was filled.
  if (w == Wire::kNeedMore) return Step::kNeedMore;
  if (w == Wire::kBad) return ctx.Fail(err.pos, err.what);
  return TextDecode(ctx.state, p).Run(ctx);
}

}  // namespace

Step DecodeTextNoClip(CommandContext& ctx) { return DecodeTextCommon(ctx, cmd::kTextNoClip); }
Step DecodeTextSimpleClip(CommandContext& ctx) { return DecodeTextCommon(ctx, cmd::kTextSimpleClip); }
Step DecodeTextComplexClip(CommandContext& ctx) { return DecodeTextCommon(ctx, cmd::kTextComplexClip); }

Step DecodeTextRects(CommandContext& ctx) {
  ClientState& state = ctx.state;
  std::vector<ExtraRect> rects;
  WireError err;
  const Wire w = ParseTextRects(ctx.in, rects, err);
  if (w == Wire::kNeedMore) return Step::kNeedMore;
  if (w == Wire::kBad) return ctx.Fail(err.pos, err.what);
  // The rectangles are clipped to the area of the last text packet, so one must have been
  // committed before.
  if (!state.memories.text.lastClipSet) return ctx.Fail(0, "extra rectangles without a text packet");
  TextMemory mem = state.memories.text;
  std::vector<RECTL> fills;
  for (const ExtraRect& e : rects) {
    // A size that is left out comes from the rectangle before it in this packet, or for the first
    // one from the last text packet, because mem is updated on each turn.
    const ULONG W = e.hasW ? e.w : mem.lastWidth, H = e.hasH ? e.h : mem.lastHeight;
    mem.lastWidth = static_cast<USHORT>(W);
    mem.lastHeight = static_cast<USHORT>(H);
    const RECTL r{LONG(e.left), LONG(e.top), LONG(e.left + W + 1), LONG(e.top + H + 1)};
    if (r.right > state.screen.width() || r.bottom > state.screen.height())
      return ctx.Fail(e.offset, "extra rectangle " + RectText(r) + " outside the screen");
    // A background step in a later text packet starts from the last of these rectangles.
    mem.lastBackground = {static_cast<USHORT>(r.left), static_cast<USHORT>(r.top),
                          static_cast<USHORT>(r.right), static_cast<USHORT>(r.bottom)};
    for (const RECTL& k : ClipTo(mem.lastClip, r)) fills.push_back(k);
  }
  // Stored only once every rectangle has passed, and before the painting, so a refused packet
  // changes nothing.
  state.memories.text = mem;
  // Each rectangle is filled on its own: they may overlap, and a region would merge them anyway.
  for (const RECTL& r : fills)
    if (!Fill(state, {r}, ForeColour(state))) return ctx.Fail(0, "the extra rectangle fill failed");
  return Step::kDone;
}

// ---------------------------------------------------------------------------
namespace {

const char* KindName(GlyphRecord::Kind k) {
  switch (k) {
    case GlyphRecord::Kind::kShort: return "short";
    case GlyphRecord::Kind::kRun: return "run";
    case GlyphRecord::Kind::kTruncated: return "truncated";
    case GlyphRecord::Kind::kMedium: return "medium";
    case GlyphRecord::Kind::kClipped: return "clipped";
    default: return "normal";
  }
}

// The parameters are long, so smaller arguments are widened and every format must use the l
// modifier. Arguments the format does not name are ignored, and text beyond 127 characters is cut
// off.
std::string Fmt(const char* f, long a = 0, long b = 0, long c = 0, long d = 0) {
  char buf[128];
  std::snprintf(buf, sizeof buf, f, a, b, c, d);
  return buf;
}

}  // namespace

std::string DescribeText(std::span<const BYTE> c, bool is256) {
  if (c.empty()) return {};
  // The command byte is skipped, since the parsers expect the bytes after it.
  ByteReader in(c.subspan(1));
  WireError err;
  std::string s;
  if (c[0] == cmd::kTextRects) {
    std::vector<ExtraRect> rects;
    // A command that ends too early counts as unreadable here, just like a malformed one.
    if (ParseTextRects(in, rects, err) != Wire::kOk) return "unreadable";
    s = Fmt("%ld rectangles:", long(rects.size()));
    for (const ExtraRect& e : rects) s += Fmt(" [%ld,%ld code %ld]", long(e.left), long(e.top), long(e.code));
    return s;
  }
  TextPacket p;
  if (ParseText(in, c[0], is256, p, err) != Wire::kOk) return "unreadable: " + err.what;
  s = Fmt("flags 0x%02lX, mode %ld", p.flags, p.flags >> TXF_POSMODE_SHIFT);
  if (p.hasColours) s += Fmt(", colours %ld/%ld", p.colours[0], p.colours[1]);
  if (p.hasCharInc) s += Fmt(", advance %ld", p.charInc);
  s += p.deltaRcl ? Fmt(", background step %ld", p.dRight)
                  : Fmt(", background %ld,%ld code %ld", long(p.left), long(p.top), long(p.sizeCode));
  if (!p.clip.empty()) s += Fmt(", %ld clip rectangles", long(p.clip.size()));
  s += Fmt(", %ld records:", long(p.glyphs.size()));
  for (const GlyphRecord& g : p.glyphs) {
    s += std::string(" [") + KindName(g.kind);
    if (g.kind == GlyphRecord::Kind::kRun) s += Fmt(" %ld", long(g.run));
    if (g.G) s += " G";
    if (g.P) s += " P";
    if (g.WI) s += " WI";
    // Handles are printed as numbers only: what they are bound to is client state, which this
    // function does not have.
    if (g.obj || g.kind == GlyphRecord::Kind::kShort || g.kind == GlyphRecord::Kind::kTruncated)
      s += Fmt(" h%ld", long(g.handle));
    // Only these two forms carry an object number and chunk type, and they mean something only
    // when the glyph is held or stored.
    if (g.kind == GlyphRecord::Kind::kNormal || g.kind == GlyphRecord::Kind::kMedium)
      if (g.G || g.P) s += Fmt(" obj %ld/%ld", long(g.object), long(g.chunk));
    if (g.pos == GlyphRecord::Pos::kFPos) s += Fmt(" at %ld,%ld", g.x, g.y);
    if (g.pos == GlyphRecord::Pos::kShort) s += Fmt(" gap %ld", g.value);
    if (g.pos == GlyphRecord::Pos::kDelta) s += Fmt(" dx %ld", g.value);
    if (g.hasDims) s += Fmt(" %ldx%ld", long(g.dims.cx), long(g.dims.cy));
    if (g.last) s += " last";
    s += "]";
  }
  return s;
}

}  // namespace vx::client
