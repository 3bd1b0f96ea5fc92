// The layer-graph walk (see model_run.h).
#include "vyruntime/inference/model_run.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "vyruntime/base/env_var.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/map_at.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

constexpr const char* kDumpFlag = "VYRUNTIME_DEV_DUMP_LAYER_BIN";

bool fits(int64_t x, uint32_t n, uint32_t maximum) {
  if (x == static_cast<int64_t>(n)) return true;
  return maximum != 0 && n != 0 && x > 0 && x % n == 0;
}

}  // namespace

uint8_t guessMemoryFormat(const tavrel::Tensor& tensor, const NPUIODesc& desc, const std::string& name,
                          StatusCode& status) {
  const BufferInfo& info = desc.buffer_info;
  status = StatusCode::OK;
  if (tensor.dim() == 4) {
    const int64_t d1 = tensor.size(1), d2 = tensor.size(2), d3 = tensor.size(3);
    if (fits(d1, info.original_height, info.max_height) && fits(d2, info.original_width, info.max_width) &&
        fits(d3, info.original_channel, info.max_channel)) {
      return 0;
    }
    if (fits(d1, info.original_channel, info.max_channel) && fits(d2, info.original_height, info.max_height) &&
        fits(d3, info.original_width, info.max_width)) {
      VY_LOG_WARN("CHW input is not expected for ZRB with CPU offloading.");
      return 1;
    }
    VY_LOG_ERROR("Shape of \"{}\" is neither HWC nor CHW. [{}, {}, {}] vs. [{}, {}, {}].", name, d1, d2, d3,
                 info.original_height, info.original_width, info.original_channel);
  } else {
    VY_LOG_ERROR("Shape of \"{}\" has {} dimensions; an NPU layer takes four.", name, tensor.dim());
  }
  status = StatusCode::Model_ShapeMismatched;
  return 0;
}

void storeTensorsByName(TensorMap& map, const std::vector<std::string>& names,
                        const std::vector<tavrel::Tensor>& tensors) {
  for (size_t i = 0; i < names.size() && i < tensors.size(); ++i) map[names[i]] = tensors[i];
}

std::vector<tavrel::Tensor> collectTensorsByName(const TensorMap& map, const std::vector<std::string>& names) {
  std::vector<tavrel::Tensor> tensors;
  tensors.reserve(names.size());
  for (const std::string& name : names) tensors.push_back(mapAt(map, name));
  return tensors;
}

std::vector<std::vector<int64_t>> shapesOf(const std::vector<tavrel::Tensor>& tensors) {
  std::vector<std::vector<int64_t>> shapes;
  shapes.reserve(tensors.size());
  for (const tavrel::Tensor& tensor : tensors) {
    std::vector<int64_t>& shape = shapes.emplace_back();
    for (int64_t d = 0; d < tensor.dim(); ++d) shape.push_back(tensor.size(d));
  }
  return shapes;
}

std::string sanitizeLayerName(std::string name) {
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

StatusCode saveTensor(const tavrel::Tensor& tensor, const std::string& path) {
  const tavrel::Tensor dense = tensor.contiguous();
  const std::string file = path + ".bin";
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) {
    VY_LOG_ERROR("Failed to open file, {}", file);
    return StatusCode::Model_FailedToSaveTensor;
  }
  // The tensor's own bytes: element count times its element width.
  const size_t bytes = static_cast<size_t>(dense.numel()) * tavrel::elementSize(dense.dtype());
  const bool written = bytes == 0 || std::fwrite(dense.data(), 1, bytes, out) == bytes;
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) {
    VY_LOG_ERROR("Failed to write file, {}", file);
    return StatusCode::Model_FailedToSaveTensor;
  }
  return StatusCode::OK;
}

