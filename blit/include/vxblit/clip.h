// Clipping of commands and the encodings rectangles travel in: the clip
// stream, the rectangle position, the rectangle size with its last-size
// memory, and the packed point.
#pragma once

#include <vxgen/vxgen.h>

// The last rectangle size written by EncodeRectSize (the client keeps the
// same memory).
struct LASTRECTSIZE {
  ULONG valid;
  ULONG width;
  ULONG height;
};

struct CLIPSTATE {
  LASTRECTSIZE PatBltRectSize;    // PATBLT fill rectangles
  LASTRECTSIZE ScrToScrRectSize;  // SCRTOSCR destinations
  // Copies taken when a command's generation begins, put back if it fails.
  LASTRECTSIZE SavedPatBltRectSize;
  LASTRECTSIZE SavedScrToScrRectSize;
};

// Clip stream record codes (3-bit link codes).
constexpr ULONG CLIP_FULLRECT = 0;
constexpr ULONG CLIP_BAND_LINE = 1;
constexpr ULONG CLIP_BAND_SHORT = 2;
constexpr ULONG CLIP_BAND_TALL = 3;
constexpr ULONG CLIP_BAND_WIDE = 4;
constexpr ULONG CLIP_SAME_NEAR = 5;
constexpr ULONG CLIP_SAME_FAR = 6;
constexpr ULONG CLIP_END = 7;

// Fills the clip fields of a fresh command from pco (may be NULL).
// 1: set, go on; 0: nothing is visible, queue nothing; -1: the clip cannot be
// carried, render through the shadow-buffer fallback.
LONG SetClipping(VXINSTANCE* pvx, VXCOMMAND* pCmd, CLIPOBJ* pco, ULONG iDirection);

// Cuts the command's clip to its AffectsRect (generator thread). FALSE when
// nothing is left to draw.
BOOL IntersectClipping(VXINSTANCE* pvx, VXCOMMAND* pCmd);

// Appends the clip stream for pList (count >= 1) to the packet begun in the
// transmit buffer (current_txcount bytes, the write position at
// pcurrent_txbuff), cutting each rectangle to *prclTarget in place, and ends
// the packet with Send_Transmit_Buffer. MaxRect limits the rectangles (0: no
// limit). FALSE on failure; the generator then fails too.
[[nodiscard]] BOOL CmplxClipDataStream(VXINSTANCE* pvx, const RECTL* prclTarget, ENUMRECTS* pList,
                         BYTE* pcurrent_txbuff, ULONG current_txcount, ULONG MaxRect);

// Writes the size of a cx x cy rectangle at *ppb and advances it, puts the
// size code into bits 5-7 of *pLink, updates the memory; returns the bytes
// written (0 to 3).
ULONG EncodeRectSize(VXINSTANCE* pvx, BYTE** ppb, BYTE* pLink, ULONG cx, ULONG cy,
                     LASTRECTSIZE* pLast);

// The 3-byte rectangle position: left (11 bits) and top (10 bits), with the
// link code in bits 5-7 of byte 1.
void WriteRectPosition(BYTE* pb, LONG left, LONG top, ULONG linkCode);
// The 3-byte packed point: x and y of 12 bits each.
void WritePackedPoint(BYTE* pb, LONG x, LONG y);
// Sets the link code (bits 5-7) of a link byte, keeping bits 0-4.
inline void SetLinkCode(BYTE* pLink, ULONG code) {
  *pLink = static_cast<BYTE>((*pLink & 0x1F) | ((code & 7) << 5));
}

// The clip code's memories of values last sent: reset at every connection,
// and restored when a command's generation fails.
void ResetClipState(VXINSTANCE* pvx);
// Registers the reset and the command hook; called once by the session object.
[[nodiscard]] BOOL ClipAttach(VXINSTANCE* pvx);
extern const VXCMDHOOK ClipCmdHook;
