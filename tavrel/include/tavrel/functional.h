// Neural-network functions of the tensor library (namespace nn::functional):
// resizing, the layer, group and instance normalisations, average pooling,
// softmax, softplus and constant padding, with the option records the host-run
// layers fill from their attributes. Most are compositions of the library's
// own operations; the resize kernels and the float32 group normalisation walk
// dense memory directly. Refusals are logged and give the undefined tensor.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tavrel/array_view.h"
#include "tavrel/expanding_array.h"
#include "tavrel/tensor.h"

namespace ketrovan::tavrel {

// One-byte mode codes of padding and resizing.
namespace enumtype {
inline constexpr uint8_t kConstant = 16;
inline constexpr uint8_t kNearest = 20;
inline constexpr uint8_t kBilinear = 21;
}  // namespace enumtype

struct InterpolateOptions {
  std::vector<int64_t> size;  // output height, then width
  uint8_t mode = enumtype::kNearest;
};

struct LayerNormOptions {
  explicit LayerNormOptions(std::vector<int64_t> normalizedShape)
      : normalized_shape(std::move(normalizedShape)) {}

  std::vector<int64_t> normalized_shape;  // the trailing sizes normalised over
  double eps = 1e-5;
  Tensor weight;  // each applied only when defined
  Tensor bias;
};

struct GroupNormOptions {
  int64_t num_groups = 1;
  double eps = 1e-5;
  Tensor weight;  // one value per channel; each applied only when defined
  Tensor bias;
};

struct InstanceNormOptions {
  double eps = 1e-5;
  Tensor weight;  // one value per channel; each applied only when defined
  Tensor bias;
};

struct AvgPool2dOptions {
  AvgPool2dOptions(const std::vector<int64_t>& kernelSize, const std::vector<int64_t>& strides)
      : kernel_size(kernelSize), stride(strides) {}

  ExpandingArray<2, int64_t> kernel_size;  // height, width
  ExpandingArray<2, int64_t> stride;
};

// Constant padding of the two trailing dimensions: pad holds (last dimension
// before, after, the one before it before, after).
struct ConstantPadding {
  ConstantPadding(const std::vector<int64_t>& amounts, double fill) : pad(amounts), value(fill) {}
  ConstantPadding(const ConstantPadding& other) = default;

  Tensor apply(const Tensor& input) const;

  ExpandingArray<4, int64_t> pad;
  double value;
};

namespace nn::functional {

// Resizes the two trailing dimensions of a 4-D float32 or float64 tensor
// (half-pixel source coordinates; options.mode kNearest or kBilinear).
Tensor interpolate(const Tensor& input, const InterpolateOptions& options);
Tensor nearest(const Tensor& input, const InterpolateOptions& options);
Tensor bilinear(const Tensor& input, const InterpolateOptions& options);

Tensor layer_norm(const Tensor& input, const LayerNormOptions& options);
Tensor group_norm(const Tensor& input, const GroupNormOptions& options);
// The float32 group normalisation of N items of C channels of HW elements
// each; gamma and beta may be null (scale 1, shift 0).
void groupNormKernel(float* out, const float* in, int64_t N, int64_t C, int64_t HW, int64_t G,
                     const float* gamma, const float* beta, double eps);
Tensor instance_norm(const Tensor& input, const InstanceNormOptions& options);
// Means of kernel windows over the two trailing dimensions; windows that do
// not fit are dropped.
Tensor avg_pool2d(const Tensor& input, const AvgPool2dOptions& options);
Tensor softmax(const Tensor& input, int64_t dim);
// log(e^x + 1) element-wise, as float32 (float64 for float64 input), in a
// form that neither overflows for large x nor drops e^x for very negative x.
Tensor softplus(const Tensor& input);

namespace detail {
// Constant padding (mode enumtype::kConstant only).
Tensor pad(const Tensor& input, ArrayView<int64_t> pad, uint8_t mode, double value);
}  // namespace detail

}  // namespace nn::functional
}  // namespace ketrovan::tavrel
