// The driver's side of the comparison, in virtual time so that every figure
// is the same on every run: the stream the driver writes, and what the
// network host puts on a viewer's wire for it over an emulated link (its
// messages' headers, zstd flushed once per message, the batching of what
// the driver writes while the link is busy, the window that holds the
// driver's writer back).
#pragma once

#include <vxtool/scene.h>

#include <cstdint>
#include <string>

namespace vx::compare {

struct OursResult {
  bool match = false;
  std::string report;     // the replay's, when it did not match
  uint64_t stream = 0;    // stream bytes the viewer received
  uint64_t wire = 0;      // bytes on its socket, WELCOME included
  uint64_t messages = 0;  // stream messages
  double timeMs = 0;      // until the last byte had arrived
  uint64_t tossed = 0;    // operations queue and toss dropped
};

// 0 bits per second: a link without a limit (every write of the driver
// goes as soon as it comes).
OursResult RunOurs(const vx::tool::Scene& scene, uint64_t bitsPerSecond, uint32_t latencyMs);

}  // namespace vx::compare
