// Life cycle and layout of the client cache model, and the address
// operations that map 2K chunks to their subchunks and back.
#include "cachep.h"

#include <vxcache/identity.h>
#include <vxcache/dims.h>

#include <cstring>
#include <iterator>

namespace {

// Models the client's bitmap caches as arrays of control entries, one array per chunk type, linked
// into hash, use-order and free lists. InitOnce prepares what outlives a layout: tuning values,
// lock and hash buckets. AllocateDynamic then turns the cache sizes in VexlaneCaps into areas and
// arrays, and CacheEmptyModel puts the entries on their starting lists. ResetDynamic empties the
// model but keeps its layout, while DeallocateDynamic and DestroyOnce take the two stages down.
// The small areas lie over the front of the 2K area, so the address operations translate between a
// 2K entry and the subchunks sharing its bytes.
void SetDefaults(CACHESTATE* pc) {
  CACHE& g = pc->gcache;
  g.min_count_128B = 512;
  g.min_count_512B = 256;
  g.max_count_128B = 1024;
  g.max_count_512B = 3072;
  g.percent_cache_subset = 40;
  g.percent_maxbitmapsize = 50;
  g.mintinycachesize = 8192;
  pc->FoxProSlowDialogPaintingFix = 0;
  pc->MSOffice97AssistantFix = 0;
  pc->QVAVexlaneFlags = 0xFFFFFFFF;
}

// Expects SetDefaults to have run: a missing key or value leaves the default in place, and neither
// is an error for the caller.
void ReadTuningValues(VXINSTANCE* pvx) {
  CACHESTATE* pc = CS(pvx);
  CACHE& g = pc->gcache;
  struct Value {
    const char* name;
    ULONG* field;
  };
  const Value values[9] = {
      {"MinCount128B", &g.min_count_128B},
      {"MinCount512B", &g.min_count_512B},
      {"MaxCount128B", &g.max_count_128B},
      {"MaxCount512B", &g.max_count_512B},
      {"PercentCacheSubset", &g.percent_cache_subset},
      {"PercentMaxBitmapSize", &g.percent_maxbitmapsize},
      {"MinTinyCacheSize", &g.mintinycachesize},
      {"FoxProSlowDialogPaintingFix", &pc->FoxProSlowDialogPaintingFix},
      {"MSOffice97AssistantFix", &pc->MSOffice97AssistantFix},
  };
  pc->QVAVexlaneFlags = VXReadVexlaneFlags(pvx);

  HKEY hkey = nullptr;
  LSTATUS rc = RegOpenKeyExA(pvx->pPlatform, HKEY_LOCAL_MACHINE, VX_SETTINGS_KEY, 0, KEY_READ, &hkey);
  if (rc != ERROR_SUCCESS) {
    VXTrace(pvx, TT_CACHE, "Cache: InitOnce, vexl16 registry key does not exist, retcode=%d\n",
            rc);
  } else {
    for (ULONG i = 0; i < std::size(values); ++i) {
      DWORD type = 0;
      DWORD data = 0;
      DWORD cb = sizeof(data);
      rc = RegQueryValueExA(pvx->pPlatform, hkey, values[i].name, nullptr, &type,
                            reinterpret_cast<LPBYTE>(&data), &cb);
      // A query can succeed with another type or a shorter value. Replacing rc sends such a value
      // down the same path as a missing one, before data is stored.
      if (rc == ERROR_SUCCESS && (type != REG_DWORD || cb != sizeof(data))) {
        rc = ERROR_MORE_DATA;  // not a 4-byte number: keep the default
      }
      if (rc != ERROR_SUCCESS) {
        VXTrace(pvx, TT_CACHE,
                "Cache: InitOnce, vexl16 registry name value %u not found, retcode=%d\n", i, rc);
        continue;
      }
      *values[i].field = data;
    }
    RegCloseKey(pvx->pPlatform, hkey);
  }

  VXTrace(pvx, TT_CACHE, "Cache: InitOnce, QVAVexlaneFlags=%08x\n", pc->QVAVexlaneFlags);
  // Sixteen 128-byte or four 512-byte subchunks fill a 2K chunk, so the counts are brought to
  // whole chunks, minimums upwards and maximums downwards: a 128-byte minimum of 100 becomes 112,
  // a maximum of 1000 becomes 992. This runs whether or not the key exists.
  g.min_count_128B = (g.min_count_128B + 15) & ~ULONG{15};
  g.min_count_512B = (g.min_count_512B + 3) & ~ULONG{3};
  g.max_count_128B &= ~ULONG{15};
  g.max_count_512B &= ~ULONG{3};
  // Above 100 percent, the small areas' target in ComputeSmallAreas could exceed the 2K area.
  if (g.percent_cache_subset > 100) g.percent_cache_subset = 100;
  if (g.percent_maxbitmapsize > 100) g.percent_maxbitmapsize = 100;
}

void FreeHashArrays(VXINSTANCE* pvx) {
  CACHE& g = GC(pvx);
  for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) {
    // The null test lets InitOnce call this after only some of the arrays were allocated.
    if (g.listh_crc[t]) VXFreeMem(pvx, g.listh_crc[t]);
    g.listh_crc[t] = nullptr;
  }
}

