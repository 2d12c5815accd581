/*
 * Feeds byte streams to a Decoder and checks the client state, the counters and the errors that
 * come out. Feed() takes pieces of any size, applies a command once its last byte is there and
 * keeps an incomplete one pending; Finish() then tells whether the stream ended between commands.
 * INIT comes first, since it sets the mode and sizes the caches and the screen that other commands
 * work on. After an error the decoder stays failed and its counters stand still.
 */
#include <vxclient/decoder.h>

#include <gtest/gtest.h>

#include "stream_bytes.h"

namespace vx::client {
namespace {

using test::Concat;
using test::InitCommand;
using test::InitFields;

TEST(InitDecode, TwentyFourByteBodySetsTheMode) {
  Decoder d;
  auto init = InitCommand();
  // One code byte and a body of 24.
  ASSERT_EQ(init.size(), 25u);
  ASSERT_TRUE(d.Feed(init));
  ASSERT_TRUE(d.Finish());
  const ClientState& s = d.state();
  EXPECT_TRUE(s.initialised);
  const NegotiatedMode want{1, 0x11, 8192, 1024 * 1024, 0x201, 2, 0x2233, {640, 480}, 0};
  EXPECT_EQ(s.mode, want);
  EXPECT_EQ(d.decodedBytes(), 25u);
  EXPECT_EQ(d.commandCounts()[0x83], 1u);
  EXPECT_EQ(d.commandBytes()[0x83], 25u);
  ASSERT_FALSE(s.screen.empty());
  EXPECT_EQ(s.screen.width(), 640);
  EXPECT_EQ(s.screen.height(), 480);
  EXPECT_EQ(s.screen.surface()->iBitmapFormat, static_cast<ULONG>(BMF_8BPP));
  EXPECT_EQ(s.cache.largeSize(), 1024u * 1024);
  EXPECT_EQ(s.cache.tinySize(), 8192u);
}

TEST(InitDecode, DimCacheBodyCarriesTheSignatureLevel) {
  Decoder d;
  InitFields f;
  f.graphicsCaps = caps::kDimCache;
  f.colorCaps = 1;
  f.signatureLevel = 0x01020304;
  auto init = InitCommand(f);
  // The DIM cache flag adds a 4-byte signature level to the 25 bytes of a plain INIT.
  ASSERT_EQ(init.size(), 29u);
  // Without its last byte the command is incomplete and changes nothing.
  ASSERT_TRUE(d.Feed(std::span<const BYTE>(init).first(28)));
  // A partial command is held back whole: its 28 bytes count as pending and the mode is not
  // touched until the last byte arrives.
  EXPECT_FALSE(d.state().initialised);
  EXPECT_EQ(d.pendingBytes(), 28u);
  ASSERT_TRUE(d.Feed(std::span<const BYTE>(init).last(1)));
  EXPECT_TRUE(d.state().mode.dimCache());
  EXPECT_EQ(d.state().mode.dimSignatureLevel, 0x01020304u);
  EXPECT_EQ(d.state().screen.surface()->iBitmapFormat, static_cast<ULONG>(BMF_4BPP));
  EXPECT_EQ(d.decodedBytes(), 29u);
}

// Sizes are capped first and then rounded down to whole chunks of 2048 and 32 bytes: 5000 becomes
// 2 x 2048 = 4096, and 100 becomes 3 x 32 = 96.
TEST(InitDecode, CacheSizesFollowTheServerLayout) {
  struct Case {
    ULONG large;
    USHORT tiny;
    size_t wantLarge;
    size_t wantTiny;
  };
  const Case cases[] = {
      {0xFFFFFFFF, 0xFFFF, 8u * 1024 * 1024, 32768},  // capped at 8 MB and 32 KB
      {2047, 31, 0, 0},                                // below one chunk: none
      {5000, 100, 4096, 96},                           // whole chunks only
  };
  for (const Case& c : cases) {
    InitFields f;
    f.large = c.large;
    f.tiny = c.tiny;
    Decoder d;
    ASSERT_TRUE(d.Feed(InitCommand(f)));
    EXPECT_EQ(d.state().cache.largeSize(), c.wantLarge) << c.large;
    EXPECT_EQ(d.state().cache.tinySize(), c.wantTiny) << c.tiny;
  }
}

// A second INIT (a connection change on the shared stream) starts the
// client over: caches, handles, memories and pointer are reset, the screen
// is cleared.
TEST(InitDecode, LaterInitResetsEverythingAndClearsTheScreen) {
  Decoder d;
  ASSERT_TRUE(d.Feed(InitCommand()));
  // A reference into the decoder, so the same name shows the state before and after the second
  // INIT.
  ClientState& s = d.state();
  // The state is made dirty in several places first; otherwise the checks after the second INIT
  // would pass even if it reset nothing.
  s.cache.Object(ChunkType::k2K, 3)[0] = 0x55;
  s.cache.Object(ChunkType::kTiny, 2)[5] = 0x66;
  s.handles.glyphs[4] = GlyphBinding{true, 17, ChunkType::k128B};
  s.handles.brushes[9].bound = true;
  s.memories.patBltSize = RectSizeMemory{true, 3, 4};
  s.memories.text.lastColors16 = 0x12;
  s.memories.stroke.lastRop2 = 13;
  s.memories.lastColorMap[3] = 9;
  s.pointer.hidden = true;
  static_cast<BYTE*>(s.screen.surface()->pvScan0)[0] = 7;

  InitFields f;
  // Another cache size shows that the second INIT is applied in full, while objects 3 and 2 still
  // lie inside the new memories and can be read.
  f.large = 64 * 1024;
  ASSERT_TRUE(d.Feed(InitCommand(f)));
  EXPECT_EQ(s.initCount, 2u);
  EXPECT_EQ(s.cache.largeSize(), 64u * 1024);
  EXPECT_EQ(s.cache.Object(ChunkType::k2K, 3)[0], 0);
  EXPECT_EQ(s.cache.Object(ChunkType::kTiny, 2)[5], 0);
  EXPECT_FALSE(s.handles.glyphs[4].bound);
  EXPECT_FALSE(s.handles.brushes[9].bound);
  EXPECT_FALSE(s.memories.patBltSize.valid);
  // The memories return to their start values, which are not simply zero.
  EXPECT_EQ(s.memories.text.lastColors16, 0xF0);
  EXPECT_EQ(s.memories.text.lastWidth, 275);
  EXPECT_EQ(s.memories.text.lastHeight, 16);
  EXPECT_EQ(s.memories.text.lastCharInc, 8u);
  EXPECT_EQ(s.memories.stroke.lastRop2, 0xFFFFFFFFu);
  EXPECT_EQ(s.memories.lastColorMap[3], 0);
  EXPECT_FALSE(s.pointer.hidden);
  // The surface is fetched again rather than kept from before, as the second INIT may have
  // replaced it.
  EXPECT_EQ(static_cast<BYTE*>(s.screen.surface()->pvScan0)[0], 0);
}

// The three commands are 25, 29 and 25 bytes long, so they start at 0, 25 and 54. The longer one
// in the middle shows that the length is worked out anew for each command.
TEST(Decode, OneByteAtATimeEqualsTheWholeStream) {
  InitFields a, b, c;
  b.graphicsCaps = caps::kDimCache | caps::kComplexCurves;
  b.signatureLevel = 7;
  c.colorCaps = 1;
  c.hRes = 800;
  c.vRes = 600;
  const auto stream = Concat({InitCommand(a), InitCommand(b), InitCommand(c)});

  Decoder whole;
  ASSERT_TRUE(whole.Feed(stream));
  ASSERT_TRUE(whole.Finish());

  Decoder bytewise;
  std::vector<DecodedCommand> seen;
  bytewise.SetObserver([&](const DecodedCommand& dc) { seen.push_back(dc); });
  // The span points at the loop's own variable, which changes with the next byte, so the decoder
  // has to keep a copy of pending bytes.
  for (BYTE byte : stream) ASSERT_TRUE(bytewise.Feed(std::span<const BYTE>(&byte, 1)));
  ASSERT_TRUE(bytewise.Finish());

  EXPECT_EQ(bytewise.state().mode, whole.state().mode);
  EXPECT_EQ(bytewise.state().initCount, 3u);
  EXPECT_EQ(bytewise.decodedBytes(), stream.size());
  EXPECT_EQ(bytewise.commandBytes(), whole.commandBytes());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].offset, 25u);
  EXPECT_EQ(seen[1].length, 29u);
  EXPECT_EQ(seen[2].offset, 54u);
  EXPECT_EQ(bytewise.state().screen.width(), 800);
}

