/*
 * Checks how a bitmap section is shrunk, first by run-length coding alone and then by the packer
 * that picks among several forms. Each case builds a section with a known set of colours, packs it
 * and compares the returned word and the bytes with values worked out by hand. The word holds the
 * form in its top four bits and the length in the low twelve. Run-length code lands in a separate
 * buffer and leaves the section alone, while the other packed forms overwrite the section's
 * leading bytes.
 */
#include "../diagnostics.h"
#include <algorithm>
#include <utility>

#include "bitmap_fixture.h"

namespace {

using bmptest::BitmapInstance;
using bmptest::Bytes;

Bytes Repeat(size_t n, BYTE v) { return Bytes(n, v); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A section with exactly the given count of each value, shuffled.
Bytes Histogram(const std::vector<std::pair<BYTE, size_t>>& counts, uint32_t seed) {
  Bytes b;
  for (auto [v, n] : counts) b.insert(b.end(), n, v);
  std::mt19937 rng(seed);
  std::shuffle(b.begin(), b.end(), rng);
  return b;
}

// The pattern repeated to n bytes.
Bytes Pattern(const Bytes& pattern, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = pattern[i % pattern.size()];
  return b;
}

Bytes NibblesToBytes(const std::vector<BYTE>& nibbles) {
  Bytes out((nibbles.size() + 1) / 2, 0);
  // The first nibble of a pair takes the high half; an odd count leaves the last low half zero.
  for (size_t i = 0; i < nibbles.size(); ++i)
    out[i / 2] |= static_cast<BYTE>(i & 1 ? nibbles[i] : nibbles[i] << 4);
  return out;
}

struct RleCase {
  const char* name;
  Bytes in;
  Bytes code;
};

TEST(RleBitmap, CodesEveryRunForm) {
  // After the escape byte 0x82 comes a form byte. Runs of up to 33 store the length less two: 4
  // gives 0x02, 33 gives 0x1F. From 34 on, 0x20 is set and the length spans the low bits and one
  // more byte: 300 is 0x12C, so 0x21 0x2C. Adding 0x40 means a run of zeros and 0x80 a run of
  // 0xFF, both without a value byte: 8 zeros give 0x46. A lone 0x82 becomes 0x82 0xFF so that it
  // is not read as a run.
  const std::vector<RleCase> cases = {
      {"short run",
       Cat({Repeat(4, 0x41), {0x42, 0x43, 0x44}}),
       {0x82, 0x02, 0x41, 0x42, 0x43, 0x44}},
      {"run of the escape byte", Repeat(7, 0x82), {0x82, 0x05, 0x82}},
      {"long zero run", Repeat(40, 0x00), {0x82, 0x60, 0x28}},
      {"short zero run", Repeat(8, 0x00), {0x82, 0x46}},
      {"short 0xFF run", Cat({Repeat(10, 0xFF), {1, 2, 3}}), {0x82, 0x88, 1, 2, 3}},
      {"long 0xFF run", Cat({Repeat(34, 0xFF), {1, 2, 3}}), {0x82, 0xA0, 0x22, 1, 2, 3}},
      {"long run", Cat({Repeat(300, 0x41), {1, 2, 3, 4}}), {0x82, 0x21, 0x2C, 0x41, 1, 2, 3, 4}},
      {"33 is short", Cat({Repeat(33, 5), {1}}), {0x82, 0x1F, 5, 1}},
      {"34 is long", Repeat(34, 5), {0x82, 0x20, 0x22, 5}},
      {"pairs stay literal", {0x41, 0x41, 0, 0, 0xFF, 0xFF, 9}, {0x41, 0x41, 0, 0, 0xFF, 0xFF, 9}},
      {"a pair of 0x82 is a run", {0x82, 0x82, 1, 2, 3, 4, 5}, {0x82, 0x00, 0x82, 1, 2, 3, 4, 5}},
      {"lone 0x82 escaped", {1, 0x82, 2, 3, 4, 5, 6}, {1, 0x82, 0xFF, 2, 3, 4, 5, 6}},
      {"last two bytes never a run",
       {1, 2, 3, 4, 5, 0x82, 0x82},
       {1, 2, 3, 4, 5, 0x82, 0xFF, 0x82, 0xFF}},
      {"run ending the section", {1, 2, 3, 4, 9, 9, 9}, {1, 2, 3, 4, 0x82, 0x01, 9}},
  };
  for (const auto& c : cases) {
    BitmapInstance b;
    const ULONG cb = RleBitmap(b.vx(), c.in.data(), static_cast<ULONG>(c.in.size()), b.rle());
    EXPECT_EQ(b.RleCode(cb), c.code) << c.name;
    EXPECT_EQ(b.rle()[0], 0xCD) << c.name << ": the header bytes are the caller's";
  }
}

TEST(RleBitmap, RefusesShortAndOversizedSections) {
  BitmapInstance b;
  const Bytes six = Repeat(6, 0);
  // Six bytes are refused although they are a single run, while the seven-byte cases above are
  // coded. The filler still in byte 2 shows that no code was begun.
  EXPECT_EQ(RleBitmap(b.vx(), six.data(), 6, b.rle()), RLE_NOT_CODED);
  EXPECT_EQ(b.rle()[2], 0xCD);
  EXPECT_EQ(b.Assertions(), 0u);
  // Beyond one chunk the code might not fit the buffer: refused.
  const Bytes big = Repeat(BITMAP_SECTION_MAX + 1, 0x82);
  EXPECT_EQ(RleBitmap(b.vx(), big.data(), static_cast<ULONG>(big.size()), b.rle()), RLE_NOT_CODED);
  EXPECT_EQ(b.Assertions(), kDiagnostics ? 1u : 0u);
}

struct PackCase {
  const char* name;
  ULONG bpp;
  Bytes in;
  USHORT result;
  Bytes out;  // the section's new leading bytes, or the run-length code
};

TEST(PackPixels, ChoosesAndWritesEachForm) {
  // As nibbles the four bytes are 3 3 3 9 9 3 9 9, one bit each with 9 as 1, giving 0x1B. 128
  // bytes make 32 code bytes, plus one byte holding both colours: 33, or 0x21 in the result.
  const Bytes two4 = Pattern({0x33, 0x39, 0x93, 0x99}, 128);
  // bpp 1 stands for 4-bit pixels and 2 for 8-bit ones. With three nibble colours the fourth slot
  // repeats the first, whose code becomes 3: colours 1 5 5 9 turn into 3 1 1 2, or 0xD6. Five
  // 8-bit colours are stored in ascending order in a table padded to 16 bytes, so 50 40 30 20 has
  // indexes 4 3 2 1.
  const std::vector<PackCase> cases = {
      {"4 bpp one colour 0", 1, Repeat(128, 0x00), 0x8003, {0x82, 0x60, 0x80}},
      {"4 bpp one colour 15", 1, Repeat(300, 0xFF), 0x8003, {0x82, 0xA1, 0x2C}},
      {"4 bpp one colour 7", 1, Repeat(2048, 0x77), 0x8004, {0x82, 0x28, 0x00, 0x77}},
      {"8 bpp one colour 0", 2, Repeat(2048, 0x00), 0x8003, {0x82, 0x68, 0x00}},
      {"8 bpp one colour 0xFF", 2, Repeat(128, 0xFF), 0x8003, {0x82, 0xA0, 0x80}},
      {"8 bpp one colour 0x41", 2, Repeat(130, 0x41), 0x8004, {0x82, 0x20, 0x82, 0x41}},
      {"4 bpp two colours", 1, two4, 0x1021, Cat({{0x39}, Repeat(32, 0x1B)})},
      {"4 bpp three colours: c0 coded 3", 1, Pattern({0x15, 0x59}, 128), 0x2042,
       Cat({{0x15, 0x91}, Repeat(64, 0xD6)})},
      {"4 bpp four colours", 1, Pattern({0x12, 0x34}, 128), 0x2042,
       Cat({{0x12, 0x34}, Repeat(64, 0x1B)})},
      {"8 bpp two colours", 2, Pattern({7, 7, 7, 9, 9, 7, 7, 9}, 128), 0x1012,
       Cat({{7, 9}, Repeat(16, 0x19)})},
      {"8 bpp three colours", 2, Pattern({10, 20, 30, 10}, 200), 0x2036,
       Cat({{10, 20, 30, 0}, Repeat(50, 0x18)})},
      {"8 bpp five colours", 2, Pattern({50, 40, 30, 20, 10, 10}, 132), 0x3052,
       Cat({{10, 20, 30, 40, 50}, Repeat(11, 0), {0x43, 0x21, 0x00}})},
  };
  for (const auto& c : cases) {
    BitmapInstance b;
    Bytes data = c.in;
    const USHORT r =
        PackPixels(b.vx(), data.data(), static_cast<ULONG>(data.size()), c.bpp, b.pack(), b.rle());
    EXPECT_EQ(r, c.result) << c.name;
    if (r & PACKED_PIXEL_RLE) {
      EXPECT_EQ(b.RleCode(r & 0xFFF), c.out) << c.name;
      EXPECT_EQ(data, c.in) << c.name << ": the section stays as it was";
    } else {
      EXPECT_EQ(Bytes(data.begin(), data.begin() + std::min(data.size(), c.out.size())), c.out)
          << c.name;
    }
    EXPECT_EQ(b.Assertions(), 0u) << c.name;
  }
}

TEST(PackPixels, ColourOnlyAfterTheLastGroupOfEightCounts) {
  BitmapInstance b;
  // 128 pixels fill 16 groups of eight, and the second colour comes only in pixel 130. 131 pixels
  // need 17 code bytes plus two colours: 19, or 0x13.
  Bytes data = Cat({Repeat(130, 0x10), {0x20}});
  EXPECT_EQ(PackPixels(b.vx(), data.data(), 131, 2, b.pack(), b.rle()), 0x1013);
  EXPECT_EQ(data[0], 0x10);
  EXPECT_EQ(data[1], 0x20);
  EXPECT_EQ(data[18], 0x20);  // pixel 130: bit 5 of the 17th code byte

  // 133 bytes are 266 pixels, so 34 code bytes follow the single colour byte, 35 in all.
  Bytes data4 = Cat({Repeat(132, 0x00), {0x0C}});
  EXPECT_EQ(PackPixels(b.vx(), data4.data(), 133, 1, b.pack(), b.rle()), 0x1000 | 35);
  EXPECT_EQ(data4[0], 0x0C);
  EXPECT_EQ(data4[34], 0x40);  // the last byte's pixels 0 and C: bits 0, 1, left-aligned
}

TEST(PackPixels, FrequencyCodeOfTableColoursLiteralsAndRuns) {
  // 100 (11 times), 101 (9) and 102..113 (8 each) form the table in this
  // order; 200, 201, 202, 210..218 are outside it.
  Bytes data = {200, 100, 201, 202, 100, 210, 211, 212, 213, 214, 215, 216, 217, 218};
  // Nibble 14 announces one literal, given as two nibbles: 200 is C 8. Nibble 15 announces
  // several: a count nibble of 1 means two, and 8 adds a count byte of length less nine, so 8 0 0
  // is nine literals. A table colour is its index, here 0 for 100.
  std::vector<BYTE> nibbles = {14, 0xC, 0x8, 0, 15, 1, 0xC, 0x9, 0xC, 0xA, 0, 15, 8, 0, 0};
  for (BYTE v = 210; v <= 218; ++v) nibbles.insert(nibbles.end(), {BYTE(v >> 4), BYTE(v & 15)});
  // 114 is 8 times 14 plus 2, so 100 and 101 come nine times here; the two earlier 100s bring that
  // colour to 11.
  for (BYTE k = 0; k < 114; ++k) {
    data.push_back(static_cast<BYTE>(100 + k % 14));
    nibbles.push_back(k % 14);
  }
  ASSERT_EQ(data.size(), 128u);
  Bytes want = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113};
  const Bytes code = NibblesToBytes(nibbles);
  want.insert(want.end(), code.begin(), code.end());

  BitmapInstance b;
  const USHORT r = PackPixels(b.vx(), data.data(), 128, 2, b.pack(), b.rle());
  EXPECT_EQ(r, 0x4000 | want.size());
  EXPECT_EQ(Bytes(data.begin(), data.begin() + static_cast<long>(want.size())), want);
}

TEST(PackPixels, FrequencyTableTiesAndLongRuns) {
  // 249 pixels outside the table: a run of 248 (count byte 239), then one
  // literal; then 45, which leads the table.
  Bytes data;
  // These 25 colours come at most ten times each, against 100 or more for the table's, so they
  // stay literals.
  for (int k = 0; k < 249; ++k) data.push_back(static_cast<BYTE>(100 + k % 25));
  data.push_back(45);
  // 45..60 equally often: the lower values take the table, 59 and 60 drop out.
  std::vector<std::pair<BYTE, size_t>> h;
  // 45 has one pixel more than the others from the push above and so gets entry 0 by count; the
  // rest are tied at 100.
  for (BYTE v = 45; v <= 60; ++v) h.push_back({v, 100});
  const Bytes rest = Histogram(h, 3);
  data.insert(data.end(), rest.begin(), rest.end());

  BitmapInstance b;
  const USHORT r =
      PackPixels(b.vx(), data.data(), static_cast<ULONG>(data.size()), 2, b.pack(), b.rle());
  ASSERT_EQ(r >> 12, PACKED_PIXEL_FREQUENCY);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 14),
            (Bytes{45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58}));
  const BYTE* code = data.data() + 14;
  EXPECT_EQ(code[0], 0xF8);
  EXPECT_EQ(code[1], 239);
  // F, 8 and the two count nibbles fill two whole bytes, so the literals fall on byte boundaries
  // and can be compared directly.
  for (int k = 0; k < 248; ++k) ASSERT_EQ(code[2 + k], 100 + k % 25) << k;
  EXPECT_EQ(code[250], 0xE7);  // literal 123 (0x7B), then 45 (entry 0)
  EXPECT_EQ(code[251], 0xB0);
}

