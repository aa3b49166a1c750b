#include "CorvaneAudio/Diarizer/Offline/Core/OfflineClusteringStage.hpp"

#include <cblas.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "CorvaneAudio/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "CorvaneAudio/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "CorvaneAudio/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "CorvaneAudio/Diarizer/Offline/Utils/DiarizerLog.hpp"

namespace corvane::OfflineClusteringStage {
namespace {

// y += a * x over the shorter of the two (rows of one run share one length).
void addScaled(double a, const std::vector<double>& x, std::vector<double>& y) {
  const int n = static_cast<int>(std::min(x.size(), y.size()));
  if (n > 0) cblas_daxpy(n, a, x.data(), 1, y.data(), 1);
}

}  // namespace

std::vector<size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timed) {
  std::vector<size_t> indexes;
  for (size_t i = 0; i < timed.size(); ++i) {
    bool finite = true;
    for (float v : timed[i].embedding256) finite = finite && std::isfinite(v);
    if (finite) indexes.push_back(i);
  }
  if (indexes.empty())
    for (size_t i = 0; i < timed.size(); ++i) indexes.push_back(i);
  return indexes;
}

std::vector<std::vector<double>> computeCentroidsFromClusters(
    const std::vector<std::vector<double>>& embeddings, const std::vector<int64_t>& clusters) {
  if (embeddings.empty() || clusters.size() != embeddings.size()) return {};
  std::map<int64_t, std::pair<std::vector<double>, int64_t>> sums;
  for (size_t i = 0; i < embeddings.size(); ++i) {
    auto [it, inserted] = sums.try_emplace(clusters[i], std::vector<double>(embeddings[i].size(), 0.0), 0);
    addScaled(1.0, embeddings[i], it->second.first);
    ++it->second.second;
  }
  std::vector<std::vector<double>> out;
  for (auto& [label, entry] : sums) {
    for (double& v : entry.first) v /= static_cast<double>(entry.second);
    out.push_back(std::move(entry.first));
  }
  return out;
}

std::vector<std::vector<double>> computeFallbackCentroids(
    const std::vector<std::vector<double>>& embeddings) {
  if (embeddings.empty()) return {};
  std::vector<double> mean(embeddings.front().size(), 0.0);
  for (const auto& row : embeddings) addScaled(1.0, row, mean);
  for (double& v : mean) v /= static_cast<double>(embeddings.size());
  return {mean};
}

std::vector<std::vector<double>> computeCentroids(
    const std::vector<std::vector<double>>& trainingEmbeddings, const VBxOutput& vbxOutput,
    const std::vector<int64_t>& initialClusters) {
  if (trainingEmbeddings.empty()) return {};
  if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) return vbxOutput.centroids;
  const size_t d = trainingEmbeddings.front().size();
  if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
    std::vector<std::vector<double>> centroids;
    const size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
    for (size_t k = 0; k < vbxOutput.pi.size(); ++k) {
      if (!(vbxOutput.pi[k] > 1e-7)) continue;
      std::vector<double> sum(d, 0.0);
      double total = 0.0;
      for (size_t i = 0; i < rows; ++i) {
        const double w = k < vbxOutput.gamma[i].size() ? vbxOutput.gamma[i][k] : 0.0;
        if (!(w > 0.0)) continue;
        addScaled(w, trainingEmbeddings[i], sum);
        total += w;
      }
      if (total > 0.0)
        for (double& v : sum) v /= total;
      centroids.push_back(std::move(sum));
    }
    if (!centroids.empty()) return centroids;
  }
  return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

