#include "Murmeln/Murmeln.hpp"

#include <algorithm>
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
      voiceActivityDetector_(config.voiceActivityDetector),
      progress_(std::make_shared<Progress>()),
      tokenizerFolder_(config.tokenizerFolder ? config.tokenizerFolder : config.downloadBase),
      useBackgroundDownloadSession_(config.useBackgroundDownloadSession),
      endpoint_(resolvedEndpoint(config.endpoint)) {
  if (config.logitsFilters) textDecoder_->setLogitsFilters(*config.logitsFilters);
  Logging::shared().setLogLevel(config.verbose ? config.logLevel : Logging::LogLevel::none);
}

Murmeln::~Murmeln() {
  if (audioProcessor_) audioProcessor_->stopRecording();
}

std::shared_ptr<Murmeln> Murmeln::create(const MurmelnConfig& config, std::stop_token stop) {
  CancellationScope scope(stop);
  std::shared_ptr<Murmeln> whisper(new Murmeln(config));
  whisper->setUp(config);
  return whisper;
}

void Murmeln::setUp(const MurmelnConfig& config) {
  setupModels(config.model, config.downloadBase, config.modelRepo, config.modelToken, config.modelFolder, config.download,
              std::string(Constants::defaultRemoteConfigName), endpoint_);
  if (config.prewarm.value_or(false)) {
    Logging::info("Prewarming models...");
    prewarmModels();
  }
  if (config.load.value_or(config.modelFolder.has_value())) {
    Logging::info("Loading models...");
    loadModels(false);
  }
}

std::string Murmeln::resolvedEndpoint(const std::string& configured) {
  if (!configured.empty()) return configured;
  for (const char* name : {"REGISTRY_URL", "MODEL_REGISTRY_URL"})
    if (const char* v = std::getenv(name); v && *v) return v;
  return std::string(Constants::defaultRemoteEndpoint);
}

// --- Fields ---

template <class T>
T Murmeln::locked(const T& field) const {
  std::lock_guard l(stateMutex_);
  return field;
}

template <class T>
void Murmeln::store(T& field, T value) {
  std::lock_guard l(stateMutex_);
  field = std::move(value);
}

