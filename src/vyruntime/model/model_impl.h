// ModelImpl: the runtime's state of one model: the loaded model file, the
// caller's configuration, the cores the model runs on, one layer graph per
// model variant, one NPU operation descriptor per bundle, buffer shapes and data
// types per variant and the cache areas; once launched also its accelerator,
// task queue, host-buffer pool, activation slots and asynchronous pipeline.
//
// ModelImpl::create turns a model file and a configuration into a model ready
// to launch, without a card: it loads and checks the file, fixes the core mode
// and the target cores, prepares the activation slots, expands a relocatable
// model onto its targets and builds every description the later stages read.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include <vyruntime/future.h>
#include <vyruntime/model_config.h>
#include <vyruntime/status.h>
#include <vyruntime/types.h>

#include "vyruntime/engine/activation_manager.h"
#include "vyruntime/engine/lane_set.h"
#include "vyruntime/engine/submission_gate.h"
#include "vyruntime/engine/memory_pool.h"
#include "vyruntime/model/model_desc.h"
#include "vyruntime/model/npu_op_desc.h"
#include "vyruntime/model/on_chip_parts.h"
#include "vyruntime/model/relocation_helper.h"
#include "zrb/zrb.h"

namespace ketrovan {

class AcceleratorImpl;
class AsyncPipeline;
class ModelVariantHandle;
class TaskQueue;
struct RelocatableDemand;

// The layouts of the host arrays a call names (memoryFormat).
inline constexpr uint8_t kHWC = 0;
inline constexpr uint8_t kCHW = 1;

// One copy of a program section for a target core, in pooled host memory.
struct BinaryUpload {
  void* buffer = nullptr;  // not owned
  uint64_t size = 0;
  CoreId coreId;
  uint64_t address = 0;
};

// How the cores' instruction memory is prepared for a bundle.
enum class ImemInitKind : uint8_t { None = 1, Init = 2, InitStart = 3 };

// The NPU programs of one bundle, read at launch.
struct NPUBinBuffers {
  ImemInitKind initMode = ImemInitKind::None;
  std::vector<Buffer> buffers;  // lent from the model's pool until freed
  std::vector<BinaryUpload> uploads;
};

// The register types of a supplementary program's eight arguments, in order.
inline constexpr std::array<uint8_t, 8> kSupplementaryArgumentTypes{3, 4, 5, 6, 7, 8, 9, 10};

struct SupplementaryProgram {
  uint8_t flag = 0;  // 0 when loaded
  std::vector<Buffer> buffers;
  std::vector<BinaryUpload> uploads;
  std::vector<uint8_t> rmemIds;  // registers of the eight arguments
};

// The supplementary programs of one bundle and the main sections written back
// after one has run.
struct SupplementaryBinBuffers {
  std::vector<SupplementaryProgram> programs;
  std::vector<Buffer> mainBuffers;
  std::vector<BinaryUpload> mainUploads;
};

// What the launch wrote into the on-chip memory its runs hold, caches and
// buffers aside: one upload per range, its core the one a lock must take to
// write there (a cluster's global core for memory of several cores).
struct OnChipData {
  std::vector<Buffer> buffers;
  std::vector<BinaryUpload> uploads;
};

// One cache area of the model as the KV-cache operations see it: the five
// fields of CacheInfo, then the area's per-batch designations.
struct ModelCacheEntry {
  CacheType cache_type = CacheType::Error;
  std::string name;
  std::string layer_hash;
  uint64_t size = 0;  // bytes per batch
  uint64_t num_batches = 0;
  std::vector<zrb::CacheDesignationEntry> batches;
};

// The host-buffer sizing of an NPU operation's inputs (outputs), in order.
std::vector<IOBufferGeometry> inputGeometriesOf(const NPUOpDesc& op);
// Of one buffer, with the IO type of its record.
IOBufferGeometry geometryOf(const NPUIODesc& desc, uint8_t ioType);
std::vector<IOBufferGeometry> outputGeometriesOf(const NPUOpDesc& op);

// The 64-bit FNV-1a hash of name as 16 lower-case hexadecimal digits.
std::string hashLayerName(const std::string& name);

// One entry per cache area of every descriptor, descriptors and areas in order.
std::vector<ModelCacheEntry> buildCacheEntries(const std::vector<NPUOpDesc>& descs);
// The layer hashes that more than one entry carries (their cache files would
// overwrite one another).
std::set<std::string> collidingLayerHashes(const std::vector<ModelCacheEntry>& entries);

class ModelImpl {
 public:
  // A model with the next identifier, an empty model file (with its temporary
  // directory) and its own copy of config; everything else empty.
  ModelImpl(std::string path, ModelConfig config);
  ~ModelImpl();
  ModelImpl(const ModelImpl&) = delete;
  ModelImpl& operator=(const ModelImpl&) = delete;

