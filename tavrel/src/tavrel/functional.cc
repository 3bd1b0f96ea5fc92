// nn::functional: the resize kernels and the float32 group normalisation walk
// dense memory; softplus is an element-wise record of its own; the other
// normalisations, pooling, softmax and padding compose the library's own
// operations (reductions, views and the element-wise operators).
//
// The resize kernels work out each output row's and column's source indices
// and weights once, in tables, and then fill one channel plane after another
// in memory order; every output element is computed with the same single-
// precision operations, in the same order, as a walk that recomputed the
// coordinates at each element.
#include "tavrel/functional.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavrel/counts.h"
#include "tavrel/failure.h"
#include "tavrel/free_functions.h"
#include "tavrel/kernels.h"
#include "tavrel/loop.h"
#include "tavrel/operator_table.h"
#include "tavrel/reduce_ops.h"
#include "tavrel/vector_math_kernels.h"

namespace ketrovan::tavrel {
namespace nn::functional {
namespace {

// Source coordinate of output index i: (i + 0.5) * scale - 0.5, in float.
float sourceCoordinate(int64_t i, float scale) {
  return (static_cast<float>(i) + 0.5f) * scale - 0.5f;
}

int64_t clampIndex(int64_t v, int64_t size) { return std::clamp<int64_t>(v, 0, size - 1); }

// Nearest source index per output index: the coordinate truncated toward zero.
std::vector<int64_t> nearestTable(int64_t in, int64_t out) {
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  std::vector<int64_t> table(static_cast<std::size_t>(out));
  for (int64_t i = 0; i < out; ++i) {
    table[i] = clampIndex(static_cast<int64_t>(sourceCoordinate(i, scale)), in);
  }
  return table;
}

// Lower and upper neighbour and the weight of the upper one, taken against
// the clamped lower neighbour.
struct LinearTable {
  std::vector<int64_t> lo;
  std::vector<int64_t> hi;
  std::vector<float> weight;
};

LinearTable linearTable(int64_t in, int64_t out) {
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  LinearTable t;
  t.lo.resize(static_cast<std::size_t>(out));
  t.hi.resize(static_cast<std::size_t>(out));
  t.weight.resize(static_cast<std::size_t>(out));
  for (int64_t i = 0; i < out; ++i) {
    const float c = sourceCoordinate(i, scale);
    const auto low = static_cast<int64_t>(std::floor(c));
    t.lo[i] = clampIndex(low, in);
    t.hi[i] = clampIndex(low + 1, in);
    t.weight[i] = c - static_cast<float>(t.lo[i]);
  }
  return t;
}

template <typename T>
void nearestPlanes(const T* in, T* out, int64_t planes, int64_t inH, int64_t inW, int64_t outH,
                   int64_t outW) {
  const std::vector<int64_t> ys = nearestTable(inH, outH);
  const std::vector<int64_t> xs = nearestTable(inW, outW);
  for (int64_t p = 0; p < planes; ++p) {
    const T* plane = in + p * inH * inW;
    for (int64_t i = 0; i < outH; ++i) {
      const T* row = plane + ys[i] * inW;
      T* o = out + (p * outH + i) * outW;
      for (int64_t j = 0; j < outW; ++j) o[j] = row[xs[j]];
    }
  }
}

// top = (p01 - p00) wx + p00; bottom likewise; out = (bottom - top) wy + top,
// in T with the float weights (float64 blends in double).
template <typename T>
void bilinearPlanes(const T* in, T* out, int64_t planes, int64_t inH, int64_t inW, int64_t outH,
                    int64_t outW) {
  const LinearTable ty = linearTable(inH, outH);
  const LinearTable tx = linearTable(inW, outW);
  std::vector<T> wx(tx.weight.begin(), tx.weight.end());
  for (int64_t p = 0; p < planes; ++p) {
    const T* plane = in + p * inH * inW;
    for (int64_t i = 0; i < outH; ++i) {
      const T* r0 = plane + ty.lo[i] * inW;
      const T* r1 = plane + ty.hi[i] * inW;
      const T wy = static_cast<T>(ty.weight[i]);
      T* o = out + (p * outH + i) * outW;
      for (int64_t j = 0; j < outW; ++j) {
        const int64_t x0 = tx.lo[j];
        const int64_t x1 = tx.hi[j];
        const T top = (r0[x1] - r0[x0]) * wx[j] + r0[x0];
        const T bottom = (r1[x1] - r1[x0]) * wx[j] + r1[x0];
        o[j] = (bottom - top) * wy + top;
      }
    }
  }
}

template <template <typename> class Planes>
Tensor resize(const Tensor& input, const InterpolateOptions& options) {
  const Tensor x = input.contiguous();
  if (options.size.size() != 2 || x.dim() != 4) {
    VY_TAVREL_FAIL("`interpolate` expects 4D input only.");
    return Tensor();
  }
  const int64_t outH = options.size[0];
  const int64_t outW = options.size[1];
  const int64_t inH = x.mShape[2];
  const int64_t inW = x.mShape[3];
  if (outH < 0 || outW < 0) {
    VY_TAVREL_FAIL("interpolate: output size [{}, {}] must not be negative.", outH, outW);
    return Tensor();
  }
  int64_t planes = 0;
  if (__builtin_mul_overflow(x.mShape[0], x.mShape[1], &planes)) {
    VY_TAVREL_FAIL("interpolate: an input of shape {} holds too many planes.", ArrayView<int64_t>(x.mShape).toString());
    return Tensor();
  }
  if (planes > 0 && outH > 0 && outW > 0 && (inH == 0 || inW == 0)) {
    VY_TAVREL_FAIL("interpolate: cannot resize planes of size [{}, {}] to [{}, {}].", inH, inW,
                   outH, outW);
    return Tensor();
  }
  Tensor result(std::vector<int64_t>{x.mShape[0], x.mShape[1], outH, outW}, x.mDType);
  if (internal::lacksMemory(result) || internal::lacksMemory(x)) return Tensor();
  if (result.numel() == 0) return result;
  if (x.dtype() == DType::kF32) {
    Planes<float>::run(static_cast<const float*>(x.data()), static_cast<float*>(result.data()),
                       planes, inH, inW, outH, outW);
  } else {
    Planes<double>::run(static_cast<const double*>(x.data()), static_cast<double*>(result.data()),
                        planes, inH, inW, outH, outW);
  }
  return result;
}

template <typename T>
struct NearestPlanes {
  static constexpr auto run = &nearestPlanes<T>;
};
template <typename T>
struct BilinearPlanes {
  static constexpr auto run = &bilinearPlanes<T>;
};

}  // namespace

Tensor nearest(const Tensor& input, const InterpolateOptions& options) {
  return resize<NearestPlanes>(input, options);
}

Tensor bilinear(const Tensor& input, const InterpolateOptions& options) {
  return resize<BilinearPlanes>(input, options);
}

Tensor interpolate(const Tensor& input, const InterpolateOptions& options) {
  if (input.dtype() != DType::kF32 && input.dtype() != DType::kF64) {
    VY_TAVREL_FAIL("`interpolate` is implemented for floating type only.");
    return Tensor();
  }
  if (static_cast<int64_t>(options.size.size()) + 2 != input.dim()) {
    VY_TAVREL_FAIL(
        "Input and output must have the same number of spatial dimensions: option size: {}, "
        "tensor shape size: {}",
        options.size.size(), input.dim());
    return Tensor();
  }
  if (input.dim() != 4) {
    VY_TAVREL_FAIL("`interpolate` expects 4D input only.");
    return Tensor();
  }
  switch (options.mode) {
    case enumtype::kNearest:
      return nearest(input, options);
    case enumtype::kBilinear:
      return bilinear(input, options);
    default:
      VY_TAVREL_FAIL("Interpolation mode, {}, is not implemented yet.",
                     static_cast<int>(options.mode));
      return Tensor();
  }
}

void groupNormKernel(float* out, const float* in, int64_t N, int64_t C, int64_t HW, int64_t G,
                     const float* gamma, const float* beta, double eps) {
  const int64_t cpg = C / G;
  const int64_t n = cpg * HW;
  const auto f = static_cast<float>(n);
  for (int64_t b = 0; b < N * G; ++b) {
    const float* block = in + b * n;
    float* dst = out + b * n;
    float mean = 0;
    float var = 0;
    if (n > 0) {
      const float s = block[0];
      float sum = 0;
      float sumsq = 0;
      for (int64_t e = 0; e < n; ++e) {
        const float d = block[e] - s;
        sum += d;
        sumsq += d * d;
      }
      mean = sum / f + s;
      var = (sumsq - sum * sum / f) / f;
      if (var < 0) var = 0;
    }
    const auto inv = static_cast<float>(1.0 / std::sqrt(static_cast<double>(var) + eps));
    const int64_t c0 = (b % G) * cpg;
    for (int64_t c = 0; c < cpg; ++c) {
      const float scale = inv * (gamma != nullptr ? gamma[c0 + c] : 1.0f);
      const float shift = (beta != nullptr ? beta[c0 + c] : 0.0f) - scale * mean;
      const float* src = block + c * HW;
      float* o = dst + c * HW;
      for (int64_t e = 0; e < HW; ++e) {
        const float scaled = src[e] * scale;
        o[e] = scaled + shift;
      }
    }
  }
}

namespace {

// Per-channel weight and bias (index 1 of input) must hold one value per
// channel when they are present; false after logging.
bool channelParamsFit(const char* op, const Tensor& input, const Tensor& weight,
                      const Tensor& bias) {
  if (input.dim() < 2) {
    VY_TAVREL_FAIL("{}: expected an input of at least 2 dimensions, but got {}.", op, input.dim());
    return false;
  }
  const int64_t C = input.mShape[1];
  for (const auto& [name, t] :
       {std::pair<const char*, const Tensor*>{"weight", &weight}, {"bias", &bias}}) {
    if (t->defined() && t->numel() != C) {
      VY_TAVREL_FAIL("{}: {} must hold one value per channel ({}), but holds {}.", op, name, C,
                     t->numel());
      return false;
    }
  }
  return true;
}

bool floatOrAbsent(const Tensor& t) { return !t.defined() || t.dtype() == DType::kF32; }

// Dense float32 data of an optional per-channel tensor, or null when absent.
const float* channelValues(const Tensor& dense) {
  return dense.defined() ? static_cast<const float*>(dense.data()) : nullptr;
}

// A float32 normalisation on dense memory: kernel(out, in, numel, gamma,
// beta) fills a fresh result from the dense input and the dense optional
// weight and bias (null when absent).
template <typename Kernel>
Tensor denseNorm(const Tensor& input, const Tensor& weight, const Tensor& bias, Kernel kernel) {
  const Tensor x = input.contiguous();
  const Tensor gamma = weight.contiguous();
  const Tensor beta = bias.contiguous();
  Tensor result(x.mShape, x.mDType);
  if (internal::lacksMemory(result) || internal::lacksMemory(x) || internal::lacksMemory(gamma) ||
      internal::lacksMemory(beta)) {
    return Tensor();
  }
  if (result.numel() == 0) return result;
  kernel(static_cast<float*>(result.data()), static_cast<const float*>(x.data()), result.numel(),
         channelValues(gamma), channelValues(beta));
  return result;
}

// The refusal of a view whose rows multiply past int64.
Tensor tooManyRows(const char* op, const Tensor& input) {
  VY_TAVREL_FAIL("{}: an input of shape {} holds too many rows.", op, ArrayView<int64_t>(input.mShape).toString());
  return Tensor();
}

// input seen as [rows, -1], each row standardised by its own mean and biased
// variance, (x - mean) / sqrt(var + eps), and given input's shape back.
Tensor standardizeRows(const Tensor& input, int64_t rows, double eps) {
  const Tensor x = input.reshape(std::vector<int64_t>{rows, -1});
  if (!x.defined()) return Tensor();
  const Tensor diff = x - x.mean(1, true);
  const Tensor var = diff.square().sum(1, true) / static_cast<double>(x.mShape[1]);
  return (diff / (var + eps).sqrt()).reshape(input.mShape);
}

// y * weight + bias with each factor applied only when present; per-channel
// factors are shaped [1, C, 1, ...] to broadcast over dimension 1.
Tensor affine(Tensor y, const Tensor& weight, const Tensor& bias, int64_t perChannelRank) {
  const auto shaped = [&](const Tensor& t) {
    if (perChannelRank == 0) return t;
    std::vector<int64_t> shape(static_cast<std::size_t>(perChannelRank), 1);
    shape[1] = -1;
    return t.reshape(shape);
  };
  if (weight.defined()) y = y * shaped(weight);
  if (bias.defined()) y = y + shaped(bias);
  return y;
}

// Sum of n values in eight interleaved partial sums (the compiler keeps them
// in one vector), added pairwise at the end.
template <typename T>
T rowSum(const T* v, int64_t n) {
  T part[8] = {};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (int k = 0; k < 8; ++k) part[k] += v[i + k];
  }
  for (; i < n; ++i) part[i % 8] += v[i];
  return ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
}

// Each row of n values standardised by its mean and biased variance, both
// taken in two passes while the row is in cache, then (x - mean) / sqrt(var +
// eps), times gamma[i] and plus beta[i] when present: the operations of the
// composed form, in one walk over memory.
void layerNormRows(float* out, const float* in, int64_t rows, int64_t n, const float* gamma,
                   const float* beta, double eps) {
  const auto f = static_cast<float>(n);
  const auto e = static_cast<float>(eps);
  for (int64_t r = 0; r < rows; ++r) {
    const float* x = in + r * n;
    float* y = out + r * n;
    const float mean = rowSum(x, n) / f;
    float part[8] = {};
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      for (int k = 0; k < 8; ++k) {
        const float d = x[i + k] - mean;
        part[k] += d * d;
      }
    }
    for (; i < n; ++i) {
      const float d = x[i] - mean;
      part[i % 8] += d * d;
    }
    const float sumsq =
        ((part[0] + part[1]) + (part[2] + part[3])) + ((part[4] + part[5]) + (part[6] + part[7]));
    const float deviation = std::sqrt(sumsq / f + e);
    for (int64_t j = 0; j < n; ++j) {
      float v = (x[j] - mean) / deviation;
      if (gamma != nullptr) v = v * gamma[j];
      if (beta != nullptr) v = v + beta[j];
      y[j] = v;
    }
  }
}

}  // namespace

