// MemoryPool: lends host buffers and keeps the ones that come back, to lend them
// again for a request of exactly the same size. The allocator behind it makes and
// frees the blocks: a model's pool uses the accelerator the model is launched on,
// so its blocks are card-mapped DMA buffers. acquireBufferss sizes and lends the
// buffers of one NPU operation's inputs or outputs, and BufferHold holds the
// host memory a request needs from its check until its buffers are lent.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include <vyruntime/status.h>
#include <vyruntime/types.h>

#include "vyruntime/engine/host_memory_reservation.h"

namespace ketrovan {

class AcceleratorImpl;

// Allocator needs allocateHostMemory(void** block, uint64_t size) -> StatusCode
// and freeHostMemory(void* block) -> StatusCode (whose result the pool ignores).
template <typename Allocator>
class MemoryPool {
 public:
  // How long setAllocator waits for lent blocks to come back.
  static constexpr uint32_t kReturnWaitMs = 3000;

  // Kept blocks set aside for one request, by size: lending with the claim
  // takes them, and no lending without it does while they are set aside.
  // made counts what the blocks the allocator made for the request take of
  // the host's memory (hostBlockBytes each).
  struct Claim {
    uint64_t generation = 0;
    std::map<uint64_t, uint64_t> blocks;  // size -> blocks set aside
    uint64_t made = 0;
  };

  MemoryPool() = default;
  ~MemoryPool();
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  // Lends a block of exactly size bytes: the oldest returned block of that size,
  // else a new one from the allocator. A heap without room for the block or its
  // record is BadAlloc (logged), with nothing lent. Kept blocks set aside
  // for other requests' claims are not lent; those of claim (null: none) are.
  StatusCode allocateHostMemory(void** block, uint64_t size, Claim* claim = nullptr);
  // MemoryPool_BufNotFound, with a log line, for a block the pool has not lent.
  // A block the heap has no room to keep goes back to its allocator.
  StatusCode freeHostMemory(void* block);
  // Takes back every buffer with memory (unknown ones are logged and skipped) and
  // empties the outer list; always OK.
  StatusCode freeHostMemory(std::vector<std::vector<Buffer>>& buffers);
  // The size block was lent with, or 0 when the pool has not lent it (never
  // lent, given back, or forgotten at an allocator change).
  uint64_t lentSize(const void* block) const;
  // Waits up to kReturnWaitMs for every lent block, frees the kept blocks through
  // the old allocator, forgets all blocks and adopts the new one (null allowed).
  // A block still lent after the wait stays valid until its allocator frees
  // everything it made; giving it back later counts as unknown.
  void setAllocator(Allocator* allocator);
  // Blocks lent and not yet given back.
  size_t lentCount();
  // Sets aside in claim the kept blocks, not set aside already, that a
  // request for count blocks of each size in sizes (0: none) is lent again;
  // returns their bytes (hostBlockBytes each).
  uint64_t claimKept(const std::vector<uint64_t>& sizes, uint64_t count, Claim& claim);
  // Lets go of the blocks claim still sets aside.
  void dropClaim(Claim& claim);

 private:
  void waitForReturns(std::unique_lock<std::mutex>& lock);
  // Whether a kept block of size may be lent with claim; takeKept books
  // that one was.
  bool mayTakeKept(uint64_t size, const Claim* claim) const;
  void takeKept(uint64_t size, Claim* claim);
  // Keeps a block that came back; false, with nothing changed, when the heap
  // has no room for its entries.
  bool keep(void* block, uint64_t size);

  // The kept blocks of one size, and how many of them claims set aside (never
  // more): a request's checks ask these, not the blocks themselves.
  struct KeptCount {
    uint64_t kept = 0;
    uint64_t claimed = 0;
  };

  mutable std::mutex mMutex;
  std::condition_variable mReturned;  // a block came back or a new one was made
  Allocator* mAllocator = nullptr;
  std::multimap<uint64_t, void*> mFree;  // equal sizes in the order they came back
  std::map<void*, uint64_t> mLent;
  std::map<uint64_t, KeptCount> mKept;  // an entry for each size mFree holds
  // Blocks being made by the allocator outside the mutex, and the number of
  // allocator changes, so a block made across a change is not booked under the
  // new allocator.
  uint32_t mAllocating = 0;
  uint64_t mGeneration = 0;
};

extern template class MemoryPool<AcceleratorImpl>;

// What one request holds from its check until its buffers are lent: the
// pool's kept blocks set aside for it and a reservation of host memory for
// the rest. release(), or the end of the hold, lets go of both; of the
// reservation, only the blocks the pool made for the request and what was
// spent count as taken until the next reading of the memory available.
template <typename Allocator>
class BufferHold {
 public:
  explicit BufferHold(MemoryPool<Allocator>& pool) : mPool(pool) {}
  ~BufferHold() { release(); }
  BufferHold(const BufferHold&) = delete;
  BufferHold& operator=(const BufferHold&) = delete;