  // Loads the file at path and builds a model ready to launch; an empty pointer
  // with the failure in status otherwise (logged). config is not modified.
  static std::unique_ptr<ModelImpl> create(const std::string& path, ModelConfig config, StatusCode& status);

  // Expands the relocatable model's bundles onto the target cores or clusters of
  // its core mode; false (bundles unchanged) when the expansion is refused.
  bool expandModel();

  // Binds the model to the accelerator: card memory, relocation, upload, task
  // queue and scheduler, then the program buffers. A failure leaves the model
  // exactly as unlaunched as before.
  StatusCode launch(AcceleratorImpl* accelerator);
  // Undoes a launch; OK and nothing else for a model that is not launched.
  StatusCode dispose();
  // Moves every card address of a relocatable model into the allocated blocks
  // (addressMap: block address to card address) and rebinds the descriptors;
  // the model's demand on the card moves with its blocks.
  bool relocate(const AddressMap& addressMap);
  // What a relocatable model needs of the card: worked out at the first call
  // that finds it sound and kept (a refusal is worked out, and told, again).
  StatusCode relocatableDemand(std::shared_ptr<const RelocatableDemand>& demand);
  // A relocation block of the model as lines name it: the model file's block
  // it lays out (by its address in the file), with the copies of the
  // activation slots it holds, and (where) where it lies now when that differs.
  std::string blockName(const zrb::RelocBlock& block, bool where = true) const;
  // Under automatic core allocation only.
  bool setTargetCoreIds(const std::vector<CoreId>& cores);
  // The cores a launch may choose from, sorted: the configured cores, under
  // automatic allocation of a model that is not relocatable only those the
  // first bundle supports in Single mode (once per matching core record).
  std::vector<CoreId> candidateCores() const;
  // Every candidate again once a launch ends or fails.
  void restoreCandidateCores();
  // The target cores as a caller sees them, while a launch may rewrite them.
  std::vector<CoreId> targetCores() const;
  bool isTarget(CoreId core) const;
  // The scheduler hands out activation slots of a relocatable model: those
  // whose activations have registers.
  bool relocatingSlots() const { return mRelocatable && mActivationManager.mode != 0; }
  StatusCode initializeNPUBinBuffers();
  void freeNPUBinBuffers();
  void freeSupplementaryBinBuffers();
  void freeOnChipData();
  // Repositions callers' host arrays (HWC, one per model input, one item per
  // buffer of the input's list) into the buffers of variant variantIndex's
  // first NPU operation; seqlens is empty or holds one triple per input.
  StatusCode repositionInputs(int variantIndex, const std::vector<const float*>& inputs,
                              const std::vector<std::vector<Buffer>>& inputBufss,
                              const std::vector<std::vector<int32_t>>& seqlens) const;
  StatusCode repositionInputs(int variantIndex, const std::vector<const uint8_t*>& inputs,
                              const std::vector<std::vector<Buffer>>& inputBufss,
                              const std::vector<std::vector<int32_t>>& seqlens) const;
  // The reverse for the outputs of the variant's first NPU operation, into
  // arrays of the callers or into vectors sized here (one item per buffer).
  StatusCode repositionOutputs(int variantIndex, const std::vector<std::vector<Buffer>>& outputBufss,
                               const std::vector<float*>& outputs,
                               const std::vector<std::vector<int32_t>>& seqlens) const;
  StatusCode repositionOutputs(int variantIndex, const std::vector<std::vector<Buffer>>& outputBufss,
                               std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int32_t>>& seqlens) const;

