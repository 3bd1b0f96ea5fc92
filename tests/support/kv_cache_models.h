// A KV-cache model for the emulated card, written by the test-side writer only
// (no runtime headers), so that the API test can use it too. One Single-mode
// bundle on Cluster0 Core0 and Core1 whose cache areas lie in card memory, one
// row of kMaxCacheSize positions of kPositionBytes bytes per batch slot, and
// whose supplementary program rearranges every area on the card from the
// eight argument registers kFirstArgRegister on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/zrb_writer.h"

namespace ketrovan::testing::kvmodels {

inline constexpr uint32_t kCore0 = 0x10001, kCore1 = 0x10002;  // Cluster0 Core0 and Core1
inline constexpr uint64_t kPositionBytes = 4;
inline constexpr uint32_t kMaxCacheSize = 1024;  // positions
inline constexpr uint64_t kSlotBytes = kMaxCacheSize * kPositionBytes;
inline constexpr int kSlots = 2;
inline constexpr int32_t kFirstArgRegister = 16;

// Card address of slot `slot` of cache area `area` (both cores share it).
uint64_t cacheAddress(size_t area, int slot);

// The model with one cache area per name (type Default, kSlotBytes per slot,
// kSlots slots). The input's channel group, and so the cache block, is 64.
zrbfile::ModelFile kvCacheModel(const std::vector<std::string>& areas = {"key", "value"});

// The emulated card's cache-rearrangement op over `rows` rows of positions,
// rowPitch bytes apart from cache on, arguments from register firstArg on; a
// whole program when alone.
std::string rearrangeProgram(const std::vector<uint64_t>& caches, uint32_t rows, uint64_t rowPitch,
                             uint64_t positionBytes, int32_t firstArg);

}  // namespace ketrovan::testing::kvmodels
