// The reduction engine: the reduction and arg-reduction records, the geometry
// their kernels fold, and the drivers every reduction of Tensor goes through.
//
// A reduction kernel is a RunFn over lanes: lane i has an accumulator at
// data[0] + i * strides[0] and a line of FoldArgs::length elements starting at
// data[1] + i * strides[1], FoldArgs::step bytes apart, which it folds into the
// accumulator strictly in line order. Lanes are independent, so the kernel may
// interleave them (several lines at once, or a slice of adjacent lanes at a
// time); the sequence of operations on each accumulator never changes, which
// keeps floating results bit-identical whatever the traversal. Arg-reduction
// kernels take the kI64 positions at data[0], the best values at data[1] and
// the lines at data[2]; element k of a line has the position
// FoldArgs::firstPosition + k.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "tavrel/array_view.h"
#include "tavrel/operator_table.h"
#include "tavrel/tensor.h"

namespace ketrovan::tavrel {

namespace internal {

struct FoldArgs {
  int64_t length;
  int64_t step;
  int64_t firstPosition;
};

// acc = f(acc, elem): "sum" and "prod" wrap integers; "max" and "min" keep acc
// on a NaN element and a NaN acc stays.
extern const OperatorTable kReduceSum;
extern const OperatorTable kReduceProd;
extern const OperatorTable kReduceMax;
extern const OperatorTable kReduceMin;
// The position and value of the first strict extreme; NaN never wins.
extern const OperatorTable kArgmax;
extern const OperatorTable kArgmin;

}  // namespace internal

// Drivers. A missing kernel, a dim out of range and folds with no first
// element (no initial value and nothing to fold) are logged and give the
// undefined tensor. Without an initial value a fold starts from the first
// element of its line. Their log lines name op, the operation the caller was
// asked for (a composite such as mean or softmax names itself, not the
// reduction it runs); a null op names the record.
Tensor reduce(const Tensor& x, const OperatorTable& table, std::optional<double> initial,
              const char* op = nullptr);
// Slice-wise unless the line is long (numel < size(dim)^2), then line-wise.
Tensor reduce(const Tensor& x, const OperatorTable& table, int64_t dim, bool keepdim,
              std::optional<double> initial, const char* op = nullptr);
// Every listed dim (negative ones counted against x's rank, each once),
// highest first.
Tensor reduce(const Tensor& x, const OperatorTable& table, ArrayView<int64_t> dims, bool keepdim,
              std::optional<double> initial, const char* op = nullptr);
// Each line starts from its first element; the initial value is not used.
Tensor reduceByLines(const Tensor& x, const OperatorTable& table, int64_t dim, bool keepdim,
                     const char* op = nullptr);
// (positions, values).
std::pair<Tensor, Tensor> argReduce(const Tensor& x, const OperatorTable& table, int64_t dim,
                                    bool keepdim, const char* op = nullptr);
std::pair<Tensor, Tensor> argReduceByLines(const Tensor& x, const OperatorTable& table,
                                           int64_t dim, bool keepdim, const char* op = nullptr);
// out[k] = table(out[k - 1], x[k]) along dim, out[0] = x[0]; table is binary.
Tensor cumulativeReduce(const Tensor& x, const OperatorTable& table, int64_t dim,
                        const char* op = nullptr);
// x's mean over dims (Tensor::mean), its lines naming op: pooling averages
// its windows through here.
Tensor meanOver(const Tensor& x, ArrayView<int64_t> dims, bool keepdim, const char* op);

}  // namespace ketrovan::tavrel
