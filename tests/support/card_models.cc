// Model files that the emulated card runs.
#include "support/card_models.h"

#include <cstring>
#include <string>

#include "support/model_desc_writer.h"
#include "support/summary_models.h"

namespace ketrovan::testing::cardmodels {

namespace {

// Per bundle: input, output, then the next bundle's blocks.
constexpr uint64_t kInputOffset = 0x1000, kOutputOffset = 0x30000, kBundleStride = 0x40000;
// Every program moves this many bytes whatever the variant's size, so height x width x 64 must not
// exceed it: 4 x 4 takes 1024 of the 32768. Input (0x1000 to 0x9000) and output (0x30000 to
// 0x38000) stay apart within one stride, and four strides fill a core's 1 MiB area.
constexpr uint64_t kBlockBytes = 0x8000;

// The core's instruction memory (writer core id: cluster in the high half,
// core 1 to 4 in the low bits).
uint64_t imemOf(uint32_t core) {
  // Both halves of the id count from 1; a zero in either would wrap around. Id 0x20003 gives
  // cluster 1, index 2 and so 0x112800000.
  const uint64_t cluster = (core >> 16) - 1, index = (core & 0xf) - 1;
  return 0x100000000 + cluster * 0x10000000 + index * 0x1000000 + 0x800000;
}

// "VYCP", one op: copy (addend 0) or add, absolute operands.
std::string program(uint64_t src, uint64_t dst, uint8_t addend) {
  // An 8-byte header, then the 32-byte op: its code at byte 8, the addend at 12, and source,
  // destination and size from 16 to the end at 40. Bytes not written below stay zero.
  std::string bytes(8 + 32, '\0');
  const uint32_t header[2] = {0x50435956, 1};
  const uint32_t value = addend;
  const uint64_t operands[3] = {src, dst, kBlockBytes};
  std::memcpy(bytes.data(), header, sizeof(header));
  bytes[8] = addend == 0 ? 1 : 2;
  std::memcpy(bytes.data() + 4 + 8, &value, sizeof(value));
  std::memcpy(bytes.data() + 16, operands, sizeof(operands));
  return bytes;
}

}  // namespace

// Eight areas per cluster keep cores 1 to 4 of different clusters apart: 0x10004 takes area 12,
// 0x20001 area 17, at 0x801100000.
uint64_t coreArea(uint32_t core) { return 0x800000000 + 0x100000 * ((core >> 16) * 8 + (core & 0xf)); }

zrbfile::ModelFile cardModel(const std::vector<Variant>& variants) {
  using namespace summarymodels;  // NOLINT: the writer's builders
  std::vector<uint32_t> cores = coresOf(kCluster0);
  for (const uint32_t core : coresOf(kCluster1)) cores.push_back(core);
  std::vector<zrbfile::Bundle> bundles;
  std::vector<nlohmann::json> descriptions;
  for (size_t i = 0; i < variants.size(); ++i) {
    const Variant& v = variants[i];
    zrbfile::Bundle b = bundle(kSingle, cores, {buffer(v.height, v.width, v.channel, 2, {0, 2, 3})},
                               {buffer(v.height, v.width, v.channel, 2, {0, 2})});
    b.index = static_cast<int32_t>(i);
    b.inputs[0].name = "x";
    b.outputs[0].name = "y";
    b.inputs[0].channel = b.outputs[0].channel = 64;  // one channel group of 64 on the card
    const uint64_t base = kBundleStride * i;
    for (auto& d : b.inputs[0].designations) d.address = coreArea(d.coreId) + base + kInputOffset;
    for (auto& d : b.outputs[0].designations) d.address = coreArea(d.coreId) + base + kOutputOffset;
    // A copy, because the clear below destroys the original, which serves as the pattern for each
    // core's section.
    const zrbfile::SectionBinary section = b.binaries[0];
    b.binaries.clear();
    // The operands are absolute card addresses, so each core needs a program of its own; they must
    // name the same blocks as the designations set above.
    for (const auto& d : section.designations) {
      zrbfile::SectionBinary& p = b.binaries.emplace_back(section);
      p.designations = {d};
      p.designations[0].address = imemOf(d.coreId);
      p.bytes = program(coreArea(d.coreId) + base + kInputOffset, coreArea(d.coreId) + base + kOutputOffset,
                        v.addend);
    }
    bundles.push_back(b);
    const modeldesc::Shape shape{1, v.height, v.width, v.channel};
    modeldesc::Description description{{"x"}, {"y"}, {{"x", shape}, {"y", shape}}, {}, std::nullopt};
    // With the host Relu the NPU layer reads "pre", though the bundle's own input tensor keeps the
    // name "x".
    const std::string npuInput = v.hostRelu ? "pre" : "x";
    if (v.hostRelu) {
      description.shapes.push_back({"pre", shape});
      description.layers.push_back(modeldesc::hostLayer("pre", "Relu", {"x"}, {"pre"}, shape));
    }
    // The last argument ties the layer to the bundle whose index was set to the same i.
    description.layers.push_back(modeldesc::npuLayer("layer" + std::to_string(i), "DeepLearning", {npuInput}, {"y"},
                                                     static_cast<int32_t>(i)));
    if (v.batchLLM) description.supportBatchLLM = true;
    descriptions.push_back(description.toJson());
  }
  // A Relu or the batch flag exists only in the description, so a single variant with either keeps
  // its record.
  if (variants.size() == 1 && !variants[0].hostRelu && !variants[0].batchLLM) descriptions.clear();
  return modelFile(bundles, descriptions);
}

}  // namespace ketrovan::testing::cardmodels
