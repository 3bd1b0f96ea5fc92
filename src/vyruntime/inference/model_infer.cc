// Synchronous inference: variant selection by input shape, input tensors that
// view the caller's memory, and the NPU-only road into the caller's outputs.
#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <vyruntime/ndarray.h>

#include "tavrel/tensor.h"
#include "vyruntime/base/log.h"
#include "vyruntime/inference/model_run.h"
#include "vyruntime/inference/result_arrays.h"
#include "vyruntime/model/model_desc.h"
#include "vyruntime/model/model_impl.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/shape_text.h"
#include "vyruntime/base/trace.h"

namespace ketrovan {
namespace {

// Batch size of a shape: its first dimension when it has four, else 1.
int64_t batchOf(const std::vector<int64_t>& shape) { return shape.size() == 4 ? shape[0] : 1; }

// With expected -32, a given 64 matches (64 % 32 == 0) and 50 does not (50 % 32 == 18). A given 0
// also passes the negative case, which is one reason inferWith checks every dimension again after
// a variant is chosen.
bool dimensionMatches(int64_t given, int64_t expected) {
  if (expected > 0) return given == expected;
  // A negative dimension accepts any multiple of its magnitude, taken unsigned
  // (-2^63 has no signed one); 0 accepts nothing.
  if (expected < 0) return static_cast<uint64_t>(given) % (0 - static_cast<uint64_t>(expected)) == 0;
  return false;
}

// Bytes of one element of an output container.
template <typename Out>
constexpr uint64_t elementBytes() {
  // The || binds tighter than the ?:, so both float containers give 4 and the int8 containers give
  // 1. runNPUOnly uses the figure to work out how much host memory one item's outputs take.
  return std::is_same_v<Out, NDArray<float>> || std::is_same_v<Out, std::vector<float>> ? sizeof(float) : 1;
}

// The NPU-only road: outputs sized and viewed by the bundle's descriptor, then
// repositioned, run and brought back straight into them.
template <typename Out>
StatusCode runNPUOnly(ModelImpl& model, const ModelDesc& variant, const std::vector<tavrel::Tensor>& inputs,
                      std::vector<Out>& outputs, bool keepBatch, uint8_t format, uint32_t cacheSize,
                      uint64_t requestId) {
  // The first operation supplies the descriptor that sizes the request, and the last one tells
  // runNPUModel where to end. Both indices have to be valid here, because the first is used below
  // as a plain index into mNPUOpDescs.
  const OpDesc* first = variant.getFirstSupportedOpDesc();
  const OpDesc* last = variant.getLastSupportedOpDesc();
  if (first == nullptr || last == nullptr || !model.validBundle(first->bundleIndex) ||
      !model.validBundle(last->bundleIndex)) {
    VY_LOG_ERROR("The variant has no NPU operation to run.");
    return StatusCode::InternalError;
  }
  const NPUOpDesc& op = model.mNPUOpDescs[static_cast<size_t>(first->bundleIndex)];
  // The public entries take an unsigned cache size, but acquireInferInfo takes a signed one. A
  // caller's -1 arrives as 4294967295 and is refused here instead of turning negative again in the
  // cast below; the log shows both readings.
  if (cacheSize > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    VY_LOG_ERROR("Cache size {} is out of range (negative; {} as unsigned).", static_cast<int32_t>(cacheSize),
                 cacheSize);
    return StatusCode::Model_CacheOverflow;
  }
  // These shapes are read back from the tensors, whose rank makeInputTensors may have changed. It
  // only adds or drops a leading 1, so batchOf still gives the caller's batch: {1,224,224,3} cut
  // to {224,224,3} counts as 1 either way.
  const std::vector<std::vector<int64_t>> shapes = shapesOf(inputs);
  const int64_t batch = shapes.empty() ? 1 : batchOf(shapes.front());
  StatusCode status = StatusCode::OK;
  const InferInfo info = op.acquireInferInfo(shapes, format, static_cast<int32_t>(cacheSize), status);
  if (status != StatusCode::OK) return status;
  // The whole request's host memory is held before any of it is allocated,
  // until its buffers are lent.
  BufferHold<AcceleratorImpl> hold(model.mMemoryPool);
  // This is the size for one batch item, not for the request; the multiplication by batch comes
  // after the arrays exist. The output sequence lengths in info must therefore be known first,
  // which is why acquireInferInfo runs earlier.
  const uint64_t arrayBytes = op.outputItemBytes(info.output_seqlens, elementBytes<Out>());
  // A request that does not fit leaves here, before acquireOutputData has touched the caller's
  // outputs.
  status = model.checkRequestMemory(first->bundleIndex, batch, info, arrayBytes, hold);
  if (status != StatusCode::OK) return status;
  std::vector<tavrel::Tensor> views;
  // An array carries a shape, so its overload must be told whether to keep the batch dimension. A
  // vector is flat and has no such choice, hence the shorter overload in the other branch, where
  // keepBatch is cast to void to avoid an unused-parameter warning.
  if constexpr (std::is_same_v<Out, NDArray<float>> || std::is_same_v<Out, NDArray<int8_t>>) {
    status = op.acquireOutputData(outputs, views, static_cast<int32_t>(batch), keepBatch ? 1 : 0, format,
                                  info.output_seqlens);
    if (status != StatusCode::OK) return status;
  } else {
    (void)keepBatch;
    status = op.acquireOutputData(outputs, views, static_cast<int32_t>(batch), format, info.output_seqlens);
    if (status != StatusCode::OK) return status;
    // runNPUModel writes through these views, so the vector form goes on only when there is
    // exactly one for each declared output.
    if (views.size() != op.mOutputs.size()) return StatusCode::Model_ShapeMismatched;
  }
  // The output arrays are the caller's now.
  uint64_t arrays = 0;
  // For 4000 bytes an item and batch 8 this gives 32000. A product too large for 64 bits becomes
  // the largest value rather than wrapping round to a small one, and the clamp keeps a negative
  // batch from turning into a huge unsigned factor.
  if (__builtin_mul_overflow(arrayBytes, static_cast<uint64_t>(std::max<int64_t>(batch, 0)), &arrays)) {
    arrays = UINT64_MAX;
  }
  // The arrays' share is spent before the run, since they are allocated by now; what remains of
  // the hold goes to runNPUModel by address.
  hold.spend(arrays);
  return model.runNPUModel(inputs, views, first->bundleIndex, format, info, last->bundleIndex, requestId, &hold);
}

// A BatchParam list that the call's road does not read (why: the variant's
// reason) is said once per model, whichever of several threads' calls brings
// one first; an empty list is no list.
void sayUnreadBatchParams(ModelImpl& model, const std::vector<BatchParam>& batchParams, const char* why,
                          uint32_t cacheSize) {
  // The order of the tests matters. An empty list returns first and so does not use up the one
  // warning, the relaxed load spares later calls the atomic write, and exchange returns the
  // earlier value, so exactly one of several racing threads sees false and logs.
  if (batchParams.empty() || model.mUnreadBatchParamsSaid.load(std::memory_order_relaxed) ||
      model.mUnreadBatchParamsSaid.exchange(true)) {
    return;
  }
  VY_LOG_WARN(
      "Model \"{}\" does not read the `BatchParam` list it was given: its variant {}. The list is ignored and "
      "the call runs with cache size {} (said once per model).",
      model.mPath, why, cacheSize);
}

// The host-offload road: the layer-graph walk, then its float32 results into
// the caller's container.
template <typename Out>
StatusCode runHostOffload(ModelImpl& model, const std::vector<tavrel::Tensor>& inputs, std::vector<Out>& outputs,
                          uint32_t cacheSize, const std::vector<BatchParam>& batchParams, int variantIndex,
                          uint64_t requestId) {
  StatusCode status = StatusCode::OK;
  std::vector<tavrel::Tensor> results =
      runModel(model, inputs, cacheSize, batchParams, variantIndex, requestId, status);
  if (status != StatusCode::OK) return status;
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "build user output");
  // The names serve only the labels in error messages. The list may be shorter than the results,
  // in which case outputLabel gets an empty name and the index.
  const std::vector<std::string>& names = model.mModelDescs[static_cast<size_t>(variantIndex)].modelOutputList;
  // The container takes the number of results, whatever the caller had in it. If a later
  // conversion fails, the outputs before it stay filled, so the contents count only when the
  // status is OK.
  outputs.resize(results.size());
  for (size_t j = 0; j < results.size(); ++j) {
    // Every output is handed back whole, or the call fails at the first that is not.
    const std::string what = outputLabel(j, j < names.size() ? names[j] : std::string());
    // Host offload is reached with float inputs only, and the float entries all use float
    // containers, so the other branch here is the vector of float.
    if constexpr (std::is_same_v<Out, NDArray<float>>) {
      status = moveToNDArray(results[j], what, outputs[j]);
    } else {
      status = tensorToVector(results[j], what, outputs[j]);
    }
    if (status != StatusCode::OK) return status;
  }
  return StatusCode::OK;
}

// The returning forms: an empty container, filled by the status-returning form.
template <typename Out, typename Call>
Out returning(StatusCode& status, Call call) {
  // The container is returned on failure too, empty or partly filled, so callers must look at
  // status first. Out has to be named at each call because nothing in the arguments lets the
  // compiler deduce it.
  Out outputs;
  status = call(outputs);
  return outputs;
}

}  // namespace

