// The process heap: plain blocks, counted per instance.
#include "impl.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr SIZE_T kMaxHeapBlock = 0x80000000u;
}  // namespace

HLOCAL LocalAlloc(PLATFORM* pPlatform, UINT uFlags, SIZE_T uBytes, const char* file, int line) {
  const vx::PlatformOwn own;
  if (pPlatform == nullptr) return nullptr;
  vx::Platform::Impl& im = pPlatform->impl();
  if (im.ShouldFail(vx::Fault::Heap)) {
    im.RecordHeapFailure(file, line);
    return nullptr;
  }
  // The heap of the 32-bit platform never hands out 2 GiB or more; refusing
  // such requests here keeps a runaway size a plain failure.
  if (uBytes >= kMaxHeapBlock) return nullptr;
  // A zero-byte request still gets a unique block, as the system heap gives.
  const SIZE_T n = uBytes == 0 ? 1 : uBytes;
  void* p = std::malloc(n);
  if (p == nullptr) return nullptr;
  // Without LMEM_ZEROINIT the block holds a fill pattern, so that code that
  // relies on fresh memory being zero shows up in tests.
  std::memset(p, (uFlags & LMEM_ZEROINIT) != 0 ? 0x00 : 0xCD, n);
  try {
    std::lock_guard lock(im.heapMutex);
    im.blocks.emplace(p, n);
    im.heapBytes += n;
    if (im.heapBytes > im.heapPeak) im.heapPeak = im.heapBytes;
  } catch (...) {
    std::free(p);
    return nullptr;
  }
  return p;
}

HLOCAL LocalFree(PLATFORM* pPlatform, HLOCAL hMem) {
  const vx::PlatformOwn own;
  if (hMem == nullptr) return nullptr;
  if (pPlatform == nullptr) return hMem;
  vx::Platform::Impl& im = pPlatform->impl();
  {
    std::lock_guard lock(im.heapMutex);
    // Only blocks of this instance's heap are freed; anything else is
    // refused and left alone.
    const auto it = im.blocks.find(hMem);
    if (it == im.blocks.end()) {
      im.Debug("LocalFree: not a block of this heap, refused");
      return hMem;
    }
    im.heapBytes -= it->second;
    im.blocks.erase(it);
  }
  std::free(hMem);
  return nullptr;
}
