// vexlane: runs scenes through the driver with the reference client attached,
// plays and lists recorded streams, and runs the demo.
#include "embedded.h"

#include <vxtool/common.h>
#include <vxtool/dump.h>
#include <vxtool/faults.h>
#include <vxtool/progress.h>
#include <vxtool/runner.h>
#include <vxtool/scene.h>
#include <vxtool/soak.h>
#include <vxtool/serve.h>
#include <vxtool/x11.h>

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

// Scenes that run longer than this show a progress line.
constexpr std::chrono::seconds kSceneProgressDelay{1};

// Replaces what *bytes held with the whole file and returns true; an empty file gives an empty
// vector and still true. The regular-file test comes first because on Linux an ifstream can open a
// folder and would only fail at the read, so a folder would pass for an empty file. The error_code
// overload turns a failed lookup into false instead of an exception.
bool ReadFile(const std::string& path, std::vector<BYTE>* bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// Replaces an existing file. Writing to a stream that failed to open leaves it failed, so a path
// that cannot be opened comes out as the same false as a failed write, and the caller prints one
// message for both.
bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

// FILE with the scene's name inserted when several scenes share one option.
std::string ConfigText(const std::string& name) {
  // The result goes into option descriptions only, so a missing folder becomes readable text here
  // instead of an error. Nothing may take this string for a path to open.
  const fs::path dir = vx::tool::ConfigDirectory();
  return dir.empty() ? "none without HOME or XDG_CONFIG_HOME" : (dir / name).string();
}

// The same for the bitmap store: words for the help of `view --store`, not a path to use. An empty
// default directory is spelled out, since the help would otherwise show nothing after "no DIR:".
std::string DefaultStoreText() {
  const fs::path dir = vx::client::DimStore::DefaultDirectory();
  return dir.empty() ? "none without HOME or XDG_CACHE_HOME" : dir.string();
}

// Keeps several scenes from overwriting one output file. With scene "s/lines.scene",
// "out/shot.png" becomes "out/shot-lines.png", while "out/shots", having no extension, is taken as
// a folder and gives "out/shots/lines". One scene alone, or an empty path (option not given), gets
// the path back unchanged, so an unset option stays unset.
std::string PerScene(const std::string& path, const std::string& scene, bool several) {
  if (path.empty() || !several) return path;
  fs::path p(path);
  const std::string stem = fs::path(scene).stem().string();
  if (!p.has_extension()) return (p / stem).string();
  return (p.parent_path() / (p.stem().string() + "-" + stem + p.extension().string())).string();
}

// Creates the folders above a file about to be written. A bare "shot.png" has no parent and an
// empty path means no output, so both do nothing. A failure is dropped here on purpose of the
// signature: callers learn of it when they open the file itself.
void MakeParent(const std::string& path) {
  if (path.empty()) return;
  const fs::path parent = fs::path(path).parent_path();
  std::error_code ec;
  if (!parent.empty()) fs::create_directories(parent, ec);
}

// Every scene named, again and again with allocations failing.
int Faults(const std::vector<std::string>& args, FaultOptions options) {
  const std::vector<std::string> files = SceneFiles(args);
  if (files.empty()) {
    std::cerr << "no scene files\n";
    return 2;
  }
  // Sized once, so that &scenes[i] can be filled in place. All files are parsed before the first
  // run, and unlike Replay the first bad one ends the command with 2.
  std::vector<Scene> scenes(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SceneError error;
    if (!LoadSceneFile(files[i], &scenes[i], &error)) {
      std::cerr << error.message() << "\n";
      return 2;
    }
  }
  const std::string pass = options.noToss ? "queue and toss off (--no-toss)" : "queue and toss on";
  std::cout << "faults, " << pass << ": " << scenes.size() << (scenes.size() == 1 ? " scene" : " scenes") << "\n"
            << std::flush;
  // One progress line spans all scenes, so progress.seconds() in the summary covers the whole
  // command and not just the last scene.
  ProgressLine progress("faults");
  std::vector<FaultReport> reports;
  for (size_t i = 0; i < scenes.size(); ++i) {
    const std::string detail = std::to_string(i + 1) + "/" + std::to_string(scenes.size()) + " " + files[i];
    // Shows the scene's place and name, such as "2/5 lines.scene", before RunFaults has reported
    // any count.
    progress.Update(0, 0, detail);
    // The callback holds references to progress and to this iteration's detail string. It must not
    // outlive the iteration, which is why it is reset right after the run. options is this
    // function's own copy, so the caller's callback is untouched.
    options.progress = [&](size_t done, size_t total) { progress.Update(done, total, detail); };
    reports.push_back(RunFaults(scenes[i], options));
    options.progress = nullptr;
    // The progress line goes before the report is printed, or the two would mix on a terminal.
    progress.Clear();
    std::cout << FormatFaultReport(reports.back()) << std::flush;
  }
  std::cout << FormatFaultSummary(reports, pass, progress.seconds());
  // The verdict is taken only after every scene has run and been summarised: one failed report
  // makes the exit status 1, but it does not cut the others short.
  for (const FaultReport& r : reports)
    if (!r.ok()) return 1;
  return 0;
}

// Runs each scene with its own copy of base, prints its report and collects its statistics as
// JSON. Returns 0 when all matched, 1 on a mismatch, and 2 when there are no scenes, one does not
// parse or the JSON cannot be written.
int Replay(const std::vector<std::string>& args, const RunOptions& base, bool stats,
           const std::string& jsonPath) {
  const std::vector<std::string> files = SceneFiles(args);
  if (files.empty()) {
    std::cerr << "no scene files\n";
    return 2;
  }
  // Every scene is parsed before any runs.
  std::vector<Scene> scenes(files.size());
  // A flag instead of an early return, so that one run reports the errors of all the files that do
  // not parse.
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
    // Each scene starts from base again. Deriving the paths from the previous scene's options
    // would pile up names, giving "shot-a-b.png" for the second scene instead of "shot-b.png".
    RunOptions o = base;
    o.pngPath = PerScene(base.pngPath, files[i], several);
    o.streamPath = PerScene(base.streamPath, files[i], several);
    // Several scenes get a subfolder each: "frames" and "s/lines.scene" give "frames/lines". A
    // single scene writes straight into the folder given.
    if (!base.framesDir.empty() && several)
      o.framesDir = (fs::path(base.framesDir) / fs::path(files[i]).stem()).string();
    MakeParent(o.pngPath);
    MakeParent(o.streamPath);
    ProgressLine progress(files[i], kSceneProgressDelay);
    o.progress = [&progress](size_t done, size_t total) { progress.Update(done, total); };
    RunResult r = RunScene(scenes[i], o);
    // o is declared before progress and so outlives it; dropping the callback leaves no reference
    // to a destroyed ProgressLine behind.
    o.progress = nullptr;
    progress.Clear();
    // Once false it stays false, yet the loop goes on, so later scenes still run after a mismatch.
    all = all && r.match;
    std::cout << files[i] << ": " << r.report << (r.report.ends_with("\n") ? "" : "\n");
    if (stats) std::cout << FormatStats(r.stats);
    // The array is built by hand: an element after the first is preceded by ", ", and the file
    // name passes through JsonString because a path may hold quotes or backslashes. Two scenes
    // give [{"scene": "a.scene", "match": true, "stats": ...}, {...}].
    json += std::string(i ? ", " : "") + "{\"scene\": " + JsonString(files[i]) + ", \"match\": " +
            (r.match ? "true" : "false") + ", \"stats\": " + StatsJson(r.stats) + "}";
  }
  json += "]\n";
  // Written after mismatches too, with "match": false for the scenes concerned. If the write
  // fails, its status 2 takes the place of a mismatch's 1.
  if (!jsonPath.empty()) {
    MakeParent(jsonPath);
    if (!WriteText(jsonPath, json)) {
      std::cerr << jsonPath << ": cannot be written\n";
      return 2;
    }
  }
  return all ? 0 : 1;
}

