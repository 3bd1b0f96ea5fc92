// The model summary: reading a model file into its descriptions and writing
// the boxed report of them.
#include "vyruntime/model/summary.h"

#include <initializer_list>
#include <map>
#include <new>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include <vyruntime/functions.h>

#include "vyruntime/base/log.h"
#include "vyruntime/base/shape_text.h"
#include "vyruntime/model/model_desc.h"
#include "vyruntime/model/model_footprint.h"
#include "vyruntime/model/model_impl.h"
#include "vyruntime/model/npu_op_desc.h"
#include "vyruntime/model/relocation_maps.h"
#include "zrb/zrb.h"

namespace ketrovan {
namespace {

constexpr const char* kUnreachable = "Unreachable";

constexpr const char* kBorderA =
    "+-----------------+---------------------------------------------------------------------+";
constexpr const char* kBorderB =
    "+---------------------------------------------------------------------------------------+";
constexpr const char* kBorderC =
    "+------------+-----------+--------------------------------------------------------------+";
constexpr const char* kBorderD = "                    +-----------------------------------------------+";
constexpr const char* kCoreTitle =
    "|                            Supported Core Modes and Cores                             |";
constexpr const char* kCoreHeader =
    "| Core Mode  | Cluster   | Cores                                                        |";
constexpr const char* kLayerHeader1 =
    "| Idx  Layer                                          Output shape          Input Layer |";
constexpr const char* kLayerHeader2 =
    "|      (type)                                                               Idxes       |";

struct CodeName {
  uint32_t code;
  const char* name;
};

// The name of a raw code, so that a code stored wider than its enumeration is
// named (or reported) as it is.
std::string nameOf(uint32_t raw, std::initializer_list<CodeName> names, const char* enumeration) {
  for (const CodeName& entry : names) {
    if (entry.code == raw) return entry.name;
  }
  VY_LOG_ERROR("Unhandled {} value (raw = {:x}): reached unreachable code path. {} enum may be incomplete or corrupted.",
               enumeration, raw, enumeration);
  return kUnreachable;
}

std::string coreName(uint32_t raw) {
  return nameOf(raw,
                {{1, "Core0"}, {2, "Core1"}, {3, "Core2"}, {4, "Core3"}, {0xfffc, "All"}, {0xfffe, "GlobalCore"},
                 {0xffff, "Error"}},
                "Core");
}

std::string coreModeName(uint32_t raw) {
  return nameOf(raw,
                {{0, "Single"}, {1, "Multi"}, {2, "Global"}, {3, "Global4"}, {4, "Global8"}, {14, "Auto"},
                 {15, "Error"}},
                "CoreMode");
}

std::string clusterName(uint32_t raw) {
  return nameOf(raw, {{0x10000, "Cluster0"}, {0x20000, "Cluster1"}, {0x7fff0000, "Error"}}, "Cluster");
}

// Not dataTypeToString (shape_text.h): that one names any unknown code "Error"
// quietly, while the summary reports a stored code outside the enumeration as
// "Unreachable" with an error line.
std::string dataTypeName(uint32_t raw) {
  return nameOf(raw, {{0, "Float32"}, {1, "Float16"}, {2, "Int8"}, {3, "Uint8"}, {15, "Error"}}, "zrb::DataType");
}

std::string hardwareName(uint32_t raw) {
  return nameOf(raw,
                {{0, "K903B"}, {1, "Velan"}, {2, "Kestrin"}, {3, "Velan2"}, {4, "Kestrin2"}, {0x7ffffffe, "Dummy"},
                 {0x7fffffff, "Error"}},
                "zrb::HardwareVersion");
}

using Shape = std::vector<int64_t>;

// One model variant as the summary shows it. The output shapes of its NPU
// layers are taken right after the variant is read: a later variant that runs
// the same bundle rewrites the descriptor's shapes with its own.
struct Variant {
  ModelDesc desc;
  std::vector<std::vector<Shape>> layerOutputShapes;  // per layer; empty for host layers
};

// The host-facing type of a bundle's first input or output record: the first
// accepted type unlike the card's, else the card's own; Error without a record.
template <typename Record>
uint32_t hostDataType(const std::vector<Record>& records) {
  if (records.empty()) return static_cast<uint32_t>(DataType::Error);
  const Record& record = records.front();
  for (const uint8_t type : record.dataTypes) {
    if (type != record.npuDataType) return type;
  }
  return record.npuDataType;
}

void writeShapeLines(std::ostream& out, const char* firstPrefix, const std::vector<Shape>& shapes) {
  const std::vector<std::string> lines = formatShapeLines(shapes);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i == 0) out << fmt::format("{}{:<66}|\n", firstPrefix, lines[i]);
    else out << fmt::format("|                     {:<66}|\n", " " + lines[i]);
  }
}

