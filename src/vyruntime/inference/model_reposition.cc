// The model's public repositioning: callers that fill the model's buffers
// themselves convert their host arrays into them and back.
#include <algorithm>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include "vyruntime/base/log.h"
#include "vyruntime/data_layout/reposition.h"
#include "vyruntime/data_layout/repositioning.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

// The NPU operation of the variant's first NPU-executed layer, or null (logged).
const NPUOpDesc* firstOperation(const ModelImpl& model, int variantIndex, StatusCode& status) {
  // On either failure `status` is set and null returned; on success `status` stays untouched. The
  // callers therefore start it at OK and test only the pointer.
  if (variantIndex < 0 || static_cast<size_t>(variantIndex) >= model.mModelDescs.size()) {
    VY_LOG_ERROR("Invalid variant index {} of {} variants.", variantIndex, model.mModelDescs.size());
    status = StatusCode::Model_InvalidVariantIdx;
    return nullptr;
  }
  const OpDesc* layer = model.mModelDescs[static_cast<size_t>(variantIndex)].getFirstSupportedOpDesc();
  // The layer needs an index of its own here. The walk in runModel replaces a negative bundleIndex
  // by a running counter, but this lookup treats it as an error.
  if (layer == nullptr || layer->bundleIndex < 0 ||
      static_cast<size_t>(layer->bundleIndex) >= model.mNPUOpDescs.size()) {
    VY_LOG_ERROR("Variant {} has no NPU operation.", variantIndex);
    status = StatusCode::InternalError;
    return nullptr;
  }
  // The pointer aims into the model's own vector. Each caller takes mBundlesGate shared before
  // asking for it and keeps the gate for as long as it uses it.
  return &model.mNPUOpDescs[static_cast<size_t>(layer->bundleIndex)];
}

// The triple of buffer i: seqlens[i] (three values) or none; checks the list.
StatusCode checkSeqlens(const std::vector<std::vector<int32_t>>& seqlens, size_t count, const char* what) {
  // No list at all is valid for any count: the callers then use {1, 1, 1}, which leaves the
  // element count of an item unchanged.
  if (seqlens.empty()) return StatusCode::OK;
  if (seqlens.size() != count) {
    VY_LOG_ERROR("Size of {0} and seqlens is mismatched ({0}.size(): {1}, seqlens.size(): {2}", what, count,
                 seqlens.size());
    return StatusCode::Model_ShapeMismatched;
  }
  // The fixed length is what lets the vector form of repositionOutputs read triple[0] to triple[2]
  // without a test of its own.
  for (const std::vector<int32_t>& triple : seqlens) {
    if (triple.size() != 3) return StatusCode::Model_ShapeMismatched;
  }
  return StatusCode::OK;
}

// Elements one item takes in the host array, which is also the step between items there. A 2 x 3 x
// 4 buffer with the triple {1, 5, 1} gives 24 * 5 = 120. Starting from int64_t keeps the whole
// product at 64 bits, so the 32-bit limit test in repositionOutputs sees the true value.
int64_t itemElements(const BufferInfo& info, const std::vector<int32_t>& triple) {
  int64_t n = int64_t{info.original_height} * info.original_width * info.original_channel;
  for (int32_t factor : triple) n *= factor;
  return n;
}

// Buffers of a caller: each has memory unless its record moves no data (IO
// type 5), then it may be {null, 0}.
template <typename Record>
StatusCode checkBuffers(const std::vector<Buffer>& buffers, const Record& record, const char* kind, size_t index) {
  // {null, 0} is refused for any IO type but 5, and a null buffer claiming 16 bytes is refused
  // even for type 5. An empty list passes.
  for (const Buffer& buffer : buffers) {
    if (buffer.data == nullptr && (record.ioType != 5 || buffer.size != 0)) {
      VY_LOG_ERROR("{} {}: a buffer of {} bytes without memory.", kind, index, buffer.size);
      return StatusCode::Model_BufferSizeMismatched;
    }
  }
  return StatusCode::OK;
}

