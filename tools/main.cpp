// vexlane: runs scenes through the driver with the reference client attached,
// plays and lists recorded streams, and runs the demo.
#include "embedded.h"

#include <vxtool/dump.h>
#include <vxtool/runner.h>
#include <vxtool/scene.h>

#include <vxclient/png.h>

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

namespace {

using namespace vx::tool;
namespace fs = std::filesystem;

// A progress bar on stderr for scenes that run longer than a second, when
// stderr is a terminal.
class Progress {
 public:
  explicit Progress(std::string label)
      : label_(std::move(label)), start_(std::chrono::steady_clock::now()),
        tty_(isatty(STDERR_FILENO) != 0) {}
  ~Progress() {
    if (shown_) std::fprintf(stderr, "\r%*s\r", 72, "");
  }
  void operator()(size_t done, size_t total) {
    if (!tty_ || total == 0) return;
    if (!shown_ && std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) return;
    const int width = 30;
    const int filled = static_cast<int>(done * width / total);
    if (shown_ && filled == lastFilled_ && done != total) return;
    shown_ = true;
    lastFilled_ = filled;
    std::fprintf(stderr, "\r[%.*s%*s] %zu/%zu %.30s", filled, "##############################",
                 width - filled, "", done, total, label_.c_str());
    std::fflush(stderr);
  }

 private:
  std::string label_;
  std::chrono::steady_clock::time_point start_;
  bool tty_;
  bool shown_ = false;
  int lastFilled_ = -1;
};

bool ReadFile(const std::string& path, std::vector<BYTE>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// A JSON string literal of s.
std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// FILE with the scene's name inserted when several scenes share one option.
std::string PerScene(const std::string& path, const std::string& scene, bool several) {
  if (path.empty() || !several) return path;
  fs::path p(path);
  const std::string stem = fs::path(scene).stem().string();
  if (!p.has_extension()) return (p / stem).string();
  return (p.parent_path() / (p.stem().string() + "-" + stem + p.extension().string())).string();
}

void MakeParent(const std::string& path) {
  if (path.empty()) return;
  const fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty()) fs::create_directories(parent, ec);
}

// The scene files named: files as given, folders by their *.scene files.
std::vector<std::string> SceneFiles(const std::vector<std::string>& args) {
  std::vector<std::string> files;
  for (const std::string& a : args) {
    if (!fs::is_directory(a)) {
      files.push_back(a);
      continue;
    }
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(a))
      if (e.is_regular_file() && e.path().extension() == ".scene") found.push_back(e.path().string());
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
  }
  return files;
}

int Replay(const std::vector<std::string>& args, const RunOptions& base, bool stats,
           const std::string& jsonPath) {
  const std::vector<std::string> files = SceneFiles(args);
  if (files.empty()) {
    std::cerr << "no scene files\n";
    return 2;
  }
  // Every scene is parsed before any runs.
  std::vector<Scene> scenes(files.size());
  bool parsed = true;
  for (size_t i = 0; i < files.size(); ++i) {
    SceneError error;
    if (!LoadSceneFile(files[i], &scenes[i], &error)) {
      std::cerr << error.message() << "\n";
      parsed = false;
    }
  }
  if (!parsed) return 2;
  const bool several = scenes.size() > 1;
  bool all = true;
  std::string json = "[";
  for (size_t i = 0; i < scenes.size(); ++i) {
    RunOptions o = base;
    o.pngPath = PerScene(base.pngPath, files[i], several);
    o.streamPath = PerScene(base.streamPath, files[i], several);
    if (!base.framesDir.empty() && several)
      o.framesDir = (fs::path(base.framesDir) / fs::path(files[i]).stem()).string();
    MakeParent(o.pngPath);
    MakeParent(o.streamPath);
    Progress progress(files[i]);
    o.progress = [&progress](size_t done, size_t total) { progress(done, total); };
    RunResult r = RunScene(scenes[i], o);
    o.progress = nullptr;
    all = all && r.match;
    std::cout << files[i] << ": " << r.report << (r.report.ends_with("\n") ? "" : "\n");
    if (stats) std::cout << FormatStats(r.stats);
    json += std::string(i ? ", " : "") + "{\"scene\": " + JsonString(files[i]) + ", \"match\": " +
            (r.match ? "true" : "false") + ", \"stats\": " + StatsJson(r.stats) + "}";
  }
  json += "]\n";
  if (!jsonPath.empty()) {
    MakeParent(jsonPath);
    if (!WriteText(jsonPath, json)) {
      std::cerr << jsonPath << ": cannot be written\n";
      return 2;
    }
  }
  return all ? 0 : 1;
}

