#include "CorvaneAudio/Diarizer/Clustering/Speaker.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "CorvaneAudio/Shared/RandomUUID.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace corvane {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC.
constexpr double kReferenceDateOffset = 978307200.0;
constexpr float kMinSumOfSquares = 0.01f;

float sumOfSquares(const std::vector<float>& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  return sum;
}

// 64-bit FNV-1a; stable across runs, which the snapshot ids only need within one.
std::uint64_t hashText(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

[[noreturn]] void fail(const std::string& what) { throw SpeakerDecodingError(what); }

const json& field(const json& object, const char* key, const char* record) {
  if (!object.is_object()) fail(std::string(record) + " is not a JSON object");
  auto it = object.find(key);
  if (it == object.end()) fail(std::string(record) + " has no \"" + key + "\"");
  return *it;
}

// A finite number; the parser gives infinity for a literal beyond the double range.
double finiteNumber(const json& value, const std::string& what) {
  if (!value.is_number()) fail(what + " is not a number");
  const double v = value.get<double>();
  if (!std::isfinite(v)) fail(what + " is out of range");
  return v;
}

// A 32-bit float; magnitudes beyond its range are refused, as they could not be written back.
float finiteFloat(const json& value, const std::string& what) {
  const double v = finiteNumber(value, what);
  if (std::fabs(v) > std::numeric_limits<float>::max()) fail(what + " is out of range for a 32-bit float");
  return static_cast<float>(v);
}

double numberField(const json& object, const char* key, const char* record) {
  return finiteNumber(field(object, key, record), std::string(record) + " \"" + key + "\"");
}

std::string stringField(const json& object, const char* key, const char* record) {
  const json& value = field(object, key, record);
  if (!value.is_string()) fail(std::string(record) + " \"" + key + "\" is not a string");
  return value.get<std::string>();
}

std::vector<float> floatsField(const json& object, const char* key, const char* record) {
  const json& value = field(object, key, record);
  if (!value.is_array()) fail(std::string(record) + " \"" + key + "\" is not an array");
  std::vector<float> out;
  out.reserve(value.size());
  for (const json& x : value) out.push_back(finiteFloat(x, std::string(record) + " \"" + key + "\" value"));
  return out;
}

// A whole number within the signed 64-bit range; a float must be integral.
std::int64_t integerField(const json& object, const char* key, const char* record) {
  const json& value = field(object, key, record);
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(v);
  } else if (value.is_number_float()) {
    const double v = value.get<double>();
    if (v == std::trunc(v) && v >= -0x1p63 && v < 0x1p63) return static_cast<std::int64_t>(v);
  }
  fail(std::string(record) + " \"" + key + "\" is not a whole number in range");
}

ordered_json numbers(const std::vector<float>& values) {
  ordered_json array = ordered_json::array();
  for (float v : values) array.push_back(static_cast<double>(v));
  return array;
}

}  // namespace

SpeakerTime speakerTimeNow() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count() - kReferenceDateOffset;
}

