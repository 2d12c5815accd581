// Object lookup, creation, eviction, chaining and deletion in the client
// cache model. Every decision here is mirrored by the client: which chunk a
// new object gets and which object is evicted must never vary.
#include "cachep.h"

namespace {

// A 2K chunk in use as the head of a chain (not split, typehelp a pointer).
bool IsChainHead(const CONTROL_2K* p) { return p->typehelp != 0 && !IsSplit(p); }

// Maps crc1 to a hash list of chunk type t by remainder. The list count must not be zero, so
// Cache_CRCtoObject first checks that the type has hash lists at all.
CACHELINK* Bucket(CACHE& g, ULONG t, ULONG crc1) {
  return &g.listh_crc[t][crc1 % g.count_listh_crc[t]];
}

// Rejects cache type 0 and types above TOTAL_VEXLANECACHE. FindOrEnter relies on this before it
// picks the statistics record by type, and a crc2 of 0 is refused here too, since its type bits
// are 0.
bool ValidCacheType(ULONG crc2) {
  const ULONG ct = BcrcType(crc2);
  return ct >= 1 && ct <= TOTAL_VEXLANECACHE;
}

// The head of a free list, unlinked (the link is every entry's first member).
void* PopFreeEntry(CACHE& g, ULONG t) {
  // An empty list gives null. An entry taken off here is on no free list and in no bucket until
  // the caller enters it, so a caller that drops it loses the chunk.
  if (CLEmpty(&g.listh_free[t])) return nullptr;
  CACHELINK* l = g.listh_free[t].Flink;
  CLRemove(l);
  return EntryOfLink(l);
}
CONTROL_2K* PopFree(CACHE& g, ULONG t) { return static_cast<CONTROL_2K*>(PopFreeEntry(g, t)); }

// Lookups before InitOnce or after DestroyOnce find no memory at all.
bool ModelReady(const CACHESTATE* pc) { return pc->fInitOnce; }

// Has to run when a split chunk is released. Otherwise GetFreeSubchunk would go on carving
// subchunks out of a chunk that sits on a free list or already holds another object.
void ClearCurrentSplit(CACHE& g, const CONTROL_2K* p) {
  if (g.pcurrent_split_512B == p) g.pcurrent_split_512B = nullptr;
  if (g.pcurrent_split_128B == p) g.pcurrent_split_128B = nullptr;
}

// Step a of the 2K allocation: the free lists, pure chunks first, then the
// 128-byte area, then the 512-byte area, as far as the limit allows.
CONTROL_2K* Take2KFree(CACHE& g, ULONG* pL) {
  // *pL is both input and output: _2K means no small area has been used yet. If the pure list is
  // empty and the 128-byte area supplies the chunk, *pL becomes _128B and later calls with the
  // same limit skip the 512-byte list. This keeps a chain within one small area.
  if (CONTROL_2K* p = PopFree(g, _2K)) return p;
  if (*pL == _2K || *pL == _128B) {
    if (CONTROL_2K* p = PopFree(g, _128B)) {
      *pL = _128B;
      return p;
    }
  }
  if (*pL == _2K || *pL == _512B) {
    if (CONTROL_2K* p = PopFree(g, _512B)) {
      *pL = _512B;
      return p;
    }
  }
  return nullptr;
}

// Takes a free chunk if the limit allows, else evicts the oldest usable entry of the 2K LRU list.
// The result is RETURN_CACHE_ERROR when there is nothing to evict and RETURN_CACHE_NONE when each
// candidate is locked, in flight or in the wrong area.
ULONG GetFree2K(VXINSTANCE* pvx, CONTROL_2K** pp, ULONG* pL) {
  CACHE& g = GC(pvx);
  if (CONTROL_2K* p = Take2KFree(g, pL)) {
    *pp = p;
    return RETURN_CACHE_OK;
  }
  if (CLEmpty(&g.listh_lru[_2K])) return RETURN_CACHE_ERROR;
  for (CACHELINK* l = g.listh_lru[_2K].Flink; l != &g.listh_lru[_2K]; l = l->Flink) {
    CONTROL_2K* e = From2KLru(l);
    // Such chunks keep their place in the list and the search moves on to the next oldest.
    if (Cache_IsLocked(pvx, e) || CacheInFlightUse(pvx, e)) continue;
    if (IsChainHead(e)) {
      // Only a limit needs the chain's area.
      if (*pL != _2K && e->chainarea != _2K && e->chainarea != *pL) continue;
      // Freeing puts the head and its links on the free lists of their own areas, so the request
      // is then served from those lists in the usual order and may get a chunk other than the
      // head.
      CacheFree2KObject(pvx, e);
      CONTROL_2K* p = Take2KFree(g, pL);
      if (!p) {
        VXASSERT(pvx, !"Cache_GetFreeObject: no chunk after freeing a chain");
        return RETURN_CACHE_ERROR;
      }
      *pp = p;
      return RETURN_CACHE_OK;
    }
    const ULONG A = AreaOf(g, e);
    if (*pL != _2K && A != _2K && A != *pL) continue;
    if (IsSplit(e)) {
      if (Cache_FreeSplit2K(pvx, e) != RETURN_CACHE_OK) return RETURN_CACHE_ERROR;
    } else {
      // A single object is still linked in its hash bucket, even when its key was zeroed while it
      // was locked, so it must leave the bucket before the chunk is reused.
      CLRemove(&e->hdr.link);  // a single object (or one freed while locked)
    }
    e->hdr.crc2 = 0;
    // Cache_FreeSplit2K has already unlinked both LRU links of a split chunk, and a pure chunk may
    // have no small-area link, so this relies on CLRemove accepting a link that is on no list.
    CLRemove(&e->lru_2K);
    CLRemove(&e->lru_small);
    // Reports the area of the evicted chunk, so that EnterNewObject links it on the matching small
    // LRU list and a chain being built stays in that area.
    if (*pL == _2K) *pL = A;
    *pp = e;
    return RETURN_CACHE_OK;
  }
  return RETURN_CACHE_NONE;
}

// Hands out one subchunk of the current split chunk of type t. Without a current one it opens a
// new split chunk, from the area's free list or by evicting the oldest usable 2K chunk of that
// area.
ULONG GetFreeSubchunk(VXINSTANCE* pvx, void** ppentry, ULONG t) {
  CACHE& g = GC(pvx);
  CONTROL_2K*& cur = t == _512B ? g.pcurrent_split_512B : g.pcurrent_split_128B;
  if (!cur) {
    CONTROL_2K* c = PopFree(g, t);
    if (!c) {
      if (CLEmpty(&g.listh_lru[t])) return RETURN_CACHE_ERROR;
      for (CACHELINK* l = g.listh_lru[t].Flink; l != &g.listh_lru[t];) {
        CONTROL_2K* e = From2KSmallLru(l);
        // Advance before the entry is examined, because freeing or evicting e unlinks the node
        // that the loop stands on.
        l = l->Flink;
        if (Cache_IsLocked(pvx, e) || CacheInFlightUse(pvx, e)) continue;
        if (IsChainHead(e)) {
          CacheFree2KObject(pvx, e);
          // A chain listed under area t may have a pure head, so the chunk to split is taken from
          // the area's free list rather than being e itself.
          c = PopFree(g, t);
          if (c) break;
          continue;
        }
        if (IsSplit(e)) {
          if (Cache_FreeSplit2K(pvx, e) != RETURN_CACHE_OK) return RETURN_CACHE_ERROR;
        } else {
          CLRemove(&e->hdr.link);
        }
        e->hdr.crc2 = 0;
        CLRemove(&e->lru_2K);
        CLRemove(&e->lru_small);
        c = e;
        break;
      }
      if (!c) return RETURN_CACHE_NONE;
    }
    // The split chunk holds no object under its own key: this value marks it as internal, and its
    // header link stays out of the hash buckets. Its subchunks carry the real keys.
    c->hdr.crc2 = CACHE_CRC2_INTERNAL;
    CLInsertTail(&g.listh_lru[_2K], &c->lru_2K);
    // Overwrites typehelp completely, which also clears a split mask or chain pointer left from
    // the chunk's previous use.
    c->typehelp = SPLIT_CONTROLFLAG | (t == _128B ? SPLIT_128B : 0);
    cur = c;
    CLInsertTail(&g.listh_lru[t], &c->lru_small);
  }
  // The lowest clear bit is the subchunk to use: mask 0101 gives i = 1 and becomes 0111. The
  // search ends because a full chunk stops being current below.
  const ULONG mask = SplitMask(cur);
  ULONG i = 0;
  while (mask & (1u << i)) ++i;
  cur->typehelp |= ULONG_PTR{1} << (SPLIT_MASK_SHIFT + i);
  CONTROL_SUBCHUNK* sub = nullptr;
  ULONG area = _2K;
  if (!Cache_2KToSubchunk(pvx, cur, i, &sub, &area)) {
    VXASSERT(pvx, !"Cache_GetFreeObject: split chunk outside its area");
    return RETURN_CACHE_ERROR;
  }
  // A full chunk is no longer current, so the next request opens another. It stays on both LRU
  // lists and can still be evicted as a whole.
  if (SplitMask(cur) == FullMask(t)) cur = nullptr;
  *ppentry = sub;
  return RETURN_CACHE_OK;
}

// Gives the entry that Cache_GetFreeObject handed out its keys and links it
// where a new object of its chunk type belongs; limit is the small area a 2K
// chunk came from (0 for a pure chunk). A subchunk ages with its split chunk.
void EnterNewObject(VXINSTANCE* pvx, void* pentry, ULONG t, ULONG crc1, ULONG crc2,
                    ULONG limit) {
  CACHESTATE* pc = CS(pvx);
  CACHE& g = pc->gcache;
  CONTROL_ENTRY* h = Hdr(pentry);
  // The new object goes to the front of its bucket, so a search for its key meets it before older
  // entries.
  CLInsertHead(Bucket(g, t, crc1), &h->link);
  h->crc1 = crc1;
  // crc2_or is nonzero only during Cache_FindObjectFlagged, so an object created there with the
  // flag set is stored with the marker bit in its key.
  h->crc2 = crc2 | pc->crc2_or;
  if (t == _TINY || t == _256B) {
    CLInsertTail(&g.listh_lru[t], &static_cast<CONTROL_SMALLOBJ*>(pentry)->lru);
  } else if (t == _2K) {
    auto* p = static_cast<CONTROL_2K*>(pentry);
    // Must be cleared because a reused chunk may still carry old split bits or a chain pointer.
    // Zero means a single unsplit object, which is also what ChainObject demands of a new head.
    p->typehelp = 0;
    p->chainarea = AreaOf(g, p);
    CLInsertTail(&g.listh_lru[_2K], &p->lru_2K);
    if (limit != _2K) CLInsertTail(&g.listh_lru[limit], &p->lru_small);
  }
  CacheJournalRecord(pvx, CACHEJ_CREATE, t, pentry, crc1, h->crc2);
}

// LRU moves of a hit.
void Touch(VXINSTANCE* pvx, void* pentry, ULONG t) {
  CACHE& g = GC(pvx);
  // Subchunk types fall to the default case since they have no LRU link of their own.
  // Cache_FindObject moves their split chunk instead.
  switch (t) {
    case _2K: {
      auto* p = static_cast<CONTROL_2K*>(pentry);
      VXASSERT(pvx, p->typehelp == 0);
      CLMoveTail(&g.listh_lru[_2K], &p->lru_2K);
      const ULONG A = AreaOf(g, p);
      if (A != _2K) CLMoveTail(&g.listh_lru[A], &p->lru_small);
      break;
    }
    case _TINY:
    case _256B:
      CLMoveTail(&g.listh_lru[t], &static_cast<CONTROL_SMALLOBJ*>(pentry)->lru);
      break;
    default:
      break;
  }
}

// Locks are held on 2K chunks, the unit that eviction works in, so a pointer image in a subchunk
// locks the whole split chunk around it. Objects of type _TINY and _256B are left unlocked.
// Setting a pointer lock replaces the chunk that the same lock held before.
void ApplyLock(VXINSTANCE* pvx, void* pentry, ULONG t, ULONG LockInfo) {
  CACHE& g = GC(pvx);
  if (LockInfo == CACHE_LOCK_2K) {
    if (t != _2K) return;
    VXASSERT(pvx, g.p_2KLock == nullptr);
    g.p_2KLock = static_cast<CONTROL_2K*>(pentry);
    return;
  }
  if (LockInfo != CACHE_LOCK_PTR1 && LockInfo != CACHE_LOCK_PTR2) return;
  CONTROL_2K* p2k = nullptr;
  if (t == _2K) {
    p2k = static_cast<CONTROL_2K*>(pentry);
  } else if (t == _512B || t == _128B) {
    ULONG type = 0, bit = 0;
    if (!Cache_SubchunkTo2K(pvx, static_cast<CONTROL_SUBCHUNK*>(pentry), &p2k, &type, &bit)) {
      return;
    }
  } else {
    return;
  }
  (LockInfo == CACHE_LOCK_PTR1 ? g.p_PtrLock1 : g.p_PtrLock2) = p2k;
}

// A whole percentage, rounded down: 2 hits in 3 lookups give 66. The product is formed in 64 bits
// because from 42,949,673 hits on it would no longer fit in 32. No lookups gives 0.
ULONG HitRatio(const CACHE_STATS& s) {
  return s.lookups ? static_cast<ULONG>(static_cast<unsigned long long>(s.hits) * 100 / s.lookups)
                   : 0;
}

}  // namespace

