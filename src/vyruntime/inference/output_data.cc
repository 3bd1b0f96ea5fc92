// Output arrays and output tensors of a request.
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <vyruntime/ndarray.h>

#include "tavrel/tensor.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/trace.h"
#include "vyruntime/inference/model_run.h"
#include "vyruntime/inference/result_arrays.h"
#include "vyruntime/model/npu_op_desc.h"

namespace ketrovan {
namespace {

// Works out the batched shape of each model output from its height, width and channel, its three
// factors and the batch, then provides host memory of that shape and the tensors that describe it.
// The acquireOutputData overloads settle every shape through recordShapes before they touch the
// caller's arrays, so a bad factor or batch leaves those as they were. They then fill outputs and
// views index by index, keeping memory that already fits. The acquireOutputTensors pair takes its
// sizes from mOutputs instead and returns tensors with no caller array behind them.
constexpr int64_t kMaxElements = int64_t{1} << 40;

// The batched shape of one output: {batch, h, w, c} or {batch, c, h, w}, each
// axis times its factor. False when a factor is below 1 or the count is absurd;
// the factors come from the file's scales, so every product is checked.
bool batchedShape(uint32_t height, uint32_t width, uint32_t channel, int32_t batch, uint8_t memoryFormat,
                  const std::vector<int32_t>* factors, bool absolute, std::vector<int64_t>& shape) {
  // Widened to 64 bits before any product. Height 20, width 20, channel 255 with factors {8, 8, 1}
  // and batch 2 give h = w = 160 and a count of 160 * 160 * 255 * 2 = 13056000.
  int64_t h = height, w = width, c = channel;
  if (factors != nullptr) {
    if (factors->size() != 3) return false;
    int64_t f[3] = {(*factors)[0], (*factors)[1], (*factors)[2]};
    for (int64_t& value : f) {
      // Taken on the 64-bit copy, where even the lowest int32_t has a positive counterpart. With
      // absolute set a factor of -2 counts as 2; without it -2 fails the next check, and 0 fails
      // either way.
      if (absolute) value = std::llabs(value);
      if (value < 1) return false;
    }
    if (__builtin_mul_overflow(h, f[0], &h) || __builtin_mul_overflow(w, f[1], &w) ||
        __builtin_mul_overflow(c, f[2], &c)) {
      return false;
    }
  }
  int64_t count = 0;
  // The bound keeps later arithmetic in range: callers multiply the count by an element size
  // unchecked, and 2^40 elements of four bytes are 2^42 bytes. An axis of 0 gives count 0 and
  // passes, while a batch of 0 is refused.
  if (batch < 1 || __builtin_mul_overflow(h, w, &count) || __builtin_mul_overflow(count, c, &count) ||
      __builtin_mul_overflow(count, int64_t{batch}, &count) || count > kMaxElements) {
    return false;
  }
  // Assigned only once the checks have passed, so a refused output leaves the caller's vector
  // alone. A format other than 1 is laid out with the channel last.
  shape = memoryFormat == 1 ? std::vector<int64_t>{batch, c, h, w} : std::vector<int64_t>{batch, h, w, c};
  return true;
}

// Batched shapes of every output record; false (logged) when they cannot be made.
bool recordShapes(const zrb::Bundle& bundle, int32_t batch, uint8_t memoryFormat,
                  const std::vector<std::vector<int32_t>>& factors, std::vector<std::vector<int64_t>>& shapes) {
  const std::vector<zrb::Output>& records = bundle.getOutputs();
  // Factors belong to outputs by index, so the counts must agree before factors[j] is read below.
  if (factors.size() != records.size()) {
    VY_LOG_ERROR("Expected {} output factor triples, got {}.", records.size(), factors.size());
    return false;
  }
  shapes.resize(records.size());
  for (size_t j = 0; j < records.size(); ++j) {
    const zrb::Output& record = records[j];
    if (!batchedShape(record.originalHeight, record.originalWidth, record.originalChannel, batch, memoryFormat,
                      &factors[j], false, shapes[j])) {
      VY_LOG_ERROR("Output {} cannot be shaped for batch {} with its factors.", j, batch);
      return false;
    }
  }
  return true;
}

// Multiplies without an overflow check, so it needs shapes that batchedShape has accepted. An
// empty shape gives 1.
int64_t product(const std::vector<int64_t>& shape) {
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  return count;
}

// What an allocation failure line calls output j of the operation.
std::string labelOf(const std::vector<std::string>& names, size_t j) {
  // With fewer names than outputs the name is empty, and outputLabel then returns the index alone,
  // as in "Output 2".
  return outputLabel(j, j < names.size() ? names[j] : std::string());
}

// Gives each output an NDArray and a tensor over the same memory. The two may differ in shape: the
// tensor keeps the batch axis, while the array drops it when keepBatch is 0.
template <typename T>
StatusCode acquireArrays(const zrb::Bundle& bundle, const std::vector<std::string>& names,
                         std::vector<NDArray<T>>& outputs, std::vector<tavrel::Tensor>& views, int32_t batch,
                         uint8_t keepBatch, uint8_t memoryFormat, const std::vector<std::vector<int32_t>>& factors) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "acquire output data");
  if (memoryFormat != 0 && memoryFormat != 1) {
    VY_LOG_ERROR("Invalid memory format: 0x{:x}", memoryFormat);
    return StatusCode::Model_UnexpectedMemoryFormat;
  }
  std::vector<std::vector<int64_t>> shapes;
  if (!recordShapes(bundle, batch, memoryFormat, factors, shapes)) return StatusCode::Model_ShapeMismatched;
  // Removing the leading axis keeps the element count only when that axis is 1; with batch 2 the
  // array's shape would cover half of the data.
  if (keepBatch == 0 && batch != 1) {
    VY_LOG_ERROR("Outputs without a batch dimension need batch 1, got {}.", batch);
    return StatusCode::Model_ShapeMismatched;
  }
  const size_t n = shapes.size();
  outputs.resize(n);
  views.resize(n);
  for (size_t j = 0; j < n; ++j) {
    std::vector<int64_t> target = shapes[j];
    // With batch 1, a shape {1, 160, 160, 255} becomes {160, 160, 255} for the array; shapes[j]
    // stays whole for the view.
    if (keepBatch == 0) target.erase(target.begin());
    NDArray<T>& array = outputs[j];
    const int64_t count = product(target);
    // An array left from an earlier call is kept when shape, data and count agree, so repeated
    // requests of one shape need no new block.
    if (array.mShape != target || array.data() == nullptr || array.mCount != count) {
      StatusCode status = StatusCode::OK;
      const int64_t bytes = count * static_cast<int64_t>(sizeof(T));
      internal::NDArrayData block(bytes, status);
      if (status != StatusCode::OK) {
        // The array is emptied, so it doesn't go on showing the data and shape of an earlier
        // request after the failure.
        array = NDArray<T>();
        return refuseResult(labelOf(names, j), target, bytes);
      }
      array.mCount = count;
      array.mData = std::move(block);
      array.mShape = target;
    }
    views[j] = tavrel::Tensor(array.data(), shapes[j], dtypeOf<T>());
  }
  return StatusCode::OK;
}

