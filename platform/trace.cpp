// The trace library, debug output and assertions of one instance.
#include "impl.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace vx {

namespace {

// A formatted line in a buffer of its own, allocating nothing: a trace
// must work when memory is what failed. Longer lines are cut.
class Line {
 public:
  Line(PCSTR format, va_list args) {
    // A null format never reaches vsnprintf. It shares the value -1 with a failed conversion, and
    // the branch below tells the two apart.
    const int n = format != nullptr ? std::vsnprintf(buf_, sizeof buf_, format, args) : -1;
    // vsnprintf returns the length the whole text would have had, so it is capped at what the
    // buffer holds: a text of 3000 characters gives n = 3000 and size_ = 2047.
    if (n >= 0) size_ = std::min(static_cast<size_t>(n), sizeof buf_ - 1);
    else Set(format == nullptr ? "(null format)" : "(bad format)");
  }
  // The view points into this object and must not outlive it.
  std::string_view view() const { return {buf_, size_}; }

 private:
  void Set(std::string_view text) {
    size_ = text.copy(buf_, sizeof buf_ - 1);
    buf_[size_] = '\0';
  }
  char buf_[2048];
  size_t size_ = 0;
};

// WriteSinkLocked ends each line itself, so a text that brings its own newline would be followed
// by an empty line. Newlines inside the text stay.
std::string_view StripNewlines(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Both masks must share a bit with the call: with classMask 6 and levelMask 1, class 4 passes at
// level 1 but not at level 2. A class or level of 0 is never wanted.
bool Platform::Impl::TraceWanted(ULONG cls, ULONG level) const {
  return (cls & classMask.load()) != 0 && (level & levelMask.load()) != 0;
}

// The caller holds traceMutex, which guards sink, file and traceName and keeps the lines of one
// text together.
void Platform::Impl::WriteSinkLocked(std::string_view text) {
  std::FILE* out = sink == Sink::Stderr ? stderr : sink == Sink::File ? file : nullptr;
  if (out == nullptr) return;
  // Every line of a multi-line text carries the name, so that interleaved
  // sessions stay apart.
  size_t start = 0;
  // Runs at least once, so an empty text still gives one line. For two lines "a" and "b" the first
  // turn finds end = 1 and goes on at 2; the second finds no newline, and substr clips the huge
  // length to the rest.
  do {
    const size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    if (!traceName.empty()) std::fprintf(out, "%s: ", traceName.c_str());
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    start = end == std::string::npos ? std::string::npos : end + 1;
  } while (start != std::string::npos);
  // Flushed after each text, so that nothing waits in the buffer when RtlAssert aborts the
  // process.
  std::fflush(out);
}

// The filter governs the sink alone: with capture on, a text is kept even if its class or level is
// masked off. Both settings are read before the lock, so an unwanted trace takes no lock.
void Platform::Impl::Trace(ULONG cls, ULONG level, std::string_view text) {
  text = StripNewlines(text);
  const bool toSink = TraceWanted(cls, level);
  const bool keep = captureOn.load();
  if (!toSink && !keep) return;
  const PlatformOwn own;
  std::lock_guard lock(traceMutex);
  if (toSink) WriteSinkLocked(text);
  if (keep) {
    // Running out of memory loses only the captured copy: the sink has its text already, and the
    // exception does not reach the code being traced.
    try {
      traces.push_back({cls, level, std::string(text)});
    } catch (const std::bad_alloc&) {
    }
  }
}

// Debug output has no class or level, so debugToSink takes the place of the filter; the lock and
// the line format are those of Trace.
void Platform::Impl::Debug(std::string_view text) {
  text = StripNewlines(text);
  const bool toSink = debugToSink.load();
  const bool keep = captureOn.load();
  if (!toSink && !keep) return;
  const PlatformOwn own;
  std::lock_guard lock(traceMutex);
  if (toSink) WriteSinkLocked(text);
  if (keep) {
    try {
      debugLines.push_back(std::string(text));
    } catch (const std::bad_alloc&) {
    }
  }
}

void Platform::SetTraceFilter(ULONG classMask, ULONG levelMask) {
  impl_->classMask.store(classMask);
  impl_->levelMask.store(levelMask);
}

void Platform::SetTraceName(std::string name) {
  std::lock_guard lock(impl_->traceMutex);
  impl_->traceName = std::move(name);
}

void Platform::SetDebugOutputToSink(bool on) { impl_->debugToSink.store(on); }

namespace {

// Stream and kind change together under the lock, so no writer meets a closed file. The instance
// takes over the stream and closes it at the next switch.
void SwitchSink(Platform::Impl& im, Platform::Impl::Sink sink, std::FILE* file) {
  std::lock_guard lock(im.traceMutex);
  if (im.file != nullptr) std::fclose(im.file);
  im.file = file;
  im.sink = sink;
}

}  // namespace

void Platform::TraceToStderr() { SwitchSink(*impl_, Impl::Sink::Stderr, nullptr); }

bool Platform::TraceToFile(const std::string& path) {
  // Opened before the switch: if this fails, the present sink goes on unchanged.
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  SwitchSink(*impl_, Impl::Sink::File, f);
  return true;
}

void Platform::TraceToNothing() { SwitchSink(*impl_, Impl::Sink::Nothing, nullptr); }

void Platform::EnableCapture(bool on) { impl_->captureOn.store(on); }

std::vector<TraceLine> Platform::CapturedTraces() const {
  std::lock_guard lock(impl_->traceMutex);
  return impl_->traces;
}

std::vector<std::string> Platform::CapturedDebugOutput() const {
  std::lock_guard lock(impl_->traceMutex);
  return impl_->debugLines;
}

void Platform::ClearCapture() {
  std::lock_guard lock(impl_->traceMutex);
  impl_->traces.clear();
  impl_->debugLines.clear();
}

bool Platform::Captured(std::string_view text) const {
  std::lock_guard lock(impl_->traceMutex);
  for (const TraceLine& t : impl_->traces)
    if (t.text.find(text) != std::string::npos) return true;
  for (const std::string& d : impl_->debugLines)
    if (d.find(text) != std::string::npos) return true;
  return false;
}

// RtlAssert and DebugBreak add to this list whether or not capture is on, and ClearCapture leaves
// it alone.
std::vector<AssertRecord> Platform::Assertions() const {
  std::lock_guard lock(impl_->traceMutex);
  return impl_->asserts;
}

void Platform::ClearAssertions() {
  std::lock_guard lock(impl_->traceMutex);
  impl_->asserts.clear();
}

void Platform::SetAbortOnAssert(bool on) { impl_->abortOnAssert.store(on); }

unsigned Platform::DebugBreakCount() const { return impl_->debugBreaks.load(); }

}  // namespace vx

// ---------------------------------------------------------------------------

void DbgTraceV(PLATFORM* pPlatform, ULONG cls, ULONG level, PCSTR Format, va_list args) {
  if (pPlatform == nullptr) return;
  vx::Platform::Impl& im = pPlatform->impl();
  // Tested before the formatting, which would be wasted on a trace nobody wants. Trace decides
  // again by itself, since a setting may change in between.
  if (!im.TraceWanted(cls, level) && !im.captureOn.load()) return;
  const vx::Line line(Format, args);
  im.Trace(cls, level, line.view());
}

void DbgTrace(PLATFORM* pPlatform, ULONG cls, ULONG level, PCSTR Format, ...) {
  va_list args;
  va_start(args, Format);
  DbgTraceV(pPlatform, cls, level, Format, args);
  va_end(args);
}

// Lines of 16 bytes: the offset, the bytes in hex (a gap after the eighth),
// and the printable ones between bars:
//   00000000  48 65 6c 6c 6f 00 01 02  03 04 05 06 07 08 09 0a  |Hello...........|
void DbgTraceBuffer(PLATFORM* pPlatform, ULONG cls, ULONG level, LPCVOID pBuffer, ULONG count) {
  if (pPlatform == nullptr) return;
  vx::Platform::Impl& im = pPlatform->impl();
  if (!im.TraceWanted(cls, level) && !im.captureOn.load()) return;
  if (pBuffer == nullptr) {
    if (count != 0) DbgTrace(pPlatform, cls, level, "(NULL buffer of %lu bytes)", static_cast<unsigned long>(count));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* bytes = static_cast<const BYTE*>(pBuffer);
  for (ULONG offset = 0; offset < count; offset += 16) {
    // A full line takes 78 characters: 10 for the offset and its blanks, 48 for the bytes, 1 for
    // the gap, 2 up to the first bar, 16 of text and the closing bar. Neither array is terminated
    // after the loop; n and t hold the lengths.
    char line[96];
    char text[17];
    size_t n = static_cast<size_t>(std::snprintf(line, sizeof line, "%08x  ", static_cast<unsigned>(offset)));
    size_t t = 0;
    for (ULONG k = 0; k < 16; ++k) {
      if (offset + k < count) {
        const BYTE b = bytes[offset + k];
        line[n++] = kHex[b >> 4];
        line[n++] = kHex[b & 15];
        line[n++] = ' ';
        text[t++] = b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '.';
      } else {
        // A missing byte is padded to its full width, so the first bar of a short last line stands
        // in the same column as in the others.
        for (int i = 0; i < 3; ++i) line[n++] = ' ';
      }
      if (k == 7) line[n++] = ' ';
    }
    line[n++] = ' ';
    line[n++] = '|';
    for (size_t i = 0; i < t; ++i) line[n++] = text[i];
    line[n++] = '|';
    im.Trace(cls, level, std::string_view(line, n));
  }
}

void OutputDebugStringA(PLATFORM* pPlatform, LPCSTR lpOutputString) {
  if (pPlatform == nullptr || lpOutputString == nullptr) return;
  pPlatform->impl().Debug(lpOutputString);
}

ULONG DbgPrint(PLATFORM* pPlatform, PCSTR Format, ...) {
  if (pPlatform == nullptr) return 0;
  va_list args;
  va_start(args, Format);
  const vx::Line text(Format, args);
  va_end(args);
  pPlatform->impl().Debug(text.view());
  return static_cast<ULONG>(STATUS_SUCCESS);
}

void RtlAssert(PLATFORM* pPlatform, PVOID FailedAssertion, PVOID FileName, ULONG LineNumber,
               PCHAR Message) {
  if (pPlatform == nullptr) return;
  vx::Platform::Impl& im = pPlatform->impl();
  const char* expr = FailedAssertion != nullptr ? static_cast<const char*>(FailedAssertion) : "";
  const char* file = FileName != nullptr ? static_cast<const char*>(FileName) : "";
  {
    const vx::PlatformOwn own;
    // Held for the record alone: Debug locks the same mutex further down.
    std::lock_guard lock(im.traceMutex);
    try {
      im.asserts.push_back({expr, file, LineNumber});
    } catch (const std::bad_alloc&) {
    }
  }
  char text[1024];
  const int n = std::snprintf(text, sizeof text, "*** Assertion failed: %s%s%s\n***   Source File: %s, line %lu",
                              Message != nullptr ? Message : "", Message != nullptr ? " " : "", expr, file,
                              static_cast<unsigned long>(LineNumber));
  im.Debug(std::string_view(text, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof text - 1)));
  // Comes last, so the record is made and any text for the sink is flushed before the process
  // ends.
  if (im.abortOnAssert.load()) std::abort();
}

void DebugBreak(PLATFORM* pPlatform) {
  if (pPlatform == nullptr) return;
  vx::Platform::Impl& im = pPlatform->impl();
  // Counted apart from the record, so the count is right even if there is no memory for the
  // record. The call only takes note: the thread runs on, and abortOnAssert is not looked at.
  im.debugBreaks.fetch_add(1);
  {
    const vx::PlatformOwn own;
    std::lock_guard lock(im.traceMutex);
    try {
      im.asserts.push_back({"DebugBreak", "", 0});
    } catch (const std::bad_alloc&) {
    }
  }
  im.Debug("*** DebugBreak");
}
