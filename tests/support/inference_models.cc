// Model files with card programs (see the header).
#include "support/inference_models.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "support/card_models.h"
#include "support/kv_cache_models.h"
#include "support/model_desc_writer.h"

namespace ketrovan::testing::inferencemodels {

// Produces model files for inference by altering one base, identityFile, in two ways. Some
// functions patch the card program's bytes at fixed offsets; others leave the program alone and
// replace the description, so that host layers run before or after the NPU layer. hostGraphFiles
// builds three such graphs, and inferSeedFiles puts them together with other models. A sleep of 0
// ms adds no op at all, which identityCopying relies on.
zrbfile::ModelFile identityFile(uint32_t sleepMs) {
  zrbfile::ModelFile file = cardmodels::cardModel({cardmodels::Variant{}});
  if (sleepMs == 0) return file;
  // Each core's program ("VYCP", op count, 32-byte ops) gets a sleep first
  // (code 4, milliseconds at byte 4 of the op).
  for (zrbfile::SectionBinary& program : file.bundles[0].binaries) {
    std::string sleep(32, '\0');
    sleep[0] = 4;
    std::memcpy(sleep.data() + 4, &sleepMs, sizeof(sleepMs));
    // Byte 8 is where the ops begin, after the four letters and the count, so the sleep becomes
    // the first op and the others move up by 32 bytes. A program of one op grows from 40 to 72
    // bytes and its count goes from 1 to 2.
    program.bytes.insert(8, sleep);
    uint32_t ops = 0;
    // The count lies before the insertion point, so it is still at byte 4. memcpy is used because
    // the string's bytes need not be aligned for a 32-bit access.
    std::memcpy(&ops, program.bytes.data() + 4, sizeof(ops));
    ++ops;
    std::memcpy(program.bytes.data() + 4, &ops, sizeof(ops));
  }
  return file;
}

zrbfile::ModelFile identityCopying(uint64_t bytes) {
  // Taken without a sleep so that the copy is the first op and its size lies at 8 + 24 = 32. After
  // an inserted sleep it would be at 64.
  zrbfile::ModelFile file = identityFile();
  // The copy's size: the op's last word (op at byte 8, size at byte 24 of it).
  for (zrbfile::SectionBinary& program : file.bundles[0].binaries) std::memcpy(program.bytes.data() + 32, &bytes, 8);
  return file;
}

zrbfile::ModelFile hostReluIdentityFile() {
  using namespace modeldesc;  // NOLINT: the description builders
  zrbfile::ModelFile file = identityFile();
  const Description d{{"x"},
                      {"y"},
                      {{"x", {1, 4, 4, 3}}, {"pre", {1, 4, 4, 3}}, {"y", {1, 4, 4, 3}}},
                      {hostLayer("pre", "Relu", {"x"}, {"pre"}, {1, 4, 4, 3}),
                       npuLayer("core", "DeepLearning", {"pre"}, {"y"}, 0)},
                      std::nullopt};
  file.metadata = {descriptionRecord(d.toJson())};
  return file;
}

zrbfile::ModelFile identityDescribedAs(const std::vector<int64_t>& inputShape) {
  using namespace modeldesc;  // NOLINT: the description builders
  zrbfile::ModelFile file = identityFile();
  // Only the described input shape varies; the bundle, its program and the shape of "y" stay as
  // they were, so the description can disagree with the bundle on purpose.
  const Description d{{"x"},
                      {"y"},
                      {{"x", inputShape}, {"y", {1, 4, 4, 3}}},
                      {npuLayer("core", "DeepLearning", {"x"}, {"y"}, 0)},
                      std::nullopt};
  file.metadata = {descriptionRecord(d.toJson())};
  return file;
}

zrbfile::ModelFile expandedOutputFile(const std::vector<int64_t>& shape) {
  using namespace modeldesc;  // NOLINT: the description builders
  zrbfile::ModelFile file = identityFile();
  json seven = hostLayer("seven", "InputConstant", {}, {"seven"}, {1});
  seven["constant"] = {7.0};
  json big = hostLayer("big", "Expand", {"seven"}, {"big"}, {1});
  // The requested shape goes only here. Both the layer and the shape table declare "big" as {1},
  // and the NPU's "y" is computed without being an output.
  big["constant"] = shape;
  const Description d{{"x"},
                      {"big"},
                      {{"x", {1, 4, 4, 3}}, {"y", {1, 4, 4, 3}}, {"seven", {1}}, {"big", {1}}},
                      {npuLayer("core", "DeepLearning", {"x"}, {"y"}, 0), seven, big},
                      std::nullopt};
  file.metadata = {descriptionRecord(d.toJson())};
  return file;
}

std::vector<zrbfile::ModelFile> hostGraphFiles() {
  using namespace modeldesc;  // NOLINT: the description builders
  const Shape item{1, 4, 4, 3};
  // In all three graphs this layer reads and writes {1, 4, 4, 3}, which is why the one identity
  // program serves them all.
  const auto core = [](const std::string& input) { return npuLayer("core", "DeepLearning", {input}, {"y"}, 0); };
  const auto host = [](const std::string& name, const std::string& type, const std::string& input,
                       const Shape& shape) { return hostLayer(name, type, {input}, {name}, shape); };

  json ln = host("ln", "LayerNormalization", "x", item);
  ln["normalized_shape"] = {3};
  ln["scale"] = {2.0, 4.0, 8.0};
  ln["scale_shape"] = {3};
  ln["bias"] = {0.0, 1.0, -1.0};
  ln["bias_shape"] = {3};
  ln["epsilon"] = 1e-5;
  json reshape = host("r", "Reshape", "y", {1, 16, 3});
  reshape["allowzero"] = false;
  reshape["newShape"] = {1, 16, 3};
  // Along axis 1 of 16 entries this takes 1, 4, 7, 10 and 13; the next, 16, is the excluded end.
  // That gives the 5 in the shape.
  json slice = host("s", "Slice", "r", {1, 5, 3});
  slice["axes"] = {1};
  slice["starts"] = {1};
  slice["ends"] = {16};
  slice["steps"] = {3};
  json tile = host("t", "Tile", "s", {1, 5, 6});
  tile["repeats"] = {1, 1, 2};
  // The last axis, 6 long after the Tile, is cut into 2 and 4; split_index 1 selects the second
  // piece, hence {1, 5, 4}.
  json split = host("sp", "Split", "t", {1, 5, 4});
  split["split"] = {2, 4};
  split["axis"] = 2;
  split["split_index"] = 1;
  json unsqueeze = host("u", "Unsqueeze", "sp", {1, 1, 5, 4});
  unsqueeze["axes"] = {0};
  const Description chain{{"x"},
                          {"u"},
                          {{"x", item}, {"ln", item}, {"y", item}, {"r", {1, 16, 3}}, {"s", {1, 5, 3}},
                           {"t", {1, 5, 6}}, {"sp", {1, 5, 4}}, {"u", {1, 1, 5, 4}}},
                          {ln, core("ln"), reshape, slice, tile, split, unsqueeze},
                          std::nullopt};

  const Shape pixels{1, 4, 4, 1};
  json gather = host("g", "Gather", "y", {1, 4, 4, 2});
  gather["constant"] = {2, 0};
  gather["constant_shape"] = {2};
  gather["axis"] = 3;
  json values = host("k", "TopKValues", "g", pixels);
  values["constant"] = {1};
  values["axis"] = 3;
  values["largest"] = true;
  values["sorted"] = true;
  // Copied once the attributes are set, so both layers use the same input, count, axis and order.
  // The name, type and output have to be replaced, or the graph would hold the same layer twice.
  json indices = values;
  indices["layerName"] = "ki";
  indices["layerType"] = "TopKIndices";
  indices["outputList"] = {"ki"};
  // The indices become float32 so that they can be joined with the float values below.
  json cast = host("kf", "Cast", "ki", pixels);
  cast["data_type"] = "float32";
  json constant = hostLayer("c", "InputConstant", {}, {"c"}, {4});
  // Here the shape {1, 4, 4, 1} serves as data: four numbers that tell ConstantOfShape which shape
  // to fill with 0.5.
  constant["constant"] = pixels;
  constant["constant_shape"] = {4};
  json filled = host("cs", "ConstantOfShape", "c", pixels);
  filled["value"] = 0.5;
  // Three tensors of one channel each, joined along axis 3, give the three channels of item.
  json joined = hostLayer("cat", "Concatenate", {"k", "kf", "cs"}, {"cat"}, item);
  joined["axis"] = 3;
  const Description constants{{"x"},
                              {"cat"},
                              {{"x", item}, {"y", item}, {"g", {1, 4, 4, 2}}, {"k", pixels}, {"ki", pixels},
                               {"kf", pixels}, {"c", {4}}, {"cs", pixels}, {"cat", item}},
                              {core("x"), gather, values, indices, cast, constant, filled, joined},
                              std::nullopt};

  json tiled = host("t", "Tile", "x", item);
  tiled["repeats"] = {1, 2, 1, 1};
  // Starts, ends and steps pair with axes by position. On axis 3, -2 of 3 means 1 and the huge end
  // is cut to 3, leaving channels 1 and 2. On axis 1, the end -1 of 4 means 3, so step 2 takes
  // rows 0 and 2. The result is {1, 2, 4, 2}.
  json ends = host("s", "Slice", "y", {1, 2, 4, 2});
  ends["axes"] = {3, 1};
  ends["starts"] = {-2, 0};
  ends["ends"] = {std::numeric_limits<int32_t>::max(), -1};
  ends["steps"] = {1, 2};
  // Index -1 selects the last of the 4 entries on axis 2, which leaves 4 values for the Reshape to
  // lay out as {1, 4}.
  json last = host("g", "Gather", "s", {1, 2, 2});
  last["constant"] = {-1};
  last["constant_shape"] = {1};
  last["axis"] = 2;
  json flat = host("r", "Reshape", "g", {1, 4});
  flat["allowzero"] = false;
  flat["newShape"] = {1, 4};
  const Description around{{"x"},
                           {"r"},
                           {{"x", {1, 2, 4, 3}}, {"t", item}, {"y", item}, {"s", {1, 2, 4, 2}},
                            {"g", {1, 2, 2}}, {"r", {1, 4}}},
                           {tiled, core("t"), ends, last, flat},
                           std::nullopt};

  std::vector<zrbfile::ModelFile> files;
  for (const Description* d : {&chain, &constants, &around}) {
    // The reference is used only within this pass, as the next emplace_back may move the elements.
    zrbfile::ModelFile& file = files.emplace_back(identityFile());
    file.metadata = {descriptionRecord(d->toJson())};
  }
  return files;
}

std::vector<zrbfile::ModelFile> inferSeedFiles() {
  std::vector<zrbfile::ModelFile> files = hostGraphFiles();
  for (const zrbfile::ModelFile& file : {identityFile(), hostReluIdentityFile(),
                                         cardmodels::cardModel({{4, 5, 3, 0}}), kvmodels::kvInferenceModel()}) {
    files.push_back(file);
  }
  return files;
}

}  // namespace ketrovan::testing::inferencemodels
