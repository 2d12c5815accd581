/*
 * Turns a recorded command stream into a text listing, or plays it into a decoder the caller owns.
 * The listing takes two passes: the decoder first splits the stream and reports each command to an
 * observer, then a loop formats the collected commands from their offsets and lengths. Field text
 * comes from CommandFields, which hands pointer and save packets on, or from LineFields for line
 * packets. Both entry points count a stream as good only if it decodes and holds an INIT.
 */
#include <vxtool/dump.h>

#include <vxclient/protocol.h>
#include <vxclient/text.h>

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace vx::tool {
namespace {

using namespace vx::client;

// Low byte first: 34 12 reads as 0x1234. A field that runs past the end reads as 0, so callers can
// print optional fields without a size check.
unsigned long U16(std::span<const BYTE> b, size_t at) {
  return at + 1 < b.size() ? static_cast<unsigned long>(b[at] | (b[at + 1] << 8)) : 0;
}
unsigned long U32(std::span<const BYTE> b, size_t at) {
  return at + 3 < b.size() ? U16(b, at) | (U16(b, at + 2) << 16) : 0;
}

// The 3-byte packed point: x bits 0-7, y bits 0-7, then x bits 8-11 in the
// high nibble and y bits 8-11 in the low nibble of the third byte.
struct Packed {
  unsigned long x, y;
};
// Bytes 20 10 12 give x 0x120 (288) and y 0x210 (528).
Packed Point(std::span<const BYTE> b, size_t at) {
  if (at + 2 >= b.size()) return {0, 0};
  return {static_cast<unsigned long>(b[at] | ((b[at + 2] >> 4) << 8)),
          static_cast<unsigned long>(b[at + 1] | ((b[at + 2] & 0xF) << 8))};
}

__attribute__((format(printf, 1, 2))) std::string Format(const char* fmt, ...) {
  // Longer text is cut at 255 characters.
  char buf[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

}  // namespace

std::string CommandFields(std::span<const BYTE> c) {
  if (c.empty()) return {};
  switch (c[0]) {
    case cmd::kInit: {
      // m[caps::kVersion] below is indexed without a check and relies on this one.
      if (c.size() < 1 + caps::kNegotiatedSize) return {};
      const auto m = c.subspan(1);
      std::string s = Format("version %u, tiny %lu, large %lu, caps 0x%04lX, colours %s, %lux%lu",
                             m[caps::kVersion], U16(m, caps::kTinyCache), U32(m, caps::kLargeCache),
                             U32(m, caps::kGraphicsCaps),
                             U16(m, caps::kColorCaps) == caps::kColor8Bit ? "256" : "16",
                             U16(m, 20), U16(m, 22));
      // 29 is the code byte plus 28 bytes, the end of the four-byte field at offset 24.
      if (c.size() >= 29) s += Format(", signature level %lu", U32(m, 24));
      return s;
    }
    case cmd::kSetPalette: {
      const unsigned long head = U16(c, 1);
      std::string s = Format("first %lu", head & 0xFF);
      size_t at = 3;
      // Either top bit puts an object word before the entries; its number is the upper 12 bits.
      // With 0x8000 set no entry count is printed.
      if (head & 0xC000) {
        s += Format(", %s object %lu", (head & 0x8000) ? "cached" : "stored", U16(c, 3) >> 4);
        at = 5;
      }
      // The count byte holds the count less one, so 255 means 256 entries.
      if (!(head & 0x8000) && at < c.size()) s += Format(", %u entries", c[at] + 1u);
      return s;
    }
    case cmd::kBitBltNoClip:
    case cmd::kBitBltSimpleClip:
    case cmd::kBitBltComplexClip: {
      // The destination point follows the code's source fields.
      size_t at = 1;
      std::string s;
      if (c[0] == cmd::kBitBltComplexClip) {
        const Packed src = Point(c, 1);
        s += Format("source %lu,%lu, ", src.x, src.y);
        at = 4;
      } else if (c[0] == cmd::kBitBltSimpleClip) {
        if (c.size() < 4) return {};
        // Byte 3 carries the high bits: three for the width, two for the height and three for the
        // corner case. 0x94 adds 256 to the width, nothing to the height and gives corner case 5.
        const unsigned long w = (c[1] | (((c[3] >> 4) & 7) << 8)) + 1ul;
        const unsigned long h = (c[2] | ((c[3] & 3) << 8)) + 1ul;
        const unsigned long corner = static_cast<unsigned long>(((c[3] >> 7) << 2) | ((c[3] >> 2) & 3));
        s += Format("source size %lux%lu, corner case %lu, ", w, h, corner);
        // Corner cases 1 and 2 put two bytes before the destination point, case 0 three and the
        // others none, so it starts at 6, 7 or 4.
        at = 4 + (corner == 1 || corner == 2 ? 2 : corner == 0 ? 3 : 0);
      }
      if (at + 2 >= c.size()) return s;
      const Packed dst = Point(c, at);
      // The top two bits of the 12-bit y are flags: 0xC05 means y 5 with both set.
      const bool rop = (dst.y >> 10) & 1, colours = (dst.y >> 11) & 1;
      s += Format("destination %lu,%lu", dst.x & 0x7FF, dst.y & 0x3FF);
      if (colours) s += ", two colours";
      if (rop) s += ", rop follows";
      return s;
    }
    case cmd::kPatBlt:
    case cmd::kPatBltClip:
      return c.size() > 1 ? Format("rop 0x%02X", c[1]) : std::string();
    case cmd::kScrToScr: {
      const Packed src = Point(c, 1);
      std::string s = Format("source %lu,%lu", src.x & 0x7FF, src.y & 0x7FF);
      if (src.x & 0x800) s += ", clip";
      if (!(src.y & 0x800) && c.size() > 4) s += Format(", rop 0x%02X", c[4]);
      return s;
    }
    case cmd::kPointer:
    case cmd::kSaveScreen:
    case cmd::kRestoreScreen:
      return PointerFields(c);
    default:
      return {};
  }
}

bool DumpStream(std::span<const BYTE> stream, std::string* listing) {
  Decoder decoder;
  std::vector<DecodedCommand> commands;
  std::vector<std::string> records;  // text packets with their glyph records
  decoder.SetObserver([&](const DecodedCommand& c) {
    commands.push_back(c);
    const bool text = c.code == cmd::kTextNoClip || c.code == cmd::kTextSimpleClip ||
                      c.code == cmd::kTextComplexClip || c.code == cmd::kTextRects;
    // Described here, not in the later loop, because the decoder's colour mode must be the one in
    // force at this command. Other commands push an empty string, which keeps records[k] in step
    // with commands[k].
    records.push_back(text ? DescribeText(stream.subspan(static_cast<size_t>(c.offset), c.length),
                                          decoder.state().mode.is256())
                           : std::string());
  });
  decoder.Feed(stream);
  decoder.Finish();
  std::string out;
  bool is256 = false;  // the colour mode of the last INIT, for the line packets' pens
  for (size_t k = 0; k < commands.size(); ++k) {
    const DecodedCommand& c = commands[k];
    const auto bytes = stream.subspan(static_cast<size_t>(c.offset), c.length);
    // Both bytes of the colour word must be there; a shorter INIT leaves the mode as it was.
    if (c.code == cmd::kInit && bytes.size() > 1 + caps::kColorCaps + 1)
      is256 = U16(bytes.subspan(1), caps::kColorCaps) == caps::kColor8Bit;
    std::string hex;
    for (size_t i = 1; i < bytes.size() && i <= 8; ++i) hex += Format(" %02X", bytes[i]);
    if (bytes.size() > 9) hex += " ...";
    const std::string fields = c.code == cmd::kLine || c.code == cmd::kStraightLine
                                   ? LineFields(bytes, is256)
                                   : CommandFields(bytes);
    out += Format("%8llu  0x%02X %-28s %6zu bytes", static_cast<unsigned long long>(c.offset), c.code,
                  CommandName(c.code), c.length);
    out += fields.empty() ? "" : "  " + fields;
    out += "  |" + hex + "\n";
    if (!records[k].empty()) out += "          " + records[k] + "\n";
  }
  out += Format("%zu commands, %zu bytes\n", commands.size(), stream.size());
  // A decode error still yields the listing of the commands seen before it.
  if (decoder.failed()) out += "decode error: " + decoder.error()->message() + "\n";
  // The rule of play: a stream without INIT shows no screen (an empty one too).
  const bool screen = decoder.state().initialised;
  if (!decoder.failed() && !screen) out += "the stream holds no INIT: no screen\n";
  *listing = out;
  return !decoder.failed() && screen;
}

bool PlayStream(std::span<const BYTE> stream, Decoder* decoder, std::string* error) {
  decoder->Feed(stream);
  decoder->Finish();
  if (decoder->failed()) {
    *error = "decode error: " + decoder->error()->message();
    return false;
  }
  if (!decoder->state().initialised || decoder->state().screen.surface() == nullptr) {
    *error = "the stream holds no INIT: no screen";
    return false;
  }
  return true;
}

}  // namespace vx::tool
