#include "../replay_util.h"

#include <vxreplay/replay.h>

#include <vxclient/c2h.h>
#include <vxclient/decoder.h>
#include <vxclient/png.h>

#include <vxinst/device.h>
#include <engine/engine.h>
#include <vxinst/instance.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vx::client {

using vx::replay::Replay;
using vx::replay::ReplayOptions;
namespace {

using vx::test::TestName;

ReplayOptions Options() {
  ReplayOptions o;
  o.name = TestName();
  return o;
}

// The images a mismatch report names ("  wrote PATH" lines).
std::vector<std::string> WrittenFiles(const std::string& report) {
  std::vector<std::string> files;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("  wrote ", 0) == 0) files.push_back(line.substr(8));
  return files;
}

// A connection, a shadow joining, the shadow leaving, the last client
// leaving and a reconnection: every client that is connected gets an INIT
// at each change and matches the shadow screen after it.
class ReplayFeed : public ::testing::TestWithParam<bool> {};

TEST_P(ReplayFeed, ConnectShadowDisconnectReconnect) {
  ReplayOptions o = Options();
  o.bytewise = GetParam();
  Replay r(o);
  ASSERT_TRUE(r.ok());
  const int a = r.Connect(PrefsFor(true, {640, 480}));
  ASSERT_EQ(a, 0);
  ASSERT_TRUE(r.Enable());
  std::string report;
  EXPECT_TRUE(r.Compare(&report)) << report;
  EXPECT_EQ(r.decoder(a).state().initCount, 1u);
  EXPECT_EQ(r.Bytes(a, 0x83), 25u);
  EXPECT_EQ(r.decoder(a).state().mode.resolution, (Resolution{640, 480}));

  // A shadow with a smaller large cache lowers it for both.
  const int b = r.Connect(PrefsFor(true, {640, 480}, 256 * 1024));
  ASSERT_EQ(b, 1);
  EXPECT_TRUE(r.Compare(&report)) << report;
  EXPECT_EQ(r.decoder(a).state().initCount, 2u);
  EXPECT_EQ(r.decoder(b).state().initCount, 1u);
  EXPECT_EQ(r.decoder(a).state().mode.largeCache, 256u * 1024);
  EXPECT_EQ(r.decoder(b).state().mode, r.decoder(a).state().mode);

  ASSERT_TRUE(r.Disconnect(b));
  EXPECT_TRUE(r.Compare(&report)) << report;
  EXPECT_EQ(r.decoder(a).state().initCount, 3u);
  EXPECT_EQ(r.decoder(b).state().initCount, 1u);  // it left: nothing more reaches it
  EXPECT_EQ(r.decoder(a).state().mode.largeCache, 256u * 1024);

  ASSERT_TRUE(r.Disconnect(a));
  const int c = r.Connect(PrefsFor(true, {640, 480}));
  ASSERT_EQ(c, 2);
  EXPECT_TRUE(r.Compare(&report)) << report;
  EXPECT_EQ(r.decoder(c).state().initCount, 1u);
  EXPECT_EQ(r.decoder(a).state().initCount, 3u);
  for (int i : {a, b, c}) EXPECT_FALSE(r.decoder(i).failed());
}

INSTANTIATE_TEST_SUITE_P(Replay, ReplayFeed, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Bytewise" : "Whole"; });

// A granted persistent cache gives the 28-byte INIT body.
// A large session fed to the client one byte at a time: big bitmaps of many
// sections, sent and named again, and a bitmap through a long clip stream,
// at 1280 x 1024. The client's screen is the shadow screen, and the whole
// stream decoded at once gives the same screen.
TEST(Replay, LargeSessionFedByteByByte) {
  ReplayOptions o = Options();
  o.bytewise = true;
  o.recordStreams = true;
  Replay r(o);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.Connect(PrefsFor(true, {1280, 1024}, 4 * 1024 * 1024)), 0);
  ASSERT_TRUE(r.Enable());
  eng::Bitmap photo = eng::Bitmap::Create(640, 400, BMF_8BPP);
  for (LONG y = 0; y < 400; y++)
    for (LONG x = 0; x < 640; x++) photo.set(x, y, ULONG((x * 7 + y * 13) ^ (x * y / 64)) & 0xFF);
  std::vector<RECTL> dots;
  for (LONG i = 0; i < 900; i++) {
    const LONG x = 600 + (i % 60) * 4, y = 500 + (i / 60) * 4;
    dots.push_back({x, y, x + 3, y + 3});
  }
  eng::Clip clip = eng::Clip::Region(dots);
  for (const POINTL at : {POINTL{0, 0}, POINTL{640, 0}, POINTL{300, 420}}) {
    RECTL dst{at.x, at.y, at.x + 640, at.y + 400};
    POINTL src{0, 0};
    ASSERT_TRUE(r.device().CopyBits(r.surface(), photo.so(), nullptr, nullptr, &dst, &src));
  }
  RECTL dst{560, 480, 1200, 880};
  POINTL src{0, 0};
  ASSERT_TRUE(r.device().CopyBits(r.surface(), photo.so(), clip.get(), nullptr, &dst, &src));
  std::string report;
  EXPECT_TRUE(r.Compare(&report)) << report;
  EXPECT_GT(r.Bytes(0, 0x0A), 0u);

  Decoder whole;
  ASSERT_TRUE(whole.Feed(r.Stream(0)));
  ASSERT_TRUE(whole.Finish());
  const SURFOBJ* a = whole.state().screen.surface();
  const SURFOBJ* b = r.decoder(0).state().screen.surface();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (LONG y = 0; y < 1024; y++) {
    const BYTE* ra = static_cast<const BYTE*>(a->pvScan0) + ptrdiff_t{y} * a->lDelta;
    const BYTE* rb = static_cast<const BYTE*>(b->pvScan0) + ptrdiff_t{y} * b->lDelta;
    ASSERT_EQ(std::memcmp(ra, rb, 1280), 0) << "row " << y;
  }
}

