// The exported Model: lifecycle, getters, repositioning and synchronous
// inference, forwarded to its ModelImpl. No exception leaves a call that
// returns a status: it becomes the call's status.
#include <vyruntime/model.h>

#include <utility>

#include "vyruntime/api/facade_args.h"
#include "vyruntime/base/exported_call.h"
#include "vyruntime/base/log.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

// Element index of a per-bundle latency list; the lists have one entry per
// bundle, and an index outside them is refused.
uint64_t latencyAt(const std::vector<uint64_t>& latencies, int index, const char* getter) {
  // The sign is tested before the cast, since -1 as size_t becomes the largest value. With two
  // entries, 0 and 1 pass while -1 and 2 are refused; an empty list refuses every index.
  if (index < 0 || static_cast<size_t>(index) >= latencies.size()) {
    // The size is cast to a signed type before 1 is taken off, so an empty list prints the range 0
    // to -1 and not a wrapped unsigned number.
    VY_LOG_ERROR("{}: bundle index {} is outside 0 to {}.", getter, index,
                 static_cast<int64_t>(latencies.size()) - 1);
    // A recorded latency can be 0 as well, so the log line is what tells a refused index from a
    // real reading.
    return 0;
  }
  return latencies[static_cast<size_t>(index)];
}

using facade::nested;
using facade::readOnly;

// A returning form: the operation fills an empty result, its status goes to sc.
template <typename Result, typename Run>
Result returned(StatusCode& sc, Run&& run) {
  // The caller names the result type because it cannot be deduced: run receives the object through
  // auto&, and its element type then selects Out in arrays, pointers or derived.
  Result outputs;
  // Written on success too, so a failure status left in sc by an earlier call does not survive.
  // run has to turn exceptions into a status itself; the three helpers below do so.
  sc = run(outputs);
  // Returned whatever the status is: callers read sc before they use the vector, which may be
  // empty or hold what the run had put in before it failed.
  return outputs;
}

constexpr const char* kInferFailed = "Failed to run inference";

// Every synchronous inference form runs through arrays, pointers or derived.
template <typename In, typename Out>
StatusCode arrays(ModelImpl& impl, const std::vector<NDArray<In>>& inputs, std::vector<NDArray<Out>>& outputs,
                  uint8_t format, uint32_t cacheSize, const std::vector<BatchParam>& batchParams) {
  // Callers set at most one of cacheSize and batchParams; the other stays 0 or {}. The {}
  // temporary lives until the calling expression ends, so the reference captured by the lambda
  // holds for this synchronous call.
  return guardedStatus(kInferFailed, [&] { return impl.infer(inputs, outputs, format, cacheSize, batchParams); });
}

// Only float inputs read batch parameters; 8-bit inputs hand theirs on to be
// said unread.
template <typename In, typename Out>
StatusCode pointers(ModelImpl& impl, const std::vector<In*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                    std::vector<std::vector<Out>>& outputs, uint8_t format, uint32_t cacheSize,
                    const std::vector<BatchParam>& batchParams) {
  // shapes come before outputs here, the reverse of the public forms that take both. The vectors
  // differ in element type, int64_t against int8_t or float, so swapped arguments do not compile.
  return guardedStatus(kInferFailed,
                       [&] { return impl.infer(inputs, shapes, outputs, format, cacheSize, batchParams); });
}

// Pointers without shapes: variant 0's input shapes behind a leading batch
// dimension.
template <typename In, typename Out>
StatusCode derived(ModelImpl& impl, const std::vector<In*>& inputs, std::vector<std::vector<Out>>& outputs,
                   int batch, uint8_t format) {
  // No form that comes here accepts a cache size or batch parameters, and the last argument is a
  // fixed 0. batch goes on as given, with no range check at this level.
  return guardedStatus(kInferFailed, [&] { return impl.infer(inputs, outputs, batch, format, 0); });
}

}  // namespace

// The special members are defaulted in this file because ModelImpl's definition is included here,
// which lets mImpl be destroyed with the complete type in view.
Model::Model() = default;
Model::~Model() = default;
// The moved-from Model is left with an empty mImpl, and the other methods dereference mImpl
// without a test: after a move it can be destroyed or assigned to, nothing else.
Model::Model(Model&& other) noexcept = default;