// Each shape is brought to four dimensions and its last three are compared with the declared ones,
// whose order is fixed as h, w, c. With format 1, {2,3,224,224} reads as c=3, h=224, w=224 and
// matches a declared {224,224,3}. The batch of 2 plays no part in the match.
bool ModelDesc::doesInputShapeMatch(const std::vector<std::vector<int64_t>>& shapes, uint8_t format) const {
  if (shapes.size() != inputShapes.size()) return false;
  for (size_t j = 0; j < shapes.size(); ++j) {
    std::vector<int64_t> shape = shapes[j];
    // Working on a copy with a leading 1 lets the code below use indices 1 to 3 for both ranks;
    // the caller's shape stays as given.
    if (shape.size() == 3) shape.insert(shape.begin(), 1);
    if (shape.size() != 4 || inputShapes[j].size() != 3) return false;
    int64_t h = 0, w = 0, c = 0;
    if (format == 0) {
      h = static_cast<uint32_t>(shape[1]), w = static_cast<uint32_t>(shape[2]), c = static_cast<uint32_t>(shape[3]);
    } else if (format == 1) {
      c = static_cast<uint32_t>(shape[1]), h = static_cast<uint32_t>(shape[2]), w = static_cast<uint32_t>(shape[3]);
    } else {
      VY_LOG_ERROR("Invalid memory format 0x{:x}", format);
      return false;
    }
    // A mismatch is not logged here, because a later variant may still accept the shapes; the
    // search logs once when none does.
    if (!dimensionMatches(h, inputShapes[j][0]) || !dimensionMatches(w, inputShapes[j][1]) ||
        !dimensionMatches(c, inputShapes[j][2])) {
      return false;
    }
  }
  return true;
}

