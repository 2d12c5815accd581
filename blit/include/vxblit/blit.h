// State of the fills and blits subsystem, reached through pvx->pBlit; the
// session object owns it.
#pragma once

#include <vxblit/brush.h>
#include <vxblit/clip.h>
#include <vxblit/clipsplit.h>
#include <vxblit/copybits.h>
#include <vxblit/savescreen.h>

struct BLITSTATE {
  CLIPSTATE Clip;
  BRUSHSTATE Brush;
  COPYBITSSTATE CopyBits;
  CLIPSPLITSTATE ClipSplit;
  SAVESCREENSTATE SaveScreen;
};
