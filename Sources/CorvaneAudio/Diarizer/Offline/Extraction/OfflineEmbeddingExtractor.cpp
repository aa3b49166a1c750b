#include "CorvaneAudio/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "CorvaneAudio/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

namespace corvane {
namespace {

namespace nn = platform::nn;
using Clock = std::chrono::steady_clock;

constexpr float kOverlapThreshold = 0.001f;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string format(const char* fmt, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}

std::string joined(const std::vector<int64_t>& shape, const char* separator) {
  std::string text;
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? separator : "") + std::to_string(shape[i]);
  return text;
}

// The array-input constraint of `name`, or none when the feature is missing or not an array.
const nn::MultiArrayConstraint* arrayInput(const nn::Model& model, const std::string& name) {
  const auto& inputs = model.modelDescription().inputDescriptionsByName;
  auto it = inputs.find(name);
  if (it == inputs.end() || it->second.type != nn::FeatureType::multiArray) return nullptr;
  return &it->second.multiArrayConstraint;
}

bool hasArrayOutput(const nn::Model& model, const std::string& name) {
  const auto& outputs = model.modelDescription().outputDescriptionsByName;
  auto it = outputs.find(name);
  return it != outputs.end() && it->second.type == nn::FeatureType::multiArray;
}

class VectorSource final : public StreamingAudioSampleSource {
 public:
  explicit VectorSource(const std::vector<float>& samples) : samples_(samples) {}
  int64_t sampleCount() const override { return static_cast<int64_t>(samples_.size()); }
  void copySamples(float* destination, int64_t offset, int64_t count) const override {
    const int64_t n = sampleCount();
    if (count <= 0 || n == 0) return;
    offset = std::max<int64_t>(0, offset);
    if (offset >= n) return;
    std::copy_n(samples_.begin() + offset, std::min(n - offset, count), destination);
  }

 private:
  const std::vector<float>& samples_;
};

struct PendingEmbedding {
  TimedEmbedding record;  // rho128 filled at flush
};

struct ChunkInfo {
  int64_t chunkIndex;
  double chunkOffsetSeconds;
  double frameDuration;
  std::vector<std::vector<float>> speakerWeights;
};

}  // namespace

int64_t OfflineEmbeddingExtractor::resolveElementCount(const nn::MultiArrayConstraint* constraint,
                                                       int64_t fallback) {
  if (constraint == nullptr || constraint->shape.empty()) return fallback;
  const auto& shape = constraint->shape;
  if (shape.back() > 0) return shape.back();
  if (shape.size() >= 2 && shape[shape.size() - 2] > 0) return shape[shape.size() - 2];
  return fallback;
}

int64_t OfflineEmbeddingExtractor::dimensionHint(const nn::MultiArrayConstraint& constraint) {
  const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
  if (!enumerated.empty() && !enumerated.front().empty())
    return static_cast<int64_t>(enumerated.front().size());
  if (!constraint.shape.empty()) return static_cast<int64_t>(constraint.shape.size());
  return static_cast<int64_t>(constraint.shapeConstraint.sizeRangeForDimension.size());
}

namespace {
int64_t fallbackAt(const std::vector<int64_t>& fallback, size_t i) {
  if (fallback.empty()) return 1;
  return std::max<int64_t>(1, i < fallback.size() ? fallback[i] : fallback.back());
}
}  // namespace

std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(const std::vector<int64_t>& values,
                                                               const std::vector<int64_t>& fallback) {
  std::vector<int64_t> out;
  if (values.empty()) {
    for (int64_t v : fallback) out.push_back(std::max<int64_t>(1, v));
    return out;
  }
  for (size_t i = 0; i < values.size(); ++i)
    out.push_back(values[i] >= 1 ? values[i] : fallbackAt(fallback, i));
  return out;
}

