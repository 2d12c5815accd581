/*
 * Runs scenes as live sessions that viewers join over the network, and runs such a viewer. Serve
 * loads the scenes, has HostOptionsFor turn its options into the host's, gives the host one
 * SceneProgram factory per scene and then waits for a signal or a time limit. Each program a
 * factory makes is a LiveScene, which passes the host's steps on to a LivePlayer. View goes the
 * other way: it parses an address, connects, shows or waits for the stream and reports what
 * arrived. Both find their default token file through ConfigFile, and both block SIGINT and
 * SIGTERM before Host::Start or Viewer::Connect runs.
 */
#include <vxtool/serve.h>

#include "embedded.h"

#include <vxtool/common.h>

#include <vxclient/dimstore.h>
#include <vxclient/png.h>
#include <vxreplay/replay.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace vx::tool {

namespace fs = std::filesystem;

// Parses the built-in "demo.scene". The reader handed to ParseScene looks names up among the
// embedded files too, so whatever the scene refers to has to be embedded with it; nothing here is
// read from disk.
bool LoadDemoScene(Scene* out, std::string* error) {
  // Has to stay alive until ParseScene returns: find hands out pointers to its elements, and the
  // reader calls find.
  const auto files = EmbeddedFiles();
  auto find = [&](const std::string& name) -> const EmbeddedFile* {
    for (const EmbeddedFile& f : files)
      if (name == f.name) return &f;
    return nullptr;
  };
  const EmbeddedFile* demo = find("demo.scene");
  if (demo == nullptr) {
    *error = "the demo scene is not built in";
    return false;
  }
  FileReader reader = [&](const std::string& name, std::vector<BYTE>* bytes) {
    const EmbeddedFile* f = find(name);
    if (f == nullptr) return false;
    bytes->assign(f->data, f->data + f->size);
    return true;
  };
  SceneError e;
  // The text is built from pointer and size, so the embedded data needs no terminating zero.
  if (!ParseScene(std::string(reinterpret_cast<const char*>(demo->data), demo->size), "demo.scene", reader, out,
                  &e)) {
    *error = e.message();
    return false;
  }
  return true;
}

namespace {

// True if the scene holds at least one wait statement. LiveScene then adds no pauses of its own,
// so the scene's timing is not stretched twice.
bool HasWaits(const Scene& scene) {
  return std::any_of(scene.statements.begin(), scene.statements.end(),
                     [](const Statement& st) { return std::holds_alternative<WaitStmt>(st.op); });
}

// The mode of the scene's first client, as its connect line asks.
vx::net::SessionMode SceneMode(const Scene& scene) {
  for (const Statement& st : scene.statements) {
    const auto* c = std::get_if<ConnectStmt>(&st.op);
    // A connect that the scene expects to be refused says nothing about the mode of the session,
    // so the search goes on to the next one.
    if (c == nullptr || c->expectRefused) continue;
    const auto& pref = c->prefs.preference;
    vx::net::SessionMode m;
    m.is256 = (pref.colorCaps & vx::client::caps::kColor8Bit) != 0;
    // Without a listed resolution, width and height keep the defaults of SessionMode; a scene with
    // no usable connect line gets those defaults for the colour depth as well.
    if (!pref.resolutions.empty()) {
      m.width = pref.resolutions[0].hRes;
      m.height = pref.resolutions[0].vRes;
    }
    return m;
  }
  return {};
}

// Adapts one run of a scene to the host's Program interface. The statements are the steps: size()
// is their number, and Step(i) plays statement i. It shares ownership of the scene, which player_
// was built from.
class LiveScene final : public vx::net::Program {
 public:
  // The initialisers run in the order the members are declared, and they rely on it: scene_ is set
  // before HasWaits and player_ use it, and wait_ is copied out of options before options is moved
  // into player_.
  LiveScene(std::shared_ptr<const Scene> scene, RunOptions options, vx::replay::Replay& replay, DWORD paceMs)
      : scene_(std::move(scene)),
        wait_(options.wait),
        paceMs_(HasWaits(*scene_) ? 0 : paceMs),
        player_(*scene_, std::move(options), replay) {}
  void Prepare() override { player_.ApplyLeadingSettings(); }
  bool Enable(std::string* error) override { return player_.Enable(error); }
  bool ready() const override { return player_.ready(); }
  size_t size() const override { return scene_->statements.size(); }
  vx::net::SessionMode mode() const override { return SceneMode(*scene_); }
  // A scene without waits of its own is played at a person's pace.
  bool Step(size_t i, std::string* error) override {
    if (!player_.Step(i, error)) return false;
    // The pause follows a drawing call that succeeded; other statements run on without delay.
    // wait_ is tested because calling an empty std::function throws.
    if (paceMs_ > 0 && wait_ && IsDrawingCall(scene_->statements[i].op)) wait_(paceMs_);
    return true;
  }
  void Operations(uint64_t* requested, uint64_t* sent, uint64_t* tossed) override {
    const Stats s = player_.stats();
    *requested = s.opsRequested;
    *sent = s.opsSent;
    *tossed = s.opsTossed;
  }

