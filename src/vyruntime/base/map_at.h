// Checked map lookup whose failure is the out-of-range error callers expect:
// std::out_of_range with the text "invalid map<K, T> key". Lookups of a key that
// must exist go through mapAt so the text is the same everywhere.
#pragma once

namespace ketrovan {

[[noreturn]] void throwInvalidMapKey();

template <typename Map, typename Key>
auto& mapAt(Map& map, const Key& key) {
  const auto found = map.find(key);
  if (found == map.end()) throwInvalidMapKey();
  return found->second;
}

}  // namespace ketrovan
