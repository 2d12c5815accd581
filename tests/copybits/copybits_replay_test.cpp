// DrvBitBlt and DrvCopyBits end to end: the engine renders the shadow screen,
// the driver sends SCRTOSCR, PATBLT, BITBLT or shadow-buffer packets, the
// reference client replays them on its own screen; every client screen must
// match the shadow screen. Each case runs in both colour modes, with queue
// and toss on and off.
#include "../replay_util.h"

#include <vxblit/copybits.h>
#include <vxblit/paint.h>
#include <vxcache/cache.h>
#include <vxclient/protocol.h>
#include <vxreplay/replay.h>
#include <vxgen/vxgen.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vx::client {

using vx::replay::Replay;
using vx::replay::ReplayOptions;
namespace {

using vx::test::TestName;

using vx::test::kFlagsKey;

using vx::test::Mode;

// A generator that holds the generator thread until released, so that a
// test can keep a shadow-buffer command pending.
struct Holder {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  bool release = false;
};
Holder* g_holder = nullptr;

BOOL HoldingGenerator(VXINSTANCE*, VXCOMMAND*) {
  std::unique_lock<std::mutex> l(g_holder->m);
  g_holder->held = true;
  g_holder->cv.notify_all();
  g_holder->cv.wait(l, [] { return g_holder->release; });
  return TRUE;
}

class CopyReplay : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override { Start({}); }

  // A new session whose registry holds the given tuning values at start-up.
  void Start(const std::vector<std::pair<const char*, DWORD>>& values) {
    ReplayOptions o;
    o.name = TestName();
    o.recordStreams = true;
    r_.reset();
    r_ = std::make_unique<Replay>(o);
    ASSERT_TRUE(r_->ok());
    vx::test::SetToss(r_->platform(), GetParam().toss);
    for (const auto& [name, value] : values) r_->platform().SetDword(kFlagsKey, name, value);
    ASSERT_EQ(r_->Connect(PrefsFor(is256(), {640, 480})), 0);
    ASSERT_TRUE(r_->Enable());
  }

  bool is256() const { return GetParam().is256; }
  Replay& r() { return *r_; }
  SURFOBJ* screen() { return r_->surface(); }
  ULONG Colour(ULONG i) const { return is256() ? (i * 37 + 11) % 256 : i % 16; }
  ULONG Format() const { return is256() ? BMF_8BPP : BMF_4BPP; }

  BOOL Fill(const RECTL& rc, ULONG colour, ULONG rop2 = R2_COPYPEN) {
    eng::Clip clip = eng::Clip::Rect(rc);
    eng::Brush brush = eng::Brush::Solid(colour);
    POINTL org{0, 0};
    return r_->device().Paint(screen(), clip.get(), brush.get(), &org, rop2 | (rop2 << 8));
  }
  BOOL CopyScreen(RECTL dst, POINTL src, CLIPOBJ* pco = nullptr) {
    return r_->device().CopyBits(screen(), screen(), pco, nullptr, &dst, &src);
  }
  BOOL CopyBitmap(const eng::Bitmap& bm, RECTL dst, POINTL src = {0, 0}, CLIPOBJ* pco = nullptr) {
    return r_->device().CopyBits(screen(), bm.so(), pco, nullptr, &dst, &src);
  }

  // Text-like content: bands of colour with short "glyph" strokes.
  void DrawTextArea(const RECTL& area) {
    ASSERT_TRUE(Fill(area, Colour(15)));
    std::mt19937 rng(7);
    for (LONG y = area.top + 2; y + 12 < area.bottom; y += 16) {
      for (LONG x = area.left + 4; x + 6 < area.right; x += 9 + LONG(rng() % 6)) {
        ASSERT_TRUE(Fill({x, y, x + 2 + LONG(rng() % 5), y + 4 + LONG(rng() % 8)},
                         Colour(rng() % 8)));
      }
    }
  }

  // A source bitmap of the session's format with a text-like pattern.
  eng::Bitmap Strip(LONG cx, LONG cy, ULONG seed) {
    eng::Bitmap bm = eng::Bitmap::Create(cx, cy, Format());
    const ULONG mask = is256() ? 0xFF : 0x0F;
    for (LONG y = 0; y < cy; y++)
      for (LONG x = 0; x < cx; x++) bm.set(x, y, ((x / 5 + y / 3 + seed) * 11) & mask);
    return bm;
  }

  void ExpectMatch() {
    std::string report;
    EXPECT_TRUE(r_->Compare(&report)) << report;
  }

  uint64_t Since(BYTE code) {
    r_->Drain();
    return r_->BytesSinceMark(0, code);
  }

