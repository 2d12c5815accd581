// vx_compare: the stream against VNC and lossless x264 on the same screens.
//
// For every scene it records the shadow screen after every drawing call,
// then counts what each side puts on the wire for those screens: the
// driver's stream and the network host's messages (in virtual time, over
// links of several speeds); libvncserver's updates on the socket to a
// libvncclient viewer (every frame, and pulled by the viewer over the same
// links); ffmpeg's lossless H.264 of the frames. Every VNC update and the
// decoded video are checked against the frames. It writes a Markdown report
// and a plot; any failed run is an error, and then nothing is written.
//
//   vx_compare [--short] [--keep-tcp-from DOC] OUT.md PLOT.png SCENE...
//
// --short: one link, no video and no plot (the form CI runs).
// --keep-tcp-from DOC: the section over real TCP that `vexlane link-bench
// --update-docs` writes is taken from DOC as it stands.
#include "frames.h"
#include "ours.h"
#include "report.h"
#include "vnc.h"
#include "x264.h"

#include <rfb/rfb.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace vx::compare;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Our figures twice; false with *error when a run failed.
bool RunOursTwice(const vx::tool::Scene& scene, uint64_t bps, OursResult* out, double* spread,
                  std::string* error) {
  const OursResult a = RunOurs(scene, bps, 0);
  const OursResult b = RunOurs(scene, bps, 0);
  for (const OursResult* r : {&a, &b})
    if (!r->match) {
      *error = "ours at " + std::to_string(bps) + " bit/s: " + r->report;
      return false;
    }
  for (auto [x, y] : {std::pair{a.stream, b.stream}, std::pair{a.wire, b.wire}})
    *spread = std::max(*spread, RelativeDifference(double(x), double(y)));
  *spread = std::max(*spread, RelativeDifference(a.timeMs, b.timeMs));
  *out = a;
  return true;
}

bool Check(const VncResult& r, const std::string& what, std::vector<std::string>* errors) {
  if (!r.ok) errors->push_back(what + ": " + r.error);
  return r.ok;
}

SceneReport RunScene(const std::string& file, const ReportInputs& in, const fs::path& workDir,
                     std::vector<std::string>* errors) {
  SceneReport rep;
  rep.name = fs::path(file).stem().string();
  vx::tool::Scene scene;
  vx::tool::SceneError error;
  if (!vx::tool::LoadSceneFile(file, &scene, &error)) {
    errors->push_back(error.message());
    return rep;
  }
  vx::tool::RunResult plain;
  const std::vector<Frame> frames = Record(scene, &plain);
  if (!plain.match) errors->push_back(rep.name + ": the replay did not match: " + plain.report);
  rep.frames = frames.size();
  for (const Frame& f : frames) rep.copies += f.copy ? 1 : 0;

  std::string e;
  std::cerr << rep.name << ": ours\n";
  if (!RunOursTwice(scene, 0, &rep.ours, &rep.spread, &e)) errors->push_back(rep.name + ": " + e);
  rep.oursLinked.resize(in.links.size());
  for (size_t k = 0; k < in.links.size(); ++k)
    if (!RunOursTwice(scene, in.links[k], &rep.oursLinked[k], &rep.spread, &e))
      errors->push_back(rep.name + ": " + e);

  for (const char* enc : {"tight", "zrle", "hextile"})
    for (int bpp : {8, 32}) {
      std::cerr << rep.name << ": VNC " << enc << " at " << bpp << " bpp\n";
      VncRun run{{enc, bpp}, RunEveryFrame(frames, {enc, bpp}), {}};
      Check(run.every, rep.name + ": VNC " + enc + " " + std::to_string(bpp) + " bpp", errors);
      rep.vnc.push_back(std::move(run));
    }
  rep.best = BestOf(rep.vnc, 0);
  rep.best32 = BestOf(rep.vnc, 32);
  for (size_t b : {rep.best, rep.best32}) {
    if (b >= rep.vnc.size() || !rep.vnc[b].pulled.empty()) continue;
    VncRun& run = rep.vnc[b];
    std::cerr << rep.name << ": VNC " << run.config.encoding << " at " << run.config.bpp << " bpp, pulled\n";
    for (uint64_t bps : in.links) {
      run.pulled.push_back(RunPulled(frames, run.config, bps, 0));
      const std::string what = rep.name + ": VNC " + run.config.encoding + " pulled at " + std::to_string(bps);
      if (Check(run.pulled.back(), what, errors)) {
        const VncResult again = RunPulled(frames, run.config, bps, 0);
        rep.spread = std::max(rep.spread, RelativeDifference(double(again.bytes), double(run.pulled.back().bytes)));
      }
    }
  }
  if (!in.video) return rep;
  std::cerr << rep.name << ": x264\n";
  rep.x264 = RunX264(frames, workDir.string());
  if (!rep.x264.ok) errors->push_back(rep.name + ": x264: " + rep.x264.error);
  return rep;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);  // a viewer or encoder that went away is an error, not a signal
  rfbLogEnable(0);
  std::vector<std::string> args(argv + 1, argv + argc);
  ReportInputs inputs;
  for (;;) {
    if (!args.empty() && args[0] == "--short") {
      inputs.links = {kShortLink};
      inputs.video = false;
      args.erase(args.begin());
    } else if (args.size() >= 2 && args[0] == "--keep-tcp-from") {
      inputs.tcpSection = TcpSection(ReadText(args[1]));
      args.erase(args.begin(), args.begin() + 2);
    } else {
      break;
    }
  }
  if (args.size() < 3) {
    std::cerr << "usage: vx_compare [--short] [--keep-tcp-from DOC] OUT.md PLOT.png SCENE...\n";
    return 2;
  }
  const fs::path outMd = args[0], outPng = args[1];
  const fs::path workDir = fs::temp_directory_path() / ("vx_compare_" + std::to_string(getpid()));
  fs::create_directories(workDir);
  std::vector<std::string> errors;
  for (size_t a = 2; a < args.size(); ++a) inputs.scenes.push_back(RunScene(args[a], inputs, workDir, &errors));
  for (const SceneReport& r : inputs.scenes)
    if (r.spread > 0.01) errors.push_back(r.name + ": two runs differ by " + Percent(r.spread));
  std::error_code ec;
  if (!errors.empty()) {
    fs::remove_all(workDir, ec);
    for (const std::string& e : errors) std::cerr << "error: " << e << "\n";
    std::cerr << "nothing written\n";
    return 1;
  }
  std::string why;
  const bool written = WriteReport(inputs, outMd, outPng, workDir, &why);
  fs::remove_all(workDir, ec);
  if (!written) {
    std::cerr << "error: " << why << "\n";
    return 1;
  }
  std::cout << "wrote " << outMd.string() << (inputs.video ? " and " + outPng.string() : "") << "\n";
  return 0;
}
