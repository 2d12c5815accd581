#include <vxtool/runner.h>

#include "scene_run.h"

#include <vxtool/common.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

namespace vx::tool {

double Stats::ratio() const {
  return clientBytes ? static_cast<double>(rawBytes) / static_cast<double>(clientBytes) : 0.0;
}

struct LivePlayer::Impl {
  Impl(const Scene& s, RunOptions o, vx::replay::Replay& r)
      : scene(s), options(std::move(o)), run(scene, options, r) {}
  const Scene& scene;
  RunOptions options;
  SceneRun run;
};

LivePlayer::LivePlayer(const Scene& scene, RunOptions options, vx::replay::Replay& replay)
    : impl_(std::make_unique<Impl>(scene, std::move(options), replay)) {}
LivePlayer::~LivePlayer() = default;

void LivePlayer::ApplyLeadingSettings() {
  impl_->run.ApplyLeadingSettings();
  impl_->run.EndLeading();
}
bool LivePlayer::Enable(std::string* error) { return impl_->run.EnableDevice(error); }
bool LivePlayer::ready() const { return impl_->run.DeviceReady(); }
bool LivePlayer::Step(size_t i, std::string* error) {
  const Statement& st = impl_->scene.statements.at(i);
  if (impl_->run.Step(st, error)) return true;
  *error = impl_->scene.file + ":" + std::to_string(st.line) + ": " + *error;
  return false;
}
Stats LivePlayer::stats() { return impl_->run.LiveStats(); }

RunResult RunScene(const Scene& scene, const RunOptions& options) {
  RunResult result = SceneRun(scene, options, false).Run();
  if (result.match || !options.locate) return result;
  // Find the first call after which a client differs: a second run that
  // drains and compares after every call (the queue then tosses less, so the
  // run's own statistics and outputs are kept from the first run).
  RunOptions quiet;
  quiet.outputDir = options.outputDir;
  quiet.noToss = options.noToss;
  quiet.link = options.link;
  RunResult located = SceneRun(scene, quiet, true).Run();
  if (!located.match) result.report = located.report;
  return result;
}

namespace {

// Count and bytes as one column: "3 / 1204".
std::string CountBytes(uint64_t count, uint64_t bytes) {
  return std::to_string(count) + " / " + std::to_string(bytes);
}

// The commands carrying bitmaps, by what became of the bitmap.
std::string FormatBitmapSplit(const Stats& s) {
  std::ostringstream out;
  char buf[160];
  bool header = false;
  for (unsigned code = 0; code < 256; ++code) {
    const BitmapSplit& b = s.bitmaps[code];
    if (!b.any()) continue;
    if (!header) {
      std::snprintf(buf, sizeof buf, "  %-34s %16s %16s %16s\n", "bitmaps (count / bytes)",
                    "first time", "cached re-blit", "uncached");
      out << buf;
      header = true;
    }
    char name[64];
    std::snprintf(name, sizeof name, "%s (0x%02X)",
                  vx::client::CommandName(static_cast<BYTE>(code)), code);
    std::snprintf(buf, sizeof buf, "  %-34s %16s %16s %16s\n", name,
                  CountBytes(b.firstCount, b.firstBytes).c_str(),
                  CountBytes(b.cachedCount, b.cachedBytes).c_str(),
                  CountBytes(b.uncachedCount, b.uncachedBytes).c_str());
    out << buf;
  }
  return out.str();
}

}  // namespace

std::string FormatStats(const Stats& s) {
  std::ostringstream out;
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "  calls %llu (DrvPaint %llu, DrvBitBlt %llu, DrvCopyBits %llu, DrvSetPalette %llu) in %.2f s\n",
                static_cast<unsigned long long>(s.calls()), static_cast<unsigned long long>(s.paintCalls),
                static_cast<unsigned long long>(s.bitBltCalls),
                static_cast<unsigned long long>(s.copyBitsCalls),
                static_cast<unsigned long long>(s.setPaletteCalls), s.seconds);
  out << buf;
  if (s.textOutCalls) out << "  DrvTextOut calls " << s.textOutCalls << "\n";
  if (s.strokePathCalls) out << "  DrvStrokePath calls " << s.strokePathCalls << "\n";
  if (!s.client.empty()) {
    std::snprintf(buf, sizeof buf, "  wire figures of client '%.60s' (%u connection%s)\n",
                  EscapeControls(s.client).c_str(), s.connections, s.connections == 1 ? "" : "s");
    out << buf;
  }
  if (s.frameSeconds > 0) {
    std::snprintf(buf, sizeof buf, "  writing the frames took %.2f s more\n", s.frameSeconds);
    out << buf;
  }
  if (s.pointerShapeCalls + s.pointerMoveCalls + s.saveCalls > 0) {
    std::snprintf(buf, sizeof buf,
                  "  pointer: DrvSetPointerShape %llu, DrvMovePointer %llu, positions to the window server %llu\n",
                  static_cast<unsigned long long>(s.pointerShapeCalls),
                  static_cast<unsigned long long>(s.pointerMoveCalls),
                  static_cast<unsigned long long>(s.mousePositions));
    out << buf;
    std::snprintf(buf, sizeof buf, "  DrvSaveScreenBits: save %llu, restore %llu, free %llu\n",
                  static_cast<unsigned long long>(s.saveCalls),
                  static_cast<unsigned long long>(s.restoreCalls),
                  static_cast<unsigned long long>(s.freeCalls));
    out << buf;
  }
  std::snprintf(buf, sizeof buf, "  %-34s %8s %10s\n", "command", "count", "bytes");
  out << buf;
  uint64_t count = 0;
  for (unsigned code = 0; code < 256; ++code) {
    if (s.commandCount[code] == 0 && s.commandBytes[code] == 0) continue;
    char name[64];
    std::snprintf(name, sizeof name, "%s (0x%02X)", vx::client::CommandName(static_cast<BYTE>(code)), code);
    std::snprintf(buf, sizeof buf, "  %-34s %8llu %10llu\n", name,
                  static_cast<unsigned long long>(s.commandCount[code]),
                  static_cast<unsigned long long>(s.commandBytes[code]));
    out << buf;
    count += s.commandCount[code];
  }
  std::snprintf(buf, sizeof buf, "  %-34s %8llu %10llu\n", "total", static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(s.clientBytes));
  out << buf;
  out << FormatBitmapSplit(s);
  std::snprintf(buf, sizeof buf, "  operations: requested %llu, sent %llu, tossed %llu\n",
                static_cast<unsigned long long>(s.opsRequested), static_cast<unsigned long long>(s.opsSent),
                static_cast<unsigned long long>(s.opsTossed));
  out << buf;
  if (s.dimHits + s.dimStored + s.dimMisses + s.clientMessages > 0) {
    std::snprintf(buf, sizeof buf,
                  "  persistent store: %llu drawn from it, %llu stored, %llu unreadable; %llu client messages\n",
                  static_cast<unsigned long long>(s.dimHits), static_cast<unsigned long long>(s.dimStored),
                  static_cast<unsigned long long>(s.dimMisses),
                  static_cast<unsigned long long>(s.clientMessages));
    out << buf;
  }
  std::snprintf(buf, sizeof buf, "  %-34s %8s %10s\n", "cache", "lookups", "hits");
  out << buf;
  for (size_t t = 0; t < 5; ++t) {
    std::snprintf(buf, sizeof buf, "  %-34s %8llu %10llu\n", kCacheTypeNames[t],
                  static_cast<unsigned long long>(s.cache[t].lookups),
                  static_cast<unsigned long long>(s.cache[t].hits));
    out << buf;
  }
  std::snprintf(buf, sizeof buf, "  %-34s %8llu %10llu\n", "bitmap look-aside table",
                static_cast<unsigned long long>(s.lookAside.lookups),
                static_cast<unsigned long long>(s.lookAside.hits));
  out << buf;
  std::snprintf(buf, sizeof buf,
                "  pixels changed %llu: %llu bytes raw at %lu bpp, %llu bytes on the wire, ratio %.2f : 1\n",
                static_cast<unsigned long long>(s.changedPixels), static_cast<unsigned long long>(s.rawBytes),
                static_cast<unsigned long>(s.screenBpp), static_cast<unsigned long long>(s.clientBytes),
                s.ratio());
  out << buf;
  if (s.compressLevel != 0) {
    std::snprintf(buf, sizeof buf, "  compressed (zstd level %d): %llu bytes, %.3f of the stream\n",
                  s.compressLevel, static_cast<unsigned long long>(s.compressedBytes),
                  s.clientBytes ? static_cast<double>(s.compressedBytes) / static_cast<double>(s.clientBytes)
                                : 0.0);
    out << buf;
  }
  if (s.linked) {
    std::snprintf(buf, sizeof buf, "  link %llu bit/s, latency %u ms: time to screen %.1f ms, %llu operations tossed\n",
                  static_cast<unsigned long long>(s.linkBitsPerSecond), s.linkLatencyMs, s.timeToScreenMs,
                  static_cast<unsigned long long>(s.opsTossed));
    out << buf;
  }
  return out.str();
}

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

}  // namespace

