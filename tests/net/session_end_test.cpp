// What a person watching a session sees of it: a viewer without a preference
// of its own gets the session's mode, the host says when the scene has ended
// (and when a loop starts again), and the headless viewer writes its picture
// at the end, also when a signal ends it.
#include "net_util.h"

#include <vxnet/security.h>
#include <vxnet/transport.h>

#include <vxclient/png.h>
#include <vxreplay/replay.h>

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <filesystem>
#include <thread>

namespace vx::net::test {
namespace {

namespace fs = std::filesystem;

const std::string kSixteen =
    "connect c colors=16 res=720x400\nbrush b hatch cross fg=#0000FF bg=#FFFF00\n"
    "paint clip=10,10,700,390 brush=b\n";

// A viewer that states no preference, as `vexlane view` does by default.
ViewerOptions TakingTheSessionsMode(Served& s, const std::string& session) {
  ViewerOptions o = s.ViewerFor(session, vx::client::PrefsFor(true, {640, 480}));
  o.sessionColours = o.sessionResolution = true;
  vx::client::AcceptAnyMode(&o.prefs);
  return o;
}

struct Shown {
  LONG width = 0, height = 0;
  ULONG format = 0;
};
Shown ScreenOf(Viewer& v) {
  Shown s;
  v.WithDecoder([&](const vx::client::Decoder& d) {
    if (const SURFOBJ* so = d.state().screen.surface()) s = {so->sizlBitmap.cx, so->sizlBitmap.cy, so->iBitmapFormat};
  });
  return s;
}

TEST(SessionMode, AViewerWithoutAPreferenceGetsTheSessionsModeAndOneWithOneGetsItsOwn) {
  Served s;
  s.Add("demo", Demo());
  s.Add("sixteen", ParseText(kSixteen));
  s.Add("chosen", Demo());
  s.Start();
  struct Case {
    const char* session;
    bool ownPreference;
    Shown want;
  };
  const Case cases[] = {
      {"demo", false, {800, 600, BMF_8BPP}},
      {"sixteen", false, {720, 400, BMF_4BPP}},
      {"chosen", true, {640, 480, BMF_8BPP}},
  };
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (const Case& c : cases) {
    auto v = std::make_unique<Viewer>(c.ownPreference ? s.ViewerFor(c.session, vx::client::PrefsFor(true, {640, 480}))
                                                      : TakingTheSessionsMode(s, c.session));
    std::string error;
    ASSERT_TRUE(v->Connect(&error)) << c.session << ": " << error;
    v->Start();
    ASSERT_TRUE(s.host().WaitFinished(c.session, 30s)) << c.session;
    s.ExpectMatch(c.session, {v.get()});
    const Shown got = ScreenOf(*v);
    EXPECT_EQ(got.width, c.want.width) << c.session;
    EXPECT_EQ(got.height, c.want.height) << c.session;
    EXPECT_EQ(got.format, c.want.format) << c.session;
    viewers.push_back(std::move(v));
  }
  // A viewer without a preference shadows a session in the mode its first
  // viewer chose.
  Viewer shadow(TakingTheSessionsMode(s, "chosen"));
  std::string error;
  ASSERT_TRUE(shadow.Connect(&error)) << error;
  shadow.Start();
  s.ExpectMatch("chosen", {viewers[2].get(), &shadow});
  EXPECT_EQ(ScreenOf(shadow).width, 640);
}

TEST(SceneEnd, TheViewerIsToldAfterEverythingTheSceneDrewAndSoIsOneThatComesLater) {
  Served s;
  s.Add("demo", Demo());
  s.Start();
  for (int viewer = 0; viewer < 2; ++viewer) {  // the first watches it all, the second comes after the end
    Viewer v(TakingTheSessionsMode(s, "demo"));
    std::string error;
    ASSERT_TRUE(v.Connect(&error)) << error;
    v.Start();
    ASSERT_EQ(v.WaitForEnd(0ms, 30s), Viewer::End::kSceneEnded) << v.error();
    // Nothing more is to come: what it shows now is the whole scene.
    ASSERT_TRUE(s.host().WaitFinished("demo", 30s));
    ScreenPixels shadow;
    ASSERT_TRUE(s.host().Shadow("demo", &shadow));
    v.WithDecoder([&](const vx::client::Decoder& d) {
      EXPECT_EQ(d.pendingBytes(), 0u);
      EXPECT_EQ(CompareScreens(shadow, d.state().screen.surface()), "") << "viewer " << viewer;
    });
    EXPECT_EQ(v.scenesEnded(), 1u);
    EXPECT_EQ(v.scenesAgain(), 0u);
    v.Close();
    ASSERT_TRUE(s.host().WaitStats("demo", [](const SessionStats& st) { return st.viewers == 0; }, 10s));
  }
}

TEST(SceneEnd, ALoopEndsEachPassRestsAndStartsAgain) {
  const SceneRef scene = ParseText(kSixteen);
  // A rest longer than the test: the end of the first pass comes, the next pass does not.
  Served resting;
  std::string error;
  ASSERT_TRUE(resting.host().AddSession({"loop", vx::tool::SceneProgram(scene, false), true, 1h}, &error)) << error;
  resting.Start();
  Viewer v(TakingTheSessionsMode(resting, "loop"));
  ASSERT_TRUE(v.Connect(&error)) << error;
  v.Start();
  ASSERT_EQ(v.WaitForEnd(0ms, 30s), Viewer::End::kSceneEnded);
  EXPECT_EQ(resting.host().Stats("loop").loops, 1u);
  EXPECT_EQ(v.scenesAgain(), 0u);

  // Without a rest the passes follow each other, each announced.
  Served looping;
  looping.Add("loop", scene, true);
  looping.Start();
  auto w = looping.Join("loop", FirstClientPrefs(*scene));
  ASSERT_TRUE(looping.host().WaitStats("loop", [](const SessionStats& st) { return st.loops >= 3; }, 30s));
  looping.ExpectMatch("loop", {w.get()});  // it has read what the later passes drew
  EXPECT_GE(w->scenesEnded(), 2u);
  EXPECT_GE(w->scenesAgain(), 2u);
}

// A scene without waits of its own rests after each drawing call when served
// live; one with waits keeps its own.
TEST(Pace, AScenePlayedLiveRestsAfterEachDrawingCallUnlessItHasWaitsOfItsOwn) {
  struct Case {
    std::string text;
    std::vector<DWORD> waits;
  } cases[] = {
      {kSixteen + "paint clip=0,0,20,20 brush=b\n", {25, 25}},
      {kSixteen + "wait 300\npaint clip=0,0,20,20 brush=b\n", {300}},
  };
  for (const Case& c : cases) {
    const SceneRef scene = ParseText(c.text);
    vx::replay::ReplayOptions ro;
    ro.captureTraces = false;
    vx::replay::Replay replay(ro);
    std::vector<DWORD> waits;
    vx::tool::LiveOptions live;
    live.paceMs = 25;
    auto program = vx::tool::SceneProgram(scene, live)(replay, [&](DWORD ms) { waits.push_back(ms); });
    program->Prepare();
    ASSERT_GE(replay.Connect(FirstClientPrefs(*scene)), 0);
    std::string error;
    ASSERT_TRUE(program->Enable(&error)) << error;
    for (size_t i = 0; i < program->size(); ++i) ASSERT_TRUE(program->Step(i, &error)) << error;
    EXPECT_EQ(waits, c.waits) << c.text;
  }
}

// The signal is taken by the viewer's own watcher thread: every thread of
// this test blocks it.
class Signals : public ::testing::Test {
 protected:
  void SetUp() override {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  void TearDown() override { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  sigset_t set_{}, old_{};
};

TEST_F(Signals, TheHeadlessViewerWritesItsPictureWhenASignalEndsIt) {
  for (const int sig : {SIGINT, SIGTERM}) {
    Served s;
    // A scene that never ends while the test runs.
    s.Add("long", ParseText(kSixteen + "wait 3600000\n"));
    s.Start();
    const fs::path dir = OutputDir(std::string("signal-") + std::to_string(sig));
    std::string error;
    ASSERT_TRUE(WriteTokenFile((dir / "token").string(), kToken, &error)) << error;
    vx::tool::ViewOptions o;
    o.hostPort = "127.0.0.1:" + std::to_string(s.port());
    o.session = "long";
    o.tokenFile = (dir / "token").string();
    o.png = (dir / "screen.png").string();
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t received = 0;
    o.onStream = [&](const vx::client::Decoder& d) {
      {
        std::lock_guard lock(mutex);
        received = d.decodedBytes() + d.pendingBytes();
      }
      cv.notify_all();
    };
    int status = -1;
    std::thread view([&] { status = vx::tool::View(o); });
    // Failures here still end the viewer with the signal.
    EXPECT_TRUE(s.host().WaitStats("long", [](const SessionStats& st) { return st.viewers == 1; }, 30s));
    EXPECT_TRUE(s.host().Pause("long", 30s));  // the viewer has been sent the picture
    const auto sent = s.host().ViewerStreamBytes("long");
    EXPECT_EQ(sent.size(), 1u);
    {
      std::unique_lock lock(mutex);
      EXPECT_TRUE(cv.wait_for(lock, 30s, [&] { return !sent.empty() && received >= sent.begin()->second; }));
    }
    s.host().Resume("long");
    kill(getpid(), sig);
    view.join();
    EXPECT_EQ(status, 0);
    vx::client::RgbImage img;
    ASSERT_TRUE(vx::client::ReadPng(o.png, &img, &error)) << error;
    EXPECT_EQ(img.width, 720u);  // the session's mode, as the viewer stated none
    EXPECT_EQ(img.height, 400u);
  }
}

}  // namespace
}  // namespace vx::net::test
