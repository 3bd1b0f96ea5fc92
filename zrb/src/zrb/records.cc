// Relocation address tables of the model-file records.
#include "zrb/records.h"

#include <algorithm>
#include <stdexcept>

namespace ketrovan::zrb {
namespace {

bool addressBelow(const RelocAddrTable::value_type& entry, uint64_t address) { return entry.first < address; }

}  // namespace

RelocAddrTable::RelocAddrTable(std::vector<std::pair<uint64_t, RelocAddr>> entries) {
  auto pool = std::make_shared<std::vector<RelocAddr>>();
  pool->reserve(entries.size());
  mEntries.reserve(entries.size());
  for (auto& [address, sites] : entries) {
    pool->push_back(std::move(sites));
    mEntries.emplace_back(address, &pool->back());  // no reallocation: reserved
  }
  mOwners.push_back(std::move(pool));
  sortKeepingFirst();
}

RelocAddrTable::RelocAddrTable(std::vector<value_type> entries, const RelocAddrTable& from)
    : mEntries(std::move(entries)), mOwners(from.mOwners) {
  sortKeepingFirst();
}

void RelocAddrTable::sortKeepingFirst() {
  auto byAddress = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  auto sameAddress = [](const value_type& a, const value_type& b) { return a.first == b.first; };
  auto notAscending = [](const value_type& a, const value_type& b) { return a.first >= b.first; };
  if (std::adjacent_find(mEntries.begin(), mEntries.end(), notAscending) == mEntries.end()) return;
  std::stable_sort(mEntries.begin(), mEntries.end(), byAddress);
  // Stable order: the first entry of each address leads its run and stays.
  mEntries.erase(std::unique(mEntries.begin(), mEntries.end(), sameAddress), mEntries.end());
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

bool RelocAddrTable::emplace(uint64_t address, RelocAddr sites) {
  auto it = mEntries.end();
  if (!mEntries.empty() && mEntries.back().first >= address) {
    it = std::lower_bound(mEntries.begin(), mEntries.end(), address, addressBelow);
    if (it->first == address) return false;
  }
  auto owned = std::make_shared<const RelocAddr>(std::move(sites));
  mEntries.emplace(it, address, owned.get());
  mOwners.push_back(std::move(owned));
  return true;
}

}  // namespace ketrovan::zrb
