// Colour dithering: the vertex decomposition, the ordered-dither placement,
// the pattern layouts of both colour modes and the monochrome variant.
#include <vxcolour/brush.h>
#include <vxcolour/dither.h>

#include <engine/engine.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <vector>

#include "colour_rig.h"

inline bool operator==(const DITHERVERTEX& a, const DITHERVERTEX& b) {
  return a.cPixels == b.cPixels && a.iColor == b.iColor;
}

namespace {

constexpr ULONG Rgb(ULONG r, ULONG g, ULONG b) { return r | (g << 8) | (b << 16); }

std::vector<DITHERVERTEX> Vertices(ULONG rgb) {
  DITHERVERTEX v[DITHER_MAX_VERTICES];
  const ULONG n = DitherVertices(rgb, v);
  return {v, v + n};
}

// 64 colour codes of a 16-colour pattern (32 bytes, left pixel high).
std::array<BYTE, 64> Unpack16(const BYTE* pj) {
  std::array<BYTE, 64> px{};
  for (int i = 0; i < 64; ++i) px[i] = (i & 1) ? (pj[i / 2] & 0x0F) : (pj[i / 2] >> 4);
  return px;
}

TEST(BayerOrder, FollowsTheMatrix) {
  // Position k is the pixel whose matrix value is k.
  EXPECT_EQ(BayerOrder[0], 0);       // (0, 0)
  EXPECT_EQ(BayerOrder[1], 4 * 8 + 4);  // (4, 4)
  EXPECT_EQ(BayerOrder[2], 4);
  EXPECT_EQ(BayerOrder[3], 4 * 8);   // (0, 4)
  EXPECT_EQ(BayerOrder[63], 7 * 8);  // bottom left holds 63
  std::array<bool, 64> seen{};
  for (BYTE p : BayerOrder) seen[p] = true;
  for (bool s : seen) EXPECT_TRUE(s);
}

TEST(DitherVertices, Cases) {
  struct Case {
    ULONG rgb;
    std::vector<DITHERVERTEX> want;
  };
  const Case cases[] = {
      {Rgb(0, 0, 0), {{64, 0}}},
      {Rgb(255, 255, 255), {{64, 15}}},
      {Rgb(128, 128, 128), {{64, 7}}},
      {Rgb(255, 0, 0), {{64, 9}}},
      {Rgb(64, 64, 64), {{32, 0}, {32, 7}}},
      // Light grey is no corner: half grey 128, half white.
      {Rgb(192, 192, 192), {{32, 7}, {32, 15}}},
      // Max blue, mid green, min red: the corner bits follow the components.
      {Rgb(0, 64, 128), {{2 * (32 - 32), 0}, {2 * (32 - 16), 4}, {2 * 16, 6}}},
      // Case three: max + mid above 256, max + min not.
      {Rgb(200, 180, 20), {{128 - 2 * 50 - 2 * 5, 3}, {2 * 5, 7}, {50 - 45, 9}, {50 + 45 - 64, 11}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rgb);
    std::vector<DITHERVERTEX> want;
    for (const DITHERVERTEX& v : c.want)
      if (v.cPixels) want.push_back(v);
    EXPECT_EQ(Vertices(c.rgb), want);
  }
}

TEST(DitherVertices, StandardColoursAreTheirOwnVertex) {
  for (ULONG i = 0; i < 16; ++i) {
    if (i == 8) continue;  // light grey, see above
    SCOPED_TRACE(i);
    const std::vector<DITHERVERTEX> want{{64, i}};
    EXPECT_EQ(Vertices(vx::eng::kStandard16[i]), want);
  }
}

// Over a grid of colours: counts add up to 64, there are 1..4 vertices, and
// the 16-colour pattern holds each vertex colour exactly count times.
TEST(DitherPattern, HistogramMatchesTheVertices) {
  for (ULONG r = 0; r < 256; r += 17)
    for (ULONG g = 0; g < 256; g += 15)
      for (ULONG b = 0; b < 256; b += 51) {
        const ULONG rgb = Rgb(r, g, b);
        SCOPED_TRACE(rgb);
        const auto v = Vertices(rgb);
        ASSERT_GE(v.size(), 1u);
        ASSERT_LE(v.size(), 4u);
        std::map<ULONG, ULONG> want;
        ULONG total = 0;
        for (const auto& x : v) {
          want[x.iColor] += x.cPixels;
          total += x.cPixels;
        }
        ASSERT_EQ(total, 64u);
        ULONG buf[8] = {};
        DrvDitherColor_16(DM_DEFAULT, rgb, buf);
        std::map<ULONG, ULONG> got;
        for (BYTE p : Unpack16(reinterpret_cast<BYTE*>(buf))) got[p]++;
        ASSERT_EQ(got, want);

        // The 256-colour pattern is the same placement in palette indices.
        BYTE pat[64] = {};
        ULONG n = 0;
        DrvDitherColor_256(rgb, pat, FALSE, &n, nullptr, nullptr);
        EXPECT_EQ(n, v.size());
        const auto px16 = Unpack16(reinterpret_cast<BYTE*>(buf));
        for (int i = 0; i < 64; ++i) ASSERT_EQ(pat[i], Xlate16To256[px16[i]]);
      }
}

TEST(DitherPattern, PlacementOfTwoAndMoreVertices) {
  // (64, 64, 64): equal counts, the first vertex (black) is the background
  // and grey takes positions 32..63 of the order.
  ULONG buf[8] = {};
  DrvDitherColor_16(DM_DEFAULT, Rgb(64, 64, 64), buf);
  auto px = Unpack16(reinterpret_cast<BYTE*>(buf));
  for (int k = 0; k < 64; ++k) EXPECT_EQ(px[BayerOrder[k]], k < 32 ? 0 : 7) << k;

  // Four vertices (8 : 6, 20 : 7, 25 : 12, 11 : 14): each takes the next
  // run of the order, the background vertex included.
  const auto v = Vertices(Rgb(40, 100, 200));
  ASSERT_GE(v.size(), 3u);
  DITHERVERTEX arr[4];
  std::copy(v.begin(), v.end(), arr);
  const ULONG bg = DitherBackground(arr, static_cast<ULONG>(v.size()));
  BYTE pix[64];
  DitherPixels(arr, static_cast<ULONG>(v.size()), pix);
  ULONG pos = 0;
  for (ULONG i = 0; i < v.size(); ++i) {
    for (ULONG k = pos; k < pos + v[i].cPixels; ++k)
      EXPECT_EQ(pix[BayerOrder[k]], v[i].iColor) << "vertex " << i << " bg " << bg;
    pos += v[i].cPixels;
  }
}

TEST(DitherBackground, TieRules) {
  struct Case {
    std::vector<DITHERVERTEX> v;
    ULONG want;
  };
  const Case cases[] = {
      {{{32, 0}, {32, 7}}, 0},             // two equal: the first
      {{{20, 0}, {44, 7}}, 1},             // two: the larger
      {{{20, 1}, {22, 3}, {22, 7}}, 1},    // three: vertex 2 on a tie with 3
      {{{22, 1}, {22, 3}, {20, 7}}, 1},    // vertex 1 only when strictly larger
      {{{10, 1}, {12, 3}, {20, 7}, {22, 9}}, 3},
      {{{30, 1}, {12, 3}, {10, 7}, {12, 9}}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DitherBackground(c.v.data(), static_cast<ULONG>(c.v.size())), c.want);
  }
}

TEST(DitherColor, MonochromeFromTheGreyLevel) {
  struct Case {
    ULONG rgb;
    ULONG grey;  // pixels set
  };
  const Case cases[] = {{Rgb(255, 255, 255), 64}, {Rgb(0, 0, 0), 0},
                        {Rgb(128, 128, 128), 32}, {Rgb(0, 255, 0), (150 + 1) / 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rgb);
    ULONG rows[8];
    std::fill(std::begin(rows), std::end(rows), 0xDEADBEEF);
    DrvDitherColor_16(DM_MONOCHROME, c.rgb, rows);
    ULONG set = 0;
    for (ULONG k = 0; k < 64; ++k) {
      const ULONG p = BayerOrder[k];
      const bool on = (rows[p / 8] >> (7 - p % 8)) & 1;
      EXPECT_EQ(on, k < c.grey) << k;
      set += on;
    }
    EXPECT_EQ(set, c.grey);
    for (ULONG r : rows) EXPECT_EQ(r & ~0xFFu, 0u);  // only the low byte
  }
}

TEST(DitherColor, RealizeModeOfTheTwoHundredFiftySixColourPattern) {
  BYTE out[64];
  ULONG n = 0;
  BYTE c1 = 0, c2 = 0;
  // One vertex: the colour, nothing written.
  std::fill(std::begin(out), std::end(out), 0x5A);
  DrvDitherColor_256(Rgb(255, 255, 255), out, TRUE, &n, &c1, &c2);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(c1, 255);
  EXPECT_EQ(c2, 255);
  EXPECT_EQ(out[0], 0x5A);
  // Two vertices: one-bit rows of the minority (grey 7 -> index 248).
  DrvDitherColor_256(Rgb(64, 64, 64), out, TRUE, &n, &c1, &c2);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(c1, 248);
  EXPECT_EQ(c2, 0);
  for (ULONG k = 0; k < 64; ++k) {
    const ULONG p = BayerOrder[k];
    EXPECT_EQ((out[p / 8] >> (7 - p % 8)) & 1, k >= 32 ? 1 : 0) << k;
  }
}

TEST(DitherColor, EntryPointFollowsTheColourMode) {
  const ULONG rgb = Rgb(40, 100, 200);
  for (bool is256 : {false, true}) {
    vxtest::ColourRig rig(is256);
    ULONG got[16] = {}, want[16] = {};
    EXPECT_EQ(DrvDitherColor(rig.dhpdev(), DM_DEFAULT, rgb, got), DCR_DRIVER);
    if (is256) {
      DrvDitherColor_256(rgb, want, FALSE, nullptr, nullptr, nullptr);
    } else {
      DrvDitherColor_16(DM_DEFAULT, rgb, want);
    }
    EXPECT_EQ(memcmp(got, want, sizeof got), 0) << is256;
    // Monochrome in both modes.
    EXPECT_EQ(DrvDitherColor(rig.dhpdev(), DM_MONOCHROME, rgb, got), DCR_DRIVER);
    DrvDitherColor_16(DM_MONOCHROME, rgb, want);
    EXPECT_EQ(memcmp(got, want, 32), 0) << is256;
  }
}

}  // namespace
