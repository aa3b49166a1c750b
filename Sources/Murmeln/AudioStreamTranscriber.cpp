#include "Murmeln/AudioStreamTranscriber.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>

#include "Murmeln/Core/Logging.hpp"
#include "Murmeln/Text/TextUtilities.hpp"

namespace murmeln {

namespace {
// User-perceived characters.
size_t characterCount(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
  if (U_FAILURE(status)) return static_cast<size_t>(s.countChar32());
  it->setText(s);
  size_t count = 0;
  for (int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++count;
  return count;
}
}  // namespace

std::shared_ptr<AudioStreamTranscriber> AudioStreamTranscriber::create(
    std::shared_ptr<AudioEncoding> audioEncoder, std::shared_ptr<FeatureExtracting> featureExtractor,
    std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder, WhisperTokenizerPtr tokenizer,
    std::shared_ptr<AudioProcessing> audioProcessor, DecodingOptions decodingOptions, int requiredSegmentsForConfirmation,
    float silenceThreshold, int compressionCheckWindow, bool useVAD, StateChangeCallback stateChangeCallback) {
  std::shared_ptr<AudioStreamTranscriber> t(new AudioStreamTranscriber());
  t->transcribeTask_ = std::make_shared<TranscribeTask>(TranscriptionTimings{}, std::make_shared<Progress>(), audioProcessor,
                                                        audioEncoder, featureExtractor, segmentSeeker, textDecoder, tokenizer);
  t->audioProcessor_ = std::move(audioProcessor);
  t->decodingOptions_ = std::move(decodingOptions);
  t->requiredSegmentsForConfirmation_ = std::max(0, requiredSegmentsForConfirmation);
  t->silenceThreshold_ = silenceThreshold;
  t->compressionCheckWindow_ = std::max(0, compressionCheckWindow);
  t->useVAD_ = useVAD;
  t->stateChangeCallback_ = std::move(stateChangeCallback);
  t->executor_ = std::make_unique<platform::SerialQueue>("murmeln.stream");
  return t;
}

AudioStreamTranscriber::~AudioStreamTranscriber() {
  executor_.reset();  // finishes queued notices first
}

AudioStreamTranscriber::State AudioStreamTranscriber::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

template <class F>
void AudioStreamTranscriber::change(F&& mutate) {
  std::unique_lock lock(mutex_);
  State before = state_;
  mutate(state_);
  State after = state_;
  auto callback = stateChangeCallback_;
  lock.unlock();
  if (callback) callback(before, after);
}

std::optional<bool> AudioStreamTranscriber::shouldStopEarly(const TranscriptionProgress& progress,
                                                            const DecodingOptions& options, int w) {
  if (progress.tokens.size() > static_cast<size_t>(std::max(w, 0))) {
    std::vector<int> last(progress.tokens.end() - w, progress.tokens.end());
    // An absent threshold switches the check off, as it does for the fallback rule.
    if (options.compressionRatioThreshold && TextUtilities::compressionRatio(last) > *options.compressionRatioThreshold)
      return false;
  }
  if (progress.avgLogprob && options.logProbThreshold && *progress.avgLogprob < *options.logProbThreshold) return false;
  return std::nullopt;
}

void AudioStreamTranscriber::startStreamTranscription() {
  {
    std::lock_guard lock(mutex_);
    if (state_.isRecording) return;
  }
  if (!AudioProcessor::requestRecordPermission()) {
    Logging::error("Microphone access was not granted.");
    return;
  }
  change([](State& s) { s.isRecording = true; });
  std::weak_ptr<AudioStreamTranscriber> weak = weak_from_this();
  try {
    audioProcessor_->startRecordingLive(std::nullopt, [weak](const std::vector<float>&) {
      auto self = weak.lock();
      if (!self) return;
      self->executor_->async([weak] {
        if (auto t = weak.lock()) {
          auto energy = t->audioProcessor_->relativeEnergy();
          t->change([&](State& s) { s.bufferEnergy = std::move(energy); });
        }
      });
    });
  } catch (...) {
    // A failed start leaves nothing recording and nothing stuck.
    endRecording();
    throw;
  }
  Logging::info("Realtime transcription has started");
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (!state_.isRecording) break;
    }
    try {
      transcribeCurrentBuffer();
    } catch (const std::exception& e) {
      Logging::error(std::string("Error: ") + e.what());
      endRecording();
      break;
    }
  }
}

