#pragma once
// Turns per-window speaker weights and their global clusters into one cleaned list of timed speaker
// turns ("S1", "S2", ...) and a mean embedding per speaker.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "CorvaneAudio/Diarizer/Offline/Utils/DiarizerLog.hpp"

namespace corvane {

// One speaker turn as reconstruction builds it; the manager gives each its own fresh id.
struct ReconstructedSegment {
  std::string speakerId;
  std::vector<float> embedding;
  float startTimeSeconds = 0;
  float endTimeSeconds = 0;
  float qualityScore = 0;
  bool operator==(const ReconstructedSegment&) const = default;
};

struct OfflineReconstruction {
  OfflineDiarizerConfig config;
  DiarizerLog logger{"OfflineReconstruction"};

  // hardClusters[w][s]: cluster of local speaker s in window w (negative: none). Sorted by start.
  std::vector<ReconstructedSegment> buildSegments(
      const SegmentationOutput& segmentation, const std::vector<std::vector<int64_t>>& hardClusters,
      const std::vector<std::vector<double>>& centroids) const;

  static std::map<std::string, std::vector<float>> buildSpeakerDatabase(
      const std::vector<ReconstructedSegment>& segments);

  // Steps of buildSegments, exposed for tests.
  static std::vector<ReconstructedSegment> mergeSegments(std::vector<ReconstructedSegment> segments,
                                                         double gapThreshold);
  std::vector<ReconstructedSegment> sanitize(std::vector<ReconstructedSegment> segments) const;
  std::vector<ReconstructedSegment> excludeOverlaps(const std::vector<ReconstructedSegment>& sorted) const;
};

}  // namespace corvane