// Looks for an exact, case-sensitive name and returns a pointer into the table that
// EmbeddedFiles() hands out, or nullptr. Callers keep using the pointer after the loop, so the
// table has to outlive this call.
const EmbeddedFile* FindEmbedded(const std::string& name) {
  for (const EmbeddedFile& f : EmbeddedFiles())
    if (name == f.name) return &f;
  return nullptr;
}

// Reads the files built into the tool (the demo scene's pictures).
bool ReadEmbedded(const std::string& name, std::vector<BYTE>* bytes) {
  // Has the shape of a file reader, because it is passed as one to ParseScene and RunSoak. The
  // data is copied out, so the caller may change it; for an unknown name *bytes is left as it was.
  const EmbeddedFile* f = FindEmbedded(name);
  if (f == nullptr) return false;
  bytes->assign(f->data, f->data + f->size);
  return true;
}

// Takes the options by value because it puts its own progress callback into them. Returns 0 when
// the run was clean by its checks and 1 otherwise.
int Soak(SoakOptions options) {
  ProgressLine progress("soak");
  options.progress = [&progress](uint64_t done, uint64_t total) {
    progress.Update(static_cast<size_t>(done), static_cast<size_t>(total));
  };
  const SoakResult r = RunSoak(options, ReadEmbedded);
  const double seconds = progress.seconds();
  progress.Clear();
  // The result carries one verdict and not a count, so the number of mismatches printed is 0 or 1.
  // The seed is printed on success as well, so that a run can be repeated.
  std::cout << "soak seed " << options.seed << ": " << r.calls << " calls in " << r.sessions << " sessions, "
            << r.checks << " checks, " << (r.ok ? 0 : 1) << " mismatches, " << seconds << " s\n";
  if (!r.ok) std::cout << r.report << (r.report.ends_with("\n") ? "" : "\n");
  return r.ok ? 0 : 1;
}

