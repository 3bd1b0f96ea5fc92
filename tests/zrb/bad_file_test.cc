// Refused version-7 files: each broken place of the sample file with the
// message it gets, checksum failures, lying counts and sizes, and truncation at
// every byte.
#include <functional>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "load_helpers.h"
#include "support/log_capture.h"

namespace ketrovan::zrb {
namespace {

using testing::LogCapture;
using testing::TempDir;
namespace w = testing::zrbfile;

// One way to spoil the sample file. The damage is kept as a function, not as a finished image, so
// the test can apply it to a fresh sample for each load.
struct BadFile {
  std::string name;
  std::function<void(w::Image&)> damage;
  std::string message;  // the last error line, or its start when it ends in "..."
};

// Builds the cases group by group from small tables. The lambdas outlive these local tables, so
// they capture by value; the pointers they copy refer to string literals, which live as long as
// the program.
std::vector<BadFile> badFiles() {
  std::vector<BadFile> cases;
  const std::pair<const char*, const char*> magics[] = {
      {"@MMA", "Wrong ZRB Metadata Magic"},  {"@BDY", "Wrong ZRB Body Magic"},
      {"@MTA", "Wrong Body Metadata Magic"}, {"@CRE", "Wrong Core Config Magic"},
      {"@IPT", "Wrong Body Input Magic"},    {"@OPT", "Wrong Body Output Magic"},
      {"@SQL", "Wrong SequenceLength Magic"}, {"@BIN", "Wrong Binary Magic"},
      {"@RMI", "Wrong RmemId Config Magic"}, {"@CAD", "Wrong Cache Designation Magic"},
      {"@RLC", "Wrong Reloc Magic"}};
  // The wrong value comes back in the message, so damaging "@MMA" must give exactly "Wrong ZRB
  // Metadata Magic (0x41424344)."
  for (const auto& [magic, text] : magics) {
    cases.push_back({std::string("magic ") + magic,
                     [magic](w::Image& i) { i.corrupt(w::Mark::Magic, magic, 0x41424344); },
                     std::string(text) + " (0x41424344)."});
  }
  // Marker groups with the occurrence that lies in the sample file.
  const std::pair<const char*, int> markers[] = {
      {"Metadatum", 0},      {"Metadata", 0},        {"Metadatum", 1},
      {"Metadata", 1},       {"Core", 1},            {"Cores", 0},
      {"Input", 0},          {"Inputs", 0},          {"Output", 0},
      {"Outputs", 0},        {"SequenceLengthAxis", 0}, {"SequenceLengthAxis", 1},
      {"SequenceLength", 0}, {"SequenceLengths", 0}, {"Section Binaries", 0},
      {"RmemId", 1},         {"RmemIds", 0},         {"Cache Designations", 0},
      {"Block", 1},          {"Reloc Addrs", 0},     {"Reloc Addrs", 1},
      {"ZRB Bundle", 0}};
  // The message names the group but not the occurrence. Metadatum 0 and Metadatum 1 therefore
  // expect the same text, and only the case name tells them apart when one fails.
  for (const auto& [group, occurrence] : markers) {
    cases.push_back({std::string("marker ") + group + " " + std::to_string(occurrence),
                     [group, occurrence](w::Image& i) {
                       i.corrupt(w::Mark::Marker, group, 0x12345679, occurrence);
                     },
                     std::string("Boundary has been compromised (") + group + ")."});
  }
  // These two groups also report the value they found, so it is part of the expected text:
  // 0xdeadbeef here.
  for (const char* group : {"Section Binary", "Cache Designation"}) {
    cases.push_back({std::string("marker ") + group,
                     [group](w::Image& i) { i.corrupt(w::Mark::Marker, group, 0xdeadbeef); },
                     std::string("Boundary has been compromised (") + group + ", 0xdeadbeef)."});
  }
  // Adding one to an unsigned word gives a different value even when it wraps, so the stored sum
  // cannot match by chance.
  cases.push_back({"wrong checksum",
                   [](w::Image& i) { i.setChecksum(i.getU32(w::Image::kChecksumOffset) + 1); },
                   "Validation Failed, Total Checksum Error!"});
  // A zero word does not mean "no checksum, skip the check"; it is refused like any other wrong
  // sum.
  cases.push_back({"missing checksum", [](w::Image& i) { i.setChecksum(0); },
                   "Validation Failed, Total Checksum Error!"});
  // Flipping the lowest bit moves the byte, and so the byte sum, by exactly one. The byte is
  // edited directly and the checksum word left as it was, so the load must stop there. The corrupt
  // cases, by contrast, expect to get past the checksum to a message of their own.
  cases.push_back({"one byte changed",
                   [](w::Image& i) { i.bytes[i.find(w::Mark::Size, "metadatum") + 6] ^= 1; },
                   "Validation Failed, Total Checksum Error!"});
  // Counts and sizes beyond the end of the file, refused before any loop or allocation.
  const std::tuple<w::Mark, const char*, int, uint32_t> lies[] = {
      {w::Mark::Count, "headerEntries", 0, 12}, {w::Mark::Count, "@MMA", 0, 16},
      {w::Mark::Count, "@BDY", 0, 116},         {w::Mark::Count, "@MTA", 0, 16},
      {w::Mark::Count, "@CRE", 0, 12},          {w::Mark::Count, "designations", 0, 24},
      {w::Mark::Count, "@IPT", 0, 88},          {w::Mark::Count, "layoutRuns", 0, 12},
      {w::Mark::Count, "run", 0, 12},           {w::Mark::Count, "@SQL", 0, 52},
      {w::Mark::Count, "axisGroups", 0, 12},    {w::Mark::Count, "axes", 0, 16},
      {w::Mark::Count, "rmemIds", 0, 4},        {w::Mark::Count, "@BIN", 0, 24},
      {w::Mark::Count, "@RMI", 0, 20},          {w::Mark::Count, "@CAD", 0, 24},
      {w::Mark::Count, "cacheEntries", 0, 12},  {w::Mark::Count, "@RLC", 0, 16},
      {w::Mark::Count, "blocks", 0, 24},        {w::Mark::Count, "addresses", 0, 24},
      {w::Mark::Count, "first", 0, 4},          {w::Mark::Count, "addressList", 0, 8},
      {w::Mark::Size, "string", 0, 1},          {w::Mark::Size, "metadatum", 0, 1}};
  // Each count becomes 0xffffffff, which the message prints as 4294967295 next to the size of one
  // item. For "@MMA" the expected start is "Failed to read zrb, 4294967295 items of 16 bytes
  // exceed the ". The dots leave the rest of the line open.
  for (const auto& [mark, name, occurrence, itemBytes] : lies) {
    cases.push_back({std::string("lying ") + name,
                     [mark, name, occurrence](w::Image& i) { i.corrupt(mark, name, 0xffffffff, occurrence); },
                     "Failed to read zrb, 4294967295 items of " + std::to_string(itemBytes) +
                         " bytes exceed the ..."});
  }
  // The size of a section binary is refused with a message of its own instead of the one about
  // items, so it cannot join the table above.
  cases.push_back({"lying binary size",
                   [](w::Image& i) { i.corrupt(w::Mark::Size, "binary", 0xffffffff); },
                   "Failed to read section binary (..."});
  return cases;
}

// Compares whole lines unless expected ends in three dots, which are cut off to leave a prefix:
// "Failed to read section binary (..." accepts any line starting with "Failed to read section
// binary (". A bare "..." is too short for that and is compared literally.
bool matches(const std::string& message, const std::string& expected) {
  if (expected.size() > 3 && expected.ends_with("...")) {
    return message.starts_with(expected.substr(0, expected.size() - 3));
  }
  return message == expected;
}

TEST(V7BadFile, EachDamageGetsItsMessage) {
  TempDir dir;
  // The refusal and its message must not depend on whether binaries stay in the file or are
  // extracted.
  for (bool keep : {true, false}) {
    for (const auto& bad : badFiles()) {
      // Damage changes the image in place, so each case needs a new one; reusing it would pile up
      // the faults of earlier cases.
      auto image = w::writeZrb(w::sampleModelFile());
      bad.damage(image);
      LogCapture log;
      ZRB zrb;
      EXPECT_FALSE(loadImage(image, zrb, dir, keep)) << bad.name;
      const auto messages = log.messages();
      // Has to stop the test here, because back() on an empty list is undefined.
      ASSERT_FALSE(messages.empty()) << bad.name;
      EXPECT_TRUE(matches(messages.back(), bad.message)) << bad.name << ": " << messages.back();
      // This message is what a read past the end logs. None may appear: the damage has to be
      // caught by a check on the value, not by running out of bytes later.
      const auto errors = std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.starts_with("Failed to read zrb, 0 != 1");
      });
      EXPECT_EQ(errors, 0) << bad.name;
      for (const auto& line : log.lines()) EXPECT_EQ(line.front(), 'E') << bad.name << ": " << line;
    }
  }
}

