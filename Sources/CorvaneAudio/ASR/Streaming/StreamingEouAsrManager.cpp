#include "CorvaneAudio/ASR/Streaming/StreamingEouAsrManager.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <nlohmann/json.hpp>

#include "CorvaneAudio/ASR/AsrTypes.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;

// More silence than this (about nine billion years) is no duration a caller means.
constexpr double kMaxSilenceSamples = 0x1p62;
constexpr int64_t kBands = NeMoMelSpectrogram::nMels;
constexpr int64_t kHop = NeMoMelSpectrogram::hopLength;
// An encoder frame is 8 mel frames (80 ms).
constexpr int64_t kMelFramesPerEncoderFrame = 8;
// A mel frame's window reaches winLength / 2 samples either side of its centre: into the two
// frames before it, and 40 samples (2.5 ms) past its own 10 ms.
constexpr int64_t kLeadFrames = 2;
constexpr int64_t kPrecedingSamples = kLeadFrames * kHop + 1;  // and the pre-emphasis's one
constexpr int64_t kLookaheadSamples = NeMoMelSpectrogram::winLength / 2 - kHop;
// No pre-encode cache reaches back 10 s; a bundle declaring more is refused, not allocated.
constexpr int64_t kMaxPreCacheFrames = 1000;

// What the front end gives for silence: ln of its guard alone. A log-mel of 0 would read as loud.
const float kSilenceLogMel = std::log(0.0f + NeMoMelSpectrogram::logZeroGuard);

std::string shapeText(const nn::FeatureDescription& f) {
  const nn::MultiArrayConstraint& c = f.multiArrayConstraint;
  std::string text = "[";
  for (size_t i = 0; i < c.shape.size(); ++i) {
    if (i) text += ", ";
    const auto& ranges = c.shapeConstraint.sizeRangeForDimension;
    if (c.shapeConstraint.type == nn::ShapeConstraintType::range && i < ranges.size() &&
        ranges[i].lowerBound != ranges[i].upperBound)
      text += std::to_string(ranges[i].lowerBound) + ".." +
              (ranges[i].upperBound < 0 ? "" : std::to_string(ranges[i].upperBound));
    else
      text += std::to_string(c.shape[i]);
  }
  return text + (c.shapeConstraint.type == nn::ShapeConstraintType::enumerated ? "] (or others)" : "]");
}

// The fixed length of a [1, bands, frames] input of one shape.
std::optional<int64_t> fixedFrames(const nn::FeatureDescription* f) {
  if (!f || f->multiArrayConstraint.shapeConstraint.type != nn::ShapeConstraintType::unspecified) return std::nullopt;
  const auto& shape = f->multiArrayConstraint.shape;
  if (shape.size() != 3 || shape[0] != 1 || shape[1] != kBands || shape[2] < 1) return std::nullopt;
  return shape[2];
}

}  // namespace

