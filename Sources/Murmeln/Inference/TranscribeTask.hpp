#pragma once
// The per-window transcription loop over one array of 16 kHz mono samples: pad or trim, mel,
// encoder, decoding with temperature fallback, segment seeking, word timestamps; then the result.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Murmeln/Audio/AudioProcessor.hpp"
#include "Murmeln/Core/Progress.hpp"
#include "Murmeln/Core/Results.hpp"
#include "Murmeln/Inference/SegmentSeeker.hpp"
#include "Murmeln/Inference/Stages.hpp"
#include "Murmeln/Inference/TextDecoder.hpp"

namespace murmeln {

class TranscribeTask : public std::enable_shared_from_this<TranscribeTask> {
 public:
  TranscribeTask(TranscriptionTimings currentTimings, std::shared_ptr<Progress> progress,
                 std::shared_ptr<AudioProcessing> audioProcessor, std::shared_ptr<AudioEncoding> audioEncoder,
                 std::shared_ptr<FeatureExtracting> featureExtractor, std::shared_ptr<SegmentSeeking> segmentSeeker,
                 std::shared_ptr<TextDecoding> textDecoder, WhisperTokenizerPtr tokenizer);
  virtual ~TranscribeTask() = default;

  const TranscriptionTimings& timings() const { return timings_; }
  const std::shared_ptr<Progress>& progress() const { return progress_; }
  WhisperTokenizerPtr tokenizer() const { return tokenizer_; }
  void setTokenizer(WhisperTokenizerPtr tokenizer) { tokenizer_ = std::move(tokenizer); }
  SegmentDiscoveryCallback segmentDiscoveryCallback;
  // Seeds the samplers' draws at temperature > 0 (attempt i uses seed + i); unseeded when absent.
  std::optional<uint64_t> samplingSeed;

  virtual void windowPreprocess(const MultiArray& window, int64_t seek, int64_t segmentSize);
  virtual std::vector<TranscriptionSegment> windowPostProcess(int64_t seek, int64_t segmentSize,
                                                              std::vector<TranscriptionSegment> originalSegments);

  // Throws WhisperError, CancellationError, or a stage's error.
  TranscriptionResultPtr run(std::span<const float> audioArray, const std::optional<DecodingOptions>& decodeOptions,
                             const TranscriptionCallback& callback);

  virtual TranscriptionResultPtr finalizeTranscriptionResult(const std::vector<int>& tokens,
                                                             std::vector<TranscriptionSegment> segments,
                                                             const std::optional<std::string>& language,
                                                             const TranscriptionTimings& timings) const;

 private:
  struct RunState;
  DecodingResult decodeWithFallback(RunState& state, const MultiArray& encoderSegment, const DecodingOptions& options,
                                    const TranscriptionCallback& relay);

  TranscriptionTimings timings_;
  std::shared_ptr<Progress> progress_;
  std::shared_ptr<AudioProcessing> audioProcessor_;
  std::shared_ptr<AudioEncoding> audioEncoder_;
  std::shared_ptr<FeatureExtracting> featureExtractor_;
  std::shared_ptr<SegmentSeeking> segmentSeeker_;
  std::shared_ptr<TextDecoding> textDecoder_;
  WhisperTokenizerPtr tokenizer_;
};

}  // namespace murmeln
