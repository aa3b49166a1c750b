#pragma once
// 256-value speaker embeddings to 128-value PLDA ("rho") features through the PldaRho model, and
// the PLDA prior variances psi that VBx uses.

#include <cstdint>
#include <stop_token>
#include <vector>

#include "CorvaneAudio/Diarizer/Offline/Utils/DiarizerLog.hpp"
#include "Platform/NeuralRuntime/Model.hpp"

namespace corvane {

struct PLDATransform {
  platform::nn::Model pldaRhoModel;
  std::vector<double> psi;
  DiarizerLog logger{"OfflinePLDA"};
  static constexpr int64_t embeddingDimension = 256;
  static constexpr int64_t rhoDimension = 128;
  static constexpr int64_t maxBatchSize = 32;

  PLDATransform(platform::nn::Model model, std::vector<double> psi)
      : pldaRhoModel(std::move(model)), psi(std::move(psi)) {}

  const std::vector<double>& phiParameters() const { return psi; }

  // One 128-value row per embedding, in order; batches of up to 32 after a warm-up prediction.
  // Throws invalidConfiguration for an embedding that is not 256 long (before any prediction),
  // processingFailed when "rho" is missing, not Float32 or too small, the runtime's errors, and
  // CancellationError between batches.
  std::vector<std::vector<double>> transform(const std::vector<std::vector<float>>& embeddings,
                                             std::stop_token stop = {}) const;
  std::vector<double> transform(const std::vector<float>& embedding) const;

  // Cosine similarity of two rho rows; 0 unless both are 128 long and neither is zero.
  double score(const std::vector<double>& a, const std::vector<double>& b) const;

 private:
  std::vector<std::vector<double>> transformBatch(const std::vector<std::vector<float>>& embeddings,
                                                  size_t first, size_t count) const;
};

}  // namespace corvane
