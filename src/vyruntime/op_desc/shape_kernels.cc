// Operand preparation of the two- and three-operand host layers, the
// negative-index adjustment of the gathers, the bounds of a Slice, and the
// Reshape, reduction, Resize and Bridge kernels.
#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "tavrel/free_functions.h"
#include "tavrel/functional.h"
#include "tavrel/indexing.h"
#include "vyruntime/base/checked_cast.h"
#include "vyruntime/base/log.h"
#include "vyruntime/op_desc/host_kernels.h"
#include "vyruntime/op_desc/op_desc.h"
#include "vyruntime/op_desc/shape_rank.h"

namespace ketrovan {

using tavrel::DType;
using tavrel::Tensor;

namespace hostkernels {

// Returns the error code as well as logging, so a kernel can stop with a single return statement.
// It does not touch the kernel's result, which may already hold a half-finished tensor and counts
// only when the status is OK.
StatusCode refuse(const OpDesc& op, const std::string& reason) {
  VY_LOG_ERROR("Layer {} of type {}: {}", op.layerName, op.layerType, reason);
  return StatusCode::Model_PredictError;
}

// The axis is printed as the caller gives it, before any wrapping of negative values, and rank is
// that of the tensor at the moment of the check, not of the layer's input.
StatusCode refuseAxis(const OpDesc& op, const char* key, int64_t axis, int64_t rank) {
  return refuse(op, fmt::format("{} {} is outside {} dimensions", key, axis, rank));
}

StatusCode refuseRank(const OpDesc& op, int64_t rank) {
  return refuse(op, fmt::format("a result of {} dimensions has more than the {} a tensor may have", rank,
                                kMaxShapeRank));
}

// Lengths 2 and 3 give "[2, 3]"; a shape without dimensions gives "[]".
std::string shapeText(const std::vector<int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// On false, values is empty and misfit holds a phrase for the caller's message; on true, misfit is
// left as it was. A defined tensor without elements succeeds with no values.
bool int64Values(const Tensor& tensor, std::vector<int64_t>& values, std::string& misfit) {
  values.clear();
  if (!tensor.defined()) {
    misfit = "no tensor is given";
    return false;
  }
  const int64_t count = tensor.numel();
  if (tensor.dtype() == DType::kF32 || tensor.dtype() == DType::kF64) {
    // float32 widens to double exactly, so one check serves both.
    const std::vector<double> all = tavrel::to_vector(tensor);
    if (static_cast<int64_t>(all.size()) != count) {
      misfit = "its elements cannot be read";
      return false;
    }
    values.reserve(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      const std::optional<int64_t> v = checkedCast<int64_t>(all[i]);
      if (!v) {
        misfit = fmt::format("element {} holds {}, which does not fit a 64-bit integer", i, all[i]);
        values.clear();
        return false;
      }
      values.push_back(*v);
    }
    return true;
  }
  // Every integer type and bool widen to int64 exactly.
  const Tensor dense = tensor.to(DType::kI64).contiguous();
  // A null pointer is a failure only when there are elements to read, so an empty tensor passes.
  if (dense.dtype() != DType::kI64 || (count > 0 && dense.data() == nullptr)) {
    misfit = "its elements cannot be read";
    return false;
  }
  // The flat read of count elements relies on the contiguous layout made above, and the pointer is
  // used only while dense is in scope.
  const auto* first = static_cast<const int64_t*>(dense.data());
  if (count > 0) values.assign(first, first + count);
  return true;
}

// Turns the start and end of a Slice into positions on an axis of length n. The last bound is
// exclusive, and -1 there is the place before element 0, not a negative index to be wrapped again.
// With n = 5, start -2, end -1 and step 1 give 3 and 4, so element 3 alone; with step -1, start
// 2^31 - 1 and end -2^31 give 4 and -1, so all five from the back.
SliceBounds sliceBounds(int32_t start, int32_t end, int32_t step, int64_t n) {
  SliceBounds bounds;
  // n is 64 bits wide, so the sum is too, and even a start of -2^31 cannot overflow.
  const int64_t from = start < 0 ? start + n : start;
  // Downwards the first index is the last one at most (-1 on an empty axis,
  // which selects nothing): 2^31 - 1 there starts from the end too.
  bounds.first = step > 0 ? std::clamp<int64_t>(from, 0, n) : std::min<int64_t>(std::max<int64_t>(from, 0), n - 1);
  // -2^31 runs through the far end either way; 2^31 - 1 only upwards, as
  // downwards it is an end above n like any other.
  const bool extreme = end == std::numeric_limits<int32_t>::min() ||
                       (step > 0 && end == std::numeric_limits<int32_t>::max());
  if (extreme || end < -n) {
    bounds.last = step > 0 ? n : -1;
  } else if (end > n) {
    // Past the end: upwards to it, downwards nothing lies beyond the start.
    bounds.last = n;
  } else {
    // Here end lies between -n and n, so the wrapped value lies between 0 and n: for n = 5, -5
    // becomes 0 and -1 becomes 4.
    bounds.last = end < 0 ? end + n : end;
  }
  return bounds;
}

// As many entries as dimensions, each in range and none repeated, means every axis is named
// exactly once. Negative axes are accepted but not rewritten for the caller, since only the loop's
// copy is wrapped.
bool isPermutation(const std::vector<int64_t>& order, int64_t rank) {
  if (static_cast<int64_t>(order.size()) != rank) return false;
  std::vector<bool> named(order.size(), false);
  for (int64_t axis : order) {
    if (axis < -rank || axis >= rank) return false;
    if (axis < 0) axis += rank;
    // Tested after wrapping, so that two spellings of one axis collide: in rank 3, {2, -1, 0} is
    // rejected because -1 is also 2.
    if (named[static_cast<size_t>(axis)]) return false;
    named[static_cast<size_t>(axis)] = true;
  }
  return true;
}

// The last dimension of indices holds one tuple, whose entry c addresses dimension c of sizes and
// may run from -sizes[c] to sizes[c] - 1. The tensor needs at least one dimension, which
// updateScatterNDtensor checks before it calls.
bool tuplesWithinBounds(const Tensor& indices, const std::vector<int64_t>& sizes) {
  const int64_t width = indices.size(-1);
  if (width > static_cast<int64_t>(sizes.size())) return false;
  // Must come before the loop: a column without elements has no maximum or minimum.
  if (indices.numel() == 0) return true;
  using tavrel::indexing::TensorIndex;
  for (int64_t c = 0; c < width; ++c) {
    // Takes entry c of all tuples at once, whatever the leading dimensions, so its two extremes
    // settle the whole column.
    const Tensor column = indices.index({TensorIndex(tavrel::indexing::TensorIndexType::Ellipsis), TensorIndex(c)});
    const int64_t high = column.max().item<int64_t>();
    const int64_t low = column.min().item<int64_t>();
    if (high >= sizes[c] || low < -sizes[c]) return false;
  }
  return true;
}

}  // namespace hostkernels

// The checks here only log; the inputs go on to twoOperands whatever their number.
std::pair<Tensor, Tensor> OpDesc::prepareInputs2(const Tensors& inputs) const {
  if (inputs.size() == 1 && !constant.defined()) {
    VY_LOG_ERROR(
        "Layer {} of type {} is expected to have two inputs, but only one input is provided from the "
        "previous layer. A constant value is required, but it cannot be found.",
        layerName, layerType);
  }
  if (inputs.empty() || inputs.size() > 2) {
    VY_LOG_ERROR("The size of inputTensors is not 1 or 2, but {}", inputs.size());
  }
  return hostkernels::twoOperands(inputs, constant, is_const_first);
}

// Inputs and constants together should make three, with one flag set per constant: two inputs, a
// defined constant and is_const_second satisfy both checks. A mismatch is only logged, so a caller
// has to test the returned tensors, as updateScatterNDtensor does.
std::array<Tensor, 3> OpDesc::prepareInputs3(const Tensors& inputs) const {
  const size_t n = inputs.size();
  if (n < 1 || n > 3) {
    VY_LOG_ERROR("inputTensor is expected to have 1, 2, or 3 elements, but it has {} elements.", n);
  }
  // Undefined constants are left out, so constant2 moves to the front of the list when constant is
  // not set.
  std::vector<Tensor> constants;
  if (constant.defined()) constants.push_back(constant);
  if (constant2.defined()) constants.push_back(constant2);
  if (n + constants.size() != 3) {
    VY_LOG_ERROR("Total number of constant and nonconstant inputs is expected to be 3, but it is {}.",
                 n + constants.size());
  }
  const std::array<bool, 3> flags = {is_const_first, is_const_second, is_const_third};
  const size_t setFlags = std::count(flags.begin(), flags.end(), true);
  if (setFlags != constants.size()) {
    VY_LOG_ERROR("Number of constant inputs is expected to be {}, but it is {}.", constants.size(), setFlags);
  }
  return hostkernels::threeOperands(inputs, constants, flags);
}

// Adds size once and checks no range: with size 5, -1 becomes 4, but -7 becomes -2 and stays
// negative. Bounds are therefore the caller's concern.
Tensor OpDesc::wrapNegativeIndices(const std::vector<int64_t>& indices, int64_t size) {
  const auto count = static_cast<int64_t>(indices.size());
  Tensor wrapped = tavrel::zeros(tavrel::ArrayView<int64_t>(count), DType::kI64);
  // An undefined tensor is handed back as it is, so the caller must test for it; neither case
  // reaches the raw pointer below.
  if (!wrapped.defined() || indices.empty()) return wrapped;
  auto* out = static_cast<int64_t*>(wrapped.data());
  for (size_t i = 0; i < indices.size(); ++i) out[i] = indices[i] < 0 ? indices[i] + size : indices[i];
  return wrapped;
}

// Without allowzero, a 0 in newShape takes the input's length at the same position: an input of
// [2, 3, 4] with {0, 12} becomes [2, 12]. The zeros are filled in on a copy, so newShape serves
// the next call unchanged.
StatusCode OpDesc::predictReshape(const Tensors& inputs, Tensor& result) const {
  const Tensor& input = inputs[0];
  std::vector<int64_t> shape = newShape;
  if (!allowzero) {
    for (size_t i = 0; i < shape.size(); ++i) {
      if (shape[i] != 0) continue;
      if (static_cast<int64_t>(i) < input.dim()) {
        shape[i] = input.size(static_cast<int64_t>(i));
      } else {
        VY_LOG_ERROR(
            "AllowZero attribute is set to false for layer {} of type {}, but shape cannot be inferred "
            "from input_shape.",
            layerName, layerType);
      }
    }
  }
  result = input.reshape(shape);
  return StatusCode::OK;
}

StatusCode OpDesc::predictReduce(const Tensors& inputs, Tensor& result) const {
  const Tensor& input = inputs[0];
  result = input;
  const auto asFloat = [](const Tensor& t) { return t.dtype() == DType::kF32 ? t : t.to(DType::kF32); };
  // Sorting out foreign entries first lets the default branches of the two later switches stand
  // for ReduceSum. A new reduction must be added to all three.
  switch (hostEntry) {
    case HostEntry::ReduceMin:
    case HostEntry::ReduceMax:
    case HostEntry::ReduceProd:
    case HostEntry::ReduceMean:
    case HostEntry::ReduceSum:
      break;
    default:
      VY_LOG_ERROR("This layer is invalid for Reduce Operations.");
      return StatusCode::Model_PredictError;
  }
  if (axes.empty()) {
    if (noop_with_empty_axes) return StatusCode::OK;
    switch (hostEntry) {
      case HostEntry::ReduceMin: result = input.min(); break;
      case HostEntry::ReduceMax: result = input.max(); break;
      case HostEntry::ReduceProd: result = input.prod(); break;
      case HostEntry::ReduceMean: result = asFloat(input).mean(); break;
      default: result = input.sum(); break;
    }
    return StatusCode::OK;
  }
  // Without keepdims the later axes shift: on [2, 3, 4], axes {0, 1} first leave [3, 4] and then
  // [3], removing the dimensions of 2 and 4. With keepdims the positions stay put.
  for (const int32_t axis : axes) {
    // Each axis counts in the result as reduced so far; a tensor without
    // dimensions reduces as one of one dimension.
    const int64_t rank = std::max<int64_t>(result.dim(), 1);
    if (!hostkernels::axisFits(axis, rank)) return hostkernels::refuseAxis(*this, "reduce_axes", axis, rank);
    switch (hostEntry) {
      case HostEntry::ReduceMin: result = result.min(axis, keepdims).second; break;
      case HostEntry::ReduceMax: result = result.max(axis, keepdims).second; break;
      case HostEntry::ReduceProd: result = result.prod(axis, keepdims); break;
      case HostEntry::ReduceMean: result = asFloat(result).mean(axis, keepdims); break;
      default: result = result.sum(axis, keepdims); break;
    }
  }
  return StatusCode::OK;
}

// Moves the dimensions that change to the back, where interpolate works, and then restores the
// order. An input of [1, 8, 8, 3] with srcShape [1, 16, 16, 3] gets order {0, 3, 1, 2}, is resized
// as [1, 3, 8, 8] to [1, 3, 16, 16], and returns through inverse {0, 2, 3, 1} as [1, 16, 16, 3].
StatusCode OpDesc::predictResize(const Tensors& inputs, Tensor& result) const {
  const Tensor& input = inputs[0];
  const int64_t rank = input.dim();
  // srcShape holds the target lengths and is read at each input dimension below, so the two ranks
  // must agree.
  if (rank != static_cast<int64_t>(srcShape.size())) {
    VY_LOG_ERROR("Input nDim ({}) and Target nDim ({}) are different. LayerName: {}, LayerType: Unsupported {}",
                 rank, srcShape.size(), layerName, layerType);
    return StatusCode::Model_PredictError;
  }
  // Kept dimensions first, changed ones last, each in increasing order.
  std::vector<int64_t> order;
  std::vector<int64_t> changed;
  for (int64_t i = 0; i < rank; ++i) {
    const bool kept = input.size(i) == srcShape[i];
    (kept ? order : changed).push_back(i);
  }
  order.insert(order.end(), changed.begin(), changed.end());
  std::vector<int64_t> inverse(order.size());
  for (size_t place = 0; place < order.size(); ++place) inverse[order[place]] = static_cast<int64_t>(place);
  tavrel::InterpolateOptions options;
  // Starts at 2 because interpolate takes the first two places as batch and channel and expects
  // sizes only for the rest. Further kept dimensions are listed with their present length.
  for (size_t place = 2; place < order.size(); ++place) options.size.push_back(srcShape[order[place]]);
  options.mode = resize_mode == "linear" ? tavrel::enumtype::kBilinear : tavrel::enumtype::kNearest;
  result = tavrel::nn::functional::interpolate(input.permute(order), options).permute(inverse);
  return StatusCode::OK;
}

// Squeezes, unsqueezes and then permutes, each axis counting in the tensor as the steps before
// left it. For [1, 5, 1], axes {0, 1} give [5, 1] and then [5]; unsqueeze_axes {0} gives [1, 5],
// and perm {1, 0} gives [5, 1].
StatusCode OpDesc::predictBridge(const Tensors& inputs, Tensor& result) const {
  result = inputs[0];
  for (const int32_t axis : axes) {
    if (!hostkernels::axisFits(axis, result.dim())) {
      return hostkernels::refuseAxis(*this, "squeeze_axes", axis, result.dim());
    }
    result = result.squeeze(axis);
  }
  // Each entry adds one dimension, so the final rank is known, and refused if too large, before
  // the first is inserted.
  const int64_t grown = result.dim() + static_cast<int64_t>(unsqueeze_axes.size());
  if (grown > static_cast<int64_t>(kMaxShapeRank)) return hostkernels::refuseRank(*this, grown);
  for (const int32_t axis : unsqueeze_axes) {
    // Counted in the tensor the new dimension is inserted into.
    if (!hostkernels::axisFits(axis, result.dim() + 1)) {
      return hostkernels::refuseAxis(*this, "unsqueeze_axes", axis, result.dim() + 1);
    }
    result = result.unsqueeze(axis);
  }
  if (perm.empty()) return StatusCode::OK;
  // A repeated axis would make the copy read past the tensor.
  if (!hostkernels::isPermutation(perm, result.dim())) {
    VY_LOG_ERROR("BridgeLayer {} has invalid permute axes.", layerName);
    return StatusCode::Model_PredictError;
  }
  // An order that changes nothing skips the permute and the contiguous call. The comparison is
  // literal: {0, -1} in rank 2 keeps the order too, yet takes the longer way to the same values.
  bool identity = true;
  for (size_t i = 0; i < perm.size(); ++i) identity = identity && perm[i] == static_cast<int64_t>(i);
  if (!identity) result = result.permute(permView()).contiguous();
  return StatusCode::OK;
}

}  // namespace ketrovan