Model& Model::operator=(Model&& other) noexcept {
  // Taking over other.mImpl lets go of the implementation this Model had, so references returned
  // earlier by its shape and buffer getters end with it. Self-assignment changes nothing.
  if (this != &other) mImpl = std::move(other.mImpl);
  return *this;
}

std::unique_ptr<Model> Model::create(const std::string& path, StatusCode& sc) {
  return create(path, ModelConfig(), sc);
}

std::unique_ptr<Model> Model::create(const std::string& path, const ModelConfig& config, StatusCode& sc) {
  std::unique_ptr<Model> model = guardedResult<std::unique_ptr<Model>>(
      "Failed to create the model", sc, [&](std::unique_ptr<Model>& created) {
        // The shell comes first, as mImpl needs an object to sit in. If ModelImpl::create fails,
        // its status is passed out of the lambda and the check below discards the shell.
        created.reset(new Model());
        StatusCode status = StatusCode::OK;
        created->mImpl = ModelImpl::create(path, config, status);
        return status;
      });
  // The unfinished Model is destroyed on this return, so a caller holds either null or a Model
  // whose creation ended with OK.
  if (sc != StatusCode::OK) return nullptr;
  return model;
}

// The bare pointer leaves ownership of the card with acc. Moving acc afterwards changes only which
// Accelerator holds the implementation; the AcceleratorImpl stays at its address, since it can be
// neither copied nor moved.
StatusCode Model::launch(Accelerator& acc) {
  // A launch that does not reach its end undoes itself on every path, an
  // exception's included.
  return guardedStatus("Failed to launch the model", [&] { return mImpl->launch(acc.mImpl.get()); });
}
StatusCode Model::dispose() {
  return guardedStatus("Failed to dispose the model", [&] { return mImpl->dispose(); });
}

// This and the getters that follow read the ModelImpl directly and outside any guard; they have no
// status to report through.
unsigned int Model::getIdentifier() const { return mImpl->mIdentifier; }
std::string Model::getModelPath() const { return mImpl->mPath; }
CoreMode Model::getCoreMode() const { return mImpl->mConfig.getCoreMode(); }
// Asked of the implementation rather than of the configuration, and returned by value: the
// caller's list does not follow later changes.
std::vector<CoreId> Model::getTargetCores() const { return mImpl->targetCores(); }
bool Model::isTarget(CoreId id) const { return mImpl->isTarget(id); }
// The count is at least 1, and variant numbers run from 0 to the count minus 1; the shape, buffer
// and data type getters below read number 0 only.
int Model::getNumModelVariants() const { return static_cast<int>(mImpl->mModelDescs.size()); }

// Model creation refuses a file without a variant, so variant 0 exists.
const std::vector<std::vector<int64_t>>& Model::getModelInputShape() const {
  // A reference into the model description, not a copy: it is usable while this Model keeps its
  // current implementation, and a caller that needs it longer copies the vector.
  return mImpl->mModelDescs[0].inputShapes;
}
const std::vector<std::vector<int64_t>>& Model::getModelOutputShape() const {
  return mImpl->mModelDescs[0].outputShapes;
}
// The outer index is the variant, and the inner list describes that variant's input buffers.
// Python's reposition_inputs measures the caller's arrays against this list before it passes their
// pointers on.
const std::vector<BufferInfo>& Model::getInputBufferInfo() const { return mImpl->mInputBufferInfos[0]; }
const std::vector<BufferInfo>& Model::getOutputBufferInfo() const { return mImpl->mOutputBufferInfos[0]; }
DataType Model::getModelInputDataType() const { return mImpl->mInputDataTypes[0]; }
DataType Model::getModelOutputDataType() const { return mImpl->mOutputDataTypes[0]; }

uint64_t Model::getLatencyConsumed(int index) const {
  // The value comes from early_latencies in the held configuration. With {120, 80}, index 1 gives
  // 80, and index 2 gives 0 plus an error in the log.
  return latencyAt(mImpl->mConfig.early_latencies, index, "getLatencyConsumed");
}
uint64_t Model::getLatencyFinished(int index) const {
  // The same lookup in finish_latencies. The two lists are bounded separately, so when their
  // lengths differ an index can be accepted here and refused by getLatencyConsumed.
  return latencyAt(mImpl->mConfig.finish_latencies, index, "getLatencyFinished");
}