TEST(Replay, PersistentCacheInitIsDecoded) {
  Replay r(Options());
  ClientPrefs p = PrefsFor(false, {640, 480});
  p.versionHigh = 3;
  p.preference.graphicsCaps |= caps::kDimCache;
  p.dimCacheSize = 4 * 1024 * 1024;
  p.dimMinBitmapSize = 4096;
  ASSERT_EQ(r.Connect(p), 0);
  ASSERT_TRUE(r.Enable());
  std::string report;
  EXPECT_TRUE(r.Compare(&report)) << report;
  EXPECT_TRUE(r.decoder(0).state().mode.dimCache());
  EXPECT_EQ(r.Bytes(0, 0x83), 29u);
}

TEST(Replay, RefusedClientReceivesNothing) {
  Replay r(Options());
  ASSERT_EQ(r.Connect(PrefsFor(false, {800, 600})), 0);
  ASSERT_TRUE(r.Enable());
  ClientPrefs wrong = PrefsFor(false, {800, 600});
  wrong.hostModule = "VDXX99";
  EXPECT_EQ(r.Connect(wrong), -1);
  EXPECT_FALSE(r.connected(1));
  EXPECT_EQ(r.decoder(1).decodedBytes(), 0u);
  EXPECT_EQ(r.decoder(0).state().initCount, 1u);
  std::string report;
  EXPECT_TRUE(r.Compare(&report)) << report;
}