 private:
  std::shared_ptr<const Scene> scene_;
  std::function<void(DWORD)> wait_;
  DWORD paceMs_;
  LivePlayer player_;
};

}  // namespace

// The factory captures the scene pointer and the options by value, so it stays usable after the
// caller's variables are gone. Each call builds a new LiveScene with its own RunOptions, while the
// parsed scene itself is shared.
vx::net::ProgramFactory SceneProgram(std::shared_ptr<const Scene> scene, const LiveOptions& options) {
  return [scene, options](vx::replay::Replay& replay, std::function<void(DWORD)> wait) {
    RunOptions o;
    o.noToss = options.noToss;
    o.settings = options.settings;
    o.countChangedPixels = false;  // a statistic of replays; a copy of the screen per call
    o.wait = std::move(wait);
    return std::make_unique<LiveScene>(scene, std::move(o), replay, options.paceMs);
  };
}

// Reads "RATE" or "RATE,LATENCY": "56000,100" gives 56000 bit/s and 100 ms, "56000" alone gives a
// latency of 0. The outputs are written only after both numbers have passed, so a failure leaves
// them as they were.
bool ParseLink(const std::string& text, uint64_t* bps, uint32_t* latency, std::string* error) {
  const auto comma = text.find(',');
  const std::string rate = text.substr(0, comma);
  const std::string lat = comma == std::string::npos ? "0" : text.substr(comma + 1);
  try {
    size_t used = 0;
    const unsigned long long r = std::stoull(rate, &used);
    // stoull stops at the first character that is no digit; comparing used with the length refuses
    // "56k", which would otherwise pass as 56. This throw and those of stoull end in the same
    // catch, which makes the one message.
    if (used != rate.size() || r < 300 || r > 10'000'000'000ull) throw std::invalid_argument("rate");
    size_t used2 = 0;
    const unsigned long l = std::stoul(lat, &used2);
    if (used2 != lat.size() || l > 10000) throw std::invalid_argument("latency");
    *bps = r;
    *latency = static_cast<uint32_t>(l);
    return true;
  } catch (const std::exception&) {
    *error = "--link " + text + ": expected BITS_PER_SECOND[,LATENCY_MS] (300 bit/s or more, latency up to 10000 ms)";
    return false;
  }
}

// Accepts "800x600" or "800X600" and leaves *out alone on failure.
bool ParseResolution(const std::string& text, vx::client::Resolution* out) {
  unsigned w = 0, h = 0;
  char x = 0, extra = 0;
  // Exactly three conversions must succeed. The fourth, extra, is there to catch trailing text:
  // "800x600a" converts four and is refused, "800x" converts two.
  if (std::sscanf(text.c_str(), "%u%c%u%c", &w, &x, &h, &extra) != 3 || (x != 'x' && x != 'X')) return false;
  // The upper bound is what a USHORT holds, so the casts below cannot cut a value short.
  if (w == 0 || h == 0 || w > 0xFFFF || h > 0xFFFF) return false;
  *out = {static_cast<USHORT>(w), static_cast<USHORT>(h)};
  return true;
}

void PrintStats(const std::string& name, const vx::net::SessionStats& s) {
  std::printf(
      "session %s: viewers %llu now, %llu joined, %llu refused, %llu dropped; stream %llu bytes to viewers, "
      "%llu on the wire, driver wrote %llu; operations requested %llu, sent %llu, tossed %llu; client data "
      "%llu (%llu refused), pointer moves %llu, input %llu (%llu ignored), loops %llu%s%s\n",
      name.c_str(), static_cast<unsigned long long>(s.viewers), static_cast<unsigned long long>(s.joins),
      static_cast<unsigned long long>(s.refused), static_cast<unsigned long long>(s.dropped),
      static_cast<unsigned long long>(s.streamBytes), static_cast<unsigned long long>(s.wireBytes),
      static_cast<unsigned long long>(s.bytesWritten), static_cast<unsigned long long>(s.opsRequested),
      static_cast<unsigned long long>(s.opsSent), static_cast<unsigned long long>(s.opsTossed),
      static_cast<unsigned long long>(s.clientData), static_cast<unsigned long long>(s.clientDataRefused),
      static_cast<unsigned long long>(s.pointerMoves), static_cast<unsigned long long>(s.inputEvents),
      static_cast<unsigned long long>(s.inputIgnored), static_cast<unsigned long long>(s.loops),
      s.error.empty() ? "" : "; error: ", s.error.c_str());
}


// Finds the page relative to the running program: the first parent_path drops the file name, the
// other two climb two folders. /a/build/tools/vexlane gives /a/wasm/page. If the link cannot be
// read, the relative folder "web" is used.
std::string DefaultWebRoot() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "web";
  return (exe.parent_path().parent_path().parent_path() / "wasm" / "page").string();
}

