#pragma once
// The array library in one include: arrays and dtypes (Array.hpp, Dtype.hpp), operations
// (Ops.hpp), fused norms, rotary embedding and attention (Fast.hpp), group quantization
// (Quantized.hpp), random numbers (Random.hpp), safetensors (Safetensors.hpp), memory statistics
// (Memory.hpp), the thread pool (ThreadPool.hpp) and the module framework with its layers
// (nn/Module.hpp, nn/Layers.hpp). Everything is eager and runs on the CPU; see each header.

#include "MLX/Array.hpp"
#include "MLX/Dtype.hpp"
#include "MLX/Error.hpp"
#include "MLX/Fast.hpp"
#include "MLX/Memory.hpp"
#include "MLX/Ops.hpp"
#include "MLX/Quantized.hpp"
#include "MLX/Random.hpp"
#include "MLX/Safetensors.hpp"
#include "MLX/ThreadPool.hpp"
#include "MLX/nn/Layers.hpp"
#include "MLX/nn/Module.hpp"
