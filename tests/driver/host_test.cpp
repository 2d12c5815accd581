// The session object's host calls, as a host uses them around a replay
// fixture: what they report before a client connects, while one is, and how
// a picture taken before a connection change goes back into the screen.
#include "../replay_util.h"

#include <vxdrv/session.h>
#include <vxreplay/replay.h>

#include <vxclient/c2h.h>
#include <vxclient/screen.h>

#include <engine/engine.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

using vx::replay::Replay;
using vx::replay::ReplayOptions;

std::unique_ptr<Replay> Open(bool is256) {
  ReplayOptions o;
  o.name = vx::test::TestName();
  auto r = std::make_unique<Replay>(o);
  if (!r->ok()) return nullptr;
  if (r->Connect(vx::client::PrefsFor(is256, {800, 600})) != 0 || !r->Enable()) return nullptr;
  return r;
}

void Fill(Replay& r, const RECTL& rc, ULONG colour) {
  vx::eng::Clip clip = vx::eng::Clip::Rect(rc);
  vx::eng::Brush brush = vx::eng::Brush::Solid(colour);
  ASSERT_TRUE(r.device().Paint(r.surface(), clip.get(), brush.get(), nullptr, 0x0D0D));
}

bool SameScreen(const vx::ShadowView& a, const vx::ShadowCopy& b) {
  if (a.width() != b.width || a.height() != b.height || a.format() != b.format) return false;
  for (LONG y = 0; y < b.height; ++y)
    if (std::memcmp(a.row(y), b.row(y), b.rowBytes) != 0) return false;
  return true;
}

TEST(HostCalls, NothingToReadBeforeTheFirstClient) {
  ReplayOptions o;
  o.name = vx::test::TestName();
  Replay r(o);
  ASSERT_TRUE(r.ok());
  vx::Session& s = r.session();
  EXPECT_FALSE(s.ConnectionReady());
  EXPECT_FALSE(s.Shadow());
  EXPECT_TRUE(s.Shadow().Copy().empty());
  EXPECT_FALSE(s.Repaint());
  EXPECT_TRUE(s.Pointer().hidden);
  EXPECT_EQ(s.Palette().size(), 16u);
  const vx::SessionStatistics st = s.Statistics();
  EXPECT_FALSE(st.cache[0].has_value());  // no statistics block handed over yet
  EXPECT_TRUE(st.cache[4].has_value());
  s.Drain();  // returns at once
}

class HostCallsMode : public ::testing::TestWithParam<bool> {};

TEST_P(HostCallsMode, ScreenPaletteResolutionAndStatisticsOfAConnectedSession) {
  const bool is256 = GetParam();
  auto r = Open(is256);
  ASSERT_TRUE(r);
  vx::Session& s = r->session();
  EXPECT_TRUE(s.ConnectionReady());
  EXPECT_EQ(s.Colours256(), is256);
  EXPECT_EQ(s.Resolution().cx, 800);
  EXPECT_EQ(s.Resolution().cy, 600);
  Fill(*r, {10, 20, 300, 200}, 3);
  r->Drain();
  {
    const vx::ShadowView view = s.Shadow();
    ASSERT_TRUE(view);
    EXPECT_EQ(view.width(), 800);
    EXPECT_EQ(view.height(), 600);
    EXPECT_EQ(view.format(), is256 ? ULONG{BMF_8BPP} : ULONG{BMF_4BPP});
    EXPECT_EQ(vx::client::PixelIndex(view.surface(), 50, 50), 3u);
    EXPECT_EQ(vx::client::PixelIndex(view.surface(), 5, 5), vx::client::PixelIndex(view.surface(), 700, 500));
  }
  const std::vector<ULONG> palette = s.Palette();
  ASSERT_EQ(palette.size(), is256 ? 256u : 16u);
  if (is256) {
    for (ULONG i = 0; i < 256; ++i) {
      ULONG c = 0;
      if (r->device().PaletteEntry(i, &c)) {
        EXPECT_EQ(palette[i], c) << "entry " << i;
      }
    }
  } else {
    EXPECT_TRUE(std::equal(palette.begin(), palette.end(), vx::eng::kStandard16.begin()));
  }
  const vx::SessionStatistics st = s.Statistics();
  EXPECT_GE(st.ops.requested, 1u);
  EXPECT_LE(st.ops.sent + st.ops.tossed, st.ops.requested);
  for (const auto& c : st.cache) EXPECT_TRUE(c.has_value());
  std::string report;
  EXPECT_TRUE(r->Compare(&report)) << report;

  // The last client gone: no screen to read, and the rest still answers.
  ASSERT_TRUE(r->Disconnect(0));
  EXPECT_FALSE(s.ConnectionReady());
  EXPECT_FALSE(s.Shadow());
  EXPECT_FALSE(s.Palette().empty());
  s.Drain();
}

TEST_P(HostCallsMode, PointerFollowsTheEngine) {
  auto r = Open(GetParam());
  ASSERT_TRUE(r);
  vx::eng::Bitmap mask = vx::eng::Bitmap::Create(32, 64, BMF_1BPP);
  for (LONG y = 0; y < 32; ++y)
    for (LONG x = 0; x < 32; ++x) mask.set(x, y, (x + y) & 1);
  r->SetPointerShape(mask.so(), nullptr, nullptr, 4, 6, 100, 120);
  vx::PointerInfo p = r->session().Pointer();
  EXPECT_FALSE(p.hidden);
  EXPECT_EQ(p.hotX, 4);
  EXPECT_EQ(p.hotY, 6);
  r->MovePointer(200, 210);
  p = r->session().Pointer();
  EXPECT_EQ(p.x, 200);
  EXPECT_EQ(p.y, 210);
  r->MovePointer(-1, -1);
  EXPECT_TRUE(r->session().Pointer().hidden);
}

// The host's repaint after a connection change: the picture taken before
// goes back into the shadow screen and from there to every client; a copy
// of another screen is refused and leaves the screen alone.
TEST_P(HostCallsMode, ACopyGoesBackIntoTheScreenAndReachesTheClients) {
  auto r = Open(GetParam());
  ASSERT_TRUE(r);
  vx::Session& s = r->session();
  Fill(*r, {0, 0, 400, 300}, 2);
  r->Drain();
  const vx::ShadowCopy before = s.Shadow().Copy();
  ASSERT_FALSE(before.empty());
  Fill(*r, {100, 100, 700, 500}, 5);
  r->Drain();

  vx::ShadowCopy other = before;
  other.width -= 8;
  EXPECT_FALSE(s.RestoreShadow(other));
  EXPECT_FALSE(SameScreen(s.Shadow(), before));
  EXPECT_FALSE(s.RestoreShadow(vx::ShadowCopy{}));

  ASSERT_TRUE(s.RestoreShadow(before));
  EXPECT_TRUE(SameScreen(s.Shadow(), before));
  r->Repaint();
  std::string report;
  EXPECT_TRUE(r->Compare(&report)) << report;
}

INSTANTIATE_TEST_SUITE_P(Colours, HostCallsMode, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "c256" : "c16"; });

}  // namespace
