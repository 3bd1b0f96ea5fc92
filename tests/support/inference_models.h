// Model files that compute something checkable on the emulated card, for tests
// of inference from any language (zrb_write --inference-models writes them).
// Written by the test-side writer only, so the API test can use them too.
#pragma once

#include <cstdint>

#include "support/zrb_writer.h"

namespace ketrovan::testing::inferencemodels {

// An identity on the card: every core of both clusters' Single-mode cores runs
// a program that copies its input block to its output block, which share one
// layout (4 x 4 x 3 int8 items in one channel group of 64, unit scales).
// The input takes float32, int8 and uint8 host data; the output gives float32
// and int8. With sleepMs, each run first keeps its core busy that long.
zrbfile::ModelFile identityFile(uint32_t sleepMs = 0);

// identityFile under a description with a host layer before the card's:
// "x" -> Relu "pre" -> NPU "core" -> "y", all 1 x 4 x 4 x 3.
zrbfile::ModelFile hostReluIdentityFile();

}  // namespace ketrovan::testing::inferencemodels
