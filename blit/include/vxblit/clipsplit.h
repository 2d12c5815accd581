// Commands whose clip has more rectangles than one packet's clip list can
// carry.
//
// The client keeps at most a fixed number of rectangles per clip list (1024
// for fills, blits and copies; text has its own, smaller limit). Rather than
// sending such a command's whole area as pixels, a command kind registered
// here keeps the whole list, up to CLIPSPLIT_MAX_RECTS rectangles, and is
// generated as consecutive packets of its own kind, each with the next run
// of at most cMax rectangles of the list. The runs follow the list's order,
// which is the order the clip was enumerated in (for copies the direction
// that keeps overlapping rectangles right), so the client draws the same
// rectangles in the same order as from one long list. The command stays one
// command in the queue and is sent whole or not at all: if a run cannot be
// generated, the command fails and its area goes from the shadow screen, as
// for any failed command.
#pragma once

#include <vxgen/vxgen.h>

// The most rectangles a command's clip may hold when its kind is split; a
// larger clip goes from the shadow screen.
constexpr ULONG CLIPSPLIT_MAX_RECTS = 16 * MAX_CLIP_RECTS;

struct CLIPSPLITSTATE {
  PFN_VXGENERATE apfnPart[VXCOMMAND_KINDS];  // the kind's own generator, per run
  ULONG acMax[VXCOMMAND_KINDS];              // rectangles per run; 0: not split
};

// Makes the generator of kind CmdID (registered before) send clips longer
// than cMax rectangles in runs of at most cMax, and lets SetClipping keep up
// to CLIPSPLIT_MAX_RECTS rectangles for the kind. FALSE for a kind without
// generator or a cMax of 0 or above MAX_CLIP_RECTS.
[[nodiscard]] BOOL ClipSplitRegister(VXINSTANCE* pvx, BYTE CmdID, ULONG cMax);

// The most rectangles SetClipping keeps for a command of this kind.
ULONG ClipSplitLimit(VXINSTANCE* pvx, BYTE CmdID);

// Splits every registered kind whose descriptor names a run length
// (cClipRun); called once by the session object after the kinds are
// registered.
[[nodiscard]] BOOL ClipSplitAttach(VXINSTANCE* pvx);
