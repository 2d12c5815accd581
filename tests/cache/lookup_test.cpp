// Lookup, creation, eviction, chaining, deletion and locks of the cache model.
#include "../diagnostics.h"
#include "cache_fixture.h"

#include <algorithm>
#include <vector>

using namespace cachetest;

namespace {

constexpr ULONG kMB = 1u << 20;
// Defaults with a 1 MB large cache: 44 chunks in the 128-byte area, 218 in
// the 512-byte area, 249 pure chunks (numbers 263..511).
constexpr ULONG kFirstPure = 263;

class CacheLookup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ci.Open(kMB, 8192)); }
  void TearDown() override { EXPECT_EQ(ci.Violations(), ""); }
  CacheInstance ci;
};

TEST_F(CacheLookup, MissWithoutAllocChangesOnlyTheCounter) {
  EXPECT_EQ(ci.Find(5, Crc2(1, 9), _2K, FALSE), RETURN_CACHE_NOMATCH);
  EXPECT_EQ(ci.hostStats().Stats[0].lookups, 1u);
  EXPECT_EQ(ci.hostStats().Stats[0].hits, 0u);
  // Still nothing there: the next creation gets the first pure chunk.
  EXPECT_EQ(ci.Number(5, Crc2(1, 9), _2K), kFirstPure);
}

TEST_F(CacheLookup, CreatedThenMatchedWithStatistics) {
  ci.platform().EnableCapture(true);
  struct Case {
    ULONG t, ctype;
  };
  for (Case c : {Case{_2K, 1}, Case{_512B, 5}, Case{_128B, 2}, Case{_TINY, 3}, Case{_256B, 4}}) {
    SCOPED_TRACE(c.t);
    ULONG first = 0, second = 0;
    EXPECT_EQ(ci.Find(77, Crc2(c.ctype, 3), c.t, TRUE, CACHE_LOCK_NONE, &first),
              RETURN_CACHE_CREATED);
    EXPECT_EQ(ci.Find(77, Crc2(c.ctype, 3), c.t, TRUE, CACHE_LOCK_NONE, &second),
              RETURN_CACHE_MATCH);
    EXPECT_EQ(first, second);
    // A different crc2 with the same crc1 is another object.
    EXPECT_EQ(ci.Find(77, Crc2(c.ctype, 4), c.t, FALSE), RETURN_CACHE_NOMATCH);
  }
  for (ULONG ct = 1; ct <= 4; ++ct) {
    EXPECT_EQ(ci.hostStats().Stats[ct - 1].lookups, 3u);
    EXPECT_EQ(ci.hostStats().Stats[ct - 1].hits, 1u);
  }
  EXPECT_EQ(ci.state().Stats5.lookups, 3u);
  EXPECT_EQ(ci.state().Stats5.hits, 1u);
  EXPECT_TRUE(ci.platform().Captured("hit ratio=50%"));
}

TEST_F(CacheLookup, InvalidKeysAreRefused) {
  for (ULONG crc2 : {0u, 0xFFFFFFFFu, Crc2(0, 5), Crc2(6, 5)}) {
    EXPECT_EQ(ci.Find(1, crc2, _2K, TRUE), RETURN_CACHE_NONE);
    EXPECT_EQ(ci.Find(1, crc2, _TINY, FALSE), RETURN_CACHE_NOMATCH);
  }
  EXPECT_EQ(ci.platform().Assertions().empty(), !kDiagnostics);
}

TEST_F(CacheLookup, SeventeenSubchunksFillOneChunkAndStartTheNext) {
  for (ULONG k = 0; k < 16; ++k) {
    EXPECT_EQ(ci.Number(k, Crc2(2, 1), _128B), 16 + k);
    EXPECT_EQ(ci.g().pcurrent_split_128B == nullptr, k == 15);
  }
  EXPECT_EQ(ci.Number(16, Crc2(2, 1), _128B), 32u);
  EXPECT_NE(ci.g().pcurrent_split_128B, nullptr);
  // Four 512-byte subchunks per chunk.
  for (ULONG k = 0; k < 5; ++k) EXPECT_EQ(ci.Number(k, Crc2(1, 1), _512B), 180 + k);
}

