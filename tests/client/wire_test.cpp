/*
 * Feeds hand-built byte sequences to the client's wire readers and checks the decoded values, the
 * bytes consumed and the status returned. Each reader takes its input from a ByteReader and
 * answers kOk, kNeedMore when the bytes run out, or kBad when they cannot be accepted. Sizes also
 * depend on a RectSizeMemory that the caller carries from one call to the next. The clip stream
 * tests assemble their input from a full rectangle record followed by short relative records, each
 * naming the kind of its successor.
 */
#include <vxclient/wire.h>

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace vx::client {
namespace {

using Box = std::array<LONG, 4>;
// Gives the rectangles a type with operator==, which RECTL lacks, so that EXPECT_EQ can compare
// them.
Box AsBox(const RECTL& r) { return {r.left, r.top, r.right, r.bottom}; }

TEST(Wire, PackedPointAndRectPosition) {
  // The third byte holds the upper four bits of both coordinates: 9 goes above 0xAB for x, 3 above
  // 0xCD for y.
  const BYTE point[] = {0xAB, 0xCD, 0x93};
  ByteReader in(point);
  PackedPoint p;
  ASSERT_EQ(ReadPackedPoint(in, p), Wire::kOk);
  EXPECT_EQ(p.x, 0x9ABu);
  EXPECT_EQ(p.y, 0x3CDu);

  // left 1000, top 700, link code 5.
  const BYTE pos[] = {0xA2, 0xAF, 0xBC};
  // 1000 << 10 | 700 is 0xFA2BC. Its middle byte A2 comes first, then the top bits 0F with link 5
  // above them (0xAF), then the low byte BC.
  ByteReader in2(pos);
  RectPosition rp;
  ASSERT_EQ(ReadRectPosition(in2, rp), Wire::kOk);
  EXPECT_EQ(rp.left, 1000u);
  EXPECT_EQ(rp.top, 700u);
  EXPECT_EQ(rp.link, 5);
  ByteReader shortIn(std::span<const BYTE>(pos, 2));
  EXPECT_EQ(ReadRectPosition(shortIn, rp), Wire::kNeedMore);
  // The count is the whole length wanted, not the one byte that is missing.
  EXPECT_EQ(shortIn.needed(), 3u);
}

TEST(Wire, RectSizeCodes) {
  struct Case {
    BYTE code;
    std::vector<BYTE> bytes;
    ULONG cx, cy;
  };
  // Sizes travel as value minus one, so a zero byte means 1. Code 4 packs 0xB1 as height 2 in the
  // top two bits and width 49 below, giving 50 x 3. Code 6 borrows bit 0 of its second byte as the
  // ninth width bit: 0x12B is 299 and 0xC7 >> 1 is 99, giving 300 x 100.
  const Case cases[] = {
      {1, {0x00}, 1, 1},     {1, {0xFF}, 1, 256},           {2, {199}, 200, 1},
      {3, {0xFF}, 4, 64},    {4, {0xB1}, 50, 3},            {5, {0xFF, 0xFF}, 256, 256},
      {6, {0x2B, 0xC7}, 300, 100}, {7, {0x57, 0x63, 0x20}, 600, 100},
      {7, {0xFF, 0xFF, 0xFF}, 4096, 4096},
  };
  for (const Case& c : cases) {
    RectSizeMemory mem;
    ByteReader in(c.bytes);
    ULONG cx = 0, cy = 0;
    WireError err;
    ASSERT_EQ(ReadRectSize(in, c.code, mem, cx, cy, err), Wire::kOk) << int(c.code);
    EXPECT_EQ(in.pos(), c.bytes.size());
    EXPECT_EQ(cx, c.cx) << int(c.code);
    EXPECT_EQ(cy, c.cy) << int(c.code);
    EXPECT_EQ(mem, (RectSizeMemory{true, c.cx, c.cy}));
  }
}

TEST(Wire, RectSizeCodeZeroRepeatsTheMemory) {
  RectSizeMemory mem;
  ULONG cx = 0, cy = 0;
  WireError err;
  ByteReader none(std::span<const BYTE>{});
  EXPECT_EQ(ReadRectSize(none, 0, mem, cx, cy, err), Wire::kBad);  // nothing remembered
  const BYTE b[] = {0x2B, 0xC7};
  ByteReader in(b);
  ASSERT_EQ(ReadRectSize(in, 6, mem, cx, cy, err), Wire::kOk);
  cx = cy = 0;
  ASSERT_EQ(ReadRectSize(none, 0, mem, cx, cy, err), Wire::kOk);
  EXPECT_EQ(cx, 300u);
  EXPECT_EQ(cy, 100u);
  EXPECT_EQ(none.pos(), 0u);
  ByteReader one(std::span<const BYTE>(b, 1));
  // A size cut short must leave the memory alone, because the caller will read it again once more
  // bytes arrive.
  const RectSizeMemory before = mem;
  EXPECT_EQ(ReadRectSize(one, 6, mem, cx, cy, err), Wire::kNeedMore);
  EXPECT_EQ(mem, before);
}

// A full rectangle record: position, then W and H (width - 1, height - 1).
std::vector<BYTE> Full(ULONG l, ULONG t, ULONG w, ULONG h, BYTE link) {
  // Top has ten bits here, so it must stay below 1024 or it would spill into left. Width and
  // height must be 1 to 4096 to fit twelve bits each.
  const ULONG v = (l << 10) | t;
  const ULONG W = w - 1, H = h - 1;
  return {static_cast<BYTE>(v >> 8), static_cast<BYTE>(((v >> 16) & 0x1F) | (link << 5)),
          static_cast<BYTE>(v), static_cast<BYTE>(W), static_cast<BYTE>(H),
          static_cast<BYTE>(((W >> 8) << 4) | (H >> 8))};
}
std::vector<BYTE> Cat(std::initializer_list<std::vector<BYTE>> parts) {
  std::vector<BYTE> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(Wire, ClipStreamRecords) {
  struct Case {
    const char* name;
    std::vector<BYTE> bytes;
    std::vector<RECTL> rects;
  };
  // The top three bits of a record's second byte, or of its only byte, are the link: 0 full
  // rectangle, 1 to 4 the band steps, 5 and 6 same band near and far, 7 end. In 0xE7 the link is 7
  // and the rest, 001 11, holds signed dL 1 and dR -1. In {0x93, 0xE4} the low 13 bits are 0x493,
  // so G is 9 and W is 19: the gap is 10 and the width 20.
  const Case cases[] = {
      {"one rectangle", Full(3, 4, 5, 6, 7), {{3, 4, 8, 10}}},
      {"same band near: G 9, W 19", Cat({Full(10, 5, 50, 20, 5), {0x93, 0xE4}}),
       {{10, 5, 60, 25}, {70, 5, 90, 25}}},
      {"one-line band step dL 1 dR -1", Cat({Full(0, 0, 100, 1, 1), {0xE7}}),
       {{0, 0, 100, 1}, {1, 1, 99, 2}}},
      {"short band step H 5, dL -16, dR 15", Cat({Full(100, 0, 100, 10, 2), {0x0F, 0xF6}}),
       {{100, 0, 200, 10}, {84, 10, 215, 16}}},
      {"tall band step of height 20", Cat({Full(0, 0, 50, 10, 3), {0xC0, 0xE4}}),
       {{0, 0, 50, 10}, {0, 10, 50, 30}}},
      {"wide band step, then same band far",
       Cat({Full(100, 0, 100, 10, 4), {0xCB, 0xD2, 0x1E}, {0x21, 0xE3, 0x2C}}),
       {{100, 0, 200, 10}, {80, 10, 230, 311}, {331, 10, 632, 311}}},
      // The band step after a same-band record starts from the anchor, not
      // from the previous rectangle.
      {"anchor survives same-band records",
       Cat({Full(10, 5, 50, 20, 5), {0x93, 0x24}, {0xE0}}),
       {{10, 5, 60, 25}, {70, 5, 90, 25}, {10, 25, 60, 26}}},
      {"full rectangle after a restart", Cat({Full(0, 0, 10, 10, 0), Full(500, 600, 30, 40, 7)}),
       {{0, 0, 10, 10}, {500, 600, 530, 640}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader in(c.bytes);
    std::vector<RECTL> rects;
    WireError err;
    ASSERT_EQ(ReadClipStream(in, 1280, 1024, rects, err), Wire::kOk) << err.what;
    EXPECT_EQ(in.pos(), c.bytes.size());
    ASSERT_EQ(rects.size(), c.rects.size());
    for (size_t i = 0; i < rects.size(); ++i) EXPECT_EQ(AsBox(rects[i]), AsBox(c.rects[i])) << i;
    // Every shorter prefix asks for more bytes.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      ByteReader part(std::span<const BYTE>(c.bytes).first(n));
      EXPECT_EQ(ReadClipStream(part, 1280, 1024, rects, err), Wire::kNeedMore) << n;
      // A caller that waits for needed() bytes must get further than before, or it would wait
      // forever.
      EXPECT_GT(part.needed(), n);
    }
  }
}

TEST(Wire, ClipStreamRefusesRectanglesOffScreenOrEmpty) {
  struct Case {
    const char* name;
    std::vector<BYTE> bytes;
    size_t pos;
    const char* what;
  };
  // The expected position is the start of the offending record, hence 6 after one full record. In
  // the last case left becomes 3 and right 2.
  const Case cases[] = {
      {"right beyond the screen", Full(1270, 0, 20, 5, 7), 0, "outside"},
      {"bottom beyond the screen", Full(0, 1000, 20, 30, 7), 0, "outside"},
      // dL -4 from left 0.
      {"band step left of 0", Cat({Full(0, 0, 10, 1, 1), {0xF0}}), 6, "outside"},
      // dR -2, dL 3 on a 4-pixel rectangle: right <= left.
      {"band step empties", Cat({Full(0, 0, 4, 1, 1), {0xEE}}), 6, "empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteReader in(c.bytes);
    std::vector<RECTL> rects;
    WireError err;
    EXPECT_EQ(ReadClipStream(in, 1280, 1024, rects, err), Wire::kBad);
    EXPECT_EQ(err.pos, c.pos);
    EXPECT_NE(err.what.find(c.what), std::string::npos) << err.what;
  }
}

TEST(Wire, ClipStreamOfMoreThan1024RectanglesIsRefused) {
  // A one-line band, then one-line band steps straight down.
  auto stream = [](size_t steps) {
    std::vector<BYTE> b = Full(0, 0, 10, 1, 1);
    // 0x20 steps down one line and links to another such step; 0xE0 is the same step with the end
    // link.
    for (size_t i = 0; i < steps; ++i) b.push_back(i + 1 == steps ? 0xE0 : 0x20);
    return b;
  };
  std::vector<RECTL> rects;
  WireError err;
  const auto ok = stream(1023);
  ByteReader in(ok);
  // The height of 2048 leaves room for 1025 lines, so the second stream fails on the count and not
  // on the screen edge.
  ASSERT_EQ(ReadClipStream(in, 1280, 2048, rects, err), Wire::kOk);
  EXPECT_EQ(rects.size(), 1024u);
  const auto tooMany = stream(1024);
  ByteReader in2(tooMany);
  EXPECT_EQ(ReadClipStream(in2, 1280, 2048, rects, err), Wire::kBad);
  EXPECT_NE(err.what.find("more than 1024"), std::string::npos);
}

}  // namespace
}  // namespace vx::client