// Lists and hash buckets may link into these arrays, so a caller with a model in use must empty
// them first, as DeallocateDynamic does. The end and overlap pointers go too, so no range outlives
// its array.
void FreeControlArrays(VXINSTANCE* pvx) {
  CACHE& g = GC(pvx);
  for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) {
    if (g.pcontrolarray[t]) VXFreeMem(pvx, g.pcontrolarray[t]);
    g.pcontrolarray[t] = nullptr;
    g.pendcontrolarray[t] = nullptr;
    g.pstartoverlap_2K[t] = nullptr;
    g.pendoverlap_2K[t] = nullptr;
  }
}

}  // namespace

// Sizes of the 128-byte and 512-byte areas, which overlap the start of the
// 2K area of S bytes: the tuning minimums share S in their proportion while
// S holds no more than they need; beyond that, percent_cache_subset of the
// rest goes to them too, up to the tuning maximums. The products are formed
// in 64 bits, so large tuning values cannot wrap into areas larger than S.
static void ComputeSmallAreas(const CACHE& g, ULONG S, ULONG* psize128, ULONG* psize512) {
  using U = unsigned long long;
  const U min128 = g.min_count_128B, min512 = g.min_count_512B;
  const U max128 = g.max_count_128B, max512 = g.max_count_512B;
  const U minb = min128 * 128 + min512 * 512;
  U size128 = 0, size512 = 0;
  if (S <= minb) {
    // The divisor is the sum of both minimums in KB, so S is shared in proportion to them. With
    // the defaults the weights are 64 and 128: S = 98304 gives 98304 * 64 / 192 = 32768 bytes for
    // the 128-byte area and 65536 for the other. den is 0 only if both minimums are 0, and then S
    // is 0 as well.
    const U den = min512 / 2 + min128 / 8;
    size128 = den ? ((U{S} * (min128 / 8) / den) & ~U{2047}) : 0;
    size512 = S - size128;
  } else {
    // Beyond the minimums, the small areas get percent_cache_subset of what is left. With the
    // defaults and S = 1048576, minb is 196608 and the target 196608 + 340787 = 537395.
    const U target = minb + (U{S} - minb) * g.percent_cache_subset / 100;
    const U maxb = max128 * 128 + max512 * 512;
    // Both maximums fit below the target, so the areas stop there and the rest stays with plain 2K
    // chunks.
    if (maxb <= target) {
      size128 = max128 * 128;
      size512 = max512 * 512;
    } else {
      const U extra = target - minb;
      const U den = max512 / 2 + max128 / 8;  // not 0: maxb > target >= 0
      // The extra is shared by the maximums' weights, and the 128-byte part is cut to whole 2K
      // chunks so that the 512-byte area begins on a chunk boundary. Continuing the example,
      // 340787 * 128 / 1664 = 26214 is cut to 24576, giving 90112 and 447283 bytes, which together
      // are the target.
      const U e128 = (extra * (max128 / 8) / den) & ~U{2047};
      size128 = min128 * 128 + e128;
      size512 = min512 * 512 + extra - e128;
    }
  }
  // The 128-byte area is limited first; the 512-byte area then gets at most what remains of the
  // common limit.
  if (size128 > CACHE_MAX_SIZE128) size128 = CACHE_MAX_SIZE128;
  if (size512 > CACHE_MAX_SMALLAREAS - size128) size512 = CACHE_MAX_SMALLAREAS - size128;
  // Exact arithmetic keeps both areas inside S; this only guards the claim.
  if (size128 > S) size128 = U{S} & ~U{2047};
  if (size512 > S - size128) size512 = S - size128;
  *psize128 = static_cast<ULONG>(size128);
  *psize512 = static_cast<ULONG>(size512);
}

