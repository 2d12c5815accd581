// Clipping of commands and the clip, rectangle-size, position and point
// encodings. A decoder written from the record layouts reads the streams
// back, as the client does.
#include <engine/engine.h>
#include <vxblit/clip.h>

#include <algorithm>
#include <random>

#include "../generator/rig.h"

using namespace vxtest;

namespace {

using Bytes = std::vector<BYTE>;

// The client's reading of a clip stream (all parts concatenated).
std::vector<RECTL> DecodeClip(const Bytes& b) {
  // Each record carries, in three bits, the code of the record after it, so the loop reads with
  // the code taken from the record before and stops when that is CLIP_END.
  std::vector<RECTL> out;
  // anchor is the rectangle a band step is measured from, prev the one a same-band gap is measured
  // from; they differ once a band holds more than one rectangle.
  RECTL anchor{}, prev{};
  size_t i = 0;
  ULONG code = 0;  // the first record is a full rectangle
  auto s = [](ULONG v, int bits) {
    // Sign extension: flipping the top bit and then subtracting it turns a 3-bit 7 into 3 - 4 = -1
    // and leaves 1 as 5 - 4 = 1.
    const LONG m = 1L << (bits - 1);
    return static_cast<LONG>((v & ((1u << bits) - 1)) ^ m) - m;
  };
  while (code != CLIP_END) {
    if (i >= b.size()) {
      ADD_FAILURE() << "stream ends inside a record";
      return out;
    }
    RECTL r{};
    ULONG next;
    if (code == CLIP_FULLRECT) {
      // 21 bits, 11 for left above 10 for top, with the middle byte first and the top five bits
      // sharing a byte with the next code. For (5, 6) the value is 0x1406, so the bytes are 0x14,
      // 0xE0 and 0x06, the 0xE0 holding code 7.
      const ULONG v = (ULONG(b[i + 1] & 0x1F) << 16) | (ULONG(b[i]) << 8) | b[i + 2];
      // Width and height are stored less one in 12 bits each, and their top nibbles share the last
      // byte. A width of 300 is 0x12B: 0x2B in its own byte and 1 in the upper half of the shared
      // one.
      const ULONG w = b[i + 3] | (ULONG(b[i + 5] >> 4) << 8);
      const ULONG h = b[i + 4] | (ULONG(b[i + 5] & 0xF) << 8);
      r = RECTL{LONG(v >> 10), LONG(v & 0x3FF), LONG(v >> 10) + LONG(w) + 1,
                LONG(v & 0x3FF) + LONG(h) + 1};
      next = b[i + 1] >> 5;
      i += 6;
      anchor = prev = r;
    } else if (code >= CLIP_BAND_LINE && code <= CLIP_BAND_WIDE) {
      LONG dL, dR;
      ULONG h;
      if (code == CLIP_BAND_LINE) {
        // One byte: three bits of next code, three of dL, two of dR, the height fixed at one line.
        // 0xE7 is 111 001 11, the end code with dL 1 and dR -1.
        h = 0, dL = s(b[i] >> 2, 3), dR = s(b[i], 2);
        next = b[i] >> 5;
        i += 1;
      } else if (code == CLIP_BAND_WIDE) {
        // 9 bits of height less one and 6 bits for each delta. A step of 201 lines with dL -20 and
        // dR 30 is 0x0C8B1E, sent as 0x8B, 0xEC, 0x1E with the end code in the middle byte.
        const ULONG v = (ULONG(b[i + 1] & 0x1F) << 16) | (ULONG(b[i]) << 8) | b[i + 2];
        h = v >> 12, dL = s(v >> 6, 6), dR = s(v, 6);
        next = b[i + 1] >> 5;
        i += 3;
      } else {
        const ULONG v = (ULONG(b[i + 1] & 0x1F) << 8) | b[i];
        // Both two-byte forms hold 13 bits: the short one 3 for the height and 5 per delta, the
        // tall one 7 and 3. So 0x08AA as a short step is 3 lines, dL 5, dR 10.
        if (code == CLIP_BAND_SHORT) {
          h = v >> 10, dL = s(v >> 5, 5), dR = s(v, 5);
        } else {
          h = v >> 6, dL = s(v >> 3, 3), dR = s(v, 3);
        }
        next = b[i + 1] >> 5;
        i += 2;
      }
      // A band step begins where the anchor's band ends, so top is not sent; a gap between bands
      // needs a full rectangle.
      r = RECTL{anchor.left + dL, anchor.bottom, anchor.right + dR, anchor.bottom + LONG(h) + 1};
      anchor = prev = r;
    } else {
      ULONG g, w;
      if (code == CLIP_SAME_NEAR) {
        // Gap and width are stored less one, in 6 and 7 bits here against 10 and 11 in the long
        // form. 0x0493 gives 9 and 19: the next rectangle starts 10 pixels on and is 20 wide.
        const ULONG v = (ULONG(b[i + 1] & 0x1F) << 8) | b[i];
        g = v >> 7, w = v & 0x7F;
        i += 2;
      } else {
        const ULONG v = (ULONG(b[i + 1] & 0x1F) << 16) | (ULONG(b[i]) << 8) | b[i + 2];
        g = v >> 11, w = v & 0x7FF;
        i += 3;
      }
      // i has already moved past the record; the code sits in its second byte, one back for the
      // two-byte form and two back for the three-byte form.
      next = b[i - (code == CLIP_SAME_NEAR ? 1 : 2)] >> 5;
      r = RECTL{prev.right + LONG(g) + 1, prev.top, prev.right + LONG(g) + 1 + LONG(w) + 1,
                prev.bottom};
      // Only prev moves: the next band step is still measured from the first rectangle of the
      // band.
      prev = r;
    }
    out.push_back(r);
    code = next;
  }
  EXPECT_EQ(i, b.size()) << "bytes after the end of the stream";
  return out;
}

// How often each screen pixel is covered.
std::vector<BYTE> Coverage(const std::vector<RECTL>& rects) {
  std::vector<BYTE> c(1280 * 1024);
  for (const RECTL& r : rects) {
    // Counting rather than marking exposes overlaps: a pixel covered twice gives 2 and no longer
    // matches a region that covers it once.
    for (LONG y = std::max<LONG>(r.top, 0); y < std::min<LONG>(r.bottom, 1024); y++) {
      for (LONG x = std::max<LONG>(r.left, 0); x < std::min<LONG>(r.right, 1280); x++) c[y * 1280 + x]++;
    }
  }
  return c;
}

class Clip : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(TransmitOpen(&rig.vx)); }
  void TearDown() override { EXPECT_TRUE(rig.platform.Assertions().empty()); }

  // Streams a list after a one-byte packet head; returns the transport's writes.
  std::vector<Write> Stream(const std::vector<RECTL>& rects, RECTL target = {0, 0, 1280, 1024},
                            BOOL* pResult = nullptr, ULONG MaxRect = 0) {
    // The block holds the list's header and as many rectangles as given, so it is sized from the
    // array's offset rather than from the struct.
    std::vector<BYTE> list(offsetof(ENUMRECTS, arcl) + rects.size() * sizeof(RECTL));
    auto* pList = reinterpret_cast<ENUMRECTS*>(list.data());
    pList->c = static_cast<ULONG>(rects.size());
    std::memcpy(list.data() + offsetof(ENUMRECTS, arcl), rects.data(), rects.size() * sizeof(RECTL));
    BYTE* pb = rig.tx.ptransmit_buffer;
    pb[0] = 0x06;
    const BOOL f = CmplxClipDataStream(&rig.vx, &target, pList, pb + 1, 1, MaxRect);
    if (pResult != nullptr) *pResult = f;
    std::lock_guard<std::mutex> g(rig.m);
    std::vector<Write> w = rig.writes;
    rig.writes.clear();
    return w;
  }
  static Bytes Body(const std::vector<Write>& w) {
    Bytes all;
    for (const Write& x : w) all.insert(all.end(), x.bytes.begin(), x.bytes.end());
    // One byte is dropped even when there are several writes, since only the first of them starts
    // with the head.
    all.erase(all.begin());  // the packet head
    return all;
  }
  Rig rig;
};

