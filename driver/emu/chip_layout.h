// What the emulated card needs of the chip's hardware description: the chip
// name, the card-memory regions it serves and each core's instruction and
// register memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ketrovan::emu {

struct MemoryRegion {
  uint64_t begin;
  uint64_t end;  // one past the last byte
};

struct CoreLayout {
  int cluster;  // 0 or 1
  int core;     // 0-3, 4 for the cluster's global core
  uint64_t imem;
  uint64_t rmem;
};

struct ChipLayout {
  std::string name;
  std::vector<MemoryRegion> regions;
  // Card memory that model allocations come from.
  MemoryRegion modelMemory;
  std::vector<CoreLayout> cores;
};

// Read from a Platform built from the built-in description.
ChipLayout currentChipLayout();

}  // namespace ketrovan::emu
