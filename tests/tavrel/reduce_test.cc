// Reductions checked bit for bit against a reference that folds in the
// documented order: along a dimension a line starts from its first element
// when the line is long (element count < size(dim)^2) or there is no initial
// value, else from the initial value; a whole-tensor fold walks row-major
// order. Inputs cover every element type, dense, permuted, expanded and
// strided layouts, size-0 and size-1 dimensions, -0.0 and NaN. Then the named
// edge cases, list reductions, mean, and the refusals.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tavrel/free_functions.h"
#include "tavrel/reduce_ops.h"
#include "tavrel/tensor.h"
#include "tensor_test_util.h"

namespace ketrovan::tavrel {
namespace {

using ketrovan::testing::LogCapture;
using testing::expectTensor;
using testing::iota;
using testing::typed;

using testing::kNaN;

std::string shapeText(const std::vector<int64_t>& shape) {
  return ArrayView<int64_t>(shape).toString();
}

// ---- the reference, in the element type

template <typename T>
T add(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    return a + b;
  } else {
    // The sum is taken in uint64_t because signed overflow is undefined in C++ while unsigned
    // arithmetic wraps; the cast back keeps the low bits. For int8_t, 100 + 100 is 200, which
    // becomes -56.
    return static_cast<T>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  }
}

template <typename T>
T mul(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    return a * b;
  } else {
    // Sign extension to 64 bits leaves the low bits of a product right, so negative factors work
    // too: -1 * 2 ends in the byte 0xFE, which is -2 as int8_t.
    return static_cast<T>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
  }
}

template <typename T>
T maxOf(T acc, T e) {
  // Comparisons with NaN are false, so a NaN in acc is never replaced and a NaN in e is never
  // taken: {NaN, 1, 2} folds to NaN and {1, NaN, 2} to 2. Rewriting this as e < acc ? acc : e
  // would let the element win in both situations, and on equal values as well.
  return acc < e ? e : acc;
}

template <typename T>
T minOf(T acc, T e) {
  // Equal values keep the accumulator, so of 0.0 and -0.0 the one met first survives, which the
  // bitwise comparison in expectBits can see.
  return e < acc ? e : acc;
}

template <typename T>
std::vector<T> rawValues(const Tensor& t) {
  // contiguous() gives the elements in row-major order whatever the strides of t, and the index
  // arithmetic of the references relies on that order. T must have the size of the tensor's
  // element type, since the bytes are copied as they are.
  const Tensor dense = t.contiguous();
  std::vector<T> values(static_cast<std::size_t>(dense.numel()));
  // An empty vector may hand out a null pointer, which memcpy does not accept even for zero bytes.
  if (!values.empty()) std::memcpy(values.data(), dense.data(), values.size() * sizeof(T));
  return values;
}

template <typename T>
void expectBits(const Tensor& result, DType dtype, const std::vector<int64_t>& shape,
                const std::vector<T>& expected) {
  // An undefined result ends this check before its type, shape or data is looked at. The assertion
  // returns from expectBits alone, so the caller goes on with its next comparison.
  ASSERT_TRUE(result.defined());
  EXPECT_EQ(dtypeName(result.dtype()), dtypeName(dtype));
  EXPECT_EQ(result.mShape, shape);
  const std::vector<T> actual = rawValues<T>(result);
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    // Which of two NaN operands an instruction passes on follows the operand
    // order the compiler picks, so any NaN matches a NaN; every other value,
    // the sign of zero included, must match bit for bit.
    if constexpr (std::is_floating_point_v<T>) {
      if (std::isnan(expected[i]) && std::isnan(actual[i])) continue;
    }
    // memcmp tells -0.0 from 0.0, which == would not. The unary plus promotes int8_t and uint8_t
    // to int, so a failure prints a number rather than a character.
    EXPECT_EQ(std::memcmp(&actual[i], &expected[i], sizeof(T)), 0)
        << "element " << i << ": " << +actual[i] << " expected " << +expected[i];
  }
}