TEST_F(Clip, EachRecordCode) {
  struct Case {
    const char* what;
    std::vector<RECTL> rects;
    Bytes expected;
  };
  // The first record is a full one in each case, and the top three bits of its second byte name
  // the record that follows: 0x20 announces code 1, 0x40 code 2, 0xE0 the end. In the tall-step
  // case the three lower rectangles share their edges and merge into one step of 20 lines, stored
  // as 19 with both deltas 0.
  const Case cases[] = {
      {"single rectangle", {{5, 6, 7, 8}}, {0x14, 0xE0, 0x06, 0x01, 0x01, 0x00}},
      {"0 full, next band apart",
       {{0, 0, 10, 10}, {0, 20, 10, 30}},
       {0x00, 0x00, 0x00, 0x09, 0x09, 0x00, 0x00, 0xE0, 0x14, 0x09, 0x09, 0x00}},
      {"0 full, deltas too wide for a band step",
       {{0, 0, 10, 10}, {0, 10, 300, 20}},
       {0x00, 0x00, 0x00, 0x09, 0x09, 0x00, 0x00, 0xE0, 0x0A, 0x2B, 0x09, 0x10}},
      {"1 one line, dL 1 dR -1",
       {{0, 0, 100, 1}, {1, 1, 99, 2}},
       {0x00, 0x20, 0x00, 0x63, 0x00, 0x00, 0xE7}},
      {"2 short step", {{0, 0, 50, 10}, {5, 10, 60, 13}}, {0x00, 0x40, 0x00, 0x31, 0x09, 0x00, 0xAA, 0xE8}},
      {"3 tall step from three stacked rectangles",
       {{0, 0, 50, 10}, {0, 10, 50, 15}, {0, 15, 50, 20}, {0, 20, 50, 30}},
       {0x00, 0x60, 0x00, 0x31, 0x09, 0x00, 0xC0, 0xE4}},
      {"4 wide step",
       {{100, 0, 200, 10}, {80, 10, 230, 211}},
       {0x90, 0x81, 0x00, 0x63, 0x09, 0x00, 0x8B, 0xEC, 0x1E}},
      {"5 same band, G 9 W 19",
       {{0, 0, 10, 10}, {20, 0, 40, 10}},
       {0x00, 0xA0, 0x00, 0x09, 0x09, 0x00, 0x93, 0xE4}},
      {"6 same band far, G 100",
       {{0, 0, 10, 10}, {111, 0, 131, 10}},
       {0x00, 0xC0, 0x00, 0x09, 0x09, 0x00, 0x20, 0xE3, 0x13}},
      // The first code that fits wins.
      {"2 for one line whose dL -5 is beyond code 1",
       {{10, 0, 100, 1}, {5, 1, 100, 2}},
       {0x28, 0x40, 0x00, 0x59, 0x00, 0x00, 0x60, 0xE3}},
      {"4 for a tall step whose deltas are beyond code 3",
       {{0, 0, 50, 10}, {10, 10, 40, 31}},
       {0x00, 0x80, 0x00, 0x31, 0x09, 0x00, 0x42, 0xE1, 0xB6}},
      {"6 at the largest gap, 1024",
       {{0, 0, 10, 10}, {1034, 0, 1044, 10}},
       {0x00, 0xC0, 0x00, 0x09, 0x09, 0x00, 0xF8, 0xFF, 0x09}},
      {"0 past the largest gap",
       {{0, 0, 10, 10}, {1035, 0, 1045, 10}},
       {0x00, 0x00, 0x00, 0x09, 0x09, 0x00, 0x2C, 0xF0, 0x00, 0x09, 0x09, 0x00}},
      {"0 for a touching rectangle in the band",
       {{0, 0, 10, 10}, {10, 0, 20, 10}},
       {0x00, 0x00, 0x00, 0x09, 0x09, 0x00, 0x28, 0xE0, 0x00, 0x09, 0x09, 0x00}},
      // A band step starts from the anchor, not from a same-band rectangle.
      {"3, 5, 3: the second step below the band's first rectangle",
       {{0, 0, 10, 10}, {0, 10, 10, 20}, {30, 10, 40, 20}, {0, 20, 10, 30}},
       {0x00, 0x60, 0x00, 0x09, 0x09, 0x00, 0x40, 0xA2, 0x89, 0x69, 0x40, 0xE2}},
  };
  for (const Case& c : cases) {
    const std::vector<Write> w = Stream(c.rects);
    ASSERT_EQ(w.size(), 1u) << c.what;
    EXPECT_TRUE(w[0].fEnd) << c.what;
    EXPECT_EQ(Body(w), c.expected) << c.what;
  }
}

