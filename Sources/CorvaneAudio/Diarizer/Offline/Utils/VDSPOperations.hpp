#pragma once
// Small stateless vector helpers on 32-bit floats.

#include <vector>

namespace corvane::VDSPOperations {

// v / max(|v|, 1e-12); an empty vector comes back as it went in.
std::vector<float> l2Normalize(const std::vector<float>& v);
// ln sum exp(v_i), computed around the maximum; minus infinity for an empty vector.
float logSumExp(const std::vector<float>& v);
// matrix (rows) times vector. Every row must have the vector's length.
std::vector<float> matrixVectorMultiply(const std::vector<std::vector<float>>& matrix,
                                        const std::vector<float>& vector);

}  // namespace corvane::VDSPOperations
