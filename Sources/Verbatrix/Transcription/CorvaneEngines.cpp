#include "Verbatrix/Transcription/CorvaneEngines.hpp"

#include "CorvaneAudio/ASR/AsrManager.hpp"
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

std::vector<TranscriptionWord> CorvaneSpeechRecognizer::transcribe(const std::vector<float>& samples, int) {
  std::shared_ptr<corvane::AsrManager> manager;
  {
    std::lock_guard lock(lock_);
    manager = manager_;
  }
  if (!manager) throw CorvaneSpeechRecognizerError::modelsNotLoaded();
  const auto result = manager->transcribe(samples, corvane::AudioSource::microphone);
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

std::vector<DiarizationSegment> CorvaneSpeakerDiarizer::diarize(const std::vector<float>& samples, int) {
  std::shared_ptr<corvane::OfflineDiarizerManager> manager;
  {
    std::lock_guard lock(lock_);
    manager = manager_;
  }
  if (!manager) throw CorvaneSpeakerDiarizerError::modelsNotLoaded();
  corvane::DiarizationResult result;
  try {
    result = manager->process(samples);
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
