// Fuzzing-only set-up: the runtime's log lines would cost more than the runs.
// With VY_FUZZ_LOG set (to anything) they stay, for a replay of a corpus that
// reads what its units reach. AddressSanitizer's quarantine of freed blocks
// is bounded, so that a target's resident memory is its live heap and not
// the blocks of earlier runs (unbounded, a long run passes libFuzzer's
// -rss_limit_mb on them alone); ASAN_OPTIONS still overrides it.
#include <cstdlib>

#include <spdlog/spdlog.h>

extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64:thread_local_quarantine_size_kb=256"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("VY_FUZZ_LOG") == nullptr) spdlog::set_level(spdlog::level::off);
  return 0;
}
