#include <vxtool/runner.h>

#include <vxtool/common.h>

#include <vxclient/png.h>
#include <vxreplay/replay.h>

#include <vxdrv/session.h>

#include <engine/text.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <sys/resource.h>
#include <cstdio>
#include <cstdlib>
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

using vx::replay::Replay;

// The pointer thread of a scene: runs pointer calls in order, beside the
// drawing calls of the scene's own thread.
class PointerWorker {
 public:
  ~PointerWorker() { Stop(); }
  bool running() const { return thread_.joinable(); }
  void Start() {
    if (running()) return;
    stop_ = false;
    thread_ = std::thread([this] { Loop(); });
  }
  void Post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Waits until every posted call has run.
  void Flush() {
    if (!running()) return;
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }
  void Stop() {
    if (!running()) return;
    Flush();
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      fn();
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  bool stop_ = false;
};

// Adds the growth of a counter that the driver may reset (at every start of
// the generator or of the cache model) to a running total.
struct Counter {
  uint64_t last = 0;
  void Sample(uint64_t now, uint64_t* total) {
    *total += now >= last ? now - last : now;
    last = now;
  }
};

// Pixels of the shadow screen that differ from an earlier copy of it (all of
// them if the size changed).
uint64_t ChangedPixels(const ShadowCopy& was, const ShadowView& now) {
  if (now.width() != was.width || now.height() != was.height)
    return static_cast<uint64_t>(now.width()) * static_cast<uint64_t>(now.height());
  const ULONG bpp = vx::client::SurfaceBpp(now.surface());
  uint64_t n = 0;
  for (LONG y = 0; y < was.height; ++y) {
    const BYTE* is = now.row(y);
    const BYTE* old = was.row(y);
    if (std::memcmp(is, old, was.rowBytes) == 0) continue;
    for (LONG x = 0; x < was.width; ++x) {
      const size_t bit = static_cast<size_t>(x) * bpp;
      const unsigned shift = static_cast<unsigned>(8 - bpp - bit % 8);
      const unsigned mask = (1u << bpp) - 1;
      if (((is[bit / 8] >> shift) & mask) != ((old[bit / 8] >> shift) & mask)) ++n;
    }
  }
  return n;
}

class SceneRun {
 public:
  SceneRun(const Scene& scene, const RunOptions& options, bool checkEach)
      : scene_(scene), options_(options), checkEach_(checkEach),
        owned_(std::make_unique<Replay>(ReplayOptionsFor())), replay_(*owned_) {}
  // A live run on a host's instance: its clients connect from outside, so
  // the scene's connect and disconnect lines are skipped.
  SceneRun(const Scene& scene, const RunOptions& options, Replay& replay)
      : scene_(scene), options_(options), checkEach_(false), replay_(replay), live_(true) {}
  ~SceneRun() {
    std::error_code ec;
    if (!tempStores_.empty()) std::filesystem::remove_all(tempStores_, ec);
  }
  SceneRun(const SceneRun&) = delete;
  SceneRun& operator=(const SceneRun&) = delete;

  // Live runs: the settings the scene makes before its first connection,
  // applied before any client connects.
  void ApplyLeadingSettings() {
    if (options_.noToss) replay_.platform().SetDword(kVexl16Key, "QVAVexlaneFlags", 0xFFFFFFFEu);
    for (const Statement& st : scene_.statements) {
      if (std::holds_alternative<ConnectStmt>(st.op)) break;
      if (const auto* set = std::get_if<SettingStmt>(&st.op)) Do(*set, nullptr);
    }
  }
  // Live runs: one statement; the leading settings were applied already.
  bool Step(const Statement& st, std::string* error) {
    if (std::holds_alternative<SettingStmt>(st.op) && !leadingDone_) return true;
    return Execute(st, error);
  }
  void EndLeading() { leadingDone_ = true; }
  bool DeviceReady() const { return replay_.device().enabled() && deviceReady_; }
  // Only the generator's counters, which are atomic: the generator may be
  // running.
  Stats LiveStats() {
    if (replay_.ok()) SampleOperations(replay_.session().Operations());
    Stats s = stats_;
    s.bytesWritten = replay_.bytesWritten();
    return s;
  }

