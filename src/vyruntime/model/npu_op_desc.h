// NPUOpDesc: the runtime's description of one bundle of a loaded model file, the
// NPU operation. It holds, per input and output, the buffer's dimensions (with
// the maxima its sequence lengths allow), its scale, its NPU layout and the
// precomputed reposition maps and copy runs; per core, the card addresses of the
// core's registers and DDR area and of the bundle's register-memory words; and
// the bundle's cache areas. Per request it derives the request's sequence
// extents and register values (InferInfo).
//
// A descriptor is built once at model creation and afterwards only read, by any
// number of threads, without locks. It refers to its bundle, which must stay at
// its address; rebindBundle re-points it when the bundle list is replaced.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <vyruntime/status.h>
#include <vyruntime/types.h>

#include "vyruntime/data_layout/copy_plan.h"
#include "vyruntime/data_layout/reposition.h"
#include "vyruntime/engine/register_memory.h"
#include "zrb/zrb.h"

namespace ketrovan {

namespace tavrel {
class Tensor;
}
template <typename T>
struct NDArray;

// One input or output buffer of an NPU operation.
struct NPUIODesc {
  BufferInfo buffer_info;
  // Inputs: the reciprocals of the stored values (a quantisation multiplier);
  // outputs: the stored values.
  Scale scale;
  uint8_t memory_format = 0;  // the NPU buffer's layout code
  uint8_t npu_data_type = 0;  // zrb::DataType code of the NPU buffer's elements
  // For memory format 0: the maps of a host item in HWC (index 0) and CHW
  // (index 1) order; empty otherwise.
  std::array<std::vector<int32_t>, 2> reposition_maps;
  // Memory format 0: one entry built from the HWC map; otherwise the file's runs.
  std::vector<CopyRuns> copy_runs;
  // The first entry of copy_runs compiled for one step (host item to NPU item
  // for an input, the reverse for an output); invalid when there is none.
  CopyPlan copy_plan;
  uint32_t channel_group_size = 0;
  // Extent along the sequence axis, 0 for none.
  uint32_t sequence_capacity = 0;
};

// Card addresses of one core's registers and DDR area.
struct CoreRegisterAddresses {
  uint64_t status_register = 0;
  uint64_t control_register = 0;
  uint64_t ddr = 0;
};

// What one request needs of an NPU operation.
struct InferInfo {
  // Per input: the request's extent in units of the input's original height,
  // width and channel.
  std::vector<std::vector<int32_t>> input_seqlens;
  // Per output: the factors of its height, width and channel; {1, 1, 1} unless
  // a sequence-length rule sets one.
  std::vector<std::vector<int32_t>> output_seqlens;
  // One list per NPU task, one value per register-memory id of the bundle.
  std::vector<std::vector<int32_t>> rmem_args;
  uint8_t memory_format = 0;  // the caller's host layout: 0 HWC, 1 CHW
};

class NPUOpDesc {
 public:
  // Asked of each input (input true) and output by index once its buffer is
  // described, before anything sized by the buffer is built; a status other
  // than OK ends the construction with that status.
  using BufferCheck = std::function<StatusCode(bool input, size_t index, const NPUIODesc& desc)>;

  // What a descriptor builds of its buffers' layouts: the maps, runs and
  // plans data moves by, or, for a descriptor that only describes (the model
  // summary), nothing beyond the checks every descriptor makes of them.
  enum class Layouts { Built, CheckedOnly };

  // Builds the descriptor of the bundle, which is referred to, not copied. The
  // status is OK when the descriptor is complete; otherwise it must not be used.
  NPUOpDesc(const zrb::Bundle& bundle, StatusCode& status, const BufferCheck& check = {},
            Layouts layouts = Layouts::Built);

  NPUOpDesc(NPUOpDesc&&) noexcept = default;
  NPUOpDesc& operator=(NPUOpDesc&&) noexcept = default;
  NPUOpDesc(const NPUOpDesc&) = delete;
  NPUOpDesc& operator=(const NPUOpDesc&) = delete;

  // Register addresses of the given cores and, per input and output, the
  // buffer's address on each core of the expanded core list. A core without a
  // register entry throws std::out_of_range("invalid map<K, T> key").
  CoreDesignations getCoreDesignations(CoreMode coreMode, const std::vector<CoreId>& cores,
                                       const std::vector<CoreId>& targetCores, CoreId groupCore) const;
  // The expanded core list: the cores whose buffer designations a watchdog
  // of these cores moves, in the order of getCoreDesignations' addresses.
  static std::vector<CoreId> dataCores(CoreMode coreMode, const std::vector<CoreId>& cores,
                                       const std::vector<CoreId>& targetCores, CoreId groupCore);

  // Re-points the descriptor to a relocated copy of its bundle and rebuilds the
  // cache designations from it; the buffer descriptors and core maps stay.
  StatusCode rebindBundle(const zrb::Bundle& bundle);

