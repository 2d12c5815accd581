#include <vxtool/runner.h>

#include <vxclient/png.h>
#include <vxreplay/replay.h>

#include <vxcache/cache.h>
#include <vxdrv/device.h>
#include <vxdrv/gate.h>
#include <vxgen/vxgen.h>

#include <chrono>
#include <thread>

#include <sys/resource.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

namespace vx::tool {

double Stats::ratio() const {
  return clientBytes ? static_cast<double>(rawBytes) / static_cast<double>(clientBytes) : 0.0;
}

namespace {

using vx::client::Replay;

// Adds the growth of a counter that the driver may reset (at every start of
// the generator or of the cache model) to a running total.
struct Counter {
  uint64_t last = 0;
  void Sample(uint64_t now, uint64_t* total) {
    *total += now >= last ? now - last : now;
    last = now;
  }
};

// A copy of the shadow screen's pixels, for counting what a call changed.
struct Snapshot {
  std::vector<BYTE> bits;
  LONG width = 0, height = 0;
  size_t rowBytes = 0;

  static const BYTE* Row(const SURFOBJ* pso, LONG y) {
    return static_cast<const BYTE*>(pso->pvScan0) + static_cast<ptrdiff_t>(y) * pso->lDelta;
  }
  void Take(const SURFOBJ* pso) {
    width = pso->sizlBitmap.cx;
    height = pso->sizlBitmap.cy;
    rowBytes = static_cast<size_t>(pso->lDelta < 0 ? -pso->lDelta : pso->lDelta);
    bits.resize(rowBytes * static_cast<size_t>(height));
    for (LONG y = 0; y < height; ++y)
      std::memcpy(&bits[rowBytes * static_cast<size_t>(y)], Row(pso, y), rowBytes);
  }
  // Pixels of pso that differ from the snapshot (all of them if the size changed).
  uint64_t Changed(const SURFOBJ* pso) const {
    if (pso->sizlBitmap.cx != width || pso->sizlBitmap.cy != height)
      return static_cast<uint64_t>(pso->sizlBitmap.cx) * static_cast<uint64_t>(pso->sizlBitmap.cy);
    const ULONG bpp = vx::client::SurfaceBpp(pso);
    uint64_t n = 0;
    for (LONG y = 0; y < height; ++y) {
      const BYTE* now = Row(pso, y);
      const BYTE* was = &bits[rowBytes * static_cast<size_t>(y)];
      if (std::memcmp(now, was, rowBytes) == 0) continue;
      for (LONG x = 0; x < width; ++x) {
        const size_t bit = static_cast<size_t>(x) * bpp;
        const unsigned shift = static_cast<unsigned>(8 - bpp - bit % 8);
        const unsigned mask = (1u << bpp) - 1;
        if (((now[bit / 8] >> shift) & mask) != ((was[bit / 8] >> shift) & mask)) ++n;
      }
    }
    return n;
  }
};

class SceneRun {
 public:
  SceneRun(const Scene& scene, const RunOptions& options, bool checkEach)
      : scene_(scene), options_(options), checkEach_(checkEach), replay_(ReplayOptionsFor()) {}

  RunResult Run() {
    RunResult result;
    const auto start = std::chrono::steady_clock::now();
    if (!replay_.ok()) return Failure(result, scene_.file + ": the driver instance could not be created");
    if (options_.noToss) replay_.platform().SetDword(kVexl16Key, "QVAVexlaneFlags", 0xFFFFFFFEu);
    size_t done = 0;
    for (const Statement& st : scene_.statements) {
      std::string error;
      if (!Execute(st, &error)) {
        Finish(&result, start);
        return Failure(result, Where(st) + ": " + error);
      }
      if (checkEach_ && IsDrawing(st.op) && firstClient_ >= 0) {
        std::string report;
        if (!replay_.Compare(&report)) {
          Finish(&result, start);
          return Failure(result, "mismatch at " + Where(st) + " (" + st.text + ")\n" +
                                     report + CommandsOfCall());
        }
        MarkCommands();
      }
      if (options_.progress) options_.progress(++done, scene_.statements.size());
    }
    std::string report;
    result.match = firstClient_ < 0 || replay_.Compare(&report);
    if (!result.match) result.report = "mismatch at the end of " + scene_.file + "\n" + report;
    Finish(&result, start);
    if (result.match) result.report = "match";
    std::string error;
    if (!WriteOutputs(result, &error)) {
      result.match = false;
      result.report = error;
    }
    return result;
  }

