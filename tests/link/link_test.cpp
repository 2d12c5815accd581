// The slow link in virtual time: the same scene gives the same bytes on every
// run, a slow link lets the queue toss what later paints cover, and nothing
// uncovered is ever tossed.
#include <vxtool/runner.h>

#include <gtest/gtest.h>

#include <string>

namespace vx::tool {
namespace {

Scene FromText(const std::string& text) {
  Scene s;
  SceneError e;
  EXPECT_TRUE(ParseScene(text, "inline.scene", nullptr, &s, &e)) << e.message();
  return s;
}

Scene LoadDemo() {
  Scene s;
  SceneError e;
  EXPECT_TRUE(LoadSceneFile(std::string(VX_SOURCE_DIR) + "/scenes/demo.scene", &s, &e)) << e.message();
  return s;
}

RunResult RunLinked(const Scene& scene, uint64_t bits, uint32_t latencyMs = 0) {
  RunOptions o;
  o.link = std::pair{bits, latencyMs};
  return RunScene(scene, o);
}

// Window after window drawn over each other, with pauses between some of
// them: a slow link is still busy with the earlier ones when later ones
// cover them.
const char* kStack = R"(connect k colors=256 res=640x480
brush a solid #FF0000
brush b solid #00FF00
brush c solid #0000FF
brush d solid #808080
paint clip=0,0,640,480 brush=a
paint clip=0,0,640,480 brush=b
paint clip=20,20,300,200 brush=c
wait 5
paint clip=0,0,640,480 brush=d
paint clip=40,40,600,440 brush=a
paint clip=10,10,200,100 brush=b
wait 40
paint clip=100,100,140,140 brush=c
paint clip=120,50,400,300 brush=d
paint clip=0,0,640,240 brush=c
paint clip=300,200,620,470 brush=b
)";

TEST(Link, SameSceneSameBytesOnEveryRun) {
  for (const Scene& scene : {FromText(kStack), LoadDemo()}) {
    for (uint64_t bits : {9600u, 128000u}) {
      SCOPED_TRACE(scene.file + " at " + std::to_string(bits));
      const RunResult a = RunLinked(scene, bits, 30);
      const RunResult b = RunLinked(scene, bits, 30);
      ASSERT_TRUE(a.match) << a.report;
      ASSERT_TRUE(b.match) << b.report;
      EXPECT_FALSE(a.stream.empty());
      EXPECT_EQ(a.stream, b.stream);
      EXPECT_EQ(a.stats.opsTossed, b.stats.opsTossed);
      EXPECT_EQ(a.stats.compressedBytes, b.stats.compressedBytes);
      EXPECT_EQ(a.stats.timeToScreenMs, b.stats.timeToScreenMs);
    }
  }
}

// A slow link tosses more than a fast one, and what it tosses was covered:
// every client screen still equals the shadow screen at the end and at every
// check on the way.
TEST(Link, SlowLinkTossesOnlyCoveredCommands) {
  // Full-screen paints 2 ms apart: a fast link sends each during the pause
  // after it, a slow one is still writing the first when the others come.
  std::string text = "connect k colors=256 res=640x480\n";
  const char* brushes[] = {"a", "b", "c"};
  text += "brush a solid #FF0000\nbrush b solid #00FF00\nbrush c solid #0000FF\n";
  for (int i = 0; i < 12; ++i) {
    text += std::string("paint clip=0,0,640,480 brush=") + brushes[i % 3] + "\nwait 2\n";
    // A window over part of it, which the next full paint covers again.
    text += std::string("paint clip=") + std::to_string(10 * i) + ",20,300,200 brush=" +
            brushes[(i + 1) % 3] + "\n";
    if (i == 5) text += "check\n";  // drains: nothing older may be tossed by what follows
  }
  const Scene scene = FromText(text);
  const RunResult slow = RunLinked(scene, 9600);
  const RunResult fast = RunLinked(scene, 100000000);
  ASSERT_TRUE(slow.match) << slow.report;
  ASSERT_TRUE(fast.match) << fast.report;
  EXPECT_GT(slow.stats.opsTossed, fast.stats.opsTossed);
  EXPECT_LT(slow.stats.clientBytes, fast.stats.clientBytes);
  EXPECT_EQ(slow.stats.opsRequested, slow.stats.opsSent + slow.stats.opsTossed);
}

// A paint that reached the link before a later one covered it is sent, not
// tossed: the generator had already taken it.
TEST(Link, PauseLongerThanTheLinkNeedsTossesNothing) {
  const Scene scene = FromText(R"(connect k colors=256 res=640x480
brush a solid #FF0000
brush b solid #00FF00
paint clip=0,0,640,480 brush=a
wait 1000
paint clip=0,0,640,480 brush=b
wait 1000
paint clip=0,0,640,480 brush=a
)");
  const RunResult r = RunLinked(scene, 9600);
  ASSERT_TRUE(r.match) << r.report;
  EXPECT_EQ(r.stats.opsTossed, 0u);
  EXPECT_EQ(r.stats.opsSent, r.stats.opsRequested);
}

// Time to screen: the bytes' time on the link (compressed, as they travel)
// behind the pauses, plus one latency.
TEST(Link, TimeToScreenFollowsBytesAndLatency) {
  const Scene scene = LoadDemo();
  const RunResult r = RunLinked(scene, 9600, 100);
  ASSERT_TRUE(r.match) << r.report;
  const double linkMs = static_cast<double>(r.stats.compressedBytes) * 8.0 * 1000.0 / 9600.0;
  EXPECT_GE(r.stats.timeToScreenMs, linkMs + 100.0);
  EXPECT_LE(r.stats.timeToScreenMs, linkMs + 100.0 + 1.0);  // the demo does not pause

  RunOptions plain;
  plain.link = std::pair{uint64_t{9600}, uint32_t{100}};
  plain.compressLevel = 0;
  const RunResult u = RunScene(scene, plain);
  ASSERT_TRUE(u.match) << u.report;
  EXPECT_GT(u.stats.timeToScreenMs, r.stats.timeToScreenMs);
}

TEST(Link, ParsesTheLinkOption) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bits;
    uint32_t latency;
  };
  for (const Case& c : {Case{"9600", true, 9600, 0}, Case{"28800,150", true, 28800, 150},
                        Case{"0", false, 0, 0}, Case{"", false, 0, 0}, Case{"96k", false, 0, 0},
                        Case{"9600,", false, 0, 0}, Case{"9600,-1", false, 0, 0},
                        Case{"99999999999999999999", false, 0, 0}}) {
    std::pair<uint64_t, uint32_t> l{};
    EXPECT_EQ(ParseLink(c.text, &l), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(l, (std::pair{c.bits, c.latency})) << c.text;
    }
  }
}

}  // namespace
}  // namespace vx::tool
