// The persistent (DIM) bitmap cache model: signatures in a keyed hash table
// that grows with the model, an LRU list of the evictable ones, bounded
// eviction with delete records, and the client's add, remove and resize
// messages.
#include <vxcache/cache.h>
#include <vxcache/dims.h>

#include <algorithm>
#include <cstddef>

namespace {

// Decides whether a bitmap can be served from the client's persistent cache, and mirrors what that
// cache holds. InitDimOnce sets up the lock and lists and grants use; until then lookups report no
// cache and client messages are refused. Cache_FindDimObject matches or creates an object and is
// the one place that evicts, since it has the output buffer for the delete records. Between
// DimCmdBegin and DimCmdCommit or DimCmdAbort, creations and evictions are journaled so that a
// failed command can be undone. Entry points take the DIM lock themselves, and the helpers rely on
// it being held.
DIMSTATE* DS(VXINSTANCE* pvx) { return pvx->pCache != nullptr ? &pvx->pCache->dim : nullptr; }

// ---- lists (an unlinked link points at itself) ---------------------------
void DLInit(DIMLINK* p) { p->Flink = p->Blink = p; }
bool DLEmpty(const DIMLINK* h) { return h->Flink == h; }
// Linking p to itself makes a second removal harmless. Unlink and FreeList depend on this, because
// a read-only object is on no LRU list and many objects are on no journal.
void DLRemove(DIMLINK* p) {
  p->Blink->Flink = p->Flink;
  p->Flink->Blink = p->Blink;
  p->Flink = p->Blink = p;
}
void DLInsertHead(DIMLINK* h, DIMLINK* p) {
  p->Flink = h->Flink;
  p->Blink = h;
  h->Flink->Blink = p;
  h->Flink = p;
}
void DLInsertTail(DIMLINK* h, DIMLINK* p) {
  p->Blink = h->Blink;
  p->Flink = h;
  h->Blink->Flink = p;
  h->Blink = p;
}

// An object sits on up to three lists through separate links, so the offset must belong to the
// list being walked; the wrong one gives a pointer into the middle of an object.
DIM_OBJECT* At(DIMLINK* p, size_t offset) {
  return reinterpret_cast<DIM_OBJECT*>(reinterpret_cast<char*>(p) - offset);
}
DIM_OBJECT* FromHash(DIMLINK* p) { return At(p, offsetof(DIM_OBJECT, hash)); }
DIM_OBJECT* FromLru(DIMLINK* p) { return At(p, offsetof(DIM_OBJECT, lru)); }
DIM_OBJECT* FromJournal(DIMLINK* p) { return At(p, offsetof(DIM_OBJECT, journal)); }

// The DIM lock; taking it before it exists does nothing.
class DimLock {
 public:
  // A null d_ also makes the destructor skip the release, so enter and leave stay paired even if
  // fDimLock is set during the scope.
  explicit DimLock(DIMSTATE* d) : d_(d != nullptr && d->fDimLock ? d : nullptr) {
    if (d_) RtlEnterCriticalSection(&d_->DimLock);
  }
  ~DimLock() {
    if (d_) RtlLeaveCriticalSection(&d_->DimLock);
  }
  DimLock(const DimLock&) = delete;
  DimLock& operator=(const DimLock&) = delete;

