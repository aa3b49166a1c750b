#include "CorvaneAudio/ASR/TDT/TdtGreedyLoop.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "CorvaneAudio/ASR/AsrTypes.hpp"

namespace corvane {

float clampProbability(float p) {
  if (!std::isfinite(p) || p <= 0) return 0;
  return p > 1 ? 1.0f : p;
}

namespace {

// The first largest finite-or-infinite value of a range; NaN is passed over. -1 when all are NaN.
int64_t firstLargest(std::span<const float> values) {
  int64_t best = -1;
  for (size_t i = 0; i < values.size(); ++i)
    if (!std::isnan(values[i]) && (best < 0 || values[i] > values[static_cast<size_t>(best)])) best = static_cast<int64_t>(i);
  return best;
}

}  // namespace

JointDecision decideFromLogits(std::span<const float> logits, int64_t tokenClasses, int64_t durationBins) {
  if (tokenClasses < 1 || durationBins < 0 || static_cast<int64_t>(logits.size()) != tokenClasses + durationBins) {
    throw ASRError::processingFailed("Joint logits have " + std::to_string(logits.size()) + " values, expected " +
                                     std::to_string(tokenClasses) + " token and " + std::to_string(durationBins) +
                                     " duration logits");
  }
  const auto tokens = logits.first(static_cast<size_t>(tokenClasses));
  const auto durations = logits.subspan(static_cast<size_t>(tokenClasses));
  JointDecision decision;
  decision.token = std::max<int64_t>(0, firstLargest(tokens));
  decision.durationBin = std::max<int64_t>(0, firstLargest(durations));
  // softmax(l)[k] = 1 / sum_i exp(l_i - l_k), with l_k the largest: no term overflows.
  const double top = tokens[static_cast<size_t>(decision.token)];
  double sum = 0;
  for (const float l : tokens)
    if (!std::isnan(l)) sum += std::exp(static_cast<double>(l) - top);
  decision.probability = static_cast<float>(1.0 / sum);
  return decision;
}

int64_t mapDurationBin(int64_t bin, const std::vector<int64_t>& durationBins) {
  if (bin < 0 || bin >= static_cast<int64_t>(durationBins.size())) {
    throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(bin));
  }
  return durationBins[static_cast<size_t>(bin)];
}

namespace {

class Emitter {
 public:
  Emitter(TdtLoopOutput& out, TdtSteps& steps, int64_t offset) : out_(out), steps_(steps), offset_(offset) {}
  void emit(int64_t token, int64_t frame, float probability) {
    out_.tokenIds.push_back(token);
    out_.timestamps.push_back(frame + offset_);
    out_.confidences.push_back(probability);
    out_.score += probability;
    steps_.feed(token);
    out_.lastToken = token;
  }

 private:
  TdtLoopOutput& out_;
  TdtSteps& steps_;
  int64_t offset_;
};

}  // namespace

TdtLoopOutput runTdtGreedyLoop(const TdtConfig& config, TdtSteps& steps, const TdtLoopInput& input) {
  const int64_t blank = config.blankId;
  const int64_t L = input.effectiveLength;
  TdtLoopOutput out;
  out.lastToken = input.lastToken;
  Emitter emitter(out, steps, input.globalFrameOffset);

  // Main pass.
  int64_t t = input.startFrame;
  int64_t j = std::min(t, L - 1);
  int64_t emitted = 0;
  int64_t lastEmissionFrame = -1;
  int64_t emissionsAtFrame = 0;
  while (true) {
    if (!steps.hasDecoderOutput()) steps.feed(out.lastToken.value_or(blank));
    steps.prepareDecoderStep();
    JointDecision decision = steps.joint(j);
    int64_t k = decision.token;
    float p = clampProbability(decision.probability);
    int64_t d = mapDurationBin(decision.durationBin, config.durationBins);
    if (k == blank) {
      if (d <= 1) d = 1;
    } else if (d == 0 && t == lastEmissionFrame && emissionsAtFrame > 0) {
      d = 1;
    }
    int64_t v = t + d;
    j = std::min(v, L - 1);
    if (v >= L) {
      t = v;
      break;
    }
    int64_t e = t;
    if (k == blank) {
      // Blank steps reuse the prepared decoder step; only the joint runs.
      e = v;
      bool ended = false;
      while (true) {
        JointDecision next = steps.joint(j);
        const float nextP = clampProbability(next.probability);
        int64_t nextD = mapDurationBin(next.durationBin, config.durationBins);
        if (next.token == blank && nextD <= 1) nextD = 1;
        v = e + nextD;
        j = std::min(v, L - 1);
        if (v >= L) {
          t = v;
          ended = true;
          break;
        }
        if (next.token == blank) {
          e = v;
          continue;
        }
        k = next.token;
        p = nextP;
        d = nextD;
        break;
      }
      if (ended) break;
    }
    ++emitted;
    if (emitted > config.maxTokensPerChunk) {
      out.tokenLimitReached = true;
      t = v;
      break;
    }
    emitter.emit(k, e, p);

    bool forceAdvance;
    if (e == lastEmissionFrame) {
      ++emissionsAtFrame;
      forceAdvance = emissionsAtFrame >= config.maxSymbolsPerStep;
    } else {
      lastEmissionFrame = e;
      emissionsAtFrame = 1;
      forceAdvance = config.maxSymbolsPerStep <= 1;
    }
    if (!forceAdvance) {
      t = v;
      continue;
    }
    t = std::min(L - 1, v + 1);
    j = t;
    lastEmissionFrame = -1;
    emissionsAtFrame = 0;
  }
  out.finalFrame = t;

  // End-of-window pass: the last frames get a chance to emit what the main pass stepped over.
  if (input.isLastChunk && config.maxSymbolsPerStep >= 1 && config.consecutiveBlankLimit >= 1) {
    const int64_t F = input.viewFrameCount;
    int64_t p0 = t;
    int64_t blanks = 0;
    for (int64_t attempt = 0; attempt < config.maxSymbolsPerStep; ++attempt) {
      if (!steps.hasDecoderOutput()) steps.feed(out.lastToken.value_or(blank));
      steps.prepareDecoderStep();
      const int64_t candidates[3] = {std::min(F - 1, p0), std::min(F - 1, L - 1),
                                     std::min(F - 1, std::max<int64_t>(0, L - 2))};
      const JointDecision decision = steps.joint(candidates[attempt % 3]);
      const float p = clampProbability(decision.probability);
      const int64_t d = mapDurationBin(decision.durationBin, config.durationBins);
      if (decision.token == blank) {
        ++blanks;
      } else {
        emitter.emit(decision.token, std::min(L - 1, p0), p);
        blanks = 0;
      }
      p0 = std::min(L, p0 + std::max<int64_t>(d, 1));
      if (blanks >= config.consecutiveBlankLimit) break;
    }
  }
  return out;
}

}  // namespace corvane
