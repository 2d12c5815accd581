/*
 * Draws a one-line progress display that overwrites itself on a terminal and stays silent
 * elsewhere. Update checks the start delay and the time of the last draw before it composes and
 * prints a line, then records the width and time for the next call. Clear uses that recorded width
 * to blank the line.
 */
#include <vxtool/progress.h>

#include <unistd.h>

namespace vx::tool {

namespace {

constexpr size_t kBarWidth = 24;
constexpr size_t kLineWidth = 79;

}  // namespace

ProgressLine::ProgressLine(std::string label, std::chrono::milliseconds delay)
    : ProgressLine(std::move(label), delay, stderr, isatty(STDERR_FILENO) != 0) {}

ProgressLine::ProgressLine(std::string label, std::chrono::milliseconds delay, std::FILE* out,
                           bool terminal)
    : label_(std::move(label)), start_(std::chrono::steady_clock::now()), delay_(delay), out_(out),
      terminal_(terminal) {}

double ProgressLine::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void ProgressLine::Update(size_t done, size_t total, const std::string& detail) {
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < delay_) return;
  const bool last = total > 0 && done >= total;
  // The final step skips this limit of ten redraws a second, so the finished count is shown.
  if (everDrawn_ && !last && now - drawn_ < std::chrono::milliseconds(100)) return;
  std::string line;
  if (total > 0) {
    // Clamping done keeps filled within kBarWidth, so the subtraction below cannot wrap: 30 of 40
    // gives 30 * 24 / 40 = 18 marks.
    const size_t filled = (done > total ? total : done) * kBarWidth / total;
    line = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, ' ') + "] " +
           std::to_string(done) + "/" + std::to_string(total) + " ";
  }
  line += label_ + ", " + std::to_string(static_cast<long long>(seconds())) + " s";
  if (!detail.empty()) line += ": " + detail;
  if (line.size() > kLineWidth) line.resize(kLineWidth);
  // Blanks cover the tail of a longer earlier line: 50 shown and 42 new gives 8.
  const size_t pad = shownWidth_ > line.size() ? shownWidth_ - line.size() : 0;
  std::fprintf(out_, "\r%s%*s", line.c_str(), static_cast<int>(pad), "");
  if (pad) std::fprintf(out_, "\r%s", line.c_str());
  std::fflush(out_);
  shownWidth_ = line.size();
  drawn_ = now;
  everDrawn_ = true;
}

void ProgressLine::Clear() {
  if (shownWidth_ == 0) return;
  std::fprintf(out_, "\r%*s\r", static_cast<int>(shownWidth_), "");
  std::fflush(out_);
  shownWidth_ = 0;
  everDrawn_ = false;
}

}  // namespace vx::tool
