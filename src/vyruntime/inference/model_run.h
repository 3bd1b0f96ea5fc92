// The layer-graph walk of a variant with host-executed layers: host layers run
// through OpDesc::runCPU, NPU layers through ModelImpl::runNPUModel, and the
// tensors between them are kept by name. With VYRUNTIME_DEV_DUMP_LAYER_BIN on,
// each layer's results are also written under "layer/". A program running
// untrusted files may have the walk check each host layer before it runs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <vyruntime/status.h>
#include <vyruntime/types.h>

#include "tavrel/tensor.h"

namespace ketrovan {

class ModelImpl;
class OpDesc;
struct NPUIODesc;

using TensorMap = std::map<std::string, tavrel::Tensor>;

// Runs variant variantIndex on inputs (one per model input, in the order of its
// input names); the float32 outputs, one per model output name, or an empty list
// with the failure in status. A tensor a layer reads or the output list names
// that the walk does not hold (no layer before makes it, or one removed it)
// fails the call with InternalError.
std::vector<tavrel::Tensor> runModel(ModelImpl& model, const std::vector<tavrel::Tensor>& inputs,
                                     uint32_t cacheSize, const std::vector<BatchParam>& batchParams,
                                     int variantIndex, uint64_t requestId, StatusCode& status);

// A check of a host layer and the tensors it reads, made before the layer runs:
// false fails the walk with Model_PredictError, logged. None by default; the
// inference fuzz target bounds a run's work with one.
using HostLayerCheck = bool (*)(const OpDesc& layer, const std::vector<tavrel::Tensor>& inputs);
void setHostLayerCheck(HostLayerCheck check);

// HWC (0) when dimensions 1-3 of tensor fit the input's height, width and
// channels, CHW (1, with a warning) when they fit channels, height and width;
// otherwise HWC with Model_ShapeMismatched (logged).
uint8_t guessMemoryFormat(const tavrel::Tensor& tensor, const NPUIODesc& desc, const std::string& name,
                          StatusCode& status);

void storeTensorsByName(TensorMap& map, const std::vector<std::string>& names,
                        const std::vector<tavrel::Tensor>& tensors);
// The tensors of names, in order, into tensors; false, with one error line
// "<reader> "<name>", but no layer before makes it ...", for the first name the
// map does not hold.
bool collectTensorsByName(const TensorMap& map, const std::vector<std::string>& names, const std::string& reader,
                          std::vector<tavrel::Tensor>& tensors);

// The tensor type of a host array's elements: uint8_t, int8_t or float.
template <typename T>
constexpr tavrel::DType dtypeOf() {
  if constexpr (std::is_same_v<T, uint8_t>) return tavrel::DType::kU8;
  if constexpr (std::is_same_v<T, int8_t>) return tavrel::DType::kI8;
  return tavrel::DType::kF32;
}

// The shape of each tensor, dimension by dimension.
std::vector<std::vector<int64_t>> shapesOf(const std::vector<tavrel::Tensor>& tensors);
// name with every "/" replaced by "_".
std::string sanitizeLayerName(std::string name);
// Writes the tensor's elements, row-major, as raw bytes to path + ".bin".
StatusCode saveTensor(const tavrel::Tensor& tensor, const std::string& path);

}  // namespace ketrovan
