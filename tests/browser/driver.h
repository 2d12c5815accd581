// The browser driver (drive.mjs: headless Chromium through puppeteer-core)
// as a child process, spoken to a line at a time; for the browser tests and
// the browser benchmark.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

extern char** environ;

namespace vx::net::test {

// The browser driver as a child process, spoken to a line at a time.
class Driver {
 public:
  // sourceDir: the tree whose tests/browser/drive.mjs runs.
  explicit Driver(const std::string& sourceDir) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string script = sourceDir + "/tests/browser/drive.mjs";
    char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
    if (posix_spawnp(&pid_, "node", &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Driver() {
    if (pid_ <= 0) return;
    Send(R"({"cmd":"quit"})");
    close(to_);
    // The driver closes its browser and ends; one that does not is ended.
    for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) poll(nullptr, 0, 50);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(from_);
  }

  // One command; its answer ("OK ..." or "ERR ...").
  std::string Call(const std::string& json, std::chrono::seconds limit = std::chrono::seconds(60)) {
    if (pid_ <= 0) return "ERR no driver";
    Send(json);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "ERR the driver did not answer in time";
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return "ERR the driver ended";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  void Send(const std::string& json) {
    const std::string line = json + "\n";
    [[maybe_unused]] const ssize_t n = write(to_, line.data(), line.size());
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// A string as a JSON string.
inline std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace vx::net::test
