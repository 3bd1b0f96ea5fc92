// File utilities that are not inline: regular files opened for reading, file
// sizes, temporary directories, unique names, new files flushed to disk and
// locked directories.
#include "fenwix/fs_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>
#include <system_error>
#include <utility>

namespace ketrovan::fenwix {
namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr int kAlphabetSize = sizeof(kAlphabet) - 1;
constexpr int kMaxAttempts = 100;
constexpr uint64_t kTagRandomLength = 6;

// The in-process locks of the directories some DirectoryLock holds or waits
// for, by device and inode; a directory's entry lives while it has users.
class DirectoryLocks {
 public:
  // The directory's mutex, with one user more; not locked.
  std::mutex& join(dev_t device, ino_t inode) {
    const std::lock_guard<std::mutex> guard(mMutex);
    Entry& entry = mEntries[{device, inode}];
    ++entry.users;
    return entry.mutex;
  }
  // One user less; the last one's mutex must be unlocked.
  void leave(dev_t device, ino_t inode) {
    const std::lock_guard<std::mutex> guard(mMutex);
    const auto found = mEntries.find({device, inode});
    if (--found->second.users == 0) mEntries.erase(found);
  }

 private:
  struct Entry {
    std::mutex mutex;
    uint64_t users = 0;
  };
  std::mutex mMutex;  // held only to find, add and remove entries, never while waiting
  std::map<std::pair<dev_t, ino_t>, Entry> mEntries;
};

// Never destroyed: a lock may be released while the process exits.
DirectoryLocks& directoryLocks() {
  static auto* locks = new DirectoryLocks;
  return *locks;
}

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

int openRegularFile(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    why = std::strerror(errno);
  } else if (S_ISDIR(info.st_mode)) {
    why = std::strerror(EISDIR);
  } else if (!S_ISREG(info.st_mode)) {
    why = "not a regular file";
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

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

std::string uniqueTag() {
  static std::atomic<uint64_t> calls{0};
  // fmt rather than "." + std::string: g++ 12 warns falsely of overlapping copies there (-Wrestrict).
  return fmt::format(".{}.{}.{}", ::getpid(), calls.fetch_add(1), randomName(kTagRandomLength));
}

NewFile::~NewFile() {
  if (mFd >= 0) ::close(mFd);
}

bool NewFile::create(const std::string& path, uint64_t size) {
  mPath = path;
  mSize = size;
  mWritten = 0;
  mFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (mFd >= 0) return true;
  VY_LOG_ERROR("Failed to open file \"{}\": {}", path, std::strerror(errno));
  return false;
}

bool NewFile::write(const void* data, uint64_t n) {
  const auto* bytes = static_cast<const char*>(data);
  for (uint64_t done = 0; done < n;) {
    const ssize_t count = ::write(mFd, bytes + done, n - done);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      VY_LOG_ERROR("Failed to write binary fully, {} != {}", mWritten, mSize);
      return false;
    }
    done += static_cast<uint64_t>(count);
    mWritten += static_cast<uint64_t>(count);
  }
  return true;
}

bool NewFile::finish() {
  const int fd = mFd;
  mFd = -1;
  if (::fsync(fd) != 0) {
    VY_LOG_ERROR("Failed to flush file \"{}\" to disk: {}", mPath, std::strerror(errno));
    ::close(fd);
    return false;
  }
  // A close that fails has still released fd: it is not retried.
  if (::close(fd) != 0) {
    VY_LOG_ERROR("Failed to close file \"{}\": {}", mPath, std::strerror(errno));
    return false;
  }
  return true;
}

DirectoryLock::DirectoryLock(const std::string& path) : mPath(path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int readError = fd >= 0 ? 0 : errno;
  mReadable = fd >= 0;
  // A directory that may be searched but not read opens as a path alone,
  // which can be neither flocked nor flushed.
  if (readError == EACCES) fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat info {};
  if (fd >= 0 && ::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    fd = -1;
    errno = error;
  }
  if (fd < 0) {
    VY_LOG_ERROR("Failed to open directory \"{}\": {}", path, std::strerror(errno));
    return;
  }
  mDevice = info.st_dev;
  mInode = info.st_ino;
  // The in-process lock first: threads of this process wait for each other
  // there, not in flock, and only for the same directory.
  mInProcess = &directoryLocks().join(mDevice, mInode);
  mInProcess->lock();
  mFd = fd;
  if (!mReadable) {
    VY_LOG_DEBUG("Directory \"{}\" is locked within this process only: {}", path, std::strerror(readError));
    return;
  }
  int result = 0;
  do {
    result = ::flock(fd, LOCK_EX);
  } while (result != 0 && errno == EINTR);
  // Where flock is missing (or, as on NFS, wants a file open for writing) the
  // lock holds within this process only.
  if (result != 0) {
    VY_LOG_DEBUG("Directory \"{}\" is locked within this process only: {}", path, std::strerror(errno));
  }
}

DirectoryLock::~DirectoryLock() {
  if (mFd < 0) return;
  // The flock goes with the descriptor, before the in-process lock: the next
  // holder here finds it free unless another process holds it.
  ::close(mFd);
  mInProcess->unlock();
  directoryLocks().leave(mDevice, mInode);
}

bool DirectoryLock::sync() {
  if (mFd >= 0 && !mReadable) {
    // A directory open as a path alone cannot be flushed by itself: its whole
    // file system is, through an unnamed file made in it. Where no such file
    // can be made, its entries reach the disk when the system writes them back.
    const int file = ::openat(mFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (file < 0) return true;
    const bool flushed = ::syncfs(file) == 0;
    const int error = errno;
    ::close(file);
    if (flushed) return true;
    VY_LOG_ERROR("Failed to flush directory \"{}\" to disk: {}", mPath, std::strerror(error));
    return false;
  }
  // Some file systems cannot flush a directory on its own (EINVAL): their
  // entries are as durable as they get.
  if (::fsync(mFd) == 0 || errno == EINVAL) return true;
  VY_LOG_ERROR("Failed to flush directory \"{}\" to disk: {}", mPath, std::strerror(errno));
  return false;
}

}  // namespace ketrovan::fenwix