 private:
  DIMSTATE* d_;
};

// Multiplicative hashing of both halves of the signature under the model's
// key, scaled to the bucket count by its high bits.
ULONG BucketIndex(const DIMSTATE* d, ULONG crc1, ULONG crc2) {
  const uint64_t h = ((static_cast<uint64_t>(crc2) << 32) | crc1) * (d->hashKey | 1);
  return static_cast<ULONG>(((h >> 32) * d->cBuckets) >> 32);
}

DIMLINK* Bucket(DIMSTATE* d, ULONG crc1, ULONG crc2) { return &d->plisth_hash[BucketIndex(d, crc1, crc2)]; }

// Doubles the bucket table once the chains grow past two objects on
// average; without the memory the table stays as it is (slower, not wrong).
void Grow(VXINSTANCE* pvx, DIMSTATE* d) {
  if (d->cObjects <= d->cBuckets * 2u || d->cBuckets > (1u << 30)) return;
  const ULONG n = d->cBuckets * 2;
  auto* heads = static_cast<DIMLINK*>(VXAllocMem(pvx, 0, sizeof(DIMLINK) * n, VX_TAG));
  if (heads == nullptr) {
    VXTrace(pvx, TT_DIM, "DimCache: the hash table could not grow");
    return;
  }
  for (ULONG i = 0; i < n; ++i) DLInit(&heads[i]);
  DIMLINK* old = d->plisth_hash;
  const ULONG oldCount = d->cBuckets;
  d->plisth_hash = heads;
  d->cBuckets = n;
  for (ULONG i = 0; i < oldCount; ++i) {
    while (!DLEmpty(&old[i])) {
      DIM_OBJECT* o = FromHash(old[i].Flink);
      DLRemove(&o->hash);
      DLInsertHead(Bucket(d, o->crc1, o->crc2), &o->hash);
    }
  }
  VXFreeMem(pvx, old);
}

DIM_OBJECT* Find(DIMSTATE* d, ULONG crc1, ULONG crc2) {
  DIMLINK* h = Bucket(d, crc1, crc2);
  for (DIMLINK* p = h->Flink; p != h; p = p->Flink) {
    DIM_OBJECT* o = FromHash(p);
    if (o->crc1 == crc1 && o->crc2 == crc2) return o;
  }
  return nullptr;
}

// Puts an object into its bucket (head) and, unless read-only, at the
// most-recently-used end of the LRU list, and counts it.
void Link(VXINSTANCE* pvx, DIMSTATE* d, DIM_OBJECT* o, bool lruHead = false) {
  DLInsertHead(Bucket(d, o->crc1, o->crc2), &o->hash);
  if (!(o->dim_flags & FLAGS_DIM_READONLY)) {
    if (lruHead) DLInsertHead(d->plisth_lru, &o->lru);
    else DLInsertTail(d->plisth_lru, &o->lru);
  }
  d->vcbDimCacheUsed += o->size;
  ++d->cObjects;
  Grow(pvx, d);
}

// Leaves the journal link alone; whoever frees the object must take it off the journal as well.
void Unlink(DIMSTATE* d, DIM_OBJECT* o) {
  DLRemove(&o->hash);
  DLRemove(&o->lru);
  d->vcbDimCacheUsed -= o->size;
  --d->cObjects;
}

DIM_OBJECT* NewObject(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, ULONG size, ULONG flags,
                      ULONG level) {
  auto* o = static_cast<DIM_OBJECT*>(VXAllocMem(pvx, VX_ALLOC_ZEROINIT, sizeof(DIM_OBJECT), VX_TAG));
  if (o == nullptr) {
    VXTrace(pvx, TT_DIM, "DimCache: VXAllocMem for DIM_OBJECT failed");
    return nullptr;
  }
  // Zeroed links are not valid empty links: DLRemove would follow null pointers, so all three are
  // made to point at themselves.
  DLInit(&o->hash);
  DLInit(&o->lru);
  DLInit(&o->journal);
  o->crc1 = crc1;
  o->crc2 = crc2;
  o->size = size;
  o->dim_flags = flags;
  o->level = level;
  return o;
}

// Frees every object of a bucket (byJournal FALSE) or of a journal list.
void FreeList(VXINSTANCE* pvx, DIMLINK* h, bool byJournal) {
  while (!DLEmpty(h)) {
    DIM_OBJECT* o = byJournal ? FromJournal(h->Flink) : FromHash(h->Flink);
    // An object found through its bucket may also be on the LRU list and in the journal; leaving
    // any link in place would keep a pointer to freed memory.
    DLRemove(&o->hash);
    DLRemove(&o->lru);
    DLRemove(&o->journal);
    VXFreeMem(pvx, o);
  }
}

// Frees every object, the journal's evicted ones included (DIM lock held).
void EmptyModel(VXINSTANCE* pvx, DIMSTATE* d) {
  if (d->plisth_hash == nullptr) return;
  for (ULONG i = 0; i < d->cBuckets; ++i) FreeList(pvx, &d->plisth_hash[i], false);
  FreeList(pvx, &d->listh_evicted, true);
  DLInit(&d->listh_created);
  DLInit(d->plisth_lru);
  d->vcbDimCacheUsed = 0;
  d->cObjects = 0;
}

// Frees the model's lists (DIM lock held, model empty).
void FreeModel(VXINSTANCE* pvx, DIMSTATE* d) {
  if (d->plisth_hash != nullptr) VXFreeMem(pvx, d->plisth_hash);
  if (d->plisth_lru != nullptr) VXFreeMem(pvx, d->plisth_lru);
  d->plisth_hash = nullptr;
  d->plisth_lru = nullptr;
  d->cBuckets = 0;
}

// The cache is on for the client's messages (DIM lock held).
BOOL Enabled(VXINSTANCE* pvx, DIMSTATE* d) {
  return d->plisth_hash != nullptr && d->fDimLock && d->fGranted && pvx->Dim.fDimEnabled;
}

// Writes crc2 before crc1, each with its low byte first, so a crc2 of 0x12345678 goes out as 78 56
// 34 12. Nothing here checks the space left: the caller's buffer must have room for
// DIM_MAX_EVICTIONS records.
void WriteDelete(const DIM_OBJECT* o, PBYTE* ppbuf, ULONG* pcount) {
  PBYTE p = *ppbuf;
  p[0] = static_cast<BYTE>(DIM_DELETE_RECORD);
  for (int i = 0; i < 4; ++i) {
    p[1 + i] = static_cast<BYTE>(o->crc2 >> (8 * i));
    p[5 + i] = static_cast<BYTE>(o->crc1 >> (8 * i));
  }
  *ppbuf = p + DIM_DELETE_RECORD_SIZE;
  *pcount += DIM_DELETE_RECORD_SIZE;
}

// Evicts least recently used objects while the requirement does not fit,
// at most DIM_MAX_EVICTIONS of them, writing a delete record for each.
// Returns the bytes freed (DIM lock held).
uint64_t Evict(VXINSTANCE* pvx, DIMSTATE* d, uint64_t required, PBYTE* ppbuf, ULONG* pcount) {
  uint64_t freed = 0;
  for (ULONG n = 0; n < DIM_MAX_EVICTIONS && !DLEmpty(d->plisth_lru) &&
                    d->vcbDimCacheUsed + required > d->vcbDimCacheSize;
       ++n) {
    DIM_OBJECT* o = FromLru(d->plisth_lru->Flink);
    VXASSERT(pvx, !(o->dim_flags & FLAGS_DIM_READONLY));
    Unlink(d, o);
    freed += o->size;
    WriteDelete(o, ppbuf, pcount);
    // There is one journal link per object, so one created by the current command must leave the
    // created list before it can join the evicted list.
    DLRemove(&o->journal);
    if (d->fJournal) {
      // Kept in memory so that DimCmdAbort can put it back; DimCmdCommit frees it.
      DLInsertTail(&d->listh_evicted, &o->journal);
    } else {
      VXFreeMem(pvx, o);
    }
  }
  return freed;
}

// Width and height arrive less one, and pixels are rounded to bytes over the whole bitmap, not per
// row. For 15 and 15 there are 256 pixels: 32 bytes at code 0, 128 at code 1, 256 otherwise. The
// 64-bit product avoids overflow.
uint64_t BitmapBytes(ULONG ulBPP, ULONG width, ULONG height) {
  const uint64_t n = (static_cast<uint64_t>(height) + 1) * (static_cast<uint64_t>(width) + 1);
  switch (ulBPP) {
    case 0:
      return (n + 7) / 8;
    case 1:
      return (n + 1) / 2;
    default:
      return n;
  }
}

}  // namespace

