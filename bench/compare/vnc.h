// The frames served by libvncserver to a libvncclient viewer in this
// process, through a relay that counts every byte the server puts on the
// socket. Every update the viewer receives is checked: its framebuffer then
// equals the server's, pixel for pixel (at 8 bits per pixel, the server's
// pixels translated to the viewer's 3-3-2 true colour).
#pragma once

#include "frames.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vx::compare {

struct VncConfig {
  std::string encoding;  // "tight", "zrle", "hextile"
  int bpp = 32;          // 8 or 32
};

struct VncResult {
  bool ok = false;
  std::string error;     // why not ok
  uint64_t bytes = 0;    // from the server, handshake included
  uint64_t updates = 0;  // framebuffer updates received
  double timeMs = 0;     // pulled over a link: until the last frame was on the screen
};

// Every frame as an update of its own: the server is told of each frame's
// changed cells (or its copy), the viewer asks, and the update is read
// before the next frame is shown.
VncResult RunEveryFrame(std::span<const Frame> frames, const VncConfig& config);

// The viewer pulls over a link in virtual time: it asks for the next
// incremental update when the last one's bytes have had their time on the
// link (and its latency), and the server then sends the area changed since
// its last update as it is at that moment (the last frame drawn by then, by
// the scene's time), or, when nothing changed, as soon as something does.
VncResult RunPulled(std::span<const Frame> frames, const VncConfig& config, uint64_t bitsPerSecond,
                    uint32_t latencyMs);

}  // namespace vx::compare
