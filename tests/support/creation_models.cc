// Model files for model-creation tests (see the header).
#include "support/creation_models.h"

#include <limits>

#include <gtest/gtest.h>

#include "support/model_desc_writer.h"
#include "support/model_fixtures.h"
#include "support/reloc_models.h"
#include "vyruntime/op_desc/json_read.h"

namespace ketrovan::testing::models {
namespace {

using fixtures::kC0Core0;
using fixtures::kC0Core1;

// Builds descriptions of small model files in memory, which writeModel then serialises and saves.
// Most fixtures begin with namedBundle, which renames the tensors of a placed bundle, and pass the
// result through fixtures::modelFileOf; relocatable fills the zrbfile structures directly instead.
// Fixtures that need a layer graph then replace file.metadata with records made from a
// modeldesc::Description. Everything is returned by value, so a test can change one result without
// touching another.
zrb::Bundle namedBundle(CoreMode mode, const std::vector<CoreId>& cores, const std::string& in,
                        const std::string& out) {
  zrb::Bundle bundle = fixtures::placedBundle(mode, cores);
  // The names are changed in local vectors, so they reach the bundle only through the two setters
  // below. Element 0 is used unchecked: placedBundle has to supply at least one input and one
  // output.
  std::vector<zrb::Input> inputs = bundle.getInputs();
  std::vector<zrb::Output> outputs = bundle.getOutputs();
  inputs[0].name = in;
  outputs[0].name = out;
  bundle.setInputs(std::move(inputs));
  bundle.setOutputs(std::move(outputs));
  return bundle;
}

zrb::Bundle singleModeBundle() { return namedBundle(CoreMode::Single, {kC0Core0, kC0Core1}, "in", "out"); }

}  // namespace

zrbfile::ModelFile singleBundle() { return fixtures::modelFileOf({singleModeBundle()}); }

zrbfile::ModelFile placedInCardMemory(zrbfile::ModelFile file) {
  for (auto& bundle : file.bundles)
    for (auto* tensors : {&bundle.inputs, &bundle.outputs})
      for (auto& tensor : *tensors)
        for (auto& d : tensor.designations) d.address += 0x800000000 + 0x100000 * (d.coreId & 0xf);
  return file;
}

zrbfile::ModelFile twoVariants() {
  // The output of the first bundle and the input of the second share the name "y", which is also
  // the tensor that joins the two layers in the second description.
  zrb::Bundle first = namedBundle(CoreMode::Single, {kC0Core0, kC0Core1}, "x", "y");
  zrb::Bundle second = namedBundle(CoreMode::Single, {kC0Core0, kC0Core1}, "y", "z");
  // A wider input and output under the names and designations of the bundle's own.
  zrb::Input in = fixtures::input(1, 1, 8);
  in.name = second.getInputs()[0].name;
  in.designations = second.getInputs()[0].designations;
  zrb::Output out = fixtures::output(2, 2, 4);
  out.name = second.getOutputs()[0].name;
  out.designations = second.getOutputs()[0].designations;
  second.setInputs({in});
  second.setOutputs({out});
  // Agrees with the bundle's position in the list below and with the 1 given to the layer
  // "second"; keep the three in step.
  second.setIndex(1);
  zrbfile::ModelFile file = fixtures::modelFileOf({first, second});

  using namespace modeldesc;  // NOLINT: the description builders
  const Description alone{{"x"}, {"y"}, {{"x", {1, 4, 4, 3}}, {"y", {1, 1, 1, 8}}},
                          {npuLayer("first", "DeepLearning", {"x"}, {"y"}, 0)}, std::nullopt};
  const Description both{{"x"},
                         {"z"},
                         {{"x", {1, 4, 4, 3}}, {"y", {1, 1, 1, 8}}, {"z", {1, 2, 2, 4}}},
                         {npuLayer("first", "DeepLearning", {"x"}, {"y"}, 0),
                          npuLayer("second", "DeepLearning", {"y"}, {"z"}, 1)}, std::nullopt};
  // The order of the records gives the variant numbers: the description of bundle 0 alone has to
  // come first to be variant 0.
  file.metadata = {descriptionRecord(alone.toJson()), descriptionRecord(both.toJson())};
  return file;
}

zrbfile::ModelFile hostLayers() {
  zrbfile::ModelFile file = singleBundle();
  using namespace modeldesc;  // NOLINT: the description builders
  // The description uses tensor names of its own; the bundle underneath still calls its tensors
  // "in" and "out".
  const Description d{{"x"},
                      {"y"},
                      {{"x", {1, 4, 4, 3}}, {"pre", {1, 4, 4, 3}}, {"y", {1, 1, 1, 8}}},
                      {hostLayer("pre", "Relu", {"x"}, {"pre"}, {1, 4, 4, 3}),
                       npuLayer("core", "DeepLearning", {"pre"}, {"y"})}, std::nullopt};
  file.metadata = {descriptionRecord(d.toJson())};
  return file;
}

zrbfile::ModelFile nestedDescription(int levels) {
  zrbfile::ModelFile file = singleBundle();
  using namespace modeldesc;  // NOLINT: the description builders
  const Description d{{"x"}, {"y"}, {{"x", {1, 4, 4, 3}}, {"y", {1, 1, 1, 8}}},
                      {npuLayer("core", "DeepLearning", {"x"}, {"y"})}, std::nullopt};
  json document = d.toJson();
  json nested = nullptr;
  // The document and its "info" object are the first two levels, so the loop adds levels - 2 lists
  // around the null. With levels 3 it runs once and gives [null]; with 64 it makes 62 lists. Below
  // 3 it does not run and "notes" is a plain null.
  for (int level = 2; level < levels; ++level) nested = json::array({std::move(nested)});
  document["info"]["notes"] = std::move(nested);
  file.metadata = {descriptionRecord(document)};
  return file;
}

zrbfile::ModelFile atTheReadersBounds() {
  zrbfile::ModelFile file = singleBundle();
  using namespace modeldesc;  // NOLINT: the description builders
  const Shape y{1, 1, 1, 8};
  json flip = hostLayer("flip", "Flip", {"y"}, {"f"}, y);
  json axes = json::array({std::numeric_limits<int32_t>::max()});
  while (axes.size() < jsonread::kMaxShapeRank) axes.push_back(0);
  // The axes have to be in place before d is built, because the description takes its own copy of
  // flip.
  flip["axes"] = std::move(axes);
  const Description d{{"x"},
                      {"z"},
                      {{"x", {1, 4, 4, 3}}, {"y", y}, {"f", y}, {"z", y}},
                      {npuLayer("core", "DeepLearning", {"x"}, {"y"}), flip, hostLayer("flop", "Relu", {"f"}, {"z"}, y)},
                      std::nullopt};
  file.metadata = {descriptionRecord(d.toJson())};
  return file;
}

zrbfile::ModelFile hostLayerAfterCore(const std::string& type, const nlohmann::json& keys) {
  zrbfile::ModelFile file = singleBundle();
  using namespace modeldesc;  // NOLINT: the description builders
  const Shape y{1, 1, 1, 8};
  json host = hostLayer("h", type, {"y"}, {"z"}, y);
  // update overwrites keys that are already there, so keys can also replace what hostLayer wrote,
  // not just add attributes. It must be a JSON object, as update throws for other kinds. The shape
  // table below keeps "z" at 1 x 1 x 1 x 8 whatever the keys say.
  host.update(keys);
  const Description d{{"x"},
                      {"z"},
                      {{"x", {1, 4, 4, 3}}, {"y", y}, {"z", y}},
                      {npuLayer("core", "DeepLearning", {"x"}, {"y"}), host},
                      std::nullopt};
  file.metadata = {descriptionRecord(d.toJson())};
  return file;
}

zrbfile::ModelFile multiMode() {
  std::vector<CoreId> cores = fixtures::coresOf(Cluster::Cluster0);
  cores.push_back(fixtures::kC0Global);
  return fixtures::modelFileOf({namedBundle(CoreMode::Multi, cores, "in", "out")});
}

zrbfile::ModelFile kvCache() {
  zrb::Bundle bundle = singleModeBundle();
  zrb::CacheDesignation area;
  area.name = "kv";
  area.layerHash = 0x400;  // the size
  area.cacheType = static_cast<uint8_t>(CacheType::Default);
  for (int32_t batch = 0; batch < 2; ++batch) {
    zrb::CacheDesignationEntry& entry = area.entries.emplace_back();
    entry.value = batch;
    // Batch 0 starts at 0x4000 and batch 1 at 0x4400, directly after the 0x400 bytes of the first.
    fixtures::designate(entry, CoreMode::Single, {kC0Core0, kC0Core1}, 0x4000 + 0x400 * static_cast<uint64_t>(batch));
  }
  bundle.setCacheDesignations({area});
  return fixtures::modelFileOf({bundle});
}

zrbfile::ModelFile cacheBatches(uint32_t batches, uint64_t bytes, uint64_t first, uint64_t apart) {
  zrbfile::ModelFile file = placedInCardMemory(singleBundle());
  zrbfile::Bundle& bundle = file.bundles[0];
  // A copy, so the input keeps its own address while this one is changed for each batch. The other
  // fields carry over from the input's first designation, which is the one for Core0 because
  // singleModeBundle lists that core first.
  zrbfile::Designation onCore0 = bundle.inputs[0].designations[0];
  onCore0.flag = true;  // the address as it stands
  zrbfile::Cache& cache = bundle.caches.emplace_back();
  cache.name = "kv";
  cache.hash = bytes;  // read as the size of a batch
  cache.entries.resize(batches);
  for (uint32_t k = 0; k < batches; ++k) {
    cache.entries[k].value = static_cast<int32_t>(k);
    // The product is formed in 64 bits. With apart equal to bytes the batches lie back to back; a
    // smaller value makes them overlap, and a larger one leaves gaps.
    onCore0.address = first + apart * k;
    cache.entries[k].designations = {onCore0};
  }
  return file;
}

zrbfile::ModelFile relocatable() {
  zrbfile::Bundle b;
  b.cores = {zrbfile::Core{testing::kC0Core0, 0}};
  b.inputs = {tensor("in", {at(0x1000)})};
  b.outputs = {tensor("out", {at(0x2000)})};
  b.binaries = {section(16, {at(0x4000)})};
  // The addresses 0x1000, 0x2000 and 0x4000 repeat those of the input, output and program above; a
  // change to one has to be made in both places.
  b.relocs = {reloc({{0x1000, 0x400, 1}, {0x2000, 0x400, 2}, {0x4000, 0x200, 6}}, {0x1000, 0x2000}, {0x4000})};
  zrbfile::ModelFile file;
  file.bundles = {b};
  return file;
}

ModelConfig singleCoreConfig() {
  ModelConfig config;
  // EXPECT is used since gtest's ASSERT macros need a function returning void. A failure marks the
  // test, but the config is still returned and the test runs on.
  EXPECT_TRUE(config.setSingleCoreMode(std::vector<CoreId>{kC0Core0, kC0Core1}));
  return config;
}

ModelConfig multiCoreConfig() {
  ModelConfig config;
  EXPECT_TRUE(config.setMultiCoreMode({Cluster::Cluster0}));
  return config;
}

std::string writeModel(const zrbfile::ModelFile& file, const TempDir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  // When saving fails the path is returned all the same, so the caller may go on to open a file
  // that was not written.
  EXPECT_TRUE(zrbfile::writeZrb(file).save(path));
  return path;
}

}  // namespace ketrovan::testing::models