// The vector form of acquireArrays. A vector carries no shape, so there is no keepBatch choice: it
// holds the elements flat and the view alone knows the axes.
template <typename T>
StatusCode acquireVectors(const zrb::Bundle& bundle, const std::vector<std::string>& names,
                          std::vector<std::vector<T>>& outputs, std::vector<tavrel::Tensor>& views, int32_t batch,
                          uint8_t memoryFormat, const std::vector<std::vector<int32_t>>& factors) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "acquire output data");
  if (memoryFormat != 0 && memoryFormat != 1) {
    VY_LOG_ERROR("Invalid memory format: 0x{:x}", memoryFormat);
    return StatusCode::Model_UnexpectedMemoryFormat;
  }
  std::vector<std::vector<int64_t>> shapes;
  if (!recordShapes(bundle, batch, memoryFormat, factors, shapes)) return StatusCode::Model_ShapeMismatched;
  outputs.resize(shapes.size());
  views.resize(shapes.size());
  for (size_t j = 0; j < shapes.size(); ++j) {
    // At most 2^40 elements (batchedShape): the bytes fit.
    const int64_t count = product(shapes[j]);
    try {
      outputs[j].resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
      // Cuts the views back to the outputs that did get memory, so none is left for output j or
      // those after it.
      views.resize(j);
      return refuseResult(labelOf(names, j), shapes[j], count * static_cast<int64_t>(sizeof(T)));
    }
    // The pointer is read after the resize, which may have moved the elements. Resizing the vector
    // again later can leave this view pointing at freed memory.
    views[j] = tavrel::Tensor(outputs[j].data(), shapes[j], dtypeOf<T>());
  }
  return StatusCode::OK;
}

}  // namespace