// ---------------------------------------------------------------------------

BOOL Cache_ObjectToClientObject(VXINSTANCE* pvx, const void* pentry, ULONG chunk_type,
                                ULONG* pClientObject) {
  if (!Cache_ValidateObjectAddress(pvx, pentry, chunk_type)) return FALSE;
  const CACHE& g = GC(pvx);
  // The client numbers objects in units of the chunk size from the start of its cache. With a
  // start offset of 8192 and a shift of 11 the area begins at number 4, so index 3 is object 7.
  const ULONG i = EntryIndex(g, chunk_type, pentry);
  *pClientObject = (g.startoffsetofchunk[chunk_type] >> CacheChunkShift[chunk_type]) + i;
  return TRUE;
}

ULONG Cache_CRCtoObject(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, ULONG chunk_type,
                        void** ppentry) {
  CACHESTATE* pc = CS(pvx);
  CACHE& g = pc->gcache;
  if (crc2 == 0) {
    // 0 marks a free entry; such a key could name a chunk freed while locked.
    VXASSERT(pvx, crc2 != 0);
    return RETURN_CACHE_ERROR;
  }
  // A chunk type without hash lists holds no objects, so this is a plain miss and not an error.
  if (chunk_type >= CACHE_CHUNKTYPES || !g.listh_crc[chunk_type]) return RETURN_CACHE_NOMATCH;
  CACHELINK* head = Bucket(g, chunk_type, crc1);
  if (CLEmpty(head)) return RETURN_CACHE_NOMATCH;
  ULONG len = 0;
  CONTROL_ENTRY* match = nullptr;
  for (CACHELINK* l = head->Flink; l != head; l = l->Flink) {
    ++len;
    CONTROL_ENTRY* e = EntryOfLink(l);
    // Outside a flagged lookup the mask is all ones, so a marked entry does not match the same key
    // without the marker. A flagged lookup masks the marker off the stored value and finds both.
    if (e->crc1 == crc1 && (e->crc2 & pc->crc2_mask) == crc2) {
      match = e;
      break;
    }
  }
  VXTrace(pvx, TT_CACHE, "LOWCache: CRCtoObject chunktype=%u search length=%u\n", chunk_type,
          len);
  if (!match) return RETURN_CACHE_NOMATCH;
  if (!Cache_ValidateObjectAddress(pvx, match, chunk_type)) {
    VXASSERT(pvx, !"Cache_CRCtoObject: match outside its control array");
    return RETURN_CACHE_ERROR;
  }
  // The old crc2 is kept before the marker is added: Cache_FindObjectFlagged reads the earlier
  // flag from it, and the journal records it as the previous value.
  pc->crc2_last = match->crc2;
  match->crc2 |= pc->crc2_or;
  if (match->crc2 != pc->crc2_last) {
    CacheJournalRecord(pvx, CACHEJ_MARK, chunk_type, match, crc1, pc->crc2_last);
  }
  *ppentry = match;
  return RETURN_CACHE_OK;
}