// Both input overloads end here. T sets the step of the pointer arithmetic while `accepted` is
// what gets compared with the model, so the two must name the same type. Buffers are checked input
// by input inside the loop, so a failure at input 2 leaves inputs 0 and 1 already converted.
template <typename T>
StatusCode repositionInputsOf(const ModelImpl& model, int variantIndex, const std::vector<const T*>& inputs,
                              const std::vector<std::vector<Buffer>>& inputBufss,
                              const std::vector<std::vector<int32_t>>& seqlens, DataType accepted) {
  // Held until return, because `op` and `records` refer to data inside the model during the whole
  // conversion.
  const std::shared_lock<std::shared_mutex> bundles(model.mBundlesGate);
  if (inputs.size() != inputBufss.size()) {
    VY_LOG_ERROR("Size of inputs and input_bufss is mismatched (inputs.size(): {}, input_bufss.size(): {}",
                 inputs.size(), inputBufss.size());
    return StatusCode::Model_ShapeMismatched;
  }
  StatusCode status = StatusCode::OK;
  const NPUOpDesc* op = firstOperation(model, variantIndex, status);
  if (op == nullptr) return status;
  const std::vector<zrb::Input>& records = op->mBundle->getInputs();
  // The types listed by the first input decide for the whole call. The empty test has to come
  // first, since front() on an empty vector is undefined.
  if (records.empty() || std::find(records.front().dataTypes.begin(), records.front().dataTypes.end(),
                                   static_cast<uint8_t>(accepted)) == records.front().dataTypes.end()) {
    VY_LOG_ERROR("The model's first input does not take data of type {}.", static_cast<int>(accepted));
    return StatusCode::Model_DtypeMismatched;
  }
  // Fewer inputs than the operation has are accepted and matched from the front; more would index
  // past mInputs.
  if (inputs.size() > op->mInputs.size()) {
    VY_LOG_ERROR("{} inputs given for an operation of {} inputs.", inputs.size(), op->mInputs.size());
    return StatusCode::Model_ShapeMismatched;
  }
  status = checkSeqlens(seqlens, inputs.size(), "inputs");
  if (status != StatusCode::OK) return status;
  for (size_t i = 0; i < inputs.size(); ++i) {
    status = checkBuffers(inputBufss[i], records[i], "Input", i);
    if (status != StatusCode::OK) return status;
    // A null host array is fine for an input without buffers, because the inner loop then never
    // touches the pointer.
    if (inputs[i] == nullptr && !inputBufss[i].empty()) {
      VY_LOG_ERROR("Input {} has no host array.", i);
      return StatusCode::Model_ShapeMismatched;
    }
    const std::vector<int32_t> triple = seqlens.empty() ? std::vector<int32_t>{1, 1, 1} : seqlens[i];
    const int64_t n = itemElements(op->mInputs[i].buffer_info, triple);
    // The host array holds its items back to back in HWC order, one per buffer. With n = 24,
    // buffer 0 reads from element 0 and buffer 1 from element 24; the offset counts elements of T,
    // not bytes.
    for (size_t j = 0; j < inputBufss[i].size(); ++j) {
      status = repositionInput(inputBufss[i][j], inputs[i] + static_cast<size_t>(n) * j, op->mInputs[i],
                               kLayoutHWC, triple);
      if (status != StatusCode::OK) return status;
    }
  }
  return StatusCode::OK;
}

// The outputs into the callers' arrays; the caller holds the bundle gate.
StatusCode repositionOutputsOf(const ModelImpl& model, int variantIndex,
                               const std::vector<std::vector<Buffer>>& outputBufss, const std::vector<float*>& outputs,
                               const std::vector<std::vector<int32_t>>& seqlens) {
  // The gate is not taken here because both output overloads already hold it, and locking a
  // std::shared_mutex twice in one thread is undefined.
  if (outputs.size() != outputBufss.size()) {
    VY_LOG_ERROR("Size of outputs and output_bufss is mismatched (outputs.size(): {}, output_bufss.size(): {}",
                 outputs.size(), outputBufss.size());
    return StatusCode::Model_ShapeMismatched;
  }
  StatusCode status = StatusCode::OK;
  const NPUOpDesc* op = firstOperation(model, variantIndex, status);
  if (op == nullptr) return status;
  // As with inputs, a shorter list is matched from the front.
  if (outputs.size() > op->mOutputs.size()) {
    VY_LOG_ERROR("{} outputs given for an operation of {} outputs.", outputs.size(), op->mOutputs.size());
    return StatusCode::Model_ShapeMismatched;
  }
  status = checkSeqlens(seqlens, outputs.size(), "outputs");
  if (status != StatusCode::OK) return status;
  const std::vector<zrb::Output>& records = op->mBundle->getOutputs();
  for (size_t j = 0; j < outputs.size(); ++j) {
    status = checkBuffers(outputBufss[j], records[j], "Output", j);
    if (status != StatusCode::OK) return status;
    if (outputs[j] == nullptr && !outputBufss[j].empty()) {
      VY_LOG_ERROR("Output {} has no host array.", j);
      return StatusCode::Model_ShapeMismatched;
    }
    const std::vector<int32_t> triple = seqlens.empty() ? std::vector<int32_t>{1, 1, 1} : seqlens[j];
    const int64_t n = itemElements(op->mOutputs[j].buffer_info, triple);
    // Item k lands at element n * k, so the array behind outputs[j] needs room for n times the
    // number of its buffers. An error stops at once and leaves the items before it written.
    for (size_t k = 0; k < outputBufss[j].size(); ++k) {
      status = repositionOutput(outputs[j] + static_cast<size_t>(n) * k, outputBufss[j][k], op->mOutputs[j],
                                kLayoutHWC, triple);
      if (status != StatusCode::OK) return status;
    }
  }
  return StatusCode::OK;
}

}  // namespace

