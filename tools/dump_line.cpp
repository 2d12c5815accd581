// The fields of line packets for stream listings: pen, style, clip and the
// points of every sub-path record, in pixels.
#include <vxtool/dump.h>

#include <vxclient/protocol.h>

#include <cstdio>
#include <string>

namespace vx::tool {
namespace {

// Checked between sub-paths and points, so a line can end a little longer.
constexpr size_t kMaxText = 400;  // characters of fields per command

ULONG Bits(std::span<const BYTE> b, size_t at, size_t n) {
  // Low byte first; bytes past the end count as zero. n is at most 4.
  ULONG v = 0;
  for (size_t i = 0; i < n && at + i < b.size(); ++i) v |= static_cast<ULONG>(b[at + i]) << (8 * i);
  return v;
}
LONG Sext(ULONG v, int bits) {
  const ULONG m = 1u << (bits - 1);
  v &= (1u << bits) - 1;
  // Flipping the sign bit and subtracting it extends it: 0x1FFF in 13 bits becomes 0xFFF, less
  // 0x1000 is -1.
  return static_cast<LONG>((v ^ m) - m);
}

std::string Fix(LONG v) {
  // v is in sixteenths of a pixel: 32 prints as 2 and 40 as 2.5.
  char buf[32];
  if (v % 16 == 0) std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(v / 16));
  else std::snprintf(buf, sizeof buf, "%.4g", v / 16.0);
  return buf;
}

// Reads a point record at `at`; false past the end.
bool Point(std::span<const BYTE> b, size_t& at, std::string& out, bool* pLast) {
  if (at >= b.size()) return false;
  const BYTE b0 = b[at];
  // Record length by the low two bits of its first byte. A record cut short returns false with
  // `at` and the text untouched.
  static constexpr size_t kSize[4] = {4, 9, 3, 4};
  const size_t n = kSize[b0 & 3];
  if (at + n > b.size()) return false;
  LONG x = 0, y = 0;
  // The three-byte form reads one byte too many here, but its fields end at bit 23, so the masks
  // drop it.
  const ULONG v = Bits(b, at, 4);
  switch (b0 & 3) {
    case 0: x = static_cast<LONG>((v >> 3) & 0x7FFF), y = static_cast<LONG>((v >> 18) & 0x3FFF); break;
    case 1: x = static_cast<LONG>(Bits(b, at + 1, 4)), y = static_cast<LONG>(Bits(b, at + 5, 4)); break;
    // This form and the next hold whole pixels, scaled by 16 so that Fix prints them all alike.
    case 2: x = static_cast<LONG>((v >> 3) & 0x7FF) * 16, y = static_cast<LONG>((v >> 14) & 0x3FF) * 16; break;
    default: x = Sext(v >> 3, 15) * 16, y = Sext(v >> 18, 14) * 16; break;
  }
  if (pLast) *pLast = (b0 & 4) != 0;
  out += " (" + Fix(x) + "," + Fix(y) + ")";
  at += n;
  return true;
}

std::string Straight(std::span<const BYTE> c) {
  if (c.size() < 3) return {};
  const bool same = c[1] & 1;
  const ULONG type = (c[1] >> 1) & 3;
  std::string s = type == 1 ? "horizontal" : type == 2 ? "vertical" : "line";
  // The low three bits of a point are skipped; in byte 1 they hold the flags read above.
  auto unsign = [&](size_t at) {
    const ULONG v = Bits(c, at, 3);
    return " (" + std::to_string((v >> 3) & 0x7FF) + "," + std::to_string((v >> 14) & 0x3FF) + ")";
  };
  s += same ? " from the last point" : unsign(1);
  // Without a start point the end moves up from byte 4 to byte 1. Horizontal and vertical lines
  // store a single signed 13-bit coordinate.
  if (type == 3) s += same ? unsign(1) : unsign(4);
  else s += " to " + std::to_string(Sext(Bits(c, same ? 1 : 4, 2) >> 3, 13));
  return s;
}

}  // namespace

std::string LineFields(std::span<const BYTE> c, bool is256) {
  if (c.empty()) return {};
  if (c[0] == client::cmd::kStraightLine) return Straight(c);
  if (c.size() < 2) return {};
  const BYTE flags = c[1];
  const ULONG clip = flags & 3, style = (flags >> 2) & 7;
  static const char* const kClip[4] = {"no clip", "clip rectangle", "clip runs", "?"};
  std::string s = kClip[clip];
  size_t at = 2;
  if (!(flags & 0x40)) {
    const ULONG rop = c.size() > at ? c[at] & 15u : 0;
    // With 16 colours rop and colour share a byte: 0xCD is rop2 13, colour 12. With 256 the colour
    // has its own byte.
    const ULONG colour = is256 ? Bits(c, at + 1, 1) : Bits(c, at, 1) >> 4;
    s += ", pen rop2 " + std::to_string(rop) + " colour " + std::to_string(colour);
    at += is256 ? 2 : 1;
  }
  if (style != 0) s += ", style " + std::to_string(style);
  if (flags & 0x20) s += " start gap";
  if (style == 6) at += 1;
  if (style != 0 && clip != 2) at += 1;
  // Style 7 has a count byte and two bytes per count: 3 skips 7 bytes.
  if (style == 7) at += 1 + 2 * static_cast<size_t>(Bits(c, at, 1));
  if (clip == 1) {
    static constexpr size_t kBytes[8] = {1, 1, 2, 3, 1, 2, 2, 2};
    const ULONG pos = Bits(c, at, 3);
    s += ", bounds at (" + std::to_string((pos >> 3) & 0x7FF) + "," + std::to_string((pos >> 14) & 0x3FF) + ")";
    at += 3 + kBytes[pos & 7];
  }
  while (at < c.size() && s.size() < kMaxText) {
    const BYTE sub = c[at++];
    const ULONG type = sub >> 5;
    s += "; ";
    if (sub & 0x10) s += "new ";
    if (sub & 0x04) s += "bez ";
    if (sub & 0x08) s += "closed ";
    static const char* const kType[8] = {"points", "horizontal", "vertical", "line", "ellipse", "?", "?", "end"};
    s += kType[type];
    if (type == 7) break;
    // Styled lines with clip runs carry this byte per sub-path, not in the header.
    if (clip == 2 && style != 0) at += 1;
    if (sub & 0x02) s += " (last)";
    if (type == 1 || type == 2 || clip == 2) {
      if (!(sub & 0x02) && !Point(c, at, s, nullptr)) break;
      if (type == 3) {
        if (!Point(c, at, s, nullptr)) break;
      } else {
        s += (type == 1 ? " to x " : " to y ") + Fix(Sext(Bits(c, at, 2), 16));
        at += 2;
      }
      if (clip == 2) {
        ULONG runs = 0;
        while (at + 4 <= c.size()) {
          const ULONG v = Bits(c, at, 4);
          at += 4;
          ++runs;
          // A set low bit marks the last run.
          if (v & 1) break;
        }
        s += ", " + std::to_string(runs) + " runs";
      }
    } else {
      bool last = false;
      // A point's own flag ends the list; running out of data or text room stops the listing.
      while (!last && s.size() < kMaxText && Point(c, at, s, &last)) {}
      if (!last) break;
    }
    if (sub & 0x01) break;
  }
  if (s.size() >= kMaxText) s += " ...";
  return s;
}

}  // namespace vx::tool
