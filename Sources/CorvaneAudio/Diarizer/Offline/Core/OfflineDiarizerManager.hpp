#pragma once
// Entry point of offline speaker diarization: who spoke when in a whole recording, as speaker
// turns labelled "S1", "S2", ... with a mean embedding per speaker and the stage timings.
//
// One run: segmentation and embedding extraction on two threads joined by a stream of windows,
// then clustering, segment reconstruction, the optional embedding export and the timings.
// Not thread-safe: use one manager from one thread at a time and do not replace its models
// during a run.

#include <filesystem>
#include <optional>
#include <vector>

#include "CorvaneAudio/Diarizer/Core/DiarizerTypes.hpp"
#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerTypes.hpp"
#include "CorvaneAudio/Diarizer/Offline/Utils/DiarizerLog.hpp"
#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "CorvaneAudio/Shared/StreamingAudioSampleSource.hpp"
#include "Platform/NeuralRuntime/ModelConfiguration.hpp"

namespace corvane {

class OfflineDiarizerManager {
 public:
  // Does not validate; `downloadOptions` serve the model preparation (session, stop token).
  explicit OfflineDiarizerManager(OfflineDiarizerConfig config = {},
                                  DownloadUtils::Options downloadOptions = {});

  // Replaces the models; no prewarm.
  void initialize(OfflineDiarizerModels models);
  // Loads the bundle from `directory` (default: the package's models folder), with one purge of
  // the repository folder and a fresh load after a failure. `forceRedownload` purges first. The
  // model configuration is accepted for symmetry and not used (compute units are fixed per model).
  void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const std::optional<platform::nn::ModelConfiguration>& configuration = std::nullopt,
                     bool forceRedownload = false);

  DiarizationResult process(const std::vector<float>& audio);
  // Converts the file to a temporary sample file first and deletes it afterwards, also on failure.
  DiarizationResult process(const std::filesystem::path& audioFile);
  // The pipeline. Throws the configuration's validation error, the first stage error
  // (segmentation before embedding) unchanged, or OfflineDiarizationError(noSpeechDetected).
  DiarizationResult process(const StreamingAudioSampleSource& audioSource, double audioLoadingSeconds);

  const OfflineDiarizerConfig& config() const { return config_; }
  const std::optional<OfflineDiarizerModels>& models() const { return models_; }

 private:
  void purgeDiarizerRepo(const std::filesystem::path& directory) const;
  void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;

  DiarizerLog logger_{"OfflineDiarizer"};
  OfflineDiarizerConfig config_;
  DownloadUtils::Options downloadOptions_;
  std::optional<OfflineDiarizerModels> models_;
};

}  // namespace corvane
