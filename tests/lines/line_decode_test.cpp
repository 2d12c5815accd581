// The reference client against line packets built by hand from the wire
// format: what it draws for the records the driver never sends (the empty
// record, a continuation from the last point), and the fields it must refuse
// without changing anything.
#include <gtest/gtest.h>
#include <vxclient/decoder.h>

#include <string>
#include <vector>

namespace vx::client {
namespace {

using Bytes = std::vector<BYTE>;

// INIT for a 640 x 480 session in 256 colours.
Bytes Init() {
  Bytes b{0x83, 1, 0x11};
  // Appends the low n bytes of v, low byte first: put(8192, 2) gives 00 20.
  auto put = [&b](ULONG v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
  };
  put(8192, 2);
  put(1024 * 1024, 4);
  put(0x201, 4);
  put(2, 2);
  put(0x2233, 2);
  put(20, 2);
  put(1, 2);
  // The screen size the tests rely on: points up to (639, 479) are on it, so the clip bounds near
  // x = 630 in RefusedFields can run off its right edge.
  put(640, 2);
  put(480, 2);
  return b;
}

Bytes Unsign(ULONG x, ULONG y, bool last = false) {
  // Bit 2 marks the last point; x takes bits 3 to 13 and y bits 14 to 23. Nothing is masked, so x
  // must stay below 2048 and y below 1024, or x spills into y. Unsign(10, 20) is 0x050052, sent as
  // 52 00 05.
  const ULONG v = 2 | (last ? 4 : 0) | x << 3 | y << 14;
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16)};
}
Bytes RunRecord(ULONG a, ULONG b, bool last) {
  // Bit 0 marks the last run, a starts at bit 2 and b at bit 17, so a must stay below 32768.
  // RunRecord(2, 4, true) is 0x00080009, sent as 09 00 08 00.
  const ULONG v = (last ? 1 : 0) | a << 2 | b << 17;
  return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
          static_cast<BYTE>(v >> 24)};
}
// Carries the single end coordinate of a horizontal line in sixteenths of a pixel: 20 * 16 = 320
// goes out as 40 01.
Bytes U16(ULONG v) { return {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(LineDecode, EmptyRecordEndsTheClippedPacket) {
  Decoder d;
  // Complex clip, pen copy colour 9: one clipped line (10,5)-(20,5) with run 2-4, then type 7.
  const Bytes s = Cat({Init(), {0x80, 0x82, 0x0D, 9, 0x20}, Unsign(10, 5), U16(20 * 16),
                       RunRecord(2, 4, true), {0xE0}});
  ASSERT_TRUE(d.Feed(s)) << d.error()->message();
  // A packet still waiting for bytes does not make Feed fail, so Finish has to succeed as well.
  ASSERT_TRUE(d.Finish());
  // A run counts from the line's start and includes both ends: 10 + 2 = 12 to 10 + 4 = 14. The
  // loop goes past both ends of the line to catch stray pixels.
  for (LONG x = 8; x < 22; ++x)
    EXPECT_EQ(d.state().screen.bitmap().get(x, 5), (x >= 12 && x <= 14) ? 9u : 0u) << x;
}

TEST(LineDecode, ContinuationFromTheLastPoint) {
  Decoder d;
  // A first packet ends at (30,10); the second's record lacks a new start and continues from it.
  const Bytes s = Cat({Init(), {0x80, 0x80, 0x0D, 3, 0x31}, Unsign(10, 10, true), U16(30 * 16),
                       {0x80, 0xC0, 0x03}, Unsign(30, 14, true)});
  ASSERT_TRUE(d.Feed(s)) << d.error()->message();
  ASSERT_TRUE(d.Finish());
  // The first line leaves out its end point (30,10), so x = 29 is its last pixel. The second
  // packet carries no colour, yet draws in the first one's colour 3.
  EXPECT_EQ(d.state().screen.bitmap().get(29, 10), 3u);
  EXPECT_EQ(d.state().screen.bitmap().get(30, 10), 3u);  // the joint, drawn by the continuation
  EXPECT_EQ(d.state().screen.bitmap().get(30, 13), 3u);
  EXPECT_EQ(d.state().screen.bitmap().get(30, 14), 0u);  // the last pixel stays out
}

TEST(LineDecode, RefusedFields) {
  const struct {
    const char* name;
    Bytes body;
    // Lets a case get past an earlier check: the type 0 line follows a packet that has already set
    // a pen, so the missing pen cannot be what refuses it.
    Bytes prefix = {};  // valid commands before it
  } cases[] = {
      {"flags without bit 7", {0x80, 0x00}},
      {"clip kind 3", {0x80, 0x83, 0x0D, 1}},
      {"unchanged pen before any pen", {0x80, 0xC0, 0x31, 0x56, 0, 5, 0, 1}},
      {"straight line before any pen", {0x81, 0x52, 0x00, 0x05, 0x20, 0x03}},
      {"straight line of type 0", {0x81, 0x50, 0, 5, 0x20, 3}, Cat({{0x80, 0x80, 0x0D, 1, 0x31}, Unsign(1, 1, true), {32, 0}})},
      {"same point never sent", {0x80, 0x80, 0x0D, 1, 0x33, 0x40, 0x06}},
      {"style element 0", {0x80, 0x9C, 0x0D, 1, 0, 1, 0, 0}},
      {"empty style array", {0x80, 0x9C, 0x0D, 1, 0, 0}},
      {"mask starting in a gap", {0x80, 0x98, 0x0D, 1, 0x99, 0}},
      {"two-point record of three points", Cat({{0x80, 0x80, 0x0D, 1, 0x71}, Unsign(1, 1), Unsign(2, 2), Unsign(3, 3, true)})},
      {"ellipse of two points", Cat({{0x80, 0x80, 0x0D, 1, 0x95}, Unsign(1, 1), Unsign(20, 20, true)})},
      {"Bezier of two control points", Cat({{0x80, 0x80, 0x0D, 1, 0x15}, Unsign(1, 1), Unsign(2, 2), Unsign(3, 3, true)})},
      {"empty record without a complex clip", {0x80, 0x80, 0x0D, 1, 0xE1}},
      {"run ending before it starts", Cat({{0x80, 0x82, 0x0D, 1, 0x61}, Unsign(1, 1), Unsign(9, 3), RunRecord(5, 4, true)})},
      {"clipped line of type 0", Cat({{0x80, 0x82, 0x0D, 1, 0x01}, Unsign(1, 1)})},
      {"clip bounds off the screen", Cat({{0x80, 0x81, 0x0D, 1}, {static_cast<BYTE>(7 | (630 << 3)), static_cast<BYTE>((630 << 3) >> 8), 0, 20, 0}, {0x31}, Unsign(1, 1, true), {32, 0}})},
      {"point beyond the engine's range", Cat({{0x80, 0x80, 0x0D, 1, 0x31, 0x05, 0, 0, 0, 0x40, 0, 0, 0, 0}, {32, 0}})},
  };
  for (const auto& c : cases) {
    Decoder d;
    ASSERT_TRUE(d.Feed(Cat({Init(), c.prefix}))) << c.name;
    // A copy, taken after the prefix, so it holds what valid commands left behind.
    const auto before = d.state().memories.stroke;
    // The results are not asserted, since the refusal may come from either call; failed() is read
    // after both.
    d.Feed(c.body);
    d.Finish();
    EXPECT_TRUE(d.failed()) << c.name;
    // Bytes ahead of the bad field can be valid, so nothing read from them may be stored before
    // the whole packet is accepted.
    EXPECT_EQ(d.state().memories.stroke.lastRop2, before.lastRop2) << c.name;
    EXPECT_EQ(d.state().memories.stroke.hasLastPoint, before.hasLastPoint) << c.name;
  }
}

TEST(LineDecode, TruncatedPacketsWaitForTheirBytes) {
  const Bytes packet = Cat({{0x80, 0x80, 0x0D, 3, 0x10}, Unsign(1, 1), Unsign(5, 9), Unsign(9, 2, true),
                            {0x73}, Unsign(40, 40, true)});
  // Splits the 18 bytes at each inner position, with a new decoder each time.
  for (size_t n = 1; n < packet.size(); ++n) {
    Decoder d;
    ASSERT_TRUE(d.Feed(Init()));
    EXPECT_TRUE(d.Feed(Bytes(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n)))) << n;
    // Nothing of a partial packet is consumed: at n = 14 the first record is whole, yet all 14
    // bytes stay pending because another record follows.
    EXPECT_EQ(d.pendingBytes(), n) << n;
    EXPECT_TRUE(d.Feed(Bytes(packet.begin() + static_cast<std::ptrdiff_t>(n), packet.end()))) << n;
    EXPECT_EQ(d.pendingBytes(), 0u) << n;
  }
}

}  // namespace
}  // namespace vx::client
