#pragma once
// Stateless operations on speaker embeddings and records: the cosine distance every speaker
// comparison uses, quality checks, the assignment policy and its presets, speaker creation, and
// value forms of the record updates (they return new lists instead of changing a Speaker).
// Nothing throws: unusable input gives +infinity, false, a failure or none, mostly with a log
// line (logger category "SpeakerUtilities"). Safe to call from any thread.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "CorvaneAudio/Diarizer/Clustering/Speaker.hpp"

namespace corvane {

struct AssignmentConfig {
  float maxDistanceForAssignment;  // a segment may join a speaker below this distance
  float maxDistanceForUpdate;      // ...and also update it up to this one
  float minSpeakerDuration;        // seconds to create or update a speaker
  float minSegmentDuration;        // seconds to be assigned at all, unless the match is very close

  static const AssignmentConfig macOS;
  static const AssignmentConfig iOS;
  static const AssignmentConfig current;  // the preset in force (equals macOS)
  bool operator==(const AssignmentConfig&) const = default;
};

inline const AssignmentConfig AssignmentConfig::macOS{0.65f, 0.45f, 4.0f, 1.0f};
inline const AssignmentConfig AssignmentConfig::iOS{0.55f, 0.45f, 4.0f, 1.0f};
inline const AssignmentConfig AssignmentConfig::current = AssignmentConfig::macOS;

struct AssignmentDecision {
  bool shouldAssign = false;
  bool shouldUpdate = false;
  float confidence = 0;  // 1 - distance
  std::string reason;
};

struct SpeakerCreationParams {
  std::string id;
  std::string name;  // "Speaker <id>" when none was given
  float duration = 0;
  std::vector<float> embedding;
  SpeakerTime createdAt = 0;
  SpeakerTime updatedAt = 0;
  SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration, std::vector<float> embedding,
                        SpeakerTime createdAt, SpeakerTime updatedAt);
};

struct SpeakerCreationFailure {
  std::string reason;
};
using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

struct SpeakerUpdateResult {
  std::optional<std::vector<float>> updatedMainEmbedding;  // none when no blend was possible
  std::vector<RawEmbedding> updatedRawEmbeddings;
  float updatedDuration = 0;
  bool shouldRecalculate = false;
};

namespace SpeakerUtilities {

// 1 - cosine similarity, in 0...2 for finite input; +infinity (logged) for different lengths,
// an empty vector or a zero magnitude. Unit-length vectors (within 0.001 in their sum of
// squares) take the dot product as the similarity.
float cosineDistance(const std::vector<float>& a, const std::vector<float>& b);
// Not empty, magnitude above `minMagnitude`, every element finite.
bool validateEmbedding(const std::vector<float>& embedding, float minMagnitude = 0.1f);
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);

struct ClosestSpeaker {
  std::shared_ptr<Speaker> speaker;  // null when none is usable
  float distance;
};
// The first candidate at the smallest distance; +infinity and none for an empty list.
ClosestSpeaker findClosestSpeaker(const std::vector<float>& embedding,
                                  const std::vector<std::shared_ptr<Speaker>>& candidates);

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, const std::vector<float>& embedding,
                                              const AssignmentConfig& config);
std::shared_ptr<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                       const std::vector<float>& embedding, const AssignmentConfig& config);

// alpha * current + (1 - alpha) * new, of the normalised vectors, normalised.
std::optional<std::vector<float>> updateEmbedding(const std::vector<float>& current, const std::vector<float>& newEmbedding,
                                                  float alpha);

struct RawEmbeddingAddition {
  std::vector<RawEmbedding> updated;
  bool shouldRecalculate;
};
// `maxCapacity` must be at least 1.
std::optional<RawEmbeddingAddition> addRawEmbedding(std::vector<RawEmbedding> list, const std::string& segmentId,
                                                    const std::vector<float>& embedding, SpeakerTime timestamp,
                                                    std::size_t maxCapacity);

struct RawEmbeddingRemoval {
  std::vector<RawEmbedding> updated;
  std::optional<RawEmbedding> removed;
  bool shouldRecalculate;
};
RawEmbeddingRemoval removeRawEmbedding(std::vector<RawEmbedding> list, const std::string& segmentId);

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(const std::vector<float>& currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            const std::vector<float>& segmentEmbedding,
                                                            const std::string& segmentId, float alpha,
                                                            float minSegmentDuration);

struct MergedSpeakers {
  std::vector<RawEmbedding> mergedRaw;
  float mergedDuration;
  std::optional<std::vector<float>> newMainEmbedding;
};
MergedSpeakers mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                             const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                             std::size_t maxCapacity);

// The normalised mean of the vectors as long as the first; none for an empty list or first vector.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

}  // namespace SpeakerUtilities
}  // namespace corvane
