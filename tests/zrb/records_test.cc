// The relocation address table of the model-file records.
#include "zrb/records.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ketrovan::zrb {
namespace {

std::vector<uint64_t> keysOf(const RelocAddrTable& table) {
  std::vector<uint64_t> keys;
  for (const auto& entry : table) keys.push_back(entry.first);
  return keys;
}

// Entries arrive in any order; the table ascends and keeps the first entry of an
// address, whether built at once, by emplace, or as a copy pointing at the sites.
TEST(RelocAddrTable, AscendsAndKeepsTheFirstEntryOfAnAddress) {
  const RelocAddrTable table({{0x30, {{1}, {}, {}}}, {0x10, {{2}, {}, {}}}, {0x30, {{3}, {}, {}}}, {0x20, {}}});
  EXPECT_EQ(keysOf(table), (std::vector<uint64_t>{0x10, 0x20, 0x30}));
  EXPECT_EQ(table.at(0x30)->first, (std::set<uint32_t>{1}));
  EXPECT_EQ(table.count(0x20), 1u);
  EXPECT_EQ(table.count(0x25), 0u);
  EXPECT_THROW(table.at(0x25), std::out_of_range);

  RelocAddrTable grown;
  EXPECT_TRUE(grown.emplace(0x20, {{4}, {}, {}}));
  EXPECT_TRUE(grown.emplace(0x10, {{5}, {}, {}}));
  EXPECT_FALSE(grown.emplace(0x20, {{6}, {}, {}}));
  EXPECT_TRUE(grown.emplace(0x30, {}));
  EXPECT_EQ(keysOf(grown), (std::vector<uint64_t>{0x10, 0x20, 0x30}));
  EXPECT_EQ(grown.at(0x20)->first, (std::set<uint32_t>{4}));

  // Moved addresses in a new order, two meeting at 0x100: the earlier entry
  // stays; the sites outlive the table they came from.
  RelocAddrTable moved;
  {
    const RelocAddrTable source = table;
    std::vector<RelocAddrTable::value_type> entries;
    for (const auto& [address, sites] : source) entries.emplace_back(address == 0x10 ? 0x300 : 0x100, sites);
    moved = RelocAddrTable(std::move(entries), source);
  }
  EXPECT_EQ(keysOf(moved), (std::vector<uint64_t>{0x100, 0x300}));
  EXPECT_TRUE(moved.at(0x100)->first.empty());  // from 0x20, met before 0x30
  EXPECT_EQ(moved.at(0x300)->first, (std::set<uint32_t>{2}));
}

// Copies of a table share its entries (a launch's maps hold a record's table
// once per program address it lists): a copy takes no room of its own until
// it is changed, and a change of one leaves the others as they were.
TEST(RelocAddrTable, CopiesShareTheirEntriesUntilOneChanges) {
  const RelocAddrTable table({{0x10, {{1}, {}, {}}}, {0x20, {{2}, {}, {}}}});
  std::vector<RelocAddrTable> copies(3, table);
  for (const RelocAddrTable& copy : copies) {
    EXPECT_EQ(&*copy.begin(), &*table.begin());
    EXPECT_EQ(copy.at(0x20), table.at(0x20));
  }
  EXPECT_TRUE(copies[1].emplace(0x30, {{3}, {}, {}}));
  EXPECT_EQ(keysOf(copies[1]), (std::vector<uint64_t>{0x10, 0x20, 0x30}));
  EXPECT_EQ(copies[1].at(0x10), table.at(0x10));  // the sites stay shared
  EXPECT_EQ(keysOf(table), (std::vector<uint64_t>{0x10, 0x20}));
  EXPECT_EQ(keysOf(copies[0]), (std::vector<uint64_t>{0x10, 0x20}));
  EXPECT_EQ(&*copies[2].begin(), &*table.begin());
  EXPECT_TRUE(RelocAddrTable().empty());
  EXPECT_EQ(RelocAddrTable().begin(), RelocAddrTable().end());
}

}  // namespace
}  // namespace ketrovan::zrb
