// The client's decoders against the driver's coders, and against malformed
// sections.
#include <vxclient/bitmap_codec.h>

#include <string>

#include "bitmap_fixture.h"

namespace {

using bmptest::BitmapInstance;
using bmptest::Bytes;
namespace cb = vx::client::bmp;
using cb::PixelFormat;

// The client has its own copies of the driver's constants. If one is changed alone, the build
// stops here, before a round trip fails for a less obvious reason.
static_assert(cb::kPacked1Bpp == PACKED_PIXEL_1BPP && cb::kPacked2Bpp == PACKED_PIXEL_2BPP &&
              cb::kPacked4Bpp == PACKED_PIXEL_4BPP &&
              cb::kPackedFrequency == PACKED_PIXEL_FREQUENCY &&
              cb::kSectionRle == PACKED_PIXEL_RLE && cb::kRleEscape == RLE_ESCAPE &&
              cb::kFrequencyTable == FREQ_TABLE_SIZE && cb::kColorMapNew == COLORMAP_NEW &&
              cb::kColorMapSame == COLORMAP_SAME);

// The header holds the run-length flag 0x8000, the packed form in the bits from 12 up, and the
// number of data bytes in the low 12 bits.
struct Section {
  USHORT header;
  Bytes data;
};

// A section as the bitmap stream sends it: packed in 256-colour sessions
// (4 and 8 bpp, 128 bytes or more), then run-length coded when that saves
// more than 5 bytes.
Section Encode(BitmapInstance& b, const Bytes& bytes, PixelFormat fmt) {
  // The starting point is the uncoded section: form 0, and the byte count as the header.
  Section s{static_cast<USHORT>(bytes.size()), bytes};
  ULONG count = static_cast<ULONG>(bytes.size());
  ULONG form = 0;
  ULONG rle = 0;
  bool haveRle = false;
  if (b.vx()->vColorCaps == Color_Cap_256 && fmt != PixelFormat::k1Bpp && count >= 128) {
    // PackPixels works in place: the packed bytes replace the start of s.data, and the low 12 bits
    // of the result say how many there are.
    const USHORT r =
        PackPixels(b.vx(), s.data.data(), count, static_cast<ULONG>(fmt), b.pack(), b.rle());
    // Here the coder chose run-length code over the unpacked bytes. The code is already in the RLE
    // buffer, so form stays 0, count stays the original size and RleBitmap is not called again.
    if (r & PACKED_PIXEL_RLE) {
      haveRle = true;
      rle = r & 0xFFF;
    } else {
      s.header = r;
      form = r >> 12;
      count = r & 0xFFF;
      s.data.resize(count);
    }
  }
  if (!haveRle) rle = RleBitmap(b.vx(), s.data.data(), count, b.rle());
  if (rle != RLE_NOT_CODED) {
    // The worst case is a section of bytes that each need an escape, two bytes for one.
    EXPECT_LE(rle, 2 * count);
  }
  // The first test protects the unsigned subtraction: for count = 3, count - 5 would wrap to a
  // huge number and the code would be taken. For count = 100, code of 94 bytes is used and code of
  // 95 is not.
  if (count > 6 && rle < count - 5) {
    // Form 1 with 32 bytes of code gives 0x8000 | 0x1000 | 0x020 = 0x9020.
    s.header = static_cast<USHORT>(PACKED_PIXEL_RLE | form << 12 | rle);
    s.data = b.RleCode(rle);
  }
  return s;
}

// Runs of 1 to 300 equal bytes, the last one cut so that the size is exactly n. About half take a
// special value, among them the escape byte 0x82 and zero, which have codes of their own.
Bytes Runs(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const BYTE specials[] = {0x00, 0xFF, 0x82, 0x41};
  Bytes b;
  while (b.size() < n) {
    const size_t len = std::min<size_t>(n - b.size(), 1 + rng() % 300);
    const BYTE v = rng() % 2 ? specials[rng() % 4] : static_cast<BYTE>(rng());
    b.insert(b.end(), len, v);
  }
  return b;
}

// Mostly a few colours, with a sprinkling of others (frequency-coded).
Bytes Dominant(size_t n, size_t others, uint32_t seed) {
  // About eight bytes in ten are 0 to 4, the rest 20 up to 19 + others. The ranges do not overlap,
  // so the five common values stay the most frequent; others must stay at or below 236 for the sum
  // to fit a byte.
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b)
    v = rng() % 10 < 8 ? static_cast<BYTE>(rng() % 5) : static_cast<BYTE>(20 + rng() % others);
  return b;
}

