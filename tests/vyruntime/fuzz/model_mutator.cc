// The custom mutator of the creation and inference fuzz targets: it changes a
// model file's description as a description. It finds the model-level
// metadata records ("@MMA") of a version 6 or 7 file, decodes one record's
// MessagePack body, changes it (a layer's type, a number set to an edge of
// its range, a list grown past the rank bound, a layer added, removed or
// rewired), encodes it, puts it back with its size word and seals the
// checksum. Byte mutations are not lost: half the calls, and every call on
// input it cannot decode, go to libFuzzer's own mutator. Linked into both
// fuzz targets and into the normal tests, which feed it garbage.
#include "vyruntime/fuzz/model_mutator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vyruntime/op_desc/host_entry.h"
#include "vyruntime/op_desc/op_desc_type.h"
#include "zrb/fuzz/fuzz_input.h"

namespace ketrovan::fuzzing {
namespace {

using nlohmann::json;
using Random = std::minstd_rand;

// Layer types: as the host runs them (exact case), then the type table's.
constexpr std::array kHostTypes = {
#define MUTATOR_HOST_NAME(name, text, inputs) std::string_view(text),
    VYRUNTIME_HOST_ENTRIES(MUTATOR_HOST_NAME)
#undef MUTATOR_HOST_NAME
};
constexpr std::array kTableTypes = {
#define MUTATOR_TABLE_NAME(name, text) std::string_view(text),
    VYRUNTIME_OP_DESC_TYPES(MUTATOR_TABLE_NAME)
#undef MUTATOR_TABLE_NAME
};

// The numeric keys a host layer reads (op_desc.cc), given to a layer that
// lacks them: a layer whose type changed has the old type's keys only.
constexpr std::array kNumericKeys = {
    "axis",         "axes",          "split",         "split_index",    "perm",           "starts",
    "ends",         "steps",         "repeats",       "newShape",       "reduce_axes",    "squeeze_axes",
    "unsqueeze_axes", "reverse_axes", "permute_axes", "normalized_shape", "batch_dims",    "num_group",
    "epsilon",      "start",         "end",           "value",          "max_output",     "iou_thres",
    "score_thres",  "kernel_height", "kernel_width",  "stride_height",  "stride_width",   "pad_west",
    "pad_east",     "pad_north",     "pad_south",     "clip_min_value", "clip_max_value", "constant",
    "constant_shape", "scale",       "scale_shape",   "bias",           "bias_shape",     "pow",
    "pow_shape",    "srcShape"};

// The edges of the integer and floating ranges a reader converts into, and
// of an axis or a dimension: a small count around a tensor's ranks.
json edgeValue(Random& random) {
  constexpr int64_t kTwo31 = int64_t{1} << 31;
  switch (random() % 18) {
    case 0: return 0;
    case 1: return 1;
    case 2: return -1;
    case 3: return kTwo31 - 1;
    case 4: return kTwo31;
    case 5: return kTwo31 + 1;
    case 6: return -kTwo31;
    case 7: return -kTwo31 - 1;
    case 8: return int64_t{1} << 32;
    case 9: return std::numeric_limits<int64_t>::max();
    case 10: return std::numeric_limits<int64_t>::min();
    case 11: return std::numeric_limits<uint64_t>::max();
    case 12: return std::numeric_limits<double>::quiet_NaN();
    case 13: return std::numeric_limits<double>::infinity();
    case 14: return -std::numeric_limits<double>::infinity();
    case 15: return 2.5;
    default: return static_cast<int64_t>(random() % 81) - 40;
  }
}

// The layers of the document: its maps with a "layerType", by name.
std::vector<std::string> layerNames(const json& document) {
  std::vector<std::string> names;
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (it.value().is_object() && it.value().contains("layerType")) names.push_back(it.key());
  }
  return names;
}

// The tensors a layer may read: the model's inputs and every layer's outputs.
std::vector<std::string> tensorNames(const json& document) {
  std::vector<std::string> names;
  const auto add = [&](const json* list) {
    if (list == nullptr || !list->is_array()) return;
    for (const json& name : *list) {
      if (name.is_string()) names.push_back(name.get<std::string>());
    }
  };
  if (const auto info = document.find("info"); info != document.end() && info->is_object()) {
    if (const auto inputs = info->find("modelInputList"); inputs != info->end()) add(&*inputs);
  }
  for (const std::string& layer : layerNames(document)) {
    const json& entry = document.at(layer);
    if (const auto outputs = entry.find("outputList"); outputs != entry.end()) add(&*outputs);
  }
  return names;
}

// Every number of the document, and every list of numbers, found in a walk.
void collectNumbers(json& value, std::vector<json*>& numbers, std::vector<json*>& lists) {
  if (value.is_number()) {
    numbers.push_back(&value);
  } else if (value.is_array()) {
    if (!value.empty() && std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_number(); })) {
      lists.push_back(&value);
    }
    for (json& element : value) collectNumbers(element, numbers, lists);
  } else if (value.is_object()) {
    for (json& element : value) collectNumbers(element, numbers, lists);
  }
}

