// The shadow-buffer fallback command.
#include <vxblit/bbtrick.h>
#include <vxblit/clip.h>
#include <vxbmp/bmp.h>
#include <vxinst/device.h>
#include <vxtx/transmit.h>

#include <algorithm>

// Sends a rectangle of the shadow buffer to the client as an unclipped source blit, so a drawing
// call that has no other encoding still arrives as pixels. BbTrickAttach registers
// GenerateBitBltTrick for the command, and that passes the command's AffectsRect to BitBltTrick.
// The rectangle is cut to the buffer, its bytes are described in a DSBITMAP, and DataStreamBitmap
// turns that into packet data.
BOOL BitBltTrick(VXINSTANCE* pvx, const RECTL* prcl) {
  VXTrace(pvx, TT_CACHE, "BitBltTrick: t/l %u,%u  b/r %u,%u", static_cast<unsigned>(prcl->top),
          static_cast<unsigned>(prcl->left), static_cast<unsigned>(prcl->bottom),
          static_cast<unsigned>(prcl->right));
  SURFOBJ* pvb = pvx->vpdsurf != nullptr ? pvx->vpdsurf->psoPVB : nullptr;
  TRANSMITSTATE* pTx = pvx->pTransmit;
  if (pvb == nullptr || pTx == nullptr || pTx->ptransmit_buffer == nullptr) {
    VXTrace(pvx, TT_ERROR, "BitBltTrick: no shadow buffer");
    return FALSE;
  }
  // Only what the shadow buffer holds can be read.
  RECTL r = *prcl;
  VXASSERT(pvx, !RectIsEvil(&r) && !RectIsEmpty(&r));
  r.left = std::max<LONG>(r.left, 0);
  r.top = std::max<LONG>(r.top, 0);
  r.right = std::min<LONG>(r.right, pvb->sizlBitmap.cx);
  r.bottom = std::min<LONG>(r.bottom, pvb->sizlBitmap.cy);
  // A rectangle wholly outside the buffer leaves no pixels to send, which counts as success.
  if (r.left >= r.right || r.top >= r.bottom) return TRUE;

  DSBITMAP ds{};
  // Height and width are held less one, hence the width + 1 in the byte counts below.
  ds.height = static_cast<ULONG>(r.bottom - r.top - 1);
  ds.width = static_cast<ULONG>(r.right - r.left - 1);
  ds.lDelta = pvb->lDelta;
  PBYTE pRow = static_cast<PBYTE>(pvb->pvScan0) + static_cast<ptrdiff_t>(r.top) * pvb->lDelta;
  if (pvb->iBitmapFormat == BMF_4BPP) {
    ds.ulBPP = BMF_DS_4BPP;
    ds.xpxloffset = static_cast<ULONG>(r.left) & 1;
    // Two pixels share a byte, so an odd left edge adds a half byte. Pixels 3 to 5 give width 2
    // and offset 1, so (2 + 1 + 1 + 1) / 2 = 2 bytes, with masks 0x0F and 0xFF.
    ds.diblinesize = (ds.width + 1 + ds.xpxloffset + 1) / 2;
    ds.firstmask = ds.xpxloffset == 0 ? 0xFF : 0x0F;
    ds.lastmask = ((ds.width + 1 + ds.xpxloffset) & 1) == 0 ? 0xFF : 0xF0;
    // A one-byte row has both edges in the same byte: a single pixel at x = 2 needs 0xFF & 0xF0,
    // the high half only.
    if (ds.diblinesize == 1) ds.firstmask &= ds.lastmask;
    ds.pfirstByte = pRow + r.left / 2;
  } else if (pvb->iBitmapFormat == BMF_8BPP) {
    ds.ulBPP = BMF_DS_8BPP;
    ds.diblinesize = ds.width + 1;
    ds.firstmask = ds.lastmask = 0xFF;
    ds.pfirstByte = pRow + r.left;
  } else {
    VXTrace(pvx, TT_ERROR, "Attempt to BitBltTrick() %luBPP PVB!!!",
            static_cast<unsigned long>(pvb->iBitmapFormat));
    VXASSERT(pvx, !"shadow buffer of 4 or 8 bits per pixel");
    return FALSE;
  }
  ds.ddblinesize = (ds.diblinesize + 3) & ~3u;

  PBYTE p = pTx->ptransmit_buffer;
  // The opcode and the three-byte point fill the 4 bytes that DataStreamBitmap is told are already
  // used.
  p[0] = BITBLT_SOURCE_ROP3_NOCLIP;
  WritePackedPoint(p + 1, r.left, r.top);
  const CHECKSURFTLB none{};
  const BOOL ok = DataStreamBitmap(pvx, p + 4, 4, &ds, &none,
                                   CTXDS_BM_NOCONVERT | CTXDS_BM_NOCACHE | CTXDS_BM_NOALLOC, TRUE);
  // It can fail only when the command's bytes could not be held (out of
  // memory); the caller reports it.
  if (!ok) VXTrace(pvx, TT_ERROR, "BitBltTrick: the pixels could not be sent");
  return ok;
}

BOOL GenerateBitBltTrick(VXINSTANCE* pvx, VXCOMMAND* pCmd) {
  // A failure is reported so that nothing half-written is committed.
  return BitBltTrick(pvx, &pCmd->AffectsRect);
}

const VXCOMMANDKIND BitBltTrickCommandKind = {VXCOMMAND_BITBLTTRICK, GenerateBitBltTrick, nullptr, 0,
                                              nullptr,               nullptr,             nullptr, 0};