BOOL InitDimOnce(VXINSTANCE* pvx) {
  DIMSTATE* d = DS(pvx);
  if (d == nullptr) return FALSE;
  if (!d->fDimLock) {
    if (RtlInitializeCriticalSection(pvx->pPlatform, &d->DimLock) != STATUS_SUCCESS) {
      // Without its lock the model must not run at all.
      VXTrace(pvx, TT_DIM, "DimCache: InitDimOnce failure creating the DIM lock");
      pvx->Dim.fDimEnabled = FALSE;
      pvx->Dim.fDimAllowed = FALSE;
      return FALSE;
    }
    d->fDimLock = TRUE;
    DLInit(&d->listh_created);
    DLInit(&d->listh_evicted);
  }
  DimLock lock(d);
  EmptyModel(pvx, d);
  d->vcDimShadows = 0;
  d->fJournal = FALSE;
  d->fGranted = FALSE;
  if (!pvx->Dim.fDimAllowed) {
    FreeModel(pvx, d);
    return TRUE;
  }
  if (d->plisth_hash == nullptr) {
    d->plisth_hash = static_cast<DIMLINK*>(
        VXAllocMem(pvx, 0, sizeof(DIMLINK) * DIM_HASH_BUCKETS, VX_TAG));
    if (d->plisth_hash == nullptr) {
      VXTrace(pvx, TT_DIM, "DimCache: InitDimOnce failure on LocalAlloc for plisth_hash");
      pvx->Dim.fDimEnabled = FALSE;
      pvx->Dim.fDimAllowed = FALSE;
      return FALSE;
    }
    for (ULONG i = 0; i < DIM_HASH_BUCKETS; ++i) DLInit(&d->plisth_hash[i]);
    d->cBuckets = DIM_HASH_BUCKETS;
  }
  if (d->plisth_lru == nullptr) {
    d->plisth_lru = static_cast<DIMLINK*>(VXAllocMem(pvx, 0, sizeof(DIMLINK), VX_TAG));
    if (d->plisth_lru == nullptr) {
      VXTrace(pvx, TT_DIM, "DimCache: InitDimOnce failure on LocalAlloc for plisth_lru");
      VXFreeMem(pvx, d->plisth_hash);
      d->plisth_hash = nullptr;
      d->cBuckets = 0;
      pvx->Dim.fDimEnabled = FALSE;
      pvx->Dim.fDimAllowed = FALSE;
      return FALSE;
    }
    DLInit(d->plisth_lru);
  }
  d->vcbDimCacheUsed = 0;
  d->cObjects = 0;
  d->vcbDimCacheSize = pvx->Dim.ulCacheSize;
  d->vcbDimMinBitmap = pvx->Dim.ulMinBitmapSize;
  d->vcbDimOverhead = pvx->Dim.ulFsOverhead;
  d->hashKey = RandomKey(pvx->pPlatform);  // the model is empty: any key will do
  {
    const uint64_t smallest = uint64_t{std::max(d->vcbDimMinBitmap, DIM_MIN_BITMAP_FLOOR)} + d->vcbDimOverhead;
    d->cMaxClientObjects = static_cast<ULONG>(std::min<uint64_t>(d->vcbDimCacheSize / smallest, 0xFFFFFFFFu));
  }
  d->fLimitTraced = FALSE;
  d->vcDimShadows = 0;
  d->fJournal = FALSE;
  d->fGranted = TRUE;
  return TRUE;
}

