#include "CorvaneAudio/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace corvane::VDSPOperations {

std::vector<float> l2Normalize(const std::vector<float>& v) {
  if (v.empty()) return v;
  const int n = static_cast<int>(v.size());
  const float norm = std::sqrt(cblas_sdot(n, v.data(), 1, v.data(), 1));
  const float scale = 1.0f / std::max(norm, 1e-12f);
  std::vector<float> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = v[i] * scale;
  return out;
}

float logSumExp(const std::vector<float>& v) {
  if (v.empty()) return -std::numeric_limits<float>::infinity();
  const float m = *std::max_element(v.begin(), v.end());
  float sum = 0.0f;
  for (float x : v) sum += std::exp(x - m);
  return m + std::log(sum);
}

std::vector<float> matrixVectorMultiply(const std::vector<std::vector<float>>& matrix,
                                        const std::vector<float>& vector) {
  if (matrix.empty()) return {};
  const size_t rows = matrix.size();
  const size_t cols = matrix.front().size();
  if (cols == 0) return std::vector<float>(rows, 0.0f);
  if (vector.size() != cols) throw std::invalid_argument("matrix row length differs from the vector's");
  std::vector<float> block(rows * cols);
  for (size_t r = 0; r < rows; ++r) {
    if (matrix[r].size() != cols) throw std::invalid_argument("matrix rows differ in length");
    std::copy(matrix[r].begin(), matrix[r].end(), block.begin() + r * cols);
  }
  std::vector<float> out(rows, 0.0f);
  cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<int>(rows), static_cast<int>(cols), 1.0f,
              block.data(), static_cast<int>(cols), vector.data(), 1, 0.0f, out.data(), 1);
  return out;
}

}  // namespace corvane::VDSPOperations
