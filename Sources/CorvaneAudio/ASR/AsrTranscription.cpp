// Transcription entry points of AsrManager: length checks, the road (one window or chunks), the
// progress session of long inputs, rescoring, and priming both decoder states after success.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "CorvaneAudio/ASR/AsrManager.hpp"
#include "CorvaneAudio/Shared/ASRConstants.hpp"
#include "CorvaneAudio/Shared/StreamingAudioSampleSource.hpp"
#include "Platform/Media/AudioFileReader.hpp"

namespace corvane {

// Decodes each chunk from one decoder state of its own, reset before every window.
class AsrManager::ChunkRunner final : public ChunkWindowInference {
 public:
  explicit ChunkRunner(AsrManager& manager) : manager_(manager), state_(TdtDecoderState::makeZeroed()) {}

  ChunkWindowDecoding decodeWindow(const std::vector<float>& window, int64_t originalLength, int64_t actualAudioFrames,
                                   int64_t contextFrameAdjustment, bool isLastChunk,
                                   int64_t globalFrameOffset) override {
    state_.reset();
    auto [hypothesis, encoderLength] = manager_.executeMLInferenceWithTimings(
        window, originalLength, actualAudioFrames, state_, contextFrameAdjustment, isLastChunk, globalFrameOffset);
    return {std::move(hypothesis.tokenIds), std::move(hypothesis.timestamps), std::move(hypothesis.confidences),
            encoderLength, hypothesis.tokenLimitReached};
  }
  ASRResult processTranscriptionResult(const TranscriptionInput& input) override {
    return manager_.processTranscriptionResult(input);
  }

 private:
  AsrManager& manager_;
  TdtDecoderState state_;
};

namespace {

constexpr int64_t kMinimumSamples = 16000;

ChunkSampleReader readerOver(const std::vector<float>& samples) {
  return [&samples](float* destination, int64_t offset, int64_t count) {
    const auto total = static_cast<int64_t>(samples.size());
    offset = std::max<int64_t>(offset, 0);
    if (count <= 0 || offset >= total) return;
    const int64_t n = std::min(count, total - offset);
    std::memcpy(destination, samples.data() + offset, static_cast<size_t>(n) * sizeof(float));
  };
}

}  // namespace

void AsrManager::primeBothStates() {
  initializeDecoderState(microphoneDecoderState_);
  initializeDecoderState(systemDecoderState_);
}

ASRResult AsrManager::transcribe(const std::vector<float>& samples, AudioSource source) {
  const bool long_ = static_cast<int64_t>(samples.size()) > ASRConstants::maxModelSamples;
  if (long_) progressEmitter_->ensureSession();
  try {
    ASRResult result = transcribeWithState(samples, decoderState(source));
    primeBothStates();
    if (long_) progressEmitter_->finishSession();
    return result;
  } catch (...) {
    if (long_) progressEmitter_->failSession(std::current_exception());
    throw;
  }
}

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState) {
  if (!isAvailable()) throw ASRError::notInitialized();
  const auto n = static_cast<int64_t>(samples.size());
  if (n < kMinimumSamples) throw ASRError::invalidAudioData();
  const auto startTime = std::chrono::steady_clock::now();
  ASRResult result;
  if (n > ASRConstants::maxModelSamples) {
    result = transcribeChunked(readerOver(samples), n, startTime);
  } else {
    result = transcribeSingleWindow(samples, decoderState, startTime);
  }
  if (customVocabulary_ && vocabularyRescorer_) return applyVocabularyRescoring(result, samples);
  return result;
}

ASRResult AsrManager::transcribeSampleSource(const ChunkSampleReader& reader, int64_t sampleCount,
                                             std::optional<std::chrono::steady_clock::time_point> startTime) {
  if (!isAvailable()) throw ASRError::notInitialized();
  const auto start = startTime.value_or(std::chrono::steady_clock::now());
  if (sampleCount < kMinimumSamples) throw ASRError::invalidAudioData();
  const bool long_ = sampleCount > ASRConstants::maxModelSamples;
  if (long_) progressEmitter_->ensureSession();
  try {
    ASRResult result = transcribeChunked(reader, sampleCount, start);
    primeBothStates();
    if (long_) progressEmitter_->finishSession();
    return result;
  } catch (...) {
    if (long_) progressEmitter_->failSession(std::current_exception());
    throw;
  }
}

ASRResult AsrManager::transcribeChunked(const ChunkSampleReader& reader, int64_t sampleCount,
                                        std::chrono::steady_clock::time_point startTime) {
  ChunkProcessor processor(reader, sampleCount, 16000, 2.0, 1280);
  ChunkRunner runner(*this);
  std::shared_ptr<ProgressEmitter> emitter = progressEmitter_;
  return processor.process(runner, startTime, [emitter](double progress) { emitter->report(progress); });
}

ASRResult AsrManager::transcribe(const platform::media::PcmBuffer& buffer, AudioSource source) {
  return transcribe(audioConverter_.resampleBuffer(buffer), source);
}

ASRResult AsrManager::transcribe(const std::filesystem::path& audioFile, AudioSource source) {
  if (config_.streamingEnabled) {
    int64_t estimate = 0;
    {
      platform::media::AudioFileReader reader(audioFile);
      const double rate = reader.sourceFormat().sampleRate;
      const int64_t frames = reader.estimatedSourceFrames();
      if (rate > 0 && frames >= 0) {
        estimate = static_cast<int64_t>(
            std::ceil(static_cast<double>(config_.sampleRate) / rate * static_cast<double>(frames)));
      }
    }
    if (estimate > config_.streamingThreshold) return transcribeStreaming(audioFile, source);
  }
  return transcribe(audioConverter_.resampleAudioFile(audioFile), source);
}

ASRResult AsrManager::transcribeStreaming(const std::filesystem::path& audioFile, AudioSource /*source*/) {
  if (!isAvailable()) throw ASRError::notInitialized();
  // The processing time includes converting the file into the temporary sample file.
  const auto startTime = std::chrono::steady_clock::now();
  StreamingAudioSourceFactory factory;
  const DiskBackedAudioSampleSource source =
      factory.makeDiskBackedSource(audioFile, static_cast<int>(config_.sampleRate)).source;
  try {
    ASRResult result = transcribeSampleSource(
        [&source](float* destination, int64_t offset, int64_t count) { source.copySamples(destination, offset, count); },
        source.sampleCount(), startTime);
    source.cleanup();
    return result;
  } catch (...) {
    source.cleanup();
    throw;
  }
}

}  // namespace corvane
