// The brush sub-stream that every packet whose raster operation uses a
// pattern carries (PATBLT, SCRTOSCR, BITBLT), and its memory of the last
// brush sent.
//
// A solid colour costs one byte (two for the middle of the 256-colour
// palette), a pattern the client holds under a brush handle costs one byte,
// and repeating the previous brush costs one byte. Pattern bits travel only
// when the client does not hold them yet; they are then stored in its tiny
// (or 128-byte) cache and bound to a brush handle together with the colour
// pair and the rotation.
#pragma once

#include <engine/ddi.h>
#include <vxcolour/brush.h>
#include <vxinst/instance.h>

// The engine's brush fields a command keeps (the first two of BRUSHOBJ).
struct CMDBRUSHOBJ {
  ULONG iSolidColor;  // 0xFFFFFFFF: use the realized brush
  PVOID pvRbrush;     // the RBRUSH, normally a copy inside the command
};

constexpr ULONG VX_SOLID_NONE = 0xFFFFFFFF;

// First bytes of the sub-stream.
constexpr BYTE BRUSH_HANDLE_BASE = 0x10;    // 0x10-0x7F: brush handle byte - 16
constexpr BYTE BRUSH_SOLID_HIGH = 0x80;     // 0x80-0x89: 256-colour index byte + 118
constexpr BYTE BRUSH_SOLID_BYTE = 0x8D;     // 256 colours: the index follows
constexpr BYTE BRUSH_SAME = 0x8E;           // the previous brush again
constexpr BYTE BRUSH_UNCACHED = 0x8F;       // pattern sent whole, not kept
constexpr BYTE BRUSH_DEFINE = 0x80;         // OR'ed into a handle byte: a definition

// Flags byte of the 0x8F and definition forms.
constexpr BYTE BRUSHF_DATA = 0x80;      // pattern data follows
constexpr BYTE BRUSHF_256COLOR = 0x40;  // 64 bytes of 8-bit pixels
constexpr BYTE BRUSHF_ROTATION = 0x20;  // a rotation byte follows
constexpr BYTE BRUSHF_COLORS = 0x10;    // a colour pair follows (two-colour pattern)

// The longest sub-stream: 0x8F, flags, two colour bytes, rotation, 64 bytes.
constexpr ULONG BRUSHDATASTREAM_MAX = 68;

// Values of LastBrush for a pattern brush: its handle plus this.
constexpr ULONG LASTBRUSH_HANDLE_BIAS = 16;

// Generator-side memory of the brush last sent (the client keeps the same).
struct BRUSHSTATE {
  BOOL fLastBrushValid;
  ULONG LastBrush;  // colour (<< 8 in 256 colours) or handle + 16
  // Taken when a command's generation begins, put back if it fails.
  BOOL fSavedValid;
  ULONG SavedBrush;
};

// Appends the brush sub-stream at *ppb and advances it and *pcount by the
// bytes written (1 to BRUSHDATASTREAM_MAX; the caller leaves that much room).
// FALSE, with nothing written, when the brush cannot be realized.
[[nodiscard]] BOOL BrushDataStream(VXINSTANCE* pvx, CMDBRUSHOBJ* pBrushObj, const POINTL* pptlBrushOrg,
                     BYTE** ppb, ULONG* pcount);

// Copies the engine's brush into a command: the two fields, and the realized
// brush (when there is one) into *pRbrushCopy, its two-colour rows rebased
// when they point inside the original; BrushObj then points at the copy.
void CopyBrushToCommand(const BRUSHOBJ* pbo, CMDBRUSHOBJ* pBrushObj, RBRUSH* pRbrushCopy);

void ResetBrushState(VXINSTANCE* pvx);
extern const VXCMDHOOK BrushCmdHook;
