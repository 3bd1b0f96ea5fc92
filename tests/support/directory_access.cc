#include "support/directory_access.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/wait_until.h"

namespace ketrovan::testing {

OtherProcessLock::OtherProcessLock(const std::string& path) {
  int ready[2];
  int release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  mChild = ::fork();
  if (mChild == 0) {
    // Only async-signal-safe calls here: the test process may have threads.
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const char taken = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 1 : 0;
    if (::write(ready[1], &taken, 1) != 1) ::_exit(1);
    char byte = 0;
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  mRelease = release[1];
  char taken = 0;
  ssize_t count = 0;
  do {
    count = ::read(ready[0], &taken, 1);
  } while (count < 0 && errno == EINTR);
  ::close(ready[0]);
  mHeld = mChild > 0 && count == 1 && taken == 1;
}

OtherProcessLock::~OtherProcessLock() { release(); }

void OtherProcessLock::release() {
  if (mRelease >= 0) ::close(mRelease);
  mRelease = -1;
  if (mChild > 0) {
    int status = 0;
    while (::waitpid(mChild, &status, 0) < 0 && errno == EINTR) {
    }
  }
  mChild = -1;
  mHeld = false;
}

bool waitForFlockWaiter() {
  // A waiter's line in /proc/locks: "N: -> FLOCK  ADVISORY  WRITE pid major:minor:inode ...".
  const std::string pid = fmt::format(" {} ", ::getpid());
  return waitUntil(
      [&] {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);) {
          if (line.find("-> FLOCK") != std::string::npos && line.find(pid) != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::minutes(1));
}

// The raw calls change the calling thread's ids only (the C library's
// set*id wrappers would change every thread's). Giving up the file-system
// user id 0 drops the thread's file capabilities with it; taking it back
// restores them.
UnprivilegedFiles::UnprivilegedFiles() {
  if (::geteuid() != 0) {
    mActive = true;
    return;
  }
  mSwitched = true;
  ::syscall(SYS_setfsgid, kNobody);
  ::syscall(SYS_setfsuid, kNobody);
  // An id of -1 changes nothing; the call answers the current one.
  mActive = ::syscall(SYS_setfsuid, -1) == static_cast<long>(kNobody) &&
            ::syscall(SYS_setfsgid, -1) == static_cast<long>(kNobody);
}

UnprivilegedFiles::~UnprivilegedFiles() {
  if (!mSwitched) return;
  ::syscall(SYS_setfsuid, 0);
  ::syscall(SYS_setfsgid, 0);
}

UnlistableDirectory::UnlistableDirectory(const std::filesystem::path& parent, const std::string& name)
    : mParent(parent), mParentPerms(std::filesystem::status(parent).permissions()), mPath(parent / name) {
  using std::filesystem::perms;
  std::filesystem::create_directory(mPath);
  std::filesystem::permissions(mPath, perms::owner_write | perms::owner_exec | perms::group_write | perms::group_exec |
                                          perms::others_write | perms::others_exec);
  std::filesystem::permissions(mParent, perms::group_exec | perms::others_exec, std::filesystem::perm_options::add);
}

UnlistableDirectory::~UnlistableDirectory() {
  std::error_code ignored;
  std::filesystem::permissions(mPath, std::filesystem::perms::owner_all, ignored);
  std::filesystem::permissions(mParent, mParentPerms, ignored);
}

}  // namespace ketrovan::testing