  // The commands the client has received so far, each with its bytes.
  struct Command {
    BYTE code;
    std::vector<BYTE> bytes;
  };
  size_t StreamMark() {
    r_->Drain();
    return r_->Stream(0).size();
  }
  std::vector<Command> CommandsSince(size_t mark) {
    r_->Drain();
    const std::vector<BYTE> stream = r_->Stream(0);
    std::vector<Command> out;
    Decoder d;
    d.SetObserver([&](const DecodedCommand& c) {
      if (c.offset < mark) return;
      const auto* p = stream.data() + c.offset;
      out.push_back({c.code, std::vector<BYTE>(p, p + c.length)});
    });
    EXPECT_TRUE(d.Feed(stream));
    return out;
  }
  // The clip stream's first rectangle in a SCRTOSCR packet: its top-left.
  static POINTL FirstClipRect(const Command& c) {
    const size_t at = (c.bytes[3] & 0x08) != 0 ? 7 : 8;  // after a ROP byte (no brush)
    const ULONG v = (ULONG{c.bytes[at]} << 8) | (ULONG{c.bytes[at + 1] & 0x1Fu} << 16) |
                    c.bytes[at + 2];
    return POINTL{LONG(v >> 10), LONG(v & 0x3FF)};
  }
  // A BITBLT packet without clip (also the shadow-buffer fallback): the
  // destination's left edge, and its ROP byte (0xCC when none is sent).
  static LONG BitBltLeft(const Command& c) {
    return LONG(c.bytes[1] | ((c.bytes[3] & 0x70u) << 4));
  }
  BYTE BitBltRop(const Command& c) const {
    if ((c.bytes[3] & 0x04) == 0) return 0xCC;
    return c.bytes[4 + ((c.bytes[3] & 0x08) != 0 ? (is256() ? 2 : 1) : 0)];
  }

  std::unique_ptr<Replay> r_;
};

TEST_P(CopyReplay, ScrollCostsAFewBytes) {
  DrawTextArea({0, 0, 640, 480});
  r().Drain();
  r().MarkCounts();
  // Up by 16, then down by 16: each an unclipped SCRTOSCR of 640 x 464.
  ASSERT_TRUE(CopyScreen({0, 0, 640, 464}, {0, 16}));
  EXPECT_EQ(Since(cmd::kScrToScr), 10u);  // code, source point, position, 3 size bytes
  ASSERT_TRUE(CopyScreen({0, 16, 640, 480}, {0, 0}));
  EXPECT_EQ(Since(cmd::kScrToScr), 17u);  // the same size again: 7 bytes
  EXPECT_EQ(r().TotalBytesSinceMark(0), 17u);
  ExpectMatch();
}

// A scroll clipped to one rectangle: the clip flag, the destination's corner
// and the clip as the one full rectangle of the stream, ending it. DrvBitBlt's
// source copy from the screen sends the same packet.
TEST_P(CopyReplay, ScrollWithARectangleClip) {
  DrawTextArea({0, 0, 640, 480});
  const eng::Clip clip = eng::Clip::Rect({100, 40, 600, 300});  // cuts off the left part
  for (const bool viaBitBlt : {false, true}) {
    SCOPED_TRACE(viaBitBlt);
    const size_t mark = StreamMark();
    RECTL dst{20, 40, 620, 424};
    POINTL src{20, 56};
    ASSERT_TRUE(viaBitBlt ? r().device().BitBlt(screen(), screen(), nullptr, clip.get(), nullptr,
                                                &dst, &src, nullptr, nullptr, nullptr, 0xCCCC)
                          : CopyScreen(dst, src, clip.get()));
    const std::vector<Command> c = CommandsSince(mark);
    ASSERT_EQ(c.size(), 1u);
    const ULONG v = (100u << 10) | 40u;
    const std::vector<BYTE> want{0x04, 20, 56, 0x88,  // source point, clip and SRCCOPY flags
                                 20,   40, 0x00,      // the destination's corner
                                 BYTE(v >> 8), BYTE(((v >> 16) & 0x1F) | (7 << 5)), BYTE(v),
                                 0xF3, 0x03, 0x11};  // 500 x 260, end code 7
    EXPECT_EQ(c[0].bytes, want);
  }
  ExpectMatch();
}

