// The process-wide repositioning pool: its aligned heap allocator, the pool in
// its load-time slot, and the scoped buffers requests borrow from it.
#include "vyruntime/data_layout/reposition_pool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "vyruntime/base/log.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/engine/memory_pool_impl.h"

namespace ketrovan {

StatusCode DummyAllocator::allocateHostMemory(void** block, uint64_t size) {
  constexpr uint64_t kAlignment = 32;
  // Rounding up to a multiple of 32 meets the size rule of aligned_alloc, so 33 bytes become 64.
  // Near the 64-bit maximum the sum wraps to a small value, which the rounded < size test catches.
  const uint64_t rounded = (size + kAlignment - 1) / kAlignment * kAlignment;
  if (size == 0 || rounded < size) {
    VY_LOG_ERROR("Failed to allocate host memory of {} bytes: errno {} ({})", size, EINVAL, std::strerror(EINVAL));
    return StatusCode::Driver_FailedToAllocateHostMemory;
  }
  // Cleared first so that a failure cannot report a stale errno from some earlier call.
  errno = 0;
  void* memory = std::aligned_alloc(kAlignment, rounded);
  if (memory == nullptr) {
    const int error = errno != 0 ? errno : ENOMEM;
    VY_LOG_ERROR("Failed to allocate host memory of {} bytes: errno {} ({})", size, error, std::strerror(error));
    return StatusCode::Driver_FailedToAllocateHostMemory;
  }
  *block = memory;
  return StatusCode::OK;
}

StatusCode DummyAllocator::freeHostMemory(void* block) {
  std::free(block);
  return StatusCode::OK;
}

template class MemoryPool<DummyAllocator>;

RepositionPool::RepositionPool() { pool.setAllocator(&allocator); }

// The body runs before either member is destroyed, so the pool drops its pointer while the
// allocator still exists.
RepositionPool::~RepositionPool() { pool.setAllocator(nullptr); }

MemoryPool<DummyAllocator>& repositionPool() { return internal::runtimeStatics().repositionPool.pool; }

ScopedHostBuffer::~ScopedHostBuffer() {
  if (mData != nullptr) mPool->freeHostMemory(mData);
}

StatusCode ScopedHostBuffer::acquire(MemoryPool<DummyAllocator>& pool, uint64_t size) {
  // The old block goes back to the pool it came from, which may differ from the argument. Clearing
  // mData keeps the destructor from returning it twice if the new request fails.
  if (mData != nullptr) {
    mPool->freeHostMemory(mData);
    mData = nullptr;
  }
  void* block = nullptr;
  // An empty request still asks for one byte, because DummyAllocator refuses size 0.
  const StatusCode status = pool.allocateHostMemory(&block, size == 0 ? 1 : size);
  if (status != StatusCode::OK) return status;
  mData = block;
  mSize = size;
  mPool = &pool;
  return StatusCode::OK;
}

}  // namespace ketrovan
