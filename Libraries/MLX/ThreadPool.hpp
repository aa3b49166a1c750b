#pragma once
// The one thread pool behind the library's kernels. Its size is the number of cores (or
// MLX_NUM_THREADS); OpenBLAS is given the same count and the two never run at the same time, since
// every kernel waits for its parallel loop to finish before a BLAS call can start.

#include <cstdint>
#include <functional>

namespace mlx {

int threadCount();
void setThreadCount(int n);  // 1 runs everything on the caller's thread

// Runs fn(begin, end) over [0, n) split into chunks on the pool and the calling thread; returns
// when all chunks are done. Chunks are handed out from 0 on, each `grain` items or, where more,
// 1 / (2 * threadCount()) of what is left (the last may be shorter). Nested calls run serially.
void parallelFor(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);

}  // namespace mlx
