/*
 * Runs generated bytes through the streaming compressor and decompressor and compares the output
 * with the input. The tests vary how the input is cut up, when it is flushed and how the
 * compressed bytes are cut again for the receiver, since neither side may depend on the other's
 * boundaries. Compressor and decompressor keep state between writes, so a pair must see one stream
 * in order from its start.
 */
#include <vxcodec/zstream.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// Something like a driver stream: short records, repeats, some noise.
std::vector<uint8_t> SampleStream(size_t n) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<uint8_t> s;
  while (s.size() < n) {
    const uint8_t kind = static_cast<uint8_t>(rng() % 4);
    if (kind == 0) {
      for (int i = 0; i < 40; ++i) s.push_back(static_cast<uint8_t>(rng()));
    } else {
      const uint8_t rec[] = {0x83, kind, 0x10, 0x20, 0x00, 0x7F};
      s.insert(s.end(), std::begin(rec), std::end(rec));
    }
  }
  // The last record or noise block can overshoot n, so the tail is cut off.
  s.resize(n);
  return s;
}

TEST(Codec, PiecesOfEverySizeRoundTrip) {
  const std::vector<uint8_t> input = SampleStream(5000);
  for (size_t piece : {1, 2, 7, 100, 1460, 5000}) {
    vx::codec::Compressor c(3);
    std::vector<uint8_t> wire;
    std::vector<size_t> flushedAt;  // wire size after each flush
    for (size_t at = 0; at < input.size(); at += piece) {
      const size_t n = std::min(piece, input.size() - at);
      // Every third piece is flushed, so the stream mixes flushed and held-back data. A single
      // piece of 5000 is not flushed here at all.
      ASSERT_TRUE(c.Write({input.data() + at, n}, /*flush=*/(at / piece) % 3 == 2, &wire));
    }
    // An empty write with flush pushes out what is still held back; without it the decompressed
    // output could end early.
    ASSERT_TRUE(c.Write({}, true, &wire));
    EXPECT_EQ(c.bytesIn(), input.size());
    EXPECT_EQ(c.bytesOut(), wire.size());

    for (size_t feed : {size_t{1}, size_t{3}, size_t{64}, size_t{1460}, wire.size()}) {
      vx::codec::Decompressor d;
      std::vector<uint8_t> out;
      for (size_t at = 0; at < wire.size(); at += feed)
        ASSERT_TRUE(d.Write({wire.data() + at, std::min(feed, wire.size() - at)}, &out)) << d.error();
      EXPECT_EQ(out, input) << "piece " << piece << " feed " << feed;
    }
  }
}

TEST(Codec, AFlushMakesEverythingSoFarDecodable) {
  const std::vector<uint8_t> input = SampleStream(3000);
  vx::codec::Compressor c;
  vx::codec::Decompressor d;
  std::vector<uint8_t> wire, out;
  for (size_t at = 0; at < input.size(); at += 500) {
    // Only the wire buffer starts afresh; out accumulates, and both codecs carry their state into
    // the next piece.
    wire.clear();
    ASSERT_TRUE(c.Write({input.data() + at, 500}, true, &wire));
    ASSERT_TRUE(d.Write(wire, &out));
    EXPECT_EQ(out.size(), at + 500);  // nothing held back after the flush
  }
  EXPECT_EQ(out, input);
}

// A host that hands over bytes the compressor keeps back sends nothing; the
// client may still be called with nothing, any number of times.
TEST(Codec, EmptyPiecesChangeNothing) {
  const std::vector<uint8_t> input = SampleStream(2000);
  vx::codec::Compressor c;
  vx::codec::Decompressor d;
  std::vector<uint8_t> out;
  for (int i = 0; i < 40; ++i) {
    std::vector<uint8_t> wire;
    // Without a flush, wire may well be empty here, and the decompressor must take that as no
    // input rather than as an error.
    ASSERT_TRUE(c.Write({input.data() + i * 50, 50}, false, &wire));
    ASSERT_TRUE(d.Write(wire, &out)) << "piece " << i << ": " << d.error();
    ASSERT_TRUE(d.Write({}, &out)) << d.error();
  }
  std::vector<uint8_t> wire;
  ASSERT_TRUE(c.Write({}, true, &wire));
  ASSERT_TRUE(d.Write(wire, &out)) << d.error();
  EXPECT_EQ(out, input);
}

TEST(Codec, DamagedAndExpandingStreamsAreRefused) {
  std::vector<uint8_t> garbage(64, 0xA5);
  vx::codec::Decompressor d;
  std::vector<uint8_t> out;
  EXPECT_FALSE(d.Write(garbage, &out));
  EXPECT_FALSE(d.error().empty());
  EXPECT_FALSE(d.Write(garbage, &out));  // stays failed

  const std::vector<uint8_t> zeros(1 << 20, 0);
  const std::vector<uint8_t> bomb = vx::codec::Compress(zeros);
  // The limit of 4096 is far below the 1,048,576 zeros this stream expands to.
  vx::codec::Decompressor bounded(4096);
  EXPECT_FALSE(bounded.Write(bomb, &out));

  std::vector<uint8_t> whole;
  std::string error;
  // The same bytes decompress in full without that limit, so the refusal above is not due to a
  // damaged stream.
  EXPECT_TRUE(vx::codec::Decompress(bomb, &whole, &error));
  EXPECT_EQ(whole, zeros);
}

}  // namespace
