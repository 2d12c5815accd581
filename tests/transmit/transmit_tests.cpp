// The transmit path: packet splitting, staging, the pointer route and the
// holding of a command's bytes until it commits.
#include <vxtx/transmit.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

namespace {

using Parts = std::vector<std::pair<size_t, bool>>;

// One call of the platform's write function: the bytes it was given and whether it was marked as
// the end.
struct Write {
  std::vector<BYTE> bytes;
  bool end;
};

class TransmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VXInitInstance(&vx_, &platform_));
    vx_.pTransmit = &tx_;
    vx_.pfnIsQueueEmpty = [](VXINSTANCE* pvx) -> BOOL {
      auto* self = static_cast<TransmitTest*>(pvx->pSession);
      // The queue lock comes before the transmit lock: the queue is never
      // asked by a thread that holds the transmit lock.
      if (RtlLeaveCriticalSection(&pvx->pTransmit->TransmitLock) == STATUS_SUCCESS) {
        self->askedUnderTransmitLock_ = true;
        RtlEnterCriticalSection(&pvx->pTransmit->TransmitLock);
      }
      return self->queueEmpty_.load();
    };
    vx_.pSession = this;
    platform_.SetWindowsWrite([this](const BYTE* p, ULONG cb, BOOLEAN fEnd) {
      std::lock_guard<std::mutex> lock(mutex_);
      writes_.push_back({std::vector<BYTE>(p, p + cb), fEnd != 0});
    });
    ASSERT_TRUE(TransmitOpen(&vx_));
  }
  void TearDown() override {
    TransmitStopStaging(&vx_);
    EXPECT_FALSE(askedUnderTransmitLock_);
    TransmitClose(&vx_);
    EXPECT_EQ(vx_.DbgAlloc.OutstandingAllocations, 0);
    VXTermInstance(&vx_);
  }

  // Takes no lock itself. The concurrent test calls it while holding mutex_, which is not
  // recursive, so locking here would deadlock.
  std::vector<BYTE> Stream() const {
    std::vector<BYTE> all;
    for (const auto& w : writes_) all.insert(all.end(), w.bytes.begin(), w.bytes.end());
    return all;
  }
  // The size and end flag of each write, for comparing how the stream was divided when the
  // contents do not matter.
  std::vector<std::pair<size_t, bool>> Written() const {
    std::vector<std::pair<size_t, bool>> s;
    for (const auto& w : writes_) s.emplace_back(w.bytes.size(), w.end);
    return s;
  }
  // Successive bytes differ by 7 modulo 256, so Bytes(3, 1) is 1, 8, 15. As 7 is odd, the values
  // repeat only after 256 bytes, and a lost or shifted piece changes the comparison.
  static std::vector<BYTE> Bytes(size_t n, BYTE seed) {
    std::vector<BYTE> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>(seed + i * 7);
    return v;
  }

  vx::Platform platform_;
  VXINSTANCE vx_{};
  TRANSMITSTATE tx_{};
  std::atomic<bool> queueEmpty_{true};
  std::atomic<bool> askedUnderTransmitLock_{false};
  std::mutex mutex_;
  std::vector<Write> writes_;
};

TEST_F(TransmitTest, LongPacketLeavesInFullPartsWithTheCommandByteOnlyFirst) {
  auto data = Bytes(5000, 3);
  EXPECT_TRUE(SubmitVXPacket(&vx_, data.data(), 5000, VX_PACKET_START | VX_PACKET_END, 0x82));
  // The command byte counts towards the first part: 1 + 5000 = 5001 bytes, which is 2047 + 2047 +
  // 907. The first part thus holds 2046 bytes of data, and only the last one carries the end flag.
  EXPECT_EQ(Written(), (Parts{{2047, false}, {2047, false}, {907, true}}));
  std::vector<BYTE> expected{0x82};
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(Stream(), expected);
  EXPECT_EQ(tx_.current_txcount, 0u);
  EXPECT_EQ(tx_.pcurrent_txbuff, tx_.ptransmit_buffer);
}

