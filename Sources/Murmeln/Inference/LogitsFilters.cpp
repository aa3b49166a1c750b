#include "Murmeln/Inference/LogitsFilters.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "Murmeln/Inference/VectorMath.hpp"

namespace murmeln {

namespace {
using platform::nn::Float16;

struct LogitsView {
  Float16* data;
  int64_t stride;
  int64_t count;
};

LogitsView view(const MultiArray& logits) {
  const auto& strides = logits.strides();
  return {logits.data<Float16>(), strides.empty() ? 1 : strides.back(), logits.count()};
}

// -inf as half-float bits (numeric_limits has no _Float16 specialisation here).
const Float16 kNegInf = std::bit_cast<Float16>(static_cast<uint16_t>(0xFC00));

// The widened logits of the rule when it runs as a filter on its own.
WidenedLogits& threadScratch() {
  thread_local WidenedLogits widened;
  return widened;
}
}  // namespace

void suppressIds(const MultiArray& logits, std::span<const int> ids) {
  LogitsView v = view(logits);
  for (int id : ids)
    if (id >= 0 && id < v.count) v.data[id * v.stride] = kNegInf;
}

void suppressRange(const MultiArray& logits, int64_t begin, int64_t end) {
  LogitsView v = view(logits);
  begin = std::max<int64_t>(begin, 0);
  end = std::min<int64_t>(end, v.count);
  if (v.stride == 1) {
    if (begin < end) std::fill(v.data + begin, v.data + end, kNegInf);
    return;
  }
  for (int64_t id = begin; id < end; ++id) v.data[id * v.stride] = kNegInf;
}

MultiArray SuppressTokensFilter::filterLogits(const MultiArray& logits, std::span<const int>) const {
  suppressIds(logits, suppressTokens_);
  return logits;
}

MultiArray SuppressBlankFilter::filterLogits(const MultiArray& logits, std::span<const int> tokens) const {
  if (static_cast<int>(tokens.size()) == sampleBegin_) {
    const int ids[] = {specialTokens_.whitespaceToken, specialTokens_.endToken};
    suppressIds(logits, ids);
  }
  return logits;
}

bool TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const WidenedLogits& widened) {
  const float lse = widened.logSumExp(widened.split(), widened.count(), widened.from().value);
  return lse > widened.below().value;  // false when either is NaN
}

bool TimestampRulesFilter::sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const MultiArray& logits,
                                                                             int timeTokenBegin) {
  if (timeTokenBegin < 0 || timeTokenBegin > logits.count()) return false;
  WidenedLogits& widened = threadScratch();
  widened.load(logits, timeTokenBegin);
  return sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(widened);
}

bool TimestampRulesFilter::applyTokenRules(const MultiArray& logits, std::span<const int> tokens) const {
  const int n = static_cast<int>(tokens.size());
  const int T = specialTokens_.timeTokenBegin;
  const int64_t V = logits.count();
  int s = sampleBegin_;
  if (isModelMultilingual_) {
    int found = -1;
    for (int i = 0; i < std::min(3, n); ++i)
      if (tokens[i] == specialTokens_.transcribeToken || tokens[i] == specialTokens_.translateToken) { found = i; break; }
    if (found < 0) return false;
    s = std::max(sampleBegin_, found + 1);
  }
  if (n < s) return false;
  const int noTs[] = {specialTokens_.noTimestampsToken};
  suppressIds(logits, noTs);
  if (n > s) {
    const bool lastWasTimestamp = tokens[n - 1] >= T;
    const bool penultimateWasTimestamp = (n - s == 1) ? true : tokens[n - 2] >= T;
    if (lastWasTimestamp) {
      if (penultimateWasTimestamp) suppressRange(logits, T, V);
      else suppressRange(logits, 0, specialTokens_.endToken);
    }
    int lastTimestamp = -1;
    for (int i = s; i < n; ++i)
      if (tokens[i] >= T) lastTimestamp = tokens[i];
    if (lastTimestamp >= 0) {
      int t = lastTimestamp;
      if (!(lastWasTimestamp && !penultimateWasTimestamp)) t += 1;
      suppressRange(logits, T, t);
    }
  }
  return true;
}

void TimestampRulesFilter::applyProbabilityRule(const MultiArray& logits, WidenedLogits& widened) const {
  const int T = specialTokens_.timeTokenBegin;
  if (T < 0 || T > logits.count() || widened.split() != T) return;
  if (sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(widened)) widened.suppressBelowSplit(logits);
}

MultiArray TimestampRulesFilter::filterLogits(const MultiArray& logits, std::span<const int> tokens) const {
  const int T = specialTokens_.timeTokenBegin;
  if (!applyTokenRules(logits, tokens) || T < 0 || T > logits.count()) return logits;
  WidenedLogits& widened = threadScratch();
  widened.load(logits, T);
  applyProbabilityRule(logits, widened);
  return logits;
}

LanguageLogitsFilter::LanguageLogitsFilter(std::set<int> allLanguageTokens, int logitsDim, int sampleBegin)
    : allLanguageTokens_(std::move(allLanguageTokens)), logitsDim_(logitsDim), sampleBegin_(sampleBegin) {
  for (int i = 0; i < logitsDim_; ++i)
    if (!allLanguageTokens_.count(i)) nonLanguageTokenIndexes_.push_back(i);
}

MultiArray LanguageLogitsFilter::filterLogits(const MultiArray& logits, std::span<const int> tokens) const {
  if (static_cast<int>(tokens.size()) >= sampleBegin_) suppressIds(logits, nonLanguageTokenIndexes_);
  return logits;
}

}  // namespace murmeln
