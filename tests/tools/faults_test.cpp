#include <vxtool/faults.h>
#include <vxtool/scene.h>

#include <gtest/gtest.h>


namespace vx::tool {
namespace {

Scene Load(const std::string& relative) {
  Scene s;
  SceneError e;
  EXPECT_TRUE(LoadSceneFile(std::string(VX_SOURCE_DIR) + "/" + relative, &s, &e)) << e.message();
  return s;
}

// Every allocation of a 256-colour session with palette changes fails once in
// turn (the held bytes of a palette command among them: the command is tried
// again, not replaced by an empty shadow-screen area), and every third one in
// a run of its own: no crash, no broken invariant, nothing left behind, and
// every surviving session matches.
TEST(FaultRuns, EveryAllocationOfAPaletteSessionFailsCleanly) {
  for (bool noToss : {false, true}) {
    FaultOptions o;
    o.noToss = noToss;
    o.every = {3};
    const FaultReport r = RunFaults(Load("tests/scenes/palette.scene"), o);
    SCOPED_TRACE(FormatFaultReport(r));
    EXPECT_TRUE(r.ok());
    EXPECT_GT(r.heapRequests, 10u);
    EXPECT_EQ(r.newRequests, 0u);  // no text: nothing of operator new to fail
    EXPECT_EQ(r.runs, r.heapRequests + 1 + o.everyConnected.size());
    EXPECT_GT(r.survived, 0u);
    EXPECT_GE(r.sitesReached.size(), 10u);
  }
}

// Scenes whose failures once broke the driver: a clip-list blit whose clip
// stream could not be held asserted; a pointer shape set while a failed
// command's replacement was being sent deadlocked the host's write (it asked
// the driver's queue under the driver's transmit lock); text whose operator
// new failed let the exception out of DrvTextOut and the generator thread.
TEST(FaultRuns, ClipListsAndPointersUnderFailingAllocations) {
  for (const char* scene : {"tests/scenes/office.scene", "tests/scenes/pointer16.scene", "tests/scenes/text.scene"}) {
    FaultOptions o;
    o.every = {};
    o.timeoutSeconds = 60;
    const FaultReport r = RunFaults(Load(scene), o);
    EXPECT_TRUE(r.ok()) << FormatFaultReport(r);
    if (std::string(scene).find("text") != std::string::npos) {
      EXPECT_GT(r.newRequests, 50u);
    }
  }
}

TEST(FaultRuns, AFailingBaselineIsReportedAndNothingElseRuns) {
  Scene s;
  SceneError e;
  // The driver accepts the second client as a shadow, so the scene fails.
  ASSERT_TRUE(ParseScene("connect a colors=256 res=640x480\nconnect b colors=256 res=640x480 expect=refused\n",
                         "bad.scene", [](const std::string&, std::vector<BYTE>*) { return false; }, &s, &e))
      << e.message();
  const FaultReport r = RunFaults(s, {});
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.baselineError.empty());
  EXPECT_EQ(r.runs, 0u);
}

}  // namespace
}  // namespace vx::tool
