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

// Every operation below is virtual, and the recognizer reaches its own fields and operations only
// through them: creation calls setupModels, prewarmModels and loadModels, and the entry points call
// one another, so a subclass's override is the one they all use. A subclass makes itself with the
// protected constructor and then setUp(config), as create does; one that overrides a transcribe
// overload brings in the others with `using Murmeln::transcribe;`.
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

  // --- Fields (safe to read and write from any thread) ---
  virtual ModelVariant modelVariant() const;
  virtual ModelState modelState() const;
  virtual ModelComputeOptions modelCompute() const;
  virtual void setModelCompute(ModelComputeOptions options);
  virtual AudioInputConfig audioInputConfig() const;
  virtual void setAudioInputConfig(AudioInputConfig config);
  virtual WhisperTokenizerPtr tokenizer() const;
  virtual void setTokenizer(WhisperTokenizerPtr tokenizer);  // the decoder gets the same tokenizer
  virtual std::shared_ptr<AudioProcessing> audioProcessor() const;
  virtual void setAudioProcessor(std::shared_ptr<AudioProcessing> processor);
  virtual std::shared_ptr<FeatureExtracting> featureExtractor() const;
  virtual void setFeatureExtractor(std::shared_ptr<FeatureExtracting> extractor);
  virtual std::shared_ptr<AudioEncoding> audioEncoder() const;
  virtual void setAudioEncoder(std::shared_ptr<AudioEncoding> encoder);
  virtual std::shared_ptr<TextDecoding> textDecoder() const;
  virtual void setTextDecoder(std::shared_ptr<TextDecoding> decoder);
  virtual std::shared_ptr<SegmentSeeking> segmentSeeker() const;
  virtual void setSegmentSeeker(std::shared_ptr<SegmentSeeking> seeker);
  virtual std::shared_ptr<VoiceActivityDetector> voiceActivityDetector() const;
  virtual void setVoiceActivityDetector(std::shared_ptr<VoiceActivityDetector> detector);
  virtual TranscriptionTimings currentTimings() const;
  virtual std::shared_ptr<Progress> progress() const;
  virtual std::optional<std::filesystem::path> modelFolder() const;
  virtual void setModelFolder(std::optional<std::filesystem::path> folder);
  virtual std::optional<std::filesystem::path> tokenizerFolder() const;
  virtual void setTokenizerFolder(std::optional<std::filesystem::path> folder);
  virtual bool useBackgroundDownloadSession() const;
  virtual SegmentDiscoveryCallback segmentDiscoveryCallback() const;
  virtual void setSegmentDiscoveryCallback(SegmentDiscoveryCallback callback);
  using ModelStateCallback = std::function<void(std::optional<ModelState> previous, ModelState current)>;
  virtual ModelStateCallback modelStateCallback() const;
  virtual void setModelStateCallback(ModelStateCallback callback);
  using TranscriptionStateCallback = std::function<void(TranscriptionState)>;
  virtual TranscriptionStateCallback transcriptionStateCallback() const;
  virtual void setTranscriptionStateCallback(TranscriptionStateCallback callback);
  // Seeds the samplers at temperature > 0 (reproducible runs); unseeded when absent.
  virtual std::optional<uint64_t> samplingSeed() const;
  virtual void setSamplingSeed(std::optional<uint64_t> seed);

  // --- Set-up and models ---
  virtual void setupModels(const std::optional<std::string>& model, const std::optional<std::filesystem::path>& downloadBase,
                           const std::optional<std::string>& modelRepo, const std::optional<std::string>& modelToken,
                           const std::optional<std::string>& modelFolder, bool download,
                           const std::string& remoteConfigName = "config.json", const std::string& endpoint = {});
  virtual void prewarmModels();
  virtual void loadModels(bool prewarmMode = false);
  virtual void loadTokenizerIfNeeded();
  virtual void unloadModels();
  virtual void clearState();
  virtual void loggingCallback(Logging::Callback callback);

  // --- Language detection (first window only) ---
  virtual std::pair<std::string, std::map<std::string, float>> detectLanguage(const std::filesystem::path& audioPath,
                                                                              std::stop_token stop = {});
  virtual std::pair<std::string, std::map<std::string, float>> detectLangauge(std::span<const float> audioArray,
                                                                              std::stop_token stop = {});

  // --- Transcription ---
  // Files, loaded in parallel; one outcome per path (a file that cannot be read fails alone), or
  // nothing for a failed one.
  virtual std::vector<std::optional<std::vector<TranscriptionResultPtr>>> transcribe(
      const std::vector<std::filesystem::path>& audioPaths, const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = {}, std::stop_token stop = {});
  virtual std::vector<TranscriptionOutcome> transcribeWithResults(const std::vector<std::filesystem::path>& audioPaths,
                                                                  const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                                                  const TranscriptionCallback& callback = {},
                                                                  std::stop_token stop = {});
  // Arrays, one options value for all: the results of each, or nothing for a failed one.
  virtual std::vector<std::optional<std::vector<TranscriptionResultPtr>>> transcribe(
      const std::vector<std::vector<float>>& audioArrays, const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
      const TranscriptionCallback& callback = {}, std::stop_token stop = {});
  virtual std::vector<TranscriptionOutcome> transcribeWithResults(const std::vector<std::vector<float>>& audioArrays,
                                                                  const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                                                  const TranscriptionCallback& callback = {},
                                                                  std::stop_token stop = {});
  // One options value per array. At most the largest concurrentWorkerCount among them at a time
  // (0, or no options: all at once); outcomes in input order. The progress the callback sees
  // carries the array's index as its windowId; with seekOffsets, segments reach
  // segmentDiscoveryCallback moved by their array's offset.
  virtual std::vector<TranscriptionOutcome> transcribeWithOptions(const std::vector<std::vector<float>>& audioArrays,
                                                                  const std::vector<std::optional<DecodingOptions>>& decodeOptionsArray,
                                                                  const std::optional<std::vector<int64_t>>& seekOffsets = std::nullopt,
                                                                  const TranscriptionCallback& callback = {},
                                                                  std::stop_token stop = {});
  // The first result of the list form, or null when the list is empty.
  virtual TranscriptionResultPtr transcribeSingle(const std::filesystem::path& audioPath,
                                                  const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                                  const TranscriptionCallback& callback = {}, std::stop_token stop = {});
  virtual std::vector<TranscriptionResultPtr> transcribe(const std::filesystem::path& audioPath,
                                                         const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                                         const TranscriptionCallback& callback = {}, std::stop_token stop = {});
  virtual TranscriptionResultPtr transcribeSingle(std::span<const float> audioArray,
                                                  const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                                  const TranscriptionCallback& callback = {}, std::stop_token stop = {});
  // The entry point everything leads to.
  virtual std::vector<TranscriptionResultPtr> transcribe(std::span<const float> audioArray,
                                                         const std::optional<DecodingOptions>& decodeOptions = std::nullopt,
                                                         const TranscriptionCallback& callback = {},
                                                         const SegmentDiscoveryCallback& segmentCallback = {},
                                                         std::stop_token stop = {});
  virtual std::shared_ptr<TranscribeTask> setupTranscribeTask(TranscriptionTimings currentTimings,
                                                              std::shared_ptr<Progress> progress,
                                                              std::shared_ptr<AudioProcessing> audioProcessor,
                                                              std::shared_ptr<AudioEncoding> audioEncoder,
                                                              std::shared_ptr<FeatureExtracting> featureExtractor,
                                                              std::shared_ptr<SegmentSeeking> segmentSeeker,
                                                              std::shared_ptr<TextDecoding> textDecoder,
                                                              WhisperTokenizerPtr tokenizer);
  virtual std::vector<TranscriptionResultPtr> runTranscribeTask(std::span<const float> audioArray,
                                                                const std::optional<DecodingOptions>& decodeOptions,
                                                                const TranscriptionCallback& callback,
                                                                const SegmentDiscoveryCallback& segmentCallback);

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
  // The fields from the configuration; nothing is fetched or loaded yet.
  explicit Murmeln(const MurmelnConfig& config);
  // The rest of creation, through the virtual operations: setupModels, then prewarm and load as
  // the configuration asks.
  void setUp(const MurmelnConfig& config);
  // Writers of the fields that only the recognizer changes.
  virtual void setModelVariant(ModelVariant variant);
  virtual void setModelState(ModelState state);  // reports to modelStateCallback
  virtual void setCurrentTimings(TranscriptionTimings timings);
  virtual void setProgress(std::shared_ptr<Progress> progress);
  virtual void setUseBackgroundDownloadSession(bool background);

 private:
  // A copy of a field, or its new value, under the state lock.
  template <class T>
  T locked(const T& field) const;
  template <class T>
  void store(T& field, T value);
  // Reads the timing record, changes it and writes it back (currentTimings, setCurrentTimings), one
  // writer at a time, so that writers of different parts keep each other's. Gives the new record.
  TranscriptionTimings updateCurrentTimings(const std::function<void(TranscriptionTimings&)>& change);
  void loadModelsOnce(bool prewarmMode);
  std::vector<TranscriptionResultPtr> transcribeChunked(std::span<const float> audioArray, const DecodingOptions& options,
                                                        int64_t window, const TranscriptionCallback& callback);

  mutable std::mutex stateMutex_;  // guards every field below up to loadMutex_
  ModelVariant modelVariant_ = ModelVariant::tiny;
  ModelState modelState_ = ModelState::unloaded;
  ModelComputeOptions modelCompute_;
  AudioInputConfig audioInputConfig_;
  WhisperTokenizerPtr tokenizer_;
  std::shared_ptr<AudioProcessing> audioProcessor_;
  std::shared_ptr<FeatureExtracting> featureExtractor_;
  std::shared_ptr<AudioEncoding> audioEncoder_;
  std::shared_ptr<TextDecoding> textDecoder_;
  std::shared_ptr<SegmentSeeking> segmentSeeker_;
  std::shared_ptr<VoiceActivityDetector> voiceActivityDetector_;
  TranscriptionTimings currentTimings_;
  std::shared_ptr<Progress> progress_;
  std::optional<std::filesystem::path> modelFolder_;
  std::optional<std::filesystem::path> tokenizerFolder_;
  bool useBackgroundDownloadSession_ = false;
  SegmentDiscoveryCallback segmentDiscoveryCallback_;
  ModelStateCallback modelStateCallback_;
  TranscriptionStateCallback transcriptionStateCallback_;
  std::optional<uint64_t> samplingSeed_;
  // Fetches the model folder again, for a folder the hub's snapshot made: what a failed load's
  // record check removed comes back.
  std::function<std::filesystem::path()> refetch_;
  std::string endpoint_;
  std::mutex loadMutex_;
  std::mutex timingsUpdateMutex_;
};

}  // namespace murmeln
