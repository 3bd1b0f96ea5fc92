// Card-memory transfers between host DMA buffers and the card, with the
// interleaving rule of chips whose DDR is spread over four memory channels in
// 256-byte pieces, each channel reached through a window of its own. Every
// host-card copy above the device goes through writeCardMemory and
// readCardMemory.
#pragma once

#include <cstdint>

#include "vyruntime/card/driver.h"

namespace ketrovan {

inline constexpr uint64_t kInterleavedBegin = 0x800000000;
inline constexpr uint64_t kInterleavedEnd = 0xF00000000;

// buffer must be the start of a host DMA buffer of the device. Both return the
// size on success and 0 on any failure.
uint64_t writeCardMemory(Driver& device, uint64_t address, uint64_t offset, uint64_t size,
                         void* buffer, bool interleave);
uint64_t readCardMemory(Driver& device, uint64_t address, uint64_t offset, uint64_t size,
                        void* buffer, bool interleave);

// Gathers the channel's pieces of source into scratch (piece k at k * 1024);
// returns the bytes to write for the channel, 0 when it has none.
int interleaveData(void* scratch, const void* source, int channel, int size);
// Scatters the channel's pieces from scratch back into their places in buffer.
void deinterleaveData(void* buffer, const void* scratch, int channel, int size);

}  // namespace ketrovan
