#include "scene_run.h"

namespace vx::tool {

SceneRun::~SceneRun() {
  std::error_code ec;
  if (!tempStores_.empty()) std::filesystem::remove_all(tempStores_, ec);
}

// Live runs: the settings the scene makes before its first connection,
// applied before any client connects.
// The settings file, then --no-toss, before any of the scene's settings.
void SceneRun::ApplyOptionSettings() {
  if (options_.settings) options_.settings->ApplyTo(replay_.platform());
  if (options_.noToss) replay_.platform().SetDword(kVexl16Key, "QVAVexlaneFlags", 0xFFFFFFFEu);
}

void SceneRun::ApplyLeadingSettings() {
  ApplyOptionSettings();
  for (const Statement& st : scene_.statements) {
    if (std::holds_alternative<ConnectStmt>(st.op)) break;
    if (const auto* set = std::get_if<SettingStmt>(&st.op)) Do(*set, nullptr);
  }
}

// Live runs: one statement; the leading settings were applied already.
bool SceneRun::Step(const Statement& st, std::string* error) {
  if (std::holds_alternative<SettingStmt>(st.op) && !leadingDone_) return true;
  return Execute(st, error);
}

// Only the generator's counters, which are atomic: the generator may be
// running.
Stats SceneRun::LiveStats() {
  if (replay_.ok()) SampleOperations(replay_.session().Operations());
  Stats s = stats_;
  s.bytesWritten = replay_.bytesWritten();
  return s;
}

RunResult SceneRun::Run() {
  RunResult result;
  const auto start = std::chrono::steady_clock::now();
  if (!replay_.ok()) return Failure(result, scene_.file + ": the driver instance could not be created");
  ApplyOptionSettings();
  if (!options_.tracePath.empty()) {
    if (!replay_.platform().TraceToFile(options_.tracePath))
      return Failure(result, options_.tracePath + ": cannot be written");
    replay_.platform().SetTraceFilter(0xFFFFFFFFu, 0xFFFFFFFFu);
  }
  size_t done = 0;
  for (const Statement& st : scene_.statements) {
    if (!RunStatement(st, &result, start)) return result;
    if (options_.progress) options_.progress(++done, scene_.statements.size());
  }
  return End(std::move(result), start);
}

// One statement, then (when every call is checked) the comparison; FALSE
// with *result filled in when the run stops there.
bool SceneRun::RunStatement(const Statement& st, RunResult* result,
                            std::chrono::steady_clock::time_point start) {
  std::string error;
  if (!Execute(st, &error)) {
    Finish(result, start);
    Failure(*result, Where(st) + ": " + error);
    return false;
  }
  if (checkEach_ && IsDrawingCall(st.op) && firstClient_ >= 0) {
    pointerThread_.Flush();
    std::string report;
    if (!replay_.Compare(&report)) {
      Finish(result, start);
      Failure(*result, "mismatch at " + Where(st) + " (" + st.text + ")\n" + report + CommandsOfCall());
      return false;
    }
    MarkCommands();
  }
  return true;
}

// The last comparison, the statistics and the outputs.
RunResult SceneRun::End(RunResult result, std::chrono::steady_clock::time_point start) {
  pointerThread_.Stop();
  std::string report;
  result.match = firstClient_ < 0 || replay_.Compare(&report);
  if (!result.match) result.report = "mismatch at the end of " + scene_.file + "\n" + report;
  if (options_.whenDone) options_.whenDone();
  Finish(&result, start);
  if (result.match) result.report = "match";
  std::string error;
  if (!WriteOutputs(result, &error)) {
    result.match = false;
    result.report = error;
  }
  return result;
}

vx::replay::ReplayOptions SceneRun::ReplayOptionsFor() const {
  vx::replay::ReplayOptions o;
  o.name = std::filesystem::path(scene_.file).stem().string();
  o.outputDir = options_.outputDir;
  o.recordStreams = true;
  o.beforeInstance = options_.beforeInstance;
  o.afterInstance = options_.afterInstance;
  if (options_.link) o.link = vx::replay::LinkModel{options_.link->first, options_.link->second};
  o.compressLevel = options_.compressLevel;
  o.comparePalette = options_.comparePalette;
  if (options_.onWrite) o.onWrite = [fn = options_.onWrite](const BYTE* p, ULONG cb, BOOLEAN) { fn(p, cb); };
  if (options_.onReceive)
    o.tamper = [fn = options_.onReceive](size_t client, uint64_t, std::span<BYTE> bytes) { fn(client, bytes); };
  return o;
}

RunResult& SceneRun::Failure(RunResult& r, std::string report) {
  r.match = false;
  r.report = std::move(report);
  return r;
}

// ---- statements ----------------------------------------------------------
bool SceneRun::Execute(const Statement& st, std::string* error) {
  // The pointer thread's calls are done before anything that drains or compares.
  if (!std::holds_alternative<PointerStmt>(st.op) && !IsDrawingCall(st.op) &&
      !std::holds_alternative<SaveScreenStmt>(st.op)) {
    pointerThread_.Flush();
  }
  current_ = IsDrawingCall(st.op) ? &st : nullptr;
  return std::visit([&](const auto& s) { return Do(s, error); }, st.op);
}

}  // namespace vx::tool