// The built-in demo scene, parsed.
bool LoadDemoScene(Scene* scene) {
  const EmbeddedFile* demo = FindEmbedded("demo.scene");
  if (demo == nullptr) {
    std::cerr << "the demo scene is not built in\n";
    return false;
  }
  SceneError error;
  // The text is built from pointer and size, so the embedded data needs no terminating zero.
  // ReadEmbedded is handed over so that the files the scene names come from the tool itself, not
  // from the current folder.
  if (!ParseScene(std::string(reinterpret_cast<const char*>(demo->data), demo->size), "demo.scene",
                  ReadEmbedded, scene, &error)) {
    std::cerr << error.message() << "\n";
    return false;
  }
  return true;
}

// Returns 2 if the scene cannot be loaded, 1 on a mismatch and 0 on a match. The report and
// statistics are printed in both of the last two cases; the output paths are named only after a
// match.
int Demo(const std::string& outDir) {
  Scene scene;
  if (!LoadDemoScene(&scene)) return 2;
  std::error_code ec;
  fs::create_directories(outDir, ec);
  RunOptions o;
  o.pngPath = (fs::path(outDir) / "demo.png").string();
  o.streamPath = (fs::path(outDir) / "demo.stream").string();
  o.outputDir = outDir;
  ProgressLine progress("demo", kSceneProgressDelay);
  o.progress = [&progress](size_t done, size_t total) { progress.Update(done, total); };
  const RunResult r = RunScene(scene, o);
  progress.Clear();
  std::cout << "demo: " << r.report << (r.report.ends_with("\n") ? "" : "\n");
  std::cout << FormatStats(r.stats);
  if (r.match) std::cout << "wrote " << o.pngPath << " and " << o.streamPath << "\n";
  return r.match ? 0 : 1;
}