template <typename List>
auto pick(const List& list, Random& random) {
  return list[random() % list.size()];
}

json* layerOrder(json& document) {
  const auto info = document.find("info");
  if (info == document.end() || !info->is_object()) return nullptr;
  const auto order = info->find("layerOrder");
  return order == info->end() || !order->is_array() ? nullptr : &*order;
}

bool changeType(json& document, Random& random) {
  const std::vector<std::string> layers = layerNames(document);
  if (layers.empty()) return false;
  const bool host = random() % 4 != 0;
  document[pick(layers, random)]["layerType"] =
      std::string(host ? pick(kHostTypes, random) : pick(kTableTypes, random));
  return true;
}

bool setEdge(json& document, Random& random) {
  std::vector<json*> numbers, lists;
  collectNumbers(document, numbers, lists);
  if (numbers.empty()) return false;
  *pick(numbers, random) = edgeValue(random);
  return true;
}

// A list of numbers cut, grown by its own entries, or made 33 ones long (one
// past the rank bound).
bool resizeList(json& document, Random& random) {
  std::vector<json*> numbers, lists;
  collectNumbers(document, numbers, lists);
  if (lists.empty()) return false;
  json& list = *pick(lists, random);
  switch (random() % 3) {
    case 0:
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(random() % list.size()));
      break;
    case 1:
      list.push_back(list[random() % list.size()]);
      break;
    default:
      list = json(std::vector<int64_t>(33, 1));
  }
  return true;
}

// A numeric key of a host layer given to a layer: one edge value, or a list of
// one to four of them.
bool addAttribute(json& document, Random& random) {
  const std::vector<std::string> layers = layerNames(document);
  if (layers.empty()) return false;
  json value = edgeValue(random);
  if (random() % 2 == 0) {
    value = json::array();
    for (size_t n = 1 + random() % 4; n > 0; --n) value.push_back(random() % 2 ? edgeValue(random) : json(random() % 4));
  }
  document[pick(layers, random)][pick(kNumericKeys, random)] = std::move(value);
  return true;
}

// One input of a layer, or one model output, named after another tensor.
bool rewire(json& document, Random& random) {
  const std::vector<std::string> tensors = tensorNames(document);
  const std::vector<std::string> layers = layerNames(document);
  if (tensors.empty() || layers.empty()) return false;
  json& layer = document[pick(layers, random)];
  json& inputs = layer["inputList"];
  if (!inputs.is_array()) inputs = json::array();
  if (inputs.empty() || random() % 4 == 0) {
    inputs.push_back(pick(tensors, random));
  } else {
    inputs[random() % inputs.size()] = pick(tensors, random);
  }
  return true;
}

// A copy of a layer under a new name, reading existing tensors, placed in the
// order before a random layer, its output shape copied from its source.
bool addLayer(json& document, Random& random) {
  json* order = layerOrder(document);
  const std::vector<std::string> layers = layerNames(document);
  const std::vector<std::string> tensors = tensorNames(document);
  if (order == nullptr || layers.empty() || tensors.empty()) return false;
  json layer = document[pick(layers, random)];
  std::string name = "m" + std::to_string(random() % 1000);
  while (document.contains(name)) name += "x";
  layer["layerName"] = name;
  layer["isUnsupported"] = true;
  if (random() % 2 == 0) layer["layerType"] = std::string(pick(kHostTypes, random));
  json inputs = json::array();
  for (size_t n = 1 + random() % 2; n > 0; --n) inputs.push_back(pick(tensors, random));
  layer["inputList"] = std::move(inputs);
  layer["outputList"] = json::array({name});
  if (auto info = document.find("info"); info != document.end() && info->is_object()) {
    json& shapes = (*info)["srcShapeMap"];
    if (shapes.is_object() && layer.contains("srcShape")) shapes[name] = layer["srcShape"];
  }
  const size_t at = order->empty() ? 0 : random() % (order->size() + 1);
  order->insert(order->begin() + static_cast<std::ptrdiff_t>(at), name);
  // A new output of the model, sometimes, so that later layers are not all it feeds.
  if (random() % 4 == 0) {
    if (auto info = document.find("info"); info != document.end() && info->is_object()) {
      json& outputs = (*info)["modelOutputList"];
      if (outputs.is_array() && !outputs.empty()) outputs[random() % outputs.size()] = name;
    }
  }
  document[name] = std::move(layer);
  return true;
}

