// Small relocatable (and non-relocatable) model files for the relocation and
// activation-slot tests: short builders over the model-file writer's structures,
// and a loader that writes the file and reads it back as the runtime does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/zrb_writer.h"
#include "zrb/zrb.h"

namespace ketrovan::testing {

namespace zf = zrbfile;

inline constexpr uint32_t kC0Core0 = 0x10001;
inline constexpr uint32_t kC0Core1 = 0x10002;
inline constexpr uint32_t kC0Core2 = 0x10003;
inline constexpr uint32_t kC0Global = 0x1fffe;
inline constexpr uint32_t kC1Core0 = 0x20001;

inline zf::Designation at(uint64_t address, uint32_t coreId = kC0Core0, bool flag = false) {
  zf::Designation designation;
  designation.coreId = coreId;
  designation.address = address;
  designation.flag = flag;
  return designation;
}

// An input or output with these designations and a channel x width x height buffer.
inline zf::Tensor tensor(const std::string& name, std::vector<zf::Designation> designations, uint32_t channel = 16,
                         uint32_t width = 4, uint32_t height = 4) {
  zf::Tensor t;
  t.name = name;
  t.designations = std::move(designations);
  t.channel = t.originalChannel = t.reshapedChannel = channel;
  t.width = t.originalWidth = t.reshapedWidth = width;
  t.height = t.originalHeight = t.reshapedHeight = height;
  t.scales = {1.0f};
  return t;
}

// A section without payload, stored with this size.
inline zf::SectionBinary section(uint32_t type, std::vector<zf::Designation> designations, uint64_t size = 0x100) {
  zf::SectionBinary s;
  s.sectionType = type;
  s.designations = std::move(designations);
  s.noPayload = true;
  s.sizeWord = size;
  return s;
}

// A section with these bytes.
inline zf::SectionBinary dataSection(uint32_t type, std::vector<zf::Designation> designations, std::string bytes) {
  zf::SectionBinary s;
  s.sectionType = type;
  s.designations = std::move(designations);
  s.bytes = std::move(bytes);
  return s;
}

inline zf::Reloc reloc(std::vector<zf::Block> blocks, std::vector<uint64_t> relocations = {},
                       std::vector<uint64_t> programs = {}, uint32_t kind = 0) {
  zf::Reloc r;
  r.blocks = std::move(blocks);
  for (const uint64_t a : relocations) r.addresses.push_back(zf::RelocAddr{a, {0}, {}, {}});
  r.addressList = std::move(programs);
  r.code = kind;
  return r;
}

inline zf::RmemId rmem(uint32_t type) {
  zf::RmemId id;
  id.type = type;
  return id;
}

// Writes file into dir and loads it into zrb (binaries left in the file); fails
// the test when the load refuses it.
void loadModel(const zf::ModelFile& file, zrb::ZRB& zrb, const TempDir& dir);

}  // namespace ketrovan::testing
