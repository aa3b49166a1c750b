#include "Murmeln/Audio/AudioProcessor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

#include "Murmeln/Audio/VoiceActivityDetector.hpp"
#include "Murmeln/Core/JsonValues.hpp"
#include "Murmeln/Core/Logging.hpp"
#include "Murmeln/Core/PlatformHelpers.hpp"
#include "Murmeln/Core/WhisperError.hpp"

namespace murmeln {

std::optional<MultiArray> AudioProcessor::padOrTrim(std::span<const float> audio, int64_t startAt, int64_t toLength) {
  return padOrTrimAudio(audio, startAt, toLength);
}

std::optional<MultiArray> AudioProcessor::padOrTrimAudio(std::span<const float> audio, int64_t startAt, int64_t length) {
  if (startAt < 0 || startAt >= static_cast<int64_t>(audio.size())) {
    Logging::error("startIndex is outside the buffer size");
    return std::nullopt;
  }
  if (length <= 0) return std::nullopt;
  MultiArray out({length}, platform::nn::MultiArrayDataType::float32);
  float* data = out.data<float>();
  const int64_t take = std::min<int64_t>(length, static_cast<int64_t>(audio.size()) - startAt);
  std::copy(audio.begin() + startAt, audio.begin() + startAt + take, data);
  return out;
}

void to_json(nlohmann::json& j, const ChannelMode& mode) {
  if (mode.kind == ChannelMode::Kind::specificChannel) {
    j = {{"specificChannel", {{"_0", mode.channel}}}};
  } else {
    nlohmann::json payload = nlohmann::json::object();
    if (mode.channels) payload["_0"] = *mode.channels;
    j = {{"sumChannels", payload}};
  }
}

void from_json(const nlohmann::json& j, ChannelMode& mode) {
  const bool specific = j.is_object() && j.contains("specificChannel");
  const bool sum = j.is_object() && j.contains("sumChannels");
  if (specific == sum) throw std::invalid_argument("Invalid number of keys found, expected one.");
  const nlohmann::json& payload = j.at(specific ? "specificChannel" : "sumChannels");
  if (!payload.is_object()) throw std::invalid_argument("expected an object for the channel mode's value");
  if (specific) {
    mode = ChannelMode::specificChannel(readJson<int>(payload.at("_0")));
  } else if (payload.contains("_0") && !payload.at("_0").is_null()) {
    mode = ChannelMode::sumChannels(readJson<std::vector<int>>(payload.at("_0")));
  } else {
    mode = ChannelMode::sumChannels();
  }
}

namespace {

using platform::media::PcmBuffer;
using platform::media::PcmFormat;

constexpr double kTargetRate = 16000.0;
// Never reserve more output than this ahead of the audio actually read: a container's length is
// only a claim (4 h of 16 kHz samples).
constexpr int64_t kMaxReservedFrames = int64_t(4) * 3600 * 16000;

// Frames at `seconds` into a stream of `rate`, truncated; saturates instead of overflowing.
int64_t framesAt(double seconds, double rate) {
  const double frames = seconds * rate;
  if (!(frames < 9.0e18)) return std::numeric_limits<int64_t>::max();
  return frames <= 0 ? 0 : static_cast<int64_t>(frames);
}

void requireValidTimes(std::optional<double> startTime, std::optional<double> endTime) {
  const double start = startTime.value_or(0.0);
  if (!std::isfinite(start) || start < 0)
    throw WhisperError::loadAudioFailed("Invalid start time " + Logging::shortest(start) + " s");
  if (endTime && std::isnan(*endTime)) throw WhisperError::loadAudioFailed("Invalid end time nan s");
  if (endTime && *endTime < start)
    throw WhisperError::loadAudioFailed("End time " + Logging::shortest(*endTime) + " s is before start time " +
                                        Logging::shortest(start) + " s");
}

std::string bufferDetails(double rate, int channels, std::optional<int64_t> frames) {
  const std::string length = frames ? std::to_string(*frames) : "unknown";
  const std::string duration = frames && rate > 0 ? Logging::shortest(static_cast<double>(*frames) / rate) : "unknown";
  return "Sample Rate: " + Logging::shortest(rate) + " Hz, Channel Count: " + std::to_string(channels) +
         ", Frame Length: " + length + ", Duration: " + duration + "s";
}

PcmBuffer monoBuffer(const std::vector<float>& samples, double rate = kTargetRate) {
  PcmBuffer buffer(PcmFormat::standard(rate, 1), samples.size());
  if (!samples.empty()) std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
  buffer.setFrameLength(samples.size());
  return buffer;
}

// The converting route, appending to `out`: what resampleAudio(file...) returns as a buffer.
bool resampleInto(AudioFile& file, double sampleRate, uint32_t channelCount, const ChannelMode& mode,
                  std::optional<int64_t> frameCount, uint32_t maxReadFrameSize, std::vector<float>& out) {
  const double fileRate = file.sampleRate();
  const int64_t start = file.framePosition();
  const auto length = file.length();
  const int64_t unbounded = std::numeric_limits<int64_t>::max();
  const int64_t count = frameCount ? *frameCount : (length ? *length - start : unbounded - start);
  int64_t endPosition = count >= unbounded - start ? unbounded : start + count;
  if (length) endPosition = std::min(endPosition, *length);
  if (sampleRate <= 0 || channelCount < 1) {
    Logging::error("Failed to create output audio format");
    return false;
  }
  const bool bounded = endPosition != unbounded;
  const double duration = static_cast<double>(count) / fileRate;
  if (bounded && Logging::enabled(Logging::LogLevel::debug))
    Logging::debug("Resampling " + Logging::twoDecimals(duration) + " seconds of audio");
  // The output's room, as the whole duration at the target rate gives it.
  const double room = duration * sampleRate;
  const std::size_t capacity = bounded && room < 9.0e18 ? static_cast<std::size_t>(std::max(room, 0.0))
                                                        : std::numeric_limits<std::size_t>::max();
  const std::size_t base = out.size();
  try {
    out.reserve(base + static_cast<std::size_t>(std::min<double>(static_cast<double>(capacity), kMaxReservedFrames)));
  } catch (const std::exception&) {
    Logging::error("Failed to create output buffer");
    return false;
  }
  // No larger than the reads need: a short stretch of a file takes a short buffer.
  PcmBuffer readBuffer(file.processingFormat(),
                       static_cast<std::size_t>(std::clamp<int64_t>(endPosition - start, 1, maxReadFrameSize)));
  int64_t position = start;
  while (position < endPosition) {
    const int64_t framesToRead = std::min<int64_t>(endPosition - file.framePosition(), maxReadFrameSize);
    if (Logging::enabled(Logging::LogLevel::debug))
      Logging::debug("Resampling " + Logging::twoDecimals(static_cast<double>(position) / fileRate) + "s - " +
                     Logging::twoDecimals(static_cast<double>(position + framesToRead) / fileRate) + "s");
    try {
      file.read(readBuffer, static_cast<std::size_t>(std::max<int64_t>(framesToRead, 0)));
    } catch (const std::exception& e) {
      Logging::error(std::string("Error reading audio file: ") + e.what());
      return false;
    }
    // The audio ended before the length the container claimed.
    if (readBuffer.frameLength() == 0) break;
    auto mono = AudioProcessor::convertToMono(readBuffer, mode);
    if (!mono) {
      Logging::error("Failed to process audio channels");
      return false;
    }
    auto converted = AudioProcessor::resampleAudio(*mono, sampleRate, channelCount);
    if (!converted) {
      Logging::error("Failed to resample audio chunk");
      return false;
    }
    // The output's room cuts a chunk that does not fit.
    if (!appendContents(out, base, capacity, PcmFormat::standard(sampleRate, 1), *converted, 0, converted->frameLength())) {
      Logging::error("Failed to append audio chunk");
      return false;
    }
    position += framesToRead;
    if (file.atEnd()) break;
  }
  return true;
}

// loadAudio(fromFile:) appending its samples to `out`.
void loadInto(AudioFile& file, const ChannelMode& mode, std::optional<double> startTime, std::optional<double> endTime,
              std::optional<uint32_t> maxReadFrameSize, std::vector<float>& out) {
  requireValidTimes(startTime, endTime);
  if (maxReadFrameSize && *maxReadFrameSize == 0) throw WhisperError::loadAudioFailed("Invalid read size of 0 frames");
  const double rate = file.sampleRate();
  const int channels = file.channelCount();
  const auto length = file.length();
  if (!(rate > 0) || channels < 1) throw WhisperError::loadAudioFailed("Invalid audio format in " + file.path().string());
  const int64_t startFrame = framesAt(startTime.value_or(0.0), rate);
  int64_t endFrame = endTime ? framesAt(*endTime, rate) : std::numeric_limits<int64_t>::max();
  if (length) endFrame = std::min(endFrame, *length);
  const int64_t frameCount = std::max<int64_t>(endFrame - startFrame, 0);
  const std::size_t base = out.size();
  file.setFramePosition(startFrame);
  if (rate == kTargetRate && channels == 1) {
    const uint32_t step = maxReadFrameSize.value_or(AudioProcessor::defaultMaxReadFrameSize);
    try {
      out.reserve(base + static_cast<std::size_t>(std::min(frameCount, kMaxReservedFrames)));
      PcmBuffer chunk(file.processingFormat(), step);
      for (int64_t left = frameCount; left > 0 && !file.atEnd();) {
        const std::size_t got = file.read(chunk, static_cast<std::size_t>(std::min<int64_t>(left, step)));
        if (got == 0) break;
        const float* data = chunk.floatChannelData(0);
        out.insert(out.end(), data, data + got);
        left -= static_cast<int64_t>(got);
      }
    } catch (const std::bad_alloc&) {
      throw WhisperError::loadAudioFailed("Unable to create audio buffer");
    } catch (const std::exception& e) {
      throw WhisperError::loadAudioFailed(std::string("Failed to read audio file: ") + e.what());
    }
  } else if (frameCount > 0 &&
             !resampleInto(file, kTargetRate, 1, mode, frameCount,
                           maxReadFrameSize.value_or(AudioProcessor::defaultMaxReadFrameSize), out)) {
    throw WhisperError::loadAudioFailed("Failed to process audio buffer");
  }
  if (Logging::enabled(Logging::LogLevel::debug)) {
    Logging::debug("Audio source details - " + bufferDetails(rate, channels, length));
    Logging::debug("Audio buffer details - " +
                   bufferDetails(kTargetRate, 1, static_cast<int64_t>(out.size() - base)));
  }
  Logging::logCurrentMemoryUsage("After loadAudio function");
}

AudioFile openForLoading(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw WhisperError::loadAudioFailed("Resource path does not exist " + path.string());
  return AudioFile(path);
}

}  // namespace

PcmBuffer AudioProcessor::loadAudio(const std::filesystem::path& path, const ChannelMode& mode,
                                    std::optional<double> startTime, std::optional<double> endTime,
                                    std::optional<uint32_t> maxReadFrameSize) {
  AudioFile file = openForLoading(path);
  return loadAudio(file, mode, startTime, endTime, maxReadFrameSize);
}

PcmBuffer AudioProcessor::loadAudio(AudioFile& file, const ChannelMode& mode, std::optional<double> startTime,
                                    std::optional<double> endTime, std::optional<uint32_t> maxReadFrameSize) {
  std::vector<float> samples;
  loadInto(file, mode, startTime, endTime, maxReadFrameSize, samples);
  return monoBuffer(samples);
}

std::vector<float> AudioProcessor::loadAudioAsFloatArray(const std::filesystem::path& path, const ChannelMode& mode,
                                                         std::optional<double> startTime, std::optional<double> endTime) {
  AudioFile file = openForLoading(path);
  requireValidTimes(startTime, endTime);
  const double rate = file.sampleRate();
  const auto length = file.length();
  const double seconds = length ? static_cast<double>(*length) / rate : std::numeric_limits<double>::infinity();
  double current = startTime.value_or(0.0);
  const double end = std::min(endTime.value_or(seconds), seconds);
  std::vector<float> samples;
  if (std::isfinite(end) && end > current) {
    // The stretches land in one array sized for the whole span (never beyond the cap: the length
    // may be a lie).
    samples.reserve(static_cast<std::size_t>(std::min<double>((end - current) * kTargetRate + 1, kMaxReservedFrames)));
  }
  // Each stretch continues where the last one stopped, so the file is decoded once, front to back.
  while (current < end && !file.atEnd()) {
    const double stretchEnd = std::min(current + stretchSeconds, end);
    loadInto(file, mode, current, stretchEnd, std::nullopt, samples);
    current = stretchEnd;
  }
  return samples;
}

std::vector<AudioProcessor::LoadOutcome> AudioProcessor::loadAudio(const std::vector<std::filesystem::path>& paths,
                                                                   const ChannelMode& mode) {
  std::vector<LoadOutcome> outcomes(paths.size());
  std::vector<std::thread> loaders;
  loaders.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i)
    loaders.emplace_back([&, i] {
      try {
        outcomes[i] = loadAudioAsFloatArray(paths[i], mode, 0.0, std::nullopt);
      } catch (...) {
        outcomes[i] = std::current_exception();
      }
    });
  for (auto& loader : loaders) loader.join();
  return outcomes;
}

