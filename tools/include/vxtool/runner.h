// Runs a parsed scene through one driver instance with the reference client
// attached (the replay fixture): the host's connections and settings, the
// engine's drawing calls through the device, then the check that every
// connected client shows the shadow screen. Collects the session's
// statistics on the way.
#pragma once

#include <vxtool/scene.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vx::tool {

struct CacheCount {
  uint64_t lookups = 0;
  uint64_t hits = 0;
};

// Cache types 1 to 5, in this order.
inline constexpr const char* kCacheTypeNames[5] = {"bitmaps", "glyphs", "brushes",
                                                   "saved screen areas", "palettes"};

// Commands carrying a bitmap, by what became of the bitmap: sent the first
// time (stored by the client), named again from the client's cache, or sent
// uncached (the shadow-screen fallback, and sources that must not be cached).
struct BitmapSplit {
  uint64_t firstCount = 0, firstBytes = 0;
  uint64_t cachedCount = 0, cachedBytes = 0;
  uint64_t uncachedCount = 0, uncachedBytes = 0;
  bool any() const { return firstCount + cachedCount + uncachedCount != 0; }
};

struct Stats {
  // Per command code, as the first client decoded them.
  std::array<uint64_t, 256> commandCount{};
  std::array<uint64_t, 256> commandBytes{};
  std::array<BitmapSplit, 256> bitmaps{};
  uint64_t clientBytes = 0;   // the first client's whole stream
  uint64_t bytesWritten = 0;  // everything the driver wrote (all clients share it)
  // Drawing calls the scene made, by entry point.
  uint64_t paintCalls = 0, bitBltCalls = 0, copyBitsCalls = 0, setPaletteCalls = 0;
  // The generator's operations.
  uint64_t opsRequested = 0, opsSent = 0, opsTossed = 0;
  std::array<CacheCount, 5> cache{};
  CacheCount lookAside;  // the bitmap look-aside table: known surfaces not read again
  // Pixels the drawing calls changed on the shadow screen, and their raw size
  // at the screen's depth.
  uint64_t changedPixels = 0;
  uint64_t rawBytes = 0;
  ULONG screenBpp = 0;
  double seconds = 0;        // the session, without writing frames
  double frameSeconds = 0;   // writing --frames PNGs

  uint64_t calls() const { return paintCalls + bitBltCalls + copyBitsCalls + setPaletteCalls; }
  // Raw bytes per wire byte of the first client (0 when nothing was sent).
  double ratio() const;
};

struct RunOptions {
  bool noToss = false;        // QVAVexlaneFlags bit 0 cleared
  std::string pngPath;        // the first client's screen
  std::string streamPath;     // the bytes the first client received
  std::string framesDir;      // the shadow screen after every call
  std::string outputDir;      // images of a mismatch (empty: the temp folder)
  bool locate = true;         // on a mismatch, run again checking after every call
  // Called after every statement (done, total).
  std::function<void(size_t, size_t)> progress;
};

struct RunResult {
  bool match = false;      // every check and the final check matched, every call succeeded
  std::string report;      // "match" or the first mismatch / failure
  Stats stats;
  std::vector<BYTE> stream;  // the first client's stream
};

RunResult RunScene(const Scene& scene, const RunOptions& options);

// Human-readable statistics, and the same as a JSON object.
std::string FormatStats(const Stats& s);
std::string StatsJson(const Stats& s);

}  // namespace vx::tool