// A shape cut around one dimension: [3, 4, 5] along 1 gives outer 3, length 4 and inner 5, and
// element k of line (o, i) sits at (o * length + k) * inner + i of the dense data. When single is
// set the three counts keep their default of 1, and the references return before using them.
struct Geometry {
  int64_t outer = 1;
  int64_t length = 1;
  int64_t inner = 1;
  std::vector<int64_t> reduced;  // the result shape
  bool single = false;           // 0-d or one element: the result is a copy
};

// dim must already be normalised to a non-negative index below the rank, since it indexes shape
// directly. For a 0-d shape the function returns before dim is used.
Geometry geometry(const std::vector<int64_t>& shape, int64_t dim, bool keepdim) {
  Geometry g;
  const auto n = static_cast<int64_t>(shape.size());
  int64_t numel = 1;
  for (int64_t size : shape) numel *= size;
  if (n == 0 || numel == 1) {
    g.single = true;
    g.reduced = shape;
    // With one element every size is 1, so dropping the last dimension gives the same shape as
    // dropping dim.
    if (!keepdim && n > 0) g.reduced.pop_back();
    return g;
  }
  for (int64_t d = 0; d < dim; ++d) g.outer *= shape[d];
  g.length = shape[dim];
  for (int64_t d = dim + 1; d < n; ++d) g.inner *= shape[d];
  g.reduced = shape;
  if (keepdim) {
    g.reduced[dim] = 1;
  } else {
    g.reduced.erase(g.reduced.begin() + dim);
  }
  return g;
}

template <typename T>
std::vector<T> referenceAlong(const std::vector<T>& x, const Geometry& g, std::optional<T> initial,
                              T (*fold)(T, T)) {
  // A lone element is returned as it is. Folding it onto an initial value would lose the sign of
  // -0.0, since 0.0 + -0.0 is 0.0.
  if (g.single) return x;
  // For a non-empty line this amounts to outer * inner < length. A [5, 70] tensor has 350
  // elements, fewer than 70 * 70 along dimension 1 but not fewer than 5 * 5 along dimension 0; [6,
  // 6] falls just outside, 36 < 36 being false.
  const bool lines = g.outer * g.length * g.inner < g.length * g.length;
  std::vector<T> out;
  for (int64_t o = 0; o < g.outer; ++o) {
    for (int64_t i = 0; i < g.inner; ++i) {
      const auto at = [&](int64_t k) { return x[(o * g.length + k) * g.inner + i]; };
      const bool fromFirst = lines || !initial;
      // With length 0 the size test is 0 < 0, hence false, so a given initial value becomes the
      // result of the empty line. Without one, at(0) would read an element the line does not have,
      // so callers must rule out length 0 first.
      T acc = fromFirst ? at(0) : *initial;
      for (int64_t k = fromFirst ? 1 : 0; k < g.length; ++k) acc = fold(acc, at(k));
      out.push_back(acc);
    }
  }
  return out;
}

template <typename T>
std::pair<std::vector<int64_t>, std::vector<T>> referenceArg(const std::vector<T>& x,
                                                             const Geometry& g, bool max) {
  if (g.single) return {std::vector<int64_t>(x.size(), 0), x};
  std::vector<int64_t> positions;
  std::vector<T> values;
  for (int64_t o = 0; o < g.outer; ++o) {
    for (int64_t i = 0; i < g.inner; ++i) {
      const auto at = [&](int64_t k) { return x[(o * g.length + k) * g.inner + i]; };
      T best = at(0);
      int64_t position = 0;
      for (int64_t k = 1; k < g.length; ++k) {
        // The strict comparison keeps the first of equal values, so {3, 7, 7, 1} gives position 1
        // for the maximum. It also never moves to or away from a NaN: a leading one stays at
        // position 0 and a later one is passed over.
        if (max ? at(k) > best : at(k) < best) {
          best = at(k);
          position = k;
        }
      }
      positions.push_back(position);
      values.push_back(best);
    }
  }
  return {positions, values};
}