// Calls nest by count. While it is above zero, DimInUse and Cache_FindDimObject report no cache,
// but the client's add and remove messages still update the model.
void ShadowDimIn(VXINSTANCE* pvx) {
  DIMSTATE* d = DS(pvx);
  if (d == nullptr) return;
  DimLock lock(d);
  ++d->vcDimShadows;
}

void ShadowDimOut(VXINSTANCE* pvx) {
  DIMSTATE* d = DS(pvx);
  if (d == nullptr) return;
  DimLock lock(d);
  // An unmatched call must not wrap the counter, which would shut the cache off.
  if (d->vcDimShadows > 0) --d->vcDimShadows;
}

// Forgets the objects but keeps the lists, the size limit and the grant, so the model can be used
// again at once.
void ResetDim(VXINSTANCE* pvx) {
  DIMSTATE* d = DS(pvx);
  if (d == nullptr) return;
  DimLock lock(d);
  EmptyModel(pvx, d);
  VXTrace(pvx, TT_DIM, "DimCache: Cache_ResetDim complete");
}

void DestroyDimOnce(VXINSTANCE* pvx) {
  DIMSTATE* d = DS(pvx);
  if (d == nullptr) return;
  {
    DimLock lock(d);
    EmptyModel(pvx, d);
    FreeModel(pvx, d);
    pvx->Dim.fDimEnabled = FALSE;
    pvx->Dim.fDimAllowed = FALSE;
    d->fGranted = FALSE;
  }
  if (d->fDimLock) {
    RtlDeleteCriticalSection(&d->DimLock);
    d->fDimLock = FALSE;
  }
}

