#include "Murmeln/Audio/AudioProcessor.hpp"

#include <algorithm>
#include <cmath>

#include "Murmeln/Audio/VoiceActivityDetector.hpp"
#include "Murmeln/Core/WhisperError.hpp"
#include "Platform/Media/AudioFileReader.hpp"

namespace murmeln {

std::optional<MultiArray> AudioProcessor::padOrTrim(std::span<const float> audio, int64_t startAt, int64_t toLength) {
  return padOrTrimAudio(audio, startAt, toLength);
}

std::optional<MultiArray> AudioProcessor::padOrTrimAudio(std::span<const float> audio, int64_t startAt, int64_t length) {
  if (startAt < 0 || startAt >= static_cast<int64_t>(audio.size()) || length <= 0) return std::nullopt;
  MultiArray out({length}, platform::nn::MultiArrayDataType::float32);
  float* data = out.data<float>();
  const int64_t take = std::min<int64_t>(length, static_cast<int64_t>(audio.size()) - startAt);
  std::copy(audio.begin() + startAt, audio.begin() + startAt + take, data);
  return out;
}

std::vector<float> AudioProcessor::loadAudioAsFloatArray(const std::filesystem::path& path, const AudioInputConfig& config,
                                                         std::optional<double> startTime, std::optional<double> endTime) {
  if (!std::filesystem::exists(path)) throw WhisperError::loadAudioFailed("Resource path does not exist " + path.string());
  std::vector<float> mono;
  try {
    platform::media::AudioFileReader reader(path, 16000, 0);
    const int channels = reader.outputFormat().channels;
    std::vector<float> interleaved = reader.readAll();
    const size_t frames = channels > 0 ? interleaved.size() / static_cast<size_t>(channels) : 0;
    mono.resize(frames);
    std::vector<int> chosen;
    if (config.mode == AudioInputConfig::Mode::specificChannel) {
      chosen.push_back(config.channel >= 0 && config.channel < channels ? config.channel : 0);
    } else if (config.channels) {
      for (int c : *config.channels)
        if (c >= 0 && c < channels) chosen.push_back(c);
      if (chosen.empty()) chosen.push_back(0);
    } else {
      for (int c = 0; c < channels; ++c) chosen.push_back(c);
    }
    // Summed channels keep the peak of the loudest input: the sum is scaled back to its peak.
    float peakIn = 0, peakOut = 0;
    for (size_t f = 0; f < frames; ++f) {
      float sum = 0;
      for (int c : chosen) {
        float v = interleaved[f * static_cast<size_t>(channels) + static_cast<size_t>(c)];
        sum += v;
        peakIn = std::max(peakIn, std::fabs(v));
      }
      mono[f] = sum;
      peakOut = std::max(peakOut, std::fabs(sum));
    }
    if (chosen.size() > 1 && peakOut > 0)
      for (float& v : mono) v *= peakIn / peakOut;
  } catch (const platform::Error<platform::media::AudioFileErrc>& e) {
    throw WhisperError::loadAudioFailed(std::string("Failed to read audio file: ") + e.what());
  }
  const int64_t start = startTime ? static_cast<int64_t>(*startTime * 16000.0) : 0;
  const int64_t end = endTime ? static_cast<int64_t>(*endTime * 16000.0) : static_cast<int64_t>(mono.size());
  const int64_t b = std::clamp<int64_t>(start, 0, static_cast<int64_t>(mono.size()));
  const int64_t e = std::clamp<int64_t>(end, b, static_cast<int64_t>(mono.size()));
  return std::vector<float>(mono.begin() + b, mono.begin() + e);
}

float AudioProcessor::calculateAverageEnergy(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float v : samples) sum += static_cast<double>(v) * v;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

AudioEnergy AudioProcessor::calculateEnergy(std::span<const float> samples) {
  AudioEnergy out;
  out.avg = calculateAverageEnergy(samples);
  if (samples.empty()) return out;
  out.max = 0;
  out.min = std::fabs(samples[0]);
  for (float v : samples) {
    out.max = std::max(out.max, std::fabs(v));
    out.min = std::min(out.min, std::fabs(v));
  }
  return out;
}

float AudioProcessor::calculateRelativeEnergy(std::span<const float> samples, std::optional<float> reference) {
  const float rms = calculateAverageEnergy(samples);
  const float ref = reference ? std::max(*reference, 1e-8f) : 0.001f;
  const float dB = 20.0f * std::log10(rms);
  const float refDb = 20.0f * std::log10(ref);
  float relative = (dB - refDb) / (0.0f - refDb);
  if (relative > 1) relative = 1;
  if (relative < 0) relative = 0;
  if (std::isnan(relative)) relative = 0;
  return relative;
}

bool AudioProcessor::isVoiceDetected(std::span<const float> energy, float nextBufferInSeconds, float threshold) {
  float scaled = nextBufferInSeconds / 0.1f;
  int64_t n = std::isfinite(scaled) ? std::max<int64_t>(0, static_cast<int64_t>(scaled)) : 0;
  const int64_t count = std::min<int64_t>(n, static_cast<int64_t>(energy.size()));
  auto last = energy.subspan(energy.size() - static_cast<size_t>(count));
  const int64_t keep = std::min<int64_t>(count, std::max<int64_t>(count - 10, 10));
  for (int64_t i = 0; i < keep; ++i)
    if (last[static_cast<size_t>(i)] > threshold) return true;
  return false;
}

std::vector<bool> AudioProcessor::calculateVoiceActivityInChunks(std::span<const float> samples, int64_t chunkCount,
                                                                 int64_t frameLength, int64_t overlap, float threshold) {
  std::vector<float> energies;
  const int64_t n = static_cast<int64_t>(samples.size());
  for (int64_t i = 0; i < chunkCount; ++i) {
    const int64_t start = std::min(i * frameLength, n);
    const int64_t end = std::min(i * frameLength + frameLength + overlap, n);
    energies.push_back(calculateAverageEnergy(samples.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start))));
  }
  std::vector<bool> flags;
  for (float e : energies) flags.push_back(e > threshold);
  return flags;
}

std::vector<std::pair<int64_t, int64_t>> AudioProcessor::calculateNonSilentChunks(std::span<const float> samples) {
  EnergyVAD vad(16000, 0.1f, 0.0f, 0.02f);
  return vad.calculateActiveChunks(samples);
}

}  // namespace murmeln
