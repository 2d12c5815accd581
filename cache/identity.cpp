// Bitmap identity: attribute keys and chunk needs of bitmaps, the surface
// look-aside table and the source surface history.
#include <vxcache/identity.h>

#include <cstring>

namespace {

constexpr ULONG TT_SURFID = TT_CACHE;

SURFIDSTATE* Sid(VXINSTANCE* pvx) { return pvx->pSurfId; }

void LinkRemove(SURFTLBLINK* p) {
  p->Blink->Flink = p->Flink;
  p->Flink->Blink = p->Blink;
}
void LinkAppend(SURFTLBLINK* head, SURFTLBLINK* p) {  // most recently used end
  p->Blink = head->Blink;
  p->Flink = head;
  head->Blink->Flink = p;
  head->Blink = p;
}
SURFTLB* EntryOf(SURFTLBLINK* p) {
  return reinterpret_cast<SURFTLB*>(reinterpret_cast<BYTE*>(p) - offsetof(SURFTLB, link));
}
void MoveToMru(SURFIDSTATE* s, SURFTLB* e) {
  LinkRemove(&e->link);
  LinkAppend(&s->TlbLru, &e->link);
}

SURFHIST** BucketOf(SURFIDSTATE* s, HSURF hsurf) {
  return &s->apBucket[reinterpret_cast<ULONG_PTR>(hsurf) % SURFHIST_BUCKETS];
}

BOOL DontCache(const SURFOBJ* pso) { return (pso->fjBitmap & BMF_DONTCACHE) != 0; }

}  // namespace