// 2046 bytes and the command byte fill a part of 2047 exactly. It must leave as one write, with no
// empty write after it, and at once even without the end flag.
TEST_F(TransmitTest, PacketReachingExactlyTheLimit) {
  struct Case {
    ULONG flags;
    Parts shape;
  };
  for (const Case& c : {Case{VX_PACKET_END, Parts{{2047, true}}}, Case{0, Parts{{2047, false}}}}) {
    writes_.clear();
    auto data = Bytes(2046, 1);
    SubmitVXPacket(&vx_, data.data(), 2046, VX_PACKET_START | c.flags, 0x80);
    EXPECT_EQ(Written(), c.shape) << "flags " << c.flags;
    EXPECT_EQ(tx_.current_txcount, 0u);
  }
}

TEST_F(TransmitTest, AppendThenEndAndStartWithoutData) {
  BYTE a[3] = {1, 2, 3}, b[2] = {4, 5};
  SubmitVXPacket(&vx_, a, 3, VX_PACKET_START, 0x86);
  SubmitVXPacket(&vx_, b, 2, 0, 0x86);
  EXPECT_TRUE(writes_.empty());
  // A start without data sends out what is pending but adds no command byte of its own: 0x99 does
  // not appear in the stream.
  SubmitVXPacket(&vx_, nullptr, 0, VX_PACKET_START | VX_PACKET_END, 0x99);
  EXPECT_EQ(Stream(), (std::vector<BYTE>{0x86, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(writes_.back().end);
}

TEST_F(TransmitTest, StagedCommandsWaitForTheQueueToRunDry) {
  ASSERT_TRUE(TransmitStartStaging(&vx_));
  // While the queue reports more commands, finished ones stay staged, so the two of 10 bytes later
  // leave as one write of 20.
  queueEmpty_ = false;
  auto a = Bytes(10, 1), b = Bytes(10, 50);
  Send_Transmit_Buffer(&vx_, a.data(), 10, TRUE);
  Send_Transmit_Buffer(&vx_, b.data(), 10, TRUE);
  EXPECT_TRUE(writes_.empty());
  TransmitFlushStaging(&vx_);
  EXPECT_EQ(Written(), (Parts{{20, true}}));

  // A pointer packet flushes staged bytes first (end FALSE), then goes whole.
  writes_.clear();
  Send_Transmit_Buffer(&vx_, a.data(), 10, TRUE);
  BYTE ptr[4] = {5, 0, 0, 1};
  EXPECT_TRUE(Send_Mouse_Image(&vx_, ptr, 4));
  EXPECT_EQ(Written(), (Parts{{10, false}, {4, true}}));

  // With the queue empty, the end of a command flushes at once.
  writes_.clear();
  queueEmpty_ = true;
  // An empty queue alone does not flush. The bytes wait until a part marked as the end of the
  // command arrives.
  Send_Transmit_Buffer(&vx_, a.data(), 10, FALSE);
  EXPECT_TRUE(writes_.empty());
  Send_Transmit_Buffer(&vx_, b.data(), 10, TRUE);
  EXPECT_EQ(Written(), (Parts{{20, true}}));
}

// A part of 600 bytes is too large to stage and is written directly. 500 bytes can be staged, but
// 520 do not fit together, so the staged bytes leave with end FALSE because their command goes on.
// The last 20 follow at once, as the queue is empty.
TEST_F(TransmitTest, StagingRoomAndLargeParts) {
  ASSERT_TRUE(TransmitStartStaging(&vx_));
  auto big = Bytes(600, 9);
  Send_Transmit_Buffer(&vx_, big.data(), 600, FALSE);
  EXPECT_EQ(Written(), (Parts{{600, false}}));

  writes_.clear();
  auto small = Bytes(500, 2), more = Bytes(20, 3);
  Send_Transmit_Buffer(&vx_, small.data(), 500, FALSE);
  Send_Transmit_Buffer(&vx_, more.data(), 20, TRUE);  // no room: 500 go first
  EXPECT_EQ(Written(), (Parts{{500, false}, {20, true}}));
}

TEST_F(TransmitTest, PointerBetweenPartsIsParkedAndOnlyTheLatestSurvives) {
  // The second pass starts staging on the same path. Part 1 has 700 bytes, too many to stage, so
  // in both passes it is already written when the pointer packets arrive.
  for (bool staged : {false, true}) {
    SCOPED_TRACE(staged ? "staged" : "direct");
    writes_.clear();
    if (staged) {
      ASSERT_TRUE(TransmitStartStaging(&vx_));
    }
    auto part1 = Bytes(700, 1), part2 = Bytes(30, 2);
    BYTE first[3] = {5, 1, 1}, second[5] = {5, 2, 2, 2, 2};
    Send_Transmit_Buffer(&vx_, part1.data(), 700, FALSE);
    // FALSE means the packet was not sent now, because the command on the wire is still open. The
    // second packet replaces the parked one, and the end of the command then sends it as a write
    // of its own.
    EXPECT_FALSE(Send_Mouse_Image(&vx_, first, 3));
    EXPECT_FALSE(Send_Mouse_Image(&vx_, second, 5));
    Send_Transmit_Buffer(&vx_, part2.data(), 30, TRUE);
    ASSERT_EQ(writes_.size(), 3u);
    EXPECT_EQ(writes_[0].bytes, part1);
    EXPECT_EQ(writes_[1].bytes, part2);
    EXPECT_TRUE(writes_[1].end);
    EXPECT_EQ(writes_[2].bytes, std::vector<BYTE>(second, second + 5));
    EXPECT_TRUE(writes_[2].end);
    // Once the parked packet has gone out, the pointer to it and the state flags must be clear, or
    // a later command would send it again or take the path for busy.
    EXPECT_EQ(tx_.pParkedPointer, nullptr);
    EXPECT_EQ(tx_.TransmitState, 0u);
  }
}

// Between VXCmdBegin and VXCmdCommit the packets are collected instead of written. Commit replays
// them with their original division and end flags, while abort drops them.
TEST_F(TransmitTest, HeldCommandGoesOutAtCommitAndNotAtAll) {
  auto part1 = Bytes(100, 1);
  BYTE ptr[2] = {5, 9};
  VXCmdBegin(&vx_);
  SubmitVXPacket(&vx_, part1.data(), 100, VX_PACKET_START | VX_PACKET_SEND, 0x02);
  // Nothing of the command is on the wire yet: a pointer packet goes at once.
  EXPECT_TRUE(Send_Mouse_Image(&vx_, ptr, 2));
  SubmitVXPacket(&vx_, part1.data(), 10, VX_PACKET_END, 0x02);
  EXPECT_EQ(Written(), (Parts{{2, true}}));
  VXCmdCommit(&vx_);
  // The held parts are 1 + 100 = 101 bytes and then 10, as the second packet has no start flag and
  // so no command byte.
  EXPECT_EQ(Written(), (Parts{{2, true}, {101, false}, {10, true}}));

  writes_.clear();
  VXCmdBegin(&vx_);
  SubmitVXPacket(&vx_, part1.data(), 50, VX_PACKET_START | VX_PACKET_SEND, 0x02);
  SubmitVXPacket(&vx_, part1.data(), 5, 0, 0x02);  // left in the buffer
  // Must discard both the 51 held bytes and the 5 still in the transmit buffer. Otherwise those 5
  // would lead the next packet, which has to begin with 0x03.
  VXCmdAbort(&vx_);
  EXPECT_TRUE(writes_.empty());
  EXPECT_EQ(tx_.current_txcount, 0u);
  SubmitVXPacket(&vx_, part1.data(), 3, VX_PACKET_START | VX_PACKET_END, 0x03);
  EXPECT_EQ(Stream(), (std::vector<BYTE>{0x03, part1[0], part1[1], part1[2]}));
}

// Without memory to hold a command, none of it reaches the transport, and the
// generator learns that the command was lost.
TEST_F(TransmitTest, CommandThatCannotBeHeldSendsNothing) {
  auto part = Bytes(100, 1);
  VXCmdBegin(&vx_);
  SubmitVXPacket(&vx_, part.data(), 100, VX_PACKET_START | VX_PACKET_SEND, 0x02);
  EXPECT_FALSE(TransmitCommandLost(&vx_));
  // The first 100 bytes were held without trouble. Holding 1500 more needs memory that is now
  // refused, which loses the whole command and not just this part.
  platform_.FailAlways(vx::Fault::Heap);
  auto big = Bytes(1500, 2);
  SubmitVXPacket(&vx_, big.data(), 1500, VX_PACKET_SEND, 0x02);
  platform_.FailNth(vx::Fault::Heap, 0);
  // A short packet after the failure does not make the command whole again: the loss stays
  // recorded until VXCmdAbort clears it.
  SubmitVXPacket(&vx_, part.data(), 10, VX_PACKET_END, 0x02);
  EXPECT_TRUE(TransmitCommandLost(&vx_));
  VXCmdAbort(&vx_);
  EXPECT_TRUE(writes_.empty());
  EXPECT_FALSE(TransmitCommandLost(&vx_));
  // The next command is held and sent as usual.
  VXCmdBegin(&vx_);
  SubmitVXPacket(&vx_, part.data(), 3, VX_PACKET_START | VX_PACKET_END, 0x03);
  VXCmdCommit(&vx_);
  EXPECT_EQ(Stream(), (std::vector<BYTE>{0x03, part[0], part[1], part[2]}));
}

TEST_F(TransmitTest, ParkedPacketWithoutMemoryIsLost) {
  auto part = Bytes(10, 1);
  BYTE ptr[3] = {5, 1, 1};
  Send_Transmit_Buffer(&vx_, part.data(), 10, FALSE);
  // Makes the next heap allocation fail, which is the copy that parking a pointer packet needs.
  platform_.FailNth(vx::Fault::Heap, 1);
  EXPECT_FALSE(Send_Mouse_Image(&vx_, ptr, 3));
  EXPECT_EQ(tx_.pParkedPointer, nullptr);
  // The size stays set although nothing is parked, so pParkedPointer and not the count tells
  // whether there is a packet to send.
  EXPECT_EQ(tx_.cbParkedPointer, 3u);
  Send_Transmit_Buffer(&vx_, part.data(), 10, TRUE);
  EXPECT_EQ(Written(), (Parts{{10, false}, {10, true}}));
}

// A GDI thread writing pointer packets while the generator writes commands
// in three parts: no pointer packet ever lands inside a command.
TEST_F(TransmitTest, ConcurrentPointerPacketsNeverCutACommand) {
  ASSERT_TRUE(TransmitStartStaging(&vx_));
  constexpr int kCommands = 400;
  std::atomic<bool> done{false};
  std::thread pointer([&] {
    // 0xEE appears in none of the command parts, so the check below can tell the two kinds of
    // packet apart by a single byte.
    BYTE packet[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    while (!done) Send_Mouse_Image(&vx_, packet, sizeof packet);
  });
  for (int i = 0; i < kCommands; ++i) {
    BYTE a[40], b[300], c[3];
    std::fill(std::begin(a), std::end(a), 0x11);
    std::fill(std::begin(b), std::end(b), 0x22);
    std::fill(std::begin(c), std::end(c), 0x33);
    Send_Transmit_Buffer(&vx_, a, sizeof a, FALSE);
    Send_Transmit_Buffer(&vx_, b, sizeof b, FALSE);
    Send_Transmit_Buffer(&vx_, c, sizeof c, TRUE);
  }
  // The thread is stopped and joined before the final flush, so no pointer packet can be added
  // while the stream is examined.
  done = true;
  pointer.join();
  TransmitFlushStaging(&vx_);

  std::lock_guard<std::mutex> lock(mutex_);
  auto s = Stream();
  size_t i = 0;
  int commands = 0;
  // At a command boundary the next bytes must be a whole pointer packet of 6 or a whole command of
  // 40 + 300 + 3 = 343. A pointer byte inside a command fails the comparison there.
  while (i < s.size()) {
    if (s[i] == 0xEE) {
      ASSERT_LE(i + 6, s.size());
      for (int k = 0; k < 6; ++k) ASSERT_EQ(s[i + k], 0xEE) << "at " << i;
      i += 6;
      continue;
    }
    for (BYTE v : {0x11, 0x22, 0x33}) {
      size_t n = v == 0x11 ? 40 : v == 0x22 ? 300 : 3;
      for (size_t k = 0; k < n; ++k) ASSERT_EQ(s[i + k], v) << "command " << commands;
      i += n;
    }
    ++commands;
  }
  // Commands must all arrive, whereas pointer packets are not counted, since a newer one may
  // replace one that is parked.
  EXPECT_EQ(commands, kCommands);
}

}  // namespace
