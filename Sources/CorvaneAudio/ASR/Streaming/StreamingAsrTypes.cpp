#include "CorvaneAudio/ASR/Streaming/StreamingAsrTypes.hpp"

#include <algorithm>

namespace corvane {

StreamingAsrConfig StreamingAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
  const double half = chunkDuration * 0.5;
  // A NaN product gives 1.0, as min with NaN first would not.
  const double hypothesis = half < 1.0 ? half : 1.0;
  return {chunkDuration, hypothesis, 10.0, 2.0, 10.0, confirmationThreshold};
}

std::vector<std::string> StreamingTranscriptionUpdate::tokens() const {
  std::vector<std::string> out;
  out.reserve(tokenTimings.size());
  for (const TokenTiming& t : tokenTimings) out.push_back(t.token);
  return out;
}

std::string audioSourceName(AudioSource source) { return source == AudioSource::microphone ? "microphone" : "system"; }

StreamingAsrError StreamingAsrError::streamAlreadyExists(AudioSource source) {
  return {Kind::streamAlreadyExists, "A stream already exists for source: " + audioSourceName(source)};
}
StreamingAsrError StreamingAsrError::audioBufferProcessingFailed(const std::string& underlying) {
  return {Kind::audioBufferProcessingFailed, "Audio buffer processing failed: " + underlying};
}
StreamingAsrError StreamingAsrError::audioConversionFailed(const std::string& underlying) {
  return {Kind::audioConversionFailed, "Audio conversion failed: " + underlying};
}
StreamingAsrError StreamingAsrError::modelProcessingFailed(const std::string& underlying) {
  return {Kind::modelProcessingFailed, "Model processing failed: " + underlying};
}
StreamingAsrError StreamingAsrError::invalidConfiguration(const std::string& message) {
  return {Kind::invalidConfiguration, "Invalid configuration: " + message};
}
StreamingAsrError StreamingAsrError::modelsNotLoaded() { return {Kind::modelsNotLoaded, "ASR models have not been loaded"}; }
StreamingAsrError StreamingAsrError::bufferOverflow() { return {Kind::bufferOverflow, "Audio buffer overflow occurred"}; }

}  // namespace corvane