std::vector<int64_t> assignEmbeddings(const std::vector<std::vector<double>>& embeddingFeatures,
                                      const std::vector<std::vector<double>>& centroids) {
  std::vector<std::vector<double>> units = centroids;
  for (auto& c : units) {
    const int n = static_cast<int>(c.size());
    const double squared = n ? cblas_ddot(n, c.data(), 1, c.data(), 1) : 0.0;
    if (!(squared <= 0.0)) cblas_dscal(n, 1.0 / std::sqrt(squared), c.data(), 1);
  }
  std::vector<int64_t> out;
  out.reserve(embeddingFeatures.size());
  for (const auto& raw : embeddingFeatures) {
    std::vector<double> v = raw;
    if (!v.empty()) {
      const int n = static_cast<int>(v.size());
      const double squared = cblas_ddot(n, v.data(), 1, v.data(), 1);
      if (!(squared <= 0.0)) cblas_dscal(n, 1.0 / std::sqrt(squared), v.data(), 1);
    }
    double best = -std::numeric_limits<double>::infinity();
    int64_t bestIndex = 0;
    for (size_t k = 0; k < units.size(); ++k) {
      double score = 0.0;
      if (!v.empty() && units[k].size() == v.size())
        score = cblas_ddot(static_cast<int>(v.size()), v.data(), 1, units[k].data(), 1);
      if (score > best) {
        best = score;
        bestIndex = static_cast<int64_t>(k);
      }
    }
    out.push_back(bestIndex);
  }
  return out;
}

std::vector<std::vector<int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                        const std::vector<TimedEmbedding>& timed,
                                                        const std::vector<int64_t>& assignments,
                                                        int64_t clusterCount) {
  const int64_t chunks = std::max<int64_t>(0, segmentation.numChunks);
  const int64_t speakers = std::max<int64_t>(0, segmentation.numSpeakers);
  std::vector<std::vector<int64_t>> table(chunks, std::vector<int64_t>(speakers, -2));
  for (size_t i = 0; i < timed.size() && i < assignments.size(); ++i) {
    const auto& e = timed[i];
    const int64_t a = assignments[i];
    if (e.chunkIndex < 0 || e.chunkIndex >= chunks) continue;
    if (e.speakerIndex < 0 || e.speakerIndex >= speakers) continue;
    if (a < 0 || a >= clusterCount) continue;
    table[e.chunkIndex][e.speakerIndex] = a;
  }
  return table;
}

Result run(const std::vector<TimedEmbedding>& timed, const SegmentationOutput& segmentation,
           const OfflineDiarizerConfig& config, const std::vector<double>& psi) {
  const DiarizerLog logger("OfflineDiarizer");
  std::vector<std::vector<double>> all, allRho;
  all.reserve(timed.size());
  allRho.reserve(timed.size());
  for (const auto& e : timed) {
    all.emplace_back(e.embedding256.begin(), e.embedding256.end());
    allRho.push_back(e.rho128);
  }
  const auto start = std::chrono::steady_clock::now();

  const auto indexes = selectTrainingEmbeddings(timed);
  std::vector<std::vector<double>> training, trainingRho;
  for (size_t i : indexes) {
    training.push_back(all[i]);
    trainingRho.push_back(allRho[i]);
  }
  logger.debug("Clustering will use " + std::to_string(training.size()) + "/" +
               std::to_string(timed.size()) + " embeddings (NaN filtered)");

  std::vector<int64_t> labels;
  if (training.size() >= 2)
    labels = AHCClustering{}.cluster(training, config.clustering.threshold);
  else if (training.size() == 1)
    labels = {0};

  std::optional<SpeakerCountConstraints> constraints;
  const auto& c = config.clustering;
  if (c.numSpeakers || c.minSpeakers || c.maxSpeakers)
    constraints = SpeakerCountConstraints::resolve(static_cast<int64_t>(training.size()),
                                                   c.numSpeakers, c.minSpeakers, c.maxSpeakers);
  const VBxOutput vbx =
      VBxClustering(config, psi).refineWithConstraints(trainingRho, training, labels, constraints);

  Result result;
  result.centroids = computeCentroids(training, vbx, labels);
  if (result.centroids.empty()) result.centroids = computeFallbackCentroids(all);
  result.assignments = assignEmbeddings(all, result.centroids);
  result.chunkAssignments = buildChunkAssignments(
      segmentation, timed, result.assignments, static_cast<int64_t>(result.centroids.size()));
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::map<int64_t, int64_t> histogram;
  for (int64_t a : result.assignments) ++histogram[a];
  std::string text = "[";
  for (auto it = histogram.begin(); it != histogram.end(); ++it)
    text += (it == histogram.begin() ? "" : ", ") + std::to_string(it->first) + ": " +
            std::to_string(it->second);
  logger.debug("Clustering completed in " + decimalText(result.seconds) + "s with " +
               std::to_string(result.centroids.size()) + " centroids (assignment histogram: " +
               text + "])");
  return result;
}

}  // namespace corvane::OfflineClusteringStage