// The tensors take the ranks the model's raw inputs have, whatever rank the caller used. The loop
// stops at the shorter list, and inferWith has already made sure that both lists have the same
// length. The pointers must stay valid for as long as the tensors are used.
std::vector<tavrel::Tensor> ModelDesc::makeInputTensors(const std::vector<const void*>& data,
                                                        const std::vector<std::vector<int64_t>>& shapes,
                                                        tavrel::DType type) const {
  std::vector<tavrel::Tensor> tensors;
  for (size_t i = 0; i < data.size() && i < shapes.size(); ++i) {
    std::vector<int64_t> shape = shapes[i];
    // Without a raw shape for this input the rank is the shape's own, so neither adjustment below
    // applies.
    const size_t rank = i < rawInputShapes.size() ? rawInputShapes[i].size() : shape.size();
    // For rank 4, {224,224,3} becomes {1,224,224,3}; for rank 3 the reverse happens. A shape such
    // as {2,224,224,3} is left alone even for rank 3, since dropping its first dimension would
    // lose half the data.
    if (shape.size() == 3 && rank == 4) {
      shape.insert(shape.begin(), 1);
    } else if (shape.size() == 4 && shape[0] == 1 && rank == 3) {
      shape.erase(shape.begin());
    }
    // TensorData takes a non-const pointer, while inputs travel as const through the entries; the
    // cast only bridges the two types.
    tensors.emplace_back(tavrel::TensorData(const_cast<void*>(data[i]), shape, type));
  }
  return tensors;
}