// Supplies an entry without entering it: the caller must set its keys and link it.
// *plimit_chunk_type is used for 2K requests alone. Existing objects may be evicted even if the
// caller later gives the entry back.
ULONG Cache_GetFreeObject(VXINSTANCE* pvx, void** ppentry, ULONG chunk_type,
                          ULONG* plimit_chunk_type) {
  CACHE& g = GC(pvx);
  if (chunk_type >= CACHE_CHUNKTYPES) return RETURN_CACHE_ERROR;
  if (g.countcontrolarray[chunk_type] == 0) return RETURN_CACHE_OFF;
  switch (chunk_type) {
    case _TINY:
    case _256B: {
      if (void* p = PopFreeEntry(g, chunk_type)) {
        *ppentry = p;
        return RETURN_CACHE_OK;
      }
      if (CLEmpty(&g.listh_lru[chunk_type])) return RETURN_CACHE_ERROR;
      // The least recently used object is taken without a lock test, since ApplyLock does not lock
      // these two chunk types.
      CONTROL_SMALLOBJ* e = FromSmallObjLru(g.listh_lru[chunk_type].Flink);
      CLRemove(&e->lru);
      CLRemove(&e->hdr.link);
      e->hdr.crc2 = 0;
      *ppentry = e;
      return RETURN_CACHE_OK;
    }
    case _512B:
    case _128B:
      return GetFreeSubchunk(pvx, ppentry, chunk_type);
    default: {
      CONTROL_2K* p = nullptr;
      const ULONG rc = GetFree2K(pvx, &p, plimit_chunk_type);
      if (rc == RETURN_CACHE_OK) *ppentry = p;
      return rc;
    }
  }
}