 private:
  struct ImageObj {
    eng::Bitmap bitmap;
    eng::Palette palette;  // the bitmap's own colour table, or empty
  };

  vx::client::ReplayOptions ReplayOptionsFor() const {
    vx::client::ReplayOptions o;
    o.name = std::filesystem::path(scene_.file).stem().string();
    o.outputDir = options_.outputDir;
    o.recordStreams = true;
    if (options_.link) o.link = vx::client::LinkModel{options_.link->first, options_.link->second};
    o.compressLevel = options_.compressLevel;
    return o;
  }

  static bool IsDrawing(const Op& op) {
    return std::holds_alternative<PaintStmt>(op) || std::holds_alternative<BitBltStmt>(op) ||
           std::holds_alternative<CopyBitsStmt>(op) || std::holds_alternative<SetPaletteStmt>(op);
  }
  std::string Where(const Statement& st) const { return scene_.file + ":" + std::to_string(st.line); }

  RunResult& Failure(RunResult& r, std::string report) {
    r.match = false;
    r.report = std::move(report);
    return r;
  }

  // ---- statements ----------------------------------------------------------
  bool Execute(const Statement& st, std::string* error) {
    current_ = IsDrawing(st.op) ? &st : nullptr;
    return std::visit([&](const auto& s) { return Do(s, error); }, st.op);
  }

  bool Do(const SettingStmt& s, std::string*) {
    DWORD v = s.value;
    if (options_.noToss && s.key == kVexl16Key && s.name == "QVAVexlaneFlags") v &= ~1u;
    replay_.platform().SetDword(s.key, s.name, v);
    return true;
  }

  bool Do(const ConnectStmt& s, std::string* error) {
    replay_.Drain();
    SampleCounters();
    const int client = replay_.Connect(s.prefs);
    if (s.expectRefused) {
      if (client >= 0) {
        *error = "the driver accepted client '" + s.client + "', expected it to refuse";
        return false;
      }
      return true;
    }
    if (client < 0) {
      *error = "the driver refused client '" + s.client + "'";
      return false;
    }
    clients_[s.client] = client;
    if (firstClient_ < 0) firstClient_ = client;
    if (!replay_.device().enabled()) {
      if (!replay_.Enable()) {
        *error = "the engine could not enable the device";
        return false;
      }
      const SURFOBJ* pso = replay_.surface();
      deviceFormat_ = pso->iBitmapFormat;
      deviceColors_ = eng::PaletteColors(replay_.device().devInfo().hpalDefault);
      if (deviceColors_.empty()) deviceColors_.assign(eng::kStandard16.begin(), eng::kStandard16.end());
      devicePalette_ = eng::Palette::Indexed(deviceColors_);
    }
    SampleCounters();
    AfterScreenChange();
    MarkCommands();
    return true;
  }

  bool Do(const DisconnectStmt& s, std::string* error) {
    replay_.Drain();
    SampleCounters();
    if (!replay_.Disconnect(clients_.at(s.client))) {
      *error = "client '" + s.client + "' could not be disconnected";
      return false;
    }
    SampleCounters();
    AfterScreenChange();
    return true;
  }

  bool Do(const ImageStmt& s, std::string* error) {
    ImageObj obj;
    if (s.palette) obj.palette = eng::Palette::Indexed(*s.palette);
    obj.bitmap = ConvertPicture(s.picture, s.format, obj.palette.handle());
    if (!obj.bitmap) {
      *error = "the engine could not convert image '" + s.name + "'";
      return false;
    }
    images_[s.name] = std::move(obj);
    return true;
  }