// All n sessions take the same parsed scene. The command line keeps n within 1 to 1000, so zero
// does not arrive here from Run.
int Sessions(unsigned n) {
  Scene scene;
  if (!LoadDemoScene(&scene)) return 2;
  const SessionsResult r = RunSessions(scene, n);
  std::cout << FormatSessions(r);
  return r.allMatch ? 0 : 1;
}

// Separates the two kinds of failure by exit status: 2 when a file cannot be read or written, 1
// when the recorded bytes do not decode. No PNG is written for a stream that does not decode.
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
  // The image is made from the surface and the palette as they stand after the last command of the
  // stream, so a late palette change colours the whole picture.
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
  // Printed before the result is looked at, so whatever was listed up to a bad command still
  // appears, and only the exit status 1 tells of the failure.
  std::cout << listing;
  return ok ? 0 : 1;
}

// With a filter, get_subcommands searches all subcommands defined; without one it returns only
// those already parsed. The filter is what lets this work before parsing.
bool IsCommand(CLI::App& app, const std::string& name) {
  return !app.get_subcommands([&](CLI::App* sub) { return sub->get_name() == name; }).empty();
}

std::string CommandNames(CLI::App& app) {
  std::string names;
  // The filter accepts everything, which again means all defined subcommands and not the parsed
  // ones. The separator is put in front of each name but the first: "replay, play, dump".
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
    names += (names.empty() ? "" : ", ") + sub->get_name();
  return names;
}

}  // namespace

