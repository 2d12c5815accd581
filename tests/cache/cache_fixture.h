// A driver instance that holds only the cache subsystem, for the cache tests.
#pragma once

#include <gtest/gtest.h>
#include <platform/platform.h>
#include <vxcache/cache.h>
#include <vxcache/check.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace cachetest {

// Tests bring the cache up in two stages: Open stores the tuning values and runs the one-time
// setup, then Connect sets the client's cache sizes, allocates for them and runs the resets. Find
// and Number look objects up in the result, and Violations checks the model at any point between.
// Close undoes both stages in reverse order.
constexpr char kKey[] = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Tavrel\\Wds\\wdqva\\vexl16";

// Key with the given cache type in bits 29-31.
constexpr ULONG Crc2(ULONG ctype, ULONG attrs) { return (ctype << 29) | (attrs & 0x0FFFFFFF); }

class CacheInstance {
 public:
  using Tuning = std::map<std::string, DWORD>;

  CacheInstance() : cache_(std::make_unique<CACHESTATE>()) {
    vx_ = std::make_unique<VXINSTANCE>();
    EXPECT_TRUE(VXInitInstance(vx_.get(), &platform_));
    vx_->pCache = cache_.get();
    vx_->pVexlaneCache = &hostStats_;
    vx_->vColorCaps = Color_Cap_256;
    platform_.TraceToNothing();
    EXPECT_TRUE(CacheAttach(vx_.get()));
  }
  ~CacheInstance() {
    Close();
    VXTermInstance(vx_.get());
  }
  CacheInstance(const CacheInstance&) = delete;
  CacheInstance& operator=(const CacheInstance&) = delete;

  // InitOnce with the tuning values, then the per-connection layout.
  bool Open(ULONG large, USHORT tiny, const Tuning& tuning = {}) {
    // Written before InitOnce so the values are in place when it runs; Close does not remove them.
    for (const auto& [name, value] : tuning) platform_.SetDword(kKey, name, value);
    if (!InitOnce(vx_.get())) return false;
    // Set before Connect, so Close still cleans up if AllocateDynamic fails.
    opened_ = true;
    return Connect(large, tiny);
  }
  bool Connect(ULONG large, USHORT tiny) {
    vx_->VexlaneCaps.LargeCache = large;
    vx_->VexlaneCaps.TinyCache = tiny;
    if (!AllocateDynamic(vx_.get())) return false;
    VXRunResets(vx_.get());
    return true;
  }
  void Close() {
    // Lets a test close early: the destructor's second call then does nothing, as it does when
    // InitOnce failed.
    if (!opened_) return;
    DeallocateDynamic(vx_.get());
    DestroyOnce(vx_.get());
    opened_ = false;
  }

  // Every violation of the model's invariants, joined.
  std::string Violations() {
    // Stays empty when the model is consistent.
    std::string all;
    for (const auto& v : CacheCheckModel(vx_.get())) all += v + "\n";
    return all;
  }

  VXINSTANCE* pvx() { return vx_.get(); }
  CACHE& g() { return cache_->gcache; }
  CACHESTATE& state() { return *cache_; }
  vx::Platform& platform() { return platform_; }
  VEXLANECACHESTATS& hostStats() { return hostStats_; }

  ULONG Find(ULONG crc1, ULONG crc2, ULONG t, BOOL alloc = TRUE, ULONG lock = CACHE_LOCK_NONE,
             ULONG* number = nullptr) {
    // If the lookup stores no number, the caller sees 0xFFFFFFFF, not a stale value.
    ULONG n = 0xFFFFFFFF;
    const ULONG rc = Cache_FindObject(vx_.get(), crc1, crc2, t, alloc, lock, &n);
    if (number) *number = n;
    return rc;
  }
  // The object number of a created or matched object (fails the test otherwise).
  ULONG Number(ULONG crc1, ULONG crc2, ULONG t) {
    ULONG n = 0;
    const ULONG rc = Find(crc1, crc2, t, TRUE, CACHE_LOCK_NONE, &n);
    // Not fatal: the test goes on with whatever number Find gave.
    EXPECT_TRUE(rc == RETURN_CACHE_CREATED || rc == RETURN_CACHE_MATCH) << "rc=" << rc;
    return n;
  }

 private:
  vx::Platform platform_;
  // Declared before vx_, so it outlives the instance that points to it.
  std::unique_ptr<CACHESTATE> cache_;
  std::unique_ptr<VXINSTANCE> vx_;
  VEXLANECACHESTATS hostStats_{};
  bool opened_ = false;
};

}  // namespace cachetest
