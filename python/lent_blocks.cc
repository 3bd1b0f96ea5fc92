// Registry of the host blocks lent to Python; guarded by the interpreter lock.
#include "lent_blocks.h"

#include <iterator>
#include <map>

namespace ketrovan::python {
namespace {

// Holds what the map key, the block's start address, doesn't say. model is only compared by
// address here and not dereferenced, so an entry can be checked without touching the model.
// lending tells apart two lendings of the same address.
struct Block {
  uint64_t size = 0;
  const void* model = nullptr;
  uint64_t lending = 0;
  uint32_t users = 0;  // running calls that use the block
};

struct Launch {
  const void* card = nullptr;
  uint64_t number = 0;
};

// Both counters are raised before their value is used, so the first number given is 1 and 0 stays
// free to mean none.
struct Registry {
  std::map<const char*, Block> blocks;    // by start address; blocks never overlap
  std::map<const void*, Launch> launches;  // by model
  uint64_t lendings = 0;                   // the last lending's number
  uint64_t launchCount = 0;                // the last launch's number
};

Registry& registry() {
  static auto* lent = new Registry();  // outlives interpreter teardown
  return *lent;
}

// The block holding [data, data + size), or the end of the map.
std::map<const char*, Block>::iterator blockHolding(const void* data, uint64_t size) {
  const auto* begin = static_cast<const char*>(data);
  auto& blocks = registry().blocks;
  // upper_bound finds the first block that starts after begin, so the block before it is the only
  // one that can hold begin. With blocks at 100 and 200, an address of 150 finds 200 and steps
  // back to 100.
  auto it = blocks.upper_bound(begin);
  if (begin == nullptr || it == blocks.begin()) return blocks.end();
  --it;
  const auto offset = static_cast<uint64_t>(begin - it->first);
  // size is compared with what is left behind the offset, since offset + size could wrap round for
  // a huge size. In a block of 64 bytes, offset 16 admits a size of 48 but not 49.
  return offset <= it->second.size && size <= it->second.size - offset ? it : blocks.end();
}

void eraseBlocksOf(const void* model) {
  auto& blocks = registry().blocks;
  for (auto it = blocks.begin(); it != blocks.end();) {
    it = it->second.model == model ? blocks.erase(it) : std::next(it);
  }
}

}  // namespace

void noteLaunch(const void* model, const void* card) {
  // Launching a model again replaces its entry with a new number, so hasLaunchEnded then reports
  // the earlier launch as over.
  registry().launches[model] = Launch{card, ++registry().launchCount};
}

bool isLaunched(const void* model) { return registry().launches.count(model) != 0; }

uint64_t launchOf(const void* model) {
  const auto it = registry().launches.find(model);
  return it == registry().launches.end() ? 0 : it->second.number;
}

bool hasLaunchEnded(uint64_t launch) {
  if (launch == 0) return false;
  // Ended launches are not stored: a nonzero number counts as ended once no entry carries it.
  for (const auto& [model, current] : registry().launches) {
    if (current.number == launch) return false;
  }
  return true;
}

uint64_t lendBlock(const void* model, const void* data, uint64_t size) {
  if (data == nullptr) return 0;
  const uint64_t lending = ++registry().lendings;
  // Replaces whatever was recorded at this start, so a Buffer of an earlier lending no longer
  // matches by its number.
  registry().blocks[static_cast<const char*>(data)] = Block{size, model, lending};
  return lending;
}

bool returnBlock(const void* model, const void* data) {
  auto& blocks = registry().blocks;
  const auto it = blocks.find(static_cast<const char*>(data));
  if (it == blocks.end() || it->second.model != model) return false;
  blocks.erase(it);
  return true;
}

void forgetModel(const void* model) {
  eraseBlocksOf(model);
  registry().launches.erase(model);
}

void forgetCard(const void* card) {
  auto& launches = registry().launches;
  for (auto it = launches.begin(); it != launches.end();) {
    if (it->second.card == card) {
      // The blocks go first because the model's address is read from the launch entry, which the
      // next line erases.
      eraseBlocksOf(it->first);
      it = launches.erase(it);
    } else {
      ++it;
    }
  }
}

const void* useBlock(const void* model, const void* data) {
  auto& blocks = registry().blocks;
  // A size of 0 asks only about the address, so a buffer that starts in the middle of a block
  // marks the whole block. Users are counted, not flagged, because several calls may run on one
  // block at once.
  const auto held = blockHolding(data, 0);
  if (held == blocks.end() || held->second.model != model) return nullptr;
  ++held->second.users;
  return held->first;
}

void endBlockUse(const void* start) {
  auto& blocks = registry().blocks;
  const auto it = blocks.find(static_cast<const char*>(start));
  // The block may have been forgotten and its start lent again with no users; without the test for
  // zero the unsigned count would wrap round.
  if (it != blocks.end() && it->second.users > 0) --it->second.users;
}

bool isBlockInUse(const void* model, const void* data) {
  const auto& blocks = registry().blocks;
  const auto it = blocks.find(static_cast<const char*>(data));
  return data != nullptr && it != blocks.end() && it->second.model == model && it->second.users > 0;
}

bool isLentRange(const void* data, uint64_t size, uint64_t lending) {
  const auto it = blockHolding(data, size);
  return it != registry().blocks.end() && it->second.lending == lending;
}

bool isLentRange(const void* model, const void* data, uint64_t size, uint64_t lending) {
  const auto it = blockHolding(data, size);
  return it != registry().blocks.end() && it->second.model == model && it->second.lending == lending;
}

bool isLentBlock(const void* model, const void* data, uint64_t lending) {
  const auto& blocks = registry().blocks;
  const auto it = blocks.find(static_cast<const char*>(data));
  return data != nullptr && it != blocks.end() && it->second.model == model && it->second.lending == lending;
}

}  // namespace ketrovan::python
