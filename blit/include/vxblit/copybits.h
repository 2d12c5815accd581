// Block transfers onto the screen: DrvBitBlt and DrvCopyBits, the
// screen-to-screen copy command (SCRTOSCR) and its generator, the source-blit
// front end, and the scroll compare that sends only the changed part of a
// wide, short bitmap copied over what the screen already shows.
#pragma once

#include <engine/ddi.h>
#include <vxblit/brush.h>
#include <vxcolour/brush.h>
#include <vxgen/vxgen.h>

constexpr BYTE SCRTOSCR_PACKET = 0x04;

// Flags carried in bit 11 of the source point's coordinates.
constexpr LONG SCRTOSCR_X_CLIP = 0x800;     // a clip stream follows
constexpr LONG SCRTOSCR_Y_SRCCOPY = 0x800;  // ROP 0xCC: no ROP byte, no brush

// The operation data of a SCRTOSCR command; the command's arena begins
// after it. DependsOnRect is the source rectangle, AffectsRect the
// destination.
struct ScrToScrROP3Data {
  ULONG ROP;              // ROP3 in the low byte
  ULONG RequiresPattern;  // IsPatternROP(ROP)
  POINTL ptlBrushOrg;     // set only when a pattern is required
  CMDBRUSHOBJ BrushObj;   // set only when a pattern is required
  RBRUSH Rbrush;          // the realized brush; BrushObj.pvRbrush points here
};

// State of the copy path; lives for the driver's lifetime (not reset per
// connection). Reached through pvx->pBlit.
struct COPYBITSSTATE {
  ULONG FunnelState;         // 0, 1 or 2: the WFW repaint funnel
  ULONG LastCopySourceUniq;  // the source's iUniq at the previous copy
  // The mask decomposition translations (mask bit 0 -> 0, bit 1 -> the
  // all-ones index), one per colour mode.
  ULONG aulMaskXlate16[2];
  ULONG aulMaskXlate256[2];
  XLATEOBJ MaskXlate16;
  XLATEOBJ MaskXlate256;
  // The same for a mask whose 1 bits select the source (bit 0 -> the
  // all-ones index, bit 1 -> 0).
  ULONG aulInvMaskXlate16[2];
  ULONG aulInvMaskXlate256[2];
  XLATEOBJ InvMaskXlate16;
  XLATEOBJ InvMaskXlate256;
};

// Copy direction from the source point to the target rectangle: the order in
// which a clip is enumerated so that overlapping rectangles are copied away
// from the source.
ULONG CopyDirection(const POINTL* pptlSrc, const RECTL* prclTrg);

// The SCRTOSCR generator (command kind VXCOMMAND_SCRTOSCR).
BOOL GenerateScrToScr(VXINSTANCE* pvx, VXCOMMAND* pCmd);

// Sets up the copy state. Called once by the session object after pvx->pBlit
// is set.
BOOL CopyBitsAttach(VXINSTANCE* pvx);
// SCRTOSCR: the copy's generator; long clips go in runs of the client's clip
// list.
extern const VXCOMMANDKIND ScrToScrCommandKind;

// The source-blit front end: rop4 uses the source, is not a true ROP4, and
// psoTrg is the device. *ppLock is the queue lock the caller holds (NULL:
// none); when BltSrcBits releases it, it clears *ppLock. FALSE only when the
// engine fails to render into the shadow screen.
BOOL BltSrcBits(VXINSTANCE* pvx, SURFOBJ* psoTrg, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo,
                RECTL* prclTrg, POINTL* pptlSrc, BRUSHOBJ* pbo, POINTL* pptlBrush, ROP4 rop4,
                PRTL_CRITICAL_SECTION* ppLock);

// Scroll compare of source rectangle *prclSrc (top 0) of psoSrc against the
// same-sized *prclDst of the shadow screen. FALSE: declined (the changed
// columns span more than three quarters of the width, or the bounds came out
// inconsistent). TRUE with prclNewSrc->top == bottom: every row is equal.
// TRUE otherwise: every differing pixel lies inside *prclNewSrc (source
// coordinates). 16 colours: 4 bpp, (prclDst->left ^ prclSrc->left) even;
// 256 colours: 8 bpp.
BOOL ScrollCompare16(VXINSTANCE* pvx, const SURFOBJ* psoPVB, const SURFOBJ* psoSrc,
                     const RECTL* prclSrc, const RECTL* prclDst, RECTL* prclNewSrc);
BOOL ScrollCompare256(VXINSTANCE* pvx, const SURFOBJ* psoPVB, const SURFOBJ* psoSrc,
                      const RECTL* prclSrc, const RECTL* prclDst, RECTL* prclNewSrc);

// The engine's entry points.
BOOL DrvBitBlt(SURFOBJ* psoTrg, SURFOBJ* psoSrc, SURFOBJ* psoMask, CLIPOBJ* pco, XLATEOBJ* pxlo,
               RECTL* prclTrg, POINTL* pptlSrc, POINTL* pptlMask, BRUSHOBJ* pbo,
               POINTL* pptlBrush, ROP4 rop4);
BOOL DrvCopyBits(SURFOBJ* psoDest, SURFOBJ* psoSrc, CLIPOBJ* pco, XLATEOBJ* pxlo,
                 RECTL* prclDest, POINTL* pptlSrc);