// Empties a split chunk but puts it on no free list: the caller takes it over and must reset
// typehelp, which still holds the old split mask. A locked chunk is left untouched.
ULONG Cache_FreeSplit2K(VXINSTANCE* pvx, CONTROL_2K* pcontrol_2k) {
  CACHE& g = GC(pvx);
  if (Cache_IsLocked(pvx, pcontrol_2k)) return RETURN_CACHE_LOCKED;
  CONTROL_SUBCHUNK* sub = nullptr;
  ULONG area = _2K;
  // Index 0 yields the first subchunk entry, and the others follow it in the array, so sub + i
  // below belongs to bit i of the mask.
  if (!Cache_2KToSubchunk(pvx, pcontrol_2k, 0, &sub, &area)) {
    VXASSERT(pvx, !"Cache_FreeSplit2K: a pure 2K chunk");
    return RETURN_CACHE_ERROR;
  }
  const ULONG mask = SplitMask(pcontrol_2k);
  for (ULONG i = 0; i < SubchunksOf(area); ++i) {
    // Unused subchunks are in no hash bucket, so there is nothing to unlink for a clear bit.
    if (!(mask & (1u << i))) continue;
    CONTROL_SUBCHUNK* s = sub + i;
    s->hdr.crc2 = 0;
    CLRemove(&s->hdr.link);
  }
  pcontrol_2k->hdr.crc2 = 0;
  CLRemove(&pcontrol_2k->lru_2K);
  CLRemove(&pcontrol_2k->lru_small);
  ClearCurrentSplit(g, pcontrol_2k);
  return RETURN_CACHE_OK;
}

