// Relocation address tables of the model-file records.
#include "zrb/records.h"

#include <algorithm>
#include <stdexcept>

namespace ketrovan::zrb {
namespace {

// Keeps each relocation table as one strictly ascending array of addresses and site pointers, so
// that a lookup is a binary search. The storage also holds owners of the pointed-to sites, and
// copies of a table share it. Each change goes through ownStorage first, which detaches a shared
// table, and both constructors end in sortKeepingFirst to restore the order.
bool addressBelow(const RelocAddrTable::value_type& entry, uint64_t address) { return entry.first < address; }

}  // namespace

RelocAddrTable::RelocAddrTable(std::vector<std::pair<uint64_t, RelocAddr>> entries) {
  auto pool = std::make_shared<std::vector<RelocAddr>>();
  pool->reserve(entries.size());
  Storage& storage = ownStorage();
  storage.entries.reserve(entries.size());
  for (auto& [address, sites] : entries) {
    pool->push_back(std::move(sites));
    storage.entries.emplace_back(address, &pool->back());  // no reallocation: reserved
  }
  storage.owners.push_back(std::move(pool));
  sortKeepingFirst();
}

RelocAddrTable::RelocAddrTable(std::vector<value_type> entries, const RelocAddrTable& from) {
  Storage& storage = ownStorage();
  storage.entries = std::move(entries);
  // Takes all owners of from, whichever sites the entries use; a pointer to sites from elsewhere
  // would not be kept alive.
  if (from.mStorage) storage.owners = from.mStorage->owners;
  sortKeepingFirst();
}

const std::vector<RelocAddrTable::value_type>& RelocAddrTable::entries() const {
  // One static empty vector, so that begin() and end() of a table without storage belong to the
  // same container.
  static const std::vector<value_type> kNone;
  return mStorage ? mStorage->entries : kNone;
}

RelocAddrTable::Storage& RelocAddrTable::ownStorage() {
  if (!mStorage) {
    mStorage = std::make_shared<Storage>();
  } else if (mStorage.use_count() > 1) {
    // Copies pointers and owners, not the sites, so site pointers stay valid while iterators still
    // refer to the old array.
    mStorage = std::make_shared<Storage>(*mStorage);
  }
  return *mStorage;
}

void RelocAddrTable::sortKeepingFirst() {
  auto byAddress = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  auto sameAddress = [](const value_type& a, const value_type& b) { return a.first == b.first; };
  auto notAscending = [](const value_type& a, const value_type& b) { return a.first >= b.first; };
  std::vector<value_type>& list = ownStorage().entries;
  // Equal neighbours count as out of order too: 16, 32, 32 goes on to be reduced to 16, 32.
  if (std::adjacent_find(list.begin(), list.end(), notAscending) == list.end()) return;
  std::stable_sort(list.begin(), list.end(), byAddress);
  // Stable order: the first entry of each address leads its run and stays.
  list.erase(std::unique(list.begin(), list.end(), sameAddress), list.end());
}

RelocAddrTable::const_iterator RelocAddrTable::find(uint64_t address) const {
  const std::vector<value_type>& list = entries();
  const auto it = std::lower_bound(list.begin(), list.end(), address, addressBelow);
  // The lower bound may be a larger address: looking for 32 in 16, 48 stops at 48.
  return it != list.end() && it->first == address ? it : list.end();
}

const RelocSites& RelocAddrTable::at(uint64_t address) const {
  const auto it = find(address);
  if (it == end()) throw std::out_of_range("relocation address not in the table");
  return it->second;
}

bool RelocAddrTable::emplace(uint64_t address, RelocAddr sites) {
  // Checked before ownStorage, so a refused address copies nothing.
  if (find(address) != end()) return false;
  Storage& storage = ownStorage();
  // Searched anew because ownStorage may have replaced the array.
  auto it = std::lower_bound(storage.entries.begin(), storage.entries.end(), address, addressBelow);
  auto owned = std::make_shared<const RelocAddr>(std::move(sites));
  storage.entries.emplace(it, address, owned.get());
  storage.owners.push_back(std::move(owned));
  return true;
}

}  // namespace ketrovan::zrb
