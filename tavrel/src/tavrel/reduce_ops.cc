// The reduction drivers and the reductions of Tensor: sum, prod, max, min,
// argmax, cumsum and mean. A reduction along a dimension allocates the result
// in its final shape, fills it with the initial value or with the first slice,
// and hands the rest to the record's kernel: one lane per result element, each
// lane folding its line (reduce_ops.h), the lanes in one run when they form one
// and walked by the loop engine otherwise. The input's element count and byte
// span are checked once, on entry (counts.h).
#include "tavrel/reduce_ops.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tavrel/counts.h"
#include "tavrel/failure.h"
#include "tavrel/free_functions.h"
#include "tavrel/loop.h"

namespace ketrovan::tavrel {
namespace {

using internal::FoldArgs;
using internal::LoopOperand;
using internal::RunFn;

RunFn kernelOrLog(const char* op, const OperatorTable& table, const Tensor& x) {
  const RunFn kernel = table.kernelFor(x.dtype());
  if (kernel == nullptr) {
    VY_TAVREL_FAIL("Operator \"{}\" is not implemented for the dtype \"{}\".", op, dtypeName(x.dtype()));
  }
  return kernel;
}

// Counts dim from the end when negative. A 0-d tensor takes 0 and -1 as its
// one (virtual) dimension.
bool normaliseDim(const char* name, int64_t& dim, int64_t n) {
  const int64_t rank = std::max<int64_t>(n, 1);
  if (dim < -rank || dim >= rank) {
    VY_TAVREL_FAIL("{}: dim ({}) is out of range (ndim: {})", name, dim, n);
    return false;
  }
  if (dim < 0) dim += rank;
  return true;
}

std::vector<int64_t> withoutDim(const std::vector<int64_t>& shape, int64_t dim) {
  std::vector<int64_t> result = shape;
  result.erase(result.begin() + dim);
  return result;
}

std::vector<int64_t> keptDim(const std::vector<int64_t>& shape, int64_t dim) {
  std::vector<int64_t> result = shape;
  result[dim] = 1;
  return result;
}

// A dense tensor of shape and dtype; undefined when the allocation fails.
Tensor allocate(const std::vector<int64_t>& shape, OptionalDType dtype) {
  Tensor result(shape, dtype);
  return internal::lacksMemory(result) ? Tensor() : result;
}

// Reductions of a 0-d tensor or of a single element: a copy, of x's shape
// without its last dimension unless keepdim is set.
Tensor singleElementResult(const Tensor& x, bool keepdim) {
  if (keepdim || x.dim() == 0) return x.clone();
  return x.reshape(withoutDim(x.mShape, x.dim() - 1)).clone();
}

// The result of a reduction of x along dim, allocated in its final shape
// (x's with dim of size 1, or without dim), and its byte strides over x's
// shape with size 1 at dim: the accumulator operand of the fold.
struct Reduced {
  Tensor tensor;
  std::vector<int64_t> strides;

  Reduced(const Tensor& x, int64_t dim, bool keepdim, OptionalDType dtype)
      : tensor(allocate(keepdim ? keptDim(x.mShape, dim) : withoutDim(x.mShape, dim), dtype)) {
    if (!tensor.defined()) return;
    strides = tensor.mStrides;
    if (!keepdim) strides.insert(strides.begin() + dim, 0);
  }