TEST_F(Clip, RegionsRoundTripThroughTheDecoder) {
  // A window partly covered by two others, then random regions, each cut to
  // a target that clips some rectangles.
  std::vector<std::vector<RECTL>> regions;
  // (100,100)-(600,400) minus (50,50)-(300,200) and (400,300)-(700,500).
  regions.push_back({{300, 100, 600, 200}, {100, 200, 600, 300}, {100, 300, 400, 400}});
  std::mt19937 rng(7);
  for (int n = 0; n < 60; n++) {
    std::vector<RECTL> holes;
    // One to twelve rectangles, cut at the screen's right and bottom edges because Coverage
    // ignores pixels beyond them.
    for (int k = 0; k < 1 + n % 12; k++) {
      const LONG x = LONG(rng() % 1200), y = LONG(rng() % 1000);
      holes.push_back(RECTL{x, y, std::min<LONG>(1280, x + 1 + LONG(rng() % 300)),
                            std::min<LONG>(1024, y + 1 + LONG(rng() % 200))});
    }
    vx::eng::Clip clip = vx::eng::Clip::Region(holes);
    if (clip.rects().size() >= 2) regions.push_back(clip.rects());
  }
  ASSERT_GT(regions.size(), 20u);
  for (const std::vector<RECTL>& region : regions) {
    // Stacked rectangles of equal width may merge into one band step: the
    // decoded rectangles cover exactly the region's pixels, each once.
    const std::vector<RECTL> got = DecodeClip(Body(Stream(region)));
    EXPECT_LE(got.size(), region.size());
    ASSERT_EQ(Coverage(got), Coverage(region));
  }
  // The rectangles are cut to the target in place.
  const std::vector<Write> w = Stream({{0, 0, 100, 10}, {0, 10, 100, 20}}, RECTL{10, 5, 50, 15});
  const std::vector<RECTL> got = DecodeClip(Body(w));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == (RECTL{10, 5, 50, 10}));
  EXPECT_TRUE(got[1] == (RECTL{10, 10, 50, 15}));
}

