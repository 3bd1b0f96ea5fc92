// Fuzzing-only set-up: the runtime's log lines would cost more than the runs.
// With VY_FUZZ_LOG set (to anything) they stay, for a replay of a corpus that
// reads what its units reach.
#include <cstdlib>

#include <spdlog/spdlog.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::getenv("VY_FUZZ_LOG") == nullptr) spdlog::set_level(spdlog::level::off);
  return 0;
}
