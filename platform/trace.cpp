// The trace library, debug output and assertions of one instance.
#include "impl.h"

#include <cstdlib>

namespace vx {

namespace {

// Formats in up to two passes: first into a 256-byte stack buffer, then, for longer text, into a
// string of the length the first pass reported. A null format or a formatting error gives a fixed
// text in brackets, so callers always get something to print.
std::string FormatV(PCSTR format, va_list args) {
  if (format == nullptr) return "(null format)";
  va_list copy;
  // A va_list is used up by the first vsnprintf, so that pass gets a copy and args stays fresh for
  // the second.
  va_copy(copy, args);
  char small[256];
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return "(bad format)";
  // n leaves out the terminator: 255 characters still fit here, while 256 take the second pass,
  // with a 257-byte string that is cut back to 256 afterwards.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

void StripNewlines(std::string* s) {
  while (!s->empty() && (s->back() == '\n' || s->back() == '\r')) s->pop_back();
}

}  // namespace

bool Platform::Impl::TraceWanted(ULONG cls, ULONG level) const {
  return (cls & classMask.load()) != 0 && (level & levelMask.load()) != 0;
}

// The caller holds traceMutex, which guards sink, file and traceName. An empty text still writes
// one line, because the loop tests its condition at the end.
void Platform::Impl::WriteSinkLocked(const std::string& text) {
  std::FILE* out = sink == Sink::Stderr ? stderr : sink == Sink::File ? file : nullptr;
  if (out == nullptr) return;
  // Every line of a multi-line text carries the name, so that interleaved
  // sessions stay apart.
  size_t start = 0;
  do {
    const size_t end = text.find('\n', start);
    // On the last line end is npos, and substr cuts the oversized count down to the characters
    // that are left.
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (!traceName.empty()) std::fprintf(out, "%s: ", traceName.c_str());
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    start = end == std::string::npos ? std::string::npos : end + 1;
  } while (start != std::string::npos);
  // Flushed after each text, so that an assertion's lines are out before RtlAssert calls
  // std::abort, which need not flush open streams.
  std::fflush(out);
}

// The class and level filter decides only what reaches the sink. While capture is on, texts of
// every class and level are kept, even with both masks at zero.
void Platform::Impl::Trace(ULONG cls, ULONG level, std::string text) {
  StripNewlines(&text);
  const bool toSink = TraceWanted(cls, level);
  const bool keep = captureOn.load();
  if (!toSink && !keep) return;
  std::lock_guard lock(traceMutex);
  if (toSink) WriteSinkLocked(text);
  // Comes after the sink write because the move gives the text away.
  if (keep) traces.push_back({cls, level, std::move(text)});
}

// Debug output has no class or level, so debugToSink takes the place of the filter; capture works
// as in Trace, but into a list of its own.
void Platform::Impl::Debug(std::string text) {
  StripNewlines(&text);
  const bool toSink = debugToSink.load();
  const bool keep = captureOn.load();
  if (!toSink && !keep) return;
  std::lock_guard lock(traceMutex);
  if (toSink) WriteSinkLocked(text);
  if (keep) debugLines.push_back(std::move(text));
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

// Closes the old file and installs the new sink under one lock, so no writer can meet a closed
// file. The file pointer is null for stderr and for no sink, so stderr is never closed here.
void SwitchSink(Platform::Impl& im, Platform::Impl::Sink sink, std::FILE* file) {
  std::lock_guard lock(im.traceMutex);
  if (im.file != nullptr) std::fclose(im.file);
  im.file = file;
  im.sink = sink;
}

}  // namespace

void Platform::TraceToStderr() { SwitchSink(*impl_, Impl::Sink::Stderr, nullptr); }

// Opens the new file before switching, so a failed open returns false and leaves the current sink
// working. Mode "w" empties a file that already exists.
bool Platform::TraceToFile(const std::string& path) {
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

// Empties traces and debug lines only; assertion records stay until ClearAssertions.
void Platform::ClearCapture() {
  std::lock_guard lock(impl_->traceMutex);
  impl_->traces.clear();
  impl_->debugLines.clear();
}

// Looks for a case-sensitive substring within single captured texts, traces first. An assertion is
// found only through the debug text RtlAssert writes, and so only if capture was on at that
// moment.
bool Platform::Captured(std::string_view text) const {
  std::lock_guard lock(impl_->traceMutex);
  for (const TraceLine& t : impl_->traces)
    if (t.text.find(text) != std::string::npos) return true;
  for (const std::string& d : impl_->debugLines)
    if (d.find(text) != std::string::npos) return true;
  return false;
}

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
  // Trace makes the same test again; doing it here first saves the formatting when nobody wants
  // the text.
  if (!im.TraceWanted(cls, level) && !im.captureOn.load()) return;
  im.Trace(cls, level, vx::FormatV(Format, args));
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
    // A null buffer is reported only when bytes were promised; null with a count of 0 traces
    // nothing, just like an empty buffer.
    if (count != 0) im.Trace(cls, level, "(NULL buffer of " + std::to_string(count) + " bytes)");
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* bytes = static_cast<const BYTE*>(pBuffer);
  for (ULONG offset = 0; offset < count; offset += 16) {
    char head[16];
    std::snprintf(head, sizeof head, "%08x  ", static_cast<unsigned>(offset));
    std::string line = head;
    std::string text;
    // Always runs 16 times so that the bars line up. With a count of 20 the second line shows 4
    // bytes, then 12 blank cells of 3 spaces, and still gets the gap after the eighth cell.
    for (ULONG k = 0; k < 16; ++k) {
      if (offset + k < count) {
        const BYTE b = bytes[offset + k];
        line.push_back(kHex[b >> 4]);
        line.push_back(kHex[b & 15]);
        line.push_back(' ');
        text.push_back(b >= 0x20 && b < 0x7f ? static_cast<char>(b) : '.');
      } else {
        line += "   ";
      }
      if (k == 7) line.push_back(' ');
    }
    line += " |" + text + "|";
    im.Trace(cls, level, std::move(line));
  }
}

void OutputDebugStringA(PLATFORM* pPlatform, LPCSTR lpOutputString) {
  if (pPlatform == nullptr || lpOutputString == nullptr) return;
  // The string is passed on as it is; percent signs in it are not read as a format.
  pPlatform->impl().Debug(lpOutputString);
}

ULONG DbgPrint(PLATFORM* pPlatform, PCSTR Format, ...) {
  if (pPlatform == nullptr) return 0;
  va_list args;
  va_start(args, Format);
  std::string text = vx::FormatV(Format, args);
  va_end(args);
  pPlatform->impl().Debug(std::move(text));
  return static_cast<ULONG>(STATUS_SUCCESS);
}

void RtlAssert(PLATFORM* pPlatform, PVOID FailedAssertion, PVOID FileName, ULONG LineNumber,
               PCHAR Message) {
  if (pPlatform == nullptr) return;
  vx::Platform::Impl& im = pPlatform->impl();
  const char* expr = FailedAssertion != nullptr ? static_cast<const char*>(FailedAssertion) : "";
  const char* file = FileName != nullptr ? static_cast<const char*>(FileName) : "";
  {
    // The record is kept whether or not capture is on. The lock ends with this block because Debug
    // takes traceMutex itself.
    std::lock_guard lock(im.traceMutex);
    im.asserts.push_back({expr, file, LineNumber});
  }
  std::string text = "*** Assertion failed: ";
  if (Message != nullptr) text += std::string(Message) + " ";
  text += expr;
  text += "\n***   Source File: " + std::string(file) + ", line " + std::to_string(LineNumber);
  im.Debug(std::move(text));
  // Comes last, so that the record and the debug text exist before the process ends.
  if (im.abortOnAssert.load()) std::abort();
}

void DebugBreak(PLATFORM* pPlatform) {
  if (pPlatform == nullptr) return;
  vx::Platform::Impl& im = pPlatform->impl();
  im.debugBreaks.fetch_add(1);
  {
    std::lock_guard lock(im.traceMutex);
    im.asserts.push_back({"DebugBreak", "", 0});
  }
  im.Debug("*** DebugBreak");
}