void PrintWebPort(const ServeOptions& o, const vx::net::Host& host) {
  if (o.webPort)
    std::printf("browser viewer on %s://%s:%u/ (the page asks for the token)\n", o.tls ? "https" : "http",
                o.address.c_str(), host.webPort());
}

// A web port of 0 means no browser viewer and is a success. Otherwise the page's files are checked
// now, so that a missing one stops the start with a message and not a visitor's page later.
bool SetWebPort(const ServeOptions& o, vx::net::HostOptions* h, std::string* error) {
  if (!o.webPort) return true;
  h->webPort = o.webPort;
  h->webRoot = o.webRoot.empty() ? DefaultWebRoot() : o.webRoot;
  // With an error_code, is_regular_file does not throw on a path it cannot examine; it returns
  // false, and the file counts as missing.
  std::error_code ec;
  for (const char* f : {"index.html", "vexlane-page.js", "vexlane.js", "vexlane.wasm"})
    if (!fs::is_regular_file(fs::path(h->webRoot) / f, ec)) {
      *error = "no browser viewer's page in " + h->webRoot + " (" + f + " is missing; ./run web builds it)";
      return false;
    }
  return true;
}

// XDG_CONFIG_HOME comes before HOME, and a value that is not an absolute path is passed over as if
// unset. An empty path tells the caller that neither served.
fs::path ConfigDirectory() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x) / "vexlane";
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h) / ".config" / "vexlane";
  return {};
}

// Builds the default path of a configuration file and creates its folder on the way, so that a
// caller can write there at once. *path is set only on success.
bool ConfigFile(const std::string& name, std::string* path, std::string* error) {
  const fs::path dir = ConfigDirectory();
  if (dir.empty()) {
    *error = "no folder for " + name + ": neither XDG_CONFIG_HOME nor HOME is set (name the file)";
    return false;
  }
  if (!vx::client::MakePrivateDirectories(dir, error)) return false;
  *path = (dir / name).string();
  return true;
}

// Keeps an existing pair, or makes one when neither file exists or renew is set. *made tells the
// caller which of the two happened.
bool SelfSignedPair(const vx::net::TlsFiles& files, bool renew, bool* made, std::string* error) {
  std::error_code ec;
  const bool cert = fs::exists(files.certFile, ec), key = fs::exists(files.keyFile, ec);
  *made = false;
  if (!renew && cert && key) return true;
  // One file without the other is refused, because making a pair would overwrite the certificate
  // or key that is there. Only renew permits that.
  if (!renew && cert != key) {
    *error = (cert ? files.certFile : files.keyFile) + " exists without " + (cert ? files.keyFile : files.certFile) +
             ": give --new-cert to make a new pair";
    return false;
  }
  if (!vx::net::MakeSelfSigned(files, error)) return false;
  *made = true;
  return true;
}

