// The model's buffers API: callers borrow the host DMA buffers of the model's
// pool, fill them in the card's layout (or through repositioning), run the card
// on them and give them back; the speed run; the getters of scales and cache
// areas. Buffers that come back from callers are outside input: each must be a
// block this model's pool lent, at least as large as the request needs, before
// the engine transfers through it.
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <new>
#include <type_traits>

#include <vyruntime/ndarray.h>

#include "tavrel/tensor.h"
#include "vyruntime/base/log.h"
#include "vyruntime/base/runtime_statics.h"
#include "vyruntime/base/trace.h"
#include "vyruntime/data_layout/repositioning.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan {
namespace {

// The bundles of the variant's first and last NPU-executed layers, or false
// (logged) for an index outside the variants or a variant without them.
bool variantBundles(const ModelImpl& model, int variantIndex, int32_t& first, int32_t& last) {
  if (variantIndex < 0 || static_cast<size_t>(variantIndex) >= model.mModelDescs.size()) {
    VY_LOG_ERROR("Invalid variant index {} of {} variants.", variantIndex, model.mModelDescs.size());
    return false;
  }
  const ModelDesc& variant = model.mModelDescs[static_cast<size_t>(variantIndex)];
  const OpDesc* firstLayer = variant.getFirstSupportedOpDesc();
  const OpDesc* lastLayer = variant.getLastSupportedOpDesc();
  if (firstLayer == nullptr || lastLayer == nullptr || !model.validBundle(firstLayer->bundleIndex) ||
      !model.validBundle(lastLayer->bundleIndex)) {
    VY_LOG_ERROR("Variant {} has no NPU operation.", variantIndex);
    return false;
  }
  // Written only after both layers have passed, so a false return leaves the caller's values as
  // they were.
  first = firstLayer->bundleIndex;
  last = lastLayer->bundleIndex;
  return true;
}

// count buffers per input (output) of the variant; the pool's refusal gives an
// empty list, its status is not passed on.
std::vector<std::vector<Buffer>> lend(ModelImpl& model, int variantIndex, int count,
                                      const std::vector<std::vector<int>>& seqlens, bool inputs) {
  const LaunchedCall call(model);
  if (!call) return {};
  int32_t first = 0, last = 0;
  if (!variantBundles(model, variantIndex, first, last)) return {};
  StatusCode status = StatusCode::OK;
  std::vector<std::vector<Buffer>> lists;
  try {
    // Inputs are sized by the variant's first NPU layer and outputs by its last, since those are
    // the two ends at which data enters and leaves the card.
    lists = acquireBufferss(model.mMemoryPool, inputs ? model.inputGeometries(first) : model.outputGeometries(last),
                            count, seqlens, status);
  } catch (const std::bad_alloc&) {
    // Only the geometries are left to fail: acquireBufferss gives back what it lent.
    VY_LOG_ERROR("Failed to acquire a Buffer - out of memory.");
    return {};
  }
  if (status != StatusCode::OK) return {};
  if (inputs) {
    // Input blocks are cleared so that a caller who fills only part of one submits zeros in the
    // rest, not bytes left from earlier use. Entries without memory are skipped, and outputs are
    // lent uncleared.
    for (std::vector<Buffer>& list : lists) {
      for (Buffer& buffer : list) {
        if (buffer.data != nullptr) std::memset(buffer.data, 0, buffer.size);
      }
    }
  }
  return lists;
}

// The first buffer of each list; when the heap has no room for them, the
// lists go back to the pool and the result is empty.
std::vector<Buffer> firstOfEach(ModelImpl& model, std::vector<std::vector<Buffer>> lists) {
  std::vector<Buffer> buffers;
  try {
    // The one allocation happens before any buffer is copied. Once it succeeds, the push_backs
    // below stay within the reserved capacity and cannot throw while the blocks are in hand.
    buffers.reserve(lists.size());
  } catch (const std::bad_alloc&) {
    VY_LOG_ERROR("Failed to acquire a Buffer - out of memory.");
    model.mMemoryPool.freeHostMemory(lists);
    return {};
  }
  // An empty list still yields an entry, an empty Buffer, so position i of the result keeps
  // belonging to input or output i.
  for (const std::vector<Buffer>& list : lists) buffers.push_back(list.empty() ? Buffer{} : list.front());
  return buffers;
}

// What the buffer-based inference entries share: the request number, the
// launch check, the variant, the host-layer refusal and the request's
// information. The caller holds call for the whole request.
struct BufferRequest {
  // Filled step by step by prepareRequest and complete only when that returns OK. first and last
  // are bundle indices that index mNPUOpDescs, not positions of layers in the variant.
  uint64_t requestId = 0;
  int32_t first = 0;
  int32_t last = 0;
  InferInfo info;
};

// Runs the checks from cheap to costly and stops at the first refusal. The order matters: the
// variant has to be known before its bundles, and the first bundle before acquireInferInfo can be
// called on its description.
StatusCode prepareRequest(ModelImpl& model, const LaunchedCall& call, const std::vector<std::vector<int64_t>>& shapes,
                          uint32_t cacheSize, const char* entry, BufferRequest& request) {
  request.requestId = model.mRequestCounter.fetch_add(1);
  if (!call) return StatusCode::Model_NotLaunched;
  StatusCode status = StatusCode::OK;
  // Without shapes the request runs variant 0 with that variant's own input shapes, which are
  // passed to acquireInferInfo below; with shapes, the matching variant is looked up.
  int variantIndex = 0;
  if (!shapes.empty()) {
    variantIndex = model.checkInputShapesAndfindMatchingVariantIndex(shapes, kHWC, status);
    if (variantIndex < 0) return status;
  }
  const ModelDesc& variant = model.mModelDescs[static_cast<size_t>(variantIndex)];
  if (!variant.isSingleNPULayer) {
    VY_LOG_ERROR("{} is not supported for a model with CPU-offload.", entry);
    return StatusCode::Model_DtypeMismatched;
  }
  if (!variantBundles(model, variantIndex, request.first, request.last)) return StatusCode::InternalError;
  // A caller's negative size arrives wrapped around: -1 becomes 4294967295, which exceeds
  // 2147483647 and is refused. The message prints both readings. Past this check the cast to
  // int32_t keeps the value.
  if (cacheSize > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    VY_LOG_ERROR("Cache size {} is out of range (negative; {} as unsigned).", static_cast<int32_t>(cacheSize),
                 cacheSize);
    return StatusCode::Model_CacheOverflow;
  }
  const NPUOpDesc& op = model.mNPUOpDescs[static_cast<size_t>(request.first)];
  request.info = op.acquireInferInfo(shapes.empty() ? variant.inputShapes : shapes, kHWC,
                                     static_cast<int32_t>(cacheSize), status);
  return status;
}

// Runs the card on the caller's input buffers and converts the results to float arrays. The output
// buffers are borrowed from the pool for the length of the call: checked inputs go in, the card
// writes into the borrowed blocks, and each one is converted into a view of the caller's outputs
// before the blocks go back.
template <typename Container>
StatusCode inferToFloat(ModelImpl& model, const std::vector<std::vector<Buffer>>& inputs, Container& outputs,
                        const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize) {
  // Declared first and so destroyed last: the trace covers the checks, the card's run and the
  // conversion of the results.
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "infer");
  const LaunchedCall call(model);
  BufferRequest request;
  StatusCode status = prepareRequest(model, call, shapes, cacheSize, "inferBufferToFloat", request);
  if (status != StatusCode::OK) return status;
  std::vector<std::vector<Buffer>> checkedInputs;
  status = model.checkLentBuffers(inputs, model.inputGeometries(request.first), request.info.input_seqlens, "input",
                                  checkedInputs);
  if (status != StatusCode::OK) return status;
  // The batch is the number of buffers lent for the first input: three buffers there mean three
  // items, and three blocks are borrowed for each output. The range check lets the count be
  // narrowed to int32_t.
  const size_t items = checkedInputs.empty() ? 0 : checkedInputs.front().size();
  if (items < 1 || items > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    VY_LOG_ERROR("Buffer lists of {} items cannot be converted.", items);
    return StatusCode::Model_BufferSizeMismatched;
  }
  const auto batch = static_cast<int32_t>(items);
  const NPUOpDesc& op = model.mNPUOpDescs[static_cast<size_t>(request.last)];
  std::vector<tavrel::Tensor> views;
  // The two overloads take different arguments, so the choice has to be made at compile time: with
  // a plain if, both calls would have to compile for each Container.
  if constexpr (std::is_same_v<Container, std::vector<NDArray<float>>>) {
    status = op.acquireOutputData(outputs, views, batch, items > 1 ? 1 : 0, kHWC, request.info.output_seqlens);
    if (status != StatusCode::OK) return status;
  } else {
    status = op.acquireOutputData(outputs, views, batch, kHWC, request.info.output_seqlens);
    if (status != StatusCode::OK) return status;
  }
  // The loop below uses one index for views, mOutputs and the borrowed lists, so the counts must
  // agree before anything is borrowed.
  if (views.size() != op.mOutputs.size()) return StatusCode::Model_ShapeMismatched;
  std::vector<std::vector<Buffer>> borrowed = acquireBufferss(
      model.mMemoryPool, model.outputGeometries(request.last), batch, request.info.output_seqlens, status);
  // Returning here leaks nothing, since acquireBufferss gives back what it lent when it fails.
  // From this point on the blocks are held, and a failure is carried in status to the release at
  // the end.
  if (status != StatusCode::OK) return status;
  status = model.submitNPUTasks(checkedInputs, borrowed, request.first, request.info, request.last,
                                request.requestId);
  const std::vector<zrb::Output>& records = op.mBundle->getOutputs();
  // The status is part of the loop condition: a failed submission skips the conversion altogether,
  // and a failed conversion stops at that output. Both still reach freeHostMemory.
  for (size_t j = 0; status == StatusCode::OK && j < views.size(); ++j) {
    if (j < records.size() && records[j].ioType == 5) {
      // Nothing comes back for it: zeros, not what the fresh array held.
      if (views[j].data() != nullptr) {
        // The length is in bytes, elements times element size: a view of 1000 floats clears 4000
        // bytes.
        std::memset(views[j].data(), 0, static_cast<size_t>(views[j].numel()) * views[j].mElementSize);
      }
      continue;
    }
    status = buffersToTensor(views[j], borrowed[j], op.mOutputs[j],
                             j < op.mOutputNames.size() ? op.mOutputNames[j] : "", kHWC,
                             request.info.output_seqlens[j]);
  }
  // Reached on success and on failure alike. A return added between the borrowing and this line
  // would keep the blocks lent.
  model.mMemoryPool.freeHostMemory(borrowed);
  return status;
}

