// What the decoder keeps of a command that has not fully arrived, so that
// bytes already decoded are not decoded again when more arrive: a bitmap
// record read whole (a BITBLT through a clip stream waits for the stream
// after it), the sections of a pixel record read so far, and the place in a
// clip stream. Valid for one
// command; the decoder drops it when the command is done. The client state
// does not change while a command is pending, so what was read stays right.
#pragma once

#include "cmd_bitmap.h"

#include <vxclient/wire.h>

#include <cstdint>
#include <vector>

namespace vx::client {

struct DecodeProgress {
  uint64_t command = UINT64_MAX;  // stream offset of the pending command

  // The bitmap record read whole, and where it lies in the command's body.
  bool bitmapDone = false;
  size_t bitmapStart = 0;
  size_t bitmapEnd = 0;
  BitmapRead bitmap;

  // The sections of a pixel record read so far: the body position where its
  // first section began, how many were read, where the next one begins, and
  // what they gave.
  size_t sectionsStart = 0;
  size_t sections = 0;
  size_t sectionsEnd = 0;
  std::vector<BYTE> rows;
  std::vector<USHORT> chunks;
  DimSignature dimSig;  // read before the first section of a bitmap stored by signature

  ClipStreamProgress clip;

  // Starts afresh for the command at stream offset `offset`.
  void Begin(uint64_t offset) {
    if (command == offset) return;
    command = offset;
    bitmapDone = false;
    sections = 0;
    rows.clear();
    chunks.clear();
    clip.valid = false;
    clip.rects.clear();
  }
};

}  // namespace vx::client