TEST(V7BadFile, NothingReachesTheObjectAfterAFailedBundle) {
  TempDir dir;
  auto image = w::writeZrb(w::sampleModelFile());
  image.corrupt(w::Mark::Marker, "ZRB Bundle", 0);
  ZRB zrb;
  EXPECT_FALSE(loadImage(image, zrb, dir));
  // Header and model metadata read before the failure stay; the bundles do not.
  EXPECT_EQ(zrb.getFormatVersion(), 0x70000u);
  EXPECT_EQ(zrb.getMetadata().size(), 1u);
  EXPECT_TRUE(zrb.getBundles().empty());
}

TEST(V7BadFile, CutFilesFailAfterTheirShortRead) {
  TempDir dir;
  // Cut before the model metadata count (checksum sealed again): the short read
  // is logged and the marker check fails next.
  auto image = w::writeZrb(w::ModelFile{});
  // Cuts right where the count starts, so not one byte of it is left and the read gets 0 items of
  // 1.
  image.truncate(image.find(w::Mark::Count, "@MMA"));
  image.seal();
  LogCapture log;
  ZRB cut;
  EXPECT_FALSE(loadImage(image, cut, dir));
  auto messages = log.messages();
  // The short read and the marker failure must be two separate lines, otherwise front and back
  // would be the same message.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front(), "Failed to read zrb, 0 != 1");
  EXPECT_EQ(messages.back(), "Boundary has been compromised (Metadata).");

  // Cutting the final bundle count 0 leaves the byte sum as it was, and no check
  // follows it; the file is refused all the same.
  image = w::writeZrb(w::ModelFile{});
  image.truncate(image.bytes.size() - 4);
  // Drops the lines of the first cut, since the last check compares the complete list of messages.
  log.clear();
  ZRB noCount;
  EXPECT_FALSE(loadImage(image, noCount, dir));
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Failed to read zrb, 0 != 1"});
}

TEST(V7BadFile, TruncationAtEveryByteIsRefused) {
  TempDir dir;
  const auto full = w::writeZrb(w::sampleModelFile());
  // The default logger is shared by the whole process. Its level is put back at the end, or later
  // tests that capture log lines would find none.
  const auto level = spdlog::default_logger_raw()->level();
  spdlog::set_level(spdlog::level::off);
  ::testing::internal::CaptureStderr();  // the magic and version refusals of the shortest cuts
  // Runs from the empty file up to one byte short of the full one; the full size is left out
  // because that file loads.
  for (uint64_t size = 0; size < full.bytes.size(); ++size) {
    auto image = full;
    image.truncate(size);
    image.seal();  // so that the reader walks the cut file, not just the checksum
    for (bool keep : {true, false}) {
      ZRB zrb;
      EXPECT_FALSE(loadImage(image, zrb, dir, keep)) << size;
    }
  }
  ::testing::internal::GetCapturedStderr();
  spdlog::set_level(level);
}

}  // namespace
}  // namespace ketrovan::zrb