// Buffers go back while the model is launched, and also while a dispose
// still waits for the blocks its pool lent (the pool takes them under its own
// lock); before a launch and once the pool has let go, nothing is lent.
bool mayRelease(ModelImpl& model, const LaunchedCall& call) {
  return call || model.mMemoryPool.lentCount() != 0;
}

template <typename Read>
std::vector<Scale> scalesOf(const ModelImpl& model, int variantIndex, Read read) {
  // The gate is held shared, so getters can run side by side while an exclusive holder is kept
  // out. It stays held until the scales are copied, because read returns a reference into the
  // model's descriptions.
  const std::shared_lock<std::shared_mutex> bundles(model.mBundlesGate);
  int32_t first = 0, last = 0;
  if (!variantBundles(model, variantIndex, first, last)) return {};
  std::vector<Scale> scales;
  // read runs only after variantBundles has validated both indices, which is why the callbacks
  // index mNPUOpDescs without a check of their own.
  for (const NPUIODesc& desc : read(first, last)) scales.push_back(desc.scale);
  return scales;
}

}  // namespace

// Turns the flat form, one buffer per input or output, into the nested form the pool and the
// engine take: {a, b} becomes {{a}, {b}}.
std::vector<std::vector<Buffer>> oneItemLists(const std::vector<Buffer>& buffers) {
  std::vector<std::vector<Buffer>> lists;
  lists.reserve(buffers.size());
  for (const Buffer& buffer : buffers) lists.push_back({buffer});
  return lists;
}

