// An allowance of bytes for the blocks the library allocates for tensors, off
// by default. While one is set, each block spends its size from it (freeing a
// block gives nothing back) and a block past what is left is refused as a
// refusal of the system is: logged, counted as a failure, and the operation's
// fallback returned. A program that runs graphs from untrusted files sets one
// per run (the inference fuzz target), so that a graph's tensors can take
// neither the host's memory nor, through the bytes they write, its time.
#pragma once

#include <cstdint>

namespace ketrovan::tavrel {

// Sets the allowance, for every thread, to bytes; a negative value turns it off.
void setBlockAllowance(int64_t bytes);

}  // namespace ketrovan::tavrel
