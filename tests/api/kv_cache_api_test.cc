// The exported Model's KV-cache operations, through the umbrella header and the
// shared library alone: slots through vectors and files, the cache tail moved
// and filtered on the emulated card, and inference with a cache size.
#include <vyruntime/vyruntime.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/kv_cache_models.h"

namespace {

using namespace ketrovan;
namespace kv = ketrovan::testing::kvmodels;
using Slot = std::vector<int8_t>;

// Position p of area a holds the word (a << 24) | p plus salt.
Slot positions(size_t area, uint32_t salt) {
  Slot bytes(kv::kSlotBytes);
  for (uint32_t p = 0; p < kv::kMaxCacheSize; ++p) {
    const uint32_t word = (static_cast<uint32_t>(area) << 24 | p) + salt;
    std::memcpy(bytes.data() + p * kv::kPositionBytes, &word, kv::kPositionBytes);
  }
  return bytes;
}

uint32_t wordAt(const Slot& bytes, uint32_t position) {
  uint32_t word = 0;
  std::memcpy(&word, bytes.data() + position * kv::kPositionBytes, kv::kPositionBytes);
  return word;
}

class PublicApiKvCache : public ::testing::Test {
 protected:
  // The model the test launches, and its configuration.
  virtual ketrovan::testing::zrbfile::ModelFile modelFile() const { return kv::kvCacheModel(); }
  virtual ModelConfig configuration() const {
    ModelConfig config;
    EXPECT_TRUE(config.setSingleCoreMode(
        std::vector<CoreId>{{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1}}));
    return config;
  }

  void SetUp() override {
    ::unsetenv("VYRUNTIME_VISIBLE_DEVICES");
    scratch = std::filesystem::temp_directory_path() / ("vyruntime_api_kv_" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    const std::string path = (scratch / "kv.zrb").string();
    ASSERT_TRUE(ketrovan::testing::zrbfile::writeZrb(modelFile()).save(path));
    StatusCode sc = StatusCode::InternalError;
    accelerator = Accelerator::create(sc);
    ASSERT_EQ(sc, StatusCode::OK);
    model = Model::create(path, configuration(), sc);
    ASSERT_EQ(sc, StatusCode::OK);
    ASSERT_EQ(model->launch(*accelerator), StatusCode::OK);
    // The emulated card's memory outlives a test: every slot starts cleared.
    for (int slot = 0; slot < kv::kSlots; ++slot) {
      ASSERT_EQ(model->loadCacheMemory(std::vector<Slot>(2, Slot(kv::kSlotBytes, 0)), slot), StatusCode::OK);
    }
  }
  void TearDown() override {
    model.reset();
    accelerator.reset();
    std::filesystem::remove_all(scratch);
  }

  std::filesystem::path scratch;
  std::unique_ptr<Accelerator> accelerator;
  std::unique_ptr<Model> model;
};

TEST_F(PublicApiKvCache, SlotsThroughVectorsAndFiles) {
  const std::vector<Slot> saved = {positions(0, 1), positions(1, 1)};
  ASSERT_EQ(model->loadCacheMemory(saved, 1), StatusCode::OK);
  StatusCode sc = StatusCode::InternalError;
  EXPECT_EQ(model->dumpCacheMemory(1, sc), saved);
  EXPECT_EQ(sc, StatusCode::OK);
  sc = StatusCode::InternalError;
  const std::vector<Slot> empty = model->dumpCacheMemory(sc);  // slot 0, untouched
  EXPECT_EQ(sc, StatusCode::OK);
  EXPECT_EQ(empty, std::vector<Slot>(2, Slot(kv::kSlotBytes, 0)));

  // Slot 1 through files into slot 0.
  const std::string files = (scratch / "cache").string();
  ASSERT_EQ(model->dumpCacheMemory(files, 1), StatusCode::OK);
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(files)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.rfind("cache_", 0), 0u) << name;
    EXPECT_EQ(name.size(), 6 + 16 + 4u) << name;
    EXPECT_EQ(entry.file_size(), kv::kSlotBytes);
    ++count;
  }
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(model->loadCacheMemory(files, 0), StatusCode::OK);
  std::vector<Slot> dumped;
  ASSERT_EQ(model->dumpCacheMemory(dumped, 0), StatusCode::OK);
  EXPECT_EQ(dumped, saved);

