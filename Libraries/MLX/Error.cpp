#include "MLX/Error.hpp"

namespace mlx {

std::string_view Message(MlxErrc code) {
  switch (code) {
    case MlxErrc::kInvalidArgument: return "invalid array operation";
    case MlxErrc::kSafetensors: return "invalid safetensors file";
    case MlxErrc::kUpdate: return "module parameters do not match";
    case MlxErrc::kUnallocated: return "array has no memory yet";
  }
  return "array library error";
}

}  // namespace mlx
