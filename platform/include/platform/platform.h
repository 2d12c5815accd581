// The operating-system and host services the driver calls, one PLATFORM per
// driver instance (session). Nothing here is process-wide: every service is
// reached through the instance, so one process can run many sessions and many
// tests side by side.
//
// Two faces:
//   * vx::Platform, the host's and the tests' view: install the transport
//     callbacks, fill the settings store, replace the clock, inject failures,
//     choose the trace sink and read the trace capture.
//   * The services the driver calls, with the platform's names and arguments
//     plus the instance as the first argument (LocalAlloc, CreateEventA,
//     RegQueryValueExA, DbgTrace, WindowsWrite, ...).
#pragma once

#include <platform/types.h>

#include <cstdarg>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

// Kinds of fallible services whose n-th call a test can make fail.
enum class Fault {
  Heap,             // LocalAlloc
  Event,            // CreateEventA
  Thread,           // CreateThread
  CriticalSection,  // RtlInitializeCriticalSection
  ThreadPriority,   // SetThreadPriority
  New,              // operator new inside the driver's calls (see NewFaultScope)
  Count
};

// A replaceable time source. The default one is the real monotonic clock and
// a real sleep; ManualClock below never waits.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual DWORD TickCount() = 0;        // milliseconds, wraps at 2^32
  virtual void SleepFor(DWORD ms) = 0;  // blocks, or advances a fake clock
};

// A clock for tests: time moves only through Advance() and SleepFor().
class ManualClock final : public Clock {
 public:
  explicit ManualClock(DWORD start = 0);
  DWORD TickCount() override;
  void SleepFor(DWORD ms) override;  // advances the clock, returns at once
  void Advance(DWORD ms);
  DWORD TotalSlept() const;  // sum of every SleepFor() argument

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// One captured trace line.
struct TraceLine {
  ULONG cls;
  ULONG level;
  std::string text;  // formatted, without a trailing newline
};

// One captured assertion failure (RtlAssert).
struct AssertRecord {
  std::string expression;
  std::string file;
  ULONG line;
};

class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // ---- host callbacks (the host owns the transport) ----
  using WriteFn = std::function<void(const BYTE* pBuffer, ULONG cb, BOOLEAN fEnd)>;
  using MouseFn = std::function<void(LONG x, LONG y, ULONG flags)>;
  void SetWindowsWrite(WriteFn fn);
  void SetMousePositionCallback(MouseFn fn);

  // ---- settings store behind the registry ----
  // Key paths are compared case-insensitively, with or without a leading
  // root name ("HKEY_LOCAL_MACHINE\..."); values are REG_DWORD. A path under
  // a root other than HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER is ignored.
  void SetDword(std::string_view keyPath, std::string_view valueName, DWORD value);
  void RemoveValue(std::string_view keyPath, std::string_view valueName);
  // Loads a settings file (format in docs/settings.md). Returns false and
  // sets *error ("file:line: what was expected") on a malformed file, or
  // ("file: cannot be opened", "file: cannot be read") on one it cannot get;
  // the store is then unchanged. error may be NULL.
  bool LoadSettingsFile(const std::string& path, std::string* error);
  bool LoadSettingsText(std::string_view text, const std::string& name, std::string* error);

  // ---- clock ----
  // Set the clock before the driver runs: clock() hands out a reference that
  // a later SetClock() invalidates. GetTickCount and Sleep are safe anytime.
  void SetClock(std::shared_ptr<Clock> clock);  // nullptr restores the real clock
  Clock& clock();

  // ---- virtual time ----
  // Starts a virtual-time run: the calling thread and every thread created
  // from then on through CreateThread take turns, one running at a time. A
  // thread runs until it waits (an event, a lock another holds, a thread, a
  // virtual sleep); virtual time moves only when every one of them waits, to
  // the earliest wake-up. The clock becomes the virtual one (milliseconds).
  // The same calls give the same interleaving on every run and machine. The
  // calling thread ends its part with StopSimulation (after every other
  // thread of the run has ended) before the platform goes; a thread takes
  // part in one run at a time.
  void StartSimulation();
  void StopSimulation();
  bool simulating() const;
  uint64_t VirtualNanos() const;  // 0 without a run
  // The calling thread (the starter or a thread of the run) waits until
  // virtual time reaches `ns`; others run meanwhile.
  void SleepUntilNanos(uint64_t ns);

  // ---- failure injection ----
  // The n-th call (1-based, counted from this call) of the service fails;
  // 0 disarms it.
  void FailNth(Fault kind, unsigned n);
  // Every call of the service from now on fails (until FailNth(kind, 0)).
  void FailAlways(Fault kind);
  // Every k-th call from now on fails (k = 0, or FailNth, disarms it).
  void FailEvery(Fault kind, unsigned k);
  // The callers ("file:line") of the heap requests that were made to fail.
  std::vector<std::string> HeapFailureSites() const;
  unsigned CallCount(Fault kind) const;  // calls since construction
  // Heap blocks handed out by LocalAlloc and not yet freed.
  size_t OutstandingHeapBlocks() const;
  // Bytes in those blocks now, and the most there ever were.
  size_t HeapBytes() const;
  size_t PeakHeapBytes() const;
  // Event and thread handles not yet closed, critical sections not yet
  // deleted, registry keys not yet closed: for leak checks of unwinding paths.
  size_t OutstandingHandles() const;
  size_t OutstandingCriticalSections() const;
  size_t OpenRegistryKeys() const;

