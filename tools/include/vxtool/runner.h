// Runs a parsed scene through one driver instance with the reference client
// attached (the replay fixture): the host's connections and settings, the
// engine's drawing calls through the device, then the check that every
// connected client shows the shadow screen. Collects the session's
// statistics on the way.
#pragma once

#include <vxtool/common.h>
#include <vxtool/scene.h>

#include <platform/platform.h>
#include <vxclient/png.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <memory>
#include <string>
#include <vector>

namespace vx::replay {
class Replay;
}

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
  // The client the wire figures describe: the scene's first client, over
  // every connection it made (it may disconnect and connect again).
  std::string client;
  unsigned connections = 0;
  // Per command code, as that client decoded them.
  std::array<uint64_t, 256> commandCount{};
  std::array<uint64_t, 256> commandBytes{};
  std::array<BitmapSplit, 256> bitmaps{};  // that client's, every connection
  uint64_t clientBytes = 0;   // that client's streams, every connection
  uint64_t bytesWritten = 0;  // everything the driver wrote (all clients share it)
  // Drawing calls the scene made, by entry point.
  uint64_t paintCalls = 0, bitBltCalls = 0, copyBitsCalls = 0, setPaletteCalls = 0;
  uint64_t strokePathCalls = 0;
  uint64_t textOutCalls = 0;
  // Pointer calls, the positions the driver handed to the window server
  // (TavrelSetMousePosition), and saved-screen calls.
  uint64_t pointerShapeCalls = 0, pointerMoveCalls = 0, mousePositions = 0;
  uint64_t saveCalls = 0, restoreCalls = 0, freeCalls = 0;
  // The generator's operations.
  uint64_t opsRequested = 0, opsSent = 0, opsTossed = 0;
  uint64_t failedCalls = 0;  // drawing calls that returned FALSE (tolerateFailedCalls)
  std::array<CacheCount, 5> cache{};
  CacheCount lookAside;  // the bitmap look-aside table: known surfaces not read again
  // Pixels the drawing calls changed on the shadow screen, and their raw size
  // at the screen's depth.
  uint64_t changedPixels = 0;
  uint64_t rawBytes = 0;
  ULONG screenBpp = 0;
  double seconds = 0;        // the session, without writing frames
  double frameSeconds = 0;   // writing --frames PNGs
  // The persistent store, over all clients: bitmaps drawn from it, bitmaps
  // stored in it, references it could not serve; client data messages.
  uint64_t dimHits = 0, dimStored = 0, dimMisses = 0;
  uint64_t clientMessages = 0;
  // That client's streams as compressed on the way (0 without).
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

  uint64_t calls() const {
    return paintCalls + bitBltCalls + copyBitsCalls + setPaletteCalls + strokePathCalls + textOutCalls;
  }
  // Raw bytes per wire byte of the first client (0 when nothing was sent).
  double ratio() const;
};

struct RunOptions {
  bool noToss = false;        // QVAVexlaneFlags bit 0 cleared
  std::string pngPath;        // the first client's screen (its latest connection)
  bool pngPointer = false;    // with its pointer drawn at the engine's last position
  std::string streamPath;     // the bytes the first client received, every connection
  std::string framesDir;      // the shadow screen after every call
  std::string outputDir;      // images of a mismatch (empty: the temp folder)
  std::string tracePath;      // every trace line of the driver, to this file
  bool locate = true;         // on a mismatch, run again checking after every call
  // A drawing call that returns FALSE is counted (Stats::failedCalls) and the
  // scene goes on, as an engine goes on after a failed call; otherwise it
  // ends the run.
  bool tolerateFailedCalls = false;
  // Count the pixels each call changes (a copy of the shadow screen before
  // every call); runs that only check can do without.
  bool countChangedPixels = true;
  // Compare the palette a 256-colour client shows with the device's.
  bool comparePalette = true;
  // Where clients that connect with dim= keep their persistent store (one
  // folder per client name inside it); empty: a temporary folder removed
  // when the run ends (the vexlane tool passes the user's cache folder).
  std::string storeDir;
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
  // Handed to the replay fixture: before the driver instance is created and
  // after it is destroyed (failure injection and leak checks).
  std::function<void(vx::Platform&)> beforeInstance;
  std::function<void(vx::Platform&)> afterInstance;
  // Called after every connection that was accepted and enabled the device.
  std::function<void(vx::Platform&)> afterConnect;
  // Called for every wait line (live runs wait for real).
  std::function<void(DWORD ms)> wait;
  // A host around the fixture: called with every write of the driver before
  // any client sees it, on the writer's thread, where it may hold the
  // writer (with a link, through the platform's virtual time); and with the
  // bytes each client receives (its number, in connection order), as it
  // receives them.
  std::function<void(const BYTE* p, ULONG cb)> onWrite;
  std::function<void(size_t client, std::span<const BYTE> bytes)> onReceive;
  // Loaded into the instance's settings before the scene's own settings
  // lines (and before --no-toss).
  std::shared_ptr<const SettingsFile> settings;
  // Called once the scene has run and been checked, while its clients are
  // still connected.
  std::function<void()> whenDone;
};

struct RunResult {
  bool match = false;      // every check and the final check matched, every call succeeded
  std::string report;      // "match" or the first mismatch / failure
  Stats stats;
  std::vector<BYTE> stream;  // the first client's streams, one connection after another
  std::vector<size_t> followed;  // the first client's connections, by client number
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
  // Processor time of the whole process while every session was connected
  // and idle, over idleSeconds of wall time.
  double idleSeconds = 0, idleCpuSeconds = 0;
};
// After the scenes, every session stays connected and idle for idleSeconds
// while the process's processor time is measured.
SessionsResult RunSessions(const Scene& scene, unsigned n, double idleSeconds = 0.25);
std::string FormatSessions(const SessionsResult& r);

// Parses "BITS_PER_SECOND[,LATENCY_MS]"; false on anything else.
bool ParseLink(const std::string& text, std::pair<uint64_t, uint32_t>* link);
// Plays a scene statement by statement on a host's driver instance whose
// clients connect from outside (a network host's viewers): the scene's
// connect and disconnect lines are skipped, waits go to options.wait. The
// scene and the fixture outlive the player.
class LivePlayer {
 public:
  LivePlayer(const Scene& scene, RunOptions options, vx::replay::Replay& replay);
  ~LivePlayer();
  LivePlayer(const LivePlayer&) = delete;
  LivePlayer& operator=(const LivePlayer&) = delete;

  // The settings the scene makes before its first connect line; call once
  // before the first client connects.
  void ApplyLeadingSettings();
  // The engine's enable sequence; call after the first client connected.
  bool Enable(std::string* error);
  bool ready() const;
  // Runs statement i of the scene. False with *error ("file:line: what").
  bool Step(size_t i, std::string* error);
  // The statistics so far (the generator's counters, the calls made).
  Stats stats();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Human-readable statistics, and the same as a JSON object.
std::string FormatStats(const Stats& s);
std::string StatsJson(const Stats& s);

}  // namespace vx::tool
