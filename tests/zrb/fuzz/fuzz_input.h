// What the fuzz targets share: a scratch file for the input, and the input
// with its checksum word made to match (mutations almost never keep the sum).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fenwix/fs_utils.h"

namespace ketrovan::fuzzing {

// One scratch directory per process for the input file.
class Scratch {
 public:
  explicit Scratch(const char* prefix) : mDirectory(fenwix::createTempDirectory(prefix, 8)) {}
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(mDirectory, ignored);
  }
  std::string file() const { return (mDirectory / "input.zrb").string(); }

 private:
  std::filesystem::path mDirectory;
};

inline bool writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  if (size > 0) std::fwrite(data, 1, size, file);
  return std::fclose(file) == 0;
}

// The input with the byte sum of every other byte in the checksum word where
// its version keeps it (the last 4 bytes in version 1, offset 16 in versions 2
// to 5, else 20); empty when the input is too short to hold the word.
inline std::vector<uint8_t> sealed(const uint8_t* data, size_t size) {
  const unsigned major = size >= 8 ? data[6] | data[7] << 8 : 7;
  const size_t at = major == 1 ? (size >= 4 ? size - 4 : 0) : (major >= 2 && major <= 5 ? 16 : 20);
  if (size < at + 4) return {};
  std::vector<uint8_t> bytes(data, data + size);
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) {
    if (i < at || i >= at + 4) sum += bytes[i];
  }
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(sum >> (8 * i));
  return bytes;
}

// Writes the input into the scratch file and calls use with its path, then
// once more with the input sealed where that changes it.
template <typename Use>
void withInputFile(const Scratch& scratch, const uint8_t* data, size_t size, Use&& use) {
  const std::string path = scratch.file();
  if (!writeFile(path, data, size)) return;
  use(path);
  const auto bytes = sealed(data, size);
  if (bytes.empty() || std::memcmp(bytes.data(), data, size) == 0) return;
  if (!writeFile(path, bytes.data(), size)) return;
  use(path);
}

}  // namespace ketrovan::fuzzing
