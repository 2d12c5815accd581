// The reference client's SETPALETTE decoder: the three forms, the palette
// objects it stores and names, and the fields it refuses.
#include <vxclient/decoder.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../client/stream_bytes.h"

namespace vx::client {
namespace {

using test::Concat;
using test::InitCommand;

// A SETPALETTE of n entries from start, entry i = (i, 2i, 255 - i) + seed.
std::vector<BYTE> Colours(ULONG start, ULONG n, BYTE seed) {
  std::vector<BYTE> b;
  // The casts wrap modulo 256, so large sums are fine: entry 10 with seed 50 is (60, 70, 39), the
  // last from 295.
  for (ULONG i = start; i < start + n; ++i) {
    b.push_back(static_cast<BYTE>(i + seed));
    b.push_back(static_cast<BYTE>(2 * i + seed));
    b.push_back(static_cast<BYTE>(255 - i + seed));
  }
  return b;
}
// A negative object leaves the handle out and empty rgb leaves out both count and colours, which
// gives the three forms. Only the high byte of flags is written, so bits in the low byte would be
// lost.
std::vector<BYTE> Packet(ULONG start, USHORT flags, int object, std::vector<BYTE> rgb) {
  std::vector<BYTE> p{0x87, static_cast<BYTE>(start), static_cast<BYTE>(flags >> 8)};
  // The low four bits hold the kind, 2, and the index sits above them: object 3 becomes 0x32.
  if (object >= 0) test::Put16(p, 2 | (static_cast<unsigned>(object) << 4));
  if (!rgb.empty()) {
    // The count is stored less one, so 12 colours send 11 and up to 256 fit in the byte.
    p.push_back(static_cast<BYTE>(rgb.size() / 3 - 1));
    p.insert(p.end(), rgb.begin(), rgb.end());
  }
  return p;
}

void ExpectEntries(const ClientState& s, ULONG start, const std::vector<BYTE>& rgb) {
  for (size_t i = 0; i < rgb.size() / 3; ++i)
    EXPECT_EQ(s.palette[start + i], (Rgb{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]})) << start + i;
}

TEST(SetPaletteDecode, UncachedStoredAndNamedForms) {
  const auto a = Colours(10, 12, 0), b = Colours(10, 12, 50), small = Colours(1, 5, 7);
  // Objects 3 and 4 cover the same entries with different colours. Object 4 is applied last of the
  // two, so entries 10 to 21 can match a again only if the final packet really recalls object 3.
  const auto stream = Concat({InitCommand(), Packet(10, 0x4000, 3, a), Packet(10, 0x4000, 4, b),
                              Packet(1, 0, -1, small), Packet(10, 0x8000, 3, {})});
  // Whole, and one byte at a time: the same result.
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise);
    Decoder d;
    if (bytewise) {
      for (BYTE x : stream) ASSERT_TRUE(d.Feed(std::span<const BYTE>(&x, 1)));
    } else {
      ASSERT_TRUE(d.Feed(stream));
    }
    ASSERT_TRUE(d.Finish()) << d.error()->message();
    ExpectEntries(d.state(), 10, a);  // named from object 3
    ExpectEntries(d.state(), 1, small);
    EXPECT_EQ(d.commandCounts()[0x87], 4u);
    // Stored forms have 6 bytes before 12 colours, the uncached form 4 before 5 colours, and the
    // named form is 5 bytes in all: 84 + 19 + 5 = 108.
    EXPECT_EQ(d.commandBytes()[0x87], 2 * (6 + 36) + (4 + 15) + 5u);
  }
}

TEST(SetPaletteDecode, RefusesFieldsOutOfRange) {
  struct Case {
    const char* name;
    std::vector<BYTE> cmd;
    const char* what;
  };
  // Packet fixes the handle's kind at 2, so handles with another low nibble are spelled out as
  // bytes.
  const Case cases[] = {
      {"reserved head bits", {0x87, 10, 0x01, 0, 0, 0, 0}, "reserved bits of the head word"},
      {"both bits", {0x87, 10, 0xC0, 0x32, 0x00}, "both"},
      {"chunk kind", {0x87, 10, 0x40, 0x31, 0x00, 0, 1, 2, 3}, "not a 2K chunk"},
      {"reserved handle bits", {0x87, 10, 0x80, 0x36, 0x00}, "reserved bits of the handle"},
      {"object 0 is no 2K object", {0x87, 10, 0x80, 0x02, 0x00}, "outside the large cache"},
      {"object beyond the cache", {0x87, 10, 0x80, 0x02, 0x80}, "outside the large cache"},
      {"entry 0", Packet(0, 0, -1, Colours(0, 2, 0)), "reserved entry"},
      {"entry 255", Packet(250, 0, -1, Colours(250, 6, 0)), "reserved entry"},
      // Object 5 holds 200 entries; named at 100 they reach 299.
      {"named object too long", Concat({Packet(1, 0x4000, 5, Colours(1, 200, 0)), Packet(100, 0x8000, 5, {})}),
       "cached palette object 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d;
    EXPECT_FALSE(d.Feed(Concat({InitCommand(), c.cmd})));
    // This must stop the test on failure, because the next lines dereference error().
    ASSERT_TRUE(d.failed());
    EXPECT_NE(d.error()->message().find(c.what), std::string::npos) << d.error()->message();
    EXPECT_NE(d.error()->message().find("SETPALETTE (0x87)"), std::string::npos);
  }
  // Cut off inside the colours: nothing applied, an error at the end.
  Decoder d;
  auto cut = Concat({InitCommand(), Packet(10, 0, -1, Colours(10, 4, 9))});
  // Only the last byte of entry 13 is missing; entry 10 has arrived in full, so its unchanged
  // default shows that colours wait for the whole command.
  cut.pop_back();
  ASSERT_TRUE(d.Feed(cut));
  EXPECT_EQ(d.state().palette[10], DefaultPalette(true)[10]);
  EXPECT_FALSE(d.Finish());
}

}  // namespace
}  // namespace vx::client