SessionsResult RunSessions(const Scene& scene, unsigned n, double idleSeconds) {
  SessionsResult out;
  out.sessions = n;
  std::vector<RunResult> results(n);
  // Every session waits, connected and idle, until the idle window has been
  // measured; the figures above it are for the whole run.
  std::latch done(n);
  std::latch release(1);
  const double cpuBefore = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (unsigned i = 0; i < n; ++i)
      threads.emplace_back([&scene, &results, &done, &release, i] {
        RunOptions o;
        o.locate = false;
        o.compressLevel = 0;
        o.countChangedPixels = false;
        // As a host runs its sessions: no trace is kept, so none is formatted.
        o.beforeInstance = [](vx::Platform& p) { p.EnableCapture(false); };
        bool counted = false;
        o.whenDone = [&done, &release, &counted] {
          counted = true;
          done.count_down();
          release.wait();
        };
        results[i] = RunScene(scene, o);
        if (!counted) done.count_down();  // it ended before the check
      });
    done.wait();
    const double idleStart = CpuSeconds();
    const auto idleClock = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    out.idleCpuSeconds = CpuSeconds() - idleStart;
    out.idleSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - idleClock).count();
    release.count_down();
    for (std::thread& t : threads) t.join();
  }
  out.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() -
                    out.idleSeconds;
  out.cpuSeconds = CpuSeconds() - cpuBefore - out.idleCpuSeconds;
  out.allMatch = true;
  double heap = 0;
  for (const RunResult& r : results) {
    out.allMatch = out.allMatch && r.match;
    out.calls += r.stats.calls();
    heap += static_cast<double>(r.stats.heapPeakBytes);
  }
  out.heapPeakPerSession = n ? heap / n : 0;
  out.callsPerCpuSecond = out.cpuSeconds > 0 ? static_cast<double>(out.calls) / out.cpuSeconds : 0;
  return out;
}

