// Name texts of the memory types.
#include "chipdesc/memory_type.h"

#include <array>

namespace ketrovan {
namespace {

// Turns a memory type into its display text by using the enum value as an index into this table,
// so the entries must stay in enum order.
constexpr std::array<const char*, kMemoryTypeCount> kNames{
    "IMEM",      "CLMEM",      "DLMEM",      "ALMEM",           "DAMEM",
    "CAMEM",     "AAMEM",      "DDR",        "DDRIMEM",         "DDRCLMEM",
    "DDRDLMEM",  "DDRWEIGHT",  "BUFFER",     "BUFFERSE0",       "BUFFERSE1",
    "BUFFERSE2", "Error",      "WMEM",       "SMEM",            "BRAM",
    "SRAMWMEM",  "SRAMACT",    "SRAMWEIGHT", "GLOBALIMEM",      "Status Register",
    "Control Register", "Error", "IMEMINIT", "IMEMINITSTART",   "DDRSRAM",
    "RMEM",
};
// Fails the build when an enumerator is added after RMEM and only kMemoryTypeCount is raised.
static_assert(kNames.size() == static_cast<size_t>(MemoryType::RMEM) + 1);

}  // namespace

std::string getMemoryTypeName(MemoryType type) {
  // For example, -1 becomes 4294967295, so one comparison rejects both ends.
  const auto index = static_cast<uint32_t>(type);  // negative values land far above the table
  if (index >= kNames.size()) return "Error";
  return kNames[index];
}

}  // namespace ketrovan