// A few colours, interrupted by stretches of others of every length class
// of the frequency code (one literal, short and long runs, a run split at
// 248).
Bytes Stretches(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  const size_t lengths[] = {1, 2, 8, 9, 10, 247, 248, 249, 250};
  Bytes b;
  while (b.size() < n) {
    const size_t stretch = lengths[rng() % 9];
    // Four common bytes for each uncommon one keep the common values dominant, so the long
    // stretches of others do not change which values are frequent.
    for (size_t k = 0; k < 4 * stretch && b.size() < n; ++k)
      b.push_back(static_cast<BYTE>(rng() % 5));
    for (size_t k = 0; k < stretch && b.size() < n; ++k)
      b.push_back(static_cast<BYTE>(20 + rng() % 100));
  }
  return b;
}

// The sizes lie around the two limits: packing starts at 128 bytes, and 2048 is the largest
// section the decoder takes. Seeds count up, so the inputs differ from each other but are the same
// in each run.
TEST(SectionRoundTrip, EveryCodedSectionDecodesToItsBytes) {
  const size_t sizes[] = {7, 100, 127, 128, 129, 333, 1000, 2047, 2048};
  uint32_t seed = 1;
  for (ULONG caps : {Color_Cap_16, Color_Cap_256}) {
    for (PixelFormat fmt : {PixelFormat::k1Bpp, PixelFormat::k4Bpp, PixelFormat::k8Bpp}) {
      if (fmt == PixelFormat::k8Bpp && caps == Color_Cap_16) continue;
      for (size_t n : sizes) {
        const std::vector<std::pair<std::string, Bytes>> inputs = {
            {"random", bmptest::RandomBytes(n, ++seed)},
            {"one value", Bytes(n, static_cast<BYTE>(seed * 37))},
            {"two values", bmptest::FromValues(n, {0x82, 0x28}, ++seed)},
            {"three nibbles", bmptest::FromValues(n, {0x00, 0x0F, 0xF5, 0x55}, ++seed)},
            {"four values", bmptest::FromValues(n, {0, 1, 0xFE, 0xFF}, ++seed)},
            {"16 values", bmptest::RandomBytes(n, ++seed, 16)},
            {"dominant", Dominant(n, 60, ++seed)},
            {"dominant, runs outside", Dominant(n, 100, ++seed)},
            {"dominant, stretches outside", Stretches(n, ++seed)},
            {"runs", Runs(n, ++seed)},
        };
        for (const auto& [kind, bytes] : inputs) {
          // A fresh instance for each input, so that an assertion counted below belongs to this
          // input.
          BitmapInstance b(caps);
          const Section s = Encode(b, bytes, fmt);
          std::vector<BYTE> out;
          vx::client::WireError err;
          ASSERT_TRUE(cb::DecodeSection(s.header, s.data, fmt, n, out, err))
              << kind << " " << n << " bytes, format " << int(fmt) << ", header " << s.header
              << ": " << err.what;
          ASSERT_EQ(out, bytes) << kind << " " << n << " bytes, format " << int(fmt);
          EXPECT_EQ(b.Assertions(), 0u);
        }
      }
    }
  }
}

TEST(SectionRoundTrip, EachPackedFormIsReached) {
  // The decoder is only trusted if the round trip covers every form.
  struct Case {
    PixelFormat fmt;
    Bytes bytes;
    ULONG form;
  };
  // The values decide the form. The bytes 0x12, 0x21 and 0x11 hold two different nibbles, which
  // need 1 bit a pixel; 0x12, 0x31 and 0x11 hold three, which need 2. At 8 bpp whole bytes count,
  // so 16 values need 4 bits.
  const std::vector<Case> cases = {
      {PixelFormat::k4Bpp, bmptest::FromValues(512, {0x12, 0x21, 0x11}, 1), PACKED_PIXEL_1BPP},
      {PixelFormat::k4Bpp, bmptest::FromValues(512, {0x12, 0x31, 0x11}, 2), PACKED_PIXEL_2BPP},
      {PixelFormat::k8Bpp, bmptest::FromValues(512, {3, 200}, 3), PACKED_PIXEL_1BPP},
      {PixelFormat::k8Bpp, bmptest::FromValues(512, {3, 200, 7}, 4), PACKED_PIXEL_2BPP},
      {PixelFormat::k8Bpp, bmptest::RandomBytes(512, 5, 16), PACKED_PIXEL_4BPP},
      {PixelFormat::k8Bpp, Dominant(2048, 100, 6), PACKED_PIXEL_FREQUENCY},
  };
  for (const auto& c : cases) {
    BitmapInstance b;
    // PackPixels overwrites its input; the original is kept in c.bytes for the comparison.
    Bytes data = c.bytes;
    const USHORT r = PackPixels(b.vx(), data.data(), static_cast<ULONG>(data.size()),
                                static_cast<ULONG>(c.fmt), b.pack(), b.rle());
    // This also shows that the result is not run-length coded, since that flag would make the
    // shifted value at least 8.
    ASSERT_EQ(r >> 12, c.form);
    std::vector<BYTE> out;
    vx::client::WireError err;
    ASSERT_TRUE(cb::UnpackPixels(static_cast<BYTE>(c.form), c.fmt,
                                 std::span<const BYTE>(data.data(), r & 0xFFF), c.bytes.size(), out,
                                 err))
        << err.what;
    EXPECT_EQ(out, c.bytes) << "form " << c.form;
  }
}