template <typename T>
std::vector<T> referenceCumsum(const std::vector<T>& x, const Geometry& g) {
  if (g.single) return x;
  std::vector<T> out = x;
  for (int64_t o = 0; o < g.outer; ++o) {
    for (int64_t k = 1; k < g.length; ++k) {
      for (int64_t i = 0; i < g.inner; ++i) {
        const int64_t here = (o * g.length + k) * g.inner + i;
        // The previous entry along the dimension lies g.inner elements back and is already final,
        // because k runs upward. Entries with k = 0 stay as copied from x, so a leading -0.0 keeps
        // its sign.
        out[here] = add(out[here - g.inner], x[here]);
      }
    }
  }
  return out;
}

template <typename T>
T referenceWhole(const std::vector<T>& x, std::optional<T> initial, T (*fold)(T, T)) {
  // Without an initial value x[0] seeds the fold and k starts after it, so x must not be empty in
  // that case.
  std::size_t k = initial ? 0 : 1;
  T acc = initial ? *initial : x[0];
  for (; k < x.size(); ++k) acc = fold(acc, x[k]);
  return acc;
}

// Every reduction of x along every dim and over all elements, against the
// reference.
template <typename T>
void checkReductions(const Tensor& x) {
  const DType dtype = x.dtype();
  // The expected values are computed from what the tensor really stores, so rounding or narrowing
  // on the way into dtype cannot cause a mismatch.
  const std::vector<T> raw = rawValues<T>(x);
  const auto n = x.dim();
  // A 0-d tensor is treated as having one dimension, so it is reduced along -1 and 0. For rank 3
  // the loop runs from -3 to 2.
  for (int64_t dim = -std::max<int64_t>(n, 1); dim < std::max<int64_t>(n, 1); ++dim) {
    // The library gets dim as written and the reference gets the normalised d, so negative
    // dimensions are checked as well.
    const int64_t d = dim < 0 ? dim + std::max<int64_t>(n, 1) : dim;
    for (bool keepdim : {false, true}) {
      SCOPED_TRACE("dim " + std::to_string(dim) + (keepdim ? " keepdim" : ""));
      const Geometry g = geometry(x.mShape, d, keepdim);
      expectBits(x.sum(dim, keepdim), dtype, g.reduced, referenceAlong<T>(raw, g, T(0), add<T>));
      expectBits(x.prod(dim, keepdim), dtype, g.reduced, referenceAlong<T>(raw, g, T(1), mul<T>));
      // cumsum takes no keepdim, so checking it in one of the two passes is enough.
      if (!keepdim) {
        expectBits(x.cumsum(dim), dtype, x.mShape,
                   referenceCumsum<T>(raw, geometry(x.mShape, d, true)));
      }
      // Folds without an initial value need a first element in every line.
      if (g.length == 0) continue;
      // reduce and reduceByLines are held to the same reference here. With no initial value a line
      // starts from its first element whatever its length, so the size rule makes no difference to
      // the expected bits.
      expectBits(reduce(x, internal::kReduceMax, dim, keepdim, std::nullopt), dtype, g.reduced,
                 referenceAlong<T>(raw, g, std::nullopt, maxOf<T>));
      expectBits(reduceByLines(x, internal::kReduceMin, dim, keepdim), dtype, g.reduced,
                 referenceAlong<T>(raw, g, std::nullopt, minOf<T>));
      for (bool max : {true, false}) {
        const auto [positions, values] = referenceArg<T>(raw, g, max);
        const auto [indices, best] = max ? x.max(dim, keepdim) : x.min(dim, keepdim);
        expectBits(indices, DType::kI64, g.reduced, positions);
        expectBits(best, dtype, g.reduced, values);
      }
      expectBits(x.argmax(dim, keepdim), DType::kI64, g.reduced, referenceArg<T>(raw, g, true).first);
    }
  }
  // The whole-tensor fold has no shortcut for one element: a lone -0.0 is added to 0.0 and
  // expected as 0.0, unlike the copy made along a dimension. An empty tensor gives the initial
  // value, 0 here and 1 for the product.
  expectBits(x.sum(), dtype, {}, std::vector<T>{referenceWhole<T>(raw, T(0), add<T>)});
  expectBits(x.prod(), dtype, {}, std::vector<T>{referenceWhole<T>(raw, T(1), mul<T>)});
  // max and min have no initial value to fall back on, and referenceWhole would read x[0] of an
  // empty vector.
  if (!raw.empty()) {
    expectBits(x.max(), dtype, {}, std::vector<T>{referenceWhole<T>(raw, std::nullopt, maxOf<T>)});
    expectBits(x.min(), dtype, {}, std::vector<T>{referenceWhole<T>(raw, std::nullopt, minOf<T>)});
  }
}