TEST_F(Clip, LongStreamRestartsWithAFullRectangle) {
  // 500 rectangles in separate bands cost 6 bytes each: about 3000 bytes.
  std::vector<RECTL> rects;
  // Rows 0, 2, 4 and so on leave a free line between bands, which no band step can express, so
  // each rectangle costs a full record.
  for (LONG i = 0; i < 500; i++) rects.push_back(RECTL{i, 2 * i, i + 3, 2 * i + 1});
  const std::vector<Write> w = Stream(rects);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_FALSE(w[0].fEnd);
  EXPECT_TRUE(w[1].fEnd);
  EXPECT_LE(w[0].bytes.size(), TRANSMIT_BUFFER_SIZE);
  // The first part must be filled nearly to the end of the buffer, not sent off early.
  EXPECT_GT(w[0].bytes.size(), TRANSMIT_BUFFER_SIZE - 13);
  // The stream goes on seamlessly: read as one, it is the whole list.
  const std::vector<RECTL> got = DecodeClip(Body(w));
  ASSERT_EQ(got.size(), rects.size());
  for (size_t i = 0; i < got.size(); i++) ASSERT_TRUE(got[i] == rects[i]) << i;

  // Band steps and same-band records (5 bytes a line) across two restarts:
  // each part ends on a whole record, the next begins with a full rectangle.
  rects.clear();
  for (LONG y = 0; y < 1024; y++) {
    // Shifting the odd lines by one keeps stacked rectangles from merging. A line costs one byte
    // for the step and two for each of its two neighbours, so 1024 lines make about 5120 bytes.
    const LONG a = y % 2;
    for (LONG k = 0; k < 3; k++) rects.push_back(RECTL{a + 10 * k, y, a + 10 * k + 5, y + 1});
  }
  const std::vector<Write> parts = Stream(rects);
  ASSERT_EQ(parts.size(), 3u);
  for (size_t i = 0; i < parts.size(); i++) {
    EXPECT_EQ(parts[i].fEnd, i + 1 == parts.size()) << i;
    EXPECT_LE(parts[i].bytes.size(), TRANSMIT_BUFFER_SIZE) << i;
  }
  const std::vector<RECTL> all = DecodeClip(Body(parts));
  ASSERT_EQ(all.size(), rects.size());
  for (size_t i = 0; i < all.size(); i++) ASSERT_TRUE(all[i] == rects[i]) << i;
}

