// The bitmap data stream and the source blit command: the producer that
// captures a blit's source on the drawing thread, the converted-bitmap slot
// that shares captured pixels between commands, and the BITBLT generator.
#include <vxbmp/bmp.h>
#include <vxcache/crc32.h>
#include <vxbmp/pixpack.h>
#include <vxdrv/device.h>
#include <vxtx/transmit.h>

#include <algorithm>
#include <cstring>

namespace {

// Carries a source blit from the drawing call to the wire in two halves. StoreBitmapInfo captures
// the source pixels, palette and identity into the command, sharing one slot of captured pixels
// under BitmapSemaphore. Later pgBltSrcBits turns that capture into a packet head, and
// DataStreamBitmap appends either a cache reference or the pixels in sections. BitBltCleanup then
// gives back what the command holds, including its reference on the slot. InitBmp must succeed
// before anything is captured, and the colour pair remembered from the last packet is saved and
// restored around each command by the hooks at the end.
constexpr ULONG TT_BMP = TT_CACHE;

BMPSTREAMSTATE* Bs(VXINSTANCE* pvx) { return pvx->pBmpStream; }
BOOL Is256(VXINSTANCE* pvx) { return pvx->vColorCaps == Color_Cap_256; }

// The persistent cache's lookup: the client's disk cache is not modelled
// yet, so it never holds a bitmap and never takes one.
enum class DimResult { kNone, kHit, kCreated };
DimResult FindDimObject(VXINSTANCE*, ULONG, ULONG, const DSBITMAP*, ULONG, PBYTE*, ULONG*) {
  return DimResult::kNone;
}

// Hands len bytes to the transport, in pieces the transmit path accepts.
BOOL Hand(VXINSTANCE* pvx, const BYTE* p, ULONG len, BOOL end) {
  // The test is "greater than", so a length of exactly TRANSMIT_BUFFER_SIZE leaves the loop and
  // goes out as the last piece. Only that last piece carries the caller's end flag; the full
  // pieces before it pass FALSE, since more of the packet follows.
  while (len > TRANSMIT_BUFFER_SIZE) {
    if (!Send_Transmit_Buffer(pvx, p, TRANSMIT_BUFFER_SIZE, FALSE)) return FALSE;
    p += TRANSMIT_BUFFER_SIZE;
    len -= TRANSMIT_BUFFER_SIZE;
  }
  return Send_Transmit_Buffer(pvx, p, len, end);
}

// The 3-byte packed point: x and y of 12 bits each.
void WritePackedPointTo(PBYTE pb, LONG x, LONG y) {
  // Bits above the twelfth are dropped, so a negative coordinate wraps. For x = 300 (0x12C) and y
  // = 1000 (0x3E8) the bytes are 2C, E8 and 13: the third holds the top four bits of x above the
  // top four of y.
  const ULONG ux = static_cast<ULONG>(x) & 0xFFF;
  const ULONG uy = static_cast<ULONG>(y) & 0xFFF;
  pb[0] = static_cast<BYTE>(ux);
  pb[1] = static_cast<BYTE>(uy);
  pb[2] = static_cast<BYTE>(((ux >> 8) << 4) | (uy >> 8));
}

void Put16(PBYTE p, ULONG v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
void Put32(PBYTE p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

ULONG ControlInfoFor(const DSBITMAP* pds) {
  // A square 4-bpp bitmap of 32 or 64 pixels fills its space exactly: 16 bytes by 32 rows is 512,
  // and 32 bytes by 64 rows is 2048. With no control bytes reserved, all of that room is left to
  // pixels. Width and height in the descriptor are one less than the real size, hence 31 and 63.
  if (pds->ulBPP == BMF_DS_4BPP && pds->width == pds->height &&
      (pds->width == 31 || pds->width == 63)) {
    return 0;
  }
  return BITMAP_CONTROLINFO;
}

// Writes the colour trailer of forms A and B.
void WriteColourTrailer(VXINSTANCE* pvx, const DSBITMAP* pds, ULONG bpp, ULONG cmcode,
                        PBYTE* pp, ULONG* pn) {
  // In 16-colour mode no trailer is written. In 256-colour mode a 4-bpp bitmap gets its colour-map
  // code in the top two bits of a byte, followed by 16 entries when the map is new; an 8-bpp one
  // gets a palette map or a byte saying there is none. A 1-bpp bitmap adds nothing here, as its
  // two colours travel in the blit head.
  if (!Is256(pvx)) return;
  if (bpp == BMF_DS_4BPP) {
    (*pp)[0] = static_cast<BYTE>(cmcode << 6);
    ++*pp;
    ++*pn;
    if (cmcode == COLORMAP_NEW) {
      for (ULONG i = 0; i < 16; ++i) (*pp)[i] = static_cast<BYTE>(pvx->pBitmap->LastColorMap[i]);
      *pp += 16;
      *pn += 16;
    }
  } else if (bpp == BMF_DS_8BPP) {
    if (!PaletteMap(pvx, pds->pulXlatVector, pds->PaletteCount, pp, pn)) {
      (*pp)[0] = DSBM_NO_PALETTE;
      ++*pp;
      ++*pn;
    }
  }
}

// The 16-colour conversion buffer, grown to hold the bitmap converted (one
// nibble a pixel); FALSE when it cannot be, and the bitmap stays as it is.
BOOL Ensure256to16(VXINSTANCE* pvx, const DSBITMAP* pds) {
  // The stored width is one less than the real one, so (width + 2) >> 1 rounds half the pixel
  // count up. For 33 x 10 pixels that is 17 bytes a row and 170 in all. The product is taken in 64
  // bits so that it cannot wrap before it is compared with the limit.
  const unsigned long long need =
      static_cast<unsigned long long>((pds->width + 2) >> 1) * (pds->height + 1);
  if (pvx->p256to16Buffer != nullptr && need <= pvx->cb256to16Buffer) return TRUE;
  if (need > pvx->cb256to16Max) return FALSE;
  // The new buffer is obtained before the old one is freed, so a failed allocation leaves the old
  // buffer and its size valid for smaller bitmaps.
  auto* p = static_cast<PBYTE>(VXAllocMem(pvx, 0, static_cast<SIZE_T>(need), VX_TAG));
  if (p == nullptr) return FALSE;
  if (pvx->p256to16Buffer != nullptr) VXFreeMem(pvx, pvx->p256to16Buffer);
  pvx->p256to16Buffer = p;
  pvx->cb256to16Buffer = static_cast<ULONG>(need);
  return TRUE;
}

}  // namespace

// ---------------------------------------------------------------------------
// The bitmap data stream.

BOOL PaletteMap(VXINSTANCE* pvx, const ULONG* pulXlatVector, ULONG PaletteCount, PBYTE* ppbuf,
                ULONG* pcount) {
  // Appends a colour map at *ppbuf and moves both the pointer and the count past it. A map the
  // client holds costs two bytes; otherwise the entries follow, up to 259 bytes with a cache
  // handle. FALSE means there was no map and nothing was written.
  VXASSERT(pvx, Is256(pvx));
  if (pulXlatVector == nullptr || PaletteCount == 0) return FALSE;
  const ULONG n = std::min<ULONG>(PaletteCount, 256);
  BYTE low[256];
  for (ULONG i = 0; i < n; ++i) low[i] = static_cast<BYTE>(pulXlatVector[i]);
  const ULONG crc1 = VXCrc32(VX_CRC_PRESET, low, n);
  // The length goes into the second key, so two maps of different lengths stay apart even if their
  // checksums agree. It is kept as n - 1, which lets 256 entries fit the single count byte sent
  // below.
  const ULONG crc2 = PALMAP_CRC2 | ((n - 1) & 0xFFFF);
  ULONG obj = 0;
  const ULONG rc = Cache_FindObject(pvx, crc1, crc2, _512B, TRUE, CACHE_LOCK_2K, &obj);
  PBYTE p = *ppbuf;
  if (rc == RETURN_CACHE_MATCH) {
    *p++ = static_cast<BYTE>(PALMAP_REF | ((obj >> 8) & 0x0F));
    *p++ = static_cast<BYTE>(obj);
  } else {
    if (rc == RETURN_CACHE_CREATED) {
      *p++ = static_cast<BYTE>(PALMAP_STORE | ((obj >> 8) & 0x0F));
      *p++ = static_cast<BYTE>(obj);
    } else {
      *p++ = PALMAP_UNCACHED;
    }
    *p++ = static_cast<BYTE>(n - 1);
    std::memcpy(p, low, n);
    p += n;
  }
  *pcount += static_cast<ULONG>(p - *ppbuf);
  *ppbuf = p;
  return TRUE;
}

// The caller has already written count bytes at the start of the transmit buffer, and pbuf must
// point just behind them. The method finds the bitmap's checksums, asks the cache about them, and
// then sends a reference or the pixels behind those bytes. The descriptor may be changed on the
// way, when an 8-bpp bitmap is converted to 4 bpp. bLast says whether the packet ends with the
// bitmap.
BOOL DataStreamBitmap(VXINSTANCE* pvx, PBYTE pbuf, ULONG count, DSBITMAP* pds,
                      const CHECKSURFTLB* pchk, ULONG flags, BOOL bLast) {
  TRANSMITSTATE* pTx = pvx->pTransmit;
  BMPSTREAMSTATE* bs = Bs(pvx);
  const BOOL is256 = Is256(pvx);
  PBYTE const base = pTx->ptransmit_buffer;
  VXASSERT(pvx, pbuf == base + count);
  VXASSERT(pvx, pvx->pRleBuffer != nullptr);
  if (pvx->pRleBuffer == nullptr || (is256 && pvx->pPixelPackBuffer == nullptr)) return FALSE;
  if (is256 && pds->PaletteCount != 0) VXASSERT(pvx, pds->pulXlatVector != nullptr);

  ULONG code = RETURN_CACHE_OFF;
  BOOL fConverted = FALSE;      // the descriptor now describes a 4-bpp copy
  BOOL fConvertPending = FALSE; // the look-aside table says it converts
  DimResult dim = DimResult::kNone;
  ULONG crc1 = 0, crc2 = 0, controlinfo = 0, numchunks = 0, chunk_type = _512B;
  ULONG obj = 0;
  PBYTE p = base + count;
  ULONG n = count;

  if (!(flags & CTXDS_BM_NOCACHE)) {
    SURFTLB* pEntry = nullptr;
    BOOL bConvert = FALSE;
    const BOOL hit = SurfTlb_Lookup(pvx, pchk, pds->ulBPP, pds->width, pds->height,
                                    pds->PaletteCount, &pEntry, &bConvert);
    // A look-aside hit supplies the checksums and chunk layout without reading a pixel. If it
    // reports a conversion, the checksums are those of the converted bitmap, so the conversion
    // itself is put off until the pixels are really needed.
    if (hit) {
      crc1 = pEntry->crc1;
      crc2 = pEntry->crc2;
      controlinfo = pEntry->controlinfo;
      numchunks = pEntry->numchunks;
      chunk_type = pEntry->chunk_type;
      fConvertPending = bConvert;
    } else {
      // Converting to 4 bpp is tried only for an 8-bpp bitmap without a palette, and only when the
      // look-aside table offered an entry. If it fails, the bitmap keeps its format and gets its
      // own checksum.
      if (is256 && pds->ulBPP == BMF_DS_8BPP && pds->PaletteCount == 0 && pEntry != nullptr &&
          !(flags & CTXDS_BM_NOCONVERT) && Ensure256to16(pvx, pds) &&
          Convert256to16Crc(pvx, pds, &crc1, pvx->p256to16Buffer, pvx->cb256to16Buffer)) {
        fConverted = TRUE;
      } else {
        crc1 = BitmapCrc(pds);
      }
      // This must come after the conversion attempt: control bytes and attributes are worked out
      // from the descriptor, which by now may describe the 4-bpp copy instead of the 8-bpp source.
      controlinfo = ControlInfoFor(pds);
      const BITMAPATTRIN in{pds->ulBPP, pds->xpxloffset, pds->width + 1, pds->height + 1};
      if (!Cache_BitmapAttributes(pvx, &in, controlinfo, &crc2, &numchunks, &chunk_type)) {
        return FALSE;
      }
      if (pEntry != nullptr) {
        SurfTlb_Fill(pvx, pEntry, pchk, crc1, crc2, controlinfo, numchunks, chunk_type);
      }
    }

    dim = FindDimObject(pvx, crc1, crc2, pds, numchunks, &p, &n);
    if (dim != DimResult::kNone) {
      numchunks = 0;
    } else {
      const BOOL bAlloc = !(flags & CTXDS_BM_NOALLOC);
      // Two chunks or more need a chained object: the head comes from the cache lookup and the
      // other numchunks - 1 handles from ChainObject. A smaller bitmap is one plain object of
      // chunk_type.
      if (numchunks >= 2) {
        if (numchunks > BITMAP_MAX_CHUNKS) {
          VXTrace(pvx, TT_ERROR,
                  "datastreambitmap returning FALSE because too many chunks needed for chained "
                  "object");
          VXASSERT(pvx, numchunks <= BITMAP_MAX_CHUNKS);
          return FALSE;
        }
        CONTROL_2K* pHead = nullptr;
        code = Cache_FindChainObject(pvx, crc1, crc2, bAlloc, &obj, &pHead);
        if (code == RETURN_CACHE_CREATED &&
            !ChainObject(pvx, pHead, numchunks - 1, bs->ChainHandles)) {
          // Without the rest of its chain the bitmap cannot be stored, so it is treated as
          // uncached: its pixels are sent without handles, or the call is refused below if the
          // caller needs it cached.
          code = RETURN_CACHE_OFF;
        }
      } else {
        code = Cache_FindObject(pvx, crc1, crc2, chunk_type, bAlloc, CACHE_LOCK_2K, &obj);
      }
    }
  }

  const BOOL stored = dim == DimResult::kNone && code == RETURN_CACHE_CREATED;
  // A blit that shows part of its source or has a complex clip asks for a cached bitmap. The
  // refusal comes before this method hands any bytes to the transport.
  if ((flags & CTXDS_BM_MUSTCACHE) && dim == DimResult::kNone && code != RETURN_CACHE_MATCH &&
      code != RETURN_CACHE_CREATED) {
    VXTrace(pvx, TT_BMP, "DataStreamBitmap: bitmap must be cached but is not (code %lu)",
            static_cast<unsigned long>(code));
    return FALSE;
  }

  // A conversion still pending counts as 4 bpp here, because a reference has to carry the trailer
  // that suits the cached, converted bitmap.
  const ULONG bpp = fConvertPending ? BMF_DS_4BPP : pds->ulBPP;
  ULONG cmcode = 0;
  if (is256 && bpp == BMF_DS_4BPP && !fConverted && !fConvertPending) {
    cmcode = BitmapColorMapCode(pvx, pds);
  }

  if (dim == DimResult::kNone && code == RETURN_CACHE_MATCH) {
    // Form A: the client holds the bitmap.
    *p++ = static_cast<BYTE>(DSBM_FORM_REF | (chunk_type == _512B ? DSBM_REF_512B : 0) |
                             (controlinfo == 0 ? DSBM_REF_NOCONTROL : 0) | ((obj >> 8) & 0x0F));
    *p++ = static_cast<BYTE>(obj);
    n += 2;
    WriteColourTrailer(pvx, pds, bpp, cmcode, &p, &n);
    const BOOL ok = Hand(pvx, base, n, bLast);
    // The chunk stays locked until the reference naming it has been handed over. The lock is
    // released whether or not that succeeded; a numchunks of 0 means there is none to release.
    if (numchunks >= 1) Cache_2KUnlock(pvx);
    return ok;
  }
  if (dim == DimResult::kHit) {
    // Form B: the client's persistent cache holds it.
    *p++ = 0xD0;
    Put32(p, crc2);
    Put32(p + 4, crc1);
    p += 8;
    n += 9;
    WriteColourTrailer(pvx, pds, bpp, cmcode, &p, &n);
    return Hand(pvx, base, n, bLast);
  }

  // Form C: the pixels.
  if (fConvertPending) {
    // The look-aside hit gave checksums only, so the pixels are converted now that they must be
    // sent. On failure the lock taken for a newly created object has to be released before
    // returning.
    const BOOL ok = Ensure256to16(pvx, pds) &&
                    Convert256to16(pvx, pds, pvx->p256to16Buffer, pvx->cb256to16Buffer);
    VXASSERT(pvx, ok);
    if (!ok) {
      if (numchunks >= 1 && code == RETURN_CACHE_CREATED) Cache_2KUnlock(pvx);
      return FALSE;
    }
    fConverted = TRUE;
  }
  // A bitmap the client does not store reserves no control bytes: every
  // section but the first would otherwise be cut differently from what the
  // client derives.
  if (!stored && dim != DimResult::kCreated) controlinfo = 0;

  if (dim == DimResult::kCreated) {
    *p++ = DSBM_DIM_PREFIX;
    ++n;
  }
  BYTE b0 = static_cast<BYTE>(pds->ulBPP << 4);
  if (stored) b0 |= DSBM_STORED;
  if (pds->ulBPP == BMF_DS_4BPP) b0 |= static_cast<BYTE>(cmcode & 3);
  if (pds->ulBPP == BMF_DS_8BPP && pds->PaletteCount != 0) b0 |= DSBM_XLATE;
  const ULONG w = pds->width;
  const ULONG h = pds->height;
  BYTE b1;
  // The low eight bits of width and height get a byte each and their high bits share b1, split
  // differently for each format. For a 4-bpp bitmap of 300 x 500 pixels, w = 299 and h = 499: b1
  // is 1 | (1 << 3) = 0x09, followed by 0x2B and 0xF3.
  switch (pds->ulBPP) {
    case BMF_DS_1BPP:
      b1 = static_cast<BYTE>(((h >> 8) & 3) | (((w >> 8) & 7) << 2) | ((pds->xpxloffset & 7) << 5));
      break;
    case BMF_DS_4BPP:
      b1 = static_cast<BYTE>(((h >> 8) & 7) | (((w >> 8) & 0xF) << 3) | ((pds->xpxloffset & 1) << 7));
      break;
    default:
      b1 = static_cast<BYTE>(((h >> 8) & 7) | (((w >> 8) & 7) << 3));
      break;
  }
  p[0] = b0;
  p[1] = b1;
  p[2] = static_cast<BYTE>(w);
  p[3] = static_cast<BYTE>(h);
  p += 4;
  n += 4;
  if (is256 && pds->ulBPP == BMF_DS_4BPP && cmcode == COLORMAP_NEW) {
    for (ULONG i = 0; i < 16; ++i) p[i] = static_cast<BYTE>(pvx->pBitmap->LastColorMap[i]);
    p += 16;
    n += 16;
  }
  if (is256 && pds->ulBPP == BMF_DS_8BPP && pds->PaletteCount != 0) {
    // DSBM_XLATE was set in the first byte, so a map has to follow in any case. With no vector at
    // hand an uncached map of 256 zeros fills the place: a code byte, a count byte and the
    // entries, 258 in all.
    if (pds->pulXlatVector == nullptr) {
      *p++ = PALMAP_UNCACHED;
      *p++ = 0xFF;
      std::memset(p, 0, 256);
      p += 256;
      n += 258;
    } else {
      PaletteMap(pvx, pds->pulXlatVector, pds->PaletteCount, &p, &n);
    }
  }

  const ULONG dib = pds->diblinesize;
  const ULONG ddb = pds->ddblinesize;
  VXASSERT(pvx, dib >= 1 && ddb >= dib && ddb <= BITMAP_SECTION_MAX);
  // These bounds guarantee at least one full row in a section without control bytes, which the
  // loop below needs in order to make progress.
  if (dib == 0 || ddb < dib || ddb > BITMAP_SECTION_MAX) return FALSE;
  ULONG rowsLeft = h + 1;
  const BYTE* pRow = pds->pfirstByte;
  ULONG ci = controlinfo;
  ULONG chain = 0;
  BOOL first = TRUE;
  BOOL ok = TRUE;
  while (rowsLeft > 0 && ok) {
    // Room for the largest section behind the bytes written so far.
    if (n + 4 + 8 + 2 + BITMAP_SECTION_MAX > TRANSMIT_BUFFER_ALLOC) {
      // The room tested for is the worst case of one round: 4 bytes for two handles, 8 for two
      // checksums, 2 for the section length, and the largest section. When it is lacking, the
      // bytes so far go out first and writing restarts at the base.
      ok = Hand(pvx, base, n, FALSE);
      p = base;
      n = 0;
      if (!ok) break;
    }
    // Rows are counted by the padded line size ddb, although only dib bytes of each row are sent.
    // Control bytes shorten the first section only, so ci is cleared straight after.
    ULONG rows = (BITMAP_SECTION_MAX - ci) / ddb;
    ci = 0;
    if (stored) {
      Put16(p, first ? obj : bs->ChainHandles[chain++]);
      p += 2;
      n += 2;
      // A wide line may not fit beside the control bytes. With 2048-byte chunks and 8 control
      // bytes, as BitmapNotFit counts them, a 2048-byte line gives 2040 / 2048 = 0 rows. The
      // handle of the second chunk then follows at once and the rows are counted for that one.
      if (first && rows == 0) {
        // The first chunk holds only the control bytes.
        Put16(p, bs->ChainHandles[chain++]);
        p += 2;
        n += 2;
        rows = BITMAP_SECTION_MAX / ddb;
      }
    }
    if (first && dim == DimResult::kCreated) {
      Put32(p, crc2);
      Put32(p + 4, crc1);
      p += 8;
      n += 8;
      if (rows == 0) rows = BITMAP_SECTION_MAX / ddb;
    }
    first = FALSE;
    if (rows == 0) {
      VXASSERT(pvx, rows != 0);
      Put16(p, 0);
      p += 2;
      n += 2;
      continue;
    }
    rows = std::min(rows, rowsLeft);
    const ULONG hdrPos = n;
    PBYTE const pData = p + 2;
    ULONG secCount = rows * dib;
    // The rows are packed together behind the two bytes kept for the section length. Stepping by
    // lDelta from the first scan line also serves a bottom-up bitmap, whose step is negative.
    for (ULONG r = 0; r < rows; ++r, pRow += pds->lDelta) std::memcpy(pData + r * dib, pRow, dib);
    rowsLeft -= rows;

    ULONG form = PACKED_PIXEL_UNPACKED;
    ULONG rleLen = RLE_NOT_CODED;
    BOOL haveRle = FALSE;
    if (is256 && (pds->ulBPP == BMF_DS_4BPP || pds->ulBPP == BMF_DS_8BPP) &&
        secCount >= PACKPIXELS_MIN_COUNT) {
      const USHORT res = PackPixels(pvx, pData, secCount, pds->ulBPP, pvx->pPixelPackBuffer,
                                    pvx->pRleBuffer);
      // PackPixels may already have run-length coded its result into pRleBuffer, and then
      // RleBitmap must not run again. Otherwise it reports the packed form and the new byte count,
      // and RleBitmap is tried on the data at pData.
      if (res & PACKED_PIXEL_RLE) {
        haveRle = TRUE;
        rleLen = res & PACKED_PIXEL_COUNT_MASK;
      } else {
        form = (res >> PACKED_PIXEL_FORM_SHIFT) & 7;
        secCount = res & PACKED_PIXEL_COUNT_MASK;
      }
    }
    if (!haveRle) rleLen = RleBitmap(pvx, pData, secCount, pvx->pRleBuffer);
    const BOOL end = rowsLeft == 0 ? bLast : FALSE;
    // The coded form is used only if it saves at least 6 bytes: for 100 bytes it must come to 94
    // or fewer. The test for more than 6 also keeps the unsigned subtraction from wrapping.
    if (secCount > 6 && rleLen < secCount - 5) {
      if (hdrPos > 0) ok = Hand(pvx, base, hdrPos, FALSE);
      PBYTE rle = pvx->pRleBuffer;
      // The coded data starts at the third byte of pRleBuffer, so the two header bytes go in front
      // of it without a copy. What was written before the section lies in the other buffer and has
      // to be handed over first.
      rle[0] = static_cast<BYTE>(rleLen);
      rle[1] = static_cast<BYTE>(((rleLen >> 8) & 0x0F) | (form << 4) | 0x80);
      if (ok) ok = Hand(pvx, rle, rleLen + 2, end);
    } else {
      Put16(p, secCount | (form << PACKED_PIXEL_FORM_SHIFT));
      const ULONG total = hdrPos + 2 + secCount;
      if (total <= TRANSMIT_BUFFER_SIZE) {
        ok = Hand(pvx, base, total, end);
      } else {
        // A packet over the transport's limit is cut 100 bytes into the pixel data. With 12 bytes
        // ahead of a 2048-byte section, the first piece is 114 bytes and the second 1948.
        const ULONG firstPart = hdrPos + 2 + 100;
        ok = Hand(pvx, base, firstPart, FALSE) && Hand(pvx, base + firstPart, total - firstPart, end);
      }
    }
    p = base;
    n = 0;
  }
  // Held until the last section is out, and released also when a send failed and ended the loop.
  if (stored && numchunks >= 1) Cache_2KUnlock(pvx);
  return ok;
}

// ---------------------------------------------------------------------------
// The converted-bitmap slot.

namespace {

void DeleteSurface(SURFOBJ* pso) {
  if (pso == nullptr) return;
  // The handle is read first, because the SURFOBJ must not be used once the surface is unlocked.
  HSURF h = pso->hsurf;
  EngUnlockSurface(pso);
  EngDeleteSurface(h);
}

// Empties the slot (BitmapSemaphore held, no reference).
void EmptySlot(VXINSTANCE* pvx, BMPSTREAMSTATE* bs, BOOL keepBits) {
  // The slot holds either a converted surface or a buffer of raw bits. With keepBits the buffer
  // and its size survive for reuse, but the identity fields are still cleared, so no later command
  // can match the old contents.
  DeleteSurface(bs->pConvertedBitmap);
  bs->pConvertedBitmap = nullptr;
  if (!keepBits && bs->pConvertedBitmapBits != nullptr) {
    VXFreeMem(pvx, bs->pConvertedBitmapBits);
    bs->pConvertedBitmapBits = nullptr;
    bs->ConvertedBitmapBitsSize = 0;
  }
  bs->pvConvertedScan0 = nullptr;
  bs->hsurfConverted = nullptr;
  bs->iUniqConverted = 0;
  bs->bConvertedTranslated = 0;
  bs->iXlateUniqConverted = 0;
}

void AddReference(BMPSTREAMSTATE* bs) {
  // Called with BitmapSemaphore held. The event stands for "no references", so it is reset when
  // the count leaves zero and set again by ReleaseConvertedBitmap when it returns there.
  if (bs->ConvertedBitmapReferenceCount++ == 0) ResetEvent(bs->ConversionNoLongerReferenced);
}

}  // namespace

BOOL InitBmp(VXINSTANCE* pvx) {
  BMPSTREAMSTATE* bs = Bs(pvx);
  if (bs == nullptr) return TRUE;
  // A second call leaves a live slot alone. fInit is set only after both the critical section and
  // the event exist, and StoreBitmapInfo declines every blit until then.
  if (bs->fInit) return TRUE;
  bs->ConvertedBitmapReferenceCount = 0;
  bs->pConvertedBitmap = nullptr;
  bs->pConvertedBitmapBits = nullptr;
  bs->ConvertedBitmapBitsSize = 0;
  bs->pvConvertedScan0 = nullptr;
  bs->hsurfConverted = nullptr;
  bs->iUniqConverted = bs->bConvertedTranslated = bs->iXlateUniqConverted = 0;
  if (RtlInitializeCriticalSection(pvx->pPlatform, &bs->BitmapSemaphore) != STATUS_SUCCESS) {
    VXTrace(pvx, TT_ERROR, "Error creating Bitmap semaphore");
    return FALSE;
  }
  bs->ConversionNoLongerReferenced = CreateEventA(pvx->pPlatform, nullptr, FALSE, FALSE, nullptr);
  if (bs->ConversionNoLongerReferenced == nullptr) {
    VXTrace(pvx, TT_ERROR, "Error creating ConversionReferenced semaphore");
    RtlDeleteCriticalSection(&bs->BitmapSemaphore);
    return FALSE;
  }
  // The slot starts without references, so the event starts signalled.
  SetEvent(bs->ConversionNoLongerReferenced);
  bs->fInit = TRUE;
  return TRUE;
}

void RetireBmp(VXINSTANCE* pvx) {
  BMPSTREAMSTATE* bs = Bs(pvx);
  if (bs == nullptr || !bs->fInit) return;
  // Commands that point into the slot must have been cleaned up before this, since their pixels
  // are freed next.
  VXASSERT(pvx, bs->ConvertedBitmapReferenceCount == 0);
  EmptySlot(pvx, bs, FALSE);
  bs->ConvertedBitmapReferenceCount = 0;
  RtlDeleteCriticalSection(&bs->BitmapSemaphore);
  CloseHandle(bs->ConversionNoLongerReferenced);
  bs->ConversionNoLongerReferenced = nullptr;
  bs->fInit = FALSE;
}

void ReleaseConvertedBitmap(VXINSTANCE* pvx) {
  BMPSTREAMSTATE* bs = Bs(pvx);
  RtlEnterCriticalSection(&bs->BitmapSemaphore);
  VXASSERT(pvx, bs->ConvertedBitmapReferenceCount > 0);
  BOOL signal = FALSE;
  if (bs->ConvertedBitmapReferenceCount > 0 && --bs->ConvertedBitmapReferenceCount == 0) {
    signal = TRUE;
  }
  RtlLeaveCriticalSection(&bs->BitmapSemaphore);
  // The event is auto-reset and is set outside the critical section, so a wake-up does not prove
  // that the slot is still free. The waiter in StoreBitmapInfo therefore checks the count again
  // under the lock.
  if (signal) SetEvent(bs->ConversionNoLongerReferenced);
}

void BitBltCleanup(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  BitBltData* d = VXOpData<BitBltData>(pCmd);
  // AllocType says who owns the pixels: the shared slot, a surface of the command's own, or a
  // private copy. For the slot only a reference is dropped. Resetting the type to BMALLOC_NONE at
  // the end makes a second cleanup harmless.
  switch (d->AllocType) {
    case BMALLOC_NONE:
      break;
    case BMALLOC_SLOT:
      d->pvScan0 = nullptr;
      ReleaseConvertedBitmap(pvx);
      if (d->pvStuff2 != nullptr) CtxFree(pvx, pCmd, d->pvStuff2);
      break;
    case BMALLOC_SURFACE:
      DeleteSurface(static_cast<SURFOBJ*>(d->pvStuff1));
      break;
    case BMALLOC_COPY:
      if (d->pvStuff1 != nullptr) CtxFree(pvx, pCmd, d->pvStuff1);
      if (d->pvStuff2 != nullptr) CtxFree(pvx, pCmd, d->pvStuff2);
      break;
    default:
      VXTrace(pvx, TT_ERROR, "  What the hell is this?");
      break;
  }
  d->AllocType = BMALLOC_NONE;
  d->pvStuff1 = nullptr;
  d->pvStuff2 = nullptr;
}

// ---------------------------------------------------------------------------
// The producer.

namespace {

SURFOBJ* CreateLocked(VXINSTANCE* pvx, LONG cx, LONG cy, ULONG iFormat, FLONG fl) {
  HBITMAP hbm = EngCreateBitmap(SIZEL{cx, cy}, 0, iFormat, fl, nullptr);
  if (hbm == nullptr) {
    VXTrace(pvx, TT_BMP, "PRODUCER: EngCreateBitmap returned NULL bitmap handle");
    return nullptr;
  }
  SURFOBJ* pso = EngLockSurface(reinterpret_cast<HSURF>(hbm));
  if (pso == nullptr) {
    VXTrace(pvx, TT_BMP, "PRODUCER: EngLockSurface returned NULL SURFOBJ pointer");
    EngDeleteSurface(reinterpret_cast<HSURF>(hbm));
  }
  return pso;
}

BOOL Decline(VXINSTANCE* pvx, VXCOMMAND* pCmd, SURFOBJ* psoTemp) {
  BitBltData* d = VXOpData<BitBltData>(pCmd);
  // The temporary surface is deleted here unless the command already owns it, in which case
  // BitBltCleanup does so; this avoids deleting it twice. The result is FALSE in every case, so
  // callers can return it directly.
  if (psoTemp != nullptr && !(d->AllocType == BMALLOC_SURFACE && d->pvStuff1 == psoTemp)) {
    DeleteSurface(psoTemp);
  }
  BitBltCleanup(pvx, pCmd);
  d->PaletteCount = 0;
  d->pulXlatVector = nullptr;
  VXTrace(pvx, TT_BMP, "PRODUCER: StoreBitmapInfo failed.  returning FALSE");
  return FALSE;
}

BOOL IsRle(ULONG f) { return f == BMF_4RLE || f == BMF_8RLE; }

}  // namespace

BOOL StoreBitmapInfo(VXINSTANCE* pvx, SURFOBJ* pso, XLATEOBJ* pxlo, RECTL* prclTrg,
                     POINTL* pptlSrc, CLIPOBJ* pco, VXCOMMAND* pCmd, BOOL bHoldsQueueLock) {
  BMPSTREAMSTATE* bs = Bs(pvx);
  BitBltData* d = VXOpData<BitBltData>(pCmd);
  const BOOL is256 = Is256(pvx);
  VXASSERT(pvx, pCmd->CmdID == VXCOMMAND_BITBLT && pso && prclTrg && pptlSrc);
  // Runs on the drawing thread and copies all that the generator will need, because the source may
  // change once the drawing call returns. FALSE means the blit is not captured and the command
  // holds no slot reference or surface.
  if (pso == nullptr || prclTrg == nullptr || pptlSrc == nullptr || !bs->fInit) return FALSE;

  if (pxlo != nullptr && (pxlo->flXlate & XO_TRIVIAL)) pxlo = nullptr;
  // A complex clip requires a cached bitmap, and this source must not be cached, so the generator
  // would have to refuse it later anyway.
  if ((pso->fjBitmap & BMF_DONTCACHE) && pco != nullptr && pco->iDComplexity == DC_COMPLEX) {
    return FALSE;
  }
  const LONG cx = pso->sizlBitmap.cx;
  const LONG cy = pso->sizlBitmap.cy;
  const ULONG fmt = pso->iBitmapFormat;
  if (cx <= 0 || cy <= 0) return FALSE;
  // The limits match the size fields of the pixel form: 11 bits of width and 10 of height at 1
  // bpp, 11 and 11 at 8 bpp. At 4 bpp, 4080 pixels make a line of 2040 bytes, which still fits a
  // 2048-byte chunk beside 8 control bytes.
  if (fmt == BMF_1BPP) {
    if (cx > 2048 || cy > 1024) return FALSE;
  } else if (fmt == BMF_4BPP) {
    if (cx > 4080 || cy > 2048) return FALSE;
  } else if (cx > 2048 || cy > 2048) {
    return FALSE;
  }
  const LONG tw = prclTrg->right - prclTrg->left;
  const LONG th = prclTrg->bottom - prclTrg->top;
  if (tw <= 0 || th <= 0) return FALSE;
  const BOOL whole = (pco == nullptr || pco->iDComplexity != DC_RECT) && pptlSrc->x == 0 &&
                     pptlSrc->y == 0 && tw == cx && th == cy;
  // A source noted as changed is accepted only when all of it is shown. A part of it would need
  // the whole bitmap sent and cached first.
  if (SurfHist_HasChanged(pvx, pso) && !whole) return FALSE;

  RECTL v = *prclTrg;
  if (pco != nullptr && pco->iDComplexity != DC_TRIVIAL) {
    v.left = std::max(v.left, pco->rclBounds.left);
    v.top = std::max(v.top, pco->rclBounds.top);
    v.right = std::min(v.right, pco->rclBounds.right);
    v.bottom = std::min(v.bottom, pco->rclBounds.bottom);
  }
  // A target under 1/32 of the source area is declined unless the source is known to be unchanged.
  // For a source of 1024 x 768 the bound is 24576 pixels: 100 x 100 is too small, 160 x 160
  // passes. A visible 32 x 32 piece of a bitmap 32 rows high is let through as an icon from a
  // strip.
  if (static_cast<long long>(tw) * th < (static_cast<long long>(cx) * cy) >> 5) {
    const BOOL icon = cy == 32 && v.right - v.left == 32 && v.bottom - v.top == 32;
    if (!SurfHist_IsUnchanged(pvx, pso) && !icon) return FALSE;
  }

  SURFOBJ* psoTemp = nullptr;  // a temporary surface not yet held by the command
  if (IsRle(fmt)) {
    psoTemp = CreateLocked(pvx, cx, cy, is256 ? BMF_8BPP : BMF_4BPP,
                           BMF_NOZEROINIT | BMF_DONTCACHE);
    if (psoTemp == nullptr) return Decline(pvx, pCmd, nullptr);
    // Pixels the coded source leaves untouched show the screen below.
    SURFOBJ* pvb = pvx->vpdsurf != nullptr ? pvx->vpdsurf->psoPVB : nullptr;
    if (pvb != nullptr && prclTrg->left >= 0 && prclTrg->top >= 0 &&
        prclTrg->left < pvb->sizlBitmap.cx && prclTrg->top < pvb->sizlBitmap.cy) {
      // The copy is cut to what lies on the screen, as a target may run over the right or bottom
      // edge.
      RECTL r{0, 0, std::min(cx, pvb->sizlBitmap.cx - prclTrg->left),
              std::min(cy, pvb->sizlBitmap.cy - prclTrg->top)};
      POINTL pt{prclTrg->left, prclTrg->top};
      EngCopyBits(psoTemp, pvb, nullptr, nullptr, &r, &pt);
    }
    RECTL all{0, 0, cx, cy};
    POINTL zero{0, 0};
    if (!EngCopyBits(psoTemp, pso, nullptr, pxlo, &all, &zero)) return Decline(pvx, pCmd, psoTemp);
    pso = psoTemp;
    // The copy above has already applied the translation; keeping it would translate the pixels
    // twice.
    pxlo = nullptr;
  }

  const ULONG f = pso->iBitmapFormat;
  BOOL convert;
  if (pxlo != nullptr) {
    // With a translation, 256-colour mode can send 1, 4 and 8 bpp untouched, since the colour
    // vector travels with the command. In 16-colour mode only 1 bpp does so; other formats have
    // the translation applied to their pixels here.
    convert = is256 ? !(f == BMF_1BPP || f == BMF_4BPP || f == BMF_8BPP) : f != BMF_1BPP;
    if (pxlo->iSrcType != PAL_INDEXED && (pxlo->cEntries == 0 || pxlo->pulXlate == nullptr)) {
      VXTrace(pvx, TT_BMP, "don't know how to deal with this funky color translation");
      VXTrace(pvx, TT_BMP, "Bitmap is of type %lu and srctype of xlo is %u",
              static_cast<unsigned long>(f), pxlo->iSrcType);
      convert = TRUE;
    }
  } else {
    convert = is256 ? !(f == BMF_1BPP || f == BMF_4BPP || f == BMF_8BPP)
                    : !(f == BMF_1BPP || f == BMF_4BPP);
  }

  d->bDontCache = pso->fjBitmap & BMF_DONTCACHE;
  // The identity is taken before pso is replaced by a converted copy, so that the look-aside key
  // and the slot name the surface that was drawn from and not the copy made of it.
  d->hsurf = pso->hsurf;
  d->iUniq = pso->iUniq;
  d->iXlateUniq = pxlo != nullptr ? pxlo->iUniq : 0;
  // An iUniq of 0 is treated as no usable identity, for the surface as well as for the
  // translation, and such a source never goes into the slot.
  const BOOL cacheable = !d->bDontCache && pso->iUniq != 0 && (pxlo == nullptr || pxlo->iUniq != 0);

  if (psoTemp != nullptr && !convert) {
    SurfHist_Note(pvx, psoTemp, nullptr, prclTrg->left, prclTrg->top);
    d->pvStuff1 = psoTemp;
    d->AllocType = BMALLOC_SURFACE;
    d->pvScan0 = psoTemp->pvScan0;
    psoTemp = nullptr;
  } else if (convert) {
    SurfHist_Note(pvx, pso, pxlo, prclTrg->left, prclTrg->top);
    d->bXlated = pxlo != nullptr;
    BOOL shared = FALSE;
    if (cacheable && pxlo != nullptr) {
      RtlEnterCriticalSection(&bs->BitmapSemaphore);
      if (bs->pConvertedBitmap != nullptr && bs->hsurfConverted == pso->hsurf &&
          bs->iUniqConverted == pso->iUniq && bs->bConvertedTranslated == 1 &&
          bs->iXlateUniqConverted == pxlo->iUniq) {
        // The reference is taken under the same lock as the comparison, so the slot cannot be
        // emptied in between. It also keeps the surface alive while its format and stride are read
        // below.
        AddReference(bs);
        d->pvScan0 = bs->pvConvertedScan0;
        d->AllocType = BMALLOC_SLOT;
        pso = bs->pConvertedBitmap;
        shared = TRUE;
      }
      RtlLeaveCriticalSection(&bs->BitmapSemaphore);
    }
    if (!shared) {
      SURFOBJ* pConv = CreateLocked(pvx, cx, cy, is256 ? BMF_8BPP : BMF_4BPP,
                                    BMF_TOPDOWN | BMF_NOZEROINIT);
      if (pConv == nullptr) return Decline(pvx, pCmd, psoTemp);
      RECTL all{0, 0, cx, cy};
      POINTL zero{0, 0};
      if (!EngCopyBits(pConv, pso, nullptr, pxlo, &all, &zero)) {
        DeleteSurface(pConv);
        return Decline(pvx, pCmd, psoTemp);
      }
      if (psoTemp != nullptr) {  // a coded source's temporary copy is used up
        DeleteSurface(psoTemp);
        psoTemp = nullptr;
      }
      BOOL inSlot = FALSE;
      if (cacheable) {
        RtlEnterCriticalSection(&bs->BitmapSemaphore);
        // A caller that holds the queue lock is not made to wait for other commands to let go of
        // the slot; its copy becomes a surface of its own instead.
        if (!(bs->ConvertedBitmapReferenceCount > 0 && bHoldsQueueLock)) {
          while (bs->ConvertedBitmapReferenceCount > 0) {
            // The critical section must be left before waiting, because ReleaseConvertedBitmap
            // needs it to bring the count down.
            RtlLeaveCriticalSection(&bs->BitmapSemaphore);
            WaitForSingleObject(bs->ConversionNoLongerReferenced, INFINITE);
            RtlEnterCriticalSection(&bs->BitmapSemaphore);
          }
          EmptySlot(pvx, bs, FALSE);
          bs->pConvertedBitmap = pConv;
          bs->pvConvertedScan0 = pConv->pvScan0;
          bs->hsurfConverted = d->hsurf;
          bs->iUniqConverted = d->iUniq;
          bs->bConvertedTranslated = pxlo != nullptr ? 1 : 0;
          bs->iXlateUniqConverted = pxlo != nullptr ? pxlo->iUniq : 0;
          bs->ConvertedBitmapReferenceCount = 1;
          ResetEvent(bs->ConversionNoLongerReferenced);
          d->AllocType = BMALLOC_SLOT;
          inSlot = TRUE;
        }
        RtlLeaveCriticalSection(&bs->BitmapSemaphore);
      }
      if (!inSlot) {
        d->AllocType = BMALLOC_SURFACE;
        d->pvStuff1 = pConv;
      }
      pso = pConv;
      d->pvScan0 = pConv->pvScan0;
    }
  } else {
    SurfHist_Note(pvx, pso, nullptr, prclTrg->left, prclTrg->top);
    if (pxlo != nullptr) {
      const ULONG* v = pxlo->pulXlate != nullptr ? pxlo->pulXlate : XLATEOBJ_piVector(pxlo);
      if (v == nullptr) {
        VXTrace(pvx, TT_BMP, "PRODUCER: Error getting palette map out of xlo - have to bbtrick");
        return Decline(pvx, pCmd, psoTemp);
      }
      d->PaletteCount = std::min<ULONG>(pxlo->cEntries, is256 ? 256 : 16);
      if (d->PaletteCount != 0) {
        // The vector belongs to the drawing call, so the command keeps its own copy. It is cut to
        // 256 or 16 entries, according to the colour mode.
        auto* copy = static_cast<PULONG>(CtxAlloc(pvx, pCmd, 4 * d->PaletteCount));
        if (copy == nullptr) {
          d->PaletteCount = 0;
          VXTrace(pvx, TT_ERROR, "Error allocating memory for palettemap");
          return Decline(pvx, pCmd, psoTemp);
        }
        std::memcpy(copy, v, 4 * d->PaletteCount);
        d->pulXlatVector = copy;
        d->pvStuff2 = copy;
      }
    }
    const PBYTE pBits = static_cast<PBYTE>(pso->pvBits);
    // In a bottom-up bitmap the first scan line lies at the end of the bits. With 10 rows and a
    // step of -32 bytes it is 288 bytes in, and the same offset is applied to whichever copy is
    // used.
    const ptrdiff_t scan0Offset = static_cast<PBYTE>(pso->pvScan0) - pBits;
    BOOL done = FALSE;
    if (!d->bDontCache && pso->iUniq != 0) {
      RtlEnterCriticalSection(&bs->BitmapSemaphore);
      // Raw bits match on the surface identity alone. Their translation is not part of the slot's
      // key, because each command carries its own colour vector.
      if (bs->pConvertedBitmapBits != nullptr && bs->ConvertedBitmapBitsSize != 0 &&
          bs->hsurfConverted == pso->hsurf && bs->iUniqConverted == pso->iUniq &&
          bs->bConvertedTranslated == 0) {
        AddReference(bs);
        d->pvScan0 = bs->pvConvertedScan0;
        d->AllocType = BMALLOC_SLOT;
        done = TRUE;
      }
      RtlLeaveCriticalSection(&bs->BitmapSemaphore);
    }
    if (!done && cacheable) {
      RtlEnterCriticalSection(&bs->BitmapSemaphore);
      // Unlike the conversion path this one does not wait: if the slot is in use, the bits are
      // copied into memory of the command's own below.
      if (bs->ConvertedBitmapReferenceCount == 0) {
        EmptySlot(pvx, bs, TRUE);
        // The buffer is replaced only when it is too small, so blits of similar size reuse it. Its
        // recorded size is its capacity and may exceed the bits it holds.
        if (bs->ConvertedBitmapBitsSize < pso->cjBits) {
          if (bs->pConvertedBitmapBits != nullptr) VXFreeMem(pvx, bs->pConvertedBitmapBits);
          bs->pConvertedBitmapBits = static_cast<PBYTE>(VXAllocMem(pvx, 0, pso->cjBits, VX_TAG));
          bs->ConvertedBitmapBitsSize = bs->pConvertedBitmapBits != nullptr ? pso->cjBits : 0;
        }
        if (bs->pConvertedBitmapBits == nullptr) {
          EmptySlot(pvx, bs, FALSE);
          bs->ConvertedBitmapReferenceCount = 0;
          RtlLeaveCriticalSection(&bs->BitmapSemaphore);
          SetEvent(bs->ConversionNoLongerReferenced);
          VXTrace(pvx, TT_ERROR, "Failed to allocate buffer for bitmap");
          return Decline(pvx, pCmd, psoTemp);
        }
        std::memcpy(bs->pConvertedBitmapBits, pBits, pso->cjBits);
        bs->pvConvertedScan0 = bs->pConvertedBitmapBits + scan0Offset;
        bs->hsurfConverted = pso->hsurf;
        bs->iUniqConverted = pso->iUniq;
        bs->bConvertedTranslated = 0;
        bs->iXlateUniqConverted = 0;
        bs->ConvertedBitmapReferenceCount = 1;
        ResetEvent(bs->ConversionNoLongerReferenced);
        d->pvScan0 = bs->pvConvertedScan0;
        d->AllocType = BMALLOC_SLOT;
        done = TRUE;
      }
      RtlLeaveCriticalSection(&bs->BitmapSemaphore);
    }
    if (!done) {
      auto* copy = static_cast<PBYTE>(CtxAlloc(pvx, pCmd, pso->cjBits));
      if (copy == nullptr) return Decline(pvx, pCmd, psoTemp);
      std::memcpy(copy, pBits, pso->cjBits);
      d->pvStuff1 = copy;
      d->pvScan0 = copy + scan0Offset;
      d->AllocType = BMALLOC_COPY;
    }
  }

  // The wire formats are numbered one below the BMF_ constants. All of these fields come from the
  // surface captured in the end, which may be the converted copy.
  d->ulBPP = pso->iBitmapFormat - 1;
  d->sizlBitmap = pso->sizlBitmap;
  d->lDelta = pso->lDelta;
  d->ptlSrc = *pptlSrc;
  d->rclTrg = *prclTrg;
  VXASSERT(pvx, d->AllocType != BMALLOC_NONE);
  VXASSERT(pvx, d->PaletteCount == 0 || d->pvStuff2 != nullptr);
  if (d->ulBPP > BMF_DS_8BPP) return Decline(pvx, pCmd, psoTemp);
  return TRUE;
}

// ---------------------------------------------------------------------------
// The generator.

BOOL BitmapNotFit(VXINSTANCE* pvx, const DSBITMAP* pdsbm) {
  const LONG ddb = static_cast<LONG>(pdsbm->ddblinesize);
  if (ddb <= 0) return TRUE;
  // Counts 2048-byte chunks, the first with 2040 bytes for pixels. For 64 rows of 64 bytes the
  // first holds 31 rows, which leaves 33 for chunks of 32: (33 + 31) / 32 = 2 more, so 3 slots or
  // 6144 bytes are compared with the cache's limit. A line over 2048 bytes would make per zero;
  // the size limits at capture rule that out.
  const LONG r = static_cast<LONG>(pdsbm->height) + 1 - 2040 / ddb;
  const LONG per = 2048 / ddb;
  const ULONG slots = r <= 0 ? 1 : 1 + static_cast<ULONG>((r + per - 1) / per);
  if (static_cast<unsigned long long>(slots) * 2048 > pvx->pCache->gcache.maxbitmapsize) {
    VXTrace(pvx, TT_BMP, "BitmapNotFit detects a nofit situation.  # slots=%u", slots);
    return TRUE;
  }
  return FALSE;
}

// Writes the packet in a fixed order: source part, target, colour pair, raster operation, brush,
// bitmap, clip stream. FALSE means the blit could not be sent in this form; TRUE is also returned
// when clipping leaves nothing to draw.
BOOL pgBltSrcBits(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  BMPSTREAMSTATE* bs = Bs(pvx);
  TRANSMITSTATE* pTx = pvx->pTransmit;
  BitBltData* d = VXOpData<BitBltData>(pCmd);
  const BOOL is256 = Is256(pvx);
  VXASSERT(pvx, pCmd->CmdID == VXCOMMAND_BITBLT);

  ENUMRECTS* pList = nullptr;
  ULONG cRects = pCmd->cClipRects;
  if (cRects == 1) {
    VXASSERT(pvx, !RectIsEvil(&pCmd->SimpleClipRect) && !RectIsEmpty(&pCmd->SimpleClipRect));
  } else if (cRects >= 2) {
    pList = pCmd->pComplexClipRects;
    VXASSERT(pvx, pList != nullptr);
    if (pList == nullptr) return FALSE;
  }

  RECTL& trg = d->rclTrg;
  // If the command's rectangle was trimmed after capture, the source point moves with it: a left
  // edge going from 100 to 110 adds 10 to ptlSrc.x. The target is then overwritten, so running the
  // generator again on this command does not shift it twice.
  if (std::memcmp(&trg, &pCmd->AffectsRect, sizeof(RECTL)) != 0) {
    d->ptlSrc.x += pCmd->AffectsRect.left - trg.left;
    d->ptlSrc.y += pCmd->AffectsRect.top - trg.top;
    trg = pCmd->AffectsRect;
  }
  const LONG cx = d->sizlBitmap.cx;
  const LONG cy = d->sizlBitmap.cy;
  RECTL S;
  RECTL T = trg;
  if (d->ptlSrc.x == 0 && d->ptlSrc.y == 0 && cRects == 0 && trg.right - trg.left == cx &&
      trg.bottom - trg.top == cy) {
    S = RECTL{0, 0, cx, cy};
  } else if (cRects <= 1) {
    if (cRects == 1) {
      const RECTL& c = pCmd->SimpleClipRect;
      T.left = std::max(T.left, c.left);
      T.top = std::max(T.top, c.top);
      T.right = std::min(T.right, c.right);
      T.bottom = std::min(T.bottom, c.bottom);
    }
    if (T.left >= T.right || T.top >= T.bottom) {
      VXTrace(pvx, TT_BMP, "operation completely clipped out");
      return TRUE;
    }
    // The source moves by as much as the clip cut from the target's left and top, and its size is
    // held to what the bitmap has left. With the target at 100, a clip at 120 and source x 5,
    // S.left is 25.
    S.left = d->ptlSrc.x + T.left - trg.left;
    S.top = d->ptlSrc.y + T.top - trg.top;
    S.right = S.left + std::min(cx - S.left, T.right - T.left);
    S.bottom = S.top + std::min(cy - S.top, T.bottom - T.top);
  } else {
    if (d->bDontCache) {
      VXTrace(pvx, TT_BMP, "Never tried to send protocol, %u clipping rectangles.", cRects);
      return FALSE;
    }
    S = RECTL{d->ptlSrc.x, d->ptlSrc.y, cx, cy};
  }
  // A source point outside the bitmap leaves nothing the client could draw.
  if (S.left < 0 || S.top < 0 || S.left >= cx || S.top >= cy || S.right <= S.left ||
      S.bottom <= S.top) {
    VXTrace(pvx, TT_BMP, "source rectangle outside the bitmap");
    return FALSE;
  }

  DSBITMAP ds{};
  ds.ulBPP = d->ulBPP;
  ds.height = static_cast<ULONG>(cy - 1);
  ds.width = static_cast<ULONG>(cx - 1);
  ds.xpxloffset = 0;
  const ULONG ucx = static_cast<ULONG>(cx);
  switch (d->ulBPP) {
    case BMF_DS_1BPP:
      ds.diblinesize = (ucx + 7) / 8;
      ds.ddblinesize = ds.diblinesize;
      ds.firstmask = 0xFF;
      // Marks the valid pixels in a line's last byte. For 10 pixels, 0xFF00 >> 2 leaves 0xC0 in
      // the low byte, the two leftmost pixels.
      ds.lastmask = (ucx & 7) ? (0xFF00u >> (ucx & 7)) & 0xFF : 0xFF;
      break;
    case BMF_DS_4BPP:
      ds.diblinesize = (ucx + 1) / 2;
      ds.ddblinesize = (ds.diblinesize + 3) & ~3u;
      ds.firstmask = 0xFF;
      ds.lastmask = (ucx & 1) ? 0xF0 : 0xFF;
      break;
    case BMF_DS_8BPP:
      VXASSERT(pvx, is256);
      ds.diblinesize = ucx;
      ds.ddblinesize = (ucx + 3) & ~3u;
      ds.firstmask = ds.lastmask = 0xFF;
      break;
    default:
      VXTrace(pvx, TT_ERROR, "CONSUMER: Unsupported bitmap format - what is this doing here??");
      return FALSE;
  }
  // When a line is a single byte, it is the first and the last at once, so both masks apply: 3
  // pixels at 1 bpp give 0xE0.
  if (ds.diblinesize == 1) ds.firstmask &= ds.lastmask;
  ds.pfirstByte = static_cast<PBYTE>(d->pvScan0);
  ds.lDelta = d->lDelta;
  ds.PaletteCount = d->PaletteCount;
  ds.pulXlatVector = d->pulXlatVector;

  // The look-aside keys include the translation wherever the captured pixels
  // depend on it: a converted source carries no vector afterwards.
  CHECKSURFTLB chk{};
  const BOOL vec = ds.ulBPP != BMF_DS_1BPP && ds.PaletteCount != 0;
  chk.hsurf = d->hsurf;
  chk.surfuniq = d->iUniq;
  chk.xlateuniq = (d->bXlated || (vec && !is256)) ? d->iXlateUniq : 0;
  // The look-aside table is consulted only if surface and, where it matters, translation have a
  // non-zero identity. In 256-colour mode an untouched source is sent with its vector, so its
  // pixels do not depend on the translation and its key leaves that out.
  chk.flag = (!d->bDontCache && !(vec && !is256 && d->iXlateUniq == 0) &&
              !(d->bXlated && d->iXlateUniq == 0) && d->hsurf != nullptr && d->iUniq != 0)
                 ? CHECKSURFTLB_CONSULT
                 : 0;

  BOOL sendColours = FALSE;
  ULONG pair = 0;
  if (ds.ulBPP == BMF_DS_1BPP) {
    if (ds.pulXlatVector != nullptr && ds.PaletteCount >= 2) {
      const ULONG* v = ds.pulXlatVector;
      // The colour for a 0 bit goes in the upper half and that for a 1 bit in the lower. Colours 0
      // and 255 give 0x00FF in 256-colour mode; 0 and 15 give 0x0F in 16-colour mode.
      pair = is256 ? ((v[0] & 0xFF) << 8) | (v[1] & 0xFF) : ((v[0] & 0xF) << 4) | (v[1] & 0xF);
      sendColours = !bs->bLastSrcColorsValid || pair != bs->LastSrcColors;
    } else {
      VXTrace(pvx, TT_BMP, "PROBLEM XLATEOBJ for 1BPP bitmap invalid tranlation array");
    }
  }

  PBYTE const base = pTx->ptransmit_buffer;
  PBYTE p = base;
  ULONG flags = 0;
  BYTE code;
  if (cRects >= 2) {
    code = BITBLT_SOURCE_ROP3_CMPLXCLIP;
    flags = CTXDS_BM_MUSTCACHE;
    *p++ = code;
    WritePackedPointTo(p, d->ptlSrc.x, d->ptlSrc.y);
    p += 3;
  } else if (S.left == 0 && S.top == 0 && S.right == cx && S.bottom == cy) {
    code = BITBLT_SOURCE_ROP3_NOCLIP;
    *p++ = code;
  } else {
    code = BITBLT_SOURCE_ROP3_SIMPLECLIP;
    flags = CTXDS_BM_MUSTCACHE;
    *p++ = code;
    const ULONG W1 = static_cast<ULONG>(S.right - S.left - 1);
    const ULONG H1 = static_cast<ULONG>(S.bottom - S.top - 1);
    ULONG corner;
    // Corners are tested before single edges, since a corner needs no offset and makes the
    // shortest packet. An edge costs two more bytes and a free position three.
    if (S.left == 0 && S.top == 0) corner = 3;
    else if (S.right == cx && S.bottom == cy) corner = 4;
    else if (S.left == 0 && S.bottom == cy) corner = 5;
    else if (S.top == 0 && S.right == cx) corner = 6;
    else if (S.top == 0) corner = 1;
    else if (S.left == 0) corner = 2;
    else corner = 0;
    p[0] = static_cast<BYTE>(W1);
    p[1] = static_cast<BYTE>(H1);
    // The third byte holds the corner's high bit, three high bits of the width, the corner's low
    // two bits and two high bits of the height. A part of 300 x 40 at the bottom left (corner 5)
    // gives 0x2B, 0x27 and 0x94.
    p[2] = static_cast<BYTE>((((W1 >> 8) & 7) << 4) | ((H1 >> 8) & 3) | (((corner >> 2) & 1) << 7) |
                             ((corner & 3) << 2));
    p += 3;
    if (corner == 1) {
      Put16(p, static_cast<ULONG>(S.left));
      p += 2;
    } else if (corner == 2) {
      Put16(p, static_cast<ULONG>(S.top));
      p += 2;
    } else if (corner == 0) {
      WritePackedPointTo(p, S.left, S.top);
      p += 3;
    }
  }
  const BYTE rop = static_cast<BYTE>(d->ROP);
  WritePackedPointTo(p, T.left, T.top);
  // The flags share the third byte with the high bits of the target's x and y, so they can be set
  // only after the point has been packed.
  if (rop != ROP3_SRCCOPY) p[2] |= BITBLT_DEST_ROP_FLAG;
  if (sendColours) p[2] |= BITBLT_DEST_COLOR_FLAG;
  p += 3;
  if (sendColours) {
    if (is256) {
      *p++ = static_cast<BYTE>(pair >> 8);
      *p++ = static_cast<BYTE>(pair);
    } else {
      *p++ = static_cast<BYTE>(pair);
    }
  }
  if (rop != ROP3_SRCCOPY) *p++ = rop;
  ULONG n = static_cast<ULONG>(p - base);
  // A raster operation depends on the brush exactly when its two nibbles differ. 0xCC and 0x88
  // need none; 0xB8 does, as 0xB ^ 0x8 is 3.
  if (rop != ROP3_SRCCOPY && ((rop >> 4) ^ rop) & 0x0F) {
    // This is asked before the brush sub-stream is produced, so a bitmap too large for the cache
    // is refused without generating the brush for nothing.
    if ((flags & CTXDS_BM_MUSTCACHE) && BitmapNotFit(pvx, &ds)) {
      VXTrace(pvx, TT_BMP, "failing source blt because need brush and mustcache bitmap wont fit");
      return FALSE;
    }
    if (bs->pfnBrushDataStream == nullptr ||
        !bs->pfnBrushDataStream(pvx, &d->BrushObj, &d->ptlBrushOrg, &p, &n)) {
      VXTrace(pvx, TT_BMP, "failing source blt because can't support brush");
      return FALSE;
    }
  }
  // With a complex clip the bitmap is not the end of the packet: the clip stream follows, so bLast
  // is FALSE.
  if (!DataStreamBitmap(pvx, p, n, &ds, &chk, flags, code != BITBLT_SOURCE_ROP3_CMPLXCLIP)) {
    VXTrace(pvx, TT_BMP, "DataStreamBitmap returned false");
    return FALSE;
  }
  // The pair is remembered only after the bitmap stream has succeeded, so a refused blit does not
  // make a later one leave out colours the client never got.
  if (sendColours) {
    bs->LastSrcColors = pair;
    bs->bLastSrcColorsValid = TRUE;
  }
  if (code == BITBLT_SOURCE_ROP3_CMPLXCLIP) {
    // The bitmap stream has handed over everything written so far, so the clip stream starts again
    // at the base with a count of zero.
    const BOOL ok = bs->pfnCmplxClipDataStream != nullptr &&
                    bs->pfnCmplxClipDataStream(pvx, &trg, pList, base, 0, 0);
    VXASSERT(pvx, ok);
    return ok;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Wiring.

namespace {

void CmdBegin(VXINSTANCE* pvx) {
  BMPSTREAMSTATE* bs = Bs(pvx);
  // Keeps the colour pair as it was before the command, so that CmdAbort can put it back. A commit
  // has nothing to do, as the new values are already in place.
  bs->SavedLastSrcColors = bs->LastSrcColors;
  bs->bSavedLastSrcColorsValid = bs->bLastSrcColorsValid;
}
void CmdCommit(VXINSTANCE*) {}
void CmdAbort(VXINSTANCE* pvx) {
  BMPSTREAMSTATE* bs = Bs(pvx);
  bs->LastSrcColors = bs->SavedLastSrcColors;
  bs->bLastSrcColorsValid = bs->bSavedLastSrcColorsValid;
}

}  // namespace

const VXCMDHOOK BmpStreamCmdHook = {CmdBegin, CmdCommit, CmdAbort};

void BmpStreamResetProtocolState(VXINSTANCE* pvx) {
  BMPSTREAMSTATE* bs = Bs(pvx);
  bs->LastSrcColors = 0;
  // With the valid flag cleared, the next 1-bpp blit sends its colours whatever they are.
  bs->bLastSrcColorsValid = FALSE;
}

BOOL BmpStreamAttach(VXINSTANCE* pvx) {
  if (pvx->pBmpStream == nullptr || pvx->pGen == nullptr) return FALSE;
  // InitBmp and RetireBmp are only registered here, not run, so attaching alone does not make
  // StoreBitmapInfo accept blits. The registrations below stop at the first that fails, and the
  // result is then FALSE.
  pvx->pGen->pfnInitBmp = InitBmp;
  pvx->pGen->pfnRetireBmp = RetireBmp;
  return VXGenSetOpDataSize(pvx, VXCOMMAND_BITBLT, sizeof(BitBltData)) &&
         VXGenRegister(pvx, VXCOMMAND_BITBLT, pgBltSrcBits, BitBltCleanup) &&
         VXRegisterReset(pvx, BmpStreamResetProtocolState) &&
         VXRegisterCmdHook(pvx, &BmpStreamCmdHook);
}
