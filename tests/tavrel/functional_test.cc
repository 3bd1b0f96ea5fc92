// nn::functional: the resize examples (float32 and float64), the resize
// kernels bit-identical to a per-element walk of their formulas, the three
// normalisations with weight only, bias only, both and neither (float32 kernel
// and tensor-operation paths, 3-D and 4-D), pooling windows, softmax,
// softplus, padding, and the refusals.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tavrel/free_functions.h"
#include "tavrel/functional.h"
#include "tavrel/tensor.h"
#include "tensor_test_util.h"

namespace ketrovan::tavrel {
namespace {

namespace F = nn::functional;
using ketrovan::testing::LogCapture;
using testing::expectTensor;
using testing::typed;

// Calls the nn::functional operations on generated and hand-written inputs and compares shape,
// element type and values. Expected results come from lists, from reference functions that walk
// the formulas element by element, or from the same operation run in float64. Resizing must match
// its reference bit for bit, while normalisations, softmax and softplus are compared within
// tolerances, as their sums may round differently. Refusals return an undefined tensor and log
// exactly one message. Inputs past int64 are expanded views of a single element, so they need
// hardly any memory.
InterpolateOptions resizeTo(int64_t h, int64_t w, uint8_t mode) {
  InterpolateOptions options;
  options.size = {h, w};
  options.mode = mode;
  return options;
}

TEST(FunctionalTest, InterpolateExamples) {
  struct Case {
    const char* name;
    std::vector<int64_t> inShape;
    std::vector<double> in;
    InterpolateOptions options;
    std::vector<int64_t> outShape;
    std::vector<double> out;
  };
  const double fine = 1.0 + std::ldexp(1.0, -40);  // not a float32 value
  // Nearest truncates the source position (j + 0.5) * scale - 0.5. For 2 -> 4 the scale is 0.5 and
  // the positions are -0.25, 0.25, 0.75 and 1.25, which pick columns 0, 0, 0 and 1, hence 5, 5, 5,
  // 6. Bilinear takes the same positions as weights, hence 0, 0.25, 0.75, 1.
  const std::vector<Case> cases = {
      {"nearest 2 -> 4", {1, 1, 1, 2}, {5, 6}, resizeTo(1, 4, enumtype::kNearest), {1, 1, 1, 4}, {5, 5, 5, 6}},
      {"nearest 4 -> 2", {1, 1, 1, 4}, {5, 6, 7, 8}, resizeTo(1, 2, enumtype::kNearest), {1, 1, 1, 2}, {5, 7}},
      {"bilinear 2 -> 4", {1, 1, 1, 2}, {0, 1}, resizeTo(1, 4, enumtype::kBilinear), {1, 1, 1, 4}, {0, 0.25, 0.75, 1}},
      {"bilinear same size", {1, 1, 2, 2}, {1, 2, 3, 4}, resizeTo(2, 2, enumtype::kBilinear), {1, 1, 2, 2}, {1, 2, 3, 4}},
      {"batch of two, rows", {2, 1, 2, 1}, {0, 1, 10, 30}, resizeTo(4, 1, enumtype::kBilinear), {2, 1, 4, 1},
       {0, 0.25, 0.75, 1, 10, 15, 25, 30}},
      {"float64 elements stay whole", {1, 2, 1, 1}, {fine, -fine}, resizeTo(2, 3, enumtype::kNearest), {1, 2, 2, 3},
       {fine, fine, fine, fine, fine, fine, -fine, -fine, -fine, -fine, -fine, -fine}},
  };
  for (const auto& c : cases) {
    for (DType dtype : {DType::kF32, DType::kF64}) {
      // In float32 1 + 2^-40 rounds to 1, so the expected values could not be represented there
      // and the case runs for float64 alone.
      const bool needsDouble = c.in[0] == fine;
      if (needsDouble && dtype == DType::kF32) continue;
      SCOPED_TRACE(std::string(c.name) + " " + std::string(dtypeName(dtype)));
      LogCapture log;
      expectTensor(F::interpolate(typed(c.inShape, c.in, dtype), c.options), dtype, c.outShape, c.out);
      EXPECT_TRUE(log.messages().empty());
    }
  }
}

// The kernels' formulas walked per element, channel innermost.
template <typename T>
std::vector<T> resizeReference(const std::vector<T>& in, int64_t N, int64_t C, int64_t H, int64_t W,
                               int64_t oh, int64_t ow, bool linear) {
  std::vector<T> out(static_cast<std::size_t>(N * C * oh * ow));
  // Scales and positions stay float32 even when T is double. The caller compares bits, so
  // computing them in double here could change the last digits.
  const float sh = static_cast<float>(H) / static_cast<float>(oh);
  const float sw = static_cast<float>(W) / static_cast<float>(ow);
  // Limits an index to 0 .. n - 1, which needs n of at least 1. An empty plane has no element to
  // fall back on.
  const auto clampTo = [](int64_t v, int64_t n) { return std::min<int64_t>(std::max<int64_t>(v, 0), n - 1); };
  for (int64_t n = 0; n < N; ++n) {
    for (int64_t i = 0; i < oh; ++i) {
      for (int64_t j = 0; j < ow; ++j) {
        // Pixel centres are mapped, not corners: with H = 2 and oh = 4, row 0 lands at 0.5 * 0.5 -
        // 0.5 = -0.25, slightly outside the input.
        const float t = (static_cast<float>(i) + 0.5f) * sh - 0.5f;
        const float v = (static_cast<float>(j) + 0.5f) * sw - 0.5f;
        for (int64_t c = 0; c < C; ++c) {
          // Start of channel c of item n in a dense NCHW buffer, where each plane takes H * W
          // elements.
          const T* plane = in.data() + (n * C + c) * H * W;
          T& o = out[((n * C + c) * oh + i) * ow + j];
          if (!linear) {
            // The cast drops the fraction towards zero, so -0.25 becomes row 0 and 1.25 becomes
            // row 1.
            o = plane[clampTo(static_cast<int64_t>(t), H) * W + clampTo(static_cast<int64_t>(v), W)];
            continue;
          }
          // Floor, not a cast: -0.25 must give rows -1 and 0, which both clamp to row 0 and yield
          // the edge value. A cast would give rows 0 and 1 with weight -0.25 and extrapolate
          // beyond the edge.
          const int64_t y0 = static_cast<int64_t>(std::floor(t));
          const int64_t x0 = static_cast<int64_t>(std::floor(v));
          const int64_t y0c = clampTo(y0, H), y1c = clampTo(y0 + 1, H);
          const int64_t x0c = clampTo(x0, W), x1c = clampTo(x0 + 1, W);
          // Measured from the clamped index, so it can leave 0 .. 1 at a border. That does no
          // harm, since both neighbours are then the same element and their difference is 0.
          const float wx = v - static_cast<float>(x0c);
          const float wy = t - static_cast<float>(y0c);
          const T p00 = plane[y0c * W + x0c], p01 = plane[y0c * W + x1c];
          const T p10 = plane[y1c * W + x0c], p11 = plane[y1c * W + x1c];
          // Blends along the row first, then between the two rows. Another order or form, such as
          // a * (1 - w) + b * w, could round differently and break the bitwise comparison.
          const T top = (p01 - p00) * static_cast<T>(wx) + p00;
          const T bottom = (p11 - p10) * static_cast<T>(wx) + p10;
          o = (bottom - top) * static_cast<T>(wy) + top;
        }
      }
    }
  }
  return out;
}

template <typename T>
void checkResizeAgainstReference(DType dtype) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> dist(-3, 3);
  struct Shape {
    int64_t n, c, h, w, oh, ow;
  };
  // The first two shapes enlarge one direction and shrink the other. In the 1 x 1 plane all four
  // neighbours clamp to the one pixel, and the last shape shrinks both directions.
  for (const Shape s : {Shape{2, 3, 5, 7, 9, 4}, Shape{1, 2, 7, 3, 3, 13}, Shape{1, 1, 1, 1, 5, 2},
                        Shape{1, 4, 8, 8, 3, 3}}) {
    std::vector<T> values(static_cast<std::size_t>(s.n * s.c * s.h * s.w));
    for (auto& v : values) v = static_cast<T>(dist(gen));
    Tensor in(std::vector<int64_t>{s.n, s.c, s.h, s.w}, dtype);
    // Relies on a newly built tensor being dense and in row-major order, the layout that
    // resizeReference reads from values.
    std::memcpy(in.data(), values.data(), values.size() * sizeof(T));
    for (bool linear : {false, true}) {
      SCOPED_TRACE(std::to_string(s.h) + "x" + std::to_string(s.w) + " -> " + std::to_string(s.oh) +
                   "x" + std::to_string(s.ow) + (linear ? " bilinear" : " nearest"));
      const auto expected = resizeReference(values, s.n, s.c, s.h, s.w, s.oh, s.ow, linear);
      // A transposed copy of the input takes the contiguous path first.
      for (const Tensor& x : {in, in.transpose(2, 3).contiguous().transpose(2, 3)}) {
        // Both forms of x hold the same elements under the same shape. They differ only in
        // strides, so one expected result serves for both.
        const Tensor out = F::interpolate(
            x, resizeTo(s.oh, s.ow, linear ? enumtype::kBilinear : enumtype::kNearest));
        const auto actual = testing::valuesOf<T>(out);
        // Must come before memcmp, which reads actual.size() elements from both buffers.
        ASSERT_EQ(actual.size(), expected.size());
        EXPECT_EQ(std::memcmp(actual.data(), expected.data(), actual.size() * sizeof(T)), 0);
      }
    }
  }
}

TEST(FunctionalTest, ResizeKernelsMatchTheirFormulas) {
  checkResizeAgainstReference<float>(DType::kF32);
  checkResizeAgainstReference<double>(DType::kF64);
}

TEST(FunctionalTest, InterpolateRefusals) {
  const Tensor plane = typed({1, 1, 2, 2}, {1, 2, 3, 4}, DType::kF32);
  // A single output size does not match the two spatial dimensions of plane. With the 3-D input
  // below, the rank is refused before that question arises.
  InterpolateOptions oneSize;
  oneSize.size = {4};
  struct Case {
    const char* name;
    Tensor input;
    InterpolateOptions options;
    std::string message;
  };
  // The message has to name the check that stops each call. An output of 2^40 x 2^40 has 2^80
  // elements, too many for a 64-bit byte count, which the message shows as -1; the empty plane has
  // no source pixel for its 2 x 2 output.
  const std::vector<Case> cases = {
      {"int32", typed({1, 1, 2, 2}, {1, 2, 3, 4}, DType::kI32), resizeTo(4, 4, enumtype::kNearest),
       "`interpolate` is implemented for floating type only."},
      {"3-D, one size", typed({1, 2, 2}, {1, 2, 3, 4}, DType::kF32), oneSize,
       "`interpolate` expects 4D input only."},
      {"sizes and rank differ", plane, oneSize,
       "Input and output must have the same number of spatial dimensions: option size: 1, tensor shape size: 4"},
      {"mode 7", plane, resizeTo(4, 4, 7), "Interpolation mode, 7, is not implemented yet."},
      {"output too large to allocate", plane, resizeTo(int64_t{1} << 40, int64_t{1} << 40, enumtype::kNearest),
       "Failed to allocate memory of bytesize: -1"},
      {"negative size", plane, resizeTo(-1, 4, enumtype::kBilinear),
       "interpolate: output size [-1, 4] must not be negative."},
      {"empty plane", Tensor(std::vector<int64_t>{1, 1, 0, 2}, DType::kF32), resizeTo(2, 2, enumtype::kNearest),
       "interpolate: cannot resize planes of size [0, 2] to [2, 2]."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_FALSE(F::interpolate(c.input, c.options).defined());
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
  }
}

// Group normalisation in double: per item and group, (x - mean) / sqrt(var +
// eps) over all elements after dimension 1, then weight and bias per channel.
std::vector<double> groupNormReference(const std::vector<double>& x, int64_t N, int64_t C,
                                       int64_t plane, int64_t G, const std::vector<double>& w,
                                       const std::vector<double>& b, double eps) {
  std::vector<double> out(x.size());
  // Elements in one block, meaning one group of one item; G must divide C. Four channels in two
  // groups with 15 elements per channel give 30.
  const int64_t n = C / G * plane;
  // A group's channels lie next to each other in the dense layout, so block blk is simply the n
  // elements from blk * n on.
  for (int64_t blk = 0; blk < N * G; ++blk) {
    double mean = 0;
    for (int64_t e = 0; e < n; ++e) mean += x[blk * n + e];
    mean /= n;
    double var = 0;
    for (int64_t e = 0; e < n; ++e) var += (x[blk * n + e] - mean) * (x[blk * n + e] - mean);
    // Divides by n rather than n - 1, the variance of the block itself and not an estimate from a
    // sample.
    var /= n;
    for (int64_t e = 0; e < n; ++e) {
      // First channel of the group plus the channel within it. With C = 4, G = 2 and plane = 15,
      // block 3 is group 1 of item 1, and its element 20 belongs to channel 2 + 1 = 3.
      const int64_t c = (blk % G) * (C / G) + e / plane;
      // An empty w or b stands for an absent parameter, which leaves a factor of 1 or an offset of
      // 0.
      out[blk * n + e] = (x[blk * n + e] - mean) / std::sqrt(var + eps) * (w.empty() ? 1 : w[c]) +
                         (b.empty() ? 0 : b[c]);
    }
  }
  return out;
}

void expectNear(const Tensor& t, const std::vector<int64_t>& shape, const std::vector<double>& expected,
                double tolerance) {
  EXPECT_EQ(t.mShape, shape);
  const auto actual = to_vector(t);
  // Ends this helper before the loop can index past the shorter vector. The calling test still
  // goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "element " << i;
  }
}

TEST(FunctionalTest, GroupNormFloat32WeightsAndShapes) {
  std::mt19937 gen(9);
  std::uniform_real_distribution<double> dist(-2, 5);
  const std::vector<double> w = {0.5, -1, 2, 3};
  const std::vector<double> b = {1, 0.25, -2, 0};
  for (const std::vector<int64_t>& shape :
       {std::vector<int64_t>{1, 4, 1, 2}, std::vector<int64_t>{2, 4, 3, 5}, std::vector<int64_t>{3, 4, 7}}) {
    // Number of elements with the channel count fixed at 4; a 3-D shape counts as having a last
    // size of 1.
    std::vector<double> x(static_cast<std::size_t>(shape[0] * 4 * shape[2] * (shape.size() == 4 ? shape[3] : 1)));
    // Rounded to float32 first, so that the tensor and the double reference start from exactly the
    // same numbers.
    for (auto& v : x) v = static_cast<float>(dist(gen));
    // Elements per channel of one item: 120 / (2 * 4) = 15 for shape {2, 4, 3, 5}.
    const int64_t plane = static_cast<int64_t>(x.size()) / (shape[0] * 4);
    // Bit 0 switches the weight on and bit 1 the bias, so 0 to 3 run through neither, weight only,
    // bias only and both.
    for (int which = 0; which < 4; ++which) {
      const bool withW = (which & 1) != 0;
      const bool withB = (which & 2) != 0;
      SCOPED_TRACE(std::to_string(shape.size()) + "-D, weight " + std::to_string(withW) + " bias " +
                   std::to_string(withB));
      GroupNormOptions options;
      options.num_groups = 2;
      if (withW) options.weight = typed({4}, w, DType::kF32);
      if (withB) options.bias = typed({4}, b, DType::kF32);
      LogCapture log;
      const Tensor out = F::group_norm(typed(shape, x, DType::kF32), options);
      EXPECT_EQ(out.dtype(), DType::kF32);
      expectNear(out, shape,
                 groupNormReference(x, shape[0], 4, plane, 2, withW ? w : std::vector<double>{},
                                    withB ? b : std::vector<double>{}, 1e-5),
                 1e-4);
      EXPECT_TRUE(log.messages().empty());
    }
  }
}

TEST(FunctionalTest, GroupNormRefusals) {
  const Tensor x = typed({1, 4, 2}, {1, 2, 3, 4, 5, 6, 7, 8}, DType::kF32);
  struct Case {
    const char* name;
    Tensor input;
    int64_t groups;
    Tensor weight;
    std::string message;
  };
  // Zero groups share the message of the indivisible case, yet they must be caught before a
  // remainder is taken, since an integer remainder by 0 is undefined.
  const std::vector<Case> cases = {
      {"groups do not divide", x, 3, Tensor(), "group_norm: number of channels (4) must be divisible by num_groups (3)."},
      {"no groups", x, 0, Tensor(), "group_norm: number of channels (4) must be divisible by num_groups (0)."},
      {"short weight", x, 2, typed({3}, {1, 1, 1}, DType::kF32),
       "group_norm: weight must hold one value per channel (4), but holds 3."},
      {"1-D input", typed({4}, {1, 2, 3, 4}, DType::kF32), 2, Tensor(),
       "group_norm: expected an input of at least 2 dimensions, but got 1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupNormOptions options;
    options.num_groups = c.groups;
    options.weight = c.weight;
    LogCapture log;
    EXPECT_FALSE(F::group_norm(c.input, options).defined());
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
  }
}

// Operations that run a reduction, or walk their input, over views of more
// elements than int64 holds (rows that fit): each refusal names the operation
// asked for, not the reduction or the reshape it runs, nor a failed
// allocation. Softmax's other refusals name it too.
TEST(FunctionalTest, RefusalsPastInt64NameTheOperationAsked) {
  constexpr int64_t k40 = int64_t{1} << 40;
  // Builds one element with as many dimensions as shape, all of size 1, and expands it. A view of
  // 2^80 elements thus rests on the memory of one.
  const auto view = [](DType dtype, const std::vector<int64_t>& shape) {
    return typed(std::vector<int64_t>(shape.size(), 1), {1}, dtype).expand(shape);
  };
  const Tensor square = view(DType::kF32, {k40, k40});
  const Tensor square64 = view(DType::kF64, {k40, k40});
  const Tensor planes = view(DType::kF32, {1, 1, k40, k40});
  const Tensor planes64 = view(DType::kF64, {1, 1, k40, k40});
  GroupNormOptions oneGroup;
  oneGroup.num_groups = 1;
  const std::string tooMany = " holds too many elements.";
  const std::string squareText = "a tensor of shape [1099511627776, 1099511627776]" + tooMany;
  const std::string planesText = "a tensor of shape [1, 1, 1099511627776, 1099511627776]" + tooMany;
  // Each message must begin with the operation that was called. The pooling message shows two more
  // sizes, [1, 1], which are the kernel's: the refused shape is that of the windows, not of the
  // input.
  const struct {
    const char* name;
    std::function<Tensor()> op;
    std::string message;
  } cases[] = {
      {"softmax along the last dim", [&] { return F::softmax(square, -1); }, "softmax: " + squareText},
      {"softmax along dim 0", [&] { return F::softmax(square64, 0); }, "softmax: " + squareText},
      {"softmax dim out of range", [&] { return F::softmax(typed({2}, {1, 2}, DType::kF32), 1); },
       "softmax: dim (1) is out of range (ndim: 1)"},
      {"softmax of bool", [&] { return F::softmax(typed({2}, {1, 0}, DType::kBool), 0); },
       "Operator \"softmax\" is not implemented for the dtype \"bool\"."},
      {"layer_norm float32", [&] { return F::layer_norm(square, LayerNormOptions({k40})); },
       "layer_norm: " + squareText},
      {"layer_norm float64", [&] { return F::layer_norm(square64, LayerNormOptions({k40})); },
       "layer_norm: " + squareText},
      {"group_norm float32", [&] { return F::group_norm(planes, oneGroup); }, "group_norm: " + planesText},
      {"group_norm float64", [&] { return F::group_norm(planes64, oneGroup); }, "group_norm: " + planesText},
      {"instance_norm", [&] { return F::instance_norm(planes64, InstanceNormOptions()); },
       "instance_norm: " + planesText},
      {"avg_pool2d", [&] { return F::avg_pool2d(planes, AvgPool2dOptions({1, 1}, {1, 1})); },
       "avg_pool2d: a tensor of shape [1, 1, 1099511627776, 1099511627776, 1, 1]" + tooMany},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_FALSE(c.op().defined());
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
  }
}

// Views whose rows or planes number past int64 are refused before any is counted.
TEST(FunctionalTest, RowsAndPlanesPastInt64) {
  constexpr int64_t k40 = int64_t{1} << 40;
  const Tensor one = typed({1, 1, 1, 1}, {1}, DType::kF64);
  // Each plane holds one element, but there are 2^40 * 2^40 = 2^80 of them, so it is the number of
  // rows that passes int64.
  const Tensor wide = one.expand({k40, k40, 1, 1});
  GroupNormOptions groups;
  // One channel per group, which divides the channel count evenly, so the call gets past that
  // check and reaches the count of rows.
  groups.num_groups = k40;
  // The 0 makes the element count 0, so a check on elements alone would let this view through. Its
  // 2^80 planes must be refused on their own.
  const Tensor empty = typed({1, 1, 0, 2}, {}, DType::kF32).expand({k40, k40, 0, 2});
  const struct {
    const char* name;
    std::function<Tensor()> op;
    std::string message;
  } cases[] = {
      {"instance_norm", [&] { return F::instance_norm(wide, InstanceNormOptions()); },
       "instance_norm: an input of shape [1099511627776, 1099511627776, 1, 1] holds too many rows."},
      {"group_norm", [&] { return F::group_norm(wide, groups); },
       "group_norm: an input of shape [1099511627776, 1099511627776, 1, 1] holds too many rows."},
      {"layer_norm", [&] { return F::layer_norm(wide, LayerNormOptions({1, 1})); },
       "layer_norm: an input of shape [1099511627776, 1099511627776, 1, 1] holds too many rows."},
      {"interpolate", [&] { return F::interpolate(empty, resizeTo(2, 2, enumtype::kNearest)); },
       "interpolate: an input of shape [1099511627776, 1099511627776, 0, 2] holds too many planes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_FALSE(c.op().defined());
    EXPECT_EQ(log.messages(), std::vector<std::string>{c.message});
  }
}

TEST(FunctionalTest, GroupAndInstanceNormByTensorOperations) {
  std::mt19937 gen(4);
  std::uniform_real_distribution<double> dist(-2, 5);
  const std::vector<double> w = {0.5, -1, 2, 3};
  const std::vector<double> b = {1, 0.25, -2, 0};
  const std::vector<int64_t> shape = {2, 4, 3, 2};
  std::vector<double> x(48);
  for (auto& v : x) v = static_cast<float>(dist(gen));
  for (int which = 0; which < 4; ++which) {
    const bool withW = (which & 1) != 0;
    const bool withB = (which & 2) != 0;
    SCOPED_TRACE("weight " + std::to_string(withW) + " bias " + std::to_string(withB));
    const std::vector<double> noValues;
    LogCapture log;
    for (DType dtype : {DType::kF64, DType::kF32}) {
      GroupNormOptions group;
      group.num_groups = 2;
      InstanceNormOptions instance;
      // float64 parameters send float32 input down the tensor-operation path too.
      if (withW) group.weight = instance.weight = typed({4}, w, DType::kF64);
      if (withB) group.bias = instance.bias = typed({4}, b, DType::kF64);
      const Tensor input = typed(shape, x, dtype);
      // Each channel has 3 * 2 = 6 elements, and two groups of two channels give blocks of 12.
      expectNear(F::group_norm(input, group), shape,
                 groupNormReference(x, 2, 4, 6, 2, withW ? w : noValues, withB ? b : noValues, 1e-5),
                 1e-5);
      // Instance normalisation equals group normalisation with one channel per group, so the same
      // reference serves with G = 4.
      expectNear(F::instance_norm(input, instance), shape,
                 groupNormReference(x, 2, 4, 6, 4, withW ? w : noValues, withB ? b : noValues, 1e-5),
                 1e-5);
    }
    EXPECT_TRUE(log.messages().empty());
  }
  // Integer input: computed in float32.
  GroupNormOptions group;
  group.num_groups = 1;
  const Tensor out = F::group_norm(typed({1, 2, 2}, {1, 2, 3, 4}, DType::kI32), group);
  EXPECT_EQ(out.dtype(), DType::kF32);
  // One group over both channels: the mean of 1, 2, 3, 4 is 2.5, which int32 could not hold.
  expectNear(out, {1, 2, 2}, groupNormReference({1, 2, 3, 4}, 1, 2, 2, 1, {}, {}, 1e-5), 1e-5);
  LogCapture log;
  InstanceNormOptions bad;
  // Three values for an input of two channels. The message has to name instance_norm, not the
  // group normalisation it equals.
  bad.bias = typed({3}, {1, 2, 3}, DType::kF32);
  EXPECT_FALSE(F::instance_norm(typed({1, 2, 2}, {1, 2, 3, 4}, DType::kF32), bad).defined());
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "instance_norm: bias must hold one value per channel (2), but holds 3."});
}

TEST(FunctionalTest, LayerNorm) {
  // Standard deviation of 1, 2, 3: the squared deviations 1, 0, 1 average to 2/3. The normalised
  // row is then -1/s, 0, 1/s.
  const double s = std::sqrt(2.0 / 3.0);
  const Tensor x = typed({1, 3}, {1, 2, 3}, DType::kF32);
  const auto options = [](std::vector<int64_t> shape, bool withW, bool withB) {
    LayerNormOptions o(std::move(shape));
    // Without eps the expected values are plain multiples of 1/s and need no correction term.
    o.eps = 0;
    if (withW) o.weight = typed({3}, {2, 2, 2}, DType::kF32);
    if (withB) o.bias = typed({3}, {10, 20, 30}, DType::kF32);
    return o;
  };
  LogCapture log;
  expectNear(F::layer_norm(x, options({3}, false, false)), {1, 3}, {-1 / s, 0, 1 / s}, 1e-6);
  expectNear(F::layer_norm(x, options({3}, true, false)), {1, 3}, {-2 / s, 0, 2 / s}, 1e-6);
  // A bias without a weight is applied too.
  expectNear(F::layer_norm(x, options({3}, false, true)), {1, 3}, {10 - 1 / s, 20, 30 + 1 / s}, 1e-5);
  expectNear(F::layer_norm(x, options({3}, true, true)), {1, 3}, {10 - 2 / s, 20, 30 + 2 / s}, 1e-5);
  // Over both dimensions of a [2, 2] float64 tensor.
  const double t = std::sqrt(1.25);
  // Keeps the default eps, unlike the options built above, so the listed values hold only within
  // the tolerance.
  expectNear(F::layer_norm(typed({2, 2}, {1, 2, 3, 4}, DType::kF64), LayerNormOptions({2, 2})),
             {2, 2}, {-1.5 / t, -0.5 / t, 0.5 / t, 1.5 / t}, 1e-5);
  EXPECT_TRUE(log.messages().empty());
  // The option must equal the trailing sizes of the [1, 3] input: 2 is not 3, and three sizes are
  // more than the input has dimensions.
  for (const std::vector<int64_t>& shape : {std::vector<int64_t>{2}, std::vector<int64_t>{1, 1, 3}}) {
    LogCapture refusal;
    EXPECT_FALSE(F::layer_norm(x, LayerNormOptions(shape)).defined());
    EXPECT_EQ(refusal.messages(),
              std::vector<std::string>{"Input tensor shape doesn't match normalized shape option."});
  }
}

// The fused row kernels (float32 layer_norm with row-shaped weight and bias,
// softmax along the last dimension) against the composed operations in
// float64, over rows whose lengths leave every tail of the 8-wide sums.
TEST(FunctionalTest, FusedRowKernelsMatchTheComposedOperations) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> dist(-4, 6);
  // Lengths 1 and 7 are shorter than one 8-wide step, 8 and 64 fill their steps exactly, and 13
  // and 771 leave 5 and 3 elements over.
  for (const int64_t n : {1, 7, 8, 13, 64, 771}) {
    std::vector<double> x(static_cast<std::size_t>(5 * n)), w(static_cast<std::size_t>(n)),
        b(static_cast<std::size_t>(n));
    // Rounding the inputs to float32 keeps both element types on the same numbers, so that a
    // difference comes from the computation and not from the input.
    for (double& v : x) v = static_cast<float>(dist(gen));
    for (double& v : w) v = static_cast<float>(dist(gen));
    for (double& v : b) v = static_cast<float>(dist(gen));
    for (const DType dtype : {DType::kF32, DType::kF64}) {
      LayerNormOptions options({n});
      options.weight = typed({n}, w, dtype);
      options.bias = typed({n}, b, dtype);
      const Tensor fused = F::layer_norm(typed({5, n}, x, dtype), options);
      // The lambda is called on the spot to build the float64 parameters, leaving options with
      // those of dtype.
      const Tensor composed = F::layer_norm(typed({5, n}, x, DType::kF64), [&] {
        LayerNormOptions o({n});
        o.weight = typed({n}, w, DType::kF64);
        o.bias = typed({n}, b, DType::kF64);
        return o;
      }());
      EXPECT_EQ(fused.dtype(), dtype);
      expectNear(fused, {5, n}, to_vector(composed), 2e-5);
      const Tensor soft = F::softmax(typed({5, n}, x, dtype), -1);
      EXPECT_EQ(soft.dtype(), dtype);
      // Along dimension 0 of the transposed input: the composed road.
      const Tensor reference = F::softmax(typed({5, n}, x, DType::kF64).transpose(0, 1), 0).transpose(0, 1);
      expectNear(soft, {5, n}, to_vector(reference.contiguous()), 1e-6);
    }
  }
}

