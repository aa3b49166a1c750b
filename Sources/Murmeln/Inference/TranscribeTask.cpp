#include "Murmeln/Inference/TranscribeTask.hpp"

#include <chrono>
#include <cmath>
#include <sstream>

#include "Murmeln/Core/Cancellation.hpp"
#include "Murmeln/Core/Constants.hpp"
#include "Murmeln/Core/Logging.hpp"
#include "Murmeln/Core/WhisperError.hpp"

namespace murmeln {

namespace {
using Clock = std::chrono::steady_clock;
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string trimSpacesAndTabs(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return text.substr(b, e - b);
}

// The prompt's token strings, as in ["<|startoftranscript|>", "<|en|>"]; an id without a string
// shows as "".
std::string tokenStrings(const WhisperTokenizer& tokenizer, const std::vector<int>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i)
    out += (i ? ", \"" : "\"") + tokenizer.convertIdToToken(ids[i]).value_or("") + "\"";
  return out + "]";
}

std::string clipList(const std::vector<std::pair<int64_t, int64_t>>& clips) {
  std::string out = "[";
  for (size_t i = 0; i < clips.size(); ++i)
    out += (i ? ", (" : "(") + std::to_string(clips[i].first) + ", " + std::to_string(clips[i].second) + ")";
  return out + "]";
}
}  // namespace

struct TranscribeTask::RunState {
  DecodingInputsPtr decoderInputs;
  int64_t prefilledCacheSize = 0;
  int64_t maxTokenContext = Constants::maxTokenContext;
  std::optional<std::string> detectedLanguage;
};

TranscribeTask::TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<Progress> progress,
                               std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
                               std::shared_ptr<FeatureExtracting> featureExtractor,
                               std::shared_ptr<SegmentSeeking> segmentSeeker, std::shared_ptr<TextDecoding> textDecoder,
                               WhisperTokenizerPtr tokenizer)
    : timings_(currentTimings),
      progress_(progress ? std::move(progress) : std::make_shared<Progress>()),
      audioProcessor_(audioProcessor ? std::move(audioProcessor) : std::make_shared<AudioProcessor>()),
      audioEncoder_(std::move(audioEncoder)),
      featureExtractor_(std::move(featureExtractor)),
      segmentSeeker_(std::move(segmentSeeker)),
      textDecoder_(std::move(textDecoder)),
      tokenizer_(std::move(tokenizer)) {}

void TranscribeTask::windowPreprocess(const MultiArray&, int64_t, int64_t) {}

std::vector<TranscriptionSegment> TranscribeTask::windowPostProcess(int64_t, int64_t,
                                                                    std::vector<TranscriptionSegment> originalSegments) {
  return originalSegments;
}

