// An identity model launched on the emulated card: one bundle of 4 x 4 x 3
// items whose cores copy every element of the input to its place in the output
// (int8 on the card, unit scales). The test knows each result from its input,
// so every road of inference can be checked against it.
#pragma once

#include <memory>
#include <vector>

#include <vyruntime/model_config.h>
#include <vyruntime/types.h>

#include "support/temp_dir.h"
#include "support/zrb_writer.h"
#include "vyruntime/card/accelerator_impl.h"
#include "vyruntime/model/model_impl.h"

namespace ketrovan::testing {

inline constexpr uint64_t kIdentityItemBytes = 48;  // 4 x 4 x 3

struct IdentityOptions {
  // Single core mode on these cores of cluster 0.
  std::vector<CoreId> cores = {{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1}};
  std::vector<DataType> accepted = {DataType::Float32, DataType::Int8, DataType::Uint8};
  bool asyncPipeline = false;
  // The bundle's finish latency: the watchdog gives a run ten times this, at
  // least 1 s.
  uint64_t finishLatencyNs = 0;
  // IO types of the input and the output (5: no host memory).
  uint32_t inputIoType = 0;
  uint32_t outputIoType = 0;
  // The file's metadata records (a model description); none by default.
  std::vector<zrbfile::Metadatum> metadata = {};
};

// Creates and launches the identity model; an empty pointer after a failed
// expectation.
std::unique_ptr<ModelImpl> launchIdentityModel(AcceleratorImpl& accelerator, const TempDir& dir,
                                               const IdentityOptions& options = {});

}  // namespace ketrovan::testing
