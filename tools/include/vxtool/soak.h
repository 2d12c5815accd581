// Long random sessions: scenes made from a seed, run one after another
// through the replay check. Each session draws with every kind of call the
// scenes know, in a random colour mode and resolution, with queue and toss on
// or off, shadows joining and leaving, reconnections and checks at random
// quiet points. A failure names the seed, the session and the call, and the
// session is written out as a scene file that reproduces it.
#pragma once

#include <vxtool/scene.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace vx::tool {

struct SoakOptions {
  uint64_t ops = 10000;          // drawing calls in all
  uint64_t seed = 1;
  unsigned callsPerSession = 2000;
  std::string outDir = "out/soak";  // where a failing session is written
  // A slow link in virtual time (bits per second, latency in ms) for every
  // other session; the rest run with the generator free beside the scene.
  std::optional<std::pair<uint64_t, uint32_t>> link;
  std::function<void(uint64_t done, uint64_t total)> progress;
};

struct SoakResult {
  bool ok = true;
  uint64_t calls = 0;     // drawing calls made
  uint64_t sessions = 0;
  uint64_t checks = 0;    // comparisons at quiet points
  std::string report;     // what failed, with seed, session and call
  std::string sceneFile;  // the failing session, when one failed
};

// The scene of one random session ("images/..." pictures, read by `reader`).
std::string RandomScene(uint64_t seed, unsigned calls);
// The same kind of session with its choices read from bytes (a fuzzer's
// input): about one drawing call per 16 bytes, at most maxCalls.
std::string SceneFromBytes(std::span<const uint8_t> bytes, unsigned maxCalls);
SoakResult RunSoak(const SoakOptions& options, const FileReader& reader);

}  // namespace vx::tool
