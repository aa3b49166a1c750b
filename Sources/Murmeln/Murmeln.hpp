#pragma once
// The Whisper recognizer: the one object through which a program uses the package.
//
//   MurmelnConfig config;
//   config.model = "openai_whisper-small";      // downloaded from the model hub at creation
//   auto whisper = Murmeln::create(config);     // models load lazily at the first transcription
//   auto results = whisper->transcribe(samples16kMono, options);
//
// All operations block their caller; run them on a worker thread. Cancellation: pass a
// std::stop_token; a stopped run fails with CancellationError. Errors are WhisperError (with
// the message the package chose) or the error of the layer below (model runtime, hub).

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "Murmeln/Audio/AudioProcessor.hpp"
#include "Murmeln/Audio/VoiceActivityDetector.hpp"
#include "Murmeln/Core/Logging.hpp"
#include "Murmeln/Core/ModelTypes.hpp"
#include "Murmeln/Core/Progress.hpp"
#include "Murmeln/Core/Results.hpp"
#include "Murmeln/Core/WhisperError.hpp"
#include "Murmeln/Inference/SegmentSeeker.hpp"
#include "Murmeln/Inference/Stages.hpp"
#include "Murmeln/Inference/TextDecoder.hpp"
#include "Murmeln/Inference/TranscribeTask.hpp"
#include "Murmeln/Models/ModelSupport.hpp"

namespace murmeln {

struct MurmelnConfig {
  std::optional<std::string> model;
  std::optional<std::filesystem::path> downloadBase;
  std::optional<std::string> modelRepo;
  std::optional<std::string> modelToken;
  std::optional<std::string> modelFolder;
  std::optional<std::filesystem::path> tokenizerFolder;
  std::optional<ModelComputeOptions> computeOptions;
  std::optional<AudioInputConfig> audioInputConfig;
  std::shared_ptr<AudioProcessing> audioProcessor;
  std::shared_ptr<FeatureExtracting> featureExtractor;
  std::shared_ptr<AudioEncoding> audioEncoder;
  std::shared_ptr<TextDecoding> textDecoder;
  std::optional<std::vector<LogitsFilterPtr>> logitsFilters;
  std::shared_ptr<SegmentSeeking> segmentSeeker;
  std::shared_ptr<VoiceActivityDetector> voiceActivityDetector;
  bool verbose = false;
  Logging::LogLevel logLevel = Logging::LogLevel::none;
  std::optional<bool> prewarm;
  std::optional<bool> load;
  bool download = true;
  bool useBackgroundDownloadSession = false;
  // The model hub's address; empty: REGISTRY_URL, MODEL_REGISTRY_URL, else the public hub.
  std::string endpoint;
};

// One outcome per audio item: its results, or the error that ended it.
using TranscriptionOutcome = std::variant<std::vector<TranscriptionResultPtr>, std::exception_ptr>;

class Murmeln : public std::enable_shared_from_this<Murmeln> {
 public:
  static constexpr int sampleRate = 16000;
  static constexpr int hopLength = 160;
  static constexpr float secondsPerTimeToken = 0.02f;
  // No simulator runs this package.
  static constexpr bool isRunningOnSimulator = false;

  // Creation: set up the model folder (download when asked), prewarm and load as configured.
  static std::shared_ptr<Murmeln> create(const MurmelnConfig& config, std::stop_token stop = {});
  virtual ~Murmeln();

  // --- Fields ---
  ModelVariant modelVariant() const { return modelVariant_; }
  ModelState modelState() const;
  const ModelComputeOptions& modelCompute() const { return modelCompute_; }
  WhisperTokenizerPtr tokenizer() const;
  void setTokenizer(WhisperTokenizerPtr tokenizer);  // the decoder gets the same tokenizer
  std::shared_ptr<AudioProcessing> audioProcessor() const { return audioProcessor_; }
  std::shared_ptr<FeatureExtracting> featureExtractor() const { return featureExtractor_; }
  std::shared_ptr<AudioEncoding> audioEncoder() const { return audioEncoder_; }
  std::shared_ptr<TextDecoding> textDecoder() const { return textDecoder_; }
  std::shared_ptr<SegmentSeeking> segmentSeeker() const { return segmentSeeker_; }
  TranscriptionTimings currentTimings() const;
  std::shared_ptr<Progress> progress() const;
  std::optional<std::filesystem::path> modelFolder() const { return modelFolder_; }
  void setModelFolder(std::optional<std::filesystem::path> folder) { modelFolder_ = std::move(folder); }
  std::optional<std::filesystem::path> tokenizerFolder() const { return tokenizerFolder_; }

  SegmentDiscoveryCallback segmentDiscoveryCallback;
  std::function<void(std::optional<ModelState> previous, ModelState current)> modelStateCallback;
  std::function<void(TranscriptionState)> transcriptionStateCallback;
  std::shared_ptr<VoiceActivityDetector> voiceActivityDetector;
  // Seeds the samplers at temperature > 0 (reproducible runs); unseeded when absent.
  std::optional<uint64_t> samplingSeed;

  // --- Set-up and models ---
  void setupModels(const std::optional<std::string>& model, const std::optional<std::filesystem::path>& downloadBase,
                   const std::optional<std::string>& modelRepo, const std::optional<std::string>& modelToken,
                   const std::optional<std::string>& modelFolder, bool download,
                   const std::string& remoteConfigName = "config.json", const std::string& endpoint = {});
  void prewarmModels();
  void loadModels(bool prewarmMode = false);
  void loadTokenizerIfNeeded();
  void unloadModels();
  void clearState();
  void loggingCallback(Logging::Callback callback);

