// The brush sub-stream of the PATBLT, SCRTOSCR and BITBLT packets, as the
// client reads it: ReadBrush reads and checks one sub-stream without
// changing the state; ApplyBrush then updates the cache memory, the brush
// handles and the last-brush memory; MakeEngineBrush gives the brush to fill
// with.
#pragma once

#include <platform/bytes.h>
#include <vxclient/state.h>
#include <vxclient/wire.h>

#include <engine/engine.h>

#include <array>

namespace vx::client {

// One brush sub-stream, read but not applied.
struct BrushRead {
  enum class Form { kSolid, kHandle, kSame, kUncached, kDefine };
  Form form = Form::kSolid;
  ULONG colour = 0;       // kSolid: the palette index
  ULONG handle = 0;       // kHandle, kDefine
  BrushBinding binding;   // kDefine: the new binding
  bool hasData = false;   // kUncached, kDefine with pattern data
  std::array<BYTE, 64> data{};
  size_t dataSize = 0;

  // The brush to fill with: a solid colour or 8 x 8 palette indices, and the
  // rotation (brush origin y mod 8 in bits 3-5, x mod 8 in bits 0-2).
  bool solid = true;
  ULONG solidColour = 0;
  std::array<ULONG, 64> pixels{};
  BYTE rotation = 0;
};

// Reads one sub-stream. kNeedMore when the buffered bytes end inside it;
// kBad (with err) for a form or field the stream may not carry.
Wire ReadBrush(ByteReader& in, const ClientState& state, BrushRead& out, WireError& err);

// Applies a sub-stream read by ReadBrush to the state.
void ApplyBrush(ClientState& state, const BrushRead& brush);

// The engine brush and origin to fill the screen with.
eng::Brush MakeEngineBrush(const ClientState& state, const BrushRead& brush, POINTL* pptlOrigin);

}  // namespace vx::client
