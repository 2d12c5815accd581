// What a viewer sends back reaches the driver: the persistent store's
// reports as client data, so that a viewer returning with its store kept
// is sent names instead of bitmaps; the pointer's position as the host's.
// And what a returning viewer is shown: the session's palette.
#include "net_util.h"

#include <vxclient/dimstore.h>
#include <vxcache/dims.h>
#include <vxinst/instance.h>
#include <vxpointer/pointer.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>

namespace vx::net::test {
namespace {

namespace fs = std::filesystem;

SceneRef LoadScene(const std::string& path) {
  auto scene = std::make_shared<vx::tool::Scene>();
  vx::tool::SceneError e;
  EXPECT_TRUE(vx::tool::LoadSceneFile(path, scene.get(), &e)) << e.message();
  return scene;
}

struct Visit {
  uint64_t streamBytes = 0;
  uint64_t messagesSent = 0;
  uint64_t dimHits = 0, dimStored = 0;
};

// One viewer with a store in dir watches the whole of a session's scene.
// The session is held at a quiet point until the viewer's reports of its
// store have reached the driver, so the scene plays against them.
Visit WatchWithStore(Served& s, const std::string& session, const fs::path& dir, size_t expectReports) {
  Visit out;
  const auto prefs = FirstClientPrefs(*LoadScene(std::string(VX_SOURCE_DIR) + "/tests/net/stored.scene"));
  EXPECT_NE(prefs.dimCacheSize, 0u);
  EXPECT_TRUE(s.host().Pause(session, 30s));
  auto viewer = s.JoinWithStore(session, prefs, dir);
  if (!viewer) return out;
  Viewer& v = *viewer;
  EXPECT_TRUE(s.host().WaitStats(session, [&](const SessionStats& st) {
    return st.joins == 1 && st.clientData == expectReports;
  }, 30s)) << "client data delivered: " << s.host().Stats(session).clientData;
  s.host().Resume(session);
  EXPECT_TRUE(s.host().WaitFinished(session, 30s)) << s.host().Stats(session).error;
  s.ExpectMatch(session, {&v});
  v.WithDecoder([&](const vx::client::Decoder& d) {
    out.dimHits = d.state().dimHits;
    out.dimStored = d.state().dimStored;
    EXPECT_EQ(d.state().dimMisses, 0u);
  });
  out.streamBytes = v.stats().streamBytes;
  out.messagesSent = v.stats().clientData;
  EXPECT_EQ(s.host().Stats(session).clientDataRefused, 0u);
  return out;
}

TEST(ClientData, ViewerReturningWithItsStoreIsSentNamesNotBitmaps) {
  const fs::path dir = OutputDir("store");
  HostOptions ho;
  ho.clientData = ClientDataToDriver;
  Served s(ho);
  const SceneRef scene = LoadScene(std::string(VX_SOURCE_DIR) + "/tests/net/stored.scene");
  s.Add("first", scene);
  s.Add("again", scene);
  s.Start();

  const Visit first = WatchWithStore(s, "first", dir, 1);
  EXPECT_EQ(first.dimStored, 2u);
  EXPECT_EQ(first.dimHits, 0u);
  EXPECT_EQ(first.messagesSent, 1u);  // an empty store reports that it holds nothing

  // The same store on another visit: its report (one message for both
  // bitmaps) reaches the driver, which names the bitmaps instead.
  const Visit again = WatchWithStore(s, "again", dir, 1);
  EXPECT_EQ(again.messagesSent, 1u);
  EXPECT_EQ(again.dimHits, 2u);
  EXPECT_EQ(again.dimStored, 0u);
  EXPECT_LT(again.streamBytes * 4, first.streamBytes)
      << "first visit " << first.streamBytes << " bytes, return " << again.streamBytes;
}

// A viewer that leaves and comes back to the same session is repainted from
// its store: the first return stores the repaint's tiles, the next one is
// told their names alone.
TEST(ClientData, ViewerReturningToItsSessionIsRepaintedFromItsStore) {
  const fs::path dir = OutputDir("return");
  fs::remove_all(dir);
  HostOptions ho;
  ho.clientData = ClientDataToDriver;
  Served s(ho);
  const SceneRef scene = LoadScene(std::string(VX_SOURCE_DIR) + "/tests/net/stored.scene");
  s.Add("back", scene);
  s.Start();
  const auto prefs = FirstClientPrefs(*scene);
  std::vector<Visit> visits;
  for (size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    auto viewer = s.JoinWithStore("back", prefs, dir);
    ASSERT_TRUE(viewer);
    Viewer& v = *viewer;
    ASSERT_TRUE(s.host().WaitStats("back", [&](const SessionStats& st) { return st.joins == n; }, 30s));
    ASSERT_TRUE(s.host().WaitFinished("back", 30s)) << s.host().Stats("back").error;
    s.ExpectMatch("back", {&v});
    Visit visit;
    v.WithDecoder([&](const vx::client::Decoder& d) {
      visit.dimHits = d.state().dimHits;
      visit.dimStored = d.state().dimStored;
      EXPECT_EQ(d.state().dimMisses, 0u);
    });
    visit.streamBytes = v.stats().streamBytes;
    visits.push_back(visit);
    v.Close();
    ASSERT_TRUE(s.host().WaitStats("back", [](const SessionStats& st) { return st.viewers == 0; }, 10s));
  }
  EXPECT_GT(visits[1].dimStored, 0u);
  EXPECT_EQ(visits[2].dimStored, 0u);
  EXPECT_GE(visits[2].dimHits, visits[1].dimStored);
  EXPECT_LT(visits[2].streamBytes * 4, visits[1].streamBytes)
      << "first return " << visits[1].streamBytes << " bytes, second " << visits[2].streamBytes;
}

// A million entries reported by a viewer cost the host little: the model
// takes what the negotiated store can hold and refuses the rest, and the
// session goes on drawing for its viewer meanwhile.
TEST(ClientData, AMillionReportedEntriesAreBoundedAndTheSessionDraws) {
  HostOptions ho;
  std::atomic<ULONG> most{0};
  ho.clientData = [&](VXINSTANCE* pvx, std::span<const BYTE> m) {
    const ULONG r = ClientDataToDriver(pvx, m);
    most = std::max(most.load(), Cache_DimObjectCount(pvx));
    return r;
  };
  Served s(ho);
  const SceneRef scene = LoadScene(std::string(VX_SOURCE_DIR) + "/tests/net/stored.scene");
  s.Add("loop", scene, true);
  s.Start();
  const auto prefs = FirstClientPrefs(*scene);
  ASSERT_NE(prefs.dimCacheSize, 0u);
  auto v = s.JoinWithStore("loop", prefs, OutputDir("million"));
  ASSERT_TRUE(v);
  ASSERT_TRUE(s.host().WaitStats("loop", [](const SessionStats& st) { return st.loops > 0; }, 30s));
  const uint64_t loops = s.host().Stats("loop").loops;
  constexpr uint32_t kEntries = 1'000'000, kPerMessage = 255;
  uint64_t messages = 0;
  for (uint32_t first = 0; first < kEntries; first += kPerMessage, ++messages) {
    const uint32_t n = std::min(kPerMessage, kEntries - first);
    std::vector<uint8_t> m{4, static_cast<uint8_t>(n)};
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t crc1 = (first + k) * 2654435761u, crc2 = 0x20000000u;  // 1 x 1 at 1 bpp: no bitmap of the scene
      for (const uint32_t x : {crc1, crc2, 2076u})
        for (int b = 0; b < 4; ++b) m.push_back(static_cast<uint8_t>(x >> (8 * b)));
      m.push_back(static_cast<uint8_t>(k & 1));  // half of them read-only
      m.push_back(0);
    }
    v->SendClientData(m);
  }
  ASSERT_TRUE(s.host().WaitStats("loop", [&](const SessionStats& st) { return st.clientData >= messages; }, 60s))
      << s.host().Stats("loop").clientData << " of " << messages;
  EXPECT_GT(s.host().Stats("loop").loops, loops);
  EXPECT_GT(most.load(), 0u);
  EXPECT_LE(most.load(), prefs.dimCacheSize / 2048);
  s.ExpectMatch("loop", {v.get()});
}

// The viewer's pointer becomes the host's pointer position in the driver
// (clamped to the screen); a later client data message, delivered on the
// session's thread after the move, reads it there.
TEST(ClientData, PointerPositionReachesTheDriver) {
  HostOptions ho;
  std::vector<ULONG> seen;
  ho.clientData = [&](VXINSTANCE* pvx, std::span<const BYTE>) {
    seen.push_back(pvx->pPointer->ulHostPointerPos);
    return ULONG{1};
  };
  Served s(ho);
  s.Add("demo", Demo());
  s.Start();
  const auto prefs = FirstClientPrefs(*Demo());
  auto v = s.Join("demo", prefs);
  ASSERT_TRUE(s.host().WaitFinished("demo", 30s));
  const uint8_t enable[1] = {6};
  const struct {
    uint16_t x, y;
    ULONG expect;
  } moves[] = {{100, 50, 0x00320064u}, {0, 0, 0u}, {60000, 60000, ((prefs.preference.resolutions[0].vRes - 1u) << 16) |
                                                                         (prefs.preference.resolutions[0].hRes - 1u)}};
  uint64_t n = 0;
  for (const auto& m : moves) {
    v->SendPointer(m.x, m.y);
    ++n;
    ASSERT_TRUE(s.host().WaitStats("demo", [&](const SessionStats& st) { return st.pointerMoves == n; }, 10s));
    v->SendClientData(enable);
    ASSERT_TRUE(s.host().WaitStats("demo", [&](const SessionStats& st) { return st.clientData == n; }, 10s));
  }
  ASSERT_EQ(seen.size(), std::size(moves));
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], moves[i].expect) << i;
  s.ExpectMatch("demo", {v.get()});
}

