// Run-length decoding and pixel unpacking of bitmap sections.
#include <vxclient/bitmap_codec.h>

#include <string>

namespace vx::client::bmp {

namespace {

// Always returns false, so a caller can record the error and leave in one statement. The position
// counts from the start of whatever span the caller was decoding; ReadSection rebases it to the
// reader.
bool Fail(WireError& err, size_t pos, std::string what) {
  err.pos = pos;
  err.what = std::move(what);
  return false;
}

// Prints the low eight bits only, which is enough for the control byte RleDecode reports.
std::string Hex(unsigned v) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string s = "0x";
  s += kDigits[(v >> 4) & 0xF];
  s += kDigits[v & 0xF];
  return s;
}

// Pixel codes of `bits` bits packed most significant first.
inline unsigned Code(std::span<const BYTE> codes, size_t i, unsigned bits) {
  // A code must not straddle two bytes, so bits has to divide 8; callers pass 1, 2 or 4. With bits
  // = 2 and i = 5, bit is 10, so the code sits in byte 1, shifted down by 8 - 2 - 2 = 4 and masked
  // with 3.
  const size_t bit = i * bits;
  return (codes[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
}

// Unpacks fixed-width codes behind a colour table of bytes (8 bpp).
void UnpackIndexed8(std::span<const BYTE> table, std::span<const BYTE> codes, unsigned bits,
                    size_t count, std::vector<BYTE>& out) {
  // The table holds 2^bits colours, so no code can index past it. The caller has already sized out
  // to count.
  for (size_t i = 0; i < count; ++i) out[i] = table[Code(codes, i, bits)];
}

// Unpacks a 4-bpp section: each byte is two pixels, each pixel a code of
// `bits` bits indexing the nibble colours.
void UnpackIndexed4(const BYTE* colours, std::span<const BYTE> codes, unsigned bits, size_t count,
                    std::vector<BYTE>& out) {
  // Here count is in output bytes, so byte i takes codes 2i and 2i + 1, the first pixel going to
  // the high nibble.
  for (size_t i = 0; i < count; ++i) {
    const BYTE hi = colours[Code(codes, 2 * i, bits)];
    const BYTE lo = colours[Code(codes, 2 * i + 1, bits)];
    out[i] = static_cast<BYTE>(hi << 4 | lo);
  }
}

// Reads the high nibble of each byte first. The position is kept in nibbles because one-nibble
// codes shift everything after them, so a literal byte may span two stored bytes.
class NibbleReader {
 public:
  explicit NibbleReader(std::span<const BYTE> s) : s_(s) {}
  bool Nibble(unsigned& v) {
    if (pos_ >= 2 * s_.size()) return false;
    const BYTE b = s_[pos_ / 2];
    v = (pos_ & 1) ? (b & 0xF) : (b >> 4);
    ++pos_;
    return true;
  }
  // A failure can come after the high nibble is already consumed, with v left unset; callers give
  // up at that point.
  bool Byte(unsigned& v) {
    unsigned hi = 0;
    unsigned lo = 0;
    if (!Nibble(hi) || !Nibble(lo)) return false;
    v = hi << 4 | lo;
    return true;
  }
  size_t nibbles() const { return pos_; }
  size_t bytePos() const { return pos_ / 2; }

 private:
  std::span<const BYTE> s_;
  size_t pos_ = 0;
};

constexpr size_t kFrequencyRunMax = 248;  // literal pixels one run code covers

// Needs at least kFrequencyTable bytes in packed and count elements in out; UnpackPixels ensures
// both. Succeeds only if the codes fill exactly count pixels and use up the input.
bool UnpackFrequency(std::span<const BYTE> packed, size_t count, std::vector<BYTE>& out,
                     WireError& err) {
  const std::span<const BYTE> table = packed.first(kFrequencyTable);
  NibbleReader in(packed.subspan(kFrequencyTable));
  size_t n = 0;
  // Captures by reference, so the message reports the pixel count and position at the moment of
  // failure.
  auto cut = [&] {
    return Fail(err, kFrequencyTable + in.bytePos(),
                "frequency code ends after " + std::to_string(n) + " of " + std::to_string(count) +
                    " pixels");
  };
  while (n < count) {
    unsigned v = 0;
    if (!in.Nibble(v)) return cut();
    if (v < kFrequencyTable) {
      out[n++] = table[v];
      continue;
    }
    if (v == 14) {
      unsigned b = 0;
      if (!in.Byte(b)) return cut();
      out[n++] = static_cast<BYTE>(b);
      continue;
    }
    // The count nibble gives 2 to 8 pixels for 1 to 7, while 8 adds a byte to 9, so the two ranges
    // join without a gap. A byte of 239 gives 248, the longest run accepted; 0 and 9 to 15 are
    // rejected.
    unsigned k = 0;
    if (!in.Nibble(k)) return cut();
    size_t run = 0;
    if (k >= 1 && k <= 7) {
      run = k + 1;
    } else if (k == 8) {
      unsigned m = 0;
      if (!in.Byte(m)) return cut();
      run = m + 9;
    } else {
      return Fail(err, kFrequencyTable + in.bytePos(),
                  "frequency code: literal run count nibble " + std::to_string(k));
    }
    if (run > kFrequencyRunMax)
      return Fail(err, kFrequencyTable + in.bytePos(),
                  "frequency code: literal run of " + std::to_string(run) + " pixels exceeds " +
                      std::to_string(kFrequencyRunMax));
    // The loop condition keeps n below count, so the subtraction cannot wrap, and checking before
    // the copy keeps the writes inside out.
    if (run > count - n)
      return Fail(err, kFrequencyTable + in.bytePos(),
                  "frequency code: literal run of " + std::to_string(run) + " pixels with " +
                      std::to_string(count - n) + " left");
    for (size_t e = n + run; n < e; ++n) {
      unsigned b = 0;
      if (!in.Byte(b)) return cut();
      out[n] = static_cast<BYTE>(b);
    }
  }
  // At most the zero nibble that completes the last byte may follow.
  unsigned pad = 0;
  // Reading the pad moves the position on to the next byte, hence the - 1: after 5 nibbles the pad
  // is the sixth, bytePos becomes 3 and the pad lies in byte 2.
  if ((in.nibbles() & 1) && in.Nibble(pad) && pad != 0)
    return Fail(err, kFrequencyTable + in.bytePos() - 1,
                "frequency code: the nibble after the last pixel is not 0");
  const size_t used = (in.nibbles() + 1) / 2;
  if (used != packed.size() - kFrequencyTable)
    return Fail(err, kFrequencyTable + used,
                "frequency code: " + std::to_string(packed.size() - kFrequencyTable - used) +
                    " bytes after the last pixel");
  return true;
}

}  // namespace

// On failure out keeps what was decoded so far, and the error position is the start of the item
// that failed.
bool RleDecode(std::span<const BYTE> code, size_t maxOut, std::vector<BYTE>& out, WireError& err) {
  out.clear();
  out.reserve(maxOut);
  size_t i = 0;
  while (i < code.size()) {
    const size_t at = i;
    const BYTE b = code[i++];
    if (b != kRleEscape) {
      if (out.size() >= maxOut)
        return Fail(err, at,
                    "run-length code decodes to more than " + std::to_string(maxOut) + " bytes");
      out.push_back(b);
      continue;
    }
    if (i >= code.size()) return Fail(err, at, "run-length escape at the end of the code");
    const BYTE c = code[i++];
    // Tested before the control byte is split, so that an escaped literal is never taken for a
    // run.
    if (c == kRleLiteral) {
      if (out.size() >= maxOut)
        return Fail(err, at,
                    "run-length code decodes to more than " + std::to_string(maxOut) + " bytes");
      out.push_back(kRleEscape);
      continue;
    }
    // The top three bits select the run: 0 and 1 repeat a byte that follows, 2 and 3 give 0x00, 4
    // and 5 give 0xFF, the odd ones being long. Thus 0x43 is 5 zero bytes, and 0x61 0x04 is 1 *
    // 256 + 4 = 260 of them.
    const unsigned kind = c >> 5;
    const size_t low = c & 0x1F;
    if (kind > 5) return Fail(err, at, "run-length control byte " + Hex(c));
    size_t n = low + 2;
    if (kind & 1) {  // long forms: a low count byte follows
      if (i >= code.size()) return Fail(err, at, "run-length long run cut off");
      n = low * 256 + code[i++];
    }
    BYTE value = 0x00;
    // In a long run the repeated byte comes after the low count byte, so it can only be read now.
    if (kind <= 1) {
      if (i >= code.size()) return Fail(err, at, "run-length run without its byte");
      value = code[i++];
    } else if (kind >= 4) {
      value = 0xFF;
    }
    // The output never exceeds maxOut, so the subtraction cannot wrap. A long run may have a count
    // of 0 and then adds nothing.
    if (n > maxOut - out.size())
      return Fail(err, at,
                  "run-length run of " + std::to_string(n) + " bytes exceeds " +
                      std::to_string(maxOut) + " bytes");
    out.insert(out.end(), n, value);
  }
  return true;
}

bool UnpackPixels(BYTE form, PixelFormat fmt, std::span<const BYTE> packed, size_t count,
                  std::vector<BYTE>& out, WireError& err) {
  if (count > kMaxSectionBytes)
    return Fail(err, 0, "section of " + std::to_string(count) + " bytes exceeds a chunk");
  // Size of the colour table in bytes. An 8-bpp colour takes a whole byte but 4-bpp colours are
  // stored two to a byte, so the same code width needs half the table.
  size_t table = 0;
  unsigned bits = 0;  // per pixel
  size_t pixels = fmt == PixelFormat::k4Bpp ? 2 * count : count;
  bool ok = form == kUnpacked;
  if (fmt == PixelFormat::k4Bpp) {
    if (form == kPacked1Bpp) table = 1, bits = 1, ok = true;
    if (form == kPacked2Bpp) table = 2, bits = 2, ok = true;
  } else if (fmt == PixelFormat::k8Bpp) {
    if (form == kPacked1Bpp) table = 2, bits = 1, ok = true;
    if (form == kPacked2Bpp) table = 4, bits = 2, ok = true;
    if (form == kPacked4Bpp) table = 16, bits = 4, ok = true;
    if (form == kPackedFrequency) table = kFrequencyTable, ok = true;
  }
  if (!ok)
    return Fail(err, 0,
                "packing form " + std::to_string(form) + " for a " +
                    std::to_string(fmt == PixelFormat::k1Bpp   ? 1
                                   : fmt == PixelFormat::k4Bpp ? 4
                                                               : 8) +
                    "-bpp section");

  if (form == kUnpacked) {
    if (packed.size() != count)
      return Fail(err, 0,
                  "unpacked section of " + std::to_string(packed.size()) + " bytes, expected " +
                      std::to_string(count));
    out.assign(packed.begin(), packed.end());
    return true;
  }
  if (form == kPackedFrequency) {
    if (packed.size() < table)
      return Fail(err, 0,
                  "frequency-coded section of " + std::to_string(packed.size()) +
                      " bytes has no colour table");
    out.assign(count, 0);
    return UnpackFrequency(packed, count, out, err);
  }
  // Ten 8-bpp pixels in 2-bit codes need 4 table bytes plus 20 bits rounded up to 3 bytes, 7 in
  // all.
  const size_t expected = table + (pixels * bits + 7) / 8;
  if (packed.size() != expected)
    return Fail(err, 0,
                "packed section (form " + std::to_string(form) + ") of " +
                    std::to_string(packed.size()) + " bytes, expected " + std::to_string(expected));
  const std::span<const BYTE> codes = packed.subspan(table);
  // A nonzero tail implies at least one code byte, so back() is valid even though count may be 0.
  // With 20 bits of codes tail is 4 and the low four bits of the last byte must be clear.
  if (const size_t tail = (pixels * bits) % 8; tail != 0 && (codes.back() & (0xFFu >> tail)) != 0)
    return Fail(err, packed.size() - 1,
                "packed section (form " + std::to_string(form) + "): bits after the last pixel are set");
  out.assign(count, 0);
  if (fmt == PixelFormat::k8Bpp) {
    UnpackIndexed8(packed.first(table), codes, bits, count, out);
  } else {
    // Only 4-bpp sections get here, with a table of 1 or 2 bytes, so at most four colours are
    // filled, high nibble first.
    BYTE colours[4];
    for (size_t k = 0; k < 2 * table; ++k)
      colours[k] = (k & 1) ? (packed[k / 2] & 0xF) : (packed[k / 2] >> 4);
    UnpackIndexed4(colours, codes, bits, count, out);
  }
  return true;
}

bool DecodeSection(USHORT header, std::span<const BYTE> data, PixelFormat fmt, size_t count,
                   std::vector<BYTE>& out, WireError& err) {
  const size_t cb = header & kSectionCountMask;
  const BYTE form = static_cast<BYTE>((header >> kSectionFormShift) & 7);
  if (data.size() != cb)
    return Fail(err, 0,
                "section header counts " + std::to_string(cb) + " bytes, " +
                    std::to_string(data.size()) + " given");
  if (!(header & kSectionRle)) return UnpackPixels(form, fmt, data, count, out, err);
  std::vector<BYTE> decoded;
  // Unpacked data must decode to count bytes, so that is the limit. Packed data has its own
  // length, table included, so only the chunk size bounds it here and UnpackPixels checks the
  // exact size.
  if (!RleDecode(data, form == kUnpacked ? count : kMaxSectionBytes, decoded, err)) return false;
  if (!UnpackPixels(form, fmt, decoded, count, out, err)) {
    err.what = "run-length decoded " + err.what;
    // A position in the decoded bytes has no counterpart in data, so the error points to the start
    // of the section data.
    err.pos = 0;
    return false;
  }
  return true;
}

Wire ReadSection(ByteReader& in, PixelFormat fmt, size_t count, std::vector<BYTE>& out,
                 WireError& err) {
  USHORT header = 0;
  std::span<const BYTE> data;
  if (!in.U16(header)) return Wire::kNeedMore;
  const size_t start = in.pos();
  if (!in.Bytes(header & kSectionCountMask, data)) return Wire::kNeedMore;
  if (!DecodeSection(header, data, fmt, count, out, err)) {
    err.pos += start;
    return Wire::kBad;
  }
  return Wire::kOk;
}

}  // namespace vx::client::bmp
