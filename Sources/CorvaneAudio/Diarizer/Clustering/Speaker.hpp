#pragma once
// The online diarizer's speaker records: `Speaker` (shared by reference between the speaker
// database and its callers), its history entries `RawEmbedding`, the thread-safe snapshot
// `SendableSpeaker`, and the loading modes of known speakers.
//
// Normalising means VDSPOperations::l2Normalize: an empty vector stays empty, a zero vector zero.
// A `Speaker` does no locking; the speaker database changes the records it holds under its own
// lock, so read a stored record through toSendable() when the database may be changing it.
//
// JSON form (keys in this order; every key required on decoding, other keys ignored):
//   {"id", "name", "currentEmbedding": [..], "duration", "createdAt", "updatedAt", "updateCount",
//    "rawEmbeddings": [{"segmentId": "<UUID>", "embedding": [..], "timestamp"}], "isPermanent"}
// Dates are seconds since 2001-01-01 00:00:00 UTC. Decoded values are taken as they stand: no
// normalising, no history cap. A speaker file is outside input: decoding checks every type and
// fails with SpeakerDecodingError, never anything worse.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corvane {

// A point in time as seconds since 2001-01-01 00:00:00 UTC: the JSON form's own reading, so any
// date a file holds round-trips unchanged.
using SpeakerTime = double;
SpeakerTime speakerTimeNow();

// The numeric value of a speaker id: an optional single "+" or "-" and one or more ASCII digits,
// within the signed 64-bit range ("007" is 7). None for anything else.
std::optional<std::int64_t> numericSpeakerId(std::string_view id);

// A UUID text in the upper-case form the records store and compare.
std::string canonicalUuidText(std::string text);

class SpeakerDecodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Histories are capped at this many entries by the record's own operations.
inline constexpr std::size_t kSpeakerHistoryCapacity = 50;

struct RawEmbedding {
  std::string segmentId;  // upper-case UUID text
  std::vector<float> embedding;
  SpeakerTime timestamp = 0;

  // Normalises the embedding; `segmentId` is stored in upper case.
  RawEmbedding(std::string segmentId, const std::vector<float>& embedding, SpeakerTime timestamp);
  // Stores the values unchanged (decoding).
  static RawEmbedding stored(std::string segmentId, std::vector<float> embedding, SpeakerTime timestamp);

  nlohmann::ordered_json encode() const;
  static RawEmbedding decode(const nlohmann::json& json);

 private:
  RawEmbedding() = default;
};

enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

struct SendableSpeaker {
  std::int64_t id = 0;  // the id's numeric value, or a non-negative hash of its text
  std::string name;
  float duration = 0;
  std::vector<float> mainEmbedding;
  SpeakerTime createdAt = 0;
  SpeakerTime updatedAt = 0;

  // `name`, or "Speaker #<id>" when it is empty.
  std::string label() const;
  bool operator==(const SendableSpeaker& other) const { return id == other.id && name == other.name; }
};

class Speaker {
 public:
  // Absent id: a random UUID text; absent name: the id; absent times: now. The embedding is
  // normalised, not validated.
  Speaker(std::optional<std::string> id, std::optional<std::string> name, const std::vector<float>& currentEmbedding,
          float duration = 0, std::optional<SpeakerTime> createdAt = std::nullopt,
          std::optional<SpeakerTime> updatedAt = std::nullopt, bool isPermanent = false);

  const std::string& id() const { return id_; }

  std::string name;
  std::vector<float> currentEmbedding;
  float duration = 0;  // seconds
  SpeakerTime createdAt = 0;
  SpeakerTime updatedAt = 0;
  std::int64_t updateCount = 1;
  std::vector<RawEmbedding> rawEmbeddings;  // oldest first, unless a merge cut it (newest first)
  bool isPermanent = false;

  // Ignores an entry whose sum of squares is not above 0.01; otherwise drops the first entry
  // at capacity, appends, and recomputes the main embedding.
  void addRawEmbedding(const RawEmbedding& entry);
  // The normalised mean of the history entries as long as the first; unchanged for an empty
  // history or an empty first entry.
  void recalculateMainEmbedding();
  std::optional<RawEmbedding> removeRawEmbedding(std::string_view segmentId);
  // Records the segment, then blends the recomputed mean with weight `alpha` against the new
  // embedding; adds the duration and counts the update. Low-norm embeddings change nothing.
  void updateMainEmbedding(float segmentDuration, const std::vector<float>& embedding, const std::string& segmentId,
                           float alpha);
  // Both histories (the newest 50 by time stamp when longer), both durations and update counts;
  // `keepName` replaces the name when given. `other` is not changed.
  void mergeWith(const Speaker& other, const std::optional<std::string>& keepName);

  SendableSpeaker toSendable() const;

  // Records are identified by id.
  bool operator==(const Speaker& other) const { return id_ == other.id_; }

  nlohmann::ordered_json encode() const;
  static std::shared_ptr<Speaker> decode(const nlohmann::json& json);

 private:
  std::string id_;
};

// The normalised element-wise mean of the vectors as long as the first (others are skipped); none
// for an empty list or an empty first vector.
std::optional<std::vector<float>> meanOfEmbeddings(const std::vector<std::vector<float>>& embeddings);
// `first` followed by `second`; when longer than `capacity`, the newest `capacity` entries by
// time stamp, newest first (equal stamps keep their order).
std::vector<RawEmbedding> mergeHistories(std::vector<RawEmbedding> first, const std::vector<RawEmbedding>& second,
                                         std::size_t capacity);

// A speaker file: a JSON array of speakers. Throws SpeakerDecodingError for anything else.
std::vector<std::shared_ptr<Speaker>> decodeSpeakerList(std::string_view text);
std::string encodeSpeakerList(const std::vector<std::shared_ptr<Speaker>>& speakers);

}  // namespace corvane

template <>
struct std::hash<corvane::SendableSpeaker> {
  std::size_t operator()(const corvane::SendableSpeaker& s) const noexcept { return std::hash<std::int64_t>()(s.id); }
};
