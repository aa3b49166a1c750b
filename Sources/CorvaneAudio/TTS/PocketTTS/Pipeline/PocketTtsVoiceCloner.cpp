#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/Shared/AudioConverter.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsError.hpp"
#include "CorvaneAudio/TTS/Shared/FixedDecimals.hpp"
#include "CorvaneAudio/TTS/Shared/TtsFiles.hpp"
#include "Platform/Media/AudioFileReader.hpp"

namespace corvane::PocketTtsVoiceCloner {

namespace fs = std::filesystem;
using platform::nn::MultiArray;
using platform::nn::MultiArrayDataType;

namespace {

constexpr std::int64_t kEmbeddingDim = PocketTtsConstants::embeddingDim;
constexpr std::uintmax_t kFrameBytes = kEmbeddingDim * sizeof(float);

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsVoiceCloner");
  return instance;
}

PocketTTSError tooLong(const std::string& seconds) {
  return PocketTTSError::processingFailed("Audio too long for voice cloning: " + seconds + "s (maximum " +
                                          fixedDecimals(maxDurationSeconds, 1) + "s allowed)");
}
PocketTTSError tooLong(double seconds) { return tooLong(fixedDecimals(seconds, 1)); }

// A second past the limit, as the container check allows: a recording a little too long still
// learns its own length, and a longer one is refused without being decoded to its end.
constexpr double kDecodedSeconds = maxDurationSeconds + 1.0;

std::vector<float> loadAudio(const fs::path& file) {
  // A container that says it holds far more than can be cloned is refused before it is decoded,
  // so an hour of audio never lands in memory just to be turned down.
  try {
    const double estimate = platform::media::AudioFileReader(file).estimatedDurationSeconds();
    if (estimate > kDecodedSeconds) throw tooLong(estimate);
  } catch (const PocketTTSError&) {
    throw;
  } catch (const std::exception&) {
    // Unreadable files fail below, with the converter's own error.
  }
  constexpr auto kMaxFrames = static_cast<std::size_t>(kDecodedSeconds * sampleRate);
  std::vector<float> samples;
  try {
    platform::media::PcmFormat target;
    target.sampleRate = static_cast<double>(sampleRate);
    target.channelCount = 1;
    target.commonFormat = platform::media::PcmCommonFormat::float32;
    target.interleaved = false;
    // A container may not say how long it is: decoding stops past the limit all the same.
    samples = AudioConverter(target, false).resampleAudioFile(file, kMaxFrames);
    if (samples.empty()) throw PocketTTSError::processingFailed("Audio file contains no samples");
  } catch (const std::exception& e) {
    throw PocketTTSError::processingFailed(std::string("Failed to load audio file: ") + e.what());
  }
  if (samples.size() > kMaxFrames) throw tooLong("more than " + fixedDecimals(kDecodedSeconds, 1));
  return samples;
}

std::vector<float> extractConditioning(const MultiArray& output, std::int64_t frames, std::int64_t dim) {
  const std::int64_t wanted = frames * dim;
  std::vector<float> values;
  if (output.dataType() == MultiArrayDataType::float16) {
    values.reserve(static_cast<std::size_t>(wanted));
    for (std::int64_t i = 0; i < wanted; ++i) values.push_back(static_cast<float>(output.at({0, i / dim, i % dim})));
  } else {
    values = output.toFloatVector();
    values.resize(static_cast<std::size_t>(std::min<std::int64_t>(wanted, static_cast<std::int64_t>(values.size()))));
  }
  return values;
}

}  // namespace

PocketTtsVoiceData cloneVoice(const fs::path& audioFile, const platform::nn::Model& encoder) {
  return cloneVoice(loadAudio(audioFile), encoder);
}

PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const platform::nn::Model& encoder) {
  const double duration = static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
  if (duration < minDurationSeconds)
    throw PocketTTSError::processingFailed("Audio too short for voice cloning: " + fixedDecimals(duration, 1) +
                                           "s (minimum " + fixedDecimals(minDurationSeconds, 1) + "s required)");
  if (duration > maxDurationSeconds) throw tooLong(duration);

  const auto count = static_cast<std::int64_t>(samples.size());
  const std::int64_t padded = (count + frameSize - 1) / frameSize * frameSize;
  logger().info("Encoding " + std::to_string(padded) + " samples (" + fixedDecimals(duration, 1) + "s)");
  const MultiArray audio({1, 1, padded}, MultiArrayDataType::float32);  // zero-filled: the padding is silence
  std::memcpy(audio.data<float>(), samples.data(), samples.size() * sizeof(float));

  const auto result = encoder.prediction(platform::nn::DictionaryFeatureProvider{{"audio", audio}});
  const auto conditioning = result.multiArray("conditioning");
  if (!conditioning) throw PocketTTSError::processingFailed("Failed to get conditioning output from encoder");
  const auto& shape = conditioning->shape();
  if (shape.size() != 3)
    throw PocketTTSError::processingFailed("Conditioning output has shape " + conditioning->shapeString() +
                                           ", not [1, frames, dim]");
  const std::int64_t frames = shape[1];
  const std::int64_t dim = shape[2];
  // A prompt of another width cannot condition the synthesiser; refused now rather than at its first use.
  if (dim != kEmbeddingDim)
    throw PocketTTSError::processingFailed("Conditioning width " + std::to_string(dim) + " is not the embedding width " +
                                           std::to_string(kEmbeddingDim));
  const std::int64_t used = std::min(frames, maxVoiceFrames);
  logger().info("Encoded " + std::to_string(frames) + " frames, using " + std::to_string(used));

  std::vector<float> values = extractConditioning(*conditioning, used, dim);
  if (static_cast<std::int64_t>(values.size()) != used * dim)
    throw PocketTTSError::processingFailed("Conditioning extraction mismatch: got " + std::to_string(values.size()) +
                                           ", expected " + std::to_string(used * dim));
  return {std::move(values), used};
}

void saveVoice(const PocketTtsVoiceData& voice, const fs::path& file) {
  const std::string bytes = ttsfiles::littleEndianBytes(voice.audioPrompt);
  ttsfiles::replaceFile(file, bytes);
  logger().info("Saved voice to " + file.filename().string() + " (" + std::to_string(bytes.size() / 1024) + " KB)");
}

PocketTtsVoiceData loadVoice(const fs::path& file) {
  // Checked from the size, so a file of any length is judged without reading it.
  const std::uintmax_t size = fs::file_size(file);
  const std::uintmax_t values = size / sizeof(float);
  if (size < sizeof(float) || values % kEmbeddingDim != 0)
    throw PocketTTSError::processingFailed("Invalid voice file size: " + std::to_string(size) +
                                           " bytes (not divisible by embedding dim " + std::to_string(kEmbeddingDim) + ")");
  const std::uintmax_t frames = values / kEmbeddingDim;
  if (frames > static_cast<std::uintmax_t>(maxVoiceFrames))
    throw PocketTTSError::processingFailed("Voice file too large: " + std::to_string(frames) + " frames (max " +
                                           std::to_string(maxVoiceFrames) + ")");
  const std::string bytes = ttsfiles::readFile(file, frames * kFrameBytes + sizeof(float) - 1);
  if (bytes.size() / kFrameBytes != frames)
    throw PocketTTSError::processingFailed("Voice file " + file.filename().string() + " changed while it was read");
  logger().info("Loaded voice from " + file.filename().string() + ": " + std::to_string(frames) + " frames (" +
                std::to_string(size / 1024) + " KB)");
  return {ttsfiles::floatsFromLittleEndian(bytes, static_cast<std::size_t>(frames * kEmbeddingDim)),
          static_cast<std::int64_t>(frames)};
}

}  // namespace corvane::PocketTtsVoiceCloner
