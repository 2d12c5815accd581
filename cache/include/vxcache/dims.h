// The persistent (DIM) bitmap cache: the driver's model of the store a
// client keeps on its disk across connections. A bitmap in it is named by
// its 64-bit signature (crc2, crc1). The client reports what it holds and
// drops through client data messages; for every bitmap large enough the
// bitmap stream either refers to the client's copy by signature or tells the
// client to store it, evicting least recently used signatures with delete
// records when the store is full.
//
// The model is used only while the negotiated mode has VXGCAPS_DIM_CACHE,
// the client has not switched it off, and no shadow is attached. Sizes from
// the client are kept and summed in 64 bits.
#pragma once

#include <vxinst/instance.h>

#include <cstdint>
#include <string>

// Results of Cache_FindDimObject, continuing the cache's result codes.
constexpr ULONG RETURN_CACHE_DIM_MATCH = 8;    // the client holds it: refer by signature
constexpr ULONG RETURN_CACHE_DIM_CREATED = 9;  // the client is to store it by signature

constexpr ULONG DIM_HASH_BUCKETS = 317;
constexpr ULONG DIM_MAX_EVICTIONS = 32;         // objects evicted per lookup at most
constexpr ULONG DIM_DELETE_RECORD = 0xE0;       // delete record: 0xE0, crc2, crc1
constexpr ULONG DIM_DELETE_RECORD_SIZE = 9;
constexpr ULONG DIM_MIN_BITMAP_FLOOR = 2048;    // the smallest minimum a client may set
// The largest per-bitmap overhead a client may announce, and the largest
// size one bitmap may take in its store (the largest chained bitmap plus
// that overhead): anything above is refused as absurd.
constexpr ULONG DIM_MAX_OVERHEAD = 64 * 1024;
constexpr ULONG DIM_MAX_ENTRY_SIZE = 1026 * 2048 + DIM_MAX_OVERHEAD;

// dim_flags.
constexpr ULONG FLAGS_DIM_READONLY = 0x1;  // never evicted, not on the LRU list
constexpr ULONG FLAGS_DIM_INVALID = 0x2;   // the client reported an error: never referred to

// One signature the client holds or is told to store.
struct DIMLINK {
  DIMLINK* Flink;
  DIMLINK* Blink;
};
struct DIM_OBJECT {
  DIMLINK hash;     // bucket crc1 mod DIM_HASH_BUCKETS
  DIMLINK lru;      // LRU list, least recently used first (not while read-only)
  ULONG crc1;
  ULONG crc2;
  ULONG size;       // bytes it takes in the client's store
  ULONG dim_flags;
  ULONG level;      // the signature level the client reported (recorded only)
  DIMLINK journal;  // created or evicted by the command being generated
};

// An entry of a type-4 client data message.
struct DIMENTRY {
  ULONG crc1;
  ULONG crc2;
  ULONG bytes;
  BYTE flags;  // bit 0: read-only
  BYTE level;
};

// The model (one per driver instance, in CACHESTATE).
struct DIMSTATE {
  // cBuckets heads (DIM_HASH_BUCKETS at first, doubled as the model grows),
  // NULL before InitDimOnce. The bucket of a signature comes from a keyed
  // hash, so that a client cannot choose signatures that share one bucket.
  DIMLINK* plisth_hash;
  ULONG cBuckets;
  uint64_t hashKey;
  // The most objects the client's messages may add: the negotiated store
  // filled with entries of the smallest size the model ever makes.
  ULONG cMaxClientObjects;
  BOOL fLimitTraced;
  DIMLINK* plisth_lru;
  uint64_t vcbDimCacheUsed;  // sum of the objects' sizes
  uint64_t vcbDimCacheSize;  // the client's store size
  ULONG vcbDimMinBitmap;
  ULONG vcbDimOverhead;
  LONG vcDimShadows;
  ULONG cObjects;
  RTL_CRITICAL_SECTION DimLock;
  BOOL fDimLock;
  // The current mode has VXGCAPS_DIM_CACHE: set when a lone client's
  // negotiation grants it, cleared when the mode loses it. Kept here, under
  // the DIM lock, so that the generator never reads the mode while a
  // connection call changes it.
  BOOL fGranted;
  // The journal of the command being generated: objects it created and
  // objects it evicted (kept until the command's bytes went out).
  BOOL fJournal;
  DIMLINK listh_created;
  DIMLINK listh_evicted;
};

// Sets up an empty model from the negotiated DIM settings (pvx->Dim); runs
// whenever a lone client's connection negotiates the persistent cache.
// FALSE (the cache disabled) when memory or the lock cannot be had.
BOOL InitDimOnce(VXINSTANCE* pvx);
// A shadowing client joined or left the session.
void ShadowDimIn(VXINSTANCE* pvx);
void ShadowDimOut(VXINSTANCE* pvx);
// Empties the model, whatever the flags say.
void ResetDim(VXINSTANCE* pvx);
// Releases the model and its lock (instance destroyed).
void DestroyDimOnce(VXINSTANCE* pvx);
// The negotiated mode lost VXGCAPS_DIM_CACHE (or the last client left):
// switch the cache off and release the model until a lone client negotiates
// it again.
void DimModeLost(VXINSTANCE* pvx);
// The client's enable and disable messages: 1 when the switch was made, 0
// when the connection did not negotiate the cache or the mode lost it.
ULONG DimSwitch(VXINSTANCE* pvx, BOOL fOn);
// Whether bitmaps may use the persistent cache now.
BOOL DimInUse(VXINSTANCE* pvx);

// The lookup of the bitmap stream (generator thread). ulBPP, width and
// height (both minus one) describe the bitmap; numchunks is the number of
// 2K chunks it needs. Delete records are appended at *ppbuf, advancing it
// and *pcount by 9 each. RETURN_CACHE_NONE, _DIM_MATCH or _DIM_CREATED.
ULONG Cache_FindDimObject(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, ULONG ulBPP, ULONG width,
                          ULONG height, ULONG numchunks, PBYTE* ppbuf, ULONG* pcount);

// Client data operations. Add and remove do nothing while the cache is off.
BOOL Cache_ClientAddDim(VXINSTANCE* pvx, const DIMENTRY* pEntry);
ULONG Cache_ClientRemoveDim(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, BOOL fError);
void Cache_ClientResizeDim(VXINSTANCE* pvx, ULONG cbNewSize);

// Command hooks: what a failed command created is removed and what it
// evicted comes back, since its delete records never reached the client.
void DimCmdBegin(VXINSTANCE* pvx);
void DimCmdCommit(VXINSTANCE* pvx);
void DimCmdAbort(VXINSTANCE* pvx);

// Checks the model's invariants (buckets, LRU list, sizes, counts); FALSE
// with a description in *pWhy when one is broken.
BOOL Cache_CheckDim(VXINSTANCE* pvx, std::string* pWhy);
// Number of objects, bytes in use and the store size (for tests and tools).
ULONG Cache_DimObjectCount(VXINSTANCE* pvx);
uint64_t Cache_DimBytesUsed(VXINSTANCE* pvx);
// Looks a signature up without touching anything; its flags in *pFlags.
BOOL Cache_DimHolds(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, ULONG* pFlags);
