// The model-file mutator the creation and inference fuzz targets share
// (model_mutator.cc, which also holds libFuzzer's LLVMFuzzerCustomMutator).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ketrovan::fuzzing {

// A byte mutation of data (size bytes, room for maxSize), returning the new size.
using ByteMutator = std::function<size_t(uint8_t* data, size_t size, size_t maxSize)>;

// Mutates the model file in data in place and returns its new size, at most
// maxSize: its description changed as a description and the file sealed
// again, or, for half the seeds and wherever the file holds no description
// this can decode, bytes' mutation.
size_t mutateModelFile(uint8_t* data, size_t size, size_t maxSize, unsigned seed, const ByteMutator& bytes);

}  // namespace ketrovan::fuzzing
