#include "CorvaneAudio/Diarizer/Clustering/SpeakerManager.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "CorvaneAudio/Diarizer/Clustering/SpeakerUtilities.hpp"
#include "CorvaneAudio/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "CorvaneAudio/Shared/DecimalText.hpp"
#include "CorvaneAudio/Shared/RandomUUID.hpp"

namespace corvane {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kRefineAlpha = 0.9f;  // weight of the speaker's own mean against a new segment

float sumOfSquares(const std::vector<float>& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  return sum;
}

}  // namespace

// Records

std::shared_ptr<Speaker> SpeakerManager::Records::find(const std::string& id) const {
  auto it = byId.find(id);
  return it == byId.end() ? nullptr : it->second;
}

void SpeakerManager::Records::put(const std::shared_ptr<Speaker>& speaker) {
  auto [it, inserted] = byId.try_emplace(speaker->id(), speaker);
  if (inserted) {
    order.push_back(speaker);
    return;
  }
  std::replace(order.begin(), order.end(), it->second, speaker);
  it->second = speaker;
}

bool SpeakerManager::Records::erase(const std::string& id) {
  auto it = byId.find(id);
  if (it == byId.end()) return false;
  order.erase(std::find(order.begin(), order.end(), it->second));
  byId.erase(it);
  return true;
}

void SpeakerManager::Records::clear() {
  order.clear();
  byId.clear();
}

// Construction and assignment

SpeakerManager::SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                               float minEmbeddingUpdateDuration)
    : logger_("SpeakerManager"),
      speakerThreshold_(speakerThreshold),
      embeddingThreshold_(embeddingThreshold),
      minSpeechDuration_(minSpeechDuration),
      minEmbeddingUpdateDuration_(minEmbeddingUpdateDuration) {}

std::shared_ptr<Speaker> SpeakerManager::assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                       float /*confidence*/, std::optional<float> speakerThreshold,
                                                       const std::optional<std::string>& /*newName*/) {
  if (embedding.size() != embeddingSize) {
    logger_.error("Invalid embedding size: " + std::to_string(embedding.size()));
    return nullptr;
  }
  const std::vector<float> e = VDSPOperations::l2Normalize(embedding);
  const float threshold = speakerThreshold.value_or(speakerThreshold_.load());

  std::unique_lock lock(queue_);
  const Closest closest = findClosestLocked(e);
  if (closest.speaker && closest.distance < threshold) {
    updateExistingSpeakerLocked(*closest.speaker, e, speechDuration, closest.distance);
    return closest.speaker;
  }
  if (speechDuration >= minSpeechDuration_.load()) return createNewSpeakerLocked(e, speechDuration, closest.distance);
  logger_.debug("Audio segment too short (" + decimalText(speechDuration) + "s) to create new speaker");
  return nullptr;
}

SpeakerManager::Closest SpeakerManager::findClosestLocked(const std::vector<float>& embedding) const {
  Closest best{nullptr, kInfinity};
  for (const auto& speaker : records_.order) {
    const float d = cosineDistance(embedding, speaker->currentEmbedding);
    if (d < best.distance) best = {speaker, d};
  }
  return best;
}

void SpeakerManager::updateExistingSpeakerLocked(Speaker& speaker, const std::vector<float>& embedding,
                                                 float duration, float distance) {
  if (distance < embeddingThreshold_.load()) {
    // A close match refines the speaker; a low-norm embedding changes nothing at all.
    if (sumOfSquares(embedding) > 0.01f)
      speaker.updateMainEmbedding(duration, embedding, makeRandomUUIDString(), kRefineAlpha);
    return;
  }
  speaker.duration += duration;
  speaker.updatedAt = speakerTimeNow();
}

