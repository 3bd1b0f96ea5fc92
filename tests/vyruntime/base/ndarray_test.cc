// Result arrays: their shared aligned data, views, and shapes that cannot be held.
#include <vyruntime/ndarray.h>

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace ketrovan {
namespace {

using internal::NDArrayData;
using testing::LogCapture;

TEST(NDArrayDataTest, AllocatesAlignedAndSharesOnCopy) {
  StatusCode status = StatusCode::InternalError;
  NDArrayData block(100, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_NE(block.data(), nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block.data()) % 32, 0u);

  NDArrayData copy = block;
  EXPECT_EQ(copy.data(), block.data());
  copy = copy;  // self-assignment changes nothing
  EXPECT_EQ(copy.data(), block.data());
}

TEST(NDArrayDataTest, ImpossibleAllocationIsBadAlloc) {
  for (int64_t bytes : {int64_t{-1}, INT64_MAX}) {
    StatusCode status = StatusCode::OK;
    NDArrayData block(bytes, status);
    EXPECT_EQ(status, StatusCode::BadAlloc);
    EXPECT_EQ(block.data(), nullptr);
  }
}

TEST(NDArrayDataTest, MovedFromKeepsPointerButOwnsNothing) {
  auto owner = std::shared_ptr<void>(new int(7), [](void* p) { delete static_cast<int*>(p); });
  std::weak_ptr<void> watch = owner;
  NDArrayData source(owner);
  owner.reset();
  void* pointer = source.data();
  NDArrayData target(std::move(source));
  EXPECT_EQ(source.data(), pointer);
  { NDArrayData drop = std::move(source); }  // destroying the moved-from handle frees nothing
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(target.data(), pointer);
  target = NDArrayData();
  EXPECT_TRUE(watch.expired());
}

TEST(NDArrayDataTest, ViewNeverFrees) {
  int value = 3;
  { NDArrayData view(static_cast<void*>(&value)); NDArrayData copy = view; }
  EXPECT_EQ(value, 3);  // a free of stack memory would have failed under the sanitizer
}

TEST(NDArrayTest, ResultArraysAndViews) {
  StatusCode status = StatusCode::InternalError;
  NDArray<float> array({1, 3, 2}, status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(array.size(), 6);
  EXPECT_EQ(array.shape(), (std::vector<int64_t>{1, 3, 2}));
  array.data()[5] = 2.5f;  // 24 bytes are there to write

  NDArray<uint8_t> scalar({}, status);
  EXPECT_EQ(scalar.size(), 1);

  int8_t storage[4] = {1, 2, 3, 4};
  NDArray<int8_t> view(storage, {2, 2});
  EXPECT_EQ(view.size(), 4);
  EXPECT_EQ(view.data(), storage);

  NDArray<float> empty;
  EXPECT_EQ(empty.size(), 0);
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_TRUE(empty.shape().empty());
}

// Shapes whose element count or byte count does not fit, or with a negative
// size, are refused: BadAlloc, an error line, and an array as empty as a
// default one (a wrapped count once gave OK with a 0-byte block).
TEST(NDArrayTest, ImpossibleShapesGiveAnEmptyArray) {
  const std::vector<int64_t> shapes[] = {
      {int64_t{1} << 62},                        // 2^62 floats: the byte count wraps
      {int64_t{1} << 31, int64_t{1} << 31, 4},  // the element count wraps to 0
      {-1, -1},                                  // a negative product of 1
      {-2, -3},
      {3, -1},
      {0, -1},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(::testing::PrintToString(shape));
    LogCapture log;
    StatusCode status = StatusCode::OK;
    NDArray<float> array(shape, status);
    EXPECT_EQ(status, StatusCode::BadAlloc);
    EXPECT_EQ(array.size(), 0);
    EXPECT_EQ(array.data(), nullptr);
    EXPECT_TRUE(array.shape().empty());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].front(), 'E');
    EXPECT_TRUE(log.contains("has a negative size or too many elements.")) << log.lines()[0];

    float storage = 0;
    NDArray<float> view(&storage, shape);
    EXPECT_EQ(view.size(), 0);
    EXPECT_EQ(view.data(), nullptr);
  }
  LogCapture log;
  StatusCode status = StatusCode::OK;
  NDArray<uint8_t> bytes({int64_t{1} << 31, int64_t{1} << 31}, status);  // 2^62 bytes: fits
  EXPECT_EQ(status, StatusCode::BadAlloc);  // but no machine has them
  EXPECT_EQ(bytes.size(), 0);
  EXPECT_TRUE(log.lines().empty());
  NDArray<int8_t> none({INT64_MAX, 2, 0}, status);  // holds nothing, whatever the other sizes
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(none.size(), 0);
  EXPECT_EQ(none.shape(), (std::vector<int64_t>{INT64_MAX, 2, 0}));
}

}  // namespace
}  // namespace ketrovan
