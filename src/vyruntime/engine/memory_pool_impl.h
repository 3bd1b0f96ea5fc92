// Definitions of MemoryPool and acquireBufferss. memory_pool.cc instantiates them
// for the accelerator; include this header only to instantiate them for another
// allocator.
#pragma once

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>

#include "os/os_clock.h"
#include "vyruntime/base/log.h"
#include "vyruntime/engine/memory_pool.h"

namespace ketrovan {

template <typename Allocator>
MemoryPool<Allocator>::~MemoryPool() {
  setAllocator(nullptr);
}

template <typename Allocator>
StatusCode MemoryPool<Allocator>::allocateHostMemory(void** block, uint64_t size, Claim* claim) {
  std::unique_lock<std::mutex> lock(mMutex);
  if (mAllocator == nullptr) return StatusCode::MemoryPool_AllocatorNotSet;
  auto kept = mFree.lower_bound(size);
  if (kept != mFree.end() && kept->first == size && mayTakeKept(size, claim)) {
    // Taken out as a node, so a booking that fails puts it back in its place
    // without allocating.
    auto node = mFree.extract(kept);
    void* lent = node.mapped();
    try {
      mLent.emplace(lent, size);
    } catch (const std::bad_alloc&) {
      mFree.insert(mFree.lower_bound(size), std::move(node));
      VY_LOG_ERROR("Failed to book a host buffer of {} bytes: out of memory.", size);
      return StatusCode::BadAlloc;
    }
    takeKept(size, claim);
    *block = lent;
    return StatusCode::OK;
  }
  // The allocator may ask the driver: it runs without the pool mutex.
  Allocator* allocator = mAllocator;
  const uint64_t generation = mGeneration;
  ++mAllocating;
  lock.unlock();
  void* lent = nullptr;
  StatusCode status = StatusCode::BadAlloc;
  try {
    status = allocator->allocateHostMemory(&lent, size);
  } catch (const std::bad_alloc&) {
    VY_LOG_ERROR("Failed to allocate a host buffer of {} bytes: out of memory.", size);
  }
  lock.lock();
  --mAllocating;
  mReturned.notify_one();
  if (status != StatusCode::OK) return status;
  if (generation != mGeneration) {
    // setAllocator gave up waiting for this block: it belongs to the old allocator.
    allocator->freeHostMemory(lent);
    return StatusCode::MemoryPool_AllocatorNotSet;
  }
  try {
    mLent.emplace(lent, size);
  } catch (const std::bad_alloc&) {
    lock.unlock();
    allocator->freeHostMemory(lent);
    VY_LOG_ERROR("Failed to book a host buffer of {} bytes: out of memory.", size);
    return StatusCode::BadAlloc;
  }
  if (claim != nullptr && __builtin_add_overflow(claim->made, hostBlockBytes(size), &claim->made)) {
    claim->made = UINT64_MAX;
  }
  *block = lent;
  return StatusCode::OK;
}

template <typename Allocator>
size_t MemoryPool<Allocator>::lentCount() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mLent.size();
}

template <typename Allocator>
uint64_t MemoryPool<Allocator>::claimKept(const std::vector<uint64_t>& sizes, uint64_t count, Claim& claim) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (claim.generation != mGeneration) {
    // What it set aside went with the blocks at the allocator change.
    claim.blocks.clear();
    claim.generation = mGeneration;
  }
  uint64_t bytes = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const uint64_t size = sizes[i];
    // Each size once, with all the blocks of it the request asks for.
    if (size == 0 || std::find(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(i), size) !=
                         sizes.begin() + static_cast<std::ptrdiff_t>(i)) {
      continue;
    }
    uint64_t asked = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(std::count(sizes.begin(), sizes.end(), size)), count, &asked)) {
      asked = UINT64_MAX;
    }
    const auto books = mKept.find(size);
    if (books == mKept.end()) continue;
    const uint64_t taken = std::min<uint64_t>(asked, books->second.kept - books->second.claimed);
    if (taken == 0) continue;
    // A heap without room for the claim's entry claims less, and the request
    // holds host memory for the rest instead.
    try {
      claim.blocks[size] += taken;
    } catch (const std::bad_alloc&) {
      continue;
    }
    books->second.claimed += taken;
    uint64_t part = 0;
    if (__builtin_mul_overflow(taken, hostBlockBytes(size), &part) || __builtin_add_overflow(bytes, part, &bytes)) {
      bytes = UINT64_MAX;
    }
  }
  return bytes;
}

