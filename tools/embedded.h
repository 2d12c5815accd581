// The files built into the tool: the demo scene and its pictures, named as
// in the scenes folder ("demo.scene", "images/photo.png").
#pragma once

#include <cstddef>
#include <span>

namespace vx::tool {

struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  size_t size;
};

std::span<const EmbeddedFile> EmbeddedFiles();

}  // namespace vx::tool
