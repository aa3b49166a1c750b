#include "CorvaneAudio/ASR/AsrResultAssembly.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace corvane {
namespace {

constexpr std::string_view kWordMarker = "\xE2\x96\x81";  // U+2581
constexpr double kFrameSeconds = 0.08;

bool isBlank(char c, bool includeLineBreaks) {
  if (c == ' ' || c == '\t') return true;
  return includeLineBreaks && (c == '\n' || c == '\r' || c == '\v' || c == '\f');
}

std::string trim(const std::string& text, bool includeLineBreaks) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isBlank(text[begin], includeLineBreaks)) ++begin;
  while (end > begin && isBlank(text[end - 1], includeLineBreaks)) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

std::string replaceWordMarkers(const std::string& piece) {
  std::string out;
  out.reserve(piece.size());
  for (size_t i = 0; i < piece.size();) {
    if (piece.compare(i, kWordMarker.size(), kWordMarker) == 0) {
      out += ' ';
      i += kWordMarker.size();
    } else {
      out += piece[i++];
    }
  }
  return out;
}

std::pair<std::string, std::vector<TokenTiming>> convertTokensWithExistingTimings(
    const TokenVocabulary& vocabulary, const std::vector<int64_t>& tokenIds, const std::vector<TokenTiming>& timings) {
  if (tokenIds.empty()) return {"", {}};
  std::string joined;
  std::vector<TokenTiming> converted;
  for (size_t i = 0; i < tokenIds.size(); ++i) {
    auto it = vocabulary.find(tokenIds[i]);
    if (it == vocabulary.end() || it->second.empty()) continue;
    joined += it->second;
    if (i < timings.size()) {
      const TokenTiming& supplied = timings[i];
      converted.push_back(TokenTiming{replaceWordMarkers(it->second), tokenIds[i], supplied.startTime,
                                      supplied.endTime, supplied.confidence});
    }
  }
  return {trim(replaceWordMarkers(joined), false), std::move(converted)};
}

std::vector<TokenTiming> createTokenTimings(const TokenVocabulary& vocabulary, const std::vector<int64_t>& tokenIds,
                                            const std::vector<int64_t>& timestamps,
                                            const std::vector<float>& confidences,
                                            const std::vector<int64_t>& tokenDurations, int64_t longestTokenFrames) {
  const size_t k = tokenIds.size();
  if (k == 0 || timestamps.size() != k || confidences.size() != k) return {};
  const bool haveDurations = !tokenDurations.empty();
  struct Entry {
    int64_t id, timestamp;
    float confidence;
    int64_t duration;
  };
  const size_t n = haveDurations ? std::min(k, tokenDurations.size()) : k;
  std::vector<Entry> entries;
  entries.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    entries.push_back({tokenIds[i], timestamps[i], confidences[i], haveDurations ? tokenDurations[i] : 0});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.timestamp < b.timestamp; });
  std::vector<TokenTiming> out;
  out.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const double start = static_cast<double>(e.timestamp) * kFrameSeconds;
    double end;
    if (haveDurations && e.duration >= 1) {
      end = start + std::max(static_cast<double>(e.duration) * kFrameSeconds, kFrameSeconds);
    } else {
      end = start + kFrameSeconds;
      if (i + 1 < entries.size()) end = std::max(end, static_cast<double>(entries[i + 1].timestamp) * kFrameSeconds);
      if (longestTokenFrames > 0) end = std::min(end, start + static_cast<double>(longestTokenFrames) * kFrameSeconds);
    }
    end = std::max(end, start + 0.001);
    auto it = vocabulary.find(e.id);
    std::string piece = it != vocabulary.end() ? it->second : "token_" + std::to_string(e.id);
    out.push_back(TokenTiming{replaceWordMarkers(piece), e.id, start, end, e.confidence});
  }
  return out;
}

float calculateConfidence(int64_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences,
                          const AssemblyWarning& warn) {
  if (isEmpty) return 0.1f;
  if (tokenConfidences.empty() || static_cast<int64_t>(tokenConfidences.size()) != tokenCount) {
    if (warn) warn("Expected token confidences but got none - this should not happen");
    return 0.5f;
  }
  float sum = 0;
  for (float c : tokenConfidences) sum += c;
  const float mean = sum / static_cast<float>(tokenCount);
  const float capped = std::isnan(mean) ? 1.0f : std::min(mean, 1.0f);
  return std::max(capped, 0.1f);
}

ASRResult processTranscriptionResult(const TokenVocabulary& vocabulary, int64_t sampleRate,
                                     const TranscriptionInput& input, const AssemblyWarning& warn) {
  auto [text, converted] = convertTokensWithExistingTimings(vocabulary, input.tokenIds, input.tokenTimings);
  const double duration = static_cast<double>(input.audioSampleCount) / static_cast<double>(sampleRate);
  std::vector<TokenTiming> created =
      createTokenTimings(vocabulary, input.tokenIds, input.timestamps, input.confidences, input.tokenDurations,
                         input.longestTokenFrames);
  const bool isEmpty = trim(text, true).empty();
  const float confidence =
      calculateConfidence(static_cast<int64_t>(input.tokenIds.size()), isEmpty, input.confidences, warn);
  ASRResult result;
  result.text = std::move(text);
  result.confidence = confidence;
  result.duration = duration;
  result.processingTime = input.processingTime;
  result.tokenTimings = input.tokenTimings.empty() ? std::move(created) : std::move(converted);
  return result;
}

}  // namespace corvane
