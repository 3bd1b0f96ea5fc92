// The chip layout of the emulated card, derived from the built-in Velan2
// description: on-chip memories of both clusters in 0x100000000-0x140000000, and
// DDR from 0x800000000 up to the end of the last interleave window.
#include "emu/chip_layout.h"

namespace ketrovan::emu {

ChipLayout currentChipLayout() {
  ChipLayout layout;
  layout.name = "Velan2";
  layout.regions = {{0x100000000, 0x140000000}, {0x800000000, 0x1000000000}};
  layout.modelMemory = {0x800000000, 0xC00000000};
  for (int cluster = 0; cluster < 2; ++cluster) {
    for (int core = 0; core < 4; ++core) {
      const uint64_t base = 0x100000000 + cluster * 0x10000000ull + core * 0x1000000ull;
      layout.cores.push_back({cluster, core, base + 0x800000, base + 0xc00000});
    }
    layout.cores.push_back({cluster, 4, 0x108800000 + cluster * 0x10000000ull,
                            0x108c00000 + cluster * 0x10000000ull});
  }
  return layout;
}

}  // namespace ketrovan::emu
