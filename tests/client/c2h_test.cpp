/*
 * Builds client blocks from preferences and checks the resulting bytes at fixed offsets. The first
 * test gives the fields distinct values and reads them back through Get16 and Get32, the second
 * overfills the name and the resolution list, and the third checks the preferences that PrefsFor
 * derives from a mode. Offsets inside the preference and capability parts count from the start of
 * that part, at 48 and 72.
 */
#include <vxclient/c2h.h>

#include <gtest/gtest.h>

#include <cstring>

namespace vx::client {
namespace {

// Low byte first: 34 12 reads as 0x1234. There is no bounds check, so the tests assert the block's
// size before reading.
ULONG Get16(const std::vector<BYTE>& b, size_t at) { return b[at] | (b[at + 1] << 8); }
ULONG Get32(const std::vector<BYTE>& b, size_t at) {
  return Get16(b, at) | (Get16(b, at + 2) << 16);
}

TEST(ClientBlock, FieldsLieAtTheirOffsets) {
  ClientPrefs p;
  p.versionLow = 0;
  p.versionHigh = 3;
  p.hostModule = "vdvx30";
  // Two resolutions go in here, but the block carries just the first, 800 x 600.
  p.preference = ModeBlock{1, 0x5A, 4096, 512 * 1024, caps::kDimCache, caps::kColor4Bit,
                           0x1234, {{800, 600}, {1024, 768}}};
  p.capability = ModeBlock{1, 0, 2048, 256 * 1024, caps::kAnyResolution, 3, 0,
                           {{1024, 768}, {640, 480}}};
  p.dimCacheSize = 1000000;
  p.dimMinBitmapSize = 100;
  p.dimSignatureLevel = 2;
  p.dimFsOverhead = 512;
  const auto b = BuildClientBlock(p);
  ASSERT_EQ(b.size(), c2h::kFixedSize);
  EXPECT_EQ(Get32(b, 0), b.size());
  EXPECT_EQ(b[4], 0);
  EXPECT_EQ(b[5], 3);
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[19]), "vdvx30");

  // Preference: exactly one resolution, right after its header.
  const size_t pr = 48;
  EXPECT_EQ(b[pr + 0], 1);
  EXPECT_EQ(b[pr + 1], 0x5A);
  EXPECT_EQ(Get16(b, pr + 2), 4096u);
  EXPECT_EQ(Get32(b, pr + 4), 512u * 1024);
  EXPECT_EQ(Get32(b, pr + 8), caps::kDimCache);
  EXPECT_EQ(Get16(b, pr + 12), 1u);
  EXPECT_EQ(Get16(b, pr + 14), 0x1234u);
  // 48 + 20 puts the single 4-byte resolution at 68, so it ends right where the capability part
  // starts.
  EXPECT_EQ(Get16(b, pr + 16), 20u);
  EXPECT_EQ(Get16(b, pr + 18), 1u);
  EXPECT_EQ(Get16(b, pr + 20), 800u);
  EXPECT_EQ(Get16(b, pr + 22), 600u);

  // Capability: the list at its ResolutionOffset.
  const size_t cp = 72;
  EXPECT_EQ(Get16(b, cp + 2), 2048u);
  EXPECT_EQ(Get32(b, cp + 4), 256u * 1024);
  EXPECT_EQ(Get32(b, cp + 8), caps::kAnyResolution);
  EXPECT_EQ(Get16(b, cp + 12), 3u);
  EXPECT_EQ(Get16(b, cp + 16), 20u);
  EXPECT_EQ(Get16(b, cp + 18), 2u);
  EXPECT_EQ(Get16(b, cp + 20), 1024u);
  EXPECT_EQ(Get16(b, cp + 24), 640u);

  EXPECT_EQ(Get32(b, 148), 1000000u);
  EXPECT_EQ(Get32(b, 152), 100u);
  EXPECT_EQ(Get32(b, 156), 2u);
  EXPECT_EQ(Get32(b, 160), 512u);
}

TEST(ClientBlock, LongListsAndNamesStayInsideTheirFields) {
  ClientPrefs p;
  p.hostModule = std::string(40, 'X');
  p.capability.resolutions.clear();
  for (USHORT i = 0; i < 15; ++i) p.capability.resolutions.push_back({USHORT(100 + i), 100});
  const auto b = BuildClientBlock(p);
  // 15 resolutions do not fit before the DIM fields: they follow them.
  ASSERT_EQ(b.size(), c2h::kFixedSize + 60);
  // The offset counts from the capability part: 164 - 72 = 92. In place, the list would start at
  // 92 and have 56 bytes before the DIM fields at 148, room for 14 entries.
  EXPECT_EQ(Get16(b, 72 + 16), c2h::kFixedSize - 72);
  EXPECT_EQ(Get16(b, 72 + 18), 15u);
  EXPECT_EQ(Get16(b, 164), 100u);
  // Entries take 4 bytes, so the last of the 15 lies 14 x 4 = 56 bytes after the first.
  EXPECT_EQ(Get16(b, 164 + 56), 114u);
  EXPECT_EQ(Get32(b, 148), 0u);  // the DIM fields are untouched
  // The name is cut to 28 characters and keeps its NUL before the preference.
  EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(&b[19])), 28u);
  EXPECT_EQ(b[47], 0);
}

TEST(ClientBlock, PrefsForAModeOffersThatMode) {
  const auto p = PrefsFor(false, {1152, 864}, 65536, 1024);
  EXPECT_EQ(p.preference.colorCaps, caps::kColor4Bit);
  ASSERT_EQ(p.preference.resolutions.size(), 1u);
  EXPECT_EQ(p.capability.resolutions.front(), (Resolution{1152, 864}));
  EXPECT_EQ(p.capability.largeCache, 65536u);
  EXPECT_EQ(p.preference.tinyCache, 1024u);
}

}  // namespace
}  // namespace vx::client