TEST_F(CacheLookup, TwoKUsesPureChunksThenSmallAreasThenEvicts) {
  for (ULONG k = 0; k < 249; ++k) EXPECT_EQ(ci.Number(k, Crc2(1, 1), _2K), kFirstPure + k);
  // Pure chunks used up: the 128-byte area next, then the 512-byte area.
  for (ULONG k = 0; k < 44; ++k) EXPECT_EQ(ci.Number(1000 + k, Crc2(1, 1), _2K), 1 + k);
  EXPECT_EQ(ci.Number(2000, Crc2(1, 1), _2K), 45u);
  EXPECT_EQ(ci.Violations(), "");
  for (ULONG k = 1; k < 218; ++k) ci.Number(2000 + k, Crc2(1, 1), _2K);
  // Everything in use: the least recently used object (key 0) is evicted,
  // after key 0 is touched the next one (key 1) is.
  ci.Number(0, Crc2(1, 1), _2K);
  EXPECT_EQ(ci.Number(5000, Crc2(1, 1), _2K), kFirstPure + 1);
  EXPECT_EQ(ci.Find(1, Crc2(1, 1), _2K, FALSE), RETURN_CACHE_NOMATCH);
  EXPECT_EQ(ci.Find(0, Crc2(1, 1), _2K, FALSE), RETURN_CACHE_MATCH);
}

TEST_F(CacheLookup, PointerShapesEvictTheLeastRecentlyUsed) {
  for (ULONG k = 0; k < 8; ++k) EXPECT_EQ(ci.Number(k, Crc2(1, 1), _256B), 7 - k);
  ci.Number(0, Crc2(1, 1), _256B);  // 0 is used again; 1 is now the oldest
  EXPECT_EQ(ci.Number(8, Crc2(1, 1), _256B), 6u);
  EXPECT_EQ(ci.Find(1, Crc2(1, 1), _256B, FALSE), RETURN_CACHE_NOMATCH);
}

TEST_F(CacheLookup, EvictingASplitChunkForgetsAllItsSubchunks) {
  // Fill the whole 2K area with small objects: 704 of 128 bytes, 872 of 512.
  for (ULONG k = 0; k < 704; ++k) ci.Number(k, Crc2(2, 1), _128B);
  for (ULONG k = 0; k < 872; ++k) ci.Number(k, Crc2(1, 1), _512B);
  for (ULONG k = 0; k < 249; ++k) ci.Number(k, Crc2(1, 2), _2K);
  // The next 2K object evicts the least recently used 2K entry: the first
  // split chunk of the 128-byte area, holding the first sixteen glyphs.
  EXPECT_EQ(ci.Number(9999, Crc2(1, 2), _2K), 1u);
  for (ULONG k = 0; k < 16; ++k) EXPECT_EQ(ci.Find(k, Crc2(2, 1), _128B, FALSE), RETURN_CACHE_NOMATCH);
  EXPECT_EQ(ci.Find(16, Crc2(2, 1), _128B, FALSE), RETURN_CACHE_MATCH);
}

TEST_F(CacheLookup, SubchunkEvictionStaysInItsArea) {
  for (ULONG k = 0; k < 704; ++k) ci.Number(k, Crc2(2, 1), _128B);
  // The 128-byte area is full: the next glyph evicts its oldest split chunk
  // (sixteen glyphs at once) and starts over at number 16.
  EXPECT_EQ(ci.Number(5000, Crc2(2, 1), _128B), 16u);
  EXPECT_EQ(ci.Find(0, Crc2(2, 1), _128B, FALSE), RETURN_CACHE_NOMATCH);
  EXPECT_EQ(ci.Find(15, Crc2(2, 1), _128B, FALSE), RETURN_CACHE_NOMATCH);
  EXPECT_EQ(ci.Find(16, Crc2(2, 1), _128B, FALSE), RETURN_CACHE_MATCH);
  // 512-byte objects were never touched.
  EXPECT_EQ(ci.Number(0, Crc2(1, 1), _512B), 180u);
}

