// Small relocation records for the relocation tests, built directly as the
// model-file library's records: blocks, relocation addresses, program addresses.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <vector>

#include "zrb/zrb.h"

namespace ketrovan::testing {

struct BlockFields {
  uint64_t address;
  uint64_t size;
  uint8_t type;
};

// A record with these blocks (first of an address kept), relocation addresses
// (each patched at word 0), program addresses and kind.
// Sites: words patched with the low 32 bits, byte 1 and byte 0.
inline zrb::RelocAddr sites(std::set<uint32_t> low32, std::set<uint32_t> byte1 = {}, std::set<uint32_t> byte0 = {}) {
  return zrb::RelocAddr{std::move(low32), std::move(byte1), std::move(byte0)};
}

inline zrb::RelocEntry relocRecord(std::initializer_list<BlockFields> blocks,
                                   std::initializer_list<uint64_t> relocations = {},
                                   std::vector<uint64_t> programs = {}, uint8_t kind = 0) {
  zrb::RelocEntry record;
  for (const auto& b : blocks) record.blocks.emplace(b.address, zrb::RelocBlock{b.address, b.size, b.type});
  for (const uint64_t a : relocations) record.addresses.emplace(a, sites({0}));
  record.addressList = std::move(programs);
  record.code = kind;
  return record;
}

inline zrb::Bundle relocBundle(std::vector<zrb::RelocEntry> records) {
  zrb::Bundle bundle;
  bundle.setIndex(0);
  bundle.setRelocAddrs(std::move(records));
  return bundle;
}

inline zrb::Designation designationAt(uint64_t address, CoreId core = {Cluster::Cluster0, Core::Core0}) {
  zrb::Designation designation;
  designation.address = address;
  designation.config.core = core;
  return designation;
}

}  // namespace ketrovan::testing