// A viewer that joins after the session changed its palette shows the
// session's colours: the same palette as the viewer that watched the changes.
TEST(Reconnection, ViewerJoiningAfterPaletteChangesShowsTheSessionsColours) {
  const SceneRef scene = LoadScene(std::string(VX_SOURCE_DIR) + "/tests/scenes/palette.scene");
  Served s;
  s.Add("p", scene);
  s.Start();
  const auto prefs = FirstClientPrefs(*scene);
  auto watched = s.Join("p", prefs);
  ASSERT_TRUE(s.host().WaitFinished("p", 30s));
  s.ExpectMatch("p", {watched.get()});
  std::array<vx::client::Rgb, 256> seen{};
  watched->WithDecoder([&](const vx::client::Decoder& d) { seen = d.state().palette; });
  EXPECT_FALSE(seen == vx::client::DefaultPalette(true));
  watched->Close();
  ASSERT_TRUE(s.host().WaitStats("p", [](const SessionStats& st) { return st.viewers == 0; }, 10s));

  auto late = s.Join("p", prefs);
  s.ExpectMatch("p", {late.get()});
  late->WithDecoder([&](const vx::client::Decoder& d) {
    for (size_t i = 1; i < 255; ++i) EXPECT_TRUE(d.state().palette[i] == seen[i]) << "entry " << i;
  });
}

}  // namespace
}  // namespace vx::net::test