// Finds the small area a chain uses by walking it, with _2K as the answer for a chain of pure
// chunks. Keeping the last small area found is enough because ChainObject limits a chain to one.
BOOL Cache_ChainSmallType(VXINSTANCE* pvx, CONTROL_2K* pcontrol_2k, ULONG* psmallchunktype) {
  const CACHE& g = GC(pvx);
  ULONG A = _2K;
  ULONG steps = 0;
  for (CONTROL_2K* c = pcontrol_2k; c; c = Chained(c)) {
    // The step count is bounded by the size of the array, so a damaged chain that loops back on
    // itself still ends the walk.
    if (!Is2KEntry(g, c) || ++steps > g.countcontrolarray[_2K]) {
      VXASSERT(pvx, !"Cache_ChainSmallType: chain leaves the 2K array");
      break;
    }
    VXASSERT(pvx, !IsSplit(c));
    const ULONG a = AreaOf(g, c);
    if (a != _2K) A = a;
  }
  *psmallchunktype = A;
  return TRUE;
}

// Frees a single 2K object or a whole chain, with no lock test of its own, so callers check that
// first. Chunks are pushed at the front one by one: a pure chain A, B, C leaves the free list as
// C, B, A, and C is handed out next. The client depends on this order.
void CacheFree2KObject(VXINSTANCE* pvx, CONTROL_2K* p) {
  CACHE& g = GC(pvx);
  CONTROL_2K* next = Chained(p);
  p->hdr.crc2 = 0;
  CLRemove(&p->lru_2K);
  CLRemove(&p->lru_small);
  CLRemove(&p->hdr.link);
  CLInsertHead(&g.listh_free[AreaOf(g, p)], &p->hdr.link);
  ULONG steps = 0;
  for (CONTROL_2K* c = next; c; c = Chained(c)) {
    if (!Is2KEntry(g, c) || ++steps > g.countcontrolarray[_2K]) {
      VXASSERT(pvx, !"FreeObject: chain leaves the 2K array");
      break;
    }
    // Chain links are in no hash bucket and on no LRU list, so clearing the key and linking the
    // chunk to its free list is all they need.
    c->hdr.crc2 = 0;
    CLInsertHead(&g.listh_free[AreaOf(g, c)], &c->hdr.link);
  }
}

