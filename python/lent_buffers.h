// Buffer lists that cross the Python boundary, checked against the blocks the
// model lent (lent_blocks.h) before any memory behind them is touched. Shared
// by every binding that takes or gives Buffer objects of a model.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <vyruntime/model.h>
#include <vyruntime/types.h>

namespace ketrovan::python {

// The object behind a Python Buffer: the runtime's Buffer, the lending that
// made it and its model's launch then (both 0 for a Buffer made in Python,
// which no model lent).
struct LentBuffer {
  Buffer buffer;
  uint64_t lending = 0;
  uint64_t launch = 0;
};

// What a refusal of the buffer's memory gives as its cause: that its model was
// disposed when the launch that lent it is over, else otherwise.
const char* refusalCause(const LentBuffer& lent, const char* otherwise);

// The runtime's buffers of the list, once every buffer with memory is checked
// to lie inside a block that model still lends by the lending that made it;
// raises ValueError otherwise. A buffer without memory (made in Python, or of
// an input that moves no data) is left to the runtime, which refuses it where
// memory is needed. what names the list in the message ("input_buf").
std::vector<Buffer> checkLentBuffers(const Model& model, const std::vector<LentBuffer>& buffers, const char* what);
std::vector<std::vector<Buffer>> checkLentBuffers(const Model& model,
                                                  const std::vector<std::vector<LentBuffer>>& buffers,
                                                  const char* what);

// Marks the blocks under the buffers (those with memory, checked lent by model)
// in use for its lifetime, so that they are not given back while a call runs on
// them with the GIL released. Made and destroyed with the GIL held.
class BlocksInUse {
 public:
  BlocksInUse(const Model& model, const std::vector<Buffer>& buffers);
  BlocksInUse(const Model& model, const std::vector<std::vector<Buffer>>& buffers);
  ~BlocksInUse();
  BlocksInUse(const BlocksInUse&) = delete;
  BlocksInUse& operator=(const BlocksInUse&) = delete;

 private:
  void use(const Model& model, const std::vector<Buffer>& buffers);

  std::vector<const void*> mStarts;
};

// Records the buffers model has just lent and returns them with their lendings.
std::vector<LentBuffer> lendBuffers(const Model& model, const std::vector<Buffer>& buffers);

// Gives buffers back through release (the model's or a variant handle's
// releaseBuffer) once each buffer with memory is checked to be a block model
// still lends by the lending that made it, named once; then forgets them. A
// refused list raises ValueError and nothing is given back; a failed status
// raises VyRuntimeError.
void releaseLentBuffers(const Model& model, const std::vector<LentBuffer>& buffers,
                        const std::function<StatusCode(std::vector<Buffer>&)>& release);

}  // namespace ketrovan::python
