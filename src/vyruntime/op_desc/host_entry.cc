// The exact-case table from layer-type string to host entry, built on first use.
#include "vyruntime/op_desc/host_entry.h"

#include <string_view>
#include <unordered_map>

namespace ketrovan {
namespace {

// Translates layer-type strings to host entries and back. The shared list expands into an array
// whose index equals the enumerator's value, so name and input count are direct lookups, while the
// string search uses a hash map built from the same array.
struct EntryInfo {
  const char* name;
  int inputs;
};

constexpr EntryInfo kEntries[] = {
#define VYRUNTIME_HOST_ENTRY_INFO(name, text, inputs) {text, inputs},
    VYRUNTIME_HOST_ENTRIES(VYRUNTIME_HOST_ENTRY_INFO)
#undef VYRUNTIME_HOST_ENTRY_INFO
};
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == kHostEntryCount);
static_assert(kHostEntryCount == 76);

const std::unordered_map<std::string_view, HostEntry>& table() {
  // Initialised once, even when several threads make the first call. The string_view keys point at
  // string literals, which outlive the map.
  static const std::unordered_map<std::string_view, HostEntry> entries = [] {
    std::unordered_map<std::string_view, HostEntry> map;
    for (int i = 0; i < kHostEntryCount; ++i) map.emplace(kEntries[i].name, static_cast<HostEntry>(i));
    return map;
  }();
  return entries;
}

}  // namespace

HostEntry hostEntryOf(const std::string& layerType) {
  const auto& entries = table();
  const auto found = entries.find(layerType);
  return found == entries.end() ? HostEntry::None : found->second;
}

const char* hostEntryName(HostEntry entry) {
  const int i = static_cast<int>(entry);
  // None equals kHostEntryCount, so it fails this test and gets the empty string.
  return i < kHostEntryCount ? kEntries[i].name : "";
}

int hostEntryInputs(HostEntry entry) {
  const int i = static_cast<int>(entry);
  return i < kHostEntryCount ? kEntries[i].inputs : 0;
}

}  // namespace ketrovan