// The first variant that matches wins, so the order of mModelDescs decides between overlapping
// ones. If {-32,-32,3} stands before {224,224,3}, an input of 224 by 224 picks the former, as 224
// is 7 times 32. The result is an index, or -1 with status set.
int ModelImpl::checkInputShapesAndfindMatchingVariantIndex(const std::vector<std::vector<int64_t>>& shapes,
                                                          uint8_t format, StatusCode& status) const {
  // Set up front so that every failing return below carries it; only a match changes it to OK.
  status = StatusCode::Model_ShapeMismatched;
  if (shapes.empty()) {
    VY_LOG_ERROR("Input shape {} (empty input shape) is invalid.", formatShapes(shapes));
    return -1;
  }
  for (size_t i = 0; i < shapes.size(); ++i) {
    // A three-dimensional shape counts as batch 1, so it may stand beside {1,224,224,3} but not
    // beside {2,224,224,3}.
    if (batchOf(shapes[i]) != batchOf(shapes[0])) {
      VY_LOG_ERROR("Batch size is not the same for {}th input tensor.", i);
      return -1;
    }
  }
  for (size_t v = 0; v < mModelDescs.size(); ++v) {
    if (mModelDescs[v].doesInputShapeMatch(shapes, format)) {
      status = StatusCode::OK;
      return static_cast<int>(v);
    }
  }
  VY_LOG_ERROR("Input shape {} is invalid.", formatShapes(shapes));
  return -1;
}