TEST(FunctionalTest, AvgPoolSoftmaxAndPadding) {
  const Tensor grid = testing::iota({1, 1, 4, 4});
  LogCapture log;
  // The grid counts from 0 to 15 by rows, so the first window holds 0, 1, 4, 5 with mean 2.5, and
  // the one to its right 2, 3, 6, 7 with mean 4.5.
  expectTensor(F::avg_pool2d(grid, AvgPool2dOptions({2, 2}, {2, 2})), DType::kF32, {1, 1, 2, 2},
               {2.5, 4.5, 10.5, 12.5});
  // A 3-wide window moved by 2 fits a size of 4 only once, (4 - 3) / 2 + 1 = 1 in integer
  // division. Its nine values sum to 45, so the mean is 5.
  expectTensor(F::avg_pool2d(grid, AvgPool2dOptions({3, 3}, {2, 2})), DType::kF32, {1, 1, 1, 1}, {5});
  // A stride far larger than the input gives the one window that fits.
  expectTensor(F::avg_pool2d(grid, AvgPool2dOptions({2, 2}, {int64_t{1} << 62, 2})), DType::kF32,
               {1, 1, 1, 2}, {2.5, 4.5});
  // Windows of a transposed view: the pooled values of the transposed grid.
  expectTensor(F::avg_pool2d(grid.transpose(2, 3), AvgPool2dOptions({2, 1}, {2, 3})), DType::kF32,
               {1, 1, 2, 2}, {0.5, 12.5, 2.5, 14.5});
  // Exponentials of 1, 2, 3 after taking off the largest, 3. The common factor cancels in the
  // division by total.
  const std::vector<double> e = {std::exp(-2.0), std::exp(-1.0), 1.0};
  const double total = e[0] + e[1] + e[2];
  expectNear(F::softmax(typed({3}, {1, 2, 3}, DType::kF32), 0), {3},
             {e[0] / total, e[1] / total, e[2] / total}, 1e-7);
  // exp(1000) is infinite in float32, and infinity over infinity would be NaN. With the row's
  // maximum taken off first, the exponents are 0 and -2000, which give exactly 1 and 0, hence the
  // tolerance of 0.
  expectNear(F::softmax(typed({2, 2}, {0, 0, 1000, -1000}, DType::kF32), -1), {2, 2}, {0.5, 0.5, 1, 0},
             0);
  const Tensor plane = typed({1, 2}, {1, 2}, DType::kF32);
  // Pads come in before/after pairs, starting with the last dimension: {1, 0} adds a column on the
  // left and {0, 1} a row below.
  expectTensor(F::detail::pad(plane, {1, 0, 0, 1}, enumtype::kConstant, 0.0), DType::kF32, {2, 3},
               {0, 1, 2, 0, 0, 0});
  // The other two sides: {0, 1} adds a column on the right and {1, 0} a row above.
  expectTensor(ConstantPadding({0, 1, 1, 0}, 0.0).apply(plane), DType::kF32, {2, 3},
               {0, 0, 0, 1, 2, 0});
  EXPECT_TRUE(log.messages().empty());
  struct Refusal {
    const char* name;
    std::function<Tensor()> op;
    std::string message;
  };
  // The pooling cases share a message for a kernel that is too large and a stride of 0. The stride
  // has to be caught before the number of windows is computed, which divides by it.
  for (const auto& r : std::vector<Refusal>{
           {"pad mode", [&] { return F::detail::pad(plane, {1, 1}, 17, 0.0); },
            "Currently, pad supports enumtype::kConstant only."},
           {"pool kernel larger than the input", [&] { return F::avg_pool2d(grid, AvgPool2dOptions({5, 1}, {1, 1})); },
            "avg_pool2d: kernel [5, 1] and stride [1, 1] do not fit an input of size [4, 4]."},
           {"pool stride 0", [&] { return F::avg_pool2d(grid, AvgPool2dOptions({2, 2}, {0, 1})); },
            "avg_pool2d: kernel [2, 2] and stride [0, 1] do not fit an input of size [4, 4]."},
           {"pool 1-D", [] { return F::avg_pool2d(typed({4}, {1, 2, 3, 4}, DType::kF32), AvgPool2dOptions({1, 1}, {1, 1})); },
            "avg_pool2d: expected an input of at least 2 dimensions, but got 1."},
       }) {
    SCOPED_TRACE(r.name);
    LogCapture refusal;
    EXPECT_FALSE(r.op().defined());
    EXPECT_EQ(refusal.messages(), std::vector<std::string>{r.message});
  }
}

TEST(FunctionalTest, Softplus) {
  const std::vector<double> x = {0, 1, -1, 20};
  std::vector<double> expected;
  // Computed in float32 like the input. Near 20 neighbouring float32 values lie about 1.9e-6
  // apart, so the tolerance of 1e-6 asks for the same float there; the + 1 is lost beside exp(20),
  // about 4.85e8.
  for (double v : x) expected.push_back(std::log(std::exp(static_cast<float>(v)) + 1.0f));
  expectNear(F::softplus(typed({4}, x, DType::kF32)), {4}, expected, 1e-6);
  // Integer input must come out as float32, since a logarithm is rarely a whole number.
  EXPECT_EQ(F::softplus(typed({1}, {1}, DType::kI32)).dtype(), DType::kF32);
}

}  // namespace
}  // namespace ketrovan::tavrel