// Values of dtype that make the order of a fold visible: mixed magnitudes,
// -0.0 and NaN for floats, wrapping values for integers.
std::vector<double> randomValues(std::mt19937& random, DType dtype, int64_t count) {
  std::vector<double> values;
  for (int64_t i = 0; i < count; ++i) {
    const uint32_t r = random();
    switch (dtype) {
      case DType::kF32:
      case DType::kF64: {
        const double magnitudes[] = {1e-3, 1.0, 3.0, 1e7, 1e16};
        // The first factor lies in -1000..1000 and the magnitude scales it by anything from 1e-3
        // to 1e16. Sums of such mixed values round differently when the order changes, so a
        // reordered fold can show up in the bits.
        double v = (static_cast<double>(r % 2001) - 1000.0) * magnitudes[r % 5] / 7.0;
        if (r % 23 == 0) v = -0.0;
        // This comes after the -0.0 case and overrides it when r is a multiple of both 23 and 41.
        if (r % 41 == 0) v = kNaN;
        values.push_back(v);
        break;
      }
      case DType::kI64:
        // r is below 2^32, so the product stays below about 5.3e18 and fits int64_t, whose maximum
        // is about 9.2e18. Two large products already exceed that when added, which brings
        // wrapping into the sums.
        values.push_back(static_cast<double>(static_cast<int64_t>(r) * 1234567891LL));
        break;
      default:
        // The quotient reaches about 7.2e8 on either side of zero, far beyond the 8-bit and 16-bit
        // types, so typed decides what is stored for those. The references read the stored
        // elements back and do not depend on that choice.
        values.push_back(static_cast<double>(static_cast<int32_t>(r)) / 3.0);
        break;
    }
  }
  return values;
}

// Tensors of shape [3, 4, 5] seen through different layouts, and tensors of
// other shapes, all of dtype.
std::vector<Tensor> inputs(DType dtype) {
  // The seed is fixed for each dtype, so every run sees the same data and a failure can be
  // repeated.
  std::mt19937 random(static_cast<uint32_t>(dtype) + 3);
  const auto make = [&](const std::vector<int64_t>& shape) {
    int64_t count = 1;
    for (int64_t size : shape) count *= size;
    if (count == 0) return Tensor(shape, dtype);
    return typed(shape, randomValues(random, dtype, count), dtype);
  };
  // The base for the strided view below, which steps 40 elements per block (8 rows of 5) and 10
  // per row. It therefore sees rows 0, 2, 4 and 6 of each block and leaves gaps between them.
  const Tensor everyOther = make({3, 8, 5});
  // Braced initialisers are evaluated left to right, so the draws from the shared generator come
  // in a fixed order, and inserting an entry changes the data of those after it. The shapes cover
  // both sides of the size rule: 60 elements of [3, 4, 5] are never fewer than a squared size,
  // whereas [2, 50] along 1 has 100 against 2500.
  return {
      make({3, 4, 5}),
      make({4, 5, 3}).permute({2, 0, 1}),
      make({3, 1, 5}).expand({3, 4, 5}),
      as_strided(everyOther, {3, 4, 5},
                 {40 * everyOther.mElementSize, 10 * everyOther.mElementSize,
                  everyOther.mElementSize}),
      make({2, 50}),
      make({50, 2}).transpose(0, 1),
      make({6, 6}),
      make({5, 70}),
      make({70, 5}).transpose(0, 1),
      make({7}),
      make({3, 0, 2}),
      make({1, 5, 1}),
      make({1, 1, 1}),
      make({}),
  };
}

