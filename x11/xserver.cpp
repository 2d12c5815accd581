#include "impl.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vx::x11 {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

bool RandomBytes(uint8_t* p, size_t n) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  return static_cast<bool>(in.read(reinterpret_cast<char*>(p), static_cast<std::streamsize>(n)));
}

// An Xauthority entry for any display on this machine (family "wild"):
// family, address, display number, name, data; each length big-endian.
bool WriteXauthority(const std::string& path, const std::vector<uint8_t>& cookie, std::string* error) {
  std::vector<uint8_t> b;
  auto field = [&](const std::string& s) {
    b.push_back(static_cast<uint8_t>(s.size() >> 8));
    b.push_back(static_cast<uint8_t>(s.size() & 0xFF));
    b.insert(b.end(), s.begin(), s.end());
  };
  b.push_back(0xFF);
  b.push_back(0xFF);
  field("");
  field("");
  field("MIT-MAGIC-COOKIE-1");
  field(std::string(cookie.begin(), cookie.end()));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return *error = ErrnoText(path), false;
  const bool ok = ::write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size());
  ::close(fd);
  if (!ok) *error = ErrnoText(path);
  return ok;
}

std::string Config(const XSession::Impl& s, const std::string& socketPath, const std::string& fbPath) {
  const int depth = s.options.colours == 16 ? 4 : 8;
  return "Section \"ServerFlags\"\n"
         "  Option \"AutoAddDevices\" \"false\"\n"
         "  Option \"AutoEnableDevices\" \"false\"\n"
         "  Option \"DontVTSwitch\" \"true\"\n"
         "  Option \"BlankTime\" \"0\"\n"
         "  Option \"StandbyTime\" \"0\"\n"
         "  Option \"SuspendTime\" \"0\"\n"
         "  Option \"OffTime\" \"0\"\n"
         "EndSection\n"
         "Section \"Files\"\n"
         "  ModulePath \"" + s.options.moduleDir + ",/usr/lib/xorg/modules\"\n"
         "EndSection\n"
         "Section \"Device\"\n"
         "  Identifier \"vexlane\"\n"
         "  Driver \"vexlane\"\n"
         "  Option \"Socket\" \"" + socketPath + "\"\n"
         "  Option \"Framebuffer\" \"" + fbPath + "\"\n"
         "  Option \"Report\" \"" + (s.options.report ? "on" : "off") + "\"\n"
         "  Option \"Size\" \"" + std::to_string(s.options.width) + "x" + std::to_string(s.options.height) + "\"\n"
         "EndSection\n"
         "Section \"Screen\"\n"
         "  Identifier \"vexlane\"\n"
         "  Device \"vexlane\"\n"
         "  DefaultDepth " + std::to_string(depth) + "\n"
         "  DefaultFbBpp 8\n"
         "EndSection\n";
}

int Listen(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return *error = path + ": path too long for a socket", -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return *error = ErrnoText("socket"), -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    *error = ErrnoText(path);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Ends a process group: SIGTERM, then SIGKILL after the grace time.
void EndGroup(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  const auto deadline = Clock::now() + grace;
  while (Clock::now() < deadline) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling the child's exit
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Starts argv in a process group of its own, its output to `out` (or ours).
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            const std::string& out, int keepFd, std::string* error) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return *error = ErrnoText("fork"), -1;
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    if (!out.empty()) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (fd > 2) ::close(fd);
      }
    }
    if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "%s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return pid;
}

bool Exited(pid_t pid) {
  if (pid <= 0) return true;
  const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

std::string DefaultModuleDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  for (fs::path dir = exe.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    const fs::path m = dir / "x11" / "modules";
    if (fs::exists(m / "drivers" / "vexlane_drv.so", ec)) return m.string();
  }
  return {};
}

XSession::XSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XSession::~XSession() { Stop(); }

