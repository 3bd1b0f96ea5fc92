// ZRB::load before any reader runs (path, magic, version dispatch) and the
// model-file object itself (temporary directory, target hardware).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include <gtest/gtest.h>

#include "load_helpers.h"
#include "support/log_capture.h"
#include "zrb/readers.h"

namespace ketrovan::zrb {

// Reaches the object's directory to test the object without one.
struct ZRBTestAccess {
  // The directory is deleted before the path is cleared, since clearing first would lose the name
  // of what to delete. The empty path is the state that load must recognise as having no
  // directory.
  static void clearTempDirectory(ZRB& zrb) {
    std::filesystem::remove_all(zrb.mTempDirectory);
    zrb.mTempDirectory.clear();
  }
};

namespace {

using testing::LogCapture;
using testing::TempDir;
namespace w = testing::zrbfile;
using namespace std::string_literals;

TEST(ZRBLoad, PathsThatAreNoFile) {
  TempDir dir;
  const auto missing = dir.file("missing.zrb");
  // Each path fails a different check: nothing there, a directory, and a device that exists but is
  // neither directory nor regular file. Messages are compared exactly, down to the missing space
  // before the first quote.
  const std::pair<std::string, std::string> cases[] = {
      {missing, "Unable to load; No such file exists:'" + missing + "'"},
      {dir.path().string(), "Unable to load; Is a directory: '" + dir.path().string() + "'"},
      {"/dev/null", "Unable to load; Not a regular file: '/dev/null'"},
  };
  for (const auto& [path, message] : cases) {
    // A capture per case lets the size check below mean one message for this path alone.
    LogCapture log;
    ZRB zrb;
    EXPECT_FALSE(zrb.load(path, true));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_EQ(log.messages()[0], message);
    EXPECT_EQ(log.lines()[0].front(), 'E');
  }
}

// A FIFO would block the open until a writer came: it is refused before that.
TEST(ZRBLoad, FifoIsRefusedWithoutWaitingForAWriter) {
  TempDir dir;
  const auto path = dir.file("model.zrb");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  LogCapture log;
  // The load runs on its own thread so that the test can stop waiting for it if the open blocks.
  auto loading = std::async(std::launch::async, [&path] {
    ZRB zrb;
    return zrb.load(path, true);
  });
  // Leaving the test at once would not help: the destructor of a future from std::async waits for
  // its thread, so a blocked open would hang the whole run.
  if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Let the blocked open through so that the test ends.
    const int writer = ::open(path.c_str(), O_WRONLY);
    if (writer >= 0) ::close(writer);
    // Waits before FAIL returns from the test, because the thread holds a reference to path.
    loading.wait();
    FAIL() << "loading a FIFO waited for a writer";
  }
  EXPECT_FALSE(loading.get());
  testing::expectError(log, "Unable to load; Not a regular file: '" + path + "'");
}

TEST(ZRBLoad, UnreadableFileIsNotOpened) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
  TempDir dir;
  const auto path = dir.file("locked.zrb");
  // The content is a valid model file, so only the permissions removed next can cause the refusal.
  ASSERT_TRUE(w::writeZrb(w::ModelFile{}).save(path));
  ::chmod(path.c_str(), 0);
  LogCapture log;
  ZRB zrb;
  EXPECT_FALSE(zrb.load(path, true));
  EXPECT_TRUE(log.contains("Unable to load; Cannot open a file: '" + path + "'"));
}