std::string FormatSessions(const SessionsResult& r) {
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "%u sessions %s: driver heap %.0f KB per session (peak), %llu drawing calls in %.2f s "
                "(%.2f s of processor time), %.0f calls per second per core\n",
                r.sessions, r.allMatch ? "matched" : "did NOT all match", r.heapPeakPerSession / 1024.0,
                static_cast<unsigned long long>(r.calls), r.wallSeconds, r.cpuSeconds, r.callsPerCpuSecond);
  std::string text = buf;
  if (r.idleSeconds > 0) {
    std::snprintf(buf, sizeof buf, "idle, all %u connected: %.1f ms of processor time in %.0f ms\n",
                  r.sessions, r.idleCpuSeconds * 1000.0, r.idleSeconds * 1000.0);
    text += buf;
  }
  return text;
}

bool ParseLink(const std::string& text, std::pair<uint64_t, uint32_t>* link) {
  const size_t comma = text.find(',');
  const std::string bits = text.substr(0, comma);
  const std::string latency = comma == std::string::npos ? "0" : text.substr(comma + 1);
  auto number = [](const std::string& t, uint64_t max, uint64_t* v) {
    if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string::npos) return false;
    *v = std::stoull(t);
    return *v <= max;
  };
  uint64_t b = 0, l = 0;
  if (!number(bits, UINT64_C(1000000000000), &b) || b == 0 || !number(latency, 3600000, &l)) return false;
  *link = {b, static_cast<uint32_t>(l)};
  return true;
}