void writeDataTypeLine(std::ostream& out, uint32_t type) {
  out << fmt::format("|          DataType : {:<66}|\n", fmt::format("({})", dataTypeName(type)));
}

void writeLayerRow(std::ostream& out, const std::string& index, const std::string& name, const std::string& shape,
                   const std::string& inputs) {
  out << fmt::format("|{:>4}  {:<47}{:<22}{:<12}|\n", index, name, shape, inputs);
}

void writeLayerTable(std::ostream& out, const Variant& variant) {
  const std::vector<OpDesc>& layers = variant.desc.opDescs;
  // Tensor name -> the first layer that yields it: a host layer its own name,
  // an NPU layer the names of its outputs.
  std::unordered_map<std::string, size_t> producer;
  for (size_t j = 0; j < layers.size(); ++j) {
    const OpDesc& layer = layers[j];
    std::vector<size_t> sources;
    for (const std::string& name : layer.inputList) {
      if (const auto found = producer.find(name); found != producer.end()) sources.push_back(found->second);
    }
    const std::string inputs = sources.empty() ? "-" : fmt::format("{}", fmt::join(sources, ", "));
    const std::string index = std::to_string(j);
    const std::string type = "(" + layer.layerType + ")";

    if (layer.isUnsupported) {
      writeLayerRow(out, index, layer.layerName, formatShape(layer.srcShape), inputs);
      writeLayerRow(out, "", type, "", "");
      producer.emplace(layer.layerName, j);
      continue;
    }
    const std::vector<Shape>& shapes = variant.layerOutputShapes[j];
    for (size_t k = 0; k < shapes.size(); ++k) {
      const std::string name = k == 0 ? layer.layerName : k == 1 ? type : std::string();
      const std::string shape =
          fmt::format("{}{}{}", k == 0 ? "[" : " ", formatShape(shapes[k]), k + 1 == shapes.size() ? "]" : ",");
      writeLayerRow(out, k == 0 ? index : "", name, shape, k == 0 ? inputs : "");
    }
    if (shapes.size() < 2) writeLayerRow(out, "", type, "", "");
    for (const std::string& name : layer.outputList) producer.emplace(name, j);
  }
}

// A buffer that lies in one of its bundle's relocation blocks must fit in it
// (at its first activation slot), and one outside them in the card memory
// some designation of it names: a damaged size is refused before anything
// sized by it is built, as model creation refuses it. The blocks are the
// bundle's, the first of a start met kept.
BufferHolding holdingIn(const BlockMap& blocks) {
  BufferHolding holding;
  holding.inBlock = [&blocks](size_t b, bool input, size_t index, const zrb::Designation& designation,
                              uint64_t bytes) -> std::optional<StatusCode> {
    const Block* block = findContainingBlock(blocks, designation.address);
    if (block == nullptr) return std::nullopt;
    uint64_t end = 0;
    if (!__builtin_add_overflow(designation.address, bytes, &end) && end - block->start <= block->size)
      return StatusCode::OK;
    VY_LOG_ERROR("{} {} of bundle {} takes {} bytes at 0x{:x}, more than the {} bytes its relocation block 0x{:x} "
                 "holds from there: the model file is broken.",
                 input ? "Input" : "Output", index, b, bytes, designation.address,
                 block->size - (designation.address - block->start), block->start);
    return StatusCode::Model_BrokenZRB;
  };
  holding.everyDesignation = false;
  return holding;
}