// Malformed streams: each is refused with the command's offset, its code and
// the reason, and nothing after the fault is decoded.
TEST(Decode, MalformedStreamsAreRefusedWithOffsetAndCommand) {
  // Builds an INIT that is valid except for the one change, so the error can only come from that
  // field.
  auto initWith = [](auto change) {
    InitFields f;
    change(f);
    return InitCommand(f);
  };
  // offset is where the refused command starts and field where the offending byte lies, both
  // counted from the start of the stream. what is a part of the expected reason, not its full
  // text.
  struct Case {
    const char* name;
    std::vector<BYTE> bytes;
    uint64_t offset;
    uint64_t field;
    BYTE code;
    const char* what;
  };
  const auto good = InitCommand();
  // Cases that begin with a good INIT have their faulty command at 25. In the last one the colour
  // caps lie 13 bytes into the second INIT, so the field is 25 + 13 = 38.
  const Case cases[] = {
      {"unknown code", Concat({good, {0x42}}), 25, 25, 0x42, "unknown command"},
      {"pattern fill with a source ROP", Concat({good, {0x03, 1, 2}}), 25, 26, 0x03,
       "uses a source"},
      {"save with reserved bits", Concat({good, {0x07, 0xC0, 2, 0, 0, 0, 0, 0}}), 25, 26, 0x07,
       "reserved bits"},
      {"save naming more chunks than its area takes",
       Concat({good, {0x07, 0, 2, 0, 0, 0, 0, 7, 1, 0, 0, 3}}), 25, 33, 0x07, "needs 1"},
      {"palette of 8 entries stored in the cache",
       Concat({good, {0x87, 1, 0x40, 0x12, 0x00, 7}, std::vector<BYTE>(24, 0)}), 25, 30, 0x87,
       "never cached"},
      {"screen copy with the ROP byte of a plain copy", Concat({good, {0x04, 0, 0, 0, 0xCC}}), 25,
       29, 0x04, "0xCC"},
      {"restore to a new position that is the saved one",
       Concat({good, {0x07, 0, 2, 0, 0, 0, 0, 7, 0, 0}, {0x08, 0x80, 2, 0, 0, 0}}), 35, 38, 0x08,
       "saved from"},
      {"before INIT", {0x87, 0, 0}, 0, 0, 0x87, "before INIT"},
      {"version", initWith([](InitFields& f) { f.version = 2; }), 0, 1, 0x83, "version 2"},
      {"graphics caps", initWith([](InitFields& f) { f.graphicsCaps = 0x2; }), 0, 9, 0x83,
       "graphics caps"},
      {"colour caps", initWith([](InitFields& f) { f.colorCaps = 3; }), 0, 13, 0x83,
       "colour caps 3"},
      {"resolution offset", initWith([](InitFields& f) { f.resOffset = 24; }), 0, 17, 0x83,
       "offset 24"},
      {"resolution count", initWith([](InitFields& f) { f.resCount = 2; }), 0, 19, 0x83,
       "count 2"},
      {"hRes 0", initWith([](InitFields& f) { f.hRes = 0; }), 0, 21, 0x83, "horizontal"},
      {"hRes 1281", initWith([](InitFields& f) { f.hRes = 1281; }), 0, 21, 0x83, "1281"},
      {"vRes 1025", initWith([](InitFields& f) { f.vRes = 1025; }), 0, 23, 0x83, "1025"},
      {"second INIT bad", Concat({good, initWith([](InitFields& f) { f.colorCaps = 0; })}), 25,
       38, 0x83, "colour caps 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoder d;
    EXPECT_FALSE(d.Feed(c.bytes));
    ASSERT_TRUE(d.failed());
    const DecodeError& e = *d.error();
    EXPECT_EQ(e.offset, c.offset);
    EXPECT_EQ(e.fieldOffset, c.field);
    EXPECT_EQ(e.code, c.code);
    EXPECT_NE(e.what.find(c.what), std::string::npos) << e.what;
    EXPECT_NE(e.message().find("offset " + std::to_string(c.offset)), std::string::npos);
    // Only the commands before the fault count as decoded, so the total equals the offset of the
    // refused one.
    EXPECT_EQ(d.decodedBytes(), c.offset);
    // Sticky: further bytes are not decoded.
    EXPECT_FALSE(d.Feed(good));
    EXPECT_EQ(d.decodedBytes(), c.offset);
  }
}

TEST(Decode, TruncatedCommandAtTheEndIsAnError) {
  const auto init = InitCommand();
  const auto stream = Concat({init, std::vector<BYTE>(init.begin(), init.begin() + 10)});
  Decoder d;
  // Feed() accepts the cut-off command because the rest could still follow. Only Finish() knows
  // that nothing more comes and turns the 10 pending bytes into an error at 25.
  ASSERT_TRUE(d.Feed(stream));
  EXPECT_EQ(d.decodedBytes(), 25u);
  EXPECT_FALSE(d.Finish());
  ASSERT_TRUE(d.failed());
  EXPECT_EQ(d.error()->offset, 25u);
  EXPECT_EQ(d.error()->code, 0x83);
  EXPECT_NE(d.error()->message().find("INIT (0x83)"), std::string::npos);
  EXPECT_NE(d.error()->what.find("truncated"), std::string::npos);
}

// With nothing pending there is nothing truncated, so a stream without even an INIT ends without
// an error.
TEST(Decode, EmptyStreamFinishesCleanly) {
  Decoder d;
  EXPECT_TRUE(d.Feed({}));
  EXPECT_TRUE(d.Finish());
  EXPECT_FALSE(d.state().initialised);
}

}  // namespace
}  // namespace vx::client