StatusCode Model::repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<Buffer>& buffers,
                                   const std::vector<std::vector<int>>& seqlens) const {
  // nested turns {A, B} into {{A}, {B}}, so one nested ModelImpl signature serves both kinds of
  // list. The implementation gets copies of the Buffer records, while the memory they describe
  // stays the caller's. The leading 0 is the variant.
  return guardedStatus(kRepositionFailed,
                       [&] { return mImpl->repositionInputs(0, readOnly(inputs), nested(buffers), seqlens); });
}
StatusCode Model::repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<std::vector<Buffer>>& buffers,
                                   const std::vector<std::vector<int>>& seqlens) const {
  // The nested lists go on as the caller's own object, with no rewrapping; readOnly copies the
  // pointers and not the elements behind them.
  return guardedStatus(kRepositionFailed,
                       [&] { return mImpl->repositionInputs(0, readOnly(inputs), buffers, seqlens); });
}
StatusCode Model::repositionInputs(const std::vector<float*>& inputs, std::vector<Buffer>& buffers,
                                   const std::vector<std::vector<int>>& seqlens) const {
  // float* and uint8_t* inputs are treated alike at this level: the element type goes on to
  // ModelImpl, and nothing is converted here.
  return guardedStatus(kRepositionFailed,
                       [&] { return mImpl->repositionInputs(0, readOnly(inputs), nested(buffers), seqlens); });
}
StatusCode Model::repositionInputs(const std::vector<float*>& inputs, std::vector<std::vector<Buffer>>& buffers,
                                   const std::vector<std::vector<int>>& seqlens) const {
  return guardedStatus(kRepositionFailed,
                       [&] { return mImpl->repositionInputs(0, readOnly(inputs), buffers, seqlens); });
}
StatusCode Model::repositionOutputs(const std::vector<Buffer>& buffers, std::vector<float*>& outputs,
                                    const std::vector<std::vector<int>>& seqlens) const {
  // Results go through bare pointers that carry no length, so each target must already have room
  // for its output. Python's reposition_outputs checks its arrays against getOutputBufferInfo
  // before it calls this.
  return guardedStatus(kRepositionFailed,
                       [&] { return mImpl->repositionOutputs(0, nested(buffers), outputs, seqlens); });
}
StatusCode Model::repositionOutputs(const std::vector<Buffer>& buffers, std::vector<std::vector<float>>& outputs,
                                    const std::vector<std::vector<int>>& seqlens) const {
  // Vector targets are passed by reference, so the implementation is able to size them, which it
  // cannot do for pointers.
  return guardedStatus(kRepositionFailed,
                       [&] { return mImpl->repositionOutputs(0, nested(buffers), outputs, seqlens); });
}
StatusCode Model::repositionOutputs(const std::vector<std::vector<Buffer>>& buffers, std::vector<float*>& outputs,
                                    const std::vector<std::vector<int>>& seqlens) const {
  // Outputs are float in all four repositionOutputs forms; only the inputs have an 8-bit
  // counterpart.
  return guardedStatus(kRepositionFailed, [&] { return mImpl->repositionOutputs(0, buffers, outputs, seqlens); });
}
StatusCode Model::repositionOutputs(const std::vector<std::vector<Buffer>>& buffers,
                                    std::vector<std::vector<float>>& outputs,
                                    const std::vector<std::vector<int>>& seqlens) const {
  return guardedStatus(kRepositionFailed, [&] { return mImpl->repositionOutputs(0, buffers, outputs, seqlens); });
}

std::vector<NDArray<int8_t>> Model::infer(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return returned<std::vector<NDArray<int8_t>>>(sc, [&](auto& outputs) {
    // The plain form runs with cache size 0 and an empty parameter list, the same values a caller
    // of the longer forms gets by passing 0 or an empty list.
    return arrays(*mImpl, inputs, outputs, kHWC, 0, {});
  });
}

std::vector<NDArray<int8_t>> Model::infer(const std::vector<NDArray<int8_t>>& inputs,
                                          const std::vector<BatchParam>& batchParams, StatusCode& sc) {
  return returned<std::vector<NDArray<int8_t>>>(sc, [&](auto& outputs) {
    // Batch parameters travel with cache size 0; no form takes both.
    return arrays(*mImpl, inputs, outputs, kHWC, 0, batchParams);
  });
}

