// The scroll compare on its own (engine bitmaps standing in for the shadow
// screen and the source), and the SCRTOSCR packet byte for byte.
#include <engine/engine.h>
#include <vxblit/copybits.h>
#include <vxblit/paint.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../generator/rig.h"

namespace {

using vx::eng::Bitmap;

// ---------------------------------------------------------------------------
// Scroll compare.

struct CompareCase {
  const char* name;
  bool is256;
  RECTL S;                  // source rectangle (top 0)
  POINTL D;                 // destination top-left on the shadow screen
  std::vector<POINTL> diffs;  // source pixels that differ from the screen
  bool result;
  RECTL N;                  // expected when result is TRUE (top == bottom: equal)
};

class ScrollCompareTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(ScrollCompareTest, FindsTheChangedRectangle) {
  const CompareCase& c = GetParam();
  vx::Platform platform;
  platform.TraceToNothing();
  VXINSTANCE vx{};
  vx.pPlatform = &platform;
  const ULONG fmt = c.is256 ? BMF_8BPP : BMF_4BPP;
  const ULONG mask = c.is256 ? 0xFF : 0x0F;
  Bitmap src = Bitmap::Create(c.S.right + 3, c.S.bottom + 2, fmt, /*topDown=*/false);
  Bitmap pvb = Bitmap::Create(640, 64, fmt);
  for (LONG y = 0; y < src.height(); y++) {
    for (LONG x = 0; x < src.width(); x++) {
      const ULONG v = (x * 7 + y * 3 + 1) & mask;
      src.set(x, y, v);
      if (x >= c.S.left && x < c.S.right && y < c.S.bottom) {
        pvb.set(c.D.x + x - c.S.left, c.D.y + y, v);
      }
    }
  }
  for (const POINTL& p : c.diffs) src.set(p.x, p.y, src.get(p.x, p.y) ^ 1);
  const RECTL D{c.D.x, c.D.y, c.D.x + c.S.right - c.S.left, c.D.y + c.S.bottom};
  RECTL N{};
  const BOOL r = c.is256 ? ScrollCompare256(&vx, pvb.so(), src.so(), &c.S, &D, &N)
                         : ScrollCompare16(&vx, pvb.so(), src.so(), &c.S, &D, &N);
  ASSERT_EQ(r != FALSE, c.result);
  if (!c.result) return;
  if (c.N.top == c.N.bottom) {
    EXPECT_EQ(N.top, N.bottom);
  } else {
    EXPECT_EQ(N.left, c.N.left);
    EXPECT_EQ(N.top, c.N.top);
    EXPECT_EQ(N.right, c.N.right);
    EXPECT_EQ(N.bottom, c.N.bottom);
  }
}

std::vector<POINTL> Block(LONG x0, LONG x1, LONG y0, LONG y1) {
  std::vector<POINTL> v;
  for (LONG y = y0; y <= y1; y++)
    for (LONG x = x0; x <= x1; x++) v.push_back({x, y});
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScrollCompareTest,
    ::testing::Values(
        CompareCase{"Equal256", true, {0, 0, 600, 20}, {5, 3}, {}, true, {0, 0, 0, 0}},
        CompareCase{"WorkedExample", true, {0, 0, 600, 20}, {7, 1}, Block(100, 107, 5, 9), true,
                    {100, 5, 108, 20}},
        // Equal rows below the last differing row are kept.
        CompareCase{"FirstRowOnly", true, {0, 0, 600, 20}, {0, 0}, {{10, 0}}, true,
                    {10, 0, 11, 20}},
        CompareCase{"LastRowOnly", true, {0, 0, 600, 20}, {0, 0}, {{300, 19}}, true,
                    {300, 19, 304, 20}},
        CompareCase{"BothEdgesDecline", true, {0, 0, 600, 20}, {0, 0}, {{0, 4}, {599, 4}}, false,
                    {}},
        CompareCase{"LastGroup", true, {0, 0, 600, 20}, {0, 0}, {{596, 7}}, true,
                    {596, 7, 600, 20}},
        CompareCase{"Equal16", false, {0, 0, 11, 4}, {4, 0}, {}, true, {0, 0, 0, 0}},
        CompareCase{"OddRightEdge16", false, {0, 0, 11, 4}, {4, 0}, {{10, 2}}, true,
                    {10, 2, 11, 4}},
        CompareCase{"OddLeftEdge16", false, {1, 0, 10, 5}, {3, 0}, {{1, 3}}, true,
                    {1, 3, 2, 5}},
        // A differing right pixel widens the left bound to its byte's left pixel.
        CompareCase{"RightNibble16", false, {0, 0, 20, 2}, {2, 0}, {{5, 0}}, true,
                    {4, 0, 12, 2}},
        // The destination left of the source part, at the shadow screen's first row.
        CompareCase{"LeftShift256", true, {40, 0, 600, 20}, {0, 0}, {{300, 3}}, true,
                    {300, 3, 304, 20}},
        CompareCase{"LeftShift16", false, {4, 0, 24, 2}, {0, 0}, {{9, 1}}, true,
                    {8, 1, 16, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The SCRTOSCR packet, through the generator thread of a small instance.

class ScrToScrPacket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.Start());
    ASSERT_TRUE(CopyBitsAttach(&rig.vx));
    ASSERT_TRUE(VXGenRegisterKind(&rig.vx, &ScrToScrCommandKind));
  }

  std::vector<BYTE> Send(VXCOMMAND* p) {
    const size_t before = rig.Bytes().size();
    SubmitVXCommand(&rig.vx, p);
    rig.Drain();
    const std::vector<BYTE> all = rig.Bytes();
    return std::vector<BYTE>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }

  VXCOMMAND* Copy(RECTL dst, POINTL src, ULONG rop = 0xCC) {
    VXCOMMAND* p = AllocVXCommand(&rig.vx);
    p->CmdID = VXCOMMAND_SCRTOSCR;
    p->Flags = VXG_DEPENDSONRECT | (IsDestROP(rop) ? 0 : VXG_OPAQUE);
    p->AffectsRect = dst;
    p->DependsOnRect = RECTL{src.x, src.y, src.x + dst.right - dst.left,
                             src.y + dst.bottom - dst.top};
    VXOpData<ScrToScrROP3Data>(p)->ROP = rop;
    return p;
  }

  vxtest::Rig rig;
};

TEST_F(ScrToScrPacket, UnclippedScrollAndItsRepeat) {
  // Up by 16: source (0, 16), destination (0, 0) 640 x 464.
  const std::vector<BYTE> first = Send(Copy({0, 0, 640, 464}, {0, 16}));
  // Code, packed source point with the SRCCOPY flag (byte 3 bit 3), the
  // position with size code 7 in its link byte, three size bytes.
  const std::vector<BYTE> want{0x04, 0x00, 0x10, 0x08, 0x00, 0xE0, 0x00, 0x7F, 0xCF, 0x21};
  EXPECT_EQ(first, want);
  // The same size again: size code 0, no size bytes.
  const std::vector<BYTE> again = Send(Copy({0, 0, 640, 464}, {0, 16}));
  EXPECT_EQ(again, (std::vector<BYTE>{0x04, 0x00, 0x10, 0x08, 0x00, 0x00, 0x00}));
}

TEST_F(ScrToScrPacket, SimpleClipIsOneFullRectangle) {
  VXCOMMAND* p = Copy({10, 20, 110, 70}, {10, 36});
  p->cClipRects = 1;
  p->SimpleClipRect = RECTL{30, 20, 200, 70};  // cut to the destination when generated
  const std::vector<BYTE> b = Send(p);
  ASSERT_EQ(b.size(), 13u);
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(b[1], 10);
  EXPECT_EQ(b[2], 36);
  EXPECT_EQ(b[3], 0x88);  // x bit 11: a clip; y bit 11: ROP 0xCC
  EXPECT_EQ(b[4], 10);    // destination corner
  EXPECT_EQ(b[5], 20);
  EXPECT_EQ(b[6], 0x00);
  // (30, 20) 80 x 50, the end code in its link byte.
  const ULONG v = (30u << 10) | 20u;
  EXPECT_EQ(b[7], static_cast<BYTE>(v >> 8));
  EXPECT_EQ(b[8], static_cast<BYTE>(((v >> 16) & 0x1F) | (CLIP_END << 5)));
  EXPECT_EQ(b[9], static_cast<BYTE>(v));
  EXPECT_EQ(b[10], 79);
  EXPECT_EQ(b[11], 49);
  EXPECT_EQ(b[12], 0x00);
}

TEST_F(ScrToScrPacket, RopByteAndBrush) {
  // Source XOR destination: the ROP byte, no brush.
  std::vector<BYTE> b = Send(Copy({0, 0, 8, 8}, {100, 100}, 0x66));
  ASSERT_GE(b.size(), 5u);
  EXPECT_EQ(b[3] & 0x08, 0);
  EXPECT_EQ(b[4], 0x66);
  EXPECT_EQ(b.size(), 4u + 1 + 3 + 2);  // size code 5: two bytes

  // A pattern ROP carries the brush sub-stream after the ROP byte.
  VXCOMMAND* p = Copy({0, 0, 8, 8}, {100, 100}, 0xB8);
  ScrToScrROP3Data* d = VXOpData<ScrToScrROP3Data>(p);
  d->RequiresPattern = 1;
  d->BrushObj.iSolidColor = 5;
  b = Send(p);
  ASSERT_EQ(b.size(), 4u + 1 + 1 + 3);  // the repeated size costs nothing
  EXPECT_EQ(b[4], 0xB8);
  EXPECT_EQ(b[5], 0x05);
}

}  // namespace
