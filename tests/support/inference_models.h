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

// identityFile whose cores' copy moves this many bytes from the input on
// (the card's block of 0x8000 by default): a size past the card's memory
// fails each run.
zrbfile::ModelFile identityCopying(uint64_t bytes);

// identityFile under a description with a host layer before the card's:
// "x" -> Relu "pre" -> NPU "core" -> "y", all 1 x 4 x 4 x 3.
zrbfile::ModelFile hostReluIdentityFile();

// identityFile under a description that gives input "x" this shape (output
// "y" 1 x 4 x 4 x 3): dimensions the card's buffers never see, such as -2^63,
// for what reads the model's input shapes.
zrbfile::ModelFile identityDescribedAs(const std::vector<int64_t>& inputShape);
// identityFile under a description whose output is a host layer's view that
// needs no memory of its own: "x" -> "core" -> "y", and InputConstant "seven"
// ([7]) -> Expand "big" to shape, the model's output. The walk runs every
// layer; only handing "big" back as a dense array needs its bytes.
zrbfile::ModelFile expandedOutputFile(const std::vector<int64_t>& shape);
// identityFile under descriptions of host-layer graphs around the card's layer
// "core" (an identity of 1 x 4 x 4 x 3), each created, launched and run as it
// is (seeds of the inference fuzzer). Model outputs, each float32 as the host
// gives it:
// 0. "x" -> LayerNormalization "ln" -> "core" -> "y" -> Reshape "r" 1 x 16 x 3
//    -> Slice "s" (rows 1, 4, .. 13: 1 x 5 x 3) -> Tile "t" 1 x 5 x 6 -> Split
//    "sp" (the second piece of 2 and 4 along axis 2: 1 x 5 x 4) -> Unsqueeze
//    "u" 1 x 1 x 5 x 4.
// 1. "x" -> "core" -> "y" -> Gather "g" (channels 2 and 0, a constant: 1 x 4
//    x 4 x 2) -> TopKValues "k" and TopKIndices "ki" (the larger of each pair
//    and its place: 1 x 4 x 4 x 1; "ki" -> Cast "kf" to float32), and
//    InputConstant "c" ([1, 4, 4, 1]) -> ConstantOfShape "cs" (of 0.5); "k",
//    "kf" and "cs" -> Concatenate "cat" along the channels: 1 x 4 x 4 x 3.
// 2. "x" of 1 x 2 x 4 x 3 -> Tile "t" (twice along the height) -> "core" ->
//    "y" -> Slice "s" (axis 3 from -2 to the largest int32 end, axis 1 rows 0
//    and 2: 1 x 2 x 4 x 2) -> Gather "g" (the last column, index -1 of axis 2,
//    squeezed: 1 x 2 x 2) -> Reshape "r" 1 x 4.
std::vector<zrbfile::ModelFile> hostGraphFiles();

// The inference fuzzer's seeds (zrb_write --infer-seeds): hostGraphFiles, then
// the models of zrb_write --inference-models that run at once (identity,
// host_relu, identity_4x5x3 and kv_cache).
std::vector<zrbfile::ModelFile> inferSeedFiles();

}  // namespace ketrovan::testing::inferencemodels
