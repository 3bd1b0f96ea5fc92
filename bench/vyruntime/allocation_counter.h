// Counts the benchmark program's allocations: allocation_counter.cc replaces
// the global operator new and delete for the whole program, so a benchmark can
// report how many allocations an operation makes, and how many bytes of host
// memory it leaves allocated.
#pragma once

#include <cstdint>

namespace ketrovan::bench {

// Allocations through the global operator new since the program started.
uint64_t allocationCount();
// Bytes allocated through the global operator new and not deleted yet (as
// the allocator sized each block).
uint64_t liveBytes();

}  // namespace ketrovan::bench
