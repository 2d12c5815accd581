// An X session: the Debian X.Org server running headless on our video
// driver module, the programs it runs, and the session program that
// describes its screen to a driver instance of the network host.
//
// Start() makes a private folder (its X config, an Xauthority file only the
// user can read, the server's log), starts the X server on a free display
// (never listening on TCP, no input devices of the machine) and waits until
// the module has reported its screen. Program() is the host session's
// program: it draws what the X server changed through the driver (pixels as
// source blits, window moves as screen-to-screen copies, colormap changes as
// palette changes, the cursor as the pointer) and injects the viewers'
// keyboard and mouse with the XTEST extension.
#pragma once

#include <vxnet/host.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vx {
class Platform;
}

namespace vx::x11 {

struct XOptions {
  int width = 1024, height = 768;
  int colours = 256;  // 256: depth 8, 16: depth 4 (both one byte per pixel)
  std::string xorg = "/usr/lib/xorg/Xorg";
  std::string moduleDir;  // holds drivers/vexlane_drv.so
  bool programOutput = true;  // programs write to our stdout and stderr; false: to programs.log in the folder
  bool report = true;  // false: the module reports no drawing (the X server measured alone)
  bool keepFolder = false;  // keep the session's folder (log, config) at the end
  std::chrono::milliseconds startTimeout{20000};
  std::function<void(const std::string& line)> log;  // one line per event
};

// The folder of the module built beside the running binary, or empty.
std::string DefaultModuleDir();

// What the session's program drew of the X server's changes so far.
struct XChanges {
  uint64_t pixelBlits = 0, pixelArea = 0;  // changed areas sent as pixels (source blits)
  uint64_t copies = 0, copyArea = 0;       // screen-to-screen copies (window moves, scrolls)
  uint64_t paletteEntries = 0, cursorShapes = 0, cursorMoves = 0;
};

class XSession {
 public:
  // Null with *error (one line) when the server cannot start.
  static std::unique_ptr<XSession> Start(const XOptions& options, std::string* error);
  ~XSession();  // Stop()
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  const std::string& display() const;    // ":N"
  const std::string& authFile() const;   // the Xauthority file
  const std::string& folder() const;
  int width() const;
  int height() const;
  int depth() const;

  // Runs argv with DISPLAY and XAUTHORITY set; false with *error.
  bool Run(const std::vector<std::string>& argv, std::string* error);
  // Runs argv as Run does and waits for its end (killed after the timeout):
  // its exit status, or -1.
  int RunAndWait(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, std::string* error);
  // True while a program started by Run is running (reaps those that ended).
  bool ProgramsRunning();
  bool ServerRunning();
  pid_t serverPid() const;
  // The X server's framebuffer (its pixel values), read from the module's memory.
  bool Framebuffer(vx::net::ScreenPixels* out) const;

  XChanges changes() const;

  // The host session's program. `prepare` runs on the session's instance
  // before its first client (settings).
  vx::net::ProgramFactory Program(std::function<void(vx::Platform&)> prepare = {});

  // Ends the programs, then the X server.
  void Stop();

  struct Impl;

 private:
  explicit XSession(std::unique_ptr<Impl> impl);
  std::string ProgramLog() const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::x11
