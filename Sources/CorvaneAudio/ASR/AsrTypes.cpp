#include "CorvaneAudio/ASR/AsrTypes.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace corvane {
namespace {

// Ordered, so keys are written in the records' field order.
using json = nlohmann::ordered_json;

// A float written as the shortest decimal that reads back to the same float, so 0.9f stays 0.9
// in the JSON text instead of its double widening.
double floatForJson(float value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  *result.ptr = '\0';
  return std::strtod(buffer, nullptr);
}

json parseObject(std::string_view text) {
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) throw std::invalid_argument("expected a JSON object");
  return value;
}

const json& required(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw std::invalid_argument(std::string("missing key \"") + key + "\"");
  return *it;
}

double requiredNumber(const json& object, const char* key) {
  const json& value = required(object, key);
  if (!value.is_number()) throw std::invalid_argument(std::string("key \"") + key + "\" is not a number");
  return value.get<double>();
}

int64_t requiredInteger(const json& object, const char* key) {
  const json& value = required(object, key);
  if (!value.is_number_integer()) throw std::invalid_argument(std::string("key \"") + key + "\" is not an integer");
  return value.get<int64_t>();
}

std::string requiredString(const json& object, const char* key) {
  const json& value = required(object, key);
  if (!value.is_string()) throw std::invalid_argument(std::string("key \"") + key + "\" is not a string");
  return value.get<std::string>();
}

json tokenTimingToJson(const TokenTiming& t) {
  json out = json::object();
  out["token"] = t.token;
  out["tokenId"] = t.tokenId;
  out["startTime"] = t.startTime;
  out["endTime"] = t.endTime;
  out["confidence"] = floatForJson(t.confidence);
  return out;
}

TokenTiming tokenTimingFromJson(const json& object) {
  if (!object.is_object()) throw std::invalid_argument("token timing is not an object");
  return TokenTiming{requiredString(object, "token"), requiredInteger(object, "tokenId"),
                     requiredNumber(object, "startTime"), requiredNumber(object, "endTime"),
                     static_cast<float>(requiredNumber(object, "confidence"))};
}

json metricsToJson(const ASRPerformanceMetrics& m) {
  json out = json::object();
  out["preprocessorTime"] = m.preprocessorTime;
  out["encoderTime"] = m.encoderTime;
  out["decoderTime"] = m.decoderTime;
  out["totalProcessingTime"] = m.totalProcessingTime;
  out["rtfx"] = floatForJson(m.rtfx);
  out["peakMemoryMB"] = floatForJson(m.peakMemoryMB);
  if (m.gpuUtilization) out["gpuUtilization"] = floatForJson(*m.gpuUtilization);
  return out;
}

ASRPerformanceMetrics metricsFromJson(const json& object) {
  if (!object.is_object()) throw std::invalid_argument("performance metrics are not an object");
  ASRPerformanceMetrics m;
  m.preprocessorTime = requiredNumber(object, "preprocessorTime");
  m.encoderTime = requiredNumber(object, "encoderTime");
  m.decoderTime = requiredNumber(object, "decoderTime");
  m.totalProcessingTime = requiredNumber(object, "totalProcessingTime");
  m.rtfx = static_cast<float>(requiredNumber(object, "rtfx"));
  m.peakMemoryMB = static_cast<float>(requiredNumber(object, "peakMemoryMB"));
  if (auto it = object.find("gpuUtilization"); it != object.end() && !it->is_null()) {
    if (!it->is_number()) throw std::invalid_argument("key \"gpuUtilization\" is not a number");
    m.gpuUtilization = static_cast<float>(it->get<double>());
  }
  return m;
}

std::optional<std::vector<std::string>> optionalStrings(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw std::invalid_argument(std::string("key \"") + key + "\" is not a list");
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) throw std::invalid_argument(std::string("key \"") + key + "\" holds a non-string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

}  // namespace

std::string TokenTiming::toJson() const { return tokenTimingToJson(*this).dump(); }

TokenTiming TokenTiming::fromJson(std::string_view text) { return tokenTimingFromJson(parseObject(text)); }

