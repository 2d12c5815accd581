// The bitmap data stream, through which every bitmap a command carries
// reaches the client (as a reference to the client's cache or as packed,
// run-length coded sections of whole rows), and the source blit command:
// the producer that captures a blit's source bitmap while the command is
// built, the one-entry store of captured pixels shared between commands,
// and the BITBLT generator.
#pragma once

#include <engine/ddi.h>
#include <vxbmp/bitmap.h>
#include <vxcache/identity.h>
#include <vxcolour/brush.h>
#include <vxgen/vxgen.h>

// DataStreamBitmap flags.
constexpr ULONG CTXDS_BM_NOCONVERT = 1;  // do not convert an 8-bpp bitmap to 4 bpp
constexpr ULONG CTXDS_BM_NOCACHE = 2;    // no identity, no lookup: send the pixels uncached
constexpr ULONG CTXDS_BM_NOALLOC = 4;    // look up only, never create a cache object
constexpr ULONG CTXDS_BM_MUSTCACHE = 8;  // FALSE, sending nothing, unless the bitmap is cached

// Object numbers a chained bitmap's further chunks can take.
constexpr ULONG BITMAP_CHAIN_HANDLES = 1025;
constexpr ULONG BITMAP_MAX_CHUNKS = 1026;

// The record's first byte: form A (cache reference) and form C (pixels).
constexpr BYTE DSBM_FORM_REF = 0x80;
constexpr BYTE DSBM_REF_512B = 0x20;
constexpr BYTE DSBM_REF_NOCONTROL = 0x10;
constexpr BYTE DSBM_DIM_PREFIX = 0xC0;
constexpr BYTE DSBM_STORED = 0x40;
constexpr BYTE DSBM_XLATE = 0x01;
constexpr BYTE DSBM_NO_PALETTE = 0x01;  // colour trailer of an 8-bpp bitmap without translation
constexpr USHORT DSBM_SECTION_RLE = 0x8000;

// Palette records of PaletteMap.
constexpr BYTE PALMAP_REF = 0x80;
constexpr BYTE PALMAP_STORE = 0x40;
constexpr BYTE PALMAP_UNCACHED = 0x00;
constexpr ULONG PALMAP_CRC2 = 0xA0000000;  // cache type 5

// Appends the bitmap record of *pdsbm to the count caller's bytes at the
// start of the transmit buffer (pbuf is the write position) and hands them
// all to the transport; bLast: the bitmap ends the command. FALSE: nothing
// was handed over (the caller's bytes are still in the buffer).
[[nodiscard]] BOOL DataStreamBitmap(VXINSTANCE* pvx, PBYTE pbuf, ULONG count, DSBITMAP* pdsbm,
                      const CHECKSURFTLB* pchecksurftlb, ULONG flags, BOOL bLast);
// Writes the palette record of an 8-bpp bitmap's translation at *ppbuf
// (256-colour sessions), advancing it and *pcount. FALSE, writing nothing,
// without a vector.
BOOL PaletteMap(VXINSTANCE* pvx, const ULONG* pulXlatVector, ULONG PaletteCount, PBYTE* ppbuf,
                ULONG* pcount);

// ---------------------------------------------------------------------------
// Source blits.

constexpr BYTE BITBLT_SOURCE_ROP3_NOCLIP = 0x02;
constexpr BYTE BITBLT_SOURCE_ROP3_SIMPLECLIP = 0x09;
constexpr BYTE BITBLT_SOURCE_ROP3_CMPLXCLIP = 0x0A;
constexpr BYTE BITBLT_DEST_ROP_FLAG = 0x04;     // byte 2 of the destination point
constexpr BYTE BITBLT_DEST_COLOR_FLAG = 0x08;
constexpr ULONG ROP3_SRCCOPY = 0xCC;

// How a command holds its source pixels.
constexpr ULONG BMALLOC_NONE = 0;
constexpr ULONG BMALLOC_SLOT = 1;     // a reference to the converted-bitmap slot
constexpr ULONG BMALLOC_SURFACE = 2;  // a temporary engine bitmap the command owns
constexpr ULONG BMALLOC_COPY = 3;     // a private copy the command owns

// The engine's brush fields a BITBLT command keeps (iSolidColor 0xFFFFFFFF:
// use the realized brush that pvRbrush points to, normally Rbrush below).
struct BLTBRUSHOBJ {
  ULONG iSolidColor;
  PVOID pvRbrush;
};