  RunResult Run() {
    RunResult result;
    const auto start = std::chrono::steady_clock::now();
    if (!replay_.ok()) return Failure(result, scene_.file + ": the driver instance could not be created");
    if (options_.noToss) replay_.platform().SetDword(kVexl16Key, "QVAVexlaneFlags", 0xFFFFFFFEu);
    if (!options_.tracePath.empty()) {
      if (!replay_.platform().TraceToFile(options_.tracePath))
        return Failure(result, options_.tracePath + ": cannot be written");
      replay_.platform().SetTraceFilter(0xFFFFFFFFu, 0xFFFFFFFFu);
    }
    size_t done = 0;
    for (const Statement& st : scene_.statements) {
      std::string error;
      if (!Execute(st, &error)) {
        Finish(&result, start);
        return Failure(result, Where(st) + ": " + error);
      }
      if (checkEach_ && IsDrawingCall(st.op) && firstClient_ >= 0) {
        pointerThread_.Flush();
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
    pointerThread_.Stop();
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
    eng::Xlate toDevice;   // kept while the palettes stay the same
    unsigned devicePaletteVersion = 0;
  };

  vx::replay::ReplayOptions ReplayOptionsFor() const {
    vx::replay::ReplayOptions o;
    o.name = std::filesystem::path(scene_.file).stem().string();
    o.outputDir = options_.outputDir;
    o.recordStreams = true;
    o.beforeInstance = options_.beforeInstance;
    o.afterInstance = options_.afterInstance;
    if (options_.link) o.link = vx::replay::LinkModel{options_.link->first, options_.link->second};
    o.compressLevel = options_.compressLevel;
    o.comparePalette = options_.comparePalette;
    return o;
  }

  std::string Where(const Statement& st) const { return scene_.file + ":" + std::to_string(st.line); }

  RunResult& Failure(RunResult& r, std::string report) {
    r.match = false;
    r.report = std::move(report);
    return r;
  }

  // ---- statements ----------------------------------------------------------
  bool Execute(const Statement& st, std::string* error) {
    // The pointer thread's calls are done before anything that drains or compares.
    if (!std::holds_alternative<PointerStmt>(st.op) && !IsDrawingCall(st.op) &&
        !std::holds_alternative<SaveScreenStmt>(st.op)) {
      pointerThread_.Flush();
    }
    current_ = IsDrawingCall(st.op) ? &st : nullptr;
    return std::visit([&](const auto& s) { return Do(s, error); }, st.op);
  }

  // ---- the pointer and saved screen areas ------------------------------------
  struct PointerObj {
    eng::Bitmap mask;
    eng::Bitmap colour;
    const PointerStmt* decl = nullptr;
  };
  bool Do(const PointerStmt& s, std::string* error) {
    switch (s.kind) {
      case PointerStmt::kDeclare: {
        PointerObj obj;
        obj.decl = &s;
        obj.mask = eng::Bitmap::Create(32, 64, BMF_1BPP);
        for (LONG y = 0; y < 64; ++y)
          for (LONG x = 0; x < 32; ++x)
            obj.mask.set(x, y, s.mask.pixels[static_cast<size_t>(y * 32 + x)] == 0xFFFFFF ? 1 : 0);
        pointers_[s.name] = std::move(obj);
        return true;
      }
      case PointerStmt::kSet: {
        PointerObj& p = pointers_.at(s.name);
        if (p.decl->colour && !p.colour) {
          p.colour = ConvertPicture(*p.decl->colour, deviceFormat_, devicePalette_.handle());
          if (!p.colour) {
            *error = "the engine could not convert pointer '" + s.name + "'";
            return false;
          }
        }
        const POINTL hot = p.decl->hot, at = s.at;
        const FLONG fl = s.animate ? SPS_ANIMATEUPDATE : 0;
        SURFOBJ* mask = p.mask.so();
        SURFOBJ* colour = p.colour ? p.colour.so() : nullptr;
        ++stats_.pointerShapeCalls;
        OnPointerThread([this, mask, colour, hot, at, fl] {
          // Animation frames come 100 ms apart, on the thread that sets them.
          if (fl & SPS_ANIMATEUPDATE) {
            if (auto* clock = dynamic_cast<vx::ManualClock*>(&replay_.platform().clock()))
              clock->Advance(100);
          }
          replay_.SetPointerShape(mask, colour, nullptr, hot.x, hot.y, at.x, at.y, fl);
          pointerAt_ = at;
        });
        return true;
      }
      case PointerStmt::kMove:
      case PointerStmt::kHide: {
        const LONG x = s.kind == PointerStmt::kHide ? -1 : s.at.x;
        const LONG y = s.kind == PointerStmt::kHide ? 0 : s.at.y;
        ++stats_.pointerMoveCalls;
        OnPointerThread([this, x, y] {
          replay_.MovePointer(x, y);
          if (x != -1) pointerAt_ = POINTL{x, y};
        });
        return true;
      }
      case PointerStmt::kThread:
        // In virtual time every thread must be one the simulation knows: the
        // pointer calls then run in order on the scene's thread.
        if (s.on && !options_.link) {
          pointerThread_.Start();
        } else {
          pointerThread_.Stop();
        }
        return true;
    }
    return true;
  }
  void OnPointerThread(std::function<void()> fn) {
    if (pointerThread_.running()) {
      pointerThread_.Post(std::move(fn));
    } else {
      fn();
    }
  }
  bool Do(const SaveScreenStmt& s, std::string*) {
    Before();
    switch (s.kind) {
      case SaveScreenStmt::kSave: {
        RECTL rc = s.rect;
        saved_[s.name] = {replay_.device().SaveScreenBits(SS_SAVE, 0, &rc), rc};
        ++stats_.saveCalls;
        break;
      }
      case SaveScreenStmt::kRestore: {
        const auto [id, saved] = saved_.at(s.name);
        RECTL rc = saved;
        if (s.at) rc = {s.at->x, s.at->y, s.at->x + saved.right - saved.left, s.at->y + saved.bottom - saved.top};
        if (id != 0) replay_.device().SaveScreenBits(SS_RESTORE, id, &rc);
        saved_.erase(s.name);
        ++stats_.restoreCalls;
        break;
      }
      case SaveScreenStmt::kFree: {
        const ULONG_PTR id = saved_.at(s.name).first;
        RECTL rc{};
        if (id != 0) replay_.device().SaveScreenBits(SS_FREE, id, &rc);
        saved_.erase(s.name);
        ++stats_.freeCalls;
        break;
      }
    }
    return After(TRUE, "DrvSaveScreenBits", nullptr);
  }

  bool Do(const SettingStmt& s, std::string*) {
    DWORD v = s.value;
    if (options_.noToss && s.key == kVexl16Key && s.name == "QVAVexlaneFlags") v &= ~1u;
    replay_.platform().SetDword(s.key, s.name, v);
    return true;
  }

  bool Do(const ConnectStmt& s, std::string* error) {
    if (live_) return true;
    replay_.Drain();
    SampleCounters();
    const int client = replay_.Connect(s.prefs, StoreFor(s));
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
    // The statistics and outputs follow the first client by name, through
    // every connection it makes.
    if (followed_.empty()) followed_ = s.client;
    if (s.client == followed_) {
      firstClient_ = client;
      followedConnections_.push_back(client);
    }
    if (!EnableDevice(error)) return false;
    if (options_.afterConnect) options_.afterConnect(replay_.platform());
    SampleCounters();
    AfterScreenChange();
    MarkCommands();
    return true;
  }

  // A client that asks for the persistent cache keeps a store, the same one
  // across its reconnections.
  std::shared_ptr<vx::client::DimStore> StoreFor(const ConnectStmt& s) {
    if (!(s.prefs.preference.graphicsCaps & vx::client::caps::kDimCache)) return nullptr;
    auto& store = stores_[s.client];
    if (!store) {
      if (options_.storeDir.empty() && tempStores_.empty()) {
        // A fresh folder of the user's alone (0700), under a name no one can guess.
        std::string name = (std::filesystem::temp_directory_path() / "vexlane-stores-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) return nullptr;
        tempStores_ = name;
      }
      const std::filesystem::path base =
          options_.storeDir.empty() ? tempStores_ : std::filesystem::path(options_.storeDir);
      store = std::make_shared<vx::client::DimStore>(base / s.client, s.prefs.dimCacheSize);
      if (!store->Open()) store.reset();
    }
    return store;
  }

  bool Do(const ClientDataStmt& s, std::string* error) {
    replay_.Drain();
    const ULONG r = replay_.ClientData(s.bytes);
    if (s.expect && r != *s.expect) {
      *error = "DrvClientData returned " + std::to_string(r) + ", expected " + std::to_string(*s.expect);
      return false;
    }
    return true;
  }
  bool Do(const InvalidateStmt& s, std::string*) {
    replay_.Drain();
    replay_.InvalidateRect(s.rect);
    return true;
  }
  bool Do(const ResolutionStmt& s, std::string* error) {
    const SIZEL res = replay_.session().Resolution();
    const ULONG h = static_cast<ULONG>(res.cx), v = static_cast<ULONG>(res.cy);
    if (s.expect && (h != s.expect->hRes || v != s.expect->vRes)) {
      *error = "DrvResolution gave " + std::to_string(h) + "x" + std::to_string(v) + ", expected " +
               std::to_string(s.expect->hRes) + "x" + std::to_string(s.expect->vRes);
      return false;
    }
    return true;
  }

  bool Do(const DisconnectStmt& s, std::string* error) {
    if (live_) return true;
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

  // The picture drawn into the image's own bitmap: its handle stays, its
  // pixels (and so its iUniq) change.
  bool Do(const ReplaceStmt& s, std::string* error) {
    ImageObj& img = images_.at(s.image);
    eng::Bitmap pixels = ConvertPicture(s.picture, img.bitmap.format(), img.palette.handle());
    eng::Xlate identity = eng::Xlate::Identity();
    RECTL dst{s.at.x, s.at.y, s.at.x + s.picture.width, s.at.y + s.picture.height};
    POINTL src{0, 0};
    if (!pixels || !identity ||
        !EngCopyBits(img.bitmap.so(), pixels.so(), nullptr, identity.get(), &dst, &src)) {
      *error = "the engine could not draw into image '" + s.image + "'";
      return false;
    }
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
  // The user pauses: with a link the generator goes on sending meanwhile;
  // a live run waits as options.wait says.
  bool Do(const WaitStmt& s, std::string*) {
    sceneMs_ += s.ms;
    if (options_.wait) {
      options_.wait(s.ms);
    } else {
      replay_.Wait(s.ms);
    }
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
    ++devicePaletteVersion_;  // translations to the device are made anew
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
    XLATEOBJ* pxlo = nullptr;
    SURFOBJ* psoSrc = nullptr;
    POINTL srcAt{0, 0};
    if (s.source) {
      psoSrc = Source(*s.source, &pxlo);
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
                                            pxlo, &dst,
                                            s.source ? &srcAt : nullptr,
                                            psoMask ? &maskAt : nullptr, pbo,
                                            pbo ? &org : nullptr, s.rop4);
    ++stats_.bitBltCalls;
    return After(ok, "DrvBitBlt", error);
  }

  bool Do(const CopyBitsStmt& s, std::string* error) {
    eng::Clip clip = s.clip ? MakeClip(*s.clip) : eng::Clip();
    XLATEOBJ* pxlo = nullptr;
    SURFOBJ* psoSrc = Source(s.source, &pxlo);
    POINTL srcAt = s.source.at;
    RECTL dst = s.dst;
    Before();
    const BOOL ok = replay_.device().CopyBits(replay_.surface(), psoSrc, clip ? clip.get() : nullptr,
                                              pxlo, &dst, &srcAt);
    ++stats_.copyBitsCalls;
    return After(ok, "DrvCopyBits", error);
  }

public:
  // The engine's enable sequence after the first connection, and the device
  // palette the scene's colours are matched to.
  bool EnableDevice(std::string* error) {
    if (replay_.device().enabled() && deviceReady_) return true;
    if (!replay_.device().enabled() && !replay_.Enable()) {
      *error = "the engine could not enable the device";
      return false;
    }
    const SURFOBJ* pso = replay_.surface();
    deviceFormat_ = pso->iBitmapFormat;
    deviceColors_ = eng::PaletteColors(replay_.device().devInfo().hpalDefault);
    if (deviceColors_.empty()) deviceColors_.assign(eng::kStandard16.begin(), eng::kStandard16.end());
    devicePalette_ = eng::Palette::Indexed(deviceColors_);
    deviceReady_ = true;
    return true;
  }

 private:
  bool Do(const PathStmt& s, std::string*) {
    pathDecls_[s.name] = &s;
    return true;
  }

  bool Do(const StrokeStmt& s, std::string* error) {
    eng::Path path = MakePath(*pathDecls_.at(s.path));
    eng::Clip clip = s.clip ? MakeClip(*s.clip)
                            : eng::Clip::Trivial({0, 0, replay_.surface()->sizlBitmap.cx,
                                                  replay_.surface()->sizlBitmap.cy});
    eng::Brush brush = eng::Brush::Solid(DeviceColor(s.color));
    std::vector<FLOAT_LONG> style = s.style;
    LINEATTRS la = eng::LineAttrs(s.fl, style, s.state);
    POINTL org{0, 0};
    Before();
    const BOOL ok = replay_.device().StrokePath(replay_.surface(), path.get(), clip.get(),
                                                brush.get(), &org, &la, s.mix);
    ++stats_.strokePathCalls;
    return After(ok, "DrvStrokePath", error);
  }

  // ---- fonts and strings ----------------------------------------------------
  bool Do(const FontStmt& s, std::string* error) {
    eng::FontRequest req;
    req.family = s.family;
    req.points = s.points;
    req.bold = s.bold;
    req.italic = s.italic;
    req.logPixels = replay_.device().enabled() ? replay_.device().gdiInfo().ulLogPixelsY : 96;
    eng::Font f = eng::Font::Open(req, error);
    if (!f) return false;
    fonts_[s.name] = std::make_unique<eng::Font>(std::move(f));
    return true;
  }

  bool Do(const TextStmt& s, std::string* error) {
    eng::Font& font = *fonts_.at(s.font);
    const std::u16string text = eng::Utf16(s.text);
    eng::Brush fore = eng::Brush::Solid(DeviceColor(ColorSpec{s.foreRgb, s.fore}));
    eng::Brush back = eng::Brush::Solid(s.back ? DeviceColor(ColorSpec{s.back->first, s.back->second}) : 0);
    eng::Clip clip = s.clip ? MakeClip(*s.clip) : eng::Clip::Trivial();
    eng::StringOptions opt;
    opt.enumerate = s.batch != 0;
    opt.batch = s.batch;
    // Typed text arrives one character at a time, each at the pen position.
    std::vector<std::u16string> parts;
    if (s.typed) for (char16_t c : text) parts.emplace_back(1, c);
    else parts.push_back(text);
    LONG x = s.at.x;
    for (const std::u16string& part : parts) {
      eng::String str(font, part, x, s.at.y, opt);
      STROBJ* pstro = str.get();
      std::vector<RECTL> extra = s.extra;
      const RECTL bk = pstro->rclBkGround;
      const LONG right = bk.right;
      if (s.underline) extra.push_back({x, s.at.y + 1, right, s.at.y + 2});
      if (s.strikeout) extra.push_back({x, s.at.y - font.ascent() / 3, right, s.at.y - font.ascent() / 3 + 1});
      if (!extra.empty()) extra.push_back({0, 0, 0, 0});
      RECTL opaque = s.opaqueRect.value_or(bk);
      const bool isOpaque = s.opaque || s.opaqueRect || s.typed;
      POINTL org{0, 0};
      Before();
      const BOOL ok = replay_.device().TextOut(replay_.surface(), pstro, font.get(), clip.get(),
                                               extra.empty() ? nullptr : extra.data(),
                                               isOpaque ? &opaque : nullptr, fore.get(), back.get(),
                                               &org, R2_COPYPEN | (R2_COPYPEN << 8));
      ++stats_.textOutCalls;
      if (!After(ok, "DrvTextOut", error)) return false;
      for (char16_t c : part) x += font.Advance(c);
    }
    return true;
  }

  // ---- engine objects ------------------------------------------------------
  static eng::Clip MakeClip(const std::vector<RECTL>& rects) {
    return rects.size() == 1 ? eng::Clip::Rect(rects[0]) : eng::Clip::Region(rects);
  }

  ULONG DeviceColor(const ColorSpec& c) const {
    return c.rgb ? NearestIndex(deviceColors_, c.value) : c.value;
  }

  // The source surface and its translation to the device. As an engine
  // does, one translation object (and its iUniq) serves an image while its
  // palette and the device palette stay the same.
  SURFOBJ* Source(const SourceSpec& src, XLATEOBJ** pxlo) {
    if (src.screen) {
      if (!identity_) identity_ = eng::Xlate::Identity();
      *pxlo = identity_ ? identity_.get() : nullptr;
      return replay_.surface();
    }
    ImageObj& img = images_.at(src.image);
    if (!img.toDevice || img.devicePaletteVersion != devicePaletteVersion_) {
      img.toDevice = eng::Xlate::Between(img.bitmap.format(), img.palette.handle(), deviceFormat_,
                                         devicePalette_.handle());
      img.devicePaletteVersion = devicePaletteVersion_;
    }
    *pxlo = img.toDevice ? img.toDevice.get() : nullptr;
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
  vx::ShadowView Shadow() { return replay_.session().Shadow(); }

  void Before() {
    if (!options_.countChangedPixels) return;
    snapshot_ = Shadow().Copy();
  }

  bool After(BOOL ok, const char* entry, std::string* error) {
    if (const vx::ShadowView shadow = Shadow(); shadow && !snapshot_.empty()) {
      stats_.changedPixels += ChangedPixels(snapshot_, shadow);
      stats_.screenBpp = vx::client::SurfaceBpp(shadow.surface());
    }
    AfterScreenChange();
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
  void AfterScreenChange() {
    if (options_.framesDir.empty() && !options_.onFrame) return;
    const vx::ShadowView shadow = Shadow();
    const SURFOBJ* pvb = shadow.surface();
    if (pvb == nullptr) return;
    if (options_.onFrame) options_.onFrame(vx::client::SurfaceImage(pvb, DevicePaletteRgb()), current_, sceneMs_);
    if (options_.framesDir.empty()) return;
    const auto start = std::chrono::steady_clock::now();
    std::filesystem::create_directories(options_.framesDir);
    char name[32];
    std::snprintf(name, sizeof name, "frame-%05u.png", ++frames_);
    vx::client::WritePng((std::filesystem::path(options_.framesDir) / name).string(),
                         vx::client::SurfaceImage(pvb, DevicePaletteRgb()));
    stats_.frameSeconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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
    if (!replay_.ok()) return;
    const vx::SessionStatistics s = replay_.session().Statistics();
    SampleOperations(s.ops);
    for (size_t t = 0; t < s.cache.size(); ++t) {
      if (!s.cache[t]) continue;
      cacheLookups_[t].Sample(s.cache[t]->lookups, &stats_.cache[t].lookups);
      cacheHits_[t].Sample(s.cache[t]->hits, &stats_.cache[t].hits);
    }
    lookAsideLookups_.Sample(s.lookAside.lookups, &stats_.lookAside.lookups);
    lookAsideHits_.Sample(s.lookAside.hits, &stats_.lookAside.hits);
  }
  void SampleOperations(const vx::SessionOperations& o) {
    ops_[0].Sample(o.requested, &stats_.opsRequested);
    ops_[1].Sample(o.sent, &stats_.opsSent);
    ops_[2].Sample(o.tossed, &stats_.opsTossed);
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
    stats_.client = followed_;
    stats_.connections = static_cast<unsigned>(followedConnections_.size());
    for (const int client : followedConnections_) {
      const auto& counts = replay_.decoder(client).commandCounts();
      for (unsigned code = 0; code < 256; ++code) {
        stats_.commandCount[code] += counts[code];
        const uint64_t bytes = replay_.Bytes(client, static_cast<BYTE>(code));
        stats_.commandBytes[code] += bytes;
        stats_.clientBytes += bytes;
      }
      // The connections one after another: each starts with its INIT.
      const std::vector<BYTE> stream = replay_.Stream(client);
      r->stream.insert(r->stream.end(), stream.begin(), stream.end());
      const auto& forms = replay_.decoder(client).bitmapForms();
      for (unsigned code = 0; code < 256; ++code) {
        using vx::client::BitmapForm;
        const auto at = [&](BitmapForm f) { return static_cast<size_t>(f); };
        BitmapSplit& b = stats_.bitmaps[code];
        b.firstCount += forms[code].count[at(BitmapForm::kStored)];
        b.firstBytes += forms[code].bytes[at(BitmapForm::kStored)];
        b.cachedCount += forms[code].count[at(BitmapForm::kReference)];
        b.cachedBytes += forms[code].bytes[at(BitmapForm::kReference)];
        b.uncachedCount += forms[code].count[at(BitmapForm::kUncached)];
        b.uncachedBytes += forms[code].bytes[at(BitmapForm::kUncached)];
      }
      stats_.compressedBytes += replay_.CompressedBytes(client);
    }
    stats_.compressLevel = options_.compressLevel;
    if (options_.link) {
      stats_.linked = true;
      stats_.linkBitsPerSecond = options_.link->first;
      stats_.linkLatencyMs = options_.link->second;
      stats_.timeToScreenMs = static_cast<double>(replay_.LastArrival()) / 1e6;
    }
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
    stats_.rawBytes = (stats_.changedPixels * stats_.screenBpp + 7) / 8;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    stats_.seconds = std::chrono::duration<double>(elapsed).count() - stats_.frameSeconds;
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
      vx::client::RgbImage image = vx::client::SurfaceImage(state.screen.surface(), state.palette);
      if (options_.pngPointer) vx::client::DrawPointer(image, state.pointer, state.palette, pointerAt_.x, pointerAt_.y);
      if (!vx::client::WritePng(options_.pngPath, image, error)) return false;
    }
    return true;
  }

  const Scene& scene_;
  const RunOptions& options_;
  bool checkEach_;
  std::unique_ptr<Replay> owned_;
  Replay& replay_;
  bool live_ = false;
  bool leadingDone_ = false;
  bool deviceReady_ = false;
  std::map<std::string, int> clients_;
  std::string followed_;                  // the first client's name
  std::vector<int> followedConnections_;  // its connections, oldest first
  int firstClient_ = -1;                  // its latest connection
  eng::Xlate identity_;
  unsigned devicePaletteVersion_ = 0;
  std::map<std::string, std::shared_ptr<vx::client::DimStore>> stores_;
  std::filesystem::path tempStores_;  // without storeDir: removed when the run ends
  ULONG deviceFormat_ = BMF_8BPP;
  std::vector<ULONG> deviceColors_;
  eng::Palette devicePalette_;
  std::map<std::string, ImageObj> images_;
  std::map<std::string, const BrushStmt*> brushDecls_;
  std::map<std::string, const PathStmt*> pathDecls_;
  std::map<std::string, eng::Brush> brushes_;
  std::map<std::string, std::unique_ptr<eng::Font>> fonts_;
  std::map<std::string, std::vector<ULONG>> palettes_;
  vx::ShadowCopy snapshot_;  // the shadow screen before the call, for counting what it changed
  unsigned frames_ = 0;
  const Statement* current_ = nullptr;  // the drawing call being run
  uint64_t sceneMs_ = 0;                // the waits so far
  Stats stats_;
  Counter ops_[3];
  Counter cacheLookups_[5], cacheHits_[5];
  Counter lookAsideLookups_, lookAsideHits_;
  std::array<uint64_t, 256> markCounts_{};
  std::map<std::string, PointerObj> pointers_;
  std::map<std::string, std::pair<ULONG_PTR, RECTL>> saved_;
  POINTL pointerAt_{0, 0};       // the engine's last pointer position (pointer thread)
  PointerWorker pointerThread_;  // last: stopped before the replay goes
};

}  // namespace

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
