// The tensor library's one operating-system call: a hint that a large block be
// backed by huge pages, so first-touching a fresh result of many megabytes
// costs hundreds of page faults instead of tens of thousands. Also the block
// allowance (block_allowance.h) each tensor block is taken from.
#pragma once

#include <cstdint>

namespace ketrovan::tavrel::internal {

// Advises huge pages for the whole pages inside [block, block + bytes) when the
// block is large enough to benefit; does nothing where the system has no such
// hint. The block stays an ordinary malloc block, released with free.
void adviseHugePages(void* block, int64_t bytes);

// Takes bytes from the block allowance; false, taking nothing, when one is set
// and less is left.
bool spendBlockAllowance(int64_t bytes);

}  // namespace ketrovan::tavrel::internal
