// Helpers shared by the host kernels of OpDesc (not part of the runtime's API).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vyruntime/status.h>

#include "tavrel/tensor.h"

namespace ketrovan {

class OpDesc;

namespace hostkernels {

// Logs "Layer <name> of type <type>: <reason>" at error level and returns
// Model_PredictError.
StatusCode refuse(const OpDesc& op, const std::string& reason);

// Whether every coordinate c of the index tuples (the last dimension of
// indices, an int64 tensor) lies in [-sizes[c], sizes[c]). Tuples with more
// coordinates than sizes are never within bounds.
bool tuplesWithinBounds(const tavrel::Tensor& indices, const std::vector<int64_t>& sizes);

// Whether order names each of the rank's axes exactly once; an entry may
// count from the end, as the tensor library's permute allows.
bool isPermutation(const std::vector<int64_t>& order, int64_t rank);

// The shape as text, "[2, 3]".
std::string shapeText(const std::vector<int64_t>& shape);

}  // namespace hostkernels
}  // namespace ketrovan
