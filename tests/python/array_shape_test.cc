// Which result arrays reach Python as they are: up to 64 dimensions, sizes and
// strides in signed 64-bit bytes, every element there; the text of a refusal
// says why.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "array_shape.h"

namespace ketrovan::python {
namespace {

TEST(ArrayShapeTest, ShapesPythonCanHoldAndThoseItCannot) {
  const int64_t big = int64_t{1} << 40;
  const struct {
    std::vector<int64_t> shape;
    int64_t itemSize;
    std::string why;
  } cases[] = {
      {{}, 4, ""},
      {{1, 3, 4, 5}, 4, ""},
      {std::vector<int64_t>(64, 1), 4, ""},
      {std::vector<int64_t>(65, 1), 4, "it has 65 dimensions, more than the 64 a Python buffer or numpy array holds"},
      {std::vector<int64_t>(100000, 1), 1,
       "it has 100000 dimensions, more than the 64 a Python buffer or numpy array holds"},
      {{2, -1, 3}, 4, "its dimension 1 is -1"},
      {{big, big}, 1, "its size in bytes does not fit 64 bits"},
      {{int64_t{1} << 61}, 4, "its size in bytes does not fit 64 bits"},
      {{int64_t{1} << 61}, 2, ""},
      // No element, but strides past 64 bits all the same.
      {{0, big, big}, 4, "its size in bytes does not fit 64 bits"},
      {{big, big, 0}, 4, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unrepresentableShape(c.shape, c.itemSize), c.why) << c.shape.size() << " dimensions";
  }
}

// An array's elements are all there, or no buffer is made over it: a count
// that is not its shape's, or elements without memory, say why; an array
// without elements needs no memory.
TEST(ArrayShapeTest, ArraysWhoseElementsAreNotThere) {
  const float element = 1.0f;
  const struct {
    std::vector<int64_t> shape;
    int64_t count;
    const void* data;
    std::string why;
  } cases[] = {
      {{2, 3}, 6, &element, ""},
      {{}, 1, &element, ""},
      {{0, int64_t{1} << 62, 4}, 0, nullptr, ""},
      {{2, 3}, 6, nullptr, "it holds no data"},
      {{}, 1, nullptr, "it holds no data"},
      // The empty array of a failed call: no dimension, so one element, and none there.
      {{}, 0, nullptr, "it holds 0 elements, its shape () 1"},
      {{2, 3}, 0, nullptr, "it holds 0 elements, its shape (2, 3) 6"},
      {{int64_t{1} << 62, 4}, 0, nullptr, "its element count does not fit 64 bits"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(missingElements(c.shape, c.count, c.data), c.why) << c.why;
  }
}

}  // namespace
}  // namespace ketrovan::python