  bool Do(const BrushStmt& s, std::string*) {
    brushDecls_[s.name] = &s;
    return true;
  }
  bool Do(const ClipStmt&, std::string*) { return true; }
  bool Do(const PaletteStmt& s, std::string*) {
    std::vector<ULONG> colors = s.colors;
    if (s.device) {
      for (size_t i = 0; i < colors.size() && i < deviceColors_.size(); ++i) colors[i] = deviceColors_[i];
      for (const auto& [i, c] : s.overrides) colors[i] = c;
    }
    palettes_[s.name] = std::move(colors);
    return true;
  }
  // The user pauses: with a link the generator goes on sending meanwhile.
  bool Do(const WaitStmt& s, std::string*) {
    sceneMs_ += s.ms;
    replay_.Wait(s.ms);
    return true;
  }
  bool Do(const CheckStmt&, std::string* error) {
    std::string report;
    if (firstClient_ >= 0 && !replay_.Compare(&report)) {
      *error = "check: mismatch\n" + report + CommandsOfCall();
      return false;
    }
    return true;
  }

  bool Do(const SetPaletteStmt& s, std::string* error) {
    const std::vector<ULONG>& colors = palettes_.at(s.palette);
    if (deviceColors_.size() < s.start + s.count) deviceColors_.resize(s.start + s.count);
    for (ULONG i = 0; i < s.count; ++i) deviceColors_[s.start + i] = colors[s.start + i];
    devicePalette_.set(s.start, std::span<const ULONG>(&colors[s.start], s.count));
    Before();
    const BOOL ok = replay_.device().SetPalette(devicePalette_, 0, s.start, s.count);
    ++stats_.setPaletteCalls;
    return After(ok, "DrvSetPalette", error);
  }

  bool Do(const PaintStmt& s, std::string* error) {
    eng::Clip clip = MakeClip(*s.clip);
    BRUSHOBJ* pbo = Brush(s.brush);
    POINTL org = s.org;
    Before();
    const BOOL ok = replay_.device().Paint(replay_.surface(), clip.get(), pbo, &org, s.mix);
    ++stats_.paintCalls;
    return After(ok, "DrvPaint", error);
  }

  bool Do(const BitBltStmt& s, std::string* error) {
    eng::Clip clip = s.clip ? MakeClip(*s.clip) : eng::Clip();
    eng::Xlate xlate;
    SURFOBJ* psoSrc = nullptr;
    POINTL srcAt{0, 0};
    if (s.source) {
      psoSrc = Source(*s.source, &xlate);
      srcAt = s.source->at;
    }
    SURFOBJ* psoMask = s.mask ? images_.at(*s.mask).bitmap.so() : nullptr;
    POINTL maskAt = s.maskAt;
    BRUSHOBJ* pbo = s.brush ? Brush(*s.brush) : nullptr;
    POINTL org = s.org;
    RECTL dst = s.dst;
    Before();
    const BOOL ok = replay_.device().BitBlt(replay_.surface(), psoSrc, psoMask,
                                            clip ? clip.get() : nullptr,
                                            xlate ? xlate.get() : nullptr, &dst,
                                            s.source ? &srcAt : nullptr,
                                            psoMask ? &maskAt : nullptr, pbo,
                                            pbo ? &org : nullptr, s.rop4);
    ++stats_.bitBltCalls;
    return After(ok, "DrvBitBlt", error);
  }

  bool Do(const CopyBitsStmt& s, std::string* error) {
    eng::Clip clip = s.clip ? MakeClip(*s.clip) : eng::Clip();
    eng::Xlate xlate;
    SURFOBJ* psoSrc = Source(s.source, &xlate);
    POINTL srcAt = s.source.at;
    RECTL dst = s.dst;
    Before();
    const BOOL ok = replay_.device().CopyBits(replay_.surface(), psoSrc, clip ? clip.get() : nullptr,
                                              xlate ? xlate.get() : nullptr, &dst, &srcAt);
    ++stats_.copyBitsCalls;
    return After(ok, "DrvCopyBits", error);
  }

  // ---- engine objects ------------------------------------------------------
  static eng::Clip MakeClip(const std::vector<RECTL>& rects) {
    return rects.size() == 1 ? eng::Clip::Rect(rects[0]) : eng::Clip::Region(rects);
  }

  ULONG DeviceColor(const ColorSpec& c) const {
    return c.rgb ? NearestIndex(deviceColors_, c.value) : c.value;
  }

