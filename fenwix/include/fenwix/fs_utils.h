// File utilities shared by the runtime: whole-file reads and writes, file
// sizes and fresh temporary directories. Failures are reported by the result
// and an error log line.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <istream>
#include <string>
#include <vector>

#include "vyruntime/base/log.h"

namespace ketrovan::fenwix {

// Reads the whole regular file at path into out. On an open failure out is
// untouched; on a short read out keeps the file's length.
inline bool readBinaryFile(const std::string& path, std::vector<int8_t>& out) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    VY_LOG_ERROR("Failed to open file \"{}\": {}", path, std::strerror(errno));
    return false;
  }
  // A directory opens for reading here, and a pipe cannot be measured: refuse both.
  struct stat info {};
  int64_t size = -1;
  if (::fstat(::fileno(file), &info) != 0) {
    size = -1;
  } else if (!S_ISREG(info.st_mode)) {
    errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
  } else if (::fseeko(file, 0, SEEK_END) == 0) {
    size = ::ftello(file);
    std::rewind(file);
  }
  if (size < 0) {
    VY_LOG_ERROR("Failed to open file \"{}\": {}", path, std::strerror(errno));
    std::fclose(file);
    return false;
  }
  out.resize(static_cast<std::size_t>(size));
  const std::size_t count = std::fread(out.data(), 1, out.size(), file);
  if (count != out.size()) {
    VY_LOG_ERROR("Failed to read binary fully, {} != {}", count, size);
  }
  std::fclose(file);
  return count == out.size();
}

// Writes size bytes to path, creating the file or truncating an existing one.
inline bool writeBinaryFile(const std::string& path, const void* data, uint64_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    VY_LOG_ERROR("Failed to open file \"{}\": {}", path, std::strerror(errno));
    return false;
  }
  const std::size_t count = size == 0 ? 0 : std::fwrite(data, 1, size, file);
  if (count != size) {
    VY_LOG_ERROR("Failed to write binary fully, {} != {}", count, size);
  }
  // Buffered bytes that fail to reach the file count as a short write.
  const bool closed = std::fclose(file) == 0;
  if (closed) return count == size;
  VY_LOG_ERROR("Failed to write binary fully, {} != {}", 0, size);
  return false;
}

// The stream's size in bytes; leaves the stream positioned at its start.
int64_t getFileSize(std::istream& stream);

// A new directory (mode 0700) under the system temporary directory named
// prefix + length random characters of [0-9A-Za-z]; an empty path (logged)
// when there is no usable temporary directory, when the directory cannot be
// made there, or when 100 names in a row already existed.
std::filesystem::path createTempDirectory(const std::string& prefix, uint64_t length);

}  // namespace ketrovan::fenwix
