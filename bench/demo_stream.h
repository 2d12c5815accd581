// The demo scene's stream, as the driver writes it to its client, made once
// per benchmark binary (VX_SOURCE_DIR names the tree).
#pragma once

#include <vxtool/runner.h>
#include <vxtool/scene.h>

#include <cstdio>
#include <vector>

namespace vx::bench {

inline const std::vector<BYTE>& DemoStream() {
  static const std::vector<BYTE> stream = [] {
    vx::tool::Scene scene;
    vx::tool::SceneError error;
    if (!vx::tool::LoadSceneFile(VX_SOURCE_DIR "/scenes/demo.scene", &scene, &error)) {
      std::fprintf(stderr, "%s\n", error.message().c_str());
      return std::vector<BYTE>{};
    }
    vx::tool::RunOptions o;
    o.locate = false;
    return vx::tool::RunScene(scene, o).stream;
  }();
  return stream;
}

}  // namespace vx::bench