TEST_F(CacheLookup, FreedSubchunkIsReusedOnlyWithItsWholeChunk) {
  for (ULONG k = 0; k < 4; ++k) ci.Number(k, Crc2(1, 1), _512B);  // 180..183, chunk full
  EXPECT_EQ(CRC_DeleteObject(ci.pvx(), 1, Crc2(1, 1), _512B), RETURN_CACHE_OK);
  EXPECT_EQ(ci.Number(10, Crc2(1, 1), _512B), 184u);  // not 181
  for (ULONG k : {0u, 2u, 3u}) EXPECT_EQ(CRC_DeleteObject(ci.pvx(), k, Crc2(1, 1), _512B), RETURN_CACHE_OK);
  // The current split chunk is used up first; then the emptied chunk, back
  // at the head of its area's free list, is split again.
  for (ULONG k = 11; k < 14; ++k) EXPECT_EQ(ci.Number(k, Crc2(1, 1), _512B), 174 + k);
  EXPECT_EQ(ci.Number(14, Crc2(1, 1), _512B), 180u);
  EXPECT_EQ(ci.Violations(), "");
  ci.platform().EnableCapture(true);
  EXPECT_EQ(CRC_DeleteObject(ci.pvx(), 1, Crc2(1, 1), _512B), RETURN_CACHE_NOMATCH);
  EXPECT_TRUE(ci.platform().Captured(
      "LOWCache: CRC_DeleteObject object does not exist crc1=00000001, crc2=20000001, chunktype=1"));
}

TEST_F(CacheLookup, FlaggedLookupMarker) {
  ULONG n1 = 0, n2 = 0;
  BOOL flag = TRUE;
  EXPECT_EQ(Cache_FindObjectFlagged(ci.pvx(), 3, Crc2(2, 7), _TINY, TRUE, CACHE_LOCK_NONE, &n1, &flag),
            RETURN_CACHE_CREATED);
  EXPECT_TRUE(flag);  // unchanged on creation
  // A marked object does not match a plain lookup.
  EXPECT_EQ(ci.Find(3, Crc2(2, 7), _TINY, FALSE), RETURN_CACHE_NOMATCH);
  flag = FALSE;
  EXPECT_EQ(Cache_FindObjectFlagged(ci.pvx(), 3, Crc2(2, 7), _TINY, TRUE, CACHE_LOCK_NONE, &n2, &flag),
            RETURN_CACHE_MATCH);
  EXPECT_EQ(n1, n2);
  EXPECT_TRUE(flag);  // it had the marker
  // Unmarked object: reports FALSE and, asked with TRUE, gets the marker.
  flag = FALSE;
  Cache_FindObjectFlagged(ci.pvx(), 4, Crc2(2, 7), _TINY, TRUE, CACHE_LOCK_NONE, &n1, &flag);
  flag = TRUE;
  EXPECT_EQ(Cache_FindObjectFlagged(ci.pvx(), 4, Crc2(2, 7), _TINY, TRUE, CACHE_LOCK_NONE, &n1, &flag),
            RETURN_CACHE_MATCH);
  EXPECT_FALSE(flag);
  flag = FALSE;
  Cache_FindObjectFlagged(ci.pvx(), 4, Crc2(2, 7), _TINY, TRUE, CACHE_LOCK_NONE, &n1, &flag);
  EXPECT_TRUE(flag);
  // The modifiers are back to normal afterwards.
  EXPECT_EQ(ci.state().crc2_or, 0u);
  EXPECT_EQ(ci.state().crc2_mask, 0xFFFFFFFFu);
}

