// Encodings that several drawing commands share: the packed point, the
// rectangle position, the rectangle size with its last-size memory, and the
// clip stream. Each reads from a ByteReader and changes nothing but its outputs,
// so a command decoder can read its whole command before it applies it.
#pragma once

#include <platform/bytes.h>
#include <vxclient/state.h>

#include <engine/ddi.h>

#include <string>
#include <vector>

namespace vx::client {

enum class Wire { kOk, kNeedMore, kBad };

// The outcome of a field that failed: where (reader position) and why.
struct WireError {
  size_t pos = 0;
  std::string what;
};

// Packed point: x and y, 12 bits each (callers take their flag bits off).
struct PackedPoint {
  ULONG x = 0;
  ULONG y = 0;
};
Wire ReadPackedPoint(ByteReader& in, PackedPoint& out);

// Rectangle position: left (11 bits), top (10 bits) and the 3-bit link
// code carried in bits 5-7 of its middle byte.
struct RectPosition {
  ULONG left = 0;
  ULONG top = 0;
  BYTE link = 0;
};
Wire ReadRectPosition(ByteReader& in, RectPosition& out);

// Rectangle size of size code `code` (0-7). Code 0 repeats the memory and
// needs it valid; codes 1-7 are read and become the memory. `mem` is the
// memory before the record and receives the memory after it.
Wire ReadRectSize(ByteReader& in, BYTE code, RectSizeMemory& mem, ULONG& cx, ULONG& cy,
                  WireError& err);

// A clip stream: rectangles within 0..width x 0..height, none empty, at most
// kMaxClipRects of them.
constexpr size_t kMaxClipRects = 1024;

// Where an earlier read of a clip stream stopped for want of bytes: the
// stream's start and the next record's position in the command body, the
// decoder's two rectangles, the next record's code and the rectangles read.
struct ClipStreamProgress {
  bool valid = false;
  size_t start = 0;
  size_t next = 0;
  RECTL anchor{}, prev{};
  BYTE code = 0;
  std::vector<RECTL> rects;
};

// With progress, a read that starts where the kept one started goes on from
// where it stopped, and one that runs out of bytes keeps its place there.
Wire ReadClipStream(ByteReader& in, LONG width, LONG height, std::vector<RECTL>& out,
                    WireError& err, ClipStreamProgress* progress = nullptr);

// A rectangle as "(left,top)-(right,bottom)", for decode error messages.
std::string RectText(const RECTL& r);

}  // namespace vx::client