std::string StatsJson(const Stats& s) {
  std::ostringstream out;
  out << "{\"calls\": {\"DrvPaint\": " << s.paintCalls << ", \"DrvBitBlt\": " << s.bitBltCalls
      << ", \"DrvCopyBits\": " << s.copyBitsCalls << ", \"DrvSetPalette\": " << s.setPaletteCalls
      << ", \"DrvTextOut\": " << s.textOutCalls << ", \"DrvStrokePath\": " << s.strokePathCalls
      << "}, \"pointer\": {\"DrvSetPointerShape\": " << s.pointerShapeCalls
      << ", \"DrvMovePointer\": " << s.pointerMoveCalls << ", \"mousePositions\": " << s.mousePositions
      << "}, \"saveScreen\": {\"save\": " << s.saveCalls << ", \"restore\": " << s.restoreCalls
      << ", \"free\": " << s.freeCalls << "}, \"seconds\": " << s.seconds << ", \"frameSeconds\": " << s.frameSeconds
      << ", \"client\": " << JsonString(s.client) << ", \"connections\": " << s.connections << ", \"commands\": [";
  bool first = true;
  for (unsigned code = 0; code < 256; ++code) {
    if (s.commandCount[code] == 0 && s.commandBytes[code] == 0) continue;
    out << (first ? "" : ", ") << "{\"code\": " << code << ", \"name\": \""
        << vx::client::CommandName(static_cast<BYTE>(code)) << "\", \"count\": " << s.commandCount[code]
        << ", \"bytes\": " << s.commandBytes[code];
    const BitmapSplit& b = s.bitmaps[code];
    if (b.any()) {
      out << ", \"bitmaps\": {\"firstTime\": {\"count\": " << b.firstCount << ", \"bytes\": "
          << b.firstBytes << "}, \"cached\": {\"count\": " << b.cachedCount << ", \"bytes\": "
          << b.cachedBytes << "}, \"uncached\": {\"count\": " << b.uncachedCount
          << ", \"bytes\": " << b.uncachedBytes << "}}";
    }
    out << "}";
    first = false;
  }
  out << "], \"wireBytes\": " << s.clientBytes << ", \"bytesWritten\": " << s.bytesWritten
      << ", \"operations\": {\"requested\": " << s.opsRequested << ", \"sent\": " << s.opsSent
      << ", \"tossed\": " << s.opsTossed << "}, \"cache\": [";
  for (size_t t = 0; t < 5; ++t)
    out << (t ? ", " : "") << "{\"type\": " << t + 1 << ", \"name\": \"" << kCacheTypeNames[t]
        << "\", \"lookups\": " << s.cache[t].lookups << ", \"hits\": " << s.cache[t].hits << "}";
  out << "], \"lookAside\": {\"lookups\": " << s.lookAside.lookups << ", \"hits\": "
      << s.lookAside.hits << "}";
  out << ", \"changedPixels\": " << s.changedPixels << ", \"rawBytes\": " << s.rawBytes
      << ", \"screenBpp\": " << s.screenBpp << ", \"ratio\": " << s.ratio()
      << ", \"persistentStore\": {\"drawn\": " << s.dimHits << ", \"stored\": " << s.dimStored
      << ", \"unreadable\": " << s.dimMisses << ", \"clientMessages\": " << s.clientMessages << "}";
  if (s.compressLevel != 0)
    out << ", \"compressed\": {\"level\": " << s.compressLevel << ", \"bytes\": " << s.compressedBytes << "}";
  if (s.linked)
    out << ", \"link\": {\"bitsPerSecond\": " << s.linkBitsPerSecond << ", \"latencyMs\": " << s.linkLatencyMs
        << ", \"timeToScreenMs\": " << s.timeToScreenMs << "}";
  out << "}";
  return out.str();
}

}  // namespace vx::tool
