#include "CorvaneAudio/Diarizer/Sortformer/SortformerStateUpdater.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace corvane {
namespace {

constexpr float kLn2 = 0.6931472f;
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr std::int64_t N = SortformerConfig::numSpeakers;
constexpr std::int64_t D = SortformerConfig::preEncoderDims;

using Floats = std::vector<float>;

std::size_t at(std::int64_t i) { return static_cast<std::size_t>(i); }

Floats slice(const Floats& v, std::int64_t begin, std::int64_t end) { return Floats(v.begin() + begin, v.begin() + end); }

void append(Floats& to, const Floats& values) { to.insert(to.end(), values.begin(), values.end()); }

// A NaN score ranks with the disabled ones.
float rankKey(float score) { return std::isnan(score) ? -kInfinity : score; }

// truncated toward zero; out-of-range products (outside the caller's limits) give 0.
std::int64_t truncatedProduct(float rate, std::int64_t count) {
  const float product = rate * static_cast<float>(count);
  if (!std::isfinite(product) || std::fabs(product) >= 0x1p62f) return 0;
  return static_cast<std::int64_t>(product);
}

SortformerError shortPreds(const char* what, std::int64_t need, std::size_t have) {
  return SortformerError(SortformerErrc::insufficientPredsLength, std::string("Not enough predictions for ") + what +
                                                                      " in streaming update: " + std::to_string(need) +
                                                                      " > " + std::to_string(have));
}

}  // namespace

SortformerStateUpdater::SortformerStateUpdater(const SortformerConfig& config)
    : logger_("SortformerStateUpdater"), config_(config) {}

