// Pool of the kernel model: every allocation is recorded with its pool type
// and tag, freed memory is checked, and what is left at the end is a leak.
#pragma once

#include "kernel.h"

#include <cstddef>
#include <string>
#include <vector>

namespace kmodel {

struct PoolBlock {
    const void* address;
    POOL_TYPE type;
    size_t size;
    ULONG tag;
};

// Allocations that are still live, oldest first.
std::vector<PoolBlock> LivePoolBlocks();

// Makes the next `count` pool allocations fail (return NULL). Building an IRP
// with IoBuildSynchronousFsdRequest counts as one allocation.
void FailPoolAllocations(int count);

// A tag as its four characters, for messages ("Kelv").
std::string TagText(ULONG tag);

}  // namespace kmodel
