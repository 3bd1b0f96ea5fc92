// The loop engine shared by every element-wise family (conversion, copy, and
// the unary, binary and selection operations built on it). It takes an output
// shape and one byte-stride vector per operand (stride 0 where an operand is
// broadcast), merges dimensions that chain evenly for all operands, and calls a
// typed kernel once per innermost run: the per-element work never goes through
// an indirect call.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tavrel/array_view.h"
#include "tavrel/tensor.h"
#include "tavrel/kernels.h"

namespace ketrovan::tavrel::internal {

inline constexpr int kMaxOperands = 4;

// One operand of a loop: its first element and one byte stride per loop dimension.
struct LoopOperand {
  char* data;
  const int64_t* strides;
};

// Calls fn over every run of shape. Runs are visited in row-major order unless
// mayReorder is set, which allows a tiled order for sources whose elements lie
// far apart along the output's innermost dimension (transposed copies). The
// caller has checked that shape's element count fits in int64 (countFits or
// walkable, which log the operation's name); the walk does not count again.
// False, logged and with nothing run, when an operand's byte span over shape
// does not fit in int64.
bool forEachRun(ArrayView<int64_t> shape, int numOperands, const LoopOperand* operands, RunFn fn,
                const void* ctx, bool mayReorder);

// t's byte strides seen with the loop shape: t's dimensions line up with the
// trailing ones of shape, and a dimension t lacks or holds with size 1 gets 0.
std::vector<int64_t> broadcastStrides(const Tensor& t, ArrayView<int64_t> shape);

// Runs fn over out's shape, data[0] walking out and data[k] inputs[k - 1]
// broadcast to it. Callers have checked that the inputs broadcast. Nothing runs
// when a tensor with elements has no memory (a failed allocation), nor, logged,
// when out's element count or a byte span does not fit in int64. The order is
// row-major wherever a reader could tell: tiling is used only when out does not
// overlap itself or any input.
void runElementwise(const Tensor& out, std::initializer_list<const Tensor*> inputs, RunFn fn,
                    const void* ctx);

// True for a tensor that has elements but no memory: its allocation failed.
inline bool lacksMemory(const Tensor& t) { return t.mBase == nullptr && t.numel() > 0; }

}  // namespace ketrovan::tavrel::internal
