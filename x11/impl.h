// The X session's record, shared by the server's start-up and the program.
#pragma once

#include "link.h"

#include <vxx11/x11.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

struct _XDisplay;

namespace vx::x11 {

// The XTEST connection that injects the viewers' input.
class Input {
 public:
  Input() = default;
  ~Input() { Close(); }
  void Close();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  bool Open(const std::string& display, const std::vector<uint8_t>& cookie, std::string* error);
  void Key(uint32_t keysym, bool pressed, const std::function<void(const std::string&)>& log);
  void Button(uint8_t button, bool pressed, int x, int y);
  void Motion(int x, int y);

 private:
  _XDisplay* dpy_ = nullptr;
  bool shiftDown_ = false;
};

struct XSession::Impl {
  XOptions options;
  std::string folder, display, authFile;
  std::vector<uint8_t> cookie;
  pid_t server = -1;
  std::vector<pid_t> programs;
  std::unique_ptr<ModuleLink> link;
  int width = 0, height = 0, depth = 0;
  const uint8_t* fb = nullptr;
  size_t fbSize = 0;
  size_t stride = 0;
  Input input;
  mutable std::mutex changesMutex;
  XChanges changes;  // under changesMutex

  void Count(const std::function<void(XChanges&)>& f) {
    std::lock_guard lock(changesMutex);
    f(changes);
  }

  void Log(const std::string& line) const {
    if (options.log) options.log(line);
  }
};

// The session's program over the module's link and the XTEST connection.
vx::net::ProgramFactory MakeProgram(XSession::Impl& session, std::function<void(vx::Platform&)> prepare);

}  // namespace vx::x11
