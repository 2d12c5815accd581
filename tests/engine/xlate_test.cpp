// Palettes and colour translations between formats.
#include <engine/engine.h>
#include <gtest/gtest.h>

#include <vector>

using namespace vx::eng;

namespace {

TEST(Palette, GetColorsCopiesTheAvailableRange) {
  const ULONG colors[] = {Rgb(1, 2, 3), Rgb(4, 5, 6), Rgb(7, 8, 9), Rgb(10, 11, 12)};
  Palette pal = Palette::Indexed(colors);
  ASSERT_TRUE(pal);
  struct Case {
    ULONG iStart, cColors, expected;
  };
  // A request that runs past the end is cut to what remains: start 2 with 10 wanted leaves entries
  // 2 and 3. A start at or beyond the count of 4 copies nothing.
  for (const Case c : {Case{0, 4, 4}, Case{1, 2, 2}, Case{2, 10, 2}, Case{4, 1, 0}, Case{100, 1, 0}}) {
    SCOPED_TRACE(testing::Message() << c.iStart << "+" << c.cColors);
    // The buffer is larger than any expected count, so the element just after the copied range
    // exists and still holds the filler unless the call wrote too far.
    std::vector<ULONG> out(16, 0xEEEEEEEE);
    ASSERT_EQ(PALOBJ_cGetColors(pal.palobj(), c.iStart, c.cColors, out.data()), c.expected);
    for (ULONG i = 0; i < c.expected; ++i) EXPECT_EQ(out[i], colors[c.iStart + i]);
    EXPECT_EQ(out[c.expected], 0xEEEEEEEEu);  // nothing written past the copied entries
  }
  // The null palette has to be noticed before the output pointer is used, since that is null as
  // well.
  EXPECT_EQ(PALOBJ_cGetColors(nullptr, 0, 1, nullptr), 0u);
  PALOBJ raw{};
  ULONG one = 0;
  EXPECT_EQ(PALOBJ_cGetColors(&raw, 0, 1, &one), 0u);  // not an engine palette
  Palette bits = Palette::BitFields(0xF800, 0x07E0, 0x001F);
  // A bit-field palette describes masks and has no colour table, so there are no entries to copy.
  EXPECT_EQ(PALOBJ_cGetColors(bits.palobj(), 0, 1, &one), 0u);
}

TEST(Palette, BadInputIsRefused) {
  ULONG c = 0;
  EXPECT_EQ(EngCreatePalette(PAL_INDEXED, 0, &c, 0, 0, 0), nullptr);
  EXPECT_EQ(EngCreatePalette(0x40, 1, &c, 0, 0, 0), nullptr);
  EXPECT_EQ(EngCreatePalette(PAL_BITFIELDS, 0, nullptr, 0, 0x00FF, 0xFF00), nullptr);      // empty mask
  // The bits of a mask must form one unbroken run; 0x0F0F has two runs of four with a hole
  // between.
  EXPECT_EQ(EngCreatePalette(PAL_BITFIELDS, 0, nullptr, 0x0F0F, 0x00F0, 0xF000), nullptr);  // gap
  // The first two masks both claim bits 4 to 7.
  EXPECT_EQ(EngCreatePalette(PAL_BITFIELDS, 0, nullptr, 0x00FF, 0x01F0, 0xF000), nullptr);  // overlap
  EXPECT_FALSE(EngDeletePalette(nullptr));
}

TEST(Xlate, IndexedSourceTables) {
  // The last two colours have no exact match in the 16-colour or monochrome palettes, so they
  // exercise the nearest-colour search.
  const ULONG srcColors[] = {Rgb(0, 0, 0), Rgb(255, 255, 255), Rgb(250, 5, 5), Rgb(0, 0, 130)};
  Palette src = Palette::Indexed(srcColors);
  Palette std16 = Palette::Standard16();
  const ULONG monoColors[] = {Rgb(0, 0, 0), Rgb(255, 255, 255)};
  Palette mono = Palette::Indexed(monoColors);
  Palette p565 = Palette::BitFields(0xF800, 0x07E0, 0x001F);
  struct Case {
    const char* what;
    ULONG dstFormat;
    HPALETTE dst;
    std::vector<ULONG> expected;
  };
  // In the monochrome row (250,5,5) goes to black: its squared distance is 62550 from black and
  // 125025 from white. In 5-6-5, red 250 keeps 31, green 5 keeps 1 and blue 5 keeps 0, giving
  // 0xF820.
  const Case cases[] = {
      {"to 16 colours by nearest", BMF_4BPP, std16.handle(), {0, 15, 9, 4}},
      {"to monochrome by nearest", BMF_1BPP, mono.handle(), {0, 1, 0, 0}},
      {"to 5-6-5", BMF_16BPP, p565.handle(), {0x0000, 0xFFFF, 0xF820, 0x0010}},
      {"to 32 bpp default (blue low)", BMF_32BPP, nullptr, {0, 0xFFFFFF, 0xFA0505, 0x000082}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Xlate x = Xlate::Between(BMF_8BPP, src.handle(), c.dstFormat, c.dst);
    ASSERT_TRUE(x);
    XLATEOBJ* xo = x.get();
    EXPECT_EQ(xo->iSrcType, PAL_INDEXED);
    EXPECT_NE(xo->iUniq, 0u);
    // The table has one entry for each colour of the source palette, four here, and not one for
    // each of the 256 values an 8 bpp pixel can take. That is why index 200 below lies outside it.
    ASSERT_EQ(xo->cEntries, 4u);
    ASSERT_NE(XLATEOBJ_piVector(xo), nullptr);
    for (ULONG i = 0; i < 4; ++i) {
      // The table can be read directly or through the call, so both routes must give the same
      // answer.
      EXPECT_EQ(xo->pulXlate[i], c.expected[i]) << i;
      EXPECT_EQ(XLATEOBJ_iXlate(xo, i), c.expected[i]) << i;
    }
    EXPECT_EQ(XLATEOBJ_iXlate(xo, 200), 0u);  // past the table: no read out of bounds
  }
}

TEST(Xlate, RgbSourcesAndTrivialCases) {
  Palette std16 = Palette::Standard16();
  // 5-5-5 to the 16 colours: bright red and dark cyan.
  Xlate x = Xlate::Between(BMF_16BPP, nullptr, BMF_4BPP, std16.handle());
  ASSERT_TRUE(x);
  // An RGB source gets no table, so these results are computed from the pixel's colour fields on
  // each call.
  EXPECT_EQ(x.get()->pulXlate, nullptr);
  EXPECT_EQ(XLATEOBJ_iXlate(x.get(), 0x7C00), 9u);
  EXPECT_EQ(XLATEOBJ_iXlate(x.get(), (16 << 5) | 16), 6u);
  // 5-5-5 widens by bit replication: 0x1F -> 0xFF, 0x10 -> 0x84.
  Xlate wide = Xlate::Between(BMF_16BPP, nullptr, BMF_24BPP, nullptr);
  // Red 31 widens to 0xFF. Blue 10000 in binary repeats its top bits below itself to give
  // 10000100, which is 0x84.
  EXPECT_EQ(XLATEOBJ_iXlate(wide.get(), 0x7C00 | 0x10), 0xFF0084u);
  // 24 bpp to 5-6-5 narrows by dropping low bits.
  Palette p565 = Palette::BitFields(0xF800, 0x07E0, 0x001F);
  Xlate narrow = Xlate::Between(BMF_24BPP, nullptr, BMF_16BPP, p565.handle());
  // Red 0x80 keeps 16 and moves to 0x8000, green 0xFF keeps 63 and moves to 0x07E0, and blue 7
  // loses its three low bits and becomes 0.
  EXPECT_EQ(XLATEOBJ_iXlate(narrow.get(), 0x80FF07), 0x87E0u | 0x0000u);
  // The same layout on both sides is trivial; so is an identity table.
  EXPECT_NE(Xlate::Between(BMF_32BPP, nullptr, BMF_24BPP, nullptr).get()->flXlate & XO_TRIVIAL, 0u);
  // A 4 bpp format without a palette stands for the standard 16 colours, so each index maps to
  // itself.
  EXPECT_NE(Xlate::Between(BMF_4BPP, nullptr, BMF_4BPP, std16.handle()).get()->flXlate & XO_TRIVIAL, 0u);
  EXPECT_EQ(Xlate::Between(BMF_8BPP, nullptr, BMF_4BPP, nullptr).get()->flXlate & XO_TRIVIAL, 0u);
  // Translations to monochrome say so.
  EXPECT_NE(Xlate::Between(BMF_4BPP, nullptr, BMF_1BPP, nullptr).get()->flXlate & XO_TO_MONO, 0u);
  // NULL and raw records translate by their public fields.
  EXPECT_EQ(XLATEOBJ_iXlate(nullptr, 77), 77u);
  ULONG table[2] = {5, 6};
  // This record is built by hand and holds just a pointer to table, so table must stay alive while
  // it is used. Index 2 equals the entry count and therefore yields 0.
  XLATEOBJ raw{0, XO_TABLE, PAL_INDEXED, PAL_INDEXED, 2, table};
  EXPECT_EQ(XLATEOBJ_iXlate(&raw, 1), 6u);
  EXPECT_EQ(XLATEOBJ_iXlate(&raw, 2), 0u);
}

TEST(Xlate, MonoAndTableHelpersAndBadInput) {
  Xlate m = Xlate::Mono(3, 12);
  EXPECT_EQ(XLATEOBJ_iXlate(m.get(), 0), 3u);   // bit 0: foreground
  EXPECT_EQ(XLATEOBJ_iXlate(m.get(), 1), 12u);  // bit 1: background
  // Exact equality, not a bit test: the translation must carry no flag besides XO_TABLE.
  EXPECT_EQ(m.get()->flXlate, XO_TABLE);
  EXPECT_EQ(Xlate::Identity().get()->flXlate, XO_TRIVIAL);
  Xlate u = Xlate::Table(std::vector<ULONG>{1, 2});
  // Zero has to be stored as given and not replaced by a fresh number.
  u.setUniq(0);
  EXPECT_EQ(u.get()->iUniq, 0u);

  Palette bits = Palette::BitFields(0xF800, 0x07E0, 0x001F);
  const ULONG c[] = {0};
  Palette idx = Palette::Indexed(c);
  EXPECT_FALSE(Xlate::Between(BMF_8RLE, nullptr, BMF_8BPP, nullptr));
  EXPECT_FALSE(Xlate::Between(BMF_8BPP, nullptr, 0, nullptr));
  EXPECT_FALSE(Xlate::Between(BMF_8BPP, bits.handle(), BMF_8BPP, nullptr));  // bit fields on an indexed format
  EXPECT_FALSE(Xlate::Between(BMF_16BPP, idx.handle(), BMF_8BPP, nullptr));  // a table on an RGB format
  EXPECT_FALSE(Xlate::Table({}));
}

}  // namespace
