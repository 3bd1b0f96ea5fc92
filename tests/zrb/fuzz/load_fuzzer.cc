// libFuzzer entry point for ZRB::load: the input becomes a model file, loaded
// as it is and, since mutations almost never keep the byte sum, once more with
// its checksum word made to match, with binaries kept in place and extracted.
// Also built into the normal tests, which replay the writer's seed files
// through it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "zrb/zrb.h"

namespace {

void load(const std::string& path, bool keepBinaryInFile) {
  ketrovan::zrb::ZRB zrb;
  zrb.load(path, keepBinaryInFile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ketrovan::fuzzing;
  static const Scratch scratch("zrbfuzz_");
  const std::string path = scratch.file();
  if (!writeFile(path, data, size)) return 0;
  load(path, true);
  const auto bytes = sealed(data, size);
  if (bytes.empty() || !writeFile(path, bytes.data(), size)) return 0;
  load(path, true);
  load(path, false);
  return 0;
}
