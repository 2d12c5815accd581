// The bookkeeping around each call (changed pixels, frames, failed calls),
// the session's statistics, and the run's outputs.
#include "scene_run.h"

#include <vxclient/png.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vx::tool {

namespace {

// Pixels of the shadow screen that differ from an earlier copy of it (all of
// them if the size changed).
uint64_t ChangedPixels(const ShadowCopy& was, const ShadowView& now) {
  // Checked first because the row comparison below relies on both copies having the same
  // dimensions.
  if (now.width() != was.width || now.height() != was.height)
    return static_cast<uint64_t>(now.width()) * static_cast<uint64_t>(now.height());
  const ULONG bpp = vx::client::SurfaceBpp(now.surface());
  uint64_t n = 0;
  for (LONG y = 0; y < was.height; ++y) {
    const BYTE* is = now.row(y);
    const BYTE* old = was.row(y);
    // Equal rows are skipped whole. The comparison includes any padding, but a difference there
    // alone adds nothing, as the loop below looks only at pixels within the width.
    if (std::memcmp(is, old, was.rowBytes) == 0) continue;
    for (LONG x = 0; x < was.width; ++x) {
      // Pixels are packed from the high bits down. At 4 bits per pixel, x 3 starts at bit 12: byte
      // 1, shift 8 - 4 - 4 = 0, mask 15, the low half of the byte. This holds for depths up to 8
      // where no pixel crosses a byte.
      const size_t bit = static_cast<size_t>(x) * bpp;
      const unsigned shift = static_cast<unsigned>(8 - bpp - bit % 8);
      const unsigned mask = (1u << bpp) - 1;
      if (((is[bit / 8] >> shift) & mask) != ((old[bit / 8] >> shift) & mask)) ++n;
    }
  }
  return n;
}

}  // namespace

// ---- around each call -----------------------------------------------------------
void SceneRun::Before() {
  if (!options_.countChangedPixels) return;
  // The copy is what After measures against, so each After needs its own Before; without counting,
  // snapshot_ is not filled and After skips the comparison.
  snapshot_ = Shadow().Copy();
}

bool SceneRun::After(BOOL ok, const char* entry, std::string* error) {
  // Needs both a current screen and an earlier copy; with either missing, the pixel count and the
  // depth stay as they were.
  if (const vx::ShadowView shadow = Shadow(); shadow && !snapshot_.empty()) {
    stats_.changedPixels += ChangedPixels(snapshot_, shadow);
    stats_.screenBpp = vx::client::SurfaceBpp(shadow.surface());
  }
  // Comes before the result is judged, so a failed call yields a frame as well.
  AfterScreenChange();
  // A tolerated failure is only counted, and the scene goes on as if the call had succeeded.
  if (!ok && options_.tolerateFailedCalls) {
    ++stats_.failedCalls;
    return true;
  }
  if (!ok) {
    *error = std::string(entry) + " returned FALSE";
    return false;
  }
  return true;
}