  EXPECT_EQ(model->dumpCacheMemory(dumped, 2), StatusCode::Model_NumCacheMismatched);
  EXPECT_EQ(model->loadCacheMemory(saved, -1), StatusCode::Model_NumCacheMismatched);
}

TEST_F(PublicApiKvCache, TailMovedAndFiltered) {
  const std::vector<Slot> before = {positions(0, 0), positions(1, 0)};
  ASSERT_EQ(model->loadCacheMemory(before, 0), StatusCode::OK);
  StatusCode sc = StatusCode::InternalError;
  EXPECT_EQ(model->moveCacheTail(10, 100, 1000, sc), 168);
  ASSERT_EQ(sc, StatusCode::OK);
  std::vector<Slot> after = model->dumpCacheMemory(0, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  for (size_t area = 0; area < 2; ++area) {
    for (uint32_t p = 0; p < kv::kMaxCacheSize; ++p) {
      ASSERT_EQ(wordAt(after[area], p), wordAt(before[area], p >= 64 && p < 192 ? p + 832 : p)) << p;
    }
  }

  // Of the tail 160..167 keep 161 and 167: size 162.
  const std::vector<bool> mask = {false, true, false, false, false, false, false, true};
  EXPECT_EQ(model->filterCacheTail(168, 8, mask, sc), 162);
  ASSERT_EQ(sc, StatusCode::OK);
  const std::vector<Slot> filtered = model->dumpCacheMemory(0, sc);
  for (size_t area = 0; area < 2; ++area) {
    EXPECT_EQ(wordAt(filtered[area], 160), wordAt(after[area], 161));
    EXPECT_EQ(wordAt(filtered[area], 161), wordAt(after[area], 167));
    EXPECT_EQ(wordAt(filtered[area], 159), wordAt(after[area], 159));
  }

  EXPECT_EQ(model->moveCacheTail(-1, 0, 10, sc), 10);
  EXPECT_EQ(sc, StatusCode::Model_InvalidSupplementary);
  EXPECT_EQ(model->filterCacheTail(2000, 0, {}, sc), 2000);
  EXPECT_EQ(sc, StatusCode::Model_CacheOverflow);
}

// The 4 x 4 x 3 item laid out, channels padded to 64, in bytes from `from` on.
std::vector<int8_t> itemAt(const Slot& bytes, size_t from) {
  std::vector<int8_t> item;
  for (size_t pixel = 0; pixel < 16; ++pixel) {
    for (size_t c = 0; c < 3; ++c) item.push_back(bytes[from + pixel * 64 + c]);
  }
  return item;
}

Slot slotPattern(uint32_t seed) {
  Slot bytes(kv::kSlotBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<int8_t>(i * 7 + seed);
  return bytes;
}

// Inference on the KV model that runs it, on its one core: the request's cache
// size, a count of positions as the tail operations' is, reaches the card,
// whose program reads the cache from that position into the output and writes
// the input there, and the cache contents survive a dump and a load.
class KvCacheInference : public PublicApiKvCache {
 protected:
  ketrovan::testing::zrbfile::ModelFile modelFile() const override { return kv::kvInferenceModel(); }
  ModelConfig configuration() const override { return ModelConfig(); }  // the file's one core

  // One int8 item of distinct values, inferred with cacheSize.
  std::vector<NDArray<int8_t>> infer(const std::vector<int8_t>& item, uint32_t cacheSize, StatusCode& sc) {
    const NDArray<int8_t> input(const_cast<int8_t*>(item.data()), {1, 4, 4, 3});
    return model->infer(std::vector<NDArray<int8_t>>{input}, cacheSize, sc);
  }

  std::vector<Slot> dump() {
    StatusCode sc = StatusCode::InternalError;
    std::vector<Slot> slots = model->dumpCacheMemory(0, sc);
    EXPECT_EQ(sc, StatusCode::OK);
    return slots;
  }
};

TEST_F(KvCacheInference, CacheSizeReachesTheCardAndTheCacheSurvivesDumpAndLoad) {
  std::vector<int8_t> item(48);
  for (size_t i = 0; i < item.size(); ++i) item[i] = static_cast<int8_t>(i * 5 - 100);
  for (const uint32_t cacheSize : {0u, 5u, 700u, kv::kMaxInferCacheSize}) {
    SCOPED_TRACE(cacheSize);
    const size_t at = cacheSize * kv::kPositionBytes;  // position cacheSize
    const std::vector<Slot> before = {slotPattern(cacheSize), slotPattern(cacheSize + 1)};
    ASSERT_EQ(model->loadCacheMemory(before, 0), StatusCode::OK);
    StatusCode sc = StatusCode::InternalError;
    const std::vector<NDArray<int8_t>> outputs = infer(item, cacheSize, sc);
    ASSERT_EQ(sc, StatusCode::OK);
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_EQ(outputs[0].size(), 48);
    // The output is what the first cache held from that position on ...
    EXPECT_EQ(std::vector<int8_t>(outputs[0].data(), outputs[0].data() + 48), itemAt(before[0], at));
    // ... and the input lies there now; the rest of the cache is unchanged.
    const std::vector<Slot> after = dump();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1], before[1]);
    for (size_t i = 0; i < kv::kSlotBytes; ++i) {
      if (i < at || i >= at + kv::kIOBytes) {
        ASSERT_EQ(after[0][i], before[0][i]) << i;
      }
    }
    EXPECT_EQ(itemAt(after[0], at), item);

    // Through files and back over other contents: the next request at the
    // same cache size reads the item the last one wrote.
    const std::string files = (scratch / ("cache" + std::to_string(cacheSize))).string();
    ASSERT_EQ(model->dumpCacheMemory(files, 0), StatusCode::OK);
    ASSERT_EQ(model->loadCacheMemory(std::vector<Slot>(2, Slot(kv::kSlotBytes, 0)), 0), StatusCode::OK);
    ASSERT_EQ(model->loadCacheMemory(files, 0), StatusCode::OK);
    EXPECT_EQ(dump(), after);
    const std::vector<NDArray<int8_t>> again = infer(item, cacheSize, sc);
    ASSERT_EQ(sc, StatusCode::OK);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(std::vector<int8_t>(again[0].data(), again[0].data() + again[0].size()), item);
  }
}

