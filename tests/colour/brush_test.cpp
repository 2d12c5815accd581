// Brush realization: every pattern kind reduced to the smallest RBRUSH that
// shows the same device colours, the CRC identities and every refusal.
#include <vxcolour/brush.h>
#include <vxcolour/dither.h>

#include <engine/engine.h>
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "colour_rig.h"

namespace {

using vx::eng::Bitmap;
using vx::eng::Brush;
using vx::eng::Xlate;

// Bit by bit, independent of the driver's table.
ULONG Crc(const BYTE* p, size_t cb) {
  // This is the reflected CRC-32 with an all-ones start but no final inversion, so its values are
  // the complement of the usual CRC-32.
  ULONG crc = 0xFFFFFFFF;
  for (size_t i = 0; i < cb; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320 : crc >> 1;
  }
  return crc;
}

// The 64 device colours a realized brush shows.
std::array<ULONG, 64> Expand(const RBRUSH& rb, bool is256) {
  // Undoes the reduction, so that brushes of different kinds can be compared pixel by pixel. Index
  // i runs along the rows, with x = i % 8 and y = i / 8.
  std::array<ULONG, 64> px{};
  for (int i = 0; i < 64; ++i) {
    const int x = i % 8, y = i / 8;
    switch (rb.iBrushType) {
      case RB_TYPE_SOLID: px[i] = rb.jBkColor; break;
      // Bit 7 is the leftmost pixel; a set bit shows the foreground colour.
      case RB_TYPE_MONO: px[i] = (rb.pjMono[y] >> (7 - x)) & 1 ? rb.jFgColor : rb.jBkColor; break;
      case RB_TYPE_16COLOR: {
        // Rows are four bytes with the even pixel in the high nibble: x 5, y 2 is the low nibble
        // of byte 2 * 4 + 2 = 10.
        const BYTE b = rb.ajPattern[y * 4 + x / 2];
        const ULONG nib = (x & 1) ? (b & 0x0F) : (b >> 4);
        // On a 256-colour device the nibble is not yet a device colour and goes through the
        // standard table.
        px[i] = is256 ? Xlate16To256[nib] : nib;
        break;
      }
      case RB_TYPE_256COLOR: px[i] = rb.ajPattern[i]; break;
      // No device colour is as large as 0xFFFF, so an unknown type fails the comparison instead of
      // passing as black.
      default: px[i] = 0xFFFF; break;
    }
  }
  return px;
}

// The identity is a CRC over the pattern bytes alone (8, 32 or 64 of them) plus a second word that
// differs by kind, so equal bytes of two kinds stay distinct. Colours do not enter it. Solid
// brushes have no pattern to identify; they must only carry the same colour twice.
void CheckIdentity(const RBRUSH& rb) {
  switch (rb.iBrushType) {
    case RB_TYPE_MONO:
      EXPECT_EQ(rb.crc1, Crc(rb.pjMono, 8));
      EXPECT_EQ(rb.crc2, 0x60000000u);
      break;
    case RB_TYPE_16COLOR:
      EXPECT_EQ(rb.crc1, Crc(rb.ajPattern, 32));
      EXPECT_EQ(rb.crc2, 0x60000001u);
      break;
    case RB_TYPE_256COLOR:
      EXPECT_EQ(rb.crc1, Crc(rb.ajPattern, 64));
      EXPECT_EQ(rb.crc2, 0x60000002u);
      break;
    case RB_TYPE_SOLID:
      EXPECT_EQ(rb.jFgColor, rb.jBkColor);
      break;
    default:
      ADD_FAILURE() << "type " << rb.iBrushType;
  }
}

// Realizes on a carrier brush; nullopt when the driver refuses.
struct Realized {
  Brush carrier = Brush::Solid(0);
  BOOL ok = FALSE;
  // The pointer is read from the carrier's brush object, so use it only while this Realized is
  // alive.
  const RBRUSH* rb() const { return static_cast<const RBRUSH*>(carrier.get()->pvRbrush); }
};

// The result is never null: a refusal shows as ok being FALSE, and callers check that before they
// follow rb(). The default iHatch of HS_DDI_MAX selects no hatch, leaving the pattern surface to
// decide.
std::unique_ptr<Realized> Realize(vxtest::ColourRig& rig, SURFOBJ* pattern, XLATEOBJ* pxlo,
                                  ULONG iHatch = HS_DDI_MAX) {
  auto r = std::make_unique<Realized>();
  r->ok = DrvRealizeBrush(r->carrier.get(), &rig.target, pattern, nullptr, pxlo, iHatch);
  return r;
}

// Calls f once for each pixel; the value is a raw index in the bitmap's own format, before any
// translation.
Bitmap Pattern(LONG cx, LONG cy, ULONG fmt, const std::function<ULONG(LONG, LONG)>& f) {
  Bitmap b = Bitmap::Create(cx, cy, fmt);
  for (LONG y = 0; y < cy; ++y)
    for (LONG x = 0; x < cx; ++x) b.set(x, y, f(x, y));
  return b;
}

// Builds a translation table of n entries in which entry i is f(i). n must cover each index the
// pattern uses: 16 for 4bpp, 256 for 8bpp.
std::vector<ULONG> Table(ULONG n, const std::function<ULONG(ULONG)>& f) {
  std::vector<ULONG> t(n);
  for (ULONG i = 0; i < n; ++i) t[i] = f(i);
  return t;
}

struct PatternCase {
  std::string name;
  bool is256;
  Bitmap pattern;
  std::optional<std::vector<ULONG>> table;  // none: no translation
  USHORT wantType;
};

// Each pattern is realized as the expected kind and shows exactly the
// translated pattern pixels.
TEST(RealizeBrush, PatternsReduceToTheSmallestKind) {
  // Cycles through the listed values, each row starting three further on. Two values therefore
  // form a checkerboard, while with three values every row starts at the first one, because 3 * y
  // is a multiple of 3.
  auto pix8 = [](std::vector<ULONG> v) {
    return [v](LONG x, LONG y) { return v[static_cast<size_t>((x + 3 * y) % v.size())]; };
  };
  std::vector<PatternCase> cases;
  // 256 colours.
  cases.push_back({"8bpp 0 and 255", true, Pattern(8, 8, BMF_8BPP, pix8({0, 255})), {}, RB_TYPE_MONO});
  cases.push_back({"8bpp one colour", true, Pattern(8, 8, BMF_8BPP, pix8({77})), {}, RB_TYPE_SOLID});
  cases.push_back({"8bpp standard colours", true, Pattern(8, 8, BMF_8BPP, pix8({0, 7, 249})), {},
                   RB_TYPE_16COLOR});
  // Index 20 alone rules out the 16-colour kind: it is no standard colour, so all 64 pixels are
  // kept as bytes.
  cases.push_back({"8bpp with index 20", true, Pattern(8, 8, BMF_8BPP, pix8({0, 20, 249})), {},
                   RB_TYPE_256COLOR});
  // The same bitmap as the standard-colour case, now shown as 255, 248 and 6. With this
  // translation the 64-byte kind is expected.
  cases.push_back({"8bpp standard colours translated", true,
                   Pattern(8, 8, BMF_8BPP, pix8({0, 7, 249})), Table(256, [](ULONG v) { return 255 - v; }),
                   RB_TYPE_256COLOR});
  cases.push_back({"8bpp two colours translated", true, Pattern(8, 8, BMF_8BPP, pix8({30, 40})),
                   Table(256, [](ULONG v) { return v + 1; }), RB_TYPE_MONO});
  const std::vector<ULONG> to256(Xlate16To256.begin(), Xlate16To256.end());
  // The translation equals the standard table, so the nibbles can stay as they are and Expand maps
  // them back to the same device colours.
  cases.push_back({"4bpp through the standard table", true, Pattern(8, 8, BMF_4BPP, pix8({1, 8, 15})),
                   to256, RB_TYPE_16COLOR});
  cases.push_back({"4bpp through another table", true, Pattern(8, 8, BMF_4BPP, pix8({1, 8, 15})),
                   Table(16, [](ULONG v) { return 100 + v; }), RB_TYPE_256COLOR});
  // With no translation the indices 1, 8 and 15 are device colours themselves, which nibbles read
  // through the standard table would not reproduce.
  cases.push_back({"4bpp untranslated", true, Pattern(8, 8, BMF_4BPP, pix8({1, 8, 15})), {},
                   RB_TYPE_256COLOR});
  cases.push_back({"4bpp two colours", true, Pattern(8, 8, BMF_4BPP, pix8({2, 5})),
                   Table(16, [](ULONG v) { return 10 * v; }), RB_TYPE_MONO});
  cases.push_back({"1bpp", true, Pattern(8, 8, BMF_1BPP, pix8({0, 1, 1})), std::vector<ULONG>{4, 9},
                   RB_TYPE_MONO});
  cases.push_back({"1bpp equal colours", true, Pattern(8, 8, BMF_1BPP, pix8({0, 1})),
                   std::vector<ULONG>{6, 6}, RB_TYPE_SOLID});
  // 16 colours.
  cases.push_back({"4bpp colours 3 and 12", false, Pattern(8, 8, BMF_4BPP, pix8({3, 12, 12})), {},
                   RB_TYPE_MONO});
  cases.push_back({"4bpp two colours swapped by the table", false,
                   Pattern(8, 8, BMF_4BPP, pix8({3, 12})), Table(16, [](ULONG v) { return 15 - v; }),
                   RB_TYPE_MONO});
  // Colours are counted after translation: 3 and 12 both become 6, which leaves a solid brush.
  cases.push_back({"4bpp two colours, one device colour", false, Pattern(8, 8, BMF_4BPP, pix8({3, 12})),
                   Table(16, [](ULONG) { return 6; }), RB_TYPE_SOLID});
  cases.push_back({"4bpp many colours translated", false, Pattern(8, 8, BMF_4BPP, pix8({1, 2, 9, 14})),
                   Table(16, [](ULONG v) { return 15 - v; }), RB_TYPE_16COLOR});
  // The pixel depends on x % 8, so the right half repeats the left and the pattern fits an 8 x 8
  // brush.
  cases.push_back({"4bpp 16 wide repeating", false,
                   Pattern(16, 8, BMF_4BPP, [](LONG x, LONG y) { return ((x % 8) + y) % 3 ? 4u : 11u; }),
                   {}, RB_TYPE_MONO});
  cases.push_back({"1bpp 16 wide 0xAA 0xAA", false,
                   Pattern(16, 8, BMF_1BPP, [](LONG x, LONG) { return (x & 1) ? 0u : 1u; }),
                   std::vector<ULONG>{0, 15}, RB_TYPE_MONO});
  // Converted through the translation first: the pixels are translated once.
  cases.push_back({"8bpp converted", false, Pattern(8, 8, BMF_8BPP, pix8({10, 20, 30, 40})),
                   Table(256, [](ULONG v) { return (v * 7 + 3) % 16; }), RB_TYPE_16COLOR});
  // The table sends 10 to 9 and 20 to 15. Translating a second time would give 2 and 12 and fail
  // the pixel comparison.
  cases.push_back({"8bpp converted two colours", false, Pattern(8, 8, BMF_8BPP, pix8({10, 20})),
                   Table(256, [](ULONG v) { return (v * 7 + 3) % 16; }), RB_TYPE_MONO});

  for (PatternCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rig is built for the case's colour depth, since the same pattern reduces differently on
    // each.
    vxtest::ColourRig rig(c.is256);
    Xlate xlate = c.table ? Xlate::Table(*c.table) : Xlate();
    auto r = Realize(rig, c.pattern.so(), c.table ? xlate.get() : nullptr);
    ASSERT_TRUE(r->ok);
    ASSERT_NE(r->rb(), nullptr);
    const RBRUSH& rb = *r->rb();
    EXPECT_EQ(rb.iBrushType, c.wantType);
    CheckIdentity(rb);
    std::array<ULONG, 64> want{};
    for (int i = 0; i < 64; ++i) {
      // Reading only the first eight columns is enough for the 16-wide cases too, as their halves
      // are equal.
      const ULONG v = c.pattern.get(i % 8, i / 8);
      want[i] = c.table ? (*c.table)[v] : v;
    }
    EXPECT_EQ(Expand(rb, c.is256), want);
  }
}

TEST(RealizeBrush, TwoColourBackgroundRules) {
  // 256 colours: the first colour seen is the 0-bit colour.
  vxtest::ColourRig rig256(true);
  // Pixel (0, 0) is 200, so 200 becomes the background although 100 fills seven of the eight
  // columns.
  Bitmap p = Pattern(8, 8, BMF_8BPP, [](LONG x, LONG) { return x == 0 ? 200u : 100u; });
  auto r = Realize(rig256, p.so(), nullptr);
  ASSERT_TRUE(r->ok);
  EXPECT_EQ(r->rb()->jBkColor, 200);
  EXPECT_EQ(r->rb()->jFgColor, 100);
  // A reduced pattern keeps its bits inside the brush itself, unlike a hatch, which points into
  // the shared table.
  EXPECT_EQ(r->rb()->pjMono, r->rb()->ajMono);
  // 16 colours: the larger translated colour is the background.
  vxtest::ColourRig rig16(false);
  Bitmap q = Pattern(8, 8, BMF_4BPP, [](LONG x, LONG y) { return (x + y) % 4 ? 3u : 12u; });
  auto s = Realize(rig16, q.so(), nullptr);
  ASSERT_TRUE(s->ok);
  EXPECT_EQ(s->rb()->jBkColor, 12);
  EXPECT_EQ(s->rb()->jFgColor, 3);
}

TEST(RealizeBrush, HatchBrushes) {
  for (bool is256 : {true, false}) {
    SCOPED_TRACE(is256);
    vxtest::ColourRig rig(is256);
    // The bitmap is blank on purpose: the lines expected below can only come from the hatch table,
    // chosen by the hatch index.
    Bitmap hatch = Pattern(8, 8, BMF_1BPP, [](LONG, LONG) { return 0u; });
    const std::vector<ULONG> colours{4, 9};  // { gaps, lines }
    Xlate x = Xlate::Table(colours);
    auto r = Realize(rig, hatch.so(), x.get(), HS_FDIAGONAL);
    ASSERT_TRUE(r->ok);
    const RBRUSH& rb = *r->rb();
    EXPECT_EQ(rb.iBrushType, RB_TYPE_MONO);
    EXPECT_EQ(rb.pjMono, HatchPatterns[HS_FDIAGONAL].data());
    EXPECT_EQ(rb.jFgColor, 9);
    EXPECT_EQ(rb.jBkColor, 4);
    EXPECT_EQ(rb.crc2, 0x60000000u);
    EXPECT_EQ(rb.crc1, Crc(HatchPatterns[HS_FDIAGONAL].data(), 8));

    // Other colours, same identity; both black: one colour.
    Xlate y = Xlate::Table(std::vector<ULONG>{1, 2});
    // The CRC covers the bits and not the colours, so changing the colours keeps the identity.
    auto r2 = Realize(rig, hatch.so(), y.get(), HS_FDIAGONAL);
    EXPECT_EQ(r2->rb()->crc1, rb.crc1);
    Xlate black = Xlate::Table(std::vector<ULONG>{0, 0});
    auto r3 = Realize(rig, hatch.so(), black.get(), HS_FDIAGONAL);
    ASSERT_TRUE(r3->ok);
    EXPECT_EQ(r3->rb()->iBrushType, RB_TYPE_SOLID);
    EXPECT_EQ(r3->rb()->jBkColor, 0);
  }
}

TEST(RealizeBrush, DitheredColours) {
  // The colour travels in the low 24 bits of iHatch under the RB_DITHERCOLOR flag; mixed is
  // 0xC86428.
  const ULONG grey64 = 0x404040, white = 0xFFFFFF, mixed = 200u << 16 | 100u << 8 | 40u;
  {
    vxtest::ColourRig rig(true);
    auto w = Realize(rig, nullptr, nullptr, RB_DITHERCOLOR | white);
    ASSERT_TRUE(w->ok);
    EXPECT_EQ(w->rb()->iBrushType, RB_TYPE_SOLID);
    EXPECT_EQ(w->rb()->jBkColor, 255);
    for (ULONG rgb : {grey64, mixed}) {
      // With the dither flag a null pattern is valid; the refusal test shows that without the flag
      // it is not.
      auto r = Realize(rig, nullptr, nullptr, RB_DITHERCOLOR | rgb);
      ASSERT_TRUE(r->ok);
      CheckIdentity(*r->rb());
      BYTE want[64];
      // The expected pixels come from the dither function itself, so this checks how the brush
      // stores a dither and not how the dither is computed.
      DrvDitherColor_256(rgb, want, FALSE, nullptr, nullptr, nullptr);
      const auto got = Expand(*r->rb(), true);
      for (int i = 0; i < 64; ++i) EXPECT_EQ(got[i], want[i]) << i;
    }
    auto g = Realize(rig, nullptr, nullptr, RB_DITHERCOLOR | grey64);
    EXPECT_EQ(g->rb()->iBrushType, RB_TYPE_MONO);
    EXPECT_EQ(g->rb()->jFgColor, 248);  // the minority, grey 128
    EXPECT_EQ(g->rb()->jBkColor, 0);
    EXPECT_EQ(Realize(rig, nullptr, nullptr, RB_DITHERCOLOR | mixed)->rb()->iBrushType,
              RB_TYPE_16COLOR);
  }
  {
    vxtest::ColourRig rig(false);
    for (ULONG rgb : {grey64, white, mixed}) {
      auto r = Realize(rig, nullptr, nullptr, RB_DITHERCOLOR | rgb);
      ASSERT_TRUE(r->ok);
      CheckIdentity(*r->rb());
      // Eight ULONGs are the 32 bytes of an 8 x 8 pattern at two pixels per byte, four bytes to a
      // row.
      ULONG want[8];
      DrvDitherColor_16(DM_DEFAULT, rgb, want);
      const auto got = Expand(*r->rb(), false);
      const BYTE* pj = reinterpret_cast<const BYTE*>(want);
      for (int i = 0; i < 64; ++i)
        EXPECT_EQ(got[i], ULONG((i & 1) ? pj[i / 2] & 0x0F : pj[i / 2] >> 4)) << i;
    }
    auto g = Realize(rig, nullptr, nullptr, RB_DITHERCOLOR | grey64);
    EXPECT_EQ(g->rb()->iBrushType, RB_TYPE_MONO);
    EXPECT_EQ(g->rb()->jBkColor, 7);  // the larger vertex colour
    EXPECT_EQ(g->rb()->jFgColor, 0);
    // White is a solid brush in 256 colours but stays a 16-colour pattern here.
    EXPECT_EQ(Realize(rig, nullptr, nullptr, RB_DITHERCOLOR | white)->rb()->iBrushType,
              RB_TYPE_16COLOR);
  }
}

TEST(RealizeBrush, Refusals) {
  struct Case {
    std::string name;
    bool is256;
    LONG cx, cy;
    ULONG fmt;
    std::function<ULONG(LONG, LONG)> f;
  };
  // Each case misses one condition that an accepted pattern meets. A 16-wide pattern on a
  // 16-colour device has to repeat after eight pixels, and at 4bpp three colours are refused even
  // when it does; at 256 colours 16 x 8 is refused outright.
  const Case cases[] = {
      {"16 x 16 in 256 colours", true, 16, 16, BMF_8BPP, [](LONG, LONG) { return 1u; }},
      {"16 x 16 in 16 colours", false, 16, 16, BMF_4BPP, [](LONG, LONG) { return 1u; }},
      {"16 x 8 in 256 colours", true, 16, 8, BMF_1BPP, [](LONG x, LONG) { return ULONG(x & 1); }},
      {"24 bpp in 256 colours", true, 8, 8, BMF_24BPP, [](LONG x, LONG) { return ULONG(x) * 999; }},
      {"1bpp 0xAA 0x55", false, 16, 8, BMF_1BPP, [](LONG x, LONG) { return ULONG((x < 8) == (x & 1)); }},
      {"4bpp 16 wide not repeating", false, 16, 8, BMF_4BPP,
       [](LONG x, LONG) { return x < 8 ? 1u : 2u; }},
      {"4bpp 16 wide three colours", false, 16, 8, BMF_4BPP, [](LONG x, LONG) { return ULONG(x % 8 % 3); }},
      {"12 x 8 in 16 colours", false, 12, 8, BMF_4BPP, [](LONG, LONG) { return 1u; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vxtest::ColourRig rig(c.is256);
    Bitmap p = Pattern(c.cx, c.cy, c.fmt, c.f);
    EXPECT_FALSE(Realize(rig, p.so(), nullptr)->ok);
  }
  // No pattern, and no device to realize for.
  vxtest::ColourRig rig(true);
  EXPECT_FALSE(Realize(rig, nullptr, nullptr)->ok);
  Brush carrier = Brush::Solid(0);
  Bitmap p = Pattern(8, 8, BMF_8BPP, [](LONG, LONG) { return 1u; });
  // The pattern is one the driver could realize, so the missing target surface is what gets
  // refused.
  EXPECT_FALSE(DrvRealizeBrush(carrier.get(), nullptr, p.so(), nullptr, nullptr, HS_DDI_MAX));

  // No memory for the realized brush: a brush object the engine cannot
  // allocate for.
  rig.platform.ClearCapture();
  BRUSHOBJ bare{};
  EXPECT_FALSE(DrvRealizeBrush(&bare, &rig.target, p.so(), nullptr, nullptr, HS_DDI_MAX));
  EXPECT_TRUE(rig.platform.Captured("BRUSHOBJ_pvAllocRbrush failed"));

  // 16 colours: an 8-bit pattern the engine cannot copy to 4 bits (its rows
  // overlap) is refused before any of it is read.
  vxtest::ColourRig rig16(false);
  // Only the surface header is copied: the pixels still belong to p, which must outlive it. A
  // stride of 1 under 8-byte rows makes each row overlap the next.
  SURFOBJ broken = *p.so();
  broken.lDelta = 1;
  // Every entry is a valid 16-colour index, so the translation gives no reason to refuse.
  Xlate x = Xlate::Table(Table(256, [](ULONG v) { return v % 16; }));
  rig16.platform.ClearCapture();
  EXPECT_FALSE(Realize(rig16, &broken, x.get())->ok);
  EXPECT_TRUE(rig16.platform.Captured("pattern conversion failed"));
}

}  // namespace
