#include <vxclient/replay.h>

#include <vxdrv/device.h>
#include <vxdrv/instance.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace vx::client {
namespace {

std::string TestName() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

ReplayOptions Options() {
  ReplayOptions o;
  o.name = TestName();
  return o;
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
    std::vector<std::string> files;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("  wrote ", 0) == 0) files.push_back(line.substr(8));
    ASSERT_EQ(files.size(), 3u) << report;
    for (const std::string& f : files) EXPECT_TRUE(std::filesystem::exists(f)) << f;
    EXPECT_NE(files[2].find("-diff.png"), std::string::npos);
  }
}

}  // namespace
}  // namespace vx::client
