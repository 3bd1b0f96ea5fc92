// Test-side builders of model descriptions: layer maps with the keys every layer
// has, a whole description (info map and one map per layer), and its MessagePack
// form as a file or as the body of a model file's metadata record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/zrb_writer.h"

namespace ketrovan::testing::modeldesc {

using nlohmann::json;
using Names = std::vector<std::string>;
using Shape = std::vector<int64_t>;

// A layer the card runs: the five required keys and an empty "removeActList";
// "bundleIndex" only when given.
json npuLayer(const std::string& name, const std::string& type, const Names& inputs,
              const Names& outputs, std::optional<int32_t> bundleIndex = std::nullopt);
// A layer the host runs, with its recorded output shape.
json hostLayer(const std::string& name, const std::string& type, const Names& inputs,
               const Names& outputs, const Shape& srcShape);

struct Description {
  Names inputs;
  Names outputs;
  std::vector<std::pair<std::string, Shape>> shapes;  // "srcShapeMap"
  std::vector<json> layers;                           // "layerOrder" follows this order
  std::optional<bool> supportBatchLLM = std::nullopt;

  json toJson() const;
};

std::string toMsgpack(const json& document);
// Writes the document's MessagePack bytes; false when the file cannot be written.
bool writeMsgpack(const std::string& path, const json& document);
// A model-level metadata record whose body is the document in MessagePack.
zrbfile::Metadatum descriptionRecord(const json& document);

}  // namespace ketrovan::testing::modeldesc
