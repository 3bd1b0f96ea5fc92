// The exported Model's KV-cache operations, through the umbrella header and the
// shared library alone: slots through vectors and files, and the cache tail
// moved and filtered on the emulated card.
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
  void SetUp() override {
    ::unsetenv("VYRUNTIME_VISIBLE_DEVICES");
    scratch = std::filesystem::temp_directory_path() / ("vyruntime_api_kv_" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    const std::string path = (scratch / "kv.zrb").string();
    ASSERT_TRUE(ketrovan::testing::zrbfile::writeZrb(kv::kvCacheModel()).save(path));
    StatusCode sc = StatusCode::InternalError;
    accelerator = Accelerator::create(sc);
    ASSERT_EQ(sc, StatusCode::OK);
    ModelConfig config;
    ASSERT_TRUE(config.setSingleCoreMode(
        std::vector<CoreId>{{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1}}));
    model = Model::create(path, config, sc);
    ASSERT_EQ(sc, StatusCode::OK);
    ASSERT_EQ(model->launch(*accelerator), StatusCode::OK);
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

}  // namespace