// A clip of several rectangles is enumerated away from the source, so that
// a client copying rectangle by rectangle never reads what it has already
// overwritten: the first rectangle sent tells the order.
TEST_P(CopyReplay, ScreenCopyClipRunsAwayFromTheSource) {
  DrawTextArea({0, 0, 640, 480});
  const std::vector<RECTL> grid{{100, 100, 150, 150}, {200, 100, 250, 150}, {100, 200, 150, 250},
                                {200, 200, 250, 250}};
  const eng::Clip clip = eng::Clip::Region(grid);
  struct Case {
    POINTL move;   // destination minus source
    POINTL first;  // top-left of the first clip rectangle sent
  };
  const Case cases[] = {
      {{0, 8}, {100, 200}},   // source above: bottom-up
      {{8, 8}, {200, 200}},   // above and to the left: bottom-up, right to left
      {{8, -8}, {200, 100}},  // to the left: right to left
      {{-8, -8}, {100, 100}}, // below and to the right: the natural order
  };
  const RECTL dst{90, 90, 260, 260};
  for (const Case& k : cases) {
    for (const ROP4 rop4 : {ROP4{0}, ROP4{0x6666}}) {
      SCOPED_TRACE(testing::Message() << k.move.x << "," << k.move.y << " rop4 " << rop4);
      const size_t mark = StreamMark();
      RECTL d = dst;
      POINTL src{dst.left - k.move.x, dst.top - k.move.y};
      ASSERT_TRUE(rop4 == 0 ? CopyScreen(d, src, clip.get())
                            : r().device().BitBlt(screen(), screen(), nullptr, clip.get(), nullptr,
                                                  &d, &src, nullptr, nullptr, nullptr, rop4));
      const std::vector<Command> c = CommandsSince(mark);
      ASSERT_EQ(c.size(), 1u);
      ASSERT_EQ(c[0].code, cmd::kScrToScr);
      EXPECT_EQ(c[0].bytes[3] & 0x80, 0x80);  // a clip follows
      const POINTL first = FirstClipRect(c[0]);
      EXPECT_EQ(first.x, k.first.x);
      EXPECT_EQ(first.y, k.first.y);
    }
  }
  ExpectMatch();
}

// ROPs without a source become PATBLT packets for the target: the ROP byte,
// the brush only when the ROP uses the pattern, then the target's position.
TEST_P(CopyReplay, RopsWithoutASourceArePatternFills) {
  DrawTextArea({0, 0, 640, 480});
  eng::Brush solid = eng::Brush::Solid(Colour(9));
  struct Case {
    ROP4 rop4;
    bool brush;  // the brush sub-stream follows the ROP byte
  };
  const Case cases[] = {{0xF0F0, true}, {0x5555, false}, {0x5A5A, true}};
  LONG width = 37;  // 37 x 23 and wider: sizes no fill has had (two size bytes)
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rop4);
    const size_t mark = StreamMark();
    RECTL dst{130, 70, 130 + width++, 93};
    POINTL org{0, 0};
    ASSERT_TRUE(r().device().BitBlt(screen(), nullptr, nullptr, nullptr, nullptr, &dst, nullptr,
                                    nullptr, solid.get(), &org, k.rop4));
    const std::vector<Command> c = CommandsSince(mark);
    ASSERT_EQ(c.size(), 1u);
    const std::vector<BYTE>& b = c[0].bytes;
    ASSERT_EQ(c[0].code, 0x03);
    EXPECT_EQ(b[1], k.rop4 & 0xFF);
    if (!k.brush) {
      EXPECT_EQ(b.size(), 2u + 3 + 2);
    }
    ASSERT_GE(b.size(), 7u);
    const size_t at = b.size() - 5;  // the position before the two size bytes
    const ULONG v = (ULONG{b[at]} << 8) | (ULONG{b[at + 1] & 0x1Fu} << 16) | b[at + 2];
    EXPECT_EQ(LONG(v >> 10), dst.left);
    EXPECT_EQ(LONG(v & 0x3FF), dst.top);
    EXPECT_EQ(b[at + 3], dst.right - dst.left - 1);
    EXPECT_EQ(b[at + 4], 22);
  }
  ExpectMatch();
}

// Calls that the clip leaves nothing of change nothing and send nothing.
TEST_P(CopyReplay, ClippedOutCallsSendNothing) {
  DrawTextArea({0, 0, 640, 480});
  eng::Bitmap bm = Strip(64, 32, 2);
  eng::Brush brush = eng::Brush::Solid(Colour(3));
  const eng::Clip clip = eng::Clip::Rect({400, 300, 500, 400});
  r().Drain();
  r().MarkCounts();
  RECTL dst{10, 10, 74, 42};
  POINTL src{100, 100}, org{0, 0}, zero{0, 0};
  EXPECT_TRUE(CopyScreen(dst, src, clip.get()));
  EXPECT_TRUE(CopyBitmap(bm, dst, zero, clip.get()));
  EXPECT_TRUE(r().device().BitBlt(screen(), screen(), nullptr, clip.get(), nullptr, &dst, &src,
                                  nullptr, brush.get(), &org, 0x6666));
  EXPECT_TRUE(r().device().BitBlt(screen(), bm.so(), nullptr, clip.get(), nullptr, &dst, &zero,
                                  nullptr, brush.get(), &org, 0xCCCC));
  EXPECT_TRUE(r().device().BitBlt(screen(), nullptr, nullptr, clip.get(), nullptr, &dst, nullptr,
                                  nullptr, brush.get(), &org, 0xF0F0));
  r().Drain();
  EXPECT_EQ(r().TotalBytesSinceMark(0), 0u);
  ExpectMatch();
}