TEST_F(Clip, BrokenRectangleOrLimitFailsTheStream) {
  struct Case {
    std::vector<RECTL> rects;
    RECTL target;
    ULONG MaxRect;
    const char* trace;
  };
  const Case cases[] = {
      // A rectangle outside the target.
      {{{0, 0, 10, 10}, {500, 500, 510, 510}}, {0, 0, 100, 100}, 0,
       "BUGBUG!!  In CmplxClipDataStream.."},
      // A lone rectangle goes out uncut, but never beyond the screen or empty.
      {{{-5, 0, 10, 10}}, {0, 0, 100, 100}, 0, "BUGBUG!!  In CmplxClipDataStream.."},
      {{{0, 0, 10, 1500}}, {0, 0, 100, 100}, 0, "BUGBUG!!  In CmplxClipDataStream.."},
      {{{20, 0, 10, 10}}, {0, 0, 100, 100}, 0, "BUGBUG!!  In CmplxClipDataStream.."},
      {{{0, 0, 10, 10}, {0, 20, 10, 30}}, {0, 0, 100, 100}, 1,
       "cmplxclip failing because exceeding MaxRect=1 rectangles"},
  };
  for (const Case& c : cases) {
    // Several cases expect the same trace, so one left by an earlier case must not satisfy a later
    // check.
    rig.platform.ClearCapture();
    BOOL f = TRUE;
    const std::vector<Write> w = Stream(c.rects, c.target, &f, c.MaxRect);
    EXPECT_FALSE(f) << c.trace;
    EXPECT_TRUE(w.empty()) << c.trace;
    EXPECT_TRUE(rig.platform.Captured(c.trace)) << c.trace;
  }
}

// A generator whose clip stream fails after its first part went out.
BOOL LongClipThenFail(VXINSTANCE* pvx, VXCOMMAND*) {
  std::vector<BYTE> list(offsetof(ENUMRECTS, arcl) + 501 * sizeof(RECTL));
  auto* pList = reinterpret_cast<ENUMRECTS*>(list.data());
  pList->c = 501;
  RECTL* prcl = reinterpret_cast<RECTL*>(list.data() + offsetof(ENUMRECTS, arcl));
  // The same 500 rectangles as in the long-stream test, all inside the target, so a first part is
  // full and gone before the last rectangle fails.
  for (LONG i = 0; i < 500; i++) prcl[i] = RECTL{i, 2 * i, i + 3, 2 * i + 1};
  prcl[500] = RECTL{1200, 1010, 1210, 1020};  // outside the target
  BYTE* pb = pvx->pTransmit->ptransmit_buffer;
  pb[0] = 0x06;
  const RECTL target{0, 0, 1000, 1005};
  return CmplxClipDataStream(pvx, &target, pList, pb + 1, 1, 0);
}

