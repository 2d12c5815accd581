// The driver's model of the client's cache memory.
//
// The client keeps two blocks of memory for objects the driver sends it (the
// large cache and the tiny cache) and never tells the driver what it holds:
// the driver decides where every object goes and which object is overwritten.
// This model is that decision's only authority. An object is named on the
// wire by its client object number, its byte offset divided by its chunk
// size, so the model's layout is a contract with the client.
//
// Layout: the first 2048 bytes of the large cache are eight 256-byte chunks
// (pointer shapes); the rest is the 2K area, whose low end is lent to two
// overlap ranges of 2K chunks that may be split into 128-byte (first) and
// 512-byte subchunks. The tiny cache holds 32-byte chunks.
//
// Besides the memory model this record holds the two handle tables the
// client keeps (glyph and brush handles), the cache lock, the host's hit
// statistics and a journal that undoes a failed command's creations.
#pragma once

#include <vxcache/dims.h>
#include <vxinst/instance.h>

#include <thread>

// ---------------------------------------------------------------------------
// Chunk types: each object lives in chunks of exactly one type.
enum CHUNKTYPE : ULONG {
  _2K = 0,    // the 2K area, objects of one chunk or chains
  _512B = 1,  // 512-byte subchunks of split 2K chunks
  _128B = 2,  // 128-byte subchunks of split 2K chunks
  _TINY = 3,  // the tiny cache, 32-byte chunks
  _256B = 4,  // the first 2048 bytes of the large cache, 8 chunks
};
constexpr ULONG CACHE_CHUNKTYPES = 5;

// Cache types, bits 29 to 31 of crc2 (bcrc_type): 1 bitmaps and pointer
// images, 2 glyphs, 3 brushes, 4 saved screen areas, 5 palettes and colour
// translation tables.
constexpr ULONG TOTAL_VEXLANECACHE = 5;
constexpr ULONG BCRC_TYPE_SHIFT = 29;
constexpr ULONG BcrcType(ULONG crc2) { return crc2 >> BCRC_TYPE_SHIFT; }
// The one-bit marker of the flagged lookup, in the stored crc2.
constexpr ULONG CACHE_CRC2_MARKER = 0x10000000;
// crc2 of a split chunk or of a chain link that is not an object head.
constexpr ULONG CACHE_CRC2_INTERNAL = 0xFFFFFFFF;

// Result codes of every lookup, allocation and handle operation.
constexpr ULONG RETURN_CACHE_OK = 0;
constexpr ULONG RETURN_CACHE_ERROR = 1;
constexpr ULONG RETURN_CACHE_LOCKED = 2;
constexpr ULONG RETURN_CACHE_OFF = 3;
constexpr ULONG RETURN_CACHE_NONE = 4;
constexpr ULONG RETURN_CACHE_NOMATCH = 5;
constexpr ULONG RETURN_CACHE_MATCH = 6;
constexpr ULONG RETURN_CACHE_CREATED = 7;

// LockInfo of a lookup: 0 locks a _2K object as p_2KLock; 1 and 2 put the
// object's 2K chunk in a pointer slot; anything else locks nothing.
constexpr ULONG CACHE_LOCK_2K = 0;
constexpr ULONG CACHE_LOCK_PTR1 = 1;
constexpr ULONG CACHE_LOCK_PTR2 = 2;
constexpr ULONG CACHE_LOCK_NONE = 3;

// ---------------------------------------------------------------------------
// Intrusive doubly linked circular list; a head is a link of its own.
struct CACHELINK {
  CACHELINK* Flink;
  CACHELINK* Blink;
};

// The part every control entry starts with: its hash bucket or free list
// link, and its keys (crc2 0: free).
struct CONTROL_ENTRY {
  CACHELINK link;
  ULONG crc1;
  ULONG crc2;
};

// typehelp of a split 2K chunk.
constexpr ULONG_PTR SPLIT_CONTROLFLAG = 0x1;
constexpr ULONG_PTR SPLIT_128B = 0x4;  // clear: 512-byte subchunks
constexpr ULONG SPLIT_MASK_SHIFT = 8;
constexpr ULONG_PTR SPLIT_MASK = ULONG_PTR{0xFFFF} << SPLIT_MASK_SHIFT;