BOOL CacheAttach(VXINSTANCE* pvx) {
  // Static, because the address is handed to the registration and has to stay valid after this
  // function returns.
  static constexpr VXCMDHOOK kHook = {CacheCmdBegin, CacheCmdCommit, CacheCmdAbort};
  if (!pvx || !pvx->pCache) return FALSE;
  static constexpr VXCMDHOOK kDimHook = {DimCmdBegin, DimCmdCommit, DimCmdAbort};
  if (!VXRegisterReset(pvx, ResetDynamic)) return FALSE;
  return VXRegisterCmdHook(pvx, &kHook) && VXRegisterCmdHook(pvx, &kDimHook);
}

BOOL InitOnce(VXINSTANCE* pvx) {
  CACHESTATE* pc = CS(pvx);
  if (!pc) return FALSE;
  // A repeated call changes nothing, so tuning values are read again only after DestroyOnce.
  if (pc->fInitOnce) return TRUE;
  CACHE& g = pc->gcache;

  SetDefaults(pc);
  // An or of 0 and a mask of all ones leave a value as it is. ResetDynamic restores the same pair.
  pc->crc2_or = 0;
  pc->crc2_mask = 0xFFFFFFFF;
  pc->crc2_last = 0;

  // Every lookup relies on the lock, so a model without one is refused.
  if (RtlInitializeCriticalSection(pvx->pPlatform, &pc->CacheLock) != STATUS_SUCCESS) {
    VXTrace(pvx, TT_ERROR | TT_CACHE, "Cache: InitOnce failure creating the cache lock\n");
    return FALSE;
  }
  pc->fCacheLock = TRUE;

  ReadTuningValues(pvx);

  for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) {
    g.count_listh_crc[t] = CacheBuckets[t];
    g.listh_crc[t] = static_cast<CACHELINK*>(
        VXAllocMem(pvx, VX_ALLOC_ZEROINIT, sizeof(CACHELINK) * CacheBuckets[t], VX_TAG));
    // Undoes everything so far: the buckets already allocated and the lock. fInitOnce is still
    // FALSE, so a later call starts from the beginning.
    if (!g.listh_crc[t]) {
      FreeHashArrays(pvx);
      VXTrace(pvx, TT_ERROR | TT_CACHE,
              "Cache: InitOnce failure on LocalAlloc for listh_crc of chunktype %u\n", t);
      RtlDeleteCriticalSection(&pc->CacheLock);
      pc->fCacheLock = FALSE;
      return FALSE;
    }
    for (ULONG b = 0; b < CacheBuckets[t]; ++b) CLInit(&g.listh_crc[t][b]);
  }

  pc->Stats5 = {};
  pc->LocalStats = {};
  if (pvx->pVexlaneCache) *pvx->pVexlaneCache = {};
  // Without a shared statistics block the counters go to a local one, so pstats is not null after
  // this.
  g.pstats = pvx->pVexlaneCache ? pvx->pVexlaneCache : &pc->LocalStats;

  // The lists of an empty model, so that any operation before the first
  // AllocateDynamic finds every chunk type off.
  for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) {
    CLInit(&g.listh_lru[t]);
    CLInit(&g.listh_free[t]);
  }
  CacheResetHandles(pvx);
  // A new device surface starts with an empty surface look-aside table.
  if (pvx->pSurfId) SurfTlb_Init(pvx);
  // Set last, so that DestroyOnce ignores an initialisation that failed halfway.
  pc->fInitOnce = TRUE;
  return TRUE;
}

