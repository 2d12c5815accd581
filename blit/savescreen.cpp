// DrvSaveScreenBits and the SAVE (0x07) and RESTORE (0x08) packets.
#include "copybits_int.h"

#include <vxblit/blit.h>
#include <vxblit/savescreen.h>
#include <vxcache/cache.h>
#include <vxinst/device.h>
#include <vxinst/gate.h>
#include <vxtx/transmit.h>

#include <cstring>

namespace {

// Saves screen areas for the engine and puts them back, keeping a bitmap taken from the shadow
// screen beside an object in the client's cache. DrvSaveScreenBits hands each request to Save,
// Restore or Free, which queue a command; pgDrvSaveScreenBits later generates the packet, and
// SaveScreenBitsCleanup gives back what the command leaves unused. A restore the client's cache
// cannot serve falls back to the shadow screen, which Restore has updated beforehand. Records hang
// on the surface's list from the save until a restore or free unlinks them, and their flags settle
// under the list lock which thread gives the memory back.
SAVESCREENSTATE& Ssb(VXINSTANCE* pvx) { return pvx->pBlit->SaveScreen; }

// The list of saved areas: inserted and searched by engine threads, unlinked
// by the generator thread or a command's clean-up.
void Link(VXINSTANCE* pvx, DEVSURF* pdsurf, SAVEDBITS* p) {
  std::lock_guard lock(Ssb(pvx).ListLock);
  p->fSavePending = TRUE;
  p->next = pdsurf->pssbHead;
  pdsurf->pssbHead = p;
}

// Null when no listed record carries the ident. A record already unlinked is not found, even while
// it still waits for its save's clean-up.
SAVEDBITS* Find(VXINSTANCE* pvx, DEVSURF* pdsurf, ULONG ident) {
  std::lock_guard lock(Ssb(pvx).ListLock);
  for (SAVEDBITS* p = pdsurf->pssbHead; p != nullptr; p = p->next)
    if (p->ident == ident) return p;
  return nullptr;
}

SAVEDBITS* Unlink(VXINSTANCE* pvx, DEVSURF* pdsurf, ULONG ident) {
  std::lock_guard lock(Ssb(pvx).ListLock);
  // pp points at the link that leads to the current record, first the head and then a next field,
  // so removing the first record needs no special case.
  for (SAVEDBITS** pp = &pdsurf->pssbHead; *pp != nullptr; pp = &(*pp)->next) {
    if ((*pp)->ident != ident) continue;
    SAVEDBITS* p = *pp;
    *pp = p->next;
    p->next = nullptr;
    return p;
  }
  // Release relies on this null: a second release of the same ident stops there instead of giving
  // the record back twice.
  return nullptr;
}

// A unique non-zero identifier, never one of a live record.
ULONG NewIdent(VXINSTANCE* pvx, PDEV* ppdev, DEVSURF* pdsurf) {
  // Zero is skipped when the counter wraps, because DrvSaveScreenBits returns it for failure and
  // refuses it on a restore. After a wrap an old area may still hold the next number, hence the
  // search; with a duplicate, Find and Unlink would take whichever record comes first.
  for (;;) {
    ULONG id = ++ppdev->ulSaveScreenCounter;
    if (id == 0) continue;
    if (Find(pvx, pdsurf, id) == nullptr) return id;
  }
}

// The built-in record's in-use flag is taken on an engine thread and given
// back on the generator thread: both under the list lock.
SAVEDBITS* TakeRecord(VXINSTANCE* pvx, PDEV* ppdev) {
  SAVEDBITS* p = nullptr;
  {
    std::lock_guard lock(Ssb(pvx).ListLock);
    if (ppdev->pSaveScreenBlock != nullptr && !ppdev->fSaveScreenBusy) {
      ppdev->fSaveScreenBusy = 1;
      p = ppdev->pSaveScreenBlock;
    }
  }
  // The busy flag already reserves the record, so it can be cleared outside the lock. Clearing
  // drops the ident, flags and chunk count of its last use.
  if (p != nullptr) {
    *p = SAVEDBITS{};
    p->flags = SSB_BUILTIN;
    return p;
  }
  // Zeroed memory has no SSB_BUILTIN, which is how GiveBack knows to free it. This path also
  // serves a second save while the built-in record is busy.
  return static_cast<SAVEDBITS*>(VXAllocMem(pvx, VX_ALLOC_ZEROINIT, sizeof(SAVEDBITS), VX_TAG));
}

// Gives the record and its bitmap back (the record is no longer listed).
void GiveBack(VXINSTANCE* pvx, PDEV* ppdev, SAVEDBITS* p) {
  // Both fields may still be null when Save fails early. The surface is unlocked before it is
  // deleted.
  if (p->pso) EngUnlockSurface(p->pso);
  if (p->hsurf) EngDeleteSurface(p->hsurf);
  p->pso = nullptr;
  p->hsurf = nullptr;
  if (p->flags & SSB_BUILTIN) {
    // Once the busy flag falls, TakeRecord may hand the record out again and clear it, so the
    // bitmap goes first and p is not touched afterwards.
    std::lock_guard lock(Ssb(pvx).ListLock);
    ppdev->fSaveScreenBusy = 0;
  } else {
    VXFreeMem(pvx, p);
  }
}

// Forgets the client's copy of an unlisted record and gives it back.
void Finish(VXINSTANCE* pvx, PDEV* ppdev, SAVEDBITS* p) {
  const ULONG ident = p->ident;
  const ULONG rc = CRC_DeleteObject(pvx, ident, SSB_CRC2, _2K);
  if (rc == RETURN_CACHE_NOMATCH) {
    VXTrace(pvx, TT_SSB, "pgDrvSaveScreenBits - object not found on free");
  } else if (rc != RETURN_CACHE_OK) {
    VXTrace(pvx, TT_SSB, "pgDrvSaveScreenBits - CRC_DeleteObject failed %lu",
            static_cast<unsigned long>(rc));
  }
  GiveBack(pvx, ppdev, p);
}

// Releases a saved area: unlinks it, frees its bitmap and forgets the
// client's copy. While its save is still queued or being generated, which
// reads the record, the save's clean-up does the rest.
void Release(VXINSTANCE* pvx, ULONG ident) {
  DEVSURF* pdsurf = pvx->vpdsurf;
  PDEV* ppdev = pvx->ppdev;
  SAVEDBITS* p = pdsurf && ppdev ? Unlink(pvx, pdsurf, ident) : nullptr;
  if (p == nullptr) {
    VXTrace(pvx, TT_SSB, "pgDrvSaveScreenBits - invalid ident on free");
    return;
  }
  {
    std::lock_guard lock(Ssb(pvx).ListLock);
    if (p->fSavePending) {
      p->fReleaseOwed = TRUE;
      return;
    }
  }
  Finish(pvx, ppdev, p);
}

// A save's command is freed (generated, dropped or discarded): the record is
// released now if its area was given up meanwhile.
void SaveDone(VXINSTANCE* pvx, SAVEDBITS* p) {
  {
    std::lock_guard lock(Ssb(pvx).ListLock);
    p->fSavePending = FALSE;
    if (!p->fReleaseOwed) return;
  }
  Finish(pvx, pvx->ppdev, p);
}

// Whether the area of a save was given up before the save was generated.
bool ReleaseOwed(VXINSTANCE* pvx, const SAVEDBITS* p) {
  std::lock_guard lock(Ssb(pvx).ListLock);
  return p->fReleaseOwed != FALSE;
}

// The result is a count of 2K chunks, not a byte size: 2048 gives 1 and 2049 gives 2.
ULONG RoundUp2K(ULONG n) { return (n + 2047) / 2048; }

BOOL WriteSave(VXINSTANCE* pvx, const SAVEDBITS* p, const ULONG* extra, ULONG cExtra) {
  BYTE* const buf = pvx->pTransmit->ptransmit_buffer;
  const ULONG left = static_cast<ULONG>(p->rcl.left);
  const ULONG top = static_cast<ULONG>(p->rcl.top);
  const ULONG w1 = static_cast<ULONG>(p->rcl.right - p->rcl.left - 1);
  const ULONG h1 = static_cast<ULONG>(p->rcl.bottom - p->rcl.top - 1);
  ULONG n = 0;
  buf[n++] = VXCMD_SAVESCREEN;
  buf[n++] = static_cast<BYTE>(((p->handle >> 8) & 0xF) | (((h1 >> 8) & 3) << 4));
  buf[n++] = static_cast<BYTE>(p->handle);
  buf[n++] = static_cast<BYTE>(((left >> 8) & 7) | (((top >> 8) & 3) << 3) | (((w1 >> 8) & 7) << 5));
  buf[n++] = static_cast<BYTE>(left);
  buf[n++] = static_cast<BYTE>(top);
  buf[n++] = static_cast<BYTE>(h1);
  buf[n++] = static_cast<BYTE>(w1);
  if (pvx->vColorCaps == Color_Cap_256) {
    buf[n++] = static_cast<BYTE>(cExtra);
    buf[n++] = static_cast<BYTE>(cExtra >> 8);
  }
  for (ULONG i = 0; i < cExtra; i += 2) {
    if (n + 3 > TRANSMIT_BUFFER_SIZE) {  // room for the largest group
      Send_Transmit_Buffer(pvx, buf, n, FALSE);
      n = 0;
    }
    const ULONG a = extra[i];
    if (i + 1 < cExtra) {
      const ULONG b = extra[i + 1];
      buf[n++] = static_cast<BYTE>(((a >> 8) & 0xF) | (((b >> 8) & 0xF) << 4));
      buf[n++] = static_cast<BYTE>(a);
      buf[n++] = static_cast<BYTE>(b);
    } else {
      buf[n++] = static_cast<BYTE>((a >> 8) & 0xF);
      buf[n++] = static_cast<BYTE>(a);
    }
  }
  return Send_Transmit_Buffer(pvx, buf, n, TRUE);
}

BOOL GenerateSave(VXINSTANCE* pvx, SaveScreenBitsData* d) {
  SAVEDBITS* p = d->pssb;
  if (!TransmitIsOpen(pvx)) {
    VXTrace(pvx, TT_SSB, "pgDrvSaveScreenBits - failed, session disconnected");
    return TRUE;
  }
  // Nobody restores it any more: the client need not store it.
  if (ReleaseOwed(pvx, p)) return TRUE;
  ULONG row = 0, size = 0, chunks = 0;
  if (!SsbLayout(pvx, p->rcl, &row, &size, &chunks)) {
    VXTrace(pvx, TT_SSB, "pgDrvSaveScreenBits - 3BytePP, failing SS_SAVE, scan line too long, %u bytes",
            static_cast<unsigned>(row));
    return FALSE;
  }
  p->size = size;
  SAVESCREENSTATE& s = Ssb(pvx);
  ULONG obj = 0;
  if (chunks == 1) {
    if (Cache_FindObject(pvx, d->ident, SSB_CRC2, _2K, TRUE, CACHE_LOCK_2K, &obj) !=
        RETURN_CACHE_CREATED) {
      VXTrace(pvx, TT_SSB, "pgDrvSaveScreenBits - object not created ");
      return FALSE;
    }
  } else {
    if (s.cChunkHandles < chunks - 1) {
      auto* q = static_cast<ULONG*>(VXAllocMem(pvx, 0, sizeof(ULONG) * (chunks - 1), VX_TAG));
      if (q == nullptr) {
        VXTrace(pvx, TT_SSB, "pgDrvSaveScreenBits - failed to allocate entries ");
        return FALSE;
      }
      if (s.pChunkHandles) VXFreeMem(pvx, s.pChunkHandles);
      s.pChunkHandles = q;
      s.cChunkHandles = chunks - 1;
    }
    CONTROL_2K* head = nullptr;
    if (Cache_FindChainObject(pvx, d->ident, SSB_CRC2, TRUE, &obj, &head) !=
        RETURN_CACHE_CREATED) {
      VXTrace(pvx, TT_SSB, "pgDrvSaveScreenBits - object not created ");
      return FALSE;  // the command's undo releases the lock and the object
    }
    if (!ChainObject(pvx, head, chunks - 1, s.pChunkHandles)) {
      VXTrace(pvx, TT_SSB, "pgDrvSaveScreenBits - not enough space ");
      return FALSE;
    }
  }
  p->handle = obj;
  p->cChunks = chunks;
  p->xSaved = static_cast<SHORT>(p->rcl.left);
  p->ySaved = static_cast<SHORT>(p->rcl.top);
  WriteSave(pvx, p, s.pChunkHandles, chunks - 1);
  Cache_2KUnlock(pvx);
  return TRUE;
}

BOOL GenerateRestore(VXINSTANCE* pvx, SaveScreenBitsData* d) {
  SAVEDBITS* p = d->pssb;
  ULONG obj = 0;
  ULONG rc = RETURN_CACHE_NOMATCH;
  // A chunk count of 0 matches neither branch and leaves rc at RETURN_CACHE_NOMATCH. The lookups
  // pass FALSE where GenerateSave passes TRUE, and only an existing object will do.
  if (TransmitIsOpen(pvx) && p->cChunks == 1) {
    rc = Cache_FindObject(pvx, d->ident, SSB_CRC2, _2K, FALSE, CACHE_LOCK_2K, &obj);
  } else if (TransmitIsOpen(pvx) && p->cChunks > 1) {
    CONTROL_2K* head = nullptr;
    rc = Cache_FindChainObject(pvx, d->ident, SSB_CRC2, FALSE, &obj, &head);
  }
  if (rc != RETURN_CACHE_MATCH) {
    VXTrace(pvx, TT_SSB, "pgDrvSaveScreenBits - object not found ");
    ++Ssb(pvx).cFallbacks;
    return FALSE;  // the clean-up releases the record; the area goes from the shadow screen
  }
  BYTE* const buf = pvx->pTransmit->ptransmit_buffer;
  ULONG n = 0;
  // An area going back to its old place needs three bytes; a moved one sets 0x80 and adds three
  // for the new origin, packed as in WriteSave but without the width bits.
  const bool moved = d->rcl.left != p->xSaved || d->rcl.top != p->ySaved;
  buf[n++] = VXCMD_RESTORESCREEN;
  buf[n++] = static_cast<BYTE>(((obj >> 8) & 0xF) | (moved ? 0x80 : 0));
  buf[n++] = static_cast<BYTE>(obj);
  if (moved) {
    const ULONG left = static_cast<ULONG>(d->rcl.left);
    const ULONG top = static_cast<ULONG>(d->rcl.top);
    buf[n++] = static_cast<BYTE>(((left >> 8) & 7) | (((top >> 8) & 3) << 3));
    buf[n++] = static_cast<BYTE>(left);
    buf[n++] = static_cast<BYTE>(top);
  }
  Send_Transmit_Buffer(pvx, buf, n, TRUE);
  Cache_2KUnlock(pvx);
  return TRUE;
}

// The saved area's size restored at (x, y), kept on the screen; the source
// point follows a cut at the left or top.
RECTL RestoreRect(const SAVEDBITS* p, LONG x, LONG y, const SURFOBJ* psoPVB, POINTL* pptlSrc) {
  const RECTL want{x, y, x + (p->rcl.right - p->rcl.left), y + (p->rcl.bottom - p->rcl.top)};
  const RECTL r = vx::RectIntersect(want, vxblit::ScreenRect(psoPVB));
  *pptlSrc = POINTL{r.left - x, r.top - y};
  return r;
}

ULONG_PTR Save(VXINSTANCE* pvx, PDEV* ppdev, DEVSURF* pdsurf, const RECTL* prcl) {
  SURFOBJ* psoPVB = pdsurf->psoPVB;
  const RECTL r = vx::RectIntersect(*prcl, vxblit::ScreenRect(psoPVB));
  if (vx::RectEmpty(r)) {
    VXTrace(pvx, TT_SSB, "DrvSaveScreenBits - empty rectangle");
    return 0;
  }
  SAVEDBITS* p = TakeRecord(pvx, ppdev);
  if (p == nullptr) {
    VXTrace(pvx, TT_SSB, "DrvSaveScreenBits - record allocation failed");
    return 0;
  }
  auto fail = [&](PCSTR step) -> ULONG_PTR {
    VXTrace(pvx, TT_SSB, "DrvSaveScreenBits - %s failed", step);
    GiveBack(pvx, ppdev, p);
    VXTrace(pvx, TT_SSB, "DrvSaveScreenBits - error return after cleanup");
    return 0;
  };
  p->rcl = r;
  const SIZEL size{r.right - r.left, r.bottom - r.top};
  HBITMAP hbm = EngCreateBitmap(size, 0, psoPVB->iBitmapFormat, BMF_TOPDOWN, nullptr);
  if (hbm == nullptr) return fail("EngCreateBitmap");
  p->hsurf = reinterpret_cast<HSURF>(hbm);
  p->pso = EngLockSurface(p->hsurf);
  if (p->pso == nullptr) return fail("EngLockSurface");
  RECTL dest{0, 0, size.cx, size.cy};
  POINTL src{r.left, r.top};
  if (!EngCopyBits(p->pso, psoPVB, nullptr, nullptr, &dest, &src)) return fail("EngCopyBits");

  // The client copies from its own screen: everything drawn before must be
  // there when the save is generated.
  WaitForNoOutstandingCommands(pvx);
  VXCOMMAND* pCmd = AllocVXCommand(pvx);
  if (pCmd == nullptr) return fail("AllocVXCommand");
  p->ident = NewIdent(pvx, ppdev, pdsurf);
  Link(pvx, pdsurf, p);
  pCmd->CmdID = VXCOMMAND_SAVESCREENBITS;
  // A save that fails is not sent later: the client would save what was
  // drawn since, and the restore falls back to the shadow screen instead.
  pCmd->Flags = VXG_NOTVISIBLE;
  pCmd->AffectsRect = r;
  auto* d = VXOpData<SaveScreenBitsData>(pCmd);
  *d = SaveScreenBitsData{SS_SAVE, p->ident, r, p, FALSE};
  SubmitVXCommand(pvx, pCmd);
  ++Ssb(pvx).cSaves;
  return p->ident;
}

ULONG_PTR Restore(VXINSTANCE* pvx, DEVSURF* pdsurf, ULONG ident, const RECTL* prcl) {
  SAVEDBITS* p = Find(pvx, pdsurf, ident);
  if (p == nullptr) {
    VXTrace(pvx, TT_SSB, "DrvSaveScreenBits - ID not found ");
    return 0;
  }
  SURFOBJ* psoPVB = pdsurf->psoPVB;
  const LONG x = prcl ? prcl->left : p->rcl.left;
  const LONG y = prcl ? prcl->top : p->rcl.top;
  POINTL src{};
  RECTL r = RestoreRect(p, x, y, psoPVB, &src);
  vxblit::QueueLock lock(pvx);
  lock.TakeIfTrickPending();
  if (!vx::RectEmpty(r) && !VXDrawShadow(pvx, [&] {
        return EngCopyBits(psoPVB, p->pso, nullptr, nullptr, &r, &src);
      })) {
    VXTrace(pvx, TT_ERROR, "DrvSaveScreenBits: EngCopyBits failed");
  }
  VXCOMMAND* pCmd = AllocVXCommand(pvx);
  if (pCmd == nullptr) {
    lock.Release();
    if (!vx::RectEmpty(r)) SubmitBitBltTrick(pvx, &r);
    Release(pvx, ident);
    return TRUE;
  }
  pCmd->CmdID = VXCOMMAND_SAVESCREENBITS;
  auto* d = VXOpData<SaveScreenBitsData>(pCmd);
  *d = SaveScreenBitsData{SS_RESTORE, ident, RECTL{x, y, x + (p->rcl.right - p->rcl.left),
                                                   y + (p->rcl.bottom - p->rcl.top)},
                          p, FALSE};
  if (vx::RectEmpty(r)) {
    // Nothing of it is on the screen: only the record is given back.
    pCmd->Flags = VXG_NOTVISIBLE;
    d->mode = SS_FREE;
    d->pssb = nullptr;
  } else {
    pCmd->Flags = VXG_OPAQUE;
    pCmd->AffectsRect = r;
  }
  SubmitVXCommand(pvx, pCmd, lock.held());
  ++Ssb(pvx).cRestores;
  return TRUE;
}

ULONG_PTR Free(VXINSTANCE* pvx, ULONG ident) {
  // The release is left to the command's clean-up and done on the spot only when no command can be
  // had. An unknown ident also returns TRUE; Release merely traces it.
  VXCOMMAND* pCmd = AllocVXCommand(pvx);
  if (pCmd == nullptr) {
    Release(pvx, ident);
    return TRUE;
  }
  pCmd->CmdID = VXCOMMAND_SAVESCREENBITS;
  pCmd->Flags = VXG_NOTVISIBLE;
  *VXOpData<SaveScreenBitsData>(pCmd) = SaveScreenBitsData{SS_FREE, ident, RECTL{}, nullptr, FALSE};
  SubmitVXCommand(pvx, pCmd);
  return TRUE;
}

}  // namespace