// One 2K chunk. typehelp is 0 for a single-chunk object, the next entry of
// the chain (`chained`, 0 in the last link) for a chained object, and the
// split view (controlflag, size bit, in-use mask) for a split chunk; entries
// are aligned, so bit 0 tells a split chunk from a chain pointer.
// chainarea, kept in an object head only, is the small area (_512B or
// _128B) the object's chunks reach into, _2K when none: eviction asks it of
// every chain head it passes, so it must not cost a walk of the chain.
struct CONTROL_2K {
  CONTROL_ENTRY hdr;
  ULONG_PTR typehelp;
  CACHELINK lru_2K;     // listh_lru[_2K]
  CACHELINK lru_small;  // listh_lru[_512B] or listh_lru[_128B]
  ULONG chainarea;      // heads only; meaningless in links, split and free chunks
};

// One 512-byte or 128-byte subchunk; it ages with its 2K chunk.
struct CONTROL_SUBCHUNK {
  CONTROL_ENTRY hdr;
};

// One tiny or 256-byte chunk.
struct CONTROL_SMALLOBJ {
  CONTROL_ENTRY hdr;
  CACHELINK lru;  // listh_lru[_TINY] or listh_lru[_256B]
};

// ---------------------------------------------------------------------------
// Statistics: a {lookups, hits} pair per cache type. The pairs of types 1 to
// 4 lie, in type order, at the start of the host's block (DrvConnect); the
// pair of type 5 is the driver's own.
struct CACHE_STATS {
  ULONG lookups;
  ULONG hits;
};
struct VEXLANECACHESTATS {
  CACHE_STATS Stats[4];
};

// The cache descriptor, one per driver instance.
struct CACHE {
  ULONG largecachesize;
  ULONG tinycachesize;
  ULONG min_count_128B;
  ULONG min_count_512B;
  ULONG max_count_128B;
  ULONG max_count_512B;
  ULONG percent_cache_subset;
  ULONG percent_maxbitmapsize;
  ULONG mintinycachesize;
  ULONG maxbitmapsize;
  VEXLANECACHESTATS* pstats;
  ULONG startoffsetofchunk[CACHE_CHUNKTYPES];
  ULONG sizeofchunk[CACHE_CHUNKTYPES];
  PBYTE pcontrolarray[CACHE_CHUNKTYPES];
  ULONG countcontrolarray[CACHE_CHUNKTYPES];
  PBYTE pendcontrolarray[CACHE_CHUNKTYPES];
  CONTROL_2K* pstartoverlap_2K[CACHE_CHUNKTYPES];
  CONTROL_2K* pendoverlap_2K[CACHE_CHUNKTYPES];
  CONTROL_2K* p_2KLock;
  CONTROL_2K* p_PtrLock1;
  CONTROL_2K* p_PtrLock2;
  CONTROL_2K* pcurrent_split_512B;
  CONTROL_2K* pcurrent_split_128B;
  CACHELINK listh_lru[CACHE_CHUNKTYPES];
  CACHELINK listh_free[CACHE_CHUNKTYPES];
  CACHELINK* listh_crc[CACHE_CHUNKTYPES];
  ULONG count_listh_crc[CACHE_CHUNKTYPES];
};

// Chunk sizes, shifts and bucket counts by chunk type.
constexpr ULONG CacheChunkSize[CACHE_CHUNKTYPES] = {2048, 512, 128, 32, 256};
constexpr ULONG CacheChunkShift[CACHE_CHUNKTYPES] = {11, 9, 7, 5, 8};
constexpr ULONG CacheBuckets[CACHE_CHUNKTYPES] = {317, 631, 317, 317, 1};
constexpr ULONG CacheEntrySize[CACHE_CHUNKTYPES] = {
    sizeof(CONTROL_2K), sizeof(CONTROL_SUBCHUNK), sizeof(CONTROL_SUBCHUNK),
    sizeof(CONTROL_SMALLOBJ), sizeof(CONTROL_SMALLOBJ)};

