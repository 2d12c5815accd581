// The bitmap data stream: every bitmap a command carries leaves through
// DataStreamBitmap, as a reference to the client's cache, a reference to its
// persistent cache, or the pixels in sections of whole rows.
#include "bmp_int.h"

#include <vxbmp/pixpack.h>
#include <vxcache/crc32.h>
#include <vxcache/dims.h>
#include <vxtx/transmit.h>

#include <algorithm>
#include <cstring>

using namespace vxbmp;

namespace {

constexpr ULONG TT_BMP = TT_CACHE;

// Form B: a reference by signature to the client's persistent cache.
constexpr BYTE DSBM_FORM_DIMREF = 0xD0;
constexpr ULONG DSBM_SIGNATURE_SIZE = 8;  // crc2, then crc1
// A section header: count in bits 0-11, packing form in 12-14, RLE in 15.
constexpr ULONG SECTION_HEADER_SIZE = 2;
constexpr ULONG SECTION_OBJECT_SIZE = 2;
// Run-length code is sent only when it beats the raw section by more than
// this, and never for sections this short.
constexpr ULONG RLE_MIN_SAVING = 5;
constexpr ULONG RLE_MIN_SECTION = 6;
// A raw section too long for one hand-over goes in two, split after this
// many data bytes.
constexpr ULONG RAW_SPLIT_DATA = 100;
// A section's worst-case bytes before its data: two object numbers, the
// signature and the header.
constexpr ULONG SECTION_LEAD_MAX =
    2 * SECTION_OBJECT_SIZE + DSBM_SIGNATURE_SIZE + SECTION_HEADER_SIZE;
// Palette record for a translation whose vector is missing: 256 zeros.
constexpr ULONG PALMAP_FALLBACK_ENTRIES = 256;

// The persistent cache's lookup: a hit, a creation, or neither.
enum class DimResult { kNone, kHit, kCreated };
DimResult FindDimObject(VXINSTANCE* pvx, ULONG crc1, ULONG crc2, const DSBITMAP* pds,
                        ULONG numchunks, PBYTE* pp, ULONG* pn) {
  switch (Cache_FindDimObject(pvx, crc1, crc2, pds->ulBPP, pds->width, pds->height, numchunks, pp,
                              pn)) {
    case RETURN_CACHE_DIM_MATCH:
      return DimResult::kHit;
    case RETURN_CACHE_DIM_CREATED:
      return DimResult::kCreated;
    default:
      return DimResult::kNone;
  }
}

// Hands len bytes to the transport, in pieces the transmit path accepts.
// The 16-colour conversion buffer, grown to hold the bitmap converted (one
// nibble a pixel); FALSE when it cannot be, and the bitmap stays as it is.
BOOL Ensure256to16(VXINSTANCE* pvx, const DSBITMAP* pds) {
  const unsigned long long need =
      static_cast<unsigned long long>((pds->width + 2) >> 1) * (pds->height + 1);
  if (pvx->p256to16Buffer != nullptr && need <= pvx->cb256to16Buffer) return TRUE;
  if (need > pvx->cb256to16Max) return FALSE;
  auto* p = static_cast<PBYTE>(VXAllocMem(pvx, 0, static_cast<SIZE_T>(need), VX_TAG));
  if (p == nullptr) return FALSE;
  if (pvx->p256to16Buffer != nullptr) VXFreeMem(pvx, pvx->p256to16Buffer);
  pvx->p256to16Buffer = p;
  pvx->cb256to16Buffer = static_cast<ULONG>(need);
  return TRUE;
}

BOOL Hand(VXINSTANCE* pvx, const BYTE* p, ULONG len, BOOL end) {
  while (len > TRANSMIT_BUFFER_SIZE) {
    if (!Send_Transmit_Buffer(pvx, p, TRANSMIT_BUFFER_SIZE, FALSE)) return FALSE;
    p += TRANSMIT_BUFFER_SIZE;
    len -= TRANSMIT_BUFFER_SIZE;
  }
  return Send_Transmit_Buffer(pvx, p, len, end);
}

ULONG ControlInfoFor(const DSBITMAP* pds) {
  // 4-bpp icons of 32 x 32 and 64 x 64 fill their chunks exactly.
  if (pds->ulBPP == BMF_DS_4BPP && pds->width == pds->height &&
      (pds->width == 31 || pds->width == 63)) {
    return 0;
  }
  return BITMAP_CONTROLINFO;
}

// Where the record writer stands: the write position in the transmit buffer
// and the bytes written there since the last hand-over.
struct Cursor {
  PBYTE p;
  ULONG n;
  void Byte(BYTE b) {
    *p++ = b;
    ++n;
  }
  void U16(ULONG v) {
    vx::PutLE16(p, v);
    p += 2;
    n += 2;
  }
  void U32(ULONG v) {
    vx::PutLE32(p, v);
    p += 4;
    n += 4;
  }
  void Bytes(const BYTE* src, ULONG len) {
    std::memcpy(p, src, len);
    p += len;
    n += len;
  }
};

// What DataStreamBitmap decided about one bitmap.
struct StreamPlan {
  ULONG code = RETURN_CACHE_OFF;
  BOOL fConverted = FALSE;       // the descriptor now describes a 4-bpp copy
  BOOL fConvertPending = FALSE;  // the look-aside table says it converts
  DimResult dim = DimResult::kNone;
  ULONG crc1 = 0, crc2 = 0, controlinfo = 0, numchunks = 0, chunk_type = _512B;
  ULONG obj = 0;
  ULONG cmcode = 0;
  BOOL Stored() const { return dim == DimResult::kNone && code == RETURN_CACHE_CREATED; }
  BOOL Cached() const {
    return dim != DimResult::kNone || code == RETURN_CACHE_MATCH || code == RETURN_CACHE_CREATED;
  }
};

void WriteLastColorMap(VXINSTANCE* pvx, Cursor* c) {
  for (ULONG i = 0; i < 16; ++i) c->Byte(static_cast<BYTE>(pvx->pBitmap->LastColorMap[i]));
}

// Writes the colour trailer of forms A and B.
void WriteColourTrailer(VXINSTANCE* pvx, const DSBITMAP* pds, ULONG bpp, ULONG cmcode,
                        Cursor* c) {
  if (!Is256(pvx)) return;
  if (bpp == BMF_DS_4BPP) {
    c->Byte(static_cast<BYTE>(cmcode << 6));
    if (cmcode == COLORMAP_NEW) WriteLastColorMap(pvx, c);
  } else if (bpp == BMF_DS_8BPP) {
    if (!PaletteMap(pvx, pds->pulXlatVector, pds->PaletteCount, &c->p, &c->n)) {
      c->Byte(DSBM_NO_PALETTE);
    }
  }
}

// The keys of the bitmap: from the look-aside table, or computed (after an
// 8-to-4-bpp conversion where one applies) and recorded there.
BOOL IdentifyBitmap(VXINSTANCE* pvx, DSBITMAP* pds, const CHECKSURFTLB* pchk, ULONG flags,
                    StreamPlan* plan) {
  SURFTLB* pEntry = nullptr;
  BOOL bConvert = FALSE;
  if (SurfTlb_Lookup(pvx, pchk, pds->ulBPP, pds->width, pds->height, pds->PaletteCount, &pEntry,
                     &bConvert)) {
    plan->crc1 = pEntry->crc1;
    plan->crc2 = pEntry->crc2;
    plan->controlinfo = pEntry->controlinfo;
    plan->numchunks = pEntry->numchunks;
    plan->chunk_type = pEntry->chunk_type;
    plan->fConvertPending = bConvert;
    return TRUE;
  }
  if (Is256(pvx) && pds->ulBPP == BMF_DS_8BPP && pds->PaletteCount == 0 && pEntry != nullptr &&
      !(flags & CTXDS_BM_NOCONVERT) && Ensure256to16(pvx, pds) &&
      Convert256to16Crc(pvx, pds, &plan->crc1, pvx->p256to16Buffer, pvx->cb256to16Buffer)) {
    plan->fConverted = TRUE;
  } else {
    plan->crc1 = BitmapCrc(pds);
  }
  plan->controlinfo = ControlInfoFor(pds);
  const BITMAPATTRIN in{pds->ulBPP, pds->xpxloffset, pds->width + 1, pds->height + 1};
  if (!Cache_BitmapAttributes(pvx, &in, plan->controlinfo, &plan->crc2, &plan->numchunks,
                              &plan->chunk_type)) {
    return FALSE;
  }
  if (pEntry != nullptr) {
    SurfTlb_Fill(pvx, pEntry, pchk, plan->crc1, plan->crc2, plan->controlinfo, plan->numchunks,
                 plan->chunk_type);
  }
  return TRUE;
}

// The persistent cache first (it may write delete records at the cursor),
// then the cache model, single or chained.
BOOL LookUpClientCaches(VXINSTANCE* pvx, const DSBITMAP* pds, ULONG flags, StreamPlan* plan,
                        Cursor* c) {
  plan->dim = FindDimObject(pvx, plan->crc1, plan->crc2, pds, plan->numchunks, &c->p, &c->n);
  if (plan->dim != DimResult::kNone) {
    plan->numchunks = 0;
    return TRUE;
  }
  const BOOL bAlloc = !(flags & CTXDS_BM_NOALLOC);
  if (plan->numchunks < 2) {
    plan->code = Cache_FindObject(pvx, plan->crc1, plan->crc2, plan->chunk_type, bAlloc,
                                  CACHE_LOCK_2K, &plan->obj);
    return TRUE;
  }
  if (plan->numchunks > BITMAP_MAX_CHUNKS) {
    VXTrace(pvx, TT_ERROR,
            "datastreambitmap returning FALSE because too many chunks needed for chained "
            "object");
    VXASSERT(pvx, plan->numchunks <= BITMAP_MAX_CHUNKS);
    return FALSE;
  }
  CONTROL_2K* pHead = nullptr;
  plan->code = Cache_FindChainObject(pvx, plan->crc1, plan->crc2, bAlloc, &plan->obj, &pHead);
  if (plan->code == RETURN_CACHE_CREATED &&
      !ChainObject(pvx, pHead, plan->numchunks - 1, Bs(pvx)->ChainHandles)) {
    plan->code = RETURN_CACHE_OFF;
  }
  return TRUE;
}

// Forms A and B, with their colour trailer, handed over at once.
BOOL SendReference(VXINSTANCE* pvx, const DSBITMAP* pds, const StreamPlan& plan, Cursor c,
                   BOOL bLast) {
  const ULONG bpp = plan.fConvertPending ? BMF_DS_4BPP : pds->ulBPP;
  if (plan.dim == DimResult::kHit) {
    c.Byte(DSBM_FORM_DIMREF);
    c.U32(plan.crc2);
    c.U32(plan.crc1);
    WriteColourTrailer(pvx, pds, bpp, plan.cmcode, &c);
    return Hand(pvx, pvx->pTransmit->ptransmit_buffer, c.n, bLast);
  }
  c.Byte(static_cast<BYTE>(DSBM_FORM_REF | (plan.chunk_type == _512B ? DSBM_REF_512B : 0) |
                           (plan.controlinfo == 0 ? DSBM_REF_NOCONTROL : 0) |
                           ((plan.obj >> 8) & 0x0F)));
  c.Byte(static_cast<BYTE>(plan.obj));
  WriteColourTrailer(pvx, pds, bpp, plan.cmcode, &c);
  const BOOL ok = Hand(pvx, pvx->pTransmit->ptransmit_buffer, c.n, bLast);
  if (plan.numchunks >= 1) Cache_2KUnlock(pvx);
  return ok;
}

// Byte 1 of form C: the high bits of the dimensions and the pixel offset.
BYTE DimensionHighBits(const DSBITMAP* pds) {
  const ULONG w = pds->width;
  const ULONG h = pds->height;
  switch (pds->ulBPP) {
    case BMF_DS_1BPP:
      return static_cast<BYTE>(((h >> 8) & 3) | (((w >> 8) & 7) << 2) |
                               ((pds->xpxloffset & 7) << 5));
    case BMF_DS_4BPP:
      return static_cast<BYTE>(((h >> 8) & 7) | (((w >> 8) & 0xF) << 3) |
                               ((pds->xpxloffset & 1) << 7));
    default:
      return static_cast<BYTE>(((h >> 8) & 7) | (((w >> 8) & 7) << 3));
  }
}

// Form C up to its first section: the optional persistent-cache prefix,
// bytes 0 to 3 and the colour block.
void WritePixelHeader(VXINSTANCE* pvx, const DSBITMAP* pds, const StreamPlan& plan, Cursor* c) {
  const BOOL is256 = Is256(pvx);
  if (plan.dim == DimResult::kCreated) c->Byte(DSBM_DIM_PREFIX);
  BYTE b0 = static_cast<BYTE>(pds->ulBPP << 4);
  if (plan.Stored()) b0 |= DSBM_STORED;
  if (pds->ulBPP == BMF_DS_4BPP) b0 |= static_cast<BYTE>(plan.cmcode & 3);
  if (pds->ulBPP == BMF_DS_8BPP && pds->PaletteCount != 0) b0 |= DSBM_XLATE;
  c->Byte(b0);
  c->Byte(DimensionHighBits(pds));
  c->Byte(static_cast<BYTE>(pds->width));
  c->Byte(static_cast<BYTE>(pds->height));
  if (is256 && pds->ulBPP == BMF_DS_4BPP && plan.cmcode == COLORMAP_NEW) WriteLastColorMap(pvx, c);
  if (is256 && pds->ulBPP == BMF_DS_8BPP && pds->PaletteCount != 0) {
    if (pds->pulXlatVector == nullptr) {
      c->Byte(PALMAP_UNCACHED);
      c->Byte(static_cast<BYTE>(PALMAP_FALLBACK_ENTRIES - 1));
      std::memset(c->p, 0, PALMAP_FALLBACK_ENTRIES);
      c->p += PALMAP_FALLBACK_ENTRIES;
      c->n += PALMAP_FALLBACK_ENTRIES;
    } else {
      PaletteMap(pvx, pds->pulXlatVector, pds->PaletteCount, &c->p, &c->n);
    }
  }
}

// The packing form and length of one section's data at pData (in place);
// run-length code, when PackPixels already made it, is in the RLE buffer.
struct SectionCoding {
  ULONG form = PACKED_PIXEL_UNPACKED;
  ULONG secCount = 0;
  ULONG rleLen = RLE_NOT_CODED;
};

SectionCoding CodeSection(VXINSTANCE* pvx, const DSBITMAP* pds, PBYTE pData, ULONG secCount) {
  SectionCoding sc;
  sc.secCount = secCount;
  BOOL haveRle = FALSE;
  if (Is256(pvx) && (pds->ulBPP == BMF_DS_4BPP || pds->ulBPP == BMF_DS_8BPP) &&
      secCount >= PACKPIXELS_MIN_COUNT) {
    const USHORT res =
        PackPixels(pvx, pData, secCount, pds->ulBPP, pvx->pPixelPackBuffer, pvx->pRleBuffer);
    if (res & PACKED_PIXEL_RLE) {
      haveRle = TRUE;
      sc.rleLen = res & PACKED_PIXEL_COUNT_MASK;
    } else {
      sc.form = (res >> PACKED_PIXEL_FORM_SHIFT) & 7;
      sc.secCount = res & PACKED_PIXEL_COUNT_MASK;
    }
  }
  if (!haveRle) sc.rleLen = RleBitmap(pvx, pData, sc.secCount, pvx->pRleBuffer);
  return sc;
}

// Hands one section over, run-length coded when that is shorter; hdrPos is
// the offset of its header in the transmit buffer.
BOOL HandSection(VXINSTANCE* pvx, const SectionCoding& sc, ULONG hdrPos, BOOL end) {
  PBYTE const base = pvx->pTransmit->ptransmit_buffer;
  if (sc.secCount > RLE_MIN_SECTION && sc.rleLen < sc.secCount - RLE_MIN_SAVING) {
    if (hdrPos > 0 && !Hand(pvx, base, hdrPos, FALSE)) return FALSE;
    PBYTE rle = pvx->pRleBuffer;
    rle[0] = static_cast<BYTE>(sc.rleLen);
    rle[1] = static_cast<BYTE>(((sc.rleLen >> 8) & 0x0F) | (sc.form << 4) |
                               (DSBM_SECTION_RLE >> 8));
    return Hand(pvx, rle, sc.rleLen + SECTION_HEADER_SIZE, end);
  }
  vx::PutLE16(base + hdrPos, sc.secCount | (sc.form << PACKED_PIXEL_FORM_SHIFT));
  const ULONG total = hdrPos + SECTION_HEADER_SIZE + sc.secCount;
  if (total <= TRANSMIT_BUFFER_SIZE) return Hand(pvx, base, total, end);
  const ULONG firstPart = hdrPos + SECTION_HEADER_SIZE + RAW_SPLIT_DATA;
  return Hand(pvx, base, firstPart, FALSE) && Hand(pvx, base + firstPart, total - firstPart, end);
}

// The sections of form C, top to bottom, each one client chunk.
BOOL SendSections(VXINSTANCE* pvx, const DSBITMAP* pds, const StreamPlan& plan, Cursor c,
                  BOOL bLast) {
  BMPSTREAMSTATE* bs = Bs(pvx);
  PBYTE const base = pvx->pTransmit->ptransmit_buffer;
  const ULONG dib = pds->diblinesize;
  const ULONG ddb = pds->ddblinesize;
  VXASSERT(pvx, dib >= 1 && ddb >= dib && ddb <= BITMAP_SECTION_MAX);
  if (dib == 0 || ddb < dib || ddb > BITMAP_SECTION_MAX) return FALSE;
  const BOOL stored = plan.Stored();
  ULONG rowsLeft = pds->height + 1;
  const BYTE* pRow = pds->pfirstByte;
  ULONG ci = plan.controlinfo;
  ULONG chain = 0;
  BOOL first = TRUE;
  while (rowsLeft > 0) {
    // Room for the largest section behind the bytes written so far.
    if (c.n + SECTION_LEAD_MAX + BITMAP_SECTION_MAX > TRANSMIT_BUFFER_ALLOC) {
      if (!Hand(pvx, base, c.n, FALSE)) return FALSE;
      c = Cursor{base, 0};
    }
    ULONG rows = (BITMAP_SECTION_MAX - ci) / ddb;
    ci = 0;
    if (stored) {
      c.U16(first ? plan.obj : bs->ChainHandles[chain++]);
      if (first && rows == 0) {
        // The first chunk holds only the control bytes.
        c.U16(bs->ChainHandles[chain++]);
        rows = BITMAP_SECTION_MAX / ddb;
      }
    }
    if (first && plan.dim == DimResult::kCreated) {
      c.U32(plan.crc2);
      c.U32(plan.crc1);
      if (rows == 0) rows = BITMAP_SECTION_MAX / ddb;
    }
    first = FALSE;
    if (rows == 0) {
      VXASSERT(pvx, rows != 0);
      c.U16(0);
      continue;
    }
    rows = std::min(rows, rowsLeft);
    const ULONG hdrPos = c.n;
    PBYTE const pData = c.p + SECTION_HEADER_SIZE;
    for (ULONG r = 0; r < rows; ++r, pRow += pds->lDelta) std::memcpy(pData + r * dib, pRow, dib);
    rowsLeft -= rows;
    const SectionCoding sc = CodeSection(pvx, pds, pData, rows * dib);
    if (!HandSection(pvx, sc, hdrPos, rowsLeft == 0 ? bLast : FALSE)) return FALSE;
    c = Cursor{base, 0};
  }
  return TRUE;
}

}  // namespace

