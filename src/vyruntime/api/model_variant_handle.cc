// The exported ModelVariantHandle and its factory: each operation forwards to
// the model with the handle's variant index, which was checked when the handle
// was made (a model's variants are fixed at creation). No exception leaves a
// call that returns a status.
#include <vyruntime/model.h>
#include <vyruntime/model_variant_handle.h>

#include "vyruntime/api/facade_args.h"
#include "vyruntime/base/exported_call.h"
#include "vyruntime/base/log.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {

using facade::nested;
using facade::readOnly;

// Turns a variant index into a handle that keeps the index and a pointer to the model, then
// answers queries from the model's per-variant vectors at that index. The range check is made
// once, here, and the accessors index without repeating it. The handle borrows the model, so the
// model must outlive it. Acquiring and releasing buffers goes through pooling(), which gives
// non-const access, while repositioning calls the const model after bringing its arguments to a
// common form.
std::unique_ptr<ModelVariantHandle> ModelImpl::getModelVariantHandle(int index, StatusCode& status) const {
  // Converted to a signed type so that the comparison with index and the subtraction in the
  // message stay signed; an unsigned size of 0 minus 1 would wrap to a huge number.
  const int64_t variants = static_cast<int64_t>(mModelDescs.size());
  // With 3 variants, 0, 1 and 2 pass while -1 and 3 are refused with a null handle. A model
  // without variants refuses every index.
  if (index < 0 || index >= variants) {
    VY_LOG_ERROR(
        "The specified model variant index ({}) is out of range. Please use a value between 0 and {} (inclusive).",
        index, variants - 1);
    status = StatusCode::Model_InvalidVariantIdx;
    return nullptr;
  }
  status = StatusCode::OK;
  return std::unique_ptr<ModelVariantHandle>(new ModelVariantHandle(index, *this));
}

std::unique_ptr<ModelVariantHandle> Model::getModelVariantHandle(int index, StatusCode& sc) const {
  using Handle = std::unique_ptr<ModelVariantHandle>;
  // A refused index leaves the result null and the status at Model_InvalidVariantIdx, so the
  // caller must look at one of them before using the handle.
  return guardedResult<Handle>("Failed to make a variant handle", sc, [&](Handle& handle) {
    StatusCode status = StatusCode::OK;
    handle = mImpl->getModelVariantHandle(index, status);
    return status;
  });
}

// Checks nothing itself: the index must already be in range for the model given. The reference
// rules out a null model, and only its address is kept.
ModelVariantHandle::ModelVariantHandle(int index, const ModelImpl& model) : mIndex(index), mModel(&model) {}
ModelVariantHandle::~ModelVariantHandle() = default;

int ModelVariantHandle::getVariantIdx() const { return mIndex; }

// Returns a reference into the model's own storage, so it must not be used after the model is
// gone. The cast to size_t cannot wrap, since a negative index never gets a handle.
const std::vector<BufferInfo>& ModelVariantHandle::getInputBufferInfo() const {
  return mModel->mInputBufferInfos[static_cast<size_t>(mIndex)];
}
const std::vector<BufferInfo>& ModelVariantHandle::getOutputBufferInfo() const {
  return mModel->mOutputBufferInfos[static_cast<size_t>(mIndex)];
}
// Read from a vector separate from mModelDescs, whose size bounded the index, so the model must
// keep an entry here for each variant.
DataType ModelVariantHandle::getModelInputDataType() const {
  return mModel->mInputDataTypes[static_cast<size_t>(mIndex)];
}
DataType ModelVariantHandle::getModelOutputDataType() const {
  return mModel->mOutputDataTypes[static_cast<size_t>(mIndex)];
}
// Shapes come straight from the variant's descriptor, again as a reference that lives no longer
// than the model.
const std::vector<std::vector<int64_t>>& ModelVariantHandle::getModelInputShape() const {
  return mModel->mModelDescs[static_cast<size_t>(mIndex)].inputShapes;
}
const std::vector<std::vector<int64_t>>& ModelVariantHandle::getModelOutputShape() const {
  return mModel->mModelDescs[static_cast<size_t>(mIndex)].outputShapes;
}

// Scales are returned by value through the model's own method, so the caller's vector does not
// depend on the model's lifetime.
std::vector<Scale> ModelVariantHandle::getInputScale() const { return mModel->getInputScale(mIndex); }
std::vector<Scale> ModelVariantHandle::getOutputScale() const { return mModel->getOutputScale(mIndex); }

// A model is never created const; its pool lends through const handles as
// through the const Model methods.
ModelImpl& ModelVariantHandle::pooling() const { return const_cast<ModelImpl&>(*mModel); }

