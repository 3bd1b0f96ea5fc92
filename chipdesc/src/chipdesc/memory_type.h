// The card's memory areas as the hardware description names them. Every core of
// the description has a card address per memory type (Platform, CoreDesc).
#pragma once

#include <cstdint>
#include <string>

namespace ketrovan {

enum class MemoryType : int32_t {
  IMEM = 0,
  CLMEM = 1,
  DLMEM = 2,
  ALMEM = 3,
  DAMEM = 4,
  CAMEM = 5,
  AAMEM = 6,
  DDR = 7,
  DDRIMEM = 8,
  DDRCLMEM = 9,
  DDRDLMEM = 10,
  DDRWEIGHT = 11,
  BUFFER = 12,
  BUFFERSE0 = 13,
  BUFFERSE1 = 14,
  BUFFERSE2 = 15,
  MEM16 = 16,  // no name text
  WMEM = 17,
  SMEM = 18,
  BRAM = 19,
  SRAMWMEM = 20,
  SRAMACT = 21,
  SRAMWEIGHT = 22,
  GLOBALIMEM = 23,
  StatusRegister = 24,
  ControlRegister = 25,
  MEM26 = 26,  // no name text; every core of the built-in description has an address here
  IMEMINIT = 27,
  IMEMINITSTART = 28,
  DDRSRAM = 29,
  RMEM = 30,
};

// One past the largest memory type; per-type tables are this long.
inline constexpr int32_t kMemoryTypeCount = 31;

// The name text of a memory type; "Error" for 16, 26 and any value outside 0 to 30.
std::string getMemoryTypeName(MemoryType type);

}  // namespace ketrovan
