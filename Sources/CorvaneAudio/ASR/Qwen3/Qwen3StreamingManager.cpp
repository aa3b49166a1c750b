#include "CorvaneAudio/ASR/Qwen3/Qwen3StreamingManager.hpp"

#include <cmath>
#include <stdexcept>

#include "CorvaneAudio/Shared/PrintfText.hpp"

namespace corvane {
namespace {

constexpr double kRate = 16000.0;

void check(double seconds, const char* name) {
  if (!(seconds >= 0) || !std::isfinite(seconds) || seconds * kRate > 0x1p40) {
    throw std::invalid_argument(std::string("Qwen3StreamingConfig: ") + name + " must be a finite, non-negative length");
  }
}

// The first `count` characters of UTF-8 text, never cutting one in two.
std::string prefixCharacters(const std::string& text, size_t count) {
  size_t end = 0;
  for (size_t characters = 0; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
    if (characters++ == count) break;
  }
  return text.substr(0, end);
}

void validate(const Qwen3StreamingConfig& config) {
  check(config.minAudioSeconds, "minAudioSeconds");
  check(config.chunkSeconds, "chunkSeconds");
  check(config.maxAudioSeconds, "maxAudioSeconds");
}

}  // namespace

Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3Recognizer> asrManager, Qwen3StreamingConfig config)
    : asrManager_(std::move(asrManager)), config_(config) {
  validate(config_);
}

void Qwen3StreamingManager::configure(Qwen3StreamingConfig config) {
  validate(config);
  std::lock_guard lock(mutex_);
  config_ = config;
}

void Qwen3StreamingManager::reset() {
  std::lock_guard lock(mutex_);
  resetLocked();
}

void Qwen3StreamingManager::resetLocked() {
  audioBuffer_.clear();
  lastTranscript_.clear();
  samplesSinceLastTranscribe_ = 0;
  // Transcriptions still running describe audio that is gone.
  ticketApplied_ = ticketsIssued_;
}

Qwen3StreamingManager::Run Qwen3StreamingManager::startRun() {
  Run run{audioBuffer_, std::nullopt, ++ticketsIssued_};
  if (config_.language) run.language = std::string(Qwen3AsrConfig::englishName(*config_.language));
  return run;
}

std::string Qwen3StreamingManager::transcribe(const Run& run) {
  return asrManager_->transcribe(run.samples, run.language, 512);
}

void Qwen3StreamingManager::completeRun(const Run& run, const std::string& text) {
  if (run.ticket <= ticketApplied_) return;
  ticketApplied_ = run.ticket;
  lastTranscript_ = text;
  samplesSinceLastTranscribe_ = 0;
}

std::optional<Qwen3StreamingResult> Qwen3StreamingManager::addAudio(const std::vector<float>& samples) {
  Run run;
  {
    std::lock_guard lock(mutex_);
    audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
    samplesSinceLastTranscribe_ += static_cast<int64_t>(samples.size());
    if (static_cast<double>(audioBuffer_.size()) / kRate < config_.minAudioSeconds ||
        static_cast<double>(samplesSinceLastTranscribe_) / kRate < config_.chunkSeconds) {
      return std::nullopt;
    }
    const auto limit = static_cast<size_t>(config_.maxAudioSeconds * kRate);
    if (audioBuffer_.size() > limit) {
      const size_t dropped = audioBuffer_.size() - limit;
      audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(dropped));
      logger_.debug(printfText("Trimmed %ld samples to stay under %fs limit", static_cast<long>(dropped),
                               config_.maxAudioSeconds));
    }
    run = startRun();
  }
  // A failure keeps the audio and the count of new samples: the next call tries again.
  std::string text = transcribe(run);
  {
    std::lock_guard lock(mutex_);
    completeRun(run, text);
  }
  const double seconds = static_cast<double>(run.samples.size()) / kRate;
  logger_.debug(printfText("Streaming update: %.1fs audio -> \"%s...\"", seconds, prefixCharacters(text, 50).c_str()));
  return Qwen3StreamingResult{std::move(text), seconds, false};
}

Qwen3StreamingResult Qwen3StreamingManager::finish() {
  std::optional<Run> run;
  int64_t count = 0;
  {
    std::lock_guard lock(mutex_);
    count = static_cast<int64_t>(audioBuffer_.size());
    if (samplesSinceLastTranscribe_ > 0 && count >= static_cast<int64_t>(config_.minAudioSeconds * kRate))
      run = startRun();
  }
  // A failure leaves the manager as it was.
  std::optional<std::string> text;
  if (run) text = transcribe(*run);
  std::lock_guard lock(mutex_);
  if (text) completeRun(*run, *text);
  const double seconds = static_cast<double>(count) / kRate;
  logger_.info(printfText("Streaming finished: %.1fs audio", seconds));
  Qwen3StreamingResult result{lastTranscript_, seconds, true};
  resetLocked();
  return result;
}

std::string Qwen3StreamingManager::currentTranscript() const {
  std::lock_guard lock(mutex_);
  return lastTranscript_;
}

double Qwen3StreamingManager::currentAudioDuration() const {
  std::lock_guard lock(mutex_);
  return static_cast<double>(audioBuffer_.size()) / kRate;
}

}  // namespace corvane
