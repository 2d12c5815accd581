// Helpers shared by the bitmap stream, the source capture and the BITBLT
// generator; private to bitmap/.
#pragma once

#include <vxbmp/bmp.h>

#include <platform/bytes.h>

namespace vxbmp {

inline BMPSTREAMSTATE* Bs(VXINSTANCE* pvx) { return pvx->pBmpStream; }
inline BOOL Is256(VXINSTANCE* pvx) { return pvx->vColorCaps == Color_Cap_256; }

// Unlocks and deletes a temporary engine bitmap (nothing for NULL).
void DeleteSurface(SURFOBJ* pso);

}  // namespace vxbmp
