#include <vxtool/runner.h>
#include <vxtool/soak.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace vx::tool {
namespace {

bool ReadSceneFile(const std::string& name, std::vector<BYTE>* bytes) {
  std::ifstream in(std::string(VX_SOURCE_DIR) + "/scenes/" + name, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Random sessions are valid scenes, the same for the same seed.
TEST(Soak, RandomScenesParseAndRepeat) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    const std::string text = RandomScene(seed, 300);
    EXPECT_EQ(text, RandomScene(seed, 300));
    Scene s;
    SceneError e;
    EXPECT_TRUE(ParseScene(text, "soak.scene", ReadSceneFile, &s, &e)) << "seed " << seed << ": " << e.message();
    EXPECT_GE(s.drawingCalls(), 300u);
  }
  EXPECT_NE(RandomScene(1, 300), RandomScene(2, 300));
}

TEST(Soak, ShortSoakMatches) {
  SoakOptions o;
  o.ops = 900;
  o.callsPerSession = 300;
  o.seed = 11;
  const SoakResult r = RunSoak(o, ReadSceneFile);
  EXPECT_TRUE(r.ok) << r.report;
  EXPECT_EQ(r.calls, 900u);
  EXPECT_EQ(r.sessions, 3u);
  EXPECT_GT(r.checks, 0u);
}

// Sessions the soak found faults in: seed 1 once hung, its pointer thread
// writing a pointer packet while the generator sent a shadow-buffer command
// (the replay's write asked the queue for its state under the transmit lock).
TEST(Soak, FoundSessionsMatch) {
  for (uint64_t seed : {1}) {
    SoakOptions o;
    o.ops = 500;
    o.callsPerSession = 500;
    o.seed = seed;
    const SoakResult r = RunSoak(o, ReadSceneFile);
    EXPECT_TRUE(r.ok) << r.report;
  }
}

// A session from tests/tools over a slow link, which keeps its commands queued.
RunResult RunLinked(const std::string& name) {
  auto reader = [](const std::string& file, std::vector<BYTE>* bytes) {
    std::ifstream in(std::string(VX_SOURCE_DIR) + "/tests/tools/" + file, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  };
  std::vector<BYTE> text;
  Scene scene;
  SceneError error;
  if (!reader(name, &text) ||
      !ParseScene(std::string(text.begin(), text.end()), name, reader, &scene, &error)) {
    RunResult r;
    r.report = name + ": " + error.message();
    return r;
  }
  RunOptions o;
  o.link = std::make_pair(uint64_t{128000}, uint32_t{40});
  o.countChangedPixels = false;
  return RunScene(scene, o);
}

// A soak session over a slow link: a save that failed for want of space was
// tried again behind the restore that had freed its record.
TEST(Soak, FailedSaveIsRetriedBeforeLaterCommands) {
  const RunResult r = RunLinked("saved_retry.scene");
  EXPECT_TRUE(r.match) << r.report;
}

// Seed 359 over a link: opaque text with its glyphs off the screen dropped
// the older commands between its opaque box and the glyphs.
TEST(Soak, OpaqueTextWithGlyphsOffTheScreenKeepsOlderCommands) {
  const RunResult r = RunLinked("text_offscreen.scene");
  EXPECT_TRUE(r.match) << r.report;
}

}  // namespace
}  // namespace vx::tool
