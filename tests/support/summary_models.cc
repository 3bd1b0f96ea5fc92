// Model files for the summary tests and the classifier's expected summary.
#include "support/summary_models.h"

#include <algorithm>

#include "support/model_desc_writer.h"

namespace ketrovan::testing::summarymodels {

using modeldesc::hostLayer;
using modeldesc::npuLayer;

// Puts core numbers 1 to 4 in the low bits of the cluster word: kCluster0 gives 0x10001 to
// 0x10004. classifierSummary() expects these to print as Core0 to Core3, one lower than the number
// stored here.
std::vector<uint32_t> coresOf(uint32_t cluster) { return {cluster | 1, cluster | 2, cluster | 3, cluster | 4}; }

// Sets the original, reshaped and plain sizes alike. The designations stay empty here, since
// bundle() fills them in for its own copies.
zrbfile::Tensor buffer(uint32_t height, uint32_t width, uint32_t channel, uint32_t npuType,
                       const std::vector<uint32_t>& hostTypes) {
  zrbfile::Tensor t;
  t.originalHeight = t.reshapedHeight = t.height = height;
  t.originalWidth = t.reshapedWidth = t.width = width;
  t.originalChannel = t.reshapedChannel = t.channel = channel;
  t.scales = {1.0f};
  t.npuDataType = npuType;
  // A type code is a bit position: {0} gives mask 1 and {0, 2} gives 0b101. writeTensor() keeps 15
  // bits, so a code above 14 would not reach the file.
  for (const uint32_t type : hostTypes) t.dataTypeMask |= 1u << type;
  return t;
}

// Builds one list of places, a designation per core id, and gives the same list to the tensors and
// to the one section. An empty coreIds leaves them all without designations.
zrbfile::Bundle bundle(uint32_t coreMode, const std::vector<uint32_t>& coreIds,
                       const std::vector<zrbfile::Tensor>& inputs, const std::vector<zrbfile::Tensor>& outputs) {
  zrbfile::Bundle b;
  const uint32_t config = zrbfile::coreConfigWord(coreMode, 0, 0);
  std::vector<zrbfile::Designation> places;
  for (const uint32_t core : coreIds) {
    b.cores.push_back({core, config});
    // The address is 0x1000 on each core; the places differ only in their core id.
    places.push_back({core, config, true, 0, 0x1000});
  }
  b.inputs = inputs;
  b.outputs = outputs;
  for (auto* list : {&b.inputs, &b.outputs}) {
    // Runs on the bundle's copies, so the caller's tensors keep their own designations, while any
    // designations they brought along are replaced here.
    for (zrbfile::Tensor& t : *list) t.designations = places;
  }
  // The reference stays valid because nothing is added to binaries after it.
  zrbfile::SectionBinary& imem = b.binaries.emplace_back();
  imem.designations = places;
  imem.bytes.assign(16, '\0');
  return b;
}

// Bundles and descriptions go in as given and in their order; their numbers are not compared, so
// the caller must keep them in step.
zrbfile::ModelFile modelFile(const std::vector<zrbfile::Bundle>& bundles,
                             const std::vector<nlohmann::json>& descriptions) {
  zrbfile::ModelFile file;
  // Must agree with the default hardware name of summaryHead(), Velan2, which the expected
  // summaries print for this target.
  file.target = 3;
  file.bundles = bundles;
  for (const nlohmann::json& description : descriptions) file.metadata.push_back(modeldesc::descriptionRecord(description));
  return file;
}

// The layers are joined by tensor names: "model" makes "logits", which softmax reads, and "prob"
// is the output of the graph. Changing a name, shape or core here also changes the text that
// classifierSummary() must return.
zrbfile::ModelFile classifierFile() {
  // Ends up with eight ids, cluster 0 first: 0x10001 to 0x10004, then 0x20001 to 0x20004.
  std::vector<uint32_t> cores = coresOf(kCluster0);
  for (const uint32_t core : coresOf(kCluster1)) cores.push_back(core);
  nlohmann::json softmax = hostLayer("softmax", "Softmax", {"logits"}, {"prob"}, {1, 1000});
  // Axis 1 of the 1 x 1000 shape, the one that holds the 1000 values.
  softmax["axis"] = 1;
  const modeldesc::Description description{
      {"images"},
      {"prob"},
      {{"images", {1, 224, 224, 3}}, {"logits", {1, 1000}}, {"prob", {1, 1000}}},
      {npuLayer("model", "DeepLearning", {"images"}, {"logits"}), softmax}};
  return modelFile({bundle(kSingle, cores, {buffer(224, 224, 3)}, {buffer(1, 1, 1000)})}, {description.toJson()});
}

// Stops after the border under the column titles, so the caller appends the core-mode rows and
// then oneVariantHead(), which closes the box.
std::string summaryHead(const std::string& path, const std::string& hardware) {
  // Values longer than their field are written whole.
  const auto field = [](const std::string& value) {
    // "Velan2" has 6 characters and gets 61 spaces. Without the min, a value longer than 67 would
    // wrap the unsigned subtraction and ask for a huge string.
    return value + std::string(67 - std::min<size_t>(67, value.size()), ' ');
  };
  return "+-----------------+---------------------------------------------------------------------+\n"
         "| ZRB File Path   | " + field(path) + " |\n"
         "+-----------------+---------------------------------------------------------------------+\n"
         "| Target Hardware | " + field(hardware) + " |\n"
         "+-----------------+---------------------------------------------------------------------+\n"
         "\n"
         "+---------------------------------------------------------------------------------------+\n"
         "|                            Supported Core Modes and Cores                             |\n"
         "+------------+-----------+--------------------------------------------------------------+\n"
         "| Core Mode  | Cluster   | Cores                                                        |\n"
         "+------------+-----------+--------------------------------------------------------------+\n";
}

// Begins with the border that closes the core-mode box, so it must directly follow the last core
// row.
std::string oneVariantHead() {
  return "+------------+-----------+--------------------------------------------------------------+\n"
         "\n"
         "                    +-----------------------------------------------+\n"
         "                    |       Total Number of Model Variants: 1       |\n"
         "                    +-----------------------------------------------+\n"
         "+---------------------------------------------------------------------------------------+\n"
         "|                                   Model Variant #0                                    |\n"
         "+---------------------------------------------------------------------------------------+\n";
}

// The text is written out by hand rather than derived from classifierFile(), so the two must be
// changed together. The second core row leaves the mode blank because it belongs to the same mode.
// Layer 0 shows "-" as its input since "images" comes from no layer, and softmax shows 0 since
// layer 0 makes its "logits".
std::string classifierSummary(const std::string& path) {
  return summaryHead(path) +
         "| Single     | Cluster0  | [Core0, Core1, Core2, Core3]                                 |\n"
         "|            | Cluster1  | [Core0, Core1, Core2, Core3]                                 |\n" +
         oneVariantHead() +
         "| Input  - Shapes   : [(224, 224, 3)]                                                   |\n"
         "|          DataType : (Float32)                                                         |\n"
         "| Output - Shapes   : [(1000)]                                                          |\n"
         "|          DataType : (Float32)                                                         |\n"
         "+---------------------------------------------------------------------------------------+\n"
         "| Idx  Layer                                          Output shape          Input Layer |\n"
         "|      (type)                                                               Idxes       |\n"
         "+---------------------------------------------------------------------------------------+\n"
         "|   0  model                                          [(1, 1000)]           -           |\n"
         "|      (DeepLearning)                                                                   |\n"
         "|   1  softmax                                        (1, 1000)             0           |\n"
         "|      (Softmax)                                                                        |\n"
         "+---------------------------------------------------------------------------------------+\n";
}

}  // namespace ketrovan::testing::summarymodels