// Undoes InitOnce only. Control arrays and journal belong to the layout and are freed by
// DeallocateDynamic.
void DestroyOnce(VXINSTANCE* pvx) {
  CACHESTATE* pc = CS(pvx);
  if (!pc || !pc->fInitOnce) return;
  FreeHashArrays(pvx);
  DestroyDimOnce(pvx);
  if (pc->fCacheLock) RtlDeleteCriticalSection(&pc->CacheLock);
  pc->fCacheLock = FALSE;
  pc->fInitOnce = FALSE;
}

BOOL AllocateDynamic(VXINSTANCE* pvx) {
  CACHESTATE* pc = CS(pvx);
  if (!pc) return FALSE;
  CACHE& g = pc->gcache;
  if (g.pcontrolarray[_2K] || g.pcontrolarray[_TINY] || g.pcontrolarray[_256B]) {
    DeallocateDynamic(pvx);  // a layout is in place: rebuild it
  }

  // The sizes the mode granted, in whole chunks and within the model's bounds.
  g.largecachesize = pvx->VexlaneCaps.LargeCache & ~ULONG{2047};
  if (g.largecachesize > CACHE_MAX_LARGE) g.largecachesize = CACHE_MAX_LARGE;
  g.tinycachesize = pvx->VexlaneCaps.TinyCache & ~ULONG{31};
  for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) {
    g.sizeofchunk[t] = 0;
    g.countcontrolarray[t] = 0;
    g.startoffsetofchunk[t] = 0;
  }
  g.maxbitmapsize = 0;

  ULONG size128 = 0, size512 = 0;
  if (g.largecachesize != 0) {
    // The first 2K of the large cache: the eight pointer-shape chunks.
    g.sizeofchunk[_256B] = 2048;
    g.countcontrolarray[_256B] = 8;
    g.startoffsetofchunk[_256B] = 0;
    // The rest of the large cache: the 2K area.
    const ULONG S = g.largecachesize - 2048;
    g.sizeofchunk[_2K] = S;
    g.countcontrolarray[_2K] = S / 2048;
    g.startoffsetofchunk[_2K] = 2048;
    // The 128-byte and 512-byte areas, one after the other at the start of
    // the 2K area.
    ComputeSmallAreas(g, S, &size128, &size512);
    g.sizeofchunk[_128B] = size128;
    g.countcontrolarray[_128B] = size128 / 128;
    g.startoffsetofchunk[_128B] = 2048;
    g.sizeofchunk[_512B] = size512;
    g.countcontrolarray[_512B] = size512 / 512;
    g.startoffsetofchunk[_512B] = 2048 + size128;
    // The largest bitmap the cache takes: a share of the 2K area.
    g.maxbitmapsize = g.percent_maxbitmapsize * S / 100;
  }

  // The tiny cache, in 32-byte chunks.
  if (g.tinycachesize < g.mintinycachesize) {
    VXTrace(pvx, TT_CACHE, "Cache: AllocateDynamic tiny cache too small but init anyway\n");
  }
  if (g.tinycachesize > CACHE_MAX_TINY) g.tinycachesize = CACHE_MAX_TINY;
  g.sizeofchunk[_TINY] = g.tinycachesize;
  g.countcontrolarray[_TINY] = g.tinycachesize / 32;
  g.startoffsetofchunk[_TINY] = 0;

  // Out of memory: no layout, every chunk type off.
  auto fail = [&] {
    FreeControlArrays(pvx);
    for (ULONG u = 0; u < CACHE_CHUNKTYPES; ++u) {
      g.sizeofchunk[u] = 0;
      g.countcontrolarray[u] = 0;
    }
    g.largecachesize = g.tinycachesize = g.maxbitmapsize = 0;
    return FALSE;
  };
  // One control entry per chunk of each type.
  FreeControlArrays(pvx);
  for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) {
    if (g.countcontrolarray[t] == 0) continue;
    const SIZE_T cb = static_cast<SIZE_T>(g.countcontrolarray[t]) * CacheEntrySize[t];
    g.pcontrolarray[t] = static_cast<PBYTE>(VXAllocMem(pvx, VX_ALLOC_ZEROINIT, cb, VX_TAG));
    if (!g.pcontrolarray[t]) {
      VXTrace(pvx, TT_ERROR | TT_CACHE,
              "Cache: AllocateDynamic failure, controlarray LocalAlloc failure for chunktype %u\n",
              t);
      return fail();
    }
    g.pendcontrolarray[t] = g.pcontrolarray[t] + cb;
  }
  if (!CacheJournalAlloc(pvx)) {
    VXTrace(pvx, TT_ERROR | TT_CACHE,
            "Cache: AllocateDynamic failure, journal LocalAlloc failure\n");
    return fail();
  }

  // The ranges of 2K entries whose chunks the 128-byte area, the 512-byte
  // area and neither of them overlap.
  if (g.pcontrolarray[_2K]) {
    CONTROL_2K* base = Entry2K(g, 0);
    const ULONG n128 = g.countcontrolarray[_128B] / 16;
    const ULONG n512 = (g.countcontrolarray[_512B] & ~ULONG{3}) / 4;
    g.pstartoverlap_2K[_128B] = base;
    g.pendoverlap_2K[_128B] = base + n128;
    g.pstartoverlap_2K[_512B] = base + n128;
    g.pendoverlap_2K[_512B] = base + n128 + n512;
    g.pstartoverlap_2K[_2K] = base + n128 + n512;
    g.pendoverlap_2K[_2K] = base + g.countcontrolarray[_2K];
  }

  // The layout, for the trace.
  VXTrace(pvx, TT_CACHE,
          "Cache: AllocateDynamic largecachesize=%u tinycachesize=%u maxbitmapsize=%u\n",
          g.largecachesize, g.tinycachesize, g.maxbitmapsize);
  VXTrace(pvx, TT_CACHE,
          "Cache: AllocateDynamic min128=%u min512=%u max128=%u max512=%u subset=%u%% "
          "maxbitmap=%u%% mintiny=%u\n",
          g.min_count_128B, g.min_count_512B, g.max_count_128B, g.max_count_512B,
          g.percent_cache_subset, g.percent_maxbitmapsize, g.mintinycachesize);
  for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) {
    VXTrace(pvx, TT_CACHE,
            "Cache: AllocateDynamic chunktype %u array=%p count=%u end=%p offset=%u size=%u\n", t,
            static_cast<void*>(g.pcontrolarray[t]), g.countcontrolarray[t],
            static_cast<void*>(g.pendcontrolarray[t]), g.startoffsetofchunk[t],
            g.sizeofchunk[t]);
  }

  CacheEmptyModel(pvx);
  return TRUE;
}

