// Reading a model variant's description: the document (a file's MessagePack
// body, or the one-layer description synthesised from a single bundle), its
// inputs and outputs, the layer loop that builds every OpDesc and fills the NPU
// operation descriptors, and the optional Graphviz dump of the graph.
#include "vyruntime/model/model_desc.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "vyruntime/base/log.h"
#include "vyruntime/model/npu_op_desc.h"
#include "vyruntime/op_desc/json_read.h"

namespace ketrovan {
namespace {

using nlohmann::json;
using jsonread::arrayOf;
using jsonread::kMaxShapeRank;
using jsonread::Misfit;
using jsonread::optional;
using jsonread::required;

constexpr const char* kDumpGraph = "VYRUNTIME_DEV_DUMP_GRAPH";

// Lists and maps nested deeper than this are refused before the decoder, whose
// reader recurses once per level, goes further. A real description nests its
// lists and maps 4 deep (document, info, srcShapeMap, shape; a layer's lists
// are 3); the bound keeps the decoder's stack, and that of every recursive
// walk of the decoded document (copies, comparisons, dumps), to a few tens of
// kilobytes.
constexpr size_t kMaxDescriptionDepth = 64;

using Shape = std::vector<int64_t>;

// The description of a model file without description records: one NPU layer
// "model" over the bundle's inputs "input_<i>" and outputs "output_<i>", each
// shaped [1, h, w, c] with the dimensions that a sequence length varies negated.
json synthesiseDescription(const NPUOpDesc& npuOpDesc) {
  const auto shapeOf = [](const BufferInfo& info) {
    const auto dim = [](uint32_t size, uint32_t max) {
      return max != 0 ? -static_cast<int64_t>(size) : static_cast<int64_t>(size);
    };
    return Shape{1, dim(info.original_height, info.max_height), dim(info.original_width, info.max_width),
                 dim(info.original_channel, info.max_channel)};
  };
  json inputs = json::array(), outputs = json::array(), shapes = json::object();
  for (size_t i = 0; i < npuOpDesc.mInputs.size(); ++i) {
    const std::string name = "input_" + std::to_string(i);
    inputs.push_back(name);
    shapes[name] = shapeOf(npuOpDesc.mInputs[i].buffer_info);
  }
  for (size_t i = 0; i < npuOpDesc.mOutputs.size(); ++i) {
    const std::string name = "output_" + std::to_string(i);
    outputs.push_back(name);
    shapes[name] = shapeOf(npuOpDesc.mOutputs[i].buffer_info);
  }
  json document = json::object();
  document["info"] = {{"layerOrder", {"model"}},
                      {"modelInputList", inputs},
                      {"modelOutputList", outputs},
                      {"srcShapeMap", shapes}};
  document["model"] = {{"layerName", "model"},     {"layerType", "DeepLearning"},
                       {"isUnsupported", false},   {"inputList", inputs},
                       {"outputList", outputs},    {"removeActList", json::array()}};
  return document;
}

// The shape of a tensor in "srcShapeMap"; nothing, the cause logged, when an
// entry does not fit 64 bits or the shape is longer than a tensor's.
std::optional<Shape> shapeOf(const json& shapeMap, const std::string& name) {
  const json& value = required(shapeMap, name.c_str());
  if (value.is_array() && value.size() > kMaxShapeRank) {
    VY_LOG_ERROR("srcShapeMap: the shape of \"{}\" has {} dimensions, more than the {} a tensor may have: the model "
                 "file is broken.",
                 name, value.size(), kMaxShapeRank);
    return std::nullopt;
  }
  Misfit misfit;
  Shape shape = arrayOf<int64_t>(value, name.c_str(), misfit);
  if (misfit.found()) {
    VY_LOG_ERROR("srcShapeMap: {}: the model file is broken.", misfit.text());
    return std::nullopt;
  }
  return shape;
}

// The entries of a shape as the dump writes them: an integer that does not fit
// 64 bits as the description writes it.
std::vector<std::string> shapeEntries(const json& value) {
  if (!value.is_array()) (void)value.get<std::vector<int64_t>>();
  std::vector<std::string> entries;
  entries.reserve(value.size());
  for (const json& entry : value) {
    const std::optional<int64_t> integer = jsonread::integerOf<int64_t>(entry);
    entries.push_back(integer ? std::to_string(*integer) : entry.dump());
  }
  return entries;
}

// FNV-1a over the type's bytes; layers of one type share a colour.
std::string colourOf(const std::string& layerType) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (const char c : layerType) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ull;
  }
  return fmt::format("{:06x}", hash & 0xffffff);
}

