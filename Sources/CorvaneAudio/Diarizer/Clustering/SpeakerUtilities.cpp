#include "CorvaneAudio/Diarizer/Clustering/SpeakerUtilities.hpp"

#include <cmath>
#include <limits>

#include "CorvaneAudio/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/Shared/DecimalText.hpp"

namespace corvane {

SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, SpeakerTime createdAt,
                                             SpeakerTime updatedAt)
    : id(std::move(id)),
      name(name ? std::move(*name) : "Speaker " + this->id),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

namespace SpeakerUtilities {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();

const AppLogger& logger() {
  static const AppLogger log("SpeakerUtilities");  // made once, safely, on first use
  return log;
}

}  // namespace

float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) {
    logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) + ", b.count=" + std::to_string(b.size()));
    return kInfinity;
  }
  float dot = 0, sa = 0, sb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    sa += a[i] * a[i];
    sb += b[i] * b[i];
  }
  if (!(sa > 0) || !(sb > 0)) {
    logger().warning("Zero magnitude embedding detected");
    return kInfinity;
  }
  const bool unitLength = std::fabs(sa - 1) <= 0.001f && std::fabs(sb - 1) <= 0.001f;
  const float similarity = unitLength ? dot : dot / (std::sqrt(sa) * std::sqrt(sb));
  if (similarity <= -1) return 2;
  return 1 - std::min(similarity, 1.0f);
}

bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude) {
  if (embedding.empty()) {
    logger().error("Empty embedding");
    return false;
  }
  float sum = 0;
  for (float x : embedding) sum += x * x;
  const float magnitude = std::sqrt(sum);
  if (!(magnitude > minMagnitude)) {
    logger().warning("Low magnitude embedding: " + decimalText(magnitude));
    return false;
  }
  for (float x : embedding) {
    if (!std::isfinite(x)) {
      logger().error("Embedding contains NaN or Inf");
      return false;
    }
  }
  return true;
}

AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config) {
  AssignmentDecision d;
  d.confidence = 1 - distance;
  if (distance < 0.2f) {  // so close that even a short segment is assigned
    d.shouldAssign = true;
    d.shouldUpdate = duration >= config.minSpeakerDuration;
    d.reason = "Very high confidence match";
  } else if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration) {
    d.shouldAssign = true;
    d.shouldUpdate = duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate;
    d.reason = "Sufficient confidence and duration";
  } else {
    d.reason = distance < config.maxDistanceForAssignment ? "Duration too short" : "Distance too far";
  }
  return d;
}

ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding,
                                  const std::vector<std::shared_ptr<Speaker>>& candidates) {
  ClosestSpeaker best{nullptr, kInfinity};
  for (const auto& candidate : candidates) {
    const float d = cosineDistance(embedding, candidate->currentEmbedding);
    if (d < best.distance) best = {candidate, d};
  }
  return best;
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config) {
  if (!(duration >= config.minSpeakerDuration)) {
    return SpeakerCreationFailure{"Duration " + decimalText(duration) + " < minimum " +
                                  decimalText(config.minSpeakerDuration)};
  }
  if (!validateEmbedding(embedding, 0.1f)) return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
  const SpeakerTime createdAt = speakerTimeNow();
  const SpeakerTime updatedAt = speakerTimeNow();
  return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), createdAt, updatedAt);
}

std::shared_ptr<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                       const std::vector<float>& embedding, const AssignmentConfig& config) {
  auto result = validateSpeakerCreation(id, name, duration, embedding, config);
  if (auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
    logger().error("Failed to create speaker: " + failure->reason);
    return nullptr;
  }
  const auto& p = std::get<SpeakerCreationParams>(result);
  return std::make_shared<Speaker>(p.id, p.name, p.embedding, p.duration, p.createdAt, p.updatedAt, false);
}

std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current, const std::vector<float>& newEmbedding,
                                                  float alpha) {
  if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, 0.1f)) {
    logger().error("Invalid embeddings for update");
    return std::nullopt;
  }
  const auto c = VDSPOperations::l2Normalize(current);
  const auto n = VDSPOperations::l2Normalize(newEmbedding);
  std::vector<float> r(c.size());
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = alpha * c[i] + (1 - alpha) * n[i];
  return VDSPOperations::l2Normalize(r);
}

std::optional<RawEmbeddingAddition> addRawEmbedding(std::vector<RawEmbedding> list, const std::string& segmentId,
                                                    const std::vector<float>& embedding, SpeakerTime timestamp,
                                                    std::size_t maxCapacity) {
  if (!validateEmbedding(embedding, 0.1f)) {
    logger().warning("Invalid embedding for segment " + canonicalUuidText(segmentId));
    return std::nullopt;
  }
  RawEmbedding entry(segmentId, embedding, timestamp);
  if (!list.empty() && list.size() >= maxCapacity) list.erase(list.begin());
  const bool shouldRecalculate = list.size() > 1;
  list.push_back(std::move(entry));
  return RawEmbeddingAddition{std::move(list), shouldRecalculate};
}

RawEmbeddingRemoval removeRawEmbedding(std::vector<RawEmbedding> list, const std::string& segmentId) {
  const std::string wanted = canonicalUuidText(segmentId);
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->segmentId != wanted) continue;
    RawEmbedding removed = std::move(*it);
    list.erase(it);
    const bool shouldRecalculate = !list.empty();
    return {std::move(list), std::move(removed), shouldRecalculate};
  }
  return {std::move(list), std::nullopt, false};
}

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            const std::vector<float>& segmentEmbedding,
                                                            const std::string& segmentId, float alpha,
                                                            float minSegmentDuration) {
  if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
  if (!validateEmbedding(segmentEmbedding, 0.1f)) return std::nullopt;
  const auto n = VDSPOperations::l2Normalize(segmentEmbedding);
  auto added = addRawEmbedding(currentRawEmbeddings, segmentId, n, speakerTimeNow(), kSpeakerHistoryCapacity);
  if (!added) return std::nullopt;
  SpeakerUpdateResult result;
  result.updatedMainEmbedding = updateEmbedding(currentMainEmbedding, n, alpha);
  result.updatedRawEmbeddings = std::move(added->updated);
  result.updatedDuration = currentDuration + segmentDuration;
  result.shouldRecalculate = added->shouldRecalculate;
  return result;
}

MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             std::size_t maxCapacity) {
  MergedSpeakers out;
  out.mergedRaw = mergeHistories(speaker1Raw, speaker2Raw, maxCapacity);
  std::vector<std::vector<float>> embeddings;
  embeddings.reserve(out.mergedRaw.size());
  for (const auto& entry : out.mergedRaw) embeddings.push_back(entry.embedding);
  out.newMainEmbedding = averageEmbeddings(embeddings);
  out.mergedDuration = speaker1Duration + speaker2Duration;
  return out;
}

std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
  return meanOfEmbeddings(embeddings);
}

}  // namespace SpeakerUtilities
}  // namespace corvane