BOOL PaletteMap(VXINSTANCE* pvx, const ULONG* pulXlatVector, ULONG PaletteCount, PBYTE* ppbuf,
                ULONG* pcount) {
  VXASSERT(pvx, Is256(pvx));
  if (pulXlatVector == nullptr || PaletteCount == 0) return FALSE;
  const ULONG n = std::min<ULONG>(PaletteCount, 256);
  BYTE low[256];
  for (ULONG i = 0; i < n; ++i) low[i] = static_cast<BYTE>(pulXlatVector[i]);
  const ULONG crc1 = VXCrc32(VX_CRC_PRESET, low, n);
  const ULONG crc2 = PALMAP_CRC2 | ((n - 1) & 0xFFFF);
  ULONG obj = 0;
  const ULONG rc = Cache_FindObject(pvx, crc1, crc2, _512B, TRUE, CACHE_LOCK_2K, &obj);
  Cursor c{*ppbuf, *pcount};
  if (rc == RETURN_CACHE_MATCH) {
    c.Byte(static_cast<BYTE>(PALMAP_REF | ((obj >> 8) & 0x0F)));
    c.Byte(static_cast<BYTE>(obj));
  } else {
    if (rc == RETURN_CACHE_CREATED) {
      c.Byte(static_cast<BYTE>(PALMAP_STORE | ((obj >> 8) & 0x0F)));
      c.Byte(static_cast<BYTE>(obj));
    } else {
      c.Byte(PALMAP_UNCACHED);
    }
    c.Byte(static_cast<BYTE>(n - 1));
    c.Bytes(low, n);
  }
  *pcount = c.n;
  *ppbuf = c.p;
  return TRUE;
}