  // ---- system information ----
  void SetProcessorType(DWORD type);  // default PROCESSOR_INTEL_PENTIUM

  // ---- trace, debug output, assertions ----
  // Lines whose class is in classMask and whose level shares a bit with
  // levelMask go to the sink. The capture, when enabled, keeps every line.
  // Default: every class, level 0x1 (failures).
  void SetTraceFilter(ULONG classMask, ULONG levelMask);
  // A prefix ("name: ") for every line this instance writes to its sink, so
  // that several sessions sharing stderr can be told apart. Empty: none.
  void SetTraceName(std::string name);
  // Whether OutputDebugStringA, DbgPrint and assertion reports also reach the
  // sink (default true); the capture keeps them either way.
  void SetDebugOutputToSink(bool on);
  void TraceToStderr();                        // the default sink
  bool TraceToFile(const std::string& path);   // false if it cannot be opened
  void TraceToNothing();
  void EnableCapture(bool on);                 // off by default
  std::vector<TraceLine> CapturedTraces() const;
  std::vector<std::string> CapturedDebugOutput() const;  // OutputDebugStringA, DbgPrint
  void ClearCapture();
  // True if some captured trace or debug line contains the text.
  bool Captured(std::string_view text) const;

  std::vector<AssertRecord> Assertions() const;
  void ClearAssertions();
  // By default a failed assertion is recorded, printed and execution
  // continues (as under a debugger that ignores it); tests may abort instead.
  void SetAbortOnAssert(bool on);
  unsigned DebugBreakCount() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx

namespace vx {

// The driver's entry points and its generator thread mark the instance they
// work for while they run; a program that replaces operator new (the faults
// tool, some tests) asks FailNewHere() whether a request is to fail, which
// it is when Fault::New is armed on that instance. A scope of nullptr marks
// code whose memory is not the driver's (the platform's own services, the
// engine drawing the shadow screen, the host's callbacks): nothing fails
// there. The mark is the calling thread's; scopes nest.
class NewFaultScope {
 public:
  explicit NewFaultScope(Platform* platform);
  ~NewFaultScope();
  NewFaultScope(const NewFaultScope&) = delete;
  NewFaultScope& operator=(const NewFaultScope&) = delete;

 private:
  Platform* previous_;
};
bool FailNewHere();

}  // namespace vx

using PLATFORM = vx::Platform;

// ---------------------------------------------------------------------------
// Critical sections (re-entrant).
struct RTL_CRITICAL_SECTION {
  void* pImpl;  // owned; created by RtlInitializeCriticalSection
};
using PRTL_CRITICAL_SECTION = RTL_CRITICAL_SECTION*;

NTSTATUS RtlInitializeCriticalSection(PLATFORM* pPlatform, PRTL_CRITICAL_SECTION pcs);
NTSTATUS RtlEnterCriticalSection(PRTL_CRITICAL_SECTION pcs);
NTSTATUS RtlLeaveCriticalSection(PRTL_CRITICAL_SECTION pcs);
NTSTATUS RtlDeleteCriticalSection(PRTL_CRITICAL_SECTION pcs);

// ---------------------------------------------------------------------------
// Events and threads. NULL, pseudo-handles such as GetCurrentProcess() and
// other values that cannot be objects are refused (FALSE, WAIT_FAILED).
// Handles are closed with CloseHandle; closing a thread
// handle from another thread joins the thread (so it must have finished or
// be about to finish); a thread closing its own handle detaches itself.
// Creation flags, attributes, stack sizes and event names are ignored.
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;

HANDLE CreateEventA(PLATFORM* pPlatform, void* lpEventAttributes, BOOL bManualReset,
                    BOOL bInitialState, LPCSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
// Waits on an event or a thread. Time limits: INFINITE, or 0 to test the
// state without waiting (WAIT_TIMEOUT when not signalled; a signalled
// auto-reset event is consumed); any other limit returns WAIT_FAILED.
constexpr DWORD WAIT_TIMEOUT = 0x102;
DWORD WaitForSingleObject(HANDLE h, DWORD dwMilliseconds);
// Threads blocked in WaitForSingleObject on the event now (0 for any other
// handle): lets tests order threads by what they wait on, never by sleeping.
ULONG EventWaiters(HANDLE hEvent);
BOOL CloseHandle(HANDLE h);

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID lpParameter);
HANDLE CreateThread(PLATFORM* pPlatform, void* lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId);
constexpr int THREAD_PRIORITY_LOWEST = -2;
constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
constexpr int THREAD_PRIORITY_NORMAL = 0;
constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
constexpr int THREAD_PRIORITY_HIGHEST = 2;
BOOL SetThreadPriority(HANDLE hThread, int nPriority);  // recorded, not applied
int GetThreadPriority(HANDLE hThread);  // the recorded priority
constexpr DWORD STILL_ACTIVE = 259;
// The thread routine's result, or STILL_ACTIVE while it runs.
BOOL GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);

