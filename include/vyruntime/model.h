// Model: one model created from a model file and, once launched, bound to an
// Accelerator. Operations that depend on a model variant use variant 0.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vyruntime/accelerator.h>
#include <vyruntime/export.h>
#include <vyruntime/future.h>
#include <vyruntime/model_config.h>
#include <vyruntime/model_variant_handle.h>
#include <vyruntime/ndarray.h>
#include <vyruntime/status.h>
#include <vyruntime/types.h>

namespace ketrovan {

class ModelImpl;

class VY_API Model {
 public:
  // Loads and checks the model file; needs no card. An empty pointer with the
  // failure in sc otherwise. The model keeps its own copy of config.
  static std::unique_ptr<Model> create(const std::string& path, StatusCode& sc);
  static std::unique_ptr<Model> create(const std::string& path, const ModelConfig& config, StatusCode& sc);

  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  // A moved-from model may only be destroyed or assigned to; assignment
  // destroys (and so disposes) the model held before.
  Model(Model&& other) noexcept;
  Model& operator=(Model&& other) noexcept;
  // Disposes the model when it is launched.
  ~Model();

  StatusCode launch(Accelerator& acc);
  // OK for a model that is not launched.
  StatusCode dispose();

  unsigned int getIdentifier() const;
  std::string getModelPath() const;
  // The configured core mode, Auto replaced by the one detected at creation.
  CoreMode getCoreMode() const;
  std::vector<CoreId> getTargetCores() const;
  bool isTarget(CoreId id) const;
  int getNumModelVariants() const;
  // The references stay valid as long as the model lives.
  const std::vector<std::vector<int64_t>>& getModelInputShape() const;
  const std::vector<std::vector<int64_t>>& getModelOutputShape() const;
  const std::vector<BufferInfo>& getInputBufferInfo() const;
  const std::vector<BufferInfo>& getOutputBufferInfo() const;
  DataType getModelInputDataType() const;
  DataType getModelOutputDataType() const;
  // The latency budgets of bundle index, in nanoseconds (0 when never set).
  // An index outside the model's bundles is refused: 0 and an error line.
  uint64_t getLatencyConsumed(int index) const;
  uint64_t getLatencyFinished(int index) const;
  // A handle of variant index, or an empty pointer and Model_InvalidVariantIdx.
  std::unique_ptr<ModelVariantHandle> getModelVariantHandle(int index, StatusCode& sc) const;

