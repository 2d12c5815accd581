// `vexlane x11`: programs in a real X server, served as `serve` serves scenes.
#pragma once

#include <vxtool/serve.h>

#include <string>
#include <vector>

namespace vx::tool {

struct X11Options {
  ServeOptions serve;                // token, TLS, link, limits (scenes unused)
  std::string size = "1024x768";     // WxH, up to 1280x1024
  int colours = 256;                 // 256 or 16
  std::vector<std::string> program;  // run in the session; its end ends it
  std::string record;                // keep the driver's stream in this file
  bool keepFolder = false;           // keep the X server's folder (config, log)
};
int X11(const X11Options& options);

}  // namespace vx::tool
