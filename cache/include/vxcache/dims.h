// The persistent (DIM) bitmap cache on the client's disk: its interface to
// the connection code. The cache itself is not built yet; these keep it off.
#pragma once

#include <vxdrv/instance.h>

// Initialises the persistent cache after mode negotiation.
BOOL InitDimOnce(VXINSTANCE* pvx);
// A shadowing client joined or left the session.
void ShadowDimIn(VXINSTANCE* pvx);
void ShadowDimOut(VXINSTANCE* pvx);
// Forgets what the client's persistent cache holds (connection rebuilt).
void ResetDim(VXINSTANCE* pvx);
// Releases the persistent cache (surface disabled).
void DestroyDimOnce(VXINSTANCE* pvx);
