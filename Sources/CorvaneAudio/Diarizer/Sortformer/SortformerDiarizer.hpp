#pragma once
// Streaming Sortformer diarization of 16 kHz mono audio for up to four speakers.
//
// Streaming: addAudio buffers samples and turns them into log-mel features as soon as the next
// window can use them; process runs every window that is ready (a core of chunkLen encoder frames
// with its left and right context) through the model and the streaming state update, and adds the
// predictions to the timeline. finish ends the stream: the last windows take what right context is
// left, so every feature frame gets a prediction, and the timeline is finalized. Each feature
// frame is computed once, from the samples it covers, so streaming in blocks of any size gives
// exactly the features, and so the predictions, of processComplete on the whole recording.
//
// processComplete diarizes a whole recording in one call and returns a finished timeline.
//
// One non-re-entrant lock guards every operation (config() excepted; initialize(path) loads
// without it), so any thread may call; the progress callback runs under it and must not call back
// into the diarizer. The timeline returned is the live object the stream keeps changing under that
// lock. No resampling: pass audio at SortformerConfig::sampleRate. Logs to category
// "SortformerDiarizerPipeline".

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "CorvaneAudio/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "CorvaneAudio/Diarizer/Sortformer/SortformerModels.hpp"
#include "CorvaneAudio/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "CorvaneAudio/Diarizer/Sortformer/SortformerTimeline.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"

namespace corvane {

class SortformerDiarizer {
 public:
  // processed samples, total samples, windows processed
  using ProgressCallback = std::function<void(std::int64_t, std::int64_t, std::int64_t)>;

  explicit SortformerDiarizer(const SortformerConfig& config = SortformerConfig::default_(),
                              const SortformerPostProcessingConfig& postProcessingConfig = {});
  SortformerDiarizer(const SortformerDiarizer&) = delete;
  SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

  std::shared_ptr<SortformerTimeline> timeline() const;
  bool isAvailable() const;
  SortformerStreamingState state() const;  // a copy
  std::int64_t numFramesProcessed() const;
  const SortformerConfig& config() const { return config_; }

  // Loads a model package (SortformerModels::load) and starts a new stream; a failure changes nothing.
  void initialize(const std::filesystem::path& mainModelPath);
  void initialize(SortformerModels models);
  // A new stream with the same models; numFramesProcessed keeps counting, the timeline restarts.
  void reset();
  // Drops the models and the state.
  void cleanup();

  void addAudio(std::span<const float> samples);
  // Every ready window; none when no window was ready. SortformerError(notInitialized) without models.
  std::optional<SortformerChunkResult> process();
  std::optional<SortformerChunkResult> processSamples(std::span<const float> samples);
  // The rest of the stream (see above), then the timeline is finalized. Audio that follows starts
  // a new feature stream; call reset() to begin a new recording.
  std::optional<SortformerChunkResult> finish();
  std::shared_ptr<SortformerTimeline> processComplete(const std::vector<float>& samples,
                                                      const ProgressCallback& progressCallback = {});

 private:
  struct Window {
    std::vector<float> mel;
    std::int64_t melLength = 0;
    std::int64_t leftOffset = 0;   // feature frames
    std::int64_t rightOffset = 0;  // feature frames
  };
  void startStateLocked();
  void resetBuffersLocked();
  void clearStreamBuffersLocked();
  void preprocessAudioToFeaturesLocked();
  void computeFeaturesLocked(bool atEnd);
  std::optional<Window> getNextChunkFeaturesLocked(bool atEnd);
  std::optional<SortformerChunkResult> processLocked(bool atEnd);
  StreamingUpdateResult runWindowLocked(const std::vector<float>& features, std::int64_t length,
                                        std::int64_t leftOffset, std::int64_t rightOffset);

  mutable std::mutex lock_;
  std::shared_ptr<SortformerTimeline> timeline_;
  SortformerStreamingState state_;
  std::int64_t numFramesProcessed_ = 0;
  const SortformerConfig config_;
  const SortformerPostProcessingConfig postProcessingConfig_;
  AppLogger logger_;
  SortformerStateUpdater stateUpdater_;
  std::optional<SortformerModels> models_;
  NeMoMelSpectrogram melSpectrogram_;
  // Samples from stream position audioStart_ on; the sample before it is lastAudioSample_.
  std::vector<float> audioBuffer_;
  std::int64_t audioStart_ = 0;
  float lastAudioSample_ = 0;
  std::int64_t nextFeatureFrame_ = 0;  // stream index of the next feature frame to compute
  std::vector<float> featureBuffer_;   // frame-major, melFeatures values a frame
  std::int64_t startFeat_ = 0;         // frame in featureBuffer_ where the next core starts
  std::int64_t diarizerChunkIndex_ = 0;
};

}  // namespace corvane