// Writes the shadow screen as the next frame.
void SceneRun::AfterScreenChange() {
  // Building an image is costly, so nothing is done unless a folder or a callback wants it.
  if (options_.framesDir.empty() && !options_.onFrame) return;
  const vx::ShadowView shadow = Shadow();
  const SURFOBJ* pvb = shadow.surface();
  if (pvb == nullptr) return;
  if (options_.onFrame) options_.onFrame(vx::client::SurfaceImage(pvb, DevicePaletteRgb()), current_, sceneMs_);
  if (options_.framesDir.empty()) return;
  // The time spent on writing frame files is gathered so that Finish can take it off the run's
  // duration. The callback above lies outside this measurement.
  const auto start = std::chrono::steady_clock::now();
  std::filesystem::create_directories(options_.framesDir);
  char name[32];
  // Incremented before use, so the first file is frame-00001.png. The buffer also holds a
  // ten-digit number.
  std::snprintf(name, sizeof name, "frame-%05u.png", ++frames_);
  vx::client::WritePng((std::filesystem::path(options_.framesDir) / name).string(),
                       vx::client::SurfaceImage(pvb, DevicePaletteRgb()));
  stats_.frameSeconds +=
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::array<vx::client::Rgb, 256> SceneRun::DevicePaletteRgb() const {
  std::array<vx::client::Rgb, 256> p{};
  // Colours are stored low byte first: 0x00CC8040 gives 0x40, 0x80, 0xCC. Entries beyond the
  // device's list stay zero, and a list longer than 256 is cut.
  for (size_t i = 0; i < deviceColors_.size() && i < 256; ++i)
    p[i] = {static_cast<BYTE>(deviceColors_[i]), static_cast<BYTE>(deviceColors_[i] >> 8),
            static_cast<BYTE>(deviceColors_[i] >> 16)};
  return p;
}

// ---- statistics -----------------------------------------------------------------
// Counters that the generator thread changes: read only after a drain.
void SceneRun::SampleCounters() {
  // Without a working session there are no statistics to read, and the totals keep their last
  // values.
  if (!replay_.ok()) return;
  const vx::SessionStatistics s = replay_.session().Statistics();
  SampleOperations(s.ops);
  for (size_t t = 0; t < s.cache.size(); ++t) {
    // A cache type may have no statistics in this session; its slot is then left alone.
    if (!s.cache[t]) continue;
    // Each counter has its own sampler, which is given the session's present value and the run's
    // total to update.
    cacheLookups_[t].Sample(s.cache[t]->lookups, &stats_.cache[t].lookups);
    cacheHits_[t].Sample(s.cache[t]->hits, &stats_.cache[t].hits);
  }
  lookAsideLookups_.Sample(s.lookAside.lookups, &stats_.lookAside.lookups);
  lookAsideHits_.Sample(s.lookAside.hits, &stats_.lookAside.hits);
}

void SceneRun::SampleOperations(const vx::SessionOperations& o) {
  ops_[0].Sample(o.requested, &stats_.opsRequested);
  ops_[1].Sample(o.sent, &stats_.opsSent);
  ops_[2].Sample(o.tossed, &stats_.opsTossed);
}

// The wire commands the first client decoded since the last mark.
std::string SceneRun::CommandsOfCall() {
  if (firstClient_ < 0) return {};
  const auto& counts = replay_.decoder(firstClient_).commandCounts();
  std::ostringstream out;
  out << "  wire commands of the call:";
  bool any = false;
  for (unsigned code = 0; code < 256; ++code) {
    // Subtracting the marked count leaves the commands since MarkCommands: 12 now and 9 at the
    // mark are reported as x3.
    const uint64_t n = counts[code] - markCounts_[code];
    if (n == 0) continue;
    any = true;
    char buf[96];
    std::snprintf(buf, sizeof buf, " %s (0x%02X) x%llu, %llu bytes;", vx::client::CommandName(static_cast<BYTE>(code)),
                  code, static_cast<unsigned long long>(n),
                  static_cast<unsigned long long>(replay_.BytesSinceMark(firstClient_, static_cast<BYTE>(code))));
    out << buf;
  }
  if (!any) out << " none";
  const auto& dec = replay_.decoder(firstClient_);
  // A decoder that gave up can explain a mismatch, so its message goes into the same report.
  if (dec.failed()) out << "\n  decoder: " << dec.error()->message();
  out << "\n";
  return out.str();
}

void SceneRun::MarkCommands() {
  if (firstClient_ < 0) return;
  // Both marks are set together, because CommandsOfCall takes counts from markCounts_ and bytes
  // from the replay's own mark, and the two must cover the same span.
  replay_.MarkCounts();
  markCounts_ = replay_.decoder(firstClient_).commandCounts();
}

void SceneRun::Finish(RunResult* r, std::chrono::steady_clock::time_point start) {
  // The drain must precede the sampling, which reads counters that the generator thread changes.
  replay_.Drain();
  SampleCounters();
  stats_.client = followed_;
  stats_.connections = static_cast<unsigned>(followedConnections_.size());
  r->followed.assign(followedConnections_.begin(), followedConnections_.end());
  // Adds up all connections of the followed client, in the order they were made.
  for (const int client : followedConnections_) AddConnection(client, r);
  stats_.compressLevel = options_.compressLevel;
  if (options_.link) {
    stats_.linked = true;
    stats_.linkBitsPerSecond = options_.link->first;
    stats_.linkLatencyMs = options_.link->second;
    // Nanoseconds to milliseconds: 2,500,000 becomes 2.5.
    stats_.timeToScreenMs = static_cast<double>(replay_.LastArrival()) / 1e6;
  }
  // These three totals run over every client of the replay, not just the followed one.
  for (size_t i = 0; i < replay_.clientCount(); ++i) {
    const auto& st = replay_.decoder(static_cast<int>(i)).state();
    stats_.dimHits += st.dimHits;
    stats_.dimStored += st.dimStored;
    stats_.dimMisses += st.dimMisses;
  }
  stats_.clientMessages = replay_.clientMessages();
  stats_.bytesWritten = replay_.bytesWritten();
  stats_.heapPeakBytes = replay_.platform().PeakHeapBytes();
  stats_.mousePositions = replay_.mousePositions().size();
  // Bits rounded up to whole bytes: 1001 pixels at 4 bits are 4004 bits, or 501 bytes. The depth
  // is the one After saw last.
  stats_.rawBytes = (stats_.changedPixels * stats_.screenBpp + 7) / 8;
  const auto elapsed = std::chrono::steady_clock::now() - start;
  stats_.seconds = std::chrono::duration<double>(elapsed).count() - stats_.frameSeconds;
  // Copied last, when all the fields above have been filled.
  r->stats = stats_;
}

// One connection of the followed client: its commands, its stream (each
// connection starts with its INIT) and what became of its bitmaps.
void SceneRun::AddConnection(int client, RunResult* r) {
  const auto& counts = replay_.decoder(client).commandCounts();
  for (unsigned code = 0; code < 256; ++code) {
    // The totals are added to, not set, so this method must run once for each connection.
    stats_.commandCount[code] += counts[code];
    const uint64_t bytes = replay_.Bytes(client, static_cast<BYTE>(code));
    stats_.commandBytes[code] += bytes;
    stats_.clientBytes += bytes;
  }
  const std::vector<BYTE> stream = replay_.Stream(client);
  // Appending keeps the connections in order, one stream after the other.
  r->stream.insert(r->stream.end(), stream.begin(), stream.end());
  const auto& forms = replay_.decoder(client).bitmapForms();
  for (unsigned code = 0; code < 256; ++code) {
    using vx::client::BitmapForm;
    const auto at = [&](BitmapForm f) { return static_cast<size_t>(f); };
    BitmapSplit& b = stats_.bitmaps[code];
    // Three forms are kept apart: bitmaps stored in a cache, references to stored ones, and
    // bitmaps sent without caching.
    b.firstCount += forms[code].count[at(BitmapForm::kStored)];
    b.firstBytes += forms[code].bytes[at(BitmapForm::kStored)];
    b.cachedCount += forms[code].count[at(BitmapForm::kReference)];
    b.cachedBytes += forms[code].bytes[at(BitmapForm::kReference)];
    b.uncachedCount += forms[code].count[at(BitmapForm::kUncached)];
    b.uncachedBytes += forms[code].bytes[at(BitmapForm::kUncached)];
  }
  stats_.compressedBytes += replay_.CompressedBytes(client);
}

// ---- outputs --------------------------------------------------------------------
bool SceneRun::WriteOutputs(const RunResult& r, std::string* error) {
  if (!options_.streamPath.empty()) {
    std::ofstream out(options_.streamPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(r.stream.data()), static_cast<std::streamsize>(r.stream.size()));
    // One test covers both steps: a file that could not be opened is still in its failed state
    // after the write.
    if (!out) {
      *error = options_.streamPath + ": cannot be written";
      return false;
    }
  }
  if (!options_.pngPath.empty()) {
    if (firstClient_ < 0) {
      *error = scene_.file + ": no client, no screen to write";
      return false;
    }
    // The image is taken from what the client decoded, with the client's own palette, not from the
    // driver's surface.
    const auto& state = replay_.decoder(firstClient_).state();
    if (state.screen.surface() == nullptr) {
      *error = scene_.file + ": the client has no screen";
      return false;
    }
    vx::client::RgbImage image = vx::client::SurfaceImage(state.screen.surface(), state.palette);
    // Drawn into the image only, at the last visible position the pointer statements left in
    // pointerAt_.
    if (options_.pngPointer) vx::client::DrawPointer(image, state.pointer, state.palette, pointerAt_.x, pointerAt_.y);
    if (!vx::client::WritePng(options_.pngPath, image, error)) return false;
  }
  return true;
}

}  // namespace vx::tool