template <typename Allocator>
void MemoryPool<Allocator>::dropClaim(Claim& claim) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (claim.generation == mGeneration) {
    for (const auto& [size, count] : claim.blocks) {
      const auto books = mKept.find(size);
      if (books != mKept.end()) books->second.claimed -= std::min(books->second.claimed, count);
    }
  }
  claim.blocks.clear();
}

template <typename Allocator>
bool MemoryPool<Allocator>::mayTakeKept(uint64_t size, const Claim* claim) const {
  if (claim != nullptr && claim->generation == mGeneration) {
    const auto mine = claim->blocks.find(size);
    if (mine != claim->blocks.end() && mine->second != 0) return true;
  }
  const auto books = mKept.find(size);
  return books != mKept.end() && books->second.kept > books->second.claimed;
}

template <typename Allocator>
void MemoryPool<Allocator>::takeKept(uint64_t size, Claim* claim) {
  const auto books = mKept.find(size);
  if (books == mKept.end()) return;
  KeptCount& count = books->second;
  if (claim != nullptr && claim->generation == mGeneration) {
    const auto mine = claim->blocks.find(size);
    if (mine != claim->blocks.end() && mine->second != 0) {
      --mine->second;
      if (count.claimed != 0) --count.claimed;
    }
  }
  if (--count.kept == 0) mKept.erase(books);
}