ULONG FreeObject(VXINSTANCE* pvx, void* pentry, ULONG chunk_type) {
  CACHE& g = GC(pvx);
  if (!Cache_ValidateObjectAddress(pvx, pentry, chunk_type) || Hdr(pentry)->crc2 == 0) {
    VXASSERT(pvx, !"FreeObject: not an object in use");
    return RETURN_CACHE_ERROR;
  }
  switch (chunk_type) {
    case _TINY:
    case _256B: {
      auto* e = static_cast<CONTROL_SMALLOBJ*>(pentry);
      e->hdr.crc2 = 0;
      // The same link serves the hash bucket and the free list, so it has to leave the first
      // before it joins the second.
      CLRemove(&e->hdr.link);
      CLInsertHead(&g.listh_free[chunk_type], &e->hdr.link);
      CLRemove(&e->lru);
      return RETURN_CACHE_OK;
    }
    case _2K: {
      auto* p = static_cast<CONTROL_2K*>(pentry);
      // A split chunk is released through its subchunks and a chain link through its head. Freeing
      // either directly would leave subchunks or a chain pointing at a free chunk.
      if (IsSplit(p) || p->hdr.crc2 == CACHE_CRC2_INTERNAL) {
        VXASSERT(pvx, !"FreeObject: a split chunk or a chain link");
        return RETURN_CACHE_ERROR;
      }
      if (Cache_IsLocked(pvx, p)) {
        p->hdr.crc2 = 0;  // no longer found; eviction reclaims the chunk
        return RETURN_CACHE_LOCKED;
      }
      CacheFree2KObject(pvx, p);
      return RETURN_CACHE_OK;
    }
    default: {
      auto* s = static_cast<CONTROL_SUBCHUNK*>(pentry);
      CONTROL_2K* p2k = nullptr;
      ULONG type = 0, bit = 0;
      if (!Cache_SubchunkTo2K(pvx, s, &p2k, &type, &bit)) return RETURN_CACHE_ERROR;
      if (!IsSplit(p2k) || !(SplitMask(p2k) & bit)) {
        VXASSERT(pvx, !"FreeObject: subchunk of a chunk that does not hold it");
        return RETURN_CACHE_ERROR;
      }
      s->hdr.crc2 = 0;
      CLRemove(&s->hdr.link);
      // The freed place is reused at once only if this chunk is still the current split chunk. In
      // any other chunk it stays unused until the chunk becomes empty or is evicted.
      p2k->typehelp &= ~(ULONG_PTR{bit} << SPLIT_MASK_SHIFT);
      if (SplitMask(p2k) == 0) {
        p2k->hdr.crc2 = 0;
        CLRemove(&p2k->lru_2K);
        CLRemove(&p2k->lru_small);
        // The last subchunk is gone, so the whole chunk returns to the front of its area's free
        // list and is the first to be opened again for that type.
        CLInsertHead(&g.listh_free[chunk_type], &p2k->hdr.link);
        ClearCurrentSplit(g, p2k);
      }
      return RETURN_CACHE_OK;
    }
  }
}

// ---------------------------------------------------------------------------

namespace {

// The opening both lookups share, under the cache lock: the model ready, the
// keys valid, the key looked up and counted (a hit too), and on a miss a new
// object entered when bAlloc. RETURN_CACHE_MATCH or RETURN_CACHE_CREATED with
// *ppEntry and *ppStats set, else the code the lookup ends with.
ULONG FindOrEnter(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, ULONG chunk_type, BOOL bAlloc,
                  void** ppEntry, CACHE_STATS** ppStats) {
  if (!ModelReady(CS(pvx))) return RETURN_CACHE_OFF;
  // Callers that asked for allocation are told that no object could be had, while pure lookups are
  // told that the key is absent.
  const ULONG refused = bAlloc ? RETURN_CACHE_NONE : RETURN_CACHE_NOMATCH;
  if (chunk_type >= CACHE_CHUNKTYPES || !ValidCacheType(crc2)) {
    VXASSERT(pvx, chunk_type < CACHE_CHUNKTYPES && ValidCacheType(crc2));
    return refused;
  }
  ULONG rc = Cache_CRCtoObject(pvx, crc1, crc2, chunk_type, ppEntry);
  if (rc == RETURN_CACHE_ERROR) {
    VXASSERT(pvx, rc != RETURN_CACHE_ERROR);
    return refused;
  }
  CACHE_STATS& stats = StatsOf(pvx, BcrcType(crc2));
  *ppStats = &stats;
  // Counted before any allocation, so a lookup that misses and then finds no room still lowers the
  // hit ratio.
  ++stats.lookups;
  if (rc != RETURN_CACHE_NOMATCH) {
    ++stats.hits;
    return RETURN_CACHE_MATCH;
  }
  if (!bAlloc) return RETURN_CACHE_NOMATCH;
  // Starts with no area restriction. On return it names the small area the chunk came from, or
  // remains _2K for a pure chunk.
  ULONG limit = _2K;
  rc = Cache_GetFreeObject(pvx, ppEntry, chunk_type, &limit);
  if (rc != RETURN_CACHE_OK) return rc;
  EnterNewObject(pvx, *ppEntry, chunk_type, crc1, crc2, limit);
  return RETURN_CACHE_CREATED;
}

}  // namespace

