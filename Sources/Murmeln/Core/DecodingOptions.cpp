#include "Murmeln/Core/DecodingOptions.hpp"

#include <cmath>
#include <limits>

#include "Murmeln/Core/JsonValues.hpp"
#include "Murmeln/Core/WhisperError.hpp"

namespace murmeln {

namespace {
int64_t roundHalfAwayFromZero(float value) { return static_cast<int64_t>(std::round(value)); }
}  // namespace

std::vector<std::pair<int64_t, int64_t>> DecodingOptions::prepareSeekClips(int64_t contentFrames) const {
  std::vector<int64_t> points;
  for (float t : clipTimestamps) points.push_back(roundHalfAwayFromZero(t * 16000.0f));
  if (points.empty()) points.push_back(0);
  if (points.size() % 2 == 1) points.push_back(contentFrames);
  std::vector<std::pair<int64_t, int64_t>> clips;
  for (size_t i = 0; i + 1 < points.size(); i += 2) clips.emplace_back(points[i], points[i + 1]);
  return clips;
}

void DecodingOptions::validate() const {
  auto fail = [](const std::string& what) { throw WhisperError::transcriptionFailed("Invalid decoding options: " + what); };
  if (temperatureFallbackCount < 0 || temperatureFallbackCount > kMaxTemperatureFallbackCount)
    fail("temperatureFallbackCount must be between 0 and " + std::to_string(kMaxTemperatureFallbackCount));
  if (sampleLength < 0) fail("sampleLength must not be negative");
  if (!std::isfinite(temperature) || !std::isfinite(temperatureIncrementOnFallback)) fail("temperatures must be finite");
  // Judged as the window loop will use them, rounded to half precision.
  for (_Float16 t : fallbackTemperatures(temperature, temperatureIncrementOnFallback, temperatureFallbackCount))
    if (!(static_cast<float>(t) >= 0.0f && static_cast<float>(t) <= kMaxTemperature))
      fail("every temperature of the fallback ladder must be between 0 and " + std::to_string(static_cast<int>(kMaxTemperature)));
  if (maxWindowSeek && *maxWindowSeek < kMinMaxWindowSeek)
    fail("maxWindowSeek must be at least " + std::to_string(kMinMaxWindowSeek) + " samples (1 s)");
  if (!std::isfinite(windowClipTime) || std::fabs(windowClipTime * 16000.0f) > 9.0e15f) fail("windowClipTime must be finite");
  for (float t : clipTimestamps)
    if (!std::isfinite(t) || std::fabs(t * 16000.0f) > 9.0e15f) fail("clipTimestamps must be finite");
  if (topK < 1 && (temperature != 0.0f || temperatureFallbackCount > 0)) fail("topK must be at least 1");
  // Its timestamp index (a 20 ms step) is an int.
  if (maxInitialTimestamp && !(std::fabs(*maxInitialTimestamp) <= kMaxInitialTimestamp))
    fail("maxInitialTimestamp must be finite and at most " + std::to_string(static_cast<int>(kMaxInitialTimestamp)) +
         " seconds");
}

std::vector<_Float16> fallbackTemperatures(float temperature, float increment, int count) {
  std::vector<_Float16> out;
  const _Float16 t = static_cast<_Float16>(temperature), d = static_cast<_Float16>(increment);
  for (int i = 0; i <= count; ++i) {
    _Float16 product = static_cast<_Float16>(static_cast<_Float16>(i) * d);
    out.push_back(static_cast<_Float16>(t + product));
  }
  return out;
}

void to_json(nlohmann::json& j, const DecodingOptions& o) {
  j = nlohmann::json::object();
  j["verbose"] = o.verbose;
  j["task"] = toJson(o.task);
  if (o.language) j["language"] = *o.language;
  j["temperature"] = o.temperature;
  j["temperatureIncrementOnFallback"] = o.temperatureIncrementOnFallback;
  j["temperatureFallbackCount"] = o.temperatureFallbackCount;
  j["sampleLength"] = o.sampleLength;
  j["topK"] = o.topK;
  j["usePrefillPrompt"] = o.usePrefillPrompt;
  j["usePrefillCache"] = o.usePrefillCache;
  j["detectLanguage"] = o.detectLanguage;
  j["skipSpecialTokens"] = o.skipSpecialTokens;
  j["withoutTimestamps"] = o.withoutTimestamps;
  j["wordTimestamps"] = o.wordTimestamps;
  if (o.maxInitialTimestamp) j["maxInitialTimestamp"] = *o.maxInitialTimestamp;
  if (o.maxWindowSeek) j["maxWindowSeek"] = *o.maxWindowSeek;
  j["clipTimestamps"] = o.clipTimestamps;
  j["windowClipTime"] = o.windowClipTime;
  if (o.promptTokens) j["promptTokens"] = *o.promptTokens;
  if (o.prefixTokens) j["prefixTokens"] = *o.prefixTokens;
  j["suppressBlank"] = o.suppressBlank;
  j["supressTokens"] = o.supressTokens;
  if (o.compressionRatioThreshold) j["compressionRatioThreshold"] = *o.compressionRatioThreshold;
  if (o.logProbThreshold) j["logProbThreshold"] = *o.logProbThreshold;
  if (o.firstTokenLogProbThreshold) j["firstTokenLogProbThreshold"] = *o.firstTokenLogProbThreshold;
  if (o.noSpeechThreshold) j["noSpeechThreshold"] = *o.noSpeechThreshold;
  j["concurrentWorkerCount"] = o.concurrentWorkerCount;
  if (o.chunkingStrategy) j["chunkingStrategy"] = std::string(rawValue(*o.chunkingStrategy));
}

namespace {
template <class T>
void optionalField(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  if (j.contains(key) && !j.at(key).is_null()) out = readJson<T>(j.at(key));
  else out.reset();
}
}  // namespace

void from_json(const nlohmann::json& j, DecodingOptions& o) {
  o.verbose = j.at("verbose").get<bool>();
  o.task = decodingTaskFromJson(j.at("task"));
  optionalField(j, "language", o.language);
  o.temperature = j.at("temperature").get<float>();
  o.temperatureIncrementOnFallback = j.at("temperatureIncrementOnFallback").get<float>();
  o.temperatureFallbackCount = readJson<int>(j.at("temperatureFallbackCount"));
  o.sampleLength = readJson<int>(j.at("sampleLength"));
  o.topK = readJson<int>(j.at("topK"));
  o.usePrefillPrompt = j.at("usePrefillPrompt").get<bool>();
  o.usePrefillCache = j.at("usePrefillCache").get<bool>();
  o.detectLanguage = j.at("detectLanguage").get<bool>();
  o.skipSpecialTokens = j.at("skipSpecialTokens").get<bool>();
  o.withoutTimestamps = j.at("withoutTimestamps").get<bool>();
  o.wordTimestamps = j.at("wordTimestamps").get<bool>();
  optionalField(j, "maxInitialTimestamp", o.maxInitialTimestamp);
  optionalField(j, "maxWindowSeek", o.maxWindowSeek);
  o.clipTimestamps = j.at("clipTimestamps").get<std::vector<float>>();
  o.windowClipTime = j.at("windowClipTime").get<float>();
  optionalField(j, "promptTokens", o.promptTokens);
  optionalField(j, "prefixTokens", o.prefixTokens);
  o.suppressBlank = j.at("suppressBlank").get<bool>();
  o.supressTokens = readJson<std::vector<int>>(j.at("supressTokens"));
  optionalField(j, "compressionRatioThreshold", o.compressionRatioThreshold);
  optionalField(j, "logProbThreshold", o.logProbThreshold);
  optionalField(j, "firstTokenLogProbThreshold", o.firstTokenLogProbThreshold);
  optionalField(j, "noSpeechThreshold", o.noSpeechThreshold);
  o.concurrentWorkerCount = readJson<int>(j.at("concurrentWorkerCount"));
  if (j.contains("chunkingStrategy") && !j.at("chunkingStrategy").is_null()) {
    auto s = chunkingStrategyFromRaw(j.at("chunkingStrategy").get<std::string>());
    if (!s) throw std::invalid_argument("Invalid chunkingStrategy");
    o.chunkingStrategy = s;
  } else {
    o.chunkingStrategy.reset();
  }
}

}  // namespace murmeln