Tensor group_norm(const Tensor& input, const GroupNormOptions& options) {
  if (!channelParamsFit("group_norm", input, options.weight, options.bias)) return Tensor();
  const int64_t N = input.mShape[0];
  const int64_t C = input.mShape[1];
  const int64_t G = options.num_groups;
  if (G <= 0 || C % G != 0) {
    VY_TAVREL_FAIL("group_norm: number of channels ({}) must be divisible by num_groups ({}).", C, G);
    return Tensor();
  }
  // The float32 kernel takes any number of rows; the composed form counts them.
  const bool dense = input.dtype() == DType::kF32 && floatOrAbsent(options.weight) &&
                     floatOrAbsent(options.bias);
  int64_t rows = 0;
  if (!dense && __builtin_mul_overflow(N, G, &rows)) return tooManyRows("group_norm", input);
  if (!internal::walkable("group_norm", input)) return Tensor();
  if (dense) {
    return denseNorm(input, options.weight, options.bias,
                     [&](float* out, const float* in, int64_t numel, const float* gamma,
                         const float* beta) {
                       // All sizes after the channel one form the plane (3-D inputs have no W).
                       groupNormKernel(out, in, N, C, numel / (N * C), G, gamma, beta, options.eps);
                     });
  }
  return affine(standardizeRows(input, rows, options.eps), options.weight, options.bias, input.dim());
}

