#include "CorvaneAudio/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "CorvaneAudio/Diarizer/Offline/Utils/VDSPOperations.hpp"
#include "CorvaneAudio/Shared/Signposts.hpp"

namespace corvane {
namespace {

namespace nn = platform::nn;
using Clock = std::chrono::steady_clock;

constexpr int kSpeakers = 3;
constexpr int kMaxBatch = 32;
constexpr float kThresholds[9] = {0.5f, 0.7f, 0.8f, 0.9f, 0.95f, 0.98f, 0.99f, 0.995f, 0.999f};

std::string format(const char* fmt, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, fmt, v);
  return buffer;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void checkStop(const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
}

std::vector<std::vector<float>> membership() {
  const auto& sets = OfflineSegmentationProcessor::powerset();
  std::vector<std::vector<float>> m(kSpeakers, std::vector<float>(sets.size(), 0.0f));
  for (size_t k = 0; k < sets.size(); ++k)
    for (int s : sets[k]) m[s][k] = 1.0f;
  return m;
}

struct Stats {
  std::vector<int64_t> topCounts = std::vector<int64_t>(8, 0);
  std::vector<float> probabilitySums = std::vector<float>(8, 0.0f);
  int64_t speechFrames = 0;
  double emptyOnSpeech = 0;
  double winningSum = 0;
  float winningMin = 1.0f, winningMax = 0.0f;
  int64_t histogram[9] = {};
  int64_t maskSpeechFrames = 0;
  Clock::duration prepare{}, predict{};
  int64_t windowsSubmitted = 0;
};

// Picks the output: "segments", else "log_prob", else the first array output.
nn::MultiArray chooseOutput(const nn::DictionaryFeatureProvider& result) {
  for (const char* name : {"segments", "log_prob"})
    if (auto a = result.multiArray(name)) return *a;
  const auto names = result.featureNames();
  for (const auto& name : names)
    if (auto a = result.multiArray(name)) return *a;
  std::string list = "[";
  for (size_t i = 0; i < names.size(); ++i) list += (i ? ", \"" : "\"") + names[i] + "\"";
  throw OfflineDiarizationError(
      OfflineDiarizationErrc::processingFailed,
      "Segmentation model missing expected multiarray output. Available: " + list + "]");
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace

const std::vector<std::vector<int>>& OfflineSegmentationProcessor::powerset() {
  static const std::vector<std::vector<int>> table = {{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
  return table;
}

OfflineSegmentationProcessor::DecodedFrame OfflineSegmentationProcessor::decodeFrame(
    const std::vector<float>& x) {
  static const auto matrix = membership();
  const auto classes = static_cast<int>(powerset().size());
  DecodedFrame out;
  float best = std::numeric_limits<float>::lowest();
  for (size_t k = 0; k < x.size(); ++k)
    if (x[k] > best) {
      best = x[k];
      out.topClass = static_cast<int>(k);
    }
  const float lse = VDSPOperations::logSumExp(x);
  out.logProbs.resize(x.size());
  std::vector<float> p(classes, 0.0f);
  for (size_t k = 0; k < x.size(); ++k) {
    out.logProbs[k] = x[k] - lse;
    if (k < p.size()) p[k] = std::exp(out.logProbs[k]);
  }
  const auto w = VDSPOperations::matrixVectorMultiply(matrix, p);
  for (int s = 0; s < kSpeakers; ++s) out.weights[s] = w[s] > 0.0f ? std::min(w[s], 1.0f) : 0.0f;
  return out;
}

void OfflineSegmentationProcessor::emitProfileLog(const std::string& message) {
  const std::string line = "[Profiling] " + message + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stderr) != line.size())
    DiarizerLog("OfflineSegmentation").warning("Failed to write profiling log: short write");
}

SegmentationOutput OfflineSegmentationProcessor::process(const StreamingAudioSampleSource& source,
                                                         const nn::Model& model,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler,
                                                         std::stop_token stop) const {
  const int64_t total = source.sampleCount();
  if (total <= 0) throw OfflineDiarizationError(OfflineDiarizationErrc::noSpeechDetected);
  const int64_t window = config.samplesPerWindow();
  const int64_t step = config.samplesPerStep();
  const auto& sets = powerset();
  const auto powersetSize = static_cast<int64_t>(sets.size());
  const float onset = config.segmentation.speechOnsetThreshold;
  logger_.debug("Offline segmentation: chunkSize=" + std::to_string(window) +
                ", stepSize=" + std::to_string(step) + ", totalSamples=" + std::to_string(total));

  try {
    nn::MultiArray warm({1, 1, window}, nn::MultiArrayDataType::float32);
    (void)model.prediction(nn::DictionaryFeatureProvider{{"audio", warm}});
  } catch (const std::exception& e) {
    logger_.debug(std::string("Segmentation warmup skipped due to error: ") + e.what());
  }

  std::vector<int64_t> starts;
  for (int64_t s = 0; s < total; s += step) starts.push_back(s);
  if (starts.empty())
    throw OfflineDiarizationError(OfflineDiarizationErrc::processingFailed,
                                  "Segmentation produced no analysis windows");

  SegmentationOutput output;
  output.numSpeakers = kSpeakers;
  Stats stats;
  std::vector<float> buffer(window, 0.0f);
  int64_t previousStart = 0;
  bool firstWindow = true;
  bool handlerActive = static_cast<bool>(chunkHandler);
  int64_t chunkIndex = 0;
  int64_t F = 0;

  // Fills `buffer` with [start, start + window), zero past the end; consecutive overlapping windows
  // shift the overlap instead of reading it again.
  auto fill = [&](int64_t start) {
    if (step < window && !firstWindow && start == previousStart + step) {
      std::move(buffer.begin() + step, buffer.end(), buffer.begin());
      std::fill(buffer.end() - step, buffer.end(), 0.0f);
      source.copySamples(buffer.data() + (window - step), start + window - step, step);
    } else {
      std::fill(buffer.begin(), buffer.end(), 0.0f);
      source.copySamples(buffer.data(), start, window);
    }
    previousStart = start;
    firstWindow = false;
  };

  for (size_t first = 0; first < starts.size(); first += kMaxBatch) {
    checkStop(stop);
    const auto n = static_cast<int64_t>(std::min<size_t>(kMaxBatch, starts.size() - first));
    nn::MultiArray input({n, 1, window}, nn::MultiArrayDataType::float32);
    float* slots = input.data<float>();
    const auto prepareStart = Clock::now();
    for (int64_t i = 0; i < n; ++i) {
      fill(starts[first + i]);
      std::copy(buffer.begin(), buffer.end(), slots + i * window);
    }
    stats.prepare += Clock::now() - prepareStart;
    stats.windowsSubmitted += n;

    const auto predictStart = Clock::now();
    const auto result = [&] {
      platform::SignpostScope signpost("Segmentation Model Prediction", diarizationSignposter());
      checkStop(stop);
      return model.prediction(nn::DictionaryFeatureProvider{{"audio", input}});
    }();
    stats.predict += Clock::now() - predictStart;

    const nn::MultiArray scores = chooseOutput(result);
    const auto& shape = scores.shape();
    int64_t B, C;
    if (shape.size() == 2) {
      B = 1, F = shape[0], C = shape[1];
    } else if (shape.size() == 3) {
      B = shape[0], F = shape[1], C = shape[2];
    } else {
      throw OfflineDiarizationError(OfflineDiarizationErrc::processingFailed,
                                    "Unexpected segmentation output shape " + shapeText(shape));
    }
    // A short output would silently leave audio undiarized.
    if (B < n)
      throw OfflineDiarizationError(
          OfflineDiarizationErrc::processingFailed,
          "Segmentation model returned " + std::to_string(B) + " windows for " + std::to_string(n) +
              " submitted (output shape " + shapeText(shape) + ")");
    if (F < 1)
      throw OfflineDiarizationError(OfflineDiarizationErrc::processingFailed,
                                    "Unexpected segmentation output shape " + shapeText(shape));
    if (C > powersetSize)
      logger_.error("Segmentation model returned " + std::to_string(C) + " classes but only " +
                    std::to_string(powersetSize) + " powerset entries available");
    output.frameDuration = config.segmentation.windowDurationSeconds / static_cast<double>(F);
    const std::vector<float> values = scores.toFloatVector();  // logical order, through strides

    for (int64_t i = 0; i < n; ++i) {
      const int64_t start = starts[first + i];
      output.chunkOffsets.push_back(static_cast<double>(start) /
                                    static_cast<double>(config.segmentation.sampleRate));
      std::vector<std::vector<float>> logProbs(F), weights(F);
      std::vector<float> x(C);
      for (int64_t f = 0; f < F; ++f) {
        std::copy_n(values.begin() + (i * F + f) * C, C, x.begin());
        DecodedFrame d = decodeFrame(x);
        const int64_t a = d.topClass;
        for (int64_t k = 0; k < std::min(powersetSize, C); ++k)
          stats.probabilitySums[k] += std::exp(d.logProbs[k]);
        if (a < powersetSize) ++stats.topCounts[a];
        const int64_t u = std::min(a, powersetSize - 1);
        const float winning = u < C ? std::exp(d.logProbs[u]) : 0.0f;
        const float empty = C > 0 ? std::exp(d.logProbs[0]) : 0.0f;
        if (!sets[u].empty()) {
          ++stats.speechFrames;
          stats.emptyOnSpeech += empty;
          for (int t = 0; t < 9; ++t)
            if (winning >= kThresholds[t]) ++stats.histogram[t];
          stats.winningSum += winning;
          stats.winningMin = std::min(stats.winningMin, winning);
          stats.winningMax = std::max(stats.winningMax, winning);
        }
        const float speech = std::clamp(1.0f - empty, 0.0f, 1.0f);
        if (onset <= speech) ++stats.maskSpeechFrames;
        logProbs[f] = std::move(d.logProbs);
        weights[f] = {d.weights[0], d.weights[1], d.weights[2]};
      }
      if (handlerActive) {
        SegmentationChunk chunk{chunkIndex, output.chunkOffsets.back(), output.frameDuration, logProbs, weights};
        if (chunkHandler(chunk) == SegmentationChunkContinuation::stop) handlerActive = false;
      }
      if (chunkIndex == 0) {
        int64_t counts[3] = {0, 0, 0};
        for (const auto& w : weights)
          for (int s = 0; s < 3; ++s)
            if (w[s] >= onset) ++counts[s];
        logger_.debug("Chunk 0 speaker frame counts: [" + std::to_string(counts[0]) + ", " +
                      std::to_string(counts[1]) + ", " + std::to_string(counts[2]) + "]");
      }
      output.logProbs.push_back(std::move(logProbs));
      output.speakerWeights.push_back(std::move(weights));
      ++chunkIndex;
    }
    checkStop(stop);
  }
  output.numChunks = static_cast<int64_t>(output.speakerWeights.size());
  output.numFrames = F;

  int64_t T = 0;
  for (int64_t c : stats.topCounts) T += c;
  if (T > 0)
    logger_.debug("Segmentation histogram: speechFrames=" + std::to_string(T - stats.topCounts[0]) +
                  " totalFrames=" + std::to_string(T) + " speechRatio=" +
                  format("%.3f", static_cast<double>(T - stats.topCounts[0]) / T) +
                  " avgNonSpeechProb=" + format("%.3f", stats.probabilitySums[0] / T));
  const int64_t frameTotal = output.numChunks * F;
  if (frameTotal > 0)
    logger_.debug("Segmentation mask speech frames = " + std::to_string(stats.maskSpeechFrames) +
                  " / " + std::to_string(frameTotal) + " (ratio=" +
                  format("%.3f", static_cast<double>(stats.maskSpeechFrames) / frameTotal) +
                  ", speechSeconds\u2248" +
                  format("%.1f", output.frameDuration * stats.maskSpeechFrames) + "s)");
  if (stats.speechFrames > 0) {
    logger_.debug("Winning speaker probability stats: count=" + std::to_string(stats.speechFrames) +
                  ", avg=" + format("%.3f", stats.winningSum / stats.speechFrames) +
                  ", min=" + format("%.3f", stats.winningMin) + ", max=" + format("%.3f", stats.winningMax));
    std::string dist;
    for (int t = 0; t < 9; ++t)
      dist += (t ? ", " : "") + std::string("\u2265") + format("%.3f", kThresholds[t]) + ":" +
              std::to_string(stats.histogram[t]);
    logger_.debug("Winning probability distribution " + dist);
    logger_.debug("Empty-class probability on speech frames: avg=" +
                  format("%.3f", stats.emptyOnSpeech / stats.speechFrames));
  }
  if (stats.windowsSubmitted > 0) {
    const double w = static_cast<double>(stats.windowsSubmitted);
    const std::string text = "Segmentation timings: windows=" + std::to_string(stats.windowsSubmitted) +
                             " prepareTotal=" + format("%.2f", ms(stats.prepare)) + "ms (perWindow=" +
                             format("%.4f", ms(stats.prepare) / w) + "ms) predictionTotal=" +
                             format("%.2f", ms(stats.predict)) + "ms (perWindow=" +
                             format("%.4f", ms(stats.predict) / w) + "ms)";
    logger_.debug(text);
    emitProfileLog(text);
  }
  return output;
}

}  // namespace corvane
