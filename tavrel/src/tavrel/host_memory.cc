// Huge-page advice for large tensor blocks (Linux madvise; a no-op elsewhere)
// and the block allowance.
#include "tavrel/host_memory.h"

#include <atomic>

#include "tavrel/block_allowance.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace ketrovan::tavrel {
namespace {

// Bytes left of the allowance; negative while none is set.
std::atomic<int64_t> gAllowanceLeft{-1};

}  // namespace

void setBlockAllowance(int64_t bytes) { gAllowanceLeft.store(bytes < 0 ? -1 : bytes); }

namespace internal {

bool spendBlockAllowance(int64_t bytes) {
  int64_t left = gAllowanceLeft.load(std::memory_order_relaxed);
  do {
    if (left < 0) return true;
    if (bytes > left) return false;
  } while (!gAllowanceLeft.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
  return true;
}

void adviseHugePages(void* block, int64_t bytes) {
#if defined(MADV_HUGEPAGE)
  // Below this, a block is served from the heap or spans too few huge pages.
  constexpr int64_t kMinBytes = int64_t{4} << 20;
  if (block == nullptr || bytes < kMinBytes) return;
  const auto pageSize = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t start = (first + pageSize - 1) & ~(pageSize - 1);
  const std::uintptr_t end = first + static_cast<std::uintptr_t>(bytes);
  // Advice is only a hint: a refusal changes nothing but speed.
  (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

}  // namespace internal
}  // namespace ketrovan::tavrel
