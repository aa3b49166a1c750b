#pragma once
// Reading and writing safetensors files: 8 bytes of little-endian header length, a JSON header
// ({"name": {"dtype", "shape", "data_offsets"}, "__metadata__": {string: string}}) and the data.
// Files are untrusted: every length, dtype, shape and offset is checked and a bad one throws
// mlx::Error (kSafetensors) whose text begins "[load_safetensors]". Tensors whose data is aligned
// for their dtype are views into the memory-mapped file (copy-on-write, so writing into them never
// touches the file); the others are copied.

#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>

#include "MLX/Array.hpp"

namespace mlx {

struct SafetensorsContents {
  std::map<std::string, Array> arrays;
  std::map<std::string, std::string> metadata;
};

SafetensorsContents loadSafetensors(const std::filesystem::path& path);
// The same checks over bytes in memory; the arrays are copies.
SafetensorsContents loadSafetensors(std::span<const uint8_t> bytes);

// Writes atomically (temporary file, then rename). The path must end in ".safetensors". Unallocated
// arrays cannot be saved.
void saveSafetensors(const std::filesystem::path& path, const std::map<std::string, Array>& arrays,
                     const std::map<std::string, std::string>& metadata = {});

}  // namespace mlx