// Layout limits.
constexpr ULONG CACHE_MAX_LARGE = 8388608;
constexpr ULONG CACHE_MAX_TINY = 32768;
constexpr ULONG CACHE_MAX_SIZE128 = 522240;   // 4080 subchunks
constexpr ULONG CACHE_MAX_SMALLAREAS = 2095104;

// ---------------------------------------------------------------------------
// Handle tables mirrored from the client.
constexpr ULONG GLYPH_OBJOBJ_COUNT = 128;
constexpr ULONG BRUSH_OBJOBJ_COUNT = 112;
constexpr ULONG OBJOBJ_BUCKETS = 23;
constexpr USHORT GLYPH_KEY_UNHASHED = 0x8000;
constexpr BYTE BRUSH_HANDLE_UNHASHED = 0x80;

struct GLYPH_OBJOBJ {
  CACHELINK hash;
  CACHELINK lru;
  USHORT key;     // object number (0-11), chunk type (12-14), unhashed (15)
  USHORT handle;  // entry index
};
struct BRUSH_OBJOBJ {
  CACHELINK hash;
  CACHELINK lru;
  ULONG key;     // object number (0-11), rotation (12-17), 256-colour (18)
  USHORT colors; // two-colour pair, 0 for other patterns
  BYTE handle;   // entry index (0-6), unhashed (7)
};
struct GLYPHOBJOBJTABLE {
  GLYPH_OBJOBJ entry[GLYPH_OBJOBJ_COUNT];
  CACHELINK bucket[OBJOBJ_BUCKETS];
  CACHELINK lru;  // least recently used first
};
struct BRUSHOBJOBJTABLE {
  BRUSH_OBJOBJ entry[BRUSH_OBJOBJ_COUNT];
  CACHELINK bucket[OBJOBJ_BUCKETS];
  CACHELINK lru;
};

// ---------------------------------------------------------------------------
// The journal of one command (between the command hooks' Begin and Commit):
// objects created and markers set on the generating thread, undone on Abort.
constexpr BYTE CACHEJ_CREATE = 1;
constexpr BYTE CACHEJ_MARK = 2;
struct CACHEJOURNALREC {
  void* entry;
  ULONG crc1;
  ULONG crc2;  // CREATE: as stored at creation; MARK: before the marker
  BYTE kind;
  BYTE chunk_type;
};
constexpr ULONG CACHE_INUSE_MAX = 64;
struct CACHEJOURNAL {
  BOOL fActive;
  std::thread::id owner;  // the thread whose changes are journaled
  CACHEJOURNALREC* prec;  // allocated with the control arrays, grown when a command needs more
  ULONG crec;
  ULONG ccap;
  ULONG cmax;             // the most a command can need after compaction
  BOOL fOverflow;         // records were lost: Abort forgets every object
  CONTROL_2K* p2KLockAtBegin;
  // 2K chunks holding objects the command has matched or created: lookups
  // on other threads (the pointer's) must not evict them while its bytes
  // may still be on their way. On overflow they evict nothing at all.
  CONTROL_2K* apInUse[CACHE_INUSE_MAX];
  ULONG cInUse;
  BOOL fInUseOverflow;
  BOOL fHandlesSaved;     // the tables below hold the state at Begin
  GLYPHOBJOBJTABLE glyphSaved;
  BRUSHOBJOBJTABLE brushSaved;
};

// ---------------------------------------------------------------------------
// The cache subsystem's state, owned by the session object (pvx->pCache).
struct CACHESTATE {
  CACHE gcache;

  // Lookup modifiers of the flagged lookup, and the last match's crc2.
  ULONG crc2_or;     // normally 0
  ULONG crc2_mask;   // normally all ones
  ULONG crc2_last;

  RTL_CRITICAL_SECTION CacheLock;  // re-entrant; every lookup holds it
  BOOL fCacheLock;
  BOOL fInitOnce;

  CACHE_STATS Stats5;            // cache type 5
  VEXLANECACHESTATS LocalStats;  // stands in while the host gave no block