ModelVariant Murmeln::modelVariant() const { return locked(modelVariant_); }
void Murmeln::setModelVariant(ModelVariant value) { store(modelVariant_, value); }
ModelComputeOptions Murmeln::modelCompute() const { return locked(modelCompute_); }
void Murmeln::setModelCompute(ModelComputeOptions value) { store(modelCompute_, std::move(value)); }
AudioInputConfig Murmeln::audioInputConfig() const { return locked(audioInputConfig_); }
void Murmeln::setAudioInputConfig(AudioInputConfig value) { store(audioInputConfig_, std::move(value)); }
std::shared_ptr<AudioProcessing> Murmeln::audioProcessor() const { return locked(audioProcessor_); }
void Murmeln::setAudioProcessor(std::shared_ptr<AudioProcessing> value) { store(audioProcessor_, std::move(value)); }
std::shared_ptr<FeatureExtracting> Murmeln::featureExtractor() const { return locked(featureExtractor_); }
void Murmeln::setFeatureExtractor(std::shared_ptr<FeatureExtracting> value) { store(featureExtractor_, std::move(value)); }
std::shared_ptr<AudioEncoding> Murmeln::audioEncoder() const { return locked(audioEncoder_); }
void Murmeln::setAudioEncoder(std::shared_ptr<AudioEncoding> value) { store(audioEncoder_, std::move(value)); }
std::shared_ptr<TextDecoding> Murmeln::textDecoder() const { return locked(textDecoder_); }
void Murmeln::setTextDecoder(std::shared_ptr<TextDecoding> value) { store(textDecoder_, std::move(value)); }
std::shared_ptr<SegmentSeeking> Murmeln::segmentSeeker() const { return locked(segmentSeeker_); }
void Murmeln::setSegmentSeeker(std::shared_ptr<SegmentSeeking> value) { store(segmentSeeker_, std::move(value)); }
std::shared_ptr<VoiceActivityDetector> Murmeln::voiceActivityDetector() const {
  return locked(voiceActivityDetector_);
}
void Murmeln::setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> value) {
  store(voiceActivityDetector_, std::move(value));
}
TranscriptionTimings Murmeln::currentTimings() const { return locked(currentTimings_); }
void Murmeln::setCurrentTimings(TranscriptionTimings value) { store(currentTimings_, std::move(value)); }
TranscriptionTimings Murmeln::updateCurrentTimings(const std::function<void(TranscriptionTimings&)>& change) {
  std::lock_guard l(timingsUpdateMutex_);
  auto timings = currentTimings();
  change(timings);
  setCurrentTimings(timings);
  return timings;
}
std::shared_ptr<Progress> Murmeln::progress() const { return locked(progress_); }
void Murmeln::setProgress(std::shared_ptr<Progress> value) { store(progress_, std::move(value)); }
std::optional<std::filesystem::path> Murmeln::modelFolder() const { return locked(modelFolder_); }
void Murmeln::setModelFolder(std::optional<std::filesystem::path> value) { store(modelFolder_, std::move(value)); }
std::optional<std::filesystem::path> Murmeln::tokenizerFolder() const { return locked(tokenizerFolder_); }
void Murmeln::setTokenizerFolder(std::optional<std::filesystem::path> value) { store(tokenizerFolder_, std::move(value)); }
bool Murmeln::useBackgroundDownloadSession() const { return locked(useBackgroundDownloadSession_); }
void Murmeln::setUseBackgroundDownloadSession(bool value) { store(useBackgroundDownloadSession_, value); }
SegmentDiscoveryCallback Murmeln::segmentDiscoveryCallback() const { return locked(segmentDiscoveryCallback_); }
void Murmeln::setSegmentDiscoveryCallback(SegmentDiscoveryCallback value) {
  store(segmentDiscoveryCallback_, std::move(value));
}
Murmeln::ModelStateCallback Murmeln::modelStateCallback() const { return locked(modelStateCallback_); }
void Murmeln::setModelStateCallback(ModelStateCallback value) { store(modelStateCallback_, std::move(value)); }
Murmeln::TranscriptionStateCallback Murmeln::transcriptionStateCallback() const {
  return locked(transcriptionStateCallback_);
}
void Murmeln::setTranscriptionStateCallback(TranscriptionStateCallback value) {
  store(transcriptionStateCallback_, std::move(value));
}
std::optional<uint64_t> Murmeln::samplingSeed() const { return locked(samplingSeed_); }
void Murmeln::setSamplingSeed(std::optional<uint64_t> value) { store(samplingSeed_, std::move(value)); }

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
  // Every assignment is reported, also one that keeps the state.
  if (auto callback = modelStateCallback()) callback(previous, state);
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
  textDecoder()->setTokenizer(std::move(tokenizer));
}

void Murmeln::clearState() {
  audioProcessor()->stopRecording();
  setCurrentTimings(TranscriptionTimings{});
}

void Murmeln::loggingCallback(Logging::Callback callback) { Logging::shared().setLoggingCallback(std::move(callback)); }

std::string Murmeln::deviceName() { return ModelUtilities::deviceName(); }

ModelSupport Murmeln::recommendedModels() {
  Logging::debug("Running on " + deviceName());
  return fallbackModelSupportConfig().modelSupport(deviceName());
}

// --- Set-up and models ---