TEST(ClipWhole, FailingStreamSendsNothingOfItsCommand) {
  Rig rig;
  ASSERT_TRUE(VXGenRegister(&rig.vx, VXCOMMAND_PATBLT, LongClipThenFail, nullptr));
  ASSERT_TRUE(rig.Start());
  rig.Fill(RECTL{0, 0, 100, 100}, 1);
  rig.Drain();
  // Only the replacement reached the client.
  std::vector<BYTE> trick{0xF0, 0, 0, 0, 0};
  EXPECT_EQ(rig.Bytes(), trick);
  ASSERT_EQ(rig.Tricks().size(), 1u);
  EXPECT_TRUE(rig.Tricks()[0] == (RECTL{0, 0, 100, 100}));
}

TEST(RectSize, CodesAndMemory) {
  struct Case {
    ULONG cx, cy;
    ULONG code;
    Bytes bytes;
  };
  // Dimensions are stored less one. Code 3 puts 2 bits of width above 6 of height, so 2x3 is (1 <<
  // 6) + 2 = 0x42. Code 7 has the low bytes of 599 and 99, then a byte with their top nibbles, 2
  // and 0.
  const Case cases[] = {
      {1, 1, 1, {0x00}},
      {1, 256, 1, {0xFF}},
      {200, 1, 2, {0xC7}},
      {4, 64, 3, {0xFF}},
      {2, 3, 3, {0x42}},
      {64, 4, 4, {0xFF}},
      {256, 256, 5, {0xFF, 0xFF}},
      {300, 100, 6, {0x2B, 0xC7}},  // (99 << 9) + 299
      {600, 100, 7, {0x57, 0x63, 0x20}},
      {600, 100, 0, {}},  // the same size again
  };
  Rig rig;
  // Shared by the cases, so their order counts: the last one repeats the size before it and must
  // cost no bytes.
  LASTRECTSIZE last{};
  for (const Case& c : cases) {
    BYTE buf[4] = {};
    BYTE* pb = buf;
    // Five set bits below the code show that it is added without disturbing its neighbours.
    BYTE link = 0x1F;
    const ULONG cb = EncodeRectSize(&rig.vx, &pb, &link, c.cx, c.cy, &last);
    EXPECT_EQ(cb, c.bytes.size()) << c.cx << "x" << c.cy;
    EXPECT_EQ(pb, buf + cb);
    EXPECT_EQ(Bytes(buf, buf + cb), c.bytes) << c.cx << "x" << c.cy;
    EXPECT_EQ(link, 0x1F | (c.code << 5)) << c.cx << "x" << c.cy;
    EXPECT_TRUE(last.valid == 1 && last.width == c.cx && last.height == c.cy);
  }
}

TEST(RectSize, MemoriesResetAndRollBackWithTheCommand) {
  Rig rig;
  // Ties the size memories to the instance, so that resets and aborted commands act on them.
  ASSERT_TRUE(ClipAttach(&rig.vx));
  LASTRECTSIZE* pPat = &rig.blit.Clip.PatBltRectSize;
  BYTE buf[4], link = 0;
  BYTE* pb = buf;
  EncodeRectSize(&rig.vx, &pb, &link, 10, 10, pPat);
  // A failed command leaves the memory as it was; a committed one keeps it.
  VXCmdBegin(&rig.vx);
  // Rewound because the encoder moves pb on and buf holds only four bytes.
  pb = buf;
  EncodeRectSize(&rig.vx, &pb, &link, 20, 20, pPat);
  EncodeRectSize(&rig.vx, &pb, &link, 30, 30, &rig.blit.Clip.ScrToScrRectSize);
  VXCmdAbort(&rig.vx);
  EXPECT_TRUE(pPat->valid && pPat->width == 10);
  // This memory was not set before the command, so rolling back means being invalid again, not
  // holding 30x30.
  EXPECT_FALSE(rig.blit.Clip.ScrToScrRectSize.valid);
  VXCmdBegin(&rig.vx);
  pb = buf;
  EncodeRectSize(&rig.vx, &pb, &link, 20, 20, pPat);
  VXCmdCommit(&rig.vx);
  EXPECT_EQ(pPat->width, 20u);
  VXRunResets(&rig.vx);
  EXPECT_FALSE(pPat->valid);
}