// ---------------------------------------------------------------------------
// Process heap.
constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
// Requests of 2 GiB or more fail (NULL), as on the 32-bit platform.
// The caller's file and line are recorded when a request is made to fail.
HLOCAL LocalAlloc(PLATFORM* pPlatform, UINT uFlags, SIZE_T uBytes,
                  const char* file = __builtin_FILE(), int line = __builtin_LINE());
HLOCAL LocalFree(PLATFORM* pPlatform, HLOCAL hMem);  // NULL on success

// ---------------------------------------------------------------------------
// Registry (REG_DWORD values from the instance's settings store).
using HKEY = void*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
constexpr LSTATUS ERROR_SUCCESS = 0;
constexpr LSTATUS ERROR_FILE_NOT_FOUND = 2;
constexpr LSTATUS ERROR_MORE_DATA = 234;
constexpr LSTATUS ERROR_INVALID_HANDLE = 6;
constexpr DWORD REG_DWORD = 4;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;

LSTATUS RegOpenKeyExA(PLATFORM* pPlatform, HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                      REGSAM samDesired, PHKEY phkResult);
LSTATUS RegQueryValueExA(PLATFORM* pPlatform, HKEY hKey, LPCSTR lpValueName,
                         LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
LSTATUS RegCloseKey(PLATFORM* pPlatform, HKEY hKey);
constexpr LSTATUS ERROR_INVALID_PARAMETER = 87;

// ---------------------------------------------------------------------------
// Clock.
DWORD GetTickCount(PLATFORM* pPlatform);
void Sleep(PLATFORM* pPlatform, DWORD dwMilliseconds);
// A high-resolution monotonic counter for measuring short spans, in counts
// of QueryPerformanceFrequency per second. Real time even in a virtual-time
// run and never the replaceable clock: it times the machine, not the session.
BOOL QueryPerformanceCounter(PLATFORM* pPlatform, int64_t* lpPerformanceCount);
BOOL QueryPerformanceFrequency(PLATFORM* pPlatform, int64_t* lpFrequency);

// ---------------------------------------------------------------------------
// System information.
constexpr DWORD PROCESSOR_INTEL_386 = 386;
constexpr DWORD PROCESSOR_INTEL_486 = 486;
constexpr DWORD PROCESSOR_INTEL_PENTIUM = 586;
struct SYSTEM_INFO {
  DWORD dwPageSize;
  DWORD dwNumberOfProcessors;  // 1 for a thread of a virtual-time run: one runs at a time
  DWORD dwProcessorType;
};
void GetSystemInfo(PLATFORM* pPlatform, SYSTEM_INFO* lpSystemInfo);
// 64 bits a peer cannot predict, for keying hash tables that hold what a
// peer chose.
uint64_t RandomKey(PLATFORM* pPlatform);

// ---------------------------------------------------------------------------
// Debug output, assertions, trace library.
void OutputDebugStringA(PLATFORM* pPlatform, LPCSTR lpOutputString);
ULONG DbgPrint(PLATFORM* pPlatform, PCSTR Format, ...) __attribute__((format(printf, 2, 3)));
void RtlAssert(PLATFORM* pPlatform, PVOID FailedAssertion, PVOID FileName, ULONG LineNumber,
               PCHAR Message);
void DebugBreak(PLATFORM* pPlatform);  // recorded like an assertion, never stops

// Reads memory of the current process without faulting: FALSE (and the
// bytes read so far in *lpNumberOfBytesRead) when part of the range is not
// readable. Only the current process (GetCurrentProcess()) can be read.
HANDLE GetCurrentProcess();
BOOL ReadProcessMemory(PLATFORM* pPlatform, HANDLE hProcess, LPCVOID lpBaseAddress,
                       LPVOID lpBuffer, SIZE_T nSize, SIZE_T* lpNumberOfBytesRead);

void DbgTrace(PLATFORM* pPlatform, ULONG cls, ULONG level, PCSTR Format, ...)
    __attribute__((format(printf, 4, 5)));
void DbgTraceV(PLATFORM* pPlatform, ULONG cls, ULONG level, PCSTR Format, va_list args);
// A hex dump of count bytes, 16 to a line.
void DbgTraceBuffer(PLATFORM* pPlatform, ULONG cls, ULONG level, LPCVOID pBuffer, ULONG count);

// ---------------------------------------------------------------------------
// Window server services, reaching the callbacks the host installed.
// Without a callback the bytes are dropped.
void WindowsWrite(PLATFORM* pPlatform, PVOID pBuffer, ULONG cb, BOOLEAN fEnd);
void TavrelSetMousePosition(PLATFORM* pPlatform, LONG x, LONG y, ULONG flags);