TEST_F(CacheLookup, LocksProtectFromEvictionAndDeletion) {
  ULONG locked = 0;
  EXPECT_EQ(ci.Find(0, Crc2(1, 1), _2K, TRUE, CACHE_LOCK_2K, &locked), RETURN_CACHE_CREATED);
  EXPECT_TRUE(Cache_IsLocked(ci.pvx(), ci.g().p_2KLock));
  ci.Find(1, Crc2(1, 1), _2K, TRUE, CACHE_LOCK_PTR1);
  ci.Number(0, Crc2(1, 9), _128B);
  ci.Find(0, Crc2(1, 9), _128B, TRUE, CACHE_LOCK_PTR2);  // locks its split chunk
  EXPECT_EQ(ci.g().p_PtrLock2, ci.g().pstartoverlap_2K[_128B]);
  for (ULONG k = 2; k < 600; ++k) ci.Number(k, Crc2(1, 1), _2K);
  EXPECT_EQ(ci.Find(0, Crc2(1, 1), _2K, FALSE), RETURN_CACHE_MATCH);
  EXPECT_EQ(ci.Find(1, Crc2(1, 1), _2K, FALSE), RETURN_CACHE_MATCH);
  EXPECT_EQ(ci.Find(0, Crc2(1, 9), _128B, FALSE), RETURN_CACHE_MATCH);
  EXPECT_EQ(ci.Find(2, Crc2(1, 1), _2K, FALSE), RETURN_CACHE_NOMATCH);

  // Deleting a locked 2K object: refused, yet no longer found.
  EXPECT_EQ(CRC_DeleteObject(ci.pvx(), 0, Crc2(1, 1), _2K), RETURN_CACHE_LOCKED);
  EXPECT_EQ(ci.Find(0, Crc2(1, 1), _2K, FALSE), RETURN_CACHE_NOMATCH);
  EXPECT_EQ(ci.Violations(), "");
  EXPECT_TRUE(Cache_2KUnlock(ci.pvx()));
  EXPECT_FALSE(Cache_2KUnlock(ci.pvx()));  // nothing held: asserted, FALSE
  Cache_PtrUnlock(ci.pvx());
  EXPECT_EQ(ci.g().p_PtrLock1, nullptr);
  EXPECT_EQ(ci.g().p_PtrLock2, nullptr);
  // The freed chunk is reclaimed by eviction once unlocked.
  for (ULONG k = 0; k < 600; ++k) ci.Number(10000 + k, Crc2(1, 1), _2K);
  EXPECT_EQ(ci.Violations(), "");
}

// Creates a chained object of 1 + extra chunks; returns its numbers.
std::vector<ULONG> Chain(CacheInstance& ci, ULONG crc1, ULONG extra, ULONG* rc = nullptr) {
  ULONG head = 0;
  CONTROL_2K* p = nullptr;
  const ULONG r = Cache_FindChainObject(ci.pvx(), crc1, Crc2(4, 1), TRUE, &head, &p);
  if (rc) *rc = r;
  if (r != RETURN_CACHE_CREATED && r != RETURN_CACHE_MATCH) return {};
  // Counts beyond the 2K area are refused before any number is written.
  std::vector<ULONG> numbers(std::min<ULONG>(extra, 4096) + 1, 0);
  numbers[0] = head;
  if (r == RETURN_CACHE_CREATED && !ChainObject(ci.pvx(), p, extra, numbers.data() + 1)) {
    return {};  // ChainObject released the lock
  }
  Cache_2KUnlock(ci.pvx());
  return numbers;
}

TEST_F(CacheLookup, ChainedObjects) {
  const auto a = Chain(ci, 1, 3);
  ASSERT_EQ(a, (std::vector<ULONG>{kFirstPure, kFirstPure + 1, kFirstPure + 2, kFirstPure + 3}));
  ULONG rc = 0;
  EXPECT_EQ(Chain(ci, 1, 3, &rc)[0], kFirstPure);
  EXPECT_EQ(rc, RETURN_CACHE_MATCH);
  EXPECT_EQ(ci.Violations(), "");

  // Too large for maxbitmapsize (523264 = 255.5 chunks): refused, head freed.
  ci.platform().EnableCapture(true);
  EXPECT_TRUE(Chain(ci, 2, 255).empty());
  EXPECT_TRUE(ci.platform().Captured("Cache: ChainObject fails VerifyFit for 255 extra 2K slots"));
  EXPECT_EQ(ci.g().p_2KLock, nullptr);
  ULONG n = 0;
  CONTROL_2K* p = nullptr;
  EXPECT_EQ(Cache_FindChainObject(ci.pvx(), 2, Crc2(4, 1), FALSE, &n, &p), RETURN_CACHE_NOMATCH);
  // A count whose byte size wraps in 32 bits is refused as well.
  EXPECT_TRUE(Chain(ci, 3, 0x001FFFFF).empty());
  EXPECT_TRUE(Chain(ci, 3, 0xFFFFFFFF).empty());
  EXPECT_EQ(Chain(ci, 1, 3, &rc).size(), 4u);  // the first chain was not evicted
  EXPECT_EQ(rc, RETURN_CACHE_MATCH);

  // A second call on a chained head is refused without change.
  Cache_FindChainObject(ci.pvx(), 1, Crc2(4, 1), FALSE, &n, &p);
  ULONG more[2];
  ci.platform().EnableCapture(true);
  EXPECT_FALSE(ChainObject(ci.pvx(), p, 2, more));
  EXPECT_TRUE(ci.platform().Captured("Cache: ChainObject CALLER used invalid pcontrol_2k parm"));
  Cache_2KUnlock(ci.pvx());
}

