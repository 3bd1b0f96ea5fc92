// ModelVariantHandle: the variant-dependent operations of one model variant
// (Model works on variant 0 only). Handles come from
// Model::getModelVariantHandle, which checks the index; a handle refers to the
// model's implementation without owning it and may be used while the model
// (or whoever owns it after a move) lives, across launch and dispose.
#pragma once

#include <cstdint>
#include <vector>

#include <vyruntime/export.h>
#include <vyruntime/status.h>
#include <vyruntime/types.h>

namespace ketrovan {

class ModelImpl;

class VY_API ModelVariantHandle {
 public:
  ModelVariantHandle(const ModelVariantHandle&) = delete;
  ModelVariantHandle& operator=(const ModelVariantHandle&) = delete;
  // Does nothing to the model.
  ~ModelVariantHandle();

  int getVariantIdx() const;

  // The variant's lists; the references point into the model.
  const std::vector<BufferInfo>& getInputBufferInfo() const;
  const std::vector<BufferInfo>& getOutputBufferInfo() const;
  DataType getModelInputDataType() const;
  DataType getModelOutputDataType() const;
  const std::vector<std::vector<int64_t>>& getModelInputShape() const;
  const std::vector<std::vector<int64_t>>& getModelOutputShape() const;
  std::vector<Scale> getInputScale() const;
  std::vector<Scale> getOutputScale() const;

  // Host DMA buffers of the model's pool for this variant's inputs (zero-filled)
  // or outputs, one (or count) per input or output, sized by seqlens (empty, or
  // one triple each); empty when they cannot be lent (for example before
  // launch). Buffers go back to the model's pool whatever variant they were
  // acquired for; releasing empties the list.
  std::vector<Buffer> acquireInputBuffer(const std::vector<std::vector<int>>& seqlens) const;
  std::vector<std::vector<Buffer>> acquireInputBuffers(int count, const std::vector<std::vector<int>>& seqlens) const;
  std::vector<Buffer> acquireOutputBuffer(const std::vector<std::vector<int>>& seqlens) const;
  std::vector<std::vector<Buffer>> acquireOutputBuffers(int count, const std::vector<std::vector<int>>& seqlens) const;
  StatusCode releaseBuffer(std::vector<Buffer>& buffers) const;
  StatusCode releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const;

  // Repositioning between host arrays and the model's buffers in this variant's
  // layouts. A flat list holds one buffer per input (output); it is not changed.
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

 private:
  friend class ModelImpl;
  ModelVariantHandle(int index, const ModelImpl& model);
  // The model for the operations that lend or take back pooled buffers.
  ModelImpl& pooling() const;

  int mIndex;
  const ModelImpl* mModel;  // not owned
};

}  // namespace ketrovan
