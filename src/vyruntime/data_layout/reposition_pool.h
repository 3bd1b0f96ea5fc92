// The process-wide pool of scratch memory that repositioning borrows: ordinary
// 32-byte aligned heap blocks, kept by exact size after their first use so a
// steady stream of requests allocates nothing.
#pragma once

#include <cstdint>

#include <vyruntime/status.h>

#include "vyruntime/engine/memory_pool.h"

namespace ketrovan {

// Heap blocks aligned to 32 bytes.
struct DummyAllocator {
  StatusCode allocateHostMemory(void** block, uint64_t size);
  StatusCode freeHostMemory(void* block);
};

extern template class MemoryPool<DummyAllocator>;

// The pool and its allocator; built when the library loads, reset when it unloads.
struct RepositionPool {
  RepositionPool();
  ~RepositionPool();
  RepositionPool(const RepositionPool&) = delete;
  RepositionPool& operator=(const RepositionPool&) = delete;

  DummyAllocator allocator;
  MemoryPool<DummyAllocator> pool;
};

MemoryPool<DummyAllocator>& repositionPool();

// A block borrowed from a pool for one scope.
class ScopedHostBuffer {
 public:
  ScopedHostBuffer() = default;
  ~ScopedHostBuffer();
  ScopedHostBuffer(const ScopedHostBuffer&) = delete;
  ScopedHostBuffer& operator=(const ScopedHostBuffer&) = delete;

  // Borrows size bytes (at least one) from the pool.
  StatusCode acquire(MemoryPool<DummyAllocator>& pool, uint64_t size);
  int8_t* data() const { return static_cast<int8_t*>(mData); }

 private:
  void* mData = nullptr;
  uint64_t mSize = 0;
  MemoryPool<DummyAllocator>* mPool = nullptr;
};

}  // namespace ketrovan