// There is no status to report through, so this call has no guard, unlike releaseBuffer: an
// exception from the pool reaches the caller. The same holds for the other acquire methods.
std::vector<Buffer> ModelVariantHandle::acquireInputBuffer(const std::vector<std::vector<int>>& seqlens) const {
  return pooling().acquireInputBuffer(mIndex, seqlens);
}
std::vector<std::vector<Buffer>> ModelVariantHandle::acquireInputBuffers(
    int count, const std::vector<std::vector<int>>& seqlens) const {
  return pooling().acquireInputBuffers(mIndex, count, seqlens);
}
std::vector<Buffer> ModelVariantHandle::acquireOutputBuffer(const std::vector<std::vector<int>>& seqlens) const {
  return pooling().acquireOutputBuffer(mIndex, seqlens);
}
std::vector<std::vector<Buffer>> ModelVariantHandle::acquireOutputBuffers(
    int count, const std::vector<std::vector<int>>& seqlens) const {
  return pooling().acquireOutputBuffers(mIndex, count, seqlens);
}
// No variant index is passed, unlike when acquiring: the model works from the buffers alone. The
// vector is taken by non-const reference, so the call can change the caller's list.
StatusCode ModelVariantHandle::releaseBuffer(std::vector<Buffer>& buffers) const {
  return guardedStatus(kReleaseFailed, [&] { return pooling().releaseBuffer(buffers); });
}
StatusCode ModelVariantHandle::releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const {
  return guardedStatus(kReleaseFailed, [&] { return pooling().releaseBuffers(buffers); });
}

StatusCode ModelVariantHandle::repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<Buffer>& buffers,
                                                const std::vector<std::vector<int>>& seqlens) const {
  // The adapters run inside the lambda, so an exception thrown while they build their arguments is
  // caught by the guard too. nested gives the flat buffer list the form that the next overload
  // passes directly.
  return guardedStatus(kRepositionFailed,
                       [&] { return mModel->repositionInputs(mIndex, readOnly(inputs), nested(buffers), seqlens); });
}
StatusCode ModelVariantHandle::repositionInputs(const std::vector<uint8_t*>& inputs,
                                                std::vector<std::vector<Buffer>>& buffers,
                                                const std::vector<std::vector<int>>& seqlens) const {
  // The buffers are already nested, so only the input pointers need adapting to read-only.
  return guardedStatus(kRepositionFailed,
                       [&] { return mModel->repositionInputs(mIndex, readOnly(inputs), buffers, seqlens); });
}
StatusCode ModelVariantHandle::repositionInputs(const std::vector<float*>& inputs, std::vector<Buffer>& buffers,
                                                const std::vector<std::vector<int>>& seqlens) const {
  // Same path as the uint8_t overload; the element type of the pointers is what tells the model
  // which kind of input it reads.
  return guardedStatus(kRepositionFailed,
                       [&] { return mModel->repositionInputs(mIndex, readOnly(inputs), nested(buffers), seqlens); });
}
StatusCode ModelVariantHandle::repositionInputs(const std::vector<float*>& inputs,
                                                std::vector<std::vector<Buffer>>& buffers,
                                                const std::vector<std::vector<int>>& seqlens) const {
  return guardedStatus(kRepositionFailed,
                       [&] { return mModel->repositionInputs(mIndex, readOnly(inputs), buffers, seqlens); });
}
// Here the buffers are the const source and the outputs the destination. A bare float pointer
// carries no length, so the caller must provide enough room behind each one before the call.
StatusCode ModelVariantHandle::repositionOutputs(const std::vector<Buffer>& buffers, std::vector<float*>& outputs,
                                                 const std::vector<std::vector<int>>& seqlens) const {
  return guardedStatus(kRepositionFailed,
                       [&] { return mModel->repositionOutputs(mIndex, nested(buffers), outputs, seqlens); });
}
StatusCode ModelVariantHandle::repositionOutputs(const std::vector<Buffer>& buffers,
                                                 std::vector<std::vector<float>>& outputs,
                                                 const std::vector<std::vector<int>>& seqlens) const {
  // These destinations are vectors, which carry their own sizes, and they are handed to the model
  // as non-const references.
  return guardedStatus(kRepositionFailed,
                       [&] { return mModel->repositionOutputs(mIndex, nested(buffers), outputs, seqlens); });
}
StatusCode ModelVariantHandle::repositionOutputs(const std::vector<std::vector<Buffer>>& buffers,
                                                 std::vector<float*>& outputs,
                                                 const std::vector<std::vector<int>>& seqlens) const {
  // Buffers and outputs both go through without an adapter, as the nested form is what the model
  // takes.
  return guardedStatus(kRepositionFailed, [&] { return mModel->repositionOutputs(mIndex, buffers, outputs, seqlens); });
}
StatusCode ModelVariantHandle::repositionOutputs(const std::vector<std::vector<Buffer>>& buffers,
                                                 std::vector<std::vector<float>>& outputs,
                                                 const std::vector<std::vector<int>>& seqlens) const {
  return guardedStatus(kRepositionFailed, [&] { return mModel->repositionOutputs(mIndex, buffers, outputs, seqlens); });
}

}  // namespace ketrovan