BOOL SsbLayout(VXINSTANCE* pvx, const RECTL& rcl, ULONG* pRow, ULONG* pSize, ULONG* pChunks) {
  const ULONG w = static_cast<ULONG>(rcl.right - rcl.left);
  const ULONG h = static_cast<ULONG>(rcl.bottom - rcl.top);
  ULONG row;
  if (pvx->vColorCaps != Color_Cap_256) {
    const ULONG left8 = static_cast<ULONG>(rcl.left) & ~7u;
    // Rows start at a multiple of 8 pixels and take 4 bytes for 8 pixels. Left 5 and right 21 give
    // left8 = 0 and 28 / 8 = 3 groups, so 12 bytes.
    row = 4 * ((static_cast<ULONG>(rcl.right) - left8 + 7) / 8);
  } else if (pvx->VexlaneCaps.flGraphicsCaps & VXGCAPS_SSB_1BYTEPP) {
    // Rounds w + 1 up to a multiple of 4, so there is at least one byte more than pixels: width 3
    // gives 4, width 4 gives 8.
    row = (w + 4) & ~3u;
  } else {
    row = 3 * ((w + 4) & ~3u);
  }
  *pRow = row;
  if (row > SSB_MAX_ROW || row == 0) return FALSE;
  const ULONG size = row * h + SSB_HEADER;
  *pSize = size;
  if (pvx->vColorCaps == Color_Cap_256 && (pvx->VexlaneCaps.flGraphicsCaps & VXGCAPS_SSB_1BYTEPP)) {
    // Rows are not split between chunks here, and the first chunk loses room to the header. With
    // first = 3, per = 3 and h = 10 the count is 1 + (7 + 2) / 3 = 4. SSB_MAX_ROW has to keep row
    // at 2048 or below, or per would be 0. The other formats count plain bytes.
    const ULONG first = (2048 - SSB_HEADER) / row;
    const ULONG per = 2048 / row;
    *pChunks = h > first ? 1 + (h - first + per - 1) / per : 1;
  } else {
    *pChunks = RoundUp2K(size);
  }
  return TRUE;
}

