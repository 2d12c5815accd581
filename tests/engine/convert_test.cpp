// Source conversion through the per-format converters and the inverse colour
// map gives exactly what the generic path (read, translate by a palette
// search, pack) gives, for every pair of formats and kind of translation.
#include <engine/engine.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace vx::eng;

namespace {

constexpr ULONG kFormats[] = {BMF_1BPP, BMF_4BPP, BMF_8BPP, BMF_16BPP, BMF_24BPP, BMF_32BPP};

ULONG Mask(ULONG format) {
  switch (format) {
    case BMF_1BPP: return 1;
    case BMF_4BPP: return 15;
    case BMF_8BPP: return 255;
    case BMF_16BPP: return 0x7FFF;
    default: return 0xFFFFFF;
  }
}

// A source with flat runs (the converters keep the last answer) and noise.
Bitmap Noise(ULONG format, LONG cx, LONG cy, std::mt19937& rng) {
  Bitmap b = Bitmap::Create(cx, cy, format);
  ULONG v = 0;
  for (LONG y = 0; y < cy; ++y)
    for (LONG x = 0; x < cx; ++x) {
      if (rng() % 4 != 0) v = static_cast<ULONG>(rng());
      b.set(x, y, v & Mask(format));
    }
  return b;
}

std::vector<ULONG> RandomPalette(size_t n, std::mt19937& rng, bool duplicates) {
  std::vector<ULONG> p(n);
  for (ULONG& c : p) c = rng() & 0xFFFFFF;
  if (duplicates)  // equal entries and equal distances: the lowest index wins
    for (size_t i = 1; i < n; i += 3) p[i] = p[i - 1];
  return p;
}

// The destination after a copy of the source through x, at a few offsets
// and widths (bit phases of sub-byte rows, partial bytes at the ends).
std::vector<ULONG> CopyThrough(const Bitmap& src, ULONG dstFormat, XLATEOBJ* x) {
  Bitmap dst = Bitmap::Create(61, 9, dstFormat);
  dst.fill(0);
  const RECTL dsts[] = {{0, 0, 61, 3}, {3, 3, 40, 6}, {1, 6, 2, 9}, {30, 6, 61, 9}};
  const POINTL srcs[] = {{0, 0}, {5, 1}, {7, 2}, {2, 4}};
  for (size_t i = 0; i < std::size(dsts); ++i) {
    RECTL d = dsts[i];
    POINTL s = srcs[i];
    EXPECT_TRUE(EngCopyBits(dst.so(), src.so(), nullptr, x, &d, &s));
  }
  return dst.pixels();
}

TEST(Conversion, EveryFormatPairAndTranslationMatchesTheGenericPath) {
  std::mt19937 rng(7);
  const std::vector<ULONG> pal256 = RandomPalette(256, rng, true);
  const std::vector<ULONG> pal16 = RandomPalette(16, rng, false);
  const Palette p256 = Palette::Indexed(pal256), p16 = Palette::Indexed(pal16);
  for (ULONG sf : kFormats) {
    const Bitmap src = Noise(sf, 72, 12, rng);
    for (ULONG df : kFormats) {
      std::vector<std::pair<std::string, Xlate>> xlates;
      xlates.emplace_back("identity", Xlate::Identity());
      xlates.emplace_back("default palettes", Xlate::Between(sf, nullptr, df, nullptr));
      if (df <= BMF_8BPP) {
        const HPALETTE dp = df == BMF_8BPP ? p256.handle() : df == BMF_4BPP ? p16.handle() : nullptr;
        xlates.emplace_back("to a random palette", Xlate::Between(sf, nullptr, df, dp));
      }
      if (sf <= BMF_8BPP) {
        std::vector<ULONG> t(size_t{1} << (sf == BMF_1BPP ? 1 : sf == BMF_4BPP ? 4 : 8));
        for (ULONG& v : t) v = rng() & Mask(df);
        xlates.emplace_back("table", Xlate::Table(t));
      }
      for (const auto& [name, x] : xlates) {
        SCOPED_TRACE(std::to_string(sf) + " -> " + std::to_string(df) + ", " + name);
        ASSERT_TRUE(x);
        const std::vector<ULONG> fast = CopyThrough(src, df, x.get());
        GenericConversion generic;
        EXPECT_EQ(fast, CopyThrough(src, df, x.get()));
      }
    }
  }
}

// The inverse map answers every colour as the palette search does, at the
// cell borders and in between, for palettes with ties, few entries and
// entries outside the colour the search sees (the top byte).
TEST(Conversion, InverseColourMapIsThePaletteSearch) {
  std::mt19937 rng(11);
  std::vector<std::vector<ULONG>> palettes = {RandomPalette(256, rng, true),
                                              RandomPalette(256, rng, false),
                                              RandomPalette(3, rng, false),
                                              std::vector<ULONG>(256, 0x00808080),
                                              {0xFF000000, 0x00FFFFFF}};
  palettes.push_back(std::vector<ULONG>(kStandard16.begin(), kStandard16.end()));
  std::vector<ULONG> levels;
  for (ULONG b = 0; b < 256; b += 16) levels.insert(levels.end(), {b, b + 15});
  for (ULONG b : {5u, 77u, 130u, 201u}) levels.push_back(b);
  for (const std::vector<ULONG>& colors : palettes) {
    SCOPED_TRACE(colors.size());
    const Palette pal = Palette::Indexed(colors);
    const ULONG format = colors.size() <= 2 ? BMF_1BPP : colors.size() <= 16 ? BMF_4BPP : BMF_8BPP;
    const Xlate x = Xlate::Between(BMF_32BPP, nullptr, format, pal.handle());
    ASSERT_TRUE(x);
    size_t wrong = 0;
    for (ULONG r : levels)
      for (ULONG g : levels)
        for (ULONG b : levels) {
          const ULONG v = (r << 16) | (g << 8) | b;  // 32 bpp: red in the high byte
          const ULONG mapped = XLATEOBJ_iXlate(x.get(), v);
          GenericConversion generic;
          if (mapped != XLATEOBJ_iXlate(x.get(), v)) ++wrong;
        }
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
