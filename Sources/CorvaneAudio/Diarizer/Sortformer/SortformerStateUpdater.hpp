#pragma once
// Carries the streaming Sortformer state (speaker cache, FIFO, silence profile) from one model
// window to the next, as the reference streaming Sortformer does:
// - the window's predictions split into confirmed frames (the core) and tentative ones (the right
//   context);
// - the core joins the FIFO; an overflowing FIFO moves its oldest frames to the speaker cache and
//   folds the silent ones into a mean silence embedding;
// - an overflowing cache is compressed back to its length: each speaker's best frames are boosted,
//   the best (frame, speaker) pairs overall are kept, and a few silence slots are reserved per
//   speaker.
// N = numSpeakers, D = preEncoderDims; arrays are frame-major. A plain value: no lock, no state.

#include <cstdint>
#include <vector>

#include "CorvaneAudio/Diarizer/Sortformer/SortformerTypes.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"

namespace corvane {

class SortformerStateUpdater {
 public:
  explicit SortformerStateUpdater(const SortformerConfig& config);

  const SortformerConfig& config() const { return config_; }

  // `chunk`: embeddings of the window's valid frames (a multiple of D values); `preds`: the model's
  // predictions for the cache frames, the FIFO frames and the window's frames, in that order;
  // contexts in encoder frames. Throws SortformerError (insufficientPredsLength,
  // insufficientChunkLength) when the arrays are too short; only fifoPreds may have changed then.
  StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, const std::vector<float>& chunk,
                                        const std::vector<float>& preds, std::int64_t leftContext,
                                        std::int64_t rightContext) const;

  // 1 / (1 + e^-x) of each element.
  static std::vector<float> applySigmoid(const std::vector<float>& values);

  // The compression's steps, public for their tests. Scores are frame-major like predictions.
  struct TopK {
    std::vector<std::int64_t> indices;  // frame of each slot, 0 where disabled
    std::vector<bool> isDisabled;
  };
  std::vector<float> getLogPredScores(const std::vector<float>& preds, std::int64_t frameCount) const;
  void disableLowScores(const std::vector<float>& preds, std::vector<float>& scores, std::int64_t frameCount,
                        std::int64_t minPosScores) const;
  void boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k, float scaleFactor) const;
  TopK getTopKIndices(const std::vector<float>& scores, std::int64_t frameCount, std::int64_t k) const;
  void compressSpkcache(SortformerStreamingState& state) const;
  void updateSilenceProfile(SortformerStreamingState& state, const std::vector<float>& embs,
                            const std::vector<float>& preds, std::int64_t frameCount) const;

 private:
  AppLogger logger_;
  SortformerConfig config_;
};

}  // namespace corvane
