// The container frame's byte reader and checksum on their own.
#include "zrb/saveload.h"

#include <filesystem>
#include <numeric>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "zrb/readers.h"

namespace ketrovan::zrb {
namespace {

using testing::LogCapture;
using testing::TempDir;

std::string writeBytes(const TempDir& dir, const std::vector<uint8_t>& bytes) {
  const auto path = dir.file("bytes.bin");
  std::FILE* file = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  return path;
}

TEST(LoaderV2, ReadsPeeksAndSkipsWithItsOwnPosition) {
  TempDir dir;
  LoaderV2 loader(writeBytes(dir, {1, 0, 0, 0, 0xff, 0xee, 0xdd, 0xcc, 9}));
  ASSERT_TRUE(loader.isOpen());
  EXPECT_EQ(loader.size, 9u);
  EXPECT_EQ(loader.read<uint32_t>(), 1u);
  uint8_t peeked[2] = {};
  EXPECT_EQ(loader.peek(peeked, 2), 2u);
  EXPECT_EQ(peeked[1], 0xee);
  EXPECT_EQ(loader.position, 4u);
  loader.skip(2);
  EXPECT_EQ(loader.read<uint8_t>(), 0xdd);

  // Short reads give 0, log, and still move the position on.
  LogCapture log;
  EXPECT_EQ(loader.read<uint32_t>(), 0u);
  EXPECT_EQ(loader.position, 11u);
  EXPECT_EQ(loader.read<uint8_t>(), 0u);
  EXPECT_EQ(loader.position, 12u);
  EXPECT_EQ(log.messages(), (std::vector<std::string>(2, "Failed to read zrb, 0 != 1")));
  EXPECT_EQ(loader.remaining(), 0u);
}

TEST(LoaderV2, MissingFileIsOnlyNoted) {
  TempDir dir;
  LogCapture log;
  LoaderV2 loader(dir.file("missing"));
  EXPECT_FALSE(loader.isOpen());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0][0], 'I');
  EXPECT_EQ(log.messages()[0], "open failed");
}

TEST(LoaderV2, ChecksumLeavesOutTheStoredWordAndKeepsThePosition) {
  TempDir dir;
  // Larger than one chunk, with a tail that is not a multiple of 64 bytes.
  std::vector<uint8_t> bytes((5 << 20) + 37);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  const uint32_t expected = std::accumulate(bytes.begin(), bytes.end(), 0u) - (0x12 + 0x34 + 0x56 + 0x78);
  LoaderV2 loader(writeBytes(dir, bytes));
  loader.skip(7);
  EXPECT_EQ(loader.getChecksumVerified(0x12345678), expected);
  EXPECT_EQ(loader.read<uint8_t>(), bytes[7]);
}

// A file that shrinks under the reader is a read failure, never a passing sum:
// a stored checksum of 0 must not verify.
TEST(LoaderV2, ChecksumReadFailureIsNoSum) {
  TempDir dir;
  const auto path = writeBytes(dir, std::vector<uint8_t>(64, 0));
  LoaderV2 loader(path);
  std::filesystem::resize_file(path, 10);
  LogCapture log;
  EXPECT_EQ(loader.getChecksumVerified(0), std::nullopt);
  EXPECT_FALSE(v7::verify(loader));
  EXPECT_EQ(log.messages().front(), "Failed to read zrb for checksum");
  EXPECT_FALSE(log.contains("Validation Failed"));
}

TEST(ByteSum, MatchesPlainAddition) {
  std::vector<uint8_t> bytes(1000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(255 - i % 7);
  for (size_t offset : {0, 1, 3}) {
    for (size_t n : {0, 1, 63, 64, 65, 500, 997}) {
      EXPECT_EQ(byteSum(bytes.data() + offset, n),
                std::accumulate(bytes.begin() + offset, bytes.begin() + offset + n, 0u));
    }
  }
}

}  // namespace
}  // namespace ketrovan::zrb
