#include "CorvaneAudio/ASR/ChunkProcessor.hpp"

#include <algorithm>
#include <cmath>

#include "CorvaneAudio/Shared/ASRConstants.hpp"

namespace corvane {

ASRResult ChunkProcessor::process(ChunkWindowInference& inference, std::chrono::steady_clock::time_point startTime,
                                  const std::function<void(double)>& progressHandler) {
  const ChunkGeometry geometry = ChunkGeometry::make(sampleRate_, overlapSeconds_, melContextSamples_);
  // Each chunk's tokens are merged as soon as it is decoded: only the transcript so far and one
  // chunk's samples are held.
  ChunkTranscript transcript(sampleRate_, overlapSeconds_);
  int64_t chunkCount = 0;
  int64_t cutChunks = 0;
  for (int64_t k = 0; totalSamples_ > 0; ++k) {
    const ChunkGeometry::Chunk chunk = geometry.chunk(k, totalSamples_);
    const int64_t readFrom = chunk.start - chunk.context;
    std::vector<float> buffer(static_cast<size_t>(chunk.end - readFrom), 0.0f);
    sampleSource_(buffer.data(), readFrom, static_cast<int64_t>(buffer.size()));
    ChunkWindowDecoding decoded = transcribeChunk(inference, std::move(buffer), chunk.context, chunk.start, chunk.isLast);
    if (decoded.tokenIds.size() != decoded.timestamps.size() || decoded.tokenIds.size() != decoded.confidences.size()) {
      throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    }
    ++chunkCount;
    if (decoded.tokenLimitReached) ++cutChunks;
    std::vector<ChunkToken> tokens;
    tokens.reserve(decoded.tokenIds.size());
    for (size_t i = 0; i < decoded.tokenIds.size(); ++i) {
      tokens.push_back({decoded.tokenIds[i], decoded.timestamps[i], decoded.confidences[i]});
    }
    transcript.append(tokens);
    if (chunk.isLast) break;
    if (progressHandler) {
      progressHandler(std::clamp(static_cast<double>(chunk.end) / static_cast<double>(totalSamples_), 0.0, 1.0));
    }
  }
  if (cutChunks > 0) {
    // The decoder emits at most a fixed number of tokens per window; say so once, since the words
    // after that point of those chunks are missing from the transcript.
    logger_.warning("Token limit reached in " + std::to_string(cutChunks) + " of " + std::to_string(chunkCount) +
                    " chunks; tokens after the limit in those chunks were dropped");
  }

  std::vector<ChunkToken> merged = transcript.take();
  if (merged.size() > 1) {
    std::stable_sort(merged.begin(), merged.end(),
                     [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
  }

  TranscriptionInput input;
  input.tokenIds.reserve(merged.size());
  input.timestamps.reserve(merged.size());
  input.confidences.reserve(merged.size());
  for (const auto& t : merged) {
    input.tokenIds.push_back(t.token);
    input.timestamps.push_back(t.timestamp);
    input.confidences.push_back(t.confidence);
  }
  input.audioSampleCount = totalSamples_;
  input.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
  return inference.processTranscriptionResult(input);
}

ChunkWindowDecoding ChunkProcessor::transcribeChunk(ChunkWindowInference& inference, std::vector<float> samples,
                                                    int64_t contextSamples, int64_t chunkStart, bool isLastChunk) {
  constexpr int64_t kFrame = ASRConstants::samplesPerEncoderFrame;
  const auto n = static_cast<int64_t>(samples.size());
  if (n == 0) return {};
  if (n < ASRConstants::maxModelSamples) samples.resize(ASRConstants::maxModelSamples, 0.0f);
  // The window's frame 0 is the context frame, so the decoder's frame range and the frame offset
  // both count it: frames [contextFrames, ceil(n / 1280)) hold this chunk's own audio, and window
  // frame w is global frame (chunkStart - context) / 1280 + w.
  const int64_t contextFrames = contextSamples / kFrame;
  const auto actualAudioFrames = static_cast<int64_t>(std::ceil(static_cast<double>(n) / static_cast<double>(kFrame)));
  const int64_t globalFrameOffset = (chunkStart - contextSamples) / kFrame;
  ChunkWindowDecoding decoded =
      inference.decodeWindow(samples, n, actualAudioFrames, contextFrames, isLastChunk, globalFrameOffset);
  if (decoded.tokenIds.empty() || decoded.encoderSequenceLength == 0) {
    ChunkWindowDecoding none;
    none.tokenLimitReached = decoded.tokenLimitReached;
    return none;
  }
  return decoded;
}

}  // namespace corvane
