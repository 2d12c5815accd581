#include <vxtool/scene.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

namespace vx::tool {
namespace {

// Pictures from the scenes folder; "junk.png" is not a PNG.
bool Reader(const std::string& name, std::vector<BYTE>* bytes) {
  // This name reads successfully but yields bytes that are no picture, so the decoding error is
  // reached. A name with no file behind it, such as missing.png, returns false below and gives the
  // "cannot read" error instead.
  if (name == "junk.png") {
    *bytes = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
    return true;
  }
  std::ifstream in(std::string(VX_SOURCE_DIR) + "/scenes/images/" + name, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Fixes the file name to t.scene, which the message checks below rely on as a prefix.
bool Parse(const std::string& text, Scene* scene, SceneError* error) {
  return ParseScene(text, "t.scene", Reader, scene, error);
}

TEST(SceneParse, EveryLineKind) {
  const std::string text =
      "# a comment line\r\n"
      "setting QVAVexlaneFlags 0xFFFFFFFE\n"
      "setting LogPixels 120 key=fontdpi   # trailing comment\n"
      "connect a colors=16 res=800x600 large=262144 tiny=4096 version=0-1\n"
      "\n"
      "image pic photo.png bpp=4\n"
      "pattern dots 80 00 08 00\n"
      "palette p ramp #000000 #FFFFFF count=16 3=#FF0000\n"
      "brush red solid #FF0000\n"
      "brush h hatch cross fg=1 bg=#00FF00\n"
      "brush pat pattern dots\n"
      "brush d dither #808040\n"
      "clip c 0,0,10,10 20,20,30,30\n"
      "setpalette p start=1 count=15\n"
      "paint clip=c brush=h mix=xorpen org=3,4\n"
      "bitblt dst=0,0,16,16 src=pic at=8,8 rop=0x66\n"
      "bitblt dst=0,0,8,4 src=screen at=0,8 mask=dots rop=0xAACC clip=0,0,8,8\n"
      "bitblt dst=100,100,200,200 brush=pat\n"
      "copybits dst=10,10,20,20 src=pic\n"
      "connect b\n"
      "disconnect a\n"
      "check\n";
  Scene s;
  SceneError e;
  ASSERT_TRUE(Parse(text, &s, &e)) << e.message();
  const std::vector<std::pair<int, std::string>> expected = {
      {2, "setting"},     {3, "setting"},   {4, "connect"},   {6, "image"},       {7, "image"},
      {8, "palette"},     {9, "brush"},     {10, "brush"},    {11, "brush"},      {12, "brush"},
      {13, "clip"},       {14, "DrvSetPalette"}, {15, "DrvPaint"}, {16, "DrvBitBlt"},
      {17, "DrvBitBlt"},  {18, "DrvBitBlt"}, {19, "DrvCopyBits"}, {20, "connect"},
      {21, "disconnect"}, {22, "check"}};
  // Stops the test here on a mismatch, since the checks below index statements directly and
  // std::get throws on the wrong kind.
  ASSERT_EQ(s.statements.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(s.statements[i].line, expected[i].first);
    EXPECT_EQ(OpName(s.statements[i].op), expected[i].second) << s.statements[i].text;
  }
  // Counts setpalette, paint, three bitblt lines and copybits: 1 + 1 + 3 + 1 = 6. Declarations,
  // connects and check do not count.
  EXPECT_EQ(s.drawingCalls(), 6u);
  // The stored text loses the trailing comment together with the blanks in front of it.
  EXPECT_EQ(s.statements[1].text, "setting LogPixels 120 key=fontdpi");

  const auto& fontdpi = std::get<SettingStmt>(s.statements[1].op);
  EXPECT_NE(fontdpi.key.find("FontDPI"), std::string::npos);
  EXPECT_EQ(fontdpi.value, 120u);
  // colors=16 is turned into the 4 bit colour capability, and large=262144 is carried over as a
  // plain number.
  const auto& conn = std::get<ConnectStmt>(s.statements[2].op).prefs;
  EXPECT_EQ(conn.preference.colorCaps, vx::client::caps::kColor4Bit);
  EXPECT_EQ(conn.preference.resolutions.at(0), (vx::client::Resolution{800, 600}));
  EXPECT_EQ(conn.capability.largeCache, 262144u);
  const auto& pic = std::get<ImageStmt>(s.statements[3].op);
  EXPECT_EQ(pic.format, BMF_4BPP);
  EXPECT_EQ(pic.picture.width, 160);
  // A pattern row of 8 pixels is one byte, so the four bytes make a picture 8 wide and 4 high. The
  // first row is 0x80, binary 10000000: only its leftmost pixel is set, and a set bit becomes
  // white.
  const auto& dots = std::get<ImageStmt>(s.statements[4].op);
  EXPECT_EQ(dots.format, BMF_1BPP);
  EXPECT_EQ(dots.picture.width, 8);
  EXPECT_EQ(dots.picture.height, 4);
  EXPECT_EQ(dots.picture.pixels[0], eng::Rgb(255, 255, 255));  // the row's top bit
  EXPECT_EQ(dots.picture.pixels[1], eng::Rgb(0, 0, 0));
  // The ramp runs from black at entry 0 to exactly white at entry 15. The 3=#FF0000 part then
  // replaces a single entry of it.
  const auto& pal = std::get<PaletteStmt>(s.statements[5].op);
  ASSERT_EQ(pal.colors.size(), 16u);
  EXPECT_EQ(pal.colors[15], eng::Rgb(255, 255, 255));
  EXPECT_EQ(pal.colors[3], eng::Rgb(255, 0, 0));
  // An RGB brush stores its value with red in the low byte, so #FF0000 becomes 0x0000FF. The rgb
  // flag tells such a value from a device pixel value, like the fg=1 of the hatch brush below.
  const auto& red = std::get<BrushStmt>(s.statements[6].op);
  EXPECT_TRUE(red.color.rgb);
  EXPECT_EQ(red.color.value, 0x0000FFu);
  const auto& hatch = std::get<BrushStmt>(s.statements[7].op);
  EXPECT_EQ(hatch.hatch, HS_CROSS);
  EXPECT_FALSE(hatch.color.rgb);
  EXPECT_EQ(hatch.color.value, 1u);
  const auto& paint = std::get<PaintStmt>(s.statements[12].op);
  // A MIX carries the foreground mode in its low byte and the background mode in the next one. A
  // single mix name fills both, so xorpen, which is 7, gives 0x0707.
  EXPECT_EQ(paint.mix, static_cast<MIX>(R2_XORPEN | (R2_XORPEN << 8)));
  // clip=c refers to the declared clip with its two rectangles, while the inline clip=0,0,8,8 of
  // the masked blit below makes a list of one.
  EXPECT_EQ(paint.clip->size(), 2u);
  const auto& blt = std::get<BitBltStmt>(s.statements[13].op);
  // A one-byte rop is doubled into both halves of the rop4, 0x66 becoming 0x6666. The two-byte
  // 0xAACC of the masked blit is kept as written.
  EXPECT_EQ(blt.rop4, 0x6666u);
  EXPECT_EQ(blt.source->image, "pic");
  const auto& masked = std::get<BitBltStmt>(s.statements[14].op);
  EXPECT_TRUE(masked.source->screen);
  EXPECT_EQ(masked.rop4, 0xAACCu);
  EXPECT_EQ(masked.clip->size(), 1u);
  EXPECT_EQ(std::get<BitBltStmt>(s.statements[15].op).rop4, 0xF0F0u);  // PATCOPY for a brush alone
}

TEST(SceneParse, ErrorsNameTheLineAndWhatWasExpected) {
  const std::string pre =
      "connect a res=640x480\n"
      "image img photo.png bpp=8\n"
      "image mono photo.png bpp=1\n"
      "brush b solid 1\n"
      "palette p colors #000000 #FFFFFF\n";  // lines 1-5
  struct Case {
    std::string line;
    std::string expected;
    bool withPre = true;
  };
  // Several cases sit just past a limit. A right edge of 641 is one beyond the 640 pixel screen;
  // ten pixels read from x=635 would end at 645; a 160 pixel picture placed at 1 would end at 161
  // in an image 160 wide; start=1 count=2 needs entry 2 of a palette that ends at entry 1.
  const std::vector<Case> cases = {
      {"frobnicate", "expected a line kind"},
      {"paint clip=0,0,1,1 brush=b", "expected a connect line before the first drawing call", false},
      {"paint clip=0,0,10,10 brush=nope", "'nope' is not declared"},
      {"paint clip=0,0,10,10 brush=img", "expected the name of a brush, 'img' is image"},
      {"brush img solid 2", "'img' is already declared as image"},
      {"clip c 10,10,5,20", "right > left"},
      {"clip c 10,10,20", "expected a rectangle left,top,right,bottom"},
      {"paint clip=600,400,641,480 brush=b", "inside the screen"},
      {"bitblt dst=0,0,200,10 src=img", "inside image 'img' (160x96)"},
      {"bitblt dst=0,0,10,10 src=screen at=635,0", "inside the screen"},
      {"bitblt dst=0,0,10,10 rop=srccopy", "expected src="},
      {"bitblt dst=0,0,10,10 rop=patcopy", "expected brush="},
      {"bitblt dst=0,0,10,10 src=img rop=0xAACC", "expected mask="},
      {"bitblt dst=0,0,10,10 src=img mask=img rop=0xAACC", "1 bpp image as the mask"},
      {"bitblt dst=0,0,10,10", "expected rop=ROP"},
      {"bitblt dst=0,0,10,10 src=img at=1,1 at=2,2", "'at' is given twice"},
      {"image x missing.png", "cannot read 'missing.png'"},
      {"image x junk.png", "expected a PNG file: 'junk.png' is not a readable PNG"},
      {"image x photo.png bpp=7", "expected bpp=1, 4, 8, 16, 24 or 32"},
      {"image x photo.png bpp=16 palette=p", "palette= only for 1, 4 or 8 bpp"},
      {"pattern x 8 0FF", "expected a row of 1 hex digits"},
      {"connect z speed=9", "expected one of the keys colors, res"},
      {"connect z colors=24", "expected colors=16 or colors=256"},
      {"connect a", "expected a client that is not connected, 'a' is"},
      {"disconnect q", "'q' is not declared"},
      {"setpalette p start=1 count=2", "within the palette's 2 entries"},
      {"brush q hatch zigzag", "expected a hatch style"},
      {"paint clip=0,0,10,10 brush=b mix=17", "expected a mix"},
      {"setting Flags \"0x1", "expected a closing '\"'"},
      {"setting Flags", "expected setting NAME VALUE"},
      {"check now", "expected nothing after 'check'"},
      {"wait", "expected wait MS"},
      {"wait 3600001", "a wait in milliseconds (a number from 0 to 3600000)"},
      // What is wrong with a value, not a later symptom of it.
      {"brush q solid #GG0000", "expected a colour #RRGGBB, not '#GG0000'"},
      {"frobnicate #header", "expected a line kind"},  // a comment, not a colour
      {"brush q hatch cross fg=#12345G", "expected a colour #RRGGBB or a pixel value, not '#12345G'"},
      {"paint clip=0,0,99999999999,10 brush=b", "expected the rectangle's right (a number from -32768 to 32768), not '99999999999'"},
      {"paint clip=0,0,10px,10 brush=b", "the rectangle's right (a number from -32768 to 32768), not '10px'"},
      {"paint clip= brush=b", "expected clip=RECT or clip=CLIP, not an empty value"},
      {"paint clip=0,0,10 brush=b", "expected a rectangle left,top,right,bottom, not '0,0,10'"},
      // Device colours exist in the session's colour mode (256 here).
      {"brush q solid 256", "below 256 (the session has 256 colours), not 256"},
      {"brush q hatch cross fg=1 bg=300", "the background of brush 'q' below 256"},
      {"replace img photo.png at=1,0", "expected the picture (160x96) at 1,0 inside image 'img' (160x96)"},
      {"replace b photo.png", "expected the name of a image, 'b' is brush"},
      {"replace img missing.png", "cannot read 'missing.png'"},
  };
  for (const Case& c : cases) {
    Scene s;
    // A marker value, so that the check at the end of the loop can tell whether a failed parse
    // wrote to the caller's scene.
    s.file = "untouched";
    SceneError e;
    // A valid line follows the faulty one, so an error blamed on the end of the text or on the
    // next line would show up as a wrong number.
    const std::string text = (c.withPre ? pre : std::string()) + c.line + "\n" + "check\n";
    EXPECT_FALSE(Parse(text, &s, &e)) << c.line;
    const int line = c.withPre ? 6 : 1;
    // rfind with position 0 matches only at the start, so this asks whether the message begins
    // with file and line.
    EXPECT_EQ(e.message().rfind("t.scene:" + std::to_string(line) + ": ", 0), 0u) << e.message();
    EXPECT_NE(e.message().find(c.expected), std::string::npos) << c.line << " -> " << e.message();
    EXPECT_EQ(s.file, "untouched");  // nothing of a failed scene is kept
  }
}

// With 16 colours the valid pixel values are 0 to 15. The error belongs to the first line where
// both the value and the colour mode are known: the brush line if the connect came before it,
// otherwise the line that uses the brush.
TEST(SceneParse, DeviceColoursBeyondASixteenColourSession) {
  struct Case {
    std::string text;
    int line;
  };
  const std::vector<Case> cases = {
      {"connect a colors=16\nbrush b solid 16\n", 2},
      {"connect a colors=16\nbrush b hatch cross fg=15 bg=16\n", 2},
      // Declared before the colour mode is known: refused where it is used.
      {"brush b solid 16\nconnect a colors=16\nbrush ok solid 15\npaint clip=0,0,1,1 brush=b\n", 4},
      {"brush b solid 20\nconnect a colors=16\nbitblt dst=0,0,1,1 brush=b\n", 3},
  };
  for (const Case& c : cases) {
    Scene s;
    SceneError e;
    EXPECT_FALSE(Parse(c.text, &s, &e)) << c.text;
    EXPECT_EQ(e.line, c.line) << e.message();
    EXPECT_NE(e.message().find("below 16 (the session has 16 colours)"), std::string::npos) << e.message();
  }
  // The highest allowed value, 15, must still pass both the declaration and the use.
  Scene s;
  SceneError e;
  EXPECT_TRUE(Parse("connect a colors=16\nbrush b solid 15\npaint clip=0,0,1,1 brush=b\n", &s, &e))
      << e.message();
}

// The fault lies in the scene as a whole, so the message has no line number after the file name. A
// connect marked expect=refused does not count as connecting a client, which is why the last text
// fails too.
TEST(SceneParse, ASceneThatConnectsNoClientIsAnError) {
  for (const std::string text : {"", "\n\n", "# only a comment\n  # and another\n",
                                 "setting MinCount128B 256\n",
                                 "connect r version=2-3 expect=refused\n"}) {
    Scene s;
    SceneError e;
    EXPECT_FALSE(Parse(text, &s, &e)) << text;
    EXPECT_EQ(e.message(), "t.scene: expected a connect line: the scene connects no client");
  }
}

TEST(SceneParse, LineEndingsAndControlBytesInMessages) {
  // CR-only, LF and CR LF endings count lines alike.
  for (const std::string nl : {"\r", "\n", "\r\n"}) {
    Scene s;
    SceneError e;
    EXPECT_FALSE(Parse("connect a" + nl + "# note" + nl + "frob" + nl, &s, &e));
    EXPECT_EQ(e.line, 3) << e.message();
  }
  // Control bytes and NULs of the input are shown escaped, never raw.
  Scene s;
  SceneError e;
  // The NUL is appended as a separate string because a C string literal converted to std::string
  // ends at its first NUL. The bytes 0x1B [2J form the terminal sequence that clears the screen,
  // which a message printed raw would trigger.
  EXPECT_FALSE(Parse(std::string("connect a\nfr\x01o\x1B[2J") + std::string(1, '\0') + "b\n", &s, &e));
  const std::string m = e.message();
  EXPECT_NE(m.find("not 'fr\\x01o\\x1B[2J\\x00b'"), std::string::npos) << m;
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
  // counted as control bytes.
  EXPECT_EQ(std::count_if(m.begin(), m.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }), 0);
}

// Files the scene names are read only if they are files: a folder gives a
// message, not an abort.
TEST(SceneParse, FoldersWhereFilesAreExpected) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "vx-scene-folders";
  // Clears what an earlier run that stopped halfway may have left, so the test starts from a known
  // folder.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "images");
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // LoadSceneFile opens it. The image line names the folder created above.
  std::ofstream(dir / "t.scene") << "connect a\nimage a images\n";
  Scene s;
  SceneError e;
  EXPECT_FALSE(LoadSceneFile((dir / "t.scene").string(), &s, &e));
  EXPECT_EQ(e.line, 2);
  EXPECT_NE(e.what.find("cannot read 'images'"), std::string::npos) << e.message();
  // Here the scene path itself is the folder, which gives a different message from that of a
  // folder named inside a scene.
  EXPECT_FALSE(LoadSceneFile(dir.string(), &s, &e));
  EXPECT_NE(e.message().find("is a folder"), std::string::npos) << e.message();
  std::filesystem::remove_all(dir);
}

TEST(SceneParse, ReconnectAfterDisconnectAndRefusedClients) {
  Scene s;
  SceneError e;
  // A connect is refused only while that client is connected. Client r may appear again because
  // its first connect was expected to be refused, and a may because it was disconnected in
  // between.
  ASSERT_TRUE(Parse("connect a\nconnect r version=2-3 expect=refused\nconnect r\n"
                    "disconnect a\nconnect a colors=256\n",
                    &s, &e))
      << e.message();
  EXPECT_TRUE(std::get<ConnectStmt>(s.statements[1].op).expectRefused);
  // A refused client is not connected: it cannot be disconnected.
  EXPECT_FALSE(Parse("connect a\nconnect r version=2-3 expect=refused\ndisconnect r\n", &s, &e));
  EXPECT_EQ(e.line, 3);
}


// The halftone palette keeps the device's reserved entries (0 to 9, 246 to
// 255) and fills the rest: a colour cube from 10 without the colours the
// reserved entries hold, greys after it; the scene's own entries go over it. Only a 256-colour session has one.
TEST(SceneParse, AHalftonePaletteFillsTheEntriesBetweenTheReservedOnes) {
  Scene s;
  SceneError e;
  ASSERT_TRUE(ParseScene("connect a colors=256 res=640x480\npalette h halftone 20=#123456\n", "h.scene", nullptr, &s, &e))
      << e.message();
  const auto& p = std::get<PaletteStmt>(s.statements[1].op);
  EXPECT_TRUE(p.device);
  std::map<ULONG, ULONG> set;
  for (const auto& [i, c] : p.overrides) set[i] = c;  // the last one for an entry wins
  EXPECT_EQ(set.size(), 236u);
  EXPECT_FALSE(set.count(9) || set.count(246));
  EXPECT_EQ(set[10], vx::eng::Rgb(0, 0, 51));  // the cube without its corners
  EXPECT_EQ(set[217], vx::eng::Rgb(255, 255, 204));
  EXPECT_EQ(set[218], vx::eng::Rgb(8, 8, 8));   // then the greys
  EXPECT_EQ(set[20], vx::eng::Rgb(0x12, 0x34, 0x56));
  EXPECT_FALSE(ParseScene("connect a colors=16 res=640x480\npalette h halftone\n", "h.scene", nullptr, &s, &e));
  EXPECT_NE(e.message().find("expected a 256-colour session for a halftone palette"), std::string::npos) << e.message();
}

}  // namespace
}  // namespace vx::tool