// Python's infer always brings a cache size, 0 by default, so int8 calls from there arrive at this
// form and not at the plain one.
std::vector<NDArray<int8_t>> Model::infer(const std::vector<NDArray<int8_t>>& inputs, unsigned int cache_size,
                                          StatusCode& sc) {
  return returned<std::vector<NDArray<int8_t>>>(sc, [&](auto& outputs) {
    return arrays(*mImpl, inputs, outputs, kHWC, cache_size, {});
  });
}

// The caller's vector is used as it stands and may already hold arrays: the Python layer passes
// views of its own arrays here, and afterwards copies from any array the runtime made instead.
StatusCode Model::infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs) {
  return arrays(*mImpl, inputs, outputs, kHWC, 0, {});
}

StatusCode Model::infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                        const std::vector<BatchParam>& batchParams) {
  return arrays(*mImpl, inputs, outputs, kHWC, 0, batchParams);
}

// The third argument's type alone separates this from the form above: a number is a cache size, a
// vector is batch parameters.
StatusCode Model::infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                        unsigned int cache_size) {
  return arrays(*mImpl, inputs, outputs, kHWC, cache_size, {});
}

std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<float>>& inputs, StatusCode& sc) {
  return returned<std::vector<NDArray<float>>>(sc, [&](auto& outputs) {
    return arrays(*mImpl, inputs, outputs, kHWC, 0, {});
  });
}

// Float inputs are the ones whose batch parameters can have an effect, and only in a model that
// reads such a list; other models run as if none were given.
std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<float>>& inputs,
                                         const std::vector<BatchParam>& batchParams, StatusCode& sc) {
  return returned<std::vector<NDArray<float>>>(sc, [&](auto& outputs) {
    return arrays(*mImpl, inputs, outputs, kHWC, 0, batchParams);
  });
}

std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<float>>& inputs, unsigned int cache_size,
                                         StatusCode& sc) {
  return returned<std::vector<NDArray<float>>>(sc, [&](auto& outputs) {
    return arrays(*mImpl, inputs, outputs, kHWC, cache_size, {});
  });
}

StatusCode Model::infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs) {
  return arrays(*mImpl, inputs, outputs, kHWC, 0, {});
}

// Python's infer(in, out, param) ends here with the GIL released, so nothing below this call may
// touch Python objects.
StatusCode Model::infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                        const std::vector<BatchParam>& batchParams) {
  return arrays(*mImpl, inputs, outputs, kHWC, 0, batchParams);
}

StatusCode Model::infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                        unsigned int cache_size) {
  return arrays(*mImpl, inputs, outputs, kHWC, cache_size, {});
}

// Unsigned 8-bit inputs have float results in every form; no inference call of this class produces
// uint8_t.
std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc) {
  return returned<std::vector<NDArray<float>>>(sc, [&](auto& outputs) {
    return arrays(*mImpl, inputs, outputs, kHWC, 0, {});
  });
}

std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<uint8_t>>& inputs,
                                         const std::vector<BatchParam>& batchParams, StatusCode& sc) {
  return returned<std::vector<NDArray<float>>>(sc, [&](auto& outputs) {
    return arrays(*mImpl, inputs, outputs, kHWC, 0, batchParams);
  });
}

std::vector<NDArray<float>> Model::infer(const std::vector<NDArray<uint8_t>>& inputs, unsigned int cache_size,
                                         StatusCode& sc) {
  return returned<std::vector<NDArray<float>>>(sc, [&](auto& outputs) {
    return arrays(*mImpl, inputs, outputs, kHWC, cache_size, {});
  });
}

StatusCode Model::infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs) {
  // In and Out are deduced separately, uint8_t from the inputs and float from the outputs, so the
  // same helper serves the mixed pairing without a cast.
  return arrays(*mImpl, inputs, outputs, kHWC, 0, {});
}

StatusCode Model::infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                        const std::vector<BatchParam>& batchParams) {
  return arrays(*mImpl, inputs, outputs, kHWC, 0, batchParams);
}

StatusCode Model::infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                        unsigned int cache_size) {
  return arrays(*mImpl, inputs, outputs, kHWC, cache_size, {});
}

