// The scene lines of session control and the persistent cache.
#include <vxtool/runner.h>
#include <vxtool/scene.h>

#include <gtest/gtest.h>

#include <string>

namespace {

using vx::tool::ParseScene;
using vx::tool::Scene;
using vx::tool::SceneError;

// Each row's text goes through ParseScene under the made-up name t.scene, which the expected
// messages repeat with a line number counted from 1: in "connect a\nclientdata 041\n" the bad
// bytes stand on the second line, hence "t.scene:2:".
TEST(DimScene, LinesParseAndRefuseBadValues) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {"connect a dim=65536,2048\nclientdata 0401 78563412 expect=0\n", nullptr},
      {"connect a\ninvalidate -5,-5,3,3\ninvalidate 9,9,1,1\nresolution\nresolution 640x480\n", nullptr},
      {"connect a\nclientdata 041\n", "t.scene:2: expected bytes as pairs of hex digits, not '041'"},
      {"connect a\nclientdata zz\n", "t.scene:2: expected bytes as pairs of hex digits, not 'zz'"},
      {"connect a\nclientdata\n", "t.scene:2: expected clientdata HEXBYTES... [expect=RESULT]"},
      {"clientdata 05\n", "t.scene:1: expected a connect line before the first drawing call"},
      {"connect a\ninvalidate 1,2\n", "t.scene:2: expected a rectangle left,top,right,bottom, not '1,2'"},
      {"connect a\nresolution 640\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Scene s;
    SceneError e;
    const bool ok = ParseScene(c.text, "t.scene", nullptr, &s, &e);
    if (c.error == nullptr) {
      // This one row has a null error and yet must fail, with its message left unchecked. The
      // newline in the search text matters: without it the row with "resolution 640x480" would
      // match too and be expected to fail.
      if (std::string(c.text).find("resolution 640\n") != std::string::npos) {
        EXPECT_FALSE(ok);  // not WxH
      } else {
        EXPECT_TRUE(ok) << e.message();
      }
    } else {
      EXPECT_FALSE(ok);
      // The whole message is compared, so rewording a parser error means changing the table as
      // well.
      EXPECT_EQ(e.message(), c.error);
    }
  }
  // dim= asks for version 3 unless the scene says otherwise.
  Scene s;
  SceneError e;
  ASSERT_TRUE(ParseScene("connect a dim=65536,2048\n", "t.scene", nullptr, &s, &e));
  // std::get throws if the first statement is not a connect.
  EXPECT_EQ(std::get<vx::tool::ConnectStmt>(s.statements[0].op).prefs.versionHigh, 3);
}

// A run fails when DrvClientData or DrvResolution answers otherwise than the
// scene expects.
TEST(DimScene, ExpectationsAreChecked) {
  struct Case {
    const char* text;
    // Rows with false must still parse; only the run may disagree.
    bool match;
  };
  // "clientdata 05 expect=1" appears with and without dim=, so the differing results come from the
  // connect line alone.
  const Case cases[] = {
      {"connect a dim=65536,2048\nclientdata 05 expect=1\nclientdata 06 expect=1\n", true},
      {"connect a\nclientdata 05 expect=1\n", false},  // no persistent cache negotiated
      {"connect a dim=65536,2048\nclientdata 0300 expect=1\n", false},
      {"connect a res=800x600\nresolution 800x600\n", true},
      {"connect a res=800x600\nresolution 640x480\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Scene s;
    SceneError e;
    // A row that does not parse ends the test here, before RunScene gets an incomplete scene.
    ASSERT_TRUE(ParseScene(c.text, "t.scene", nullptr, &s, &e)) << e.message();
    vx::tool::RunOptions o;
    o.locate = false;
    EXPECT_EQ(vx::tool::RunScene(s, o).match, c.match);
  }
}

}  // namespace