void DeallocateDynamic(VXINSTANCE* pvx) {
  CACHESTATE* pc = CS(pvx);
  if (!pc) return;
  CACHE& g = pc->gcache;
  // Held to the end, so a thread that takes the cache lock sees the old layout or none, not one
  // half removed.
  CacheLockGuard lock(pvx);
  for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) {
    g.sizeofchunk[t] = 0;
    g.countcontrolarray[t] = 0;
  }
  // Hash buckets may still link entries of the arrays freed below.
  if (pc->fInitOnce) {
    for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) {
      for (ULONG b = 0; b < g.count_listh_crc[t]; ++b) CLInit(&g.listh_crc[t][b]);
    }
  }
  for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) {
    CLInit(&g.listh_lru[t]);
    CLInit(&g.listh_free[t]);
  }
  // These point at entries in the arrays about to be freed, and Cache_IsLocked would go on
  // comparing against them.
  g.p_2KLock = g.p_PtrLock1 = g.p_PtrLock2 = nullptr;
  g.pcurrent_split_512B = g.pcurrent_split_128B = nullptr;
  FreeControlArrays(pvx);
  CacheJournalFree(pvx);
  g.largecachesize = 0;
  g.tinycachesize = 0;
  g.maxbitmapsize = 0;
}

// Reuses the arrays in place and allocates nothing. It takes no lock itself; ResetDynamic holds
// the cache lock around it.
void CacheEmptyModel(VXINSTANCE* pvx) {
  CACHE& g = GC(pvx);
  for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) {
    CLInit(&g.listh_lru[t]);
    CLInit(&g.listh_free[t]);
    // There are no buckets before InitOnce has run, so a null array is skipped.
    if (g.listh_crc[t]) {
      for (ULONG b = 0; b < g.count_listh_crc[t]; ++b) CLInit(&g.listh_crc[t][b]);
    }
  }
  g.p_2KLock = g.p_PtrLock1 = g.p_PtrLock2 = nullptr;
  g.pcurrent_split_512B = g.pcurrent_split_128B = nullptr;

  // Tiny and 256-byte entries: inserted at the head in index order, so the
  // highest index is handed out first.
  for (ULONG t : {ULONG{_256B}, ULONG{_TINY}}) {
    for (ULONG i = 0; i < g.countcontrolarray[t]; ++i) {
      auto* e = static_cast<CONTROL_SMALLOBJ*>(EntryAt(g, t, i));
      e->hdr.crc1 = 0;
      e->hdr.crc2 = 0;
      CLInit(&e->lru);
      CLInsertHead(&g.listh_free[t], &e->hdr.link);
    }
  }
  // Subchunks: free, on no list.
  for (ULONG t : {ULONG{_512B}, ULONG{_128B}}) {
    for (ULONG i = 0; i < g.countcontrolarray[t]; ++i) {
      auto* e = static_cast<CONTROL_SUBCHUNK*>(EntryAt(g, t, i));
      e->hdr.crc1 = 0;
      e->hdr.crc2 = 0;
      CLInit(&e->hdr.link);
    }
  }
  // 2K entries: appended in index order, so the lowest offset goes first.
  for (ULONG i = 0; i < g.countcontrolarray[_2K]; ++i) {
    CONTROL_2K* e = Entry2K(g, i);
    e->hdr.crc1 = 0;
    e->hdr.crc2 = 0;
    e->typehelp = 0;
    // chainarea starts as _2K for each entry, whatever its area; the free list below goes by
    // AreaOf instead. In the layout example, entries 0 to 43 go to the 128-byte list, 44 to 261 to
    // the 512-byte list and the others to the 2K list.
    e->chainarea = _2K;
    CLInit(&e->lru_2K);
    CLInit(&e->lru_small);
    CLInsertTail(&g.listh_free[AreaOf(g, e)], &e->hdr.link);
  }
  CacheJournalClear(pvx);
}

