// Counts the benchmark program's allocations: allocation_counter.cc replaces
// the global operator new and delete for the whole program, so a benchmark can
// report how many allocations an operation makes.
#pragma once

#include <cstdint>

namespace ketrovan::bench {

// Allocations through the global operator new since the program started.
uint64_t allocationCount();

}  // namespace ketrovan::bench