TEST(ClientRleDecode, RefusesMalformedCode) {
  struct Case {
    const char* name;
    Bytes code;
    size_t max;
  };
  // The cases fall into code that ends too early, control bytes that have no meaning, and output
  // larger than max. A short run 0x1F gives 31 + 2 = 33 bytes, so with one literal before it the
  // total is 34, one more than 33.
  const std::vector<Case> cases = {
      {"escape at the end", {1, 2, 0x82}, 64},
      {"short run without its byte", {0x82, 0x03}, 64},
      {"long run without its count", {0x82, 0x21}, 64},
      {"long run without its byte", {0x82, 0x21, 0x05}, 64},
      {"long zero run without its count", {0x82, 0x60}, 64},
      {"control byte 110xxxxx", {0x82, 0xC0}, 64},
      {"control byte 0xFE", {0x82, 0xFE}, 64},
      {"run beyond the section", {0x82, 0x7F, 0xFF}, 2048},
      {"short run beyond the section", {1, 0x82, 0x1F, 7}, 33},
      {"literals beyond the section", {1, 2, 3}, 2},
      {"escaped literal beyond the section", {1, 2, 0x82, 0xFF}, 2},
  };
  for (const auto& c : cases) {
    std::vector<BYTE> out;
    vx::client::WireError err;
    EXPECT_FALSE(cb::RleDecode(c.code, c.max, out, err)) << c.name;
    // A refusal has to come with a reason, since the decoder passes this text on as its error.
    EXPECT_FALSE(err.what.empty()) << c.name;
  }
  std::vector<BYTE> out;
  vx::client::WireError err;
  // The same run without the literal fills the section exactly, which shows that the limit itself
  // is allowed.
  ASSERT_TRUE(cb::RleDecode(Bytes{0x82, 0x1F, 7}, 33, out, err));
  EXPECT_EQ(out, Bytes(33, 7));
}

