// Trace helpers, debug prints, assertions and the debug allocator.
#include <vxinst/debug.h>
#include <vxinst/instance.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr ULONG kPrintThreshold = 0;  // only level-0 prints appear
constexpr size_t kPrintBuffer = 512;

template <typename T>
std::atomic_ref<T> Atomic(T& v) {
  return std::atomic_ref<T>(v);
}

template <typename T>
void RaiseTo(T& slot, T value) {
  auto a = Atomic(slot);
  T cur = a.load();
  while (value > cur && !a.compare_exchange_weak(cur, value)) {
  }
}

template <typename T>
void LowerTo(T& slot, T value) {
  // 0 means "no request yet".
  auto a = Atomic(slot);
  T cur = a.load();
  while ((cur == 0 || value < cur) && !a.compare_exchange_weak(cur, value)) {
  }
}

void PrintV(VXINSTANCE* pvx, PCSTR format, va_list args) {
  if (pvx == nullptr || pvx->pPlatform == nullptr) return;
  char buffer[kPrintBuffer];
  vsnprintf(buffer, sizeof buffer, format, args);
  OutputDebugStringA(pvx->pPlatform, buffer);
}

ULONG LoadUlong(const void* p) {
  ULONG v;
  memcpy(&v, p, sizeof v);
  return v;
}
void StoreUlong(void* p, ULONG v) { memcpy(p, &v, sizeof v); }

void PrintPointer(VXINSTANCE* pvx, PVOID p) { VXDebugPrint(pvx, "\tPointer was at %p\n", p); }

}  // namespace

void VXTrace(VXINSTANCE* pvx, ULONG level, PCSTR format, ...) {
  if (pvx == nullptr || pvx->pPlatform == nullptr) return;
  va_list args;
  va_start(args, format);
  DbgTraceV(pvx->pPlatform, VX_TRACE_CLASS, level, format, args);
  va_end(args);
}

void VXTraceBuffer(VXINSTANCE* pvx, ULONG level, LPCVOID pBuffer, ULONG count) {
  if (pvx == nullptr || pvx->pPlatform == nullptr) return;
  DbgTraceBuffer(pvx->pPlatform, VX_TRACE_CLASS, level, pBuffer, count);
}

void VXDebugPrint(VXINSTANCE* pvx, PCSTR format, ...) {
  va_list args;
  va_start(args, format);
  PrintV(pvx, format, args);
  va_end(args);
}

void VXDebugPrintLevel(VXINSTANCE* pvx, ULONG level, PCSTR format, ...) {
  if (level > kPrintThreshold) return;
  va_list args;
  va_start(args, format);
  PrintV(pvx, format, args);
  va_end(args);
}

void VXAssertFailed(VXINSTANCE* pvx, PCSTR expression, PCSTR file, ULONG line) {
  if (pvx == nullptr || pvx->pPlatform == nullptr) return;
  RtlAssert(pvx->pPlatform, const_cast<char*>(expression), const_cast<char*>(file), line,
            nullptr);
}

BOOL VXGAssertReadable(const void* p) {
  // In-process every non-NULL block handed out is mapped; the debugger
  // extension reads foreign memory through its own reader.
  return p != nullptr;
}

// ---------------------------------------------------------------------------
// Debug allocator.

void DbgPrintAllocStats(VXINSTANCE* pvx) {
  DBGALLOCSTATE& s = pvx->DbgAlloc;
  LONG_PTR bytes = Atomic(s.BytesAllocated).load();
  LONG outstanding = Atomic(s.OutstandingAllocations).load();
  VXDebugPrint(pvx, "Debug allocator stats:\n");
  VXDebugPrint(pvx, "\tBytesAllocated             == %ld\n", static_cast<long>(bytes));
  VXDebugPrint(pvx, "\tOutstandingAllocations     == %ld\n", static_cast<long>(outstanding));
  VXDebugPrint(pvx, "\tMaxBytesAllocated          == %ld\n",
               static_cast<long>(Atomic(s.MaxBytesAllocated).load()));
  VXDebugPrint(pvx, "\tMaxOutstandingAllocations  == %ld\n",
               static_cast<long>(Atomic(s.MaxOutstandingAllocations).load()));
  VXDebugPrint(pvx, "\tMaxAllocation              == %lu\n",
               static_cast<unsigned long>(Atomic(s.MaxAllocation).load()));
  VXDebugPrint(pvx, "\tMinAllocation              == %lu\n",
               static_cast<unsigned long>(Atomic(s.MinAllocation).load()));
  VXDebugPrint(pvx, "\tAverageAllocationSize      == %d\n",
               outstanding ? static_cast<int>(bytes / outstanding) : 0);
}

void DbgInitAllocator(VXINSTANCE* pvx) {
  VXDebugPrint(pvx, "Initializing debug memory allocator wrapper\n");
}

void DbgRetireAllocator(VXINSTANCE* pvx) {
  VXDebugPrint(pvx, "Retiring debug memory allocator wrapper\n");
  DbgPrintAllocStats(pvx);
}

