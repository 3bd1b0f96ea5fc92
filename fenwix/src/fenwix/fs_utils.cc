// File utilities that are not inline: file sizes and temporary directories.
#include "fenwix/fs_utils.h"

#include <sys/stat.h>

#include <cstdlib>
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

// The directory the system's lookup of the temporary directory tries: the
// first of these variables that is set, else /tmp. Only for messages: the
// lookup's own error does not name it.
std::string temporaryDirectoryName() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (const char* value = std::getenv(name)) return value;
  }
  return "/tmp";
}

}  // namespace

int64_t getFileSize(std::istream& stream) {
  stream.seekg(0, std::ios::end);
  const int64_t size = static_cast<int64_t>(stream.tellg());
  stream.seekg(0, std::ios::beg);
  return size;
}

std::filesystem::path createTempDirectory(const std::string& prefix, uint64_t length) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) {
    VY_LOG_ERROR("Failed to find the temp directory \"{}\": {}", temporaryDirectoryName(), error.message());
    return {};
  }
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::filesystem::path candidate = base / (prefix + randomName(length));
    // The creation call itself decides whether the name was free: no check-then-create race.
    if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
    if (errno != EEXIST) {
      VY_LOG_ERROR("Failed to create a temp directory in \"{}\": {}", base.string(), std::strerror(errno));
      return {};
    }
  }
  VY_LOG_ERROR("Failed to create a temp directory.");
  return {};
}

}  // namespace ketrovan::fenwix