// Sums the bytes of all outputs for one batch item. The layout passed is 0, but the axis order
// doesn't change the product. An output of 2 x 3 x 4 with factors {1, 1, 1} and four-byte elements
// adds 96.
uint64_t NPUOpDesc::outputItemBytes(const std::vector<std::vector<int32_t>>& factors, uint64_t elementBytes) const {
  const std::vector<zrb::Output>& records = mBundle->getOutputs();
  uint64_t bytes = 0;
  for (size_t j = 0; j < records.size() && j < factors.size(); ++j) {
    const zrb::Output& record = records[j];
    std::vector<int64_t> shape;
    if (!batchedShape(record.originalHeight, record.originalWidth, record.originalChannel, 1, 0, &factors[j], false,
                      shape)) {
      // An output that can't be shaped adds nothing here; acquireOutputData is where the same
      // factors fail with a logged line.
      continue;
    }
    // At most 2^40 elements (batchedShape): the product fits, the sum saturates.
    if (__builtin_add_overflow(bytes, static_cast<uint64_t>(product(shape)) * elementBytes, &bytes)) return UINT64_MAX;
  }
  return bytes;
}

// The element type of outputs selects the template instance, and with it the dtype of the views.
// mOutputNames serves only the line logged when an allocation fails.
StatusCode NPUOpDesc::acquireOutputData(std::vector<NDArray<int8_t>>& outputs, std::vector<tavrel::Tensor>& views,
                                        int32_t batch, uint8_t keepBatch, uint8_t memoryFormat,
                                        const std::vector<std::vector<int32_t>>& factors) const {
  return acquireArrays(*mBundle, mOutputNames, outputs, views, batch, keepBatch, memoryFormat, factors);
}

StatusCode NPUOpDesc::acquireOutputData(std::vector<NDArray<float>>& outputs, std::vector<tavrel::Tensor>& views,
                                        int32_t batch, uint8_t keepBatch, uint8_t memoryFormat,
                                        const std::vector<std::vector<int32_t>>& factors) const {
  return acquireArrays(*mBundle, mOutputNames, outputs, views, batch, keepBatch, memoryFormat, factors);
}

StatusCode NPUOpDesc::acquireOutputData(std::vector<std::vector<int8_t>>& outputs, std::vector<tavrel::Tensor>& views,
                                        int32_t batch, uint8_t memoryFormat,
                                        const std::vector<std::vector<int32_t>>& factors) const {
  return acquireVectors(*mBundle, mOutputNames, outputs, views, batch, memoryFormat, factors);
}

StatusCode NPUOpDesc::acquireOutputData(std::vector<std::vector<float>>& outputs, std::vector<tavrel::Tensor>& views,
                                        int32_t batch, uint8_t memoryFormat,
                                        const std::vector<std::vector<int32_t>>& factors) const {
  return acquireVectors(*mBundle, mOutputNames, outputs, views, batch, memoryFormat, factors);
}

// Returns one tensor per output, in output order. Unlike acquireOutputData it takes factors by
// absolute value and reports a failed output by an empty tensor, not by a status.
std::vector<tavrel::Tensor> NPUOpDesc::acquireOutputTensors(int32_t batch,
                                                            const std::vector<std::vector<int32_t>>& factors,
                                                            uint8_t dtype, uint8_t memoryFormat) const {
  std::vector<tavrel::Tensor> tensors;
  for (size_t j = 0; j < mOutputShapes.size() && j < mOutputs.size(); ++j) {
    const BufferInfo& info = mOutputs[j].buffer_info;
    // No factors at all means unscaled sizes. A list that is merely too short also yields nullptr,
    // so the condition below tells the two apart and refuses the second.
    const std::vector<int32_t>* triple = factors.empty() ? nullptr : (j < factors.size() ? &factors[j] : nullptr);
    std::vector<int64_t> shape;
    if ((!factors.empty() && triple == nullptr) ||
        !batchedShape(info.original_height, info.original_width, info.original_channel, batch, memoryFormat, triple,
                      true, shape)) {
      VY_LOG_ERROR("Output {} cannot be shaped for batch {} with its factors.", j, batch);
      // An empty tensor holds the place, so that tensors[j] still belongs to output j for the ones
      // that follow.
      tensors.emplace_back();
      continue;
    }
    tensors.emplace_back(shape, static_cast<tavrel::DType>(dtype));
  }
  return tensors;
}

std::vector<tavrel::Tensor> NPUOpDesc::acquireOutputTensorsUnscaled(int32_t batch, uint8_t dtype,
                                                                    uint8_t memoryFormat) const {
  return acquireOutputTensors(batch, {}, dtype, memoryFormat);
}

}  // namespace ketrovan