std::string ASRPerformanceMetrics::summary() const {
  std::string out = "Performance Metrics:";
  out += "\n- Preprocessor: " + format("%.3f", preprocessorTime) + "s";
  out += "\n- Encoder: " + format("%.3f", encoderTime) + "s";
  out += "\n- Decoder: " + format("%.3f", decoderTime) + "s";
  out += "\n- Total: " + format("%.3f", totalProcessingTime) + "s";
  out += "\n- RTFx: " + format("%.1f", rtfx) + "x real-time";
  out += "\n- Peak Memory: " + format("%.1f", peakMemoryMB) + " MB";
  out += "\n- GPU Utilization: " + (gpuUtilization ? format("%.1f%%", *gpuUtilization) : std::string("N/A"));
  return out;
}

std::string ASRPerformanceMetrics::toJson() const { return metricsToJson(*this).dump(); }

ASRPerformanceMetrics ASRPerformanceMetrics::fromJson(std::string_view text) {
  return metricsFromJson(parseObject(text));
}

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
  ASRResult out = *this;
  out.text = std::move(newText);
  out.ctcDetectedTerms = std::move(detected);
  out.ctcAppliedTerms = std::move(applied);
  return out;
}

std::string ASRResult::toJson() const {
  json out = json::object();
  out["text"] = text;
  out["confidence"] = floatForJson(confidence);
  out["duration"] = duration;
  out["processingTime"] = processingTime;
  if (tokenTimings) {
    out["tokenTimings"] = json::array();
    for (const auto& t : *tokenTimings) out["tokenTimings"].push_back(tokenTimingToJson(t));
  }
  if (performanceMetrics) out["performanceMetrics"] = metricsToJson(*performanceMetrics);
  if (ctcDetectedTerms) out["ctcDetectedTerms"] = *ctcDetectedTerms;
  if (ctcAppliedTerms) out["ctcAppliedTerms"] = *ctcAppliedTerms;
  return out.dump();
}

ASRResult ASRResult::fromJson(std::string_view text) {
  json object = parseObject(text);
  ASRResult r;
  r.text = requiredString(object, "text");
  r.confidence = static_cast<float>(requiredNumber(object, "confidence"));
  r.duration = requiredNumber(object, "duration");
  r.processingTime = requiredNumber(object, "processingTime");
  if (auto it = object.find("tokenTimings"); it != object.end() && !it->is_null()) {
    if (!it->is_array()) throw std::invalid_argument("key \"tokenTimings\" is not a list");
    std::vector<TokenTiming> timings;
    for (const auto& item : *it) timings.push_back(tokenTimingFromJson(item));
    r.tokenTimings = std::move(timings);
  }
  if (auto it = object.find("performanceMetrics"); it != object.end() && !it->is_null()) {
    r.performanceMetrics = metricsFromJson(*it);
  }
  r.ctcDetectedTerms = optionalStrings(object, "ctcDetectedTerms");
  r.ctcAppliedTerms = optionalStrings(object, "ctcAppliedTerms");
  return r;
}

ASRError ASRError::processingFailed(const std::string& message) {
  return ASRError(Kind::processingFailed, "ASR processing failed: " + message, message);
}
ASRError ASRError::unsupportedPlatform(const std::string& message) {
  return ASRError(Kind::unsupportedPlatform, message, message);
}
ASRError ASRError::streamingConversionFailed(const std::string& underlyingDescription) {
  return ASRError(Kind::streamingConversionFailed, "Streaming audio conversion failed: " + underlyingDescription);
}
ASRError ASRError::fileAccessFailed(const std::filesystem::path& file, const std::string& underlyingDescription) {
  return ASRError(Kind::fileAccessFailed,
                  "Failed to access audio file at " + file.string() + ": " + underlyingDescription);
}
ASRError ASRError::notInitialized() {
  return ASRError(Kind::notInitialized, "AsrManager not initialized. Call initialize() first.");
}
ASRError ASRError::invalidAudioData() {
  return ASRError(Kind::invalidAudioData, "Invalid audio data provided. Must be at least 1 second of 16kHz audio.");
}
ASRError ASRError::modelLoadFailed() {
  return ASRError(Kind::modelLoadFailed, "Failed to load Parakeet CoreML models.");
}
ASRError ASRError::modelCompilationFailed() {
  return ASRError(Kind::modelCompilationFailed, "CoreML model compilation failed after recovery attempts.");
}

}  // namespace corvane