template <typename T>
void checkType(DType dtype) {
  SCOPED_TRACE(std::string(dtypeName(dtype)));
  for (const Tensor& x : inputs(dtype)) {
    // Several inputs share the shape [3, 4, 5] and differ in layout, so the strides are needed to
    // tell them apart in a failure.
    SCOPED_TRACE(shapeText(x.mShape) + " strides " + shapeText(x.mStrides));
    checkReductions<T>(x);
  }
}

// kBool has its own test because its sums, products and running sums come out as kI64, while
// checkReductions expects the element type of the input.
TEST(ReduceTest, MatchesTheSequentialReferenceBitForBit) {
  checkType<float>(DType::kF32);
  checkType<double>(DType::kF64);
  checkType<int8_t>(DType::kI8);
  checkType<uint8_t>(DType::kU8);
  checkType<int16_t>(DType::kI16);
  checkType<int32_t>(DType::kI32);
  checkType<int64_t>(DType::kI64);
}

TEST(ReduceTest, BoolInputs) {
  std::mt19937 random(5);
  for (const std::vector<int64_t>& shape : std::vector<std::vector<int64_t>>{{3, 4}, {9}, {2, 0}}) {
    SCOPED_TRACE(shapeText(shape));
    int64_t count = 1;
    for (int64_t size : shape) count *= size;
    std::vector<double> values;
    for (int64_t i = 0; i < count; ++i) values.push_back(random() % 3 == 0);
    const Tensor flags = count == 0 ? Tensor(shape, DType::kBool) : typed(shape, values, DType::kBool);
    // The kI64 copy serves as the reference for sum, prod and cumsum: reducing flags must give the
    // same bits as converting first and reducing the integers.
    const Tensor counts = flags.to(DType::kI64);
    // Each flag is read as one byte holding 0 or 1, so maxOf acts as a logical or and minOf as a
    // logical and.
    const std::vector<uint8_t> raw = rawValues<uint8_t>(flags);
    for (int64_t dim = 0; dim < flags.dim(); ++dim) {
      expectBits(flags.sum(dim, false), DType::kI64, counts.sum(dim, false).mShape,
                 rawValues<int64_t>(counts.sum(dim, false)));
      expectBits(flags.prod(dim, true), DType::kI64, counts.prod(dim, true).mShape,
                 rawValues<int64_t>(counts.prod(dim, true)));
      expectBits(flags.cumsum(dim), DType::kI64, shape, rawValues<int64_t>(counts.cumsum(dim)));
      const Geometry g = geometry(shape, dim, false);
      if (shape[dim] == 0) continue;
      // This calls reduce directly because max along a dimension refuses bool, as the Refusals
      // test expects, while the underlying fold accepts it and keeps kBool.
      expectBits(reduce(flags, internal::kReduceMax, dim, false, std::nullopt), DType::kBool,
                 g.reduced, referenceAlong<uint8_t>(raw, g, std::nullopt, maxOf<uint8_t>));
    }
    expectBits(flags.sum(), DType::kI64, {}, rawValues<int64_t>(counts.sum()));
    if (!raw.empty()) {
      expectBits(flags.max(), DType::kBool, {}, std::vector<uint8_t>{referenceWhole<uint8_t>(raw, std::nullopt, maxOf<uint8_t>)});
      expectBits(flags.min(), DType::kBool, {}, std::vector<uint8_t>{referenceWhole<uint8_t>(raw, std::nullopt, minOf<uint8_t>)});
    }
  }
}