TEST(ClientUnpack, RefusesMalformedPackedSections) {
  // A frequency-coded section begins with a table of 14 values; the code after it refers to them
  // by nibble, the high nibble first.
  const Bytes table14 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  auto freq = [&](Bytes code) {
    Bytes b = table14;
    b.insert(b.end(), code.begin(), code.end());
    return b;
  };
  // count is the number of bytes the section must unpack to, not the number packed.
  struct Case {
    const char* name;
    BYTE form;
    PixelFormat fmt;
    Bytes packed;
    size_t count;
  };
  // The sizes are exact. For 4 bpp with two colours, 8 bytes are 16 pixels: one byte of colours
  // and 2 of bits make 3, so 2 and 4 are both refused. For 8 bpp with 16 colours, 16 + 4 = 20, so
  // 19 is short. Unused bits must be 0: with count 1 there are two pixels, and 0x01 sets a bit
  // behind them. In the frequency code, 0xF2 announces three literal bytes, and the long run's
  // count byte 0xF0 means 240 + 9 = 249, one above the limit of 248.
  const std::vector<Case> cases = {
      {"4-bpp form from 8 bpp only", 3, PixelFormat::k4Bpp, Bytes(18), 4},
      {"frequency form for 4 bpp", 4, PixelFormat::k4Bpp, freq({0}), 1},
      {"packed 1 bpp", 1, PixelFormat::k1Bpp, Bytes(3), 4},
      {"unknown form", 5, PixelFormat::k8Bpp, Bytes(8), 8},
      {"unpacked, wrong size", 0, PixelFormat::k8Bpp, Bytes(7), 8},
      {"4 bpp two colours, short", 1, PixelFormat::k4Bpp, Bytes(2), 8},
      {"4 bpp two colours, long", 1, PixelFormat::k4Bpp, Bytes(4), 8},
      {"8 bpp four colours, short", 2, PixelFormat::k8Bpp, Bytes(4), 8},
      {"8 bpp 16 colours, short", 3, PixelFormat::k8Bpp, Bytes(19), 8},
      {"frequency without its table", 4, PixelFormat::k8Bpp, Bytes(13), 1},
      {"frequency code too short", 4, PixelFormat::k8Bpp, freq({0x01}), 3},
      {"frequency literal cut off", 4, PixelFormat::k8Bpp, freq({0x0E, 0x5}), 3},
      {"frequency run count 0", 4, PixelFormat::k8Bpp, freq({0xF0, 0x12}), 2},
      {"frequency run count 9", 4, PixelFormat::k8Bpp, freq({0xF9, 0x12}), 2},
      {"frequency run past the section", 4, PixelFormat::k8Bpp, freq({0xF2, 1, 2, 3}), 2},
      {"frequency long run past the section", 4, PixelFormat::k8Bpp, freq({0xF8, 0x00}), 8},
      {"frequency run values cut off", 4, PixelFormat::k8Bpp, freq({0xF2, 1, 2}), 3},
      {"frequency bytes after the last pixel", 4, PixelFormat::k8Bpp, freq({0x01, 0x00}), 2},
      {"4 bpp two colours, bits after the last pixel", 1, PixelFormat::k4Bpp, Bytes{0x12, 0x01}, 1},
      {"frequency run of 249 pixels", 4, PixelFormat::k8Bpp, freq({0xF8, 0xF0}), 300},
      {"frequency padding nibble not 0", 4, PixelFormat::k8Bpp, freq({0x01, 0xE5, 0x51}), 3},
      {"section beyond a chunk", 0, PixelFormat::k8Bpp, Bytes(2049), 2049},
  };
  for (const auto& c : cases) {
    std::vector<BYTE> out;
    vx::client::WireError err;
    EXPECT_FALSE(cb::UnpackPixels(c.form, c.fmt, c.packed, c.count, out, err)) << c.name;
    EXPECT_FALSE(err.what.empty()) << c.name;
  }
  // The same code, well formed: one pixel of entry 0, one of entry 1, a
  // literal 0x55 and a zero nibble completing the byte.
  std::vector<BYTE> out;
  vx::client::WireError err;
  ASSERT_TRUE(cb::UnpackPixels(4, PixelFormat::k8Bpp, freq({0x01, 0xE5, 0x50}), 3, out, err))
      << err.what;
  // Nibbles 0 and 1 pick the table's values 1 and 2, 0xE announces a literal made of the next two
  // nibbles, and the last 0 is padding.
  EXPECT_EQ(out, (Bytes{1, 2, 0x55}));
}

TEST(ClientSection, ChecksTheHeaderAgainstItsDataAndTheStream) {
  std::vector<BYTE> out;
  vx::client::WireError err;
  // The header counts more bytes than given, and run-length code that
  // decodes to more than the section holds.
  EXPECT_FALSE(cb::DecodeSection(0x0008, Bytes(7), PixelFormat::k8Bpp, 8, out, err));
  EXPECT_FALSE(cb::DecodeSection(0x8002, Bytes{0x82, 0x47}, PixelFormat::k8Bpp, 8, out, err));
  EXPECT_FALSE(cb::DecodeSection(0x8002, Bytes{0x82, 0x45}, PixelFormat::k8Bpp, 8, out, err));
  ASSERT_TRUE(cb::DecodeSection(0x8002, Bytes{0x82, 0x46}, PixelFormat::k8Bpp, 8, out, err));
  EXPECT_EQ(out, Bytes(8, 0));

  // From the stream: the header 0x8002 (little-endian) and its code.
  const Bytes stream = {0xAA, 0x02, 0x80, 0x82, 0x46};
  vx::ByteReader whole(stream);
  whole.Skip(1);
  EXPECT_EQ(cb::ReadSection(whole, PixelFormat::k4Bpp, 8, out, err), vx::client::Wire::kOk);
  EXPECT_EQ(whole.pos(), 5u);
  vx::ByteReader cut(std::span<const BYTE>(stream).first(4));
  cut.Skip(1);
  EXPECT_EQ(cb::ReadSection(cut, PixelFormat::k4Bpp, 8, out, err), vx::client::Wire::kNeedMore);
  const Bytes bad = {0x02, 0x80, 0x82, 0xC1};
  vx::ByteReader badIn(bad);
  EXPECT_EQ(cb::ReadSection(badIn, PixelFormat::k4Bpp, 8, out, err), vx::client::Wire::kBad);
  EXPECT_EQ(err.pos, 2u);
}

}  // namespace