  LoopOperand operand() const { return {static_cast<char*>(tensor.data()), strides.data()}; }
};

// x's first slice along dim, in the shape of a result with or without dim.
Tensor firstSlice(const Tensor& x, int64_t dim, bool keepdim) {
  return keepdim ? x.slice(dim, 0, 1) : x.select(dim, 0);
}

// Folds x's slices from..size(dim)-1 along dim into the accumulators, which
// walk x's shape with size 1 at dim. x is walkable (hasElementsToRead) and the
// accumulators are x's results, so every count and span of this walk fits:
// when the lanes form one run (no other dimension but one has a size past 1)
// the kernel takes them at once, else the loop engine walks them.
void foldAlong(const Tensor& x, int64_t dim, int64_t from, RunFn kernel,
               std::initializer_list<LoopOperand> accumulators) {
  const int64_t length = x.mShape[dim] - from;
  if (length <= 0) return;
  LoopOperand operands[internal::kMaxOperands];
  int count = 0;
  for (const LoopOperand& acc : accumulators) operands[count++] = acc;
  operands[count++] = {static_cast<char*>(x.data()) + from * x.mStrides[dim], x.mStrides.data()};
  const FoldArgs args{length, x.mStrides[dim], from};
  const int64_t n = x.dim();
  int64_t along = -1;
  for (int64_t d = 0; d < n; ++d) {
    if (d == dim || x.mShape[d] == 1) continue;
    if (x.mShape[d] == 0) return;
    if (along >= 0) {
      internal::forEachRun(keptDim(x.mShape, dim), count, operands, kernel, &args, false);
      return;
    }
    along = d;
  }
  char* data[internal::kMaxOperands];
  int64_t strides[internal::kMaxOperands];
  for (int k = 0; k < count; ++k) {
    data[k] = operands[k].data;
    strides[k] = along >= 0 ? operands[k].strides[along] : 0;
  }
  kernel(data, strides, along >= 0 ? x.mShape[along] : 1, &args);
}

// x has memory, and its element count and byte span fit in int64 (logged
// otherwise), so the merged sizes and line steps of its walk fit too.
bool hasElementsToRead(const char* op, const Tensor& x) {
  return x.mStrides.size() == x.mShape.size() && !internal::lacksMemory(x) &&
         internal::walkable(op, x);
}

// The reduction of x along dim (normalised), each line folded from the initial
// value or, without one, from its first element.
Tensor foldDim(const char* op, const Tensor& x, const OperatorTable& table, int64_t dim,
               bool keepdim, std::optional<double> initial) {
  const RunFn kernel = kernelOrLog(op, table, x);
  if (kernel == nullptr || !hasElementsToRead(op, x)) return Tensor();
  if (x.dim() == 0 || x.numel() == 1) return singleElementResult(x, keepdim);
  const int64_t length = x.mShape[dim];
  if (!initial && length == 0) {
    VY_TAVREL_FAIL("Operator \"{}\" cannot reduce dimension {} of size 0.", op, dim);
    return Tensor();
  }
  Reduced acc(x, dim, keepdim, x.mDType);
  if (!acc.tensor.defined()) return Tensor();
  if (initial) {
    acc.tensor.copy_(scalar_tensor(*initial, x.mDType));
  } else {
    acc.tensor.copy_(firstSlice(x, dim, keepdim));
  }
  foldAlong(x, dim, initial ? 0 : 1, kernel, {acc.operand()});
  return acc.tensor;
}

// The whole tensor as one line in row-major order: each run of the loop engine
// is folded as one lane; without an initial value the first element is copied
// into the accumulator and skipped.
struct WholeFold {
  RunFn kernel;
  char* acc;
  int64_t elementSize;
  mutable bool takeFirst;
};

void foldWholeRun(char* const* data, const int64_t* strides, int64_t count, const void* ctx) {
  const auto& w = *static_cast<const WholeFold*>(ctx);
  char* x = data[0];
  if (w.takeFirst) {
    std::memcpy(w.acc, x, static_cast<std::size_t>(w.elementSize));
    x += strides[0];
    --count;
    w.takeFirst = false;
  }
  char* lane[] = {w.acc, x};
  const int64_t laneStrides[] = {0, 0};
  const FoldArgs args{count, strides[0], 0};
  w.kernel(lane, laneStrides, 1, &args);
}

// Sorted highest first; false (logged) for a dim out of range or listed twice.
bool normaliseDims(const char* name, ArrayView<int64_t> dims, int64_t n,
                   std::vector<int64_t>& sorted) {
  sorted.clear();
  for (int64_t dim : dims) {
    if (!normaliseDim(name, dim, n)) return false;
    if (std::find(sorted.begin(), sorted.end(), dim) != sorted.end()) {
      VY_TAVREL_FAIL("{}: dim ({}) appears more than once in {}", name, dim, dims.toString());
      return false;
    }
    sorted.push_back(dim);
  }
  std::sort(sorted.rbegin(), sorted.rend());
  return true;
}

std::pair<Tensor, Tensor> argFold(const char* op, const Tensor& x, const OperatorTable& table,
                                  int64_t dim, bool keepdim) {
  const RunFn kernel = kernelOrLog(op, table, x);
  if (kernel == nullptr || !normaliseDim(op, dim, x.dim())) return {};
  if (!hasElementsToRead(op, x)) return {};
  if (x.dim() == 0 || x.numel() == 1) {
    Tensor values = singleElementResult(x, keepdim);
    return {zeros(values.mShape, DType::kI64), values};
  }
  if (x.mShape[dim] == 0) {
    VY_TAVREL_FAIL("Operator \"{}\" cannot reduce dimension {} of size 0.", op, dim);
    return {};
  }
  Reduced values(x, dim, keepdim, x.mDType);
  Reduced indices(x, dim, keepdim, DType::kI64);
  if (!values.tensor.defined() || !indices.tensor.defined()) return {};
  values.tensor.copy_(firstSlice(x, dim, keepdim));
  const auto indexBytes = static_cast<std::size_t>(indices.tensor.numel()) * sizeof(int64_t);
  std::memset(indices.tensor.data(), 0, indexBytes);
  foldAlong(x, dim, 1, kernel, {indices.operand(), values.operand()});
  return {indices.tensor, values.tensor};
}

// sum, prod, cumsum and mean count bool elements as kI64: fold(x), or fold of
// x converted. A bool tensor too large to walk is refused here, naming op,
// before its conversion would fail to allocate.
template <typename Fold>
Tensor counting(const char* op, const Tensor& x, Fold&& fold) {
  if (x.dtype() != DType::kBool) return fold(x);
  if (!internal::walkable(op, x)) return Tensor();
  const Tensor converted = x.to(DType::kI64);
  return converted.defined() ? fold(converted) : converted;
}

}  // namespace

Tensor reduce(const Tensor& x, const OperatorTable& table, std::optional<double> initial,
              const char* op) {
  if (op == nullptr) op = table.name;
  const RunFn kernel = kernelOrLog(op, table, x);
  if (kernel == nullptr || !hasElementsToRead(op, x)) return Tensor();
  if (!initial && x.numel() == 0) {
    VY_TAVREL_FAIL("Operator \"{}\" cannot reduce a tensor with no element.", op);
    return Tensor();
  }
  Tensor acc = scalar_tensor(initial.value_or(0.0), x.mDType);
  if (internal::lacksMemory(acc)) return Tensor();
  const WholeFold whole{kernel, static_cast<char*>(acc.data()), x.mElementSize, !initial};
  const LoopOperand operand{static_cast<char*>(x.data()), x.mStrides.data()};
  internal::forEachRun(x.mShape, 1, &operand, &foldWholeRun, &whole, false);
  return acc;
}

Tensor reduce(const Tensor& x, const OperatorTable& table, int64_t dim, bool keepdim,
              std::optional<double> initial, const char* op) {
  if (op == nullptr) op = table.name;
  if (!normaliseDim(op, dim, x.dim())) return Tensor();
  const int64_t length = x.dim() == 0 ? 1 : x.mShape[dim];
  // Line-wise when numel < length^2, without forming a square that may not fit.
  if (length > 0 && x.numel() / length < length) initial.reset();
  return foldDim(op, x, table, dim, keepdim, initial);
}

Tensor reduce(const Tensor& x, const OperatorTable& table, ArrayView<int64_t> dims, bool keepdim,
              std::optional<double> initial, const char* op) {
  if (op == nullptr) op = table.name;
  std::vector<int64_t> sorted;
  if (!normaliseDims(op, dims, x.dim(), sorted)) return Tensor();
  if (sorted.empty()) return x.clone();
  Tensor result = x;
  for (int64_t dim : sorted) {
    result = reduce(result, table, dim, keepdim, initial, op);
    if (!result.defined()) break;
  }
  return result;
}

Tensor reduceByLines(const Tensor& x, const OperatorTable& table, int64_t dim, bool keepdim,
                     const char* op) {
  if (op == nullptr) op = table.name;
  if (!normaliseDim(op, dim, x.dim())) return Tensor();
  return foldDim(op, x, table, dim, keepdim, std::nullopt);
}

std::pair<Tensor, Tensor> argReduce(const Tensor& x, const OperatorTable& table, int64_t dim,
                                    bool keepdim, const char* op) {
  return argFold(op != nullptr ? op : table.name, x, table, dim, keepdim);
}

std::pair<Tensor, Tensor> argReduceByLines(const Tensor& x, const OperatorTable& table,
                                           int64_t dim, bool keepdim, const char* op) {
  return argFold(op != nullptr ? op : table.name, x, table, dim, keepdim);
}

Tensor cumulativeReduce(const Tensor& x, const OperatorTable& table, int64_t dim, const char* op) {
  if (op == nullptr) op = table.name;
  const RunFn kernel = kernelOrLog(op, table, x);
  if (kernel == nullptr || !normaliseDim(op, dim, x.dim())) return Tensor();
  if (!hasElementsToRead(op, x)) return Tensor();
  if (x.dim() == 0 || x.numel() == 1) return x.clone();
  Tensor out = allocate(x.mShape, x.mDType);
  if (!out.defined() || out.numel() == 0) return out;
  out.slice(dim, 0, 1).copy_(x.slice(dim, 0, 1));
  const int64_t length = x.mShape[dim];
  if (length < 2) return out;
  // out[k] = out[k - 1] + x[k]: the loop engine walks k outside every
  // dimension after dim, so out[k - 1] is complete before out[k] reads it.
  std::vector<int64_t> shape = x.mShape;
  shape[dim] = length - 1;
  char* outData = static_cast<char*>(out.data());
  const LoopOperand operands[] = {{outData + out.mStrides[dim], out.mStrides.data()},
                                  {outData, out.mStrides.data()},
                                  {static_cast<char*>(x.data()) + x.mStrides[dim], x.mStrides.data()}};
  internal::forEachRun(shape, 3, operands, kernel, nullptr, false);
  return out;
}

Tensor meanOver(const Tensor& x, ArrayView<int64_t> dims, bool keepdim, const char* op) {
  const Tensor total = counting(
      op, x, [&](const Tensor& c) { return reduce(c, internal::kReduceSum, dims, keepdim, 0.0, op); });
  if (!total.defined()) return total;
  std::vector<int64_t> sorted;
  normaliseDims(op, dims, x.dim(), sorted);
  // The sum walked x, so the product of any of its sizes fits.
  std::vector<int64_t> sizes;
  for (int64_t dim : sorted) sizes.push_back(x.dim() == 0 ? 1 : x.mShape[dim]);
  int64_t count = 0;
  if (!internal::countFits(op, sizes, count)) return Tensor();
  return total / static_cast<double>(count);
}

Tensor Tensor::sum() const {
  return counting("sum", *this, [](const Tensor& c) { return reduce(c, internal::kReduceSum, 0.0); });
}

Tensor Tensor::sum(int64_t dim, bool keepdim) const {
  return counting("sum", *this,
                  [&](const Tensor& c) { return reduce(c, internal::kReduceSum, dim, keepdim, 0.0); });
}

Tensor Tensor::sum(ArrayView<int64_t> dims, bool keepdim) const {
  return counting("sum", *this,
                  [&](const Tensor& c) { return reduce(c, internal::kReduceSum, dims, keepdim, 0.0); });
}

Tensor Tensor::prod() const {
  return counting("prod", *this, [](const Tensor& c) { return reduce(c, internal::kReduceProd, 1.0); });
}

Tensor Tensor::prod(int64_t dim, bool keepdim) const {
  return counting("prod", *this,
                  [&](const Tensor& c) { return reduce(c, internal::kReduceProd, dim, keepdim, 1.0); });
}

Tensor Tensor::max() const { return reduce(*this, internal::kReduceMax, std::nullopt); }

Tensor Tensor::min() const { return reduce(*this, internal::kReduceMin, std::nullopt); }

std::pair<Tensor, Tensor> Tensor::max(int64_t dim, bool keepdim) const {
  return argReduce(*this, internal::kArgmax, dim, keepdim, "max");
}

std::pair<Tensor, Tensor> Tensor::min(int64_t dim, bool keepdim) const {
  return argReduce(*this, internal::kArgmin, dim, keepdim, "min");
}

Tensor Tensor::argmax(int64_t dim, bool keepdim) const {
  if (dtype() == DType::kBool) {
    VY_TAVREL_FAIL("Operator \"argmax\" is not implemented for dtype \"bool\".");
    return Tensor();
  }
  return argReduce(*this, internal::kArgmax, dim, keepdim).first;
}

Tensor Tensor::cumsum(int64_t dim) const {
  return counting("cumsum", *this, [&](const Tensor& c) {
    return cumulativeReduce(c, internal::kRunningSum, dim, "cumsum");
  });
}

Tensor Tensor::mean() const {
  const Tensor total = counting(
      "mean", *this, [](const Tensor& c) { return reduce(c, internal::kReduceSum, 0.0, "mean"); });
  if (!total.defined()) return total;
  return total / static_cast<double>(numel());
}

Tensor Tensor::mean(int64_t dim, bool keepdim) const {
  const Tensor total = counting("mean", *this, [&](const Tensor& c) {
    return reduce(c, internal::kReduceSum, dim, keepdim, 0.0, "mean");
  });
  if (!total.defined()) return total;
  normaliseDim("mean", dim, this->dim());
  return total / static_cast<double>(this->dim() == 0 ? 1 : mShape[dim]);
}

Tensor Tensor::mean(ArrayView<int64_t> dims, bool keepdim) const {
  return meanOver(*this, dims, keepdim, "mean");
}

}  // namespace ketrovan::tavrel