// From here the calls mirror infer, with kCHW as the one difference handed to the implementation;
// the data itself is not rearranged at this level.
std::vector<NDArray<int8_t>> Model::inferCHW(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return returned<std::vector<NDArray<int8_t>>>(sc, [&](auto& outputs) {
    return arrays(*mImpl, inputs, outputs, kCHW, 0, {});
  });
}

// This family has no batch-parameter form: the choice is a cache size or nothing.
std::vector<NDArray<int8_t>> Model::inferCHW(const std::vector<NDArray<int8_t>>& inputs, unsigned int cache_size,
                                             StatusCode& sc) {
  return returned<std::vector<NDArray<int8_t>>>(sc, [&](auto& outputs) {
    return arrays(*mImpl, inputs, outputs, kCHW, cache_size, {});
  });
}

StatusCode Model::inferCHW(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs) {
  return arrays(*mImpl, inputs, outputs, kCHW, 0, {});
}

StatusCode Model::inferCHW(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                           unsigned int cache_size) {
  return arrays(*mImpl, inputs, outputs, kCHW, cache_size, {});
}

std::vector<NDArray<float>> Model::inferCHW(const std::vector<NDArray<float>>& inputs, StatusCode& sc) {
  return returned<std::vector<NDArray<float>>>(sc, [&](auto& outputs) {
    return arrays(*mImpl, inputs, outputs, kCHW, 0, {});
  });
}

std::vector<NDArray<float>> Model::inferCHW(const std::vector<NDArray<float>>& inputs, unsigned int cache_size,
                                            StatusCode& sc) {
  return returned<std::vector<NDArray<float>>>(sc, [&](auto& outputs) {
    return arrays(*mImpl, inputs, outputs, kCHW, cache_size, {});
  });
}

StatusCode Model::inferCHW(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs) {
  return arrays(*mImpl, inputs, outputs, kCHW, 0, {});
}

StatusCode Model::inferCHW(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                           unsigned int cache_size) {
  return arrays(*mImpl, inputs, outputs, kCHW, cache_size, {});
}

std::vector<NDArray<float>> Model::inferCHW(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc) {
  // The result type is spelled out as float because the inputs are uint8_t; returned has no other
  // hint of what to create.
  return returned<std::vector<NDArray<float>>>(sc, [&](auto& outputs) {
    return arrays(*mImpl, inputs, outputs, kCHW, 0, {});
  });
}

std::vector<NDArray<float>> Model::inferCHW(const std::vector<NDArray<uint8_t>>& inputs, unsigned int cache_size,
                                            StatusCode& sc) {
  return returned<std::vector<NDArray<float>>>(sc, [&](auto& outputs) {
    return arrays(*mImpl, inputs, outputs, kCHW, cache_size, {});
  });
}

StatusCode Model::inferCHW(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs) {
  return arrays(*mImpl, inputs, outputs, kCHW, 0, {});
}

StatusCode Model::inferCHW(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                           unsigned int cache_size) {
  return arrays(*mImpl, inputs, outputs, kCHW, cache_size, {});
}

// C++ cannot overload on the return type alone. infer with int8 arrays and sc already gives int8
// arrays, so float results from int8 inputs need a name of their own.
std::vector<NDArray<float>> Model::inferToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return returned<std::vector<NDArray<float>>>(sc, [&](auto& outputs) {
    return arrays(*mImpl, inputs, outputs, kHWC, 0, {});
  });
}

// Only returning forms exist for int8 to float: a caller's float vector together with int8 inputs
// has no overload here.
std::vector<NDArray<float>> Model::inferToFloat(const std::vector<NDArray<int8_t>>& inputs, unsigned int cache_size,
                                                StatusCode& sc) {
  return returned<std::vector<NDArray<float>>>(sc, [&](auto& outputs) {
    return arrays(*mImpl, inputs, outputs, kHWC, cache_size, {});
  });
}

std::vector<NDArray<float>> Model::inferCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc) {
  return returned<std::vector<NDArray<float>>>(sc, [&](auto& outputs) {
    // arrays sees int8_t in and float out, a combination that no infer or inferCHW form produces.
    return arrays(*mImpl, inputs, outputs, kCHW, 0, {});
  });
}

std::vector<NDArray<float>> Model::inferCHWToFloat(const std::vector<NDArray<int8_t>>& inputs,
                                                   unsigned int cache_size, StatusCode& sc) {
  return returned<std::vector<NDArray<float>>>(sc, [&](auto& outputs) {
    return arrays(*mImpl, inputs, outputs, kCHW, cache_size, {});
  });
}

