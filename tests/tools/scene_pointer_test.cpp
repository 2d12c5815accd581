// Scene lines of the pointer and of saved screen areas.
#include <vxtool/scene.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace vx::tool {
namespace {

// The callback ParseScene uses to fetch the pictures a scene names. The file is opened in binary
// mode because text mode may translate line endings and so damage a PNG. If the file does not
// open, the result is false and *bytes keeps what it held.
bool Reader(const std::string& name, std::vector<BYTE>* bytes) {
  std::ifstream in(std::string(VX_SOURCE_DIR) + "/scenes/images/" + name, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

const std::string kPre =
    "connect a colors=256 res=640x480\n"
    "pointer arrow pointer_arrow.png hot=0,0\n"
    "pointer busy pointer_busy_mask.png pointer_busy1.png hot=15,15\n";  // lines 1-3

TEST(ScenePointer, LinesAndTheirCalls) {
  const std::string text = kPre +
                           "setpointer arrow at=10,20\n"
                           "setpointer busy at=10,20 animate\n"
                           "movepointer 30,40\n"
                           "hidepointer\n"
                           "pointerthread on\n"
                           "pointerthread off\n"
                           "savescreen menu 10,10,100,80\n"
                           "restorescreen menu at=20,20\n"
                           "savescreen menu 10,10,100,80\n"
                           "freescreen menu\n";
  Scene s;
  SceneError e;
  ASSERT_TRUE(ParseScene(text, "t.scene", Reader, &s, &e)) << e.message();
  // OpName gives the driver call for lines that end in one, not the scene keyword: hidepointer
  // comes out as DrvMovePointer, and savescreen, restorescreen and freescreen all share
  // DrvSaveScreenBits.
  const char* names[] = {"connect",        "pointer",           "pointer",
                         "DrvSetPointerShape", "DrvSetPointerShape", "DrvMovePointer",
                         "DrvMovePointer", "pointerthread",     "pointerthread",
                         "DrvSaveScreenBits", "DrvSaveScreenBits", "DrvSaveScreenBits",
                         "DrvSaveScreenBits"};
  // Fatal on a mismatch, because the loop indexes names by statement and the checks below reach up
  // to index 10.
  ASSERT_EQ(s.statements.size(), std::size(names));
  for (size_t i = 0; i < s.statements.size(); ++i) EXPECT_STREQ(OpName(s.statements[i].op), names[i]);
  // Index 2 is the busy pointer. Its line names two pictures, a mask and then a colour picture, so
  // colour is set.
  const auto& busy = std::get<PointerStmt>(s.statements[2].op);
  EXPECT_TRUE(busy.colour.has_value());
  EXPECT_EQ(busy.hot.x, 15);
  EXPECT_TRUE(std::get<PointerStmt>(s.statements[4].op).animate);
  // Index 10 is the restorescreen line: three statements from kPre, then seven before it in the
  // text.
  const auto& restore = std::get<SaveScreenStmt>(s.statements[10].op);
  ASSERT_TRUE(restore.at.has_value());
  EXPECT_EQ(restore.at->x, 20);
}

TEST(ScenePointer, ErrorsNameWhatWasExpected) {
  // Each line is valid up to one mistake. For example hot=32,0 is one past the last pixel of a 32
  // pixel wide pointer, and 700 lies beyond the 640 pixel screen. The last case shows that saved
  // areas and pointers share one set of names.
  const std::pair<std::string, std::string> cases[] = {
      {"pointer p pointer_busy1.png hot=0,0", "expected a 32x64 picture"},
      {"pointer p pointer_arrow.png pointer_arrow.png hot=0,0", "expected a 32x32 picture"},
      {"pointer p pointer_arrow.png", "expected hot=X,Y"},
      {"pointer p pointer_arrow.png hot=32,0", "within 0..31"},
      {"setpointer nope at=0,0", "'nope' is not declared"},
      {"setpointer arrow", "expected at=X,Y"},
      {"setpointer arrow at=0,0 twice", "expected setpointer NAME"},
      {"movepointer", "expected movepointer X,Y"},
      {"hidepointer now", "expected nothing after 'hidepointer'"},
      {"pointerthread maybe", "expected on or off"},
      {"savescreen m 0,0,700,10", "inside the screen"},
      {"restorescreen m", "'m' is not declared"},
      {"savescreen arrow 0,0,1,1", "already declared as pointer"},
  };
  for (const auto& [line, expected] : cases) {
    Scene s;
    SceneError e;
    EXPECT_FALSE(ParseScene(kPre + line + "\n", "t.scene", Reader, &s, &e)) << line;
    EXPECT_EQ(e.line, 4) << line;
    EXPECT_NE(e.message().find(expected), std::string::npos) << line << " -> " << e.message();
  }
}

}  // namespace
}  // namespace vx::tool
