// The reference client's SCRTOSCR decoder: a copy within its screen, and the
// refusal of every copy that would read or write outside it.
#include <vxclient/decoder.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../client/stream_bytes.h"

namespace vx::client {
namespace {

using test::Concat;
using test::InitCommand;

std::vector<BYTE> PackedPoint(ULONG x, ULONG y) {
  return {BYTE(x), BYTE(y), BYTE(((x >> 8) & 0x0F) << 4 | ((y >> 8) & 0x0F))};
}
std::vector<BYTE> RectPosition(ULONG left, ULONG top, BYTE link) {
  const ULONG v = (left << 10) | top;
  return {BYTE(v >> 8), BYTE(((v >> 16) & 0x1F) | (link << 5)), BYTE(v)};
}
// An unclipped source copy of a w x h rectangle (w, h <= 256: size code 5).
std::vector<BYTE> Unclipped(ULONG sx, ULONG sy, ULONG dx, ULONG dy, ULONG w, ULONG h) {
  return Concat({{0x04}, PackedPoint(sx, sy | 0x800), RectPosition(dx, dy, 5),
                 {BYTE(w - 1), BYTE(h - 1)}});
}
// A source copy clipped to one w x h rectangle at (cx, cy).
std::vector<BYTE> Clipped(ULONG sx, ULONG sy, ULONG dx, ULONG dy, ULONG cx, ULONG cy, ULONG w,
                          ULONG h) {
  return Concat({{0x04}, PackedPoint(sx | 0x800, sy | 0x800), PackedPoint(dx, dy),
                 RectPosition(cx, cy, 7), {BYTE(w - 1), BYTE(h - 1), 0x00}});
}

TEST(ScrToScrDecode, CopiesFromTheSourcePointByteByByte) {
  const std::vector<BYTE> init = InitCommand();
  Decoder d;
  ASSERT_TRUE(d.Feed(init));
  eng::Bitmap& screen = d.state().screen.bitmap();
  screen.set(300, 200, 9);
  screen.set(339, 219, 4);
  screen.set(345, 235, 6);
  // (300, 200) 40 x 20 to (10, 30); then the clipped form: of a copy from
  // (330, 219) to (10, 40) only the clip rectangle (20, 50)-(30, 60).
  const std::vector<BYTE> copies =
      Concat({Unclipped(300, 200, 10, 30, 40, 20), Clipped(330, 219, 10, 40, 20, 50, 10, 10)});
  for (const BYTE b : copies) ASSERT_TRUE(d.Feed(std::vector<BYTE>{b}));
  ASSERT_TRUE(d.Finish());
  EXPECT_EQ(d.commandCounts()[0x04], 2u);
  EXPECT_EQ(screen.get(10, 30), 9u);
  EXPECT_EQ(screen.get(49, 49), 4u);
  EXPECT_EQ(screen.get(25, 56), 6u);  // from (345, 235), inside the clip
  EXPECT_EQ(screen.get(19, 40), 0u);  // (339, 219) would land here, outside the clip
}

TEST(ScrToScrDecode, RefusesCopiesOffTheScreen) {
  struct Case {
    const char* name;
    std::vector<BYTE> command;
    const char* what;
  };
  const Case cases[] = {
      {"source point", Unclipped(700, 0, 0, 0, 10, 10), "source point"},
      {"destination", Unclipped(0, 0, 600, 0, 100, 10), "destination ("},
      {"source of the destination", Unclipped(600, 0, 0, 0, 100, 10), "source ("},
      {"clipped destination point", Clipped(0, 0, 650, 0, 0, 0, 10, 10), "destination point"},
      {"source of a clip rectangle", Clipped(560, 0, 0, 0, 0, 0, 100, 10), "source ("},
      {"source below the screen", Clipped(0, 470, 0, 0, 0, 0, 10, 20), "source ("},
  };
  const std::vector<BYTE> init = InitCommand();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d;
    EXPECT_FALSE(d.Feed(Concat({init, c.command})));
    ASSERT_TRUE(d.failed());
    EXPECT_EQ(d.error()->offset, init.size());
    EXPECT_EQ(d.error()->code, 0x04);
    EXPECT_NE(d.error()->what.find(c.what), std::string::npos) << d.error()->what;
    EXPECT_EQ(d.decodedBytes(), init.size());
  }
}

}  // namespace
}  // namespace vx::client