// Bare pointers carry neither shape nor length. derived takes variant 0's shapes with a batch of
// 1, so an input shape {224, 224, 3} is run as {1, 224, 224, 3}, and the pointer must cover 150528
// elements.
std::vector<std::vector<int8_t>> Model::infer(const std::vector<int8_t*>& inputs, StatusCode& sc) {
  return returned<std::vector<std::vector<int8_t>>>(sc, [&](auto& outputs) {
    return derived(*mImpl, inputs, outputs, 1, kHWC);
  });
}

// Explicit shapes replace the derived ones, and with pointers they are the way to pass a cache
// size too. Each output comes back as a flat vector, with no shape beside it.
std::vector<std::vector<int8_t>> Model::infer(const std::vector<int8_t*>& inputs,
                                              const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc) {
  return returned<std::vector<std::vector<int8_t>>>(sc, [&](auto& outputs) {
    return pointers(*mImpl, inputs, shapes, outputs, kHWC, 0, {});
  });
}

std::vector<std::vector<int8_t>> Model::infer(const std::vector<int8_t*>& inputs,
                                              const std::vector<std::vector<int64_t>>& shapes,
                                              const std::vector<BatchParam>& batchParams, StatusCode& sc) {
  return returned<std::vector<std::vector<int8_t>>>(sc, [&](auto& outputs) {
    // Batch parameters with pointers require shapes as well; derived has no place for them.
    return pointers(*mImpl, inputs, shapes, outputs, kHWC, 0, batchParams);
  });
}

std::vector<std::vector<int8_t>> Model::infer(const std::vector<int8_t*>& inputs,
                                              const std::vector<std::vector<int64_t>>& shapes,
                                              unsigned int cache_size, StatusCode& sc) {
  return returned<std::vector<std::vector<int8_t>>>(sc, [&](auto& outputs) {
    return pointers(*mImpl, inputs, shapes, outputs, kHWC, cache_size, {});
  });
}

std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return derived(*mImpl, inputs, outputs, 1, kHWC);
  });
}

std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs,
                                             const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return pointers(*mImpl, inputs, shapes, outputs, kHWC, 0, {});
  });
}

std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs,
                                             const std::vector<std::vector<int64_t>>& shapes,
                                             const std::vector<BatchParam>& batchParams, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return pointers(*mImpl, inputs, shapes, outputs, kHWC, 0, batchParams);
  });
}

// cache_size comes after shapes. Without shapes, a lone number after float pointers means
// something else: see the batch form below.
std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs,
                                             const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size,
                                             StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return pointers(*mImpl, inputs, shapes, outputs, kHWC, cache_size, {});
  });
}

// The int is a batch count, not a cache size. With batch 4, an input shape {224, 224, 3} becomes
// {4, 224, 224, 3}, and each pointer has to cover all four items in a row.
std::vector<std::vector<float>> Model::infer(const std::vector<float*>& inputs, int batch, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return derived(*mImpl, inputs, outputs, batch, kHWC);
  });
}

// 8-bit pointers have no batch form, so running several items at once needs explicit shapes.
std::vector<std::vector<float>> Model::infer(const std::vector<uint8_t*>& inputs, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return derived(*mImpl, inputs, outputs, 1, kHWC);
  });
}

std::vector<std::vector<float>> Model::infer(const std::vector<uint8_t*>& inputs,
                                             const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return pointers(*mImpl, inputs, shapes, outputs, kHWC, 0, {});
  });
}

std::vector<std::vector<float>> Model::infer(const std::vector<uint8_t*>& inputs,
                                             const std::vector<std::vector<int64_t>>& shapes,
                                             const std::vector<BatchParam>& batchParams, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return pointers(*mImpl, inputs, shapes, outputs, kHWC, 0, batchParams);
  });
}

std::vector<std::vector<float>> Model::infer(const std::vector<uint8_t*>& inputs,
                                             const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size,
                                             StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return pointers(*mImpl, inputs, shapes, outputs, kHWC, cache_size, {});
  });
}

// The pointer forms that return a status start here; outputs is the caller's vector and is passed
// on without being cleared at this level.
StatusCode Model::infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs) {
  return derived(*mImpl, inputs, outputs, 1, kHWC);
}

