// Model files that the emulated card runs, written by the test-side writer only
// (no runtime headers): the API tests, the demo and the examples' checks use
// them through the shared library alone.
#pragma once

#include <cstdint>
#include <vector>

#include "support/zrb_writer.h"

namespace ketrovan::testing::cardmodels {

// One model variant: an NPU layer "layer<i>" on bundle i, input "x" of
// height x width x channel int8 elements in one channel group of 64 on the
// card, output "y" of the same layout, unit scales; float, int8 and uint8 host
// inputs. On every core the bundle's program adds addend to each byte of the
// input block (bytewise modulo 256) and writes the output block.
struct Variant {
  uint32_t height = 4, width = 4, channel = 3;
  uint8_t addend = 0;
  // A host Relu "pre" before the NPU layer ("x" -> "pre" -> "y"), and the
  // description's "supportBatchLLM" flag (the host road then takes BatchParam
  // lists).
  bool hostRelu = false;
  bool batchLLM = false;
};

// The card's 1 MiB area of a Single-mode core (writer core id).
uint64_t coreArea(uint32_t core);

// The variants' bundles on the eight Single-mode cores of both clusters, each
// bundle's blocks in an area of its own; one description record per variant
// unless there is a single variant without host layer or flag.
zrbfile::ModelFile cardModel(const std::vector<Variant>& variants);

}  // namespace ketrovan::testing::cardmodels
