// libFuzzer entry point for ZRB::load: the input becomes a model file, loaded
// as it is and, since mutations almost never keep the byte sum, once more with
// its checksum word made to match, with binaries kept in place and extracted.
// Also built into the normal tests, which replay the writer's seed files
// through it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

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

bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  if (size > 0) std::fwrite(data, 1, size, file);
  return std::fclose(file) == 0;
}

void load(const std::string& path, bool keepBinaryInFile) {
  ketrovan::zrb::ZRB zrb;
  zrb.load(path, keepBinaryInFile);
}

// Where the file's version keeps its checksum: the last 4 bytes in version 1,
// offset 16 in versions 2 to 5, else 20.
size_t checksumOffset(const uint8_t* data, size_t size) {
  const unsigned major = size >= 8 ? data[6] | data[7] << 8 : 7;
  if (major == 1) return size >= 4 ? size - 4 : 0;
  return major >= 2 && major <= 5 ? 16 : 20;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Scratch scratch;
  const std::string path = scratch.file();
  if (!writeFile(path, data, size)) return 0;
  load(path, true);
  const size_t at = checksumOffset(data, size);
  if (size < at + 4) return 0;

  std::vector<uint8_t> sealed(data, data + size);
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) {
    if (i < at || i >= at + 4) sum += sealed[i];
  }
  for (size_t i = 0; i < 4; ++i) sealed[at + i] = static_cast<uint8_t>(sum >> (8 * i));
  if (!writeFile(path, sealed.data(), size)) return 0;
  load(path, true);
  load(path, false);
  return 0;
}