TEST_P(CopyReplay, ScrollsUnderClipsInEveryDirection) {
  DrawTextArea({0, 0, 640, 480});
  // The text area, partly covered by two windows.
  const std::vector<RECTL> visible{{40, 40, 600, 120}, {40, 120, 300, 300}, {420, 120, 600, 300},
                                   {40, 300, 600, 440}};
  const eng::Clip region = eng::Clip::Region(visible);
  const eng::Clip rect = eng::Clip::Rect({60, 60, 500, 400});
  const POINTL moves[] = {{0, -16}, {0, 16}, {0, -3}, {0, 40}, {-8, 0},  {8, 0},
                          {-5, -7}, {5, 7},  {-5, 7}, {5, -7}, {-1, -1}, {30, 1}};
  r().Drain();
  r().MarkCounts();
  for (const POINTL& m : moves) {
    // Destination inside the area; the source the same rectangle moved back.
    const RECTL dst{40, 40, 600, 440};
    ASSERT_TRUE(CopyScreen(dst, {dst.left - m.x, dst.top - m.y}, region.get()));
    ASSERT_TRUE(CopyScreen(dst, {dst.left - m.x, dst.top - m.y}, rect.get()));
    ASSERT_TRUE(Fill({100, 200, 140, 216}, Colour(m.x & 7)));  // new text in the gap
  }
  // Scrolls never fall back to pixels.
  EXPECT_EQ(Since(cmd::kBitBltNoClip), 0u);
  EXPECT_GT(Since(cmd::kScrToScr), 0u);
  ExpectMatch();
}

TEST_P(CopyReplay, WindowMovedOverOthers) {
  DrawTextArea({0, 0, 640, 480});
  const RECTL topWindow{300, 150, 460, 330};  // stays on top
  ASSERT_TRUE(Fill(topWindow, Colour(4)));
  RECTL win{20, 20, 180, 140};
  ASSERT_TRUE(Fill(win, Colour(2)));
  ASSERT_TRUE(Fill({30, 30, 170, 50}, Colour(9)));
  for (int step = 0; step < 12; step++) {
    const RECTL to{win.left + 23, win.top + 17, win.right + 23, win.bottom + 17};
    // Visible part of the moved window: all of it but what the top window hides.
    std::vector<RECTL> parts;
    const RECTL c = topWindow;
    const RECTL p = to;
    if (c.right <= p.left || c.left >= p.right || c.bottom <= p.top || c.top >= p.bottom) {
      parts.push_back(p);
    } else {
      if (c.top > p.top) parts.push_back({p.left, p.top, p.right, c.top});
      if (c.bottom < p.bottom) parts.push_back({p.left, c.bottom, p.right, p.bottom});
      const LONG t = std::max(p.top, c.top), b = std::min(p.bottom, c.bottom);
      if (c.left > p.left) parts.push_back({p.left, t, c.left, b});
      if (c.right < p.right) parts.push_back({c.right, t, p.right, b});
    }
    const eng::Clip clip = parts.size() == 1 ? eng::Clip::Rect(parts[0]) : eng::Clip::Region(parts);
    ASSERT_TRUE(CopyScreen(to, {win.left, win.top}, parts.empty() ? nullptr : clip.get()));
    // The uncovered strips get the background again.
    ASSERT_TRUE(Fill({win.left, win.top, win.right, to.top}, Colour(15)));
    ASSERT_TRUE(Fill({win.left, win.top, to.left, win.bottom}, Colour(15)));
    win = to;
  }
  ExpectMatch();
}

TEST_P(CopyReplay, EveryRop3WithAScreenSource) {
  DrawTextArea({0, 0, 640, 480});
  eng::Brush solid = eng::Brush::Solid(Colour(5));
  eng::Brush hatch = eng::Brush::Hatch(HS_DIAGCROSS, Colour(3), Colour(12));
  const eng::Clip clip = eng::Clip::Region(std::vector<RECTL>{{0, 0, 640, 200}, {0, 260, 320, 480}});
  for (ULONG rop = 0; rop < 256; rop++) {
    if (!IsSourceROP(rop)) continue;
    const LONG x = LONG(rop % 16) * 40, y = LONG(rop / 16) * 30;
    RECTL dst{x, y, x + 24, y + 20};
    POINTL src{(x + 300) % 600, (y + 130) % 450};
    POINTL org{LONG(rop & 7), LONG(rop >> 5)};
    CLIPOBJ* pco = (rop % 3 == 0) ? clip.get() : nullptr;
    BRUSHOBJ* pbo = (rop & 1) ? hatch.get() : solid.get();
    ASSERT_TRUE(r().device().BitBlt(screen(), screen(), nullptr, pco, nullptr, &dst, &src, nullptr,
                                    pbo, &org, rop | (rop << 8)))
        << rop;
  }
  ExpectMatch();
}

