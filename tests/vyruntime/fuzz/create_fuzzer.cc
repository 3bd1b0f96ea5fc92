// libFuzzer entry point for model creation: the input becomes a model file,
// loaded by ModelImpl::create under the Single and Multi configurations of the
// creation fixtures and a default one, as it is and, since mutations almost
// never keep the byte sum, once more with its checksum word made to match.
// No card is needed: creation stops before anything reaches one. Also built
// into the normal tests, which replay the creation fixtures through it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/creation_models.h"
#include "vyruntime/fuzz/model_fuzzing.h"
#include "zrb/fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ketrovan::fuzzing;
  static const Scratch scratch("createfuzz_");
  static const std::vector<ketrovan::ModelConfig> configs = {ketrovan::testing::models::singleCoreConfig(),
                                                             ketrovan::testing::models::multiCoreConfig(),
                                                             ketrovan::ModelConfig()};
  withInputFile(scratch, data, size, [](const std::string& path) {
    for (const auto& config : configs) createModel(path, config);
  });
  return 0;
}
