// Listing fields of the pointer packet and of the SAVE and RESTORE packets.
#include <vxtool/dump.h>

#include <vxclient/protocol.h>

#include <cstdio>
#include <string>

namespace vx::tool {
namespace {

std::string Pointer(std::span<const BYTE> c) {
  if (c.size() < 2) return {};
  const BYTE f = c[1];
  if (f & 0x80) return "hide";
  char buf[160];
  std::string s = (f & 0x40) ? ((f & 0x02) ? "colour 8 bpp" : "colour 4 bpp") : "monochrome";
  // i walks over the optional parts up to the image byte. With a hot spot and a stored mask it
  // goes 2, 4, 6, 134.
  size_t i = 2;
  if ((f & 0x20) && c.size() >= i + 2) {
    std::snprintf(buf, sizeof buf, ", hot spot %u,%u", c[i], c[i + 1]);
    s += buf;
    i += 2;
  }
  const char* mask = (f & 0x10) ? "cached" : (f & 0x08) ? "stored" : "uncached";
  if (!(f & 0x40)) {
    std::snprintf(buf, sizeof buf, ", mask %s%s", mask, (f & 0x18) ? "" : "");
    s += buf;
    // The monochrome slot sits in the flag byte; colour masks below have a two-byte index instead.
    if (f & 0x18) s += " in slot " + std::to_string(f & 7);
    return s;
  }
  s += std::string(", mask ") + mask;
  // High byte first: 01 02 is 258.
  if ((f & 0x18) && c.size() >= i + 2) s += " as " + std::to_string(c[i] << 8 | c[i + 1]);
  if (f & 0x18) i += 2;
  // Only a cached mask comes without its 128 bytes; a stored one has both index and bits.
  if (!(f & 0x10)) i += 128;
  if (c.size() > i) {
    const BYTE img = c[i];
    s += (img & 0x80) ? ", image cached" : (img & 0x40) ? ", image stored" : ", image uncached";
    // The index has 14 bits, six of them beside the flags.
    if ((img & 0xC0) && c.size() > i + 1) s += " as " + std::to_string((img & 0x3F) << 8 | c[i + 1]);
  }
  return s;
}

std::string Save(std::span<const BYTE> c) {
  if (c.size() < 8) return {};
  const unsigned handle = (c[1] & 0xF) << 8 | c[2];
  // Sizes are stored less one, with high bits packed into bytes 1 and 3: a width part of 1 and
  // c[7] 255 give 512.
  const unsigned h = (((c[1] >> 4) & 3) << 8 | c[6]) + 1;
  const unsigned left = (c[3] & 7) << 8 | c[4];
  const unsigned top = ((c[3] >> 3) & 3) << 8 | c[5];
  const unsigned w = (((c[3] >> 5) & 7) << 8 | c[7]) + 1;
  char buf[160];
  std::snprintf(buf, sizeof buf, "%ux%u at %u,%u into chunk %u", w, h, left, top, handle);
  return buf;
}

std::string Restore(std::span<const BYTE> c) {
  if (c.size() < 3) return {};
  const unsigned handle = (c[1] & 0xF) << 8 | c[2];
  std::string s = "from chunk " + std::to_string(handle);
  // Without bit 7, or when cut short, only the chunk is printed.
  if ((c[1] & 0x80) && c.size() >= 6) {
    s += " to " + std::to_string((c[3] & 7) << 8 | c[4]) + "," +
         std::to_string(((c[3] >> 3) & 3) << 8 | c[5]);
  }
  return s;
}

}  // namespace

std::string PointerFields(std::span<const BYTE> c) {
  if (c.empty()) return {};
  switch (c[0]) {
    case vx::client::cmd::kPointer: return Pointer(c);
    case vx::client::cmd::kSaveScreen: return Save(c);
    case vx::client::cmd::kRestoreScreen: return Restore(c);
    default: return {};
  }
}

}  // namespace vx::tool
