// Host blocks lent to Python through Buffer objects; kept free of pybind11.
#pragma once

#include <cstdint>

namespace ketrovan::python {

// Host blocks a model has lent to Python through Buffer objects. A Buffer may
// outlive its block (released, or its model disposed or collected), and its
// size is writable from Python, so memory behind a Buffer is touched only
// while [data, data + size) lies inside a block that is still lent. The
// interpreter lock serialises every use: lending, giving back and checking all
// happen in bindings that hold it.
void lendBlock(const void* data, uint64_t size);
void returnBlock(const void* data);
bool isLentRange(const void* data, uint64_t size);

}  // namespace ketrovan::python
