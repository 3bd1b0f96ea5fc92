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

// kvCacheModel() on Cluster0 Core0 alone (a model with a cache register runs
// on one core) whose main program uses the cache, so inference shows where the
// request's cache size q points. The cache size counts positions, as the tail
// operations do: the program copies the kIOBytes (kIOPositions positions) of
// slot 0 of the first area from position q, byte q * kPositionBytes, on into
// the output buffer, then the input buffer there. A cache register (type 2)
// puts q + kIOPositions, the end of what a run moves whatever the sequence's
// length, in register word kCacheRegister; the runtime refuses it above
// kMaxCacheSize, so q is at most kMaxInferCacheSize and a run stays in its
// slot. Input and output are 4 x 4 x 3 int8 items laid out in 4 x 4 x 64
// bytes, unit scales.
inline constexpr int32_t kCacheRegister = 24;
inline constexpr uint64_t kIOBytes = 4 * 4 * 64;
inline constexpr uint32_t kIOPositions = kIOBytes / kPositionBytes;
inline constexpr uint32_t kMaxInferCacheSize = kMaxCacheSize - kIOPositions;
zrbfile::ModelFile kvInferenceModel();

// The emulated card's cache-rearrangement op over `rows` rows of positions,
// rowPitch bytes apart from cache on, arguments from register firstArg on; a
// whole program when alone.
std::string rearrangeProgram(const std::vector<uint64_t>& caches, uint32_t rows, uint64_t rowPitch,
                             uint64_t positionBytes, int32_t firstArg);

}  // namespace ketrovan::testing::kvmodels
