// OpDesc::resultExtent: what a host layer's result will be, told from the
// ranks and first dimensions of its inputs and from the layer's attributes,
// before the layer runs. The layer-graph walk sizes a request's claim with it
// (the items of a later NPU layer). Each rule follows the layer's kernel and
// the tensor library's shape rule exactly, or tells nothing: a result
// reckoned too large would refuse a request that fits, one too small would
// fail it at a later bundle.
//
// Told: the element-wise layers (broadcasting their operands), Concatenate,
// Tile, Split, Slice, Reshape, Unsqueeze, Squeeze, Transpose, Bridge,
// Flatten, HeaderView, the reductions and ArgMax, TopK, the gathers but
// GatherND, MatMul, GemmConstant, the normalisations, Resize, Pooling,
// ScatterND, the spline, InputConstant, Shape and NonZero, each where its
// rule below says. Never told: Expand, GatherND, NonMaxSuppression, Range and
// ConstantOfShape, whose result's rank or first dimension the values of a
// tensor decide.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "vyruntime/op_desc/host_kernels.h"
#include "vyruntime/op_desc/op_desc.h"

namespace ketrovan {
namespace {

using Extents = std::vector<MaybeExtent>;
using Axis = std::optional<int64_t>;

// axis counted from the end when negative; none outside [-rank, rank).
Axis axisIn(int64_t axis, int64_t rank) {
  if (axis < -rank || axis >= rank) return std::nullopt;
  return axis < 0 ? axis + rank : axis;
}

// Operands broadcast together: the highest rank is the result's; at its first
// dimension the operands of that rank agree or are 1 (those of a lower rank
// reach it as 1).
MaybeExtent broadcast(const Extents& operands) {
  Extent result{-1, 1};
  for (const MaybeExtent& operand : operands) {
    if (!operand) return std::nullopt;
    if (operand->rank > result.rank) result = *operand;
  }
  if (result.rank < 0) return std::nullopt;
  for (const MaybeExtent& operand : operands) {
    if (operand->rank != result.rank || operand->first == result.first || operand->first == 1) continue;
    if (result.first != 1) return std::nullopt;  // refused
    result.first = operand->first;
  }
  return result;
}

// unsqueeze: a dimension of 1 inserted at axis (counted from the end of the
// result when negative); outside the range the tensor stays as it is.
Extent unsqueezed(Extent x, int64_t axis) {
  if (axis < -(x.rank + 1) || axis > x.rank) return x;
  if (axis < 0) axis += x.rank + 1;
  return {x.rank + 1, axis == 0 ? 1 : x.first};
}

// squeeze of one dimension: gone when its size is 1; outside the range, or of
// another size, the tensor stays as it is. Past the first dimension the size
// is not known.
MaybeExtent squeezed(Extent x, int64_t axis) {
  const Axis a = axisIn(axis, x.rank);
  if (!a) return x;
  if (*a != 0) return std::nullopt;
  if (x.first != 1) return x;
  if (x.rank == 1) return Extent{0, 1};
  return std::nullopt;  // the second dimension comes first
}

// A reduction along axis (a tensor without dimensions has one, of size 1).
MaybeExtent reduced(const MaybeExtent& x, int64_t axis, bool keep) {
  if (!x || !axisIn(axis, std::max<int64_t>(x->rank, 1))) return std::nullopt;
  if (x->rank == 0) return x;
  const int64_t a = *axisIn(axis, x->rank);
  if (keep) return Extent{x->rank, a == 0 ? 1 : x->first};
  if (x->rank == 1) return Extent{0, 1};
  if (a == 0) return std::nullopt;
  return Extent{x->rank - 1, x->first};
}

// permute by a permutation of the rank (the kernels refuse any other).
MaybeExtent permuted(const Extent& x, const std::vector<int64_t>& perm) {
  if (!hostkernels::isPermutation(perm, x.rank)) return std::nullopt;
  if (x.rank == 0 || *axisIn(perm[0], x.rank) == 0) return x;
  return std::nullopt;
}

// a matmul b: a's dimensions but its last, then b's last when b has two.
MaybeExtent matmulExtent(const MaybeExtent& a, const MaybeExtent& b) {
  if (!a || !b || a->rank == 0 || b->rank == 0 || b->rank > 2) return std::nullopt;
  if (b->rank == 1) return a->rank == 1 ? Extent{0, 1} : Extent{a->rank - 1, a->first};
  if (a->rank == 1) return std::nullopt;  // b's columns come first
  return a;
}

// The size of dimension axis after `selected` was cut to `size` entries, its
// rank adjusted to the recorded shape as the gathers do.
MaybeExtent gatherAdjusted(Extent selected, int64_t axis, std::optional<int64_t> size,
                           const std::vector<int64_t>& srcShape) {
  const auto recorded = static_cast<int64_t>(srcShape.size());
  if (selected.rank > recorded) {
    if (axis >= selected.rank) return selected;  // squeeze outside the range
    if (!size) return std::nullopt;
    if (*size != 1) return selected;
    if (axis != 0) return Extent{selected.rank - 1, selected.first};
    return selected.rank == 1 ? MaybeExtent(Extent{0, 1}) : std::nullopt;
  }
  if (selected.rank < recorded && selected.rank == 2) {
    const auto one = std::find(srcShape.begin(), srcShape.end(), 1);
    if (one == srcShape.end()) return std::nullopt;  // refused
    return unsqueezed(selected, one - srcShape.begin());
  }
  return selected;
}

}  // namespace

MaybeExtent extentOf(const tavrel::Tensor& tensor) {
  if (!tensor.defined()) return std::nullopt;
  return Extent{tensor.dim(), tensor.dim() > 0 ? tensor.size(0) : 1};
}

MaybeExtent OpDesc::resultExtent(const std::vector<MaybeExtent>& inputs) const {
  if (inputs.size() < static_cast<size_t>(hostEntryInputs(hostEntry))) return std::nullopt;
  const MaybeExtent x = inputs.empty() ? std::nullopt : inputs[0];
  const MaybeExtent constantExtent = extentOf(constant);
  const auto threeOperands = [&] {
    Extents constants;
    for (const tavrel::Tensor* c : {&constant, &constant2})
      if (c->defined()) constants.push_back(extentOf(*c));
    return hostkernels::threeOperands(inputs, constants, {is_const_first, is_const_second, is_const_third});
  };
  switch (hostEntry) {
    // Input 0's shape.
    case HostEntry::Input:
    case HostEntry::InputCopy:
    case HostEntry::Output:
    case HostEntry::Erf:
    case HostEntry::Sigmoid:
    case HostEntry::Tanh:
    case HostEntry::Softplus:
    case HostEntry::HardSwish:
    case HostEntry::Sqrt:
    case HostEntry::Exp:
    case HostEntry::Log:
    case HostEntry::Abs:
    case HostEntry::Not:
    case HostEntry::Cast:
    case HostEntry::Clip:
    case HostEntry::Flip:
    case HostEntry::Reverse:
    case HostEntry::Softmax:
    case HostEntry::GroupNormalization:
    case HostEntry::InstanceNormalization:
    case HostEntry::Spline:
      return x;
    // The maximum with a one-element zero: a tensor without dimensions gets one.
    case HostEntry::Relu:
      return broadcast({x, Extent{1, 1}});
    case HostEntry::Pow:
      return broadcast({x, extentOf(pow)});
    case HostEntry::AddingConstant:
    case HostEntry::MultiplyConstant:
    case HostEntry::DivConstant:
    case HostEntry::SubConstant:
      return broadcast({x, constantExtent});
    case HostEntry::Adding:
    case HostEntry::Sub:
    case HostEntry::Multiply:
    case HostEntry::Div:
      return broadcast({inputs[0], inputs[1]});
    case HostEntry::And:
    case HostEntry::Or:
    case HostEntry::Xor:
    case HostEntry::Less:
    case HostEntry::Equal:
    case HostEntry::Greater:
    case HostEntry::Mod: {
      const auto [a, b] = hostkernels::twoOperands(inputs, constantExtent, is_const_first);
      return broadcast({a, b});
    }
    case HostEntry::Where: {
      const auto operands = threeOperands();
      return broadcast(Extents(operands.begin(), operands.end()));
    }
    case HostEntry::ScatterND:
      return threeOperands()[0];  // the data, copied
    case HostEntry::LayerNormalization: {
      // Scale and bias that do not match the normalised shape broadcast.
      Extents operands{x};
      for (const tavrel::Tensor* factor : {&scale, &bias})
        if (factor->defined()) operands.push_back(extentOf(*factor));
      return broadcast(operands);
    }
    case HostEntry::Concatenate: {
      if (!x) return std::nullopt;
      Extent result = *x;
      const Axis a = axisIn(axis, result.rank);
      if (!a) return std::nullopt;
      if (*a != 0) return result;
      for (size_t i = 1; i < inputs.size(); ++i) {
        if (!inputs[i] || inputs[i]->rank < 1) return std::nullopt;
        if (__builtin_add_overflow(result.first, inputs[i]->first, &result.first)) return std::nullopt;
      }
      return result;
    }
    case HostEntry::Tile: {
      // Repeats of 1 (or none) leave the tensor as it is, whatever their
      // number; fewer than the rank repeat the last dimensions; more give
      // the tensor leading dimensions of 1 first.
      if (!x) return std::nullopt;
      if (std::all_of(repeats.begin(), repeats.end(), [](int64_t r) { return r == 1; })) return x;
      if (std::any_of(repeats.begin(), repeats.end(), [](int64_t r) { return r < 0; })) return std::nullopt;
      const auto count = static_cast<int64_t>(repeats.size());
      if (count < x->rank) return x;
      Extent result{count, 0};
      if (__builtin_mul_overflow(count == x->rank ? x->first : 1, repeats.front(), &result.first)) return std::nullopt;
      return result;
    }
    case HostEntry::Split: {
      if (!x || split_index < 0 || static_cast<size_t>(split_index) >= split.size()) return std::nullopt;
      const Axis a = axisIn(axis, x->rank);
      if (!a || std::any_of(split.begin(), split.end(), [](int64_t size) { return size < 0; })) return std::nullopt;
      if (*a != 0) return x;
      // Pieces past the end are cut short or empty.
      int64_t start = 0;
      for (size_t i = 0;; ++i) {
        const int64_t stop = split[i] > x->first - start ? x->first : start + split[i];
        if (i == static_cast<size_t>(split_index)) return Extent{x->rank, stop - start};
        start = stop;
      }
    }
    case HostEntry::Slice: {
      if (!x || starts.size() < axes.size() || ends.size() < axes.size() ||
          (!steps.empty() && steps.size() < axes.size()))
        return std::nullopt;
      Extent result = *x;
      for (size_t j = 0; j < axes.size(); ++j) {
        const Axis a = axisIn(axes[j], result.rank);
        const int32_t step = steps.empty() ? 1 : steps[j];
        if (!a || step == 0) return std::nullopt;
        if (*a != 0) continue;
        const auto [first, last] = hostkernels::sliceBounds(starts[j], ends[j], step, result.first);
        // The positions from first towards last in steps: ceil((last - first) / step), none below 0.
        const int64_t span = last - first;
        int64_t count = span / step;
        if (span % step != 0 && (span < 0) == (step < 0)) ++count;
        result.first = std::max<int64_t>(count, 0);
      }
      return result;
    }
    case HostEntry::Reshape: {
      // A 0 copies input 0's size where allowzero is clear; -1 comes from
      // the element count.
      const auto rank = static_cast<int64_t>(newShape.size());
      if (rank == 0) return Extent{0, 1};
      int64_t first = newShape[0];
      if (first == 0 && !allowzero) {
        if (!x) return std::nullopt;
        if (x->rank > 0) first = x->first;
      }
      if (first < 0) return std::nullopt;
      return Extent{rank, first};
    }
    case HostEntry::Unsqueeze: {
      if (!x) return std::nullopt;
      Extent result = *x;
      for (const int32_t a : axes) result = unsqueezed(result, a);
      return result;
    }
    case HostEntry::Squeeze: {
      MaybeExtent result = x;
      for (const int32_t a : axes) {
        if (!result) break;
        result = squeezed(*result, a);
      }
      return result;
    }
    case HostEntry::Transpose:
      return x ? permuted(*x, perm) : std::nullopt;
    case HostEntry::Bridge: {
      MaybeExtent result = x;
      for (const int32_t a : axes)
        if (result) result = squeezed(*result, a);
      if (!result) return std::nullopt;
      for (const int32_t a : unsqueeze_axes) result = unsqueezed(*result, a);
      return perm.empty() ? result : permuted(*result, perm);
    }
    case HostEntry::Flatten:
      if (!x) return std::nullopt;
      if (axis == 0) return Extent{2, 1};
      if (axis == 1 && x->rank >= 2) return Extent{2, x->first};
      return std::nullopt;  // the product of several dimensions comes first
    case HostEntry::HeaderView: {
      if (srcShape.size() < 4) return std::nullopt;
      const int64_t first = srcShape[0];
      return first < 0 ? std::nullopt : MaybeExtent(Extent{4, first});
    }
    case HostEntry::ArgMax:
      return reduced(x, axis, keepdims);
    case HostEntry::ReduceMin:
    case HostEntry::ReduceMax:
    case HostEntry::ReduceProd:
    case HostEntry::ReduceMean:
    case HostEntry::ReduceSum: {
      if (axes.empty()) return noop_with_empty_axes ? x : MaybeExtent(Extent{0, 1});
      MaybeExtent result = x;
      for (const int32_t a : axes) result = reduced(result, a, keepdims);
      return result;
    }
    case HostEntry::TopKValues:
    case HostEntry::TopKIndices: {
      // The count along axis is k's value.
      const MaybeExtent data = hostkernels::twoOperands(inputs, constantExtent, is_const_first).first;
      if (!data) return std::nullopt;
      const Axis a = axisIn(axis, data->rank);
      return a && *a != 0 ? data : std::nullopt;
    }
    case HostEntry::Gather:
    case HostEntry::GatherConstant: {
      MaybeExtent data, indices;
      if (hostEntry == HostEntry::Gather) {
        std::tie(data, indices) = hostkernels::twoOperands(inputs, constantExtent, is_const_first);
      } else {
        data = is_const_first ? constantExtent : x;
        indices = is_const_first ? x : constantExtent;
      }
      if (!data || !indices || axis < 0 || axis >= data->rank) return std::nullopt;
      // Along axis one entry per index; GatherConstant shapes them as the
      // indices are.
      Extent selected = *data;
      std::optional<int64_t> size;  // dimension axis of the selection, where known
      if (hostEntry == HostEntry::Gather) {
        if (indices->rank <= 1) size = indices->rank == 0 ? 1 : indices->first;
      } else {
        selected.rank = data->rank - 1 + indices->rank;
        if (indices->rank >= 1) size = indices->first;
      }
      if (axis == 0) {
        if (size) selected.first = *size;
        else if (selected.rank != 0) return std::nullopt;
        else selected.first = 1;
      }
      return gatherAdjusted(selected, axis, size, srcShape);
    }
    case HostEntry::GatherElements:
      return inputs[1];  // the index's shape
    case HostEntry::MatMul:
      return matmulExtent(inputs[0], inputs[1]);
    case HostEntry::GemmConstant: {
      if (transposeFirst) return std::nullopt;  // its second dimension comes first
      const MaybeExtent product =
          is_const_first ? matmulExtent(constantExtent, x) : matmulExtent(x, constantExtent);
      return broadcast({product, extentOf(constant2)});
    }
    case HostEntry::Resize:
      // Dimensions the recorded shape keeps come first, the others are
      // interpolated: a first dimension kept stays.
      if (!x || x->rank != 4 || srcShape.size() != 4 || x->first != srcShape[0])
        return std::nullopt;
      return x;
    case HostEntry::Pooling:
      // The last two dimensions are pooled.
      return x && x->rank >= 3 ? x : std::nullopt;
    case HostEntry::InputConstant:
    case HostEntry::InputConstantLower:
      return constantExtent;
    case HostEntry::Shape: {
      if (!x) return std::nullopt;
      const int64_t rank = x->rank;
      const auto clamped = [rank](int64_t v) { return std::clamp(v < 0 ? v + rank : v, int64_t{0}, rank); };
      return Extent{1, std::max<int64_t>(clamped(end) - clamped(start), 0)};
    }
    case HostEntry::NonZero:
      // One row per dimension, one column per element that is not zero.
      return x ? MaybeExtent(Extent{2, x->rank}) : std::nullopt;
    case HostEntry::Expand:
    case HostEntry::GatherND:
    case HostEntry::NonMaxSuppression:
    case HostEntry::Range:
    case HostEntry::ConstantOfShape:
    case HostEntry::None:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace ketrovan
