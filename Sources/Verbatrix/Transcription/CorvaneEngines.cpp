#include "Verbatrix/Transcription/CorvaneEngines.hpp"

#include <algorithm>

#include "CorvaneAudio/ASR/AsrManager.hpp"
#include "CorvaneAudio/Shared/StreamingAudioSampleSource.hpp"
#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "Verbatrix/Transcription/SRT.hpp"
#include "Verbatrix/Transcription/TranscriptionUtils.hpp"

namespace verbatrix {

CorvaneSpeechRecognizer::CorvaneSpeechRecognizer() = default;
CorvaneSpeechRecognizer::~CorvaneSpeechRecognizer() = default;

void CorvaneSpeechRecognizer::loadModels() {
  const auto folder = corvane::AsrModels::download(std::nullopt, false, corvane::AsrModelVersion::v3);
  auto models = corvane::AsrModels::load(folder, std::nullopt, corvane::AsrModelVersion::v3);
  auto manager = std::make_shared<corvane::AsrManager>(corvane::ASRConfig::defaultConfig());
  manager->initialize(std::move(models));
  std::lock_guard lock(lock_);
  manager_ = std::move(manager);
}

std::vector<TranscriptionWord> CorvaneSpeechRecognizer::transcribe(std::span<const float> samples, int) {
  std::shared_ptr<corvane::AsrManager> manager;
  {
    std::lock_guard lock(lock_);
    manager = manager_;
  }
  if (!manager) throw CorvaneSpeechRecognizerError::modelsNotLoaded();
  // One window's worth is copied; a longer track is read chunk by chunk where it lies.
  constexpr size_t kOneWindow = 15 * 16000;
  const auto result =
      samples.size() <= kOneWindow
          ? manager->transcribe(std::vector<float>(samples.begin(), samples.end()), corvane::AudioSource::microphone)
          : manager->transcribeSampleSource(
                [samples](float* destination, int64_t offset, int64_t count) {
                  const auto from = static_cast<size_t>(std::clamp<int64_t>(offset, 0, int64_t(samples.size())));
                  const auto to = static_cast<size_t>(std::clamp<int64_t>(offset + count, 0, int64_t(samples.size())));
                  std::copy(samples.begin() + from, samples.begin() + to, destination);
                  std::fill(destination + (to - from), destination + count, 0.0f);
                },
                static_cast<int64_t>(samples.size()));
  if (result.tokenTimings) return mergeSubwords(*result.tokenTimings);
  if (!result.text.empty()) return {{result.text, 0.0, result.duration, result.confidence}};
  return {};
}

void CorvaneSpeechRecognizer::unloadModels() {
  std::lock_guard lock(lock_);
  manager_.reset();
}

std::vector<TranscriptionWord> CorvaneSpeechRecognizer::mergeSubwords(const std::vector<corvane::TokenTiming>& tokens) {
  std::vector<TranscriptionWord> words;
  std::string text;
  double start = 0, end = 0;
  float confidence = 1.0f;
  bool open = false;
  auto emit = [&](bool rounded) {
    auto trimmed = trimBlanks(text);
    if (trimmed.empty()) return;
    words.push_back({std::move(trimmed), rounded ? TranscriptionUtils::roundToMillis(start) : start,
                     rounded ? TranscriptionUtils::roundToMillis(end) : end, confidence});
  };
  for (const auto& token : tokens) {
    if (open && token.token.starts_with(' ')) {
      emit(true);
      open = false;
    }
    if (!open) {
      // The first word also weighs in the starting confidence of 1.
      if (!words.empty() || &token != &tokens.front()) confidence = token.confidence;
      else confidence = std::min(1.0f, token.confidence);
      text = token.token;
      start = token.startTime;
      open = true;
    } else {
      text += token.token;
      confidence = std::min(confidence, token.confidence);
    }
    end = token.endTime;
  }
  if (open) emit(false);
  return words;
}

CorvaneSpeakerDiarizer::CorvaneSpeakerDiarizer() = default;
CorvaneSpeakerDiarizer::~CorvaneSpeakerDiarizer() = default;

void CorvaneSpeakerDiarizer::loadModels() {
  auto models = corvane::OfflineDiarizerModels::load();
  auto manager = std::make_shared<corvane::OfflineDiarizerManager>(corvane::OfflineDiarizerConfig{});
  manager->initialize(std::move(models));
  std::lock_guard lock(lock_);
  manager_ = std::move(manager);
}

namespace {

// A track's samples where they lie, for the diarizer's stages.
class SpanSampleSource final : public corvane::StreamingAudioSampleSource {
 public:
  explicit SpanSampleSource(std::span<const float> samples) : samples_(samples) {}
  int64_t sampleCount() const override { return static_cast<int64_t>(samples_.size()); }
  void copySamples(float* destination, int64_t offset, int64_t count) const override {
    offset = std::max<int64_t>(offset, 0);
    if (count <= 0 || offset >= sampleCount()) return;
    const int64_t n = std::min(count, sampleCount() - offset);
    std::copy_n(samples_.begin() + offset, n, destination);
  }

 private:
  std::span<const float> samples_;
};

}  // namespace

std::vector<DiarizationSegment> CorvaneSpeakerDiarizer::diarize(std::span<const float> samples, int) {
  std::shared_ptr<corvane::OfflineDiarizerManager> manager;
  {
    std::lock_guard lock(lock_);
    manager = manager_;
  }
  if (!manager) throw CorvaneSpeakerDiarizerError::modelsNotLoaded();
  corvane::DiarizationResult result;
  try {
    result = manager->process(SpanSampleSource(samples), 0.0);
  } catch (const corvane::OfflineDiarizationError& e) {
    if (e.code() == corvane::OfflineDiarizationErrc::noSpeechDetected) return {};
    throw;
  }
  std::vector<DiarizationSegment> segments;
  segments.reserve(result.segments.size());
  for (const auto& s : result.segments)
    segments.push_back({s.speakerId(), static_cast<double>(s.startTimeSeconds()), static_cast<double>(s.endTimeSeconds())});
  return segments;
}

void CorvaneSpeakerDiarizer::unloadModels() {
  std::lock_guard lock(lock_);
  manager_.reset();
}

}  // namespace verbatrix