StatusCode Model::infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                        const std::vector<std::vector<int64_t>>& shapes) {
  return pointers(*mImpl, inputs, shapes, outputs, kHWC, 0, {});
}

StatusCode Model::infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                        const std::vector<std::vector<int64_t>>& shapes, const std::vector<BatchParam>& batchParams) {
  return pointers(*mImpl, inputs, shapes, outputs, kHWC, 0, batchParams);
}

StatusCode Model::infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                        const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size) {
  return pointers(*mImpl, inputs, shapes, outputs, kHWC, cache_size, {});
}

StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs) {
  return derived(*mImpl, inputs, outputs, 1, kHWC);
}

StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                        const std::vector<std::vector<int64_t>>& shapes) {
  return pointers(*mImpl, inputs, shapes, outputs, kHWC, 0, {});
}

StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                        const std::vector<std::vector<int64_t>>& shapes, const std::vector<BatchParam>& batchParams) {
  return pointers(*mImpl, inputs, shapes, outputs, kHWC, 0, batchParams);
}

StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                        const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size) {
  return pointers(*mImpl, inputs, shapes, outputs, kHWC, cache_size, {});
}

StatusCode Model::infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs, int batch) {
  // With batch 1 this is the same call as the form without a batch.
  return derived(*mImpl, inputs, outputs, batch, kHWC);
}

StatusCode Model::infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs) {
  return derived(*mImpl, inputs, outputs, 1, kHWC);
}

StatusCode Model::infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                        const std::vector<std::vector<int64_t>>& shapes) {
  return pointers(*mImpl, inputs, shapes, outputs, kHWC, 0, {});
}

StatusCode Model::infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                        const std::vector<std::vector<int64_t>>& shapes, const std::vector<BatchParam>& batchParams) {
  return pointers(*mImpl, inputs, shapes, outputs, kHWC, 0, batchParams);
}

// One cache size applies to the whole call; separate sizes per request exist only as the
// cache_size field of BatchParam.
StatusCode Model::infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                        const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size) {
  return pointers(*mImpl, inputs, shapes, outputs, kHWC, cache_size, {});
}

std::vector<std::vector<int8_t>> Model::inferCHW(const std::vector<int8_t*>& inputs, StatusCode& sc) {
  return returned<std::vector<std::vector<int8_t>>>(sc, [&](auto& outputs) {
    // Without shapes, variant 0's are used here as well; kCHW is passed beside them, and what it
    // means for the dimensions is settled in the implementation.
    return derived(*mImpl, inputs, outputs, 1, kCHW);
  });
}

std::vector<std::vector<int8_t>> Model::inferCHW(const std::vector<int8_t*>& inputs,
                                                 const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc) {
  return returned<std::vector<std::vector<int8_t>>>(sc, [&](auto& outputs) {
    return pointers(*mImpl, inputs, shapes, outputs, kCHW, 0, {});
  });
}

std::vector<std::vector<int8_t>> Model::inferCHW(const std::vector<int8_t*>& inputs,
                                                 const std::vector<std::vector<int64_t>>& shapes,
                                                 unsigned int cache_size, StatusCode& sc) {
  return returned<std::vector<std::vector<int8_t>>>(sc, [&](auto& outputs) {
    return pointers(*mImpl, inputs, shapes, outputs, kCHW, cache_size, {});
  });
}

StatusCode Model::inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs) {
  return derived(*mImpl, inputs, outputs, 1, kCHW);
}

StatusCode Model::inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                           const std::vector<std::vector<int64_t>>& shapes) {
  return pointers(*mImpl, inputs, shapes, outputs, kCHW, 0, {});
}

StatusCode Model::inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                           const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size) {
  return pointers(*mImpl, inputs, shapes, outputs, kCHW, cache_size, {});
}

// There is no batch count in this family, not even for float; a larger batch needs the form with
// shapes.
std::vector<std::vector<float>> Model::inferCHW(const std::vector<float*>& inputs, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return derived(*mImpl, inputs, outputs, 1, kCHW);
  });
}

std::vector<std::vector<float>> Model::inferCHW(const std::vector<float*>& inputs,
                                                const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return pointers(*mImpl, inputs, shapes, outputs, kCHW, 0, {});
  });
}

