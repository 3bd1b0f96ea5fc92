// The layer-type name table: built on first use from the one list of types,
// destroyed at unload before the load-time objects (it is created after them).
#include "vyruntime/op_desc/op_desc_type.h"

#include <array>
#include <unordered_map>

#include "vyruntime/base/log.h"

namespace ketrovan {
namespace {

constexpr std::array<std::string_view, kNumOpDescTypes> kTypeNames = {
#define VYRUNTIME_OP_DESC_NAME(name, text) text,
    VYRUNTIME_OP_DESC_TYPES(VYRUNTIME_OP_DESC_NAME)
#undef VYRUNTIME_OP_DESC_NAME
};

using NameTable = std::unordered_map<std::string, OpDescType>;

const NameTable& nameTable() {
  static const NameTable table = [] {
    NameTable built;
    built.reserve(kTypeNames.size());
    for (size_t i = 0; i < kTypeNames.size(); ++i) {
      built.emplace(std::string(kTypeNames[i]), static_cast<OpDescType>(i));
    }
    return built;
  }();
  return table;
}

}  // namespace

std::string_view opDescTypeName(OpDescType type) {
  const auto index = static_cast<uint32_t>(type);
  return index < kTypeNames.size() ? kTypeNames[index] : std::string_view();
}

std::string toLower(std::string_view text) {
  std::string lowered(text);
  // The "C" locale's tolower, spelled out so a locale set by the host process
  // (an embedding interpreter, say) cannot change which bytes are lowered.
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

OpDescType OpDescTypeMapper::fromString(const std::string& name) {
  const NameTable& table = nameTable();
  if (const auto found = table.find(toLower(name)); found != table.end()) return found->second;
  VY_LOG_ERROR("Unknown string representation of OpDescType: {}", name);
  return OpDescType::Unknown;
}

}  // namespace ketrovan
