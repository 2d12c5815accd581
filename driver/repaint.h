// The repaint of the whole screen after a connection change (gate held).
#pragma once

#include <vxinst/instance.h>

// Sends the shadow screen to the clients as tiles of a fixed grid: fills for
// tiles of one colour, source blits for the others. FALSE when a drawing call
// failed or a tile could not be made (what was queued stays queued).
BOOL RepaintScreen(VXINSTANCE* pvx);
