/*
 * Checks the text listing of a command stream against a hand-built stream of two commands, whole,
 * cut short and without its first command. Listing and playing take the same bytes by separate
 * calls and must agree on whether the stream is good. Field text is also checked on its own, from
 * packet heads without a session.
 */
#include <vxtool/dump.h>

#include <gtest/gtest.h>

#include <vector>

namespace vx::tool {
namespace {

// INIT for 640x480 in 256 colours, then a two-entry SETPALETTE from entry 1.
const std::vector<BYTE> kStream = {
    0x83, 0x01, 0x00, 0x00, 0x20, 0x00, 0x00, 0x10, 0x00, 0x01, 0x02, 0x00, 0x00, 0x02,
    0x00, 0x00, 0x00, 0x14, 0x00, 0x01, 0x00, 0x80, 0x02, 0xE0, 0x01,  // 25 bytes
    0x87, 0x01, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00};       // 10 bytes

TEST(StreamDump, ListsEveryCommandWithItsFieldsAndSize) {
  std::string listing;
  ASSERT_TRUE(DumpStream(kStream, &listing)) << listing;
  // The comparison is exact, padding included. The hex column leaves out the command byte and
  // stops after eight bytes; the second offset is the first command's size, and 25 + 10 gives the
  // total.
  EXPECT_EQ(listing,
            "       0  0x83 INIT                             25 bytes  version 1, tiny 8192, "
            "large 1048576, caps 0x0201, colours 256, 640x480  | 01 00 00 20 00 00 10 00 ...\n"
            "      25  0x87 SETPALETTE                       10 bytes  first 1, 2 entries  | "
            "01 00 01 FF 00 00 00 FF ...\n"
            "2 commands, 35 bytes\n");
}

TEST(StreamDump, CutStreamEndsWithTheDecodeError) {
  // Leaves INIT whole and 8 of SETPALETTE's 10 bytes.
  const std::vector<BYTE> cut(kStream.begin(), kStream.end() - 2);
  std::string listing;
  EXPECT_FALSE(DumpStream(cut, &listing));
  // The error offset is where the incomplete command starts, not where the bytes run out; the
  // total still counts all 33 bytes, but only the whole command.
  EXPECT_NE(listing.find("1 commands, 33 bytes\ndecode error: offset 25"), std::string::npos) << listing;
  vx::client::Decoder decoder;
  std::string error;
  EXPECT_FALSE(PlayStream(cut, &decoder, &error));
}

// dump and play judge a stream alike: one without INIT (an empty one) fails both.
TEST(StreamDump, StreamWithoutInitFailsDumpAndPlayAlike) {
  const std::vector<BYTE> paletteOnly(kStream.begin() + 25, kStream.end());
  // The full stream is the control: without it, two calls that fail on everything would agree too.
  for (const std::vector<BYTE>& stream : {std::vector<BYTE>{}, paletteOnly, kStream}) {
    std::string listing, error;
    // A new decoder each turn keeps one stream's INIT from serving the next.
    vx::client::Decoder decoder;
    const bool played = PlayStream(stream, &decoder, &error);
    EXPECT_EQ(DumpStream(stream, &listing), played) << listing;
    EXPECT_EQ(played, stream == kStream) << error;
  }
}

TEST(StreamDump, PacketHeads) {
  // Most entries stop at the head, with no payload; a command without fields to show gives an
  // empty string.
  const std::vector<std::pair<std::vector<BYTE>, std::string>> cases = {
      {{0x02, 0x10, 0x48, 0x00}, "destination 16,72"},
      {{0x02, 0x2C, 0x01, 0x1C, 0x66}, "destination 300,1, two colours, rop follows"},
      {{0x03, 0xF0}, "rop 0xF0"},
      {{0x04, 0x0A, 0x14, 0x08}, "source 10,20"},
      {{0x04, 0x0A, 0x14, 0x80, 0x66}, "source 10,20, clip, rop 0x66"},
      {{0x87, 0x05, 0x80, 0x32, 0x01}, "first 5, cached object 19"},
      {{0x86, 0x01}, ""},
  };
  for (const auto& [bytes, fields] : cases) EXPECT_EQ(CommandFields(bytes), fields);
}

}  // namespace
}  // namespace vx::tool
