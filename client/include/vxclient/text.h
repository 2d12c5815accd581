// The text packets as the client reads them: TEXTOUT (0x82, 0x84, 0x85) and
// the extra rectangles (0x86). ParseText reads a packet into records without
// touching any state; the decoders apply the records to the client state.
#pragma once

#include <platform/bytes.h>
#include <vxclient/wire.h>

#include <engine/ddi.h>

#include <span>
#include <string>
#include <vector>

namespace vx::client {

struct GlyphDims {
  ULONG cx = 0, cy = 0;
  LONG dyThis = 0, dxThis = 0;
  bool dropped = false;
  ULONG dxNext = 0;
};

struct GlyphRecord {
  enum class Kind { kShort, kRun, kTruncated, kMedium, kClipped, kNormal } kind = Kind::kNormal;
  bool last = false, G = false, P = false, WI = false, obj = false;
  ULONG handle = 0;     // short, truncated, normal with obj
  ULONG object = 0;     // medium, normal
  BYTE chunk = 0;       // medium, normal
  ULONG run = 0;        // run length
  enum class Pos { kNone, kFPos, kShort, kDelta } pos = Pos::kNone;
  LONG x = 0, y = 0;    // kFPos
  LONG value = 0;       // kShort: the gap; kDelta: the x step
  bool calcPos = false; // the client works the position out
  bool hasAdvance = false;
  ULONG advance = 0;
  bool hasDims = false;
  GlyphDims dims;
  std::span<const BYTE> bitmap;
  size_t offset = 0;    // body offset of the record
};

struct TextPacket {
  BYTE command = 0;
  BYTE flags = 0;
  bool hasColours = false;
  BYTE colours[2] = {0, 0};
  bool hasCharInc = false;
  USHORT charInc = 0;
  bool deltaRcl = false;
  LONG dRight = 0;
  ULONG sizeCode = 0;
  ULONG left = 0, top = 0;
  bool hasW = false, hasH = false;
  ULONG w = 0, h = 0;
  size_t bgOffset = 0;
  std::vector<RECTL> clip;  // 0x85
  std::vector<GlyphRecord> glyphs;
};

struct ExtraRect {
  bool more = false;
  ULONG code = 0;
  ULONG left = 0, top = 0;
  bool hasW = false, hasH = false;
  ULONG w = 0, h = 0;
  size_t offset = 0;
};

// Reads a TEXTOUT body (after the command byte).
Wire ParseText(ByteReader& in, BYTE command, bool is256, TextPacket& out, WireError& err);
Wire ParseTextRects(ByteReader& in, std::vector<ExtraRect>& out, WireError& err);

// A listing of a text command's fields and records (command byte first).
std::string DescribeText(std::span<const BYTE> command, bool is256);

}  // namespace vx::client
