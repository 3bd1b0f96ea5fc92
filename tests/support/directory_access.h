// Directories as other users and other processes see them: a lock held by
// another process, a thread of this process seen waiting for such a lock, file
// access checked as an unprivileged user, and a directory that can be written
// but not listed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace ketrovan::testing {

// Another process holding the flock of path (a directory or file) from
// construction until release() or destruction.
class OtherProcessLock {
 public:
  explicit OtherProcessLock(const std::string& path);
  ~OtherProcessLock();
  OtherProcessLock(const OtherProcessLock&) = delete;
  OtherProcessLock& operator=(const OtherProcessLock&) = delete;

  // The child took the lock; false when it could not (or could not be started).
  bool held() const { return mHeld; }
  // Lets the child drop the lock and waits until it has exited.
  void release();

 private:
  pid_t mChild = -1;
  int mRelease = -1;  // the child holds the lock until this pipe end closes
  bool mHeld = false;
};

// Waits (up to a minute) until a thread of this process waits in flock;
// false when none does by then.
bool waitForFlockWaiter();

// While it lives, the calling thread's file accesses are checked as user and
// group nobody (65534) when the process runs as root, so that permissions
// bind; a process that is not root is unprivileged already. Other threads
// keep their own access.
class UnprivilegedFiles {
 public:
  UnprivilegedFiles();
  ~UnprivilegedFiles();
  UnprivilegedFiles(const UnprivilegedFiles&) = delete;
  UnprivilegedFiles& operator=(const UnprivilegedFiles&) = delete;

  // False when the thread's access could not be lowered.
  bool active() const { return mActive; }

  static constexpr unsigned kNobody = 65534;

 private:
  bool mSwitched = false;
  bool mActive = false;
};

// A directory that can be written and searched but not listed (mode 0333),
// made under parent, which is made searchable by everyone meanwhile. On
// destruction the directory becomes the owner's alone (so that it can be
// removed) and parent gets its mode back.
class UnlistableDirectory {
 public:
  UnlistableDirectory(const std::filesystem::path& parent, const std::string& name);
  ~UnlistableDirectory();
  UnlistableDirectory(const UnlistableDirectory&) = delete;
  UnlistableDirectory& operator=(const UnlistableDirectory&) = delete;

  const std::filesystem::path& path() const { return mPath; }
  std::string string() const { return mPath.string(); }

 private:
  std::filesystem::path mParent;
  std::filesystem::perms mParentPerms;
  std::filesystem::path mPath;
};

}  // namespace ketrovan::testing
