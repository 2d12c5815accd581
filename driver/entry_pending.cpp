// Least bodies of the text, line, saved-screen and pointer entry points until
// their subsystems provide them: each enters the gate and draws nothing;
// saved screen areas are refused and pointer shapes declined.
#include "entries.h"

#include <vxdrv/device.h>
#include <vxdrv/gate.h>
#include <vxgen/vxgen.h>

namespace {

VXINSTANCE* Inst(SURFOBJ* pso) { return pso ? VXInstanceFromPdev(pso->dhpdev) : nullptr; }

}  // namespace

BOOL DrvTextOut(SURFOBJ* pso, STROBJ*, FONTOBJ*, CLIPOBJ*, RECTL*, RECTL*, BRUSHOBJ*, BRUSHOBJ*,
                POINTL*, MIX) {
  VXGate gate(Inst(pso));
  return TRUE;
}

BOOL DrvStrokePath(SURFOBJ* pso, PATHOBJ*, CLIPOBJ*, void*, BRUSHOBJ*, POINTL*, LINEATTRS*, MIX) {
  VXGate gate(Inst(pso));
  return TRUE;
}