std::vector<int64_t> OfflineEmbeddingExtractor::sanitizedShape(const nn::MultiArrayConstraint& constraint,
                                                               const std::vector<int64_t>& fallback) {
  const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
  if (!enumerated.empty() && !enumerated.front().empty()) return sanitizedShape(enumerated.front(), fallback);
  if (!constraint.shape.empty()) return sanitizedShape(constraint.shape, fallback);
  const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
  if (ranges.empty()) return sanitizedShape(std::vector<int64_t>{}, fallback);
  std::vector<int64_t> out;
  for (size_t i = 0; i < ranges.size(); ++i)
    out.push_back(ranges[i].lowerBound >= 1 ? ranges[i].lowerBound : fallbackAt(fallback, i));
  return out;
}

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(nn::Model fbank, nn::Model embedding,
                                                     PLDATransform plda, OfflineDiarizerConfig cfg)
    : fbankModel(std::move(fbank)),
      embeddingModel(std::move(embedding)),
      pldaTransform(std::move(plda)),
      config(std::move(cfg)) {
  auto missing = [&](const std::string& message) {
    logger.error(message);
    throw OfflineDiarizationError(OfflineDiarizationErrc::modelNotLoaded, message);
  };
  const int64_t window = std::max<int64_t>(1, config.samplesPerWindow());
  const auto* audio = arrayInput(fbankModel, "audio");
  if (!audio) missing("FBANK model is missing `audio` multiarray input; required for offline pipeline");
  audioSampleCount = std::max<int64_t>(1, std::min(resolveElementCount(audio, window), window));
  {
    const int64_t rank = std::max<int64_t>(dimensionHint(*audio), 3);
    std::vector<int64_t> fallback(rank - 1, 1);
    fallback.push_back(audioSampleCount);
    fbankInputShape = sanitizedShape(*audio, fallback);
  }
  if (!hasArrayOutput(fbankModel, "fbank_features")) missing("FBANK model missing `fbank_features` multiarray output");
  if (!arrayInput(embeddingModel, "fbank_features")) missing("Embedding model missing `fbank_features` multiarray input");
  const auto* weights = arrayInput(embeddingModel, "weights");
  if (!weights) missing("Embedding model missing `weights` multiarray input");
  weightFrameCount = std::max<int64_t>(1, resolveElementCount(weights, 589));
  {
    const int64_t rank = std::max<int64_t>(dimensionHint(*weights), 2);
    std::vector<int64_t> fallback(rank - 1, 1);
    fallback.push_back(weightFrameCount);
    weightInputShape = sanitizedShape(*weights, fallback);
  }
  modelBatchLimit = std::clamp<int64_t>(config.embedding.batchSize, 1, 32);
  if (!hasArrayOutput(embeddingModel, "embedding")) missing("Embedding model missing `embedding` multiarray output");
  logger.debug("Offline embedding configured with FBANK input audio[" + joined(fbankInputShape, "\u00d7") +
               "] \u2192 fbank_features; embedding consumes fbank_features + weights[" +
               joined(weightInputShape, "\u00d7") + "] (frames=" + std::to_string(weightFrameCount) +
               "), maxBatch=" + std::to_string(modelBatchLimit) + ", output=embedding");
}

int64_t OfflineEmbeddingExtractor::requiredMinFrames(double frameDuration) const {
  if (!(frameDuration > 0)) return 1;
  return std::max<int64_t>(
      1, static_cast<int64_t>(std::ceil(config.embedding.minSegmentDurationSeconds / frameDuration)));
}

void OfflineEmbeddingExtractor::emitProfileLog(const std::string& message) {
  const std::string line = "[Profiling] " + message + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size())
    DiarizerLog("OfflineEmbedding").warning("Failed to write profiling log: short write");
}

std::vector<nn::MultiArray> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<nn::MultiArray>& audioArrays) const {
  if (audioArrays.empty()) return {};
  std::vector<nn::DictionaryFeatureProvider> providers;
  for (const auto& a : audioArrays) providers.push_back(nn::DictionaryFeatureProvider{{fbankInputName, a}});
  const auto results = fbankModel.predictions(std::span<const nn::DictionaryFeatureProvider>(providers));
  if (results.size() != audioArrays.size())
    throw OfflineDiarizationError(OfflineDiarizationErrc::processingFailed,
                                  "FBANK batch produced " + std::to_string(results.size()) +
                                      " outputs for " + std::to_string(audioArrays.size()) + " inputs");
  std::vector<nn::MultiArray> features;
  for (size_t i = 0; i < results.size(); ++i) {
    auto a = results[i].multiArray(fbankOutputName);
    if (!a)
      throw OfflineDiarizationError(OfflineDiarizationErrc::processingFailed,
                                    "FBANK model missing " + fbankOutputName + " output at batch index " +
                                        std::to_string(i));
    features.push_back(*a);
  }
  return features;
}