// A pixel that reaches the shadow screen but not the client is reported
// with its position and both values, and the three images are written.
TEST(Replay, MismatchNamesThePixelAndWritesImages) {
  for (bool is256 : {false, true}) {
    SCOPED_TRACE(is256 ? "256 colours" : "16 colours");
    ReplayOptions o = Options();
    o.name += is256 ? "-256" : "-16";
    Replay r(o);
    ASSERT_EQ(r.Connect(PrefsFor(is256, {640, 480})), 0);
    ASSERT_TRUE(r.Enable());
    SURFOBJ* pvb = r.instance()->vpdsurf->psoPVB;
    ASSERT_NE(pvb, nullptr);
    BYTE* row = static_cast<BYTE*>(pvb->pvScan0) + 7 * pvb->lDelta;
    if (is256)
      row[5] = 3;
    else
      row[2] = 0x03;  // pixel 5 is the low nibble of byte 2
    std::string report;
    EXPECT_FALSE(r.Compare(&report));
    EXPECT_NE(report.find("client 0: first differing pixel (5, 7): client 0, shadow screen 3"),
              std::string::npos)
        << report;
    const std::vector<std::string> files = WrittenFiles(report);
    ASSERT_EQ(files.size(), 3u) << report;
    for (const std::string& f : files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
    EXPECT_NE(files[2].find("-diff.png"), std::string::npos);
  }
}

// One corrupted byte on the way to the client makes a real mismatch: the
// solid colour of a fill (16 colours: INIT of 25 bytes, then PATBLT 0x03,
// ROP 0xF0, colour byte 0x05, rectangle position and size) arrives as 0x06.
// The report names the first pixel of the fill with both values, and the
// three images show it: the client's and the shadow screen's colours there,
// red in the difference only inside the fill.
TEST(Replay, CorruptedStreamByteIsReportedWithImages) {
  ReplayOptions o = Options();
  o.recordStreams = true;
  int seen = 0;
  o.tamper = [&seen](size_t client, uint64_t offset, std::span<BYTE> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      const uint64_t at = offset + i;
      if (client != 0 || at < 25 || at > 27) continue;
      const BYTE expected[] = {0x03, 0xF0, 0x05};
      EXPECT_EQ(bytes[i], expected[at - 25]) << "stream offset " << at;
      ++seen;
      if (at == 27) bytes[i] = 0x06;
    }
  };
  Replay r(o);
  ASSERT_EQ(r.Connect(PrefsFor(false, {640, 480})), 0);
  ASSERT_TRUE(r.Enable());
  eng::Brush brush = eng::Brush::Solid(5);
  eng::Clip clip = eng::Clip::Rect(RECTL{10, 10, 20, 20});
  POINTL org{0, 0};
  const MIX copyPen = R2_COPYPEN | (R2_COPYPEN << 8);
  ASSERT_TRUE(r.device().Paint(r.surface(), clip.get(), brush.get(), &org, copyPen));
  std::string report;
  EXPECT_FALSE(r.Compare(&report));
  EXPECT_EQ(seen, 3);
  EXPECT_FALSE(r.decoder(0).failed());
  EXPECT_EQ(r.decoder(0).commandCounts()[0x03], 1u);
  ASSERT_GE(r.Stream(0).size(), 28u);
  EXPECT_EQ(r.Stream(0)[27], 0x06);  // the stream as received
  EXPECT_NE(report.find("client 0: first differing pixel (10, 10): client 6, shadow screen 5"),
            std::string::npos)
      << report;

  const std::vector<std::string> files = WrittenFiles(report);
  ASSERT_EQ(files.size(), 3u) << report;
  RgbImage client, shadow, diff;
  std::string error;
  ASSERT_TRUE(ReadPng(files[0], &client, &error)) << error;
  ASSERT_TRUE(ReadPng(files[1], &shadow, &error)) << error;
  ASSERT_TRUE(ReadPng(files[2], &diff, &error)) << error;
  ASSERT_EQ(diff.width, 640u);
  ASSERT_EQ(diff.height, 480u);
  const std::array<Rgb, 256> palette = DefaultPalette(false);
  auto at = [](const RgbImage& img, ULONG x, ULONG y) { return img.pixels[y * img.width + x]; };
  EXPECT_EQ(at(client, 10, 10), palette[6]);
  EXPECT_EQ(at(shadow, 10, 10), palette[5]);
  size_t red = 0;
  for (ULONG y = 0; y < diff.height; ++y)
    for (ULONG x = 0; x < diff.width; ++x) {
      const bool inFill = x >= 10 && x < 20 && y >= 10 && y < 20;
      const bool isRed = at(diff, x, y) == (Rgb{0xFF, 0, 0});
      red += isRed;
      if (isRed != inFill) ADD_FAILURE() << "diff pixel (" << x << ", " << y << ")";
    }
  EXPECT_EQ(red, 100u);
}

// A host serving viewer after viewer keeps nothing of those that left: a
// remote client's record (decoder, decompressor) goes with its connection,
// or with its refusal, while its number stays taken; a local client's
// record stays for the tests that read its stream afterwards.
TEST(Replay, RemoteClientsLeaveNothingBehind) {
  ReplayOptions o = Options();
  o.onWrite = [](const BYTE*, ULONG, BOOLEAN) {};
  Replay r(o);
  ASSERT_TRUE(r.ok());
  const std::vector<BYTE> block = BuildClientBlock(PrefsFor(true, {640, 480}));
  const int a = r.ConnectRemote(block);
  ASSERT_EQ(a, 0);
  ASSERT_TRUE(r.Enable());
  EXPECT_NO_THROW(r.decoder(a));
  ASSERT_TRUE(r.Disconnect(a));
  EXPECT_THROW(r.decoder(a), std::out_of_range);
  EXPECT_FALSE(r.connected(a));

  std::vector<BYTE> bad = block;
  bad.resize(8);  // too short: refused
  EXPECT_EQ(r.ConnectRemote(bad), -1);
  EXPECT_THROW(r.decoder(1), std::out_of_range);

  const int local = r.Connect(PrefsFor(true, {640, 480}));
  EXPECT_EQ(local, 2);
  ASSERT_TRUE(r.Disconnect(local));
  EXPECT_NO_THROW(r.Stream(local));
  const int b = r.ConnectRemote(block);
  EXPECT_EQ(b, 3);
  EXPECT_TRUE(r.connected(b));
}

}  // namespace
}  // namespace vx::client
