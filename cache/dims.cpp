// The persistent bitmap cache: off until it is built.
#include <vxcache/dims.h>

BOOL InitDimOnce(VXINSTANCE*) { return TRUE; }
void ShadowDimIn(VXINSTANCE*) {}
void ShadowDimOut(VXINSTANCE*) {}
void ResetDim(VXINSTANCE*) {}
void DestroyDimOnce(VXINSTANCE*) {}
