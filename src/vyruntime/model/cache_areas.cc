// The cache areas of a created model held against the card (see the header).
#include "vyruntime/model/cache_areas.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "vyruntime/base/log.h"
#include "vyruntime/base/saturating.h"
#include "vyruntime/card/card_memory_map.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

// Where one designation of a batch begins.
struct BatchStart {
  uint64_t address = 0;
  size_t batch = 0;
};

// Every batch of an area takes the same bytes, so sorted by start the batches
// also end in that order: a start meets an earlier batch only where it lies
// within the nearest one before it of another batch. No end is computed (one
// may lie past 2^64): address - start < bytes says it.
StatusCode batchesApart(const ModelCacheEntry& entry, const BufferHolding& holding) {
  std::vector<BatchStart> starts;
  for (size_t batch = 0; batch < entry.batches.size(); ++batch) {
    for (const zrb::Designation& designation : entry.batches[batch].designations)
      if (!holding.counted || holding.counted(designation)) starts.push_back({designatedAddress(designation), batch});
  }
  std::sort(starts.begin(), starts.end(), [](const BatchStart& a, const BatchStart& b) {
    return std::tie(a.address, a.batch) < std::tie(b.address, b.batch);
  });
  const BatchStart* last = nullptr;   // the latest start
  const BatchStart* other = nullptr;  // the latest start of another batch than last's
  for (const BatchStart& start : starts) {
    const BatchStart* before = last != nullptr && last->batch != start.batch ? last : other;
    if (before != nullptr && start.address - before->address < entry.size) {
      VY_LOG_ERROR("Batches {} and {} of cache {} designate the same card memory from 0x{:x} to 0x{:x}: the model "
                   "file is broken.",
                   std::min(before->batch, start.batch), std::max(before->batch, start.batch), entry.name,
                   start.address, saturatingAdd(before->address, entry.size));
      return StatusCode::Model_BrokenZRB;
    }
    if (last != nullptr && last->batch != start.batch) other = last;
    last = &start;
  }
  return StatusCode::OK;
}

}  // namespace

StatusCode checkCacheAreas(const std::vector<ModelCacheEntry>& entries, const BufferHolding& holding,
                           const CacheInBlock& inBlock) {
  const uint64_t modelMemory = CardMemoryMap::builtIn().modelMemoryBytes();
  for (const ModelCacheEntry& entry : entries) {
    if (entry.size == 0) continue;
    // Also an area off the model's cores: a dump writes a batch of it.
    if (entry.size > modelMemory) {
      VY_LOG_ERROR("Cache {} takes {} bytes a batch, more than the card's {} bytes of model memory: the model file "
                   "does not fit this card.",
                   entry.name, entry.size, modelMemory);
      return StatusCode::Model_BrokenZRB;
    }
    for (size_t batch = 0; batch < entry.batches.size(); ++batch) {
      DesignationInBlock inItsBlock;
      if (inBlock) {
        inItsBlock = [&](const zrb::Designation& designation) {
          return std::optional<StatusCode>(
              inBlock(fmt::format("Batch {} of cache {}", batch, entry.name), designation, entry.size));
        };
      }
      std::string refusal;
      const StatusCode status =
          holdOnCard(entry.batches[batch].designations, entry.size, holding, inItsBlock, refusal);
      if (!refusal.empty()) VY_LOG_ERROR("Batch {} of cache {} {}", batch, entry.name, refusal);
      if (status != StatusCode::OK) return status;
    }
    if (const StatusCode status = batchesApart(entry, holding); status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

}  // namespace ketrovan
