// File utilities that are not inline: file sizes and temporary directories.
#include "fenwix/fs_utils.h"

#include <sys/stat.h>

#include <random>
#include <system_error>

namespace ketrovan::fenwix {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kAlphabetSize = sizeof(kAlphabet) - 1;
constexpr int kMaxAttempts = 100;

std::string randomName(uint64_t length) {
  std::random_device source;
  std::mt19937 generator(source());
  std::uniform_int_distribution<int> pick(0, kAlphabetSize - 1);
  std::string name(length, '\0');
  for (char& c : name) c = kAlphabet[pick(generator)];
  return name;
}

}  // namespace

int64_t getFileSize(std::istream& stream) {
  stream.seekg(0, std::ios::end);
  const int64_t size = static_cast<int64_t>(stream.tellg());
  stream.seekg(0, std::ios::beg);
  return size;
}

std::filesystem::path createTempDirectory(const std::string& prefix, uint64_t length) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::filesystem::path candidate = base / (prefix + randomName(length));
    // The creation call itself decides whether the name was free: no check-then-create race.
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) {
      throw std::filesystem::filesystem_error("create_directory", candidate,
                                              std::error_code(errno, std::generic_category()));
    }
  }
  VY_LOG_ERROR("Failed to create a temp directory.");
  return {};
}

}  // namespace ketrovan::fenwix