// Finds or creates an object and returns its client number. A created small or 2K object already
// stands at the tail of its LRU lists, so just a hit needs moving. Locks and journal use apply to
// both outcomes, and *pClientObject is set only on success.
ULONG Cache_FindObject(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, ULONG chunk_type, BOOL bAlloc,
                       ULONG LockInfo, ULONG* pClientObject) {
  CACHESTATE* pc = CS(pvx);
  CacheLockGuard lock(pvx);
  CACHE& g = pc->gcache;
  void* e = nullptr;
  CACHE_STATS* pStats = nullptr;
  const ULONG result = FindOrEnter(pvx, crc1, crc2, chunk_type, bAlloc, &e, &pStats);
  if (result != RETURN_CACHE_MATCH && result != RETURN_CACHE_CREATED) return result;
  CACHE_STATS& stats = *pStats;
  if (result == RETURN_CACHE_MATCH) {
    if (chunk_type == _512B || chunk_type == _128B) {
      CONTROL_2K* p2k = nullptr;
      ULONG type = 0, bit = 0;
      if (!Cache_SubchunkTo2K(pvx, static_cast<CONTROL_SUBCHUNK*>(e), &p2k, &type, &bit)) {
        return RETURN_CACHE_NOMATCH;
      }
      // Using one subchunk refreshes the whole split chunk on both lists, as eviction would
      // discard all its subchunks together.
      CLMoveTail(&g.listh_lru[_2K], &p2k->lru_2K);
      CLMoveTail(&g.listh_lru[type], &p2k->lru_small);
    } else {
      Touch(pvx, e, chunk_type);
    }
  }
  ApplyLock(pvx, e, chunk_type, LockInfo);
  CacheJournalUse(pvx, e, chunk_type);
  if (!Cache_ObjectToClientObject(pvx, e, chunk_type, pClientObject)) {
    VXASSERT(pvx, !"Cache_FindObject: no client object number");
    return RETURN_CACHE_NONE;
  }
  VXTrace(pvx, TT_CACHE, "LOWCache: FindObject %s chunktype=%u object=%u hit ratio=%u%%\n",
          result == RETURN_CACHE_MATCH ? "match" : "created", chunk_type, *pClientObject,
          HitRatio(stats));
  return result;
}

// Runs a lookup that treats the marker bit as a flag beside the key. On a match *pbFlag returns
// the state before this call: passing TRUE for an unmarked object yields FALSE the first time and
// TRUE the next. Passing FALSE does not remove a mark.
ULONG Cache_FindObjectFlagged(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, ULONG chunk_type,
                              BOOL bAlloc, ULONG LockInfo, ULONG* pClientObject, BOOL* pbFlag) {
  CACHESTATE* pc = CS(pvx);
  // Held across the whole call because crc2_or and crc2_mask are shared state that would alter
  // other lookups. Cache_FindObject takes the lock again, so it must allow nested entry by one
  // thread.
  CacheLockGuard lock(pvx);
  pc->crc2_or = *pbFlag ? CACHE_CRC2_MARKER : 0;
  pc->crc2_mask = ~CACHE_CRC2_MARKER;
  pc->crc2_last = 0;
  const ULONG rc = Cache_FindObject(pvx, crc1, crc2, chunk_type, bAlloc, LockInfo, pClientObject);
  // Back to the defaults, so that ordinary lookups compare the full crc2 and add no marker.
  pc->crc2_or = 0;
  pc->crc2_mask = 0xFFFFFFFF;
  if (rc == RETURN_CACHE_MATCH) *pbFlag = (pc->crc2_last & CACHE_CRC2_MARKER) != 0;
  return rc;
}

// Finds a chained bitmap by its head or creates the head alone. After RETURN_CACHE_CREATED the
// caller has to attach the remaining chunks with ChainObject, because a later match expects a real
// chain.
ULONG Cache_FindChainObject(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, BOOL bAlloc,
                            ULONG* pClientObject, CONTROL_2K** ppcontrol_2k) {
  CACHESTATE* pc = CS(pvx);
  CacheLockGuard lock(pvx);
  CACHE& g = pc->gcache;
  void* e = nullptr;
  CACHE_STATS* pStats = nullptr;
  const ULONG result = FindOrEnter(pvx, crc1, crc2, _2K, bAlloc, &e, &pStats);
  if (result != RETURN_CACHE_MATCH && result != RETURN_CACHE_CREATED) return result;
  CACHE_STATS& stats = *pStats;
  CONTROL_2K* p = static_cast<CONTROL_2K*>(e);
  if (result == RETURN_CACHE_MATCH) {
    VXASSERT(pvx, IsChainHead(p));
    CLMoveTail(&g.listh_lru[_2K], &p->lru_2K);
    // chainarea is used here, not the head's own area: a pure head is also listed under a small
    // area when one of its links came from there.
    if (p->chainarea != _2K) CLMoveTail(&g.listh_lru[p->chainarea], &p->lru_small);
  }
  VXASSERT(pvx, g.p_2KLock == nullptr);
  // The lock keeps the head from being evicted while ChainObject allocates further chunks, which
  // may itself evict objects.
  g.p_2KLock = p;
  CacheJournalUse(pvx, p, _2K);
  *ppcontrol_2k = p;
  if (!Cache_ObjectToClientObject(pvx, p, _2K, pClientObject)) {
    VXASSERT(pvx, !"Cache_FindChainObject: no client object number");
    return RETURN_CACHE_NONE;
  }
  VXTrace(pvx, TT_CACHE, "LOWCache: FindChainObject %s object=%u hit ratio=%u%%\n",
          result == RETURN_CACHE_MATCH ? "match" : "created", *pClientObject, HitRatio(stats));
  return result;
}

