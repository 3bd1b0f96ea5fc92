// The layer-graph walk (see model_run.h).
#include "vyruntime/inference/model_run.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "vyruntime/base/env_var.h"
#include "vyruntime/base/log.h"
#include "vyruntime/inference/result_arrays.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

// When this flag is on, runModel writes the results of each layer it runs to files under layer/.
constexpr const char* kDumpFlag = "VYRUNTIME_DEV_DUMP_LAYER_BIN";

// Null means that host layers run unchecked. It is atomic because it is shared by all models and
// may be set while other threads are walking.
std::atomic<HostLayerCheck> gHostLayerCheck{nullptr};

// True when x equals the described size n or, if a maximum is given, when x is a positive multiple
// of n. With n = 64 and a non-zero maximum, 64 and 128 fit and 100 does not; with maximum 0 only
// 64 does. The test of n comes before the modulo to avoid a division by zero.
bool fits(int64_t x, uint32_t n, uint32_t maximum) {
  if (x == static_cast<int64_t>(n)) return true;
  return maximum != 0 && n != 0 && x > 0 && x % n == 0;
}

// Items of an NPU layer's request: the first input's batch at rank 4, else one.
int64_t itemsOf(const MaybeExtent& first) { return !first ? -1 : first->rank == 4 ? first->first : 1; }

// The lanes a walk on a model passing data between bundles needs, from layer
// `from` on, with the tensors the walk holds: one per chunk of the bundle
// passing data with the most chunks. A bundle whose items the walk cannot
// tell yet is checked against them when it comes.
void sizeClaim(const ModelImpl& model, const ModelDesc& variant, size_t from, const TensorMap& map,
               RequestClaim& request) {
  // The layers from `from` on have not run, so their results are followed as extents only. This
  // starts from what the walk holds now and is updated below as if each layer had run.
  std::unordered_map<std::string, MaybeExtent> extents;
  for (const auto& [name, tensor] : map) extents[name] = extentOf(tensor);
  // An unknown name is no error here: it yields no extent, and an NPU layer whose first input is
  // unknown adds nothing to the need.
  const auto extent = [&](const std::string& name) -> MaybeExtent {
    const auto it = extents.find(name);
    return it == extents.end() ? std::nullopt : it->second;
  };
  // Items per chunk. Ten items make three chunks in Multi mode (10 / 4 = 2, and the remainder adds
  // one) and ten chunks otherwise.
  const int64_t perChunk = model.mConfig.getCoreMode() == CoreMode::Multi ? 4 : 1;
  size_t need = 1;
  int32_t needBundle = -1, counter = 0;
  int64_t needItems = 0;
  for (size_t i = 0; i < variant.opDescs.size(); ++i) {
    const OpDesc& layer = variant.opDescs[i];
    // This numbering must match the walk in runModel, so layers before `from` are visited too,
    // just to advance the counter. NPU layers with the indexes -1, 4, -1 run bundles 0, 4 and 5.
    const int32_t bundle = layer.isUnsupported ? -1 : layer.bundleIndex >= 0 ? layer.bundleIndex : counter;
    if (!layer.isUnsupported) counter = bundle + 1;
    if (i < from) continue;
    std::vector<MaybeExtent> inputs;
    for (const std::string& name : layer.inputList) inputs.push_back(extent(name));
    if (layer.isUnsupported) {
      // A host layer's result is filed under its layer name, as in the walk; NPU results go by
      // outputList.
      extents[layer.layerName] = layer.resultExtent(inputs);
    } else {
      const MaybeExtent first = inputs.empty() ? std::nullopt : inputs.front();
      const int64_t items = itemsOf(first);
      if (items > 0) {
        const auto chunks = static_cast<size_t>(items / perChunk + (items % perChunk != 0 ? 1 : 0));
        // The comparison is strict, so among equals the earliest bundle is reported. If no bundle
        // passing data needs more than one chunk, the claim keeps its start values: one chunk,
        // bundle -1, zero items.
        if (chunks > need && model.validBundle(bundle) && model.passesDataAt(bundle)) {
          need = chunks;
          needBundle = bundle;
          needItems = items;
        }
      }
      // NPU outputs are taken as rank 4 with the leading dimension of the first input as their
      // batch, so the item count carries on to the layers reading them.
      const MaybeExtent output = first && first->rank > 0 ? MaybeExtent(Extent{4, first->first}) : std::nullopt;
      for (const std::string& name : layer.outputList) extents[name] = output;
    }
    for (const std::string& name : layer.removeActList) extents.erase(name);
  }
  request.size(need, needBundle, needItems);
}

}  // namespace

void setHostLayerCheck(HostLayerCheck check) { gHostLayerCheck = check; }

