// File utilities shared by the runtime: whole-file reads and writes, file
// sizes, fresh temporary directories, names unique to a call, new files
// flushed to disk, and directories locked and flushed while files in them are
// replaced. Failures are reported by the result and an error log line, but
// for the opening of a regular file, whose callers tell its reason their own way.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <istream>
#include <mutex>
#include <string>
#include <vector>

#include "vyruntime/base/log.h"

namespace ketrovan::fenwix {

// Opens the regular file at path for reading, without waiting: a named pipe
// would wait for a writer. A directory opens for reading, and neither a pipe
// nor a device can be measured: all are refused. The descriptor, for the
// caller to close, or -1 with why set to the system's reason ("Is a directory"
// for a directory, "not a regular file" for a pipe or a device); logs nothing.
int openRegularFile(const std::string& path, std::string& why);

// Reads the whole regular file at path into out. On an open failure out is
// untouched; on a short read out keeps the file's length.
inline bool readBinaryFile(const std::string& path, std::vector<int8_t>& out) {
  std::string why;
  const int fd = openRegularFile(path, why);
  std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "rb");
  if (file == nullptr) {
    if (fd >= 0) {
      why = std::strerror(errno);
      ::close(fd);
    }
    VY_LOG_ERROR("Failed to open file \"{}\": {}", path, why);
    return false;
  }
  int64_t size = -1;
  if (::fseeko(file, 0, SEEK_END) == 0) {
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

// A name part no other call makes, in this process or another: "." and the
// process id, a count of this process's calls and random characters.
std::string uniqueTag();

// A new file written in full and flushed to disk before it is closed. One that
// is not finished is closed on destruction; its name stays for the caller to remove.
class NewFile {
 public:
  NewFile() = default;
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  // Makes the file at path for size bytes (mode 0666 less the umask); false
  // when the name is taken or the file cannot be made.
  bool create(const std::string& path, uint64_t size);
  // Appends n bytes; false when they do not all reach the file.
  bool write(const void* data, uint64_t n);
  // Flushes the file's bytes to disk and closes it.
  bool finish();

 private:
  int mFd = -1;
  std::string mPath;
  uint64_t mSize = 0;
  uint64_t mWritten = 0;
};

// A directory held open and locked until destruction: one holder at a time
// per directory (by identity, whatever the path naming it) in this process,
// and among processes too where the file system locks directories (flock; an
// advisory lock, only holders wait for it). Holders of different directories
// never wait for each other. sync() flushes its entries, the names made,
// renamed or removed in it, to disk. A directory that can be searched but not
// read (mode 0333, say) opens only as a path: it is locked within this
// process only, and sync() flushes its whole file system instead.
class DirectoryLock {
 public:
  // Waits for the lock; locked() is false, logged, when the directory cannot
  // be opened.
  explicit DirectoryLock(const std::string& path);
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

  bool locked() const { return mFd >= 0; }
  bool sync();

 private:
  int mFd = -1;
  bool mReadable = false;  // open for reading, not only as a path
  dev_t mDevice = 0;
  ino_t mInode = 0;
  std::mutex* mInProcess = nullptr;  // the directory's in-process lock, held
  std::string mPath;
};

}  // namespace ketrovan::fenwix
