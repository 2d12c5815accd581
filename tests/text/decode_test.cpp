// The client's text decoding on its own: a packet it draws, and packets whose
// fields break the wire format or the client's memory, each refused with a
// clear error and nothing applied.
#include <vxclient/decoder.h>
#include <vxclient/screen.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::client {
namespace {

using Bytes = std::vector<BYTE>;

// INIT: version 1, 2 KB tiny cache, 64 KB large cache, 256 colours, 64 x 48.
const Bytes kInit = {0x83, 1, 0, 0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0, 0, 0, 0,
                     2,    0, 0, 0,    20,   0,    1,    0,    64,   0, 48, 0};
// TEXTOUT head: flags 0, colours 1 on 15, background (0,0)-(10,10) code 2.
const Bytes kHead = {0x82, 0x00, 0x01, 0x0F, 0x02, 0x00, 0x00, 0x09, 0x48};
// FPos (2,8) and a 1 x 1 uncached glyph.
const Bytes kPos = {0x04, 0x00, 0x01};
const Bytes kDims1x1 = {0x01, 0x08, 0x00, 0x00, 0x00, 0x00};

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TextDecode, DrawsAnUncachedGlyph) {
  Decoder d;
  d.Feed(Cat({kInit, kHead, {0x10, 0x00, 0x80}, kPos, kDims1x1, {0x80}}));
  d.Finish();
  ASSERT_FALSE(d.failed()) << d.error()->message();
  EXPECT_EQ(PixelIndex(d.state().screen.surface(), 2, 8), 1u);
  EXPECT_EQ(PixelIndex(d.state().screen.surface(), 3, 8), 0u);
  EXPECT_TRUE(d.state().memories.text.posValid);
}

TEST(TextDecode, RefusesBrokenPackets) {
  Bytes bigGlyph = Cat({kHead, {0x90, 0x0A, 0xE0}, kPos, {0x18, 0x50, 0x00, 0x00, 0x00, 0x00}});
  bigGlyph.resize(bigGlyph.size() + 30, 0xFF);
  struct Case {
    const char* name;
    Bytes packet;
    const char* says;
  } cases[] = {
      {"unknown record", Cat({kHead, {0x0A}}), "unknown glyph record"},
      {"unbound handle", Cat({kHead, {0x0B}, kPos, {0x18}}), "not bound"},
      {"background off the screen", {0x82, 0x00, 0x01, 0x0F, 0x22, 0x03, 0x00, 0x09, 0x48, 0x18},
       "outside the screen"},
      {"run in proportional text", Cat({kHead, {0x0E}}), "blank run"},
      {"object outside the cache", Cat({kHead, {0x50, 0xFE, 0xFF}, kPos}), "outside the cache"},
      {"background step with no memory", {0x82, 0x20, 0x01, 0x0F, 0x00, 0x18}, "remembered rectangle"},
      {"extra rectangles first", {0x86, 0x00, 0x00, 0x00}, "without a text packet"},
      {"glyph larger than its chunk", bigGlyph, "larger than its chunk"},
      {"position mode with no memory", {0x82, 0x40, 0x01, 0x0F, 0x02, 0x00, 0x00, 0x09, 0x48, 0x10, 0x00, 0x80,
                                        0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x80}, "remembered position"},
  };
  for (const Case& c : cases) {
    Decoder d;
    d.Feed(Cat({kInit, c.packet}));
    d.Finish();
    ASSERT_TRUE(d.failed()) << c.name;
    EXPECT_NE(d.error()->message().find(c.says), std::string::npos)
        << c.name << ": " << d.error()->message();
    EXPECT_FALSE(d.state().memories.text.posValid) << c.name;
    EXPECT_FALSE(d.state().handles.glyphs[0].bound) << c.name;
  }
}

}  // namespace
}  // namespace vx::client