Tensor instance_norm(const Tensor& input, const InstanceNormOptions& options) {
  if (!channelParamsFit("instance_norm", input, options.weight, options.bias)) return Tensor();
  int64_t rows = 0;
  if (__builtin_mul_overflow(input.mShape[0], input.mShape[1], &rows)) return tooManyRows("instance_norm", input);
  if (!internal::walkable("instance_norm", input)) return Tensor();
  return affine(standardizeRows(input, rows, options.eps), options.weight, options.bias, input.dim());
}

Tensor layer_norm(const Tensor& input, const LayerNormOptions& options) {
  const auto k = static_cast<int64_t>(options.normalized_shape.size());
  const int64_t n = input.dim();
  if (k > n || !std::equal(options.normalized_shape.begin(), options.normalized_shape.end(),
                           input.mShape.end() - k)) {
    VY_TAVREL_FAIL("Input tensor shape doesn't match normalized shape option.");
    return Tensor();
  }
  int64_t rows = 1;
  for (int64_t d = 0; d < n - k; ++d) {
    if (__builtin_mul_overflow(rows, input.mShape[d], &rows)) return tooManyRows("layer_norm", input);
  }
  if (!internal::walkable("layer_norm", input)) return Tensor();
  const auto fitsRow = [&](const Tensor& t) {
    return !t.defined() || (t.dtype() == DType::kF32 && t.mShape == options.normalized_shape);
  };
  if (input.dtype() == DType::kF32 && fitsRow(options.weight) && fitsRow(options.bias)) {
    return denseNorm(input, options.weight, options.bias,
                     [&](float* out, const float* in, int64_t numel, const float* gamma,
                         const float* beta) {
                       layerNormRows(out, in, rows, numel / rows, gamma, beta, options.eps);
                     });
  }
  return affine(standardizeRows(input, rows, options.eps), options.weight, options.bias, 0);
}

