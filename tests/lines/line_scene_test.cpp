// Scene lines for paths and strokes: what they parse to, the errors they
// report, and a scene that strokes every kind of path replaying with a match.
#include <vxtool/runner.h>
#include <vxtool/scene.h>

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace vx::tool {
namespace {

// Stands in for the file loader ParseScene asks for: it reports failure and leaves the buffer
// untouched, so scene text in these tests must not depend on file contents.
bool NoFiles(const std::string&, std::vector<BYTE>*) { return false; }

// The connect line goes in front of the body, so the body's first statement is statements[1], not
// statements[0].
bool Parse(const std::string& body, Scene* scene, SceneError* error) {
  return ParseScene("connect a colors=16 res=640x480\n" + body, "t.scene", NoFiles, scene, error);
}

TEST(LineScene, PathAndStrokeLines) {
  Scene scene;
  SceneError error;
  ASSERT_TRUE(Parse("path p move 1,2 line 3.5,4 5,6 bezier 1,1 2,2 3,3 close ellipse 10,10,20,16\n"
                    "clip c 0,0,10,10 20,0,30,10\n"
                    "stroke p color=#FF0000 mix=xorpen style=3,2,2,1 startgap=1 state=65538 clip=c\n"
                    "stroke p color=3 style=alternate\n",
                    &scene, &error))
      << error.message();
  const auto& path = std::get<PathStmt>(scene.statements[1].op);
  // One step per keyword, not per point: move, line (with its two points), bezier, close, ellipse.
  ASSERT_EQ(path.steps.size(), 5u);
  // Coordinates are held in sixteenths of a pixel: 3.5 * 16 = 56 and 4 * 16 = 64.
  EXPECT_EQ(path.steps[1].points[0], (POINTFIX{56, 64}));
  EXPECT_EQ(path.steps[2].points.size(), 3u);
  EXPECT_EQ(path.steps[3].kind, PathStep::kClose);
  // An ellipse keeps its box as two corners; the second is right,bottom, so 20,16 becomes 320,256.
  EXPECT_EQ(path.steps[4].points[1], (POINTFIX{320, 256}));
  const auto& s = std::get<StrokeStmt>(scene.statements[3].op);
  EXPECT_EQ(s.fl, LA_STARTGAP);
  EXPECT_EQ(s.style, (std::vector<FLOAT_LONG>{3, 2, 2, 1}));
  // 65538 is (1 << 16) | 2, two packed 16-bit halves that must come through unsplit.
  EXPECT_EQ(s.state, 65538);
  // The low byte of a MIX is the foreground mix; only that half is checked here.
  EXPECT_EQ(s.mix & 0xFF, R2_XORPEN);
  ASSERT_TRUE(s.clip.has_value());
  EXPECT_EQ(s.clip->size(), 2u);
  EXPECT_EQ(std::get<StrokeStmt>(scene.statements[4].op).fl, LA_ALTERNATE);
  // Only the two strokes count; connect, path and clip draw nothing.
  EXPECT_EQ(scene.drawingCalls(), 2u);
}

TEST(LineScene, Errors) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"path p line 1,1\n", "expected 'move X,Y' before 'line'"},
      {"path p move 1,1 bezier 2,2 3,3\n", "three points"},
      {"path p move 1,1 2,2\n", "one point after 'move'"},
      {"path p move 1,1 line\n", "expected points after"},
      {"path p move 1,x\n", "expected y"},
      {"path p move 1,1 line 2,2 wiggle 3,3\n", "not 'wiggle'"},
      {"path p ellipse 1,2,3\n", "expected ellipse L,T,R,B"},
      {"stroke q color=1\n", "'q' is not declared"},
      {"path p move 1,1 line 2,2\nstroke p\n", "expected color=COLOUR"},
      {"path p move 1,1 line 2,2\nstroke p color=1 style=1,0\n", "a style element"},
      {"path p move 1,1 line 2,2\nstroke p color=1 width=2\n", "not 'width'"},
  };
  // Messages are matched as substrings. The two-line stroke cases declare a valid path first, so
  // the stroke line is what fails.
  for (const auto& c : cases) {
    Scene scene;
    SceneError error;
    EXPECT_FALSE(Parse(c.text, &scene, &error)) << c.text;
    EXPECT_NE(error.message().find(c.message), std::string::npos) << c.text << error.message();
  }
}

TEST(LineScene, StrokesReplayWithAMatch) {
  Scene scene;
  SceneError error;
  // Only q uses the two-rectangle clip, and it has straight lines only, since a curve under such a
  // clip is refused.
  ASSERT_TRUE(Parse("path p move 10,10 line 200,40.5 300,300 close move 300,300 bezier 320,200 400,400 500,250\n"
                    "path e ellipse 50,300,250,420\n"
                    "clip c 0,0,150,480 200,0,640,200\n"
                    "stroke p color=1\n"
                    "stroke e color=2 style=2,1\n"
                    "path q move 0,0 line 639,479 639,0\n"
                    "stroke q color=4 mix=not style=alternate clip=c\n",
                    &scene, &error))
      << error.message();
  RunOptions options;
  options.locate = false;
  const RunResult r = RunScene(scene, options);
  EXPECT_TRUE(r.match) << r.report;
  EXPECT_EQ(r.stats.strokePathCalls, 3u);
  // 0x80 is the line packet's command byte, so a match reached through bitmaps alone would fail
  // here.
  EXPECT_GT(r.stats.commandBytes[0x80], 0u);
}

}  // namespace
}  // namespace vx::tool