void ResetDynamic(VXINSTANCE* pvx) {
  CACHESTATE* pc = CS(pvx);
  if (!pc) return;
  CacheLockGuard lock(pvx);
  // Chosen again on each reset, as the shared statistics block may have appeared or gone since
  // InitOnce.
  pc->gcache.pstats = pvx->pVexlaneCache ? pvx->pVexlaneCache : &pc->LocalStats;
  pc->crc2_or = 0;
  pc->crc2_mask = 0xFFFFFFFF;
  CacheEmptyModel(pvx);
  CacheResetHandles(pvx);
}

// ---------------------------------------------------------------------------
// Address operations.

BOOL Cache_ValidateObjectAddress(VXINSTANCE* pvx, const void* entry, ULONG chunk_type) {
  // Tested first, since the type indexes the arrays below.
  if (chunk_type >= CACHE_CHUNKTYPES) return FALSE;
  const CACHE& g = GC(pvx);
  const BYTE* p = static_cast<const BYTE*>(entry);
  // The end pointer is one past the last entry and so is refused. A null entry fails the lower
  // bound.
  if (!g.pcontrolarray[chunk_type] || p < g.pcontrolarray[chunk_type] ||
      p >= g.pendcontrolarray[chunk_type]) {
    return FALSE;
  }
  // An address inside the array must also be the start of an entry, not a field within one.
  return (p - g.pcontrolarray[chunk_type]) % CacheEntrySize[chunk_type] == 0;
}

