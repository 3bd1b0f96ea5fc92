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
    LLVMFuzzerTestOneInput(seed.bytes.data(), seed.bytes.size());
    for (uint64_t size = 0; size < seed.bytes.size(); size += 3) {
      auto cut = seed;
      cut.truncate(size);
      cut.seal();
      LLVMFuzzerTestOneInput(cut.bytes.data(), cut.bytes.size());
    }
    // Every landmark's word set to extremes.
    for (size_t i = 0; i < seed.landmarks.size(); ++i) {
      for (uint32_t value : {0u, 1u, 0x7fffffffu, 0xffffffffu}) {
        auto damaged = seed;
        damaged.putU32(seed.landmarks[i].offset, value);
        damaged.seal();
        LLVMFuzzerTestOneInput(damaged.bytes.data(), damaged.bytes.size());
      }
    }
  }
  ::testing::internal::GetCapturedStderr();
  spdlog::set_level(level);
}

}  // namespace
}  // namespace ketrovan::zrb