std::shared_ptr<Speaker> SpeakerManager::createNewSpeakerLocked(const std::vector<float>& embedding, float duration,
                                                                float distanceToClosest) {
  // Loaded or upserted records may already hold the next number: skip every number in use.
  while (records_.find(std::to_string(nextSpeakerId_))) {
    if (nextSpeakerId_ == std::numeric_limits<std::int64_t>::max()) {
      logger_.error("No speaker number left; not creating a new speaker");
      return nullptr;
    }
    ++nextSpeakerId_;
  }
  const std::int64_t number = nextSpeakerId_;
  if (nextSpeakerId_ < std::numeric_limits<std::int64_t>::max()) ++nextSpeakerId_;
  highestSpeakerId_ = std::max(highestSpeakerId_, number);

  const std::string id = std::to_string(number);
  const std::vector<float> e = VDSPOperations::l2Normalize(embedding);
  auto speaker = std::make_shared<Speaker>(id, "Speaker " + id, e, duration);
  speaker->addRawEmbedding(RawEmbedding(makeRandomUUIDString(), e, speakerTimeNow()));
  records_.put(speaker);
  logger_.info("Created new speaker " + id + " (distance to closest: " + decimalText(distanceToClosest) + ")");
  return speaker;
}

// Queries

float SpeakerManager::cosineDistance(const std::vector<float>& a, const std::vector<float>& b) const {
  return SpeakerUtilities::cosineDistance(a, b);
}

SpeakerManager::SpeakerMatch SpeakerManager::findSpeaker(const std::vector<float>& embedding,
                                                         std::optional<float> speakerThreshold) const {
  const float threshold = speakerThreshold.value_or(speakerThreshold_.load());
  std::shared_lock lock(queue_);
  const Closest closest = findClosestLocked(embedding);
  if (closest.speaker && closest.distance <= threshold) return {closest.speaker->id(), closest.distance};
  return {std::nullopt, kInfinity};
}

std::vector<std::pair<std::string, float>> SpeakerManager::findMatchingSpeakers(
    const std::vector<float>& embedding, std::optional<float> speakerThreshold) const {
  const float threshold = speakerThreshold.value_or(speakerThreshold_.load());
  std::vector<std::pair<std::string, float>> matches;
  {
    std::shared_lock lock(queue_);
    for (const auto& speaker : records_.order) {
      const float d = cosineDistance(embedding, speaker->currentEmbedding);
      if (d <= threshold) matches.emplace_back(speaker->id(), d);
    }
  }
  std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return matches;
}

std::vector<std::string> SpeakerManager::findSpeakers(const Predicate& predicate) const {
  std::shared_lock lock(queue_);
  std::vector<std::string> ids;
  for (const auto& speaker : records_.order)
    if (predicate(*speaker)) ids.push_back(speaker->id());
  return ids;
}

bool SpeakerManager::hasSpeaker(const std::string& id) const {
  std::shared_lock lock(queue_);
  return records_.find(id) != nullptr;
}

std::size_t SpeakerManager::speakerCount() const {
  std::shared_lock lock(queue_);
  return records_.order.size();
}

std::vector<std::string> SpeakerManager::sortedIdsLocked(bool permanentOnly) const {
  std::vector<std::string> ids;
  for (const auto& speaker : records_.order)
    if (!permanentOnly || speaker->isPermanent) ids.push_back(speaker->id());
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> SpeakerManager::speakerIds() const {
  std::shared_lock lock(queue_);
  return sortedIdsLocked(false);
}

std::vector<std::string> SpeakerManager::permanentSpeakerIds() const {
  std::shared_lock lock(queue_);
  return sortedIdsLocked(true);
}

std::map<std::string, std::shared_ptr<Speaker>> SpeakerManager::speakerDatabase() const {
  return SpeakerManager::getAllSpeakers();
}

void SpeakerManager::setSpeakerDatabase(const std::map<std::string, std::shared_ptr<Speaker>>& database) {
  std::unique_lock lock(queue_);
  records_.clear();
  for (const auto& [key, speaker] : database) {
    if (!speaker) continue;
    // Lookups go by the record's id, so that is where it must be stored.
    if (key != speaker->id()) logger_.warning("Speaker database key " + key + " holds speaker " + speaker->id());
    records_.put(speaker);
  }
}

std::map<std::string, std::shared_ptr<Speaker>> SpeakerManager::getAllSpeakers() const {
  std::shared_lock lock(queue_);
  return {records_.byId.begin(), records_.byId.end()};
}

std::vector<std::shared_ptr<Speaker>> SpeakerManager::getSpeakerList() const {
  std::shared_lock lock(queue_);
  return records_.order;
}

std::shared_ptr<Speaker> SpeakerManager::getSpeaker(const std::string& id) const {
  std::shared_lock lock(queue_);
  return records_.find(id);
}

}  // namespace corvane
