// The X server's processor time per drawing request, alone (fb drawing, the
// module reporting nothing) and in a session (the module reporting every
// change, a viewer connected), in one binary. The requests are a mix a
// terminal and a window system make: solid fills, core-font text, lines and
// scrolls (CopyArea within the window). Reported: the X server's CPU per
// request (the benchmark's time) and this process's CPU per request (the
// session's program, the driver, the host and the in-process viewer).
#include <vxx11/x11.h>

#include <vxnet/host.h>
#include <vxnet/viewer.h>

#include <vxclient/c2h.h>

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";
constexpr int kRequests = 4000;

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_XRequests(benchmark::State& state) {
  const bool session = state.range(0) == 1;
  if (::access("/usr/lib/xorg/Xorg", X_OK) != 0) return state.SkipWithError("no X server");
  vx::x11::XOptions o;
  o.width = 800;
  o.height = 600;
  o.report = session;
  o.programOutput = false;
  std::string error;
  auto xs = vx::x11::XSession::Start(o, &error);
  if (!xs) return state.SkipWithError(error.c_str());
  vx::net::HostOptions h;
  h.token = kToken;
  auto host = std::make_unique<vx::net::Host>(h);
  if (!host->AddSession({"x11", xs->Program(), false}, &error) || !host->Start(&error))
    return state.SkipWithError(error.c_str());
  std::unique_ptr<vx::net::Viewer> viewer;
  if (session) {
    vx::net::ViewerOptions v;
    v.port = host->port();
    v.session = "x11";
    v.token = kToken;
    v.prefs = vx::client::PrefsFor(true, {800, 600});
    viewer = std::make_unique<vx::net::Viewer>(v);
    if (!viewer->Connect(&error)) return state.SkipWithError(error.c_str());
    viewer->Start();
  }
  setenv("XAUTHORITY", xs->authFile().c_str(), 1);
  Display* dpy = XOpenDisplay(xs->display().c_str());
  if (!dpy) return state.SkipWithError("cannot open the display");
  const int screen = DefaultScreen(dpy);
  Window w = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 0, 0, 600, 400, 0, BlackPixel(dpy, screen),
                                 WhitePixel(dpy, screen));
  XMapWindow(dpy, w);
  GC gc = XCreateGC(dpy, w, 0, nullptr);
  Font font = XLoadFont(dpy, "fixed");
  XSetFont(dpy, gc, font);
  XSync(dpy, False);
  clockid_t server{};
  if (clock_getcpuclockid(xs->serverPid(), &server) != 0) return state.SkipWithError("no CPU clock of the X server");
  double selfCpu = 0;
  uint64_t requests = 0;
  for (auto _ : state) {
    const double s0 = CpuSeconds(server), p0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < kRequests; ++i) {
      XSetForeground(dpy, gc, static_cast<unsigned long>(i % 8));
      switch (i % 4) {
        case 0: XFillRectangle(dpy, w, gc, (i * 37) % 550, (i * 53) % 350, 50, 50); break;
        case 1: XDrawString(dpy, w, gc, (i * 29) % 500, 13 + (i * 13) % 380, "the quick brown fox", 19); break;
        case 2: XDrawLine(dpy, w, gc, (i * 7) % 600, 0, (i * 11) % 600, 399); break;
        default: XCopyArea(dpy, w, w, gc, 0, 13, 600, 387, 0, 0); break;
      }
    }
    XSync(dpy, False);
    if (session && !host->Pause("x11", std::chrono::seconds(30))) return state.SkipWithError("no quiet point");
    if (session) host->Resume("x11");
    requests += kRequests;
    state.SetIterationTime(CpuSeconds(server) - s0);
    selfCpu += CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0;
  }
  state.counters["session_us_per_request"] = requests ? selfCpu * 1e6 / static_cast<double>(requests) : 0;
  state.SetItemsProcessed(static_cast<int64_t>(requests));
  XCloseDisplay(dpy);
  viewer.reset();
  host->Stop();
  xs->Stop();
}
// 0: the X server drawing alone; 1: with the module reporting to a session.
BENCHMARK(BM_XRequests)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
