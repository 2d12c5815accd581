// One run of a scene through a driver instance with the reference client
// attached. The statements are executed in scene_run_session.cpp (the
// session: settings, clients, waits, checks), scene_run_draw.cpp (the
// engine's objects and drawing calls) and scene_run_pointer.cpp (the pointer,
// its thread and saved screen areas); the statistics and outputs are
// gathered in scene_run_stats.cpp.
#pragma once

#include <vxtool/common.h>
#include <vxtool/runner.h>

#include <vxclient/dimstore.h>
#include <vxdrv/session.h>
#include <vxreplay/replay.h>

#include <engine/text.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vx::tool {

// The pointer thread of a scene: runs pointer calls in order, beside the
// drawing calls of the scene's own thread.
class PointerWorker {
 public:
  ~PointerWorker() { Stop(); }
  bool running() const { return thread_.joinable(); }
  void Start();
  void Post(std::function<void()> fn);
  // Waits until every posted call has run.
  void Flush();
  void Stop();

 private:
  void Loop();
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

class SceneRun {
 public:
  SceneRun(const Scene& scene, const RunOptions& options, bool checkEach)
      : scene_(scene), options_(options), checkEach_(checkEach),
        owned_(std::make_unique<vx::replay::Replay>(ReplayOptionsFor())), replay_(*owned_) {}
  // A live run on a host's instance: its clients connect from outside, so
  // the scene's connect and disconnect lines are skipped.
  SceneRun(const Scene& scene, const RunOptions& options, vx::replay::Replay& replay)
      : scene_(scene), options_(options), checkEach_(false), replay_(replay), live_(true) {}
  ~SceneRun();
  SceneRun(const SceneRun&) = delete;
  SceneRun& operator=(const SceneRun&) = delete;

  // Live runs: the settings the scene makes before its first connection,
  // applied before any client connects.
  void ApplyLeadingSettings();
  // Live runs: one statement; the leading settings were applied already.
  bool Step(const Statement& st, std::string* error);
  void EndLeading() { leadingDone_ = true; }
  void ApplyOptionSettings();
  bool DeviceReady() const { return replay_.device().enabled() && deviceReady_; }
  // Only the generator's counters, which are atomic: the generator may be
  // running.
  Stats LiveStats();
  // The engine's enable sequence after the first connection, and the device
  // palette the scene's colours are matched to.
  bool EnableDevice(std::string* error);

  RunResult Run();

 private:
  struct ImageObj {
    eng::Bitmap bitmap;
    eng::Palette palette;  // the bitmap's own colour table, or empty
    eng::Xlate toDevice;   // kept while the palettes stay the same
    unsigned devicePaletteVersion = 0;
  };
  struct PointerObj {
    eng::Bitmap mask;
    eng::Bitmap colour;
    const PointerStmt* decl = nullptr;
  };

  vx::replay::ReplayOptions ReplayOptionsFor() const;
  std::string Where(const Statement& st) const { return scene_.file + ":" + std::to_string(st.line); }
  RunResult& Failure(RunResult& r, std::string report);
  bool RunStatement(const Statement& st, RunResult* result,
                    std::chrono::steady_clock::time_point start);
  RunResult End(RunResult result, std::chrono::steady_clock::time_point start);
  bool Execute(const Statement& st, std::string* error);

  // The session (scene_run_session.cpp).
  bool Do(const SettingStmt& s, std::string*);
  bool Do(const ConnectStmt& s, std::string* error);
  void FollowClient(const ConnectStmt& s, int client);
  std::shared_ptr<vx::client::DimStore> StoreFor(const ConnectStmt& s);
  bool Do(const DisconnectStmt& s, std::string* error);
  bool Do(const ClientDataStmt& s, std::string* error);
  bool Do(const InvalidateStmt& s, std::string*);
  bool Do(const ResolutionStmt& s, std::string* error);
  bool Do(const WaitStmt& s, std::string*);
  bool Do(const CheckStmt&, std::string* error);

  // The engine's objects and the drawing calls (scene_run_draw.cpp).
  bool Do(const ImageStmt& s, std::string* error);
  bool Do(const ReplaceStmt& s, std::string* error);
  bool Do(const BrushStmt& s, std::string*);
  bool Do(const ClipStmt&, std::string*) { return true; }
  bool Do(const PaletteStmt& s, std::string*);
  bool Do(const PathStmt& s, std::string*);
  bool Do(const FontStmt& s, std::string* error);
  bool Do(const SetPaletteStmt& s, std::string* error);
  bool Do(const PaintStmt& s, std::string* error);
  bool Do(const BitBltStmt& s, std::string* error);
  bool Do(const CopyBitsStmt& s, std::string* error);
  bool Do(const StrokeStmt& s, std::string* error);
  bool Do(const TextStmt& s, std::string* error);
  bool TextPart(const TextStmt& s, eng::Font& font, const std::u16string& part, LONG x,
                BRUSHOBJ* fore, BRUSHOBJ* back, CLIPOBJ* clip, std::string* error);
  static eng::Clip MakeClip(const std::vector<RECTL>& rects);
  ULONG DeviceColor(const ColorSpec& c) const;
  SURFOBJ* Source(const SourceSpec& src, XLATEOBJ** pxlo);
  BRUSHOBJ* Brush(const std::string& name);

  // The pointer and saved screen areas (scene_run_pointer.cpp).
  bool Do(const PointerStmt& s, std::string* error);
  void DeclarePointer(const PointerStmt& s);
  bool SetPointer(const PointerStmt& s, std::string* error);
  void MovePointer(const PointerStmt& s);
  void OnPointerThread(std::function<void()> fn);
  bool Do(const SaveScreenStmt& s, std::string*);

  // Per-call bookkeeping, statistics and outputs (scene_run_stats.cpp).
  vx::ShadowView Shadow() { return replay_.session().Shadow(); }
  void Before();
  bool After(BOOL ok, const char* entry, std::string* error);
  void AfterScreenChange();
  std::array<vx::client::Rgb, 256> DevicePaletteRgb() const;
  void SampleCounters();
  void SampleOperations(const vx::SessionOperations& o);
  std::string CommandsOfCall();
  void MarkCommands();
  void Finish(RunResult* r, std::chrono::steady_clock::time_point start);
  void AddConnection(int client, RunResult* r);
  bool WriteOutputs(const RunResult& r, std::string* error);

  const Scene& scene_;
  const RunOptions& options_;
  bool checkEach_;
  std::unique_ptr<vx::replay::Replay> owned_;
  vx::replay::Replay& replay_;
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

}  // namespace vx::tool
