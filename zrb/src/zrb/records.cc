// Relocation address tables of the model-file records.
#include "zrb/records.h"

#include <algorithm>
#include <stdexcept>

namespace ketrovan::zrb {
namespace {

bool addressBelow(const RelocAddrTable::value_type& entry, uint64_t address) { return entry.first < address; }

}  // namespace

RelocAddrTable::RelocAddrTable(std::vector<value_type> entries) : mEntries(std::move(entries)) {
  auto byAddress = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  if (std::is_sorted(mEntries.begin(), mEntries.end(), byAddress)) {
    if (std::adjacent_find(mEntries.begin(), mEntries.end(), [](const value_type& a, const value_type& b) {
          return a.first == b.first;
        }) == mEntries.end()) {
      return;
    }
  } else {
    std::stable_sort(mEntries.begin(), mEntries.end(), byAddress);
  }
  // Stable order: the first entry of each address leads its run and stays.
  mEntries.erase(std::unique(mEntries.begin(), mEntries.end(),
                             [](const value_type& a, const value_type& b) { return a.first == b.first; }),
                 mEntries.end());
}

RelocAddrTable::const_iterator RelocAddrTable::find(uint64_t address) const {
  const auto it = std::lower_bound(mEntries.begin(), mEntries.end(), address, addressBelow);
  return it != mEntries.end() && it->first == address ? it : mEntries.end();
}

const RelocSites& RelocAddrTable::at(uint64_t address) const {
  const auto it = find(address);
  if (it == end()) throw std::out_of_range("relocation address not in the table");
  return it->second;
}

std::vector<RelocAddrTable::value_type>::iterator RelocAddrTable::lowerBound(uint64_t address) {
  if (mEntries.empty() || mEntries.back().first < address) return mEntries.end();
  return std::lower_bound(mEntries.begin(), mEntries.end(), address, addressBelow);
}

bool RelocAddrTable::emplace(uint64_t address, RelocSites sites) {
  const auto it = lowerBound(address);
  if (it != mEntries.end() && it->first == address) return false;
  mEntries.emplace(it, address, std::move(sites));
  return true;
}

RelocSites& RelocAddrTable::operator[](uint64_t address) {
  auto it = lowerBound(address);
  if (it == mEntries.end() || it->first != address) it = mEntries.emplace(it, address, nullptr);
  return it->second;
}

}  // namespace ketrovan::zrb