// Adds extra chunks to a new head and writes their client numbers to ClientObjects, which needs
// room for that many and does not include the head. When the size or the allocation fails, the
// head is unlocked and freed, so the caller must not use it again.
BOOL ChainObject(VXINSTANCE* pvx, CONTROL_2K* pcontrol_2k, ULONG extra, ULONG* ClientObjects) {
  CACHESTATE* pc = CS(pvx);
  CACHE& g = pc->gcache;
  if (!Cache_ValidateObjectAddress(pvx, pcontrol_2k, _2K) || pcontrol_2k->typehelp != 0 ||
      pcontrol_2k->hdr.crc2 == 0 || pcontrol_2k->hdr.crc2 == CACHE_CRC2_INTERNAL) {
    VXASSERT(pvx, !"ChainObject: not a freshly created head");
    VXTrace(pvx, TT_CACHE,
            "Cache: ChainObject CALLER used invalid pcontrol_2k parm; chunked or already "
            "chained\n");
    return FALSE;
  }
  CacheLockGuard lock(pvx);

  // VerifyFit, without the 32-bit product wrapping for huge counts.
  if ((static_cast<unsigned long long>(extra) + 1) * 2048 > g.maxbitmapsize) {
    VXTrace(pvx, TT_CACHE, "Cache: ChainObject fails VerifyFit for %u extra 2K slots\n", extra);
    // Unlock first: FreeObject on a locked chunk would just clear its key and leave the chunk in
    // use.
    Cache_2KUnlock(pvx);
    FreeObject(pvx, pcontrol_2k, _2K);
    return FALSE;
  }

  const ULONG A0 = AreaOf(g, pcontrol_2k);
  // L is the limit passed to the allocator and narrows once a small area is used. K remembers the
  // area under which the head is already listed, so that it is linked there just once.
  ULONG L = A0;
  ULONG K = A0;
  CONTROL_2K* prev = pcontrol_2k;
  for (ULONG i = 0; i < extra; ++i) {
    void* e = nullptr;
    if (Cache_GetFreeObject(pvx, &e, _2K, &L) != RETURN_CACHE_OK) {
      VXTrace(pvx, TT_CACHE,
              "Cache: ChainObject can't allocate enough 2K slots to fill request\n");
      Cache_2KUnlock(pvx);
      // The links attached so far are freed along with the head, because each was hooked to its
      // predecessor as soon as it was set up.
      FreeObject(pvx, pcontrol_2k, _2K);
      return FALSE;
    }
    auto* c = static_cast<CONTROL_2K*>(e);
    // The first small-area link of a pure head: if link 2 comes from the 128-byte area, the head
    // joins that area's LRU list, so subchunk requests can evict the chain, and later links must
    // be pure or from the same area.
    if (L != _2K && K == _2K) {
      K = L;
      pcontrol_2k->chainarea = L;
      CLInsertTail(&g.listh_lru[L], &pcontrol_2k->lru_small);
    }
    c->hdr.crc2 = CACHE_CRC2_INTERNAL;
    // Ends the chain at this chunk before it is attached, and removes split bits left from earlier
    // use, so a walk stops here if the next allocation fails.
    c->typehelp = 0;
    c->chainarea = _2K;
    prev->typehelp = reinterpret_cast<ULONG_PTR>(c);
    prev = c;
    Cache_ObjectToClientObject(pvx, c, _2K, &ClientObjects[i]);
  }
  return TRUE;
}

// Removes an object by key without counting a lookup or changing the LRU order of others.
// RETURN_CACHE_LOCKED means that the key can no longer be found although the chunk itself stays
// occupied until eviction takes it.
ULONG CRC_DeleteObject(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, ULONG chunk_type) {
  CacheLockGuard lock(pvx);
  if (!ModelReady(CS(pvx))) return RETURN_CACHE_NOMATCH;
  void* e = nullptr;
  const ULONG rc = Cache_CRCtoObject(pvx, crc1, crc2, chunk_type, &e);
  if (rc == RETURN_CACHE_ERROR) {
    VXASSERT(pvx, rc != RETURN_CACHE_ERROR);
    return RETURN_CACHE_ERROR;
  }
  if (rc == RETURN_CACHE_NOMATCH) {
    VXTrace(pvx, TT_CACHE,
            "LOWCache: CRC_DeleteObject object does not exist crc1=%08x, crc2=%08x, "
            "chunktype=%u\n",
            crc1, crc2, chunk_type);
    return RETURN_CACHE_NOMATCH;
  }
  const ULONG result = FreeObject(pvx, e, chunk_type);
  VXASSERT(pvx, result != RETURN_CACHE_ERROR);
  return result;
}