std::unique_ptr<XSession> XSession::Start(const XOptions& options, std::string* error) {
  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  s.options = options;
  if (::access(options.xorg.c_str(), X_OK) != 0) {
    *error = "the X server " + options.xorg + " is missing: install the package xserver-xorg-core";
    return nullptr;
  }
  if (s.options.moduleDir.empty()) s.options.moduleDir = DefaultModuleDir();
  if (s.options.moduleDir.empty() ||
      ::access((s.options.moduleDir + "/drivers/vexlane_drv.so").c_str(), R_OK) != 0) {
    *error = "the vexlane X module is not built (drivers/vexlane_drv.so under the build folder's x11/modules; "
             "building it needs the package xserver-xorg-dev)";
    return nullptr;
  }
  if (options.width < 64 || options.height < 64 || options.width > 1280 || options.height > 1024) {
    *error = "the screen is 64x64 to 1280x1024";
    return nullptr;
  }
  if (options.colours != 256 && options.colours != 16) {
    *error = "colours are 256 or 16";
    return nullptr;
  }
  char tmpl[] = "/tmp/vexlane-x11-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    *error = ErrnoText("a session folder in /tmp");
    return nullptr;
  }
  s.folder = tmpl;
  std::unique_ptr<XSession> session(new XSession(std::move(impl)));
  s.cookie.resize(16);
  if (!RandomBytes(s.cookie.data(), s.cookie.size())) {
    *error = "no randomness for the X cookie";
    return nullptr;
  }
  s.authFile = s.folder + "/Xauthority";
  if (!WriteXauthority(s.authFile, s.cookie, error)) return nullptr;
  const std::string socketPath = s.folder + "/module.sock", fbPath = s.folder + "/framebuffer";
  const std::string confPath = s.folder + "/xorg.conf", confDir = s.folder + "/xorg.conf.d";
  {
    std::ofstream conf(confPath);
    conf << Config(s, socketPath, fbPath);
    if (!conf) {
      *error = confPath + ": cannot be written";
      return nullptr;
    }
  }
  fs::create_directory(confDir);
  const int listenFd = Listen(socketPath, error);
  if (listenFd < 0) return nullptr;
  int displayPipe[2];
  if (::pipe2(displayPipe, O_CLOEXEC) != 0) {
    ::close(listenFd);
    *error = ErrnoText("pipe");
    return nullptr;
  }
  const std::vector<std::string> argv = {
      options.xorg, "-displayfd", std::to_string(displayPipe[1]), "-config", confPath, "-configdir", confDir,
      "-nolisten", "tcp", "-noreset", "-auth", s.authFile, "-logfile", s.folder + "/Xorg.log",
      "-novtswitch", "-sharevts", "-keeptty"};
  s.server = Spawn(argv, {}, s.folder + "/Xorg.out", displayPipe[1], error);
  ::close(displayPipe[1]);
  if (s.server < 0) {
    ::close(listenFd);
    ::close(displayPipe[0]);
    return nullptr;
  }
  // The module connects during the server's screen set-up; the display
  // number comes once the server accepts clients.
  const auto deadline = Clock::now() + options.startTimeout;
  int moduleFd = -1;
  std::string number;
  auto failed = [&](const std::string& why) {
    *error = why + " (see " + s.folder + "/Xorg.log)";
    s.options.keepFolder = true;
    if (moduleFd >= 0) ::close(moduleFd);
    ::close(listenFd);
    ::close(displayPipe[0]);
    return nullptr;
  };
  while (moduleFd < 0 || number.empty() || number.back() != '\n') {
    if (Clock::now() >= deadline) return failed("the X server did not start in time");
    if (Exited(s.server)) {
      s.server = -1;
      return failed("the X server ended at start-up");
    }
    pollfd fds[2] = {{moduleFd < 0 ? listenFd : -1, POLLIN, 0}, {displayPipe[0], POLLIN, 0}};
    ::poll(fds, 2, 100);
    if (fds[0].revents & POLLIN) moduleFd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buf[16];
      const ssize_t n = ::read(displayPipe[0], buf, sizeof buf);
      if (n > 0) number.append(buf, static_cast<size_t>(n));
      else if (number.empty()) ::usleep(10000);  // closed before a number: the exit shows next round
    }
  }
  ::close(listenFd);
  ::close(displayPipe[0]);
  s.display = ":" + number.substr(0, number.size() - 1);
  s.link = std::make_unique<ModuleLink>(moduleFd);
  s.link->Start();
  if (!s.link->WaitHello(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), &s.width,
                         &s.height, &s.depth))
    return failed("the X module did not report its screen");
  s.stride = static_cast<size_t>((s.width + 3) & ~3);
  s.fbSize = s.stride * static_cast<size_t>(s.height);
  const int fbFd = ::open(fbPath.c_str(), O_RDONLY | O_CLOEXEC);
  void* fb = fbFd >= 0 ? ::mmap(nullptr, s.fbSize, PROT_READ, MAP_SHARED, fbFd, 0) : MAP_FAILED;
  if (fbFd >= 0) ::close(fbFd);
  if (fb == MAP_FAILED) return failed(ErrnoText(fbPath));
  s.fb = static_cast<const uint8_t*>(fb);
  if (!s.input.Open(s.display, s.cookie, error)) return failed(*error);
  s.Log("X server " + s.display + " (" + std::to_string(s.width) + "x" + std::to_string(s.height) + ", depth " +
        std::to_string(s.depth) + "), folder " + s.folder);
  return session;
}

