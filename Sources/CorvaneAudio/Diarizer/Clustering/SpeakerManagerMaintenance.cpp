// The speaker database's maintenance: known speakers, permanence, merging, removal, upsert, reset,
// segment reassignment and statistics.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>

#include "CorvaneAudio/Diarizer/Clustering/SpeakerManager.hpp"

namespace corvane {
namespace {

constexpr std::int64_t kLargestId = std::numeric_limits<std::int64_t>::max();

std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

void SpeakerManager::raiseCountersLocked(std::int64_t numericId) {
  highestSpeakerId_ = std::max(highestSpeakerId_, numericId);
  nextSpeakerId_ = std::max(nextSpeakerId_, numericId == kLargestId ? kLargestId : numericId + 1);
}

void SpeakerManager::initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers,
                                             SpeakerInitializationMode mode, bool preserveIfPermanent) {
  if (mode == SpeakerInitializationMode::reset) reset(preserveIfPermanent);  // its own write

  std::unique_lock lock(queue_);
  std::int64_t highestLoaded = 0;
  for (const auto& s : speakers) {
    if (!s) continue;
    const std::string& id = s->id();
    if (s->currentEmbedding.size() != embeddingSize) {
      logger_.warning("Skipping speaker " + id + " - invalid embedding size: " +
                      std::to_string(s->currentEmbedding.size()));
      continue;
    }
    if (auto existing = records_.find(id)) {
      switch (mode) {
        case SpeakerInitializationMode::skip:
          logger_.warning("Speaker " + id + " is already initialized. Skipping new speaker.");
          continue;
        case SpeakerInitializationMode::merge:
          if (existing->isPermanent && preserveIfPermanent) {
            logger_.warning("Failed to merge Speaker " + id + " into Speaker " + existing->id() +
                            " because the existing speaker is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + id + " is already initialized. Merging with old speaker.");
          if (existing != s) existing->mergeWith(*s, s->name);
          break;
        case SpeakerInitializationMode::overwrite:
        case SpeakerInitializationMode::reset:
          if (existing->isPermanent && preserveIfPermanent) {
            logger_.warning("Failed to overwrite Speaker " + id + " because it is permanent. Skipping");
            continue;
          }
          logger_.warning("Speaker " + id + " is already initialized. Overwriting old speaker.");
          records_.put(s);
          break;
      }
    } else {
      records_.put(s);
    }
    if (auto numeric = numericSpeakerId(id)) highestLoaded = std::max(highestLoaded, *numeric);
    logger_.info("Initialized known speaker: " + id + " with " + std::to_string(s->rawEmbeddings.size()) +
                 " raw embeddings");
  }
  // Raised, never lowered: a created speaker must not take the number of one already stored.
  raiseCountersLocked(highestLoaded);
  logger_.info("Initialized with " + std::to_string(records_.order.size()) +
               " known speakers, next ID will be: " + std::to_string(nextSpeakerId_));
}

void SpeakerManager::makeSpeakerPermanent(const std::string& id) {
  std::unique_lock lock(queue_);
  if (auto speaker = records_.find(id)) {
    logger_.info("Marking speaker " + id + " as permanent.");
    speaker->isPermanent = true;
  } else {
    logger_.warning("Failed to mark speaker " + id + " as permanent (speaker not found).");
  }
}

void SpeakerManager::revokePermanence(const std::string& id) {
  std::unique_lock lock(queue_);
  if (auto speaker = records_.find(id)) {
    logger_.info("Revoking permanence from speaker " + id + ".");
    speaker->isPermanent = false;
  } else {
    logger_.warning("Failed to revoke permanence from speaker " + id + " (speaker not found).");
  }
}

void SpeakerManager::resetPermanentFlags() {
  std::unique_lock lock(queue_);
  for (const auto& speaker : records_.order) speaker->isPermanent = false;
}

void SpeakerManager::mergeSpeaker(const std::string& source, const std::string& destination,
                                  const std::optional<std::string>& mergedName, bool stopIfPermanent) {
  if (source == destination) return;
  std::unique_lock lock(queue_);
  auto from = records_.find(source);
  auto into = records_.find(destination);
  if (!from || !into) return;
  if (stopIfPermanent && from->isPermanent) return;
  into->mergeWith(*from, mergedName);
  records_.erase(source);
}

std::vector<SpeakerManager::MergeablePair> SpeakerManager::findMergeablePairs(std::optional<float> speakerThreshold,
                                                                              bool excludeIfBothPermanent) const {
  const float threshold = speakerThreshold.value_or(speakerThreshold_.load());
  std::shared_lock lock(queue_);
  const auto& list = records_.order;
  std::vector<MergeablePair> pairs;
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    for (std::size_t j = i + 1; j < list.size(); ++j) {
      const Speaker& p = *list[i];
      const Speaker& q = *list[j];
      if (excludeIfBothPermanent && p.isPermanent && q.isPermanent) {
        logger_.info("findMergeablePairs: Skipping " + p.id() + " and " + q.id() + " as both are permanent");
        continue;
      }
      if (cosineDistance(p.currentEmbedding, q.currentEmbedding) < threshold) {
        if (q.isPermanent) {
          pairs.push_back({p.id(), q.id()});
        } else {
          pairs.push_back({q.id(), p.id()});
        }
      }
    }
  }
  return pairs;
}

void SpeakerManager::removeSpeaker(const std::string& id, bool keepIfPermanent) {
  std::unique_lock lock(queue_);
  auto speaker = records_.find(id);
  if (keepIfPermanent && speaker && speaker->isPermanent) {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker is permanent)");
    return;
  }
  if (records_.erase(id)) {
    logger_.info("Removing speaker: " + id);
  } else {
    logger_.warning("Failed to remove speaker: " + id + " (Speaker not found)");
  }
}

void SpeakerManager::removeSpeakers(const Predicate& predicate, bool keepIfPermanent) {
  std::unique_lock lock(queue_);
  const auto present = records_.order;
  for (const auto& speaker : present) {
    if (!predicate(*speaker) || (keepIfPermanent && speaker->isPermanent)) continue;
    records_.erase(speaker->id());
    logger_.info("Removing speaker " + speaker->id() + " based on predicate");
  }
}

void SpeakerManager::removeSpeakersInactiveSince(SpeakerTime cutoff, bool keepIfPermanent) {
  std::unique_lock lock(queue_);
  const auto present = records_.order;
  for (const auto& speaker : present) {
    if (!(speaker->updatedAt < cutoff) || (keepIfPermanent && speaker->isPermanent)) continue;
    records_.erase(speaker->id());
    logger_.info("Removing speaker " + speaker->id() + " due to inactivity");
  }
}

void SpeakerManager::removeSpeakersInactiveFor(double seconds, bool keepIfPermanent) {
  removeSpeakersInactiveSince(speakerTimeNow() - seconds, keepIfPermanent);
}

void SpeakerManager::upsertSpeaker(const Speaker& speaker) {
  upsertSpeaker(speaker.id(), speaker.currentEmbedding, speaker.duration, speaker.rawEmbeddings, speaker.updateCount,
                speaker.createdAt, speaker.updatedAt, speaker.isPermanent);
}

void SpeakerManager::upsertSpeaker(const std::string& id, const std::vector<float>& currentEmbedding, float duration,
                                   const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                                   std::optional<SpeakerTime> createdAt, std::optional<SpeakerTime> updatedAt,
                                   bool isPermanent) {
  std::unique_lock lock(queue_);
  const SpeakerTime now = speakerTimeNow();
  if (auto r = records_.find(id)) {
    r->currentEmbedding = currentEmbedding;  // as given, not normalised
    r->duration = duration;
    r->rawEmbeddings = rawEmbeddings;
    r->updateCount = updateCount;
    r->updatedAt = updatedAt.value_or(now);
    if (isPermanent) r->isPermanent = true;
    logger_.info("Updated existing speaker: " + id);
    return;
  }
  auto speaker = std::make_shared<Speaker>(id, id, currentEmbedding, duration, createdAt.value_or(now),
                                           updatedAt.value_or(now), isPermanent);
  speaker->rawEmbeddings = rawEmbeddings;
  speaker->updateCount = updateCount;
  records_.put(speaker);
  if (auto numeric = numericSpeakerId(id)) raiseCountersLocked(*numeric);
  logger_.info("Inserted new speaker: " + id);
}

void SpeakerManager::resetLocked(bool keepIfPermanent) {
  if (keepIfPermanent) {
    const auto present = records_.order;
    records_.clear();
    std::int64_t highestKept = 0;
    for (const auto& speaker : present) {
      if (!speaker->isPermanent) continue;
      records_.put(speaker);
      if (auto numeric = numericSpeakerId(speaker->id())) highestKept = std::max(highestKept, *numeric);
    }
    highestSpeakerId_ = highestKept;
    nextSpeakerId_ = highestKept == kLargestId ? kLargestId : highestKept + 1;
  } else {
    records_.clear();
    nextSpeakerId_ = 1;
    highestSpeakerId_ = 0;
  }
  logger_.info("Speaker database reset");
}

void SpeakerManager::reset(bool keepIfPermanent) {
  std::unique_lock lock(queue_);
  resetLocked(keepIfPermanent);
}

bool SpeakerManager::reassignSegment(const std::string& segmentId, const std::string& from, const std::string& to) {
  std::unique_lock lock(queue_);
  auto source = records_.find(from);
  auto target = records_.find(to);
  if (!source || !target) {
    logger_.warning("One or both speakers not found: from=" + from + ", to=" + to);
    return false;
  }
  const std::string wanted = canonicalUuidText(segmentId);
  auto& history = source->rawEmbeddings;
  auto it = std::find_if(history.begin(), history.end(), [&](const RawEmbedding& e) { return e.segmentId == wanted; });
  if (it == history.end()) {
    logger_.warning("Segment " + wanted + " not found in speaker " + from);
    return false;
  }
  RawEmbedding entry = std::move(*it);
  history.erase(it);
  target->rawEmbeddings.push_back(std::move(entry));
  logger_.info("✅ Reassigned segment " + wanted + " from " + from + " to " + to);
  return true;
}

std::vector<std::string> SpeakerManager::getCurrentSpeakerNames() const {
  std::shared_lock lock(queue_);
  return sortedIdsLocked(false);
}

SpeakerManager::GlobalStats SpeakerManager::getGlobalSpeakerStats() const {
  std::shared_lock lock(queue_);
  GlobalStats stats;
  if (records_.order.empty()) return stats;
  std::int64_t updates = 0;
  for (const auto& speaker : records_.order) {
    stats.totalDuration += speaker->duration;
    // Saturates instead of overflowing: the figure is only a rough confidence.
    if (__builtin_add_overflow(updates, speaker->updateCount, &updates))
      updates = speaker->updateCount > 0 ? std::numeric_limits<std::int64_t>::max()
                                         : std::numeric_limits<std::int64_t>::min();
    if (!speaker->rawEmbeddings.empty()) ++stats.speakersWithHistory;
  }
  stats.totalSpeakers = static_cast<std::int64_t>(records_.order.size());
  const float raw = static_cast<float>(updates) / static_cast<float>(stats.totalSpeakers) / 10.0f;
  logger_.info("Global stats - Speakers: " + std::to_string(stats.totalSpeakers) +
               ", Duration: " + formatted("%.1f", stats.totalDuration) + "s, Avg confidence: " +
               formatted("%.2f", raw) + ", With history: " + std::to_string(stats.speakersWithHistory));
  stats.averageConfidence = std::min(raw, 1.0f);
  return stats;
}

}  // namespace corvane
