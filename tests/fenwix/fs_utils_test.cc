#include "fenwix/fs_utils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "support/directory_access.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ketrovan::fenwix {
namespace {

using testing::LogCapture;
using testing::OtherProcessLock;
using testing::TempDir;
using testing::UnlistableDirectory;
using testing::UnprivilegedFiles;

TEST(ReadWriteBinaryFile, RoundTripAndEmptyFile) {
  TempDir dir;
  const std::vector<int8_t> bytes = {1, -2, 3, 0, 127, -128};
  ASSERT_TRUE(writeBinaryFile(dir.file("a.bin"), bytes.data(), bytes.size()));
  std::vector<int8_t> read = {9};
  ASSERT_TRUE(readBinaryFile(dir.file("a.bin"), read));
  EXPECT_EQ(read, bytes);

  // Writing 0 bytes truncates an existing file.
  ASSERT_TRUE(writeBinaryFile(dir.file("a.bin"), nullptr, 0));
  ASSERT_TRUE(readBinaryFile(dir.file("a.bin"), read));
  EXPECT_TRUE(read.empty());
}

// A named pipe is refused without waiting for a writer, /dev/zero without
// reading it; a read still waiting after a bound fails the test and is let go
// by a writer the test opens.
TEST(ReadBinaryFile, UnreadablePathsFailAndLeaveOutput) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("pipe").c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("missing.bin"), "No such file or directory"},
      {dir.path().string(), "Is a directory"},
      {dir.file("pipe"), "not a regular file"},
      {"/dev/zero", "not a regular file"},
  };
  for (const auto& [path, reason] : cases) {
    LogCapture log;
    std::vector<int8_t> out = {4, 5};
    auto read = std::async(std::launch::async, [&, path = path] { return readBinaryFile(path, out); });
    if (read.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << path << ": still reading after 20 s";
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) ::close(writer);
    }
    EXPECT_FALSE(read.get()) << path;
    EXPECT_EQ(out, (std::vector<int8_t>{4, 5}));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], "Failed to open file \"" + path + "\": " + reason);
  }
}

TEST(WriteBinaryFile, OpenFailureIsLogged) {
  TempDir dir;
  LogCapture log;
  const std::string path = dir.file("no/such/dir/x.bin");
  const char data = 1;
  EXPECT_FALSE(writeBinaryFile(path, &data, 1));
  EXPECT_TRUE(log.contains("Failed to open file \"" + path + "\": No such file or directory"));
}

TEST(WriteBinaryFile, ShortWriteIsReported) {
  // /dev/full accepts the open and refuses the bytes.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP();
  LogCapture log;
  std::vector<char> data(1 << 16, 'x');
  EXPECT_FALSE(writeBinaryFile("/dev/full", data.data(), data.size()));
  EXPECT_TRUE(log.contains("Failed to write binary fully"));
}

TEST(GetFileSize, FullSizeAndRewinds) {
  TempDir dir;
  const std::string text = "0123456789";
  ASSERT_TRUE(writeBinaryFile(dir.file("s"), text.data(), text.size()));
  std::ifstream stream(dir.file("s"), std::ios::binary);
  stream.seekg(4);
  EXPECT_EQ(getFileSize(stream), 10);
  EXPECT_EQ(stream.tellg(), 0);
}

TEST(CreateTempDirectory, FreshPrivateDirectory) {
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    const auto path = createTempDirectory("zrb_", 8);
    ASSERT_FALSE(path.empty());
    const std::string name = path.filename().string();
    ASSERT_EQ(name.size(), 12u);
    EXPECT_EQ(name.substr(0, 4), "zrb_");
    EXPECT_EQ(name.find_first_not_of(alphabet, 4), std::string::npos) << name;
    EXPECT_EQ(path.parent_path(), std::filesystem::temp_directory_path());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    names.insert(name);
    std::filesystem::remove(path);
  }
  EXPECT_EQ(names.size(), 3u);
}

TEST(CreateTempDirectory, GivesUpWhenEveryNameExists) {
  // With no random characters every candidate is the same, existing, name.
  TempDir dir;
  const std::string prefix = dir.path().filename().string();
  LogCapture log;
  EXPECT_TRUE(createTempDirectory(prefix, 0).empty());
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Failed to create a temp directory."});
}