// All the synchronous infer overloads end here. The checks run from the launch state through the
// inputs to the variant, and only then does the call take the host-offload or the NPU-only road.
// For the array forms, inputs and shapes are references to vectors that are still empty on entry
// and are filled by checkInputs.
template <typename In, typename Out>
StatusCode ModelImpl::inferWith(const std::vector<const In*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                                std::vector<Out>& outputs, bool keepBatch, uint8_t format, uint32_t cacheSize,
                                const std::vector<BatchParam>& batchParams,
                                const std::function<StatusCode()>& checkInputs) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "infer");
  // The number is drawn before the launch check, so refused calls use one up too; fetch_add gives
  // concurrent calls different numbers.
  const uint64_t requestId = mRequestCounter.fetch_add(1);
  // Dispose waits for this call to end before it tears the launch down.
  const LaunchedCall call(*this);
  if (!call) return StatusCode::Model_NotLaunched;
  StatusCode status = StatusCode::OK;
  // Nothing above may read inputs or shapes, since this call is what fills them for the array
  // forms. The pointer forms pass no check.
  if (checkInputs) {
    if (const StatusCode inputsStatus = checkInputs(); inputsStatus != StatusCode::OK) return inputsStatus;
  }
  const int index = checkInputShapesAndfindMatchingVariantIndex(shapes, format, status);
  if (index < 0) return status;
  // This comes before the loop that indexes inputs by shape position. The shapes are known not to
  // be empty here, because the variant search refuses an empty list.
  if (inputs.size() != shapes.size()) {
    VY_LOG_ERROR("Size of inputs and shapes is mismatched (inputs.size(): {}, shapes.size(): {}", inputs.size(),
                 shapes.size());
    return StatusCode::Model_ShapeMismatched;
  }
  // The variant match ignores the batch, so its range is checked here. The upper bound is what
  // makes the narrowing to int32_t in runNPUOnly lossless.
  const int64_t batch = batchOf(shapes.front());
  if (batch < 1 || batch > std::numeric_limits<int32_t>::max()) {
    VY_LOG_ERROR("Input shape {} is invalid.", formatShapes(shapes));
    return StatusCode::Model_ShapeMismatched;
  }
  for (size_t i = 0; i < shapes.size(); ++i) {
    for (int64_t d : shapes[i]) {
      // A variant with a negative dimension lets a 0 through the match, as 0 is a multiple of
      // anything, so dimensions below 1 are turned away here.
      if (d < 1) {
        VY_LOG_ERROR("Input shape {} is invalid.", formatShapes(shapes));
        return StatusCode::Model_ShapeMismatched;
      }
    }
    if (inputs[i] == nullptr) {
      VY_LOG_ERROR("Input {} has no memory.", i);
      return StatusCode::Model_BufferSizeMismatched;
    }
  }
  const ModelDesc& variant = mModelDescs[static_cast<size_t>(index)];
  if (!variant.isSingleNPULayer) {
    // The branches are chosen at compile time, so runHostOffload is instantiated for float inputs
    // alone and needs no conversion to int8 outputs.
    if constexpr (std::is_same_v<In, uint8_t>) {
      VY_LOG_ERROR("UINT8 Model is not expected for a model with CPU-offload.");
      return StatusCode::Model_ShapeMismatched;
    } else if constexpr (std::is_same_v<In, int8_t>) {
      VY_LOG_ERROR("Int8 inference is not supported for a model with CPU-offload.");
      return StatusCode::Model_DtypeMismatched;
    } else {
      if (format != 0) {
        VY_LOG_ERROR("CHW parameter is not expected for a model with CPU-offload.");
        return StatusCode::Model_ShapeMismatched;
      }
      if (batch != 1) {
        VY_LOG_ERROR("Batched inference is not implemented yet for CPU-offload");
        return StatusCode::NotImplemented;
      }
      if (!variant.supportBatchLLM) {
        sayUnreadBatchParams(*this, batchParams,
                             "walks its layers without one, its description not asking for it "
                             "(\"supportBatchLLM\")",
                             cacheSize);
      }
      const std::vector<const void*> data(inputs.begin(), inputs.end());
      return runHostOffload(*this, variant.makeInputTensors(data, shapes, dtypeOf<In>()), outputs, cacheSize,
                            batchParams, index, requestId);
    }
  }
  // int8 results are the card's bytes: only an Int8 first output has them (the
  // pointer entry too, which would otherwise hand out bytes of wider elements).
  if constexpr (std::is_same_v<Out, NDArray<int8_t>> || std::is_same_v<Out, std::vector<int8_t>>) {
    // This runs before any output is sized or allocated. Without a valid operation the check is
    // skipped, and runNPUOnly then reports the missing operation itself.
    const OpDesc* first = variant.getFirstSupportedOpDesc();
    if (first != nullptr && validBundle(first->bundleIndex)) {
      const NPUOpDesc& op = mNPUOpDescs[static_cast<size_t>(first->bundleIndex)];
      if (op.mOutputs.empty() || op.mOutputs.front().npu_data_type != static_cast<uint8_t>(DataType::Int8)) {
        VY_LOG_ERROR("Int8 Output is not supported for a model with Float16 NPU DataType.");
        return StatusCode::Model_DtypeMismatched;
      }
    }
  }
  sayUnreadBatchParams(*this, batchParams, "is one layer on the card, which reads a cache size and no list",
                       cacheSize);
  const std::vector<const void*> data(inputs.begin(), inputs.end());
  const std::vector<tavrel::Tensor> tensors = variant.makeInputTensors(data, shapes, dtypeOf<In>());
  return runNPUOnly(*this, variant, tensors, outputs, keepBatch, format, cacheSize, requestId);
}

// Builds full shapes for the entries that are given only a batch, from the first variant alone. A
// declared {224,224,3} with batch 4 becomes {4,3,224,224} for format 1 and {4,224,224,3}
// otherwise. A negative declared dimension is copied as it is and ends in Model_ShapeMismatched,
// so such inputs need the entries that take shapes.
std::vector<std::vector<int64_t>> ModelImpl::derivedShapes(int32_t batch, uint8_t format) const {
  std::vector<std::vector<int64_t>> shapes;
  if (mModelDescs.empty()) return shapes;
  for (const std::vector<int64_t>& s : mModelDescs.front().inputShapes) {
    if (s.size() != 3) {
      shapes.push_back(s);
    } else if (format == 1) {
      shapes.push_back({batch, s[2], s[0], s[1]});
    } else {
      shapes.push_back({batch, s[0], s[1], s[2]});
    }
  }
  return shapes;
}

