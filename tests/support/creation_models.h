// Whole model files for model-creation tests and everything built on a created
// model (launch, inference, the exported API): each fixture is the writer's
// description of a small file, written at test time with writeModel. Tests edit
// the returned descriptions freely before writing them.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>
#include <vyruntime/model_config.h>

#include "support/temp_dir.h"
#include "support/zrb_writer.h"

namespace ketrovan::testing::models {

// One bundle in Single mode on Cluster0 Core0 and Core1, not relocatable, without
// description (the model gets the synthesised one): input "in" 4 x 4 x 3 at
// 0x1000, output "out" 1 x 1 x 8 at 0x8000 on both cores, float32 on the host
// and int8 on the card.
zrbfile::ModelFile singleBundle();

// Two Single-mode bundles on Cluster0 Core0 and Core1 and two descriptions: variant 0 is
// bundle 0 alone (input "x" 4 x 4 x 3, output "y" 1 x 1 x 8), variant 1 runs
// bundle 0 then bundle 1 (input 1 x 1 x 8, output "z" 2 x 2 x 4).
zrbfile::ModelFile twoVariants();

// singleBundle's bundle under a description with a host layer before the NPU
// layer: "x" -> Relu "pre" -> NPU "core" -> "y".
zrbfile::ModelFile hostLayers();

// singleBundle's bundle under a description of its one NPU layer "core" ("x" ->
// "y") whose info carries, under "notes", lists nested in one another so that
// the description nests levels deep in all (at least 3): the reader takes 64
// levels and refuses more.
zrbfile::ModelFile nestedDescription(int levels);

// singleBundle's bundle under a description whose values sit one byte short
// of the reader's other refusals, so that a fuzzer's one-byte changes cross
// them: "x" -> NPU "core" -> "y" -> Flip "flip" -> "f" -> Relu "flop" -> "z";
// the Flip's axes are 32 entries (the most a list of
// dimensions or axes holds), the first 2^31 - 1 (a 32-bit field's largest),
// written as MessagePack's unsigned 32-bit word 0xce 7f ff ff ff. "flop" made
// "flip" names a layer twice in the layer order. Created as it is.
zrbfile::ModelFile atTheReadersBounds();

// singleBundle's bundle under a description "x" -> NPU "core" -> "y" -> host
// layer "h" of the type -> "z" ("y" and "z" 1 x 1 x 1 x 8); keys are the
// host layer's attribute keys.
zrbfile::ModelFile hostLayerAfterCore(const std::string& type, const nlohmann::json& keys);

// One bundle in Multi mode on Cluster0: data on the four compute cores, the
// program on the cluster's global core.
zrbfile::ModelFile multiMode();

// singleBundle with a KV-cache area "kv" of 0x400 bytes per batch and two
// batches (0 and 1), each on both cores.
zrbfile::ModelFile kvCache();

// placedInCardMemory(singleBundle()) with a cache "kv" of `batches` batches of
// `bytes` each, batch k at card address first + k x apart on Core0 alone: one
// designation a batch, so that even 25,000 batches take under a megabyte.
zrbfile::ModelFile cacheBatches(uint32_t batches, uint64_t bytes, uint64_t first, uint64_t apart);

// A relocatable Single-mode bundle compiled for Cluster0 Core0, expanded at
// creation onto the configured cores: input in an activation block at 0x1000,
// output in an output block at 0x2000, a per-target program block at 0x4000.
zrbfile::ModelFile relocatable();

// The file with the inputs and outputs of its bundles placed in card memory, an
// area of 1 MiB per core (0x800000000 + 0x100000 x the core's number in its
// cluster): a model that is not relocatable owns those areas on the card.
zrbfile::ModelFile placedInCardMemory(zrbfile::ModelFile file);

// Configurations: Single mode on Cluster0 Core0 and Core1 (policy Manual), and
// Multi mode on Cluster0.
ModelConfig singleCoreConfig();
ModelConfig multiCoreConfig();

// Writes the file into dir under name; returns its path (fails the test when it
// cannot be written).
std::string writeModel(const zrbfile::ModelFile& file, const TempDir& dir, const std::string& name = "model.zrb");

}  // namespace ketrovan::testing::models
