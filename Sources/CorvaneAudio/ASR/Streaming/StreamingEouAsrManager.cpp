#include "CorvaneAudio/ASR/Streaming/StreamingEouAsrManager.hpp"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneAudio/ASR/AsrTypes.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;

constexpr double kMaxSilenceSeconds = 3600.0;

// An encoder exported for another chunk size takes a pre-cache of another length: it would be fed
// windows it was not made for, so it is refused at load.
void requireChunkGeometry(const nn::Model& encoder, const StreamingChunkSizeInfo& size) {
  const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
  const auto it = inputs.find("pre_cache");
  if (it == inputs.end()) return;
  const nn::MultiArrayConstraint& c = it->second.multiArrayConstraint;
  if (c.shapeConstraint.type != nn::ShapeConstraintType::unspecified || c.shape.size() != 3 ||
      c.shape[2] == size.preCacheSize)
    return;
  std::string madeFor;
  for (const auto chunk : {StreamingChunkSize::ms160, StreamingChunkSize::ms320, StreamingChunkSize::ms1600})
    if (chunkSizeInfo(chunk).preCacheSize == c.shape[2]) madeFor += std::string(madeFor.empty() ? "" : " or ") + chunkSizeInfo(chunk).modelSubdirectory;
  throw nn::ModelError(nn::ModelErrc::kGraphMismatch,
                       "streaming_encoder.mlmodelc takes a pre-cache of " + std::to_string(c.shape[2]) + " frames" +
                           (madeFor.empty() ? "" : " (the " + madeFor + " chunks')") + ", but " +
                           size.modelSubdirectory + " chunks need " + std::to_string(size.preCacheSize));
}

}  // namespace

const StreamingChunkSizeInfo& chunkSizeInfo(StreamingChunkSize size) {
  static const StreamingChunkSizeInfo table[] = {
      {2560, 1280, 17, 2, 16, 160, "160ms"},
      {10080, 5120, 64, 4, 9, 630, "320ms"},
      {50928, 25600, 320, 20, 9, 3183, "1600ms"},
  };
  return table[static_cast<int>(size)];
}