TEST_F(CacheLookup, ChainsStayInOneSmallAreaAndEvictWhole) {
  for (ULONG k = 0; k < 249; ++k) ci.Number(k, Crc2(1, 1), _2K);  // pure chunks taken
  // A chain of 60 chunks: 44 of the 128-byte area, then it may not use the
  // 512-byte area, so it evicts the oldest pure chunks.
  const auto c = Chain(ci, 500, 59);
  ASSERT_EQ(c.size(), 60u);
  for (ULONG i = 0; i < 44; ++i) EXPECT_EQ(c[i], 1 + i);
  for (ULONG i = 44; i < 60; ++i) EXPECT_EQ(c[i], kFirstPure + (i - 44));
  EXPECT_EQ(ci.Violations(), "");
  // Make every other 2K object newer, then one new object evicts the whole chain.
  for (ULONG k = 16; k < 249; ++k) ci.Number(k, Crc2(1, 1), _2K);
  for (ULONG k = 0; k < 218; ++k) ci.Number(3000 + k, Crc2(1, 1), _2K);  // 512-byte area
  // The chain's chunks went back to the head of their free lists in chain
  // order, so its last pure link is handed out first.
  EXPECT_EQ(ci.Number(7000, Crc2(1, 1), _2K), kFirstPure + 15);
  ULONG n = 0;
  CONTROL_2K* p = nullptr;
  EXPECT_EQ(Cache_FindChainObject(ci.pvx(), 500, Crc2(4, 1), FALSE, &n, &p), RETURN_CACHE_NOMATCH);
  EXPECT_EQ(ci.Violations(), "");
}

// A 16 KB large cache with the default minimums is all small areas: two 2K
// chunks in the 128-byte area, five in the 512-byte area, none pure. A chain
// whose head lies in the 128-byte area may not reach into the 512-byte area,
// so a third chunk cannot be found: the chain fails and leaves nothing behind.
TEST(CacheChain, ChainThatCannotBeFilledLeavesNoTrace) {
  CacheInstance ci;
  ASSERT_TRUE(ci.Open(16384, 1024));
  ASSERT_EQ(ci.g().countcontrolarray[_128B], 32u);
  ASSERT_EQ(ci.g().maxbitmapsize, 7168u);  // three chunks fit
  ci.platform().EnableCapture(true);
  ULONG head = 0, links[2] = {};
  CONTROL_2K* p = nullptr;
  ASSERT_EQ(Cache_FindChainObject(ci.pvx(), 4, Crc2(1, 1), TRUE, &head, &p), RETURN_CACHE_CREATED);
  EXPECT_EQ(head, 1u);
  EXPECT_FALSE(ChainObject(ci.pvx(), p, 2, links));
  EXPECT_TRUE(
      ci.platform().Captured("Cache: ChainObject can't allocate enough 2K slots to fill request"));
  EXPECT_EQ(ci.g().p_2KLock, nullptr);
  EXPECT_EQ(Cache_FindChainObject(ci.pvx(), 4, Crc2(1, 1), FALSE, &head, &p), RETURN_CACHE_NOMATCH);
  EXPECT_EQ(ci.Violations(), "");
  EXPECT_TRUE(ci.platform().Assertions().empty());
  // Both chunks of the 128-byte area are free again, the link first.
  EXPECT_EQ(ci.Number(5, Crc2(1, 1), _2K), 2u);
  EXPECT_EQ(ci.Number(6, Crc2(1, 1), _2K), 1u);
}