// Appends one shape and one pointer for each input, which keeps the two lists in step. The
// pointers lead into the arrays themselves, so inputs must outlive their use. After a failure the
// lists hold the inputs before the bad one.
template <typename T>
StatusCode ModelImpl::inferArrays(const std::vector<NDArray<T>>& inputs, std::vector<std::vector<int64_t>>& shapes,
                                  std::vector<const T*>& data) const {
  for (size_t i = 0; i < inputs.size(); ++i) {
    int64_t count = 1;
    for (int64_t d : inputs[i].shape()) {
      // -1 marks a count that cannot be right: either a dimension below 1 or a product beyond 64
      // bits, such as 2^32 times 2^32. The break keeps later dimensions from changing the mark.
      if (d < 1 || __builtin_mul_overflow(count, d, &count)) count = -1;
      if (count < 0) break;
    }
    if (inputs[i].data() == nullptr) {
      VY_LOG_ERROR("Input {} of shape {} has no memory: its data pointer is null.", i,
                   formatShape(inputs[i].shape()));
      return StatusCode::Model_BufferSizeMismatched;
    }
    // A {2,3} array must report 6 elements. Since the tensors are later built from pointer and
    // shape alone, this is the step that ties the shape to the memory behind it.
    if (count < 0 || count != inputs[i].size()) {
      VY_LOG_ERROR("Input {} of shape {} holds {} elements.", i, formatShape(inputs[i].shape()), inputs[i].size());
      return StatusCode::Model_BufferSizeMismatched;
    }
    shapes.push_back(inputs[i].shape());
    data.push_back(inputs[i].data());
  }
  return StatusCode::OK;
}

// Each use defines two overloads: one with explicit shapes, and one with a batch that derives the
// shapes and calls the first. A raw pointer carries no length, so the caller must supply as many
// elements as the shape multiplies out to. The true for keepBatch has no effect on vector outputs.
#define VY_INFER_POINTERS(In, Out)                                                                              \
  StatusCode ModelImpl::infer(const std::vector<In*>& inputs, const std::vector<std::vector<int64_t>>& shapes,  \
                              std::vector<std::vector<Out>>& outputs, uint8_t format, uint32_t cacheSize,       \
                              const std::vector<BatchParam>& batchParams) {                                     \
    return inferWith(std::vector<const In*>(inputs.begin(), inputs.end()), shapes, outputs, true, format,       \
                     cacheSize, batchParams);                                                                   \
  }                                                                                                             \
  StatusCode ModelImpl::infer(const std::vector<In*>& inputs, std::vector<std::vector<Out>>& outputs,           \
                              int32_t batch, uint8_t format, uint32_t cacheSize) {                              \
    return infer(inputs, derivedShapes(batch, format), outputs, format, cacheSize);                             \
  }
VY_INFER_POINTERS(uint8_t, float)
VY_INFER_POINTERS(int8_t, int8_t)
VY_INFER_POINTERS(int8_t, float)
#undef VY_INFER_POINTERS

StatusCode ModelImpl::infer(const std::vector<float*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                            std::vector<std::vector<float>>& outputs, uint8_t format, uint32_t cacheSize,
                            const std::vector<BatchParam>& batchParams) {
  return inferWith(std::vector<const float*>(inputs.begin(), inputs.end()), shapes, outputs, true, format,
                   cacheSize, batchParams);
}

// The empty list means that no unread-list warning can come from this form.
StatusCode ModelImpl::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                            int32_t batch, uint8_t format, uint32_t cacheSize) {
  return infer(inputs, derivedShapes(batch, format), outputs, format, cacheSize, {});
}

// The lambda captures shapes and data by reference, which works because inferWith calls it before
// returning. keepBatch is worked out before the inputs are checked, hence the test for an empty
// list, and the first input alone decides it: four dimensions in, batch dimension kept in the
// outputs.
#define VY_INFER_ARRAYS(In, Out)                                                                                 \
  StatusCode ModelImpl::infer(const std::vector<NDArray<In>>& inputs, std::vector<NDArray<Out>>& outputs,       \
                              uint8_t format, uint32_t cacheSize, const std::vector<BatchParam>& batchParams) { \
    std::vector<std::vector<int64_t>> shapes;                                                                   \
    std::vector<const In*> data;                                                                                \
    /* Checked (and logged) once the call has its request number and holds the launch. */                    \
    const auto check = [&] { return inferArrays(inputs, shapes, data); };                                       \
    const bool keepBatch = !inputs.empty() && inputs.front().shape().size() == 4;                               \
    return inferWith(data, shapes, outputs, keepBatch, format, cacheSize, batchParams, check);                  \
  }
