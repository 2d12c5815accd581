// The host's message code on a clock of the caller's: framing, compression
// with one flush per message, and the emulated link's pace.
#include <vxnet/transport.h>
#include <vxnet/wire_link.h>

#include <vxcodec/zstream.h>

#include <gtest/gtest.h>

#include <numeric>

namespace vx::net {
namespace {

std::vector<uint8_t> Batch(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  std::iota(b.begin(), b.end(), seed);
  return b;
}

TEST(WireLink, MessagesAreFramedAndPacedBehindEachOther) {
  // 8,000 bit/s and 40 ms of latency: a message of n bytes takes n ms on
  // the link; the second waits for the first.
  WireLink link(false, 8000, 40);
  WireMessage a, b;
  ASSERT_TRUE(link.Send(Batch(95, 0), 1'000'000, &a));
  ASSERT_TRUE(link.Send(Batch(45, 7), 2'000'000, &b));
  ASSERT_EQ(a.bytes.size(), kHeaderSize + 95);
  EXPECT_EQ(a.bytes[0], kStream);
  EXPECT_EQ(ParseHeader(std::span<const uint8_t, kHeaderSize>(a.bytes.data(), kHeaderSize)).length, 95u);
  EXPECT_EQ(a.streamBytes, 95u);
  EXPECT_EQ(a.sentNs, 1'000'000u + 100'000'000u);  // 100 bytes at 1,000 bytes/s
  EXPECT_EQ(a.dueNs, a.sentNs + 40'000'000u);
  EXPECT_EQ(b.sentNs, a.sentNs + 50'000'000u);
  EXPECT_FALSE(link.Free(b.sentNs - 1));
  EXPECT_TRUE(link.Free(b.sentNs));
  EXPECT_EQ(link.wireBytes(), 150u);
  EXPECT_EQ(link.messages(), 2u);
}

TEST(WireLink, EachCompressedMessageDecodesOnItsOwn) {
  WireLink link(true, 0, 0);
  codec::Decompressor d;
  std::vector<uint8_t> all;
  for (uint8_t k = 0; k < 3; ++k) {
    WireMessage m;
    const std::vector<uint8_t> batch = Batch(300, k);
    ASSERT_TRUE(link.Send(batch, 0, &m));
    EXPECT_EQ(m.bytes[0], kStreamZ);
    EXPECT_EQ(m.sentNs, 0u);  // no emulation: sent when made
    std::vector<uint8_t> out;
    ASSERT_TRUE(d.Write(std::span(m.bytes).subspan(kHeaderSize), &out));
    EXPECT_EQ(out, batch);  // the flush made every byte so far decodable
  }
  EXPECT_TRUE(link.Free(0));
}

TEST(WireQueue, GathersTheStreamAndKeepsOtherMessagesInTheirPlace) {
  WireQueue q;
  std::vector<uint8_t> batch, frame;
  EXPECT_FALSE(q.Take(&batch, &frame));
  q.Add(Batch(10, 0));
  q.Add(Batch(5, 10));
  q.AddMessage({kScene, 1, 0, 0, 0, kSceneEnded});
  q.Add(Batch(3, 20));
  EXPECT_EQ(q.streamWaiting(), 18u);
  ASSERT_TRUE(q.Take(&batch, &frame));  // both writes as one batch, up to the message
  EXPECT_EQ(batch, Batch(15, 0));
  EXPECT_TRUE(frame.empty());
  ASSERT_TRUE(q.Take(&batch, &frame));
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(frame[0], kScene);
  ASSERT_TRUE(q.Take(&batch, &frame));
  EXPECT_EQ(batch, Batch(3, 20));
  EXPECT_TRUE(q.empty());
  // A batch is at most one STREAM payload.
  q.Add(std::vector<uint8_t>(kMaxStream + 7));
  ASSERT_TRUE(q.Take(&batch, &frame));
  EXPECT_EQ(batch.size(), kMaxStream);
  q.AddMessage({kBye, 0, 0, 0, 0});
  q.Clear();
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.Take(&batch, &frame));
}

TEST(WireLink, WindowFollowsTheLink) {
  EXPECT_EQ(WindowFor(0, 0), size_t{1} << 20);
  EXPECT_EQ(WindowFor(9600, 0), 2048u);
  EXPECT_EQ(WindowFor(1'000'000, 0), 31'250u);
  EXPECT_EQ(WindowFor(9600, 5000), 5000u);
}

}  // namespace
}  // namespace vx::net