// Returns 0 for HWC and 1 for CHW, judged by dimensions 1 to 3; the batch in dimension 0 is not
// compared. HWC is tried first, so a shape fitting both, such as 3 x 3 x 3 for an input of that
// size, gives 0. A mismatch also returns 0, so `status` must be read before the result.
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
    // For an input of height 224, width 224 and channel 3, the tensor [1, 3, 224, 224] fails the
    // HWC test at d1 = 3 and is matched here.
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

// Names and tensors pair up by position until the shorter list ends. A name left without a tensor
// is only noticed when collectTensorsByName looks for it; a name already present gets the new
// tensor.
void storeTensorsByName(TensorMap& map, const std::vector<std::string>& names,
                        const std::vector<tavrel::Tensor>& tensors) {
  for (size_t i = 0; i < names.size() && i < tensors.size(); ++i) map[names[i]] = tensors[i];
}

// The tensors come out in the order of `names`, with a repeated name giving its tensor twice.
// `reader` opens the error message. After a false return `tensors` holds just those found before
// the missing name.
bool collectTensorsByName(const TensorMap& map, const std::vector<std::string>& names, const std::string& reader,
                          std::vector<tavrel::Tensor>& tensors) {
  tensors.clear();
  tensors.reserve(names.size());
  for (const std::string& name : names) {
    const auto found = map.find(name);
    if (found == map.end()) {
      VY_LOG_ERROR("{} \"{}\", but no layer before makes it or one removed it: the model file is broken.", reader,
                   name);
      return false;
    }
    tensors.push_back(found->second);
  }
  return true;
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

// A slash in a layer name would be read as a directory in the dump path, so "a/b" becomes "a_b".
std::string sanitizeLayerName(std::string name) {
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

// Writes raw elements with no header, so shape and type must be known from elsewhere to read the
// file. An existing file is replaced, but the directory has to exist already, since fopen does not
// create it.
StatusCode saveTensor(const tavrel::Tensor& tensor, const std::string& path) {
  const std::string file = path + ".bin";
  // A view too large for the host is not written: its elements are nowhere.
  tavrel::Tensor dense;
  if (denseResult(tensor, "The tensor for " + file, dense) != StatusCode::OK) {
    return StatusCode::Model_FailedToSaveTensor;
  }
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) {
    VY_LOG_ERROR("Failed to open file, {}", file);
    return StatusCode::Model_FailedToSaveTensor;
  }
  // The tensor's own bytes: element count times its element width.
  const size_t bytes = static_cast<size_t>(dense.numel()) * tavrel::elementSize(dense.dtype());
  // A tensor without elements skips fwrite and still leaves an empty file.
  const bool written = bytes == 0 || std::fwrite(dense.data(), 1, bytes, out) == bytes;
  // The file is closed even after a failed write, and the result of fclose counts too: buffered
  // bytes may reach the disk only then, so a full disk can show up here first.
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) {
    VY_LOG_ERROR("Failed to write file, {}", file);
    return StatusCode::Model_FailedToSaveTensor;
  }
  return StatusCode::OK;
}

