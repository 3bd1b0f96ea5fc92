// The cache areas of a created model, held against the card before anything
// relies on them: launch clears every batch of every area, and the cache
// operations copy one batch of every area, so a batch is no larger than the
// card's model memory, lies in the card memory its designations name (for a
// relocatable model, within the relocation block that moves it), and lies
// apart from the other batches of its area. What launch clears is then
// bounded by the card.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <vyruntime/status.h>

#include "vyruntime/model/model_footprint.h"
#include "zrb/zrb.h"

namespace ketrovan {

struct ModelCacheEntry;

// Of a designation of a relocatable model's cache batch (what names the
// batch): OK where its bytes lie within their block, else the refusal with
// its line logged.
using CacheInBlock = std::function<StatusCode(const std::string& what, const zrb::Designation&, uint64_t bytes)>;

// Model_BrokenZRB, with one line naming the cache, where a batch of an entry
// takes more than the card's model memory, where its designations on the
// model's cores (holding.counted) do not lie on the card as holding asks of a
// buffer's (inBlock, when set, decides each of them), or where two batches of
// one entry designate the same card memory. Asked at creation once the
// entries are built.
StatusCode checkCacheAreas(const std::vector<ModelCacheEntry>& entries, const BufferHolding& holding,
                           const CacheInBlock& inBlock);

}  // namespace ketrovan
