// Fuzzing-only set-up: the runtime's log lines would cost more than the runs.
// With VY_FUZZ_LOG set (to anything) they stay, for a replay of a corpus that
// reads what its units reach. AddressSanitizer's quarantine of freed blocks
// is bounded, so that a target's resident memory is its live heap and not
// the blocks of earlier runs (unbounded, a long run passes libFuzzer's
// -rss_limit_mb on them alone). A malloc of more than 2048 MB (the script's
// limit) returns null, as on a machine without the memory, instead of
// aborting: the runtime and the tensor library answer a refused block with a
// status, which is what the targets test (creation may ask for such blocks;
// the tensors of an inference run have a smaller allowance of their own).
// ASAN_OPTIONS still overrides these; the fuzz command checks that the built
// target runs with them (scripts/fuzz_zrb.sh).
#include <cstdlib>

#include <spdlog/spdlog.h>

extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=64:thread_local_quarantine_size_kb=256:allocator_may_return_null=1:"
         "max_allocation_size_mb=2048";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("VY_FUZZ_LOG") == nullptr) spdlog::set_level(spdlog::level::off);
  return 0;
}
