// The core-mode box of the model summary, shared with model creation's messages.
#include "vyruntime/summary.h"

#include <sstream>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/model_fixtures.h"

namespace ketrovan {
namespace {

using namespace testing::fixtures;

// Renders the records into a string, so that a test can compare the whole table, padding and
// borders included.
std::string table(const std::vector<zrb::CoreConfig>& records) {
  std::ostringstream out;
  writeSupportedCoreModesTable(records, out);
  return out.str();
}

TEST(SupportedCoreModesTableTest, OneRowPerModeAndClusterWithABorderAfterEachMode) {
  // Cluster1 goes in first, yet the expected table puts Cluster0 above it: rows follow the
  // cluster, not the order of the records.
  std::vector<zrb::CoreConfig> records = coreRecords(CoreMode::Single, coresOf(Cluster::Cluster1));
  for (const auto& record : coreRecords(CoreMode::Single, coresOf(Cluster::Cluster0))) records.push_back(record);
  // Multi gets records on one cluster only, and the expected text has a single row for it: a
  // cluster without records gets no empty row.
  records.push_back(coreRecord(CoreMode::Multi, kC0Global));
  records.push_back(coreRecord(CoreMode::Multi, kC0Core1));
  records.push_back(coreRecord(CoreMode::Multi, kC0Core1));  // repeats are kept

  EXPECT_EQ(table(records),
            "+---------------------------------------------------------------------------------------+\n"
            "|                            Supported Core Modes and Cores                             |\n"
            "+------------+-----------+--------------------------------------------------------------+\n"
            "| Core Mode  | Cluster   | Cores                                                        |\n"
            "+------------+-----------+--------------------------------------------------------------+\n"
            "| Single     | Cluster0  | [Core0, Core1, Core2, Core3]                                 |\n"
            "|            | Cluster1  | [Core0, Core1, Core2, Core3]                                 |\n"
            "+------------+-----------+--------------------------------------------------------------+\n"
            "| Multi      | Cluster0  | [GlobalCore, Core1, Core1]                                   |\n"
            "+------------+-----------+--------------------------------------------------------------+\n");
}

// With no rows, the border under the column titles is the last line; a second closing border would
// break the match.
TEST(SupportedCoreModesTableTest, NoRecordsGiveTheHeadOnly) {
  EXPECT_EQ(table({}),
            "+---------------------------------------------------------------------------------------+\n"
            "|                            Supported Core Modes and Cores                             |\n"
            "+------------+-----------+--------------------------------------------------------------+\n"
            "| Core Mode  | Cluster   | Cores                                                        |\n"
            "+------------+-----------+--------------------------------------------------------------+\n");
}

TEST(SupportedCoreModesTableTest, CodesWithoutANameAreUnreachableAndLogged) {
  testing::LogCapture log;
  // Core 7 and cluster 0x30000 have no enumerator, hence the casts. The mode is a plain number in
  // the record, so it can be overwritten afterwards.
  zrb::CoreConfig record = coreRecord(CoreMode::Single, {static_cast<Cluster>(0x30000), static_cast<Core>(7)});
  record.coreMode = 9;
  const std::string text = table({record});
  // "Unreachable" has 11 letters, while the mode and cluster columns leave room for 10 and 9, so
  // the cells must grow instead of cutting the text.
  EXPECT_NE(text.find("| Unreachable | Unreachable | [Unreachable]"), std::string::npos) << text;
  // Only the cluster message shows the number base: 0x30000 appears as 30000, in hex without a
  // prefix, where decimal would give 196608. 7 and 9 read the same in both.
  const std::vector<std::string> expected = {
      "Unhandled Core value (raw = 7): reached unreachable code path. Core enum may be incomplete or corrupted.",
      "Unhandled CoreMode value (raw = 9): reached unreachable code path. CoreMode enum may be incomplete or "
      "corrupted.",
      "Unhandled Cluster value (raw = 30000): reached unreachable code path. Cluster enum may be incomplete or "
      "corrupted."};
  // Looks each message up by itself, so neither the order nor the number of log lines is fixed
  // here.
  for (const std::string& message : expected) EXPECT_TRUE(log.contains(message)) << message;
  // The first character of a captured line is its level, and nothing milder than an error is
  // accepted.
  for (const std::string& line : log.lines()) EXPECT_EQ(line[0], 'E') << line;
  EXPECT_EQ(toString(Core::GlobalCore), "GlobalCore");
  EXPECT_EQ(toString(CoreMode::Global8), "Global8");
  EXPECT_EQ(toString(Cluster::Cluster1), "Cluster1");
}

}  // namespace
}  // namespace ketrovan