  // Global flags read with the tuning values.
  ULONG FoxProSlowDialogPaintingFix;
  ULONG MSOffice97AssistantFix;
  ULONG QVAVexlaneFlags;

  GLYPHOBJOBJTABLE glyph_objobj;
  BRUSHOBJOBJTABLE brush_objobj;

  CACHEJOURNAL journal;

  DIMSTATE dim;  // the persistent cache model
};

// ---------------------------------------------------------------------------
// Wiring: registers ResetDynamic as a reset (ResetProtocolState) and the
// command hook that undoes a failed command's creations. Called once by the
// session object after pvx->pCache is set.
[[nodiscard]] BOOL CacheAttach(VXINSTANCE* pvx);

// Life cycle.
[[nodiscard]] BOOL InitOnce(VXINSTANCE* pvx);           // surface enable
void DestroyOnce(VXINSTANCE* pvx);        // surface disable / failed enable
[[nodiscard]] BOOL AllocateDynamic(VXINSTANCE* pvx);    // per-connection buffers created
void DeallocateDynamic(VXINSTANCE* pvx);  // per-connection buffers freed
void ResetDynamic(VXINSTANCE* pvx);       // every connection: empty model

// Address operations (no lock).
BOOL Cache_ValidateObjectAddress(VXINSTANCE* pvx, const void* entry, ULONG chunk_type);
BOOL Cache_2KToSubchunk(VXINSTANCE* pvx, CONTROL_2K* pcontrol_2k, ULONG subchunk,
                        CONTROL_SUBCHUNK** ppentry, ULONG* psmallchunktype);
BOOL Cache_SubchunkTo2K(VXINSTANCE* pvx, CONTROL_SUBCHUNK* pentry, CONTROL_2K** ppcontrol_2k,
                        ULONG* pchunk_type, ULONG* pbit);
BOOL Cache_IsLocked(VXINSTANCE* pvx, const CONTROL_2K* pentry);
BOOL Cache_2KUnlock(VXINSTANCE* pvx);
void Cache_PtrUnlock(VXINSTANCE* pvx);

// Lookups (each holds the cache lock).
ULONG Cache_FindObject(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, ULONG chunk_type, BOOL bAlloc,
                       ULONG LockInfo, ULONG* pClientObject);
ULONG Cache_FindObjectFlagged(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, ULONG chunk_type,
                              BOOL bAlloc, ULONG LockInfo, ULONG* pClientObject, BOOL* pbFlag);
ULONG Cache_FindChainObject(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, BOOL bAlloc,
                            ULONG* pClientObject, CONTROL_2K** ppcontrol_2k);
[[nodiscard]] BOOL ChainObject(VXINSTANCE* pvx, CONTROL_2K* pcontrol_2k, ULONG extra, ULONG* ClientObjects);
ULONG CRC_DeleteObject(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, ULONG chunk_type);

// Internal steps of the lookups, called under the cache lock.
ULONG Cache_CRCtoObject(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, ULONG chunk_type,
                        void** ppentry);
ULONG Cache_GetFreeObject(VXINSTANCE* pvx, void** ppentry, ULONG chunk_type,
                          ULONG* plimit_chunk_type);
ULONG FreeObject(VXINSTANCE* pvx, void* pentry, ULONG chunk_type);
ULONG Cache_FreeSplit2K(VXINSTANCE* pvx, CONTROL_2K* pcontrol_2k);
BOOL Cache_ChainSmallType(VXINSTANCE* pvx, CONTROL_2K* pcontrol_2k, ULONG* psmallchunktype);
BOOL Cache_ObjectToClientObject(VXINSTANCE* pvx, const void* pentry, ULONG chunk_type,
                                ULONG* pClientObject);

// Handle tables (generator thread; no lock).
ULONG Cache_GlyphObjObjHandle(VXINSTANCE* pvx, ULONG ClientObject, ULONG chunk_type,
                              ULONG* phandle);
ULONG Cache_BrushObjObjHandle(VXINSTANCE* pvx, ULONG ClientObject, BYTE rotation,
                              USHORT colorpair, BYTE j256Color, ULONG* phandle);
