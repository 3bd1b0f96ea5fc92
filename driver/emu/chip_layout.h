// What the emulated card needs of the chip's hardware description: the chip
// name, the card-memory regions it serves, each core's instruction and
// register memory, and which cores each stretch of on-chip memory belongs to.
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

// On-chip memory from one start a core names to the next start: the cores
// naming it own it (index cluster * 5 + core, the global core 4).
struct OnChipWindow {
  uint64_t begin;
  uint64_t end;
  std::vector<int> cores;
};

struct ChipLayout {
  std::string name;
  std::vector<MemoryRegion> regions;
  // Card memory that model allocations come from.
  MemoryRegion modelMemory;
  std::vector<CoreLayout> cores;
  std::vector<OnChipWindow> onChip;  // by address
};

// Read from a Platform built from the built-in description.
ChipLayout currentChipLayout();

}  // namespace ketrovan::emu