int Demo(const std::string& outDir) {
  const auto files = EmbeddedFiles();
  auto find = [&](const std::string& name) -> const EmbeddedFile* {
    for (const EmbeddedFile& f : files)
      if (name == f.name) return &f;
    return nullptr;
  };
  const EmbeddedFile* demo = find("demo.scene");
  if (demo == nullptr) {
    std::cerr << "the demo scene is not built in\n";
    return 2;
  }
  FileReader reader = [&](const std::string& name, std::vector<BYTE>* bytes) {
    const EmbeddedFile* f = find(name);
    if (f == nullptr) return false;
    bytes->assign(f->data, f->data + f->size);
    return true;
  };
  Scene scene;
  SceneError error;
  if (!ParseScene(std::string(reinterpret_cast<const char*>(demo->data), demo->size), "demo.scene",
                  reader, &scene, &error)) {
    std::cerr << error.message() << "\n";
    return 2;
  }
  std::error_code ec;
  fs::create_directories(outDir, ec);
  RunOptions o;
  o.pngPath = (fs::path(outDir) / "demo.png").string();
  o.streamPath = (fs::path(outDir) / "demo.stream").string();
  o.outputDir = outDir;
  Progress progress("demo");
  o.progress = [&progress](size_t done, size_t total) { progress(done, total); };
  const RunResult r = RunScene(scene, o);
  std::cout << "demo: " << r.report << (r.report.ends_with("\n") ? "" : "\n");
  std::cout << FormatStats(r.stats);
  if (r.match) std::cout << "wrote " << o.pngPath << " and " << o.streamPath << "\n";
  return r.match ? 0 : 1;
}

int Play(const std::string& streamPath, const std::string& pngPath) {
  std::vector<BYTE> stream;
  if (!ReadFile(streamPath, &stream)) {
    std::cerr << streamPath << ": cannot be read\n";
    return 2;
  }
  vx::client::Decoder decoder;
  std::string error;
  if (!PlayStream(stream, &decoder, &error)) {
    std::cerr << streamPath << ": " << error << "\n";
    return 1;
  }
  MakeParent(pngPath);
  const auto& state = decoder.state();
  if (!vx::client::WritePng(pngPath, vx::client::SurfaceImage(state.screen.surface(), state.palette),
                            &error)) {
    std::cerr << error << "\n";
    return 2;
  }
  return 0;
}

int Dump(const std::string& streamPath) {
  std::vector<BYTE> stream;
  if (!ReadFile(streamPath, &stream)) {
    std::cerr << streamPath << ": cannot be read\n";
    return 2;
  }
  std::string listing;
  const bool ok = DumpStream(stream, &listing);
  std::cout << listing;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"vexlane: run scenes through the display driver and its reference client"};
  app.require_subcommand(1);

  std::vector<std::string> scenes;
  RunOptions options;
  bool stats = false;
  std::string json;
  auto* replay = app.add_subcommand("replay", "run scenes with the replay check; prints match or the first mismatch");
  replay->add_option("SCENE", scenes, "scene files, or folders whose *.scene files run in name order")
      ->required()
      ->check(CLI::ExistingPath);
  replay->add_option("--png", options.pngPath, "write the client's screen as PNG");
  replay->add_flag("--pointer", options.pngPointer, "draw the client's pointer into the PNG");
  replay->add_option("--stream", options.streamPath, "write the byte stream the client received");
  replay->add_option("--frames", options.framesDir, "write the shadow screen after every call into DIR");
  replay->add_flag("--stats", stats, "print the statistics");
  replay->add_option("--json", json, "write the statistics as JSON");
  replay->add_flag("--no-toss", options.noToss, "run with queue and toss disabled");

  std::string stream, png;
  auto* play = app.add_subcommand("play", "decode a recorded stream with the reference client and write its screen");
  play->add_option("STREAM", stream, "recorded stream")->required()->check(CLI::ExistingFile);
  play->add_option("--png", png, "the screen as PNG")->required();

  auto* dump = app.add_subcommand("dump", "list a recorded stream, one line per command");
  dump->add_option("STREAM", stream, "recorded stream")->required()->check(CLI::ExistingFile);

  std::string out = "out";
  auto* demo = app.add_subcommand("demo", "run the built-in demo scene; writes DIR/demo.png and DIR/demo.stream");
  demo->add_option("--out", out, "output folder (default out)");

  CLI11_PARSE(app, argc, argv);

  if (*replay) return Replay(scenes, options, stats, json);
  if (*play) return Play(stream, png);
  if (*dump) return Dump(stream);
  if (*demo) return Demo(out);
  return 2;
}