// Fills *out from the command's options and prints its own error messages, so the caller only has
// to stop on false. The log function keeps the pointer logMutex, so the mutex must outlive the
// host that logs through it.
bool HostOptionsFor(const ServeOptions& o, const std::string& tool, vx::net::HostOptions* out, std::string* tokenPath,
                    std::mutex* logMutex) {
  vx::net::HostOptions& h = *out;
  h.address = o.address;
  h.port = o.port;
  h.allowZstd = !o.noZstd;
  h.traces = o.traces;
  h.maxViewers = o.maxViewers;
  h.handshakeTimeout = std::chrono::milliseconds(o.handshakeMs);
  h.stallTimeout = std::chrono::milliseconds(o.stallMs);
  h.clientData = vx::net::ClientDataToDriver;
  std::string error;
  if (!o.link.empty() && !ParseLink(o.link, &h.linkBitsPerSecond, &h.linkLatencyMs, &error)) {
    std::cerr << error << "\n";
    return false;
  }
  if (!SetWebPort(o, &h, &error)) {
    std::cerr << tool << ": " << error << "\n";
    return false;
  }
  // A reference to the caller's string: when ConfigFile picks the default path below, the caller
  // learns it too and can print where the token is.
  std::string& tokenOut = *tokenPath;
  tokenOut = o.tokenOut;
  if (!o.tokenFile.empty()) {
    if (!vx::net::ReadTokenFile(o.tokenFile, &h.token, &error)) {
      std::cerr << error << "\n";
      return false;
    }
  } else {
    h.token = vx::net::NewToken();
    // The order of the tests matters: no token, then no path for it, then the write. Each step
    // runs only if the one before succeeded, and the message below tells an empty token from the
    // other two failures.
    if (h.token.empty() || (tokenOut.empty() && !ConfigFile("token", &tokenOut, &error)) ||
        !vx::net::WriteTokenFile(tokenOut, h.token, &error)) {
      std::cerr << tool << ": " << (h.token.empty() ? "no randomness for a token" : error) << "\n";
      return false;
    }
  }
  if (o.tls) {
    // An empty name falls back to cert.pem or key.pem in the configuration folder. The two are
    // resolved separately, so one may be named and the other left to the default.
    vx::net::TlsFiles files{o.cert, o.key};
    if ((files.certFile.empty() && !ConfigFile("cert.pem", &files.certFile, &error)) ||
        (files.keyFile.empty() && !ConfigFile("key.pem", &files.keyFile, &error))) {
      std::cerr << tool << ": " << error << "\n";
      return false;
    }
    bool made = false;
    if (o.selfSigned && !SelfSignedPair(files, o.newCert, &made, &error)) {
      std::cerr << tool << ": " << error << "\n";
      return false;
    }
    if (o.selfSigned)
      std::printf("%s certificate %s and key %s\n", made ? "made" : "kept", files.certFile.c_str(),
                  files.keyFile.c_str());
    h.tls = files;
  }
  if (!o.quietLog)
    h.log = [logMutex](const std::string& line) {
      // The lock keeps lines whole and in turn when several threads log.
      std::lock_guard lock(*logMutex);
      std::fprintf(stderr, "%s\n", line.c_str());
    };

  return true;
}