// No usable temporary directory is an empty path and a line naming the
// directory tried, never an exception.
TEST(CreateTempDirectory, UnusableTemporaryDirectoryIsAnEmptyPath) {
  const struct {
    const char* tmpdir;
    const char* message;
  } cases[] = {
      {"/nonexistent", "Failed to find the temp directory \"/nonexistent\": No such file or directory"},
      {"/dev/null", "Failed to find the temp directory \"/dev/null\": Not a directory"},
      {"/proc", "Failed to create a temp directory in \"/proc\": No such file or directory"},
  };
  for (const auto& c : cases) {
    testing::EnvGuard tmpdir{"TMPDIR", std::string(c.tmpdir)};
    LogCapture log;
    EXPECT_TRUE(createTempDirectory("zrb_", 8).empty()) << c.tmpdir;
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
  }
}

TEST(UniqueTag, ProcessCountAndRandomPart) {
  const std::string prefix = "." + std::to_string(::getpid()) + ".";
  std::set<std::string> tags;
  for (int i = 0; i < 3; ++i) {
    const std::string tag = uniqueTag();
    ASSERT_EQ(tag.compare(0, prefix.size(), prefix), 0) << tag;
    const size_t dot = tag.find('.', prefix.size());
    ASSERT_NE(dot, std::string::npos) << tag;
    EXPECT_EQ(tag.find_first_not_of("0123456789", prefix.size()), dot) << tag;
    EXPECT_EQ(tag.size() - dot - 1, 6u) << tag;
    tags.insert(tag);
  }
  EXPECT_EQ(tags.size(), 3u);
}

// A new file is made only where no file is; what it was given is in it once finished.
TEST(NewFile, WrittenInFullAndNeverOverAnotherFile) {
  TempDir dir;
  const std::string path = dir.file("new.bin");
  {
    NewFile file;
    ASSERT_TRUE(file.create(path, 6));
    EXPECT_TRUE(file.write("abc", 3));
    EXPECT_TRUE(file.write("def", 3));
    EXPECT_TRUE(file.finish());
  }
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "abcdef");
  LogCapture log;
  NewFile again;
  EXPECT_FALSE(again.create(path, 1));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Failed to open file \"" + path + "\": File exists"});
  EXPECT_EQ(std::filesystem::file_size(path), 6u);
}

// The lock is held against any other holder until destruction.
TEST(DirectoryLock, HeldUntilDestroyed) {
  TempDir dir;
  const int other = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  {
    DirectoryLock lock(dir.path().string());
    ASSERT_TRUE(lock.locked());
    EXPECT_TRUE(lock.sync());
    EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);

  LogCapture log;
  const std::string missing = dir.file("missing");
  EXPECT_FALSE(DirectoryLock(missing).locked());
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"Failed to open directory \"" + missing + "\": No such file or directory"});
}

// A directory that can be written and searched but not listed cannot be opened
// to be locked among processes or flushed: it is locked within the process and
// its flush is left to the system.
TEST(DirectoryLock, UnlistableDirectoryIsLockedWithinTheProcess) {
  TempDir dir;
  const UnlistableDirectory unlistable(dir.path(), "drop");
  const UnprivilegedFiles nobody;
  if (!nobody.active()) GTEST_SKIP() << "file access cannot be lowered to an unprivileged user";
  const int probe = ::open(unlistable.string().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << "permissions do not bind";
  }
  LogCapture log;
  {
    DirectoryLock lock(unlistable.string());
    EXPECT_TRUE(lock.locked());
    EXPECT_TRUE(lock.sync());
  }
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Directory \"" + unlistable.string() +
                                                     "\" is locked within this process only: Permission denied"});
  EXPECT_TRUE(log.allAtLevel('D'));
}

// While another process holds a directory and a thread here waits for it, a
// lock of another directory is taken at once; the waiter gets its directory
// once the other process lets go.
TEST(DirectoryLockConcurrencyTest, AHeldDirectoryHoldsUpNoOther) {
  TempDir dir;
  const std::string held = dir.file("held"), unheld = dir.file("unheld");
  std::filesystem::create_directory(held);
  std::filesystem::create_directory(unheld);
  OtherProcessLock other(held);
  ASSERT_TRUE(other.held());
  std::future<bool> waiter = std::async(std::launch::async, [&] { return DirectoryLock(held).locked(); });
  if (!testing::waitForFlockWaiter()) {
    other.release();
    FAIL() << "no thread waits for the held directory";
  }
  std::future<bool> unrelated = std::async(std::launch::async, [&] { return DirectoryLock(unheld).locked(); });
  const bool unrelatedDone = unrelated.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  other.release();
  EXPECT_TRUE(unrelatedDone) << "the lock of an unrelated directory waited for the held one";
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the waiter hangs";
  EXPECT_TRUE(waiter.get());
  EXPECT_TRUE(unrelated.get());
}

}  // namespace
}  // namespace ketrovan::fenwix