std::string canonicalUuidText(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::optional<std::int64_t> numericSpeakerId(std::string_view id) {
  std::string_view digits = id;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parsed with the sign so that the most negative value fits.
  std::string text = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// RawEmbedding

RawEmbedding::RawEmbedding(std::string segmentId, const std::vector<float>& embedding, SpeakerTime timestamp)
    : segmentId(canonicalUuidText(std::move(segmentId))),
      embedding(VDSPOperations::l2Normalize(embedding)),
      timestamp(timestamp) {}

RawEmbedding RawEmbedding::stored(std::string segmentId, std::vector<float> embedding, SpeakerTime timestamp) {
  RawEmbedding entry;
  entry.segmentId = canonicalUuidText(std::move(segmentId));
  entry.embedding = std::move(embedding);
  entry.timestamp = timestamp;
  return entry;
}

ordered_json RawEmbedding::encode() const {
  ordered_json out;
  out["segmentId"] = segmentId;
  out["embedding"] = numbers(embedding);
  out["timestamp"] = timestamp;
  return out;
}

RawEmbedding RawEmbedding::decode(const json& json) {
  constexpr const char* record = "raw embedding";
  std::string segmentId = stringField(json, "segmentId", record);
  if (!platform::isUuidString(segmentId)) fail("raw embedding \"segmentId\" is not a UUID");
  std::vector<float> embedding = floatsField(json, "embedding", record);
  const double timestamp = numberField(json, "timestamp", record);
  return stored(std::move(segmentId), std::move(embedding), timestamp);
}

// SendableSpeaker

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

// Speaker

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 const std::vector<float>& currentEmbedding, float duration, std::optional<SpeakerTime> createdAt,
                 std::optional<SpeakerTime> updatedAt, bool isPermanent)
    : isPermanent(isPermanent), id_(id ? std::move(*id) : makeRandomUUIDString()) {
  const SpeakerTime now = speakerTimeNow();
  this->name = name ? std::move(*name) : id_;
  this->currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
  this->duration = duration;
  this->createdAt = createdAt.value_or(now);
  this->updatedAt = updatedAt.value_or(now);
}

void Speaker::addRawEmbedding(const RawEmbedding& entry) {
  if (!(sumOfSquares(entry.embedding) > kMinSumOfSquares)) return;
  if (rawEmbeddings.size() >= kSpeakerHistoryCapacity) rawEmbeddings.erase(rawEmbeddings.begin());
  rawEmbeddings.push_back(entry);
  recalculateMainEmbedding();
}

void Speaker::recalculateMainEmbedding() {
  std::vector<std::vector<float>> history;
  history.reserve(rawEmbeddings.size());
  for (const auto& entry : rawEmbeddings) history.push_back(entry.embedding);
  auto mean = meanOfEmbeddings(history);
  if (!mean) return;
  currentEmbedding = std::move(*mean);
  updatedAt = speakerTimeNow();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(std::string_view segmentId) {
  const std::string wanted = canonicalUuidText(std::string(segmentId));
  auto it = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                         [&](const RawEmbedding& e) { return e.segmentId == wanted; });
  if (it == rawEmbeddings.end()) return std::nullopt;
  RawEmbedding removed = std::move(*it);
  rawEmbeddings.erase(it);
  recalculateMainEmbedding();
  return removed;
}

void Speaker::updateMainEmbedding(float segmentDuration, const std::vector<float>& embedding,
                                  const std::string& segmentId, float alpha) {
  if (!(sumOfSquares(embedding) > kMinSumOfSquares)) return;
  const std::vector<float> e = VDSPOperations::l2Normalize(embedding);
  addRawEmbedding(RawEmbedding(segmentId, e, speakerTimeNow()));
  // The blend starts from the mean just recomputed, new entry included.
  if (currentEmbedding.size() == e.size()) {
    for (std::size_t i = 0; i < e.size(); ++i) currentEmbedding[i] = currentEmbedding[i] * alpha + (1 - alpha) * e[i];
    currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
  }
  duration += segmentDuration;
  updatedAt = speakerTimeNow();
  updateCount += 1;
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
  rawEmbeddings = mergeHistories(rawEmbeddings, other.rawEmbeddings, kSpeakerHistoryCapacity);
  duration += other.duration;
  if (keepName) name = *keepName;
  recalculateMainEmbedding();
  updatedAt = speakerTimeNow();
  updateCount += other.updateCount;
}

SendableSpeaker Speaker::toSendable() const {
  SendableSpeaker s;
  if (auto numeric = numericSpeakerId(id_)) {
    s.id = *numeric;
  } else {
    s.id = static_cast<std::int64_t>(hashText(id_) & 0x7FFF'FFFF'FFFF'FFFFull);
  }
  s.name = name;
  s.duration = duration;
  s.mainEmbedding = currentEmbedding;
  s.createdAt = createdAt;
  s.updatedAt = updatedAt;
  return s;
}

ordered_json Speaker::encode() const {
  ordered_json out;
  out["id"] = id_;
  out["name"] = name;
  out["currentEmbedding"] = numbers(currentEmbedding);
  out["duration"] = static_cast<double>(duration);
  out["createdAt"] = createdAt;
  out["updatedAt"] = updatedAt;
  out["updateCount"] = updateCount;
  ordered_json history = ordered_json::array();
  for (const auto& entry : rawEmbeddings) history.push_back(entry.encode());
  out["rawEmbeddings"] = std::move(history);
  out["isPermanent"] = isPermanent;
  return out;
}

std::shared_ptr<Speaker> Speaker::decode(const json& json) {
  constexpr const char* record = "speaker";
  std::string id = stringField(json, "id", record);
  std::string name = stringField(json, "name", record);
  std::vector<float> embedding = floatsField(json, "currentEmbedding", record);
  const float duration = finiteFloat(field(json, "duration", record), "speaker \"duration\"");
  const double createdAt = numberField(json, "createdAt", record);
  const double updatedAt = numberField(json, "updatedAt", record);
  const std::int64_t updateCount = integerField(json, "updateCount", record);
  const auto& history = field(json, "rawEmbeddings", record);
  if (!history.is_array()) fail("speaker \"rawEmbeddings\" is not an array");
  std::vector<RawEmbedding> entries;
  entries.reserve(history.size());
  for (const auto& entry : history) entries.push_back(RawEmbedding::decode(entry));
  const auto& permanent = field(json, "isPermanent", record);
  if (!permanent.is_boolean()) fail("speaker \"isPermanent\" is not a boolean");

  auto speaker = std::make_shared<Speaker>(std::move(id), std::move(name), std::vector<float>{}, duration, createdAt,
                                           updatedAt, permanent.get<bool>());
  speaker->currentEmbedding = std::move(embedding);  // as stored, not normalised
  speaker->updateCount = updateCount;
  speaker->rawEmbeddings = std::move(entries);
  return speaker;
}

std::optional<std::vector<float>> meanOfEmbeddings(const std::vector<std::vector<float>>& embeddings) {
  if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
  const std::size_t n = embeddings.front().size();
  std::vector<float> sum(n, 0.0f);
  std::size_t count = 0;
  for (const auto& e : embeddings) {
    if (e.size() != n) continue;
    for (std::size_t i = 0; i < n; ++i) sum[i] += e[i];
    ++count;
  }
  for (float& v : sum) v /= static_cast<float>(count);
  return VDSPOperations::l2Normalize(sum);
}

std::vector<RawEmbedding> mergeHistories(std::vector<RawEmbedding> first, const std::vector<RawEmbedding>& second,
                                         std::size_t capacity) {
  first.insert(first.end(), second.begin(), second.end());
  if (first.size() > capacity) {
    std::stable_sort(first.begin(), first.end(),
                     [](const RawEmbedding& a, const RawEmbedding& b) { return a.timestamp > b.timestamp; });
    first.erase(first.begin() + static_cast<std::ptrdiff_t>(capacity), first.end());
  }
  return first;
}

std::vector<std::shared_ptr<Speaker>> decodeSpeakerList(std::string_view text) {
  json parsed = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) fail("the speaker file is not JSON");
  if (!parsed.is_array()) fail("the speaker file is not a JSON array");
  std::vector<std::shared_ptr<Speaker>> speakers;
  speakers.reserve(parsed.size());
  for (const auto& entry : parsed) speakers.push_back(Speaker::decode(entry));
  return speakers;
}

std::string encodeSpeakerList(const std::vector<std::shared_ptr<Speaker>>& speakers) {
  ordered_json array = ordered_json::array();
  for (const auto& speaker : speakers) array.push_back(speaker->encode());
  return array.dump();
}

}  // namespace corvane
