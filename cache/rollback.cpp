// Whole-command rollback of the cache model. Between the command hooks'
// Begin and Commit, every object created and every marker set on the
// generating thread is journaled; Abort frees those objects again, clears the
// markers and restores the handle tables, so that nothing in the model names
// bytes the client never received. Objects evicted meanwhile stay forgotten,
// which is always safe: the client is never told about evictions.
#include "cachep.h"

#include <cstring>

namespace {

bool OnJournalThread(const CACHEJOURNAL& j) {
  return j.fActive && j.owner == std::this_thread::get_id();
}

// Whether the entry still holds the object the record describes.
bool StillHolds(VXINSTANCE* pvx, const CACHEJOURNALREC& r) {
  if (!Cache_ValidateObjectAddress(pvx, r.entry, r.chunk_type)) return false;
  const CONTROL_ENTRY* h = Hdr(r.entry);
  return h->crc1 == r.crc1 && h->crc2 != 0 && ((h->crc2 ^ r.crc2) & ~CACHE_CRC2_MARKER) == 0;
}

void Compact(VXINSTANCE* pvx, CACHEJOURNAL& j) {
  ULONG n = 0;
  for (ULONG i = 0; i < j.crec; ++i) {
    if (StillHolds(pvx, j.prec[i])) j.prec[n++] = j.prec[i];
  }
  j.crec = n;
}

constexpr ULONG kJournalStart = 128;

// Doubles the journal, up to what a command can need.
bool Grow(VXINSTANCE* pvx, CACHEJOURNAL& j) {
  if (j.ccap >= j.cmax) return false;
  const ULONG cap = j.ccap * 2 < j.cmax ? j.ccap * 2 : j.cmax;
  auto* p = static_cast<CACHEJOURNALREC*>(VXAllocMem(pvx, 0, sizeof(CACHEJOURNALREC) * cap, VX_TAG));
  if (p == nullptr) return false;
  if (j.crec != 0) std::memcpy(p, j.prec, sizeof(CACHEJOURNALREC) * j.crec);
  VXFreeMem(pvx, j.prec);
  j.prec = p;
  j.ccap = cap;
  return true;
}

// The journal lost records: forget every object that no lock protects.
void ForgetUnlocked(VXINSTANCE* pvx) {
  CACHE& g = GC(pvx);
  for (ULONG t : {ULONG{_TINY}, ULONG{_256B}}) {
    for (ULONG i = 0; i < g.countcontrolarray[t]; ++i) {
      void* e = EntryAt(g, t, i);
      if (Hdr(e)->crc2 != 0) FreeObject(pvx, e, t);
    }
  }
  for (ULONG t : {ULONG{_512B}, ULONG{_128B}}) {
    for (ULONG i = 0; i < g.countcontrolarray[t]; ++i) {
      auto* e = static_cast<CONTROL_SUBCHUNK*>(EntryAt(g, t, i));
      if (e->hdr.crc2 == 0) continue;
      CONTROL_2K* p2k = nullptr;
      ULONG type = 0, bit = 0;
      if (Cache_SubchunkTo2K(pvx, e, &p2k, &type, &bit) && !Cache_IsLocked(pvx, p2k)) {
        FreeObject(pvx, e, t);
      }
    }
  }
  for (ULONG i = 0; i < g.countcontrolarray[_2K]; ++i) {
    CONTROL_2K* p = Entry2K(g, i);
    if (p->hdr.crc2 == 0 || p->hdr.crc2 == CACHE_CRC2_INTERNAL || IsSplit(p)) continue;
    if (!Cache_IsLocked(pvx, p)) FreeObject(pvx, p, _2K);
  }
}

}  // namespace

BOOL CacheJournalAlloc(VXINSTANCE* pvx) {
  CACHESTATE* pc = CS(pvx);
  CACHEJOURNAL& j = pc->journal;
  CacheJournalFree(pvx);
  ULONG entries = 0;
  for (ULONG t = 0; t < CACHE_CHUNKTYPES; ++t) entries += pc->gcache.countcontrolarray[t];
  // After compaction at most a creation and a marker per entry remain; a
  // command rarely comes near that, so the journal starts small and grows.
  const ULONG cmax = 2 * entries + 16;
  const ULONG cap = cmax < kJournalStart ? cmax : kJournalStart;
  j.prec = static_cast<CACHEJOURNALREC*>(
      VXAllocMem(pvx, VX_ALLOC_ZEROINIT, sizeof(CACHEJOURNALREC) * cap, VX_TAG));
  if (!j.prec) return FALSE;
  j.ccap = cap;
  j.cmax = cmax;
  j.crec = 0;
  return TRUE;
}

void CacheJournalFree(VXINSTANCE* pvx) {
  CACHEJOURNAL& j = CS(pvx)->journal;
  if (j.prec) VXFreeMem(pvx, j.prec);
  j.prec = nullptr;
  j.ccap = 0;
  j.cmax = 0;
  j.crec = 0;
}

