// Bitmap identity: the attribute key (crc2) of a bitmap and the chunks it
// needs in the client's cache, the surface look-aside table that remembers
// the keys computed for an engine surface so that a surface blitted again
// unchanged is recognised without reading its pixels, and the source surface
// history whose predicates the blit front ends use to decide how to send a
// blit.
#pragma once

#include <engine/ddi.h>
#include <vxcache/cache.h>
#include <vxinst/instance.h>

// Cache type of bitmaps and pointer images (bits 29-31 of crc2).
constexpr ULONG BCRC_TYPE_BITMAP = 1;

// crc2 of a bitmap: format in bits 0-2, pixel offset 3-5, width - 1 6-17,
// height - 1 18-28, the cache type in 29-31.
constexpr ULONG BITMAP_CRC2_ATTRIBUTES(ULONG ulBPP, ULONG xpxloffset, ULONG width1,
                                       ULONG height1) {
  return (ulBPP & 7) | ((xpxloffset & 7) << 3) | ((width1 & 0xFFF) << 6) |
         ((height1 & 0x7FF) << 18) | (BCRC_TYPE_BITMAP << BCRC_TYPE_SHIFT);
}
constexpr ULONG Crc2Format(ULONG crc2) { return crc2 & 7; }
constexpr ULONG Crc2Width1(ULONG crc2) { return (crc2 >> 6) & 0xFFF; }
constexpr ULONG Crc2Height1(ULONG crc2) { return (crc2 >> 18) & 0x7FF; }

// The bitmap Cache_BitmapAttributes describes: format (0 1 bpp, 1 4 bpp,
// 2 8 bpp), pixel offset, width and height (not minus one).
struct BITMAPATTRIN {
  ULONG ulBPP;
  ULONG xpxloffset;
  ULONG width;
  ULONG height;
};
constexpr ULONG BITMAP_CONTROLINFO = 8;       // bytes reserved in a bitmap's first chunk
constexpr ULONG BITMAP_CONTROLINFO_MAX = 1024;

// crc2, the chunk type and the number of 2K chunks (0: one _512B object) of a
// bitmap whose first chunk reserves controlinfo bytes. FALSE for invalid
// input (an offset too large for the format, a width above 4096 (2048 at
// 8 bpp: a row must fit in one chunk), a height
// above 2048, controlinfo above 1024).
[[nodiscard]] BOOL Cache_BitmapAttributes(VXINSTANCE* pvx, const BITMAPATTRIN* pbmin, ULONG controlinfo,
                            ULONG* pcrc2, ULONG* pnumchunks, ULONG* pchunk_type);

// ---------------------------------------------------------------------------
// The surface look-aside table.
constexpr ULONG SURFTLB_ENTRIES = 16;

struct SURFTLBLINK {
  SURFTLBLINK* Flink;
  SURFTLBLINK* Blink;
};

struct SURFTLB {
  SURFTLBLINK link;  // the LRU list (least recently used first)
  HSURF hsurf;       // 0: unused
  ULONG surfuniq;
  ULONG xlateuniq;
  ULONG crc1;
  ULONG crc2;        // 0: unused
  ULONG controlinfo;
  ULONG numchunks;
  ULONG chunk_type;
};

// A caller's request to consult the table.
constexpr ULONG CHECKSURFTLB_CONSULT = 1;
struct CHECKSURFTLB {
  ULONG flag;  // CHECKSURFTLB_CONSULT, anything else: do not consult
  HSURF hsurf;
  ULONG surfuniq;
  ULONG xlateuniq;
};

// ---------------------------------------------------------------------------
// The source surface history.
constexpr ULONG SURFHIST_BUCKETS = 7;
constexpr ULONG SURFHIST_BUCKETSIZE = 7;
constexpr ULONG SURFHIST_ENTRIES = SURFHIST_BUCKETS * SURFHIST_BUCKETSIZE;

struct SURFHIST {
  SURFHIST* pNext;
  HSURF hsurf;      // 0: unused
  ULONG iUniq;      // when first recorded
  ULONG xlateuniq;  // 0 when none
  ULONG fChanged;
  LONG cx;
  LONG cy;
  LONG left;        // destination of the blit that recorded it
  LONG top;
};

// The identity subsystem's state; the session object owns it
// (pvx->pSurfId).
struct SURFIDSTATE {
  SURFTLB Tlb[SURFTLB_ENTRIES];
  SURFTLBLINK TlbLru;     // head of the LRU list
  ULONG TlbLookups;       // lookups that consulted the table, for statistics
  ULONG TlbHits;          // of those, the ones whose keys were used
  SURFHIST* pHist;        // SURFHIST_ENTRIES entries, generator start to stop
  SURFHIST* apBucket[SURFHIST_BUCKETS];
};

// Builds the look-aside table (every entry unused, in index order). Called
// once by the session object after pvx->pSurfId is set; the session also
// installs SurfHist_Init and SurfHist_Free as the generator's start and stop
// of the bitmap identity.
[[nodiscard]] BOOL SurfIdAttach(VXINSTANCE* pvx);
void SurfTlb_Init(VXINSTANCE* pvx);

// Look-aside lookup for a bitmap of format ulBPP, width1 x height1 (minus
// one) with PaletteCount translation entries. TRUE: *ppEntry matched and
// its keys are to be used; *pbConvert is set when the entry records that
// this 8-bpp surface converted to 4 bpp. FALSE: *ppEntry is the entry to
// fill once the keys are computed (NULL when the request did not consult
// the table).
BOOL SurfTlb_Lookup(VXINSTANCE* pvx, const CHECKSURFTLB* pchk, ULONG ulBPP, ULONG width1,
                    ULONG height1, ULONG PaletteCount, SURFTLB** ppEntry, BOOL* pbConvert);
void SurfTlb_Fill(VXINSTANCE* pvx, SURFTLB* pEntry, const CHECKSURFTLB* pchk, ULONG crc1,
                  ULONG crc2, ULONG controlinfo, ULONG numchunks, ULONG chunk_type);

[[nodiscard]] BOOL SurfHist_Init(VXINSTANCE* pvx);
void SurfHist_Free(VXINSTANCE* pvx);
SURFHIST* SurfHist_Lookup(VXINSTANCE* pvx, HSURF hsurf, BOOL bMoveToFront);
ULONG SurfHist_Note(VXINSTANCE* pvx, SURFOBJ* pso, XLATEOBJ* pxlo, LONG left, LONG top);
BOOL SurfHist_HasChanged(VXINSTANCE* pvx, SURFOBJ* pso);
BOOL SurfHist_IsUnchanged(VXINSTANCE* pvx, SURFOBJ* pso);
BOOL SurfHist_IsUnchangedTrivial(VXINSTANCE* pvx, SURFOBJ* pso);
BOOL SurfHist_IsChangedSameXlate(VXINSTANCE* pvx, SURFOBJ* pso, ULONG xlateuniq);
BOOL SurfHist_IsNewFrame(VXINSTANCE* pvx, SURFOBJ* pso, CLIPOBJ* pco, XLATEOBJ* pxlo, LONG left,
                         LONG top);
