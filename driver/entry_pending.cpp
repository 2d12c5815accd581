// Least bodies of the saved-screen and pointer entry points until
// their subsystems provide them: each enters the gate and draws nothing;
// saved screen areas are refused and pointer shapes declined.
#include "entries.h"

#include <vxdrv/device.h>
#include <vxdrv/gate.h>
#include <vxgen/vxgen.h>

namespace {

VXINSTANCE* Inst(SURFOBJ* pso) { return pso ? VXInstanceFromPdev(pso->dhpdev) : nullptr; }

}  // namespace

ULONG_PTR DrvSaveScreenBits(SURFOBJ* pso, ULONG, ULONG_PTR, RECTL*) {
  VXGate gate(Inst(pso));
  return 0;  // refused: the window system redraws
}

ULONG DrvSetPointerShape(SURFOBJ* pso, SURFOBJ*, SURFOBJ*, XLATEOBJ*, LONG, LONG, LONG, LONG,
                         RECTL*, FLONG) {
  VXGate gate(Inst(pso));
  return SPS_DECLINE;
}

void DrvMovePointer(SURFOBJ* pso, LONG, LONG, RECTL*) { VXGate gate(Inst(pso)); }
