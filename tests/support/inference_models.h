// Model files that compute something checkable on the emulated card, for tests
// of inference from any language (zrb_write --inference-models writes them).
// Written by the test-side writer only, so the API test can use them too.
#pragma once

#include <cstdint>
#include <vector>

#include "support/zrb_writer.h"

namespace ketrovan::testing::inferencemodels {

// An identity on the card (support/card_models.h with one variant of addend 0):
// input "x" and output "y" of 4 x 4 x 3 int8 items in one channel group of 64,
// unit scales; float32, int8 and uint8 host inputs, float32 and int8 outputs.
// With sleepMs, each run first keeps its core busy that long.
zrbfile::ModelFile identityFile(uint32_t sleepMs = 0);

// identityFile under a description with a host layer before the card's:
// "x" -> Relu "pre" -> NPU "core" -> "y", all 1 x 4 x 4 x 3.
zrbfile::ModelFile hostReluIdentityFile();

// identityFile under a description that gives input "x" this shape (output
// "y" 1 x 4 x 4 x 3): dimensions the card's buffers never see, such as -2^63,
// for what reads the model's input shapes.
zrbfile::ModelFile identityDescribedAs(const std::vector<int64_t>& inputShape);

}  // namespace ketrovan::testing::inferencemodels