// Magic and version refusals go to standard error, not to the log.
TEST(ZRBLoad, MagicAndVersionDispatch) {
  const std::string invalidMagic =
      "Unable to load; Invalid magic value detected. The ZRB file may be broken or corrupeted.\n";
  const std::string invalidVersion =
      "Unable to load; Invalid format version detected. The ZRB file may be broken or corrupeted.\n";
  auto noMatch = [](int major) {
    return "Unable to load; No matching ZRB version! (detected: ZRBv" + std::to_string(major) + ")\n";
  };
  struct Case {
    // May hold zero bytes, which is why the literals below carry the s suffix. Without it
    // ".ZRB\0\0\x07" would end at its first zero and become the plain ".ZRB" case.
    std::string bytes;
    std::string stderrText;
  };
  // Writes a complete file that differs only in its version word, so a refusal cannot come from
  // missing bytes.
  auto header = [](uint32_t version) {
    w::ModelFile file;
    file.version = version;
    const auto bytes = w::writeZrb(file).bytes;
    return std::string(bytes.begin(), bytes.end());
  };
  // The upper 16 bits of the word are the major number: 0x80000 reports ZRBv8 and 0x1234 reports
  // ZRBv0. A known major is not enough, as 0x30001 and 0x70001 are refused too. The 7-byte case
  // has the right magic but lacks the last byte of the version word, and the X case has a complete
  // version 7 word, so only its magic is wrong.
  const Case cases[] = {
      {""s, invalidMagic},
      {".ZR"s, invalidMagic},
      {"XZRB\0\0\x07\0"s, invalidMagic},
      {".ZRB"s, invalidVersion},
      {".ZRB\0\0\x07"s, invalidVersion},
      {header(0x6fff0000), invalidVersion},
      {header(0x7fffffff), invalidVersion},
      {header(0x80000), noMatch(8)},
      {header(0x1234), noMatch(0)},
      {header(0x30001), noMatch(3)},
      {header(0x70001), noMatch(7)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const auto path = dir.file("f.zrb");
    {
      // The file is closed before the load, since buffered bytes might not have reached it yet.
      std::FILE* f = std::fopen(path.c_str(), "wb");
      std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
      std::fclose(f);
    }
    LogCapture log;
    ZRB zrb;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(zrb.load(path, true));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrText) << c.bytes.size();
    EXPECT_TRUE(log.messages().empty());
  }
}

// Every recognised version word reaches the reader of its layout.
TEST(ZRBLoad, EveryVersionWordLoadsItsLayout) {
  TempDir dir;
  // Pairs each word with the layout the writer must use for it; 0x10000, 0x10001 and 0x10002 share
  // layout 1.
  const std::pair<uint32_t, uint32_t> words[] = {
      {0x10000, 1}, {0x10001, 1}, {0x10002, 1}, {0x20000, 2}, {0x20001, 2}, {0x20002, 2},
      {0x30000, 3}, {0x40000, 4}, {0x50000, 5}, {0x60000, 6}, {0x70000, 7}};
  for (const auto& [version, layout] : words) {
    LogCapture log;
    ZRB zrb;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(loadImage(w::writeZrb(w::sampleModelFile(layout, version)), zrb, dir, false)) << version;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The streamed front() is evaluated only when the check fails, that is, when there is a
    // message to show.
    EXPECT_TRUE(log.messages().empty()) << log.messages().front();
    EXPECT_EQ(zrb.getFormatVersion(), version);
    ASSERT_EQ(zrb.getBundles().size(), 1u);
    EXPECT_FALSE(zrb.getBundles()[0].getSectionBinaries().empty());
  }
}

TEST(ZRBLoad, VersionReaderChecksItsOwnWord) {
  TempDir dir;
  w::ModelFile file;
  file.version = 0x60000;
  const auto path = dir.file("v6.zrb");
  ASSERT_TRUE(w::writeZrb(file).save(path));
  LogCapture log;
  ZRB zrb;
  // Calls the version 7 reader directly, past the dispatch in ZRB::load that would have picked
  // another one. The message prints the word in decimal: 0x60000 is 6 * 65536 = 393216.
  EXPECT_FALSE(v7::load(path, zrb, true));
  EXPECT_EQ(log.messages().back(), "Unexpected format version, 393216");
  // The refused word must not be stored in the object.
  EXPECT_EQ(zrb.getFormatVersion(), 0x7fffffffu);
}

