#include "Murmeln/Murmeln.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "Murmeln/Core/Cancellation.hpp"
#include "Murmeln/Core/Constants.hpp"
#include "Murmeln/Core/PlatformHelpers.hpp"
#include "Murmeln/Models/HubAccess.hpp"
#include "Murmeln/Models/ModelUtilities.hpp"
#include "Platform/Common/LogText.hpp"

namespace murmeln {

namespace {
double now() { return absoluteTime(); }
// The published export a variant of the default repository loads from; none for the snapshot of a
// repository's folder.
std::optional<platform::modelhub::PublishedSource> publishedExportOf(const std::string& repo, const std::string& variant) {
  if (repo != Constants::defaultModelRepo) return std::nullopt;
  return platform::modelhub::publishedSource(variant);
}
// A folder name taken from a remote listing becomes a path component: only a plain name.
bool isPlainName(const std::string& name) {
  return !name.empty() && name.front() != '.' && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}
}  // namespace

Murmeln::Murmeln(const MurmelnConfig& config)
    : modelCompute_(config.computeOptions.value_or(ModelComputeOptions{})),
      audioInputConfig_(config.audioInputConfig.value_or(AudioInputConfig{})),
      audioProcessor_(config.audioProcessor ? config.audioProcessor : std::make_shared<AudioProcessor>()),
      featureExtractor_(config.featureExtractor ? config.featureExtractor : std::make_shared<FeatureExtractor>()),
      audioEncoder_(config.audioEncoder ? config.audioEncoder : std::make_shared<AudioEncoder>()),
      textDecoder_(config.textDecoder ? config.textDecoder : std::make_shared<TextDecoder>()),
      segmentSeeker_(config.segmentSeeker ? config.segmentSeeker : std::make_shared<SegmentSeeker>()),
      progress_(std::make_shared<Progress>()),
      tokenizerFolder_(config.tokenizerFolder ? config.tokenizerFolder : config.downloadBase),
      useBackgroundDownloadSession_(config.useBackgroundDownloadSession),
      endpoint_(resolvedEndpoint(config.endpoint)) {
  if (config.logitsFilters) textDecoder_->setLogitsFilters(*config.logitsFilters);
  voiceActivityDetector = config.voiceActivityDetector;
  Logging::shared().setLogLevel(config.verbose ? config.logLevel : Logging::LogLevel::none);
}

Murmeln::~Murmeln() {
  if (audioProcessor_) audioProcessor_->stopRecording();
}

std::shared_ptr<Murmeln> Murmeln::create(const MurmelnConfig& config, std::stop_token stop) {
  CancellationScope scope(stop);
  std::shared_ptr<Murmeln> whisper(new Murmeln(config));
  whisper->setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken, config.modelFolder,
                       config.download, std::string(Constants::defaultRemoteConfigName), whisper->endpoint_);
  if (config.prewarm.value_or(false)) {
    Logging::info("Prewarming models...");
    whisper->prewarmModels();
  }
  if (config.load.value_or(config.modelFolder.has_value())) {
    Logging::info("Loading models...");
    whisper->loadModels(false);
  }
  return whisper;
}

