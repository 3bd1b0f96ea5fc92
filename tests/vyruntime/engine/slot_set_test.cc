// The slot set's choice of slots: the lowest free one wherever it lies in a
// set of many, and classes of slots ranked once per take, not per slot, each
// slot taken counting towards its class for the rest of the take. Its
// waits (whole takes in order of arrival, stops) are tested through the
// lanes of a model (lane_set_test.cc).
#include "vyruntime/engine/slot_set.h"

#include <cstdint>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace ketrovan {
namespace {

// Every slot taken, some freed in no order at the edges of the set's words
// and of the levels above them: taken back lowest first, one by one and
// several at once.
TEST(SlotSetTest, TheLowestFreeSlotIsFoundWhereverItLies) {
  for (const int32_t count : {1, 63, 64, 65, 4096, 4097, 262145}) {
    SCOPED_TRACE(count);
    SlotSet slots;
    slots.reset(static_cast<size_t>(count));
    for (int32_t slot = 0; slot < count; ++slot) ASSERT_EQ(slots.acquire(), slot);
    std::set<int32_t> freed;
    for (const int32_t slot : {count - 1, count / 2, 0, 63, 64, 4095, 4096, 4097, 262143})
      if (slot < count) freed.insert(slot);
    for (auto slot = freed.rbegin(); slot != freed.rend(); ++slot) ASSERT_TRUE(slots.release(*slot));
    const std::vector<int32_t> lowest(freed.begin(), freed.end());
    for (const int32_t slot : lowest) EXPECT_EQ(slots.acquire(), slot);
    EXPECT_TRUE(slots.release(lowest));
    EXPECT_EQ(slots.acquire(1, lowest.size(), nullptr), lowest);
    EXPECT_FALSE(slots.release(count));
    EXPECT_FALSE(slots.release(-1));
  }
}

// Slot k in class k % 3, the classes ranked 2, 0, 1, each slot taken adding
// one to its class's rank for the rest of the take (ties: the lowest slot): a
// take of five takes slot 1 of class 1, then slot 2 of class 2 (ranked alike
// now) and slot 4, then, all ranked alike, slots 0 and 5; classes ranked alike
// take a slot each in turn. Each class with a free slot is ranked once per
// take, however many slots it has.
TEST(SlotSetTest, ClassesAreRankedOncePerTakeAndEachSlotTakenCountsTowardsItsClass) {
  const uint64_t ranks[] = {2, 0, 1};
  std::vector<int32_t> asked;
  const SlotSet::Rank rank = [&](int32_t cls) {
    asked.push_back(cls);
    return ranks[cls];
  };
  SlotSet eight;
  eight.reset(8, 3);
  EXPECT_EQ(eight.acquire(5, 5, rank), (std::vector<int32_t>{1, 2, 4, 0, 5}));
  EXPECT_EQ(asked, (std::vector<int32_t>{0, 1, 2}));
  asked.clear();
  EXPECT_EQ(eight.acquire(1, 3, rank), (std::vector<int32_t>{7, 3, 6}));
  EXPECT_EQ(asked, (std::vector<int32_t>{0, 1})) << "classes without a free slot are not ranked";
  EXPECT_TRUE(eight.release(std::vector<int32_t>{7, 0, 5, 3}));
  EXPECT_EQ(eight.acquire(4, 4, [](int32_t) { return uint64_t{0}; }), (std::vector<int32_t>{0, 5, 7, 3}));

  SlotSet many;
  many.reset(1 << 20, 3);
  asked.clear();
  EXPECT_EQ(many.acquire(2, 2, rank), (std::vector<int32_t>{1, 2})) << "the second from the class ranked next";
  EXPECT_EQ(asked.size(), 3u);
  // Handed out lowest first, without a rank.
  EXPECT_EQ(many.acquire(3, 3, nullptr), (std::vector<int32_t>{0, 3, 4}));
}

}  // namespace
}  // namespace ketrovan