  SURFOBJ* Source(const SourceSpec& src, eng::Xlate* xlate) {
    if (src.screen) {
      *xlate = eng::Xlate::Identity();
      return replay_.surface();
    }
    const ImageObj& img = images_.at(src.image);
    *xlate = eng::Xlate::Between(img.bitmap.format(), img.palette.handle(), deviceFormat_,
                                 devicePalette_.handle());
    return img.bitmap.so();
  }

  // The brush's engine object, made on first use (colours matched to the
  // device palette of that moment) and kept, so that the driver's
  // realization is reused as the engine would reuse it.
  BRUSHOBJ* Brush(const std::string& name) {
    auto it = brushes_.find(name);
    if (it != brushes_.end()) return it->second.get();
    const BrushStmt& s = *brushDecls_.at(name);
    eng::Brush b;
    switch (s.kind) {
      case BrushStmt::kSolid: b = eng::Brush::Solid(DeviceColor(s.color)); break;
      case BrushStmt::kDither: b = eng::Brush::Dither(s.color.value); break;
      case BrushStmt::kHatch:
        b = eng::Brush::Hatch(s.hatch, DeviceColor(s.color), DeviceColor(s.background));
        break;
      case BrushStmt::kPattern: {
        const ImageObj& img = images_.at(s.pattern);
        eng::Xlate x = img.bitmap.format() == BMF_1BPP && !img.palette
                           ? eng::Xlate::Mono(DeviceColor(s.color), DeviceColor(s.background))
                           : eng::Xlate::Between(img.bitmap.format(), img.palette.handle(),
                                                 deviceFormat_, devicePalette_.handle());
        b = eng::Brush::Pattern(img.bitmap, std::move(x));
        break;
      }
    }
    return brushes_.emplace(name, std::move(b)).first->second.get();
  }

  // ---- per-call bookkeeping ------------------------------------------------
  const SURFOBJ* Shadow() const {
    VXINSTANCE* pvx = replay_.instance();
    return pvx && pvx->vpdsurf ? pvx->vpdsurf->psoPVB : nullptr;
  }

  void Before() {
    VXGate gate(replay_.instance());
    if (const SURFOBJ* pvb = gate ? Shadow() : nullptr) snapshot_.Take(pvb);
    else snapshot_ = {};
  }

  bool After(BOOL ok, const char* entry, std::string* error) {
    {
      VXGate gate(replay_.instance());
      if (const SURFOBJ* pvb = gate ? Shadow() : nullptr) {
        if (!snapshot_.bits.empty()) {
          const uint64_t n = snapshot_.Changed(pvb);
          stats_.changedPixels += n;
          stats_.screenBpp = vx::client::SurfaceBpp(pvb);
        }
      }
    }
    AfterScreenChange();
    if (!ok) {
      *error = std::string(entry) + " returned FALSE";
      return false;
    }
    return true;
  }

  // Writes the shadow screen as the next frame.
  void AfterScreenChange() {
    if (options_.framesDir.empty() && !options_.onFrame) return;
    VXGate gate(replay_.instance());
    const SURFOBJ* pvb = gate ? Shadow() : nullptr;
    if (pvb == nullptr) return;
    if (options_.onFrame) options_.onFrame(vx::client::SurfaceImage(pvb, DevicePaletteRgb()), current_, sceneMs_);
    if (options_.framesDir.empty()) return;
    std::filesystem::create_directories(options_.framesDir);
    char name[32];
    std::snprintf(name, sizeof name, "frame-%05u.png", ++frames_);
    vx::client::WritePng((std::filesystem::path(options_.framesDir) / name).string(),
                         vx::client::SurfaceImage(pvb, DevicePaletteRgb()));
  }

  std::array<vx::client::Rgb, 256> DevicePaletteRgb() const {
    std::array<vx::client::Rgb, 256> p{};
    for (size_t i = 0; i < deviceColors_.size() && i < 256; ++i)
      p[i] = {static_cast<BYTE>(deviceColors_[i]), static_cast<BYTE>(deviceColors_[i] >> 8),
              static_cast<BYTE>(deviceColors_[i] >> 16)};
    return p;
  }