bool removeLayer(json& document, Random& random) {
  json* order = layerOrder(document);
  if (order == nullptr || order->empty()) return false;
  const size_t at = random() % order->size();
  const json name = (*order)[at];
  order->erase(order->begin() + static_cast<std::ptrdiff_t>(at));
  if (name.is_string() && random() % 2 == 0) document.erase(name.get<std::string>());
  return true;
}

bool mutateDescription(json& document, Random& random) {
  if (!document.is_object()) return false;
  switch (random() % 8) {
    case 0: return changeType(document, random);
    case 1:
    case 2: return setEdge(document, random);
    case 3: return resizeList(document, random);
    case 4: return addAttribute(document, random);
    case 5: return rewire(document, random);
    case 6: return addLayer(document, random);
    default: return removeLayer(document, random);
  }
}

uint32_t wordAt(const uint8_t* data, size_t at) {
  return uint32_t{data[at]} | uint32_t{data[at + 1]} << 8 | uint32_t{data[at + 2]} << 16 |
         uint32_t{data[at + 3]} << 24;
}

// A metadata record's body: where it lies and where its size word is.
struct Body {
  size_t sizeWord = 0, begin = 0, size = 0;
};

// The bodies of the model-level metadata records, as the loader of versions 6
// and 7 walks them (flags, size, body unless flag bit 4, reserved word,
// marker); empty when the file holds no such section or it does not parse.
std::vector<Body> modelMetadata(const uint8_t* data, size_t size) {
  std::vector<Body> bodies;
  if (size < 32) return bodies;
  const unsigned major = data[6] | data[7] << 8;
  if (major != 6 && major != 7) return bodies;
  static constexpr std::string_view kMagic = "@MMA";
  const uint8_t* found = std::search(data + 24, data + size, kMagic.begin(), kMagic.end());
  size_t at = static_cast<size_t>(found - data) + 4;
  if (found == data + size || size - at < 4) return bodies;
  const uint32_t count = wordAt(data, at);
  at += 4;
  for (uint32_t m = 0; m < count; ++m) {
    if (size - at < 8) return {};
    const uint32_t flags = wordAt(data, at);
    const uint32_t bytes = (flags & 0x10) != 0 ? 0 : wordAt(data, at + 4);
    Body body{at + 4, at + 8, bytes};
    if (size - body.begin < uint64_t{bytes} + 8) return {};
    if (bytes > 0) bodies.push_back(body);
    at = body.begin + bytes + 8;
  }
  return bodies;
}

}  // namespace

size_t mutateModelFile(uint8_t* data, size_t size, size_t maxSize, unsigned seed, const ByteMutator& bytes) {
  Random random(seed);
  const std::vector<Body> bodies = random() % 2 == 0 ? modelMetadata(data, size) : std::vector<Body>();
  if (bodies.empty()) return bytes(data, size, maxSize);
  const Body body = pick(bodies, random);
  json document = json::from_msgpack(data + body.begin, data + body.begin + body.size, /*strict=*/true,
                                     /*allow_exceptions=*/false);
  if (document.is_discarded()) return bytes(data, size, maxSize);
  bool changed = false;
  try {
    for (size_t n = 1 + random() % 3; n > 0; --n) changed = mutateDescription(document, random) || changed;
  } catch (const json::exception&) {
    // A description the walk above cannot change (a key of a non-map, say).
    changed = false;
  }
  if (!changed) return bytes(data, size, maxSize);
  std::vector<uint8_t> encoded;
  json::to_msgpack(document, encoded);
  const size_t grown = size - body.size + encoded.size();
  if (grown > maxSize || encoded.size() > UINT32_MAX) return bytes(data, size, maxSize);
  std::vector<uint8_t> file(data, data + body.begin);
  file.insert(file.end(), encoded.begin(), encoded.end());
  file.insert(file.end(), data + body.begin + body.size, data + size);
  for (size_t i = 0; i < 4; ++i) file[body.sizeWord + i] = static_cast<uint8_t>(encoded.size() >> (8 * i));
  const std::vector<uint8_t> sealedFile = sealed(file.data(), file.size());
  std::memcpy(data, sealedFile.empty() ? file.data() : sealedFile.data(), grown);
  return grown;
}

}  // namespace ketrovan::fuzzing

// libFuzzer's own byte mutator: present in the fuzz targets, absent (null)
// from the normal tests, which never call the entry below.
extern "C" __attribute__((weak)) size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  return ketrovan::fuzzing::mutateModelFile(data, size, maxSize, seed, [](uint8_t* d, size_t s, size_t m) {
    return LLVMFuzzerMutate != nullptr ? LLVMFuzzerMutate(d, s, m) : s;
  });
}
