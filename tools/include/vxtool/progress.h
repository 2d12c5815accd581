// A progress line for long commands: on a terminal it is rewritten in place
// on stderr; when stderr is not a terminal nothing is written. Anything else
// a command prints goes after Clear(), so that no line is broken.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace vx::tool {

class ProgressLine {
 public:
  // delay: nothing is shown before the work has run this long (short scenes
  // stay quiet).
  explicit ProgressLine(std::string label,
                        std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ProgressLine(std::string label, std::chrono::milliseconds delay, std::FILE* out, bool terminal);
  ~ProgressLine() { Clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // done of total (a bar when total > 0), the label, the time so far and
  // detail. Redrawn at most ten times a second, and always at the end.
  void Update(size_t done, size_t total, const std::string& detail = "");
  void SetLabel(std::string label) { label_ = std::move(label); }
  // Erases the line; the next Update draws it again.
  void Clear();
  double seconds() const;

 private:
  std::string label_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_;
  std::chrono::milliseconds delay_;
  std::FILE* out_;
  bool terminal_;
  size_t shownWidth_ = 0;  // 0: nothing on the line
  bool everDrawn_ = false;
};

}  // namespace vx::tool
