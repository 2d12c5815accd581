// The shadow-buffer fallback: whatever the protocol cannot express is
// rendered into the shadow screen and the affected rectangle is sent from
// there, at generation time, as an uncached bitmap in a BITBLT packet.
#pragma once

#include <vxgen/vxgen.h>

// Sends *prcl (not empty, within the screen) from the shadow screen. TRUE
// when the bitmap was sent.
[[nodiscard]] BOOL BitBltTrick(VXINSTANCE* pvx, const RECTL* prcl);
// The generator of VXCOMMAND_BITBLTTRICK: sends the command's AffectsRect.
BOOL GenerateBitBltTrick(VXINSTANCE* pvx, VXCOMMAND* pCmd);
// The shadow-buffer command kind.
extern const VXCOMMANDKIND BitBltTrickCommandKind;
