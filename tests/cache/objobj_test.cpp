// The glyph and brush handle tables.
#include "../diagnostics.h"
#include "cache_fixture.h"

using namespace cachetest;

namespace {

class HandleTables : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ci.Open(1u << 20, 8192)); }
  void TearDown() override { EXPECT_EQ(ci.Violations(), ""); }

  std::pair<ULONG, ULONG> Glyph(ULONG object, ULONG type) {
    ULONG h = 999;
    const ULONG rc = Cache_GlyphObjObjHandle(ci.pvx(), object, type, &h);
    return {rc, h};
  }
  std::pair<ULONG, ULONG> Brush(ULONG object, BYTE rotation, USHORT colors, BYTE j256 = 0) {
    ULONG h = 999;
    const ULONG rc = Cache_BrushObjObjHandle(ci.pvx(), object, rotation, colors, j256, &h);
    return {rc, h};
  }
  static std::pair<ULONG, ULONG> Created(ULONG h) { return {RETURN_CACHE_CREATED, h}; }
  static std::pair<ULONG, ULONG> Matched(ULONG h) { return {RETURN_CACHE_MATCH, h}; }

  CacheInstance ci;
};

TEST_F(HandleTables, GlyphHandlesInOrderAndReuse) {
  EXPECT_EQ(Glyph(5, 3), Created(0));
  EXPECT_EQ(Glyph(6, 3), Created(1));
  EXPECT_EQ(Glyph(5, 3), Matched(0));
  // Chunk types 0 to 4 are distinct keys for one object number.
  for (ULONG t = 0; t < 5; ++t) {
    if (t != 3) {
      EXPECT_EQ(Glyph(5, t).first, RETURN_CACHE_CREATED) << t;
    }
  }
  EXPECT_EQ(Glyph(5, 3), Matched(0));
}

TEST_F(HandleTables, GlyphLeastRecentlyUsedIsReplaced) {
  for (ULONG i = 0; i < 128; ++i) ASSERT_EQ(Glyph(100 + i, 2), Created(i));
  EXPECT_EQ(Glyph(100, 2), Matched(0));    // handle 0 used again
  EXPECT_EQ(Glyph(999, 2), Created(1));    // so handle 1 is the oldest
  EXPECT_EQ(Glyph(101, 2).first, RETURN_CACHE_CREATED);  // its old pair is gone
  // Buckets share keys mod 23: the replaced entry left its old bucket.
  EXPECT_EQ(ci.Violations(), "");
}

TEST_F(HandleTables, BrushColourPairsAndRotations) {
  EXPECT_EQ(Brush(7, 0, 0x1C), Created(0));
  // A pattern without a pair (one that took the object number over) gets a
  // binding of its own; it would otherwise be drawn with the pair.
  EXPECT_EQ(Brush(7, 0, 0), Created(1));
  EXPECT_EQ(Brush(7, 0, 0), Matched(1));
  EXPECT_EQ(Brush(7, 0, 0x2C), Created(2));   // another pair: own binding
  EXPECT_EQ(Brush(7, 0, 0x1C), Matched(0));   // the old one stays
  EXPECT_EQ(Brush(7, 9, 0x1C), Created(3));   // rotation 9 is another key
  EXPECT_EQ(Brush(7, 0, 0x1C, 1), Created(4));  // a 256-colour pattern
  EXPECT_EQ(Brush(7, 0, 0x1C, 5), Matched(4));  // any non-zero flag is 1
  EXPECT_EQ(Brush(7 + 4096, 0, 0x1C), Matched(0));  // bits above 11 ignored
}

TEST_F(HandleTables, BrushWrapsAfter112) {
  for (ULONG i = 0; i < 112; ++i) ASSERT_EQ(Brush(i, 0, 0), Created(i));
  EXPECT_EQ(Brush(500, 0, 0), Created(0));
  EXPECT_EQ(Brush(0, 0, 0).first, RETURN_CACHE_CREATED);
}

TEST_F(HandleTables, ResetEmptiesBothTables) {
  Glyph(1, 1);
  Glyph(2, 1);
  Brush(1, 1, 1);
  VXRunResets(ci.pvx());
  EXPECT_EQ(Glyph(2, 1), Created(0));
  EXPECT_EQ(Brush(1, 1, 1), Created(0));
}

TEST_F(HandleTables, TwoColourFlagIn16ColourSessionAsserts) {
  VX_SKIP_WITHOUT_DIAGNOSTICS();
  ci.pvx()->vColorCaps = Color_Cap_16;
  Brush(1, 0, 0, 1);
  ASSERT_EQ(ci.platform().Assertions().size(), 1u);
  EXPECT_EQ(ci.platform().Assertions()[0].expression, "!j256Color");
}

}  // namespace