// Checks the caller's buffers against the request and builds in checked the lists that are really
// submitted, in the same order and with the same lengths. It returns at the first mismatch with
// checked partly filled, so callers may use checked only after OK.
StatusCode ModelImpl::checkLentBuffers(const std::vector<std::vector<Buffer>>& lists,
                                       const std::vector<IOBufferGeometry>& geometries,
                                       const std::vector<std::vector<int32_t>>& factors, const char* side,
                                       std::vector<std::vector<Buffer>>& checked) const {
  if (lists.size() != geometries.size()) {
    VY_LOG_ERROR("{} {} buffer lists given for {} {}s.", lists.size(), side, geometries.size(), side);
    return StatusCode::Model_BufferSizeMismatched;
  }
  checked.assign(lists.size(), {});
  for (size_t i = 0; i < lists.size(); ++i) {
    const IOBufferGeometry& geometry = geometries[i];
    checked[i].reserve(lists[i].size());
    if (geometry.io_type == 5) {
      // Nothing moves for this buffer: the engine gets none.
      checked[i].assign(lists[i].size(), Buffer{});
      continue;
    }
    // The factors scale the buffer size for the request's sequence lengths. An input or output
    // without exactly three of them keeps 1, 1, 1.
    int32_t triple[3] = {1, 1, 1};
    if (i < factors.size() && factors[i].size() == 3) {
      for (int k = 0; k < 3; ++k) triple[k] = factors[i][k];
    }
    uint64_t needed = 0;
    if (ioBufferBytes(geometry, triple, needed) != StatusCode::OK) {
      VY_LOG_ERROR("The {} {} of the request has no valid size.", side, i);
      return StatusCode::Model_BufferSizeMismatched;
    }
    for (size_t item = 0; item < lists[i].size(); ++item) {
      const Buffer& buffer = lists[i][item];
      // The size comes from the pool's own record of the address, not from the caller's Buffer.
      // Zero stands for an address the pool has not lent, and a null pointer is treated the same
      // way without asking the pool.
      const uint64_t lent = buffer.data != nullptr ? mMemoryPool.lentSize(buffer.data) : 0;
      if (lent == 0) {
        VY_LOG_ERROR("Buffer {} of {} {} was not lent by this model's pool (or was released).", item, side, i);
        return StatusCode::Model_BufferSizeMismatched;
      }
      // The claimed size has to lie between what the request needs and what was lent. With 4096
      // needed and 8192 lent, 6000 passes, while 2048 and 9000 are refused.
      if (buffer.size < needed || buffer.size > lent) {
        VY_LOG_ERROR("Buffer {} of {} {} holds {} bytes (lent with {}), the request needs {}.", item, side, i,
                     buffer.size, lent, needed);
        return StatusCode::Model_BufferSizeMismatched;
      }
      // The size passed on is the needed one, not the caller's: the buffer of 6000 bytes above is
      // submitted as 4096, so the surplus takes no part in the request.
      checked[i].push_back(Buffer{buffer.data, needed});
    }
  }
  return StatusCode::OK;
}