TEST_P(CopyReplay, MaskedIconCopies) {
  DrawTextArea({0, 0, 640, 480});
  eng::Bitmap icon = Strip(32, 32, 3);
  eng::Bitmap zeros = eng::Bitmap::Create(32, 32, BMF_1BPP);
  eng::Bitmap ones = eng::Bitmap::Create(32, 32, BMF_1BPP);
  ones.fill(1);
  eng::Bitmap mixed = eng::Bitmap::Create(48, 40, BMF_1BPP);
  for (LONG y = 0; y < 40; y++)
    for (LONG x = 0; x < 48; x++) mixed.set(x, y, ((x - 24) * (x - 24) + (y - 20) * (y - 20)) > 200);
  auto masked = [&](const eng::Bitmap& mask, RECTL dst, POINTL ptlMask, CLIPOBJ* pco = nullptr,
                    ULONG rop4 = 0xCCAA) {
    POINTL src{0, 0};
    return r().device().BitBlt(screen(), icon.so(), mask.so(), pco, nullptr, &dst, &src, &ptlMask,
                               nullptr, nullptr, rop4);
  };
  r().Drain();
  r().MarkCounts();
  // A mask that keeps the destination everywhere under the blit changes
  // nothing and sends nothing: ones for 0xCCAA, zeros for the icon form
  // 0xAACC. The opposite mask is a plain copy.
  ASSERT_TRUE(masked(ones, {100, 100, 132, 132}, {0, 0}));
  ASSERT_TRUE(masked(zeros, {100, 100, 132, 132}, {0, 0}, nullptr, 0xAACC));
  EXPECT_EQ(r().TotalBytesSinceMark(0), 0u);
  for (const auto& [mask, rop4] : {std::pair{&zeros, 0xCCAAu}, std::pair{&ones, 0xAACCu}}) {
    const size_t plainMark = StreamMark();
    ASSERT_TRUE(masked(*mask, {150, 100, 182, 132}, {0, 0}, nullptr, rop4));
    const std::vector<Command> plain = CommandsSince(plainMark);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].code, cmd::kBitBltNoClip);
    EXPECT_EQ(BitBltRop(plain[0]), 0xCC);
  }
  // A mixed mask is decomposed into two source blits: the target ANDed with
  // the mask, then ORed with the masked source; not sent as pixels.
  eng::Bitmap ring = eng::Bitmap::Create(32, 32, BMF_1BPP);  // whole sources: no sub-rectangle
  for (LONG y = 0; y < 32; y++)
    for (LONG x = 0; x < 32; x++) ring.set(x, y, ((x - 16) * (x - 16) + (y - 16) * (y - 16)) > 100);
  const size_t mark = StreamMark();
  ASSERT_TRUE(masked(ring, {200, 100, 232, 132}, {0, 0}));
  const std::vector<Command> parts = CommandsSince(mark);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].code, cmd::kBitBltNoClip);
  EXPECT_EQ(parts[1].code, cmd::kBitBltNoClip);
  EXPECT_EQ(BitBltRop(parts[0]), 0x88);
  EXPECT_EQ(BitBltRop(parts[1]), 0xEE);
  // The mask point apart from the source point, and clipped.
  ASSERT_TRUE(masked(mixed, {200, 100, 232, 132}, {0, 0}));
  ASSERT_TRUE(masked(mixed, {250, 100, 282, 132}, {9, 5}));
  const eng::Clip clip = eng::Clip::Rect({300, 110, 320, 150});
  ASSERT_TRUE(masked(mixed, {300, 100, 332, 132}, {16, 8}, clip.get()));
  ASSERT_TRUE(masked(mixed, {350, 100, 382, 132}, {9, 5}, nullptr, 0xAACC));
  ASSERT_TRUE(masked(mixed, {300, 140, 332, 172}, {16, 8}, clip.get(), 0xAACC));
  ExpectMatch();
  EXPECT_EQ(Since(cmd::kScrToScr), 0u);
}

// An icon drawn through its mask where the mask is 1 (ROP4 0xAACC), taken
// from a strip of icons as desktops keep them: drawn again, both of its
// source blits name what the client holds.
TEST_P(CopyReplay, RepeatedMaskedIconCostsCacheReferences) {
  DrawTextArea({0, 0, 640, 480});
  eng::Bitmap icons = Strip(128, 32, 4);
  eng::Bitmap masks = eng::Bitmap::Create(128, 32, BMF_1BPP);
  for (LONG y = 0; y < 32; y++)
    for (LONG x = 0; x < 128; x++) {
      const LONG dx = x % 32 - 16, dy = y - 16;
      masks.set(x, y, dx * dx + dy * dy < 150 + x);
    }
  auto draw = [&](LONG x, LONG y, ULONG rop4) {
    RECTL dst{x, y, x + 32, y + 32};
    POINTL src{32, 0}, ptlMask{32, 0};
    return r().device().BitBlt(screen(), icons.so(), masks.so(), nullptr, nullptr, &dst, &src,
                               &ptlMask, nullptr, nullptr, rop4);
  };
  ASSERT_TRUE(draw(0, 0, 0xAACC));
  r().Drain();
  r().MarkCounts();
  for (LONG i = 0; i < 50; i++) ASSERT_TRUE(draw(40 + (i % 10) * 56, 40 + (i / 10) * 80, 0xAACC));
  EXPECT_LE(r().TotalBytesSinceMark(0), 50u * 20u);
  // The other form (source where the mask is 0) likewise.
  ASSERT_TRUE(draw(0, 400, 0xCCAA));
  r().Drain();
  r().MarkCounts();
  for (LONG i = 0; i < 10; i++) ASSERT_TRUE(draw(40 + i * 56, 420, 0xCCAA));
  EXPECT_LE(r().TotalBytesSinceMark(0), 10u * 20u);
  ExpectMatch();
}

