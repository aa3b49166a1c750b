#pragma once
// The online diarizer's speaker database: one Speaker per id, matched by cosine distance.
//
// Every operation may be called from any thread. Reads share a reader-writer lock, writes hold it
// alone; an assignment finds the closest speaker and updates or creates it inside one write, so no
// other writer gets in between. Predicates and merges run inside the lock and must not call the
// database. The thresholds are atomics read without the lock.
//
// Records returned (assignSpeaker, getSpeaker, getSpeakerList, getAllSpeakers) are the stored
// objects, which the database keeps changing under its lock; take toSendable() copies to read them
// while it may be in use. A record's id never changes and is always safe to read.
//
// Created speakers are numbered "1", "2", ... from `nextSpeakerId`. A created speaker never
// replaces a stored one: numbers already in use are skipped, and loading known speakers only ever
// raises the counters. When no number is left (the counter has reached the largest 64-bit value)
// no further speaker is created. Map order, where results depend on it, is insertion order.
//
// Log lines go to the logger category "SpeakerManager".

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CorvaneAudio/Diarizer/Clustering/Speaker.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"

namespace corvane {

class SpeakerManager {
 public:
  static constexpr std::size_t embeddingSize = 256;

  struct SpeakerMatch {
    std::optional<std::string> id;
    float distance;
  };
  struct MergeablePair {
    std::string speakerToMerge;
    std::string destination;
    bool operator==(const MergeablePair&) const = default;
  };
  struct GlobalStats {
    std::int64_t totalSpeakers = 0;
    float totalDuration = 0;      // seconds
    float averageConfidence = 0;  // at most 1
    std::int64_t speakersWithHistory = 0;
    bool operator==(const GlobalStats&) const = default;
  };
  using Predicate = std::function<bool(const Speaker&)>;

  // speakerThreshold: a segment matches a speaker below this distance; embeddingThreshold: a
  // match below this one also refines the speaker's embedding; minSpeechDuration: the shortest
  // segment (seconds) that creates a speaker; minEmbeddingUpdateDuration is only stored.
  SpeakerManager(float speakerThreshold, float embeddingThreshold, float minSpeechDuration,
                 float minEmbeddingUpdateDuration);
  virtual ~SpeakerManager() = default;
  SpeakerManager(const SpeakerManager&) = delete;
  SpeakerManager& operator=(const SpeakerManager&) = delete;

  // The whole database, id to stored record (the objects themselves). Writing replaces every
  // record: each given record is stored under its own id (a null one is skipped), in the map's
  // order. The counters stay: created speakers skip numbers in use.
  virtual std::map<std::string, std::shared_ptr<Speaker>> speakerDatabase() const;
  virtual void setSpeakerDatabase(const std::map<std::string, std::shared_ptr<Speaker>>& database);

  float speakerThreshold() const { return speakerThreshold_; }
  void setSpeakerThreshold(float value) { speakerThreshold_ = value; }
  float embeddingThreshold() const { return embeddingThreshold_; }
  void setEmbeddingThreshold(float value) { embeddingThreshold_ = value; }
  float minSpeechDuration() const { return minSpeechDuration_; }
  void setMinSpeechDuration(float value) { minSpeechDuration_ = value; }
  float minEmbeddingUpdateDuration() const { return minEmbeddingUpdateDuration_; }
  void setMinEmbeddingUpdateDuration(float value) { minEmbeddingUpdateDuration_ = value; }

  // Assignment. The embedding must have 256 values (else none, logged); it is normalised. A match
  // strictly below the threshold (the given one, for this call only, or the stored one) takes the
  // segment; otherwise a segment of at least minSpeechDuration creates a speaker named
  // "Speaker <id>". `confidence` and `newName` are accepted and not used.
  virtual std::shared_ptr<Speaker> assignSpeaker(const std::vector<float>& embedding, float speechDuration,
                                                 float confidence = 1.0f,
                                                 std::optional<float> speakerThreshold = std::nullopt,
                                                 const std::optional<std::string>& newName = std::nullopt);

  // Queries; the embedding is used as passed (not normalised, not checked). A distance equal to
  // the threshold matches here.
  virtual SpeakerMatch findSpeaker(const std::vector<float>& embedding,
                                   std::optional<float> speakerThreshold = std::nullopt) const;
  // Nearest first; equal distances keep map order.
  virtual std::vector<std::pair<std::string, float>> findMatchingSpeakers(
      const std::vector<float>& embedding, std::optional<float> speakerThreshold = std::nullopt) const;
  virtual std::vector<std::string> findSpeakers(const Predicate& predicate) const;
  virtual bool hasSpeaker(const std::string& id) const;
  virtual std::size_t speakerCount() const;
  // Sorted as text ("10" before "2").
  virtual std::vector<std::string> speakerIds() const;
  virtual std::vector<std::string> permanentSpeakerIds() const;
  virtual std::map<std::string, std::shared_ptr<Speaker>> getAllSpeakers() const;
  virtual std::vector<std::shared_ptr<Speaker>> getSpeakerList() const;  // map order
  virtual std::shared_ptr<Speaker> getSpeaker(const std::string& id) const;
  virtual float cosineDistance(const std::vector<float>& a, const std::vector<float>& b) const;