DecodingResult TranscribeTask::decodeWithFallback(RunState& state, const MultiArray& encoderSegment,
                                                  const DecodingOptions& options, const TranscriptionCallback& relay) {
  SignpostScope signpost("Decode", Logging::TranscribeTask::signposter());
  const auto temperatures = fallbackTemperatures(options.temperature, options.temperatureIncrementOnFallback,
                                                 options.temperatureFallbackCount);
  if (Logging::enabled(Logging::LogLevel::debug)) Logging::debug("Decoding with temperatures " + Logging::halfList(temperatures));
  std::optional<DecodingResult> current;
  const SpecialTokens& special = tokenizer_->specialTokens();
  for (size_t i = 0; i < temperatures.size(); ++i) {
    Logging::info("Decoding Temperature: " + Logging::shortestHalf(temperatures[i]));
    const auto attemptStart = Clock::now();
    std::optional<uint64_t> seed;
    if (samplingSeed) seed = *samplingSeed + i;
    GreedyTokenSampler sampler(temperatures[i], special.endToken, options, seed);
    DecodingOptions attempt = options;
    if (textDecoder_->isModelMultilingual() && !options.language && options.detectLanguage) {
      std::optional<DecodingResult> detected;
      try {
        // A fresh set of buffers: the detection step feeds the start-of-transcript token at
        // position 0 and must not see the run's cache columns.
        auto fresh = textDecoder_->prepareDecoderInputs({special.startOfTranscriptToken});
        GreedyTokenSampler detector(temperatures[i], special.endToken, options, seed);
        detected = textDecoder_->detectLanguage(encoderSegment, *fresh, detector, options, temperatures[i]);
      } catch (const CancellationError&) {
        throw;
      } catch (const std::exception& e) {
        Logging::debug("Language detection failed:", e.what());
      }
      attempt.language = detected ? std::optional<std::string>(detected->language) : std::nullopt;
      state.detectedLanguage = attempt.language;
      if (options.usePrefillPrompt) state.decoderInputs = textDecoder_->prefillDecoderInputs(state.decoderInputs, attempt);
      if (Logging::enabled(Logging::LogLevel::debug))
        Logging::debug("Prefill prompt updated to: " + tokenStrings(*tokenizer_, state.decoderInputs->initialPrompt));
      if (detected && detected->timings) {
        timings_.decodingPredictions += detected->timings->decodingPredictions;
        timings_.decodingSampling += detected->timings->decodingSampling;
      }
    }
    DecodingResult result = textDecoder_->decodeText(encoderSegment, *state.decoderInputs, sampler, attempt, relay);
    if (!state.detectedLanguage) state.detectedLanguage = result.language;
    if (result.timings) {
      const auto& t = *result.timings;
      timings_.firstTokenTime = std::min(timings_.firstTokenTime, t.firstTokenTime);
      timings_.decodingPredictions += t.decodingPredictions;
      timings_.totalDecodingLoops += t.totalDecodingLoops;
      timings_.decodingNonPrediction += t.decodingNonPrediction;
      timings_.decodingFiltering += t.decodingFiltering;
      timings_.decodingSampling += t.decodingSampling;
      timings_.decodingKvCaching += t.decodingKvCaching;
      timings_.totalKVUpdateRuns += t.totalKVUpdateRuns;
    }
    current = std::move(result);
    if (current->fallback && current->fallback->needsFallback) {
      timings_.decodingFallback += since(attemptStart);
      // A count of the decodes redone at a higher temperature in this run (never an index).
      if (i + 1 < temperatures.size()) timings_.totalDecodingFallbacks += 1;
      state.decoderInputs->reset(state.prefilledCacheSize, state.maxTokenContext);
      Logging::info("Fallback #" + std::to_string(i + 1) + " (" + current->fallback->fallbackReason + ")");
      continue;
    }
    break;
  }
  if (!current) throw WhisperError::decodingFailed("Decoding failed");
  return *current;
}

