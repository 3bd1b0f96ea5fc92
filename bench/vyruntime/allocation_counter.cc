// The benchmark program's global operator new and delete: malloc and free, with
// every allocation counted. They live in a file of their own, where no caller
// inlines them: g++ 12 takes the free of a delete inlined beside a new-expression
// for a mismatch with operator new (-Wmismatched-new-delete), whatever this new
// allocates with.
#include "allocation_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<uint64_t> gAllocations{0};
}  // namespace

void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace ketrovan::bench {

uint64_t allocationCount() { return gAllocations.load(std::memory_order_relaxed); }

}  // namespace ketrovan::bench