std::string Murmeln::resolvedEndpoint(const std::string& configured) {
  if (!configured.empty()) return configured;
  for (const char* name : {"REGISTRY_URL", "MODEL_REGISTRY_URL"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return std::string(Constants::defaultRemoteEndpoint);
}

ModelState Murmeln::modelState() const {
  std::lock_guard l(stateMutex_);
  return modelState_;
}

void Murmeln::setModelState(ModelState state) {
  ModelState previous;
  {
    std::lock_guard l(stateMutex_);
    previous = modelState_;
    modelState_ = state;
  }
  if (modelStateCallback) modelStateCallback(previous, state);
}

WhisperTokenizerPtr Murmeln::tokenizer() const {
  std::lock_guard l(stateMutex_);
  return tokenizer_;
}

void Murmeln::setTokenizer(WhisperTokenizerPtr tokenizer) {
  {
    std::lock_guard l(stateMutex_);
    tokenizer_ = tokenizer;
  }
  textDecoder_->setTokenizer(std::move(tokenizer));
}

TranscriptionTimings Murmeln::currentTimings() const {
  std::lock_guard l(stateMutex_);
  return currentTimings_;
}

std::shared_ptr<Progress> Murmeln::progress() const {
  std::lock_guard l(stateMutex_);
  return progress_;
}

void Murmeln::clearState() {
  audioProcessor_->stopRecording();
  std::lock_guard l(stateMutex_);
  currentTimings_ = TranscriptionTimings{};
}

void Murmeln::loggingCallback(Logging::Callback callback) { Logging::shared().setLoggingCallback(std::move(callback)); }

std::string Murmeln::deviceName() { return ModelUtilities::deviceName(); }

ModelSupport Murmeln::recommendedModels() {
  Logging::debug("Running on " + deviceName());
  return fallbackModelSupportConfig().modelSupport(deviceName());
}

void Murmeln::setupModels(const std::optional<std::string>& model, const std::optional<std::filesystem::path>& downloadBase,
                          const std::optional<std::string>& modelRepo, const std::optional<std::string>& modelToken,
                          const std::optional<std::string>& modelFolder, bool download, const std::string& remoteConfigName,
                          const std::string& endpoint) {
  if (modelFolder) {
    modelFolder_ = std::filesystem::path(*modelFolder);
    return;
  }
  if (!download) return;
  const std::string repo = modelRepo.value_or(std::string(Constants::defaultModelRepo));
  const std::string hub = endpoint.empty() ? endpoint_ : endpoint;
  std::string variant;
  if (model) {
    variant = *model;
  } else {
    auto config = fetchModelSupportConfig(repo, downloadBase, modelToken, remoteConfigName, hub);
    variant = config.modelSupport(deviceName()).defaultModel;
  }
  try {
    modelFolder_ = Murmeln::download(variant, downloadBase, useBackgroundDownloadSession_, repo, modelToken, hub);
    if (!publishedExportOf(repo, variant))
      refetch_ = [=, background = useBackgroundDownloadSession_] {
        return Murmeln::download(variant, downloadBase, background, repo, modelToken, hub);
      };
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& e) {
    // The first sentence names the cause: a hub that cannot be reached says nothing about the
    // model's name.
    const char* cause = isUnreachableHub(e)
                            ? "The model hub cannot be reached. Please check the network connection and try again."
                            : "Model not found. Please check the model or repo name and try again.";
    throw WhisperError::modelsUnavailable(std::string(cause) + "\nError: " + e.what());
  }
}

void Murmeln::prewarmModels() { loadModels(true); }

void Murmeln::loadModels(bool prewarmMode) {
  try {
    loadModelsOnce(prewarmMode);
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception&) {
    // A downloaded folder whose files are no longer what was fetched (the same size, other bytes)
    // is mended once: the damaged files go, come again, and the load runs once more.
    if (!refetch_ || !modelFolder_) throw;
    // Under the lock of the snapshot the folder is a part of (download() gives <snapshot>/<folder>).
    const auto damaged = removeDamagedFiles(*modelFolder_, modelFolder_->parent_path());
    if (damaged.empty()) throw;
    for (const auto& file : damaged)
      Logging::info(platform::shownText(file.lexically_relative(*modelFolder_).string()) +
                    " is damaged: it is not what was fetched; fetching it again");
    modelFolder_ = refetch_();
    loadModelsOnce(prewarmMode);
  }
}

void Murmeln::loadModelsOnce(bool prewarmMode) {
  setModelState(prewarmMode ? ModelState::prewarming : ModelState::loading);
  const double start = now();
  if (!modelFolder_) throw WhisperError::modelsUnavailable("Model folder is not set.");
  const auto folder = *modelFolder_;
  Logging::debug("Loading models from " + folder.string() + " with prewarmMode: " + (prewarmMode ? "true" : "false"));
  const auto melURL = ModelUtilities::detectModelURL(folder, "MelSpectrogram");
  const auto encoderURL = ModelUtilities::detectModelURL(folder, "AudioEncoder");
  const auto decoderURL = ModelUtilities::detectModelURL(folder, "TextDecoder");
  const auto prefillURL = ModelUtilities::detectModelURL(folder, "TextDecoderContextPrefill");
  for (const auto& url : {melURL, encoderURL, decoderURL}) {
    std::error_code ec;
    if (!std::filesystem::exists(url, ec)) throw WhisperError::modelsUnavailable("Model file not found at " + url.string());
  }
  if (auto* m = dynamic_cast<WhisperMLModel*>(featureExtractor_.get())) {
    Logging::debug("Loading feature extractor");
    m->loadModel(melURL, modelCompute_.melCompute, prewarmMode);
    Logging::debug("Loaded feature extractor");
  }
  std::error_code ec;
  if (std::filesystem::exists(prefillURL, ec)) {
    Logging::debug("Loading text decoder prefill data");
    textDecoder_->setPrefillData(std::make_shared<TextDecoderContextPrefill>());
    if (auto prefill = textDecoder_->prefillData()) prefill->loadModel(prefillURL, modelCompute_.prefillCompute, prewarmMode);
    Logging::debug("Loaded text decoder prefill data");
  }
  if (auto* m = dynamic_cast<WhisperMLModel*>(textDecoder_.get())) {
    Logging::debug("Loading text decoder");
    const double t = now();
    m->loadModel(decoderURL, modelCompute_.textDecoderCompute, prewarmMode);
    const double duration = now() - t;
    {
      std::lock_guard l(stateMutex_);
      (prewarmMode ? currentTimings_.decoderSpecializationTime : currentTimings_.decoderLoadTime) = duration;
    }
    Logging::debug("Loaded text decoder in " + Logging::twoDecimals(duration) + "s");
  }
  if (auto* m = dynamic_cast<WhisperMLModel*>(audioEncoder_.get())) {
    Logging::debug("Loading audio encoder");
    const double t = now();
    m->loadModel(encoderURL, modelCompute_.audioEncoderCompute, prewarmMode);
    const double duration = now() - t;
    {
      std::lock_guard l(stateMutex_);
      (prewarmMode ? currentTimings_.encoderSpecializationTime : currentTimings_.encoderLoadTime) = duration;
    }
    Logging::debug("Loaded audio encoder in " + Logging::twoDecimals(duration) + "s");
  }
  if (prewarmMode) {
    {
      std::lock_guard l(stateMutex_);
      currentTimings_.prewarmLoadTime = now() - start;
    }
    setModelState(ModelState::prewarmed);
    return;
  }
  loadTokenizerIfNeeded();
  double total;
  {
    std::lock_guard l(stateMutex_);
    currentTimings_.modelLoading = now() - start + currentTimings_.prewarmLoadTime;
    total = currentTimings_.modelLoading;
  }
  setModelState(ModelState::loaded);
  Logging::info("Loaded models for whisper size: " + std::string(description(modelVariant_)) + " in " +
                Logging::twoDecimals(total) + "s");
}

void Murmeln::loadTokenizerIfNeeded() {
  if (tokenizer()) {
    Logging::debug("Tokenizer already exists on Murmeln, skipping load");
    return;
  }
  auto logits = textDecoder_->logitsSize();
  auto embed = audioEncoder_->embedSize();
  if (!logits || !embed) throw WhisperError::tokenizerUnavailable();
  textDecoder_->setIsModelMultilingual(*logits != 51864);
  modelVariant_ = ModelUtilities::detectVariant(*logits, *embed);
  Logging::debug("Loading tokenizer for " + std::string(description(modelVariant_)));
  const double start = now();
  std::vector<std::filesystem::path> paths;
  if (modelFolder_) {
    paths.push_back(*modelFolder_);
    paths.push_back(HubAccess({*modelFolder_, std::nullopt, {}}).localRepoLocation(ModelUtilities::tokenizerNameForVariant(modelVariant_)));
  }
  auto loaded = ModelUtilities::loadTokenizer(modelVariant_, tokenizerFolder_, paths, endpoint_);
  {
    std::lock_guard l(stateMutex_);
    currentTimings_.tokenizerLoadTime = now() - start;
  }
  setTokenizer(loaded);
  Logging::debug("Loaded tokenizer in " + Logging::twoDecimals(now() - start) + "s");
}

void Murmeln::unloadModels() {
  setModelState(ModelState::unloading);
  for (WhisperMLModel* m : {dynamic_cast<WhisperMLModel*>(featureExtractor_.get()),
                            dynamic_cast<WhisperMLModel*>(audioEncoder_.get()),
                            dynamic_cast<WhisperMLModel*>(textDecoder_.get())})
    if (m) m->unloadModel();
  setModelState(ModelState::unloaded);
  Logging::info("Unloaded all models");
}

std::shared_ptr<TranscribeTask> Murmeln::setupTranscribeTask(TranscriptionTimings currentTimings,
                                                             std::shared_ptr<Progress> progress) {
  return std::make_shared<TranscribeTask>(currentTimings, std::move(progress), audioProcessor_, audioEncoder_,
                                          featureExtractor_, segmentSeeker_, textDecoder_, tokenizer());
}

std::vector<TranscriptionResultPtr> Murmeln::runTranscribeTask(std::span<const float> audioArray,
                                                               const std::optional<DecodingOptions>& decodeOptions,
                                                               const TranscriptionCallback& callback,
                                                               const SegmentDiscoveryCallback& segmentCallback) {
  {
    // Concurrent calls that find the models unloaded wait for one load.
    std::lock_guard lock(loadMutex_);
    if (modelState() != ModelState::loaded) loadModels(false);
  }
  if (!tokenizer()) throw WhisperError::tokenizerUnavailable();
  if (isCancelled()) {
    std::lock_guard l(stateMutex_);
    progress_ = std::make_shared<Progress>();
    throw CancellationError();
  }
  auto child = std::make_shared<Progress>();
  std::shared_ptr<Progress> parent = progress();
  parent->setTotalUnitCount(std::max<int64_t>(parent->totalUnitCount(), 1));
  parent->addChild(child, 1);
  auto task = setupTranscribeTask(currentTimings(), child);
  task->segmentDiscoveryCallback = segmentCallback;
  task->samplingSeed = samplingSeed;
  TranscriptionResultPtr result;
  try {
    result = task->run(audioArray, decodeOptions, callback);
  } catch (const CancellationError&) {
    std::lock_guard l(stateMutex_);
    progress_ = std::make_shared<Progress>();
    throw;
  }
  if (decodeOptions && decodeOptions->verbose) result->logTimings();
  {
    std::lock_guard l(stateMutex_);
    if (progress_->isFinished()) progress_ = std::make_shared<Progress>();
  }
  return {result};
}

std::vector<TranscriptionResultPtr> Murmeln::transcribe(std::span<const float> audioArray,
                                                        const std::optional<DecodingOptions>& decodeOptions,
                                                        const TranscriptionCallback& callback,
                                                        const SegmentDiscoveryCallback& segmentCallback, std::stop_token stop) {
  CancellationScope scope(stop);
  // Options that would stop the pipeline are refused before any work starts.
  if (decodeOptions) decodeOptions->validate();
  const int64_t window = featureExtractor_->windowSamples().value_or(Constants::defaultWindowSamples);
  std::vector<TranscriptionResultPtr> results;
  if (static_cast<int64_t>(audioArray.size()) > window && decodeOptions && decodeOptions->chunkingStrategy == ChunkingStrategy::vad) {
    results = transcribeChunked(audioArray, *decodeOptions, window, callback);
  } else {
    results = runTranscribeTask(audioArray, decodeOptions, callback, segmentCallback ? segmentCallback : segmentDiscoveryCallback);
  }
  if (decodeOptions && decodeOptions->verbose) {
    Logging::info("Total Transcription Results:", results.size());
    for (size_t i = 0; i < results.size(); ++i) {
      Logging::debug("[Result " + std::to_string(i) + "]");
      results[i]->logSegments();
    }
  }
  return results;
}

std::vector<TranscriptionResultPtr> Murmeln::transcribeChunked(std::span<const float> audioArray, const DecodingOptions& options,
                                                               int64_t window, const TranscriptionCallback& callback) {
  std::shared_ptr<const VoiceActivityDetector> detector = voiceActivityDetector;
  if (!detector) detector = std::make_shared<EnergyVAD>(16000, 0.1f, 0.0f, 0.02f);
  VADAudioChunker chunker(16000, detector);
  auto chunks = chunker.chunkAll(audioArray, window, options);
  Logging::debug("Found " + std::to_string(chunks.size()) + " VAD chunks");
  {
    auto p = progress();
    p->setTotalUnitCount(std::max<int64_t>(p->totalUnitCount(), static_cast<int64_t>(chunks.size())));
  }
  DecodingOptions chunkOptions = options;
  chunkOptions.clipTimestamps.clear();
  std::vector<std::vector<float>> arrays;
  std::vector<int64_t> offsets;
  for (const auto& c : chunks) {
    arrays.push_back(c.audioSamples);
    offsets.push_back(c.seekOffsetIndex);
  }
  auto outcomes = transcribeWithOptions(arrays, std::vector<std::optional<DecodingOptions>>(arrays.size(), chunkOptions), offsets,
                                        callback, currentStopToken());
  std::vector<ChunkOutcome> chunkOutcomes(outcomes.begin(), outcomes.end());
  return VADAudioChunker::updateSeekOffsetsForResults(chunkOutcomes, chunks);
}

TranscriptionResultPtr Murmeln::transcribeSingle(std::span<const float> audioArray,
                                                 const std::optional<DecodingOptions>& decodeOptions,
                                                 const TranscriptionCallback& callback, std::stop_token stop) {
  auto results = transcribe(audioArray, decodeOptions, callback, {}, stop);
  return results.empty() ? nullptr : results.front();
}

std::vector<TranscriptionResultPtr> Murmeln::transcribe(const std::filesystem::path& audioPath,
                                                        const std::optional<DecodingOptions>& decodeOptions,
                                                        const TranscriptionCallback& callback, std::stop_token stop) {
  if (transcriptionStateCallback) transcriptionStateCallback(TranscriptionState::convertingAudio);
  const double start = now();
  std::vector<float> samples;
  // The loading time and memory are reported whether or not the load worked.
  auto reportLoad = [&] {
    const double seconds = now() - start;
    {
      std::lock_guard l(stateMutex_);
      currentTimings_.audioLoading = seconds;
    }
    if (Logging::enabled(Logging::LogLevel::debug)) Logging::debug("Audio loading and convert time: " + Logging::shortest(seconds));
    logCurrentMemoryUsage("Audio Loading and Convert");
  };
  try {
    samples = AudioProcessor::loadAudioAsFloatArray(audioPath, audioInputConfig_.channelMode, 0.0, std::nullopt);
  } catch (...) {
    reportLoad();
    throw;
  }
  reportLoad();
  if (transcriptionStateCallback) transcriptionStateCallback(TranscriptionState::transcribing);
  std::vector<TranscriptionResultPtr> results;
  try {
    results = transcribe(samples, decodeOptions, callback, {}, stop);
  } catch (...) {
    if (transcriptionStateCallback) transcriptionStateCallback(TranscriptionState::finished);
    throw;
  }
  if (transcriptionStateCallback) transcriptionStateCallback(TranscriptionState::finished);
  return results;
}

std::vector<TranscriptionOutcome> Murmeln::transcribeWithOptions(const std::vector<std::vector<float>>& audioArrays,
                                                                 const std::vector<std::optional<DecodingOptions>>& options,
                                                                 const std::optional<std::vector<int64_t>>& seekOffsets,
                                                                 const TranscriptionCallback& callback, std::stop_token stop) {
  if (audioArrays.empty()) return {};
  if (audioArrays.size() != options.size())
    return {std::make_exception_ptr(WhisperError::transcriptionFailed("The number of audio arrays and decoding options must be balanced."))};
  if (seekOffsets && seekOffsets->size() != audioArrays.size())
    return {std::make_exception_ptr(
        WhisperError::transcriptionFailed("The number of audio arrays and seek offset indexes must be balanced."))};
  int workers = options.front() ? options.front()->concurrentWorkerCount : 16;
  if (workers <= 0) workers = static_cast<int>(audioArrays.size());
  std::vector<TranscriptionOutcome> outcomes(audioArrays.size());
  auto self = shared_from_this();
  for (size_t batchStart = 0; batchStart < audioArrays.size(); batchStart += static_cast<size_t>(workers)) {
    const size_t batchEnd = std::min(audioArrays.size(), batchStart + static_cast<size_t>(workers));
    std::vector<std::thread> threads;
    for (size_t i = batchStart; i < batchEnd; ++i) {
      threads.emplace_back([&, i] {
        CancellationScope scope(stop);
        const int64_t offset = seekOffsets ? (*seekOffsets)[i] : 0;
        // Segments reach the recognizer's callback on the whole array's clock.
        SegmentDiscoveryCallback shifted;
        if (segmentDiscoveryCallback) {
          shifted = [this, offset](const std::vector<TranscriptionSegment>& segments) {
            auto moved = segments;
            for (auto& s : moved) s.seek += offset;
            segmentDiscoveryCallback(moved);
          };
        }
        try {
          outcomes[i] = self->runTranscribeTask(audioArrays[i], options[i], callback, shifted);
        } catch (...) {
          outcomes[i] = std::current_exception();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  return outcomes;
}

std::vector<TranscriptionOutcome> Murmeln::transcribeWithResults(const std::vector<std::vector<float>>& audioArrays,
                                                                 const std::optional<DecodingOptions>& decodeOptions,
                                                                 const TranscriptionCallback& callback, std::stop_token stop) {
  return transcribeWithOptions(audioArrays, std::vector<std::optional<DecodingOptions>>(audioArrays.size(), decodeOptions),
                               std::nullopt, callback, stop);
}

std::vector<TranscriptionOutcome> Murmeln::transcribeWithResults(const std::vector<std::filesystem::path>& audioPaths,
                                                                 const std::optional<DecodingOptions>& decodeOptions,
                                                                 const TranscriptionCallback& callback, std::stop_token stop) {
  if (transcriptionStateCallback) transcriptionStateCallback(TranscriptionState::convertingAudio);
  const double start = now();
  auto loaded = AudioProcessor::loadAudio(audioPaths, audioInputConfig_.channelMode);
  const double seconds = now() - start;
  {
    std::lock_guard l(stateMutex_);
    currentTimings_.audioLoading = seconds;
  }
  if (Logging::enabled(Logging::LogLevel::debug))
    Logging::debug("Total Audio Loading and Converting Time: " + Logging::shortest(seconds));
  if (transcriptionStateCallback) transcriptionStateCallback(TranscriptionState::transcribing);
  std::vector<std::vector<float>> arrays;
  std::vector<size_t> positions;
  std::vector<TranscriptionOutcome> outcomes(audioPaths.size());
  for (size_t i = 0; i < loaded.size(); ++i) {
    if (auto* error = std::get_if<std::exception_ptr>(&loaded[i])) {
      outcomes[i] = *error;
    } else {
      arrays.push_back(std::move(std::get<std::vector<float>>(loaded[i])));
      positions.push_back(i);
    }
  }
  auto done = transcribeWithOptions(arrays, std::vector<std::optional<DecodingOptions>>(arrays.size(), decodeOptions),
                                    std::nullopt, callback, stop);
  for (size_t k = 0; k < done.size() && k < positions.size(); ++k) outcomes[positions[k]] = std::move(done[k]);
  if (transcriptionStateCallback) transcriptionStateCallback(TranscriptionState::finished);
  return outcomes;
}

std::vector<std::optional<std::vector<TranscriptionResultPtr>>> Murmeln::transcribe(
    const std::vector<std::filesystem::path>& audioPaths, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, std::stop_token stop) {
  return toOptionalArrays(transcribeWithResults(audioPaths, decodeOptions, callback, stop));
}

std::pair<std::string, std::map<std::string, float>> Murmeln::detectLangauge(std::span<const float> audioArray,
                                                                             std::stop_token stop) {
  CancellationScope scope(stop);
  {
    std::lock_guard lock(loadMutex_);
    if (modelState() != ModelState::loaded) loadModels(false);
  }
  if (!textDecoder_->isModelMultilingual()) throw WhisperError::decodingFailed("Language detection not supported for this model");
  auto tok = tokenizer();
  if (!tok) throw WhisperError::tokenizerUnavailable();
  DecodingOptions options;
  options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
  auto inputs = textDecoder_->prepareDecoderInputs({tok->specialTokens().startOfTranscriptToken});
  const int64_t window = featureExtractor_->windowSamples().value_or(Constants::defaultWindowSamples);
  auto samples = audioProcessor_->padOrTrim(audioArray, 0, window);
  if (!samples) throw WhisperError::transcriptionFailed("Audio samples are nil");
  auto mel = featureExtractor_->logMelSpectrogram(*samples);
  if (!mel) throw WhisperError::transcriptionFailed("Mel output is nil");
  auto encoded = audioEncoder_->encodeFeatures(*mel);
  if (!encoded) throw WhisperError::transcriptionFailed("Encoder output is nil");
  GreedyTokenSampler sampler(platform::nn::Float16(0), tok->specialTokens().endToken, options);
  try {
    auto result = textDecoder_->detectLanguage(*encoded, *inputs, sampler, options, platform::nn::Float16(0));
    return {result.language, result.languageProbs};
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception&) {
    throw WhisperError::decodingFailed("Language detection failed");
  }
}

std::pair<std::string, std::map<std::string, float>> Murmeln::detectLanguage(const std::filesystem::path& audioPath,
                                                                             std::stop_token stop) {
  auto buffer = AudioProcessor::loadAudio(audioPath, ChannelMode::sumChannels(), 0.0, 30.0);
  return detectLangauge(AudioProcessor::convertBufferToArray(buffer, 1024), stop);
}

std::filesystem::path Murmeln::download(const std::string& variant, const std::optional<std::filesystem::path>& downloadBase,
                                        bool, const std::string& repo, const std::optional<std::string>& token,
                                        const std::string& endpoint, const std::function<void(double)>& progressCallback) {
  HubAccess hub({downloadBase, token, endpoint});
  // From the default repository, a variant with a published export loads from it.
  if (auto source = publishedExportOf(repo, variant)) {
    Logging::debug("Downloading the published export " + source->repository + " (" + source->variant + ")...");
    return hub.fetchPublished(*source, [&](double fraction) {
      Logging::debug("Download progress:", fraction);
      if (progressCallback) progressCallback(fraction);
    }, currentStopToken());
  }
  auto topFolders = [&](const std::string& pattern) {
    Logging::debug("Searching for models matching \"" + platform::shownText(pattern) + "\" in " + repo);
    std::set<std::string> folders;
    for (const auto& path : hub.getFilenames(repo, "main", {pattern})) folders.insert(path.substr(0, path.find('/')));
    return folders;
  };
  std::string pattern = "*" + variant + "/*";
  auto folders = topFolders(pattern);
  if (folders.size() != 1) {
    Logging::debug("Multiple models found matching \"" + platform::shownText(pattern) + "\"");
    pattern = "*openai*" + variant + "/*";
    folders = topFolders(pattern);
    if (folders.size() != 1) {
      // The variant may be the hub's (its support table's default): it goes out escaped.
      std::string message = std::string(folders.empty() ? "No" : "Multiple") + " models found matching \"" +
                            platform::shownText(pattern) + "\" in " + repo;
      Logging::debug(message);
      throw WhisperError::modelsUnavailable(message);
    }
  }
  const std::string folder = *folders.begin();
  if (!isPlainName(folder))
    throw WhisperError::modelsUnavailable("Invalid model folder name in the listing: " + platform::shownText(folder));
  Logging::debug("Downloading model " + platform::shownText(folder) + "...");
  auto local = hub.snapshot(repo, "main", {pattern}, [&](double fraction) {
    Logging::debug("Download progress:", fraction);
    if (progressCallback) progressCallback(fraction);
  }, currentStopToken());
  return local / folder;
}

ModelSupportConfig Murmeln::fetchModelSupportConfig(const std::string& repo, const std::optional<std::filesystem::path>& downloadBase,
                                                    const std::optional<std::string>& token, const std::string& remoteConfigName,
                                                    const std::string& endpoint) {
  HubAccess hub({downloadBase, token, endpoint});
  Logging::debug("Searching for config file matching \"" + remoteConfigName + "\" in " + repo);
  try {
    auto names = hub.getFilenames(repo, "main", {remoteConfigName});
    if (names.empty()) {
      Logging::info("No config files found matching \"" + remoteConfigName + "\" in " + repo + ", using fallback");
      return fallbackModelSupportConfig();
    }
    if (names.size() >= 2) {
      std::string list = "[";
      for (size_t i = 0; i < names.size() && list.size() < 1000; ++i)
        list += (i ? ", \"" : "\"") + platform::shownText(names[i]) + "\"";
      Logging::info("Multiple config files found (" + std::to_string(names.size()) + "): " + list +
                    "]. Using first matching file: " + platform::shownText(names.front()));
    }
    auto local = hub.snapshot(repo, "main", {names.front()});
    std::ifstream in(local / names.front(), std::ios::binary);
    auto json = nlohmann::json::parse(in);
    return ModelSupportConfig::fromJson(json);
  } catch (const std::exception& e) {
    Logging::error(std::string("Fetch model support config failed with error: ") + e.what());
    return fallbackModelSupportConfig();
  }
}

ModelSupport Murmeln::recommendedRemoteModels(const std::string& repo, const std::optional<std::filesystem::path>& downloadBase,
                                              const std::optional<std::string>& token, const std::string& remoteConfigName,
                                              const std::string& endpoint) {
  return fetchModelSupportConfig(repo, downloadBase, token, remoteConfigName, endpoint).modelSupport(deviceName());
}

std::vector<std::string> Murmeln::fetchAvailableModels(const std::string& repo, const std::vector<std::string>& matching,
                                                       const std::optional<std::filesystem::path>& downloadBase,
                                                       const std::optional<std::string>& token,
                                                       const std::string& remoteConfigName, const std::string& endpoint) {
  auto support = fetchModelSupportConfig(repo, downloadBase, token, remoteConfigName, endpoint).modelSupport(deviceName());
  std::set<std::string> names;
  for (const auto& pattern : matching)
    for (const auto& name : support.supported)
      if (globMatches(pattern, name)) names.insert(name);
  return ModelUtilities::formatModelFiles(std::vector<std::string>(names.begin(), names.end()));
}

}  // namespace murmeln