Tensor avg_pool2d(const Tensor& input, const AvgPool2dOptions& options) {
  const int64_t n = input.dim();
  const int64_t kH = options.kernel_size[0];
  const int64_t kW = options.kernel_size[1];
  const int64_t sH = options.stride[0];
  const int64_t sW = options.stride[1];
  if (n < 2 || input.mStrides.size() != input.mShape.size()) {
    VY_TAVREL_FAIL("avg_pool2d: expected an input of at least 2 dimensions, but got {}.", n);
    return Tensor();
  }
  const int64_t H = input.mShape[n - 2];
  const int64_t W = input.mShape[n - 1];
  if (kH <= 0 || kW <= 0 || sH <= 0 || sW <= 0 || kH > H || kW > W) {
    VY_TAVREL_FAIL(
        "avg_pool2d: kernel [{}, {}] and stride [{}, {}] do not fit an input of size [{}, {}].", kH,
        kW, sH, sW, H, W);
    return Tensor();
  }
  const int64_t stH = input.mStrides[n - 2];
  const int64_t stW = input.mStrides[n - 1];
  std::vector<int64_t> shape(input.mShape.begin(), input.mShape.end() - 2);
  std::vector<int64_t> strides(input.mStrides.begin(), input.mStrides.end() - 2);
  const int64_t outH = (H - kH) / sH + 1;
  const int64_t outW = (W - kW) / sW + 1;
  // A stride taken more than once is at most the input's size, so its byte
  // step stays within the input's span, when that fits; a single window needs
  // no step at all.
  int64_t stepH = 0;
  int64_t stepW = 0;
  if ((outH > 1 && __builtin_mul_overflow(sH, stH, &stepH)) ||
      (outW > 1 && __builtin_mul_overflow(sW, stW, &stepW))) {
    VY_TAVREL_FAIL("avg_pool2d: a window step of [{}, {}] over byte strides [{}, {}] passes a 64-bit offset.",
                   sH, sW, stH, stW);
    return Tensor();
  }
  shape.insert(shape.end(), {outH, outW, kH, kW});
  strides.insert(strides.end(), {stepH, stepW, stH, stW});
  // Every window is the last two dimensions of a view that copies nothing.
  const std::vector<int64_t> windowDims{-2, -1};
  return meanOver(as_strided(input, shape, strides), windowDims, false, "avg_pool2d");
}

