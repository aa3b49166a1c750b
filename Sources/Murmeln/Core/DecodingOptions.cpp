#include "Murmeln/Core/DecodingOptions.hpp"

#include <cmath>
#include <limits>

#include "Murmeln/Core/JsonValues.hpp"
#include "Murmeln/Core/WhisperError.hpp"

namespace murmeln {

namespace {
int64_t roundHalfAwayFromZero(float value) { return static_cast<int64_t>(std::round(value)); }
}  // namespace

DecodingOptions::DecodingOptions(const Arguments& a)
    : verbose(a.verbose),
      task(a.task),
      language(a.language),
      temperature(a.temperature),
      temperatureIncrementOnFallback(a.temperatureIncrementOnFallback),
      temperatureFallbackCount(a.temperatureFallbackCount),
      sampleLength(a.sampleLength),
      topK(a.topK),
      usePrefillPrompt(a.usePrefillPrompt),
      usePrefillCache(a.usePrefillCache),
      detectLanguage(a.detectLanguage.value_or(!a.usePrefillPrompt)),
      skipSpecialTokens(a.skipSpecialTokens),
      withoutTimestamps(a.withoutTimestamps),
      wordTimestamps(a.wordTimestamps),
      maxInitialTimestamp(a.maxInitialTimestamp),
      maxWindowSeek(a.maxWindowSeek),
      clipTimestamps(a.clipTimestamps),
      windowClipTime(a.windowClipTime),
      promptTokens(a.promptTokens),
      prefixTokens(a.prefixTokens),
      suppressBlank(a.suppressBlank),
      supressTokens(a.supressTokens.value_or(std::vector<int>{})),
      compressionRatioThreshold(a.compressionRatioThreshold),
      logProbThreshold(a.logProbThreshold),
      firstTokenLogProbThreshold(a.firstTokenLogProbThreshold),
      noSpeechThreshold(a.noSpeechThreshold),
      concurrentWorkerCount(a.concurrentWorkerCount.value_or(16)),
      chunkingStrategy(a.chunkingStrategy) {}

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
  if (temperatureFallbackCount < 0) fail("temperatureFallbackCount must not be negative");
  // Attempt numbers are half floats: past the largest one the ladder's temperatures are infinite.
  if (temperatureFallbackCount > kMaxTemperatureFallbackCount)
    fail("temperatureFallbackCount must be at most " + std::to_string(kMaxTemperatureFallbackCount));
  if (sampleLength < 0) fail("sampleLength must not be negative");
  if (!std::isfinite(temperature) || !std::isfinite(temperatureIncrementOnFallback)) fail("temperatures must be finite");
  // Judged as the window loop will use them, rounded to half precision. Below 0 the scaling
  // would turn the filters' forbidden tokens (negative infinity) into the likeliest ones.
  for (platform::nn::Float16 t : fallbackTemperatures(temperature, temperatureIncrementOnFallback, temperatureFallbackCount))
    if (!std::isfinite(static_cast<float>(t)) || static_cast<float>(t) < 0.0f)
      fail("every temperature of the fallback ladder must be finite and not negative in half precision");
  // A limit of 0 would never move the seek.
  if (maxWindowSeek && *maxWindowSeek < 1) fail("maxWindowSeek must be at least 1 sample");
  if (!std::isfinite(windowClipTime) || std::fabs(windowClipTime * 16000.0f) > 9.0e15f) fail("windowClipTime must be finite");
  for (float t : clipTimestamps)
    if (!std::isfinite(t) || std::fabs(t * 16000.0f) > 9.0e15f) fail("clipTimestamps must be finite");
  // Its timestamp index (a 20 ms step) is an int.
  if (maxInitialTimestamp && !(std::fabs(*maxInitialTimestamp / 0.02f) < 2147483648.0f))
    fail("maxInitialTimestamp must be finite and its 20 ms index must fit in 32 bits");
}

std::vector<platform::nn::Float16> fallbackTemperatures(float temperature, float increment, int count) {
  using Half = platform::nn::Float16;
  std::vector<Half> out;
  const Half t = static_cast<Half>(temperature), d = static_cast<Half>(increment);
  for (int i = 0; i <= count; ++i) {
    // Each operation rounded to half, as the half-precision arrays compute it.
    const Half product = static_cast<Half>(static_cast<float>(static_cast<Half>(static_cast<float>(i))) * static_cast<float>(d));
    out.push_back(static_cast<Half>(static_cast<float>(t) + static_cast<float>(product)));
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