  // Counters that the generator thread changes: read only after a drain.
  void SampleCounters() {
    VXINSTANCE* pvx = replay_.instance();
    if (pvx == nullptr) return;
    if (pvx->pGen) {
      ops_[0].Sample(static_cast<uint64_t>(pvx->pGen->Stats.OpsRequested.load()), &stats_.opsRequested);
      ops_[1].Sample(static_cast<uint64_t>(pvx->pGen->Stats.OpsSent.load()), &stats_.opsSent);
      ops_[2].Sample(static_cast<uint64_t>(pvx->pGen->Stats.OpsTossed.load()), &stats_.opsTossed);
    }
    for (size_t t = 0; t < 5; ++t) {
      const CACHE_STATS* c = nullptr;
      if (t < 4 && pvx->pVexlaneCache) c = &pvx->pVexlaneCache->Stats[t];
      if (t == 4 && pvx->pCache) c = &pvx->pCache->Stats5;
      if (c == nullptr) continue;
      cacheLookups_[t].Sample(c->lookups, &stats_.cache[t].lookups);
      cacheHits_[t].Sample(c->hits, &stats_.cache[t].hits);
    }
  }

  // The wire commands the first client decoded since the last mark.
  std::string CommandsOfCall() {
    if (firstClient_ < 0) return {};
    const auto& counts = replay_.decoder(firstClient_).commandCounts();
    std::ostringstream out;
    out << "  wire commands of the call:";
    bool any = false;
    for (unsigned code = 0; code < 256; ++code) {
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
    if (dec.failed()) out << "\n  decoder: " << dec.error()->message();
    out << "\n";
    return out.str();
  }
  void MarkCommands() {
    if (firstClient_ < 0) return;
    replay_.MarkCounts();
    markCounts_ = replay_.decoder(firstClient_).commandCounts();
  }

  void Finish(RunResult* r, std::chrono::steady_clock::time_point start) {
    replay_.Drain();
    SampleCounters();
    if (firstClient_ >= 0) {
      const auto& dec = replay_.decoder(firstClient_);
      stats_.commandCount = dec.commandCounts();
      for (unsigned code = 0; code < 256; ++code) {
        stats_.commandBytes[code] = replay_.Bytes(firstClient_, static_cast<BYTE>(code));
        stats_.clientBytes += stats_.commandBytes[code];
      }
      r->stream = replay_.Stream(firstClient_);
      stats_.compressedBytes = replay_.CompressedBytes(firstClient_);
    }
    stats_.compressLevel = options_.compressLevel;
    if (options_.link) {
      stats_.linked = true;
      stats_.linkBitsPerSecond = options_.link->first;
      stats_.linkLatencyMs = options_.link->second;
      stats_.timeToScreenMs = static_cast<double>(replay_.LastArrival()) / 1e6;
    }
    stats_.bytesWritten = replay_.bytesWritten();
    stats_.heapPeakBytes = replay_.platform().PeakHeapBytes();
    stats_.rawBytes = (stats_.changedPixels * stats_.screenBpp + 7) / 8;
    stats_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r->stats = stats_;
  }

  bool WriteOutputs(const RunResult& r, std::string* error) {
    if (!options_.streamPath.empty()) {
      std::ofstream out(options_.streamPath, std::ios::binary);
      out.write(reinterpret_cast<const char*>(r.stream.data()), static_cast<std::streamsize>(r.stream.size()));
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
      const auto& state = replay_.decoder(firstClient_).state();
      if (state.screen.surface() == nullptr) {
        *error = scene_.file + ": the client has no screen";
        return false;
      }
      if (!vx::client::WritePng(options_.pngPath,
                                vx::client::SurfaceImage(state.screen.surface(), state.palette), error))
        return false;
    }
    return true;
  }

  const Scene& scene_;
  const RunOptions& options_;
  bool checkEach_;
  Replay replay_;
  std::map<std::string, int> clients_;
  int firstClient_ = -1;
  ULONG deviceFormat_ = BMF_8BPP;
  std::vector<ULONG> deviceColors_;
  eng::Palette devicePalette_;
  std::map<std::string, ImageObj> images_;
  std::map<std::string, const BrushStmt*> brushDecls_;
  std::map<std::string, eng::Brush> brushes_;
  std::map<std::string, std::vector<ULONG>> palettes_;
  Snapshot snapshot_;
  unsigned frames_ = 0;
  const Statement* current_ = nullptr;  // the drawing call being run
  uint64_t sceneMs_ = 0;                // the waits so far
  Stats stats_;
  Counter ops_[3];
  Counter cacheLookups_[5], cacheHits_[5];
  std::array<uint64_t, 256> markCounts_{};
};

}  // namespace

RunResult RunScene(const Scene& scene, const RunOptions& options) {
  RunResult result = SceneRun(scene, options, false).Run();
  if (result.match || !options.locate) return result;
  // Find the first call after which a client differs: a second run that
  // drains and compares after every call (the queue then tosses less, so the
  // run's own statistics and outputs are kept from the first run).
  RunOptions quiet;
  quiet.outputDir = options.outputDir;
  RunResult located = SceneRun(scene, quiet, true).Run();
  if (!located.match) result.report = located.report;
  return result;
}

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
  std::snprintf(buf, sizeof buf, "  operations: requested %llu, sent %llu, tossed %llu\n",
                static_cast<unsigned long long>(s.opsRequested), static_cast<unsigned long long>(s.opsSent),
                static_cast<unsigned long long>(s.opsTossed));
  out << buf;
  std::snprintf(buf, sizeof buf, "  %-34s %8s %10s\n", "cache", "lookups", "hits");
  out << buf;
  for (size_t t = 0; t < 5; ++t) {
    std::snprintf(buf, sizeof buf, "  %-34s %8llu %10llu\n", kCacheTypeNames[t],
                  static_cast<unsigned long long>(s.cache[t].lookups),
                  static_cast<unsigned long long>(s.cache[t].hits));
    out << buf;
  }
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

SessionsResult RunSessions(const Scene& scene, unsigned n) {
  SessionsResult out;
  out.sessions = n;
  std::vector<RunResult> results(n);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> threads;
    threads.reserve(n);
    for (unsigned i = 0; i < n; ++i)
      threads.emplace_back([&scene, &results, i] {
        RunOptions o;
        o.locate = false;
        o.compressLevel = 0;
        results[i] = RunScene(scene, o);
      });
    for (std::thread& t : threads) t.join();
  }
  out.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  out.cpuSeconds = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) -
                   seconds(before.ru_stime);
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
  return buf;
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
      << "}, \"seconds\": " << s.seconds << ", \"commands\": [";
  bool first = true;
  for (unsigned code = 0; code < 256; ++code) {
    if (s.commandCount[code] == 0 && s.commandBytes[code] == 0) continue;
    out << (first ? "" : ", ") << "{\"code\": " << code << ", \"name\": \""
        << vx::client::CommandName(static_cast<BYTE>(code)) << "\", \"count\": " << s.commandCount[code]
        << ", \"bytes\": " << s.commandBytes[code] << "}";
    first = false;
  }
  out << "], \"wireBytes\": " << s.clientBytes << ", \"bytesWritten\": " << s.bytesWritten
      << ", \"operations\": {\"requested\": " << s.opsRequested << ", \"sent\": " << s.opsSent
      << ", \"tossed\": " << s.opsTossed << "}, \"cache\": [";
  for (size_t t = 0; t < 5; ++t)
    out << (t ? ", " : "") << "{\"type\": " << t + 1 << ", \"name\": \"" << kCacheTypeNames[t]
        << "\", \"lookups\": " << s.cache[t].lookups << ", \"hits\": " << s.cache[t].hits << "}";
  out << "], \"changedPixels\": " << s.changedPixels << ", \"rawBytes\": " << s.rawBytes
      << ", \"screenBpp\": " << s.screenBpp << ", \"ratio\": " << s.ratio();
  if (s.compressLevel != 0)
    out << ", \"compressed\": {\"level\": " << s.compressLevel << ", \"bytes\": " << s.compressedBytes << "}";
  if (s.linked)
    out << ", \"link\": {\"bitsPerSecond\": " << s.linkBitsPerSecond << ", \"latencyMs\": " << s.linkLatencyMs
        << ", \"timeToScreenMs\": " << s.timeToScreenMs << "}";
  out << "}";
  return out.str();
}

}  // namespace vx::tool
