// How a result tensor reaches its caller: as an NDArray (synchronous arrays,
// futures) or a std::vector<float> (synchronous pointer forms). Both go through
// denseResult, so a result that cannot be handed back whole (a view of one
// value broadcast past what the host can hold, a dense copy the heap refuses)
// fails the call with BadAlloc and one line naming the output and its bytes,
// never an empty array in its place. The output arrays of the card-only road
// report a failed allocation through refuseResult too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <tavrel/tensor.h>
#include <vyruntime/ndarray.h>
#include <vyruntime/status.h>

namespace ketrovan {

// What a failure line calls the result: "Output 2", or "Output 2 ("logits")"
// when the model names it.
std::string outputLabel(size_t index, const std::string& name = {});

// BadAlloc, after the line "<what> of shape (..) cannot be held in host
// memory: ..." giving the bytes it needs (bytes < 0: more than 64 bits count).
StatusCode refuseResult(const std::string& what, const std::vector<int64_t>& shape, int64_t bytes);

// The tensor's elements dense, row-major and in memory a tensor owns: the
// tensor itself when it already is so, else a copy (converted to `type` on the
// way when that differs from the tensor's own). BadAlloc (refuseResult) when
// the copy's size does not fit 64 bits or the heap refuses it.
StatusCode denseResult(const tavrel::Tensor& tensor, const std::string& what, tavrel::Tensor& dense,
                       tavrel::OptionalDType type = {});

// The array takes over the tensor's dense storage (denseResult), leaving the
// tensor undefined. A tensor of another element type is Model_DtypeMismatched
// with "Can't convert Tensor (dtype: {}) to NDArray."; on any failure the
// array is left as it was.
StatusCode moveToNDArray(tavrel::Tensor& tensor, const std::string& what, NDArray<int8_t>& array);
StatusCode moveToNDArray(tavrel::Tensor& tensor, const std::string& what, NDArray<float>& array);

// The float32 tensor's elements, row-major, into values. Model_DtypeMismatched
// (logged) for another element type; BadAlloc (refuseResult) when they cannot
// be had whole.
StatusCode tensorToVector(const tavrel::Tensor& tensor, const std::string& what, std::vector<float>& values);

}  // namespace ketrovan
