#pragma once
// Errors of the array library. Every failure throws mlx::Error; the detail names the operation in
// brackets, as in "[quantize] The requested group size 16 is not supported ...".

#include <string_view>

#include "Platform/Common/Error.hpp"

namespace mlx {

enum class MlxErrc {
  kInvalidArgument,  // shapes, dtypes or parameters an operation does not accept
  kSafetensors,      // a safetensors file that cannot be read or written
  kUpdate,           // module parameters that do not match a given tree
  kUnallocated,      // reading an array whose memory was never loaded
};

std::string_view Message(MlxErrc code);

using Error = platform::Error<MlxErrc>;

}  // namespace mlx
