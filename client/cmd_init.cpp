// INIT (0x83): the negotiated mode, the first command of every connection's
// stream: 24 bytes in the mode block layout with one resolution, and the
// 32-bit common signature level when the persistent cache is granted.
#include "commands.h"

#include <string>

namespace vx::client {

// Decodes into a local NegotiatedMode and hands it to the state only after each check below has
// passed, so a short or refused INIT leaves the state as it was.
Step DecodeInit(CommandContext& ctx) {
  ByteReader& in = ctx.in;
  NegotiatedMode m;
  USHORT resOffset = 0, resCount = 0;
  in.U8(m.version);
  in.U8(m.byte1);
  in.U16(m.tinyCache);
  in.U32(m.largeCache);
  in.U32(m.graphicsCaps);
  in.U16(m.colorCaps);
  in.U16(m.word14);
  in.U16(resOffset);
  in.U16(resCount);
  in.U16(m.resolution.hRes);
  in.U16(m.resolution.vRes);
  // The optional level follows the resolution and depends on a caps bit read earlier, so the
  // command is 24 bytes without it and 28 with it.
  if (m.graphicsCaps & caps::kDimCache) in.U32(m.dimSignatureLevel);
  // One test covers all the reads above; it has to come before the checks, which would otherwise
  // judge fields that have not arrived yet.
  if (in.exhausted()) return Step::kNeedMore;

  if (m.version > kHighestVersion)
    return ctx.Fail(caps::kVersion, "version " + std::to_string(m.version) + " above " +
                                        std::to_string(kHighestVersion));
  // A single bit outside kKeptMask is enough to refuse the mode.
  if (m.graphicsCaps & ~caps::kKeptMask)
    return ctx.Fail(caps::kGraphicsCaps, "graphics caps " + std::to_string(m.graphicsCaps) +
                                             " carry bits outside the negotiated set");
  if (m.colorCaps != caps::kColor4Bit && m.colorCaps != caps::kColor8Bit)
    return ctx.Fail(caps::kColorCaps,
                    "colour caps " + std::to_string(m.colorCaps) + " out of range");
  // The fields from version to resCount take 20 bytes, so the one resolution must start right
  // behind them: hRes at 20, vRes at 22.
  if (resOffset != caps::kHeaderSize)
    return ctx.Fail(caps::kResolutionOffset,
                    "resolution offset " + std::to_string(resOffset) + " is not 20");
  if (resCount != 1)
    return ctx.Fail(caps::kResolutionCount,
                    "resolution count " + std::to_string(resCount) + " is not 1");
  if (m.resolution.hRes == 0 || m.resolution.hRes > kMaxHRes)
    return ctx.Fail(caps::kHeaderSize,
                    "horizontal resolution " + std::to_string(m.resolution.hRes) +
                        " out of range");
  if (m.resolution.vRes == 0 || m.resolution.vRes > kMaxVRes)
    return ctx.Fail(caps::kHeaderSize + 2,
                    "vertical resolution " + std::to_string(m.resolution.vRes) +
                        " out of range");

  if (!ctx.state.ApplyInit(m)) return ctx.Fail(0, "cannot create the screen");
  return Step::kDone;
}

}  // namespace vx::client