// Unlike DestroyDimOnce, this keeps the lock, so a later InitDimOnce can bring the model back.
void DimModeLost(VXINSTANCE* pvx) {
  DIMSTATE* d = DS(pvx);
  DimLock lock(d);
  if (pvx->Dim.fDimEnabled || pvx->Dim.fDimAllowed) {
    VXTrace(pvx, TT_DIM, "DimCache: the mode no longer has the persistent cache, switched off");
  }
  pvx->Dim.fDimEnabled = FALSE;
  pvx->Dim.fDimAllowed = FALSE;
  if (d != nullptr) {
    d->fGranted = FALSE;
    EmptyModel(pvx, d);
    FreeModel(pvx, d);
  }
}

// Returns 1 only if the switch took effect. Switching off keeps the objects, so switching on again
// finds them.
ULONG DimSwitch(VXINSTANCE* pvx, BOOL fOn) {
  DIMSTATE* d = DS(pvx);
  if (d == nullptr) return 0;
  DimLock lock(d);
  if (!pvx->Dim.fDimAllowed || !d->fGranted) return 0;
  pvx->Dim.fDimEnabled = fOn;
  return 1;
}

BOOL DimInUse(VXINSTANCE* pvx) {
  DIMSTATE* d = DS(pvx);
  if (d == nullptr) return FALSE;
  DimLock lock(d);
  return Enabled(pvx, d) && d->vcDimShadows == 0;
}

ULONG Cache_FindDimObject(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, ULONG ulBPP, ULONG width,
                          ULONG height, ULONG numchunks, PBYTE* ppbuf, ULONG* pcount) {
  DIMSTATE* d = DS(pvx);
  if (d == nullptr) return RETURN_CACHE_NONE;
  DimLock lock(d);
  if (!Enabled(pvx, d) || d->vcDimShadows != 0) return RETURN_CACHE_NONE;
  VXASSERT(pvx, ulBPP <= 2);
  const uint64_t bytes = BitmapBytes(ulBPP, width, height);
  const uint64_t D = static_cast<uint64_t>(numchunks) * 2048 + d->vcbDimOverhead;

  if (bytes < d->vcbDimMinBitmap || D > d->vcbDimCacheSize) {
    if (d->vcbDimCacheUsed > d->vcbDimCacheSize) {
      const uint64_t freed = Evict(pvx, d, 0, ppbuf, pcount);
      VXTrace(pvx, TT_DIM, "DimCache: idle free of %llu dim bytes",
              static_cast<unsigned long long>(freed));
    }
    return RETURN_CACHE_NONE;
  }
  if (DIM_OBJECT* o = Find(d, crc1, crc2)) {
    if (o->dim_flags & FLAGS_DIM_INVALID) {
      VXTrace(pvx, TT_DIM, "DimCache: dim invalid, skip DIM cache");
      return RETURN_CACHE_NONE;
    }
    if (!(o->dim_flags & FLAGS_DIM_READONLY)) {
      DLRemove(&o->lru);
      DLInsertTail(d->plisth_lru, &o->lru);
    }
    return RETURN_CACHE_DIM_MATCH;
  }
  if (d->vcbDimCacheUsed + D > d->vcbDimCacheSize) {
    const uint64_t freed = Evict(pvx, d, D, ppbuf, pcount);
    if (freed < D && d->vcbDimCacheUsed + D > d->vcbDimCacheSize) {
      VXTrace(pvx, TT_DIM, "DimCache: not enough cache freed (needed %llu)",
              static_cast<unsigned long long>(D));
      return RETURN_CACHE_NONE;
    }
  }
  DIM_OBJECT* o = NewObject(pvx, crc1, crc2, static_cast<ULONG>(D), 0, 0);
  if (o == nullptr) return RETURN_CACHE_NONE;
  Link(pvx, d, o);
  if (d->fJournal) DLInsertTail(&d->listh_created, &o->journal);
  return RETURN_CACHE_DIM_CREATED;
}