// Reads the file into its descriptions; false (the cause logged) on failure.
bool readVariants(const std::string& path, zrb::ZRB& file, std::vector<NPUOpDesc>& npuOpDescs,
                  std::vector<Variant>& variants) {
  if (!file.load(path, true)) {
    VY_LOG_ERROR("Failed to load zrb file: {}", path);
    return false;
  }
  npuOpDescs.reserve(file.getBundles().size());
  for (size_t b = 0; b < file.getBundles().size(); ++b) {
    StatusCode status = StatusCode::OK;
    try {
      const zrb::Bundle& bundle = file.getBundles()[b];
      BlockMap blocks;
      for (const zrb::RelocEntry& entry : bundle.getRelocAddrs()) blocks.insert(entry.blocks.begin(), entry.blocks.end());
      const BufferHolding holding = holdingIn(blocks);
      // The summary shows shapes: its descriptors build no maps, runs or plans.
      npuOpDescs.emplace_back(
          bundle, status,
          [&](bool input, size_t index, const NPUIODesc& desc) {
            return checkBufferOnCard(bundle, b, input, index, desc, holding);
          },
          NPUOpDesc::Layouts::CheckedOnly);
    } catch (const std::out_of_range&) {
      // Model creation refuses such a file in its core checks, before any
      // descriptor is built; the summary has no such checks.
      VY_LOG_ERROR("Bundle {} names a core or a memory area the chip does not have.", b);
      status = StatusCode::Model_BrokenZRB;
    }
    if (status != StatusCode::OK) {
      VY_LOG_ERROR("Failed to parse bundles in zrb file: {}", path);
      return false;
    }
  }

  const auto readVariant = [&](const std::optional<std::string>& descPath) {
    Variant& variant = variants.emplace_back();
    if (readVariantDescription(variant.desc, variants.size() - 1, descPath, npuOpDescs, path) != StatusCode::OK) {
      return false;
    }
    for (const OpDesc& layer : variant.desc.opDescs) {
      const bool named = !layer.isUnsupported && layer.bundleIndex >= 0 &&
                         static_cast<size_t>(layer.bundleIndex) < npuOpDescs.size();
      variant.layerOutputShapes.push_back(named ? npuOpDescs[layer.bundleIndex].mOutputShapes : std::vector<Shape>());
    }
    return true;
  };
  if (file.getMetadata().empty()) {
    if (!readVariant(std::nullopt)) {
      VY_LOG_ERROR("Failed to init ModelDesc from zrb file: {}", path);
      return false;
    }
    return true;
  }
  for (const zrb::Metadatum& record : file.getMetadata()) {
    if (!readVariant(record.path)) {
      VY_LOG_ERROR("Failed to init ModelDesc from metadatas in zrb file: {}", path);
      return false;
    }
  }
  return true;
}

}  // namespace

std::string toString(Core core) { return coreName(static_cast<uint32_t>(core)); }
std::string toString(CoreMode mode) { return coreModeName(static_cast<uint32_t>(mode)); }
std::string toString(Cluster cluster) { return clusterName(static_cast<uint32_t>(cluster)); }
std::string toString(zrb::DataType type) { return dataTypeName(static_cast<uint32_t>(type)); }
std::string toString(zrb::HardwareVersion version) { return hardwareName(static_cast<uint32_t>(version)); }

std::vector<std::string> formatShapeLines(const std::vector<std::vector<int64_t>>& shapes, size_t perLine) {
  std::vector<std::string> lines;
  std::string line = "[";
  for (size_t i = 0; i < shapes.size(); ++i) {
    line += formatShape(shapes[i]);
    if (i + 1 == shapes.size()) break;
    line += ", ";
    if ((i + 1) % perLine == 0) lines.push_back(std::exchange(line, std::string()));
  }
  lines.push_back(line + "]");
  return lines;
}