// The operation data of a VXCOMMAND_BITBLT command.
struct BitBltData {
  ULONG ROP;  // ROP3 in the low byte
  POINTL ptlBrushOrg;
  BLTBRUSHOBJ BrushObj;
  RBRUSH Rbrush;  // BrushObj.pvRbrush points here when there is one
  ULONG PaletteCount;
  PULONG pulXlatVector;
  ULONG bDontCache;  // BMF_DONTCACHE of the source (0 or 4)
  HSURF hsurf;
  ULONG iUniq;
  ULONG iXlateUniq;  // 0 without translation
  ULONG ulBPP;       // 0 1 bpp, 1 4 bpp, 2 8 bpp
  SIZEL sizlBitmap;
  PVOID pvScan0;
  LONG lDelta;
  POINTL ptlSrc;
  RECTL rclTrg;
  PVOID pvStuff1;
  PVOID pvStuff2;
  ULONG AllocType;
  // The captured pixels are the source's translated through a translation
  // (converted into a temporary bitmap); their identity then includes it.
  ULONG bXlated;
  // The capture converted into the screen's format (the whole source, at its
  // own coordinates), or NULL: the entry point renders the shadow screen from
  // it, so that a source is translated once.
  SURFOBJ* psoConverted;
};

// The bitmap stream's and source blits' per-instance state (pvx->pBmpStream).
struct BMPSTREAMSTATE {
  // The converted-bitmap slot.
  RTL_CRITICAL_SECTION BitmapSemaphore;
  HANDLE ConversionNoLongerReferenced;  // auto-reset, signalled while unreferenced
  BOOL fInit;
  LONG ConvertedBitmapReferenceCount;
  HSURF hsurfConverted;
  ULONG iUniqConverted;
  ULONG bConvertedTranslated;
  ULONG iXlateUniqConverted;
  SURFOBJ* pConvertedBitmap;
  PBYTE pConvertedBitmapBits;
  ULONG ConvertedBitmapBitsSize;
  PVOID pvConvertedScan0;

  // The BITBLT generator's memory of the two-colour pair last sent, and the
  // copy taken when a command's generation begins.
  ULONG LastSrcColors;
  BOOL bLastSrcColorsValid;
  ULONG SavedLastSrcColors;
  BOOL bSavedLastSrcColorsValid;

  ULONG ChainHandles[BITMAP_CHAIN_HANDLES];

  // Upward calls installed by the fills and blits layer.
  BOOL (*pfnBrushDataStream)(VXINSTANCE* pvx, BLTBRUSHOBJ* pbo, POINTL* pptlBrushOrg, PBYTE* ppbuf,
                             ULONG* pcount);
  BOOL (*pfnCmplxClipDataStream)(VXINSTANCE* pvx, const RECTL* prclTarget, ENUMRECTS* pList,
                                 BYTE* pcurrent_txbuff, ULONG current_txcount, ULONG MaxRect);
};

// Installs InitBmp and RetireBmp in the generator. Called once by the
// session object after pvx->pBmpStream and pvx->pGen are set.
[[nodiscard]] BOOL BmpStreamAttach(VXINSTANCE* pvx);
// BITBLT: the generator and clean-up, the reset of LastSrcColors and the
// command hook; long clips go in runs of the client's clip list.
extern const VXCOMMANDKIND BitBltCommandKind;
void BmpStreamResetProtocolState(VXINSTANCE* pvx);
extern const VXCMDHOOK BmpStreamCmdHook;

[[nodiscard]] BOOL InitBmp(VXINSTANCE* pvx);
void RetireBmp(VXINSTANCE* pvx);

// Captures a blit's source into the BITBLT command pCmd (drawing thread).
// FALSE: declined, nothing held; the caller sends the area from the shadow
// screen. bHoldsQueueLock: the caller holds the queue lock (it then never
// waits for the slot).
[[nodiscard]] BOOL StoreBitmapInfo(VXINSTANCE* pvx, SURFOBJ* pso, XLATEOBJ* pxlo, RECTL* prclTrg,
                     POINTL* pptlSrc, CLIPOBJ* pco, VXCOMMAND* pCmd, BOOL bHoldsQueueLock);
// The BITBLT generator.
BOOL pgBltSrcBits(VXINSTANCE* pvx, VXCOMMAND* pCmd);
// The BITBLT clean-up: releases what AllocType says the command holds.
void BitBltCleanup(VXINSTANCE* pvx, VXCOMMAND* pCmd);
// TRUE when a bitmap of this descriptor cannot be held in the client's cache
// even alone.
BOOL BitmapNotFit(VXINSTANCE* pvx, const DSBITMAP* pdsbm);
// Drops one command's reference to the slot.
void ReleaseConvertedBitmap(VXINSTANCE* pvx);
