// The frames as a lossless H.264 video: ffmpeg's libx264rgb at -qp 0,
// preset veryslow, one video frame per frame. The bytes are the H.264
// stream's; the stream is decoded again and must give back every frame.
#pragma once

#include "frames.h"

#include <span>
#include <string>

namespace vx::compare {

struct X264Result {
  bool ok = false;
  std::string error;
  uint64_t bytes = 0;
};

X264Result RunX264(std::span<const Frame> frames, const std::string& workDir);

}  // namespace vx::compare
