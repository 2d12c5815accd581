#include <vxtool/dump.h>
#include <vxtool/runner.h>

#include <vxclient/png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vx::tool {
namespace {

namespace fs = std::filesystem;

fs::path OutputDir(const std::string& name) {
  const char* env = std::getenv("VX_TEST_OUTPUT");
  fs::path dir = (env && *env ? fs::path(env) : fs::temp_directory_path()) / "tools" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

Scene Load(const fs::path& path) {
  Scene s;
  SceneError e;
  EXPECT_TRUE(LoadSceneFile(path.string(), &s, &e)) << e.message();
  return s;
}

Scene FromText(const std::string& text) {
  Scene s;
  SceneError e;
  EXPECT_TRUE(ParseScene(text, "inline.scene", nullptr, &s, &e)) << e.message();
  return s;
}

// Every scene of the project and of the tests matches, with queue and toss
// on and off.
TEST(SceneReplay, GoldenScenesMatch) {
  std::vector<fs::path> files;
  for (const char* dir : {"/scenes", "/tests/scenes"})
    for (const auto& e : fs::directory_iterator(std::string(VX_SOURCE_DIR) + dir))
      if (e.path().extension() == ".scene") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 4u);
  const fs::path out = OutputDir("golden");
  for (const fs::path& f : files) {
    const Scene scene = Load(f);
    for (bool noToss : {false, true}) {
      SCOPED_TRACE(f.string() + (noToss ? " without queue and toss" : ""));
      RunOptions o;
      o.noToss = noToss;
      o.outputDir = out.string();
      const RunResult r = RunScene(scene, o);
      EXPECT_TRUE(r.match) << r.report;
      EXPECT_EQ(r.report, "match");
      EXPECT_GT(r.stats.calls(), 0u);
      EXPECT_EQ(r.stats.clientBytes, r.stream.size());
    }
  }
}

// The recorded stream, played by the client alone, gives the screen the
// replay wrote; the stream file holds exactly the bytes the client received.
TEST(SceneReplay, PlayOfRecordedStreamGivesTheReplayScreen) {
  const fs::path out = OutputDir("play");
  RunOptions o;
  o.pngPath = (out / "replay.png").string();
  o.streamPath = (out / "replay.stream").string();
  const RunResult r = RunScene(Load(fs::path(VX_SOURCE_DIR) / "tests/scenes/colours16.scene"), o);
  ASSERT_TRUE(r.match) << r.report;

  std::ifstream in(o.streamPath, std::ios::binary);
  const std::vector<BYTE> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(file, r.stream);

  vx::client::Decoder decoder;
  std::string error;
  ASSERT_TRUE(PlayStream(file, &decoder, &error)) << error;
  const vx::client::RgbImage played =
      vx::client::SurfaceImage(decoder.state().screen.surface(), decoder.state().palette);
  vx::client::RgbImage replayed;
  ASSERT_TRUE(vx::client::ReadPng(o.pngPath, &replayed, &error)) << error;
  EXPECT_EQ(played.width, 640u);
  EXPECT_EQ(played.width, replayed.width);
  EXPECT_EQ(played.height, replayed.height);
  EXPECT_TRUE(played.pixels == replayed.pixels);
}

// The raw size of the changed pixels follows the screen's depth; the
// command counts and bytes add up to the client's stream.
TEST(SceneReplay, StatisticsOfAKnownScene) {
  struct Case {
    const char* colors;
    uint64_t rawBytes;
    ULONG bpp;
  };
  for (const Case& c : {Case{"256", 100, 8}, Case{"16", 50, 4}}) {
    SCOPED_TRACE(c.colors);
    const Scene scene = FromText(std::string("connect a colors=") + c.colors +
                                 "\nbrush b solid 5\npaint clip=10,10,20,20 brush=b\n"
                                 "paint clip=10,10,20,20 brush=b\n");
    const RunResult r = RunScene(scene, {});
    ASSERT_TRUE(r.match) << r.report;
    EXPECT_EQ(r.stats.paintCalls, 2u);
    EXPECT_EQ(r.stats.changedPixels, 100u);  // the second paint changes nothing
    EXPECT_EQ(r.stats.rawBytes, c.rawBytes);
    EXPECT_EQ(r.stats.screenBpp, c.bpp);
    EXPECT_EQ(r.stats.commandCount[0x83], 1u);
    EXPECT_EQ(r.stats.commandBytes[0x83], 25u);
    uint64_t bytes = 0;
    for (uint64_t b : r.stats.commandBytes) bytes += b;
    EXPECT_EQ(bytes, r.stream.size());
    EXPECT_GE(r.stats.opsRequested, r.stats.opsSent);
    const std::string text = FormatStats(r.stats);
    EXPECT_NE(text.find("INIT (0x83)"), std::string::npos) << text;
    EXPECT_NE(StatsJson(r.stats).find("\"rawBytes\": " + std::to_string(c.rawBytes)), std::string::npos);
  }
}

// Pictures from the project's scenes folder.
Scene WithImages(const std::string& text) {
  FileReader reader = [](const std::string& name, std::vector<BYTE>* bytes) {
    std::ifstream in(std::string(VX_SOURCE_DIR) + "/scenes/images/" + name, std::ios::binary);
    if (!in) return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
  };
  Scene s;
  SceneError e;
  EXPECT_TRUE(ParseScene(text, "inline.scene", reader, &s, &e)) << e.message();
  return s;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The figures, the stream and the screen follow the first client by name
// through its reconnections, not a shadow that stayed.
TEST(SceneReplay, StatisticsFollowTheFirstClientAcrossReconnections) {
  const fs::path out = OutputDir("reconnect");
  RunOptions o;
  o.pngPath = (out / "a.png").string();
  const RunResult r = RunScene(FromText("connect a\nconnect w\nbrush b solid 5\n"
                                        "paint clip=0,0,10,10 brush=b\ndisconnect a\n"
                                        "paint clip=20,20,40,40 brush=b\nconnect a\n"
                                        "paint clip=50,50,60,60 brush=b\n"),
                               o);
  ASSERT_TRUE(r.match) << r.report;
  EXPECT_EQ(r.stats.client, "a");
  EXPECT_EQ(r.stats.connections, 2u);
  // INIT at each of its connections and when the shadow joined.
  EXPECT_EQ(r.stats.commandCount[0x83], 3u);
  EXPECT_EQ(r.stats.clientBytes, r.stream.size());
  EXPECT_NE(FormatStats(r.stats).find("client 'a' (2 connections)"), std::string::npos);
  EXPECT_NE(StatsJson(r.stats).find("\"client\": \"a\", \"connections\": 2"), std::string::npos);
  // The streams one after the other play to the screen of the latest connection.
  vx::client::Decoder decoder;
  std::string error;
  ASSERT_TRUE(PlayStream(r.stream, &decoder, &error)) << error;
  vx::client::RgbImage written;
  ASSERT_TRUE(vx::client::ReadPng(o.pngPath, &written, &error)) << error;
  const auto played = vx::client::SurfaceImage(decoder.state().screen.surface(), decoder.state().palette);
  EXPECT_TRUE(played.pixels == written.pixels);
  EXPECT_FALSE(played.pixels[0] == played.pixels[55 * 640 + 55]);  // both paints of 'a' show
}

// One translation per image while the palettes stay the same, as an engine
// keeps it, so the driver's look-aside table knows the translated source;
// a new device palette makes a new translation. New pixels drawn into an
// image refill the entry.
TEST(SceneReplay, TranslationsAreKeptAndImagesCanChange) {
  const fs::path out = OutputDir("xlate");
  RunOptions o;
  o.tracePath = (out / "trace.txt").string();
  const RunResult r = RunScene(WithImages("connect a\nimage pic photo.png bpp=24\n"
                                          "bitblt dst=0,0,160,96 src=pic\n"
                                          "bitblt dst=200,0,360,96 src=pic\n"
                                          "palette g ramp #000000 #FFFFFF\n"
                                          "setpalette g start=1 count=254\n"
                                          "bitblt dst=0,100,160,196 src=pic\n"
                                          "replace pic icons.png at=16,32\n"
                                          "bitblt dst=200,100,360,196 src=pic\n"
                                          "copybits dst=400,100,560,196 src=pic\n"),
                               o);
  ASSERT_TRUE(r.match) << r.report;
  const std::string trace = ReadText(o.tracePath);
  EXPECT_EQ(Occurrences(trace, "SURFTLB: hit"), 2u) << trace;  // the second blit and the copy
  EXPECT_EQ(Occurrences(trace, "(surface changed)"), 1u) << trace;
}

// The bitmap-carrying commands split by what became of the bitmap: sent the
// first time, named again from the cache, or sent uncached from the shadow
// screen (a fill the protocol cannot carry).
TEST(SceneReplay, StatisticsSplitBitmapsByForm) {
  const Scene scene = FromText(
      "connect a\npattern p 8F 3C 11 44 81 7E 18 E7\nbrush b solid 5\n"
      "bitblt dst=10,10,18,18 src=p\nbitblt dst=30,10,38,18 src=p\n"
      "paint clip=50,50,60,60 brush=b mix=0x0D06\n");
  const RunResult r = RunScene(scene, {});
  ASSERT_TRUE(r.match) << r.report;
  const BitmapSplit& b = r.stats.bitmaps[0x02];
  EXPECT_EQ(b.firstCount, 1u);
  EXPECT_EQ(b.cachedCount, 1u);
  EXPECT_EQ(b.uncachedCount, 1u);
  EXPECT_EQ(b.firstBytes + b.cachedBytes + b.uncachedBytes, r.stats.commandBytes[0x02]);
  EXPECT_LT(b.cachedBytes, b.firstBytes);
  EXPECT_FALSE(r.stats.bitmaps[0x03].any());
  const std::string text = FormatStats(r.stats);
  EXPECT_NE(text.find("first time"), std::string::npos) << text;
  EXPECT_NE(StatsJson(r.stats).find("\"cached\": {\"count\": 1"), std::string::npos);
}

// The tool keeps an image's colour translation while the device palette
// stays, as the engine does: a translated image drawn again unchanged is
// found in the driver's look-aside table. After a palette change the
// translation is new: in 16 colours, where the pixels are translated before
// they are sent, the image is looked at afresh; in 256 colours its pixels
// travel untranslated and their keys still hold.
TEST(SceneReplay, TranslatedImageDrawnAgainHitsTheLookAsideTable) {
  struct Case {
    const char* colors;
    uint64_t hits;
  };
  for (const Case& c : {Case{"256", 3}, Case{"16", 2}}) {
    SCOPED_TRACE(c.colors);
    const Scene scene = FromText(
        std::string("connect a colors=") + c.colors +
        "\npalette mine colors #102030 #C08040\n"
        "pattern p 8F 3C 11 44 81 7E 18 E7 bpp=4 palette=mine\n"
        "bitblt dst=10,10,18,18 src=p\nbitblt dst=30,10,38,18 src=p\n"
        "bitblt dst=50,10,58,18 src=p\n"
        "palette dev device 5=#112233\nsetpalette dev start=5 count=1\n"
        "bitblt dst=70,10,78,18 src=p\n");
    const RunResult r = RunScene(scene, {});
    ASSERT_TRUE(r.match) << r.report;
    EXPECT_EQ(r.stats.lookAside.lookups, 4u);
    EXPECT_EQ(r.stats.lookAside.hits, c.hits);
    EXPECT_NE(FormatStats(r.stats).find("bitmap look-aside table"), std::string::npos);
  }
}

TEST(SceneReplay, FailuresNameTheLine) {
  struct Case {
    const char* text;
    const char* report;
  };
  const Case cases[] = {
      {"connect a version=2-3\n", "inline.scene:1: the driver refused client 'a'"},
      {"connect a\nconnect b expect=refused\n",
       "inline.scene:2: the driver accepted client 'b', expected it to refuse"},
  };
  for (const Case& c : cases) {
    const RunResult r = RunScene(FromText(c.text), {});
    EXPECT_FALSE(r.match);
    EXPECT_NE(r.report.find(c.report), std::string::npos) << r.report;
  }
}

TEST(SceneReplay, FramesAfterEveryScreenChange) {
  const fs::path out = OutputDir("frames");
  RunOptions o;
  o.framesDir = (out / "f").string();
  const RunResult r = RunScene(FromText("connect a\nbrush b solid 3\npaint clip=0,0,5,5 brush=b\n"
                                        "bitblt dst=1,1,3,3 rop=dstinvert\n"),
                               o);
  ASSERT_TRUE(r.match) << r.report;
  EXPECT_GT(r.stats.frameSeconds, 0.0);  // kept apart from the session's time
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(o.framesDir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"frame-00001.png", "frame-00002.png", "frame-00003.png"}));
  vx::client::RgbImage last;
  std::string error;
  ASSERT_TRUE(vx::client::ReadPng((fs::path(o.framesDir) / names.back()).string(), &last, &error)) << error;
  EXPECT_EQ(last.width, 640u);
  // (0,0) painted, (1,1) painted and inverted: they differ.
  EXPECT_FALSE(last.pixels[0] == last.pixels[640 + 1]);
}