// Returns 2 when anything fails before the host is serving, and 0 after a signal or the end of the
// time limit.
int Serve(const ServeOptions& o) {
  std::vector<std::pair<std::string, std::shared_ptr<Scene>>> scenes;
  if (o.demo) {
    auto scene = std::make_shared<Scene>();
    std::string error;
    if (!LoadDemoScene(scene.get(), &error)) {
      std::cerr << error << "\n";
      return 2;
    }
    scenes.emplace_back("demo", scene);
  }
  for (const std::string& file : SceneFiles(o.scenes)) {
    auto scene = std::make_shared<Scene>();
    SceneError error;
    if (!LoadSceneFile(file, scene.get(), &error)) {
      std::cerr << error.message() << "\n";
      return 2;
    }
    // The session is named after the file without folder and extension: "scenes/text.scene"
    // becomes "text".
    scenes.emplace_back(fs::path(file).stem().string(), scene);
  }
  if (scenes.empty()) {
    std::cerr << "vexlane serve: no scenes (give scene files or --demo)\n";
    return 2;
  }
  LiveOptions live;
  live.noToss = o.noToss;
  live.paceMs = static_cast<DWORD>(o.paceMs);
  if (!o.settingsFile.empty()) {
    std::string error;
    live.settings = SettingsFile::Read(o.settingsFile, &error);
    if (!live.settings) {
      std::cerr << "vexlane serve: " << error << "\n";
      return 2;
    }
  }

  vx::net::HostOptions h;
  // Declared before host and so destroyed after it, since the host's log function locks it.
  std::mutex logMutex;
  std::string tokenOut;
  if (!HostOptionsFor(o, "vexlane serve", &h, &tokenOut, &logMutex)) return 2;
  std::string error;

  // SIGINT and SIGTERM end the host; the signal is awaited by this thread.
  sigset_t set;
  // Threads inherit the signal mask of their creator, so the block has to come before the host
  // starts any. A thread with the signals unblocked could receive one, and the default action
  // would end the process without the statistics and Stop below.
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vx::net::Host host(h);
  for (auto& [name, scene] : scenes) {
    if (!host.AddSession({name, SceneProgram(scene, live), o.loop,
                          std::chrono::milliseconds(o.loopPauseMs)},
                         &error)) {
      std::cerr << error << "\n";
      return 2;
    }
  }
  if (!host.Start(&error)) {
    std::cerr << "vexlane serve: " << error << "\n";
    return 2;
  }
  std::printf("serving on %s:%u%s%s\n", o.address.c_str(), host.port(), o.tls ? " with TLS" : "",
              h.linkBitsPerSecond ? (", link " + o.link).c_str() : "");
  PrintWebPort(o, host);
  for (auto& [name, scene] : scenes) std::printf("  session %s (%s)%s\n", name.c_str(), scene->file.c_str(), o.loop ? ", looped" : "");
  std::printf("token in %s\n", o.tokenFile.empty() ? tokenOut.c_str() : o.tokenFile.c_str());
  // Output to a pipe or file is buffered in full; without the flush a script waiting for the port
  // and the token path would see nothing while the host runs.
  std::fflush(stdout);

  if (o.seconds > 0) {
    // Splits the seconds into whole seconds and nanoseconds: 2.5 gives 2 and 500000000. Whether
    // the time runs out or a signal comes first, the same shutdown follows.
    timespec ts{static_cast<time_t>(o.seconds), static_cast<long>((o.seconds - static_cast<double>(static_cast<time_t>(o.seconds))) * 1e9)};
    sigtimedwait(&set, nullptr, &ts);
  } else {
    int sig = 0;
    sigwait(&set, &sig);
  }
  // The numbers are taken while the host still runs, before Stop ends the sessions.
  for (auto& [name, scene] : scenes) PrintStats(name, host.Stats(name));
  host.Stop();
  return 0;
}

namespace {

// SIGINT and SIGTERM, blocked in this thread and every thread started after
// it, are taken by a thread of its own, which calls onSignal once.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void()> onSignal) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // sigwait needs the signals blocked, and the thread started next inherits this mask. For the
    // same reason the watch has to be constructed before other threads are started.
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    thread_ = std::thread([this, fn = std::move(onSignal)] {
      int sig = 0;
      sigwait(&set_, &sig);
      fired_ = true;
      // When done_ is set, the signal was the destructor's own wake-up call, and onSignal must not
      // run.
      if (!done_) fn();
    });
  }
  // Wakes the thread with a signal of the set when none came.
  ~SignalWatch() {
    // done_ is set before the signal is sent, so the woken thread sees it and skips onSignal. If a
    // signal has already fired, the thread is past sigwait and needs only the join.
    done_ = true;
    if (!fired_) pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  sigset_t set_{}, old_{};
  std::atomic<bool> done_{false}, fired_{false};
  std::thread thread_;
};

// An empty variable counts as unset. SDL_VIDEODRIVER is accepted as well, since SDL has drivers
// that need neither X nor Wayland.
bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

// Writes the decoder's current screen with its current palette. The decoder is reached only inside
// WithDecoder, so the lambda reports its result through ok.
bool WriteScreenPng(vx::net::Viewer& viewer, const std::string& path) {
  bool ok = true;
  viewer.WithDecoder([&](const vx::client::Decoder& d) {
    const SURFOBJ* screen = d.state().screen.surface();
    std::string e;
    if (screen == nullptr) {
      std::cerr << "vexlane view: no screen to write to " << path << " (no INIT received)\n";
      ok = false;
    } else if (!vx::client::WritePng(path, vx::client::SurfaceImage(screen, d.state().palette), &e)) {
      std::cerr << "vexlane view: " << e << "\n";
      ok = false;
    }
  });
  return ok;
}

}  // namespace

