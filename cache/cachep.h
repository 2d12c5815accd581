// Private helpers of the cache model: list primitives, entry addressing,
// the cache lock and the journal hooks.
#pragma once

#include <vxcache/cache.h>

#include <cstddef>

// ---- lists ---------------------------------------------------------------
// An unlinked entry points at itself, so removing it again is harmless and
// "on a list" is a constant-time test.
inline void CLInit(CACHELINK* p) { p->Flink = p->Blink = p; }
inline bool CLEmpty(const CACHELINK* h) { return h->Flink == h; }
inline bool CLLinked(const CACHELINK* p) { return p->Flink != p; }
inline void CLRemove(CACHELINK* p) {
  p->Blink->Flink = p->Flink;
  p->Flink->Blink = p->Blink;
  p->Flink = p->Blink = p;
}
inline void CLInsertHead(CACHELINK* h, CACHELINK* p) {
  p->Flink = h->Flink;
  p->Blink = h;
  h->Flink->Blink = p;
  h->Flink = p;
}
inline void CLInsertTail(CACHELINK* h, CACHELINK* p) {
  p->Blink = h->Blink;
  p->Flink = h;
  h->Blink->Flink = p;
  h->Blink = p;
}
// Moves a linked entry to the tail of h.
inline void CLMoveTail(CACHELINK* h, CACHELINK* p) {
  CLRemove(p);
  CLInsertTail(h, p);
}

// ---- entries -------------------------------------------------------------
inline CACHESTATE* CS(VXINSTANCE* pvx) { return pvx->pCache; }
inline CACHE& GC(VXINSTANCE* pvx) { return pvx->pCache->gcache; }

// The hash and free list link is the first member of every entry.
inline CONTROL_ENTRY* EntryOfLink(CACHELINK* p) { return reinterpret_cast<CONTROL_ENTRY*>(p); }
inline CONTROL_ENTRY* Hdr(void* p) { return static_cast<CONTROL_ENTRY*>(p); }

inline CONTROL_2K* From2KLru(CACHELINK* p) {
  return reinterpret_cast<CONTROL_2K*>(reinterpret_cast<PBYTE>(p) - offsetof(CONTROL_2K, lru_2K));
}
inline CONTROL_2K* From2KSmallLru(CACHELINK* p) {
  return reinterpret_cast<CONTROL_2K*>(reinterpret_cast<PBYTE>(p) -
                                       offsetof(CONTROL_2K, lru_small));
}
inline CONTROL_SMALLOBJ* FromSmallObjLru(CACHELINK* p) {
  return reinterpret_cast<CONTROL_SMALLOBJ*>(reinterpret_cast<PBYTE>(p) -
                                             offsetof(CONTROL_SMALLOBJ, lru));
}

inline void* EntryAt(const CACHE& g, ULONG t, ULONG i) {
  return g.pcontrolarray[t] + static_cast<SIZE_T>(i) * CacheEntrySize[t];
}
inline ULONG EntryIndex(const CACHE& g, ULONG t, const void* p) {
  return static_cast<ULONG>((static_cast<const BYTE*>(p) - g.pcontrolarray[t]) /
                            static_cast<ptrdiff_t>(CacheEntrySize[t]));
}
inline CONTROL_2K* Entry2K(const CACHE& g, ULONG i) {
  return static_cast<CONTROL_2K*>(EntryAt(g, _2K, i));
}

// Whether p is an entry of the 2K array (the constant size keeps the
// alignment test cheap inside chain walks).
inline bool Is2KEntry(const CACHE& g, const CONTROL_2K* p) {
  const auto* b = reinterpret_cast<const BYTE*>(p);
  return b >= g.pcontrolarray[_2K] && b < g.pendcontrolarray[_2K] &&
         static_cast<size_t>(b - g.pcontrolarray[_2K]) % sizeof(CONTROL_2K) == 0;
}

inline bool IsSplit(const CONTROL_2K* p) { return (p->typehelp & SPLIT_CONTROLFLAG) != 0; }
inline CONTROL_2K* Chained(const CONTROL_2K* p) {
  return IsSplit(p) ? nullptr : reinterpret_cast<CONTROL_2K*>(p->typehelp);
}
inline ULONG SplitMask(const CONTROL_2K* p) {
  return static_cast<ULONG>((p->typehelp & SPLIT_MASK) >> SPLIT_MASK_SHIFT);
}

// The small area (_512B or _128B) a 2K entry lies in, 0 for a pure chunk.
inline ULONG AreaOf(const CACHE& g, const CONTROL_2K* p) {
  if (p >= g.pstartoverlap_2K[_128B] && p < g.pendoverlap_2K[_128B]) return _128B;
  if (p >= g.pstartoverlap_2K[_512B] && p < g.pendoverlap_2K[_512B]) return _512B;
  return _2K;
}
inline ULONG SubchunksOf(ULONG area) { return area == _128B ? 16 : 4; }
inline ULONG FullMask(ULONG area) { return area == _128B ? 0xFFFF : 0xF; }

// The statistics pair of a cache type (1 to 5).
inline CACHE_STATS& StatsOf(VXINSTANCE* pvx, ULONG ctype) {
  CACHESTATE* pc = CS(pvx);
  if (ctype == 5) return pc->Stats5;
  return pc->gcache.pstats->Stats[ctype - 1];
}

// ---- cache lock ------------------------------------------------------------
struct CacheLockGuard {
  explicit CacheLockGuard(VXINSTANCE* pvx) : pc(CS(pvx)) {
    if (pc->fCacheLock) RtlEnterCriticalSection(&pc->CacheLock);
  }
  ~CacheLockGuard() {
    if (pc->fCacheLock) RtlLeaveCriticalSection(&pc->CacheLock);
  }
  CacheLockGuard(const CacheLockGuard&) = delete;
  CacheLockGuard& operator=(const CacheLockGuard&) = delete;
  CACHESTATE* pc;
};

// ---- internal operations ---------------------------------------------------
// Empties the memory model (lists, locks, split pointers, entries); leaves the
// handle tables and statistics alone.
void CacheEmptyModel(VXINSTANCE* pvx);
// Frees a 2K object head (and its chain) without the checks of FreeObject;
// also reclaims a head that was freed while locked.
void CacheFree2KObject(VXINSTANCE* pvx, CONTROL_2K* p);
// Empties both handle tables.
void CacheResetHandles(VXINSTANCE* pvx);

// The command hook.
void CacheCmdBegin(VXINSTANCE* pvx);
void CacheCmdCommit(VXINSTANCE* pvx);
void CacheCmdAbort(VXINSTANCE* pvx);

// Journal (under the cache lock).
void CacheJournalRecord(VXINSTANCE* pvx, BYTE kind, ULONG chunk_type, void* entry, ULONG crc1,
                        ULONG crc2);
// Saves the handle tables before their first change inside a command.
void CacheJournalHandles(VXINSTANCE* pvx);
// Notes that the command in flight uses the object (its own thread only).
void CacheJournalUse(VXINSTANCE* pvx, void* entry, ULONG chunk_type);
// Whether another thread's command in flight uses the 2K chunk, so that this
// thread must not evict it.
BOOL CacheInFlightUse(VXINSTANCE* pvx, const CONTROL_2K* p2k);
[[nodiscard]] BOOL CacheJournalAlloc(VXINSTANCE* pvx);
void CacheJournalFree(VXINSTANCE* pvx);
void CacheJournalClear(VXINSTANCE* pvx);