TEST(ZRBLoad, NoTemporaryDirectoryRefusesToExtract) {
  TempDir dir;
  // An empty directory joined with a file name gives a relative path, so wrongly extracted files
  // would land in the working directory. Moving it into the scratch directory gives the check on
  // model_meta0.bin a known place to look.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  ZRB zrb;
  ZRBTestAccess::clearTempDirectory(zrb);
  LogCapture log;
  EXPECT_FALSE(loadImage(w::writeZrb(w::sampleModelFile()), zrb, dir, false));
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(log.contains("Unable to load; No temporary directory to extract"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "model_meta0.bin"));

  // A version word that no reader takes is refused as such all the same.
  w::ModelFile unknown;
  unknown.version = 0x80000;
  log.clear();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(loadImage(w::writeZrb(unknown), zrb, dir));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Unable to load; No matching ZRB version! (detected: ZRBv8)\n");
  EXPECT_TRUE(log.messages().empty());
}

TEST(ZRBObject, OwnTemporaryDirectoryRemovedWithIt) {
  // Held by pointer so that it can be destroyed while second is still alive.
  auto first = std::make_unique<ZRB>();
  ZRB second;
  // A copy, because the path is still needed after the object is gone.
  const auto path = first->getTempDirectory();
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(path.parent_path(), std::filesystem::temp_directory_path());
  const auto name = path.filename().string();
  // Four characters of "zrb_" plus eight more.
  EXPECT_EQ(name.size(), 12u);
  EXPECT_TRUE(name.starts_with("zrb_"));
  EXPECT_NE(path, second.getTempDirectory());
  EXPECT_TRUE(first->getRemoveOnDestroy());

  TempDir dir;
  ASSERT_TRUE(loadImage(w::writeZrb(w::sampleModelFile()), *first, dir, false));
  ASSERT_TRUE(loadImage(w::writeZrb(w::sampleModelFile()), second, dir, false));
  first.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
  // Both objects extracted the same model, so this file shows that destroying one leaves the
  // other's directory alone.
  EXPECT_TRUE(std::filesystem::exists(second.getTempDirectory() / "bundle0_binary0.bin"));
}

TEST(ZRBObject, SupportedHardware) {
  {
    LogCapture log;
    ZRB never;
    // An object that never loaded anything has no usable version, so the answer is false with an
    // error, not a silent yes.
    EXPECT_FALSE(never.isSupportedHardware());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"ZRB contains invalid format version"});
  }
  ZRB zrb;
  // Files of versions 1 and 2, and of the word 0x6fff0000, name no target.
  for (uint32_t version : {0x10000u, 0x20002u, 0x6fff0000u}) {
    zrb.setHeader(version, 0, 0x55);
    EXPECT_TRUE(zrb.isSupportedHardware()) << version;
  }
  TempDir dir;
  // Loading succeeds for all three targets and only the later question tells them apart: 3 is
  // supported, 1 and 4 are not.
  for (uint32_t target : {3u, 1u, 4u}) {
    w::ModelFile file;
    file.target = target;
    ZRB loaded;
    ASSERT_TRUE(loadImage(w::writeZrb(file), loaded, dir));
    EXPECT_EQ(loaded.isSupportedHardware(), target == 3) << target;
  }
}

TEST(ZRBObject, SettersMoveLists) {
  ZRB zrb;
  std::vector<Bundle> bundles(2);
  std::vector<CoreConfig> cores(3);
  bundles[1].setCores(std::move(cores));
  zrb.setBundles(std::move(bundles));
  // Reading the list after the move is intended: a vector whose contents were moved into another
  // is left empty, while a copy would still hold 2 bundles.
  EXPECT_TRUE(bundles.empty());
  ASSERT_EQ(zrb.getBundles().size(), 2u);
  EXPECT_EQ(zrb.getBundles()[1].getCores().size(), 3u);
  // The index of a bundle that was never given one.
  EXPECT_EQ(zrb.getBundles()[0].getIndex(), 0x7fffffff);
}

}  // namespace
}  // namespace ketrovan::zrb