  // Synchronous inference: selects the variant by the input shapes (given, or
  // derived from the first variant's inputs and batch), views the caller's
  // inputs (format 0 HWC, 1 CHW) and writes one output per model output.
  // The 8-bit forms read no BatchParam list: one given is said once (below).
  StatusCode infer(const std::vector<uint8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                   std::vector<std::vector<float>>& outputs, uint8_t format, uint32_t cacheSize,
                   const std::vector<BatchParam>& batchParams = {});
  StatusCode infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs, int32_t batch,
                   uint8_t format, uint32_t cacheSize);
  StatusCode infer(const std::vector<float*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                   std::vector<std::vector<float>>& outputs, uint8_t format, uint32_t cacheSize,
                   const std::vector<BatchParam>& batchParams);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs, int32_t batch,
                   uint8_t format, uint32_t cacheSize);
  StatusCode infer(const std::vector<int8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                   std::vector<std::vector<int8_t>>& outputs, uint8_t format, uint32_t cacheSize,
                   const std::vector<BatchParam>& batchParams = {});
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs, int32_t batch,
                   uint8_t format, uint32_t cacheSize);
  StatusCode infer(const std::vector<int8_t*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                   std::vector<std::vector<float>>& outputs, uint8_t format, uint32_t cacheSize,
                   const std::vector<BatchParam>& batchParams = {});
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<float>>& outputs, int32_t batch,
                   uint8_t format, uint32_t cacheSize);
  StatusCode infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs, uint8_t format,
                   uint32_t cacheSize, const std::vector<BatchParam>& batchParams = {});
  StatusCode infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs, uint8_t format,
                   uint32_t cacheSize, const std::vector<BatchParam>& batchParams);
  StatusCode infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                   uint8_t format, uint32_t cacheSize, const std::vector<BatchParam>& batchParams = {});
  StatusCode infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<float>>& outputs, uint8_t format,
                   uint32_t cacheSize, const std::vector<BatchParam>& batchParams = {});
  // The returning forms: the outputs of the form above with the same inputs,
  // the status in status.
  std::vector<std::vector<float>> infer(const std::vector<uint8_t*>& inputs,
                                        const std::vector<std::vector<int64_t>>& shapes, uint8_t format,
                                        uint32_t cacheSize, StatusCode& status);
  std::vector<std::vector<float>> infer(const std::vector<uint8_t*>& inputs, int32_t batch, uint8_t format,
                                        uint32_t cacheSize, StatusCode& status);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs,
                                        const std::vector<std::vector<int64_t>>& shapes, uint8_t format,
                                        uint32_t cacheSize, const std::vector<BatchParam>& batchParams,
                                        StatusCode& status);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs, int32_t batch, uint8_t format,
                                        uint32_t cacheSize, StatusCode& status);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<uint8_t>>& inputs, uint8_t format, uint32_t cacheSize,
                                    StatusCode& status);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<float>>& inputs, uint8_t format, uint32_t cacheSize,
                                    const std::vector<BatchParam>& batchParams, StatusCode& status);
  // A handle of variant index; an empty pointer and Model_InvalidVariantIdx
  // (logged) for an index outside the variants.
  std::unique_ptr<ModelVariantHandle> getModelVariantHandle(int index, StatusCode& status) const;
  // Asynchronous inference of one batch item (layout 0 HWC, 1 CHW) through the
  // model's pipeline: a valid future once the job is queued, else an invalid
  // one with the failure in status. Instantiated for int8 inputs with int8 or
  // float results and for uint8 and float inputs with float results.
  template <typename Out, typename In>
  Future<Out> inferAsync(const std::vector<NDArray<In>>& inputs, uint8_t layout, StatusCode& status);
  // The index of the first variant that takes the shapes, or -1 with the
  // failure in status (logged).
  int checkInputShapesAndfindMatchingVariantIndex(const std::vector<std::vector<int64_t>>& shapes, uint8_t format,
                                                  StatusCode& status) const;
  // The first variant's input shapes with a batch dimension, in format.
  std::vector<std::vector<int64_t>> derivedShapes(int32_t batch, uint8_t format) const;

  // Buffers API. Host DMA buffers of the model's pool for the inputs of
  // variant variantIndex's first NPU operation or the outputs of its last: one
  // buffer (or count) per input (output), sized by seqlens (empty, or one
  // triple per input or output); input buffers are zero-filled. Empty when the
  // buffers cannot be lent (not launched, bad index or seqlens).
  std::vector<Buffer> acquireInputBuffer(int variantIndex, const std::vector<std::vector<int>>& seqlens);
  std::vector<std::vector<Buffer>> acquireInputBuffers(int variantIndex, int count,
                                                       const std::vector<std::vector<int>>& seqlens);
  std::vector<Buffer> acquireOutputBuffer(int variantIndex, const std::vector<std::vector<int>>& seqlens);
  std::vector<std::vector<Buffer>> acquireOutputBuffers(int variantIndex, int count,
                                                        const std::vector<std::vector<int>>& seqlens);
  // Gives the buffers back to the pool and empties the list (blocks the pool
  // did not lend are logged and skipped); Model_NotLaunched, list unchanged,
  // when the model holds no accelerator.
  StatusCode releaseBuffer(std::vector<Buffer>& buffers);
  StatusCode releaseBuffers(std::vector<std::vector<Buffer>>& buffers);
  // Inference on buffers in the card's layout, one inner list per input
  // (output), one buffer per item: variant 0, or the variant the HWC shapes
  // select. Every buffer must be a block this model's pool lent, large enough
  // for the request (Model_BufferSizeMismatched otherwise).
  StatusCode inferBuffer(const std::vector<std::vector<Buffer>>& inputs, std::vector<std::vector<Buffer>>& outputs,
                         const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize);
  // One run of variant 0 on the data the card holds, output j read into
  // outputs[j].
  StatusCode inferBuffer(std::vector<Buffer>& outputs);
  // The same from input buffers into float arrays of the caller (a batch
  // dimension when there are several items) or vectors.
  StatusCode inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs, std::vector<NDArray<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize);
  StatusCode inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                std::vector<std::vector<float>>& outputs,
                                const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize);
  // One run of the variant on the data the card holds; nothing written or read.
  StatusCode inferSpeedrun(int variantIndex);
  std::vector<CacheInfo> getCacheInfos() const;
  // The scales of the variant's inputs (outputs); empty for a bad index.
  std::vector<Scale> getInputScale(int variantIndex) const;
  std::vector<Scale> getOutputScale(int variantIndex) const;
  // Callers' buffer lists against the geometries of a bundle: one list per
  // geometry, items buffers each, every buffer with memory a block the pool
  // lent with at least the bytes factors[i] needs. checked gets the lists
  // with each buffer's size set to those bytes. Model_BufferSizeMismatched
  // (logged) otherwise.
  StatusCode checkLentBuffers(const std::vector<std::vector<Buffer>>& lists,
                              const std::vector<IOBufferGeometry>& geometries,
                              const std::vector<std::vector<int32_t>>& factors, const char* side,
                              std::vector<std::vector<Buffer>>& checked) const;

  // Holds in hold (made on this model's pool) what a request of items items
  // takes of the host memory available now, the blocks the pool keeps that it
  // takes again set aside: per item arrayBytes of the caller's output arrays
  // and the pool's buffers of the bundle's inputs and outputs as runNPUModel
  // borrows them. BadAlloc (logged, naming the batch), with nothing held, when
  // it does not fit. A size that is not valid counts nothing here: sizing the
  // arrays or borrowing the buffers refuses it.
  StatusCode checkRequestMemory(int32_t bundle, int64_t items, const InferInfo& info, uint64_t arrayBytes,
                                BufferHold<AcceleratorImpl>& hold) const;
  // One NPU operation of request: the input tensors (rank 4: a batch of
  // items; otherwise one item) into pooled buffers, the tasks, and the results
  // into the existing output tensors. lastBundle is the request's last bundle.
  // With hold (checkRequestMemory's), the buffers are lent under it and it is
  // released once they are; without, each side is held as it is borrowed.
  StatusCode runNPUModel(const std::vector<tavrel::Tensor>& inputs, std::vector<tavrel::Tensor>& outputs,
                         int32_t bundle, uint8_t memoryFormat, const InferInfo& info, int32_t lastBundle,
                         RequestClaim& request, BufferHold<AcceleratorImpl>* hold = nullptr);
  // Chunks of the items (4 in Multi core mode, else 1), one task group per
  // chunk and one task per register list (batch kind 0) or one; waits for all.
  // Every inner list holds one buffer per item. The request's lanes are taken
  // at its first submission, before the submission gate (lane_set.h).
  StatusCode submitNPUTasks(const std::vector<std::vector<Buffer>>& inputBufss,
                            const std::vector<std::vector<Buffer>>& outputBufss, int32_t bundle,
                            const InferInfo& info, int32_t lastBundle, RequestClaim& request);
  // The same for a request of this one operation.
  StatusCode runNPUModel(const std::vector<tavrel::Tensor>& inputs, std::vector<tavrel::Tensor>& outputs,
                         int32_t bundle, uint8_t memoryFormat, const InferInfo& info, int32_t lastBundle,
                         uint64_t requestId, BufferHold<AcceleratorImpl>* hold = nullptr);
  StatusCode submitNPUTasks(const std::vector<std::vector<Buffer>>& inputBufss,
                            const std::vector<std::vector<Buffer>>& outputBufss, int32_t bundle,
                            const InferInfo& info, int32_t lastBundle, uint64_t requestId);
  // One task of the variant's NPU layer without input data; output j is read
  // into outputs[j].
  StatusCode runNPUModelTest(int variantIndex, const std::vector<Buffer>& outputs);
  // One run of a supplementary program of a bundle with its register arguments.
  StatusCode runSupplementaryInfer(int32_t npuOpIdx, int32_t supplementaryIdx, const std::vector<int32_t>& rmemArgs);

  // KV cache of a launched model: batch slot cacheId of every cache area to
  // and from host vectors (one per area) or the directory's cache files, and
  // the cache tail shortened on the card. The tail operations return the new
  // cache size, or cacheSize unchanged when they fail or have nothing to do.
  StatusCode dumpCacheMemory(std::vector<std::vector<int8_t>>& buffers, int32_t cacheId);
  std::vector<std::vector<int8_t>> dumpCacheMemory(int32_t cacheId, StatusCode& status);
  StatusCode dumpCacheMemory(const std::string& directory, int32_t cacheId);
  StatusCode loadCacheMemory(const std::vector<std::vector<int8_t>>& buffers, int32_t cacheId);
  StatusCode loadCacheMemory(const std::string& directory, int32_t cacheId);
  // Writes zeros over every slot's copy of every cache on the card, each byte
  // once: a launch must not show the model what an earlier user left there.
  StatusCode clearCacheMemory(const std::vector<ModelCacheEntry>& entries);
  int32_t moveCacheTail(int32_t numHead, int32_t numTail, int32_t cacheSize, StatusCode& status);
  int32_t filterCacheTail(int32_t cacheSize, int32_t tailSize, const std::vector<bool>& mask, StatusCode& status);
  // Runs the bundle's first cache-rearrangement program with its arguments.
  StatusCode rearrangeCacheMemory(int32_t npuOpIdx, const std::array<int32_t, 8>& rmemArgs);
  // The host-buffer sizing of a bundle's inputs and outputs.
  std::vector<IOBufferGeometry> inputGeometries(int32_t bundle) const;
  std::vector<IOBufferGeometry> outputGeometries(int32_t bundle) const;
  bool validBundle(int32_t bundle) const;
  // Whether a valid bundle of a model passing data between bundles reads or
  // leaves data the card keeps for another bundle (IOType 5).
  bool passesDataAt(int32_t bundle) const {
    return bundle >= 0 && static_cast<size_t>(bundle) < mPassesDataAt.size() && mPassesDataAt[static_cast<size_t>(bundle)];
  }

  std::atomic<uint64_t> mRequestCounter{0};
  // Set by the first call given a BatchParam list the model does not read,
  // which alone says so.
  std::atomic<bool> mUnreadBatchParamsSaid{false};
  uint32_t mIdentifier = 0;
  std::string mPath;
  zrb::ZRB mZRB;
  ModelConfig mConfig;
  std::vector<CoreId> mTargetCores;  // sorted by cluster, then core
  // Guards mTargetCores where a launch rewrites them and a caller reads them;
  // the launch's own reads and its threads' need not take it.
  mutable std::mutex mTargetCoresMutex;
  // Where the launched cores' runs keep inputs and outputs in cores' own
  // memory (set at launch, before the model's threads start).
  RunDataOnChip mRunDataOnChip;
  TaskQueue* mTaskQueue = nullptr;   // owned by the accelerator
  std::vector<ModelDesc> mModelDescs;
  std::vector<NPUOpDesc> mNPUOpDescs;
  std::vector<std::vector<BufferInfo>> mInputBufferInfos;
  std::vector<std::vector<BufferInfo>> mOutputBufferInfos;
  std::vector<NPUBinBuffers> mNPUBinBuffers;
  std::vector<SupplementaryBinBuffers> mSupplementaryBinBuffers;
  OnChipData mOnChipData;  // kept by launch for the watchdogs to write again
  bool mRelocatable = false;
  BinaryRelocationMaps mImemRelocations;
  BinaryRelocationMaps mInitStartRelocations;
  AddressMap mBlockOrigins;  // each relocation block where it lies now to the model file's block it lays out
  // Of an expanded model: the model file's relocation blocks, by their address in the file (the first met
  // wins). Expansion lays out an offset group's activation blocks in one block of the model.
  BlockMap mFileBlocks;
  // A relocatable model's demand on the card once worked out, keyed by where its blocks lie now.
  std::shared_ptr<const RelocatableDemand> mDemand;
  AcceleratorImpl* mAccelerator = nullptr;
  MemoryPool<AcceleratorImpl> mMemoryPool;
  // Written under mCallMutex; read without it by the getters.
  std::atomic<bool> mLaunched{false};
  ActivationManager mActivationManager;
  std::vector<ModelCacheEntry> mCacheEntries;
  // Shared with the asynchronous calls that took it, so a call racing dispose
  // or a relaunch uses a stopped pipeline, never a destroyed one.
  std::shared_ptr<AsyncPipeline> mAsyncPipeline;
  std::vector<DataType> mInputDataTypes;
  std::vector<DataType> mOutputDataTypes;
  uint32_t mRmemType0Value = 0;
  std::vector<bool> mInputsNotTransferred;
  std::vector<bool> mOutputsNotTransferred;
  // A bundle of a request reads data (IOType 5) that an earlier bundle of the
  // same request left on the card: each request runs on a lane of its own, one
  // core and one slot, from its first bundle to its last.
  bool mPassesData = false;
  std::vector<bool> mPassesDataAt;  // per bundle, see passesDataAt
  // The lanes of the launch (built by its scheduler): where the requests of a
  // model that passes data between bundles, or of a relocatable model whose
  // requests keep one slot, run their walks. Empty for other models.
  LaneSet mLanes;
  bool mSupportBatchLLM = false;
  // Layer hashes shared by several cache entries; the forms that name cache
  // files after the hash refuse them.
  std::set<std::string> mCollidingCacheHashes;
  // Held shared by every submission while its tasks run, alone by one whose
  // chunks have several tasks (they share one core's card memory from the
  // input write to the output read, so nothing else of the model may run
  // between them); callers admitted in order of arrival.
  SubmissionGate mSubmissionGate;
  // Held alone by relocate while it replaces the bundles and re-points the
  // descriptors at them; held shared by the calls that read the descriptors'
  // bundles without holding a launch (repositioning, the scale getters), so a
  // relaunch never frees a bundle under them.
  mutable std::shared_mutex mBundlesGate;
  // The calls admitted by LaunchedCall; dispose waits until none is inside.
  // Relocation also replaces the cache entries under it, for getCacheInfos.
  mutable std::mutex mCallMutex;
  std::condition_variable mCallsLeft;
  uint32_t mCallsInside = 0;

 private:
  // checkInputs: checks the caller's arrays and fills inputs and shapes; run
  // once the request has its number and holds the launch.
  template <typename In, typename Out>
  StatusCode inferWith(const std::vector<const In*>& inputs, const std::vector<std::vector<int64_t>>& shapes,
                       std::vector<Out>& outputs, bool keepBatch, uint8_t format, uint32_t cacheSize,
                       const std::vector<BatchParam>& batchParams,
                       const std::function<StatusCode()>& checkInputs = {});
  // The shapes and data of caller arrays, checked against their element counts.
  template <typename T>
  StatusCode inferArrays(const std::vector<NDArray<T>>& inputs, std::vector<std::vector<int64_t>>& shapes,
                         std::vector<const T*>& data) const;
  // The steps of create after construction; OK or the failure.
  StatusCode build();
  // Buffer infos and data types of every variant.
  StatusCode describeVariants();
  // Gives a pooled buffer back, logging what the pool does not hold.
  void giveBack(const Buffer& buffer);
};