// The cache size a tail operation returns is where inference goes on: after
// moveCacheTail(10, 100, 1000) -> 168, a request at 168 reads position 168,
// which holds what position 1000 held (896..1023 moved to 64..191).
TEST_F(KvCacheInference, ATailOperationsResultIsTheNextCacheSize) {
  ASSERT_EQ(model->loadCacheMemory({positions(0, 0), positions(1, 0)}, 0), StatusCode::OK);
  StatusCode sc = StatusCode::InternalError;
  const int size = model->moveCacheTail(10, 100, 1000, sc);
  ASSERT_EQ(sc, StatusCode::OK);
  ASSERT_EQ(size, 168);
  const std::vector<Slot> moved = dump();
  ASSERT_EQ(wordAt(moved[0], 168), 1000u);
  const std::vector<int8_t> item(48, 9);
  const std::vector<NDArray<int8_t>> outputs = infer(item, static_cast<uint32_t>(size), sc);
  ASSERT_EQ(sc, StatusCode::OK);
  ASSERT_EQ(outputs.size(), 1u);
  const std::vector<int8_t> read(outputs[0].data(), outputs[0].data() + outputs[0].size());
  EXPECT_EQ(read, itemAt(moved[0], 168 * kv::kPositionBytes));
  uint32_t first = 0;  // the first pixel's three channels: the low bytes of position 168's word
  std::memcpy(&first, read.data(), 3);
  EXPECT_EQ(first, 1000u);
}

TEST_F(KvCacheInference, CacheSizePastTheCacheIsRefused) {
  const std::vector<Slot> before = {slotPattern(1), slotPattern(2)};
  ASSERT_EQ(model->loadCacheMemory(before, 0), StatusCode::OK);
  const std::vector<int8_t> item(48, 1);
  for (const uint32_t cacheSize : {kv::kMaxInferCacheSize + 1, kv::kMaxCacheSize, 0xffffffffu}) {
    StatusCode sc = StatusCode::OK;
    EXPECT_TRUE(infer(item, cacheSize, sc).empty());
    EXPECT_EQ(sc, StatusCode::Model_CacheOverflow) << cacheSize;
  }
  EXPECT_EQ(dump(), before);
}

}  // namespace