const std::string& XSession::display() const { return impl_->display; }
const std::string& XSession::authFile() const { return impl_->authFile; }
const std::string& XSession::folder() const { return impl_->folder; }
int XSession::width() const { return impl_->width; }
int XSession::height() const { return impl_->height; }
int XSession::depth() const { return impl_->depth; }

std::string XSession::ProgramLog() const {
  return impl_->options.programOutput ? std::string() : impl_->folder + "/programs.log";
}

bool XSession::Run(const std::vector<std::string>& argv, std::string* error) {
  if (argv.empty()) return *error = "no program", false;
  const pid_t pid = Spawn(argv, {{"DISPLAY", impl_->display}, {"XAUTHORITY", impl_->authFile}}, ProgramLog(), -1, error);
  if (pid < 0) return false;
  impl_->programs.push_back(pid);
  impl_->Log("started " + argv[0] + " (pid " + std::to_string(pid) + ")");
  return true;
}

int XSession::RunAndWait(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         std::string* error) {
  if (argv.empty()) return *error = "no program", -1;
  const pid_t pid = Spawn(argv, {{"DISPLAY", impl_->display}, {"XAUTHORITY", impl_->authFile}}, ProgramLog(), -1, error);
  if (pid < 0) return -1;
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return *error = ErrnoText("waitpid"), -1;
    if (Clock::now() >= deadline) {
      EndGroup(pid, std::chrono::milliseconds(500));
      *error = argv[0] + " did not end in time";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling the child's exit
  }
}

bool XSession::ProgramsRunning() {
  std::erase_if(impl_->programs, [](pid_t p) { return Exited(p); });
  return !impl_->programs.empty();
}

pid_t XSession::serverPid() const { return impl_->server; }

bool XSession::ServerRunning() {
  if (impl_->server > 0 && Exited(impl_->server)) impl_->server = -1;
  return impl_->server > 0;
}

bool XSession::Framebuffer(vx::net::ScreenPixels* out) const {
  const Impl& s = *impl_;
  if (s.fb == nullptr) return false;
  out->width = s.width;
  out->height = s.height;
  out->format = 0;
  out->pixels.resize(static_cast<size_t>(s.width) * static_cast<size_t>(s.height));
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      out->pixels[static_cast<size_t>(y) * static_cast<size_t>(s.width) + static_cast<size_t>(x)] =
          s.fb[static_cast<size_t>(y) * s.stride + static_cast<size_t>(x)];
  return true;
}

XChanges XSession::changes() const {
  std::lock_guard lock(impl_->changesMutex);
  return impl_->changes;
}

vx::net::ProgramFactory XSession::Program(std::function<void(vx::Platform&)> prepare) {
  return MakeProgram(*impl_, std::move(prepare));
}

void XSession::Stop() {
  Impl& s = *impl_;
  for (pid_t p : s.programs) EndGroup(p, std::chrono::milliseconds(2000));
  s.programs.clear();
  s.input.Close();
  if (s.server > 0) EndGroup(s.server, std::chrono::milliseconds(5000));
  s.server = -1;
  if (s.link) s.link->Stop();
  if (s.fb) ::munmap(const_cast<uint8_t*>(s.fb), s.fbSize);
  s.fb = nullptr;
  if (!s.folder.empty() && !s.options.keepFolder) {
    std::error_code ec;
    fs::remove_all(s.folder, ec);
  }
  s.folder.clear();
}

}  // namespace vx::x11