  // --- Transcription (the entry point everything leads to) ---
  std::vector<TranscriptionResultPtr> transcribe(std::span<const float> audioArray,
                                                 const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                                 const TranscriptionCallback& callback = {},
                                                 const SegmentDiscoveryCallback& segmentCallback = {},
                                                 std::stop_token stop = {});
  TranscriptionResultPtr transcribeSingle(std::span<const float> audioArray,
                                          const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                          const TranscriptionCallback& callback = {}, std::stop_token stop = {});
  std::vector<TranscriptionResultPtr> transcribe(const std::filesystem::path& audioPath,
                                                 const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                                 const TranscriptionCallback& callback = {}, std::stop_token stop = {});
  // At most concurrentWorkerCount arrays at a time (0: all at once); outcomes in input order.
  std::vector<TranscriptionOutcome> transcribeWithOptions(const std::vector<std::vector<float>>& audioArrays,
                                                          const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
                                                          const std::optional<std::vector<int64_t>>& seekOffsets = std::nullopt,
                                                          const TranscriptionCallback& callback = {},
                                                          std::stop_token stop = {});
  std::vector<TranscriptionOutcome> transcribeWithResults(const std::vector<std::vector<float>>& audioArrays,
                                                          const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                                          const TranscriptionCallback& callback = {},
                                                          std::stop_token stop = {});
  // Files, loaded in parallel; one outcome per path (a file that cannot be read fails alone).
  std::vector<TranscriptionOutcome> transcribeWithResults(const std::vector<std::filesystem::path>& audioPaths,
                                                          const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                                          const TranscriptionCallback& callback = {},
                                                          std::stop_token stop = {});
  std::vector<std::optional<std::vector<TranscriptionResultPtr>>> transcribe(
      const std::vector<std::filesystem::path>& audioPaths, const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = {}, std::stop_token stop = {});
  std::vector<TranscriptionResultPtr> runTranscribeTask(std::span<const float> audioArray,
                                                        const std::optional<DecodingOptions>& decodeOptions,
                                                        const TranscriptionCallback& callback,
                                                        const SegmentDiscoveryCallback& segmentCallback);

  // --- Language detection (first window only) ---
  std::pair<std::string, std::map<std::string, float>> detectLangauge(std::span<const float> audioArray,
                                                                      std::stop_token stop = {});
  std::pair<std::string, std::map<std::string, float>> detectLanguage(const std::filesystem::path& audioPath,
                                                                      std::stop_token stop = {});

  // --- Model hub ---
  // Downloads the repository folder whose name ends with `variant` and returns its local path.
  static std::filesystem::path download(const std::string& variant, const std::optional<std::filesystem::path>& downloadBase,
                                        bool useBackgroundSession, const std::string& repo,
                                        const std::optional<std::string>& token, const std::string& endpoint,
                                        const std::function<void(double)>& progressCallback = {});
  static ModelSupportConfig fetchModelSupportConfig(const std::string& repo,
                                                    const std::optional<std::filesystem::path>& downloadBase,
                                                    const std::optional<std::string>& token,
                                                    const std::string& remoteConfigName, const std::string& endpoint);
  static ModelSupport recommendedRemoteModels(const std::string& repo, const std::optional<std::filesystem::path>& downloadBase,
                                              const std::optional<std::string>& token, const std::string& remoteConfigName,
                                              const std::string& endpoint);
  static std::vector<std::string> fetchAvailableModels(const std::string& repo, const std::vector<std::string>& matching,
                                                       const std::optional<std::filesystem::path>& downloadBase,
                                                       const std::optional<std::string>& token,
                                                       const std::string& remoteConfigName, const std::string& endpoint);
  static ModelSupport recommendedModels();
  static std::string deviceName();
  static std::string resolvedEndpoint(const std::string& configured);

 protected:
  explicit Murmeln(const MurmelnConfig& config);
  virtual std::shared_ptr<TranscribeTask> setupTranscribeTask(TranscriptionTimings currentTimings,
                                                              std::shared_ptr<Progress> progress);

 private:
  void setModelState(ModelState state);
  void loadModelsOnce(bool prewarmMode);
  std::vector<TranscriptionResultPtr> transcribeChunked(std::span<const float> audioArray, const DecodingOptions& options,
                                                        int64_t window, const TranscriptionCallback& callback);

  ModelVariant modelVariant_ = ModelVariant::tiny;
  mutable std::mutex stateMutex_;
  ModelState modelState_ = ModelState::unloaded;
  ModelComputeOptions modelCompute_;
  AudioInputConfig audioInputConfig_;
  WhisperTokenizerPtr tokenizer_;
  std::shared_ptr<AudioProcessing> audioProcessor_;
  std::shared_ptr<FeatureExtracting> featureExtractor_;
  std::shared_ptr<AudioEncoding> audioEncoder_;
  std::shared_ptr<TextDecoding> textDecoder_;
  std::shared_ptr<SegmentSeeking> segmentSeeker_;
  TranscriptionTimings currentTimings_;
  std::shared_ptr<Progress> progress_;
  std::optional<std::filesystem::path> modelFolder_;
  // Fetches the model folder again, for a folder the hub's snapshot made: what a failed load's
  // record check removed comes back.
  std::function<std::filesystem::path()> refetch_;
  std::optional<std::filesystem::path> tokenizerFolder_;
  bool useBackgroundDownloadSession_ = false;
  std::string endpoint_;
  std::mutex loadMutex_;
};

}  // namespace murmeln
