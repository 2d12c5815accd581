// `vexlane x11`: a real X server session served to viewers as `serve` does.
#include <vxtool/x11.h>

#include <vxtool/scene.h>
#include <vxtool/serve.h>

#include <vxx11/x11.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>

#include <pthread.h>

namespace vx::tool {

int X11(const X11Options& o) {
  vx::client::Resolution size{};
  if (!ParseResolution(o.size, &size) || size.hRes > 1280 || size.vRes > 1024 || size.hRes < 64 || size.vRes < 64) {
    std::cerr << "vexlane x11: --size expects WxH, 64x64 to 1280x1024, got " << o.size << "\n";
    return 2;
  }
  if (o.colours == 16) {
    // The X server's depth-4 screen does not yet reach the viewers exactly.
    std::cerr << "vexlane x11: --colours 16 is not available yet (the 4-bit X screen is not matched exactly); "
                 "a viewer with --colours 16 on a 256-colour session sees its colours matched\n";
    return 2;
  }
  if (o.colours != 256) {
    std::cerr << "vexlane x11: --colours is 256\n";
    return 2;
  }
  vx::net::HostOptions h;
  std::mutex logMutex;
  std::string tokenOut;
  if (!HostOptionsFor(o.serve, "vexlane x11", &h, &tokenOut, &logMutex)) return 2;
  if (!o.record.empty()) h.records["x11"] = o.record;

  // SIGINT and SIGTERM end the session; they are awaited by this thread,
  // and the X server and the programs never see them (groups of their own).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vx::x11::XOptions x;
  x.width = size.hRes;
  x.height = size.vRes;
  x.colours = o.colours;
  x.keepFolder = o.keepFolder;
  x.log = h.log;
  std::string error;
  auto xs = vx::x11::XSession::Start(x, &error);
  if (!xs) {
    std::cerr << "vexlane x11: " << error << "\n";
    return 2;
  }
  const bool noToss = o.serve.noToss;
  vx::net::SessionConfig session{"x11", xs->Program([noToss](vx::Platform& p) {
                                   if (noToss) p.SetDword(kVexl16Key, "QVAVexlaneFlags", 0xFFFFFFFEu);
                                 }),
                                 false};
  vx::net::Host host(h);
  if (!host.AddSession(std::move(session), &error) || !host.Start(&error)) {
    std::cerr << "vexlane x11: " << error << "\n";
    return 2;
  }
  std::printf("X display %s (%dx%d, %d colours) served on %s:%u%s as session x11\n", xs->display().c_str(),
              xs->width(), xs->height(), o.colours, o.serve.address.c_str(), host.port(),
              o.serve.tls ? " with TLS" : "");
  PrintWebPort(o.serve, host);
  std::printf("token in %s\n", o.serve.tokenFile.empty() ? tokenOut.c_str() : o.serve.tokenFile.c_str());
  std::fflush(stdout);
  if (!o.program.empty() && !xs->Run(o.program, &error)) {
    std::cerr << "vexlane x11: " << error << "\n";
    return 2;
  }
  // Until a signal, the program's end or the X server's.
  const timespec tick{0, 100'000'000};
  double waited = 0;
  int status = 0;
  for (;;) {
    if (sigtimedwait(&set, nullptr, &tick) > 0) break;
    waited += 0.1;
    if (o.serve.seconds > 0 && waited >= o.serve.seconds) break;
    if (!o.program.empty() && !xs->ProgramsRunning()) break;
    if (!xs->ServerRunning()) {
      std::cerr << "vexlane x11: the X server ended\n";
      status = 1;
      break;
    }
  }
  PrintStats("x11", host.Stats("x11"));
  const vx::x11::XChanges c = xs->changes();
  const double all = static_cast<double>(c.pixelArea + c.copyArea);
  std::printf("X changes: %llu areas as pixels (%llu pixels, %.1f%%), %llu screen copies (%llu pixels), %llu palette "
              "entries, %llu cursor shapes, %llu cursor moves\n",
              static_cast<unsigned long long>(c.pixelBlits), static_cast<unsigned long long>(c.pixelArea),
              all > 0 ? 100.0 * static_cast<double>(c.pixelArea) / all : 0.0, static_cast<unsigned long long>(c.copies),
              static_cast<unsigned long long>(c.copyArea), static_cast<unsigned long long>(c.paletteEntries),
              static_cast<unsigned long long>(c.cursorShapes), static_cast<unsigned long long>(c.cursorMoves));
  host.Stop();
  xs->Stop();
  return status;
}

}  // namespace vx::tool