TranscriptionResultPtr TranscribeTask::run(std::span<const float> audioArray, const std::optional<DecodingOptions>& decodeOptions,
                                           const TranscriptionCallback& callback) {
  SignpostScope signpost("TranscribeAudio", Logging::TranscribeTask::signposter());
  timings_.pipelineStart = std::min(timings_.pipelineStart, absoluteTime());
  Logging::debug("Starting pipeline at:", absoluteTime());
  DecodingOptions options = decodeOptions.value_or(DecodingOptions{});
  options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
  options.validate();
  if (!tokenizer_) throw WhisperError::tokenizerUnavailable();
  const SpecialTokens& special = tokenizer_->specialTokens();
  const int64_t contentLength = static_cast<int64_t>(audioArray.size());
  const double firstClip = options.clipTimestamps.empty() ? 0.0 : options.clipTimestamps.front();
  timings_.inputAudioSeconds = static_cast<double>(contentLength) / 16000.0 - firstClip;

  RunState state;
  state.maxTokenContext = decodeOptions ? decodeOptions->sampleLength : Constants::maxTokenContext;
  auto start = Clock::now();
  state.decoderInputs = textDecoder_->prepareDecoderInputs({special.startOfTranscriptToken});
  timings_.decodingInit = since(start);
  if (Logging::enabled(Logging::LogLevel::debug))
    Logging::debug("Decoder init time: " + Logging::shortest(timings_.decodingInit));
  start = Clock::now();
  if (options.usePrefillPrompt) state.decoderInputs = textDecoder_->prefillDecoderInputs(state.decoderInputs, options);
  state.prefilledCacheSize = state.decoderInputs->cacheLength.data<int32_t>()[0];
  timings_.prefill = since(start);
  if (Logging::enabled(Logging::LogLevel::debug)) {
    Logging::debug("Prefill time: " + Logging::shortest(timings_.prefill));
    Logging::debug("Prefill prompt: " + tokenStrings(*tokenizer_, state.decoderInputs->initialPrompt));
  }

  auto clips = options.prepareSeekClips(contentLength);
  if (Logging::enabled(Logging::LogLevel::debug)) Logging::debug("Decoding seek clips: " + clipList(clips));
  // Clips are clamped to the audio so that no window has a negative size.
  int64_t total = 0;
  for (auto& [s, e] : clips) {
    s = std::clamp<int64_t>(s, 0, contentLength);
    e = std::clamp<int64_t>(e, s, contentLength);
    total += e - s;
  }
  progress_->setTotalUnitCount(total);
  const double decodeLoopStart = absoluteTime();

  std::vector<TranscriptionSegment> allSegments;
  std::vector<int> allTokens;
  const std::weak_ptr<TranscribeTask> weakSelf = weak_from_this();

  for (const auto& [clipStart, clipEnd] : clips) {
    int64_t seek = clipStart;
    const int64_t base = progress_->completedUnitCount();
    const int64_t margin = static_cast<int64_t>(options.windowClipTime * 16000.0f);
    const int64_t windowLength = featureExtractor_->windowSamples().value_or(Constants::defaultWindowSamples);
    // The window comes from a downloaded descriptor: refuse sizes no Whisper model uses.
    if (windowLength < 1 || windowLength > 16000 * 600)
      throw WhisperError::transcriptionFailed("Unsupported window of " + std::to_string(windowLength) + " samples");
    while (seek < clipEnd - margin) {
      const int64_t windowSize = std::min({windowLength, contentLength - seek, clipEnd - seek});
      if (windowSize <= 0) break;
      if (Logging::enabled(Logging::LogLevel::debug)) {
        Logging::debug("Decoding Seek:", seek, "(" + Logging::twoDecimals(static_cast<float>(seek) / 16000.0f) + "s)");
        Logging::debug("Decoding Window Size:", windowSize,
                       "(" + Logging::twoDecimals(static_cast<float>(seek + windowSize) / 16000.0f -
                                                  static_cast<float>(seek) / 16000.0f) +
                           "s)");
      }
      auto step = Clock::now();
      auto window = audioProcessor_->padOrTrim(audioArray.subspan(static_cast<size_t>(seek), static_cast<size_t>(windowSize)), 0,
                                               windowLength);
      if (!window) throw WhisperError::transcriptionFailed("Audio samples are nil");
      windowPreprocess(*window, seek, windowSize);
      timings_.audioProcessing += since(step);
      timings_.totalAudioProcessingRuns += 1;
      checkCancellation();

      step = Clock::now();
      auto mel = featureExtractor_->logMelSpectrogram(*window);
      if (!mel) throw WhisperError::transcriptionFailed("Mel output is nil");
      timings_.logmels += since(step);
      timings_.totalLogmelRuns += 1;
      checkCancellation();

      step = Clock::now();
      auto encoded = audioEncoder_->encodeFeatures(*mel);
      if (!encoded) throw WhisperError::transcriptionFailed("Encoder output is nil");
      timings_.encoding += since(step);
      timings_.totalEncodingRuns += 1;
      Logging::info("Decoding " + Logging::twoDecimals(static_cast<float>(seek) / 16000.0f) + "s - " +
                    Logging::twoDecimals(static_cast<float>(seek + windowSize) / 16000.0f) + "s");

      TranscriptionCallback relay;
      if (callback) {
        relay = [weakSelf, callback](const TranscriptionProgress& progress) -> std::optional<bool> {
          auto self = weakSelf.lock();
          if (!self) return std::nullopt;
          TranscriptionProgress copy = progress;
          // The number of the window among those that produced segments, from 0.
          copy.windowId = static_cast<int64_t>(self->timings_.totalDecodingWindows);
          return callback(copy);
        };
      }
      checkCancellation();
      DecodingResult result = decodeWithFallback(state, *encoded, options, relay);

      const auto windowingStart = Clock::now();
      auto [returnedSeek, segments] = segmentSeeker_->findSeekPointAndSegments(
          result, options, static_cast<int64_t>(allSegments.size()), seek, windowSize, 16000, special.timeTokenBegin,
          special.specialTokenBegin, *tokenizer_);
      int64_t newSeek = std::max(returnedSeek, seek);

      if (options.wordTimestamps && result.cache && result.cache->alignmentWeights) {
        const auto wordStart = Clock::now();
        auto withWords = segmentSeeker_->addWordTimestamps(
            segments.value_or(std::vector<TranscriptionSegment>{}), *result.cache->alignmentWeights, *tokenizer_, seek,
            windowSize, Constants::defaultPrependPunctuations, Constants::defaultAppendPunctuations,
            static_cast<float>(static_cast<double>(seek) / 16000.0), options, timings_);
        timings_.decodingWordTimestamps += since(wordStart);
        timings_.totalTimestampAlignmentRuns += 1;
        if (!withWords) {
          segments.reset();
        } else {
          std::vector<TranscriptionSegment> kept;
          for (auto& s : *withWords)
            if (s.start < s.end) kept.push_back(std::move(s));
          if (!kept.empty())
            newSeek = std::max(newSeek, static_cast<int64_t>(kept.back().end * 16000.0f));
          segments = std::move(kept);
        }
        if (Logging::enabled(Logging::LogLevel::debug) && segments) {
          Logging::debug("Word timestamps:");
          for (const auto& s : *segments)
            if (s.words)
              for (const auto& w : *s.words)
                Logging::debug("[" + Logging::significantDigits(w.start, 3) + " -> " + Logging::significantDigits(w.end, 3) +
                               "] prob: " + Logging::shortestFloat(w.probability) + ", word: " + w.word);
        }
      }
      // A seek that does not move would decode the same window forever.
      if (newSeek <= seek) newSeek = seek + windowSize;
      // The limit holds for that step too. Compared as a distance, so a limit near the integer
      // maximum cannot overflow.
      if (options.maxWindowSeek && newSeek - seek > *options.maxWindowSeek) newSeek = seek + *options.maxWindowSeek;

      if (!segments) {
        state.decoderInputs->reset(state.prefilledCacheSize, state.maxTokenContext);
        seek = newSeek;
        continue;
      }
      std::vector<TranscriptionSegment> kept = windowPostProcess(seek, windowSize, std::move(*segments));
      if (Logging::enabled(Logging::LogLevel::debug)) {
        Logging::debug("Segments for window:");
        for (const auto& s : kept)
          Logging::debug("[" + Logging::twoDecimals(s.start) + " --> " + Logging::twoDecimals(s.end) + "] " + s.text);
      }
      if (segmentDiscoveryCallback) segmentDiscoveryCallback(kept);
      for (const auto& s : kept) allTokens.insert(allTokens.end(), s.tokens.begin(), s.tokens.end());
      allSegments.insert(allSegments.end(), kept.begin(), kept.end());
      timings_.decodingWindowing += since(windowingStart);
      timings_.totalDecodingWindows += 1;
      state.decoderInputs->reset(state.prefilledCacheSize, state.maxTokenContext);
      progress_->setCompletedUnitCount(base + (std::min(newSeek, clipEnd) - clipStart));
      seek = newSeek;
    }
  }
  progress_->setCompletedUnitCount(progress_->totalUnitCount());
  timings_.decodingLoop = absoluteTime() - decodeLoopStart;
  timings_.fullPipeline = absoluteTime() - timings_.pipelineStart;
  return finalizeTranscriptionResult(allTokens, std::move(allSegments), state.detectedLanguage, timings_);
}

TranscriptionResultPtr TranscribeTask::finalizeTranscriptionResult(const std::vector<int>& tokens,
                                                                   std::vector<TranscriptionSegment> segments,
                                                                   const std::optional<std::string>& language,
                                                                   const TranscriptionTimings& timings) const {
  std::vector<int> text;
  for (int id : tokens)
    if (id < tokenizer_->specialTokens().specialTokenBegin) text.push_back(id);
  return std::make_shared<TranscriptionResult>(trimSpacesAndTabs(tokenizer_->decode(text)), std::move(segments),
                                               language.value_or("en"), timings);
}

}  // namespace murmeln