BOOL pgDrvSaveScreenBits(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  auto* d = VXOpData<SaveScreenBitsData>(pCmd);
  switch (d->mode) {
    case SS_SAVE:
      return GenerateSave(pvx, d);
    case SS_RESTORE:
      return GenerateRestore(pvx, d);
    default:
      return TRUE;  // the clean-up gives the record back
  }
}

void SaveScreenBitsCleanup(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  auto* d = VXOpData<SaveScreenBitsData>(pCmd);
  if (d->mode == SS_SAVE) {
    if (d->pssb != nullptr && !d->fReleased) {
      d->fReleased = TRUE;
      SaveDone(pvx, d->pssb);
    }
    return;
  }
  if (d->fReleased) return;
  d->fReleased = TRUE;
  Release(pvx, d->ident);
}

const VXCOMMANDKIND SaveScreenBitsCommandKind = {
    VXCOMMAND_SAVESCREENBITS, pgDrvSaveScreenBits, SaveScreenBitsCleanup, sizeof(SaveScreenBitsData),
    nullptr,                  nullptr,             nullptr,               0};

void SaveScreenFreeList(VXINSTANCE* pvx, DEVSURF* pdsurf) {
  SAVESCREENSTATE& s = Ssb(pvx);
  if (pdsurf != nullptr && pvx->ppdev != nullptr) {
    SAVEDBITS* p = nullptr;
    {
      std::lock_guard lock(s.ListLock);
      // The whole list is detached under the lock and freed outside it, because GiveBack takes the
      // same lock for the built-in record.
      p = pdsurf->pssbHead;
      pdsurf->pssbHead = nullptr;
    }
    while (p != nullptr) {
      // Read before GiveBack, which may free the record.
      SAVEDBITS* next = p->next;
      GiveBack(pvx, pvx->ppdev, p);
      p = next;
    }
  }
  if (s.pChunkHandles) VXFreeMem(pvx, s.pChunkHandles);
  s.pChunkHandles = nullptr;
  s.cChunkHandles = 0;
}

ULONG_PTR DrvSaveScreenBits(SURFOBJ* pso, ULONG iMode, ULONG_PTR ident, RECTL* prcl) {
  VXINSTANCE* pvx = pso != nullptr ? VXInstanceFromPdev(pso->dhpdev) : nullptr;
  VXEntryGate gate(pvx);
  if (!gate || pvx->ppdev == nullptr || pvx->vpdsurf->psoPVB == nullptr) return 0;
  PDEV* ppdev = pvx->ppdev;
  DEVSURF* pdsurf = pvx->vpdsurf;
  switch (iMode) {
    case SS_SAVE:
      if (pvx->VexlaneCaps.LargeCache == 0 || prcl == nullptr) return 0;
      return Save(pvx, ppdev, pdsurf, prcl);
    case SS_RESTORE:
      if (ident == 0 || ident > 0xFFFFFFFFu) return 0;
      return Restore(pvx, pdsurf, static_cast<ULONG>(ident), prcl);
    case SS_FREE:
      return Free(pvx, static_cast<ULONG>(ident));
    default:
      VXTrace(pvx, TT_SSB, "DrvSaveScreenBits invalid iMode");
      return 0;
  }
}