StreamingEncoderGeometry streamingEncoderGeometry(const nn::ModelDescription& encoder, StreamingChunkSize chunkSize) {
  const StreamingChunkSizeInfo& row = chunkSizeInfo(chunkSize);
  const auto find = [&](const char* name) -> const nn::FeatureDescription* {
    const auto it = encoder.inputDescriptionsByName.find(name);
    return it == encoder.inputDescriptionsByName.end() ? nullptr : &it->second;
  };
  const nn::FeatureDescription* signal = find("audio_signal");
  const nn::FeatureDescription* preCache = find("pre_cache");
  const auto allows = [](const nn::FeatureDescription* f, int64_t frames) {
    return !f || f->allowsShape({1, kBands, frames});
  };
  if (allows(signal, row.melFrames) && allows(preCache, row.preCacheSize))
    return {false, row.chunkSamples, row.shiftSamples, row.melFrames, row.validOutputLen, row.preCacheSize};

  // Each call advances by exactly the audio it decodes.
  const int64_t stepFrames = row.validOutputLen * kMelFramesPerEncoderFrame;
  const std::optional<int64_t> preFrames = fixedFrames(preCache);
  if (fixedFrames(signal) == stepFrames && preFrames) {
    if (*preFrames > kMaxPreCacheFrames)
      throw nn::ModelError(nn::ModelErrc::kGraphMismatch, "streaming_encoder.mlmodelc takes a pre-cache of " +
                                                              std::to_string(*preFrames) + " frames, more than " +
                                                              std::to_string(kMaxPreCacheFrames));
    return {true, stepFrames * kHop, stepFrames * kHop, stepFrames, row.validOutputLen, *preFrames};
  }

  const std::string chunk = row.modelSubdirectory;
  throw nn::ModelError(
      nn::ModelErrc::kGraphMismatch,
      "streaming_encoder.mlmodelc takes \"audio_signal\" " + (signal ? shapeText(*signal) : "undeclared") +
          " and \"pre_cache\" " + (preCache ? shapeText(*preCache) : "undeclared") + ", but " + chunk +
          " chunks take windows of " + std::to_string(row.melFrames) + " mel frames with a pre-cache of " +
          std::to_string(row.preCacheSize) + ", or steps of " + std::to_string(stepFrames) +
          " new frames with the frames before them");
}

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
    : configuration_(configuration),
      chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      geometry_(streamingEncoderGeometry({}, chunkSize)),
      eouDebounceMs_(eouDebounceMs) {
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
  logger_.info("Loading CoreML models from " + modelDir.string() + "...");
  // Everything loads before anything is replaced: an encoder of another geometry must never meet
  // the caches and decoder of the one before it.
  nn::Model encoder = nn::Model::load(modelDir / "streaming_encoder.mlmodelc", configuration_);
  const StreamingEncoderGeometry geometry = streamingEncoderGeometry(encoder.modelDescription(), chunkSize_);
  nn::Model decoder = nn::Model::load(modelDir / "decoder.mlmodelc", configuration_);
  nn::Model joint = nn::Model::load(modelDir / "joint_decision.mlmodelc", configuration_);
  Tokenizer tokenizer(modelDir / "vocab.json");
  RnntDecoder rnntDecoder(decoder, joint);

  std::lock_guard lock(mutex_);
  geometry_ = geometry;
  streamingEncoder_ = std::move(encoder);
  decoder_ = std::move(decoder);
  joint_ = std::move(joint);
  tokenizer_ = std::move(tokenizer);
  rnntDecoder_ = std::move(rnntDecoder);
  resetEncoderCaches();
  audioBuffer_.clear();
  resetFrontEnd();
  logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::resetEncoderCaches() {
  preCache_ = nn::MultiArray({1, kBands, geometry_.preCacheSize}, nn::MultiArrayDataType::float32);
  // Before the first audio the steps' pre-cache is the front end's silence.
  if (geometry_.continuous) preCache_->fill(kSilenceLogMel);
  cacheLastChannel_ = nn::MultiArray({17, 1, 70, 512}, nn::MultiArrayDataType::float32);
  cacheLastTime_ = nn::MultiArray({17, 1, 512, 8}, nn::MultiArrayDataType::float32);
  cacheLastChannelLen_ = nn::MultiArray({1}, nn::MultiArrayDataType::int32);
}

void StreamingEouAsrManager::resetFrontEnd() { precedingSamples_.assign(kPrecedingSamples, 0.0f); }

void StreamingEouAsrManager::appendAudio(const platform::media::PcmBuffer& buffer) {
  std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  std::lock_guard lock(mutex_);
  audioBuffer_.append(std::move(samples));
}

std::string StreamingEouAsrManager::process(const platform::media::PcmBuffer& audioBuffer) {
  std::vector<float> samples = audioConverter_.resampleBuffer(audioBuffer);
  std::lock_guard lock(mutex_);
  audioBuffer_.append(std::move(samples));
  processFullWindows();
  return "";
}

void StreamingEouAsrManager::processFullWindows() {
  const StreamingEncoderGeometry& g = geometry_;
  if (!g.continuous) {
    while (audioBuffer_.size() >= g.windowSamples) {
      processWindow(audioBuffer_.head(g.windowSamples));
      audioBuffer_.drop(g.shiftSamples);
    }
    return;
  }
  while (audioBuffer_.size() >= g.shiftSamples + kLookaheadSamples) {
    decodeStep(stepFrames(streamMel(g.shiftSamples + kLookaheadSamples), 0), g.melFrames, g.melFrames);
    // The step's audio becomes what the next one's frames reach back into.
    const int64_t kept = std::min<int64_t>(g.shiftSamples, kPrecedingSamples);
    precedingSamples_.erase(precedingSamples_.begin(), precedingSamples_.begin() + kept);
    precedingSamples_.resize(static_cast<size_t>(kPrecedingSamples));
    audioBuffer_.copy(g.shiftSamples - kept, kept, precedingSamples_.data() + (kPrecedingSamples - kept));
    audioBuffer_.drop(g.shiftSamples);
  }
}

NeMoMelSpectrogram::FlatResult StreamingEouAsrManager::streamMel(int64_t samples) {
  std::vector<float> segment(precedingSamples_.begin() + 1, precedingSamples_.end());
  segment.resize(segment.size() + static_cast<size_t>(samples));
  audioBuffer_.copy(0, samples, segment.data() + (kPrecedingSamples - 1));
  return melProcessor_.computeFlat(segment, precedingSamples_.front());
}

std::vector<float> StreamingEouAsrManager::stepFrames(const NeMoMelSpectrogram::FlatResult& mel, int64_t first) const {
  // The segment's first frames reach before it: frame kLeadFrames is the queue's first.
  const int64_t frames = geometry_.melFrames;
  const int64_t from = kLeadFrames + first;
  const int64_t have = std::clamp<int64_t>(mel.numFrames - from, 0, frames);
  std::vector<float> out(static_cast<size_t>(kBands * frames), kSilenceLogMel);
  for (int64_t b = 0; b < kBands; ++b)
    std::copy_n(mel.mel.begin() + b * mel.numFrames + from, have, out.begin() + b * frames);
  return out;
}

std::string StreamingEouAsrManager::textOfTokens() const { return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : ""; }

void StreamingEouAsrManager::processWindow(const std::vector<float>& window) {
  const NeMoMelSpectrogram::FlatResult mel = melProcessor_.computeFlat(window, 0.0f);
  decodeStep(mel.mel, mel.numFrames, mel.melLength);
}

void StreamingEouAsrManager::decodeStep(const std::vector<float>& mel, int64_t frames, int64_t validFrames) {
  if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ ||
      !rnntDecoder_) {
    throw ASRError::notInitialized();
  }
  const StreamingEncoderGeometry& g = geometry_;
  nn::MultiArray signal({1, kBands, frames}, nn::MultiArrayDataType::float32);
  std::copy(mel.begin(), mel.end(), signal.data<float>());
  nn::MultiArray length({1}, nn::MultiArrayDataType::int32);
  length.set(0, static_cast<double>(validFrames));
  if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.begin(), mel.end());

  const nn::DictionaryFeatureProvider input{{"audio_signal", signal},
                                            {"audio_length", length},
                                            {"pre_cache", *preCache_},
                                            {"cache_last_channel", *cacheLastChannel_},
                                            {"cache_last_time", *cacheLastTime_},
                                            {"cache_last_channel_len", *cacheLastChannelLen_}};
  const nn::DictionaryFeatureProvider output = streamingEncoder_->predictionAsync(input).get();
  if (g.continuous) {
    // The next step's pre-cache is the front end's frames just before it, whatever the encoder
    // returns: the last preCacheSize of this pre-cache followed by this step's frames.
    const int64_t p = g.preCacheSize;
    nn::MultiArray next({1, kBands, p}, nn::MultiArrayDataType::float32);
    const float* previous = preCache_->data<float>();
    float* to = next.data<float>();
    for (int64_t b = 0; b < kBands; ++b)
      for (int64_t t = 0; t < p; ++t) {
        const int64_t joined = frames + t;  // index into [pre-cache, frames]
        to[b * p + t] = joined < p ? previous[b * p + joined] : mel[static_cast<size_t>(b * frames + joined - p)];
      }
    preCache_ = std::move(next);
  } else if (auto a = output.multiArray("new_pre_cache")) {
    preCache_ = *a;
  }
  if (auto a = output.multiArray("new_cache_last_channel")) cacheLastChannel_ = *a;
  if (auto a = output.multiArray("new_cache_last_time")) cacheLastTime_ = *a;
  if (auto a = output.multiArray("new_cache_last_channel_len")) cacheLastChannelLen_ = *a;
  const auto encoded = output.multiArray("encoded_output");
  if (!encoded) throw ASRError::processingFailed("Missing encoder output");

  const RnntDecoder::DecodeResult decoded = rnntDecoder_->decodeWithEOU(*encoded, 0, 0, g.validOutputLen);
  accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), decoded.tokenIds.begin(), decoded.tokenIds.end());
  if (partialCallback_ && tokenizer_ && !decoded.tokenIds.empty()) partialCallback_(textOfTokens());
  totalSamplesProcessed_ += g.shiftSamples;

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
  const StreamingEncoderGeometry& g = geometry_;
  if (g.continuous) {
    processFullWindows();
    if (!audioBuffer_.empty()) {
      // The rest of the stream's frames as the front end ends the whole audio, each decoded once.
      const NeMoMelSpectrogram::FlatResult mel = streamMel(audioBuffer_.size());
      for (int64_t first = 0; first < mel.numFrames - kLeadFrames; first += g.melFrames)
        decodeStep(stepFrames(mel, first), g.melFrames, g.melFrames);
      audioBuffer_.clear();
      resetFrontEnd();
      preCache_->fill(kSilenceLogMel);
    }
  }
  // Every queued sample is decoded: windows advance by the shift until the audio is used up, the
  // last ones padded with zeros.
  while (!audioBuffer_.empty()) {
    std::vector<float> window = audioBuffer_.head(g.windowSamples);
    window.resize(static_cast<size_t>(g.windowSamples), 0.0f);
    processWindow(window);
    audioBuffer_.drop(g.shiftSamples);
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
  resetFrontEnd();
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
  const double samples = std::trunc(seconds * 16000.0);
  if (!(samples < kMaxSilenceSamples)) throw std::invalid_argument("injectSilence: more than 2^62 samples of silence");
  std::lock_guard lock(mutex_);
  audioBuffer_.appendSilence(static_cast<int64_t>(samples));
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
