// The rational-quadratic spline transform of a text-to-speech model's flow
// layer: every value inside [-tail_bound, tail_bound] goes through a monotonic
// piecewise rational-quadratic spline in the inverse direction, its bins,
// heights and knot derivatives taken per value from the second input; values
// outside pass unchanged.
#include <cmath>
#include <string>

#include "tavrel/free_functions.h"
#include "tavrel/functional.h"
#include "tavrel/indexing.h"
#include "vyruntime/base/log.h"
#include "vyruntime/op_desc/host_kernels.h"
#include "vyruntime/op_desc/op_desc.h"

namespace ketrovan {

using tavrel::DType;
using tavrel::Tensor;
using tavrel::indexing::TensorIndex;
namespace F = tavrel::nn::functional;

namespace {

constexpr float kMinimum = 0.001f;  // bin width, bin height and derivative
constexpr double kBinMargin = 1e-6;

// Normalised bin sizes as knots from low to high (one 0 in front of the
// running sum, both ends exact), and the bin sizes between them.
std::pair<Tensor, Tensor> knots(const Tensor& unnormalised, float bins, float minimum, float low, float high) {
  const Tensor sizes = F::softmax(unnormalised, -1) * static_cast<double>(1.0f - bins * minimum) +
                       static_cast<double>(minimum);
  Tensor cumulative = tavrel::constant_pad_nd(sizes.cumsum(-1), {1, 0}, 0.0) * static_cast<double>(high - low) +
                      static_cast<double>(low);
  cumulative.select(-1, 0).fill_(low);
  cumulative.select(-1, cumulative.size(-1) - 1).fill_(high);
  const int64_t last = cumulative.size(-1);
  const Tensor widths = cumulative.slice(1, 1, last) - cumulative.slice(1, 0, last - 1);
  return {cumulative, widths};
}

}  // namespace

Tensor OpDesc::findBinIndices(Tensor knots, const Tensor& values, double eps) {
  knots = knots.clone();
  Tensor top = knots.select(-1, knots.size(-1) - 1);
  top.copy_(top + eps);
  return (values.unsqueeze(-1) >= knots).sum(-1) - 1;
}

Tensor OpDesc::rationalQuadraticSpline(const Tensor& values, const Tensor& widths, const Tensor& heights,
                                       const Tensor& derivatives, float left, float right, float bottom, float top,
                                       float minBinWidth, float minBinHeight, float minDerivative) {
  const auto bins = static_cast<float>(widths.size(-1));
  if (bins * minBinWidth > 1.0f || bins * minBinHeight > 1.0f) {
    VY_LOG_WARN("Minimal bin size too large for the number of bins");
  }
  const auto [cw, w] = knots(widths, bins, minBinWidth, left, right);
  const Tensor dk = F::softplus(derivatives) + static_cast<double>(minDerivative);
  const auto [ch, h] = knots(heights, bins, minBinHeight, bottom, top);

  // The inverse direction searches the height knots. From a bound of 32 up
  // float32 cannot hold the margin over the top knot, so a value at the top
  // would be counted past the last bin: it belongs to the last bin.
  const Tensor k = findBinIndices(ch, values, kBinMargin)
                       .clamp(0.0, static_cast<double>(bins) - 1.0)
                       .to(DType::kI64)
                       .unsqueeze(-1);
  const auto at = [](const Tensor& t, const Tensor& index) { return t.gather(-1, index).squeeze(-1); };
  const Tensor cwK = at(cw, k);
  const Tensor wK = at(w, k);
  const Tensor chK = at(ch, k);
  const Tensor hK = at(h, k);
  const Tensor deltaK = at(h / w, k);
  const Tensor dK = at(dk, k);
  const Tensor dK1 = at(dk, k + 1);

  const Tensor shift = values - chK;
  const Tensor s = dK + dK1 - deltaK * 2.0;
  const Tensor a = shift * s + hK * (deltaK - dK);
  const Tensor b = hK * dK - shift * s;
  const Tensor c = -(deltaK * shift);
  const Tensor disc = b * b - a * c * 4.0;
  const Tensor root = c * 2.0 / (-b - disc.sqrt());
  return root * wK + cwK;
}

Tensor OpDesc::rationalQuadraticSplineWithTails(const Tensor& x, const Tensor& widths, const Tensor& heights,
                                                const Tensor& derivatives, float tailBound, float minBinWidth,
                                                float minBinHeight, float minDerivative) {
  const Tensor inside = (x >= static_cast<double>(-tailBound)).logical_and(x <= static_cast<double>(tailBound));
  const Tensor outside = inside.logical_not();
  Tensor out = tavrel::zeros(x.mShape, x.dtype());

  // Boundary derivatives that the softplus and the minimum turn into 1, so
  // the spline meets the identity tails with slope 1.
  Tensor d = tavrel::constant_pad_nd(derivatives, {1, 1}, 0.0);
  const float boundary = std::log(std::exp(1.0f - minDerivative) - 1.0f);
  d.select(-1, 0).fill_(boundary);
  d.select(-1, d.size(-1) - 1).fill_(boundary);

  out.index_put_({outside}, x.index({outside}));
  const Tensor xi = x.index({inside});
  if (xi.numel() == 0) return out;
  const Tensor yi = rationalQuadraticSpline(xi, widths.index({inside}), heights.index({inside}), d.index({inside}),
                                            -tailBound, tailBound, -tailBound, tailBound, minBinWidth,
                                            minBinHeight, minDerivative);
  // A step the tensor library refused leaves no values to put back. Parameters
  // of a wider type widen the spline's values: the result keeps x's type, and
  // putting values of another type back would be refused.
  if (!yi.defined() || yi.numel() != xi.numel()) return Tensor();
  out.index_put_({inside}, yi.dtype() == out.dtype() ? yi : yi.to(out.dtype()));
  return out;
}

StatusCode OpDesc::piecewiseRationalQuadraticTransform(const Tensors& inputs, Tensor& result) const {
  const Tensor& x = inputs[0];
  const Tensor& params = inputs[1];
  const bool ranks = x.dim() == 4 && params.dim() == 4 && x.size(1) == 1 && params.size(1) == 1 &&
                     params.size(0) == x.size(0) && params.size(3) == x.size(3);
  const int64_t batches = ranks ? x.size(0) : 0;
  const int64_t channels = ranks ? x.size(2) : 0;
  const int64_t steps = ranks ? x.size(3) : 0;
  const int64_t bins = num_bins;
  const int64_t count = 3 * bins - 1;
  // A view's extents may multiply past int64, which no parameter count matches.
  int64_t values = 0;
  int64_t parameters = 0;
  const bool counted = !__builtin_mul_overflow(batches, channels, &values) &&
                       !__builtin_mul_overflow(values, steps, &values) &&
                       !__builtin_mul_overflow(count, channels, &parameters);
  if (!ranks || !counted || values == 0 || bins < 1 || params.size(2) != parameters) {
    return hostkernels::refuse(
        *this, "values " + hostkernels::shapeText(x.mShape) + " and parameters " +
                   hostkernels::shapeText(params.mShape) + " do not match [B, 1, M, T] and [B, 1, " +
                   std::to_string(count) + " M, T] for " + std::to_string(num_bins) + " bins and no value is empty");
  }
  if (filter_channels < 1) {
    return hostkernels::refuse(*this, "filter_channels " + std::to_string(filter_channels) + " is not positive");
  }
  const Tensor x3 = x.squeeze(1).permute({0, 2, 1});
  const Tensor p4 = params.squeeze(1).permute({0, 2, 1}).reshape({batches, steps, count, channels}).permute({0, 1, 3, 2});
  const auto scale = static_cast<double>(std::sqrt(static_cast<float>(filter_channels)));
  const Tensor widths = p4.slice(3, 0, bins) / scale;
  const Tensor heights = p4.slice(3, bins, 2 * bins) / scale;
  const Tensor derivatives = p4.slice(3, 2 * bins, count);
  const Tensor y = rationalQuadraticSplineWithTails(x3, widths, heights, derivatives, tail_bound, kMinimum,
                                                    kMinimum, kMinimum);
  if (!y.defined()) return hostkernels::refuse(*this, "a step of the spline was refused");
  result = y.unsqueeze(1).permute({0, 1, 3, 2});
  return StatusCode::OK;
}

}  // namespace ketrovan
