// Connections after the session changed its palette: every connection's
// stream starts from the default palette, so the host realizes the
// session's palette again and each client shows the session's colours.
#include <vxclient/c2h.h>
#include <vxclient/decoder.h>
#include <vxreplay/replay.h>

#include <engine/engine.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vx::replay::Replay;
using vx::replay::ReplayOptions;
using vx::client::Rgb;

std::vector<ULONG> Colours(BYTE seed) {
  std::vector<ULONG> c(256);
  for (ULONG i = 0; i < 256; ++i) c[i] = ((i + seed) & 0xFF) | (((3 * i) & 0xFF) << 8) | (((255 - i) & 0xFF) << 16);
  return c;
}

// Entries 1..254 of the client's palette against the session's (the engine's
// device palette; the default colours where it was never set).
std::string PaletteDifference(Replay& r, int client) {
  static const auto defaults = vx::client::DefaultPalette(true);
  const auto& got = r.decoder(client).state().palette;
  for (ULONG i = 1; i < 255; ++i) {
    ULONG c = 0;
    const Rgb want = r.device().PaletteEntry(i, &c)
                         ? Rgb{static_cast<BYTE>(c), static_cast<BYTE>(c >> 8), static_cast<BYTE>(c >> 16)}
                         : defaults[i];
    if (!(got[i] == want))
      return "entry " + std::to_string(i) + ": client " + std::to_string(got[i].r) + "," + std::to_string(got[i].g) +
             "," + std::to_string(got[i].b) + ", session " + std::to_string(want.r) + "," + std::to_string(want.g) +
             "," + std::to_string(want.b);
  }
  return "";
}

TEST(PaletteAtConnection, ReconnectionAndShadowShowTheSessionsPalette) {
  for (const bool repaint : {false, true}) {
    SCOPED_TRACE(repaint ? "with repaint" : "without repaint");
    ReplayOptions o;
    o.repaintOnConnectionChange = repaint;
    Replay r(o);
    const auto prefs = vx::client::PrefsFor(true, {640, 480});
    const int first = r.Connect(prefs);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(r.Enable());
    // A whole palette, then a part of another.
    vx::eng::Palette pal = vx::eng::Palette::Indexed(Colours(0));
    ASSERT_TRUE(r.device().SetPalette(pal, 0, 1, 254));
    const auto warm = Colours(90);
    pal.set(20, std::span<const ULONG>(&warm[20], 3));
    ASSERT_TRUE(r.device().SetPalette(pal, 0, 20, 3));
    r.Drain();
    EXPECT_EQ(PaletteDifference(r, first), "");

    ASSERT_TRUE(r.Disconnect(first));
    const int back = r.Connect(prefs);
    ASSERT_GE(back, 0);
    r.Drain();
    EXPECT_EQ(PaletteDifference(r, back), "") << "reconnection";

    const int shadow = r.Connect(prefs);
    ASSERT_GE(shadow, 0);
    r.Drain();
    EXPECT_EQ(PaletteDifference(r, back), "") << "client, after the shadow joined";
    EXPECT_EQ(PaletteDifference(r, shadow), "") << "shadow";

    // Later changes go on as differences from what the clients now hold.
    const auto cool = Colours(200);
    pal.set(100, std::span<const ULONG>(&cool[100], 2));
    ASSERT_TRUE(r.device().SetPalette(pal, 0, 100, 2));
    r.Drain();
    EXPECT_EQ(PaletteDifference(r, back), "");
    EXPECT_EQ(PaletteDifference(r, shadow), "");
    std::string report;
    EXPECT_TRUE(r.Compare(&report)) << report;
  }
}

// A session that never changed its palette sends none at a reconnection.
TEST(PaletteAtConnection, UnchangedPaletteSendsNothing) {
  Replay r;
  const auto prefs = vx::client::PrefsFor(true, {640, 480});
  const int first = r.Connect(prefs);
  ASSERT_TRUE(r.Enable());
  r.Drain();
  ASSERT_TRUE(r.Disconnect(first));
  const int back = r.Connect(prefs);
  r.Drain();
  EXPECT_EQ(r.decoder(back).commandCounts()[0x87], 0u);
  EXPECT_EQ(PaletteDifference(r, back), "");
}

}  // namespace
