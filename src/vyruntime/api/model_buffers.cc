// The exported Model's buffers API, speed run, scales and cache infos,
// forwarded to its ModelImpl with variant 0. Flat buffer lists (one buffer
// per input or output) become lists of one item each; the caller's list is
// not changed. No exception leaves a call that returns a status.
#include <vyruntime/model.h>

#include "vyruntime/base/exported_call.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

// Shared by the buffer inference calls and inferSpeedrun, so this text alone does not tell which
// of them failed.
constexpr const char* kBufferInferFailed = "Failed to run inference on buffers";

}  // namespace

// The acquire calls return buffers and have no status to carry an error, so they skip
// guardedStatus: an exception thrown by ModelImpl reaches the caller.
std::vector<Buffer> Model::acquireInputBuffer(const std::vector<std::vector<int>>& seqlens) const {
  return mImpl->acquireInputBuffer(0, seqlens);
}
std::vector<std::vector<Buffer>> Model::acquireInputBuffers(int count,
                                                            const std::vector<std::vector<int>>& seqlens) const {
  return mImpl->acquireInputBuffers(0, count, seqlens);
}
std::vector<Buffer> Model::acquireOutputBuffer(const std::vector<std::vector<int>>& seqlens) const {
  return mImpl->acquireOutputBuffer(0, seqlens);
}
std::vector<std::vector<Buffer>> Model::acquireOutputBuffers(int count,
                                                             const std::vector<std::vector<int>>& seqlens) const {
  return mImpl->acquireOutputBuffers(0, count, seqlens);
}
// The caller's own list is passed by reference, not a copy, so any change ModelImpl makes to it is
// visible to the caller.
StatusCode Model::releaseBuffer(std::vector<Buffer>& buffers) const {
  return guardedStatus(kReleaseFailed, [&] { return mImpl->releaseBuffer(buffers); });
}
StatusCode Model::releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const {
  return guardedStatus(kReleaseFailed, [&] { return mImpl->releaseBuffers(buffers); });
}

// With two inputs {a, b} and one output {x}, ModelImpl gets {{a}, {b}} and {{x}}.
StatusCode Model::inferBuffer(const std::vector<Buffer>& in, std::vector<Buffer>& out,
                              const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size) {
  return guardedStatus(kBufferInferFailed, [&] {
    // Must come before the wrapping: with no inputs, the overload that takes only the flat output
    // list runs, and shapes and cache_size are ignored.
    if (in.empty()) return mImpl->inferBuffer(out);
    // Kept as a local list so that changes to its structure stay here and leave out as the caller
    // passed it.
    std::vector<std::vector<Buffer>> outputs = oneItemLists(out);
    return mImpl->inferBuffer(oneItemLists(in), outputs, shapes, cache_size);
  });
}
// Nested lists go through as they are. An empty in has no separate path here, so shapes and
// cache_size are still passed on.
StatusCode Model::inferBuffer(const std::vector<std::vector<Buffer>>& in, std::vector<std::vector<Buffer>>& out,
                              const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size) {
  return guardedStatus(kBufferInferFailed, [&] { return mImpl->inferBuffer(in, out, shapes, cache_size); });
}

// Only the inputs are wrapped; out goes straight to ModelImpl, which fills the caller's object.
// Unlike the flat inferBuffer, an empty in takes the same path as a filled one.
StatusCode Model::inferBufferToFloat(const std::vector<Buffer>& in, std::vector<NDArray<float>>& out,
                                     const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size) {
  return guardedStatus(kBufferInferFailed,
                       [&] { return mImpl->inferBufferToFloat(oneItemLists(in), out, shapes, cache_size); });
}
StatusCode Model::inferBufferToFloat(const std::vector<Buffer>& in, std::vector<std::vector<float>>& out,
                                     const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size) {
  return guardedStatus(kBufferInferFailed,
                       [&] { return mImpl->inferBufferToFloat(oneItemLists(in), out, shapes, cache_size); });
}
StatusCode Model::inferBufferToFloat(const std::vector<std::vector<Buffer>>& in, std::vector<NDArray<float>>& out,
                                     const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size) {
  return guardedStatus(kBufferInferFailed, [&] { return mImpl->inferBufferToFloat(in, out, shapes, cache_size); });
}
StatusCode Model::inferBufferToFloat(const std::vector<std::vector<Buffer>>& in,
                                     std::vector<std::vector<float>>& out,
                                     const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size) {
  return guardedStatus(kBufferInferFailed, [&] { return mImpl->inferBufferToFloat(in, out, shapes, cache_size); });
}

// The caller picks the variant here, while the acquire calls and scale getters fix it at 0.
StatusCode Model::inferSpeedrun(int variant) {
  return guardedStatus(kBufferInferFailed, [&] { return mImpl->inferSpeedrun(variant); });
}

// These getters have no status either, so exceptions pass through to the caller. Scales are read
// for variant 0; getCacheInfos passes no variant at all.
std::vector<Scale> Model::getInputScale() const { return mImpl->getInputScale(0); }
std::vector<Scale> Model::getOutputScale() const { return mImpl->getOutputScale(0); }
std::vector<CacheInfo> Model::getCacheInfos() const { return mImpl->getCacheInfos(); }

}  // namespace ketrovan