std::vector<float> SortformerStateUpdater::applySigmoid(const std::vector<float>& values) {
  Floats out(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = 1.0f / (1.0f + std::exp(-values[i]));
  return out;
}

StreamingUpdateResult SortformerStateUpdater::streamingUpdate(SortformerStreamingState& state, const Floats& chunk,
                                                              const Floats& preds, std::int64_t leftContext,
                                                              std::int64_t rightContext) const {
  const std::int64_t S = state.spkcacheLength;
  const std::int64_t F = state.fifoLength;
  const std::int64_t B = static_cast<std::int64_t>(chunk.size()) / D;
  const std::int64_t lc = std::max<std::int64_t>(leftContext, 0);
  const std::int64_t rc = std::max<std::int64_t>(rightContext, 0);
  const std::int64_t C = B - lc - rc;
  const auto tooShort = [&](std::int64_t need) {
    return SortformerError(SortformerErrc::insufficientChunkLength,
                           "Not enough chunk embeddings for streaming update: " + std::to_string(need) + " > " +
                               std::to_string(chunk.size()));
  };
  // A model that reports fewer frames than the contexts take leaves no core at all.
  if (C < 0) throw tooShort((lc + rc) * D);

  // 1. The FIFO frames' predictions from this step.
  if (F > 0) {
    const std::int64_t need = N * (S + F);
    if (static_cast<std::int64_t>(preds.size()) < need) throw shortPreds("FIFO", need, preds.size());
    state.fifoPreds = slice(preds, N * S, need);
  }
  // 2. The core's embeddings.
  if (static_cast<std::int64_t>(chunk.size()) < (lc + C) * D) throw tooShort((lc + C) * D);
  const Floats core = slice(chunk, lc * D, (lc + C) * D);
  // 3. Confirmed and tentative predictions.
  const std::int64_t a = N * (S + F + lc), b = N * (S + F + lc + C), t = N * (S + F + B);
  if (static_cast<std::int64_t>(preds.size()) < b) throw shortPreds("chunk", b, preds.size());
  if (static_cast<std::int64_t>(preds.size()) < t) throw shortPreds("tentative predictions", t, preds.size());
  StreamingUpdateResult result{slice(preds, a, b), slice(preds, b, t), N};

  // 4. The core joins the FIFO.
  append(state.fifo, core);
  const std::int64_t L = F + C;
  state.fifoLength = L;
  if (state.fifoPreds) {
    append(*state.fifoPreds, result.confirmed);
  } else {
    state.fifoPreds = result.confirmed;
  }

  // 5. An overflowing FIFO hands its oldest frames to the speaker cache.
  if (L > config_.fifoLen) {
    const std::int64_t P = std::min(L, std::max(config_.spkcacheUpdatePeriod, L - config_.fifoLen));
    const Floats movedEmbs = slice(state.fifo, 0, P * D);
    const Floats movedPreds = slice(*state.fifoPreds, 0, std::min<std::int64_t>(P * N, state.fifoPreds->size()));
    updateSilenceProfile(state, movedEmbs, movedPreds, P);
    state.fifo.erase(state.fifo.begin(), state.fifo.begin() + P * D);
    state.fifoPreds->erase(state.fifoPreds->begin(), state.fifoPreds->begin() + static_cast<std::int64_t>(movedPreds.size()));
    state.fifoLength = L - P;

    append(state.spkcache, movedEmbs);
    state.spkcacheLength = S + P;
    if (state.spkcachePreds) append(*state.spkcachePreds, movedPreds);
    if (state.spkcacheLength > config_.spkcacheLen) {
      if (!state.spkcachePreds) {
        // First overflow: the cache frames' predictions come from this step's output.
        Floats cachePreds = S < 1 ? Floats{} : slice(preds, 0, N * S);
        append(cachePreds, movedPreds);
        state.spkcachePreds = std::move(cachePreds);
      }
      compressSpkcache(state);
    }
  }
  return result;
}

void SortformerStateUpdater::updateSilenceProfile(SortformerStreamingState& state, const Floats& embs,
                                                  const Floats& preds, std::int64_t frameCount) const {
  auto& mean = state.meanSilenceEmbedding;
  for (std::int64_t f = 0; f < frameCount; ++f) {
    float sum = 0;
    for (std::int64_t s = 0; s < N; ++s) {
      const std::int64_t i = f * N + s;
      if (i < static_cast<std::int64_t>(preds.size())) sum += preds[at(i)];
    }
    if (!(sum < config_.silenceThreshold)) continue;
    const auto n = static_cast<float>(state.silenceFrameCount);
    for (std::int64_t j = 0; j < static_cast<std::int64_t>(mean.size()); ++j) {
      const std::int64_t e = f * D + j;
      if (j >= D || e >= static_cast<std::int64_t>(embs.size())) break;
      mean[at(j)] = (mean[at(j)] * n + embs[at(e)]) / (n + 1);
    }
    state.silenceFrameCount += 1;
  }
}

std::vector<float> SortformerStateUpdater::getLogPredScores(const Floats& preds, std::int64_t frameCount) const {
  const float theta = config_.predScoreThreshold;
  Floats scores(at(std::max<std::int64_t>(frameCount, 0) * N));
  Floats negLog(at(N));
  for (std::int64_t f = 0; f < frameCount; ++f) {
    float rowSum = 0;
    for (std::int64_t s = 0; s < N; ++s) {
      const std::size_t i = at(f * N + s);
      const float p = i < preds.size() ? preds[i] : 0.0f;
      const float positive = std::log(std::clamp(p, theta, std::numeric_limits<float>::max()));
      negLog[at(s)] = std::log1p(-std::clamp(p, 0.0f, 1 - theta));
      scores[i] = positive - negLog[at(s)] + kLn2;
      rowSum += negLog[at(s)];
    }
    for (std::int64_t s = 0; s < N; ++s) scores[at(f * N + s)] += rowSum;
  }
  return scores;
}

void SortformerStateUpdater::disableLowScores(const Floats& preds, Floats& scores, std::int64_t frameCount,
                                              std::int64_t minPosScores) const {
  const auto p = [&](std::int64_t f, std::int64_t s) {
    const std::size_t i = at(f * N + s);
    return i < preds.size() ? preds[i] : 0.0f;
  };
  std::vector<std::int64_t> positives(at(N), 0);
  for (std::int64_t f = 0; f < frameCount; ++f)
    for (std::int64_t s = 0; s < N; ++s)
      if (p(f, s) > 0.5f && scores[at(f * N + s)] > 0) ++positives[at(s)];
  for (std::int64_t s = 0; s < N; ++s) {
    for (std::int64_t f = 0; f < frameCount; ++f) {
      float& score = scores[at(f * N + s)];
      if (!(p(f, s) > 0.5f)) {
        score = -kInfinity;  // not speech (a NaN probability neither)
      } else if (score <= 0 && positives[at(s)] >= minPosScores) {
        score = -kInfinity;
      }
    }
  }
}

void SortformerStateUpdater::boostTopKScores(Floats& scores, std::int64_t frameCount, std::int64_t k,
                                             float scaleFactor) const {
  if (frameCount <= 0 || k <= 0) return;
  const float boost = scaleFactor * kLn2;
  std::vector<std::int64_t> frames;
  for (std::int64_t s = 0; s < N; ++s) {
    frames.clear();
    for (std::int64_t f = 0; f < frameCount; ++f)
      if (rankKey(scores[at(f * N + s)]) != -kInfinity) frames.push_back(f);
    const auto take = static_cast<std::ptrdiff_t>(std::min<std::int64_t>(k, static_cast<std::int64_t>(frames.size())));
    // Higher score first; the earlier frame wins a tie.
    std::partial_sort(frames.begin(), frames.begin() + take, frames.end(), [&](std::int64_t x, std::int64_t y) {
      const float sx = scores[at(x * N + s)], sy = scores[at(y * N + s)];
      return sx > sy || (sx == sy && x < y);
    });
    for (std::ptrdiff_t r = 0; r < take; ++r) scores[at(frames[at(r)] * N + s)] += boost;
  }
}

SortformerStateUpdater::TopK SortformerStateUpdater::getTopKIndices(const Floats& scores, std::int64_t frameCount,
                                                                   std::int64_t k) const {
  TopK out;
  if (k < 1 || frameCount < 0) return out;
  const std::int64_t M = frameCount;
  const std::int64_t G = config_.spkcacheSilFramesPerSpk;
  // Candidates are numbered speaker-major: frame f of speaker s is d = f + M * s.
  const auto score = [&](std::int64_t d) {
    const std::size_t i = at((d % M) * N + d / M);
    return i < scores.size() ? rankKey(scores[i]) : -kInfinity;
  };
  std::vector<std::int64_t> candidates(at(M * N));
  std::iota(candidates.begin(), candidates.end(), 0);
  const std::int64_t kept = std::min<std::int64_t>(M * N, k);
  std::partial_sort(candidates.begin(), candidates.begin() + kept, candidates.end(), [&](std::int64_t x, std::int64_t y) {
    const float sx = score(x), sy = score(y);
    return sx > sy || (sx == sy && x < y);
  });
  // Empty slots, and slots won with -infinity, sort after every real frame.
  constexpr std::int64_t kEmpty = std::numeric_limits<std::int64_t>::max();
  std::vector<std::int64_t> chosen(at(k), kEmpty);
  for (std::int64_t r = 0; r < kept; ++r) {
    const std::int64_t d = candidates[at(r)];
    if (score(d) != -kInfinity) chosen[at(r)] = d;
  }
  std::sort(chosen.begin(), chosen.end());
  out.indices.resize(at(k), 0);
  out.isDisabled.resize(at(k), true);
  for (std::int64_t i = 0; i < k; ++i) {
    if (chosen[at(i)] == kEmpty) continue;
    const std::int64_t frame = chosen[at(i)] % M;
    if (frame >= M - G) continue;  // one of the appended silence frames
    out.indices[at(i)] = frame;
    out.isDisabled[at(i)] = false;
  }
  return out;
}

void SortformerStateUpdater::compressSpkcache(SortformerStreamingState& state) const {
  if (!state.spkcachePreds) return;
  const Floats& preds = *state.spkcachePreds;
  const std::int64_t T = state.spkcacheLength;
  const std::int64_t K = config_.spkcacheLen;
  const std::int64_t G = config_.spkcacheSilFramesPerSpk;
  const std::int64_t perSpk = K / N - G;
  const std::int64_t strongK = truncatedProduct(config_.strongBoostRate, perSpk);
  const std::int64_t weakK = truncatedProduct(config_.weakBoostRate, perSpk);
  const std::int64_t minPos = truncatedProduct(config_.minPosScoresRate, perSpk);

  Floats scores = getLogPredScores(preds, T);
  disableLowScores(preds, scores, T, minPos);
  for (std::int64_t f = std::max<std::int64_t>(K, 0); f < T; ++f)
    for (std::int64_t s = 0; s < N; ++s) scores[at(f * N + s)] += config_.scoresBoostLatest;
  boostTopKScores(scores, T, strongK, 2);
  boostTopKScores(scores, T, weakK, 1);
  scores.insert(scores.end(), at(std::max<std::int64_t>(G, 0) * N), kInfinity);  // G silence frames every speaker wins
  const TopK top = getTopKIndices(scores, T + std::max<std::int64_t>(G, 0), K);

  Floats cache(at(std::max<std::int64_t>(K, 0) * D), 0.0f);
  Floats cachePreds(at(std::max<std::int64_t>(K, 0) * N), 0.0f);
  const auto& silence = state.meanSilenceEmbedding;
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(top.indices.size()); ++i) {
    float* slot = cache.data() + i * D;
    if (top.isDisabled[at(i)]) {
      std::copy_n(silence.begin(), std::min<std::int64_t>(D, static_cast<std::int64_t>(silence.size())), slot);
      continue;
    }
    const std::int64_t x = top.indices[at(i)];
    const std::int64_t available = static_cast<std::int64_t>(state.spkcache.size()) - x * D;
    if (available > 0) std::copy_n(state.spkcache.begin() + x * D, std::min(D, available), slot);
    for (std::int64_t s = 0; s < N; ++s)
      if (x * N + s < static_cast<std::int64_t>(preds.size())) cachePreds[at(i * N + s)] = preds[at(x * N + s)];
  }
  state.spkcache.assign(cache.begin(), cache.end());  // keeps the capacity reserved for appends
  state.spkcacheLength = K;
  state.spkcachePreds = std::move(cachePreds);
}

}  // namespace corvane
