// Diagnostics shared by every subsystem: trace lines under the driver's
// class, plain and leveled debug prints, assertions, and the debug allocator.
#pragma once

#include <platform/platform.h>

#include <atomic>

struct VXINSTANCE;

// Every trace line of the driver is in this class.
constexpr ULONG VX_TRACE_CLASS = 0x8000;

// Trace levels.
constexpr ULONG TT_ERROR = 0x1;           // failures of enable steps and allocations
constexpr ULONG TT_API = 0x2;             // engine entry points (enable, disable, modes)
constexpr ULONG TT_CURVES = 0x8;          // complex-curve queries
constexpr ULONG TT_CACHE = 0x10;          // client-cache set-up
constexpr ULONG TT_TEXT = 0x20;           // text generation, buffer dumps
constexpr ULONG TT_PACKET = 0x40;         // the packet submitter
constexpr ULONG TT_SSB = 0x80;            // saved screen areas
constexpr ULONG TT_POINTERPOS = 0x100;    // pointer position (also 0x102)
constexpr ULONG TT_PALETTE = 0x200;       // palette
constexpr ULONG TT_CONNECT = 0x10000;     // connections and mode negotiation
constexpr ULONG TT_CONNECT_REFUSE = 0x10001;
constexpr ULONG TT_CONNECT_API = 0x10002; // entry and exit
constexpr ULONG TT_DIM = 0x10400;         // persistent cache, client data messages
constexpr ULONG TT_POINTER = 0x800000;    // pointer shapes (also 0x800002)
constexpr ULONG TT_XLATE = 0x20000000;    // colour translation dumps

// Trace a line under the driver's class.
void VXTrace(VXINSTANCE* pvx, ULONG level, PCSTR format, ...) __attribute__((format(printf, 3, 4)));
void VXTraceBuffer(VXINSTANCE* pvx, ULONG level, LPCVOID pBuffer, ULONG count);

// Plain debug print (OutputDebugStringA) and its leveled variant, which
// prints only when level <= the driver's print threshold (0).
void VXDebugPrint(VXINSTANCE* pvx, PCSTR format, ...) __attribute__((format(printf, 2, 3)));
void VXDebugPrintLevel(VXINSTANCE* pvx, ULONG level, PCSTR format, ...)
    __attribute__((format(printf, 3, 4)));

// Assertions of diagnostic builds: expression, file, line.
void VXAssertFailed(VXINSTANCE* pvx, PCSTR expression, PCSTR file, ULONG line);
#if VX_DIAGNOSTICS
#define VXASSERT(pvx, expr) \
  ((expr) ? (void)0 : VXAssertFailed((pvx), #expr, __FILE__, __LINE__))
#else
// Release builds evaluate nothing, but the operands stay named in an
// unevaluated context so that values kept only for assertions are still used.
#define VXASSERT(pvx, expr) ((void)sizeof((void)(pvx), !(expr)))
#endif

// Whether memory at p can be read (for assertions only).
BOOL VXGAssertReadable(const void* p);

// Statistics of the debug allocator, exact under concurrent use: the
// counters are updated with atomic operations, so a zeroed record is ready.
struct DBGALLOCSTATE {
  LONG_PTR BytesAllocated;
  LONG OutstandingAllocations;
  LONG_PTR MaxBytesAllocated;
  LONG MaxOutstandingAllocations;
  SIZE_T MaxAllocation;
  SIZE_T MinAllocation;
};

constexpr ULONG VX_ALLOC_ZEROINIT = 0x1;
constexpr ULONG VX_TAG = 0x20205856;  // "VX  "

// The driver's heap blocks: guarded, counted, filled with 0xAA when freed.
PVOID VXAllocMem(VXINSTANCE* pvx, ULONG flags, SIZE_T size, ULONG tag,
                 const char* file = __builtin_FILE(), int line = __builtin_LINE());
void VXFreeMem(VXINSTANCE* pvx, PVOID p);

// Block layout: SanityHeader, AllocLength, the caller's data, SanityFooter.
constexpr ULONG DBG_SANITY_HEADER = 0x12345678;
constexpr ULONG DBG_SANITY_FOOTER = 0x87654321;
constexpr SIZE_T DBG_ALLOC_OVERHEAD = 12;

PVOID DbgAllocMem(VXINSTANCE* pvx, ULONG flags, SIZE_T size, ULONG tag,
                  const char* file = __builtin_FILE(), int line = __builtin_LINE());
void DbgFreeMem(VXINSTANCE* pvx, PVOID p);
BOOL DbgAssertValidAlloc(VXINSTANCE* pvx, PVOID p);
// The bookkeeping's start and end prints, driven by the generator's start-up
// and retirement; the counters themselves live as long as the instance.
void DbgInitAllocator(VXINSTANCE* pvx);
void DbgRetireAllocator(VXINSTANCE* pvx);
void DbgPrintAllocStats(VXINSTANCE* pvx);