VY_INFER_ARRAYS(uint8_t, float)
VY_INFER_ARRAYS(float, float)
VY_INFER_ARRAYS(int8_t, int8_t)
VY_INFER_ARRAYS(int8_t, float)
#undef VY_INFER_ARRAYS
// Also used by the asynchronous entries.
template StatusCode ModelImpl::inferArrays(const std::vector<NDArray<uint8_t>>&, std::vector<std::vector<int64_t>>&,
                                          std::vector<const uint8_t*>&) const;
// The template's body is in a source file, so other translation units can link only to the element
// types instantiated here; a further type needs its own line.
template StatusCode ModelImpl::inferArrays(const std::vector<NDArray<int8_t>>&, std::vector<std::vector<int64_t>>&,
                                          std::vector<const int8_t*>&) const;
template StatusCode ModelImpl::inferArrays(const std::vector<NDArray<float>>&, std::vector<std::vector<int64_t>>&,
                                          std::vector<const float*>&) const;

std::vector<std::vector<float>> ModelImpl::infer(const std::vector<uint8_t*>& inputs,
                                                 const std::vector<std::vector<int64_t>>& shapes, uint8_t format,
                                                 uint32_t cacheSize, StatusCode& status) {
  // The generic lambda receives the container by reference, and its type selects the
  // status-returning overload, not this function again.
  return returning<std::vector<std::vector<float>>>(
      status, [&](auto& outputs) { return infer(inputs, shapes, outputs, format, cacheSize); });
}

std::vector<std::vector<float>> ModelImpl::infer(const std::vector<uint8_t*>& inputs, int32_t batch, uint8_t format,
                                                 uint32_t cacheSize, StatusCode& status) {
  return returning<std::vector<std::vector<float>>>(
      status, [&](auto& outputs) { return infer(inputs, outputs, batch, format, cacheSize); });
}

std::vector<std::vector<float>> ModelImpl::infer(const std::vector<float*>& inputs,
                                                 const std::vector<std::vector<int64_t>>& shapes, uint8_t format,
                                                 uint32_t cacheSize, const std::vector<BatchParam>& batchParams,
                                                 StatusCode& status) {
  // Of the vector-returning forms, this is the one that hands on a BatchParam list; the others
  // leave it to the default or, in the float batch form, to an empty list.
  return returning<std::vector<std::vector<float>>>(
      status, [&](auto& outputs) { return infer(inputs, shapes, outputs, format, cacheSize, batchParams); });
}

std::vector<std::vector<float>> ModelImpl::infer(const std::vector<float*>& inputs, int32_t batch, uint8_t format,
                                                 uint32_t cacheSize, StatusCode& status) {
  return returning<std::vector<std::vector<float>>>(
      status, [&](auto& outputs) { return infer(inputs, outputs, batch, format, cacheSize); });
}

std::vector<NDArray<float>> ModelImpl::infer(const std::vector<NDArray<uint8_t>>& inputs, uint8_t format,
                                             uint32_t cacheSize, StatusCode& status) {
  return returning<std::vector<NDArray<float>>>(
      status, [&](auto& outputs) { return infer(inputs, outputs, format, cacheSize); });
}

std::vector<NDArray<float>> ModelImpl::infer(const std::vector<NDArray<float>>& inputs, uint8_t format,
                                             uint32_t cacheSize, const std::vector<BatchParam>& batchParams,
                                             StatusCode& status) {
  // Both this overload and the one called take five arguments; the array container in second place
  // is what tells them apart.
  return returning<std::vector<NDArray<float>>>(
      status, [&](auto& outputs) { return infer(inputs, outputs, format, cacheSize, batchParams); });
}

}  // namespace ketrovan
