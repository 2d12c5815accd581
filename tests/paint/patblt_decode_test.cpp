// The reference client against PATBLT packets it must refuse: every brush
// form or field the stream may not carry, source ROPs, fills off the screen.
// A refused command changes nothing, not even the parts read before the
// offending field.
#include <gtest/gtest.h>
#include <vxclient/decoder.h>

#include <string>
#include <vector>

namespace vx::client {
namespace {

using Bytes = std::vector<BYTE>;

// INIT for a 640 x 480 session with an 8 KB tiny cache (256 objects).
Bytes Init(bool is256) {
  Bytes b{0x83, 1, 0x11};
  auto put = [&b](ULONG v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
  };
  put(8192, 2);         // tiny cache
  put(1024 * 1024, 4);  // large cache
  put(0x201, 4);        // graphics caps
  put(is256 ? 2 : 1, 2);
  put(0x2233, 2);
  put(20, 2);  // resolution list offset, count, 640 x 480
  put(1, 2);
  put(640, 2);
  put(480, 2);
  return b;
}

// Rectangle position with a size code in its link byte.
Bytes Pos(ULONG left, ULONG top, ULONG link) {
  const ULONG v = (left << 10) | top;
  return {static_cast<BYTE>(v >> 8), static_cast<BYTE>(((v >> 16) & 0x1F) | (link << 5)),
          static_cast<BYTE>(v)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The screen's pixel bytes.
Bytes Pixels(const Decoder& d) {
  const SURFOBJ* pso = d.state().screen.surface();
  const BYTE* p = static_cast<const BYTE*>(pso->pvBits);
  return Bytes(p, p + pso->cjBits);
}

const Bytes kTenByTen = Cat({Pos(0, 0, 5), {0x09, 0x09}});

TEST(PatBltDecode, RefusesWhatTheStreamCannotCarry) {
  const Bytes pattern32(32, 0x12);
  struct Case {
    const char* what;
    const char* why;  // part of the error text
    bool is256;
    Bytes packet;
  };
  const Case cases[] = {
      {"source ROP", "uses a source", false, Cat({{0x03, 0xCC}, kTenByTen})},
      {"brush byte 0x8A", "out of range", false, Cat({{0x03, 0xF0, 0x8A}, kTenByTen})},
      {"same brush without a last brush", "without a last brush", false,
       Cat({{0x03, 0xF0, 0x8E}, kTenByTen})},
      {"unbound brush handle", "not bound", false, Cat({{0x03, 0xF0, 0x10}, kTenByTen})},
      {"256-colour solid in 16 colours", "16-colour session", false,
       Cat({{0x03, 0xF0, 0x80}, kTenByTen})},
      {"0x8D in 16 colours", "16-colour session", false,
       Cat({{0x03, 0xF0, 0x8D, 0x20}, kTenByTen})},
      {"16-colour index in 256 colours", "no 256-colour solid form", true,
       Cat({{0x03, 0xF0, 0x0A}, kTenByTen})},
      {"0x8D with a one-byte colour", "shorter form", true,
       Cat({{0x03, 0xF0, 0x8D, 0xF6}, kTenByTen})},
      {"uncached with the data bit", "flags 128", false,
       Cat({{0x03, 0xF0, 0x8F, 0x80}, pattern32, kTenByTen})},
      {"uncached with object bits", "flags 1 ", false,
       Cat({{0x03, 0xF0, 0x8F, 0x01}, pattern32, kTenByTen})},
      {"colour pair and 256-colour bit", "both a colour pair", true,
       Cat({{0x03, 0xF0, 0x8F, 0x50, 0x01, 0x02}, Bytes(8, 0x55), kTenByTen})},
      {"256-colour pattern in 16 colours", "16-colour session", false,
       Cat({{0x03, 0xF0, 0x8F, 0x40}, Bytes(64, 1), kTenByTen})},
      {"colour pair 0", "colour pair 0", false,
       Cat({{0x03, 0xF0, 0x8F, 0x10, 0x00}, Bytes(8, 0x55), kTenByTen})},
      {"rotation 0", "rotation 0", false,
       Cat({{0x03, 0xF0, 0x8F, 0x20, 0x00}, pattern32, kTenByTen})},
      {"rotation above 63", "rotation 64", false,
       Cat({{0x03, 0xF0, 0x8F, 0x20, 0x40}, pattern32, kTenByTen})},
      {"brush object outside the cache", "outside the cache", false,
       Cat({{0x03, 0xF0, 0x90, 0x8F, 0xFF}, pattern32, kTenByTen})},
      {"size code 0 without a size", "remembered size", false, Cat({{0x03, 0x55}, Pos(0, 0, 0)})},
      {"fill beyond the right edge", "outside the screen", false,
       Cat({{0x03, 0x55}, Pos(630, 0, 2), {19}})},
      {"fill beyond the bottom edge", "outside the screen", false,
       Cat({{0x03, 0x55}, Pos(0, 470, 1), {10}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Decoder d;
    const Bytes init = Init(c.is256);
    ASSERT_TRUE(d.Feed(init));
    const Bytes before = Pixels(d);
    EXPECT_FALSE(d.Feed(c.packet));
    ASSERT_TRUE(d.error().has_value());
    EXPECT_EQ(d.error()->code, 0x03);
    EXPECT_EQ(d.error()->offset, init.size());
    EXPECT_NE(d.error()->what.find(c.why), std::string::npos) << d.error()->message();
    EXPECT_EQ(Pixels(d), before);
  }
}

// A definition that stores pattern data, in a command refused after the
// brush: neither the handle, the cache object nor the brush memory change.
TEST(PatBltDecode, RefusedCommandAppliesNoBrush) {
  Decoder d;
  ASSERT_TRUE(d.Feed(Init(false)));
  const Bytes define = Cat({{0x03, 0xF0, 0x90, 0x80, 0x05}, Bytes(32, 0x34)});
  EXPECT_FALSE(d.Feed(Cat({define, Pos(630, 0, 2), {19}})));
  const ClientState& s = d.state();
  EXPECT_FALSE(s.handles.brushes[0].bound);
  EXPECT_FALSE(s.memories.lastBrushValid);
  for (BYTE b : s.cache.Object(ChunkType::kTiny, 5)) EXPECT_EQ(b, 0);

  // The same definition in a good command binds the handle; a one-byte
  // handle and the same brush again then decode.
  Decoder ok;
  ASSERT_TRUE(ok.Feed(Init(false)));
  ASSERT_TRUE(ok.Feed(Cat({define, kTenByTen})));
  ASSERT_TRUE(ok.Feed(Cat({{0x03, 0xF0, 0x10}, Pos(20, 0, 0)})));
  ASSERT_TRUE(ok.Feed(Cat({{0x03, 0xF0, 0x8E}, Pos(40, 0, 0)})));
  ASSERT_TRUE(ok.Finish());
  EXPECT_TRUE(ok.state().handles.brushes[0].bound);
  EXPECT_EQ(ok.state().handles.brushes[0].object, 5);
  EXPECT_EQ(ok.commandCounts()[0x03], 3u);
}

}  // namespace
}  // namespace vx::client