TEST(Encodings, PositionAndPackedPoint) {
  BYTE b[3];
  // (1279 << 10) + 1023 is 0x13FFFF; its top five bits, 0x13, join code 5 shifted up by five to
  // make 0xB3.
  WriteRectPosition(b, 1279, 1023, 5);
  EXPECT_EQ(Bytes(b, b + 3), (Bytes{0xFF, 0xB3, 0xFF}));
  WriteRectPosition(b, 0x41, 0x102, 0);
  EXPECT_EQ(Bytes(b, b + 3), (Bytes{0x05, 0x01, 0x02}));
  // The low bytes of x and y come first, then one byte with their top bits, 4 from 0x4FF and 3
  // from 0x3FE.
  WritePackedPoint(b, 0x4FF, 0x3FE);
  EXPECT_EQ(Bytes(b, b + 3), (Bytes{0xFF, 0xFE, 0x43}));
}

class SetClip : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.Start());
    pCmd = AllocVXCommand(&rig.vx);
    pCmd->CmdID = VXCOMMAND_PATBLT;
    // Taken after the command itself was allocated, so a difference later means a clip list that
    // was not freed.
    blocks = rig.vx.DbgAlloc.OutstandingAllocations;
  }
  void TearDown() override {
    FreeVXCommand(&rig.vx, pCmd);
    EXPECT_TRUE(rig.platform.Assertions().empty());
  }
  Rig rig;
  VXCOMMAND* pCmd = nullptr;
  LONG blocks = 0;
};

TEST_F(SetClip, TrivialRectAndSingleRectangleRegion) {
  EXPECT_EQ(SetClipping(&rig.vx, pCmd, nullptr, CD_RIGHTDOWN), 1);
  EXPECT_EQ(pCmd->cClipRects, 0);
  vx::eng::Clip rect = vx::eng::Clip::Rect(RECTL{-5, 10, 2000, 20});
  // The bounds are kept as given, from -5 to 2000; they are not cut to the screen here.
  EXPECT_EQ(SetClipping(&rig.vx, pCmd, rect.get(), CD_RIGHTDOWN), 1);
  EXPECT_EQ(pCmd->cClipRects, 1);
  EXPECT_TRUE(pCmd->SimpleClipRect == rect.get()->rclBounds);
  const RECTL one[] = {{10, 10, 50, 50}};
  vx::eng::Clip region = vx::eng::Clip::Region(one);
  if (region.get()->iDComplexity == DC_COMPLEX) {
    EXPECT_EQ(SetClipping(&rig.vx, pCmd, region.get(), CD_RIGHTDOWN), 1);
    EXPECT_EQ(pCmd->cClipRects, 1);
    EXPECT_TRUE(pCmd->SimpleClipRect == one[0]);
  }
  EXPECT_EQ(pCmd->pComplexClipRects, nullptr);
  EXPECT_EQ(rig.vx.DbgAlloc.OutstandingAllocations, blocks);
}

TEST_F(SetClip, ListLimit) {
  auto grid = [](ULONG n) {
    std::vector<RECTL> r;
    for (ULONG i = 0; i < n; i++) {
      // Squares of 2x2 on a pitch of 4, 32 to a row, do not touch each other, so they stay n
      // separate rectangles.
      const LONG x = LONG(i % 32) * 4, y = LONG(i / 32) * 4;
      r.push_back(RECTL{x, y, x + 2, y + 2});
    }
    return vx::eng::Clip::Region(r);
  };
  vx::eng::Clip ok = grid(MAX_CLIP_RECTS);
  ASSERT_EQ(ok.rects().size(), MAX_CLIP_RECTS);
  EXPECT_EQ(SetClipping(&rig.vx, pCmd, ok.get(), CD_RIGHTDOWN), 1);
  EXPECT_EQ(pCmd->cClipRects, MAX_CLIP_RECTS);
  ASSERT_NE(pCmd->pComplexClipRects, nullptr);
  EXPECT_EQ(pCmd->pComplexClipRects->c, MAX_CLIP_RECTS);
  CtxFree(&rig.vx, pCmd, pCmd->pComplexClipRects);
  // Cleared after the free so that neither the next call nor TearDown meets a stale pointer.
  pCmd->pComplexClipRects = nullptr;

  vx::eng::Clip tooMany = grid(MAX_CLIP_RECTS + 1);
  // A refusal leaves the command with no clip and no list, and the block count is back where it
  // started.
  EXPECT_EQ(SetClipping(&rig.vx, pCmd, tooMany.get(), CD_RIGHTDOWN), -1);
  EXPECT_EQ(pCmd->cClipRects, 0);
  EXPECT_EQ(pCmd->pComplexClipRects, nullptr);
  EXPECT_EQ(rig.vx.DbgAlloc.OutstandingAllocations, blocks);
  EXPECT_TRUE(rig.platform.Captured("SetClipping - too many clipping rectangles - (1024)"));
}

