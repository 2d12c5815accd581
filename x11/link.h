// The session's end of the module's socket: a thread reads the module's
// messages as they come (the X server never waits on the session), keeps a
// mirror of the screen they describe, and queues them for the session's
// program once it draws. A queue that grows past its bound while nobody
// takes it is replaced by the mirror itself, which says the same.
#pragma once

#include <vxx11/wire.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace vx::x11 {

struct Message {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
};

// The screen as the module's messages so far describe it.
struct Mirror {
  int width = 0, height = 0, depth = 0;
  std::vector<uint8_t> pixels;          // width * height, rows top first
  std::array<uint32_t, 256> palette{};  // 0x00BBGGRR
  Message cursor;                       // the last VXX_CURSOR, or type 0
  int16_t pointerX = 0, pointerY = 0;
  bool pointerVisible = false;
};

// Checks a message against its type's layout and the screen's size; the
// error names what is wrong.
bool CheckMessage(const Message& m, int width, int height, std::string* error);
// Applies a checked message to the mirror.
void ApplyToMirror(const Message& m, Mirror* mirror);
// The messages that bring an empty screen to the mirror's state.
std::vector<Message> MirrorMessages(const Mirror& mirror);

class ModuleLink {
 public:
  explicit ModuleLink(int fd);  // takes the connected socket
  ~ModuleLink();                // Stop()
  ModuleLink(const ModuleLink&) = delete;
  ModuleLink& operator=(const ModuleLink&) = delete;

  void Start();
  void Stop();

  // Waits until the module's hello came (true) or the time ran out.
  bool WaitHello(std::chrono::milliseconds timeout, int* width, int* height, int* depth);
  // From now on messages queue for Take; returns the messages that bring a
  // fresh screen to this point.
  std::vector<Message> BeginForwarding();
  // Waits up to `timeout` for queued messages and moves them to *out.
  // False once the module is gone and nothing is left.
  bool Take(std::vector<Message>* out, std::chrono::milliseconds timeout);
  std::string error() const;
  uint64_t messages() const;

 private:
  void Run();
  bool ReadAll(uint8_t* p, size_t n);

  int fd_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  Mirror mirror_;
  bool hello_ = false;
  bool forwarding_ = false;
  bool ended_ = false;
  std::string error_;
  std::deque<Message> queue_;
  size_t queuedBytes_ = 0;
  uint64_t messages_ = 0;
};

}  // namespace vx::x11