std::future<PcmBuffer> AudioProcessor::loadAudioAsync(const std::filesystem::path& path) {
  return std::async(std::launch::async, [path] { return loadAudio(path); });
}

std::optional<PcmBuffer> AudioProcessor::resampleAudio(AudioFile& file, double sampleRate, uint32_t channelCount,
                                                       const ChannelMode& mode, std::optional<int64_t> frameCount,
                                                       uint32_t maxReadFrameSize) {
  if (maxReadFrameSize == 0) return std::nullopt;
  std::vector<float> samples;
  if (channelCount != 1) {
    Logging::error("Failed to create output audio format");
    return std::nullopt;
  }
  if (!resampleInto(file, sampleRate, channelCount, mode, frameCount, maxReadFrameSize, samples)) return std::nullopt;
  return monoBuffer(samples, sampleRate);
}

std::optional<PcmBuffer> AudioProcessor::resampleAudio(const PcmBuffer& buffer, double sampleRate, uint32_t channelCount) {
  if (!(sampleRate >= 1 && sampleRate <= 768000) || channelCount < 1 || channelCount > 64) {
    Logging::error("Failed to create output audio format");
    return std::nullopt;
  }
  std::optional<platform::media::Resampler> converter;
  try {
    converter.emplace(platform::media::AudioFormat{static_cast<int>(buffer.format().sampleRate), buffer.format().channelCount},
                      platform::media::AudioFormat{static_cast<int>(sampleRate), static_cast<int>(channelCount)});
  } catch (const std::exception&) {
    Logging::error("Failed to create audio converter");
    return std::nullopt;
  }
  try {
    return resampleBuffer(buffer, *converter);
  } catch (const std::exception& e) {
    Logging::error(std::string("Failed to resample buffer: ") + e.what());
    return std::nullopt;
  }
}

