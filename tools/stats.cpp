// The statistics of a run as text and as JSON.
#include <vxtool/runner.h>

#include <vxtool/common.h>

#include <vxclient/protocol.h>

#include <cstdio>
#include <sstream>

namespace vx::tool {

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

// The calls the scene made, by entry point, and whose wire figures follow.
void FormatCalls(const Stats& s, std::ostringstream& out) {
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
}

// The wire commands the followed client decoded, and what became of bitmaps.
void FormatCommands(const Stats& s, std::ostringstream& out) {
  char buf[160];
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
}

// The generator's operations, the persistent store and the caches.
void FormatCaches(const Stats& s, std::ostringstream& out) {
  char buf[160];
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
}

// The pixels changed against the wire bytes, compression and the link.
void FormatWire(const Stats& s, std::ostringstream& out) {
  char buf[160];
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
}

}  // namespace

std::string FormatStats(const Stats& s) {
  std::ostringstream out;
  FormatCalls(s, out);
  FormatCommands(s, out);
  FormatCaches(s, out);
  FormatWire(s, out);
  return out.str();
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
