#pragma once
// Memory statistics and the buffer cache. Freed buffers go to a size-keyed cache (so that a decode
// step reuses its scratch memory instead of faulting in fresh pages) until the cache limit is
// reached. The wired-memory calls exist for callers written against a unified-memory GPU; on the
// CPU they only remember the value and return the previous one.

#include <cstddef>

namespace mlx::memory {

size_t activeMemory();   // bytes held by live arrays (the library's allocations only)
size_t cacheMemory();    // bytes kept in the buffer cache
size_t peakMemory();     // highest activeMemory since start or resetPeakMemory
void resetPeakMemory();
void clearCache();
size_t setCacheLimit(size_t bytes);   // returns the previous limit
size_t setMemoryLimit(size_t bytes);  // advisory; returns the previous limit
size_t setWiredLimit(size_t bytes);   // no-op; returns the previous value
size_t memoryLimit();

}  // namespace mlx::memory
