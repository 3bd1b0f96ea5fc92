// The checked map lookup and its error text.
#include "vyruntime/base/map_at.h"

#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace ketrovan {
namespace {

TEST(MapAt, FindsOrThrowsTheCheckedLookupText) {
  std::map<int, std::string> map{{1, "one"}};
  mapAt(map, 1) += "!";
  EXPECT_EQ(map.at(1), "one!");
  const auto& constMap = map;
  EXPECT_EQ(mapAt(constMap, 1), "one!");
  try {
    mapAt(map, 2);
    FAIL() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "invalid map<K, T> key");
  }
}

}  // namespace
}  // namespace ketrovan
