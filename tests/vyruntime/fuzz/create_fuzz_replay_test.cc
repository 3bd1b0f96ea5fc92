// Replays the model-creation fixtures, and damaged versions of them, through
// the creation fuzz target's entry point: whatever the bytes, creation returns
// (or throws what the target lets pass) without a crash, leak or sanitizer
// report.
#include <functional>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/creation_models.h"
#include "support/zrb_writer.h"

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
                                                     [] { return models::nestedDescription(65); }};
  for (const auto& fixture : fixtures) {
    const zf::Image seed = zf::writeZrb(fixture());
    feed(seed);
    for (uint64_t size = 0; size < seed.bytes.size(); size += 61) {
      auto cut = seed;
      cut.truncate(size);
      cut.seal();
      feed(cut);
    }
    // Every count and size word set to extremes.
    for (const auto& landmark : seed.landmarks) {
      for (uint32_t value : {0u, 1u, 0x7fffffffu, 0xffffffffu}) {
        auto damaged = seed;
        damaged.putU32(landmark.offset, value);
        damaged.seal();
        feed(damaged);
      }
    }
  }
  ::testing::internal::GetCapturedStderr();
  spdlog::set_level(level);
}

}  // namespace
}  // namespace ketrovan
