#pragma once
// Group quantization, byte-compatible with MLX checkpoints.
//
// Modes: "affine" (bits 2, 3, 4, 5, 6 or 8; group 32, 64 or 128; w = scale * code + bias per
// group, scales and biases in the weight's float dtype), "mxfp4" (E2M1 elements, E8M0 scales,
// group 32), "mxfp8" (E4M3 elements, E8M0 scales, group 32) and "nvfp4" (E2M1 elements, E4M3
// scales, group 16, optional float32 global scale). Groups run along the last axis; a [..., N, K]
// matrix is stored as `weight` uint32 [..., N, K * bits / 32] (each row a little-endian bit stream,
// element i at bits [i * bits, (i + 1) * bits)), `scales` [..., N, K / group] and, for affine only,
// `biases` of the same shape.
//
// quantizedMatmul(x, w, ...) with transpose = true computes x @ dequantize(w)^T (the Linear case,
// w holds [N, K]); with transpose = false x @ dequantize(w) (w holds [K, N], groups along N).
// gatherQMM is the same per pair of gathered operands (mixture-of-experts layers).

#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "MLX/Array.hpp"

namespace mlx {

enum class QuantizationMode { Affine, Mxfp4, Mxfp8, Nvfp4 };

std::string_view toString(QuantizationMode mode);       // "affine", "mxfp4", ...
QuantizationMode quantizationMode(std::string_view text);  // throws "[quantize] Invalid quantization mode 'x'."
int defaultGroupSize(QuantizationMode mode);            // 64, 32, 32, 16
int defaultBits(QuantizationMode mode);                 // 4, 4, 8, 4

// Checks group size and bits against what `mode` supports: the check every quantized operation
// runs. Throws "[<op>] The requested group size 0 is not supported. ..." and the like. Takes 64-bit
// values so that numbers from a file are checked before anything narrows them.
void checkQuantization(std::string_view op, QuantizationMode mode, int64_t groupSize, int64_t bits);

// The shapes that hold a quantized [..., K] matrix: codes [..., K * bits / 32] (uint32) and scales
// (and affine biases) [..., K / groupSize]. Checks the parameters and that K splits into whole
// groups. The one place these shapes are computed.
struct PackedShapes {
  Shape weight, scales;
};
PackedShapes packedShapes(const Shape& matrix, int groupSize, int bits, QuantizationMode mode = QuantizationMode::Affine);

struct QuantizedMatrix {
  Array weight;                 // uint32 packed codes
  Array scales;                 // float dtype of the input (affine) or uint8 (fp modes)
  std::optional<Array> biases;  // affine only
};

QuantizedMatrix quantize(const Array& w, std::optional<int> groupSize = std::nullopt, std::optional<int> bits = std::nullopt,
                         QuantizationMode mode = QuantizationMode::Affine,
                         const std::optional<Array>& globalScale = std::nullopt);

// Result dtype: affine -> promote(scales, biases); fp modes -> bfloat16; `dtype` overrides both.
Array dequantize(const Array& w, const Array& scales, const std::optional<Array>& biases,
                 std::optional<int> groupSize = std::nullopt, std::optional<int> bits = std::nullopt,
                 QuantizationMode mode = QuantizationMode::Affine, const std::optional<Array>& globalScale = std::nullopt,
                 std::optional<Dtype> dtype = std::nullopt);

// Result dtype: affine -> promote(x, scales, biases); fp modes -> x's dtype.
Array quantizedMatmul(const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
                      bool transpose = true, std::optional<int> groupSize = std::nullopt,
                      std::optional<int> bits = std::nullopt, QuantizationMode mode = QuantizationMode::Affine);

// One packed matrix with its scales and (affine) biases.
struct QuantizedOperand {
  Array w, scales;
  std::optional<Array> biases;
};

// x @ dequantize(w_i)^T for every operand, equal to one quantizedMatmul(x, w_i, ..., true, ...)
// each, but run as one parallel job over all their rows when x has few rows (decoding): the
// projections that read one input (queries, keys and values; gate and up) then cost one pass.
std::vector<Array> quantizedMatmuls(const Array& x, const std::vector<QuantizedOperand>& operands,
                                    std::optional<int> groupSize = std::nullopt, std::optional<int> bits = std::nullopt,
                                    QuantizationMode mode = QuantizationMode::Affine);

// out[s] = x_flat[lhs[s]] @ W_flat[rhs[s]] (transposed as in quantizedMatmul); missing indices run
// over each operand's leading axes. Out-of-range indices are clamped.
Array gatherQMM(const Array& x, const Array& w, const Array& scales, const std::optional<Array>& biases,
                std::optional<Array> lhsIndices = std::nullopt, std::optional<Array> rhsIndices = std::nullopt,
                bool transpose = true, std::optional<int> groupSize = std::nullopt, std::optional<int> bits = std::nullopt,
                QuantizationMode mode = QuantizationMode::Affine, bool sortedIndices = false);

// Element and scale formats of the fp modes (exposed for tests and for code that builds tables).
float decodeE2M1(uint8_t code);
float decodeE4M3(uint8_t code);
uint8_t encodeE4M3(float v);
float decodeE8M0(uint8_t code);

}  // namespace mlx
