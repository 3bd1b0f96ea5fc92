// Huge-page advice for large tensor blocks (Linux madvise; a no-op elsewhere).
#include "tavrel/host_memory.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace ketrovan::tavrel::internal {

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

}  // namespace ketrovan::tavrel::internal
