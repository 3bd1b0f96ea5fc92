// Sorting and top-k: the documented examples, the total order (NaN above +inf
// in both directions, -0.0 equal to +0.0, ties by position) on short lines
// (comparison sort) and long ones (radix sort) of every element type, top-k
// as the head of the full order, lines of strided views, and the refusals.
#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tavrel/free_functions.h"
#include "tavrel/tensor.h"
#include "tensor_test_util.h"

namespace ketrovan::tavrel {
namespace {

using ketrovan::testing::LogCapture;
using testing::expectTensor;
using testing::kInf;
using testing::kNaN;
using testing::typed;
using testing::vec;

// result holds the finished pair, positions first and values second, so the operation has already
// run by the time a case is looked at. Both tensors of the pair must have the same shape.
struct Case {
  const char* name;
  std::pair<Tensor, Tensor> result;
  std::vector<int64_t> shape;
  std::vector<double> indices;
  std::vector<double> values;
  DType dtype;
};

TEST(SortTest, DocumentedExamplesAndSpecialValues) {
  // Equal elements keep their positions in both directions: the NaNs at 0 and 6 and the zeros at 3
  // and 4 appear in that order ascending and descending alike. The descending result is therefore
  // not the ascending one reversed.
  const Tensor special = vec({kNaN, 1, -kInf, -0.0, 0.0, kInf, kNaN, -1}, DType::kF32);
  const Tensor rows = typed({2, 2}, {2, 1, 0, 5}, DType::kI32);
  const Tensor columns = typed({2, 2}, {1, 5, 4, 2}, DType::kF64);
  // The capture has to come before the table, because the sorts run while the table is being
  // built.
  LogCapture log;
  // For "topk columns" the columns are {1, 4} and {5, 2}, so the largest entries are 4 in row 1
  // and 5 in row 0, hence indices {1, 0}. k = 0 is valid, even for a dimension of size 0, and
  // gives an empty result of the matching shape.
  const std::vector<Case> cases = {
      {"ascending", vec({3, 1, 2}, DType::kF32).sort(0, false), {3}, {1, 2, 0}, {1, 2, 3}, DType::kF32},
      {"descending", vec({3, 1, 2}, DType::kI16).sort(0, true), {3}, {0, 2, 1}, {3, 2, 1}, DType::kI16},
      {"rows", rows.sort(-1, false), {2, 2}, {1, 0, 0, 1}, {1, 2, 0, 5}, DType::kI32},
      {"bool", vec({1, 0, 1, 0}, DType::kBool).sort(0, false), {4}, {1, 3, 0, 2}, {0, 0, 1, 1}, DType::kBool},
      {"int8 negatives", vec({-128, 127, -1, 0}, DType::kI8).sort(0, false), {4}, {0, 2, 3, 1}, {-128, -1, 0, 127}, DType::kI8},
      {"uint8 high bit", vec({200, 3, 255}, DType::kU8).sort(0, true), {3}, {2, 0, 1}, {255, 200, 3}, DType::kU8},
      {"NaN last ascending", special.sort(0, false), {8}, {2, 7, 3, 4, 1, 5, 0, 6},
       {-kInf, -1, -0.0, 0.0, 1, kInf, kNaN, kNaN}, DType::kF32},
      {"NaN first descending", special.sort(0, true), {8}, {0, 6, 5, 1, 3, 4, 7, 2},
       {kNaN, kNaN, kInf, 1, -0.0, 0.0, -1, -kInf}, DType::kF32},
      {"topk largest", vec({1, 3, 2}, DType::kI64).topk(2, 0, true, true), {2}, {1, 2}, {3, 2}, DType::kI64},
      {"topk smallest", vec({1, 3, 2}, DType::kI64).topk(2, 0, false, true), {2}, {0, 2}, {1, 2}, DType::kI64},
      {"topk columns", columns.topk(1, 0, true, true), {1, 2}, {1, 0}, {4, 5}, DType::kF64},
      {"topk ties keep first", vec({5, 5, 5}, DType::kF32).topk(2, 0, true, true), {2}, {0, 1}, {5, 5}, DType::kF32},
      {"topk NaN largest", special.topk(3, 0, true, true), {3}, {0, 6, 5}, {kNaN, kNaN, kInf}, DType::kF32},
      {"topk NaN smallest", special.topk(3, 0, false, true), {3}, {2, 7, 3}, {-kInf, -1, -0.0}, DType::kF32},
      {"topk k = 0", rows.topk(0, 1, true, true), {2, 0}, {}, {}, DType::kI32},
      {"0-d sort", typed({}, {4}, DType::kF32).sort(-1, false), {}, {0}, {4}, DType::kF32},
      {"empty lines", Tensor(std::vector<int64_t>{2, 0}, DType::kI8).sort(1, true), {2, 0}, {}, {}, DType::kI8},
      {"no lines", Tensor(std::vector<int64_t>{0, 3}, DType::kF64).topk(2, 1, false, true), {0, 2}, {}, {}, DType::kF64},
      {"k = 0 of an empty line", Tensor(std::vector<int64_t>{0}, DType::kI32).topk(0, 0, true, false), {0}, {}, {}, DType::kI32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectTensor(c.result.first, DType::kI64, c.shape, c.indices);
    expectTensor(c.result.second, c.dtype, c.shape, c.values);
  }
  // None of the cases above, the empty ones included, may log anything.
  EXPECT_TRUE(log.messages().empty());
}

// Positions of values in the library's order, by a stable sort on a comparison
// written independently of the library's keys.
std::vector<int64_t> referenceOrder(const std::vector<double>& values, bool descending) {
  std::vector<int64_t> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  // Two NaNs compare false both ways and so count as equal, as do -0.0 and 0.0, which leaves their
  // order to the stable sort. A bare < or > would not do: NaN would seem equal to every number,
  // and std::stable_sort requires a consistent ordering.
  const auto before = [&](int64_t i, int64_t j) {
    const double x = values[i];
    const double y = values[j];
    // The test on y comes first so that nothing goes before a NaN, another NaN included. After
    // that a NaN in x goes before any number.
    if (descending) return std::isnan(y) ? false : std::isnan(x) ? true : x > y;
    return std::isnan(x) ? false : std::isnan(y) ? true : x < y;
  };
  std::stable_sort(order.begin(), order.end(), before);
  return order;
}

// Values drawn from a few dozen distinct ones (many ties), with NaN, ±inf and
// ±0 for the floating types.
std::vector<double> randomLine(std::mt19937& gen, int64_t n, DType dtype) {
  // There are 81 possible draws, so lines of 1000 or 5000 elements are bound to contain ties.
  std::uniform_int_distribution<int> pick(-40, 40);
  std::vector<double> v(static_cast<std::size_t>(n));
  const bool floating = dtype == DType::kF32 || dtype == DType::kF64;
  for (auto& x : v) {
    const int r = pick(gen);
    if (dtype == DType::kBool) {
      x = r > 0 ? 1 : 0;
    } else if (dtype == DType::kU8) {
      // Shifts the draw to 0..80, since an unsigned type cannot hold the negative ones.
      x = r + 40;
    } else if (floating && r == 40) {
      x = kNaN;
    } else if (floating && r == -40) {
      x = r % 2 == 0 ? -kInf : kInf;
    } else if (floating && r == 39) {
      x = -0.0;
    } else {
      // For kI8 the factor 3 keeps the products within -120..120, which the type can hold.
      x = floating ? r * 0.37 : r * (dtype == DType::kI8 ? 3 : 1000003 % 100000);
    }
  }
  return v;
}

TEST(SortTest, EveryTypeAndLengthFollowsTheTotalOrder) {
  std::mt19937 gen(7);
  const DType types[] = {DType::kU8, DType::kI8,  DType::kI16, DType::kI32,
                         DType::kI64, DType::kF32, DType::kF64, DType::kBool};
  for (DType dtype : types) {
    for (int64_t n : {1, 2, 63, 64, 65, 1000, 5000}) {
      auto values = randomLine(gen, n, dtype);
      const Tensor t = typed({n}, values, dtype);
      values = to_vector(t);  // as the element type stores them
      for (bool descending : {false, true}) {
        SCOPED_TRACE(std::string(dtypeName(dtype)) + " n=" + std::to_string(n) +
                     (descending ? " descending" : " ascending"));
        // The order is taken from the stored values, and the expected values are gathered through
        // it, so positions and values are checked against one source.
        const auto order = referenceOrder(values, descending);
        std::vector<double> expectedIdx(order.begin(), order.end());
        std::vector<double> expectedVal;
        for (int64_t i : order) expectedVal.push_back(values[i]);
        const auto [idx, val] = t.sort(0, descending);
        expectTensor(idx, DType::kI64, {n}, expectedIdx);
        expectTensor(val, dtype, {n}, expectedVal);
        // topk refuses bool, so the flags are checked with sort alone.
        if (dtype == DType::kBool) continue;
        // For short lines some of these coincide: n = 1 gives 0, 1, 0, 0, 1. None exceeds n, which
        // topk would refuse.
        for (int64_t k : {int64_t{0}, int64_t{1}, n / 9, n / 2, n}) {
          SCOPED_TRACE("k=" + std::to_string(k));
          const std::vector<double> headIdx(expectedIdx.begin(), expectedIdx.begin() + k);
          const std::vector<double> headVal(expectedVal.begin(), expectedVal.begin() + k);
          // descending doubles as the choice of the largest elements: the k largest are the head
          // of the descending order and the k smallest the head of the ascending one.
          const auto [ti, tv] = t.topk(k, 0, descending, true);
          expectTensor(ti, DType::kI64, {k}, headIdx);
          expectTensor(tv, dtype, {k}, headVal);
          // Unsorted: the same positions, in any order.
          auto loose = to_vector(t.topk(k, 0, descending, false).first);
          std::sort(loose.begin(), loose.end());
          auto sortedHead = headIdx;
          std::sort(sortedHead.begin(), sortedHead.end());
          // Both lists were sorted by position, so this compares them as sets. Ties at the cut are
          // still pinned down: even unsorted, topk must pick the earlier of two equal elements.
          EXPECT_EQ(loose, sortedHead);
        }
      }
    }
  }
}

TEST(SortTest, LinesOfStridedViews) {
  // [2, 70, 3] sorted along dimension 1 (radix lines, stride 3 elements), and
  // the same through a transposed view: each line matches the sort of its copy.
  std::mt19937 gen(3);
  auto values = randomLine(gen, 2 * 70 * 3, DType::kF32);
  const Tensor t = typed({2, 70, 3}, values, DType::kF32);
  // Swapping dimensions 0 and 2 gives shape [3, 70, 2] and leaves the 70 elements of dimension 1
  // as the lines, now stepped through in a different layout.
  for (const Tensor& x : {t, t.transpose(0, 2)}) {
    // The sort is descending while the topk below takes the smallest five, so the two results need
    // separate reference orders, order and asc.
    const auto [idx, val] = x.sort(1, true);
    const auto [kIdx, kVal] = x.topk(5, 1, false, true);
    ASSERT_EQ(idx.mShape, x.mShape);
    // topk replaces the size of its dimension by k and keeps the others, so [2, 70, 3] becomes [2,
    // 5, 3].
    ASSERT_EQ(kIdx.mShape, (std::vector<int64_t>{x.mShape[0], 5, x.mShape[2]}));
    for (int64_t i = 0; i < x.mShape[0]; ++i) {
      for (int64_t j = 0; j < x.mShape[2]; ++j) {
        std::vector<double> line;
        for (int64_t p = 0; p < 70; ++p) {
          line.push_back(to_vector(x.transpose(1, 2).contiguous())[(i * x.mShape[2] + j) * 70 + p]);
        }
        const auto order = referenceOrder(line, true);
        const auto asc = referenceOrder(line, false);
        const auto idxT = to_vector(idx.transpose(1, 2).contiguous());
        const auto kIdxT = to_vector(kIdx.transpose(1, 2).contiguous());
        for (int64_t p = 0; p < 70; ++p) {
          EXPECT_EQ(idxT[(i * x.mShape[2] + j) * 70 + p], order[p]);
        }
        // The index works as for the full sort, but with 5 entries per line in place of 70.
        for (int64_t p = 0; p < 5; ++p) EXPECT_EQ(kIdxT[(i * x.mShape[2] + j) * 5 + p], asc[p]);
      }
    }
  }
}

TEST(SortTest, Refusals) {
  const Tensor v = vec({1, 2, 3}, DType::kF32);
  struct Refusal {
    const char* name;
    std::function<std::pair<Tensor, Tensor>()> op;
    std::string message;
  };
  // k may run from 0 to the size of the dimension, so 4 and -1 are both refused for size 3. As in
  // the dimension errors, the message repeats the number as the caller passed it.
  const std::vector<Refusal> cases = {
      {"topk of bool", [] { return vec({1, 0}, DType::kBool).topk(1, 0, true, true); },
       "Operator \"topk\" is not implemented for dtype \"bool\"."},
      {"k above n", [&] { return v.topk(4, 0, true, true); },
       "topk: k (4) is out of range for dimension 0 of size 3"},
      {"negative k", [&] { return v.topk(-1, 0, true, true); },
       "topk: k (-1) is out of range for dimension 0 of size 3"},
      {"sort dim", [&] { return v.sort(1, false); }, "sort: dim (1) is out of range (ndim: 1)"},
      {"topk dim", [&] { return v.topk(1, -2, true, true); }, "topk: dim (-2) is out of range (ndim: 1)"},
      {"undefined", [] { return Tensor().sort(0, false); },
       "Operator \"sort\" is not implemented for dtype \"undefined\"."},
      // A view whose lines before the dimension number 2^80.
      {"lines past int64", [&] { return v.reshape({1, 1, 3}).expand({int64_t{1} << 40, int64_t{1} << 40, 3}).topk(1, 2, true, true); },
       "topk: a tensor of shape [1099511627776, 1099511627776, 3] holds too many elements."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    const auto [idx, val] = c.op();
    // A refusal must leave both halves of the pair undefined, so a caller may test either one.
    EXPECT_FALSE(idx.defined());
    EXPECT_FALSE(val.defined());
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
  }
}

}  // namespace
}  // namespace ketrovan::tavrel