// Returns 2 for options or files that cannot be used, 1 when the display, the connection or the
// session fails, and 0 otherwise.
int View(const ViewOptions& o) {
  vx::net::ViewerOptions v;
  v.session = o.session;
  // ws://HOST:PORT[/session/NAME] or wss://...: the web port's WebSocket.
  std::string hostPort = o.hostPort;
  bool secure = false;
  for (const char* scheme : {"ws://", "wss://"})
    if (hostPort.rfind(scheme, 0) == 0) {
      secure = scheme[2] == 's';
      hostPort = hostPort.substr(std::strlen(scheme));
      const auto slash = hostPort.find('/');
      const std::string path = slash == std::string::npos ? "" : hostPort.substr(slash);
      hostPort = hostPort.substr(0, slash);
      std::string named;
      if (!path.empty() && path != "/" && (!vx::net::SessionFromPath(path, &named) || named.empty())) {
        std::cerr << "vexlane view: a web socket's path is /session/NAME, got " << path << "\n";
        return 2;
      }
      // A session in the path overrides o.session. With no path, or just "/", o.session stays and
      // webPath is built from it.
      if (!named.empty()) v.session = named;
      v.webPath = "/session/" + v.session;
    }
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:7000"
  // splits into "[::1]" and "7000", and the brackets are then removed, leaving "::1".
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    std::cerr << "vexlane view: expected HOST:PORT or ws://HOST:PORT/session/NAME, got " << o.hostPort << "\n";
    return 2;
  }
  v.host = hostPort.substr(0, colon);
  if (v.host.size() > 2 && v.host.front() == '[' && v.host.back() == ']') v.host = v.host.substr(1, v.host.size() - 2);
  try {
    const unsigned long port = std::stoul(hostPort.substr(colon + 1));
    // Thrown to share the catch below with stoul's own exceptions for text that is no number or is
    // too large.
    if (port == 0 || port > 65535) throw std::out_of_range("port");
    v.port = static_cast<uint16_t>(port);
  } catch (const std::exception&) {
    std::cerr << "vexlane view: bad port in " << o.hostPort << "\n";
    return 2;
  }
  // A window, unless told to write a PNG or to run without one; --screenshot
  // always needs the window.
  const bool headless = o.screenshot.empty() && (o.headless || !o.png.empty() || o.untilQuiet > 0);
  // A screenshot path alone already makes headless false, so without this test --headless would be
  // ignored in silence and a window opened.
  if (o.headless && !o.screenshot.empty()) {
    std::cerr << "vexlane view: --screenshot needs the window; --headless has none (use --png)\n";
    return 2;
  }
  if (!headless && !HasDisplay()) {
    std::cerr << "vexlane view: no display for a window (DISPLAY is not set); use --png FILE for a viewer without one\n";
    return 1;
  }
  std::string error;
  std::string tokenFile = o.tokenFile;
  if ((tokenFile.empty() && !ConfigFile("token", &tokenFile, &error)) ||
      !vx::net::ReadTokenFile(tokenFile, &v.token, &error)) {
    std::cerr << "vexlane view: " << error << "\n";
    return 2;
  }
  // The size asked for when --resolution is absent; sessionResolution below then lets the
  // session's own size take its place.
  vx::client::Resolution res{640, 480};
  if (!o.resolution.empty() && !ParseResolution(o.resolution, &res)) {
    std::cerr << "vexlane view: --resolution expects WxH, got " << o.resolution << "\n";
    return 2;
  }
  if (o.colours != 0 && o.colours != 16 && o.colours != 256) {
    std::cerr << "vexlane view: --colours is 16 or 256\n";
    return 2;
  }
  v.tls = o.tls || secure;
  v.caFile = o.caFile;
  v.zstd = !o.noZstd;
  // What the viewer does not prefer, it takes from the session.
  v.sessionColours = o.colours == 0;
  v.sessionResolution = o.resolution.empty();
  // Colours of 0, meaning no preference, ask for 256 just as 256 does; only 16 asks for less.
  // AcceptAnyMode then widens the finished preferences, so it has to come after PrefsFor.
  v.prefs = vx::client::PrefsFor(o.colours != 16, res, o.largeCache, static_cast<USHORT>(o.tinyCache));
  if (v.sessionColours || v.sessionResolution) vx::client::AcceptAnyMode(&v.prefs);
  if (o.useStore) {
    const fs::path dir = o.store.empty() ? vx::client::DimStore::DefaultDirectory() : fs::path(o.store);
    if (dir.empty()) {
      std::cerr << "vexlane view: --store needs DIR here: neither XDG_CACHE_HOME nor HOME is set\n";
      return 2;
    }
    v.store = std::make_shared<vx::client::DimStore>(dir, o.storeBytes);
    // The store must open before the preferences ask for a persistent cache, so that the host is
    // not told of one that cannot be used.
    if (!v.store->Open(&error)) {
      std::cerr << "vexlane view: --store " << dir.string() << ": " << error << "\n";
      return 2;
    }
    vx::client::AskForPersistentCache(&v.prefs, o.storeBytes, o.storeMinBitmap);
  }
  if (o.tls && o.caFile.empty())
    std::fprintf(stderr, "vexlane view: TLS without --ca: the host's certificate is not checked\n");

  // Built after v is complete, and declared before the signal watch: the watch is destroyed first
  // and joins its thread, so its callback cannot reach a viewer that is gone.
  vx::net::Viewer viewer(v);
  if (o.onStream) viewer.SetOnStream(o.onStream);
  // Ctrl-C or a SIGTERM ends the viewer as its end would: the PNG is written.
  SignalWatch signals([&viewer] { viewer.Interrupt(); });
  if (!viewer.Connect(&error)) {
    std::cerr << "vexlane view: " << error << "\n";
    return 1;
  }
  viewer.Start();
  bool ok = true;
  if (headless) {
    // Reaching the limit is reported but leaves ok true, so the PNG is still written and the limit
    // alone does not make the exit code 1.
    const auto end = viewer.WaitForEnd(std::chrono::milliseconds(o.untilQuiet), std::chrono::milliseconds(o.limitMs));
    if (end == vx::net::Viewer::End::kLimit)
      std::fprintf(stderr, "vexlane view: the scene did not end within --limit %d ms\n", o.limitMs);
  } else {
    ok = RunWindow(viewer, "vexlane " + o.session + " @ " + o.hostPort, o.screenshot, o.untilQuiet > 0 ? o.untilQuiet : 1000,
                   &error);
    if (!ok) std::cerr << "vexlane view: " << error << "\n";
  }
  // Read before Close, so that closing the connection here cannot change the reason given for the
  // end.
  const std::string ended = viewer.error();
  // WriteScreenPng stands first in the && so that the PNG is written even when the window failed;
  // an earlier failure still decides the result.
  if (!o.png.empty()) ok = WriteScreenPng(viewer, o.png) && ok;
  viewer.Close();
  const vx::net::ViewerStats s = viewer.stats();
  std::printf("received %llu bytes (%llu stream bytes%s), %llu commands in %.2f s\n",
              static_cast<unsigned long long>(s.wireBytes), static_cast<unsigned long long>(s.streamBytes),
              viewer.compressed() ? ", zstd" : "", static_cast<unsigned long long>(s.commands), s.seconds);
  if (v.store) {
    viewer.WithDecoder([&](const vx::client::Decoder& d) {
      const auto& st = d.state();
      std::printf("persistent store %s: %zu bitmaps, %llu drawn from it, %llu stored, %llu unreadable; %llu "
                  "client messages sent\n",
                  v.store->directory().string().c_str(), v.store->count(), static_cast<unsigned long long>(st.dimHits),
                  static_cast<unsigned long long>(st.dimStored), static_cast<unsigned long long>(st.dimMisses),
                  static_cast<unsigned long long>(s.clientData));
    });
  }
  // These two texts are normal ends of a session. They are compared word for word with the
  // viewer's error, so rewording them there would turn a normal end into exit code 1.
  if (!ended.empty() && ended != "the host closed the connection" && ended != "the host said goodbye") {
    std::cerr << "vexlane view: " << ended << "\n";
    return 1;
  }
  return ok ? 0 : 1;
}

}  // namespace vx::tool
