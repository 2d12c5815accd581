// Clip regions: banding, enumeration order in every direction, batches, limits.
#include <engine/engine.h>
#include <gtest/gtest.h>

#include <vector>

#include "internal.h"

using namespace vx::eng;

// Found by argument lookup (RECTL lives in the global namespace); local to this file.
static bool operator==(const RECTL& a, const RECTL& b) {
  // Compares the edges as they stand, so two empty rectangles with different edges are not equal.
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

namespace {

std::vector<RECTL> EnumAll(CLIPOBJ* pco, ULONG dir, ULONG batch, ULONG* pCount = nullptr,
                           std::vector<ULONG>* batches = nullptr) {
  // The limit of 0 asks for the full count, which callers can compare with the number of
  // rectangles that arrive.
  ULONG c = CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, dir, 0);
  if (pCount) *pCount = c;
  // One word for the count and four for each rectangle: a batch of 2 takes 9 words, or 36 bytes.
  // The size passed to CLIPOBJ_bEnum is what limits a batch.
  std::vector<ULONG> buf(1 + 4 * batch);
  std::vector<RECTL> out;
  BOOL more;
  do {
    // The call that returns FALSE can still deliver rectangles, so the result is tested after the
    // copy and not before it.
    more = CLIPOBJ_bEnum(pco, static_cast<ULONG>(buf.size() * sizeof(ULONG)), buf.data());
    auto* er = reinterpret_cast<ENUMRECTS*>(buf.data());
    const RECTL* r = reinterpret_cast<const RECTL*>(buf.data() + 1);
    if (batches) batches->push_back(er->c);
    out.insert(out.end(), r, r + er->c);
  } while (more);
  return out;
}

// Two bands: a top one of two rectangles and a bottom one of three.
//   band 0 (y 0..10):  A [0,10)  B [20,30)
//   band 1 (y 10..20): C [0,5)   D [8,12)  E [25,30)
const RECTL A{0, 0, 10, 10}, B{20, 0, 30, 10}, C{0, 10, 5, 20}, D{8, 10, 12, 20}, E{25, 10, 30, 20};

TEST(Clip, EnumerationFollowsTheDirection) {
  const RECTL in[] = {E, B, C, A, D};  // any input order
  Clip clip = Clip::Region(in);
  ASSERT_TRUE(clip);
  CLIPOBJ* pco = clip.get();
  EXPECT_EQ(pco->iDComplexity, DC_COMPLEX);
  EXPECT_EQ(pco->iFComplexity, FC_COMPLEX);
  // The union of all five: the right edge comes from B and E, the lower edge from the second band.
  EXPECT_TRUE(pco->rclBounds == (RECTL{0, 0, 30, 20}));
  struct Case {
    ULONG dir;
    std::vector<RECTL> order;
  };
  // Left reverses the order inside a band, up reverses the order of the bands. CD_RIGHTUP thus
  // starts with the lower band but still reads it from C to E.
  const Case cases[] = {
      {CD_RIGHTDOWN, {A, B, C, D, E}}, {CD_LEFTDOWN, {B, A, E, D, C}}, {CD_RIGHTUP, {C, D, E, A, B}},
      {CD_LEFTUP, {E, D, C, B, A}},    {CD_ANY, {A, B, C, D, E}},
  };
  for (const Case& c : cases) {
    // Sizes below, equal to and above the five rectangles.
    for (ULONG batch : {1u, 2u, 5u, 8u}) {
      SCOPED_TRACE(testing::Message() << "dir " << c.dir << " batch " << batch);
      ULONG count = 0;
      std::vector<ULONG> sizes;
      std::vector<RECTL> got = EnumAll(pco, c.dir, batch, &count, &sizes);
      EXPECT_EQ(count, 5u);
      EXPECT_EQ(got, c.order);
      // Full batches while more remain, then the rest; TRUE exactly while more remain.
      for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], batch);
      // Five divided by the batch and rounded up: 5, 3, 1 and 1 calls. With a batch of 5, the
      // single full buffer must already return FALSE, with no empty call after it.
      EXPECT_EQ(sizes.size(), (5 + batch - 1) / batch);
    }
  }
}