void AudioStreamTranscriber::endRecording() {
  change([](State& s) { s.isRecording = false; });
  audioProcessor_->stopRecording();
  wake_.notify_all();
}

void AudioStreamTranscriber::stopStreamTranscription() {
  change([](State& s) { s.isRecording = false; });
  audioProcessor_->stopRecording();
  wake_.notify_all();
  Logging::info("Realtime transcription has ended");
}

void AudioStreamTranscriber::transcribeCurrentBuffer() {
  const std::vector<float> samples = audioProcessor_->audioSamples();
  int64_t lastBufferSize;
  {
    std::lock_guard lock(mutex_);
    lastBufferSize = state_.lastBufferSize;
  }
  const float nextBufferSeconds = static_cast<float>(static_cast<int64_t>(samples.size()) - lastBufferSize) / 16000.0f;
  auto waitABit = [&] {
    change([](State& s) {
      if (s.currentText.empty()) s.currentText = "Waiting for speech...";
    });
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(100), [&] { return !state_.isRecording; });
  };
  if (!(nextBufferSeconds > 1.0f)) {
    waitABit();
    return;
  }
  if (useVAD_ && !AudioProcessor::isVoiceDetected(audioProcessor_->relativeEnergy(), nextBufferSeconds, silenceThreshold_)) {
    Logging::debug("No voice detected, skipping transcribe");
    waitABit();
    return;
  }
  change([&](State& s) { s.lastBufferSize = static_cast<int64_t>(samples.size()); });
  auto result = transcribeAudioSamples(samples);
  executor_->sync([] {});  // progress notices of this pass are applied first
  change([](State& s) { s.currentText.clear(); });
  change([](State& s) { s.unconfirmedText.clear(); });
  auto segments = result->segments();
  const size_t n = segments.size();
  const size_t r = static_cast<size_t>(requiredSegmentsForConfirmation_);
  if (n > r) {
    std::vector<TranscriptionSegment> confirm(segments.begin(), segments.end() - static_cast<long>(r));
    State current = state();
    if (confirm.back().end > current.lastConfirmedSegmentEndSeconds) {
      change([&](State& s) { s.lastConfirmedSegmentEndSeconds = confirm.back().end; });
      const auto& have = current.confirmedSegments;
      bool present = std::search(have.begin(), have.end(), confirm.begin(), confirm.end()) != have.end();
      if (!present)
        change([&](State& s) { s.confirmedSegments.insert(s.confirmedSegments.end(), confirm.begin(), confirm.end()); });
    }
    change([&](State& s) { s.unconfirmedSegments.assign(segments.end() - static_cast<long>(r), segments.end()); });
  } else {
    change([&](State& s) { s.unconfirmedSegments = segments; });
  }
}

TranscriptionResultPtr AudioStreamTranscriber::transcribeAudioSamples(const std::vector<float>& samples) {
  DecodingOptions options = decodingOptions_;
  options.clipTimestamps = {state().lastConfirmedSegmentEndSeconds};
  std::weak_ptr<AudioStreamTranscriber> weak = weak_from_this();
  const int window = compressionCheckWindow_;
  auto progress = [weak, options, window](const TranscriptionProgress& p) -> std::optional<bool> {
    if (auto self = weak.lock()) self->executor_->async([weak, p] {
        if (auto t = weak.lock()) t->onProgressCallback(p);
      });
    return shouldStopEarly(p, options, window);
  };
  return transcribeTask_->run(samples, options, progress);
}

void AudioStreamTranscriber::onProgressCallback(const TranscriptionProgress& progress) {
  const int fallbacks = static_cast<int>(progress.timings.totalDecodingFallbacks);
  State current = state();
  if (characterCount(progress.text) < characterCount(current.currentText)) {
    if (fallbacks == current.currentFallbacks) {
      change([&](State& s) { s.unconfirmedText.push_back(current.currentText); });
    } else {
      Logging::info("Fallback occured: " + std::to_string(fallbacks));
    }
  }
  change([&](State& s) { s.currentText = progress.text; });
  change([&](State& s) { s.currentFallbacks = fallbacks; });
}

}  // namespace murmeln
