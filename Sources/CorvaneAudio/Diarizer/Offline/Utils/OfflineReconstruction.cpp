#include "CorvaneAudio/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace corvane {
namespace {

struct Accumulator {
  double start = 0;
  double end = 0;
  double scoreSum = 0;
  int64_t frameCount = 0;
};

int64_t roundHalfAway(double v) { return static_cast<int64_t>(std::round(v)); }

void appendSegment(int64_t cluster, const Accumulator& acc, double endTime,
                   const std::vector<std::vector<double>>& centroids,
                   std::vector<ReconstructedSegment>& output) {
  if (!(acc.start < endTime)) return;
  double quality = acc.frameCount >= 1 ? acc.scoreSum / static_cast<double>(acc.frameCount) : acc.scoreSum;
  quality = std::clamp(quality, 0.0, 1.0);
  ReconstructedSegment segment;
  if (cluster >= 0 && cluster < static_cast<int64_t>(centroids.size()))
    segment.embedding.assign(centroids[cluster].begin(), centroids[cluster].end());
  else if (!centroids.empty())
    segment.embedding.assign(centroids.front().size(), 0.0f);
  segment.speakerId = "S" + std::to_string(cluster + 1);
  segment.startTimeSeconds = static_cast<float>(acc.start);
  segment.endTimeSeconds = static_cast<float>(endTime);
  segment.qualityScore = static_cast<float>(quality);
  output.push_back(std::move(segment));
}

void sortByStart(std::vector<ReconstructedSegment>& segments) {
  std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
    return a.startTimeSeconds < b.startTimeSeconds;
  });
}

}  // namespace

std::vector<ReconstructedSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& seg, const std::vector<std::vector<int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids) const {
  const int64_t C = seg.numChunks, N = seg.numFrames;
  const double F = seg.frameDuration;
  if (C < 1 || N < 1 || !(F > 0)) return {};
  auto offset = [&](int64_t k) {
    return k < static_cast<int64_t>(seg.chunkOffsets.size())
               ? seg.chunkOffsets[k]
               : config.segmentation.windowDurationSeconds * static_cast<double>(k);
  };
  double extent = 0;
  for (int64_t k = 0; k < C; ++k) extent = std::max(extent, offset(k) + static_cast<double>(N) * F);
  const int64_t T = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(extent / F)));
  const int64_t K = std::max<int64_t>(1, static_cast<int64_t>(centroids.size()));
  const double gap =
      std::max(config.postProcessing.minGapDurationSeconds, config.segmentation.minDurationOff);

  std::vector<double> scoreSums(T * K, 0.0), scoreCounts(T * K, 0.0), activity(T, 0.0), hits(T, 0.0);
  for (int64_t k = 0; k < C; ++k) {
    if (k >= static_cast<int64_t>(seg.speakerWeights.size()) || seg.speakerWeights[k].empty()) continue;
    const std::vector<int64_t> row = k < static_cast<int64_t>(hardClusters.size())
                                         ? hardClusters[k]
                                         : std::vector<int64_t>(std::max<int64_t>(0, seg.numSpeakers), -2);
    const auto& frames = seg.speakerWeights[k];
    for (size_t l = 0; l < frames.size(); ++l) {
      const auto& w = frames[l];
      const int64_t g = std::clamp<int64_t>(roundHalfAway((offset(k) + F * static_cast<double>(l)) / F), 0, T - 1);
      std::vector<double> peak(K, 0.0);
      for (size_t s = 0; s < std::min(row.size(), w.size()); ++s) {
        const int64_t c = row[s];
        if (c >= 0 && c < K && w[s] > peak[c]) peak[c] = w[s];
      }
      double sum = 0;
      for (float v : w) sum += static_cast<double>(v);
      activity[g] += sum;
      hits[g] += 1;
      for (int64_t c = 0; c < K; ++c)
        if (peak[c] > 0) {
          scoreSums[g * K + c] += peak[c];
          scoreCounts[g * K + c] += 1;
        }
    }
  }

  std::vector<double> frameScores(T * K, 0.0);
  for (int64_t i = 0; i < T * K; ++i)
    frameScores[i] = scoreCounts[i] > 0 ? scoreSums[i] / scoreCounts[i] : 0.0;

  const int64_t maxCount = std::min<int64_t>(seg.numSpeakers, K);
  std::vector<int64_t> speakerCount(T, 0);
  std::map<int64_t, int64_t> histogram;
  for (int64_t g = 0; g < T; ++g) {
    if (!(hits[g] > 0)) continue;
    const auto n = static_cast<int64_t>(std::nearbyint(activity[g] / hits[g]));  // halves to even
    speakerCount[g] = std::clamp<int64_t>(n, 0, std::max<int64_t>(0, maxCount));
    ++histogram[speakerCount[g]];
  }
  if (!histogram.empty()) {
    std::string text;
    for (const auto& [n, frames] : histogram)
      text += (text.empty() ? "" : ", ") + std::to_string(n) + ":" + std::to_string(frames);
    logger.debug("Speaker-count histogram " + text);
  }

  std::vector<std::vector<int64_t>> active(T);
  std::vector<int64_t> ranking(K);
  for (int64_t g = 0; g < T; ++g) {
    if (speakerCount[g] <= 0) continue;
    std::iota(ranking.begin(), ranking.end(), 0);
    std::stable_sort(ranking.begin(), ranking.end(), [&](int64_t a, int64_t b) {
      return scoreSums[g * K + a] > scoreSums[g * K + b];
    });
    active[g].assign(ranking.begin(), ranking.begin() + std::min(speakerCount[g], K));
  }

  std::vector<ReconstructedSegment> output;
  std::map<int64_t, Accumulator> open;
  for (int64_t p = 0; p < T; ++p) {
    const double t = F * static_cast<double>(p);
    const auto& A = active[p];
    for (auto it = open.begin(); it != open.end();) {
      if (std::find(A.begin(), A.end(), it->first) == A.end()) {
        appendSegment(it->first, it->second, t, centroids, output);
        it = open.erase(it);
      } else {
        ++it;
      }
    }
    for (int64_t c : A) {
      const double s = frameScores[p * K + c];
      auto it = open.find(c);
      if (it != open.end()) {
        it->second.end = t + F;
        it->second.scoreSum += s;
        it->second.frameCount += 1;
      } else {
        open[c] = {t, t + F, s, 1};
      }
    }
  }
  for (const auto& [c, acc] : open) appendSegment(c, acc, acc.end, centroids, output);
  return sanitize(mergeSegments(std::move(output), gap));
}