BOOL Cache_2KToSubchunk(VXINSTANCE* pvx, CONTROL_2K* pcontrol_2k, ULONG subchunk,
                        CONTROL_SUBCHUNK** ppentry, ULONG* psmallchunktype) {
  const CACHE& g = GC(pvx);
  if (!Cache_ValidateObjectAddress(pvx, pcontrol_2k, _2K)) {
    VXASSERT(pvx, !"Cache_2KToSubchunk: not a 2K entry");
    return FALSE;
  }
  const ULONG area = AreaOf(g, pcontrol_2k);
  // A plain 2K chunk has no subchunks. That is an ordinary answer, unlike the bad address above,
  // so nothing is asserted.
  if (area == _2K) return FALSE;
  VXASSERT(pvx, subchunk < SubchunksOf(area));
  if (subchunk >= SubchunksOf(area)) return FALSE;
  // The position counts from the start of the area, not of the array. Entry 46 in a 512-byte area
  // starting at entry 44 has position 2, so its subchunk 3 is element 2 * 4 + 3 = 11 of the
  // 512-byte array.
  const auto pos = static_cast<ULONG>(pcontrol_2k - g.pstartoverlap_2K[area]);
  *ppentry = static_cast<CONTROL_SUBCHUNK*>(EntryAt(g, area, pos * SubchunksOf(area) + subchunk));
  *psmallchunktype = area;
  return TRUE;
}

BOOL Cache_SubchunkTo2K(VXINSTANCE* pvx, CONTROL_SUBCHUNK* pentry, CONTROL_2K** ppcontrol_2k,
                        ULONG* pchunk_type, ULONG* pbit) {
  const CACHE& g = GC(pvx);
  // The pointer does not tell its type, so the array it lies in decides.
  for (ULONG t : {ULONG{_128B}, ULONG{_512B}}) {
    if (!Cache_ValidateObjectAddress(pvx, pentry, t)) continue;
    // The reverse of Cache_2KToSubchunk: element 11 of the 512-byte array gives position 2 and bit
    // 1 << 3, the fourth subchunk of that 2K chunk.
    const ULONG n = EntryIndex(g, t, pentry);
    const ULONG pos = n / SubchunksOf(t);
    CONTROL_2K* p2k = g.pstartoverlap_2K[t] + pos;
    if (p2k >= g.pendoverlap_2K[t]) break;  // a trailing subchunk of no 2K chunk
    *ppcontrol_2k = p2k;
    *pchunk_type = t;
    *pbit = 1u << (n % SubchunksOf(t));
    return TRUE;
  }
  VXASSERT(pvx, !"Cache_SubchunkTo2K: not a subchunk entry");
  return FALSE;
}

BOOL Cache_IsLocked(VXINSTANCE* pvx, const CONTROL_2K* pentry) {
  const CACHE& g = GC(pvx);
  // The null test matters: an empty slot is null too, so a null entry would otherwise count as
  // locked.
  return pentry && (pentry == g.p_2KLock || pentry == g.p_PtrLock1 || pentry == g.p_PtrLock2);
}

// The unlocks are single stores, but the other thread reads the slots under
// the cache lock, so they take it too.
BOOL Cache_2KUnlock(VXINSTANCE* pvx) {
  CacheLockGuard lock(pvx);
  CACHE& g = GC(pvx);
  // There is one slot and no count, so each unlock needs its own lock before it. One too many
  // asserts and returns FALSE, changing nothing.
  if (!g.p_2KLock) {
    VXASSERT(pvx, g.p_2KLock != nullptr);
    return FALSE;
  }
  g.p_2KLock = nullptr;
  return TRUE;
}

// Clears both pointer slots at once and, unlike Cache_2KUnlock, accepts that they may already be
// empty.
void Cache_PtrUnlock(VXINSTANCE* pvx) {
  CacheLockGuard lock(pvx);
  CACHE& g = GC(pvx);
  g.p_PtrLock1 = nullptr;
  g.p_PtrLock2 = nullptr;
}