TEST_P(CopyReplay, Rop4sThatAreNotExpressible) {
  DrawTextArea({0, 0, 640, 480});
  eng::Bitmap mask = eng::Bitmap::Create(32, 32, BMF_1BPP);
  for (LONG y = 0; y < 32; y++)
    for (LONG x = 0; x < 32; x++) mask.set(x, y, (x ^ y) & 1);
  r().Drain();
  r().MarkCounts();
  POINTL ptlMask{0, 0};
  RECTL dst2{100, 40, 132, 72};
  POINTL scr{300, 300};
  ASSERT_TRUE(r().device().BitBlt(screen(), screen(), mask.so(), nullptr, nullptr, &dst2, &scr,
                                  &ptlMask, nullptr, nullptr, 0x66CC));
  // Both travel as shadow-screen pixels, never as a described blit.
  EXPECT_GT(Since(cmd::kBitBltNoClip), 0u);
  EXPECT_EQ(Since(cmd::kScrToScr), 0u);
  EXPECT_EQ(Since(cmd::kBitBltSimpleClip), 0u);
  ExpectMatch();
}

TEST_P(CopyReplay, ScrollCompareNarrowsRedrawnStrips) {
  ASSERT_TRUE(Fill({0, 0, 640, 480}, Colour(15)));
  eng::Bitmap strip = Strip(600, 20, 1);
  const RECTL at{20, 100, 620, 120};
  ASSERT_TRUE(CopyBitmap(strip, at));
  ExpectMatch();
  r().MarkCounts();
  const uint64_t whole = r().Bytes(0, cmd::kBitBltNoClip);

  // One word changed: only a small rectangle around it travels, from the
  // changed row down to the strip's bottom: (100, 5)-(104, 20) of the strip.
  for (LONG x = 100; x < 104; x++) strip.set(x, 5, strip.get(x, 5) ^ 3);
  const size_t mark = StreamMark();
  ASSERT_TRUE(CopyBitmap(strip, at));
  const std::vector<Command> sent = CommandsSince(mark);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(BitBltLeft(sent[0]), at.left + 100);
  EXPECT_EQ(sent[0].bytes[2] | ((sent[0].bytes[3] & 0x03) << 8), at.top + 5);
  const uint64_t narrowed = Since(cmd::kBitBltNoClip);
  EXPECT_GT(narrowed, 0u);
  EXPECT_LT(narrowed * 4, whole);
  ExpectMatch();

  // The same strip again: the screen already shows it, nothing is sent.
  r().MarkCounts();
  ASSERT_TRUE(CopyBitmap(strip, at));
  EXPECT_EQ(r().TotalBytesSinceMark(0), 0u);
  ExpectMatch();

  // A change across most of the width goes out as a normal bitmap copy.
  for (LONG x = 0; x < 600; x += 7) strip.set(x, 10, strip.get(x, 10) ^ 1);
  ASSERT_TRUE(CopyBitmap(strip, at));
  ExpectMatch();
}

TEST_P(CopyReplay, CopiesOffTheScreenQueueNothing) {
  DrawTextArea({0, 0, 640, 480});
  r().Drain();
  r().MarkCounts();
  eng::Bitmap bm = eng::Bitmap::Create(100, 50, Format());
  RECTL dst{0, 0, 100, 50};
  POINTL src{200, 100};
  ASSERT_TRUE(r().device().CopyBits(bm.so(), screen(), nullptr, nullptr, &dst, &src));
  EXPECT_EQ(r().TotalBytesSinceMark(0), 0u);
  // What came off the screen goes back to another place intact.
  ASSERT_TRUE(CopyBitmap(bm, {400, 300, 500, 350}));
  ExpectMatch();
}