std::vector<std::vector<float>> Model::inferCHW(const std::vector<float*>& inputs,
                                                const std::vector<std::vector<int64_t>>& shapes,
                                                unsigned int cache_size, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    // The shapes go on exactly as given, with the format as a separate argument; nothing here
    // reorders the dimensions to match.
    return pointers(*mImpl, inputs, shapes, outputs, kCHW, cache_size, {});
  });
}

StatusCode Model::inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs) {
  return derived(*mImpl, inputs, outputs, 1, kCHW);
}

StatusCode Model::inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                           const std::vector<std::vector<int64_t>>& shapes) {
  return pointers(*mImpl, inputs, shapes, outputs, kCHW, 0, {});
}

StatusCode Model::inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                           const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size) {
  return pointers(*mImpl, inputs, shapes, outputs, kCHW, cache_size, {});
}

// The shape comes from variant 0 whatever the element type, so only the size in bytes differs: an
// input of {224, 224, 3} takes 150528 bytes as uint8_t and 602112 as float.
std::vector<std::vector<float>> Model::inferCHW(const std::vector<uint8_t*>& inputs, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return derived(*mImpl, inputs, outputs, 1, kCHW);
  });
}

std::vector<std::vector<float>> Model::inferCHW(const std::vector<uint8_t*>& inputs,
                                                const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return pointers(*mImpl, inputs, shapes, outputs, kCHW, 0, {});
  });
}

std::vector<std::vector<float>> Model::inferCHW(const std::vector<uint8_t*>& inputs,
                                                const std::vector<std::vector<int64_t>>& shapes,
                                                unsigned int cache_size, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return pointers(*mImpl, inputs, shapes, outputs, kCHW, cache_size, {});
  });
}

StatusCode Model::inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs) {
  return derived(*mImpl, inputs, outputs, 1, kCHW);
}

StatusCode Model::inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                           const std::vector<std::vector<int64_t>>& shapes) {
  return pointers(*mImpl, inputs, shapes, outputs, kCHW, 0, {});
}

// This is the last form that returns a status: from here on results come back by value, with the
// status in sc.
StatusCode Model::inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                           const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size) {
  return pointers(*mImpl, inputs, shapes, outputs, kCHW, cache_size, {});
}

// The pointer counterpart of the array form: returned creates float vectors, derived deduces
// int8_t from the pointers, and the pair selects int8 in, float out.
std::vector<std::vector<float>> Model::inferToFloat(const std::vector<int8_t*>& inputs, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return derived(*mImpl, inputs, outputs, 1, kHWC);
  });
}

std::vector<std::vector<float>> Model::inferToFloat(const std::vector<int8_t*>& inputs,
                                                    const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return pointers(*mImpl, inputs, shapes, outputs, kHWC, 0, {});
  });
}

// A cache size can be given but no batch parameters: int8 to float has no form for the latter.
std::vector<std::vector<float>> Model::inferToFloat(const std::vector<int8_t*>& inputs,
                                                    const std::vector<std::vector<int64_t>>& shapes,
                                                    unsigned int cache_size, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return pointers(*mImpl, inputs, shapes, outputs, kHWC, cache_size, {});
  });
}

std::vector<std::vector<float>> Model::inferCHWToFloat(const std::vector<int8_t*>& inputs, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    // The batch is fixed at 1 because this signature has no count to pass; other batches go
    // through the forms with shapes.
    return derived(*mImpl, inputs, outputs, 1, kCHW);
  });
}

std::vector<std::vector<float>> Model::inferCHWToFloat(const std::vector<int8_t*>& inputs,
                                                       const std::vector<std::vector<int64_t>>& shapes,
                                                       StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    return pointers(*mImpl, inputs, shapes, outputs, kCHW, 0, {});
  });
}

std::vector<std::vector<float>> Model::inferCHWToFloat(const std::vector<int8_t*>& inputs,
                                                       const std::vector<std::vector<int64_t>>& shapes,
                                                       unsigned int cache_size, StatusCode& sc) {
  return returned<std::vector<std::vector<float>>>(sc, [&](auto& outputs) {
    // The lists of pointers and shapes are passed on without comparing their lengths here; if the
    // implementation refuses them, the status arrives in sc.
    return pointers(*mImpl, inputs, shapes, outputs, kCHW, cache_size, {});
  });
}

}  // namespace ketrovan
