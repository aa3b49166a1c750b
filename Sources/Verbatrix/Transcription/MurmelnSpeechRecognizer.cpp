#include "Verbatrix/Transcription/MurmelnSpeechRecognizer.hpp"

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdio>

#include "Murmeln/Murmeln.hpp"
#include "Verbatrix/Log.hpp"

namespace verbatrix {

namespace {

constexpr const char* kTag = "Murmeln";

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

double roundedToMillisecond(float seconds) { return std::round(static_cast<double>(seconds) * 1000.0) / 1000.0; }

std::string trimBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

}  // namespace

MurmelnSpeechRecognizer::MurmelnSpeechRecognizer(std::string model, std::optional<std::string> language)
    : modelName_(std::move(model)), language_(std::move(language)) {}

MurmelnSpeechRecognizer::~MurmelnSpeechRecognizer() = default;

void MurmelnSpeechRecognizer::loadModels() {
  murmeln::MurmelnConfig config;
  config.model = modelName_;
  config.verbose = false;
  config.logLevel = murmeln::Logging::LogLevel::none;
  config.download = true;
  config.useBackgroundDownloadSession = false;
  std::stop_token stop;
  {
    std::lock_guard lock(lock_);
    stop = loadStop_.get_token();
  }
  std::shared_ptr<murmeln::Murmeln> created;
  try {
    created = murmeln::Murmeln::create(config, stop);
  } catch (...) {
    // A stopped download surfaces as the hub's or the package's error; it was a cancellation.
    if (stop.stop_requested()) throw murmeln::CancellationError();
    throw;
  }
  std::lock_guard lock(lock_);
  if (stop.stop_requested()) throw murmeln::CancellationError();
  pipe_ = std::move(created);
}

void MurmelnSpeechRecognizer::unloadModels() {
  std::lock_guard lock(lock_);
  pipe_.reset();
  loadStop_.request_stop();
  loadStop_ = std::stop_source();
}

bool MurmelnSpeechRecognizer::isLoaded() const {
  std::lock_guard lock(lock_);
  return pipe_ != nullptr;
}

void MurmelnSpeechRecognizer::setOnChunkProgress(std::function<void(int, int)> hook) {
  std::lock_guard lock(hookLock_);
  onChunkProgress_ = std::move(hook);
}

murmeln::DecodingOptions MurmelnSpeechRecognizer::decodingOptions(const std::optional<std::string>& language) {
  return murmeln::DecodingOptions({
      .verbose = false,
      .task = murmeln::DecodingTask::transcribe,
      .language = language,
      .temperature = 0.0f,
      .temperatureIncrementOnFallback = 0.2f,
      .temperatureFallbackCount = 0,
      .sampleLength = 224,
      .topK = 5,
      .usePrefillPrompt = true,
      .usePrefillCache = true,
      // Left out, it would follow the prefill prompt and stay off, and the prompt would then
      // force English on every window: without a chosen language each window's is detected.
      .detectLanguage = language ? std::nullopt : std::optional<bool>(true),
      .skipSpecialTokens = false,
      .withoutTimestamps = false,
      .wordTimestamps = true,
      .maxInitialTimestamp = std::nullopt,
      .maxWindowSeek = std::nullopt,
      .clipTimestamps = {},
      .windowClipTime = 1.0f,
      .promptTokens = std::nullopt,
      .prefixTokens = std::nullopt,
      .suppressBlank = false,
      .supressTokens = std::nullopt,
      .compressionRatioThreshold = std::nullopt,
      .logProbThreshold = std::nullopt,
      .firstTokenLogProbThreshold = -1.5f,
      .noSpeechThreshold = std::nullopt,
      .concurrentWorkerCount = std::nullopt,
      .chunkingStrategy = std::nullopt,
  });
}

std::vector<TranscriptionWord> MurmelnSpeechRecognizer::wordsOf(const std::vector<murmeln::TranscriptionResultPtr>& results) {
  std::vector<TranscriptionWord> words;
  for (const auto& result : results) {
    if (!result) continue;
    for (const auto& segment : result->segments()) {
      if (!segment.words) continue;
      for (const auto& timing : *segment.words) {
        auto text = trimBlanks(timing.word);
        if (text.empty()) continue;
        words.push_back({std::move(text), roundedToMillisecond(timing.start), roundedToMillisecond(timing.end),
                         timing.probability});
      }
    }
  }
  return words;
}

std::vector<TranscriptionWord> MurmelnSpeechRecognizer::transcribe(std::span<const float> samples, int sampleRate) {
  std::shared_ptr<murmeln::Murmeln> pipe;
  {
    std::lock_guard lock(lock_);
    pipe = pipe_;
  }
  if (!pipe) throw MurmelnSpeechRecognizerError::modelsNotLoaded();

  const double duration = sampleRate > 0 ? static_cast<double>(samples.size()) / sampleRate : 0.0;
  Log::info("Starting Murmeln transcribe: " + format("%.1f", duration) + "s audio, model=" + modelName_, kTag);
  const auto options = decodingOptions(language_);
  const int windows = static_cast<int>(std::max<std::size_t>(1, (samples.size() + windowSamples - 1) / windowSamples));

  const auto start = std::chrono::steady_clock::now();
  auto progress = [this, windows](const murmeln::TranscriptionProgress& p) -> std::optional<bool> {
    std::function<void(int, int)> hook;
    {
      std::lock_guard lock(hookLock_);
      hook = onChunkProgress_;
    }
    if (hook) hook(static_cast<int>(p.windowId) + 1, windows);
    return std::nullopt;
  };
  const auto results = pipe->transcribe(samples, options, progress, {});
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Log::info("Murmeln transcribe done: " + format("%.1f", elapsed) + "s elapsed (" +
                format("%.1fx", elapsed > 0 ? duration / elapsed : 0.0) + " realtime)",
            kTag);
  // Without a set language a multilingual model picks one per window; say which it heard first.
  if (!language_ && !results.empty() && results.front() && !results.front()->language().empty())
    Log::info("Detected language: " + results.front()->language(), kTag);
  return wordsOf(results);
}

}  // namespace verbatrix