// A window dragged out of an area that a pending shadow-buffer command is
// about to send: the destination lies outside that command, so the copy must
// reach the client as its own command, whichever entry point moves it.
TEST_P(CopyReplay, WindowDraggedOutOfAPendingShadowArea) {
  if (!GetParam().toss) GTEST_SKIP() << "without the queue nothing stays pending";
  const ROP4 kViaCopyBits = 0;
  for (const ROP4 rop4 : {kViaCopyBits, ROP4{0xCCCC}, ROP4{0x3333}}) {
    SCOPED_TRACE(rop4);
    Start({});
    DrawTextArea({0, 0, 640, 480});
    r().Drain();
    Holder holder;
    g_holder = &holder;
    VXINSTANCE* pvx = r().instance();
    ASSERT_TRUE(VXGenRegister(pvx, VXCOMMAND_STROKEPATH, HoldingGenerator, nullptr));
    VXCOMMAND* pHold = AllocVXCommand(pvx);
    pHold->CmdID = VXCOMMAND_STROKEPATH;
    pHold->Flags = VXG_NOTVISIBLE;
    pHold->AffectsRect = RECTL{0, 0, 1, 1};
    SubmitVXCommand(pvx, pHold);
    {
      std::unique_lock<std::mutex> l(holder.m);
      holder.cv.wait(l, [&] { return holder.held; });
    }
    // An area the protocol cannot describe (a true ROP4) is queued as a
    // shadow-buffer command and stays pending behind the held command.
    eng::Bitmap mask = eng::Bitmap::Create(200, 200, BMF_1BPP);
    mask.fill(1);
    RECTL area{20, 20, 220, 220};
    POINTL src{300, 250}, ptlMask{0, 0};
    ASSERT_TRUE(r().device().BitBlt(screen(), screen(), mask.so(), nullptr, nullptr, &area, &src,
                                    &ptlMask, nullptr, nullptr, 0xAACC));
    // Release the generator once the copy waits for the pending command to
    // go out (or has returned without waiting, which the match then catches).
    std::atomic<bool> copied{false};
    std::thread releaser([&] {
      while (!copied.load() && EventWaiters(pvx->pGen->VXCNoOutstandingCommandsEvent) == 0) {
        std::this_thread::yield();
      }
      std::lock_guard<std::mutex> g(holder.m);
      holder.release = true;
      holder.cv.notify_all();
    });
    // The window inside the area is dragged out of it.
    RECTL to{400, 250, 520, 350};
    POINTL from{40, 40};
    const BOOL ok =
        rop4 == kViaCopyBits
            ? CopyScreen(to, from)
            : r().device().BitBlt(screen(), screen(), nullptr, nullptr, nullptr, &to, &from,
                                  nullptr, nullptr, nullptr, rop4);
    copied = true;
    releaser.join();
    ASSERT_TRUE(ok);
    ExpectMatch();
    g_holder = nullptr;
  }
}

// With the dialog repaint fix, parts of a wide strip are copied again and
// again, changed and unchanged, through rectangle and region clips.
TEST_P(CopyReplay, DialogRepaintFunnel) {
  Start({{"FoxProSlowDialogPaintingFix", 1}});
  ASSERT_EQ(r().instance()->pCache->FoxProSlowDialogPaintingFix, 1u);
  DrawTextArea({0, 0, 640, 480});
  eng::Bitmap strip = Strip(480, 24, 4);
  std::mt19937 rng(11);
  for (int i = 0; i < 60; i++) {
    const LONG x = LONG(rng() % 100) * 2, y = LONG(rng() % 400);
    const LONG w = 16 + LONG(rng() % 300), h = 1 + LONG(rng() % 24);
    RECTL dst{x, y, x + w, y + h};
    const eng::Clip rect = eng::Clip::Rect({x + 2, y, x + w - 2, y + h});
    const eng::Clip region =
        eng::Clip::Region(std::vector<RECTL>{{x, y, x + w / 2, y + h}, {x + w / 2 + 4, y, x + w, y + h}});
    CLIPOBJ* pco = (i % 3 == 0) ? rect.get() : (i % 3 == 1) ? nullptr : region.get();
    if (rng() % 2) strip.set(LONG(rng() % 480), LONG(rng() % 24), rng() & 0x0F);
    ASSERT_TRUE(CopyBitmap(strip, dst, {LONG(rng() % 100) * 2, 0}, pco));
  }
  ExpectMatch();
}