std::vector<Buffer> ModelImpl::acquireInputBuffer(int variantIndex, const std::vector<std::vector<int>>& seqlens) {
  // Asks for one buffer per input and then flattens the one-item lists; a refusal in lend arrives
  // as no lists at all and gives an empty result.
  return firstOfEach(*this, lend(*this, variantIndex, 1, seqlens, true));
}

std::vector<std::vector<Buffer>> ModelImpl::acquireInputBuffers(int variantIndex, int count,
                                                                const std::vector<std::vector<int>>& seqlens) {
  return lend(*this, variantIndex, count, seqlens, true);
}

std::vector<Buffer> ModelImpl::acquireOutputBuffer(int variantIndex, const std::vector<std::vector<int>>& seqlens) {
  return firstOfEach(*this, lend(*this, variantIndex, 1, seqlens, false));
}

std::vector<std::vector<Buffer>> ModelImpl::acquireOutputBuffers(int variantIndex, int count,
                                                                 const std::vector<std::vector<int>>& seqlens) {
  return lend(*this, variantIndex, count, seqlens, false);
}

StatusCode ModelImpl::releaseBuffer(std::vector<Buffer>& buffers) {
  const LaunchedCall call(*this);
  if (!mayRelease(*this, call)) return StatusCode::Model_NotLaunched;
  // The pool takes nested lists, so the flat vector is wrapped first. The wrapping copies the
  // Buffer descriptors, not the memory they point to, and the caller's own vector is emptied
  // separately.
  std::vector<std::vector<Buffer>> lists = oneItemLists(buffers);
  mMemoryPool.freeHostMemory(lists);
  buffers.clear();
  return StatusCode::OK;
}

