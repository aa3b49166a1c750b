#include "CorvaneAudio/Diarizer/Offline/Extraction/PLDATransform.hpp"

#include <cmath>
#include <string>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"

namespace corvane {
namespace {

namespace nn = platform::nn;

[[noreturn]] void noRho() {
  throw OfflineDiarizationError(OfflineDiarizationErrc::processingFailed,
                                "PldaRho model did not produce rho output");
}

}  // namespace

std::vector<std::vector<double>> PLDATransform::transform(
    const std::vector<std::vector<float>>& embeddings, std::stop_token stop) const {
  if (embeddings.empty()) return {};
  for (const auto& e : embeddings)
    if (static_cast<int64_t>(e.size()) != embeddingDimension)
      throw OfflineDiarizationError(OfflineDiarizationErrc::invalidConfiguration,
                                    "Expected " + std::to_string(embeddingDimension) +
                                        "-dim embeddings, got " + std::to_string(e.size()));
  try {
    nn::MultiArray warm({1, embeddingDimension}, nn::MultiArrayDataType::float32);
    (void)pldaRhoModel.prediction(nn::DictionaryFeatureProvider{{"embeddings", warm}});
  } catch (const std::exception& e) {
    logger.debug(std::string("PLDA warmup skipped due to error: ") + e.what());
  }
  std::vector<std::vector<double>> rows;
  rows.reserve(embeddings.size());
  for (size_t first = 0; first < embeddings.size(); first += maxBatchSize) {
    if (stop.stop_requested()) throw CancellationError();
    const size_t count = std::min<size_t>(maxBatchSize, embeddings.size() - first);
    auto batch = transformBatch(embeddings, first, count);
    for (auto& row : batch) rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::vector<double>> PLDATransform::transformBatch(
    const std::vector<std::vector<float>>& embeddings, size_t first, size_t count) const {
  if (count == 0) return {};
  if (static_cast<int64_t>(count) > maxBatchSize)
    throw OfflineDiarizationError(OfflineDiarizationErrc::invalidBatchSize,
                                  "PldaRho batch size must be <= " + std::to_string(maxBatchSize) +
                                      ", got " + std::to_string(count));
  const auto n = static_cast<int64_t>(count);
  nn::MultiArray input({n, embeddingDimension}, nn::MultiArrayDataType::float32);
  float* data = input.data<float>();
  for (size_t i = 0; i < count; ++i)
    std::copy(embeddings[first + i].begin(), embeddings[first + i].end(), data + i * embeddingDimension);
  const auto result = pldaRhoModel.prediction(nn::DictionaryFeatureProvider{{"embeddings", input}});
  const auto rho = result.multiArray("rho");
  // The output comes from a downloaded model: read it only when it is Float32 and holds every
  // value asked for, through its own strides.
  if (!rho || rho->dataType() != nn::MultiArrayDataType::float32 || rho->count() < n * rhoDimension)
    noRho();
  const std::vector<float> values = rho->toFloatVector();
  std::vector<std::vector<double>> rows(count);
  for (size_t i = 0; i < count; ++i)
    rows[i].assign(values.begin() + i * rhoDimension, values.begin() + (i + 1) * rhoDimension);
  return rows;
}

std::vector<double> PLDATransform::transform(const std::vector<float>& embedding) const {
  if (static_cast<int64_t>(embedding.size()) != embeddingDimension)
    throw OfflineDiarizationError(OfflineDiarizationErrc::invalidConfiguration,
                                  "Expected " + std::to_string(embeddingDimension) +
                                      "-dim embedding, got " + std::to_string(embedding.size()));
  auto rows = transform(std::vector<std::vector<float>>{embedding});
  return rows.empty() ? std::vector<double>{} : std::move(rows.front());
}

double PLDATransform::score(const std::vector<double>& a, const std::vector<double>& b) const {
  if (static_cast<int64_t>(a.size()) != rhoDimension || a.size() != b.size()) return 0.0;
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  const double norms = std::sqrt(aa) * std::sqrt(bb);
  return norms <= 0 ? 0.0 : ab / norms;
}

}  // namespace corvane
