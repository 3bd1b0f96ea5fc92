// Replays the fuzzing seeds, and damaged versions of them, through the fuzz
// target's entry point: whatever the bytes, loading returns without a crash,
// leak or sanitizer report.
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "support/zrb_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace ketrovan::zrb {
namespace {

namespace w = testing::zrbfile;

TEST(FuzzReplay, SeedsCutAndDamaged) {
  const auto level = spdlog::default_logger_raw()->level();
  spdlog::set_level(spdlog::level::off);
  ::testing::internal::CaptureStderr();  // the magic and version refusals
  for (const auto& seed : w::seedImages()) {
    w::forCutAndDamaged(seed, 3, [](const w::Image& image) {
      LLVMFuzzerTestOneInput(image.bytes.data(), image.bytes.size());
    });
  }
  ::testing::internal::GetCapturedStderr();
  spdlog::set_level(level);
}

}  // namespace
}  // namespace ketrovan::zrb