void CacheJournalClear(VXINSTANCE* pvx) {
  CACHEJOURNAL& j = CS(pvx)->journal;
  j.crec = 0;
  j.fOverflow = FALSE;
  j.fHandlesSaved = FALSE;
  j.p2KLockAtBegin = nullptr;
  j.cInUse = 0;
  j.fInUseOverflow = FALSE;
}

void CacheJournalUse(VXINSTANCE* pvx, void* entry, ULONG chunk_type) {
  CACHEJOURNAL& j = CS(pvx)->journal;
  if (!OnJournalThread(j)) return;
  CONTROL_2K* p2k = nullptr;
  if (chunk_type == _2K) {
    p2k = static_cast<CONTROL_2K*>(entry);
  } else if (chunk_type == _512B || chunk_type == _128B) {
    ULONG type = 0, bit = 0;
    if (!Cache_SubchunkTo2K(pvx, static_cast<CONTROL_SUBCHUNK*>(entry), &p2k, &type, &bit)) return;
  } else {
    return;  // the tiny and 256-byte areas are used by one thread each
  }
  for (ULONG i = 0; i < j.cInUse; ++i)
    if (j.apInUse[i] == p2k) return;
  if (j.cInUse == CACHE_INUSE_MAX) {
    j.fInUseOverflow = TRUE;
    return;
  }
  j.apInUse[j.cInUse++] = p2k;
}

BOOL CacheInFlightUse(VXINSTANCE* pvx, const CONTROL_2K* p2k) {
  const CACHEJOURNAL& j = CS(pvx)->journal;
  if (!j.fActive || j.owner == std::this_thread::get_id()) return FALSE;
  if (j.fInUseOverflow) return TRUE;
  for (ULONG i = 0; i < j.cInUse; ++i)
    if (j.apInUse[i] == p2k) return TRUE;
  return FALSE;
}

void CacheJournalRecord(VXINSTANCE* pvx, BYTE kind, ULONG chunk_type, void* entry, ULONG crc1,
                        ULONG crc2) {
  CACHEJOURNAL& j = CS(pvx)->journal;
  if (!OnJournalThread(j)) return;
  if (j.crec == j.ccap) Compact(pvx, j);
  if (j.crec == j.ccap && !Grow(pvx, j)) {
    j.fOverflow = TRUE;
    return;
  }
  j.prec[j.crec++] = {entry, crc1, crc2, kind, static_cast<BYTE>(chunk_type)};
}

void CacheJournalHandles(VXINSTANCE* pvx) {
  CACHESTATE* pc = CS(pvx);
  CACHEJOURNAL& j = pc->journal;
  if (!OnJournalThread(j) || j.fHandlesSaved) return;
  j.glyphSaved = pc->glyph_objobj;
  j.brushSaved = pc->brush_objobj;
  j.fHandlesSaved = TRUE;
}

void CacheCmdBegin(VXINSTANCE* pvx) {
  CACHESTATE* pc = CS(pvx);
  if (!pc || !pc->fInitOnce) return;
  CacheLockGuard lock(pvx);
  CACHEJOURNAL& j = pc->journal;
  CacheJournalClear(pvx);
  j.p2KLockAtBegin = pc->gcache.p_2KLock;
  j.owner = std::this_thread::get_id();
  j.fActive = TRUE;
}

void CacheCmdCommit(VXINSTANCE* pvx) {
  CACHESTATE* pc = CS(pvx);
  if (!pc || !pc->fInitOnce) return;
  CacheLockGuard lock(pvx);
  pc->journal.fActive = FALSE;
  CacheJournalClear(pvx);
}

void CacheCmdAbort(VXINSTANCE* pvx) {
  CACHESTATE* pc = CS(pvx);
  if (!pc || !pc->fInitOnce) return;
  CacheLockGuard lock(pvx);
  CACHEJOURNAL& j = pc->journal;
  if (!j.fActive) return;
  j.fActive = FALSE;
  CACHE& g = pc->gcache;
  // The failed generator may still hold a 2K lock it took; one that was
  // released during the command is not taken again (its chunk may be reused).
  if (g.p_2KLock != j.p2KLockAtBegin) g.p_2KLock = nullptr;
  if (j.fOverflow) {
    VXTrace(pvx, TT_CACHE, "Cache: command aborted with a full journal, forgetting objects\n");
    ForgetUnlocked(pvx);
  } else {
    for (ULONG i = j.crec; i-- > 0;) {
      const CACHEJOURNALREC& r = j.prec[i];
      if (!StillHolds(pvx, r)) continue;
      if (r.kind == CACHEJ_MARK) {
        Hdr(r.entry)->crc2 = r.crc2;
      } else {
        FreeObject(pvx, r.entry, r.chunk_type);
      }
    }
  }
  if (j.fHandlesSaved) {
    pc->glyph_objobj = j.glyphSaved;
    pc->brush_objobj = j.brushSaved;
  }
  CacheJournalClear(pvx);
}
