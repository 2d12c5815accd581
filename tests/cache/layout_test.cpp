// Layout of the cache model: tuning values, the three cases of the small
// area split, the caps, the overlap ranges and the life cycle's failures.
#include "cache_fixture.h"

#include <vxcache/identity.h>

#include <optional>
#include <random>

using namespace cachetest;

namespace {

// Sizes are in bytes: size128 and size512 are the two small areas and maxbitmapsize is a byte
// limit. count2K and pure count 2K chunks, and pure is the part of count2K that neither small area
// overlaps.
struct Layout {
  ULONG size128, size512, count2K, pure, maxbitmapsize;
};

// One row of the table test. A tuning value left out of the map keeps its default, so an empty map
// means defaults throughout.
struct LayoutCase {
  const char* name;
  ULONG large;
  CacheInstance::Tuning tuning;
  Layout want;
};

// The 2K control array covers the whole 2K area with the 128-byte area first, the 512-byte area
// next and the pure chunks last. The typed pointer difference of the last range is therefore a
// count of entries, not bytes.
ULONG PureChunks(CACHE& g) {
  return static_cast<ULONG>(g.pendoverlap_2K[_2K] - g.pstartoverlap_2K[_2K]);
}

// The "defaults 1MB" row by hand: S = 1048576 - 2048 = 1046528, or 511 chunks. The two small areas
// take 90112 + 446464 = 536576 bytes, or 262 chunks, which leaves 511 - 262 = 249 pure ones.
TEST(CacheLayout, MatchesTheFormulaInEveryCase) {
  const LayoutCase cases[] = {
      // The worked example.
      {"defaults 1MB", 1u << 20, {}, {90112, 446464, 511, 249, 523264}},
      // Maximums below the target: the maximums are used.
      {"defaults 8MB", 8u << 20, {}, {131072, 1572864, 4095, 3263, 4193280}},
      {"above 8MB is 8MB", 20u << 20, {}, {131072, 1572864, 4095, 3263, 4193280}},
      // The 2K area cannot hold the minimums: all of it becomes small areas.
      {"minimums above S", 1u << 20, {{"MinCount128B", 2048}, {"MinCount512B", 2048}},
       {208896, 837632, 511, 0, 523264}},
      {"64K", 65536, {}, {20480, 43008, 31, 0, 31744}},
      {"one 2K chunk", 4096, {}, {0, 2048, 1, 0, 1024}},
      // Every byte beyond the minimums goes to the small areas.
      {"subset 100", 1u << 20,
       {{"PercentCacheSubset", 100}, {"MaxCount128B", 4080}, {"MaxCount512B", 8000}},
       {159744, 886784, 511, 0, 523264}},
      {"subset 250 is 100", 1u << 20,
       {{"PercentCacheSubset", 250}, {"MaxCount128B", 4080}, {"MaxCount512B", 8000}},
       {159744, 886784, 511, 0, 523264}},
      // 1 rounds up to 16, 31 down to 16.
      {"counts rounded", 1u << 20,
       {{"MinCount128B", 1}, {"MaxCount128B", 31}, {"PercentCacheSubset", 100}},
       {2048, 1044480, 511, 0, 523264}},
      {"maxbitmap 250 is 100", 1u << 20, {{"PercentMaxBitmapSize", 250}},
       {90112, 446464, 511, 249, 1046528}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    CacheInstance ci;
    ASSERT_TRUE(ci.Open(c.large, 8192, c.tuning));
    CACHE& g = ci.g();
    EXPECT_EQ(g.sizeofchunk[_128B], c.want.size128);
    EXPECT_EQ(g.sizeofchunk[_512B], c.want.size512);
    EXPECT_EQ(g.countcontrolarray[_128B], c.want.size128 / 128);
    EXPECT_EQ(g.countcontrolarray[_512B], c.want.size512 / 512);
    EXPECT_EQ(g.countcontrolarray[_2K], c.want.count2K);
    EXPECT_EQ(PureChunks(g), c.want.pure);
    EXPECT_EQ(g.maxbitmapsize, c.want.maxbitmapsize);
    // Eight 256-byte chunks fill the first 2048 bytes at every size in the table. That is why S is
    // the large cache less 2048, and why the 2048 returns in the offset below.
    EXPECT_EQ(g.countcontrolarray[_256B], 8u);
    EXPECT_EQ(g.startoffsetofchunk[_512B], 2048 + c.want.size128);
    EXPECT_EQ(ci.Violations(), "");
  }
}

TEST(CacheLayout, WorkedExampleNumbers) {
  CacheInstance ci;
  ASSERT_TRUE(ci.Open(1u << 20, 8192));
  // A number is the chunk's offset in the large cache divided by its own size. The 128-byte area
  // starts at 2048, so its first number is 2048 / 128 = 16; the 512-byte area starts at 92160,
  // which gives 180.
  EXPECT_EQ(ci.Number(1, Crc2(2, 1), _128B), 16u);
  EXPECT_EQ(ci.Number(1, Crc2(1, 1), _512B), (2048u + 90112u) / 512u);
  EXPECT_EQ(ci.Number(1, Crc2(1, 1), _256B), 7u);
  // The first pure 2K chunk: after 44 chunks of the 128-byte area and 218 of
  // the 512-byte area, which hold the two subchunks above.
  EXPECT_EQ(ci.Number(2, Crc2(1, 1), _2K), 1u + 44u + 218u);
}

TEST(CacheLayout, SmallLargeCaches) {
  {
    SCOPED_TRACE("2048 bytes: only the pointer-shape chunks");
    CacheInstance ci;
    ASSERT_TRUE(ci.Open(2048, 8192));
    for (ULONG t : {ULONG{_2K}, ULONG{_512B}, ULONG{_128B}}) {
      EXPECT_EQ(ci.Find(1, Crc2(1, 1), t), RETURN_CACHE_OFF);
    }
    ULONG number = 0;
    EXPECT_EQ(ci.Find(1, Crc2(1, 1), _256B, TRUE, CACHE_LOCK_NONE, &number), RETURN_CACHE_CREATED);
    EXPECT_EQ(number, 7u);
    EXPECT_EQ(ci.g().maxbitmapsize, 0u);
    EXPECT_EQ(ci.Violations(), "");
  }
  {
    SCOPED_TRACE("2047 bytes: no large cache");
    CacheInstance ci;
    // The tiny cache is 0 as well, so the loop can expect every chunk type to be off.
    ASSERT_TRUE(ci.Open(2047, 0));
    for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) {
      EXPECT_EQ(ci.Find(1, Crc2(1, 1), t), RETURN_CACHE_OFF);
      EXPECT_EQ(ci.g().pcontrolarray[t], nullptr);
    }
    EXPECT_EQ(ci.Violations(), "");
  }
}

TEST(CacheLayout, TinyCacheSizes) {
  CacheInstance ci;
  // Capture goes on before Open, because the trace checked below would be written while the cache
  // is being set up.
  ci.platform().EnableCapture(true);
  ASSERT_TRUE(ci.Open(0, 65535));
  // The size is capped at 32768, and 32768 / 32 = 1024 chunks.
  EXPECT_EQ(ci.g().tinycachesize, 32768u);
  EXPECT_EQ(ci.g().countcontrolarray[_TINY], 1024u);
  EXPECT_FALSE(ci.platform().Captured("tiny cache too small"));
  // The last tiny chunk is handed out first and numbers stay below 1024.
  EXPECT_EQ(ci.Number(1, Crc2(3, 1), _TINY), 1023u);

  DeallocateDynamic(ci.pvx());
  ASSERT_TRUE(ci.Connect(0, 4127));  // low 5 bits cleared, below the minimum: warned only
  EXPECT_EQ(ci.g().tinycachesize, 4096u);
  EXPECT_EQ(ci.g().countcontrolarray[_TINY], 128u);
  EXPECT_TRUE(ci.platform().Captured("Cache: AllocateDynamic tiny cache too small but init anyway"));
}

TEST(CacheLayout, TuningValuesAndTraces) {
  {
    CacheInstance ci;
    ci.platform().EnableCapture(true);
    ASSERT_TRUE(ci.Open(1u << 20, 8192));
    EXPECT_TRUE(ci.platform().Captured("Cache: InitOnce, vexl16 registry key does not exist"));
    EXPECT_EQ(ci.state().QVAVexlaneFlags, 0xFFFFFFFFu);
  }
  {
    CacheInstance ci;
    ci.platform().EnableCapture(true);
    ASSERT_TRUE(ci.Open(1u << 20, 8192,
                        {{"MinCount512B", 5}, {"MaxCount512B", 7}, {"QVAVexlaneFlags", 0},
                         {"FoxProSlowDialogPaintingFix", 1}, {"MinTinyCacheSize", 77}}));
    // Counts are rounded to multiples of four, the number of 512-byte subchunks in a 2K chunk.
    // Minimums go up (5 to 8) and maximums go down (7 to 4), so the minimum may end above the
    // maximum.
    EXPECT_EQ(ci.g().min_count_512B, 8u);
    EXPECT_EQ(ci.g().max_count_512B, 4u);
    EXPECT_EQ(ci.g().mintinycachesize, 77u);
    EXPECT_EQ(ci.state().QVAVexlaneFlags, 0u);
    EXPECT_EQ(ci.state().FoxProSlowDialogPaintingFix, 1u);
    EXPECT_EQ(ci.g().min_count_128B, 512u);  // absent: default
    EXPECT_TRUE(ci.platform().Captured("Cache: InitOnce, vexl16 registry name value 0 not found"));
    EXPECT_FALSE(ci.platform().Captured("registry name value 1 not found"));
  }
}

// Steps 5 to 7 in 32-bit arithmetic, or nothing when a step overflows.
std::optional<std::pair<ULONG, ULONG>> Reference32(ULONG S, ULONG min128, ULONG min512,
                                                   ULONG max128, ULONG max512, ULONG pct) {
  // a and b are the minimum sizes in bytes and minb is their sum. Each step that can wrap goes
  // through an overflow builtin, so a wrapped value is reported as no result and not compared as a
  // real one.
  ULONG a, b, minb, size128, size512;
  if (__builtin_mul_overflow(min128, 128u, &a) || __builtin_mul_overflow(min512, 512u, &b) ||
      __builtin_add_overflow(a, b, &minb)) {
    return std::nullopt;
  }
  if (S <= minb) {
    ULONG num;
    const ULONG den = min512 / 2 + min128 / 8;
    // With rounded counts the divisor is 0 only when both minimums are 0. Then minb is 0 too, so
    // this is reached only for S = 0.
    if (den == 0) return std::make_pair(0u, 0u);
    if (__builtin_mul_overflow(S, min128 / 8, &num)) return std::nullopt;
    // Rounding down to whole 2K chunks favours the 512-byte area, which takes the rest. For a 64K
    // cache with minimums 512 and 256: 63488 * 64 / 192 = 21162, rounded to 20480, which leaves
    // 43008.
    size128 = (num / den) & ~2047u;
    size512 = S - size128;
  } else {
    // Not checked for overflow: with pct at most 100 and S at most 8386560, the product stays
    // below 838656001.
    const ULONG target = minb + (S - minb) * pct / 100;
    ULONG c, d, maxb;
    if (__builtin_mul_overflow(max128, 128u, &c) || __builtin_mul_overflow(max512, 512u, &d) ||
        __builtin_add_overflow(c, d, &maxb)) {
      return std::nullopt;
    }
    // The maximums win whenever they fit under the target, even if they are smaller than the
    // minimums.
    if (maxb <= target) {
      size128 = c;
      size512 = d;
    } else {
      const ULONG extra = target - minb;
      ULONG num;
      if (__builtin_mul_overflow(extra, max128 / 8, &num)) return std::nullopt;
      // The divisor cannot be 0 here: with both maximums 0, maxb is 0 and the branch above is
      // taken. The quotient is at most extra, so the subtraction below does not wrap, and the two
      // sizes add up to target.
      const ULONG e128 = (num / (max512 / 2 + max128 / 8)) & ~2047u;
      size128 = a + e128;
      size512 = b + extra - e128;
    }
  }
  // The caps keep subchunk numbers below 4096: (2048 + 522240) / 128 = 4096 and (2048 + 2095104) /
  // 512 = 4096. The second cap depends on the first, so size128 must be cut before size512.
  if (size128 > 522240) size128 = 522240;
  if (size512 > 2095104 - size128) size512 = 2095104 - size128;
  return std::make_pair(size128, size512);
}

// Registry values are not checked: every value that the 32-bit arithmetic
// handles keeps its result, and the ones that overflow still give a layout
// whose small areas fit inside the 2K area.
TEST(CacheLayout, ExtremeTuningValuesKeepResultsOrFit) {
  // The fixed seed makes the sequence the same in each run, so a failing i can be reproduced.
  std::mt19937 rng(7);
  auto pick = [&]() -> DWORD {
    // The ranges widen from tiny counts to full 32-bit values, so that some products fit and
    // others wrap.
    switch (rng() % 4) {
      case 0: return rng() % 64;
      case 1: return rng() % 8192;
      case 2: return rng() % 0x100000;
      default: return static_cast<DWORD>(rng());
    }
  };
  const ULONG larges[] = {4096, 65536, 1u << 20, 3u << 20, 8u << 20};
  int exact = 0, overflowed = 0;
  for (int i = 0; i < 300; ++i) {
    const ULONG large = larges[i % 5];
    CacheInstance::Tuning tuning = {{"MinCount128B", pick()},      {"MinCount512B", pick()},
                                    {"MaxCount128B", pick()},      {"MaxCount512B", pick()},
                                    {"PercentCacheSubset", pick()}, {"PercentMaxBitmapSize", pick()}};
    if (i % 7 == 0) tuning["MinCount128B"] = 0xFFFFFFFF;  // rounds up past 2^32
    CacheInstance ci;
    ASSERT_TRUE(ci.Open(large, 1024, tuning));
    CACHE& g = ci.g();
    SCOPED_TRACE(::testing::Message() << "large=" << large << " min128=" << g.min_count_128B
                                      << " min512=" << g.min_count_512B << " max128="
                                      << g.max_count_128B << " max512=" << g.max_count_512B
                                      << " pct=" << g.percent_cache_subset);
    const ULONG S = large - 2048;
    // The reference gets the counts as the cache stored them, after rounding, and not the raw
    // tuning values.
    const auto ref = Reference32(S, g.min_count_128B, g.min_count_512B, g.max_count_128B,
                                 g.max_count_512B, g.percent_cache_subset);
    if (ref && ref->first + ref->second <= S) {
      ++exact;
      EXPECT_EQ(g.sizeofchunk[_128B], ref->first);
      EXPECT_EQ(g.sizeofchunk[_512B], ref->second);
    } else {
      ++overflowed;
    }
    EXPECT_LE(g.sizeofchunk[_128B] + g.sizeofchunk[_512B], S);
    // An assertion, so that the lookups below do not run on a layout already found to be
    // inconsistent.
    ASSERT_EQ(ci.Violations(), "");
    // Every chunk type still works at its limits.
    for (ULONG t : {ULONG{_2K}, ULONG{_512B}, ULONG{_128B}}) {
      // Forty objects of a type exceed the smallest caches, so eviction runs too; a 4096-byte
      // cache has a single 2K chunk. Results are ignored because a type may have no chunks at all.
      for (ULONG k = 0; k < 40; ++k) ci.Find(k, Crc2(1, t), t);
    }
    ASSERT_EQ(ci.Violations(), "");
  }
  // Without these two bounds the test could pass with one of the branches hardly ever taken.
  EXPECT_GT(exact, 50);
  EXPECT_GT(overflowed, 50);
}

// A product that wraps in 32 bits used to make the small areas larger than
// the 2K area, so the overlap ranges ran past the control array.
TEST(CacheLayout, WrappingMinimumIsCapped) {
  CacheInstance ci;
  ASSERT_TRUE(ci.Open(1u << 20, 1024, {{"MinCount128B", 0x02000000}}));  // x128 = 2^32
  CACHE& g = ci.g();
  // Without wrapping, the minimums exceed S, so the area is 1046528 * 4194304 / 4194432 = 1046496,
  // rounded to 1044480, and the 512-byte area gets the remaining 2048. The cap then cuts the first
  // to 522240; the bytes it frees become pure chunks and do not go to the 512-byte area.
  EXPECT_EQ(g.sizeofchunk[_128B], 522240u);
  EXPECT_EQ(g.sizeofchunk[_512B], 2048u);
  EXPECT_EQ(g.pendoverlap_2K[_512B], g.pstartoverlap_2K[_2K]);
  EXPECT_LE(reinterpret_cast<PBYTE>(g.pendoverlap_2K[_512B]), g.pendcontrolarray[_2K]);
  EXPECT_EQ(ci.Violations(), "");
}

TEST(CacheLifeCycle, AllocationFailuresLeaveNothing) {
  for (unsigned n = 1; n <= 5; ++n) {
    SCOPED_TRACE(::testing::Message() << "InitOnce allocation " << n);
    CacheInstance ci;
    // Taken before the call, so blocks the fixture already holds do not count. When allocation n
    // fails, the n - 1 blocks before it must have been released.
    const size_t before = ci.platform().OutstandingHeapBlocks();
    ci.platform().FailNth(vx::Fault::Heap, n);
    EXPECT_FALSE(InitOnce(ci.pvx()));
    ci.platform().FailNth(vx::Fault::Heap, 0);
    EXPECT_EQ(ci.platform().OutstandingHeapBlocks(), before);
  }
  for (unsigned n = 1; n <= 6; ++n) {
    SCOPED_TRACE(::testing::Message() << "AllocateDynamic allocation " << n);
    CacheInstance ci;
    ASSERT_TRUE(InitOnce(ci.pvx()));
    // The baseline includes what InitOnce allocated: a failed AllocateDynamic gives back only its
    // own blocks, and DestroyOnce still has the rest to release.
    const size_t before = ci.platform().OutstandingHeapBlocks();
    ci.pvx()->VexlaneCaps.LargeCache = 1u << 20;
    ci.pvx()->VexlaneCaps.TinyCache = 8192;
    ci.platform().EnableCapture(true);
    ci.platform().FailNth(vx::Fault::Heap, n);
    EXPECT_FALSE(AllocateDynamic(ci.pvx()));
    ci.platform().FailNth(vx::Fault::Heap, 0);
    EXPECT_EQ(ci.platform().OutstandingHeapBlocks(), before);
    // After the failure the cache must still answer lookups, as one that is turned off.
    EXPECT_EQ(ci.Find(1, Crc2(1, 1), _2K), RETURN_CACHE_OFF);
    EXPECT_EQ(ci.Violations(), "");
    DestroyOnce(ci.pvx());
  }
}

// Every enabled surface starts with an empty surface look-aside table.
TEST(CacheLifeCycle, InitOnceEmptiesTheLookAsideTable) {
  CacheInstance ci;
  SURFIDSTATE sid{};
  ci.pvx()->pSurfId = &sid;
  SurfTlb_Init(ci.pvx());
  // A stale entry is planted after the table's own initialisation, so only Open can be what clears
  // it.
  sid.Tlb[3].hsurf = reinterpret_cast<HSURF>(0x40);
  sid.Tlb[3].crc2 = 0x20000001;
  ASSERT_TRUE(ci.Open(1u << 20, 8192));
  for (const SURFTLB& e : sid.Tlb) {
    EXPECT_EQ(e.hsurf, nullptr);
    EXPECT_EQ(e.crc2, 0u);
  }
  // sid is declared after ci and so is destroyed first. The cache is closed and the pointer
  // cleared while sid still exists.
  ci.Close();
  ci.pvx()->pSurfId = nullptr;
}

TEST(CacheLifeCycle, DeallocateTurnsEveryTypeOff) {
  CacheInstance ci;
  ASSERT_TRUE(ci.Open(1u << 20, 8192));
  ci.Number(1, Crc2(1, 1), _2K);
  ci.Number(1, Crc2(1, 1), _128B);
  DeallocateDynamic(ci.pvx());
  EXPECT_EQ(ci.g().largecachesize, 0u);
  EXPECT_EQ(ci.g().tinycachesize, 0u);
  for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) {
    // With allocation allowed, a type that is off answers OFF. With FALSE the answer is a plain
    // NOMATCH, even for key 1, which was in the cache before the deallocation.
    EXPECT_EQ(ci.Find(9, Crc2(1, 1), t), RETURN_CACHE_OFF);
    EXPECT_EQ(ci.Find(1, Crc2(1, 1), t, FALSE), RETURN_CACHE_NOMATCH);
  }
  EXPECT_EQ(ci.Violations(), "");
}

}  // namespace