BOOL Cache_ClientAddDim(VXINSTANCE* pvx, const DIMENTRY* e) {
  DIMSTATE* d = DS(pvx);
  if (d == nullptr || e == nullptr) return FALSE;
  DimLock lock(d);
  if (!Enabled(pvx, d)) return FALSE;
  if (e->bytes == 0 || e->bytes > DIM_MAX_ENTRY_SIZE) {
    VXTrace(pvx, TT_DIM, "DimCache: dim - crc1 %08x crc2 %08x of %u bytes refused", e->crc1,
            e->crc2, e->bytes);
    return FALSE;
  }
  if (Find(d, e->crc1, e->crc2) != nullptr) {
    VXTrace(pvx, TT_DIM, "DimCache: dim - crc1 %08x crc2 %08x already exists, skip adding",
            e->crc1, e->crc2);
    return FALSE;
  }
  // A store cannot hold more entries than fit at the smallest size; more
  // would only cost the host memory and time. One trace until the model is
  // set up again.
  if (d->cObjects >= d->cMaxClientObjects) {
    if (!d->fLimitTraced) {
      d->fLimitTraced = TRUE;
      VXTrace(pvx, TT_DIM, "DimCache: dim - the store holds at most %u entries, refusing the rest",
              d->cMaxClientObjects);
    }
    return FALSE;
  }
  const ULONG flags = e->flags & FLAGS_DIM_READONLY;
  DIM_OBJECT* o = NewObject(pvx, e->crc1, e->crc2, e->bytes, flags, e->level);
  if (o == nullptr) return FALSE;
  Link(pvx, d, o);
  if (flags) VXTrace(pvx, TT_DIM, "DimCache: dim (crc1 %08x crc2 %08x) created READONLY", e->crc1, e->crc2);
  return TRUE;
}

ULONG Cache_ClientRemoveDim(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, BOOL fError) {
  DIMSTATE* d = DS(pvx);
  if (d == nullptr) return 0;
  DimLock lock(d);
  if (!Enabled(pvx, d)) return 0;
  DIM_OBJECT* o = Find(d, crc1, crc2);
  if (o == nullptr) {
    // One that a command in progress evicted is dropped for good.
    for (DIMLINK* p = d->listh_evicted.Flink; p != &d->listh_evicted; p = p->Flink) {
      DIM_OBJECT* e = FromJournal(p);
      if (e->crc1 == crc1 && e->crc2 == crc2) {
        // Off the journal, so DimCmdAbort cannot bring back an object the client no longer has.
        DLRemove(&e->journal);
        VXFreeMem(pvx, e);
        return 1;
      }
    }
    VXTrace(pvx, TT_DIM, "DimCache: dim not found");
    return 0;
  }
  if (fError) {
    // After an error the object still counts towards the bytes used, and lookups skip it.
    o->dim_flags |= FLAGS_DIM_INVALID;
    return 1;
  }
  Unlink(d, o);
  // The current command may have created it, and DimCmdAbort would otherwise walk into freed
  // memory.
  DLRemove(&o->journal);
  VXFreeMem(pvx, o);
  return 1;
}

// Only the limit changes. Evicting needs a buffer for delete records, so it is left to the next
// lookups.
void Cache_ClientResizeDim(VXINSTANCE* pvx, ULONG cbNewSize) {
  DIMSTATE* d = DS(pvx);
  if (d == nullptr) return;
  DimLock lock(d);
  VXTrace(pvx, TT_DIM, "DimCache: client resizing dim cache - old size %llu, new size %u",
          static_cast<unsigned long long>(d->vcbDimCacheSize), cbNewSize);
  d->vcbDimCacheSize = cbNewSize;
}

void DimCmdBegin(VXINSTANCE* pvx) {
  DIMSTATE* d = DS(pvx);
  // Without the lock the journal heads have never been initialised and must not be walked.
  if (d == nullptr || !d->fDimLock) return;
  DimLock lock(d);
  d->fJournal = TRUE;
}

// Makes the command's changes final: evicted objects are freed, and created ones merely leave the
// journal and stay in the model.
void DimCmdCommit(VXINSTANCE* pvx) {
  DIMSTATE* d = DS(pvx);
  if (d == nullptr || !d->fDimLock) return;
  DimLock lock(d);
  d->fJournal = FALSE;
  FreeList(pvx, &d->listh_evicted, true);
  while (!DLEmpty(&d->listh_created)) DLRemove(d->listh_created.Flink);
}