void Murmeln::setupModels(const std::optional<std::string>& model, const std::optional<std::filesystem::path>& downloadBase,
                          const std::optional<std::string>& modelRepo, const std::optional<std::string>& modelToken,
                          const std::optional<std::string>& modelFolder, bool download, const std::string& remoteConfigName,
                          const std::string& endpoint) {
  if (modelFolder) {
    setModelFolder(std::filesystem::path(*modelFolder));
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
  const bool background = useBackgroundDownloadSession();
  try {
    setModelFolder(Murmeln::download(variant, downloadBase, background, repo, modelToken, hub));
    if (!publishedExportOf(repo, variant))
      refetch_ = [=] { return Murmeln::download(variant, downloadBase, background, repo, modelToken, hub); };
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
    const auto folder = modelFolder();
    if (!refetch_ || !folder) throw;
    // Under the lock of the snapshot the folder is a part of (download() gives <snapshot>/<folder>).
    const auto damaged = removeDamagedFiles(*folder, folder->parent_path());
    if (damaged.empty()) throw;
    for (const auto& file : damaged)
      Logging::info(platform::shownText(file.lexically_relative(*folder).string()) +
                    " is damaged: it is not what was fetched; fetching it again");
    setModelFolder(refetch_());
    loadModelsOnce(prewarmMode);
  }
}

void Murmeln::loadModelsOnce(bool prewarmMode) {
  setModelState(prewarmMode ? ModelState::prewarming : ModelState::loading);
  const double start = now();
  const auto modelFolder = this->modelFolder();
  if (!modelFolder) throw WhisperError::modelsUnavailable("Model folder is not set.");
  const auto& folder = *modelFolder;
  const auto compute = modelCompute();
  Logging::debug("Loading models from " + folder.string() + " with prewarmMode: " + (prewarmMode ? "true" : "false"));
  const auto melURL = ModelUtilities::detectModelURL(folder, "MelSpectrogram");
  const auto encoderURL = ModelUtilities::detectModelURL(folder, "AudioEncoder");
  const auto decoderURL = ModelUtilities::detectModelURL(folder, "TextDecoder");
  const auto prefillURL = ModelUtilities::detectModelURL(folder, "TextDecoderContextPrefill");
  for (const auto& url : {melURL, encoderURL, decoderURL}) {
    std::error_code ec;
    if (!std::filesystem::exists(url, ec)) throw WhisperError::modelsUnavailable("Model file not found at " + url.string());
  }
  const auto featureExtractor = this->featureExtractor();
  const auto textDecoder = this->textDecoder();
  const auto audioEncoder = this->audioEncoder();
  if (auto* m = dynamic_cast<WhisperMLModel*>(featureExtractor.get())) {
    Logging::debug("Loading feature extractor");
    m->loadModel(melURL, compute.melCompute, prewarmMode);
    Logging::debug("Loaded feature extractor");
  }
  std::error_code ec;
  if (std::filesystem::exists(prefillURL, ec)) {
    Logging::debug("Loading text decoder prefill data");
    textDecoder->setPrefillData(std::make_shared<TextDecoderContextPrefill>());
    if (auto prefill = textDecoder->prefillData()) prefill->loadModel(prefillURL, compute.prefillCompute, prewarmMode);
    Logging::debug("Loaded text decoder prefill data");
  }
  // Each stage's load time goes into the timing record: as its specialisation time when prewarming.
  const auto timed = [&](WhisperMLModel* model, const char* name, const std::filesystem::path& url, ComputeUnits units,
                         double TranscriptionTimings::*loadTime, double TranscriptionTimings::*specializationTime) {
    if (!model) return;
    Logging::debug(std::string("Loading ") + name);
    const double t = now();
    model->loadModel(url, units, prewarmMode);
    const double duration = now() - t;
    updateCurrentTimings([&](TranscriptionTimings& t) { t.*(prewarmMode ? specializationTime : loadTime) = duration; });
    Logging::debug(std::string("Loaded ") + name + " in " + Logging::twoDecimals(duration) + "s");
  };
  timed(dynamic_cast<WhisperMLModel*>(textDecoder.get()), "text decoder", decoderURL, compute.textDecoderCompute,
        &TranscriptionTimings::decoderLoadTime, &TranscriptionTimings::decoderSpecializationTime);
  timed(dynamic_cast<WhisperMLModel*>(audioEncoder.get()), "audio encoder", encoderURL, compute.audioEncoderCompute,
        &TranscriptionTimings::encoderLoadTime, &TranscriptionTimings::encoderSpecializationTime);
  if (prewarmMode) {
    updateCurrentTimings([&](TranscriptionTimings& t) { t.prewarmLoadTime = now() - start; });
    setModelState(ModelState::prewarmed);
    return;
  }
  loadTokenizerIfNeeded();
  const auto timings =
      updateCurrentTimings([&](TranscriptionTimings& t) { t.modelLoading = now() - start + t.prewarmLoadTime; });
  setModelState(ModelState::loaded);
  Logging::info("Loaded models for whisper size: " + std::string(description(modelVariant())) + " in " +
                Logging::twoDecimals(timings.modelLoading) + "s");
}

void Murmeln::loadTokenizerIfNeeded() {
  if (tokenizer()) {
    Logging::debug("Tokenizer already exists on Murmeln, skipping load");
    return;
  }
  const auto textDecoder = this->textDecoder();
  auto logits = textDecoder->logitsSize();
  auto embed = audioEncoder()->embedSize();
  if (!logits || !embed) throw WhisperError::tokenizerUnavailable();
  textDecoder->setIsModelMultilingual(*logits != 51864);
  const ModelVariant variant = ModelUtilities::detectVariant(*logits, *embed);
  setModelVariant(variant);
  Logging::debug("Loading tokenizer for " + std::string(description(variant)));
  const double start = now();
  std::vector<std::filesystem::path> paths;
  if (const auto folder = modelFolder()) {
    paths.push_back(*folder);
    paths.push_back(HubAccess({*folder, std::nullopt, {}}).localRepoLocation(ModelUtilities::tokenizerNameForVariant(variant)));
  }
  auto loaded = ModelUtilities::loadTokenizer(variant, tokenizerFolder(), paths, endpoint_);
  updateCurrentTimings([&](TranscriptionTimings& t) { t.tokenizerLoadTime = now() - start; });
  setTokenizer(loaded);
  Logging::debug("Loaded tokenizer in " + Logging::twoDecimals(now() - start) + "s");
}

void Murmeln::unloadModels() {
  setModelState(ModelState::unloading);
  const auto featureExtractor = this->featureExtractor();
  const auto audioEncoder = this->audioEncoder();
  const auto textDecoder = this->textDecoder();
  for (WhisperMLModel* m : {dynamic_cast<WhisperMLModel*>(featureExtractor.get()), dynamic_cast<WhisperMLModel*>(audioEncoder.get()),
                            dynamic_cast<WhisperMLModel*>(textDecoder.get())})
    if (m) m->unloadModel();
  setModelState(ModelState::unloaded);
  Logging::info("Unloaded all models");
}

// --- Transcription ---

std::shared_ptr<TranscribeTask> Murmeln::setupTranscribeTask(TranscriptionTimings currentTimings,
                                                             std::shared_ptr<Progress> progress,
                                                             std::shared_ptr<AudioProcessing> audioProcessor,
                                                             std::shared_ptr<AudioEncoding> audioEncoder,
                                                             std::shared_ptr<FeatureExtracting> featureExtractor,
                                                             std::shared_ptr<SegmentSeeking> segmentSeeker,
                                                             std::shared_ptr<TextDecoding> textDecoder,
                                                             WhisperTokenizerPtr tokenizer) {
  return std::make_shared<TranscribeTask>(currentTimings, std::move(progress), std::move(audioProcessor),
                                          std::move(audioEncoder), std::move(featureExtractor), std::move(segmentSeeker),
                                          std::move(textDecoder), std::move(tokenizer));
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
  const auto tokenizer = this->tokenizer();
  if (!tokenizer) throw WhisperError::tokenizerUnavailable();
  if (isCancelled()) {
    setProgress(std::make_shared<Progress>());
    throw CancellationError();
  }
  auto child = std::make_shared<Progress>();
  std::shared_ptr<Progress> parent = progress();
  parent->setTotalUnitCount(std::max<int64_t>(parent->totalUnitCount(), 1));
  parent->addChild(child, 1);
  auto task = setupTranscribeTask(currentTimings(), child, audioProcessor(), audioEncoder(), featureExtractor(),
                                  segmentSeeker(), textDecoder(), tokenizer);
  task->segmentDiscoveryCallback = segmentCallback;
  task->samplingSeed = samplingSeed();
  TranscriptionResultPtr result;
  try {
    result = task->run(audioArray, decodeOptions, callback);
  } catch (const CancellationError&) {
    setProgress(std::make_shared<Progress>());
    throw;
  }
  if (decodeOptions && decodeOptions->verbose) result->logTimings();
  if (progress()->isFinished()) setProgress(std::make_shared<Progress>());
  return {result};
}

std::vector<TranscriptionResultPtr> Murmeln::transcribe(std::span<const float> audioArray,
                                                        const std::optional<DecodingOptions>& decodeOptions,
                                                        const TranscriptionCallback& callback,
                                                        const SegmentDiscoveryCallback& segmentCallback, std::stop_token stop) {
  CancellationScope scope(stop);
  // Options that would stop the pipeline are refused before any work starts.
  if (decodeOptions) decodeOptions->validate();
  const int64_t window = featureExtractor()->windowSamples().value_or(Constants::defaultWindowSamples);
  std::vector<TranscriptionResultPtr> results;
  if (static_cast<int64_t>(audioArray.size()) > window && decodeOptions && decodeOptions->chunkingStrategy == ChunkingStrategy::vad) {
    results = transcribeChunked(audioArray, *decodeOptions, window, callback);
  } else {
    results = runTranscribeTask(audioArray, decodeOptions, callback, segmentCallback ? segmentCallback : segmentDiscoveryCallback());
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
  std::shared_ptr<const VoiceActivityDetector> detector = voiceActivityDetector();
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
  const auto stateCallback = transcriptionStateCallback();
  if (stateCallback) stateCallback(TranscriptionState::convertingAudio);
  const double start = now();
  std::vector<float> samples;
  // The loading time and memory are reported whether or not the load worked.
  auto reportLoad = [&] {
    const double seconds = now() - start;
    updateCurrentTimings([&](TranscriptionTimings& t) { t.audioLoading = seconds; });
    if (Logging::enabled(Logging::LogLevel::debug)) Logging::debug("Audio loading and convert time: " + Logging::shortest(seconds));
    logCurrentMemoryUsage("Audio Loading and Convert");
  };
  try {
    samples = AudioProcessor::loadAudioAsFloatArray(audioPath, audioInputConfig().channelMode, 0.0, std::nullopt);
  } catch (...) {
    reportLoad();
    throw;
  }
  reportLoad();
  if (stateCallback) stateCallback(TranscriptionState::transcribing);
  std::vector<TranscriptionResultPtr> results;
  try {
    results = transcribe(std::span<const float>(samples), decodeOptions, callback, {}, stop);
  } catch (...) {
    if (stateCallback) stateCallback(TranscriptionState::finished);
    throw;
  }
  if (stateCallback) stateCallback(TranscriptionState::finished);
  return results;
}

TranscriptionResultPtr Murmeln::transcribeSingle(const std::filesystem::path& audioPath,
                                                 const std::optional<DecodingOptions>& decodeOptions,
                                                 const TranscriptionCallback& callback, std::stop_token stop) {
  auto results = transcribe(audioPath, decodeOptions, callback, stop);
  return results.empty() ? nullptr : results.front();
}

std::vector<TranscriptionOutcome> Murmeln::transcribeWithOptions(const std::vector<std::vector<float>>& audioArrays,
                                                                 const std::vector<std::optional<DecodingOptions>>& options,
                                                                 const std::optional<std::vector<int64_t>>& seekOffsets,
                                                                 const TranscriptionCallback& callback, std::stop_token stop) {
  if (audioArrays.size() != options.size())
    return {std::make_exception_ptr(WhisperError::transcriptionFailed("The number of audio arrays and decoding options must be balanced."))};
  if (seekOffsets && seekOffsets->size() != audioArrays.size())
    return {std::make_exception_ptr(
        WhisperError::transcriptionFailed("The number of audio arrays and seek offset indexes must be balanced."))};
  // Absent options count as 0, and so does a negative count: all arrays at once.
  int workers = 0;
  for (const auto& o : options) workers = std::max(workers, o ? o->concurrentWorkerCount : 0);
  const size_t batch = workers > 0 ? static_cast<size_t>(workers) : std::max<size_t>(audioArrays.size(), 1);
  std::vector<TranscriptionOutcome> outcomes(audioArrays.size());
  auto self = shared_from_this();
  for (size_t batchStart = 0; batchStart < audioArrays.size(); batchStart += batch) {
    const size_t batchEnd = std::min(audioArrays.size(), batchStart + batch);
    std::vector<std::jthread> children;
    for (size_t p = batchStart; p < batchEnd; ++p) {
      // The caller sees which array a window belongs to.
      TranscriptionCallback relay = [callback, p](const TranscriptionProgress& progress) -> std::optional<bool> {
        if (!callback) return std::nullopt;
        TranscriptionProgress tagged = progress;
        tagged.windowId = static_cast<int64_t>(p);
        return callback(tagged);
      };
      // Segments reach the recognizer's callback on the whole array's clock: the callback it has
      // when they arrive.
      SegmentDiscoveryCallback segments = segmentDiscoveryCallback();
      if (seekOffsets) {
        segments = [self, offset = (*seekOffsets)[p]](const std::vector<TranscriptionSegment>& found) {
          auto target = self->segmentDiscoveryCallback();
          if (!target) return;
          auto moved = found;
          for (auto& s : moved) s.seek += offset;
          target(moved);
        };
      }
      children.emplace_back([&, p, relay = std::move(relay), segments = std::move(segments)] {
        try {
          outcomes[p] = self->transcribe(std::span<const float>(audioArrays[p]), options[p], relay, segments, stop);
        } catch (...) {
          outcomes[p] = std::current_exception();
        }
      });
    }
  }
  return outcomes;
}

std::vector<TranscriptionOutcome> Murmeln::transcribeWithResults(const std::vector<std::vector<float>>& audioArrays,
                                                                 const std::optional<DecodingOptions>& decodeOptions,
                                                                 const TranscriptionCallback& callback, std::stop_token stop) {
  return transcribeWithOptions(audioArrays, std::vector<std::optional<DecodingOptions>>(audioArrays.size(), decodeOptions),
                               std::nullopt, callback, stop);
}

std::vector<std::optional<std::vector<TranscriptionResultPtr>>> Murmeln::transcribe(
    const std::vector<std::vector<float>>& audioArrays, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, std::stop_token stop) {
  return toOptionalArrays(transcribeWithResults(audioArrays, decodeOptions, callback, stop));
}

std::vector<TranscriptionOutcome> Murmeln::transcribeWithResults(const std::vector<std::filesystem::path>& audioPaths,
                                                                 const std::optional<DecodingOptions>& decodeOptions,
                                                                 const TranscriptionCallback& callback, std::stop_token stop) {
  const auto stateCallback = transcriptionStateCallback();
  if (stateCallback) stateCallback(TranscriptionState::convertingAudio);
  const double start = now();
  auto loaded = AudioProcessor::loadAudio(audioPaths, audioInputConfig().channelMode);
  const double seconds = now() - start;
  updateCurrentTimings([&](TranscriptionTimings& t) { t.audioLoading = seconds; });
  if (Logging::enabled(Logging::LogLevel::debug))
    Logging::debug("Total Audio Loading and Converting Time: " + Logging::shortest(seconds));
  if (stateCallback) stateCallback(TranscriptionState::transcribing);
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
  auto done = transcribeWithResults(arrays, decodeOptions, callback, stop);
  for (size_t k = 0; k < done.size() && k < positions.size(); ++k) outcomes[positions[k]] = std::move(done[k]);
  if (stateCallback) stateCallback(TranscriptionState::finished);
  return outcomes;
}

std::vector<std::optional<std::vector<TranscriptionResultPtr>>> Murmeln::transcribe(
    const std::vector<std::filesystem::path>& audioPaths, const std::optional<DecodingOptions>& decodeOptions,
    const TranscriptionCallback& callback, std::stop_token stop) {
  return toOptionalArrays(transcribeWithResults(audioPaths, decodeOptions, callback, stop));
}

// --- Language detection ---

std::pair<std::string, std::map<std::string, float>> Murmeln::detectLangauge(std::span<const float> audioArray,
                                                                             std::stop_token stop) {
  CancellationScope scope(stop);
  {
    std::lock_guard lock(loadMutex_);
    if (modelState() != ModelState::loaded) loadModels(false);
  }
  const auto textDecoder = this->textDecoder();
  if (!textDecoder->isModelMultilingual()) throw WhisperError::decodingFailed("Language detection not supported for this model");
  auto tok = tokenizer();
  if (!tok) throw WhisperError::tokenizerUnavailable();
  DecodingOptions options;
  options.verbose = Logging::shared().logLevel() != Logging::LogLevel::none;
  auto inputs = textDecoder->prepareDecoderInputs({tok->specialTokens().startOfTranscriptToken});
  const auto featureExtractor = this->featureExtractor();
  const int64_t window = featureExtractor->windowSamples().value_or(Constants::defaultWindowSamples);
  auto samples = audioProcessor()->padOrTrim(audioArray, 0, window);
  if (!samples) throw WhisperError::transcriptionFailed("Audio samples are nil");
  auto mel = featureExtractor->logMelSpectrogram(*samples);
  if (!mel) throw WhisperError::transcriptionFailed("Mel output is nil");
  auto encoded = audioEncoder()->encodeFeatures(*mel);
  if (!encoded) throw WhisperError::transcriptionFailed("Encoder output is nil");
  GreedyTokenSampler sampler(platform::nn::Float16(0), tok->specialTokens().endToken, options);
  try {
    auto result = textDecoder->detectLanguage(*encoded, *inputs, sampler, options, platform::nn::Float16(0));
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