TEST(Clip, LimitAndRestart) {
  const RECTL in[] = {A, B, C, D, E};
  Clip clip = Clip::Region(in);
  CLIPOBJ* pco = clip.get();
  EXPECT_EQ(CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, CD_ANY, 5), 5u);
  // One rectangle more than the limit allows gives this marker instead of a count.
  EXPECT_EQ(CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, CD_ANY, 4), 0xFFFFFFFFu);
  EXPECT_EQ(CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, CD_ANY, 0), 5u);  // 0: no limit
  // A restart begins again from the first rectangle, even mid-way.
  ULONG buf[1 + 4 * 2];
  CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, CD_RIGHTDOWN, 0);
  EXPECT_TRUE(CLIPOBJ_bEnum(pco, sizeof(buf), buf));
  // Two of five rectangles have been read at this point; the new start drops that position and the
  // old direction, so E comes first.
  CLIPOBJ_cEnumStart(pco, FALSE, CT_RECTANGLES, CD_LEFTUP, 0);
  EXPECT_TRUE(CLIPOBJ_bEnum(pco, sizeof(buf), buf));
  EXPECT_EQ(buf[0], 2u);
  EXPECT_TRUE(*reinterpret_cast<RECTL*>(buf + 1) == E);
  // Bad arguments: nothing enumerated, nothing written out of bounds.
  EXPECT_EQ(CLIPOBJ_cEnumStart(pco, FALSE, 7, CD_ANY, 0), 0u);
  EXPECT_FALSE(CLIPOBJ_bEnum(pco, sizeof(buf), buf));
  EXPECT_EQ(buf[0], 0u);
  // Two bytes cannot even hold the count.
  EXPECT_FALSE(CLIPOBJ_bEnum(pco, 2, buf));
  EXPECT_EQ(CLIPOBJ_cEnumStart(nullptr, FALSE, CT_RECTANGLES, CD_ANY, 0), 0u);
  // A bare structure that was not made by Clip: it claims to be complex but has no rectangles to
  // enumerate.
  CLIPOBJ raw{};
  raw.iDComplexity = DC_COMPLEX;
  EXPECT_EQ(CLIPOBJ_cEnumStart(&raw, FALSE, CT_RECTANGLES, CD_ANY, 0), 0u);
  EXPECT_FALSE(CLIPOBJ_bEnum(&raw, sizeof(buf), buf));
}

TEST(Clip, RegionsAreBandedWithoutOverlap) {
  struct Case {
    const char* what;
    std::vector<RECTL> in;
    std::vector<RECTL> bands;
  };
  // For the overlapping squares, the edges cut the height at 0, 5, 10 and 15. In the middle band
  // [0,10) and [5,15) join to [0,15). A rectangle whose right edge is not beyond its left one
  // counts as empty, whether equal or reversed.
  const Case cases[] = {
      {"overlapping squares", {{0, 0, 10, 10}, {5, 5, 15, 15}},
       {{0, 0, 10, 5}, {0, 5, 15, 10}, {5, 10, 15, 15}}},
      {"touching side by side merge", {{0, 0, 5, 10}, {5, 0, 10, 10}}, {{0, 0, 10, 10}}},
      {"stacked equal bands merge", {{0, 0, 10, 5}, {0, 5, 10, 10}}, {{0, 0, 10, 10}}},
      {"contained rectangle vanishes", {{0, 0, 10, 10}, {2, 2, 4, 4}}, {{0, 0, 10, 10}}},
      {"empty ones dropped", {{3, 3, 3, 9}, {0, 0, 2, 2}, {5, 5, 4, 9}}, {{0, 0, 2, 2}}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clip clip = Clip::Region(c.in);
    EXPECT_EQ(clip.rects(), c.bands);
    // Read in batches of 3 as well, so the enumeration has to agree with the stored bands.
    EXPECT_EQ(EnumAll(clip.get(), CD_RIGHTDOWN, 3), c.bands);
  }
}

TEST(Clip, SimpleClipsAndClipRects) {
  Clip rect = Clip::Rect({2, 3, 8, 9});
  EXPECT_EQ(rect.get()->iDComplexity, DC_RECT);
  EXPECT_EQ(EnumAll(rect.get(), CD_LEFTUP, 4), (std::vector<RECTL>{{2, 3, 8, 9}}));
  Clip trivial = Clip::Trivial({0, 0, 4, 4});
  EXPECT_EQ(trivial.get()->iDComplexity, DC_TRIVIAL);
  const RECTL two[] = {A, B};
  // Two rectangles fall in the class for small regions; the five of the earlier test are
  // FC_COMPLEX.
  EXPECT_EQ(Clip::Region(two).get()->iFComplexity, FC_RECT4);
  EXPECT_EQ(Clip::Region(std::span<const RECTL>(two, 1)).get()->iFComplexity, FC_RECT);

  std::vector<RECTL> out;
  const RECTL bound{0, 0, 25, 15};
  vx::eng::detail::ClipRects(nullptr, bound, out);
  EXPECT_EQ(out, (std::vector<RECTL>{bound}));
  // A trivial clip cuts nothing: the whole bound comes back although the clip was made with 4x4.
  // The result also replaces the previous contents of out and is not appended.
  vx::eng::detail::ClipRects(trivial.get(), bound, out);
  EXPECT_EQ(out, (std::vector<RECTL>{bound}));
  // [2,8) and [5,20) share [5,8) across, [3,9) and [0,5) share [3,5) down.
  vx::eng::detail::ClipRects(rect.get(), {5, 0, 20, 5}, out);
  EXPECT_EQ(out, (std::vector<RECTL>{{5, 3, 8, 5}}));
  const RECTL in[] = {A, B, C, D, E};
  Clip region = Clip::Region(in);
  // B is cut at 25, and E, which starts at 25, has nothing left because right edges are exclusive.
  // C and D end at 15.
  vx::eng::detail::ClipRects(region.get(), bound, out);  // cuts B, E and the lower band
  EXPECT_EQ(out, (std::vector<RECTL>{A, {20, 0, 25, 10}, {0, 10, 5, 15}, {8, 10, 12, 15}}));
  vx::eng::detail::ClipRects(region.get(), {40, 40, 50, 50}, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