void DimCmdAbort(VXINSTANCE* pvx) {
  DIMSTATE* d = DS(pvx);
  if (d == nullptr || !d->fDimLock) return;
  DimLock lock(d);
  d->fJournal = FALSE;
  while (!DLEmpty(&d->listh_created)) {
    DIM_OBJECT* o = FromJournal(d->listh_created.Flink);
    DLRemove(&o->journal);
    Unlink(d, o);
    VXFreeMem(pvx, o);
  }
  // Evicted ones return at the least-recently-used end, oldest first.
  while (!DLEmpty(&d->listh_evicted)) {
    DIM_OBJECT* o = FromJournal(d->listh_evicted.Blink);
    DLRemove(&o->journal);
    if (d->plisth_hash != nullptr) {
      Link(pvx, d, o, /*lruHead=*/true);
    } else {
      VXFreeMem(pvx, o);
    }
  }
}

BOOL Cache_CheckDim(VXINSTANCE* pvx, std::string* pWhy) {
  DIMSTATE* d = DS(pvx);
  if (d == nullptr || d->plisth_hash == nullptr) return TRUE;
  DimLock lock(d);
  auto fail = [&](std::string s) {
    if (pWhy) *pWhy = std::move(s);
    return FALSE;
  };
  uint64_t sum = 0;
  ULONG count = 0, evictable = 0;
  for (ULONG i = 0; i < d->cBuckets; ++i) {
    DIMLINK* h = &d->plisth_hash[i];
    for (DIMLINK* p = h->Flink; p != h; p = p->Flink) {
      if (p->Flink->Blink != p) return fail("broken bucket link");
      DIM_OBJECT* o = FromHash(p);
      if (BucketIndex(d, o->crc1, o->crc2) != i) return fail("object in the wrong bucket");
      const bool onLru = o->lru.Flink != &o->lru;
      if (onLru == ((o->dim_flags & FLAGS_DIM_READONLY) != 0))
        return fail("read-only object on the LRU list, or evictable one off it");
      if (o->dim_flags & ~(FLAGS_DIM_READONLY | FLAGS_DIM_INVALID)) return fail("unknown flags");
      for (DIMLINK* q = p->Flink; q != h; q = q->Flink) {
        const DIM_OBJECT* r = FromHash(q);
        if (r->crc1 == o->crc1 && r->crc2 == o->crc2) return fail("signature held twice");
      }
      sum += o->size;
      ++count;
      if (onLru) ++evictable;
      if (count > 10'000'000) return fail("bucket loops");
    }
  }
  ULONG lru = 0;
  for (DIMLINK* p = d->plisth_lru->Flink; p != d->plisth_lru; p = p->Flink) {
    if (p->Flink->Blink != p) return fail("broken LRU link");
    if (++lru > count) return fail("LRU list longer than the model");
  }
  if (lru != evictable) return fail("LRU list does not hold every evictable object");
  if (sum != d->vcbDimCacheUsed) return fail("vcbDimCacheUsed is not the sum of the sizes");
  if (count != d->cObjects) return fail("object count is wrong");
  if (!d->fJournal && (!DLEmpty(&d->listh_created) || !DLEmpty(&d->listh_evicted)))
    return fail("journal outside a command");
  return TRUE;
}

// Counts read-only and invalid objects too, but not evicted ones waiting in the journal.
ULONG Cache_DimObjectCount(VXINSTANCE* pvx) {
  DIMSTATE* d = DS(pvx);
  if (d == nullptr) return 0;
  DimLock lock(d);
  return d->cObjects;
}

uint64_t Cache_DimBytesUsed(VXINSTANCE* pvx) {
  DIMSTATE* d = DS(pvx);
  if (d == nullptr) return 0;
  DimLock lock(d);
  return d->vcbDimCacheUsed;
}

BOOL Cache_DimHolds(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, ULONG* pFlags) {
  DIMSTATE* d = DS(pvx);
  if (d == nullptr || d->plisth_hash == nullptr) return FALSE;
  DimLock lock(d);
  const DIM_OBJECT* o = Find(d, crc1, crc2);
  // Written only when the object is found. An invalid object counts as held, so the flags are
  // needed to tell it apart.
  if (o != nullptr && pFlags != nullptr) *pFlags = o->dim_flags;
  return o != nullptr;
}