StreamingEouAsrManager::StreamingEouAsrManager(nn::ModelConfiguration configuration, StreamingChunkSize chunkSize,
                                               int64_t eouDebounceMs, bool debugFeatures)
    : configuration_(configuration), chunkSize_(chunkSize), debugFeatures_(debugFeatures), eouDebounceMs_(eouDebounceMs) {
  logger_.info("Initialized with chunk size: " + std::to_string(chunkSizeInfo(chunkSize).durationMs) +
               "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

bool StreamingEouAsrManager::eouDetected() const {
  std::lock_guard lock(mutex_);
  return eouDetected_;
}

int64_t StreamingEouAsrManager::eouDebounceMs() const {
  std::lock_guard lock(mutex_);
  return eouDebounceMs_;
}

void StreamingEouAsrManager::setEouDebounceMs(int64_t milliseconds) {
  std::lock_guard lock(mutex_);
  eouDebounceMs_ = milliseconds;
}

void StreamingEouAsrManager::setEouCallback(Callback callback) {
  std::lock_guard lock(mutex_);
  eouCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setPartialCallback(Callback callback) {
  std::lock_guard lock(mutex_);
  partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::loadModels(const fs::path& modelDir) {
  std::lock_guard lock(mutex_);
  logger_.info("Loading CoreML models from " + modelDir.string() + "...");
  nn::Model encoder = nn::Model::load(modelDir / "streaming_encoder.mlmodelc", configuration_);
  requireChunkGeometry(encoder, chunkSizeInfo(chunkSize_));
  streamingEncoder_ = std::move(encoder);
  decoder_ = nn::Model::load(modelDir / "decoder.mlmodelc", configuration_);
  joint_ = nn::Model::load(modelDir / "joint_decision.mlmodelc", configuration_);
  tokenizer_.emplace(modelDir / "vocab.json");
  rnntDecoder_.emplace(*decoder_, *joint_);
  resetEncoderCaches();
  audioBuffer_.clear();
  logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::resetEncoderCaches() {
  const int64_t pre = chunkSizeInfo(chunkSize_).preCacheSize;
  preCache_ = nn::MultiArray({1, 128, pre}, nn::MultiArrayDataType::float32);
  cacheLastChannel_ = nn::MultiArray({17, 1, 70, 512}, nn::MultiArrayDataType::float32);
  cacheLastTime_ = nn::MultiArray({17, 1, 512, 8}, nn::MultiArrayDataType::float32);
  cacheLastChannelLen_ = nn::MultiArray({1}, nn::MultiArrayDataType::int32);
}

void StreamingEouAsrManager::appendAudio(const platform::media::PcmBuffer& buffer) {
  std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  std::lock_guard lock(mutex_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingEouAsrManager::process(const platform::media::PcmBuffer& audioBuffer) {
  std::vector<float> samples = audioConverter_.resampleBuffer(audioBuffer);
  std::lock_guard lock(mutex_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  processFullWindows();
  return "";
}

void StreamingEouAsrManager::processFullWindows() {
  const StreamingChunkSizeInfo& size = chunkSizeInfo(chunkSize_);
  while (static_cast<int64_t>(audioBuffer_.size()) >= size.chunkSamples) {
    processWindow(std::vector<float>(audioBuffer_.begin(), audioBuffer_.begin() + size.chunkSamples));
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + size.shiftSamples);
  }
}

std::string StreamingEouAsrManager::textOfTokens() const { return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : ""; }

void StreamingEouAsrManager::processWindow(const std::vector<float>& window) {
  if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ ||
      !rnntDecoder_) {
    throw ASRError::notInitialized();
  }
  const StreamingChunkSizeInfo& size = chunkSizeInfo(chunkSize_);
  const NeMoMelSpectrogram::FlatResult mel = melProcessor_.computeFlat(window, 0.0f);
  nn::MultiArray signal({1, 128, mel.numFrames}, nn::MultiArrayDataType::float32);
  std::copy(mel.mel.begin(), mel.mel.end(), signal.data<float>());
  nn::MultiArray length({1}, nn::MultiArrayDataType::int32);
  length.set(0, mel.melLength);
  if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());

  const nn::DictionaryFeatureProvider input{{"audio_signal", signal},
                                            {"audio_length", length},
                                            {"pre_cache", *preCache_},
                                            {"cache_last_channel", *cacheLastChannel_},
                                            {"cache_last_time", *cacheLastTime_},
                                            {"cache_last_channel_len", *cacheLastChannelLen_}};
  const nn::DictionaryFeatureProvider output = streamingEncoder_->predictionAsync(input).get();
  if (auto a = output.multiArray("new_pre_cache")) preCache_ = *a;
  if (auto a = output.multiArray("new_cache_last_channel")) cacheLastChannel_ = *a;
  if (auto a = output.multiArray("new_cache_last_time")) cacheLastTime_ = *a;
  if (auto a = output.multiArray("new_cache_last_channel_len")) cacheLastChannelLen_ = *a;
  const auto encoded = output.multiArray("encoded_output");
  if (!encoded) throw ASRError::processingFailed("Missing encoder output");

  const RnntDecoder::DecodeResult decoded = rnntDecoder_->decodeWithEOU(*encoded, 0, 0, size.validOutputLen);
  accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());
  if (partialCallback_ && tokenizer_ && !decoded.tokenIds.empty()) partialCallback_(textOfTokens());
  totalSamplesProcessed_ += size.shiftSamples;

  if (!decoded.eouDetected || !decoded.tokenIds.empty()) {
    eouFirstDetectedAt_.reset();
  } else {
    if (!eouFirstDetectedAt_) {
      eouFirstDetectedAt_ = totalSamplesProcessed_;
      logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) + ", starting debounce timer");
    }
    // The first candidate counts too: with no debounce it confirms at once.
    const int64_t silenceMs = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / 16000;
    if (silenceMs >= eouDebounceMs_ && !eouDetected_) {
      eouDetected_ = true;
      logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " +
                   std::to_string(silenceMs) + "ms silence");
      if (eouCallback_ && tokenizer_) eouCallback_(textOfTokens());
    }
  }
  ++processedChunks_;
}

std::string StreamingEouAsrManager::finish() {
  std::lock_guard lock(mutex_);
  const StreamingChunkSizeInfo& size = chunkSizeInfo(chunkSize_);
  // Every queued sample is decoded: windows advance by the shift until the audio is used up, the
  // last ones padded with zeros.
  while (!audioBuffer_.empty()) {
    std::vector<float> window(audioBuffer_.begin(),
                              audioBuffer_.begin() + std::min<int64_t>(size.chunkSamples, audioBuffer_.size()));
    window.resize(static_cast<size_t>(size.chunkSamples), 0.0f);
    processWindow(window);
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + std::min<int64_t>(size.shiftSamples, audioBuffer_.size()));
  }
  if (!tokenizer_) return "";
  std::string text = textOfTokens();
  accumulatedTokenIds_.clear();
  return text;
}

void StreamingEouAsrManager::reset() {
  std::lock_guard lock(mutex_);
  audioBuffer_.clear();
  debugFeatureBuffer_.clear();
  accumulatedTokenIds_.clear();
  eouDetected_ = false;
  eouFirstDetectedAt_.reset();
  totalSamplesProcessed_ = 0;
  try {
    resetEncoderCaches();
  } catch (const std::exception&) {
    // The caches not yet replaced keep their values.
  }
  if (rnntDecoder_) rnntDecoder_->resetState();
  processedChunks_ = 0;
}

void StreamingEouAsrManager::injectSilence(double seconds) {
  if (!(seconds > 0)) return;
  if (seconds > kMaxSilenceSeconds) throw std::invalid_argument("injectSilence: more than an hour of silence");
  std::lock_guard lock(mutex_);
  audioBuffer_.resize(audioBuffer_.size() + static_cast<size_t>(seconds * 16000.0), 0.0f);
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& file) const {
  std::lock_guard lock(mutex_);
  const nlohmann::json json = {{"mel_features", debugFeatureBuffer_}, {"count", debugFeatureBuffer_.size()}};
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << json.dump(2);
  out.close();
  if (!out) throw std::runtime_error("cannot write " + file.string());
  logger_.info("Dumped " + std::to_string(debugFeatureBuffer_.size()) + " features to " + file.string());
}

}  // namespace corvane
