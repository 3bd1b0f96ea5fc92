// MessagePack descriptions for tests, encoded by the JSON library.
#include "support/model_desc_writer.h"

#include <fstream>

namespace ketrovan::testing::modeldesc {

// Builds model descriptions as JSON and encodes them as MessagePack. The layer builders each
// return one map; Description::toJson files those maps under their layer names beside an "info"
// map that holds the run order and shapes. toMsgpack turns the finished document into bytes, which
// go either to a file or into a metadata payload. Until that step the document is plain JSON, so a
// caller can still change or drop a key.
json npuLayer(const std::string& name, const std::string& type, const Names& inputs,
              const Names& outputs, std::optional<int32_t> bundleIndex) {
  json layer = {{"layerName", name},   {"layerType", type},     {"inputList", inputs},
                {"outputList", outputs}, {"isUnsupported", false}, {"removeActList", json::array()}};
  // Without an index the key is left out altogether, not written as null.
  if (bundleIndex) layer["bundleIndex"] = *bundleIndex;
  return layer;
}

json hostLayer(const std::string& name, const std::string& type, const Names& inputs,
               const Names& outputs, const Shape& srcShape) {
  return {{"layerName", name},     {"layerType", type},    {"inputList", inputs},
          {"outputList", outputs}, {"isUnsupported", true}, {"srcShape", srcShape},
          {"removeActList", json::array()}};
}

json Description::toJson() const {
  json shapeMap = json::object();
  for (const auto& [name, shape] : shapes) shapeMap[name] = shape;
  json order = json::array();
  json document = json::object();
  for (const json& layer : layers) {
    // The name inside the layer map is also its key in the document, and at() throws when a map
    // has none. Two layers of one name appear twice in the order but share one entry, the later
    // map.
    const std::string name = layer.at("layerName").get<std::string>();
    order.push_back(name);
    document[name] = layer;
  }
  json info = {{"modelInputList", inputs},
               {"modelOutputList", outputs},
               {"srcShapeMap", shapeMap},
               {"layerOrder", order}};
  if (supportBatchLLM) info["supportBatchLLM"] = *supportBatchLLM;
  // Set after the layers, so a layer that is itself named "info" loses its entry to this map.
  document["info"] = info;
  return document;
}

std::string toMsgpack(const json& document) {
  std::string bytes;
  json::to_msgpack(document, bytes);
  return bytes;
}

bool writeMsgpack(const std::string& path, const json& document) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string bytes = toMsgpack(document);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

zrbfile::Metadatum descriptionRecord(const json& document) {
  zrbfile::Metadatum record;
  record.payload = toMsgpack(document);
  return record;
}

}  // namespace ketrovan::testing::modeldesc