template <typename Allocator>
bool MemoryPool<Allocator>::keep(void* block, uint64_t size) {
  try {
    const auto books = mKept.try_emplace(size).first;
    try {
      mFree.emplace(size, block);
    } catch (const std::bad_alloc&) {
      if (books->second.kept == 0) mKept.erase(books);
      return false;
    }
    ++books->second.kept;
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

template <typename Allocator>
StatusCode MemoryPool<Allocator>::freeHostMemory(void* block) {
  bool known = false;
  Allocator* unkept = nullptr;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    auto found = mLent.find(block);
    if (found != mLent.end()) {
      known = true;
      // No room to keep it: it goes back to its allocator instead.
      if (!keep(block, found->second)) unkept = mAllocator;
      mLent.erase(found);
    }
  }
  if (!known) {
    VY_LOG_ERROR("`buf` not found");
    return StatusCode::MemoryPool_BufNotFound;
  }
  if (unkept != nullptr) unkept->freeHostMemory(block);
  mReturned.notify_one();
  return StatusCode::OK;
}

template <typename Allocator>
StatusCode MemoryPool<Allocator>::freeHostMemory(std::vector<std::vector<Buffer>>& buffers) {
  for (const std::vector<Buffer>& list : buffers) {
    for (const Buffer& buffer : list) {
      if (buffer.data != nullptr) freeHostMemory(buffer.data);
    }
  }
  buffers.clear();
  return StatusCode::OK;
}

template <typename Allocator>
uint64_t MemoryPool<Allocator>::lentSize(const void* block) const {
  std::lock_guard<std::mutex> lock(mMutex);
  const auto found = mLent.find(const_cast<void*>(block));
  return found != mLent.end() ? found->second : 0;
}

template <typename Allocator>
void MemoryPool<Allocator>::setAllocator(Allocator* allocator) {
  std::unique_lock<std::mutex> lock(mMutex);
  waitForReturns(lock);
  if (mAllocator != nullptr) {
    for (const auto& [size, block] : mFree) mAllocator->freeHostMemory(block);
  }
  mFree.clear();
  mLent.clear();
  mKept.clear();
  mAllocator = allocator;
  ++mGeneration;
}

template <typename Allocator>
void MemoryPool<Allocator>::waitForReturns(std::unique_lock<std::mutex>& lock) {
  auto settled = [this] { return mLent.empty() && mAllocating == 0; };
  // Nothing to wait for: no clock is asked, which keeps a pool destroyed late in
  // the process away from the clock's own statics.
  if (settled()) return;
  if (!os::steppedClockInUse()) {
    mReturned.wait_for(lock, std::chrono::milliseconds(kReturnWaitMs), settled);
    return;
  }
  // The stepped clock moves only through waits: step it on, letting returns in
  // between the steps.
  constexpr uint32_t kStepMs = 100;
  for (uint32_t waited = 0; !settled() && waited < kReturnWaitMs; waited += kStepMs) {
    lock.unlock();
    os::sleepFor(kStepMs);
    lock.lock();
  }
}

template <typename Allocator>
bool BufferHold<Allocator>::hold(uint64_t perItem, uint64_t count, const std::vector<uint64_t>& sizes,
                                 uint64_t& kept, uint64_t& left) {
  kept = mPool.claimKept(sizes, count, mClaim);
  uint64_t total = 0;
  if (__builtin_mul_overflow(perItem, count, &total)) total = UINT64_MAX;
  if (mMemory.reserve(total > kept ? total - kept : 0, left)) return true;
  mPool.dropClaim(mClaim);
  return false;
}

template <typename Allocator>
void BufferHold<Allocator>::release() {
  mMemory.spend(mClaim.made);
  mClaim.made = 0;
  mPool.dropClaim(mClaim);
  mMemory.release();
}

template <typename Allocator>
std::vector<std::vector<Buffer>> acquireBufferss(MemoryPool<Allocator>& pool,
                                                 const std::vector<IOBufferGeometry>& geometries, int count,
                                                 const std::vector<std::vector<int>>& seqlensHwc,
                                                 StatusCode& status, BufferHold<Allocator>* hold) {
  if (count < 0) {
    VY_LOG_ERROR("Failed to acquire a Buffer - invalid buffer count {}.", count);
    status = StatusCode::Model_ShapeMismatched;
    return {};
  }
  std::vector<std::vector<Buffer>> buffers;
  try {
    // Every size first, so a refusal lends nothing.
    std::vector<uint64_t> sizes;
    status = ioBufferSizes(geometries, seqlensHwc, sizes);
    if (status != StatusCode::OK) return {};
    // Held until every buffer is lent or the call fails.
    std::optional<BufferHold<Allocator>> own;
    if (hold == nullptr) {
      hold = &own.emplace(pool);
      uint64_t kept = 0, left = 0;
      const uint64_t perItem = itemHostBytes(geometries, sizes);
      if (count > 0 && !hold->hold(perItem, static_cast<uint64_t>(count), sizes, kept, left)) {
        VY_LOG_ERROR(
            "Failed to acquire a Buffer - {} items of {} bytes each exceed the {} bytes of host memory available "
            "now and the {} bytes of blocks the pool keeps for them.",
            count, perItem, left, kept);
        status = StatusCode::BadAlloc;
        return {};
      }
    }
    // Every list has room for count buffers before the first block is lent:
    // nothing below allocates while a lent block is outside the lists.
    buffers.resize(geometries.size());
    for (size_t i = 0; i < geometries.size(); ++i) buffers[i].reserve(static_cast<size_t>(count));
    for (size_t i = 0; i < geometries.size(); ++i) {
      if (geometries[i].io_type == 5) {
        buffers[i].assign(static_cast<size_t>(count), Buffer{});
        continue;
      }
      for (int n = 0; n < count; ++n) {
        void* block = nullptr;
        status = pool.allocateHostMemory(&block, sizes[i], hold->claim());
        if (status != StatusCode::OK) {
          pool.freeHostMemory(buffers);
          return {};
        }
        buffers[i].push_back(Buffer{static_cast<int8_t*>(block), sizes[i]});
      }
    }
    // The lists go to the caller with the blocks.
    uint64_t listBytes = 0;
    if (__builtin_mul_overflow(geometries.size() * sizeof(Buffer), static_cast<uint64_t>(count), &listBytes)) {
      listBytes = UINT64_MAX;
    }
    hold->spend(listBytes);
  } catch (const std::bad_alloc&) {
    VY_LOG_ERROR("Failed to acquire a Buffer - out of memory; the buffers lent so far are given back.");
    pool.freeHostMemory(buffers);
    status = StatusCode::BadAlloc;
    return {};
  }
  status = StatusCode::OK;
  return buffers;
}

}  // namespace ketrovan
