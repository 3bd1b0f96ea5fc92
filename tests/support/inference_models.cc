// Model files with card programs (see the header).
#include "support/inference_models.h"

#include <cstring>
#include <string>

#include "support/model_desc_writer.h"
#include "support/summary_models.h"

namespace ketrovan::testing::inferencemodels {

using namespace summarymodels;  // NOLINT: the writer's builders

zrbfile::ModelFile identityFile(uint32_t sleepMs) {
  std::vector<uint32_t> cores = coresOf(kCluster0);
  for (const uint32_t core : coresOf(kCluster1)) cores.push_back(core);
  zrbfile::ModelFile file =
      modelFile({bundle(kSingle, cores, {buffer(4, 4, 3, 2, {0, 2, 3})}, {buffer(4, 4, 3, 2, {0, 2})})}, {});
  auto& b = file.bundles[0];
  b.inputs[0].channel = b.outputs[0].channel = 64;  // one channel group of 64 on the card
  const auto area = [](uint32_t core) -> uint64_t { return 0x800000000 + 0x100000 * ((core >> 16) * 8 + (core & 0xf)); };
  for (auto& d : b.inputs[0].designations) d.address = area(d.coreId) + 0x1000;
  for (auto& d : b.outputs[0].designations) d.address = area(d.coreId) + 0x30000;
  const auto section = b.binaries[0];
  b.binaries.clear();
  for (const auto& d : section.designations) {
    auto& program = b.binaries.emplace_back(section);
    // The core's instruction memory.
    const uint64_t cluster = (d.coreId >> 16) - 1, index = (d.coreId & 0xf) - 1;
    program.designations = {d};
    program.designations[0].address = 0x100000000 + cluster * 0x10000000 + index * 0x1000000 + 0x800000;
    // "VYCP", then a sleep (code 4, milliseconds at byte 4 of the op) when
    // asked, then a copy (code 1, absolute operands) of 0x8000 bytes.
    const uint32_t ops = sleepMs > 0 ? 2 : 1;
    std::string bytes(8 + 32 * ops, '\0');
    const uint32_t header[2] = {0x50435956, ops};
    std::memcpy(bytes.data(), header, sizeof(header));
    char* op = bytes.data() + 8;
    if (sleepMs > 0) {
      op[0] = 4;
      std::memcpy(op + 4, &sleepMs, sizeof(sleepMs));
      op += 32;
    }
    const uint64_t operands[3] = {area(d.coreId) + 0x1000, area(d.coreId) + 0x30000, 0x8000};
    op[0] = 1;
    std::memcpy(op + 8, operands, sizeof(operands));
    program.bytes = bytes;
  }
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

}  // namespace ketrovan::testing::inferencemodels