TEST(ReduceTest, NamedCases) {
  // The rows are [1, 5] and [4, 2]: along dimension 1 the maxima sit at positions 1 and 0, the
  // minima at 0 and 1, and both rows sum to 6.
  const Tensor grid = typed({2, 2}, {1, 5, 4, 2}, DType::kF32);
  // The two -0.0 sums show the size rule. [1, 2] along 1 has 2 elements, fewer than 4, so it
  // starts from its first element and stays -0.0; [2, 2] along 0 has 4, not fewer than 4, so it
  // starts from 0.0 and ends there. For the list reductions, iota({2, 3, 4}) over dims 0 and 2
  // adds 0..3 and 12..15 for the first entry, giving 60, and its mean divides by the 8 elements
  // summed, giving 7.5.
  const std::vector<testing::ValueCase> cases = {
      {"int8 sum wraps", [] { return typed({2}, {100, 100}, DType::kI8).sum(); }, DType::kI8, {}, {-56}},
      {"bool sum counts in int64", [] { return typed({3}, {1, 1, 0}, DType::kBool).sum(); },
       DType::kI64, {}, {2}},
      {"empty sum", [] { return Tensor(std::vector<int64_t>{0}, DType::kI16).sum(); }, DType::kI16, {}, {0}},
      {"empty prod", [] { return Tensor(std::vector<int64_t>{2, 0}, DType::kF32).prod(); }, DType::kF32, {}, {1}},
      {"a leading NaN stays the maximum", [] { return typed({3}, {kNaN, 1, 2}, DType::kF32).max(); },
       DType::kF32, {}, {kNaN}},
      {"max skips a NaN element", [] { return typed({3}, {1, kNaN, 2}, DType::kF32).max(); },
       DType::kF32, {}, {2}},
      {"max of bool is or", [] { return typed({3}, {0, 1, 0}, DType::kBool).max(); }, DType::kBool, {}, {1}},
      {"min of bool is and", [] { return typed({3}, {1, 1, 0}, DType::kBool).min(); }, DType::kBool, {}, {0}},
      {"argmax takes the first maximum", [] { return typed({4}, {3, 7, 7, 1}, DType::kI32).argmax(0); },
       DType::kI64, {}, {1}},
      {"argmax skips NaN", [] { return typed({3}, {1, kNaN, 2}, DType::kF32).argmax(0); },
       DType::kI64, {}, {2}},
      {"argmax keeps a leading NaN", [] { return typed({3}, {kNaN, 1, 2}, DType::kF32).argmax(0); },
       DType::kI64, {}, {0}},
      {"max along 1: positions", [&] { return grid.max(1).first; }, DType::kI64, {2}, {1, 0}},
      {"max along 1: values", [&] { return grid.max(1).second; }, DType::kF32, {2}, {5, 4}},
      {"min along 1 keepdim: positions", [&] { return grid.min(1, true).first; }, DType::kI64, {2, 1}, {0, 1}},
      {"min along 1 keepdim: values", [&] { return grid.min(1, true).second; }, DType::kF32, {2, 1}, {1, 2}},
      {"sum(-1) is sum(1)", [&] { return grid.sum(-1); }, DType::kF32, {2}, {6, 6}},
      {"sum keepdim", [&] { return grid.sum(1, true); }, DType::kF32, {2, 1}, {6, 6}},
      {"sum of [2, 0] along 0", [] { return Tensor(std::vector<int64_t>{2, 0}, DType::kF32).sum(0); },
       DType::kF32, {0}, {}},
      {"sum of [2, 0] along 1", [] { return Tensor(std::vector<int64_t>{2, 0}, DType::kF32).sum(1); },
       DType::kF32, {2}, {0, 0}},
      {"prod of [2, 0] along 1", [] { return Tensor(std::vector<int64_t>{2, 0}, DType::kF32).prod(1); },
       DType::kF32, {2}, {1, 1}},
      {"line-wise sum keeps -0.0", [] { return typed({1, 2}, {-0.0, -0.0}, DType::kF32).sum(1); },
       DType::kF32, {1}, {-0.0}},
      {"slice-wise sum starts from 0.0", [] { return typed({2, 2}, {-0.0, -0.0, -0.0, -0.0}, DType::kF32).sum(0); },
       DType::kF32, {2}, {0.0, 0.0}},
      {"sum over dims [0, 2]", [] { return iota({2, 3, 4}).sum({0, 2}); }, DType::kF32, {3},
       {60, 92, 124}},
      {"sum over dims [-1, 0] normalised first", [] { return iota({2, 3, 4}).sum({-1, 0}); },
       DType::kF32, {3}, {60, 92, 124}},
      {"sum over dims in decreasing order", [] { return iota({2, 3, 4}).sum({1, 0}); },
       DType::kF32, {4}, {60, 66, 72, 78}},
      {"sum over dims [2, 0]", [] { return iota({2, 3, 4}).sum({2, 0}); }, DType::kF32, {3},
       {60, 92, 124}},
      {"mean over dims in decreasing order", [] { return iota({2, 3, 4}).mean({1, 0}); },
       DType::kF32, {4}, {10, 11, 12, 13}},
      {"sum over dims [2, 0] keepdim", [] { return iota({2, 3, 4}).sum({2, 0}, true); },
       DType::kF32, {1, 3, 1}, {60, 92, 124}},
      {"one element copied", [] { return typed({1, 1, 1}, {-0.0}, DType::kF32).sum(1); },
       DType::kF32, {1, 1}, {-0.0}},
      {"0-d along its dim", [] { return typed({}, {4}, DType::kI32).sum(-1, true); }, DType::kI32, {}, {4}},
      {"cumsum int8 wraps", [] { return typed({3}, {100, 100, 1}, DType::kI8).cumsum(0); },
       DType::kI8, {3}, {100, -56, -55}},
      {"cumsum of bool counts", [] { return typed({4}, {1, 0, 1, 1}, DType::kBool).cumsum(0); },
       DType::kI64, {4}, {1, 1, 2, 3}},
      {"mean of int32", [] { return typed({2}, {1, 2}, DType::kI32).mean(); }, DType::kF32, {}, {1.5}},
      {"mean along -1", [] { return iota({2, 4}).mean(-1); }, DType::kF32, {2}, {1.5, 5.5}},
      {"mean of float64", [] { return typed({2}, {1, 2}, DType::kF64).mean(); }, DType::kF64, {}, {1.5}},
      {"mean of bool", [] { return typed({4}, {1, 0, 1, 1}, DType::kBool).mean(); }, DType::kF32, {}, {0.75}},
      {"mean over dims divides by the count summed", [] { return iota({2, 3, 4}).mean({-1, 0}); },
       DType::kF32, {3}, {7.5, 11.5, 15.5}},
      {"mean over a 0-d tensor's dim", [] { return typed({}, {3}, DType::kF64).mean(std::vector<int64_t>{0}, false); },
       DType::kF64, {}, {3}},
      {"mean over no dim", [] { return iota({2}).mean(std::vector<int64_t>{}, false); }, DType::kF32,
       {2}, {0, 1}},
  };
  testing::runValueCases(cases);
}