// Bitmaps that must not be cached, and clips that show only a sliver of a
// bitmap: MSOffice97AssistantFix decides whether they are described as
// BITBLT commands or sent from the shadow screen for the whole target.
TEST_P(CopyReplay, CopiesThatMustNotBeCached) {
  enum Clip { kRect, kComplex, kSliver };
  struct Case {
    const char* name;
    DWORD office97;     // MSOffice97AssistantFix
    DWORD foxPro;       // FoxProSlowDialogPaintingFix: measures the clip's coverage
    bool dontCache;     // the bitmap carries BMF_DONTCACHE
    Clip clip;
    BYTE code;          // the one kind of packet sent
    LONG left;          // for shadow-screen pixels: the left edge sent
  };
  const RECTL dst{100, 100, 300, 200};  // the whole 200 x 100 bitmap
  const Case cases[] = {
      {"RectFromShadow", 0, 0, true, kRect, cmd::kBitBltNoClip, dst.left},
      {"RectDescribed", 1, 0, true, kRect, cmd::kBitBltSimpleClip, 0},
      {"ComplexFromShadow", 0, 0, true, kComplex, cmd::kBitBltNoClip, dst.left},
      // Described, but the producer takes no such bitmap through a region:
      // only the clip's bounds go from the shadow screen.
      {"ComplexDeclined", 1, 0, true, kComplex, cmd::kBitBltNoClip, 120},
      {"SliverFromShadow", 1, 1, false, kSliver, cmd::kBitBltNoClip, dst.left},
      {"WideRegionDescribed", 1, 1, false, kComplex, cmd::kBitBltComplexClip, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Start({{"MSOffice97AssistantFix", k.office97}, {"FoxProSlowDialogPaintingFix", k.foxPro}});
    DrawTextArea({0, 0, 640, 480});
    eng::Bitmap bm = Strip(200, 100, 6);
    if (k.dontCache) bm.so()->fjBitmap |= BMF_DONTCACHE;
    const eng::Clip rect = eng::Clip::Rect({120, 110, 280, 190});
    const eng::Clip region =
        eng::Clip::Region(std::vector<RECTL>{{120, 110, 200, 140}, {150, 150, 280, 190}});
    const eng::Clip sliver =
        eng::Clip::Region(std::vector<RECTL>{{120, 110, 130, 120}, {210, 150, 220, 160}});
    const eng::Clip& clip = k.clip == kRect ? rect : k.clip == kComplex ? region : sliver;
    const size_t mark = StreamMark();
    ASSERT_TRUE(CopyBitmap(bm, dst, {0, 0}, clip.get()));
    const std::vector<Command> c = CommandsSince(mark);
    ASSERT_FALSE(c.empty());
    for (const Command& one : c) EXPECT_EQ(one.code, k.code);
    if (k.code == cmd::kBitBltNoClip) {
      EXPECT_EQ(BitBltLeft(c[0]), k.left);
    }
    ExpectMatch();
  }
}

TEST_P(CopyReplay, LongRandomSequence) {
  std::mt19937 rng(GetParam().is256 * 2 + GetParam().toss);
  eng::Bitmap strips[2] = {Strip(480, 16, 2), Strip(64, 48, 9)};
  eng::Brush hatch = eng::Brush::Hatch(HS_CROSS, Colour(6), Colour(1));
  auto rnd = [&](LONG n) { return LONG(rng() % ULONG(n)); };
  auto rect = [&](LONG maxW, LONG maxH) {
    const LONG w = 1 + rnd(maxW), h = 1 + rnd(maxH);
    const LONG x = rnd(640 - w + 1), y = rnd(480 - h + 1);
    return RECTL{x, y, x + w, y + h};
  };
  for (int i = 0; i < 300; i++) {
    const int op = rnd(6);
    std::vector<RECTL> rs{rect(300, 200), rect(300, 200), rect(200, 200)};
    eng::Clip clip = rnd(3) == 0 ? eng::Clip::Region(rs) : eng::Clip::Rect(rs[0]);
    CLIPOBJ* pco = rnd(2) ? clip.get() : nullptr;
    if (op == 0) {
      ASSERT_TRUE(Fill(rect(400, 300), Colour(rnd(256)), 1 + rnd(16)));
    } else if (op <= 2) {
      RECTL dst = rect(400, 300);
      const LONG w = dst.right - dst.left, h = dst.bottom - dst.top;
      POINTL src{rnd(640 - w + 1), rnd(480 - h + 1)};
      ASSERT_TRUE(CopyScreen(dst, src, pco));
    } else if (op == 3) {
      RECTL dst = rect(200, 150);
      const LONG w = dst.right - dst.left, h = dst.bottom - dst.top;
      POINTL src{rnd(640 - w + 1), rnd(480 - h + 1)};
      POINTL org{rnd(8), rnd(8)};
      const ULONG rop = ULONG(rnd(256));
      ASSERT_TRUE(r().device().BitBlt(screen(), IsSourceROP(rop) ? screen() : nullptr, nullptr, pco,
                                      nullptr, &dst, &src, nullptr, hatch.get(), &org,
                                      rop | (rop << 8)));
    } else {
      const eng::Bitmap& bm = strips[rnd(2)];
      const LONG x = rnd(640 - bm.width() + 1), y = rnd(480 - bm.height() + 1);
      if (rnd(2)) bm.so()->iUniq++;  // as if redrawn
      ASSERT_TRUE(CopyBitmap(bm, {x, y, x + bm.width(), y + bm.height()}, {0, 0}, pco));
    }
  }
  ExpectMatch();
}

INSTANTIATE_TEST_SUITE_P(Modes, CopyReplay, vx::test::AllModes(), vx::test::ModeName);

}  // namespace
}  // namespace vx::client