// A tuning value from a settings file reaches the driver: the largest object
// the cache keeps shrinks, so pictures drawn again go again, and the stream
// grows; every screen still matches. A malformed file is refused whole.
TEST(SceneReplay, ASettingsFileTunesTheDriver) {
  const fs::path dir = OutputDir("settings");
  const fs::path good = dir / "small-objects.settings";
  std::ofstream(good) << "[" << kVexl16Key << "]\n\"PercentMaxBitmapSize\"=dword:1\n";
  std::string error;
  const auto settings = SettingsFile::Read(good.string(), &error);
  ASSERT_TRUE(settings) << error;
  const Scene demo = Load(fs::path(VX_SOURCE_DIR) / "scenes/demo.scene");
  RunOptions plain, tuned;
  plain.outputDir = tuned.outputDir = dir.string();
  tuned.settings = settings;
  const RunResult a = RunScene(demo, plain), b = RunScene(demo, tuned);
  EXPECT_TRUE(a.match) << a.report;
  EXPECT_TRUE(b.match) << b.report;
  EXPECT_GT(b.stream.size(), a.stream.size() + 1000);

  const fs::path bad = dir / "bad.settings";
  std::ofstream(bad) << "[HKEY_LOCAL_MACHINE\\Software]\n\"Value\"=string:x\n";
  EXPECT_FALSE(SettingsFile::Read(bad.string(), &error));
  EXPECT_EQ(error, bad.string() + ":2: expected dword:XXXXXXXX (1 to 8 hex digits) after '='");
  EXPECT_FALSE(SettingsFile::Read((dir / "none").string(), &error));
  EXPECT_EQ(error, (dir / "none").string() + ": cannot be opened");
}

}  // namespace
}  // namespace vx::tool
