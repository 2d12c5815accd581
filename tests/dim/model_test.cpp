// The persistent cache model on its own: lookups, creation and eviction
// with delete records, the client's messages, shadows, resets, the command
// journal, and a random sequence checked by the invariant checker.
#include <gtest/gtest.h>
#include <platform/platform.h>
#include <vxcache/cache.h>
#include <vxcache/dims.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// crc2 of an 8-bpp bitmap of w x h pixels.
ULONG Crc2(ULONG w, ULONG h, ULONG bpp = 2) { return 0x20000000u | ((h - 1) << 18) | ((w - 1) << 6) | bpp; }

// A bitmap's number of 2K chunks (8 control bytes, 2048-byte chunks).
ULONG Chunks(ULONG w, ULONG h) {
  const ULONG ddb = (w + 3) & ~3u;
  const ULONG first = (2048 - 8) / ddb;
  if (h <= first) return 1;
  return 1 + (h - first + 2048 / ddb - 1) / (2048 / ddb);
}

class Dim : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_.TraceToNothing();
    platform_.EnableCapture(true);
    ASSERT_TRUE(VXInitInstance(&vx_, &platform_));
    vx_.pCache = cache_.get();
    Negotiate(1 << 20, 0, 2048);
  }
  void TearDown() override {
    std::string why;
    EXPECT_TRUE(Cache_CheckDim(&vx_, &why)) << why;
    DestroyDimOnce(&vx_);
    EXPECT_EQ(vx_.DbgAlloc.OutstandingAllocations, 0);
    VXTermInstance(&vx_);
  }

  // What negotiation leaves for a granted cache, then InitDimOnce.
  void Negotiate(ULONG size, ULONG overhead, ULONG minBitmap) {
    vx_.VexlaneCaps.flGraphicsCaps = VXGCAPS_DIM_CACHE;
    vx_.Dim = VXDIMRESULTS{TRUE, TRUE, minBitmap, size, overhead, 0};
    ASSERT_TRUE(InitDimOnce(&vx_));
  }

  // An 8-bpp w x h bitmap with this crc1; the delete records written.
  ULONG Find(ULONG crc1, ULONG w, ULONG h, std::vector<BYTE>* deletes = nullptr) {
    BYTE buf[DIM_MAX_EVICTIONS * DIM_DELETE_RECORD_SIZE + 16] = {};
    PBYTE p = buf;
    ULONG n = 0;
    const ULONG rc = Cache_FindDimObject(&vx_, crc1, Crc2(w, h), 2, w - 1, h - 1, Chunks(w, h), &p, &n);
    EXPECT_EQ(p, buf + n);
    if (deletes) deletes->assign(buf, buf + n);
    return rc;
  }
  void Add(ULONG crc1, ULONG crc2, ULONG bytes, BYTE flags = 0) {
    const DIMENTRY e{crc1, crc2, bytes, flags, 0};
    Cache_ClientAddDim(&vx_, &e);
  }
  std::string Check() {
    std::string why;
    return Cache_CheckDim(&vx_, &why) ? std::string() : why;
  }

  vx::Platform platform_;
  std::unique_ptr<CACHESTATE> cache_ = std::make_unique<CACHESTATE>();
  VXINSTANCE vx_{};
};

// The model's basic answers, as a sequence of steps on one store of 1 MB
// (overhead 0, minimum 2048 bytes).
TEST_F(Dim, LookupsCreateMatchAndSkip) {
  struct Step {
    const char* what;
    ULONG crc1, w, h;
    ULONG rc;
    ULONG objects;
    uint64_t used;
  };
  const Step steps[] = {
      {"100 x 100 is created with 5 chunks", 7, 100, 100, RETURN_CACHE_DIM_CREATED, 1, 10240},
      {"the same again is held", 7, 100, 100, RETURN_CACHE_DIM_MATCH, 1, 10240},
      {"40 x 40 is too small", 8, 40, 40, RETURN_CACHE_NONE, 1, 10240},
      {"another picture of that size", 9, 100, 100, RETURN_CACHE_DIM_CREATED, 2, 20480},
      {"the first still held", 7, 100, 100, RETURN_CACHE_DIM_MATCH, 2, 20480},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(Find(s.crc1, s.w, s.h), s.rc);
    EXPECT_EQ(Cache_DimObjectCount(&vx_), s.objects);
    EXPECT_EQ(Cache_DimBytesUsed(&vx_), s.used);
    EXPECT_EQ(Check(), "");
  }
  // A bitmap whose stored size exceeds the whole store is never taken.
  Negotiate(8000, 0, 2048);
  EXPECT_EQ(Find(7, 100, 100), RETURN_CACHE_NONE);
  EXPECT_EQ(Cache_DimObjectCount(&vx_), 0u);
}

