// Runs a parsed scene through one driver instance with the reference client
// attached (the replay fixture): the host's connections and settings, the
// engine's drawing calls through the device, then the check that every
// connected client shows the shadow screen. Collects the session's
// statistics on the way.
#pragma once

#include <vxtool/scene.h>

#include <vxclient/png.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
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

struct Stats {
  // Per command code, as the first client decoded them.
  std::array<uint64_t, 256> commandCount{};
  std::array<uint64_t, 256> commandBytes{};
  uint64_t clientBytes = 0;   // the first client's whole stream
  uint64_t bytesWritten = 0;  // everything the driver wrote (all clients share it)
  // Drawing calls the scene made, by entry point.
  uint64_t paintCalls = 0, bitBltCalls = 0, copyBitsCalls = 0, setPaletteCalls = 0;
  // The generator's operations.
  uint64_t opsRequested = 0, opsSent = 0, opsTossed = 0;
  std::array<CacheCount, 5> cache{};
  // Pixels the drawing calls changed on the shadow screen, and their raw size
  // at the screen's depth.
  uint64_t changedPixels = 0;
  uint64_t rawBytes = 0;
  ULONG screenBpp = 0;
  double seconds = 0;
  // The first client's stream as compressed on the way (0 without).
  uint64_t compressedBytes = 0;
  int compressLevel = 0;
  // With a link: virtual time from the start until the last byte reached the
  // client, i.e. until its screen equalled the shadow screen for good.
  bool linked = false;
  uint64_t linkBitsPerSecond = 0;
  uint32_t linkLatencyMs = 0;
  double timeToScreenMs = 0;
  // The driver's heap: the most it held, and its shadow screen's share.
  uint64_t heapPeakBytes = 0;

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
  // A slow link with virtual time (bits per second, latency in ms); without
  // one the generator runs freely beside the scene.
  std::optional<std::pair<uint64_t, uint32_t>> link;
  int compressLevel = 3;  // zstd level of the transport, 0 off
  // Called with the shadow screen after every drawing call (and connection
  // change), the statement that made it (NULL for a connection change) and
  // the scene's time in milliseconds (the waits so far).
  std::function<void(const vx::client::RgbImage&, const Statement*, uint64_t sceneMs)> onFrame;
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

// N sessions of one scene at once in this process, one thread each.
struct SessionsResult {
  unsigned sessions = 0;
  bool allMatch = false;
  double heapPeakPerSession = 0;  // bytes of the driver's heap, mean of the sessions' peaks
  uint64_t calls = 0;             // drawing calls of all sessions
  double wallSeconds = 0, cpuSeconds = 0;
  double callsPerCpuSecond = 0;   // drawing calls per second of one core's time
};
SessionsResult RunSessions(const Scene& scene, unsigned n);
std::string FormatSessions(const SessionsResult& r);

// Parses "BITS_PER_SECOND[,LATENCY_MS]"; false on anything else.
bool ParseLink(const std::string& text, std::pair<uint64_t, uint32_t>* link);

// Human-readable statistics, and the same as a JSON object.
std::string FormatStats(const Stats& s);
std::string StatsJson(const Stats& s);

}  // namespace vx::tool