BOOL Cache_BitmapAttributes(VXINSTANCE* pvx, const BITMAPATTRIN* pbmin, ULONG controlinfo,
                            ULONG* pcrc2, ULONG* pnumchunks, ULONG* pchunk_type) {
  static constexpr ULONG kMaxOffset[3] = {7, 1, 0};
  // Chunks hold whole rows, so an 8-bpp row wider than a chunk (2048 pixels)
  // cannot be stored; the 1- and 4-bpp rows of 4096 pixels fit.
  static constexpr ULONG kMaxWidth[3] = {4096, 4096, 2048};
  const ULONG bpp = pbmin->ulBPP;
  if (bpp > 2 || pbmin->xpxloffset > kMaxOffset[bpp] || pbmin->width == 0 ||
      pbmin->width > kMaxWidth[bpp] || pbmin->height == 0 || pbmin->height > 2048 ||
      controlinfo > BITMAP_CONTROLINFO_MAX) {
    VXTrace(pvx, TT_ERROR, "Cache_BitmapAttributes: invalid bitmap (bpp %lu offset %lu %lux%lu)",
            static_cast<unsigned long>(bpp), static_cast<unsigned long>(pbmin->xpxloffset),
            static_cast<unsigned long>(pbmin->width), static_cast<unsigned long>(pbmin->height));
    VXASSERT(pvx, !"Cache_BitmapAttributes: invalid input");
    return FALSE;
  }
  const ULONG w = pbmin->width + pbmin->xpxloffset;
  ULONG r;
  switch (bpp) {
    case 0: r = (w + 7) / 8; break;
    case 1: r = (((w + 1) / 2) + 3) & ~3u; break;
    default: r = (pbmin->width + 3) & ~3u; break;
  }
  *pcrc2 = BITMAP_CRC2_ATTRIBUTES(bpp, pbmin->xpxloffset, pbmin->width - 1, pbmin->height - 1);
  const ULONG size = pbmin->height * r + controlinfo;
  if (size <= 512) {
    *pchunk_type = _512B;
    *pnumchunks = 0;
  } else if (size <= 2048) {
    *pchunk_type = _2K;
    *pnumchunks = 1;
  } else {
    // Whole rows per chunk; the first chunk also holds the control bytes.
    const ULONG f = (2048 - controlinfo) / r;
    const ULONG p = 2048 / r;
    const ULONG rest = pbmin->height > f ? pbmin->height - f : 0;
    *pchunk_type = _2K;
    *pnumchunks = 1 + (rest + p - 1) / p;
  }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Look-aside table.

void SurfTlb_Init(VXINSTANCE* pvx) {
  SURFIDSTATE* s = Sid(pvx);
  s->TlbLru.Flink = s->TlbLru.Blink = &s->TlbLru;
  for (SURFTLB& e : s->Tlb) {
    std::memset(&e, 0, sizeof e);
    LinkAppend(&s->TlbLru, &e.link);
  }
}

BOOL SurfTlb_Lookup(VXINSTANCE* pvx, const CHECKSURFTLB* pchk, ULONG ulBPP, ULONG width1,
                    ULONG height1, ULONG PaletteCount, SURFTLB** ppEntry, BOOL* pbConvert) {
  SURFIDSTATE* s = Sid(pvx);
  *ppEntry = nullptr;
  *pbConvert = FALSE;
  if (pchk == nullptr || pchk->flag != CHECKSURFTLB_CONSULT) return FALSE;
  if (pchk->hsurf == nullptr || pchk->surfuniq == 0) {
    VXASSERT(pvx, pchk->hsurf != nullptr && pchk->surfuniq != 0);
    return FALSE;
  }
  s->TlbLookups++;
  for (SURFTLB& e : s->Tlb) {
    // The translation's identity is always part of the key: a source whose
    // pixels were translated before they were captured depends on it in
    // either colour mode (the 256-colour producer passes 0 for sources whose
    // translation travels apart from the pixels).
    if (e.hsurf != pchk->hsurf || e.xlateuniq != pchk->xlateuniq) continue;
    if (e.surfuniq != pchk->surfuniq || e.crc2 == 0) {
      VXTrace(pvx, TT_SURFID, "SURFTLB: refill entry %ld (surface changed)",
              static_cast<long>(&e - s->Tlb));
      MoveToMru(s, &e);
      *ppEntry = &e;
      return FALSE;
    }
    BOOL match;
    BOOL convert = FALSE;
    if (ulBPP == 2 && PaletteCount == 0 && Crc2Format(e.crc2) == 1) {
      match = TRUE;
      convert = TRUE;
    } else {
      match = Crc2Format(e.crc2) == ulBPP && Crc2Height1(e.crc2) == (height1 & 0x7FF) &&
              Crc2Width1(e.crc2) == (width1 & 0xFFF);
    }
    if (!match) {
      VXTrace(pvx, TT_SURFID, "SURFTLB: entry %ld describes another bitmap",
              static_cast<long>(&e - s->Tlb));
      continue;
    }
    VXTrace(pvx, TT_SURFID, "SURFTLB: hit entry %ld", static_cast<long>(&e - s->Tlb));
    s->TlbHits++;
    MoveToMru(s, &e);
    *ppEntry = &e;
    *pbConvert = convert;
    return TRUE;
  }
  SURFTLB* lru = EntryOf(s->TlbLru.Flink);
  VXTrace(pvx, TT_SURFID, "SURFTLB: miss, refill entry %ld", static_cast<long>(lru - s->Tlb));
  MoveToMru(s, lru);
  *ppEntry = lru;
  return FALSE;
}

void SurfTlb_Fill(VXINSTANCE*, SURFTLB* e, const CHECKSURFTLB* pchk, ULONG crc1, ULONG crc2,
                  ULONG controlinfo, ULONG numchunks, ULONG chunk_type) {
  e->hsurf = pchk->hsurf;
  e->surfuniq = pchk->surfuniq;
  e->xlateuniq = pchk->xlateuniq;
  e->crc1 = crc1;
  e->crc2 = crc2;
  e->controlinfo = controlinfo;
  e->numchunks = numchunks;
  e->chunk_type = chunk_type;
}

// ---------------------------------------------------------------------------
// Surface history.

BOOL SurfHist_Init(VXINSTANCE* pvx) {
  SURFIDSTATE* s = Sid(pvx);
  if (s == nullptr) return TRUE;
  if (s->pHist != nullptr) return TRUE;
  s->pHist = static_cast<SURFHIST*>(
      VXAllocMem(pvx, VX_ALLOC_ZEROINIT, sizeof(SURFHIST) * SURFHIST_ENTRIES, VX_TAG));
  if (s->pHist == nullptr) {
    VXTrace(pvx, TT_ERROR, "SurfHist_Init: allocation failed");
    return FALSE;
  }
  for (ULONG b = 0; b < SURFHIST_BUCKETS; ++b) {
    SURFHIST* first = &s->pHist[b * SURFHIST_BUCKETSIZE];
    for (ULONG i = 0; i + 1 < SURFHIST_BUCKETSIZE; ++i) first[i].pNext = &first[i + 1];
    s->apBucket[b] = first;
  }
  return TRUE;
}

void SurfHist_Free(VXINSTANCE* pvx) {
  SURFIDSTATE* s = Sid(pvx);
  if (s == nullptr || s->pHist == nullptr) return;
  VXFreeMem(pvx, s->pHist);
  s->pHist = nullptr;
  for (SURFHIST*& p : s->apBucket) p = nullptr;
}

SURFHIST* SurfHist_Lookup(VXINSTANCE* pvx, HSURF hsurf, BOOL bMoveToFront) {
  SURFIDSTATE* s = Sid(pvx);
  if (hsurf == nullptr) {
    VXASSERT(pvx, hsurf != nullptr);
    return nullptr;
  }
  if (s == nullptr || s->pHist == nullptr) return nullptr;
  SURFHIST** head = BucketOf(s, hsurf);
  SURFHIST* prev = nullptr;
  for (SURFHIST* p = *head; p != nullptr; prev = p, p = p->pNext) {
    if (p->hsurf != hsurf) continue;
    if (bMoveToFront && prev != nullptr) {
      prev->pNext = p->pNext;
      p->pNext = *head;
      *head = p;
    }
    return p;
  }
  return nullptr;
}

ULONG SurfHist_Note(VXINSTANCE* pvx, SURFOBJ* pso, XLATEOBJ* pxlo, LONG left, LONG top) {
  SURFIDSTATE* s = Sid(pvx);
  if (s == nullptr || s->pHist == nullptr || pso->hsurf == nullptr) return 0;
  SURFHIST* p = SurfHist_Lookup(pvx, pso->hsurf, TRUE);
  if (p != nullptr) {
    if (!DontCache(pso) && pso->iUniq != 0 && pso->iUniq != p->iUniq) p->fChanged = 1;
    if (pxlo != nullptr && !(pxlo->flXlate & XO_TRIVIAL)) p->xlateuniq = pxlo->iUniq;
    return 0;
  }
  // Overwrite the bucket's least recently used entry and make it the head.
  SURFHIST** head = BucketOf(s, pso->hsurf);
  SURFHIST* prev = nullptr;
  SURFHIST* last = *head;
  while (last->pNext != nullptr) {
    prev = last;
    last = last->pNext;
  }
  last->hsurf = pso->hsurf;
  last->iUniq = pso->iUniq;
  last->xlateuniq = pxlo != nullptr ? pxlo->iUniq : 0;
  last->fChanged = 0;
  last->cx = pso->sizlBitmap.cx;
  last->cy = pso->sizlBitmap.cy;
  last->left = left;
  last->top = top;
  if (prev != nullptr) {
    prev->pNext = nullptr;
    last->pNext = *head;
    *head = last;
  }
  return 0;
}

BOOL SurfHist_HasChanged(VXINSTANCE* pvx, SURFOBJ* pso) {
  if (pso->hsurf == nullptr) return FALSE;
  const SURFHIST* p = SurfHist_Lookup(pvx, pso->hsurf, FALSE);
  if (p == nullptr) return FALSE;
  return p->fChanged || (!DontCache(pso) && pso->iUniq != 0 && pso->iUniq != p->iUniq);
}

BOOL SurfHist_IsUnchanged(VXINSTANCE* pvx, SURFOBJ* pso) {
  if (DontCache(pso) || pso->iUniq == 0 || pso->hsurf == nullptr) return FALSE;
  const SURFHIST* p = SurfHist_Lookup(pvx, pso->hsurf, FALSE);
  return p != nullptr && p->iUniq == pso->iUniq;
}

BOOL SurfHist_IsUnchangedTrivial(VXINSTANCE* pvx, SURFOBJ* pso) {
  if (pso->hsurf == nullptr) return FALSE;
  const SURFHIST* p = SurfHist_Lookup(pvx, pso->hsurf, FALSE);
  return p != nullptr && !DontCache(pso) && p->xlateuniq == 0 && p->iUniq == pso->iUniq;
}

BOOL SurfHist_IsChangedSameXlate(VXINSTANCE* pvx, SURFOBJ* pso, ULONG xlateuniq) {
  if (pso->hsurf == nullptr) return FALSE;
  const SURFHIST* p = SurfHist_Lookup(pvx, pso->hsurf, FALSE);
  return p != nullptr && (p->xlateuniq == xlateuniq || pvx->vColorCaps == Color_Cap_256) &&
         p->iUniq != pso->iUniq;
}

BOOL SurfHist_IsNewFrame(VXINSTANCE* pvx, SURFOBJ* pso, CLIPOBJ* pco, XLATEOBJ* pxlo, LONG left,
                         LONG top) {
  SURFIDSTATE* s = Sid(pvx);
  if (DontCache(pso) || pso->iBitmapFormat != BMF_8BPP) return FALSE;
  if (pxlo != nullptr && !(pxlo->flXlate & XO_TRIVIAL)) return FALSE;
  if (pco != nullptr && pco->iDComplexity != DC_TRIVIAL) return FALSE;
  const LONG cx = pso->sizlBitmap.cx;
  const LONG cy = pso->sizlBitmap.cy;
  if (cx < 150 || cy > 100 || (cx >> 3) <= cy) return FALSE;
  if (s == nullptr || s->pHist == nullptr || pso->hsurf == nullptr) return FALSE;
  if (SurfHist_Lookup(pvx, pso->hsurf, FALSE) != nullptr) return FALSE;
  for (ULONG i = 0; i < SURFHIST_ENTRIES; ++i) {
    const SURFHIST& e = s->pHist[i];
    if (e.hsurf != nullptr && e.cx == cx && e.cy == cy && e.left == left && e.top == top) {
      return TRUE;
    }
  }
  return FALSE;
}

BOOL SurfIdAttach(VXINSTANCE* pvx) {
  if (pvx->pSurfId == nullptr) return FALSE;
  SurfTlb_Init(pvx);
  return TRUE;
}
