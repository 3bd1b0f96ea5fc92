// The rational-quadratic spline layer against a direct evaluation of its
// formulas in double, its bin search, and its refusals.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "vyruntime/op_desc/host_layers.h"

namespace ketrovan {
namespace {

using testing::LogCapture;
using namespace testing::hostlayers;  // NOLINT: the helpers of these tests

// Smallest share of the range a bin may take, and also the smallest knot derivative.
constexpr double kMin = 1e-3;

std::vector<double> knotsOf(std::vector<double> raw, double scale, double low, double high) {
  const size_t n = raw.size();
  double top = -INFINITY;
  // Scales each value and finds the maximum in one pass. Subtracting that maximum later keeps
  // every exponent at or below 0, so exp cannot overflow.
  for (double& v : raw) top = std::max(top, v /= scale);
  double sum = 0;
  for (const double v : raw) sum += std::exp(v - top);
  std::vector<double> knots = {0.0};
  double running = 0;
  for (const double v : raw) {
    running += kMin + (1 - kMin * static_cast<double>(n)) * std::exp(v - top) / sum;
    knots.push_back(running);
  }
  for (double& k : knots) k = k * (high - low) + low;
  // The running sum may miss 1 by rounding, so the ends are set exactly; the range test and the
  // bin search rely on them equalling the bounds.
  knots.front() = low;
  knots.back() = high;
  return knots;
}

// The inverse spline of one value, in double, from its raw parameters.
double reference(double x, const std::vector<double>& params, int bins, double tail, double filterChannels) {
  // Both bounds count as inside; only values strictly beyond them take the identity.
  if (x < -tail || x > tail) return x;
  const double scale = std::sqrt(filterChannels);
  // The parameters lie in order: bins widths, bins heights, then bins - 1 derivatives for the
  // inner knots, 3 * bins - 1 in all.
  const std::vector<double> cw = knotsOf({params.begin(), params.begin() + bins}, scale, -tail, tail);
  const std::vector<double> ch = knotsOf({params.begin() + bins, params.begin() + 2 * bins}, scale, -tail, tail);
  // The inverse of the softplus below, so that the outer derivatives come out as kMin + (1 - kMin)
  // = 1 and the spline joins the identity outside the range with a matching slope.
  const double boundary = std::log(std::exp(1 - kMin) - 1);
  std::vector<double> d = {boundary};
  d.insert(d.end(), params.begin() + 2 * bins, params.end());
  d.push_back(boundary);
  for (double& v : d) v = kMin + std::log1p(std::exp(v));
  int k = -1;
  // Counts the knots at or below x, starting from -1. The search runs over the heights because the
  // inverse takes x as an output coordinate. Raising the last knot slightly keeps x = tail in bin
  // bins - 1; otherwise k would be bins and cw[k + 1] would read past the end.
  for (int j = 0; j <= bins; ++j) k += x >= ch[j] + (j == bins ? 1e-6 : 0.0) ? 1 : 0;
  const double w = cw[k + 1] - cw[k];
  const double h = ch[k + 1] - ch[k];
  const double delta = h / w;
  const double shift = x - ch[k];
  const double s = d[k] + d[k + 1] - 2 * delta;
  const double a = shift * s + h * (delta - d[k]);
  const double b = h * d[k] - shift * s;
  const double c = -delta * shift;
  // This form of the quadratic's root does not divide by a, which is 0 on a straight piece. With
  // both derivatives and delta equal to 1, b = h and c = -shift, so the root is shift / h, the
  // plain fraction of the bin.
  const double root = 2 * c / (-b - std::sqrt(b * b - 4 * a * c));
  return root * w + cw[k];
}

// The raw widths and heights are divided by the square root of filterChannels, so passing 1 leaves
// them as given and 4 halves them.
OpDesc splineOp(int bins, double tail, int filterChannels) {
  return hostOp("MeloTTSPiecewiseRationalQuadraticTransform",
                {{"filter_channels", filterChannels}, {"num_bins", bins}, {"tail_bound", tail}});
}

TEST(Spline, MatchesTheFormulasInDouble) {
  const int batches = 2, channels = 2, steps = 5, bins = 4;
  const int count = 3 * bins - 1;
  const double tail = 5.0;
  const std::vector<double> xs = {-5.0, 5.0, -6.0, 7.5, 0.0, 1.25, -2.5, 4.99, -4.99, 3.0,
                                  0.3,  -0.7, 2.2, -3.3, 4.4, -1.1, 0.01, 6.0,  -5.01, 2.0};
  // params[b, 0, k * channels + c, t]: parameter-major channels.
  std::vector<double> params(static_cast<size_t>(batches * count * channels * steps));
  // A sine gives varied but repeatable parameters between -2 and 2, so neighbouring channels and
  // steps differ and a mixed-up index would show.
  for (size_t i = 0; i < params.size(); ++i) params[i] = std::sin(0.7 * static_cast<double>(i)) * 2.0;
  const Tensor x = tensorOf(xs, {batches, 1, channels, steps});
  const Tensor p = tensorOf(params, {batches, 1, count * channels, steps});

  StatusCode status = StatusCode::InternalError;
  const Tensor result = splineOp(bins, tail, 4).runCPU({x, p}, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(result.mShape, x.mShape);
  EXPECT_EQ(result.dtype(), DType::kF32);

  std::vector<double> expected;
  for (int b = 0; b < batches; ++b) {
    for (int c = 0; c < channels; ++c) {
      for (int t = 0; t < steps; ++t) {
        std::vector<double> own;
        // Gathers the 11 parameters of one value, which lie channels * steps apart. For b = 1, k =
        // 3, c = 1, t = 2 the index is ((11 + 3) * 2 + 1) * 5 + 2 = 147.
        for (int k = 0; k < count; ++k) own.push_back(params[((b * count + k) * channels + c) * steps + t]);
        const double value = xs[(b * channels + c) * steps + t];
        // Float32 parameters: the reference reads the values float32 holds.
        for (double& v : own) v = static_cast<float>(v);
        expected.push_back(reference(static_cast<float>(value), own, bins, tail, 4.0));
      }
    }
  }
  expectNear(valuesOf(result), expected, "spline", 1e-4);
  // The outer knots are fixed: both bounds map to themselves; values beyond pass.
  const std::vector<double> got = valuesOf(result);
  EXPECT_NEAR(got[0], -5.0, 1e-4);
  EXPECT_NEAR(got[1], 5.0, 1e-4);
  // Values beyond the bounds are compared exactly, since they are passed through and not computed.
  EXPECT_EQ(got[2], -6.0);
  EXPECT_EQ(got[3], 7.5);
}

// No value lies within the bound of 3, so the layer has to cope with an empty set of values to
// transform. The 10 parameter channels are 2 channels times 3 * 2 - 1 parameters.
TEST(Spline, ValuesOutsideTheRangePassUnchanged) {
  const Tensor x = tensorOf({-9, 9, 7, -7}, {1, 1, 2, 2});
  const Tensor p = tensorOf(std::vector<double>(2 * 2 * 5, 0.5), {1, 1, 10, 2});
  StatusCode status = StatusCode::InternalError;
  const Tensor result = splineOp(2, 3.0, 1).runCPU({x, p}, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(valuesOf(result), valuesOf(x));
}

// 1001 bins at a floor of 0.001 claim 1.001 of the range, more than the whole. The layer only
// warns about this, so the test asks for a defined result and leaves its values open.
TEST(Spline, TooManyBinsWarnsAndStillComputes) {
  const int bins = 1001;
  const Tensor x = tensorOf({0.5}, {1, 1, 1, 1});
  const Tensor p = tensorOf(std::vector<double>(3 * bins - 1, 0.0), {1, 1, 3 * bins - 1, 1});
  LogCapture log;
  StatusCode status = StatusCode::InternalError;
  const Tensor result = splineOp(bins, 1.0, 1).runCPU({x, p}, status);
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_TRUE(result.defined());
  EXPECT_TRUE(log.contains("Minimal bin size too large for the number of bins"));
}

TEST(Spline, BinSearchPutsTheTopKnotInTheLastBin) {
  const Tensor knots = tensorOf({0, 1, 2, 0, 1, 2, 0, 1, 2, -1, 0, 1}, {4, 3});
  // Each row of knots serves the value at the same position: 2 equals the top knot of its row and
  // gets bin 1 instead of 2, and -0.5 lies between -1 and 0 in the last row, which is bin 0.
  const Tensor result = OpDesc::findBinIndices(knots, tensorOf({2, 0, 1.5, -0.5}, {4}), 1e-6);
  EXPECT_EQ(result.dtype(), DType::kI64);
  EXPECT_EQ(valuesOf(result), (std::vector<double>{1, 0, 1, 0}));
  EXPECT_EQ(valuesOf(knots)[2], 2.0);  // the caller's knots keep their values
}

// From a bound of 32 up, float32 cannot add the bin-search margin to the top
// knot: a value at the top bound must still fall in the last bin and leave the
// other values alone.
TEST(Spline, TheTopBoundFallsInTheLastBinWhateverTheBound) {
  const int bins = 2, count = 3 * bins - 1;
  std::vector<double> params(static_cast<size_t>(count * 4));
  for (size_t i = 0; i < params.size(); ++i) params[i] = static_cast<float>(std::cos(1.3 * static_cast<double>(i)));
  const Tensor p = tensorOf(params, {1, 1, count, 4});
  // Near 2 the float32 spacing is about 2.4e-7, so a margin of 1e-6 registers; near 64 it is about
  // 7.6e-6 and the margin rounds away. The two bounds cover both situations.
  for (const double tail : {2.0, 64.0}) {
    const std::vector<double> xs = {tail, 0.5, -1, 2 * tail};
    StatusCode status = StatusCode::InternalError;
    const Tensor result = splineOp(bins, tail, 1).runCPU({tensorOf(xs, {1, 1, 1, 4}), p}, status);
    const std::string what = "tail_bound " + std::to_string(tail);
    ASSERT_EQ(status, StatusCode::OK) << what;
    std::vector<double> expected;
    for (size_t t = 0; t < xs.size(); ++t) {
      std::vector<double> own;
      for (int k = 0; k < count; ++k) own.push_back(params[static_cast<size_t>(k) * 4 + t]);
      expected.push_back(reference(xs[t], own, bins, tail, 1.0));
    }
    expectNear(valuesOf(result), expected, what, 1e-4);
    // The tolerance grows with the bound, as float32 rounding does: 2e-4 at 2 and 6.4e-3 at 64.
    EXPECT_NEAR(valuesOf(result)[0], tail, 1e-4 * tail) << what;
  }
}

// Knot derivative parameters far beyond 88 (where e^x overflows float32) give
// finite knot derivatives of about their own value, and the spline follows
// the formulas with them.
TEST(Spline, LargeDerivativeParametersKeepTheSplineFinite) {
  const int bins = 2, count = 3 * bins - 1;
  const std::vector<double> derivatives = {100, 89, 500, -100};
  std::vector<double> params(static_cast<size_t>(count * 4));
  for (size_t t = 0; t < 4; ++t) {
    // With 2 bins, index 4 is the only inner derivative, and each time step gets its own extreme
    // value there. The raw widths 0, 0.25 and heights 0.5, 0.75 have equal differences, so both
    // sets of knots coincide and the derivative alone bends the curve.
    for (int k = 0; k < count; ++k) params[static_cast<size_t>(k) * 4 + t] = k == 2 * bins ? derivatives[t] : 0.25 * k;
  }
  const std::vector<double> xs = {0.5, -1, 1.5, 0};
  StatusCode status = StatusCode::InternalError;
  const Tensor result =
      splineOp(bins, 2.0, 1).runCPU({tensorOf(xs, {1, 1, 1, 4}), tensorOf(params, {1, 1, count, 4})}, status);
  ASSERT_EQ(status, StatusCode::OK);
  std::vector<double> expected;
  for (size_t t = 0; t < xs.size(); ++t) {
    std::vector<double> own;
    for (int k = 0; k < count; ++k) own.push_back(params[static_cast<size_t>(k) * 4 + t]);
    expected.push_back(reference(xs[t], own, bins, 2.0, 1.0));
  }
  for (const double v : valuesOf(result)) EXPECT_TRUE(std::isfinite(v)) << v;
  expectNear(valuesOf(result), expected, "large derivatives", 1e-4);
}

// float64 parameters widen the spline's values; the result keeps the values'
// float32 instead of the spline's step being dropped for zeros.
TEST(Spline, WiderParametersGiveTheSameValuesInTheValuesType) {
  const int bins = 2, count = 3 * bins - 1;
  std::vector<double> params(static_cast<size_t>(count * 4));
  // Rounding to float first gives the float32 and float64 tensors identical values, so any
  // difference between the two runs comes from the type handling.
  for (size_t i = 0; i < params.size(); ++i) params[i] = static_cast<float>(std::sin(0.9 * static_cast<double>(i)));
  const Tensor x = tensorOf({0.5, -1, 0, 9}, {1, 1, 1, 4});
  StatusCode status = StatusCode::InternalError;
  const Tensor narrow = splineOp(bins, 2.0, 1).runCPU({x, tensorOf(params, {1, 1, count, 4})}, status);
  ASSERT_EQ(status, StatusCode::OK);
  // Reset so that the second run cannot pass on the status left by the first.
  status = StatusCode::InternalError;
  const Tensor wide = splineOp(bins, 2.0, 1).runCPU({x, tensorOf(params, {1, 1, count, 4}, DType::kF64)}, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(wide.dtype(), DType::kF32);
  expectNear(valuesOf(wide), valuesOf(narrow), "float64 parameters");
  EXPECT_NE(valuesOf(wide)[0], 0.0);
}

TEST(Spline, RefusesShapesItCannotRead) {
  struct Case {
    std::string what;
    Tensor x;
    Tensor params;
    int bins;
    int filterChannels;
  };
  // Most entries break a single rule while the rest of the shapes fit. With 2 bins a channel needs
  // 5 parameters, so 2 channels need 10 and the 8 given are refused. The entry without channels is
  // consistent, as 0 * 5 = 0, and is refused all the same.
  const std::vector<Case> cases = {
      {"no channel", tensorOf({}, {1, 1, 0, 3}), tensorOf({}, {1, 1, 0, 3}), 2, 1},
      {"no time step", tensorOf({}, {1, 1, 2, 0}), tensorOf({}, {1, 1, 10, 0}), 2, 1},
      {"parameters not 3 bins - 1", tensorOf({0, 0}, {1, 1, 2, 1}), tensorOf(std::vector<double>(8, 0), {1, 1, 8, 1}), 2,
       1},
      {"rank 3", tensorOf({0, 0}, {1, 2, 1}), tensorOf(std::vector<double>(10, 0), {1, 10, 1}), 2, 1},
      {"dimension 1 not 1", tensorOf({0, 0}, {1, 2, 1, 1}), tensorOf(std::vector<double>(10, 0), {1, 2, 5, 1}), 2, 1},
      {"batches differ", tensorOf({0, 0}, {1, 1, 2, 1}), tensorOf(std::vector<double>(20, 0), {2, 1, 10, 1}), 2, 1},
      {"no bin", tensorOf({0}, {1, 1, 1, 1}), tensorOf({0}, {1, 1, 1, 1}), 0, 1},
      {"filter channels 0", tensorOf({0}, {1, 1, 1, 1}), tensorOf(std::vector<double>(5, 0), {1, 1, 5, 1}), 2, 0},
  };
  for (const Case& c : cases) {
    LogCapture log;
    // Starts at OK, the opposite of the tests above, so the refusal has to be written by the
    // layer.
    StatusCode status = StatusCode::OK;
    const Tensor result = splineOp(c.bins, 1.0, c.filterChannels).runCPU({c.x, c.params}, status);
    EXPECT_EQ(status, StatusCode::Model_PredictError) << c.what;
    EXPECT_FALSE(result.defined()) << c.what;
    // Only the common prefix is checked, so the reason that follows it can be reworded without
    // touching this test.
    EXPECT_TRUE(log.contains("Layer L of type MeloTTSPiecewiseRationalQuadraticTransform: ")) << c.what;
  }
}

}  // namespace
}  // namespace ketrovan
