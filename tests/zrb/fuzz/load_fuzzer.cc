// libFuzzer entry point for ZRB::load: the input becomes a model file, which is
// loaded with binaries kept in place and with binaries extracted. Also built
// into the normal tests, which replay the writer's seed files through it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "fenwix/fs_utils.h"
#include "zrb/zrb.h"

namespace {

// One scratch directory per process for the input file.
class Scratch {
 public:
  Scratch() : mDirectory(ketrovan::fenwix::createTempDirectory("zrbfuzz_", 8)) {}
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(mDirectory, ignored);
  }
  std::string file() const { return (mDirectory / "input.zrb").string(); }

 private:
  std::filesystem::path mDirectory;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Scratch scratch;
  const std::string path = scratch.file();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, file);
  std::fclose(file);
  for (bool keepBinaryInFile : {true, false}) {
    ketrovan::zrb::ZRB zrb;
    zrb.load(path, keepBinaryInFile);
  }
  return 0;
}