TEST(ReduceTest, Refusals) {
  const Tensor x = iota({2, 3});
  const Tensor flags = typed({2}, {1, 0}, DType::kBool);
  const Tensor empty(std::vector<int64_t>{2, 0}, DType::kF32);
  struct Case {
    const char* name;
    std::function<Tensor()> op;
    // The whole text is compared, so small differences count, such as "for dtype" from argmax
    // against "for the dtype" from max.
    std::string message;
  };
  // A dimension that is out of range is reported as the caller wrote it, -3 for example. Once it
  // is in range the normalised number appears: argmax(-1) on [2, 0] names dimension 1, and {1, -1}
  // is reported as 1 appearing twice, next to the list as given.
  const std::vector<Case> cases = {
      {"argmax of bool", [&] { return flags.argmax(0); },
       "Operator \"argmax\" is not implemented for dtype \"bool\"."},
      {"max along a dim of bool", [&] { return flags.max(0).second; },
       "Operator \"max\" is not implemented for the dtype \"bool\"."},
      {"min along a dim of bool", [&] { return flags.min(0).first; },
       "Operator \"min\" is not implemented for the dtype \"bool\"."},
      {"sum of undefined", [] { return Tensor().sum(); },
       "Operator \"sum\" is not implemented for the dtype \"undefined\"."},
      {"max of an empty tensor", [&] { return empty.max(); },
       "Operator \"max\" cannot reduce a tensor with no element."},
      {"max along a dimension of size 0", [&] { return empty.max(1).first; },
       "Operator \"max\" cannot reduce dimension 1 of size 0."},
      {"argmax along a dimension of size 0", [&] { return empty.argmax(-1); },
       "Operator \"argmax\" cannot reduce dimension 1 of size 0."},
      {"folding an empty line without initial value", [&] {
         return reduce(empty, internal::kReduceMin, 1, false, std::nullopt);
       },
       "Operator \"min\" cannot reduce dimension 1 of size 0."},
      {"sum dim out of range", [&] { return x.sum(2); }, "sum: dim (2) is out of range (ndim: 2)"},
      {"prod dim out of range", [&] { return x.prod(-3); }, "prod: dim (-3) is out of range (ndim: 2)"},
      {"max dim out of range", [&] { return x.max(5).second; }, "max: dim (5) is out of range (ndim: 2)"},
      {"argmax dim out of range", [&] { return x.argmax(2); }, "argmax: dim (2) is out of range (ndim: 2)"},
      {"cumsum dim out of range", [&] { return x.cumsum(-3); }, "cumsum: dim (-3) is out of range (ndim: 2)"},
      {"0-d dim out of range", [] { return typed({}, {1}, DType::kF32).sum(1); },
       "sum: dim (1) is out of range (ndim: 0)"},
      {"sum over dims out of range", [&] { return x.sum({0, 2}); }, "sum: dim (2) is out of range (ndim: 2)"},
      {"sum over a dim twice", [&] { return x.sum({1, -1}); }, "sum: dim (1) appears more than once in [1, -1]"},
      {"mean over a dim twice", [&] { return x.mean({0, 0}); }, "mean: dim (0) appears more than once in [0, 0]"},
      {"mean dim out of range", [&] { return x.mean(3); }, "mean: dim (3) is out of range (ndim: 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps messages from leaking into the next one, and it must
    // exist before op runs to receive them.
    LogCapture log;
    EXPECT_FALSE(c.op().defined());
    // Exactly one message is allowed, so a refusal logged again by an outer operation fails here.
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(log.lines().front().front(), 'E');
  }
}

// A reduction refused over a view of more elements than int64 holds names the
// operation the caller asked for, not the record it runs (max along a dim runs
// "argmax", mean and cumsum run "sum"); a bool tensor is refused before its
// conversion to kI64 would fail to allocate, in one line.
TEST(ReduceTest, RefusalsPastInt64NameTheOperationAsked) {
  constexpr int64_t k40 = int64_t{1} << 40;
  // Each dimension fits int64_t on its own, but their product is 2^80. Both tensors are expanded
  // from a single element, so the test sets up no large buffer itself.
  const Tensor square = typed({1, 1}, {1}, DType::kF32).expand({k40, k40});
  const Tensor flags = typed({1, 1}, {1}, DType::kBool).expand({k40, k40});
  const std::string shape = "[1099511627776, 1099511627776]";
  struct Case {
    const char* name;
    std::function<Tensor()> op;
    const char* operation;
  };
  const std::vector<Case> cases = {
      {"mean", [&] { return square.mean(); }, "mean"},
      {"mean along a dim", [&] { return square.mean(1, true); }, "mean"},
      {"mean over dims", [&] { return square.mean({0, 1}, false); }, "mean"},
      {"max along a dim", [&] { return square.max(0).first; }, "max"},
      {"min along a dim", [&] { return square.min(1, true).second; }, "min"},
      {"cumsum", [&] { return square.cumsum(0); }, "cumsum"},
      {"sum of bool", [&] { return flags.sum(); }, "sum"},
      {"sum of bool along a dim", [&] { return flags.sum(1); }, "sum"},
      {"prod of bool", [&] { return flags.prod(); }, "prod"},
      {"mean of bool", [&] { return flags.mean(0, false); }, "mean"},
      {"cumsum of bool", [&] { return flags.cumsum(1); }, "cumsum"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_FALSE(c.op().defined());
    // The prefix is the requested operation, and a further message from an inner step, such as one
    // naming "argmax" under max, would make the vectors differ.
    EXPECT_EQ(log.messages(), std::vector<std::string>{std::string(c.operation) + ": a tensor of shape " +
                                                       shape + " holds too many elements."});
  }
}

}  // namespace
}  // namespace ketrovan::tavrel
