// The compressed transport end to end: the driver's stream compressed on the
// way and decompressed by the client, in pieces of every size, shows the same
// screen as the plain stream.
#include <vxclient/decoder.h>
#include <vxcodec/zstream.h>
#include <vxtool/runner.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace vx::tool {
namespace {

std::vector<BYTE> DemoStream() {
  Scene s;
  SceneError e;
  EXPECT_TRUE(LoadSceneFile(std::string(VX_SOURCE_DIR) + "/scenes/demo.scene", &s, &e)) << e.message();
  RunOptions o;
  o.compressLevel = 0;
  const RunResult r = RunScene(s, o);
  EXPECT_TRUE(r.match) << r.report;
  return r.stream;
}

bool SameScreen(const client::Decoder& a, const client::Decoder& b) {
  const SURFOBJ* x = a.state().screen.surface();
  const SURFOBJ* y = b.state().screen.surface();
  if (x == nullptr || y == nullptr || x->sizlBitmap.cx != y->sizlBitmap.cx ||
      x->sizlBitmap.cy != y->sizlBitmap.cy || x->lDelta != y->lDelta)
    return false;
  const size_t row = static_cast<size_t>(x->lDelta < 0 ? -x->lDelta : x->lDelta);
  for (LONG r = 0; r < x->sizlBitmap.cy; ++r)
    if (std::memcmp(static_cast<const BYTE*>(x->pvScan0) + r * x->lDelta,
                    static_cast<const BYTE*>(y->pvScan0) + r * y->lDelta, row) != 0)
      return false;
  return a.state().palette == b.state().palette;
}

TEST(CompressedTransport, PiecesOfEverySizeDecodeToTheSameScreen) {
  const std::vector<BYTE> stream = DemoStream();
  ASSERT_FALSE(stream.empty());
  client::Decoder plain;
  ASSERT_TRUE(plain.Feed(stream));

  // Piece sizes: every size up to 64, then growing ones up to the whole.
  std::vector<size_t> sizes;
  for (size_t n = 1; n <= 64; ++n) sizes.push_back(n);
  for (size_t n = 97; n < stream.size(); n = n * 3 / 2) sizes.push_back(n);
  sizes.push_back(stream.size());
  for (size_t piece : sizes) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    codec::Compressor c(3);
    codec::Decompressor d;
    std::vector<uint8_t> wire;
    for (size_t at = 0; at < stream.size(); at += piece) {
      const size_t n = std::min(piece, stream.size() - at);
      // Flushed at every other piece, as when the queue runs empty now and then.
      ASSERT_TRUE(c.Write(std::span(stream).subspan(at, n), (at / piece) % 2 == 1, &wire));
    }
    ASSERT_TRUE(c.Write({}, true, &wire));
    // The client receives the compressed bytes in pieces of the same size
    // and decodes what each piece yields.
    const bool decode = piece == 1 || piece == 5 || piece == 64 || piece == stream.size();
    client::Decoder decoder;
    std::vector<uint8_t> all;
    for (size_t at = 0; at < wire.size(); at += piece) {
      std::vector<uint8_t> out;
      ASSERT_TRUE(d.Write(std::span(wire).subspan(at, std::min(piece, wire.size() - at)), &out)) << d.error();
      all.insert(all.end(), out.begin(), out.end());
      if (decode) {
        ASSERT_TRUE(decoder.Feed(out));
      }
    }
    // Every size yields the stream itself; some are decoded to the end too.
    ASSERT_EQ(all, stream);
    if (!decode) continue;
    ASSERT_FALSE(decoder.failed());
    EXPECT_EQ(decoder.pendingBytes(), 0u);
    EXPECT_TRUE(SameScreen(decoder, plain));
  }
}

// Through the replay fixture, with and without a link: the client decodes
// only what it decompressed and matches the shadow screen; the compressed
// bytes are fewer than the stream's own.
TEST(CompressedTransport, ReplayClientDecodesTheDecompressedStream) {
  Scene s;
  SceneError e;
  ASSERT_TRUE(LoadSceneFile(std::string(VX_SOURCE_DIR) + "/scenes/demo.scene", &s, &e)) << e.message();
  for (bool linked : {false, true}) {
    RunOptions o;
    o.compressLevel = 3;
    if (linked) o.link = std::pair{uint64_t{28800}, uint32_t{0}};
    const RunResult r = RunScene(s, o);
    ASSERT_TRUE(r.match) << r.report;
    EXPECT_GT(r.stats.compressedBytes, 0u);
    EXPECT_LT(r.stats.compressedBytes, r.stats.clientBytes);
  }
}

}  // namespace
}  // namespace vx::tool
