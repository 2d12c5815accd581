// Lines: DrvStrokePath copies a cosmetic path into a STROKEPATH command and
// draws it into the shadow screen; the generator sends it as a line packet
// (0x80) of compressed points, or a lone straight line as the short 0x81
// packet.
#pragma once

#include <engine/path.h>
#include <vxgen/vxgen.h>

constexpr BYTE LINE_PACKET = 0x80;
constexpr BYTE STRAIGHTLINE_PACKET = 0x81;

// Coordinate limit of a path the protocol carries, in POINTFIX units.
constexpr FIX VX_LINE_FIX_MIN = -32768;
constexpr FIX VX_LINE_FIX_MAX = 32767;
constexpr ULONG VX_MAX_STYLE_ELEMENTS = 254;  // a general style array on the wire

// Point record forms (bits 0-1 of a point record).
constexpr BYTE PT_FIX = 0;
constexpr BYTE PT_FIXSIGN = 1;
constexpr BYTE PT_UNSIGN = 2;
constexpr BYTE PT_SIGN = 3;
constexpr BYTE PT_LAST = 0x04;
constexpr ULONG VX_POINT_RECORD_MAX = 9;

// SubPath byte.
constexpr BYTE SP_LAST = 0x01;
constexpr BYTE SP_SAME = 0x02;
constexpr BYTE SP_BEZ = 0x04;
constexpr BYTE SP_CLOSE = 0x08;
constexpr BYTE SP_NEWSTART = 0x10;
constexpr ULONG SP_TYPE_SHIFT = 5;
constexpr BYTE SP_POINTS = 0, SP_HORIZONTAL = 1, SP_VERTICAL = 2, SP_LINE = 3, SP_ELLIPSE = 4,
               SP_EMPTY = 7;

// The STROKEPATH command's operation data. Its arena begins after it.
struct StrokePathData {
  BYTE* pSections;       // PATHDATA records then points, or CLIPLINE buffers
  ULONG cSections;
  ULONG cbSection;       // sizeof(PATHDATA) or CLIPLINE_BUFFER
  BYTE* pSectionCurrent; // the generator's cursor
  ULONG iSectionCurrent;
  FLONG flPath;          // the PATHOBJ's fl and cCurves
  ULONG cCurves;
  CLIPOBJ Clip;          // copy; rclBounds kept on the screen; pvEngine NULL
  ULONG iSolidColor;     // the brush
  PVOID pvRbrush;
  LINEATTRS LineAttrs;   // pstyle points at the command's own copy, or NULL
  MIX mix;
};

// What the client last received in line packets.
struct STROKESTATE {
  ULONG ulLastPenColor;  // 0xFFFFFFFF: none, or the last pen used no colour
  ULONG ulLastRop2;      // 0xFFFFFFFF: none
  BYTE LastPoint[VX_POINT_RECORD_MAX];  // the record of the last point sent
  ULONG cbLastPoint;                    // 0: no point
};

struct LINESTATE {
  STROKESTATE StrokeState;
  STROKESTATE Saved;  // taken when a command's generation begins, put back if it fails
};

// The engine's entry point.
BOOL DrvStrokePath(SURFOBJ* pso, PATHOBJ* ppo, CLIPOBJ* pco, void* pxo, BRUSHOBJ* pbo,
                   POINTL* pptlBrushOrg, LINEATTRS* pla, MIX mix);
// Frees the command's copies (the clean-up of STROKEPATH commands).
void StrokePathCleanup(VXINSTANCE* pvx, VXCOMMAND* pCmd);
// The STROKEPATH generator.
BOOL pgDrvStrokePath(VXINSTANCE* pvx, VXCOMMAND* pCmd);

// Whether the line packet carries the command's style exactly (not too many
// elements, a style position the StyleState byte holds, no restart of the
// style after the first section); otherwise the path goes as a bitmap.
BOOL LinePacketCanCarry(const StrokePathData* d);

// Writes the record of one point at pRecord (bit 2 clear); adds its size to *pcb when given.
void CompressPoint(FIX x, FIX y, BYTE* pRecord, ULONG* pcb);
// Writes the point list of count points at pOut (for fEllipse the three
// ellipse points of 13 Bezier points, and *pCount becomes 3), with bit 2 of
// the last record set; *pcbOut = its size; pLast = a copy of the last record.
void CompressPoints(BYTE* pOut, const POINTFIX* pPoints, ULONG* pCount, BOOL fEllipse,
                    ULONG* pcbOut, BYTE* pLast);
// Size of a point record from its first byte.
ULONG PointRecordSize(BYTE first);

void ResetStrokeState(VXINSTANCE* pvx);
// Sets up the stroke memory; called once by the session object.
[[nodiscard]] BOOL LinesAttach(VXINSTANCE* pvx);
// STROKEPATH: the generator and clean-up, the stroke memory's reset and
// command hook.
extern const VXCOMMANDKIND StrokePathCommandKind;