// No lock here, unlike in the output overloads: repositionInputsOf takes the gate itself.
StatusCode ModelImpl::repositionInputs(int variantIndex, const std::vector<const float*>& inputs,
                                       const std::vector<std::vector<Buffer>>& inputBufss,
                                       const std::vector<std::vector<int32_t>>& seqlens) const {
  return repositionInputsOf(*this, variantIndex, inputs, inputBufss, seqlens, DataType::Float32);
}

StatusCode ModelImpl::repositionInputs(int variantIndex, const std::vector<const uint8_t*>& inputs,
                                       const std::vector<std::vector<Buffer>>& inputBufss,
                                       const std::vector<std::vector<int32_t>>& seqlens) const {
  return repositionInputsOf(*this, variantIndex, inputs, inputBufss, seqlens, DataType::Uint8);
}

// The caller owns the arrays and must have sized them beforehand, as no lengths are passed that
// could be checked.
StatusCode ModelImpl::repositionOutputs(int variantIndex, const std::vector<std::vector<Buffer>>& outputBufss,
                                        const std::vector<float*>& outputs,
                                        const std::vector<std::vector<int32_t>>& seqlens) const {
  const std::shared_lock<std::shared_mutex> bundles(mBundlesGate);
  return repositionOutputsOf(*this, variantIndex, outputBufss, outputs, seqlens);
}

// This form sizes the arrays itself and so wants a buffer list for each output of the operation,
// where the pointer form accepts fewer. `outputs` is untouched if the variant, the counts or the
// triples are refused; a later error can leave it partly resized or filled.
StatusCode ModelImpl::repositionOutputs(int variantIndex, const std::vector<std::vector<Buffer>>& outputBufss,
                                        std::vector<std::vector<float>>& outputs,
                                        const std::vector<std::vector<int32_t>>& seqlens) const {
  const std::shared_lock<std::shared_mutex> bundles(mBundlesGate);
  StatusCode status = StatusCode::OK;
  const NPUOpDesc* op = firstOperation(*this, variantIndex, status);
  if (op == nullptr) return status;
  const size_t count = op->mOutputs.size();
  if (outputBufss.size() != count) {
    VY_LOG_ERROR("Size of outputs and output_bufss is mismatched (outputs.size(): {}, output_bufss.size(): {}",
                 count, outputBufss.size());
    return StatusCode::Model_ShapeMismatched;
  }
  status = checkSeqlens(seqlens, count, "outputs");
  if (status != StatusCode::OK) return status;
  // These factors size an allocation below: a single -1 would make n negative, and the cast to
  // size_t would turn that into an enormous request.
  for (const std::vector<int32_t>& triple : seqlens) {
    if (triple[0] < 1 || triple[1] < 1 || triple[2] < 1) {
      VY_LOG_ERROR("Invalid output sequence triple ({}, {}, {}).", triple[0], triple[1], triple[2]);
      return StatusCode::Model_ShapeMismatched;
    }
  }
  outputs.resize(count);
  std::vector<float*> pointers(count);
  for (size_t j = 0; j < count; ++j) {
    const std::vector<int32_t> triple = seqlens.empty() ? std::vector<int32_t>{1, 1, 1} : seqlens[j];
    const int64_t n = itemElements(op->mOutputs[j].buffer_info, triple);
    // The limit holds per item and not for the whole output: 2147483647 elements pass, while 65536
    // x 32768 = 2147483648 are refused.
    if (n > std::numeric_limits<int32_t>::max()) {
      VY_LOG_ERROR("Output {} of {} elements per item does not fit 32 bits.", j, n);
      return StatusCode::Model_ShapeMismatched;
    }
    // Only newly added elements become zero; a vector that came in filled keeps old values until
    // the conversion overwrites them. With no buffers it ends up empty and data() may be null,
    // which repositionOutputsOf accepts for an empty list.
    outputs[j].resize(static_cast<size_t>(n) * outputBufss[j].size(), 0.0f);
    pointers[j] = outputs[j].data();
  }
  // The pointers stay valid because none of the vectors is resized after this point.
  return repositionOutputsOf(*this, variantIndex, outputBufss, pointers, seqlens);
}

}  // namespace ketrovan
