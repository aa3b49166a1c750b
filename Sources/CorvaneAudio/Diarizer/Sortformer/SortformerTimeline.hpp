#pragma once
// Collects the per-frame speaker probabilities of a streaming Sortformer run and turns them into
// segments per speaker: finalized ones, which later audio can no longer change, and tentative
// ones, rebuilt with every chunk from the newest predictions (the right-context frames included).
//
// A speaker starts where its probability is above onsetThreshold and stays active while it is
// at least offsetThreshold (NaN counts as below). Starts move onsetPadFrames earlier, ends
// offsetPadFrames later; a segment must be longer than minFramesOn, and a gap of at most
// minFramesOff before a new start joins the two. With pads or minFramesOff (lag above 0), a
// segment the confirmed frames close may still be joined by speech to come: it waits, shown among
// the tentative segments, until the stream has moved far enough past it, and then becomes final.
//
// Frames count from the first frame the timeline received (a chunk's startFrame is not read).
// One owner at a time, no lock.

#include <cstdint>
#include <vector>

#include "CorvaneAudio/Diarizer/Sortformer/SortformerTypes.hpp"

namespace corvane {

class SortformerTimeline {
 public:
  explicit SortformerTimeline(const SortformerPostProcessingConfig& config);
  // The timeline of a whole recording; finalized when `isComplete`.
  SortformerTimeline(const std::vector<float>& allPredictions, const SortformerPostProcessingConfig& config,
                     bool isComplete);
  virtual ~SortformerTimeline() = default;

  const SortformerPostProcessingConfig& config() const { return config_; }
  // With maxStoredFrames only the newest frames remain here; numFrames still counts them all.
  const std::vector<float>& framePredictions() const { return framePredictions_; }
  const std::vector<float>& tentativePredictions() const { return tentativePredictions_; }
  std::int64_t numFrames() const { return numFrames_; }
  std::int64_t numTentative() const;
  // One list per speaker, in emission order.
  const std::vector<std::vector<SortformerSegment>>& segments() const { return segments_; }
  const std::vector<std::vector<SortformerSegment>>& tentativeSegments() const { return tentativeSegments_; }
  float duration() const;
  float tentativeDuration() const;

  // Adds a chunk's confirmed frames and replaces the tentative ones. Speech still open after a
  // chunk without tentative frames shows in neither list until a later chunk or finalize().
  virtual void addChunk(const SortformerChunkResult& chunk);
  // Ends the stream: tentative frames become confirmed, tentative segments ordinary ones (still
  // marked not finalized), speech still open ends with the stream; a last segment shorter than
  // minFramesOn is dropped.
  virtual void finalize();
  virtual void reset();
  // 0 for frames past the end, frames no longer stored, and speakers out of range.
  virtual float probability(std::int64_t speaker, std::int64_t frame) const;
  // `frame` counts from the first tentative frame.
  virtual float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

 private:
  struct Span {
    std::int64_t start = 0;
    std::int64_t end = 0;
  };
  void updateSegments(const std::vector<float>& predictions, std::int64_t frameCount, bool isFinalized,
                      bool addTrailingTentative);
  void trim();

  SortformerPostProcessingConfig config_;
  std::int64_t numSpeakers_;
  std::vector<float> framePredictions_;
  std::int64_t trimmedFrames_ = 0;
  std::vector<float> tentativePredictions_;
  std::int64_t numFrames_ = 0;
  std::vector<std::vector<SortformerSegment>> segments_;
  std::vector<std::vector<SortformerSegment>> tentativeSegments_;
  // Closed by confirmed frames but not final yet, per speaker, oldest first.
  std::vector<std::vector<SortformerSegment>> pendingSegments_;
  std::vector<bool> activeSpeakers_;
  std::vector<std::int64_t> activeStarts_;
  std::vector<Span> recentSegments_;
  // Whether the tentative segments show the speech still open (false after a chunk without
  // tentative frames, until finalize() closes it).
  bool openSpeechShown_ = true;
};

}  // namespace corvane
