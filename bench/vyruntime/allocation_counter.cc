// The benchmark program's global operator new and delete: malloc and free, with
// every allocation counted, and the bytes of the blocks not freed yet. They live
// in a file of their own, where no caller inlines them: g++ 12 takes the free
// of a delete inlined beside a new-expression for a mismatch with operator new
// (-Wmismatched-new-delete), whatever this new allocates with.
#include "allocation_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gLiveBytes{0};

void release(void* p) noexcept {
  if (p == nullptr) return;
  gLiveBytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    gLiveBytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed);
    return p;
  }
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

namespace ketrovan::bench {

uint64_t allocationCount() { return gAllocations.load(std::memory_order_relaxed); }

uint64_t liveBytes() { return gLiveBytes.load(std::memory_order_relaxed); }

}  // namespace ketrovan::bench