std::vector<tavrel::Tensor> runModel(ModelImpl& model, const std::vector<tavrel::Tensor>& inputs,
                                     uint32_t cacheSize, const std::vector<BatchParam>& batchParams,
                                     int variantIndex, uint64_t requestId, StatusCode& status) {
  if (variantIndex < 0 || static_cast<size_t>(variantIndex) >= model.mModelDescs.size()) {
    VY_LOG_ERROR("Invalid variant index {} of {} variants.", variantIndex, model.mModelDescs.size());
    status = StatusCode::Model_InvalidVariantIdx;
    return {};
  }
  const ModelDesc& variant = model.mModelDescs[static_cast<size_t>(variantIndex)];
  // The request's last bundle: the one the last NPU layer runs, its own index
  // or, when it has none, the counter's.
  int32_t lastBundle = -1;
  for (const OpDesc& layer : variant.opDescs) {
    if (!layer.isUnsupported) lastBundle = layer.bundleIndex >= 0 ? layer.bundleIndex : lastBundle + 1;
  }
  // What the request holds of the model for its whole walk: its lanes, taken
  // at its first NPU layer and given back however the walk ends.
  RequestClaim request(&model.mLanes, requestId);
  const bool dump = isEnvFlagOn(kDumpFlag);
  TensorMap map;
  int32_t counter = 0;
  storeTensorsByName(map, variant.modelInputList, inputs);
  for (const OpDesc& layer : variant.opDescs) {
    std::vector<tavrel::Tensor> gathered = collectTensorsByName(map, layer.inputList);
    if (layer.isUnsupported) {
      tavrel::Tensor result = layer.runCPU(gathered, status);
      if (status != StatusCode::OK) return {};
      map[layer.layerName] = result;
      if (dump) saveTensor(result, "layer/" + sanitizeLayerName(layer.layerName));
    } else {
      const int32_t bundle = layer.bundleIndex >= 0 ? layer.bundleIndex : counter;
      if (!model.validBundle(bundle) || gathered.empty()) {
        VY_LOG_ERROR("Layer \"{}\" has no NPU operation {} or no input.", layer.layerName, bundle);
        status = StatusCode::Model_BrokenZRB;
        return {};
      }
      const NPUOpDesc& op = model.mNPUOpDescs[static_cast<size_t>(bundle)];
      if (op.mInputs.empty()) {
        status = StatusCode::Model_BrokenZRB;
        return {};
      }
      const uint8_t format = guessMemoryFormat(gathered.front(), op.mInputs.front(),
                                               op.mInputNames.empty() ? "" : op.mInputNames.front(), status);
      if (status != StatusCode::OK) return {};
      const std::vector<std::vector<int64_t>> shapes = shapesOf(gathered);
      if (cacheSize > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        status = StatusCode::Model_CacheOverflow;
        return {};
      }
      const InferInfo info = variant.supportBatchLLM
                                 ? op.acquireInferInfo(shapes, format, batchParams, status)
                                 : op.acquireInferInfo(shapes, format, static_cast<int32_t>(cacheSize), status);
      if (status != StatusCode::OK) return {};
      const int64_t batch = gathered.front().size(0);
      std::vector<tavrel::Tensor> outputs = op.acquireOutputTensors(
          static_cast<int32_t>(batch), info.output_seqlens, static_cast<uint8_t>(tavrel::DType::kF32), format);
      for (const tavrel::Tensor& output : outputs) {
        if (!output.defined()) {
          VY_LOG_ERROR("Layer \"{}\" has an output that cannot be shaped.", layer.layerName);
          status = StatusCode::Model_ShapeMismatched;
          return {};
        }
      }
      status = model.runNPUModel(gathered, outputs, bundle, format, info, lastBundle, request);
      counter = bundle + 1;
      if (status != StatusCode::OK) return {};
      storeTensorsByName(map, layer.outputList, outputs);
      if (dump) {
        for (size_t j = 0; j < layer.outputList.size() && j < outputs.size(); ++j) {
          const std::string name = sanitizeLayerName(layer.outputList[j]);
          VY_LOG_ERROR("saving {}...", name);
          saveTensor(outputs[j], "layer/" + name);
        }
      }
    }
    for (const std::string& name : layer.removeActList) map.erase(name);
  }
  status = StatusCode::OK;
  std::vector<tavrel::Tensor> results = collectTensorsByName(map, variant.modelOutputList);
  for (tavrel::Tensor& tensor : results) {
    if (tensor.dtype() != tavrel::DType::kF32) tensor = tensor.to(tavrel::DType::kF32);
  }
  return results;
}

}  // namespace ketrovan
