// The table of command decoders, indexed by command code. Each command
// family has its own file with its decoders and registers them in
// commands.cpp.
//
// A decoder reads its whole command from ctx.in (which starts after the
// command byte) before it changes ctx.state: it returns
//   - kNeedMore when the buffered bytes end inside the command (ctx.in then
//     tells how many are needed); nothing may have changed;
//   - kError through ctx.Fail() for a field out of range; nothing may have
//     changed;
//   - kDone after it applied the command; ctx.in.pos() is its body length.
#pragma once

#include <platform/bytes.h>
#include <vxclient/state.h>

#include <string>

namespace vx::client {

enum class Step { kDone, kNeedMore, kError };

struct DecodeProgress;

struct CommandContext {
  ByteReader& in;
  ClientState& state;
  size_t errorPos = 0;  // body offset of the offending field
  std::string error;
  // What earlier attempts at this command decoded (see progress.h), or none.
  DecodeProgress* progress = nullptr;
  // Set by decoders of commands that carry a bitmap record (a BitmapForm).
  BYTE bitmapForm = 0;

  // Records a field out of range at body offset pos.
  Step Fail(size_t pos, std::string what) {
    errorPos = pos;
    error = std::move(what);
    return Step::kError;
  }
};

using CommandDecoder = Step (*)(CommandContext& ctx);

struct CommandEntry {
  const char* name = nullptr;        // nullptr: not a protocol command
  CommandDecoder decode = nullptr;   // nullptr: not decoded (yet)
  bool beforeInit = false;           // may come before the first INIT
};

const CommandEntry& LookupCommand(BYTE code);

// Command families.
Step DecodeInit(CommandContext& ctx);  // cmd_init.cpp
Step DecodeBitBlt(CommandContext& ctx);             // cmd_bitblt.cpp
Step DecodeBitBltSimpleClip(CommandContext& ctx);
Step DecodeBitBltComplexClip(CommandContext& ctx);
Step DecodePatBlt(CommandContext& ctx);      // cmd_patblt.cpp
Step DecodePatBltClip(CommandContext& ctx);  // cmd_patblt.cpp
Step DecodeSetPalette(CommandContext& ctx);  // cmd_setpalette.cpp
Step DecodeScrToScr(CommandContext& ctx);    // cmd_scrtoscr.cpp
Step DecodeLine(CommandContext& ctx);          // cmd_line.cpp
Step DecodeStraightLine(CommandContext& ctx);  // cmd_line.cpp
Step DecodeTextNoClip(CommandContext& ctx);       // cmd_text.cpp
Step DecodeTextSimpleClip(CommandContext& ctx);
Step DecodeTextComplexClip(CommandContext& ctx);
Step DecodeTextRects(CommandContext& ctx);
Step DecodePointer(CommandContext& ctx);      // cmd_pointer.cpp
Step DecodeSaveScreen(CommandContext& ctx);   // cmd_savescreen.cpp
Step DecodeRestoreScreen(CommandContext& ctx);

}  // namespace vx::client