  // Holds count items of perItem bytes, their blocks of sizes (0: none)
  // taken first from the pool's kept ones: false, with nothing held, when
  // the rest does not fit in what is left of the host memory available now.
  // kept and left get the figures compared.
  bool hold(uint64_t perItem, uint64_t count, const std::vector<uint64_t>& sizes, uint64_t& kept, uint64_t& left);
  // Books bytes the request allocated besides the pool's blocks and handed out.
  void spend(uint64_t bytes) { mMemory.spend(bytes); }
  void release();
  typename MemoryPool<Allocator>::Claim* claim() { return &mClaim; }

 private:
  MemoryPool<Allocator>& mPool;
  typename MemoryPool<Allocator>::Claim mClaim;
  HostMemoryReservation mMemory;
};

// What sizing the host buffers of one input or output of an NPU operation needs:
// its buffer description, channel alignment (at least 1) and padded row width
// (0 when rows are not padded) from the operation's descriptor, and the data type
// and IO type of the model file's record.
struct IOBufferGeometry {
  BufferInfo buffer_info;
  int32_t channel_alignment = 1;
  int32_t padded_width = 0;
  uint8_t data_type = 0;
  uint8_t io_type = 0;
};

// Bytes of one buffer of this geometry, its height, width and channel extended
// by the sequence factors {h, w, c}. Model_ShapeMismatched when the size is not positive
// or does not fit in 63 bits.
StatusCode ioBufferBytes(const IOBufferGeometry& geometry, const int32_t factors[3], uint64_t& bytes);

// The bytes of one buffer per geometry (none for io type 5), each extended by
// its triple of seqlensHwc ({1, 1, 1} for all when it is empty).
// Model_ShapeMismatched (logged) for a missing triple or a size that is not
// valid.
StatusCode ioBufferSizes(const std::vector<IOBufferGeometry>& geometries,
                         const std::vector<std::vector<int>>& seqlensHwc, std::vector<uint64_t>& sizes);

// What one host buffer of size bytes takes of the host's memory when the
// accelerator makes it: the aligned block as the heap lays it out, and the
// records the driver, the device and the pool keep of it. UINT64_MAX when
// that does not fit in 64 bits.
uint64_t hostBlockBytes(uint64_t size);

// The size of one buffer per geometry, each extended as ioBufferSizes does; 0
// for io type 5 and for a buffer without a valid size (lending refuses it).
std::vector<uint64_t> itemBlockSizes(const std::vector<IOBufferGeometry>& geometries,
                                     const std::vector<std::vector<int>>& seqlensHwc);

// The host memory one item of these geometries takes from the pool, its
// buffers of these sizes (itemBlockSizes or ioBufferSizes; 0: none): each
// block (hostBlockBytes) and its list entry. UINT64_MAX when the sum does not
// fit in 64 bits.
uint64_t itemHostBytes(const std::vector<IOBufferGeometry>& geometries, const std::vector<uint64_t>& sizes);

// One list of count buffers per geometry, in order; a geometry of IO type 5 gets
// count empty buffers. seqlensHwc is empty, or holds a triple for each geometry. Every size
// is checked before anything is lent (Model_ShapeMismatched); then, unless the
// caller's hold covers the call already, the whole call is held against the
// host memory available now (BadAlloc, logged). A failure, an exhausted heap
// included, leaves nothing lent and returns an empty list.
template <typename Allocator>
std::vector<std::vector<Buffer>> acquireBufferss(MemoryPool<Allocator>& pool,
                                                 const std::vector<IOBufferGeometry>& geometries, int count,
                                                 const std::vector<std::vector<int>>& seqlensHwc,
                                                 StatusCode& status, BufferHold<Allocator>* hold = nullptr);

extern template class BufferHold<AcceleratorImpl>;
extern template std::vector<std::vector<Buffer>> acquireBufferss<AcceleratorImpl>(
    MemoryPool<AcceleratorImpl>&, const std::vector<IOBufferGeometry>&, int,
    const std::vector<std::vector<int>>&, StatusCode&, BufferHold<AcceleratorImpl>*);

}  // namespace ketrovan