// Walks the layers in order and keeps the live tensors by name in `map`: each layer gathers its
// inputs there, runs on the host or the NPU, and stores its results for later readers. Errors
// return an empty vector with `status` set. Callers should go by `status`, since a variant listing
// no outputs also returns an empty vector.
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
  // or, when it has none, the counter's. Its walk passes data on the card when
  // it runs two NPU layers or more, one of whose bundles reads or leaves data
  // the card keeps.
  int32_t lastBundle = -1;
  size_t npuLayers = 0;
  bool keepsData = false;
  for (const OpDesc& layer : variant.opDescs) {
    if (layer.isUnsupported) continue;
    // Must number bundles exactly as the walk below does, where the counter stands one past the
    // last bundle run. Otherwise runNPUModel would be told a last bundle that the final NPU layer
    // does not run.
    lastBundle = layer.bundleIndex >= 0 ? layer.bundleIndex : lastBundle + 1;
    ++npuLayers;
    keepsData = keepsData || model.passesDataAt(lastBundle);
  }
  // What the request holds of the model for its whole walk: its lanes, taken
  // at its first NPU layer and given back however the walk ends. A walk
  // passing data sizes them first by what its bundles that pass data need;
  // any other takes them as a request of one bundle does.
  RequestClaim request(&model.mLanes, requestId);
  const bool passing = keepsData && npuLayers >= 2 && !model.mLanes.empty();
  bool sized = false;
  const bool dump = isEnvFlagOn(kDumpFlag);
  TensorMap map;
  int32_t counter = 0;
  // Model inputs enter the map like layer results, so layers read both the same way. An input the
  // caller left out surfaces as a missing name at the first layer reading it.
  storeTensorsByName(map, variant.modelInputList, inputs);
  for (size_t at = 0; at < variant.opDescs.size(); ++at) {
    const OpDesc& layer = variant.opDescs[at];
    std::vector<tavrel::Tensor> gathered;
    if (!collectTensorsByName(map, layer.inputList, "Layer \"" + layer.layerName + "\" reads", gathered)) {
      status = StatusCode::InternalError;
      return {};
    }
    if (layer.isUnsupported) {
      // The pointer is loaded once into a local, so a concurrent setHostLayerCheck(nullptr) cannot
      // slip in between the null test and the call. A changed check takes effect from the next
      // host layer.
      const HostLayerCheck check = gHostLayerCheck.load(std::memory_order_relaxed);
      if (check != nullptr && !check(layer, gathered)) {
        VY_LOG_ERROR("Layer \"{}\" was refused by the host layer check.", layer.layerName);
        status = StatusCode::Model_PredictError;
        return {};
      }
      tavrel::Tensor result = layer.runCPU(gathered, status);
      if (status != StatusCode::OK) return {};
      map[layer.layerName] = result;
      // The result of saveTensor is ignored on purpose of the walk: a failed dump does not end the
      // request.
      if (dump) saveTensor(result, "layer/" + sanitizeLayerName(layer.layerName));
    } else {
      const int32_t bundle = layer.bundleIndex >= 0 ? layer.bundleIndex : counter;
      // The empty test protects the calls of gathered.front() below, which supply the memory
      // format and the batch.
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
      // The first input alone decides the format, which then applies to the infer info, the output
      // tensors and the run of this layer.
      const uint8_t format = guessMemoryFormat(gathered.front(), op.mInputs.front(),
                                               op.mInputNames.empty() ? "" : op.mInputNames.front(), status);
      if (status != StatusCode::OK) return {};
      const std::vector<std::vector<int64_t>> shapes = shapesOf(gathered);
      // A value above 2147483647 would turn negative in the int32_t cast below.
      if (cacheSize > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
        status = StatusCode::Model_CacheOverflow;
        return {};
      }
      const InferInfo info = variant.supportBatchLLM
                                 ? op.acquireInferInfo(shapes, format, batchParams, status)
                                 : op.acquireInferInfo(shapes, format, static_cast<int32_t>(cacheSize), status);
      if (status != StatusCode::OK) return {};
      // Dimension 0 is sure to exist, because guessMemoryFormat refuses tensors that do not have
      // four dimensions.
      const int64_t batch = gathered.front().size(0);
      std::vector<tavrel::Tensor> outputs = op.acquireOutputTensors(
          static_cast<int32_t>(batch), info.output_seqlens, static_cast<uint8_t>(tavrel::DType::kF32), format);
      // acquireOutputTensors has no status argument; an output it could not shape shows only as an
      // undefined tensor, so this must be tested before the run.
      for (const tavrel::Tensor& output : outputs) {
        if (!output.defined()) {
          VY_LOG_ERROR("Layer \"{}\" has an output that cannot be shaped.", layer.layerName);
          status = StatusCode::Model_ShapeMismatched;
          return {};
        }
      }
      // Sizing waits for the first NPU layer because the host layers before it have run by then
      // and `map` holds the real sizes of their results. It must come before runNPUModel, where
      // the request takes its lanes, and it happens once per walk.
      if (passing && !sized) {
        sizeClaim(model, variant, at, map, request);
        sized = true;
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
    // Removal follows the storing of results, so a layer can drop its own inputs once it has used
    // them. Without it each intermediate tensor would stay in the map until the walk ends.
    for (const std::string& name : layer.removeActList) map.erase(name);
  }
  status = StatusCode::OK;
  std::vector<tavrel::Tensor> results;
  // An output may come from any layer or be a model input, as long as no removeActList has dropped
  // it on the way.
  if (!collectTensorsByName(map, variant.modelOutputList, "The model output list names", results)) {
    status = StatusCode::InternalError;
    return {};
  }
  for (size_t j = 0; j < results.size(); ++j) {
    tavrel::Tensor& tensor = results[j];
    // An undefined tensor is left for the caller's element-type check to refuse.
    if (!tensor.defined() || tensor.dtype() == tavrel::DType::kF32) continue;
    tavrel::Tensor converted;
    // Outputs of other element types are converted, so defined results leave as F32. Indexing
    // modelOutputList by j is valid because collecting succeeded with one tensor per name.
    status = denseResult(tensor, outputLabel(j, variant.modelOutputList[j]), converted, tavrel::DType::kF32);
    if (status != StatusCode::OK) return {};
    tensor = std::move(converted);
  }
  return results;
}

}  // namespace ketrovan