// Text inside a quoted Graphviz string.
std::string quoted(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Text inside an HTML-like Graphviz label.
std::string html(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void appendEdge(std::string& text, const std::string& from, const std::string& to) {
  text += fmt::format("  \"{}\" -> \"{}\"\n", quoted(from), quoted(to));
}

void appendLayer(std::string& text, const OpDesc& op, int number) {
  const std::string node = "op_" + op.layerName;
  if (!(op.isUnsupported && op.layerType == "inputConstant")) {
    for (const std::string& input : op.inputList) appendEdge(text, "tensor_" + input, node);
  }
  text += fmt::format("  \"{}\" [shape=plaintext label=<\n", quoted(node));
  text += "    <table align='center'>\n";
  text += fmt::format("      <tr><td>{}</td><td>{}</td></tr>\n", number, html(op.layerName));
  text += fmt::format("      <tr><td colspan='2' bgcolor='#{}'>{}</td></tr>\n", colourOf(op.layerType),
                      html(op.layerType));
  text += "    </table>>]\n";
  if (op.isUnsupported) {
    appendEdge(text, node, "tensor_" + op.layerName);
  } else {
    for (const std::string& output : op.outputList) appendEdge(text, node, "tensor_" + output);
  }
}

void appendTensorNodes(std::string& text, const json& shapeMap, const ModelDesc& desc) {
  // The decoder keeps object keys in a std::map: byte-wise ascending order.
  for (const auto& [name, value] : shapeMap.items()) {
    text += fmt::format("  \"tensor_{}\" [label=\"{}\\n[{}]\"", quoted(name), quoted(name),
                        fmt::join(shapeEntries(value), ", "));
    if (contains(name, desc.modelInputList) || contains(name, desc.modelOutputList)) text += " color=blue";
    text += "]\n";
  }
}

void writeDump(const std::string& text) {
  const char* target = std::getenv(kDumpGraph);
  const std::string path = target != nullptr ? target : "";
  std::ofstream out(path, std::ios::trunc);
  if (!out) {
    VY_LOG_ERROR("Failed to open a file, {}", path);
    return;
  }
  out << text;
}

// Builds the decoded document as the decoder's own builder does, but gives
// every list the room its length announces, so long constant lists are not
// regrown while they are read. Announced lengths come from the file: the room
// handed out in all is bounded by the file's size, which every real element
// takes at least one byte of. A list or map deeper than kMaxDescriptionDepth
// stops the decoder before it reads into it.
class DocumentBuilder {
 public:
  DocumentBuilder(json& root, size_t bytes) : mRoot(root), mBudget(bytes) {}

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(json::number_integer_t value) { return add(value); }
  bool number_unsigned(json::number_unsigned_t value) { return add(value); }
  bool number_float(json::number_float_t value, const json::string_t&) { return add(value); }
  bool string(json::string_t& value) { return add(value); }
  bool binary(json::binary_t& value) { return add(std::move(value)); }
  bool start_object(size_t) {
    if (!roomForLevel()) return false;
    mStack.push_back(place(json::value_t::object));
    return true;
  }
  bool key(json::string_t& name) {
    mElement = &mStack.back()->get_ref<json::object_t&>()[name];
    return true;
  }
  bool end_object() {
    mStack.pop_back();
    return true;
  }
  bool start_array(size_t length) {
    if (!roomForLevel()) return false;
    json* list = place(json::value_t::array);
    if (length != static_cast<size_t>(-1)) {
      const size_t room = std::min(length, mBudget);
      mBudget -= room;
      list->get_ref<json::array_t&>().reserve(room);
    }
    mStack.push_back(list);
    return true;
  }
  bool end_array() {
    mStack.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  bool roomForLevel() const { return mStack.size() < kMaxDescriptionDepth; }
  template <typename Value>
  bool add(Value&& value) {
    place(std::forward<Value>(value));
    return true;
  }
  template <typename Value>
  json* place(Value&& value) {
    if (mStack.empty()) {
      mRoot = json(std::forward<Value>(value));
      return &mRoot;
    }
    json& parent = *mStack.back();
    if (parent.is_array()) {
      json::array_t& list = parent.get_ref<json::array_t&>();
      list.emplace_back(std::forward<Value>(value));
      return &list.back();
    }
    *mElement = json(std::forward<Value>(value));
    return mElement;
  }

  json& mRoot;
  std::vector<json*> mStack;
  json* mElement = nullptr;
  size_t mBudget;
};

// Drops the document's lists of plain values (constants, shapes) in place.
// The decoder frees a document by moving every value onto a stack of its own
// first, which for lists of thousands of numbers costs more than reading them;
// a list without nested values is simply cleared.
class DocumentRelease {
 public:
  explicit DocumentRelease(json& document) : mDocument(document) {}
  ~DocumentRelease() {
    if (!mDocument.is_object()) return;
    for (auto& [name, layer] : mDocument.items()) {
      if (!layer.is_object()) continue;
      for (auto& [key, value] : layer.items()) {
        if (!value.is_array()) continue;
        json::array_t& list = value.get_ref<json::array_t&>();
        const bool flat = std::none_of(list.begin(), list.end(),
                                       [](const json& v) { return v.is_array() || v.is_object(); });
        if (flat) list.clear();
      }
    }
  }
  DocumentRelease(const DocumentRelease&) = delete;
  DocumentRelease& operator=(const DocumentRelease&) = delete;

 private:
  json& mDocument;
};

// The first name list gives twice; none when each is given once.
const std::string* firstRepeated(const std::vector<std::string>& list) {
  std::unordered_set<std::string_view> seen;
  for (const std::string& name : list) {
    if (!seen.insert(name).second) return &name;
  }
  return nullptr;
}

bool readWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return false;
  in.seekg(0, std::ios::beg);
  bytes.resize(static_cast<size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  return static_cast<bool>(in) || size == 0;
}

}  // namespace

bool contains(const std::string& name, const std::vector<std::string>& list) {
  for (const std::string& entry : list) {
    if (entry == name) return true;
  }
  return false;
}

ModelDesc::ModelDesc(const ModelDesc& other)
    : path(other.path),
      modelInputList(other.modelInputList),
      modelOutputList(other.modelOutputList),
      inputShapes(other.inputShapes),
      rawInputShapes(other.rawInputShapes),
      outputShapes(other.outputShapes),
      opDescs(other.opDescs),
      isSingleNPULayer(other.isSingleNPULayer),
      supportBatchLLM(other.supportBatchLLM) {
  const auto rebase = [&](const OpDesc* layer) -> const OpDesc* {
    return layer == nullptr ? nullptr : opDescs.data() + (layer - other.opDescs.data());
  };
  firstSupportedOpDesc = rebase(other.firstSupportedOpDesc);
  lastSupportedOpDesc = rebase(other.lastSupportedOpDesc);
}

ModelDesc& ModelDesc::operator=(const ModelDesc& other) {
  if (this != &other) *this = ModelDesc(other);
  return *this;
}

StatusCode ModelDesc::init(const std::optional<std::string>& descPath, std::vector<NPUOpDesc>& npuOpDescs,
                           const std::string& origin) {
  json document;
  if (descPath) {
    path = *descPath;
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path, bytes)) {
      VY_LOG_ERROR("Failed to open model description JSON file, {}", path);
      return StatusCode::Model_FailedToOpenModelDescFile;
    }
    DocumentBuilder builder(document, bytes.size());
    // Decoding errors raise; false is the builder's stop at the depth bound.
    if (!json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::msgpack, /*strict=*/true)) {
      VY_LOG_ERROR("{} nests lists or maps deeper than {} levels: the model file is broken.",
                   origin.empty() ? fmt::format("The model description \"{}\"", path) : origin, kMaxDescriptionDepth);
      return StatusCode::Model_BrokenZRB;
    }
  } else {
    if (npuOpDescs.size() != 1) {
      VY_LOG_ERROR("If metadata is not given, the number of bundle has to be 1, but it is {}", npuOpDescs.size());
      return StatusCode::Model_BrokenZRB;
    }
    document = synthesiseDescription(npuOpDescs[0]);
  }
  const DocumentRelease release(document);

  const json& info = required(document, "info");
  modelInputList = arrayOf<std::string>(required(info, "modelInputList"));
  modelOutputList = arrayOf<std::string>(required(info, "modelOutputList"));
  // Each name is one input or output, its shape copied once: a name given
  // again would copy it again, as often as the list names it.
  for (const auto& [list, key] : {std::pair{&modelInputList, "input"}, std::pair{&modelOutputList, "output"}}) {
    if (const std::string* name = firstRepeated(*list)) {
      VY_LOG_ERROR("The model {} list names \"{}\" more than once: the model file is broken.", key, *name);
      return StatusCode::Model_BrokenZRB;
    }
  }
  const json& shapeMap = required(info, "srcShapeMap");
  // Not a map: the decoder's type error now, also when no name is looked up.
  if (!shapeMap.is_object()) (void)required(shapeMap, "");
  for (const std::string& name : modelInputList) {
    std::optional<Shape> shape = shapeOf(shapeMap, name);
    if (!shape) return StatusCode::Model_BrokenZRB;
    rawInputShapes.push_back(*shape);
    if (shape->size() == 4) shape->erase(shape->begin());
    inputShapes.push_back(std::move(*shape));
  }
  for (const std::string& name : modelOutputList) {
    std::optional<Shape> shape = shapeOf(shapeMap, name);
    if (!shape) return StatusCode::Model_BrokenZRB;
    if (!shape->empty() && shape->front() == 1) shape->erase(shape->begin());
    outputShapes.push_back(std::move(*shape));
  }

  const bool dump = std::getenv(kDumpGraph) != nullptr;
  std::string dumpText;
  if (dump) dumpText = "digraph network {\n";

  int32_t npuCount = 0;
  int dumpIndex = 0;
  if (const json* order = optional(info, "layerOrder")) {
    // Anything but an array raises the decoder's "type must be array" error.
    if (!order->is_array()) (void)order->get<std::vector<std::string>>();
    static const json kMissingLayer;  // null: refused by OpDesc like any non-object
    // Each layer is built from its own map once: a name given again would
    // copy its lists again, as often as the order names it.
    std::unordered_set<std::string> named;
    for (const json& element : *order) {
      const std::string name = element.get<std::string>();
      if (!named.insert(name).second) {
        VY_LOG_ERROR("The layer order names \"{}\" more than once: the model file is broken.", name);
        return StatusCode::Model_BrokenZRB;
      }
      const json* found = optional(document, name.c_str());
      StatusCode status = StatusCode::OK;
      opDescs.emplace_back(found != nullptr ? *found : kMissingLayer, npuCount, status);
      if (status != StatusCode::OK) return status;
      const OpDesc& op = opDescs.back();
      if (op.layerType == "input") {
        opDescs.pop_back();
        continue;
      }
      if (!op.isUnsupported) {
        // Later code indexes the bundle's outputs by the layer's output count
        // and the descriptor list by the bundle index: both must fit.
        if (op.bundleIndex < 0 || static_cast<size_t>(op.bundleIndex) >= npuOpDescs.size()) {
          VY_LOG_ERROR("NPU layer \"{}\" names bundle {}, but the model file has {} bundles", op.layerName,
                       op.bundleIndex, npuOpDescs.size());
          return StatusCode::Model_BrokenZRB;
        }
        NPUOpDesc& npuOpDesc = npuOpDescs[static_cast<size_t>(op.bundleIndex)];
        if (op.outputList.size() != npuOpDesc.mOutputs.size()) {
          VY_LOG_ERROR("NPU layer \"{}\" has {} outputs, but bundle {} has {}", op.layerName,
                       op.outputList.size(), op.bundleIndex, npuOpDesc.mOutputs.size());
          return StatusCode::Model_BrokenZRB;
        }
        std::vector<Shape> shapes;
        shapes.reserve(op.outputList.size());
        for (const std::string& output : op.outputList) {
          std::optional<Shape> shape = shapeOf(shapeMap, output);
          if (!shape) return StatusCode::Model_BrokenZRB;
          shapes.push_back(std::move(*shape));
        }
        npuOpDesc.mOutputShapes = std::move(shapes);
        npuOpDesc.mInputNames = op.inputList;
        npuOpDesc.mOutputNames = op.outputList;
        ++npuCount;
      }
      if (dump) {
        appendLayer(dumpText, op, dumpIndex + 1);
        dumpText += "\n";
        ++dumpIndex;
      }
    }
  }

  if (dump) {
    appendTensorNodes(dumpText, shapeMap, *this);
    dumpText += "}\n";
    writeDump(dumpText);
  }

  isSingleNPULayer = opDescs.size() == 1 && npuCount == 1;
  for (const OpDesc& op : opDescs) {
    if (op.isUnsupported) continue;
    if (firstSupportedOpDesc == nullptr) firstSupportedOpDesc = &op;
    lastSupportedOpDesc = &op;
  }
  if (firstSupportedOpDesc == nullptr) {
    VY_LOG_ERROR("The ZRB file must contain at least one supported OpDesc, but none were found.");
    return StatusCode::Model_BrokenZRB;
  }
  if (const json* flag = optional(info, "supportBatchLLM")) supportBatchLLM = flag->get<bool>();
  return StatusCode::OK;
}

StatusCode readVariantDescription(ModelDesc& desc, size_t variant, const std::optional<std::string>& descPath,
                                  std::vector<NPUOpDesc>& npuOpDescs, const std::string& modelPath) {
  try {
    return desc.init(descPath, npuOpDescs,
                     fmt::format("The description of variant {} in the model file \"{}\"", variant, modelPath));
  } catch (const json::exception& error) {
    VY_LOG_ERROR("The description of variant {} in the model file \"{}\" is malformed: {}", variant, modelPath,
                 error.what());
    return StatusCode::Model_BrokenZRB;
  }
}

}  // namespace ketrovan