PcmBuffer AudioProcessor::resampleBuffer(const PcmBuffer& buffer, platform::media::Resampler& converter) {
  const auto in = converter.inputFormat();
  const auto outFormat = converter.outputFormat();
  double capacity = static_cast<double>(outFormat.sampleRate) * static_cast<double>(buffer.frameLength()) /
                    static_cast<double>(in.sampleRate);
  if (capacity != std::floor(capacity)) {
    const double rounded = std::max(1.0, std::nearbyint(capacity));  // ties to even
    if (Logging::enabled(Logging::LogLevel::debug))
      Logging::debug("Rounding buffer frame capacity from " + Logging::shortest(capacity) + " to " +
                     Logging::shortest(rounded) + " to better fit new sample rate");
    capacity = rounded;
  }
  const auto frames = static_cast<std::size_t>(static_cast<uint32_t>(std::min(capacity, 4294967295.0)));
  std::optional<PcmBuffer> out;
  try {
    out.emplace(PcmFormat::standard(outFormat.sampleRate, outFormat.channels), frames);
  } catch (const std::exception&) {
    throw WhisperError::audioProcessingFailed("Failed to create converted buffer");
  }
  if (buffer.frameLength() == 0) return std::move(*out);  // the supplier's end of stream at once
  const int channels = buffer.format().channelCount;
  if (channels != in.channels || !buffer.floatChannelData(0))
    throw WhisperError::audioProcessingFailed("Error converting audio: the buffer does not match the converter's input");
  std::vector<float> interleaved(buffer.frameLength() * static_cast<std::size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    const float* from = buffer.floatChannelData(c);
    for (std::size_t i = 0; i < buffer.frameLength(); ++i)
      interleaved[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = from[i * buffer.stride()];
  }
  std::vector<float> converted;
  try {
    converter.process(interleaved.data(), buffer.frameLength(), converted);
    converter.flush(converted);
  } catch (const std::exception& e) {
    throw WhisperError::audioProcessingFailed(std::string("Error converting audio: ") + e.what());
  }
  const auto outChannels = static_cast<std::size_t>(outFormat.channels);
  const std::size_t produced = std::min(converted.size() / outChannels, frames);
  for (std::size_t c = 0; c < outChannels; ++c) {
    float* to = out->floatChannelData(static_cast<int>(c));
    for (std::size_t i = 0; i < produced; ++i) to[i] = converted[i * outChannels + c];
  }
  out->setFrameLength(produced);
  return std::move(*out);
}

std::optional<PcmBuffer> AudioProcessor::convertToMono(const PcmBuffer& buffer, const ChannelMode& mode) {
  const int channels = buffer.format().channelCount;
  if (channels < 2) return buffer;
  if (!buffer.floatChannelData(0)) {
    Logging::error("Buffer did not contain floatChannelData.");
    return std::nullopt;
  }
  if (!(buffer.format().sampleRate > 0)) {
    Logging::error("Failed to create AVAudioFormat object.");
    return std::nullopt;
  }
  std::optional<PcmBuffer> mono;
  try {
    mono.emplace(PcmFormat::standard(buffer.format().sampleRate, 1), buffer.frameCapacity());
  } catch (const std::exception&) {
    Logging::error("Failed to create mono buffer.");
    return std::nullopt;
  }
  const std::size_t frames = buffer.frameLength();
  const std::size_t step = buffer.stride();
  mono->setFrameLength(frames);
  float* out = mono->floatChannelData(0);
  auto copyChannel = [&](int c) {
    const float* from = buffer.floatChannelData(c);
    for (std::size_t i = 0; i < frames; ++i) out[i] = from[i * step];
  };
  if (mode.kind == ChannelMode::Kind::specificChannel) {
    copyChannel(mode.channel >= 0 && mode.channel < channels ? mode.channel : 0);
    return mono;
  }
  std::vector<int> selected;
  if (!mode.channels || mode.channels->empty()) {
    for (int c = 0; c < channels; ++c) selected.push_back(c);
  } else {
    for (int c : *mode.channels)
      if (c >= 0 && c < channels) selected.push_back(c);
  }
  if (selected.empty()) {
    copyChannel(0);
    Logging::debug("No valid channel indices provided, defaulting to first channel");
    return mono;
  }
  // The mix keeps the peak of the loudest selected channel, within each buffer mixed.
  float peak = 0;
  for (int c : selected) {
    const float* from = buffer.floatChannelData(c);
    for (std::size_t i = 0; i < frames; ++i) {
      out[i] += from[i * step];
      peak = std::max(peak, std::fabs(from[i * step]));
    }
  }
  float sumPeak = 0;
  for (std::size_t i = 0; i < frames; ++i) sumPeak = std::max(sumPeak, std::fabs(out[i]));
  const float scale = peak / (sumPeak > 0.0001f ? sumPeak : 0.0001f);
  for (std::size_t i = 0; i < frames; ++i) out[i] *= scale;
  return mono;
}

std::vector<float> AudioProcessor::convertBufferToArray(PcmBuffer& buffer, int chunkSize) {
  float* data = buffer.floatChannelData(0);
  if (!data) return {};
  const std::size_t frames = buffer.frameLength();
  const std::size_t step = buffer.stride();
  const std::size_t chunk = chunkSize > 0 ? static_cast<std::size_t>(chunkSize) : std::max<std::size_t>(frames, 1);
  std::vector<float> out;
  out.reserve(frames);
  for (std::size_t at = 0; at < frames; at += chunk) {
    const std::size_t n = std::min(chunk, frames - at);
    for (std::size_t i = at; i < at + n; ++i) out.push_back(data[i * step]);
    for (std::size_t i = at; i < at + n; ++i) data[i * step] = 0.0f;
  }
  return out;
}

std::optional<AudioProcessor::WaveformImage> AudioProcessor::createWaveformImage(std::span<const float> audio, double width,
                                                                                 double height) {
  if (!(width >= 1 && height >= 1 && width < 1e9 && height < 1e9)) return std::nullopt;
  const auto w = static_cast<int64_t>(width);
  const auto h = static_cast<int64_t>(height);
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > audio.size()) return std::nullopt;
  WaveformImage image{static_cast<int>(w), static_cast<int>(h), {}};
  const auto bytes = static_cast<std::size_t>(w * h) * sizeof(float);
  const auto* raw = reinterpret_cast<const uint8_t*>(audio.data());
  image.pixels.assign(raw, raw + bytes);
  return image;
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