  // The request's information from its input shapes (one per input, rank 3 or
  // 4), the host layout and the number of cache positions already filled.
  InferInfo acquireInferInfo(const std::vector<std::vector<int64_t>>& shapes, uint8_t memoryFormat,
                             int32_t cacheSize, StatusCode& status) const;
  // The same for a request of batch entries: one register list per entry, or
  // one for the whole request when the bundle's batch kind is 4.
  InferInfo acquireInferInfo(const std::vector<std::vector<int64_t>>& shapes, uint8_t memoryFormat,
                             const std::vector<BatchParam>& batchParams, StatusCode& status) const;
  InferInfo acquireInferInfoForTensors(const std::vector<tavrel::Tensor>& tensors, uint8_t memoryFormat,
                                       int32_t cacheSize, StatusCode& status) const;
  InferInfo acquireInferInfoForTensorsBatched(const std::vector<tavrel::Tensor>& tensors, uint8_t memoryFormat,
                                              const std::vector<BatchParam>& batchParams,
                                              StatusCode& status) const;

  // The host memory one item of the output arrays below takes, elementBytes
  // per element (an output that cannot be shaped counts nothing here and is
  // refused when the arrays are sized).
  uint64_t outputItemBytes(const std::vector<std::vector<int32_t>>& factors, uint64_t elementBytes) const;
  // Output arrays of a request, one per output record of the bundle, shaped
  // {batch,} h, w, c (memory format 0) or {batch,} c, h, w (1), each dimension
  // times the output's factor triple; an array already of that shape (with
  // memory) keeps its memory. views get one tensor over each array with the
  // batched shape. keepBatch false drops the batch dimension of the arrays
  // (batch must then be 1). Model_UnexpectedMemoryFormat for another format
  // and Model_ShapeMismatched for factors or a batch that do not fit, with
  // nothing changed; BadAlloc (a line naming the output and its bytes)
  // empties the array that got no memory.
  StatusCode acquireOutputData(std::vector<NDArray<int8_t>>& outputs, std::vector<tavrel::Tensor>& views,
                               int32_t batch, uint8_t keepBatch, uint8_t memoryFormat,
                               const std::vector<std::vector<int32_t>>& factors) const;
  StatusCode acquireOutputData(std::vector<NDArray<float>>& outputs, std::vector<tavrel::Tensor>& views,
                               int32_t batch, uint8_t keepBatch, uint8_t memoryFormat,
                               const std::vector<std::vector<int32_t>>& factors) const;
  // The same over vectors, which always take the batched element count (new
  // elements zero); nothing is done for a format or factors that do not fit
  // (the statuses above). BadAlloc when a vector gets no memory: views then
  // stop before it.
  StatusCode acquireOutputData(std::vector<std::vector<int8_t>>& outputs, std::vector<tavrel::Tensor>& views,
                               int32_t batch, uint8_t memoryFormat,
                               const std::vector<std::vector<int32_t>>& factors) const;
  StatusCode acquireOutputData(std::vector<std::vector<float>>& outputs, std::vector<tavrel::Tensor>& views,
                               int32_t batch, uint8_t memoryFormat,
                               const std::vector<std::vector<int32_t>>& factors) const;
  // New uninitialised tensors, one per recorded output shape: {batch, h, w, c},
  // or {batch, c, h, w} for memory format 1, each of h, w, c times the absolute
  // value of its factor when factors is not empty.
  std::vector<tavrel::Tensor> acquireOutputTensors(int32_t batch, const std::vector<std::vector<int32_t>>& factors,
                                                   uint8_t dtype, uint8_t memoryFormat) const;
  std::vector<tavrel::Tensor> acquireOutputTensorsUnscaled(int32_t batch, uint8_t dtype,
                                                           uint8_t memoryFormat) const;

  const zrb::Bundle* mBundle = nullptr;
  std::vector<NPUIODesc> mInputs;
  std::vector<NPUIODesc> mOutputs;
  // Filled by the model description for the layer that runs this operation.
  std::vector<std::vector<int64_t>> mOutputShapes;
  std::vector<std::string> mInputNames;
  std::vector<std::string> mOutputNames;
  std::map<CoreId, CoreRegisterAddresses> mCoreAddresses;
  std::map<CoreId, std::vector<RmemAddress>> mCoreRmemAddresses;
  std::vector<zrb::CacheDesignation> mCacheDesignations;
  // The last input's (output's) memory format is not 1; false without inputs (outputs).
  bool mInputInterleave = false;
  bool mOutputInterleave = false;

 private:
  // The common first steps of both forms: input extents, unit output factors,
  // zeroed register lists; false (with the status set) for shapes that do not
  // fit the bundle's inputs.
  bool prepareInferInfo(const std::vector<std::vector<int64_t>>& shapes, uint8_t memoryFormat, size_t lists,
                        InferInfo& info, StatusCode& status) const;
};

// Scale of an input or output from its stored values; with reciprocal set each
// value is replaced by 1 / value. A uniform scale needs exactly one value.
Scale readScale(const std::vector<float>& values, bool perChannel, bool reciprocal, StatusCode& status);
// The bundle's sequence-length records against its inputs, outputs and
// register-memory ids: OK or Model_BrokenZRB.
StatusCode checkSequenceLengthValid(const zrb::Bundle& bundle);
// The bundle's cache areas: its own records, or one area "cache_0" made of the
// gap between each core's inputs and outputs when a record has a cache.
StatusCode updateCacheDesignations(std::vector<zrb::CacheDesignation>& designations, const zrb::Bundle& bundle);

}  // namespace ketrovan
