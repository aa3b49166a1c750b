#include "Murmeln/Audio/VoiceActivityDetector.hpp"

#include <cmath>
#include <cstdio>

#include "Murmeln/Audio/AudioProcessor.hpp"
#include "Murmeln/Core/Logging.hpp"
#include "Murmeln/Core/WhisperError.hpp"
#include "Murmeln/TranscriptionUtilities.hpp"

namespace murmeln {

std::vector<std::pair<int64_t, int64_t>> VoiceActivityDetector::calculateActiveChunks(std::span<const float> samples) const {
  const auto flags = voiceActivity(samples);
  const int64_t N = static_cast<int64_t>(samples.size());
  const int64_t L = frameLengthSamples_;
  std::vector<std::pair<int64_t, int64_t>> ranges;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (!flags[i]) continue;
    const int64_t end = std::min(N, static_cast<int64_t>(i) * L + L);
    if (i == 0 || !flags[i - 1]) ranges.emplace_back(static_cast<int64_t>(i) * L, end);
    else ranges.back().second = end;
  }
  return ranges;
}

std::future<std::vector<bool>> VoiceActivityDetector::voiceActivityAsync(std::span<const float> samples) const {
  return std::async(std::launch::async, [this, samples] { return voiceActivity(samples); });
}

std::vector<std::pair<int64_t, int64_t>> VoiceActivityDetector::calculateNonSilentSeekClips(std::span<const float> samples) const {
  return calculateActiveChunks(samples);
}

std::vector<std::pair<float, float>> VoiceActivityDetector::calculateSeekTimestamps(std::span<const float> samples) const {
  std::vector<std::pair<float, float>> times;
  const auto rate = static_cast<float>(sampleRate_);
  for (const auto& [start, end] : calculateNonSilentSeekClips(samples))
    times.emplace_back(static_cast<float>(start) / rate, static_cast<float>(end) / rate);
  return times;
}

std::vector<float> VoiceActivityDetector::voiceActivityClipTimestamps(std::span<const float> samples) const {
  std::vector<float> clips;
  for (const auto& [start, end] : calculateSeekTimestamps(samples)) {
    clips.push_back(start);
    clips.push_back(end);
  }
  return clips;
}

std::optional<std::pair<int64_t, int64_t>> VoiceActivityDetector::findLongestSilence(const std::vector<bool>& flags) const {
  std::optional<std::pair<int64_t, int64_t>> best;
  int64_t runStart = -1;
  for (int64_t i = 0; i <= static_cast<int64_t>(flags.size()); ++i) {
    const bool silent = i < static_cast<int64_t>(flags.size()) && !flags[static_cast<size_t>(i)];
    if (silent && runStart < 0) runStart = i;
    if (!silent && runStart >= 0) {
      if (!best || i - runStart > best->second - best->first) best = std::make_pair(runStart, i);
      runStart = -1;
    }
  }
  return best;
}

EnergyVAD::EnergyVAD(int64_t sampleRate, float frameLength, float frameOverlap, float energyThreshold)
    : VoiceActivityDetector(sampleRate, static_cast<int64_t>(static_cast<float>(sampleRate) * frameLength),
                            static_cast<int64_t>(static_cast<float>(sampleRate) * frameOverlap)),
      energyThreshold_(energyThreshold) {}

EnergyVAD EnergyVAD::withSamples(int64_t sampleRate, int64_t length, int64_t overlap, float threshold) {
  return EnergyVAD(sampleRate, length, overlap, threshold, true);
}

std::vector<bool> EnergyVAD::voiceActivity(std::span<const float> samples) const {
  if (frameLengthSamples() <= 0) return {};
  const int64_t frames = static_cast<int64_t>(std::ceil(static_cast<double>(samples.size()) / static_cast<double>(frameLengthSamples())));
  return AudioProcessor::calculateVoiceActivityInChunks(samples, frames, frameLengthSamples(), frameOverlapSamples(),
                                                        energyThreshold_);
}

VADAudioChunker::VADAudioChunker(int64_t windowPadding, std::shared_ptr<const VoiceActivityDetector> vad)
    : windowPadding_(windowPadding), vad_(vad ? std::move(vad) : std::make_shared<EnergyVAD>()) {}

std::vector<AudioChunk> VADAudioChunker::chunkAll(std::span<const float> audio, int64_t maxChunkLength,
                                                  const std::optional<DecodingOptions>& decodeOptions) const {
  const int64_t count = static_cast<int64_t>(audio.size());
  if (count <= maxChunkLength) return {AudioChunk{0, std::vector<float>(audio.begin(), audio.end())}};
  const DecodingOptions options = decodeOptions.value_or(DecodingOptions{});
  std::vector<AudioChunk> chunks;
  for (auto [start, end] : options.prepareSeekClips(count)) {
    end = std::min(end, count);  // clips past the samples are cut to them
    if (start >= end - windowPadding_) continue;
    if (start < 0 || start >= count) throw WhisperError::audioProcessingFailed("startIndex is outside the buffer size");
    int64_t s = start;
    while (true) {
      int64_t cut;
      if (s + maxChunkLength < end) {
        const int64_t limit = std::min(s + maxChunkLength, count);
        const int64_t mid = s + (limit - s) / 2;
        auto flags = vad_->voiceActivity(audio.subspan(static_cast<size_t>(mid), static_cast<size_t>(limit - mid)));
        auto silence = vad_->findLongestSilence(flags);
        cut = silence ? mid + (silence->first + (silence->second - silence->first) / 2) * vad_->frameLengthSamples() : limit;
      } else {
        cut = end;
      }
      if (cut <= s) break;
      char line[96];
      std::snprintf(line, sizeof line, "Found chunk from %.2f to %.2f", static_cast<float>(s) / 16000.0f,
                    static_cast<float>(cut) / 16000.0f);
      Logging::debug(line);
      chunks.push_back(AudioChunk{s, std::vector<float>(audio.begin() + s, audio.begin() + cut)});
      if (cut >= end - windowPadding_) break;
      s = cut;
      if (s >= count) throw WhisperError::audioProcessingFailed("startIndex is outside the buffer size");
    }
  }
  return chunks;
}

std::vector<TranscriptionResultPtr> AudioChunking::updateSeekOffsetsForResults(const std::vector<ChunkOutcome>& outcomes,
                                                                                 const std::vector<AudioChunk>& chunks) {
  std::vector<TranscriptionResultPtr> out;
  for (size_t k = 0; k < outcomes.size(); ++k) {
    if (const auto* error = std::get_if<std::exception_ptr>(&outcomes[k])) {
      try {
        std::rethrow_exception(*error);
      } catch (const std::exception& e) {
        Logging::debug("Error transcribing chunk " + std::to_string(k) + ": " + e.what());
      }
      std::rethrow_exception(*error);
    }
    if (k >= chunks.size()) break;
    const float seekTime = static_cast<float>(chunks[k].seekOffsetIndex) / 16000.0f;
    for (const auto& result : std::get<std::vector<TranscriptionResultPtr>>(outcomes[k])) {
      result->updateSegments([&](std::vector<TranscriptionSegment>& segments) {
        for (auto& s : segments) s = TranscriptionUtilities::updateSegmentTimings(s, seekTime);
      });
      result->setSeekTime(seekTime);
      out.push_back(result);
    }
  }
  return out;
}

}  // namespace murmeln
