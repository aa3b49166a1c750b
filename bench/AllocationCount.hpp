// Heap allocations of the whole process, ONNX Runtime's included, counted as they are made: linked
// into a benchmark, AllocationCount.cpp stands in front of glibc's allocator. The counts do not
// depend on the machine's load, so they show what a step allocates where times only hint at it.
#pragma once

#include <cstdint>

namespace bench {

struct Allocations {
  std::uint64_t count = 0;       // allocations of any size
  std::uint64_t largeBytes = 0;  // bytes of those of 1 MB and more
};

// What has been allocated so far.
Allocations allocationsSoFar();

}  // namespace bench