TEST_F(SetClip, IntersectAtGenerationTime) {
  VXINSTANCE* pvx = &rig.vx;
  pCmd->AffectsRect = RECTL{0, 0, 100, 100};
  auto setList = [&](std::vector<RECTL> rects) {
    // A block of fixed size is taken whatever the count; the count goes into both the list and the
    // command, and the two must still agree after clipping.
    auto* pList = static_cast<ENUMRECTS*>(CtxAlloc(pvx, pCmd, VX_CLIPLIST_BYTES));
    pList->c = static_cast<ULONG>(rects.size());
    std::memcpy(&pList->arcl[0], rects.data(), rects.size() * sizeof(RECTL));
    pCmd->pComplexClipRects = pList;
    pCmd->cClipRects = static_cast<USHORT>(rects.size());
  };
  // Rectangles that vanish are removed, the rest keep their order.
  setList({{0, 0, 10, 10}, {200, 0, 210, 10}, {90, 90, 150, 150}, {20, 0, 30, 10}});
  // The third rectangle is cut at the edge of AffectsRect to (90,90)-(100,100); the second lies
  // wholly outside and goes.
  EXPECT_TRUE(IntersectClipping(pvx, pCmd));
  ASSERT_EQ(pCmd->cClipRects, 3);
  EXPECT_EQ(pCmd->pComplexClipRects->c, 3u);
  const RECTL* prcl = &pCmd->pComplexClipRects->arcl[0];
  EXPECT_TRUE(prcl[0] == (RECTL{0, 0, 10, 10}));
  EXPECT_TRUE(prcl[1] == (RECTL{90, 90, 100, 100}));
  EXPECT_TRUE(prcl[2] == (RECTL{20, 0, 30, 10}));
  CtxFree(pvx, pCmd, pCmd->pComplexClipRects);

  // Two, one outside: a simple clip, list freed.
  setList({{200, 0, 210, 10}, {50, 50, 60, 60}});
  EXPECT_TRUE(IntersectClipping(pvx, pCmd));
  EXPECT_EQ(pCmd->cClipRects, 1);
  EXPECT_TRUE(pCmd->SimpleClipRect == (RECTL{50, 50, 60, 60}));
  EXPECT_EQ(pCmd->pComplexClipRects, nullptr);

  // Both outside: nothing to draw.
  setList({{200, 0, 210, 10}, {0, 200, 10, 210}});
  EXPECT_FALSE(IntersectClipping(pvx, pCmd));
  EXPECT_EQ(pCmd->cClipRects, 0);

  // A simple clip outside; a not-visible command is left alone.
  pCmd->cClipRects = 1;
  // Right edges are exclusive: a clip starting at 100 has no pixel in common with an area from 0
  // to 100.
  pCmd->SimpleClipRect = RECTL{100, 0, 110, 10};
  EXPECT_FALSE(IntersectClipping(pvx, pCmd));
  EXPECT_EQ(pCmd->cClipRects, 0);
  pCmd->Flags = VXG_NOTVISIBLE;
  // Set again because the call above reset the count to 0.
  pCmd->cClipRects = 1;
  pCmd->SimpleClipRect = RECTL{100, 0, 110, 10};
  EXPECT_TRUE(IntersectClipping(pvx, pCmd));
  EXPECT_TRUE(pCmd->SimpleClipRect == (RECTL{100, 0, 110, 10}));
}

}  // namespace
