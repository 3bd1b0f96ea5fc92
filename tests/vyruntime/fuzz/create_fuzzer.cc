// libFuzzer entry point for model creation: the input becomes a model file,
// loaded by ModelImpl::create under the Single and Multi configurations of the
// creation fixtures and a default one, as it is and, since mutations almost
// never keep the byte sum, once more with its checksum word made to match.
// No card is needed: creation stops before anything reaches one. Register
// lookups of keys a file does not have leave create as exceptions by the
// runtime's convention; those are caught here, nothing else (a malformed
// description is a status). Also built into the normal tests, which replay the
// creation fixtures through it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/creation_models.h"
#include "vyruntime/model/model_impl.h"
#include "zrb/fuzz/fuzz_input.h"

namespace {

using ketrovan::ModelConfig;
using ketrovan::ModelImpl;
using ketrovan::StatusCode;

void create(const std::string& path, const ModelConfig& config) {
  StatusCode status = StatusCode::OK;
  try {
    ModelImpl::create(path, config, status);
  } catch (const std::out_of_range& error) {
    if (std::strcmp(error.what(), "invalid map<K, T> key") != 0) throw;
  }
}

void createAll(const std::string& path) {
  static const std::vector<ModelConfig> configs = {ketrovan::testing::models::singleCoreConfig(),
                                                   ketrovan::testing::models::multiCoreConfig(), ModelConfig()};
  for (const auto& config : configs) create(path, config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ketrovan::fuzzing;
  static const Scratch scratch("createfuzz_");
  const std::string path = scratch.file();
  if (!writeFile(path, data, size)) return 0;
  createAll(path);
  const auto bytes = sealed(data, size);
  if (bytes.empty() || std::memcmp(bytes.data(), data, size) == 0) return 0;
  if (!writeFile(path, bytes.data(), size)) return 0;
  createAll(path);
  return 0;
}