  // Maintenance.
  // Stores records whose id is new (the objects themselves, unchanged); `mode` decides for ids
  // already present, and permanent ones are spared when `preserveIfPermanent` is set. Records
  // without 256 embedding values are skipped. The counters rise to cover the numeric ids loaded.
  virtual void initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers,
                                       SpeakerInitializationMode mode = SpeakerInitializationMode::skip,
                                       bool preserveIfPermanent = true);
  virtual void makeSpeakerPermanent(const std::string& id);
  virtual void revokePermanence(const std::string& id);
  virtual void resetPermanentFlags();
  // Folds `source` into `destination` (which keeps its id, creation time and permanence) and
  // removes it. Silently nothing for equal or missing ids, or a permanent source when asked.
  virtual void mergeSpeaker(const std::string& source, const std::string& destination,
                            const std::optional<std::string>& mergedName = std::nullopt, bool stopIfPermanent = true);
  // Pairs of speakers strictly closer than the threshold; the later of a pair is merged into the
  // earlier unless the later is permanent. Merges nothing itself.
  virtual std::vector<MergeablePair> findMergeablePairs(std::optional<float> speakerThreshold = std::nullopt,
                                                        bool excludeIfBothPermanent = true) const;
  virtual void removeSpeaker(const std::string& id, bool keepIfPermanent = true);
  virtual void removeSpeakersInactiveSince(SpeakerTime cutoff, bool keepIfPermanent = true);
  // Cutoff: now minus `seconds`, read before the lock is taken.
  virtual void removeSpeakersInactiveFor(double seconds, bool keepIfPermanent = true);
  virtual void removeSpeakers(const Predicate& predicate, bool keepIfPermanent = true);
  // Existing id: the values replace the record's (embedding unchanged, name and creation time
  // kept, permanence only ever set). New id: a record named by its id.
  virtual void upsertSpeaker(const Speaker& speaker);
  virtual void upsertSpeaker(const std::string& id, const std::vector<float>& currentEmbedding, float duration,
                             const std::vector<RawEmbedding>& rawEmbeddings, std::int64_t updateCount,
                             std::optional<SpeakerTime> createdAt, std::optional<SpeakerTime> updatedAt,
                             bool isPermanent);
  virtual void reset(bool keepIfPermanent = false);

  // Moves one history entry to the end of another speaker's history; nothing is recomputed.
  bool reassignSegment(const std::string& segmentId, const std::string& from, const std::string& to);
  // All ids, sorted as text.
  std::vector<std::string> getCurrentSpeakerNames() const;
  GlobalStats getGlobalSpeakerStats() const;

 private:
  // Insertion-ordered records by id; only touched under queue_.
  struct Records {
    std::vector<std::shared_ptr<Speaker>> order;
    std::unordered_map<std::string, std::shared_ptr<Speaker>> byId;
    std::shared_ptr<Speaker> find(const std::string& id) const;
    void put(const std::shared_ptr<Speaker>& speaker);  // replaces in place a record of the same id
    bool erase(const std::string& id);
    void clear();
  };

  struct Closest {
    std::shared_ptr<Speaker> speaker;
    float distance;
  };
  Closest findClosestLocked(const std::vector<float>& embedding) const;
  void updateExistingSpeakerLocked(Speaker& speaker, const std::vector<float>& embedding, float duration, float distance);
  std::shared_ptr<Speaker> createNewSpeakerLocked(const std::vector<float>& embedding, float duration,
                                                  float distanceToClosest);
  std::vector<std::string> sortedIdsLocked(bool permanentOnly) const;
  void resetLocked(bool keepIfPermanent);
  void raiseCountersLocked(std::int64_t numericId);

  AppLogger logger_;
  Records records_;
  std::int64_t nextSpeakerId_ = 1;
  std::int64_t highestSpeakerId_ = 0;
  mutable std::shared_mutex queue_;
  std::atomic<float> speakerThreshold_;
  std::atomic<float> embeddingThreshold_;
  std::atomic<float> minSpeechDuration_;
  std::atomic<float> minEmbeddingUpdateDuration_;
};

}  // namespace corvane