nn::MultiArray OfflineEmbeddingExtractor::prepareWeightsInput(const std::vector<float>& weights) const {
  nn::MultiArray array(weightInputShape, nn::MultiArrayDataType::float32);
  const int64_t n = std::min({static_cast<int64_t>(weights.size()), weightFrameCount, array.count()});
  std::copy_n(weights.begin(), n, array.data<float>());
  return array;
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const nn::MultiArray& fbankFeatures,
                                                                const nn::MultiArray& weights) const {
  const auto result = embeddingModel.prediction(
      nn::DictionaryFeatureProvider{{fbankFeatureName, fbankFeatures}, {weightInputName, weights}});
  auto out = result.multiArray(embeddingOutputName);
  if (!out)
    throw OfflineDiarizationError(OfflineDiarizationErrc::processingFailed,
                                  "Embedding model missing " + embeddingOutputName + " output");
  return out->toFloatVector();
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const StreamingAudioSampleSource& source, SegmentationChunkStream& stream, std::stop_token stop) const {
  const int64_t pldaBatch = std::max<int64_t>(1, std::min(modelBatchLimit, config.embedding.batchSize));
  const int64_t fbankBatch = std::min<int64_t>(modelBatchLimit, 32);
  const int64_t window = config.samplesPerWindow();
  std::vector<float> buffer(std::max<int64_t>(0, window), 0.0f);
  const int64_t total = source.sampleCount();

  try {
    const auto features = runFbankBatch({nn::MultiArray(fbankInputShape, nn::MultiArrayDataType::float32)});
    if (features.empty())
      throw OfflineDiarizationError(OfflineDiarizationErrc::processingFailed, "FBANK model produced no output");
    (void)runEmbeddingModel(features.front(), prepareWeightsInput(std::vector<float>(weightFrameCount, 0.0f)));
  } catch (const std::exception& e) {
    logger.debug(std::string("Embedding warmup skipped due to error: ") + e.what());
  }

  std::vector<nn::MultiArray> fbankQueue;
  std::vector<ChunkInfo> infoQueue;
  std::vector<PendingEmbedding> pending;
  std::vector<TimedEmbedding> results;
  int64_t chunksQueued = 0, evaluations = 0, validMasks = 0, fallbackMasks = 0, emptyMasks = 0;
  int64_t fbankBatches = 0, pldaBatches = 0, pldaOutputs = 0;
  double activeSum = 0;
  Clock::duration fbankTime{}, maskTime{}, resampleTime{}, embeddingTime{}, pldaTime{};

  auto flushPending = [&] {
    if (pending.empty()) return;
    std::vector<std::vector<float>> raw;
    for (const auto& p : pending) raw.push_back(p.record.embedding256);
    const auto start = Clock::now();
    const auto rows = pldaTransform.transform(raw, stop);
    pldaTime += Clock::now() - start;
    pldaOutputs += static_cast<int64_t>(rows.size());
    ++pldaBatches;
    if (rows.size() != pending.size())
      throw OfflineDiarizationError(OfflineDiarizationErrc::processingFailed,
                                    "PldaRho batch size mismatch (expected " + std::to_string(pending.size()) +
                                        ", got " + std::to_string(rows.size()) + ")");
    for (size_t i = 0; i < rows.size(); ++i) {
      TimedEmbedding e = std::move(pending[i].record);
      e.rho128 = rows[i];
      results.push_back(std::move(e));
    }
    pending.clear();
  };

  auto processChunk = [&](const ChunkInfo& info, const nn::MultiArray& features) {
    const auto D = static_cast<int64_t>(info.speakerWeights.size());
    const auto E = D > 0 ? static_cast<int64_t>(info.speakerWeights.front().size()) : 0;
    if (D == 0 || E == 0) return;
    const auto minFrames = static_cast<float>(requiredMinFrames(info.frameDuration));
    auto weightAt = [&](int64_t f, int64_t s) {
      const auto& row = info.speakerWeights[f];
      return s < static_cast<int64_t>(row.size()) ? row[s] : 0.0f;
    };
    std::vector<char> overlapped(D, 0);
    if (config.embedding.excludeOverlap)
      for (int64_t f = 0; f < D; ++f) {
        int active = 0;
        for (int64_t s = 0; s < E; ++s) active += weightAt(f, s) > kOverlapThreshold;
        overlapped[f] = active >= 2;
      }
    for (int64_t s = 0; s < E; ++s) {
      ++evaluations;
      auto start = Clock::now();
      std::vector<float> mask(D);
      float sum = 0;
      for (int64_t f = 0; f < D; ++f) sum += mask[f] = weightAt(f, s);
      if (!(sum > 0)) {
        maskTime += Clock::now() - start;
        ++emptyMasks;
        continue;
      }
      std::vector<float> clean = mask;
      float cleanSum = 0;
      for (int64_t f = 0; f < D; ++f) {
        if (overlapped[f]) clean[f] = 0;
        cleanSum += clean[f];
      }
      std::vector<float> used;
      float active;
      if (cleanSum >= minFrames) {
        used = std::move(clean);
        active = cleanSum;
      } else {
        used = mask;
        active = sum;
        ++fallbackMasks;
      }
      maskTime += Clock::now() - start;
      if (!(active > 0)) {
        ++emptyMasks;
        continue;
      }
      start = Clock::now();
      std::vector<float> resampled =
          D == weightFrameCount ? used
                                : WeightInterpolation::InterpolationCoefficients(D, weightFrameCount).interpolate(used);
      resampleTime += Clock::now() - start;
      float resampledSum = 0;
      for (float v : resampled) resampledSum += v;
      if (!(resampledSum > 0)) {
        ++emptyMasks;
        continue;
      }
      start = Clock::now();
      std::vector<float> embedding = runEmbeddingModel(features, prepareWeightsInput(resampled));
      embeddingTime += Clock::now() - start;
      int64_t startFrame = -1, endFrame = -1;
      for (int64_t f = 0; f < D; ++f)
        if (used[f] > kOverlapThreshold) {
          if (startFrame < 0) startFrame = f;
          endFrame = f;
        }
      if (startFrame < 0) startFrame = 0, endFrame = 0;
      ++validMasks;
      activeSum += active;
      TimedEmbedding record;
      record.chunkIndex = info.chunkIndex;
      record.speakerIndex = s;
      record.startFrame = startFrame;
      record.endFrame = endFrame;
      record.startTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(startFrame);
      record.endTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(endFrame + 1);
      record.frameWeights = std::move(used);
      record.embedding256 = std::move(embedding);
      pending.push_back({std::move(record)});
      if (static_cast<int64_t>(pending.size()) >= pldaBatch) flushPending();
    }
  };

  auto flushFbank = [&] {
    if (fbankQueue.empty()) return;
    const auto start = Clock::now();
    const auto features = runFbankBatch(fbankQueue);
    fbankTime += Clock::now() - start;
    ++fbankBatches;
    if (features.size() != infoQueue.size())
      throw OfflineDiarizationError(OfflineDiarizationErrc::processingFailed,
                                    "FBANK batch produced mismatched output count (" +
                                        std::to_string(features.size()) + " vs " +
                                        std::to_string(infoQueue.size()) + ")");
    for (size_t i = 0; i < infoQueue.size(); ++i) processChunk(infoQueue[i], features[i]);
    fbankQueue.clear();
    infoQueue.clear();
  };

  while (true) {
    if (stop.stop_requested()) throw CancellationError();
    std::optional<SegmentationChunk> chunk = stream.next();
    if (!chunk) break;
    if (chunk->speakerWeights.empty()) continue;
    double offset = chunk->chunkOffsetSeconds;
    if (!std::isfinite(offset))
      offset = config.segmentation.windowDurationSeconds * static_cast<double>(chunk->chunkIndex);
    const int64_t start = std::clamp<int64_t>(
        static_cast<int64_t>(std::llround(offset * static_cast<double>(config.segmentation.sampleRate))), 0, total);
    const int64_t end = std::min(total, start + window);
    if (start >= end) continue;
    std::fill(buffer.begin(), buffer.end(), 0.0f);
    source.copySamples(buffer.data(), start, window);
    nn::MultiArray input(fbankInputShape, nn::MultiArrayDataType::float32);
    const int64_t copy = std::min({input.count(), audioSampleCount, end - start});
    std::copy_n(buffer.begin(), copy, input.data<float>());
    ++chunksQueued;
    const double frameDuration =
        chunk->frameDuration > 0 ? chunk->frameDuration
                                 : config.segmentation.windowDurationSeconds /
                                       static_cast<double>(chunk->speakerWeights.size());
    fbankQueue.push_back(input);
    infoQueue.push_back({chunk->chunkIndex, offset, frameDuration, std::move(chunk->speakerWeights)});
    if (static_cast<int64_t>(fbankQueue.size()) >= fbankBatch) flushFbank();
  }
  flushFbank();
  flushPending();

  if (validMasks == 0) {
    logger.debug("Embedding extractor produced no valid speaker masks");
  } else {
    logger.debug("Embedding masks generated: " + std::to_string(results.size()) + " (meanActiveFrames=" +
                 format("%.2f", activeSum / validMasks) + ", fallbackMasks=" + std::to_string(fallbackMasks) +
                 ", emptyMasks=" + std::to_string(emptyMasks) + ")");
  }
  if (chunksQueued || evaluations || pldaOutputs) {
    auto per = [](Clock::duration d, int64_t n) { return n ? ms(d) / static_cast<double>(n) : 0.0; };
    const std::string text =
        "Embedding timings: fbankTotal=" + format("%.2f", ms(fbankTime)) + "ms (perWindow=" +
        format("%.3f", per(fbankTime, chunksQueued)) + "ms), maskPrepTotal=" + format("%.2f", ms(maskTime)) +
        "ms (perEval=" + format("%.3f", per(maskTime, evaluations)) + "ms), resampleTotal=" +
        format("%.2f", ms(resampleTime)) + "ms (perValid=" + format("%.3f", per(resampleTime, validMasks)) +
        "ms), embeddingTotal=" + format("%.2f", ms(embeddingTime)) + "ms (perValid=" +
        format("%.3f", per(embeddingTime, validMasks)) + "ms), pldaTotal=" + format("%.2f", ms(pldaTime)) +
        "ms (perValid=" + format("%.3f", per(pldaTime, validMasks)) + "ms), batches(fbank=" +
        std::to_string(fbankBatches) + ", plda=" + std::to_string(pldaBatches) + ")";
    logger.debug(text);
    emitProfileLog(text);
  }
  return results;
}

std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const std::vector<float>& audio, const SegmentationOutput& segmentation) const {
  const VectorSource source(audio);
  SegmentationChunkStream stream;
  for (int64_t a = 0; a < segmentation.numChunks; ++a) {
    if (a >= static_cast<int64_t>(segmentation.speakerWeights.size()) || segmentation.speakerWeights[a].empty())
      continue;
    SegmentationChunk chunk;
    chunk.chunkIndex = a;
    chunk.chunkOffsetSeconds = a < static_cast<int64_t>(segmentation.chunkOffsets.size())
                                   ? segmentation.chunkOffsets[a]
                                   : config.segmentation.windowDurationSeconds * static_cast<double>(a);
    chunk.frameDuration = segmentation.frameDuration;
    if (a < static_cast<int64_t>(segmentation.logProbs.size())) chunk.logProbs = segmentation.logProbs[a];
    chunk.speakerWeights = segmentation.speakerWeights[a];
    (void)stream.yield(std::move(chunk));
  }
  stream.finish();
  return extractEmbeddings(source, stream);
}

}  // namespace corvane
