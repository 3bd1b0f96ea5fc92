// Model files with card programs (see the header).
#include "support/inference_models.h"

#include <cstring>
#include <string>

#include "support/card_models.h"
#include "support/model_desc_writer.h"

namespace ketrovan::testing::inferencemodels {

zrbfile::ModelFile identityFile(uint32_t sleepMs) {
  zrbfile::ModelFile file = cardmodels::cardModel({cardmodels::Variant{}});
  if (sleepMs == 0) return file;
  // Each core's program ("VYCP", op count, 32-byte ops) gets a sleep first
  // (code 4, milliseconds at byte 4 of the op).
  for (zrbfile::SectionBinary& program : file.bundles[0].binaries) {
    std::string sleep(32, '\0');
    sleep[0] = 4;
    std::memcpy(sleep.data() + 4, &sleepMs, sizeof(sleepMs));
    program.bytes.insert(8, sleep);
    uint32_t ops = 0;
    std::memcpy(&ops, program.bytes.data() + 4, sizeof(ops));
    ++ops;
    std::memcpy(program.bytes.data() + 4, &ops, sizeof(ops));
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

zrbfile::ModelFile identityDescribedAs(const std::vector<int64_t>& inputShape) {
  using namespace modeldesc;  // NOLINT: the description builders
  zrbfile::ModelFile file = identityFile();
  const Description d{{"x"},
                      {"y"},
                      {{"x", inputShape}, {"y", {1, 4, 4, 3}}},
                      {npuLayer("core", "DeepLearning", {"x"}, {"y"}, 0)},
                      std::nullopt};
  file.metadata = {descriptionRecord(d.toJson())};
  return file;
}

}  // namespace ketrovan::testing::inferencemodels