  // Repositioning between host arrays (HWC, one per input or output) and the
  // NPU buffers of variant 0's first operation: per input or output a list of
  // buffers, one batch item each; seqlens is empty or holds one sequence
  // triple per input (output). The flat forms take one buffer per input
  // (output) and leave the caller's list as it is.
  StatusCode repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<Buffer>& buffers,
                              const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionInputs(const std::vector<uint8_t*>& inputs, std::vector<std::vector<Buffer>>& buffers,
                              const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionInputs(const std::vector<float*>& inputs, std::vector<Buffer>& buffers,
                              const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionInputs(const std::vector<float*>& inputs, std::vector<std::vector<Buffer>>& buffers,
                              const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<Buffer>& buffers, std::vector<float*>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<Buffer>& buffers, std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<std::vector<Buffer>>& buffers, std::vector<float*>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;
  StatusCode repositionOutputs(const std::vector<std::vector<Buffer>>& buffers,
                               std::vector<std::vector<float>>& outputs,
                               const std::vector<std::vector<int>>& seqlens) const;

  // Buffers API on variant 0: host DMA buffers of the model, one per input
  // (output), or count per input (output); input buffers come zero-filled.
  // An empty list when they cannot be lent (model not launched, seqlens that
  // do not fit). Buffers go back with releaseBuffer(s), which empties the
  // caller's list (Model_NotLaunched, list unchanged, after dispose).
  std::vector<Buffer> acquireInputBuffer(const std::vector<std::vector<int>>& seqlens) const;
  std::vector<std::vector<Buffer>> acquireInputBuffers(int count, const std::vector<std::vector<int>>& seqlens) const;
  std::vector<Buffer> acquireOutputBuffer(const std::vector<std::vector<int>>& seqlens) const;
  std::vector<std::vector<Buffer>> acquireOutputBuffers(int count, const std::vector<std::vector<int>>& seqlens) const;
  StatusCode releaseBuffer(std::vector<Buffer>& buffers) const;
  StatusCode releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const;
  // Inference on buffers in the card's layout, without conversion: variant 0,
  // or the variant the input shapes (HWC) select. Every buffer must be one
  // this model lent, large enough for the request. An empty flat input list
  // runs variant 0 once on the data the card holds and reads its outputs into
  // out (shapes and cache_size are then not used).
  StatusCode inferBuffer(const std::vector<Buffer>& in, std::vector<Buffer>& out,
                         const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size);
  StatusCode inferBuffer(const std::vector<std::vector<Buffer>>& in, std::vector<std::vector<Buffer>>& out,
                         const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size);
  // The same with float results; arrays get a batch dimension when there
  // are several items.
  StatusCode inferBufferToFloat(const std::vector<Buffer>& in, std::vector<NDArray<float>>& out,
                                const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size);
  StatusCode inferBufferToFloat(const std::vector<Buffer>& in, std::vector<std::vector<float>>& out,
                                const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size);
  StatusCode inferBufferToFloat(const std::vector<std::vector<Buffer>>& in, std::vector<NDArray<float>>& out,
                                const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size);
  StatusCode inferBufferToFloat(const std::vector<std::vector<Buffer>>& in, std::vector<std::vector<float>>& out,
                                const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size);
  // One run of the model variant on the data the card holds, nothing written
  // or read: time the call to time the card.
  StatusCode inferSpeedrun(int variant);
  // Variant 0's input (output) scales, one per input (output).
  std::vector<Scale> getInputScale() const;
  std::vector<Scale> getOutputScale() const;
  // One entry per KV cache of the model.
  std::vector<CacheInfo> getCacheInfos() const;

  // Synchronous inference. infer and inferToFloat read HWC inputs, the CHW
  // names CHW inputs. int8 inputs give int8 results (float ones for the
  // ToFloat names); uint8 and float inputs give float results. The returning
  // forms put the status in sc; the others fill the caller's list. The cache
  // size is 0 where not given. A BatchParam list is read only by the float
  // forms on a model variant walked layer by layer (one with host layers or
  // with two or more NPU bundles) whose description asks for one
  // ("supportBatchLLM"). Everywhere else (a variant that is one layer on the
  // card, a variant walked without the flag, the int8 and uint8 forms) the
  // list is ignored and the call runs with cache size 0, as without a list;
  // the first such call with a non-empty list logs a warning saying so, once
  // per model. Raw pointers without shapes are read as the first variant's
  // input shapes with a leading batch of 1, or of batch where given.
  std::vector<NDArray<int8_t>> infer(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<int8_t>> infer(const std::vector<NDArray<int8_t>>& inputs,
                                     const std::vector<BatchParam>& batchParams, StatusCode& sc);
  std::vector<NDArray<int8_t>> infer(const std::vector<NDArray<int8_t>>& inputs, unsigned int cache_size,
                                     StatusCode& sc);
  StatusCode infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs);
  StatusCode infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                   const std::vector<BatchParam>& batchParams);
  StatusCode infer(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                   unsigned int cache_size);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<float>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<float>>& inputs,
                                    const std::vector<BatchParam>& batchParams, StatusCode& sc);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<float>>& inputs, unsigned int cache_size, StatusCode& sc);
  StatusCode infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs);
  StatusCode infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                   const std::vector<BatchParam>& batchParams);
  StatusCode infer(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                   unsigned int cache_size);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<uint8_t>>& inputs,
                                    const std::vector<BatchParam>& batchParams, StatusCode& sc);
  std::vector<NDArray<float>> infer(const std::vector<NDArray<uint8_t>>& inputs, unsigned int cache_size,
                                    StatusCode& sc);
  StatusCode infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs);
  StatusCode infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                   const std::vector<BatchParam>& batchParams);
  StatusCode infer(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                   unsigned int cache_size);
  std::vector<NDArray<int8_t>> inferCHW(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<int8_t>> inferCHW(const std::vector<NDArray<int8_t>>& inputs, unsigned int cache_size,
                                        StatusCode& sc);
  StatusCode inferCHW(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs);
  StatusCode inferCHW(const std::vector<NDArray<int8_t>>& inputs, std::vector<NDArray<int8_t>>& outputs,
                      unsigned int cache_size);
  std::vector<NDArray<float>> inferCHW(const std::vector<NDArray<float>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> inferCHW(const std::vector<NDArray<float>>& inputs, unsigned int cache_size,
                                       StatusCode& sc);
  StatusCode inferCHW(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs);
  StatusCode inferCHW(const std::vector<NDArray<float>>& inputs, std::vector<NDArray<float>>& outputs,
                      unsigned int cache_size);
  std::vector<NDArray<float>> inferCHW(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> inferCHW(const std::vector<NDArray<uint8_t>>& inputs, unsigned int cache_size,
                                       StatusCode& sc);
  StatusCode inferCHW(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs);
  StatusCode inferCHW(const std::vector<NDArray<uint8_t>>& inputs, std::vector<NDArray<float>>& outputs,
                      unsigned int cache_size);
  std::vector<NDArray<float>> inferToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> inferToFloat(const std::vector<NDArray<int8_t>>& inputs, unsigned int cache_size,
                                           StatusCode& sc);
  std::vector<NDArray<float>> inferCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  std::vector<NDArray<float>> inferCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, unsigned int cache_size,
                                              StatusCode& sc);
  std::vector<std::vector<int8_t>> infer(const std::vector<int8_t*>& inputs, StatusCode& sc);
  std::vector<std::vector<int8_t>> infer(const std::vector<int8_t*>& inputs,
                                         const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc);
  std::vector<std::vector<int8_t>> infer(const std::vector<int8_t*>& inputs,
                                         const std::vector<std::vector<int64_t>>& shapes,
                                         const std::vector<BatchParam>& batchParams, StatusCode& sc);
  std::vector<std::vector<int8_t>> infer(const std::vector<int8_t*>& inputs,
                                         const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size,
                                         StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs, StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs,
                                        const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs,
                                        const std::vector<std::vector<int64_t>>& shapes,
                                        const std::vector<BatchParam>& batchParams, StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs,
                                        const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size,
                                        StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<float*>& inputs, int batch, StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<uint8_t*>& inputs, StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<uint8_t*>& inputs,
                                        const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<uint8_t*>& inputs,
                                        const std::vector<std::vector<int64_t>>& shapes,
                                        const std::vector<BatchParam>& batchParams, StatusCode& sc);
  std::vector<std::vector<float>> infer(const std::vector<uint8_t*>& inputs,
                                        const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size,
                                        StatusCode& sc);
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs);
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes);
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, const std::vector<BatchParam>& batchParams);
  StatusCode infer(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, const std::vector<BatchParam>& batchParams);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size);
  StatusCode infer(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs, int batch);
  StatusCode infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs);
  StatusCode infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes);
  StatusCode infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, const std::vector<BatchParam>& batchParams);
  StatusCode infer(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                   const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size);
  std::vector<std::vector<int8_t>> inferCHW(const std::vector<int8_t*>& inputs, StatusCode& sc);
  std::vector<std::vector<int8_t>> inferCHW(const std::vector<int8_t*>& inputs,
                                            const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc);
  std::vector<std::vector<int8_t>> inferCHW(const std::vector<int8_t*>& inputs,
                                            const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size,
                                            StatusCode& sc);
  StatusCode inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs);
  StatusCode inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                      const std::vector<std::vector<int64_t>>& shapes);
  StatusCode inferCHW(const std::vector<int8_t*>& inputs, std::vector<std::vector<int8_t>>& outputs,
                      const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size);
  std::vector<std::vector<float>> inferCHW(const std::vector<float*>& inputs, StatusCode& sc);
  std::vector<std::vector<float>> inferCHW(const std::vector<float*>& inputs,
                                           const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc);
  std::vector<std::vector<float>> inferCHW(const std::vector<float*>& inputs,
                                           const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size,
                                           StatusCode& sc);
  StatusCode inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs);
  StatusCode inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                      const std::vector<std::vector<int64_t>>& shapes);
  StatusCode inferCHW(const std::vector<float*>& inputs, std::vector<std::vector<float>>& outputs,
                      const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size);
  std::vector<std::vector<float>> inferCHW(const std::vector<uint8_t*>& inputs, StatusCode& sc);
  std::vector<std::vector<float>> inferCHW(const std::vector<uint8_t*>& inputs,
                                           const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc);
  std::vector<std::vector<float>> inferCHW(const std::vector<uint8_t*>& inputs,
                                           const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size,
                                           StatusCode& sc);
  StatusCode inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs);
  StatusCode inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                      const std::vector<std::vector<int64_t>>& shapes);
  StatusCode inferCHW(const std::vector<uint8_t*>& inputs, std::vector<std::vector<float>>& outputs,
                      const std::vector<std::vector<int64_t>>& shapes, unsigned int cache_size);
  std::vector<std::vector<float>> inferToFloat(const std::vector<int8_t*>& inputs, StatusCode& sc);
  std::vector<std::vector<float>> inferToFloat(const std::vector<int8_t*>& inputs,
                                               const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc);
  std::vector<std::vector<float>> inferToFloat(const std::vector<int8_t*>& inputs,
                                               const std::vector<std::vector<int64_t>>& shapes,
                                               unsigned int cache_size, StatusCode& sc);
  std::vector<std::vector<float>> inferCHWToFloat(const std::vector<int8_t*>& inputs, StatusCode& sc);
  std::vector<std::vector<float>> inferCHWToFloat(const std::vector<int8_t*>& inputs,
                                                  const std::vector<std::vector<int64_t>>& shapes, StatusCode& sc);
  std::vector<std::vector<float>> inferCHWToFloat(const std::vector<int8_t*>& inputs,
                                                  const std::vector<std::vector<int64_t>>& shapes,
                                                  unsigned int cache_size, StatusCode& sc);

  // KV cache of a launched model, batch slot cache_id (0 when not given):
  // every cache area to and from host vectors, one per area, or the directory's
  // files "cache_" + layer hash + ".bin". The tail operations shorten the cache
  // on the card and return the new cache size (cache_size when they fail, or
  // when there is nothing to do). Their arguments count cache positions, as the
  // cache size of inference does, so the size returned is the next inference's
  // cache size as it is; cache_size, the positions in use, is at most
  // the model's maximum cache size (Model_CacheOverflow) and no argument is
  // negative (Model_InvalidSupplementary).
  // moveCacheTail keeps the first num_head positions and moves the last
  // num_tail right behind them, in whole blocks of the model's cache block (the
  // card's channel alignment of the first input: 64 positions on the test
  // writer's kv_cache.zrb): the head kept rounds num_head up to a block, the
  // tail moved starts at cache_size - num_tail rounded down to a block, and
  // the result is cache_size less the positions between the two. A tail whose
  // rounded start lies inside the rounded head is refused
  // (Model_InvalidSupplementary): on kv_cache.zrb moveCacheTail(10, 20, 40)
  // (head to 64, tail from 0); moveCacheTail(10, 100, 1000) keeps 0..63, moves
  // 896..1023 to 64 and returns 168. num_head + num_tail must not pass
  // cache_size.
  // filterCacheTail keeps, of the last tail_size positions (at most 32 and at
  // most cache_size), those whose mask entry is true (mask[i] for position
  // cache_size - tail_size + i; one entry per tail position), packs them
  // behind the rest and returns cache_size - tail_size + the count kept.
  std::vector<std::vector<int8_t>> dumpCacheMemory(StatusCode& sc);
  std::vector<std::vector<int8_t>> dumpCacheMemory(int cache_id, StatusCode& sc);
  StatusCode dumpCacheMemory(std::vector<std::vector<int8_t>>& buffers, int cache_id);
  StatusCode dumpCacheMemory(const std::string& directory, int cache_id);
  StatusCode loadCacheMemory(const std::string& directory, int cache_id);
  StatusCode loadCacheMemory(const std::vector<std::vector<int8_t>>& buffers, int cache_id);
  int moveCacheTail(int num_head, int num_tail, int cache_size, StatusCode& sc);
  int filterCacheTail(int cache_size, int tail_size, const std::vector<bool>& mask, StatusCode& sc);

  // Asynchronous inference of one batch item (inputs of rank 3, or rank 4 with a
  // first dimension of 1) through the model's pipeline, which the configuration
  // must enable. A valid future once the job is queued (blocking while the
  // pipeline is full); an invalid one with the failure in sc otherwise.
  // Input arrays are read later, on a pipeline thread, without a copy: memory
  // that an array only views must stay valid and unchanged until the future's
  // get has returned any status but Model_AsyncPipelineTimeout (or its
  // destructor has waited the job out). A get that times out, a destructor
  // whose wait times out (it logs so), or a future dropped unread by a move
  // assignment leaves the job running: its inputs may still be read until
  // dispose (or destruction) of this model returns, and must live until then.
  Future<int8_t> inferAsync(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  Future<float> inferAsync(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc);
  Future<float> inferAsync(const std::vector<NDArray<float>>& inputs, StatusCode& sc);
  Future<int8_t> inferAsyncCHW(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  Future<float> inferAsyncCHW(const std::vector<NDArray<uint8_t>>& inputs, StatusCode& sc);
  Future<float> inferAsyncCHW(const std::vector<NDArray<float>>& inputs, StatusCode& sc);
  Future<float> inferAsyncToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);
  Future<float> inferAsyncCHWToFloat(const std::vector<NDArray<int8_t>>& inputs, StatusCode& sc);

 private:
  Model();

  std::unique_ptr<ModelImpl> mImpl;
};

}  // namespace ketrovan
