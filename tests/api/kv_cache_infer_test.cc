// Inference on a model that keeps a KV cache, through the shared library
// alone: the request's cache size reaches the card, whose program reads the
// cache from there into the output and writes the input there, and the cache
// contents survive a dump and a load.
#include <vyruntime/vyruntime.h>

#include <unistd.h>

#include <cstdint>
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

// Byte offset, within the card's 4 x 4 x 64 buffer, of element (h, w, c) of a 4 x 4 x 3 item.
size_t bufferOffset(size_t h, size_t w, size_t c) { return (h * 4 + w) * 64 + c; }

Slot slotPattern(uint32_t seed) {
  Slot bytes(kv::kSlotBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<int8_t>(i * 7 + seed);
  return bytes;
}

class KvCacheInference : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VYRUNTIME_VISIBLE_DEVICES");
    scratch = std::filesystem::temp_directory_path() / ("vyruntime_kv_infer_" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch);
    const std::string path = (scratch / "kv.zrb").string();
    ASSERT_TRUE(ketrovan::testing::zrbfile::writeZrb(kv::kvInferenceModel()).save(path));
    StatusCode sc = StatusCode::InternalError;
    accelerator = Accelerator::create(sc);
    ASSERT_EQ(sc, StatusCode::OK);
    model = Model::create(path, sc);  // the default configuration: the file's one core
    ASSERT_EQ(sc, StatusCode::OK);
    ASSERT_EQ(model->launch(*accelerator), StatusCode::OK);
  }
  void TearDown() override {
    model.reset();
    accelerator.reset();
    std::filesystem::remove_all(scratch);
  }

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

  std::filesystem::path scratch;
  std::unique_ptr<Accelerator> accelerator;
  std::unique_ptr<Model> model;
};

TEST_F(KvCacheInference, CacheSizeReachesTheCardAndTheCacheSurvivesDumpAndLoad) {
  std::vector<int8_t> item(48);
  for (size_t i = 0; i < item.size(); ++i) item[i] = static_cast<int8_t>(i * 5 - 100);
  for (const uint32_t cacheSize : {0u, 5u, 1000u, kv::kMaxCacheSize}) {
    SCOPED_TRACE(cacheSize);
    const std::vector<Slot> before = {slotPattern(cacheSize), slotPattern(cacheSize + 1)};
    ASSERT_EQ(model->loadCacheMemory(before, 0), StatusCode::OK);
    StatusCode sc = StatusCode::InternalError;
    const std::vector<NDArray<int8_t>> outputs = infer(item, cacheSize, sc);
    ASSERT_EQ(sc, StatusCode::OK);
    ASSERT_EQ(outputs.size(), 1u);
    ASSERT_EQ(outputs[0].size(), 48);
    // The output is what the first cache held from the cache size on ...
    for (size_t h = 0; h < 4; ++h) {
      for (size_t w = 0; w < 4; ++w) {
        for (size_t c = 0; c < 3; ++c) {
          EXPECT_EQ(outputs[0].data()[(h * 4 + w) * 3 + c], before[0][cacheSize + bufferOffset(h, w, c)]);
        }
      }
    }
    // ... and the input lies there now; the rest of the cache is unchanged.
    const std::vector<Slot> after = dump();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1], before[1]);
    for (size_t i = 0; i < kv::kSlotBytes; ++i) {
      if (i < cacheSize || i >= cacheSize + kv::kIOBytes) ASSERT_EQ(after[0][i], before[0][i]) << i;
    }
    for (size_t h = 0; h < 4; ++h) {
      for (size_t w = 0; w < 4; ++w) {
        for (size_t c = 0; c < 3; ++c) {
          EXPECT_EQ(after[0][cacheSize + bufferOffset(h, w, c)], item[(h * 4 + w) * 3 + c]);
        }
      }
    }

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

TEST_F(KvCacheInference, CacheSizePastTheCacheIsRefused) {
  const std::vector<Slot> before = {slotPattern(1), slotPattern(2)};
  ASSERT_EQ(model->loadCacheMemory(before, 0), StatusCode::OK);
  const std::vector<int8_t> item(48, 1);
  for (const uint32_t cacheSize : {kv::kMaxCacheSize + 1, 0xffffffffu}) {
    StatusCode sc = StatusCode::OK;
    EXPECT_TRUE(infer(item, cacheSize, sc).empty());
    EXPECT_EQ(sc, StatusCode::Model_CacheOverflow) << cacheSize;
  }
  EXPECT_EQ(dump(), before);
}

}  // namespace