TEST(PackPixels, FrequencyThresholdAndColourLimits) {
  struct Case {
    const char* name;
    std::vector<std::pair<BYTE, size_t>> counts;
    ULONG form;
  };
  // 30 colours in 1000 pixels: the top 14 cover 69 or 70 percent.
  std::vector<std::pair<BYTE, size_t>> c69, c70, c128, c127;
  // 12 times 49 plus 2 times 51 is 690 of 1000, one percent short; c70 reaches 14 times 50,
  // exactly 700.
  for (BYTE v = 0; v < 14; ++v) c69.push_back({v, v < 12 ? 49u : 51u});
  for (BYTE v = 14; v < 30; ++v) c69.push_back({v, v < 20 ? 20u : 19u});
  for (BYTE v = 0; v < 14; ++v) c70.push_back({v, 50});
  for (BYTE v = 14; v < 30; ++v) c70.push_back({v, v < 26 ? 19u : 18u});
  // 128 colours stay unpacked however dominant one is; 127 do not.
  c128.push_back({0, 1900});
  for (BYTE v = 1; v < 128; ++v) c128.push_back({v, 1});
  c127.push_back({0, 1900});
  for (BYTE v = 1; v < 127; ++v) c127.push_back({v, 1});
  const std::vector<Case> cases = {
      {"69 percent", c69, PACKED_PIXEL_UNPACKED},
      {"70 percent", c70, PACKED_PIXEL_FREQUENCY},
      {"128 colours", c128, PACKED_PIXEL_UNPACKED},
      {"127 colours", c127, PACKED_PIXEL_FREQUENCY},
  };
  for (const auto& c : cases) {
    BitmapInstance b;
    Bytes data = Histogram(c.counts, 11);
    const Bytes before = data;
    const auto n = static_cast<ULONG>(data.size());
    const USHORT r = PackPixels(b.vx(), data.data(), n, 2, b.pack(), b.rle());
    EXPECT_EQ(r >> 12, c.form) << c.name;
    if (c.form == PACKED_PIXEL_UNPACKED) {
      EXPECT_EQ(r, n & 0xFFF) << c.name;
      EXPECT_EQ(data, before) << c.name;
    }
  }
}

TEST(PackPixels, MoreThanFourNibbleColoursAndOtherFormatsStayUnpacked) {
  BitmapInstance b;
  Bytes six = Pattern({0x01, 0x23, 0x45}, 129);
  const Bytes before = six;
  EXPECT_EQ(PackPixels(b.vx(), six.data(), 129, 1, b.pack(), b.rle()), 129);
  EXPECT_EQ(six, before);
  // A single colour throughout, which at 4 or 8 bpp would be coded as a run; with bpp 0 the
  // run-length buffer must not even be touched.
  Bytes mono = Repeat(128, 0);
  EXPECT_EQ(PackPixels(b.vx(), mono.data(), 128, 0, b.pack(), b.rle()), 128);
  EXPECT_EQ(b.rle()[2], 0xCD);
  EXPECT_EQ(b.Assertions(), 0u);
  // More than one chunk cannot be packed into the buffer: refused.
  Bytes big = Repeat(4000, 1);
  big[0] = 2;
  EXPECT_EQ(PackPixels(b.vx(), big.data(), 4000, 2, b.pack(), b.rle()), 4000);
  EXPECT_EQ(big[1], 1);
  EXPECT_EQ(b.Assertions(), kDiagnostics ? 1u : 0u);
}

}  // namespace