// A chain deleted while locked stays listed until eviction reclaims it;
// reclaiming it must not fail.
TEST_F(CacheLookup, ChainDeletedWhileLockedIsReclaimed) {
  ULONG head = 0;
  CONTROL_2K* p = nullptr;
  ASSERT_EQ(Cache_FindChainObject(ci.pvx(), 9, Crc2(4, 1), TRUE, &head, &p), RETURN_CACHE_CREATED);
  ULONG links[2];
  ASSERT_TRUE(ChainObject(ci.pvx(), p, 2, links));
  EXPECT_EQ(CRC_DeleteObject(ci.pvx(), 9, Crc2(4, 1), _2K), RETURN_CACHE_LOCKED);
  EXPECT_EQ(ci.Violations(), "");
  Cache_2KUnlock(ci.pvx());
  ci.platform().ClearAssertions();
  for (ULONG k = 0; k < 2 * 511; ++k) {
    ASSERT_EQ(ci.Find(k, Crc2(1, 1), _2K), RETURN_CACHE_CREATED) << k;
  }
  EXPECT_TRUE(ci.platform().Assertions().empty());
}

CONTROL_2K* Entry(CacheInstance& ci, ULONG number) {
  return reinterpret_cast<CONTROL_2K*>(ci.g().pcontrolarray[_2K]) + (number - 1);
}

// A chain head records the small area its chain reaches into; eviction with
// a limit trusts it to pass over chains in the other area. The record must
// follow a head through chaining, eviction, deletion and rollback, and the
// checker must notice a wrong one.
TEST_F(CacheLookup, ChainHeadRecordsItsArea) {
  for (ULONG k = 0; k < 249; ++k) ci.Number(1000 + k, Crc2(1, 1), _2K);  // every pure chunk
  ASSERT_EQ(CRC_DeleteObject(ci.pvx(), 1000, Crc2(1, 1), _2K), RETURN_CACHE_OK);
  // A pure head whose links come from the 128-byte area.
  const auto a = Chain(ci, 1, 2);
  ASSERT_EQ(a, (std::vector<ULONG>{kFirstPure, 1, 2}));
  EXPECT_EQ(Entry(ci, kFirstPure)->chainarea, ULONG{_128B});
  Entry(ci, kFirstPure)->chainarea = _2K;
  EXPECT_NE(ci.Violations(), "");
  Entry(ci, kFirstPure)->chainarea = _128B;

  // Fill the rest (42 chunks of the 128-byte area, then the 512-byte area)
  // and make the chain the least recently used object.
  for (ULONG k = 0; k < 42 + 218; ++k) ci.Number(2000 + k, Crc2(1, 1), _2K);
  for (ULONG k = 1; k < 249; ++k) ASSERT_EQ(ci.Find(1000 + k, Crc2(1, 1), _2K, FALSE), RETURN_CACHE_MATCH);

  // A chain headed in the 512-byte area passes over the older chain and the
  // 128-byte objects and evicts the first 512-byte object.
  ASSERT_EQ(CRC_DeleteObject(ci.pvx(), 2042, Crc2(1, 1), _2K), RETURN_CACHE_OK);
  const auto b = Chain(ci, 2, 1);
  ASSERT_EQ(b, (std::vector<ULONG>{45, 46}));
  EXPECT_EQ(Entry(ci, 45)->chainarea, ULONG{_512B});
  EXPECT_EQ(ci.Find(2043, Crc2(1, 1), _2K, FALSE), RETURN_CACHE_NOMATCH);
  ULONG rc = 0;
  EXPECT_EQ(Chain(ci, 1, 2, &rc)[0], kFirstPure);  // still held; now the newest
  EXPECT_EQ(rc, RETURN_CACHE_MATCH);
  EXPECT_EQ(ci.Violations(), "");

  // Eviction without a limit takes chains whatever their area.
  EXPECT_EQ(ci.Number(3000, Crc2(1, 1), _2K), 3u);  // the oldest: 2000
  ASSERT_EQ(CRC_DeleteObject(ci.pvx(), 2, Crc2(4, 1), _2K), RETURN_CACHE_OK);
  for (ULONG k = 1; k < 249; ++k) ASSERT_EQ(ci.Find(1000 + k, Crc2(1, 1), _2K, FALSE), RETURN_CACHE_MATCH);
  EXPECT_EQ(ci.Violations(), "");

  // An aborted command's chain leaves no stale record behind: the chunks
  // freed by the deletion serve a new chain after the abort.
  VXCmdBegin(ci.pvx());
  const auto c = Chain(ci, 4, 1);
  ASSERT_EQ(c, (std::vector<ULONG>{46, 45}));
  EXPECT_EQ(Entry(ci, 46)->chainarea, ULONG{_512B});
  VXCmdAbort(ci.pvx());
  EXPECT_EQ(ci.Find(4, Crc2(4, 1), _2K, FALSE), RETURN_CACHE_NOMATCH);
  EXPECT_EQ(ci.Violations(), "");
  EXPECT_EQ(Chain(ci, 5, 1), (std::vector<ULONG>{45, 46}));
  EXPECT_EQ(Entry(ci, 45)->chainarea, ULONG{_512B});
  EXPECT_EQ(Chain(ci, 1, 2, &rc)[0], kFirstPure);
  EXPECT_EQ(rc, RETURN_CACHE_MATCH);
}