// One call that uses what a launch set up (task queue, pool, pipeline). It is
// admitted while the model is launched, together with the pipeline of that
// launch; dispose clears the launched flag and then waits until every admitted
// call has left, so no admitted call sees the launch torn down. Admission never
// waits, so calls may nest.
class LaunchedCall {
 public:
  explicit LaunchedCall(ModelImpl& model);
  ~LaunchedCall();
  LaunchedCall(const LaunchedCall&) = delete;
  LaunchedCall& operator=(const LaunchedCall&) = delete;

  explicit operator bool() const { return mModel != nullptr; }
  // The launch's pipeline (empty when the configuration has none).
  const std::shared_ptr<AsyncPipeline>& pipeline() const { return mPipeline; }

 private:
  ModelImpl* mModel = nullptr;  // null when refused
  std::shared_ptr<AsyncPipeline> mPipeline;
};

// Reads the supplementary programs of every bundle into pooled buffers.
StatusCode loadSupplementaryPrograms(ModelImpl& model);

// How a run prepares the bundle's instruction memory, and whether a section
// of this type is among the programs it loads for that (of an Init bundle, the
// first one of the watchdog's cores alone).
ImemInitKind imemInitKindOf(const zrb::Bundle& bundle);
bool isLoadedProgram(ImemInitKind kind, uint32_t sectionType);
// A supplementary program's section; a main program's section, written back
// after a supplementary program has run.
bool isSupplementaryProgram(uint32_t sectionType);
bool isMainProgram(uint32_t sectionType);

// One list per buffer holding just that buffer: a buffer per input (output)
// as buffer lists of one item. The buffer memory is not copied.
std::vector<std::vector<Buffer>> oneItemLists(const std::vector<Buffer>& buffers);

namespace internal {
// The identifier the next model receives.
uint32_t peekNextModelIdentifier();
}  // namespace internal

}  // namespace ketrovan