// Defines the subcommands, parses the arguments, then calls the function of the one that was
// chosen. CLI11 keeps references to the variables bound below, so they have to be declared in this
// scope and live until parsing is over; their initial values are the defaults. By convention the
// commands return 0 for success, 1 for a failed check and 2 for unusable input.
int Run(int argc, char** argv) {
  CLI::App app{"vexlane: run scenes through the display driver and its reference client"};
  // Exactly one subcommand per call. The dispatch at the end relies on this, and so do variables
  // such as scenes and stream, which two subcommands share.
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
  std::string replaySettings;
  replay->add_option("--settings", replaySettings,
                     "load the driver's settings from FILE (docs/settings.md) before the scene's own");
  replay->add_option("--trace", options.tracePath, "write every trace line of the driver to FILE");
  // Has to be set before parsing, so that a --store on the command line replaces it.
  options.storeDir = vx::client::DimStore::DefaultDirectory().string();
  replay->add_option("--store", options.storeDir,
                     "keep the persistent stores of clients that connect with dim= in DIR/NAME "
                     "(default: the user's cache folder)");
  bool freshStores = false, noPixelCount = false;
  replay->add_flag("--fresh-stores", freshStores,
                   "clients with dim= start with empty stores, removed at the end (as soak runs them)");
  replay->add_flag("--no-pixel-count", noPixelCount,
                   "do not count changed pixels between calls (soak's pace, for its failures)");
  // Kept as text and turned into numbers after parsing, so that a bad value gets this tool's own
  // message and exit status.
  std::string link;
  replay->add_option("--link", link,
                     "a slow link in virtual time: BITS_PER_SECOND[,LATENCY_MS] (same bytes on every run)");
  replay->add_option("--compress", options.compressLevel, "zstd level of the transport (default 3, 0 off)")
      ->check(CLI::Range(0, 19));

  std::string stream, png;
  auto* play = app.add_subcommand("play", "decode a recorded stream with the reference client and write its screen");
  play->add_option("STREAM", stream, "recorded stream")->required()->check(CLI::ExistingFile);
  play->add_option("--png", png, "the screen as PNG")->required();

  auto* dump = app.add_subcommand("dump", "list a recorded stream, one line per command");
  dump->add_option("STREAM", stream, "recorded stream")->required()->check(CLI::ExistingFile);

  FaultOptions faultOptions;
  auto* faults = app.add_subcommand("faults", "run scenes again with the n-th (or every k-th) allocation failing");
  faults->add_option("SCENE", scenes, "scene files, or folders of *.scene files")->required()->check(CLI::ExistingPath);
  faults->add_option("--max", faultOptions.maxRuns, "at most this many n-th-failure runs per scene, spread evenly (default: every n)");
  faults->add_option("--max-new", faultOptions.maxNewRuns,
                     "the same for operator new in the driver's calls (default: every n)");
  // A vector option would otherwise go on taking the arguments that follow. With `--every 2,3
  // a.scene` the comma list is one argument, split into 2 and 3, and a.scene is left for SCENE.
  faults->add_option("--every", faultOptions.every, "runs with every k-th allocation failing (default 2 3 7)")
      ->delimiter(',')
      ->allow_extra_args(false);
  faults->add_option("--every-connected", faultOptions.everyConnected,
                     "runs with every k-th allocation failing from the first connection on (default 2 3 7)")
      ->delimiter(',')
      ->allow_extra_args(false);
  faults->add_flag("--no-toss", faultOptions.noToss, "run with queue and toss disabled");
  faults->add_option("--only", faultOptions.only, "only the run with the N-th allocation failing, in this process");
  faults->add_flag("--only-new", faultOptions.onlyNew, "with --only: the N-th operator new fails instead");
  faults->add_option("--timeout", faultOptions.timeoutSeconds, "seconds before a run counts as hung (default 120)");

  SoakOptions soakOptions;
  auto* soak = app.add_subcommand("soak", "random sessions across every entry point, checked at random quiet points");
  soak->add_option("--ops", soakOptions.ops, "drawing calls in all (default 10000)");
  soak->add_option("--seed", soakOptions.seed, "the first session's seed (default 1)");
  soak->add_option("--per-session", soakOptions.callsPerSession, "drawing calls per session (default 2000)");
  soak->add_option("--out", soakOptions.outDir, "where a failing session is written (default out/soak)");
  std::string soakLink;
  soak->add_option("--link", soakLink, "the first session and every other one after it over a slow link in virtual time: BITS_PER_SECOND[,LATENCY_MS]");

  std::string out = "out";
  auto* demo = app.add_subcommand("demo", "run the built-in demo scene; writes DIR/demo.png and DIR/demo.stream");
  demo->add_option("--out", out, "output folder (default out)");

  unsigned sessions = 10;
  auto* many = app.add_subcommand("sessions", "run N demo sessions at once in this process; memory and calls per core");
  many->add_option("N", sessions, "number of sessions (default 10)")->check(CLI::Range(1, 1000));
  ServeOptions serveOptions;
  auto* serve = app.add_subcommand("serve", "serve scenes live to viewers over TCP (loopback unless --address)");
  // Not marked as required, unlike SCENE in replay and faults, so `serve --demo` parses without a
  // scene file.
  serve->add_option("SCENE", serveOptions.scenes, "scene files or folders; one session each, named by file stem")
      ->check(CLI::ExistingPath);
  serve->add_flag("--demo", serveOptions.demo, "serve the built-in demo as session demo");
  serve->add_flag("--loop", serveOptions.loop, "play every scene again from its start, forever");
  serve->add_option("--loop-pause", serveOptions.loopPauseMs,
                    "with --loop: rest MS at the end of each pass, once the viewers have it all (default 3000)");
  serve->add_option("--pace", serveOptions.paceMs,
                    "rest MS after each drawing call of a scene without wait lines (default 20; 0: none)")
      ->check(CLI::Range(0, 60000));
  serve->add_option("--address", serveOptions.address, "address to listen on (default 127.0.0.1)");
  serve->add_option("--port", serveOptions.port, "port (default 5930; 0: any free port)");
  serve->add_option("--token-file", serveOptions.tokenFile, "read the viewers' token from FILE");
  serve->add_option("--token-out", serveOptions.tokenOut,
                    "write a new token to FILE, mode 0600 (default " + ConfigText("token") + ")");
  serve->add_option("--web", serveOptions.webPort,
                    "also serve the browser viewer on PORT (page and WebSocket /session/NAME; 0: any free port)");
  serve->add_option("--web-root", serveOptions.webRoot, "the browser viewer's page folder (default: the one ./run web builds)");
  serve->add_flag("--tls", serveOptions.tls, "TLS on every connection");
  serve->add_option("--cert", serveOptions.cert, "TLS certificate, PEM (default " + ConfigText("cert.pem") + ")");
  serve->add_option("--key", serveOptions.key, "TLS key, PEM (default " + ConfigText("key.pem") + ")");
  serve->add_flag("--self-signed", serveOptions.selfSigned,
                  "make a self-signed certificate and key into --cert and --key unless both exist");
  serve->add_flag("--new-cert", serveOptions.newCert, "with --self-signed: make a new pair even if one exists");
  serve->add_option("--link", serveOptions.link, "emulate a link: BITS_PER_SECOND[,LATENCY_MS] per viewer");
  serve->add_flag("--no-toss", serveOptions.noToss, "run with queue and toss disabled");
  serve->add_option("--settings", serveOptions.settingsFile,
                    "load every session's driver settings from FILE (docs/settings.md) before its scene's own");
  serve->add_flag("--no-zstd", serveOptions.noZstd, "never compress");
  serve->add_option("--max-viewers", serveOptions.maxViewers, "viewers per session (default 4)");
  serve->add_option("--stall-ms", serveOptions.stallMs, "drop a viewer whose write does not finish in MS (default 10000)");
  serve->add_flag("--trace", serveOptions.traces, "the drivers' trace lines to stderr");
  serve->add_option("--seconds", serveOptions.seconds, "stop after this long (default: at SIGINT or SIGTERM)");

  X11Options x11Options;
  auto* x11 = app.add_subcommand("x11", "run programs in a real X server (X.Org with our module) and serve it as session x11");
  x11->add_option("--size", x11Options.size, "screen WxH, up to 1280x1024 (default 1024x768)");
  x11->add_option("--colours", x11Options.colours, "256 (depth 8) or 16 (depth 4) (default 256)");
  x11->add_option("--record", x11Options.record, "keep the driver's stream in FILE (for play and dump)");
  x11->add_flag("--keep", x11Options.keepFolder, "keep the X server's folder (config, log) at the end");
  // From here most options fill the ServeOptions inside x11Options, which is separate from
  // serveOptions. An option added to serve is therefore not known to x11 until it is added here as
  // well.
  x11->add_option("--address", x11Options.serve.address, "address to listen on (default 127.0.0.1)");
  x11->add_option("--port", x11Options.serve.port, "port (default 5930; 0: any free port)");
  x11->add_option("--web", x11Options.serve.webPort,
                  "also serve the browser viewer on PORT (page and WebSocket /session/x11; 0: any free port)");
  x11->add_option("--web-root", x11Options.serve.webRoot, "the browser viewer's page folder (default: the one ./run web builds)");
  x11->add_option("--token-file", x11Options.serve.tokenFile, "read the viewers' token from FILE");
  x11->add_option("--token-out", x11Options.serve.tokenOut, "write a new token to FILE, mode 0600 (default: as serve)");
  x11->add_flag("--tls", x11Options.serve.tls, "TLS on every connection");
  x11->add_option("--cert", x11Options.serve.cert, "TLS certificate, PEM (default vexlane-cert.pem)");
  x11->add_option("--key", x11Options.serve.key, "TLS key, PEM (default vexlane-key.pem)");
  x11->add_flag("--self-signed", x11Options.serve.selfSigned, "make a self-signed certificate and key into --cert and --key");
  x11->add_option("--link", x11Options.serve.link, "emulate a link: BITS_PER_SECOND[,LATENCY_MS] per viewer");
  x11->add_flag("--no-toss", x11Options.serve.noToss, "run with queue and toss disabled");
  x11->add_flag("--no-zstd", x11Options.serve.noZstd, "never compress");
  x11->add_option("--max-viewers", x11Options.serve.maxViewers, "viewers (default 4)");
  x11->add_option("--stall-ms", x11Options.serve.stallMs, "drop a viewer whose write does not finish in MS (default 10000)");
  x11->add_flag("--trace", x11Options.serve.traces, "the driver's trace lines to stderr");
  x11->add_option("--seconds", x11Options.serve.seconds, "stop after this long (default: at SIGINT, SIGTERM or the program's end)");
  // After "--" CLI11 reads everything as positional, so the program's own options are not mistaken
  // for ours: `x11 --size 800x600 -- prog -v 1` gives {"prog", "-v", "1"}.
  x11->add_option("PROGRAM", x11Options.program, "after --: the program and its arguments");

  ViewOptions viewOptions;
  auto* view = app.add_subcommand("view", "watch a served session: a window, or headless with --png/--until-quiet");
  view->add_option("HOST:PORT", viewOptions.hostPort, "the host")->required();
  view->add_option("--session", viewOptions.session, "session name (default demo)");
  view->add_option("--token-file", viewOptions.tokenFile, "the host's token (default " + ConfigText("token") + ")");
  view->add_flag("--tls", viewOptions.tls, "connect with TLS");
  view->add_option("--ca", viewOptions.caFile, "with --tls: check the host's certificate against FILE");
  view->add_flag("--no-zstd", viewOptions.noZstd, "do not ask for compression");
  view->add_option("--colours", viewOptions.colours, "16 or 256 (default: the session's)");
  view->add_option("--resolution", viewOptions.resolution, "preferred resolution WxH (default: the session's)");
  view->add_option("--large-cache", viewOptions.largeCache, "large cache bytes (default 1048576)");
  view->add_option("--tiny-cache", viewOptions.tinyCache, "tiny cache bytes (default 8192)");
  // Takes zero or one value, so a bare --store is valid. The option's pointer is kept because the
  // string alone cannot tell a bare --store from none at all; its count does so after parsing.
  auto* viewStore = view->add_option("--store", viewOptions.store,
                   "keep a persistent bitmap cache in DIR (no DIR: " + DefaultStoreText() + ")")
      ->expected(0, 1);
  view->add_option("--png", viewOptions.png,
                   "headless: write the screen as PNG at the end (the scene's end, --until-quiet, --limit, "
                   "SIGINT or SIGTERM)");
  view->add_option("--until-quiet", viewOptions.untilQuiet,
                   "end after MS without data, or at the scene's end (headless, or with --screenshot)");
  view->add_option("--limit", viewOptions.limitMs, "headless: give up after MS (default 600000)");
  view->add_option("--screenshot", viewOptions.screenshot,
                   "window: write what it shows when quiet (--until-quiet, default 1000), then end");
  view->add_flag("--headless", viewOptions.headless, "no window");

  // The initial contents are the default list, and rates given with --rates replace it instead of
  // adding to it.
  std::vector<uint64_t> rates{9600, 28800, 128000, 1000000};
  bool benchZstd = false;
  auto* linkBench = app.add_subcommand("link-bench", "time to screen of the demo over emulated links; a Markdown table");
  linkBench->add_option("--rates", rates, "link rates in bit/s (default 9600 28800 128000 1000000)");
  linkBench->add_flag("--zstd", benchZstd, "compress the stream");
  std::string benchDocs;
  linkBench->add_option("--update-docs", benchDocs,
                        "run both tables (plain and zstd) and write them over the section \"Time to screen over "
                        "TCP\" of FILE (docs/performance.md)");

  // Checked before CLI11 sees the arguments, so that a mistyped command is answered with the list
  // of commands. argc is tested first, since argv[1] is no string when there are no arguments.
  // Anything starting with '-' passes through, which keeps `vexlane --help` working. This has to
  // stay below the last add_subcommand, or later commands would count as unknown.
  if (argc < 2 || (argv[1][0] != '-' && !IsCommand(app, argv[1]))) {
    std::cerr << "vexlane: " << (argc < 2 ? std::string("no command given") : "unknown command '" + EscapeControls(argv[1]) + "'")
              << "; the commands are " << CommandNames(app) << " (vexlane --help describes them)\n";
    return 2;
  }
  // The macro contains a return: on a parse error or --help it leaves Run with CLI11's own exit
  // status. The bound variables hold the user's values only from the next line on.
  CLI11_PARSE(app, argc, argv);

  // A subcommand converts to true if it was the one parsed. An empty string means that no link was
  // asked for, and options.link then keeps its default.
  if (*replay && !link.empty()) {
    std::pair<uint64_t, uint32_t> l;
    if (!ParseLink(link, &l)) {
      std::cerr << "--link: expected BITS_PER_SECOND[,LATENCY_MS], got '" << link << "'\n";
      return 2;
    }
    options.link = l;
  }
  if (*replay) {
    if (!replaySettings.empty()) {
      std::string error;
      // Read before the scenes are, so an unusable settings file ends the command with 2 before
      // anything runs.
      options.settings = SettingsFile::Read(replaySettings, &error);
      if (!options.settings) {
        std::cerr << "vexlane replay: " << error << "\n";
        return 2;
      }
    }
    // Applied after parsing, so --fresh-stores wins over both the default folder and an explicit
    // --store, in whatever order they were given.
    if (freshStores) options.storeDir.clear();
    if (noPixelCount) options.countChangedPixels = false;
    return Replay(scenes, options, stats, json);
  }
  if (*play) return Play(stream, png);
  if (*dump) return Dump(stream);
  if (*demo) return Demo(out);
  if (*faults) return Faults(scenes, faultOptions);
  // A link for soak is checked in the same way as for replay, before the first session starts.
  if (*soak && !soakLink.empty()) {
    std::pair<uint64_t, uint32_t> l;
    if (!ParseLink(soakLink, &l)) {
      std::cerr << "--link: expected BITS_PER_SECOND[,LATENCY_MS], got '" << soakLink << "'\n";
      return 2;
    }
    soakOptions.link = l;
  }
  if (*soak) return Soak(soakOptions);
  if (*many) return Sessions(sessions);
  if (*serve) return Serve(serveOptions);
#if VX_HAVE_X11
  if (*x11) return X11(x11Options);
#else
  // The subcommand is defined in both builds, so its help and option checks stay the same; only
  // this branch differs and says what the build needs.
  if (*x11) {
    std::cerr << "vexlane x11: built without the X session (install the packages xserver-xorg-dev, libx11-dev and "
                 "libxtst-dev, then build again)\n";
    return 2;
  }
#endif
  if (*view) {
    // True for --store with or without a folder. View needs this flag because the folder's name
    // may be empty in both cases.
    viewOptions.useStore = viewStore->count() > 0;
    return View(viewOptions);
  }
  // With --update-docs both tables are run, plain and compressed, so --zstd has no effect there.
  if (*linkBench) return benchDocs.empty() ? LinkBench(rates, benchZstd) : LinkBenchDocs(rates, benchDocs);
  // Reached only by a subcommand that has no branch above, so a new one needs its own line in this
  // chain.
  return 2;
}

// Whatever a file or an option holds ends in a message, never an abort.
int main(int argc, char** argv) {
  // Parse errors are dealt with inside Run by the CLI11 macro. What arrives here is other
  // exceptions derived from std::exception, for example from a filesystem call without an
  // error_code or from a conflicting option definition. They end with 2, the status of unusable
  // input, so they are not taken for a mismatch.
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "vexlane: " << EscapeControls(e.what()) << "\n";
    return 2;
  }
}
