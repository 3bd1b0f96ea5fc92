// What the model fuzz targets share: creation as the runtime leaves it to its
// callers, and the inference target's body under a name of its own (the
// normal tests hold the creation target's libFuzzer entry too, and call this
// one by name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vyruntime/model/model_impl.h"

namespace ketrovan::fuzzing {

// ModelImpl::create. Register lookups of keys a file does not have leave it as
// exceptions by the runtime's convention: those give an empty pointer, nothing
// else is caught (a malformed description is a status).
inline std::unique_ptr<ModelImpl> createModel(const std::string& path, const ModelConfig& config) {
  StatusCode status = StatusCode::OK;
  try {
    return ModelImpl::create(path, config, status);
  } catch (const std::out_of_range& error) {
    if (std::strcmp(error.what(), "invalid map<K, T> key") != 0) throw;
  }
  return nullptr;
}

// The shapes with each sequence axis (a negative extent) at one step.
inline std::vector<std::vector<int64_t>> oneStep(std::vector<std::vector<int64_t>> shapes) {
  for (std::vector<int64_t>& shape : shapes)
    for (int64_t& extent : shape) extent = extent < 0 && extent != INT64_MIN ? -extent : extent;
  return shapes;
}

// The values the inference target gives an input: element i holds
// (i mod 17) - 8.
inline std::vector<float> ramp(size_t count) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = static_cast<float>(static_cast<int>(i % 17) - 8);
  return values;
}

// What a created model's launch and one synchronous run may take of host
// memory and write of card memory, in bytes (UINT64_MAX past 64 bits).
struct MemoryDemand {
  uint64_t host = 0;
  uint64_t card = 0;
};
MemoryDemand demandOf(const ModelImpl& model);
// Whether the inference target launches a model of that demand.
bool withinBudget(const MemoryDemand& demand);

// Element visits the inference target counts for a host layer reading inputs:
// every element of its inputs (a broadcast view's counted whole) and
// constants, and for a product, a suppression, a sort or a pooling, the
// elements its loops visit in all.
uint64_t hostWorkOf(const OpDesc& layer, const std::vector<tavrel::Tensor>& inputs);

// How far the inference target took one model file: created, launched (within
// the budget), run (its card programs within theirs), and the status of its
// run.
struct InferOutcome {
  bool created = false;
  bool launched = false;
  bool ran = false;
  StatusCode run = StatusCode::OK;
};
// The inference target on the model file at path, once.
InferOutcome inferModelFile(const std::string& path);

// The inference target on one input (infer_fuzzer.cc): inferModelFile on the
// input as it is and sealed; on the stepped clock.
int inferOneInput(const uint8_t* data, size_t size);

}  // namespace ketrovan::fuzzing
