// Host blocks lent to Python through Buffer objects; kept free of pybind11.
#pragma once

#include <cstdint>

namespace ketrovan::python {

// Host blocks the models have lent to Python through Buffer objects. A Buffer
// may outlive its block (released, its model disposed or collected, or the
// card the model ran on closed), and its size is writable from Python, so
// memory behind a Buffer is touched only while [data, data + size) lies inside
// a block that is still lent, by the lending that made the Buffer: the pool
// lends a returned block again for a request of its size, and a Buffer of the
// earlier lending must not reach the later one's memory. Each lending has a
// number no other had (never 0). Models and cards are known by the address of
// their exported objects. The interpreter lock serialises every use: lending,
// giving back and checking all happen in bindings that hold it.

// A launch of model on card; the pool of a model lends only while it is launched.
void noteLaunch(const void* model, const void* card);
bool isLaunched(const void* model);
// Each launch has a number no other had (never 0): that of model's launch
// under way, 0 when it is not launched. A Buffer keeps the launch that lent
// it, so that a refusal can say when that launch is over (its model disposed,
// destroyed or its card closed), also once the model is launched again.
uint64_t launchOf(const void* model);
bool hasLaunchEnded(uint64_t launch);
// Records a block model has just lent; returns the lending's number (0 for no memory).
uint64_t lendBlock(const void* model, const void* data, uint64_t size);
// Forgets the block starting at data when model lent it; false otherwise.
bool returnBlock(const void* model, const void* data);
// The model was disposed or destroyed: its blocks and its launch are forgotten.
void forgetModel(const void* model);
// The card was closed, which disposes every model launched on it.
void forgetCard(const void* card);

// A call that touches lent memory with the GIL released uses the blocks under
// its buffers meanwhile; a block in use is not given back, since the pool could
// free it under the call. useBlock marks the block of model holding data and
// returns its start (null when model lends none there); endBlockUse unmarks it
// (nothing when it was forgotten meanwhile).
const void* useBlock(const void* model, const void* data);
void endBlockUse(const void* start);
bool isBlockInUse(const void* model, const void* data);

// Whether [data, data + size) lies inside a block lent by any model, or by
// model, in the given lending.
bool isLentRange(const void* data, uint64_t size, uint64_t lending);
bool isLentRange(const void* model, const void* data, uint64_t size, uint64_t lending);
// Whether a block lent by model in the given lending starts at data.
bool isLentBlock(const void* model, const void* data, uint64_t lending);

}  // namespace ketrovan::python
