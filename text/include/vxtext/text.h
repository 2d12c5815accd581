// Text: DrvTextOut renders a string into the shadow screen and queues it as a
// TEXTOUT command; pgDrvTextOut turns the command into the TEXTOUT packet
// (glyph records naming the client's cached glyphs) and the extra-rectangle
// packet. TEXTSTATE is the generator's memory of what the client last got.
#pragma once

#include <engine/ddi.h>
#include <vxinst/instance.h>
#include <vxwire/text.h>  // the jFlags bits

struct VXCOMMAND;

constexpr BYTE TEXTOUT_NOCLIP = 0x82;
constexpr BYTE TEXTOUT_RECTCLIP = 0x84;
constexpr BYTE TEXTOUT_CMPLXCLIP = 0x85;
constexpr BYTE TEXTOUT_EXTRARECTS = 0x86;


constexpr ULONG MAX_TEXT_CLIP_RECTS = 255;  // in one packet
// The most clip rectangles a string keeps; the list goes as consecutive
// packets of at most MAX_TEXT_CLIP_RECTS each.
constexpr ULONG MAX_TEXT_CLIP_LIST = 64 * MAX_TEXT_CLIP_RECTS;
constexpr ULONG MAX_2K_CHUNKS_PER_GLYPH = 32;

// A rectangle of 16-bit values, right and bottom exclusive.
struct RECTS16 {
  SHORT left, top, right, bottom;
};

// The TEXTOUT variant of a command's operation data.
struct TextOutData {
  BYTE jCommand;
  BYTE jFlags;
  BYTE jColors16;
  BYTE jFore256;
  BYTE jBack256;
  RECTS16 rclBackground;
  ULONG cGlyphs;
  ULONG ulCharInc;
  ULONG iUniq;
  ENUMRECTS* pComplexClip;
  RECTL* prclExtra;
  WCHAR* pwszOrg;
  GLYPHPOS* pgp;
};

// The memories of values last sent in text packets (mirrored by the client).
struct TEXTMEMORY {
  BOOL fTextStateValid;
  BYTE jLastColors16;
  BYTE jLastFore256;
  BYTE jLastBack256;
  BOOL fCharIncValid;
  ULONG ulLastCharInc;
  BOOL fPosValid;
  SHORT xLastFPos, yLastFPos;
  SHORT sLastDy;
  BOOL fLastDyValid;
  RECTS16 rclLastBackground;
  USHORT usLastWidth;
  USHORT usLastHeight;
};

struct TEXTSTATE {
  TEXTMEMORY Mem;
  TEXTMEMORY Saved;  // at the command's Begin, restored on Abort
};

// TEXTOUT: the generator and clean-up, the text memory's reset and command
// hook (the text path splits long clips itself).
struct VXCOMMANDKIND;
extern const VXCOMMANDKIND TextOutCommandKind;
void ResetTextState(VXINSTANCE* pvx);

BOOL ShadowTextOut(SURFOBJ* pso, STROBJ* pstro, FONTOBJ* pfo, CLIPOBJ* pco, RECTL* prclExtra,
                   RECTL* prclOpaque, BRUSHOBJ* pboFore, BRUSHOBJ* pboOpaque, POINTL* pptlOrg,
                   MIX mix);
void TextOutCleanup(VXINSTANCE* pvx, VXCOMMAND* pCmd);
BOOL pgDrvTextOut(VXINSTANCE* pvx, VXCOMMAND* pCmd);

// Rewrites an ENUMRECTS list in place into the text clip list (count byte,
// then one 2- to 6-byte record per rectangle); *pcb gets its length. FALSE
// when a value does not fit its field (a broken precondition).
[[nodiscard]] BOOL CompressClipRcls(VXINSTANCE* pvx, ENUMRECTS* pList, ULONG* pcb);

// The background rectangle field for rclBackground: sets or clears
// TXF_DELTARCL in *pjFlags, writes 1 to 6 bytes at pOut and returns their
// count, updating the memories.
ULONG EncodeTextBackground(TEXTMEMORY* pMem, const RECTS16& rcl, BYTE* pjFlags, BYTE* pOut);
// The extra-rectangle packet; nothing when every rectangle is clipped away.
[[nodiscard]] BOOL SendTextExtraRects(VXINSTANCE* pvx, TEXTMEMORY* pMem, const RECTL* prclExtra,
                        const RECTS16& rclBackground);