std::vector<ReconstructedSegment> OfflineReconstruction::mergeSegments(
    std::vector<ReconstructedSegment> segments, double gapThreshold) {
  if (segments.empty()) return {};
  sortByStart(segments);
  std::vector<ReconstructedSegment> result;
  ReconstructedSegment r = segments.front();
  for (size_t i = 1; i < segments.size(); ++i) {
    const auto& x = segments[i];
    const double gap = static_cast<double>(x.startTimeSeconds) - static_cast<double>(r.endTimeSeconds);
    if (x.speakerId == r.speakerId && gap <= gapThreshold) {
      const double d1 = static_cast<double>(r.endTimeSeconds - r.startTimeSeconds);
      const double d2 = static_cast<double>(x.endTimeSeconds - x.startTimeSeconds);
      const double D = d1 + d2;
      float quality;
      if (D > 0)
        quality = static_cast<float>(std::clamp((d1 * r.qualityScore + d2 * x.qualityScore) / D, 0.0, 1.0));
      else
        quality = std::clamp((r.qualityScore + x.qualityScore) * 0.5f, 0.0f, 1.0f);
      r.endTimeSeconds = std::max(r.endTimeSeconds, x.endTimeSeconds);
      r.qualityScore = quality;
    } else {
      result.push_back(std::move(r));
      r = x;
    }
  }
  result.push_back(std::move(r));
  return result;
}

std::vector<ReconstructedSegment> OfflineReconstruction::sanitize(
    std::vector<ReconstructedSegment> segments) const {
  sortByStart(segments);
  const float minimum = std::max(static_cast<float>(config.embedding.minSegmentDurationSeconds),
                                 static_cast<float>(config.segmentation.minDurationOn));
  std::vector<ReconstructedSegment> kept;
  for (auto& s : segments)
    if (s.endTimeSeconds - s.startTimeSeconds >= minimum) kept.push_back(std::move(s));
  return config.embedding.excludeOverlap ? excludeOverlaps(kept) : kept;
}

std::vector<ReconstructedSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<ReconstructedSegment>& sorted) const {
  const float minimum = static_cast<float>(config.embedding.minSegmentDurationSeconds);
  std::vector<ReconstructedSegment> result;
  for (const auto& s : sorted) {
    const float start = result.empty() ? s.startTimeSeconds
                                       : std::max(s.startTimeSeconds, result.back().endTimeSeconds);
    if (s.endTimeSeconds <= start || s.endTimeSeconds - start < minimum) continue;
    const float length = s.endTimeSeconds - s.startTimeSeconds;
    const float ratio = length > 0 ? (s.endTimeSeconds - start) / length : 1.0f;
    ReconstructedSegment trimmed = s;
    trimmed.startTimeSeconds = start;
    trimmed.qualityScore = std::max(0.0f, std::min(ratio * s.qualityScore, 1.0f));
    result.push_back(std::move(trimmed));
  }
  return result;
}

std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<ReconstructedSegment>& segments) {
  std::map<std::string, std::pair<std::vector<float>, int64_t>> sums;
  for (const auto& s : segments) {
    auto [it, inserted] = sums.try_emplace(s.speakerId, s.embedding, 0);
    if (!inserted)
      for (size_t i = 0; i < it->second.first.size() && i < s.embedding.size(); ++i)
        it->second.first[i] += s.embedding[i];
    ++it->second.second;
  }
  std::map<std::string, std::vector<float>> database;
  for (auto& [label, entry] : sums) {
    const float scale = 1.0f / static_cast<float>(entry.second);
    for (float& v : entry.first) v *= scale;
    database[label] = std::move(entry.first);
  }
  return database;
}

}  // namespace corvane