TEST_F(CacheLookup, ResetEmptiesEverything) {
  ci.Number(1, Crc2(1, 1), _2K);
  ci.Number(1, Crc2(1, 1), _128B);
  ci.Number(1, Crc2(1, 1), _TINY);
  ci.Find(2, Crc2(1, 1), _2K, TRUE, CACHE_LOCK_2K);
  VXRunResets(ci.pvx());
  EXPECT_EQ(ci.g().p_2KLock, nullptr);
  EXPECT_EQ(ci.g().pcurrent_split_128B, nullptr);
  for (ULONG t : {ULONG{_2K}, ULONG{_128B}, ULONG{_TINY}}) {
    EXPECT_EQ(ci.Find(1, Crc2(1, 1), t, FALSE), RETURN_CACHE_NOMATCH);
  }
  EXPECT_EQ(ci.Number(5, Crc2(1, 1), _2K), kFirstPure);
  EXPECT_EQ(ci.Number(5, Crc2(1, 1), _TINY), 255u);
}

TEST_F(CacheLookup, AddressOperations) {
  CACHE& g = ci.g();
  CONTROL_SUBCHUNK* sub = nullptr;
  ULONG type = 0;
  ASSERT_TRUE(Cache_2KToSubchunk(ci.pvx(), g.pstartoverlap_2K[_128B] + 2, 5, &sub, &type));
  EXPECT_EQ(type, ULONG{_128B});
  ULONG number = 0;
  Cache_ObjectToClientObject(ci.pvx(), sub, _128B, &number);
  EXPECT_EQ(number, 16u + 2 * 16 + 5);
  CONTROL_2K* back = nullptr;
  ULONG bit = 0;
  ASSERT_TRUE(Cache_SubchunkTo2K(ci.pvx(), sub, &back, &type, &bit));
  EXPECT_EQ(back, g.pstartoverlap_2K[_128B] + 2);
  EXPECT_EQ(bit, 1u << 5);
  ASSERT_TRUE(Cache_2KToSubchunk(ci.pvx(), g.pstartoverlap_2K[_512B] + 1, 3, &sub, &type));
  EXPECT_EQ(type, ULONG{_512B});
  // A pure chunk has no subchunks and leaves the type alone.
  type = 0;
  EXPECT_FALSE(Cache_2KToSubchunk(ci.pvx(), g.pstartoverlap_2K[_2K], 0, &sub, &type));
  EXPECT_EQ(type, 0u);
  // Addresses outside, or inside but misaligned, are not entries.
  EXPECT_FALSE(Cache_ValidateObjectAddress(ci.pvx(), g.pendcontrolarray[_2K], _2K));
  EXPECT_FALSE(Cache_ValidateObjectAddress(ci.pvx(), g.pcontrolarray[_2K] + 8, _2K));
  EXPECT_FALSE(Cache_SubchunkTo2K(ci.pvx(), reinterpret_cast<CONTROL_SUBCHUNK*>(g.pcontrolarray[_2K]),
                                  &back, &type, &bit));
}

}  // namespace