PVOID DbgAllocMem(VXINSTANCE* pvx, ULONG flags, SIZE_T size, ULONG /*tag*/, const char* file,
                  int line) {
  if (size == 0) {
    VXDebugPrint(pvx, "DbgAllocMem() -Tried to allocate zero bytes\n");
    VXASSERT(pvx, size != 0);
    return nullptr;
  }
  if (size >= 0x80000000u) {
    VXDebugPrint(pvx, "DbgAllocMem() -Tried to allocate %p bytes\n",
                 reinterpret_cast<void*>(size));
    VXASSERT(pvx, size < 0x80000000u);
    return nullptr;
  }
  auto* block = static_cast<BYTE*>(LocalAlloc(
      pvx->pPlatform, (flags & VX_ALLOC_ZEROINIT) ? LPTR : LMEM_FIXED, size + DBG_ALLOC_OVERHEAD,
      file, line));
  if (block == nullptr) {
    VXDebugPrint(pvx, "DbgAllocMem() -Memory allocation failed... returning NULL\n");
    DbgPrintAllocStats(pvx);
    VXASSERT(pvx, block != nullptr);
    return nullptr;
  }
  StoreUlong(block, DBG_SANITY_HEADER);
  StoreUlong(block + 4, static_cast<ULONG>(size));
  StoreUlong(block + 8 + size, DBG_SANITY_FOOTER);

  DBGALLOCSTATE& s = pvx->DbgAlloc;
  LONG_PTR bytes = Atomic(s.BytesAllocated).fetch_add(static_cast<LONG_PTR>(size)) +
                   static_cast<LONG_PTR>(size);
  LONG count = Atomic(s.OutstandingAllocations).fetch_add(1) + 1;
  RaiseTo(s.MaxBytesAllocated, bytes);
  RaiseTo(s.MaxOutstandingAllocations, count);
  RaiseTo(s.MaxAllocation, size);
  LowerTo(s.MinAllocation, size);
  return block + 8;
}

BOOL DbgAssertValidAlloc(VXINSTANCE* pvx, PVOID p) {
  auto fail = [&](PCSTR message, bool stats) {
    VXDebugPrint(pvx, "%s\n", message);
    if (stats) DbgPrintAllocStats(pvx);
    PrintPointer(pvx, p);
    VXAssertFailed(pvx, message, __FILE__, __LINE__);
    return FALSE;
  };
  // NULL is not "unreadable memory": it has its own message below.
  if (p != nullptr && !VXGAssertReadable(p))
    return fail("DbgAssertValidAlloc() - Not readable memory!", false);
  if (Atomic(pvx->DbgAlloc.OutstandingAllocations).load() <= 0)
    return fail("DbgAssertValidAlloc() - called with no outstanding allocations!", true);
  if (p == nullptr) return fail("DbgAssertValidAlloc() - Tried to free null pointer!", false);
  auto* block = static_cast<BYTE*>(p) - 8;
  if (!VXGAssertReadable(block)) return fail("DbgAssertValidAlloc() - Not mine!", false);
  if (LoadUlong(block) != DBG_SANITY_HEADER)
    return fail("DbgAssertValidAlloc() - Sanity header was overwritten!", false);
  auto length = static_cast<LONG>(LoadUlong(block + 4));
  if (length == 0) return fail("DbgAssertValidAlloc() - AllocLength is 0", true);
  if (length < 0) return fail("DbgAssertValidAlloc() - AllocLength was less than 0!", false);
  if (length > Atomic(pvx->DbgAlloc.BytesAllocated).load())
    return fail("DbgAssertValidAlloc() - AllocLength was greater than BytesAllocated!", true);
  if (LoadUlong(static_cast<BYTE*>(p) + length) != DBG_SANITY_FOOTER)
    return fail("DbgAssertValidAlloc() - Sanity footer may have been overwritten!", false);
  return TRUE;
}

void DbgFreeMem(VXINSTANCE* pvx, PVOID p) {
  if (!DbgAssertValidAlloc(pvx, p)) return;
  auto* block = static_cast<BYTE*>(p) - 8;
  if (!VXGAssertReadable(block)) {
    VXDebugPrint(pvx, "DbgFreeMem() - Not mine!\n");
    VXASSERT(pvx, VXGAssertReadable(block));
    return;
  }
  ULONG length = LoadUlong(block + 4);
  StoreUlong(block + 4, 0);
  LONG_PTR bytes = Atomic(pvx->DbgAlloc.BytesAllocated).fetch_sub(static_cast<LONG_PTR>(length)) -
                   static_cast<LONG_PTR>(length);
  VXASSERT(pvx, bytes >= 0);
  Atomic(pvx->DbgAlloc.OutstandingAllocations).fetch_sub(1);
  memset(p, 0xAA, length);
  LocalFree(pvx->pPlatform, block);
}

PVOID VXAllocMem(VXINSTANCE* pvx, ULONG flags, SIZE_T size, ULONG tag, const char* file, int line) {
  return DbgAllocMem(pvx, flags, size, tag, file, line);
}

void VXFreeMem(VXINSTANCE* pvx, PVOID p) { DbgFreeMem(pvx, p); }
