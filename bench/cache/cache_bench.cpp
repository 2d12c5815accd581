// Cache model: lookups, evicting creations and chained objects.
// Each benchmark reports the allocations made while it ran (heap blocks from
// the platform and operator new), which must stay 0.
#include "../../tests/cache/cache_fixture.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>

namespace {
// operator new is process-wide, so its counter is too.
std::atomic<long> g_news{0};
}  // namespace

// The replacements pair malloc with free; the compiler cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpragmas"
#pragma GCC diagnostic ignored "-Wunknown-warning-option"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using cachetest::Crc2;

// The cache model's test rig with a 1 MB large cache.
struct Model {
  Model() { ci.Open(1u << 20, 8192); }
  VXINSTANCE* pvx() { return ci.pvx(); }
  cachetest::CacheInstance ci;
};

// Allocations during the timed loop.
class AllocCounter {
 public:
  explicit AllocCounter(Model& m)
      : m_(m), heap_(m.ci.platform().CallCount(vx::Fault::Heap)), news_(g_news.load()) {}
  void Report(benchmark::State& state) {
    state.counters["allocs"] = static_cast<double>(m_.ci.platform().CallCount(vx::Fault::Heap) - heap_ +
                                                   (g_news.load() - news_));
  }

 private:
  Model& m_;
  unsigned heap_;
  long news_;
};

void BM_FindObject_Hit(benchmark::State& state) {
  Model m;
  ULONG n = 0;
  for (ULONG k = 0; k < 400; ++k) Cache_FindObject(m.pvx(), k * 7919, Crc2(1, k), _2K, TRUE, 3, &n);
  AllocCounter allocs(m);
  ULONG k = 0;
  for (auto _ : state) {
    const ULONG rc = Cache_FindObject(m.pvx(), k * 7919, Crc2(1, k), _2K, TRUE, 3, &n);
    benchmark::DoNotOptimize(rc);
    k = (k + 1) % 400;
  }
  allocs.Report(state);
}
BENCHMARK(BM_FindObject_Hit);

// A full 1 MB cache: every creation evicts the least recently used object.
void BM_FindObject_MissCreate_Evict(benchmark::State& state) {
  Model m;
  ULONG n = 0, k = 0;
  for (; k < 2000; ++k) Cache_FindObject(m.pvx(), k, Crc2(1, k), _2K, TRUE, 3, &n);
  AllocCounter allocs(m);
  for (auto _ : state) {
    const ULONG rc = Cache_FindObject(m.pvx(), k, Crc2(1, k), _2K, TRUE, 3, &n);
    benchmark::DoNotOptimize(rc);
    ++k;
  }
  allocs.Report(state);
}
BENCHMARK(BM_FindObject_MissCreate_Evict);

// A 100 x 100 bitmap at 8 bpp: 10000 bytes, a head and four more 2K chunks.
void BM_ChainObject_100x100x8(benchmark::State& state) {
  Model m;
  ULONG n = 0, k = 0, links[4];
  CONTROL_2K* p = nullptr;
  for (; k < 200; ++k) {
    Cache_FindChainObject(m.pvx(), k, Crc2(1, k), TRUE, &n, &p);
    const BOOL chained = ChainObject(m.pvx(), p, 4, links);
    Cache_2KUnlock(m.pvx());
    if (!chained) {
      state.SkipWithError("the warm-up could not chain its bitmaps");
      return;
    }
  }
  AllocCounter allocs(m);
  for (auto _ : state) {
    Cache_FindChainObject(m.pvx(), k, Crc2(1, k), TRUE, &n, &p);
    benchmark::DoNotOptimize(ChainObject(m.pvx(), p, 4, links));
    Cache_2KUnlock(m.pvx());
    ++k;
  }
  allocs.Report(state);
}
BENCHMARK(BM_ChainObject_100x100x8);

}  // namespace

BENCHMARK_MAIN();
