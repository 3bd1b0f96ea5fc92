// The image of a launch's on-chip writes (see the header).
#include "vyruntime/model/on_chip_data.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "vyruntime/base/saturating.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {

// The write goes first into the ranges that other locks already hold, which never grow or split
// here, and then into the restorer's own ranges, which it may extend or join.
void OnChipImage::put(const std::optional<CoreId>& restorer, uint64_t address, const uint8_t* bytes, uint64_t size) {
  const uint64_t end = saturatingAdd(address, size);
  // Nothing to store when the size is zero, or when the address is already the largest value and
  // the saturated end cannot move past it.
  if (end == address) return;
  // Other locks' ranges under the write take its bytes where they meet it.
  for (auto& [lock, ranges] : mRestorers) {
    if (lock == restorer) continue;
    // upper_bound finds the first range starting after address, so the one before it may still
    // reach into the write. With a range [0x100, 0x140) and a write at 0x120, the step back is
    // what finds it; if it ends before the write, from < to fails and nothing is copied.
    auto range = ranges.upper_bound(address);
    if (range != ranges.begin()) --range;
    for (; range != ranges.end() && range->first < end; ++range) {
      const uint64_t from = std::max(range->first, address);
      const uint64_t to = std::min(saturatingAdd(range->first, range->second.size()), end);
      if (from < to) std::memcpy(range->second.data() + (from - range->first), bytes + (from - address), to - from);
    }
  }
  if (!restorer) return;
  Ranges& ranges = mRestorers[*restorer];
  // Every range the write overlaps or touches joins it, the write's bytes on top.
  auto first = ranges.upper_bound(address);
  // The >= lets a range that merely touches the write join it: [0x100, 0x140) and a write at 0x140
  // become one. Looking at one predecessor is enough, because the ranges are disjoint and do not
  // touch.
  if (first != ranges.begin() && saturatingAdd(std::prev(first)->first, std::prev(first)->second.size()) >= address)
    --first;
  auto last = first;
  uint64_t begin = address, joinedEnd = end;
  while (last != ranges.end() && last->first <= end) {
    begin = std::min(begin, last->first);
    joinedEnd = std::max(joinedEnd, saturatingAdd(last->first, last->second.size()));
    ++last;
  }
  if (first != last && std::next(first) == last && first->first <= address) {
    // One range from at or before the write: grown in place, so a section
    // written piece by piece costs its size once.
    std::vector<uint8_t>& kept = first->second;
    // joinedEnd is at least the old end, so this never cuts off bytes behind a write that falls
    // inside the range.
    kept.resize(joinedEnd - first->first);
    std::memcpy(kept.data() + (address - first->first), bytes, end - address);
    return;
  }
  std::vector<uint8_t> joined(joinedEnd - begin);
  for (auto range = first; range != last; ++range)
    std::memcpy(joined.data() + (range->first - begin), range->second.data(), range->second.size());
  // Copied after the old ranges so that the newer bytes win where they overlap.
  std::memcpy(joined.data() + (address - begin), bytes, end - address);
  ranges.erase(first, last);
  ranges.emplace(begin, std::move(joined));
}

void OnChipImage::drop(uint64_t begin, uint64_t end) {
  for (auto& [lock, ranges] : mRestorers) {
    Ranges kept;
    // Each lock's map is rebuilt from what survives. Dropping [0x120, 0x130) from [0x100, 0x140)
    // leaves [0x100, 0x120) and [0x130, 0x140), the second under its new start.
    for (auto& [start, bytes] : ranges) {
      const uint64_t stop = saturatingAdd(start, bytes.size());
      if (stop <= begin || start >= end) {
        kept.emplace(start, std::move(bytes));
        continue;
      }
      if (start < begin) kept.emplace(start, std::vector<uint8_t>(bytes.begin(), bytes.begin() + (begin - start)));
      if (stop > end) kept.emplace(end, std::vector<uint8_t>(bytes.begin() + (end - start), bytes.end()));
    }
    ranges = std::move(kept);
  }
}

StatusCode OnChipImage::keepIn(ModelImpl& model) const {
  // What the model held before goes first, so the lists filled below describe this image alone.
  model.freeOnChipData();
  for (const auto& [lock, ranges] : mRestorers) {
    for (const auto& [start, bytes] : ranges) {
      void* block = nullptr;
      if (const StatusCode status = model.mMemoryPool.allocateHostMemory(&block, bytes.size());
          status != StatusCode::OK)
        return status;
      std::memcpy(block, bytes.data(), bytes.size());
      // Recorded before the next allocation, so blocks already taken are still listed in the model
      // when a later one fails.
      model.mOnChipData.buffers.push_back(Buffer{static_cast<int8_t*>(block), bytes.size()});
      model.mOnChipData.uploads.push_back(BinaryUpload{block, bytes.size(), lock, start});
    }
  }
  return StatusCode::OK;
}

}  // namespace ketrovan
