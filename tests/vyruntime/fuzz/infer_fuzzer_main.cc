// libFuzzer entry point for inference (infer_fuzzer.cc): the emulated card's
// clock is the stepped one for the whole run.
#include <cstddef>
#include <cstdint>

#include "os/os_clock.h"
#include "vyruntime/fuzz/model_fuzzing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool stepped = [] {
    ketrovan::os::useSteppedClock(true);
    return true;
  }();
  (void)stepped;
  return ketrovan::fuzzing::inferOneInput(data, size);
}