StatusCode ModelImpl::releaseBuffers(std::vector<std::vector<Buffer>>& buffers) {
  const LaunchedCall call(*this);
  if (!mayRelease(*this, call)) return StatusCode::Model_NotLaunched;
  return mMemoryPool.freeHostMemory(buffers);
}

// Runs the card straight on buffers the caller borrowed, without converting either side: results
// stay in the card's layout in outputs. Both sides are checked before the submission, so a bad
// output buffer is refused before the card has run.
StatusCode ModelImpl::inferBuffer(const std::vector<std::vector<Buffer>>& inputs,
                                  std::vector<std::vector<Buffer>>& outputs,
                                  const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize) {
  TraceScope trace(&internal::traceRecorder(), TraceCategory{}, "infer");
  const LaunchedCall call(*this);
  BufferRequest request;
  StatusCode status = prepareRequest(*this, call, shapes, cacheSize, "inferBuffer", request);
  if (status != StatusCode::OK) return status;
  std::vector<std::vector<Buffer>> checkedInputs, checkedOutputs;
  status = checkLentBuffers(inputs, inputGeometries(request.first), request.info.input_seqlens, "input",
                            checkedInputs);
  if (status != StatusCode::OK) return status;
  status = checkLentBuffers(outputs, outputGeometries(request.last), request.info.output_seqlens, "output",
                            checkedOutputs);
  if (status != StatusCode::OK) return status;
  // The checked copies are submitted in place of the caller's lists. They point to the same
  // memory, so the results still land in the caller's output buffers.
  return submitNPUTasks(checkedInputs, checkedOutputs, request.first, request.info, request.last,
                        request.requestId);
}

// This form takes no inputs and no shapes: it goes through the same test run as inferSpeedrun,
// fixed to variant 0, with the caller's output buffers.
StatusCode ModelImpl::inferBuffer(std::vector<Buffer>& outputs) { return runNPUModelTest(0, outputs); }

StatusCode ModelImpl::inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                         std::vector<NDArray<float>>& outputs,
                                         const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize) {
  return inferToFloat(*this, inputs, outputs, shapes, cacheSize);
}

StatusCode ModelImpl::inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                         std::vector<std::vector<float>>& outputs,
                                         const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize) {
  return inferToFloat(*this, inputs, outputs, shapes, cacheSize);
}

// The empty list means that no output buffers of the caller take part in the run.
StatusCode ModelImpl::inferSpeedrun(int variantIndex) { return runNPUModelTest(variantIndex, {}); }

std::vector<CacheInfo> ModelImpl::getCacheInfos() const {
  // A launch on another thread replaces the entries under this mutex.
  const std::lock_guard<std::mutex> lock(mCallMutex);
  std::vector<CacheInfo> infos;
  infos.reserve(mCacheEntries.size());
  for (const ModelCacheEntry& entry : mCacheEntries) {
    infos.push_back({entry.cache_type, entry.name, entry.layer_hash, entry.size, entry.num_batches});
  }
  return infos;
}

std::vector<Scale> ModelImpl::getInputScale(int variantIndex) const {
  // The return type is spelled out because a lambda with a deduced one would return the whole
  // vector of descriptions by value.
  return scalesOf(*this, variantIndex, [this](int32_t first, int32_t) -> const std::vector<NPUIODesc>& {
    return mNPUOpDescs[static_cast<size_t>(first)].mInputs;
  });
}

std::vector<Scale> ModelImpl::getOutputScale(int variantIndex) const {
  // Output scales come from the last bundle, the one whose results leave the card; in a variant
  // with several NPU layers it can differ from the bundle that supplies the input scales.
  return scalesOf(*this, variantIndex, [this](int32_t, int32_t last) -> const std::vector<NPUIODesc>& {
    return mNPUOpDescs[static_cast<size_t>(last)].mOutputs;
  });
}

}  // namespace ketrovan