namespace {

// exp(a - b) in one pass: the same float operations as the subtraction and
// the exp of the floating types, without the difference as a temporary.
struct ExpOfDifference {
  template <typename T>
  T operator()(T a, T b) const {
    const T difference = a - b;
    return internal::expOf(difference);
  }
};

template <typename T>
void expArray(const T* in, T* out, int64_t n) {
  if constexpr (std::is_same_v<T, float>) {
    internal::vectorMath().expF32(in, out, n);
  } else {
    internal::vectorMath().expF64(in, out, n);
  }
}

// Softmax of dense rows along the last dimension, one row at a time while it
// is in cache: exp(x - max) with the array exponential, its sum, the quotient.
template <typename T>
void softmaxRows(const T* in, const T* rowMax, T* out, int64_t rows, int64_t n) {
  for (int64_t r = 0; r < rows; ++r) {
    const T* x = in + r * n;
    T* e = out + r * n;
    const T m = rowMax[r];
    for (int64_t i = 0; i < n; ++i) e[i] = x[i] - m;
    expArray(e, e, n);
    const T sum = rowSum(e, n);
    for (int64_t i = 0; i < n; ++i) e[i] = e[i] / sum;
  }
}

}  // namespace

Tensor softmax(const Tensor& input, int64_t dim) {
  const Tensor m = argReduce(input, internal::kArgmax, dim, true, "softmax").second;
  if (!m.defined()) return Tensor();
  const bool floating = input.dtype() == DType::kF32 || input.dtype() == DType::kF64;
  if (floating && input.dim() > 0 && (dim == -1 || dim == input.dim() - 1)) {
    const Tensor x = input.contiguous();
    const Tensor mx = m.contiguous();
    Tensor result(x.mShape, x.mDType);
    if (internal::lacksMemory(result) || internal::lacksMemory(x) || internal::lacksMemory(mx)) {
      return Tensor();
    }
    if (result.numel() == 0) return result;
    const int64_t n = x.mShape.back();
    const int64_t rows = result.numel() / n;
    if (x.dtype() == DType::kF32) {
      softmaxRows(static_cast<const float*>(x.data()), static_cast<const float*>(mx.data()),
                  static_cast<float*>(result.data()), rows, n);
    } else {
      softmaxRows(static_cast<const double*>(x.data()), static_cast<const double*>(mx.data()),
                  static_cast<double*>(result.data()), rows, n);
    }
    return result;
  }
  Tensor e;
  if (floating) {
    e = Tensor(input.mShape, input.mDType);
    if (internal::lacksMemory(e)) return Tensor();
    internal::runElementwise(e, {&input, &m},
                             input.dtype() == DType::kF32
                                 ? &internal::mapRun<ExpOfDifference, float, float, float>
                                 : &internal::mapRun<ExpOfDifference, double, double, double>,
                             nullptr);
  } else {
    e = (input - m).exp();
  }
  return e / e.sum(dim, true);
}

// log(e^x + 1) in a form that never overflows (vector_math.h).
Tensor softplus(const Tensor& input) { return input.unaryOp(internal::kSoftplus, DType::kF32, false); }

namespace detail {

Tensor pad(const Tensor& input, ArrayView<int64_t> pad, uint8_t mode, double value) {
  if (mode != enumtype::kConstant) {
    VY_TAVREL_FAIL("Currently, pad supports enumtype::kConstant only.");
    return Tensor();
  }
  return constant_pad_nd(input, pad, value);
}

}  // namespace detail

}  // namespace nn::functional

Tensor ConstantPadding::apply(const Tensor& input) const {
  return nn::functional::detail::pad(
      input, ArrayView<int64_t>(pad.values().data(), static_cast<int32_t>(pad.values().size())),
      enumtype::kConstant, value);
}

}  // namespace ketrovan::tavrel
