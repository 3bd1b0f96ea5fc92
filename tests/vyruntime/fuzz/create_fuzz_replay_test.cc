// Replays the model-creation fixtures, and damaged versions of them, through
// the creation fuzz target's entry point: whatever the bytes, creation returns
// (or throws what the target lets pass) without a crash, leak or sanitizer
// report.
#include <algorithm>
#include <fstream>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/creation_models.h"
#include "support/temp_dir.h"
#include "support/zrb_writer.h"
#include "vyruntime/model/model_impl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace ketrovan {
namespace {

namespace models = testing::models;
namespace zf = testing::zrbfile;

void feed(const zf::Image& image) { LLVMFuzzerTestOneInput(image.bytes.data(), image.bytes.size()); }

TEST(CreateFuzzReplay, FixturesCutAndDamaged) {
  const auto level = spdlog::default_logger_raw()->level();
  spdlog::set_level(spdlog::level::off);
  ::testing::internal::CaptureStderr();
  const std::function<zf::ModelFile()> fixtures[] = {models::singleBundle, models::twoVariants, models::hostLayers,
                                                     models::multiMode,    models::kvCache,     models::relocatable,
                                                     [] { return models::nestedDescription(65); },
                                                     models::atTheReadersBounds};
  for (const auto& fixture : fixtures) zf::forCutAndDamaged(zf::writeZrb(fixture()), 61, feed);
  ::testing::internal::GetCapturedStderr();
  spdlog::set_level(level);
}

// Where the seed at the reader's bounds holds these bytes, changing the one
// at offset within them crosses a bound: creation refuses the file as broken
// (one byte short of it, the seed itself is created).
struct OneByteAway {
  std::string_view bytes;
  size_t offset;
  uint8_t value;
  const char* crossing;
};

TEST(CreateFuzzReplay, TheSeedAtTheReadersBoundsIsOneByteFromTheirRefusals) {
  const zf::Image seed = zf::writeZrb(models::placedInCardMemory(models::atTheReadersBounds()));
  testing::TempDir dir;
  const auto create = [&](const zf::Image& image) {
    const std::string path = dir.file("model.zrb");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
    StatusCode status = StatusCode::OK;
    ModelImpl::create(path, models::singleCoreConfig(), status);
    return status;
  };
  ASSERT_EQ(create(seed), StatusCode::OK);
  using namespace std::string_view_literals;
  const OneByteAway cases[] = {
      {"\xa4" "flip\xa4" "flop"sv, 8, 'i', "the layer order naming \"flip\" twice"},
      {"\xce\x7f\xff\xff\xff"sv, 1, 0x80, "an axis of 2^31"},
  };
  for (const OneByteAway& at : cases) {
    SCOPED_TRACE(at.crossing);
    const auto found = std::search(seed.bytes.begin(), seed.bytes.end(), at.bytes.begin(), at.bytes.end(),
                                   [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); });
    ASSERT_NE(found, seed.bytes.end());
    zf::Image changed = seed;
    changed.bytes[static_cast<size_t>(found - seed.bytes.begin()) + at.offset] = at.value;
    changed.seal();
    EXPECT_EQ(create(changed), StatusCode::Model_BrokenZRB);
  }
}

}  // namespace
}  // namespace ketrovan
