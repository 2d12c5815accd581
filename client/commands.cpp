// The command table. A protocol command without a decoder is refused as
// "not decoded" until its family is added here.
#include "commands.h"

#include <array>

namespace vx::client {
namespace {

// Builds the 256-entry command table while compiling and answers lookups by command byte. Codes
// not assigned here keep the empty entry, with null name and decoder, so a new family takes effect
// by adding its line. INIT alone is marked as allowed before the first INIT.
constexpr std::array<CommandEntry, 256> BuildTable() {
  std::array<CommandEntry, 256> t{};
  t[cmd::kBitBltNoClip] = {"BITBLT", &DecodeBitBlt, false};
  t[cmd::kPatBlt] = {"PATBLT", &DecodePatBlt, false};
  t[cmd::kScrToScr] = {"SCRTOSCR", &DecodeScrToScr, false};
  t[cmd::kPointer] = {"POINTER", &DecodePointer, false};
  t[cmd::kPatBltClip] = {"PATBLT (clip list)", &DecodePatBltClip, false};
  t[cmd::kSaveScreen] = {"SAVESCREEN", &DecodeSaveScreen, false};
  t[cmd::kRestoreScreen] = {"RESTORESCREEN", &DecodeRestoreScreen, false};
  t[cmd::kBitBltSimpleClip] = {"BITBLT (one clip rectangle)", &DecodeBitBltSimpleClip, false};
  t[cmd::kBitBltComplexClip] = {"BITBLT (clip list)", &DecodeBitBltComplexClip, false};
  t[cmd::kLine] = {"LINE", &DecodeLine, false};
  t[cmd::kStraightLine] = {"STRAIGHTLINE", &DecodeStraightLine, false};
  t[cmd::kTextNoClip] = {"TEXTOUT", &DecodeTextNoClip, false};
  t[cmd::kInit] = {"INIT", &DecodeInit, true};
  t[cmd::kTextSimpleClip] = {"TEXTOUT (one clip rectangle)", &DecodeTextSimpleClip, false};
  t[cmd::kTextComplexClip] = {"TEXTOUT (clip list)", &DecodeTextComplexClip, false};
  t[cmd::kTextRects] = {"TEXTRECTS", &DecodeTextRects, false};
  t[cmd::kSetPalette] = {"SETPALETTE", &DecodeSetPalette, false};
  return t;
}

constexpr std::array<CommandEntry, 256> kCommands = BuildTable();

}  // namespace

// A BYTE cannot exceed 255, so each code has an entry and the index needs no check; the caller
// must still test decode for null.
const CommandEntry& LookupCommand(BYTE code) { return kCommands[code]; }

const char* CommandName(BYTE code) {
  const char* name = kCommands[code].name;
  // The result is never null, so it can go straight into a message.
  return name ? name : "unknown";
}

}  // namespace vx::client
