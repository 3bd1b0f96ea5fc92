// OpDesc::runCPU: runs one host layer by its entry, looked up from the layer
// type when the description was built. Small entries are written inline; the
// larger kernels live beside this file. A layer that fails is never reported
// as success: an entry that leaves no result while its inputs were given
// reports Model_PredictError naming the layer, and so does one during which
// the tensor library reported a failed operation (whose fallback result would
// otherwise pass for the layer's), or whose result has more dimensions than a
// tensor may have. Attributes that name axes are checked against the rank of
// their tensor before the tensor library sees them, and layers whose result
// rank comes from values or grows are refused before they build the result.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tavrel/failures.h"
#include "tavrel/free_functions.h"
#include "tavrel/functional.h"
#include "vyruntime/base/checked_cast.h"
#include "vyruntime/base/log.h"
#include "vyruntime/op_desc/host_kernels.h"
#include "vyruntime/op_desc/op_desc.h"
#include "vyruntime/op_desc/shape_rank.h"

namespace ketrovan {

using tavrel::DType;
using tavrel::Tensor;
namespace F = tavrel::nn::functional;
using hostkernels::axisFits;
using hostkernels::refuse;
using hostkernels::refuseAxis;
using hostkernels::refuseRank;

namespace {

std::vector<int64_t> widened(const std::vector<int32_t>& values) { return {values.begin(), values.end()}; }

// A shape read from a tensor's elements, row-major; false with the reason
// when an element does not fit int64 or an extent is negative.
bool shapeFrom(const Tensor& tensor, std::vector<int64_t>& shape, std::string& reason) {
  if (!hostkernels::int64Values(tensor, shape, reason)) {
    reason = "the shape input: " + reason;
    return false;
  }
  if (std::any_of(shape.begin(), shape.end(), [](int64_t extent) { return extent < 0; })) {
    reason = "the shape input holds a negative extent";
    return false;
  }
  return true;
}

// The first element of an operand with elements, as a view of no dimension:
// nothing is copied, however large the operand.
Tensor firstElement(const Tensor& operand) {
  return operand.index(std::vector<tavrel::indexing::TensorIndex>(static_cast<size_t>(operand.dim()), int64_t{0}));
}

// The first element of an operand as one int64 value (floats truncated toward
// zero); false with the reason when there is none or it does not fit.
bool firstInt64(const Tensor& operand, int64_t& value, std::string& reason) {
  if (!operand.defined() || operand.numel() < 1) {
    reason = "holds no value";
    return false;
  }
  std::vector<int64_t> first;
  if (!hostkernels::int64Values(firstElement(operand), first, reason)) return false;
  value = first[0];
  return true;
}

// Refuses the first entry of a list attribute (named by its key) that names
// none of rank dimensions; OK when every entry does.
template <typename T>
StatusCode checkAxes(const OpDesc& op, const char* key, const std::vector<T>& axes, int64_t rank) {
  for (const T axis : axes) {
    if (!axisFits(axis, rank)) return refuseAxis(op, key, axis, rank);
  }
  return StatusCode::OK;
}

constexpr auto kMaxRank = static_cast<int64_t>(kMaxShapeRank);

}  // namespace

Tensor OpDesc::runCPU(const Tensors& inputs, StatusCode& status) const {
  Tensor result;
  status = StatusCode::OK;
  const uint64_t failuresBefore = tavrel::failureCount();
  if (hostEntry == HostEntry::None) {
    VY_LOG_ERROR("Predict Layer {} is not yet implemented for CPU offload.", layerType);
    status = StatusCode::NotImplemented;
    return result;
  }
  const auto needed = static_cast<size_t>(hostEntryInputs(hostEntry));
  if (inputs.size() < needed) {
    status = refuse(*this, "reads " + std::to_string(needed) + " inputs, but " + std::to_string(inputs.size()) +
                               " were given");
    return result;
  }
  const Tensor none;
  const Tensor& x = inputs.empty() ? none : inputs[0];  // entries reading input 0 have it

  switch (hostEntry) {
    case HostEntry::Input:
    case HostEntry::Output:
      result = x;
      break;
    case HostEntry::InputCopy:
      result = x.clone();
      break;
    case HostEntry::Relu:
      result = x.relu();
      break;
    case HostEntry::Erf:
      result = x.erf();
      break;
    case HostEntry::Sigmoid:
      result = x.sigmoid();
      break;
    case HostEntry::Tanh:
      result = x.tanh();
      break;
    case HostEntry::Softplus:
      result = F::softplus(x);
      break;
    case HostEntry::HardSwish:
      result = x.hardswish();
      break;
    case HostEntry::Reshape:
      status = predictReshape(inputs, result);
      break;
    case HostEntry::Expand: {
      const auto [data, target] = prepareInputs2(inputs);
      if (!target.defined()) break;
      if (target.numel() > kMaxRank) {
        status = refuseRank(*this, target.numel());
        break;
      }
      std::vector<int64_t> shape;
      std::string reason;
      if (!shapeFrom(target, shape, reason)) {
        status = refuse(*this, reason);
        break;
      }
      result = data.expand(shape);
      break;
    }
    case HostEntry::Transpose:
      if (!x.defined()) break;
      // A repeated axis would make the copy read past the tensor.
      if (!hostkernels::isPermutation(perm, x.dim())) {
        status = refuse(*this, "perm " + hostkernels::shapeText(perm) + " is not a permutation of " +
                                   std::to_string(x.dim()) + " axes");
        break;
      }
      result = x.permute(permView()).contiguous();
      break;
    case HostEntry::Split: {
      if (!axisFits(axis, x.dim())) {
        status = refuseAxis(*this, "axis", axis, x.dim());
        break;
      }
      if (split_index < 0 || static_cast<size_t>(split_index) >= split.size()) {
        status = refuse(*this, "split_index " + std::to_string(split_index) + " is outside the " +
                                   std::to_string(split.size()) + " pieces");
        break;
      }
      // The pieces cover the axis exactly; a sum past 64 bits covers nothing.
      if (std::any_of(split.begin(), split.end(), [](int64_t piece) { return piece < 0; })) {
        status = refuse(*this, "split " + hostkernels::shapeText(split) + " holds a negative size");
        break;
      }
      int64_t total = 0;
      bool sums = true;
      for (const int64_t piece : split) sums = sums && !__builtin_add_overflow(total, piece, &total);
      if (!sums || total != x.size(axis)) {
        status = refuse(*this, "split " + hostkernels::shapeText(split) + " does not add up to the size " +
                                   std::to_string(x.size(axis)) + " of axis " + std::to_string(axis));
        break;
      }
      const std::vector<Tensor> pieces = tavrel::split(x, splitView(), axis);
      if (static_cast<size_t>(split_index) < pieces.size()) result = pieces[static_cast<size_t>(split_index)];
      break;
    }
    case HostEntry::Pow:
      result = x.pow(pow);
      break;
    case HostEntry::Concatenate:
      for (const Tensor& input : inputs) {
        if (!axisFits(axis, input.dim())) {
          status = refuseAxis(*this, "axis", axis, input.dim());
          break;
        }
      }
      if (status == StatusCode::OK) result = tavrel::cat(inputs, axis);
      break;
    case HostEntry::AddingConstant:
      result = x + constant;
      break;
    case HostEntry::MultiplyConstant:
      result = x * constant;
      break;
    case HostEntry::DivConstant:
      result = is_const_first ? constant / x : x / constant;
      break;
    case HostEntry::SubConstant:
      result = is_const_first ? constant - x : x - constant;
      break;
    case HostEntry::InputConstant:
    case HostEntry::InputConstantLower:
      result = constant;
      break;
    case HostEntry::Gather:
    case HostEntry::GatherConstant: {
      Tensor data;
      Tensor indices;
      if (hostEntry == HostEntry::Gather) {
        std::tie(data, indices) = prepareInputs2(inputs);
      } else {
        data = is_const_first ? constant : x;
        indices = is_const_first ? x : constant;
      }
      if (!data.defined() || !indices.defined()) break;
      if (axis < 0 || axis >= data.dim()) {
        status = refuse(*this, "axis " + std::to_string(axis) + " is outside the data's " +
                                   std::to_string(data.dim()) + " dimensions");
        break;
      }
      // The constant gather's result has the indices' dimensions in place of the axis.
      if (hostEntry == HostEntry::GatherConstant && data.dim() - 1 + indices.dim() > kMaxRank) {
        status = refuseRank(*this, data.dim() - 1 + indices.dim());
        break;
      }
      // The gathers take a dimension of up to 32 bits.
      const std::optional<int32_t> fitted = checkedCast<int32_t>(data.size(axis));
      if (!fitted) {
        status = refuse(*this, "dimension " + std::to_string(axis) + " of size " + std::to_string(data.size(axis)) +
                                   " does not fit a 32-bit integer");
        break;
      }
      const int32_t size = *fitted;
      // Read once as int64 (floats truncated toward zero), checked, and these
      // values wrapped and used: no sum is held in the indices' own type.
      // Counted from the end once only: index_select would wrap a second time.
      std::vector<int64_t> given;
      std::string misfit;
      if (!hostkernels::int64Values(indices, given, misfit)) {
        status = refuse(*this, "indices: " + misfit);
        break;
      }
      if (!given.empty()) {
        const int64_t low = *std::min_element(given.begin(), given.end());
        const int64_t high = *std::max_element(given.begin(), given.end());
        if (low < -int64_t{size} || high >= size) {
          status = refuse(*this, "index " + std::to_string(low < -int64_t{size} ? low : high) + " is outside [" +
                                     std::to_string(-int64_t{size}) + ", " + std::to_string(size) + ")");
          break;
        }
      }
      const Tensor wrapped = wrapNegativeIndices(given, size);
      result = data.index_select(axis, wrapped);
      if (hostEntry == HostEntry::GatherConstant && result.defined()) {
        std::vector<int64_t> shape(data.mShape.begin(), data.mShape.begin() + axis);
        shape.insert(shape.end(), indices.mShape.begin(), indices.mShape.end());
        shape.insert(shape.end(), data.mShape.begin() + axis + 1, data.mShape.end());
        result = result.view(shape);
      }
      const auto rank = static_cast<size_t>(result.dim());
      if (!result.defined()) break;
      if (rank > srcShape.size()) {
        result = result.squeeze(axis);
      } else if (rank < srcShape.size() && rank == 2) {
        size_t at = 0;
        while (at < srcShape.size() && srcShape[at] != 1) ++at;
        if (at == srcShape.size()) {
          VY_LOG_ERROR("Unsupported Gather, Cannot find unsqueeze axis");
          status = StatusCode::Model_PredictError;
          result = result.unsqueeze(-1);
        } else {
          result = result.unsqueeze(static_cast<int64_t>(at));
        }
      }
      break;
    }
    case HostEntry::GemmConstant: {
      Tensor first = is_const_first ? constant.clone() : x;
      Tensor second = is_const_first ? x : constant.clone();
      if (transposeFirst) first = first.transpose(0, 1);
      if (transposeSecond) second = second.transpose(0, 1);
      result = first.matmul(second) * static_cast<double>(productScale) + constant2 * static_cast<double>(addendScale);
      break;
    }
    case HostEntry::GatherND: {
      const auto [data, indices] = prepareInputs2(inputs);
      status = predictGatherND(data, indices, batch_dims, result);
      break;
    }
    case HostEntry::GatherElements:
      if (!axisFits(axis, x.dim())) {
        status = refuseAxis(*this, "axis", axis, x.dim());
        break;
      }
      result = x.gather(axis, inputs[1].to(DType::kI64));
      break;
    case HostEntry::HeaderView: {
      if (srcShape.size() < 4) {
        status = refuse(*this, "srcShape has " + std::to_string(srcShape.size()) + " entries, not 4");
        break;
      }
      const std::vector<int64_t> shape = {srcShape[0], srcShape[2], srcShape[1], srcShape[3]};
      result = x.reshape(shape).permute({0, 2, 1, 3});
      if (!result.defined() && x.defined()) {
        status = refuse(*this, "srcShape " + hostkernels::shapeText({srcShape.begin(), srcShape.begin() + 4}) +
                                   " does not reshape the input " + hostkernels::shapeText(x.mShape));
      }
      break;
    }
    case HostEntry::Unsqueeze:
      // Every entry adds a dimension.
      if (x.dim() + static_cast<int64_t>(axes.size()) > kMaxRank) {
        status = refuseRank(*this, x.dim() + static_cast<int64_t>(axes.size()));
        break;
      }
      result = x;
      for (const int32_t a : axes) {
        // Counted in the tensor the new dimension is inserted into.
        if (!axisFits(a, result.dim() + 1)) {
          status = refuseAxis(*this, "axes", a, result.dim() + 1);
          break;
        }
        result = result.unsqueeze(a);
      }
      break;
    case HostEntry::Squeeze:
      // A dimension whose size is not 1 stays, as the tensor library leaves it.
      result = x;
      for (const int32_t a : axes) {
        if (!axisFits(a, result.dim())) {
          status = refuseAxis(*this, "axes", a, result.dim());
          break;
        }
        result = result.squeeze(a);
      }
      break;
    case HostEntry::Flip:
      status = checkAxes(*this, "axes", axes, x.dim());
      if (status == StatusCode::OK) result = x.flip(widened(axes));
      break;
    case HostEntry::Softmax:
    case HostEntry::ArgMax: {
      // A tensor without dimensions reduces as one of one dimension.
      const int64_t rank = std::max<int64_t>(x.dim(), 1);
      if (!axisFits(axis, rank)) {
        status = refuseAxis(*this, "axis", axis, rank);
      } else {
        result = hostEntry == HostEntry::Softmax ? F::softmax(x, axis) : x.argmax(axis, keepdims);
      }
      break;
    }
    case HostEntry::Flatten: {
      // Axis 0 reads no dimension; any other is the first dimension of the
      // second part, counted from either end.
      if (axis != 0 && !axisFits(axis, x.dim())) {
        status = refuseAxis(*this, "axis", axis, x.dim());
        break;
      }
      const int64_t first = axis < 0 ? axis + x.dim() : axis;
      result = first == 0 ? x.reshape({1, x.numel()}) : x.flatten(first).flatten(0, first - 1);
      break;
    }
    case HostEntry::Sqrt:
      result = x.sqrt();
      break;
    case HostEntry::Div:
      result = x / inputs[1];
      break;
    case HostEntry::Adding:
      result = x + inputs[1];
      break;
    case HostEntry::Sub:
      result = x - inputs[1];
      break;
    case HostEntry::Multiply:
      result = x * inputs[1];
      break;
    case HostEntry::Slice: {
      if (starts.size() < axes.size() || ends.size() < axes.size() ||
          (!steps.empty() && steps.size() < axes.size())) {
        status = refuse(*this, "starts, ends or steps are shorter than the " + std::to_string(axes.size()) + " axes");
        break;
      }
      result = x;
      for (size_t j = 0; j < axes.size() && result.defined(); ++j) {
        const int64_t rank = result.dim();
        const int64_t d = axes[j];
        const int32_t step = steps.empty() ? 1 : steps[j];
        if (d < -rank || d >= rank || step == 0) {
          status = refuse(*this, step == 0 ? "a step is 0"
                                           : "axis " + std::to_string(d) + " is outside " + std::to_string(rank) +
                                                 " dimensions");
          result = Tensor();
          break;
        }
        const hostkernels::SliceBounds bounds = hostkernels::sliceBounds(starts[j], ends[j], step, result.size(d));
        result = result.index_select(d, tavrel::arange(bounds.first, bounds.last, step));
      }
      break;
    }
    case HostEntry::Spline:
      status = piecewiseRationalQuadraticTransform(inputs, result);
      break;
    case HostEntry::ScatterND:
      status = updateScatterNDtensor(inputs, result);
      break;
    case HostEntry::GroupNormalization: {
      tavrel::GroupNormOptions options;
      options.num_groups = num_group;
      options.eps = epsilon;
      options.weight = scale;
      options.bias = bias;
      result = F::group_norm(x, options);
      break;
    }
    case HostEntry::InstanceNormalization: {
      tavrel::InstanceNormOptions options;
      options.eps = epsilon;
      options.weight = scale;
      options.bias = bias;
      if (dataformats.empty()) {
        status = refuse(*this, "dataformats names no format");
        break;
      }
      const std::string& format = dataformats.front();
      if (format == "NCHW") {
        result = F::instance_norm(x, options);
      } else if (format == "NHWC") {
        result = F::instance_norm(x.permute({0, 3, 1, 2}), options).permute({0, 2, 3, 1});
      } else {
        VY_LOG_ERROR("Not implemented instancenorm inference");
        status = StatusCode::Model_PredictError;
      }
      break;
    }
    case HostEntry::LayerNormalization: {
      tavrel::LayerNormOptions options(normalized_shape);
      options.eps = epsilon;
      options.weight = scale;
      options.bias = bias;
      result = F::layer_norm(x, options);
      break;
    }
    case HostEntry::ReduceMin:
    case HostEntry::ReduceMax:
    case HostEntry::ReduceProd:
    case HostEntry::ReduceMean:
    case HostEntry::ReduceSum:
      status = predictReduce(inputs, result);
      break;
    case HostEntry::Tile:
      result = x.tile(repeatsView());
      break;
    case HostEntry::MatMul:
      result = x.matmul(inputs[1]);
      break;
    case HostEntry::Exp:
      result = x.exp();
      break;
    case HostEntry::Log:
      result = x.log();
      break;
    case HostEntry::NonMaxSuppression:
      status = nonMaxSuppression(inputs, result);
      break;
    case HostEntry::TopKValues:
    case HostEntry::TopKIndices: {
      const auto [data, k] = prepareInputs2(inputs);
      if (!data.defined() || !k.defined()) break;
      const int64_t a = axis < 0 ? axis + data.dim() : axis;
      if (a < 0 || a >= data.dim() || k.numel() < 1) {
        status = refuse(*this, "axis " + std::to_string(axis) + " of " + std::to_string(data.dim()) +
                                   " dimensions, or k without a value");
        break;
      }
      int64_t wanted = 0;
      std::string misfit;
      if (!firstInt64(k, wanted, misfit) || wanted < 0) {
        status = refuse(*this, wanted < 0 ? "k " + std::to_string(wanted) + " is negative" : "k: " + misfit);
        break;
      }
      // A k past the dimension takes all of it.
      const auto [positions, values] = data.topk(std::min(data.size(a), wanted), axis, largest, sorted);
      result = hostEntry == HostEntry::TopKValues ? values : positions;
      break;
    }
    case HostEntry::And:
    case HostEntry::Or:
    case HostEntry::Xor:
    case HostEntry::Less:
    case HostEntry::Equal:
    case HostEntry::Greater:
    case HostEntry::Mod: {
      const auto [a, b] = prepareInputs2(inputs);
      switch (hostEntry) {
        case HostEntry::And: result = a.logical_and(b); break;
        case HostEntry::Or: result = a.logical_or(b); break;
        case HostEntry::Xor: result = a.logical_xor(b); break;
        case HostEntry::Less: result = a < b; break;
        case HostEntry::Equal: result = a == b; break;
        case HostEntry::Greater: result = a > b; break;
        default: result = fmod != 0 ? a.fmod(b) : a.remainder(b); break;
      }
      break;
    }
    case HostEntry::Abs:
      result = x.abs();
      break;
    case HostEntry::Not:
      result = x.logical_not();
      break;
    case HostEntry::Cast:
      // A description whose type name was refused leaves no target type.
      if (data_type == DType::kUndefined) {
        status = refuse(*this, "no element type to convert to");
      } else {
        result = x.to(data_type);
      }
      break;
    case HostEntry::Resize:
      status = predictResize(inputs, result);
      break;
    case HostEntry::Where: {
      const auto [condition, chosen, other] = prepareInputs3(inputs);
      result = chosen.where(condition, other);
      break;
    }
    case HostEntry::Range: {
      // Each bound exactly in its own type: an int64 whole, a float truncated toward zero.
      const auto [first, last, step] = prepareInputs3(inputs);
      const std::array<std::pair<const char*, const Tensor*>, 3> named = {
          {{"start", &first}, {"limit", &last}, {"delta", &step}}};
      std::array<int64_t, 3> bounds{};
      std::string misfit;
      for (size_t i = 0; i < named.size() && status == StatusCode::OK; ++i) {
        if (!firstInt64(*named[i].second, bounds[i], misfit)) {
          status = refuse(*this, std::string(named[i].first) + ": " + misfit);
        }
      }
      if (status != StatusCode::OK) break;
      if (bounds[2] == 0) {
        status = refuse(*this, "the step truncates to 0");
      } else {
        result = tavrel::arange(bounds[0], bounds[1], bounds[2]);
      }
      break;
    }
    case HostEntry::NonZero:
      // float64 is read as it is: 1e-50 is no zero, though float32 has none but 0 for it.
      result = (x.dtype() == DType::kF64 ? x : x.to(DType::kF32)).nonzero().transpose(0, 1);
      break;
    case HostEntry::Shape: {
      const int64_t rank = x.dim();
      const auto clamped = [rank](int64_t v) { return std::clamp(v < 0 ? v + rank : v, int64_t{0}, rank); };
      std::vector<int64_t> sizes;
      for (int64_t i = clamped(start); i < clamped(end); ++i) sizes.push_back(x.size(i));
      result = tavrel::from_vector(sizes);
      break;
    }
    case HostEntry::ConstantOfShape: {
      // One dimension per element of the shape input.
      if (x.numel() > kMaxRank) {
        status = refuseRank(*this, x.numel());
        break;
      }
      std::vector<int64_t> shape;
      std::string reason;
      if (!shapeFrom(x, shape, reason)) {
        status = refuse(*this, reason);
        break;
      }
      result = tavrel::full(shape, value).to(dtype);
      break;
    }
    case HostEntry::Bridge:
      status = predictBridge(inputs, result);
      break;
    case HostEntry::Reverse:
      status = checkAxes(*this, "reverse_axes", reverse_axes, x.dim());
      if (status == StatusCode::OK) result = x.flip(reverse_axes);
      break;
    case HostEntry::Clip:
      result = x.clamp(static_cast<double>(clip_min_value), static_cast<double>(clip_max_value));
      break;
    case HostEntry::Pooling: {
      if (dataformats.empty()) {
        status = refuse(*this, "dataformats names no format");
        break;
      }
      const std::string& format = dataformats.front();
      const bool nhwc = format == "NHWC";
      if (!nhwc && format != "NCHW") {
        status = refuse(*this, "data format " + format + " is neither NHWC nor NCHW");
        break;
      }
      if (is_include_pad && pad_mode == "constant") {
        const tavrel::ConstantPadding padding({pad_west, pad_east, pad_north, pad_south}, 0.0);
        result = padding.apply(nhwc ? x.permute({0, 3, 1, 2}) : x);
      } else {
        VY_LOG_ERROR("Invalid PadMode.");
        status = StatusCode::Model_PredictError;
      }
      if (pool_mode == "avgpool") {
        result = F::avg_pool2d(result, tavrel::AvgPool2dOptions({kernel_height, kernel_width},
                                                                {stride_height, stride_width}));
        if (nhwc) result = result.permute({0, 2, 3, 1});
      } else {
        VY_LOG_ERROR("Invalid PoolType. ");
        status = StatusCode::Model_PredictError;
      }
      break;
    }
    case HostEntry::None:
      break;
  }

  // The tensor library answers a failed operation with a fallback (often the
  // input unchanged, or an empty piece), which must not pass for the result.
  if (status == StatusCode::OK && tavrel::failureCount() != failuresBefore) {
    status = refuse(*this, "an operation of the tensor library failed");
  }
  if (status == StatusCode::OK && !result.defined()) {
    bool given = true;
    for (const Tensor& input : inputs) given = given && input.defined();
    if (given) status = refuse(*this, "the operation gave no result");
  }
  if (status == StatusCode::OK && result.dim() > kMaxRank) status = refuseRank(*this, result.dim());
  return result;
}

}  // namespace ketrovan
