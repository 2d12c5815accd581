// Lookups on another thread (the pointer's) while a command is in flight on
// the generating thread must not evict what that command has matched or
// created: its bytes may still be on their way to the client, and a pointer
// packet naming the same chunk could overtake them.
#include "cache_fixture.h"

#include <future>
#include <thread>

namespace cachetest {
namespace {

TEST(InFlight, OtherThreadsDoNotEvictWhatTheCommandInFlightUses) {
  CacheInstance c;
  ASSERT_TRUE(c.Open(64 * 1024, 1024));
  VXINSTANCE* pvx = c.pvx();
  const ULONG small = Crc2(1, 0x123), big = Crc2(1, 0x456);
  std::promise<void> used, done;
  std::shared_future<void> doneF = done.get_future().share();
  std::thread generator([&] {
    VXCmdBegin(pvx);
    EXPECT_EQ(c.Find(0xA, small, _512B), RETURN_CACHE_CREATED);
    EXPECT_EQ(c.Find(0xB, big, _2K), RETURN_CACHE_CREATED);
    used.set_value();
    doneF.wait();
    VXCmdCommit(pvx);
  });
  used.get_future().wait();
  // Far more objects than the cache holds, of every size the pointer uses.
  for (ULONG i = 0; i < 400; ++i) {
    c.Find(0x1000 + i, small, _512B);
    c.Find(0x2000 + i, Crc2(1, 0x20), _128B);
    c.Find(0x3000 + i, big, _2K);
  }
  EXPECT_EQ(c.Find(0xA, small, _512B, FALSE), RETURN_CACHE_MATCH);
  EXPECT_EQ(c.Find(0xB, big, _2K, FALSE), RETURN_CACHE_MATCH);
  done.set_value();
  generator.join();
  // Once the command is out, they age like any other object.
  for (ULONG i = 0; i < 400; ++i) {
    c.Find(0x4000 + i, small, _512B);
    c.Find(0x5000 + i, big, _2K);
  }
  EXPECT_EQ(c.Find(0xA, small, _512B, FALSE), RETURN_CACHE_NOMATCH);
  EXPECT_EQ(c.Find(0xB, big, _2K, FALSE), RETURN_CACHE_NOMATCH);
  EXPECT_EQ(c.Violations(), "");
}

}  // namespace
}  // namespace cachetest
