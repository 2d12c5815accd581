// Helpers shared by the bitmap stream, the source capture and the BITBLT
// generator; private to bitmap/.
#pragma once

#include <vxbmp/bmp.h>

namespace vxbmp {

inline BMPSTREAMSTATE* Bs(VXINSTANCE* pvx) { return pvx->pBmpStream; }
inline BOOL Is256(VXINSTANCE* pvx) { return pvx->vColorCaps == Color_Cap_256; }

inline void Put16(PBYTE p, ULONG v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
}
inline void Put32(PBYTE p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

// Unlocks and deletes a temporary engine bitmap (nothing for NULL).
void DeleteSurface(SURFOBJ* pso);

}  // namespace vxbmp
