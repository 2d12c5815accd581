// operator new for the allocation-failure runs and the tests that make it
// fail: a request made while a thread works for a driver instance whose
// Fault::New is armed fails (vx::FailNewHere); every other request is served
// by malloc as usual.
#include <platform/platform.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

// FailNewHere is asked once per request, before any memory is taken. A request for 0 bytes asks
// malloc for 1, because malloc(0) may return null and that would read as a failed allocation.
void* Allocate(std::size_t n) { return vx::FailNewHere() ? nullptr : std::malloc(n != 0 ? n : 1); }

void* AllocateAligned(std::size_t n, std::align_val_t a) {
  if (vx::FailNewHere()) return nullptr;
  void* p = nullptr;
  // posix_memalign accepts only powers of two that are multiples of the pointer size, so a smaller
  // alignment is raised: with 8-byte pointers, 4 becomes 8.
  const std::size_t align = std::max(static_cast<std::size_t>(a), sizeof(void*));
  return posix_memalign(&p, align, n != 0 ? n : 1) == 0 ? p : nullptr;
}

// The throwing forms of operator new must not return null, so a refusal becomes bad_alloc here;
// the nothrow forms skip this step and hand the null to their caller.
void* OrThrow(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return OrThrow(Allocate(n)); }
void* operator new[](std::size_t n) { return OrThrow(Allocate(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return OrThrow(AllocateAligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return OrThrow(AllocateAligned(n, a)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return AllocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return AllocateAligned(n, a); }

// Blocks from malloc and from posix_memalign are both released by free, so the size and alignment
// arguments of the other forms are ignored. The forms of new and delete have to stay replaced
// together, or a block could reach a deallocator that does not match it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