void writeSupportedCoreModesTable(const std::vector<zrb::CoreConfig>& designations, std::ostream& out) {
  // (core mode, cluster) -> core names in record order, repeats kept.
  std::map<std::pair<uint32_t, uint32_t>, std::vector<std::string>> rows;
  for (const zrb::CoreConfig& record : designations) {
    rows[{record.coreMode, static_cast<uint32_t>(record.core.cluster)}].push_back(
        coreName(static_cast<uint32_t>(record.core.core)));
  }

  out << kBorderB << '\n' << kCoreTitle << '\n' << kBorderC << '\n' << kCoreHeader << '\n' << kBorderC << '\n';
  for (auto row = rows.begin(); row != rows.end(); ++row) {
    const uint32_t mode = row->first.first;
    const bool firstOfMode = row == rows.begin() || std::prev(row)->first.first != mode;
    const bool lastOfMode = std::next(row) == rows.end() || std::next(row)->first.first != mode;
    const std::string cores = fmt::format("[{}]", fmt::join(row->second, ", "));
    out << fmt::format("| {:<10} | {:<9} | {:<60} |", firstOfMode ? coreModeName(mode) : std::string(),
                       clusterName(row->first.second), cores)
        << '\n';
    if (lastOfMode) out << kBorderC << '\n';
  }
}

void writeModelSummary(const std::string& path, std::ostream& out) {
  // Declared in this order so that the descriptions go before the descriptors
  // they point into, and those before the file (and its temporary directory).
  zrb::ZRB file;
  std::vector<NPUOpDesc> npuOpDescs;
  std::vector<Variant> variants;
  if (!readVariants(path, file, npuOpDescs, variants)) return;

  const std::vector<zrb::Bundle>& bundles = file.getBundles();
  out << kBorderA << '\n'
      << fmt::format("| ZRB File Path   | {:<67} |", path) << '\n'
      << kBorderA << '\n'
      << fmt::format("| Target Hardware | {:<67} |", hardwareName(file.getTargetHardware())) << '\n'
      << kBorderA << "\n\n";
  writeSupportedCoreModesTable(bundles.empty() ? std::vector<zrb::CoreConfig>() : bundles.front().getCores(), out);
  out << '\n'
      << kBorderD << '\n'
      << fmt::format("                    |       Total Number of Model Variants: {:<5}   |", variants.size()) << '\n'
      << kBorderD << '\n';

  // Variants of one NPU layer show the host-facing types of the first bundle.
  const uint32_t inputType = bundles.empty() ? 15 : hostDataType(bundles.front().getInputs());
  const uint32_t outputType = bundles.empty() ? 15 : hostDataType(bundles.front().getOutputs());
  for (size_t v = 0; v < variants.size(); ++v) {
    const ModelDesc& desc = variants[v].desc;
    if (v > 0) out << '\n';
    out << kBorderB << '\n'
        << fmt::format("|                                   Model Variant #{:<4}                                 |", v)
        << '\n'
        << kBorderB << '\n';
    writeShapeLines(out, "| Input  - Shapes   : ", desc.inputShapes);
    writeDataTypeLine(out, desc.isSingleNPULayer ? inputType : 0);
    writeShapeLines(out, "| Output - Shapes   : ", desc.outputShapes);
    writeDataTypeLine(out, desc.isSingleNPULayer ? outputType : 0);
    out << kBorderB << '\n' << kLayerHeader1 << '\n' << kLayerHeader2 << '\n' << kBorderB << '\n';
    writeLayerTable(out, variants[v]);
    out << kBorderB << '\n';
  }
}

std::string modelSummaryText(const std::string& path, std::stringbuf& buffer) {
  try {
    std::ostream out(&buffer);
    // A buffer that cannot take more text (the heap refusing it room) ends the
    // summary, instead of leaving the text cut where it stopped.
    out.exceptions(std::ios::badbit);
    writeModelSummary(path, out);
    return std::move(buffer).str();
  } catch (const std::bad_alloc&) {
    VY_LOG_ERROR("Failed to summarise {}: out of memory.", path);
  } catch (const std::exception& error) {
    VY_LOG_ERROR("Failed to summarise {}: {}", path, error.what());
  }
  return {};
}

std::string getModelSummary(const std::string& path) {
  std::stringbuf buffer;
  return modelSummaryText(path, buffer);
}

}  // namespace ketrovan