BOOL DataStreamBitmap(VXINSTANCE* pvx, [[maybe_unused]] PBYTE pbuf, ULONG count, DSBITMAP* pds,
                      const CHECKSURFTLB* pchk, ULONG flags, BOOL bLast) {
  const BOOL is256 = Is256(pvx);
  PBYTE const base = pvx->pTransmit->ptransmit_buffer;
  VXASSERT(pvx, pbuf == base + count);
  VXASSERT(pvx, pvx->pRleBuffer != nullptr);
  if (pvx->pRleBuffer == nullptr || (is256 && pvx->pPixelPackBuffer == nullptr)) return FALSE;
  if (is256 && pds->PaletteCount != 0) VXASSERT(pvx, pds->pulXlatVector != nullptr);

  StreamPlan plan;
  Cursor c{base + count, count};
  if (!(flags & CTXDS_BM_NOCACHE)) {
    if (!IdentifyBitmap(pvx, pds, pchk, flags, &plan)) return FALSE;
    if (!LookUpClientCaches(pvx, pds, flags, &plan, &c)) return FALSE;
  }
  if ((flags & CTXDS_BM_MUSTCACHE) && !plan.Cached()) {
    VXTrace(pvx, TT_BMP, "DataStreamBitmap: bitmap must be cached but is not (code %lu)",
            static_cast<unsigned long>(plan.code));
    return FALSE;
  }

  const ULONG bpp = plan.fConvertPending ? BMF_DS_4BPP : pds->ulBPP;
  if (is256 && bpp == BMF_DS_4BPP && !plan.fConverted && !plan.fConvertPending) {
    plan.cmcode = BitmapColorMapCode(pvx, pds);
  }
  if (plan.dim == DimResult::kHit ||
      (plan.dim == DimResult::kNone && plan.code == RETURN_CACHE_MATCH)) {
    return SendReference(pvx, pds, plan, c, bLast);
  }

  // Form C: the pixels.
  if (plan.fConvertPending) {
    const BOOL ok = Ensure256to16(pvx, pds) &&
                    Convert256to16(pvx, pds, pvx->p256to16Buffer, pvx->cb256to16Buffer);
    VXASSERT(pvx, ok);
    if (!ok) {
      if (plan.numchunks >= 1 && plan.code == RETURN_CACHE_CREATED) Cache_2KUnlock(pvx);
      return FALSE;
    }
    plan.fConverted = TRUE;
  }
  // A bitmap the client does not store reserves no control bytes: every
  // section but the first would otherwise be cut differently from what the
  // client derives.
  if (!plan.Stored() && plan.dim != DimResult::kCreated) plan.controlinfo = 0;
  WritePixelHeader(pvx, pds, plan, &c);
  const BOOL ok = SendSections(pvx, pds, plan, c, bLast);
  if (plan.Stored() && plan.numchunks >= 1) Cache_2KUnlock(pvx);
  return ok;
}
