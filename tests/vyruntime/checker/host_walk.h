// The checker's own run of a walk's layer graph (a model's first description
// record) on the host: each host layer by the runtime's kernel for it
// (OpDesc::runCPU), each bundle as the card computes it (its input quantised
// to int8 as the card takes it, plus the model's addend, or the variant's).
// From it come the result a call owes and the items each bundle gets: the
// checker's own count, the tensors' first dimension as the graph makes them,
// not the runtime's sizing of a request's claim. And the verdict on a call:
// refused with Model_ShapeMismatched only where a bundle passing data on the
// card gets more chunks than the model has lanes, else right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <vyruntime/status.h>

#include "support/random_models.h"
#include "vyruntime/op_desc/op_desc.h"

namespace ketrovan::testing::checker {

class HostWalk {
 public:
  // The walk of the plan's first description record; null, with error, where
  // the checker cannot read or run it.
  static std::shared_ptr<const HostWalk> of(const randommodels::ModelPlan& plan, std::string& error);

  struct Outcome {
    std::vector<std::vector<float>> outputs;  // as a synchronous call of float arrays returns them
    size_t passingChunks = 0;                 // the most chunks a bundle passing data on the card gets
    size_t chunks = 0;                        // the most chunks any bundle gets
    std::string error;                        // what the host cannot run: the walk was drawn wrong
  };
  // The walk of one item, the call's input.
  Outcome run(const std::vector<int8_t>& input) const;

  // The host layers on the way whose shapes stress a count of items ("a Tile
  // of repeats longer than its operand's rank, all 1", ...), and a bundle
  // passing nothing that gets more chunks than the model's lanes.
  const std::vector<std::string>& features() const { return mFeatures; }

 private:
  explicit HostWalk(const randommodels::ModelPlan& plan);
  Outcome run(const std::vector<int8_t>& input, std::vector<std::string>* features) const;
  // The bundle's run on a tensor of items, as the card computes it.
  tavrel::Tensor card(int32_t bundle, const tavrel::Tensor& in, Outcome& outcome,
                      std::vector<std::string>* features) const;

  std::vector<uint8_t> mAddend;  // what a run of the row adds to an item, bytewise
  uint8_t mLoneAdd = 0;          // what the variant's bundle adds
  int64_t mHeight = 1, mWidth = 1, mLoneHeight = 0;
  int64_t mPerChunk = 1;  // items a chunk: four in Multi mode
  std::vector<std::string> mInputs, mOutputs;
  std::vector<OpDesc> mLayers;
  std::vector<bool> mPasses;  // per bundle: reads or leaves data on the card for another (IOType 5)
  int32_t mLoneBundle = -1;   // the variant's bundle, passing nothing
  size_t mLanes = 0;
  std::vector<std::string> mFeatures;
};

// What a call of such a walk came to: a failure (none where empty) and the
// kinds of meeting it made, by the names the run's summary counts them under.
struct WalkVerdict {
  std::string failure;
  std::vector<std::string> kinds;
};
WalkVerdict judgeWalk(const randommodels::ModelPlan& plan, const HostWalk& walk, const std::vector<int8_t>& input,
                      StatusCode status, const std::vector<std::vector<float>>& outputs, bool amid);

}  // namespace ketrovan::testing::checker