// Every reason for not using the cache, each from a fresh model holding one
// created bitmap.
TEST_F(Dim, ConditionsThatKeepTheCacheOut) {
  struct Case {
    const char* what;
    void (*apply)(VXINSTANCE*);
    bool messagesToo;  // the client's messages are ignored as well
  };
  const Case cases[] = {
      {"switched off by the client", [](VXINSTANCE* p) { p->Dim.fDimEnabled = FALSE; }, true},
      {"a shadow attached", [](VXINSTANCE* p) { ShadowDimIn(p); }, false},
      {"the mode lost the bit", [](VXINSTANCE* p) { DimModeLost(p); }, true},
      {"switched on again after the mode lost it",
       [](VXINSTANCE* p) {
         DimModeLost(p);
         EXPECT_EQ(DimSwitch(p, TRUE), 0u);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Negotiate(1 << 20, 0, 2048);
    ASSERT_EQ(Find(7, 100, 100), RETURN_CACHE_DIM_CREATED);
    c.apply(&vx_);
    EXPECT_EQ(Find(7, 100, 100), RETURN_CACHE_NONE);
    EXPECT_EQ(Find(9, 100, 100), RETURN_CACHE_NONE);
    if (c.messagesToo) {
      Add(11, Crc2(100, 100), 10240);
      EXPECT_EQ(Cache_ClientRemoveDim(&vx_, 7, Crc2(100, 100), FALSE), 0u);
      EXPECT_LE(Cache_DimObjectCount(&vx_), 1u);
    }
    EXPECT_EQ(Check(), "");
  }
  // A shadow that leaves gives the cache back.
  Negotiate(1 << 20, 0, 2048);
  ShadowDimIn(&vx_);
  EXPECT_EQ(Find(7, 100, 100), RETURN_CACHE_NONE);
  ShadowDimOut(&vx_);
  EXPECT_EQ(Find(7, 100, 100), RETURN_CACHE_DIM_CREATED);
}

// The client's messages: add (twice keeps one, read-only stays off the LRU
// list and is never evicted), error reports and removals.
TEST_F(Dim, ClientMessages) {
  Add(7, Crc2(100, 100), 10240);
  Add(7, Crc2(100, 100), 10240);
  EXPECT_EQ(Cache_DimObjectCount(&vx_), 1u);
  EXPECT_TRUE(platform_.Captured("already exists, skip adding"));
  EXPECT_EQ(Find(7, 100, 100), RETURN_CACHE_DIM_MATCH);

  // An error report: never referred to again, still counted.
  EXPECT_EQ(Cache_ClientRemoveDim(&vx_, 7, Crc2(100, 100), TRUE), 1u);
  EXPECT_EQ(Find(7, 100, 100), RETURN_CACHE_NONE);
  EXPECT_EQ(Cache_DimBytesUsed(&vx_), 10240u);
  EXPECT_EQ(Cache_ClientRemoveDim(&vx_, 7, Crc2(100, 100), FALSE), 1u);
  EXPECT_EQ(Cache_DimObjectCount(&vx_), 0u);
  EXPECT_EQ(Cache_ClientRemoveDim(&vx_, 7, Crc2(100, 100), FALSE), 0u);
  EXPECT_TRUE(platform_.Captured("DimCache: dim not found"));

  // Absurd sizes are refused.
  Add(20, Crc2(100, 100), 0);
  Add(21, Crc2(100, 100), 0xFFFFFFF0u);
  EXPECT_EQ(Cache_DimObjectCount(&vx_), 0u);

  // A full store of read-only bitmaps: nothing can be evicted.
  Negotiate(30720, 0, 2048);
  for (ULONG i = 0; i < 3; ++i) Add(100 + i, Crc2(100, 100), 10240, 1);
  std::vector<BYTE> del;
  EXPECT_EQ(Find(7, 100, 100, &del), RETURN_CACHE_NONE);
  EXPECT_TRUE(del.empty());
  EXPECT_EQ(Find(100, 100, 100), RETURN_CACHE_DIM_MATCH);
  EXPECT_EQ(Cache_DimObjectCount(&vx_), 3u);
}

// The client's reports are bounded by the negotiated store: no more
// entries than it holds at the smallest entry (minimum bitmap plus
// overhead), whatever their sizes say, and signatures sharing a crc1 (one
// bucket of a table keyed by crc1 alone) are found and removed alike.
TEST_F(Dim, ClientReportsAreBoundedByTheStore) {
  struct Case {
    ULONG size, overhead, minBitmap, limit;
  } cases[] = {{1 << 20, 0, 2048, 512}, {1 << 20, 2048, 4096, 170}, {10000, 0, 1000, 4}};
  for (const Case& c : cases) {
    Negotiate(c.size, c.overhead, c.minBitmap);
    platform_.ClearCapture();
    for (ULONG i = 0; i < c.limit + 100; ++i) Add(317 * i, Crc2(100, 100) + (i % 7 << 6), 1);
    EXPECT_EQ(Cache_DimObjectCount(&vx_), c.limit) << c.size;
    EXPECT_TRUE(platform_.Captured("refusing the rest")) << c.size;
    EXPECT_EQ(Check(), "");
    // Lookups and removals still work on a full model; a removal makes room.
    EXPECT_TRUE(Cache_DimHolds(&vx_, 317 * (c.limit - 1), Crc2(100, 100) + ((c.limit - 1) % 7 << 6), nullptr));
    EXPECT_EQ(Cache_ClientRemoveDim(&vx_, 0, Crc2(100, 100), FALSE), 1u);
    Add(1, Crc2(100, 100), 1);
    EXPECT_TRUE(Cache_DimHolds(&vx_, 1, Crc2(100, 100), nullptr));
  }
  // A large model (the table grows) keeps its invariants.
  Negotiate(0xFFFFFFFFu, 0, 2048);
  for (ULONG i = 0; i < 20000; ++i) Add(i * 317, Crc2(100, 100), 10240, i % 2);
  EXPECT_EQ(Cache_DimObjectCount(&vx_), 20000u);
  EXPECT_EQ(Check(), "");
}

// A store shrunk by a resize: each lookup of a small bitmap trims at most 32
// objects with their delete records, until it fits.
TEST_F(Dim, ResizeTrimsInBoundedSteps) {
  for (ULONG i = 0; i < 100; ++i) ASSERT_EQ(Find(1000 + i, 100, 100), RETURN_CACHE_DIM_CREATED);
  Cache_ClientResizeDim(&vx_, 20000);
  const ULONG expected[] = {68, 36, 4, 1, 1};
  for (ULONG want : expected) {
    std::vector<BYTE> del;
    EXPECT_EQ(Find(5, 40, 40, &del), RETURN_CACHE_NONE);
    EXPECT_EQ(Cache_DimObjectCount(&vx_), want);
    const ULONG records = static_cast<ULONG>(del.size() / DIM_DELETE_RECORD_SIZE);
    ASSERT_EQ(del.size() % DIM_DELETE_RECORD_SIZE, 0u);
    EXPECT_LE(records, DIM_MAX_EVICTIONS);
    // Least recently used first: the oldest creations go first.
    if (records > 0) {
      EXPECT_EQ(del[0], 0xE0);
      const ULONG crc1 = del[5] | (del[6] << 8) | (del[7] << 16) | (del[8] << 24);
      const ULONG crc2 = del[1] | (del[2] << 8) | (del[3] << 16) | (del[4] << 24);
      EXPECT_EQ(crc2, Crc2(100, 100));
      EXPECT_EQ(crc1, 1000 + (100 - want - records));
    }
  }
  EXPECT_LE(Cache_DimBytesUsed(&vx_), 20000u);
}

// Sizes from the client are summed in 64 bits: an overhead or a store size
// near the 32-bit limit neither wraps nor admits a bitmap that cannot fit.
TEST_F(Dim, SizesDoNotWrap) {
  const ULONG overhead = 0x7FFFF000u;
  const uint64_t D = 5 * 2048ull + overhead;
  Negotiate(0xFFFFFFFFu, overhead, 2048);
  EXPECT_EQ(Find(7, 100, 100), RETURN_CACHE_DIM_CREATED);
  // Two of them do not fit (in 32 bits the sum would wrap and seem to).
  std::vector<BYTE> del;
  EXPECT_EQ(Find(8, 100, 100, &del), RETURN_CACHE_DIM_CREATED);
  EXPECT_EQ(del.size(), DIM_DELETE_RECORD_SIZE);
  EXPECT_EQ(Cache_DimBytesUsed(&vx_), D);
  ULONG flags = 0;
  EXPECT_FALSE(Cache_DimHolds(&vx_, 7, Crc2(100, 100), &flags));
}

// ResetDim and InitDimOnce empty the model whatever the flags say, so a
// disabled-then-enabled cache keeps nothing of a client that left, and
// DestroyDimOnce leaks nothing (checked in TearDown).
TEST_F(Dim, ResetEmptiesWhileDisabled) {
  for (ULONG i = 0; i < 5; ++i) Find(100 + i, 100, 100);
  vx_.Dim.fDimEnabled = FALSE;
  ResetDim(&vx_);
  EXPECT_EQ(Cache_DimObjectCount(&vx_), 0u);
  EXPECT_EQ(Cache_DimBytesUsed(&vx_), 0u);
  vx_.Dim.fDimEnabled = TRUE;
  EXPECT_EQ(Find(100, 100, 100), RETURN_CACHE_DIM_CREATED);
  Negotiate(1 << 20, 0, 2048);
  EXPECT_EQ(Cache_DimObjectCount(&vx_), 0u);
  for (ULONG i = 0; i < 5; ++i) Find(200 + i, 100, 100);
  vx_.Dim.fDimEnabled = FALSE;  // destroyed while disabled
}

// A command that fails after its lookup: its creation is undone and what it
// evicted comes back, since its bytes never reached the client.
TEST_F(Dim, FailedCommandIsUndone) {
  Negotiate(4 * 10240, 0, 2048);
  for (ULONG i = 0; i < 4; ++i) Find(100 + i, 100, 100);
  DimCmdBegin(&vx_);
  std::vector<BYTE> del;
  EXPECT_EQ(Find(7, 100, 100, &del), RETURN_CACHE_DIM_CREATED);
  EXPECT_EQ(del.size(), DIM_DELETE_RECORD_SIZE);
  DimCmdAbort(&vx_);
  EXPECT_EQ(Check(), "");
  ULONG flags = 0;
  EXPECT_FALSE(Cache_DimHolds(&vx_, 7, Crc2(100, 100), &flags));
  EXPECT_TRUE(Cache_DimHolds(&vx_, 100, Crc2(100, 100), &flags));
  EXPECT_EQ(Cache_DimObjectCount(&vx_), 4u);
  // The one that came back is still the least recently used.
  DimCmdBegin(&vx_);
  EXPECT_EQ(Find(7, 100, 100, &del), RETURN_CACHE_DIM_CREATED);
  EXPECT_EQ(del[5], 100);
  DimCmdCommit(&vx_);
  EXPECT_FALSE(Cache_DimHolds(&vx_, 100, Crc2(100, 100), &flags));
  EXPECT_TRUE(Cache_DimHolds(&vx_, 7, Crc2(100, 100), &flags));
}

// A random mix of every operation; the invariants hold after each one.
TEST_F(Dim, RandomSequenceKeepsTheInvariants) {
  std::mt19937 rng(18);
  auto pick = [&](ULONG n) { return static_cast<ULONG>(rng() % n); };
  Negotiate(200000, 512, 2048);
  for (int step = 0; step < 3000; ++step) {
    const ULONG crc1 = pick(60);
    const ULONG w = 40 + pick(3) * 60, h = 40 + pick(3) * 60;
    switch (pick(12)) {
      case 0: case 1: case 2: case 3:
        Find(crc1, w, h);
        break;
      case 4:
        Add(crc1, Crc2(w, h), 1 + pick(30000), static_cast<BYTE>(pick(4)));
        break;
      case 5:
        Cache_ClientRemoveDim(&vx_, crc1, Crc2(w, h), pick(2));
        break;
      case 6:
        Cache_ClientResizeDim(&vx_, pick(300000));
        break;
      case 7:
        if (pick(2)) ShadowDimIn(&vx_); else ShadowDimOut(&vx_);
        break;
      case 8:
        DimCmdBegin(&vx_);
        Find(crc1, w, h);
        if (pick(2)) DimCmdAbort(&vx_); else DimCmdCommit(&vx_);
        break;
      case 9:
        vx_.Dim.fDimEnabled = pick(4) != 0;
        break;
      case 10:
        if (pick(20) == 0) ResetDim(&vx_);
        break;
      default:
        if (pick(40) == 0) Negotiate(100000 + pick(200000), pick(1024), 2048 + pick(4096));
        break;
    }
    const std::string why = Check();
    ASSERT_EQ(why, "") << "after step " << step;
  }
}

}  // namespace
