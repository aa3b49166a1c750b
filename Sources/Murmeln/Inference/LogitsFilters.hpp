#pragma once
// Filters that forbid tokens by writing -inf (half float 0xFC00) into their logits, in place.
// Logits are a Float16 array [1, 1, V]; element [0, 0, id] is token id's logit.

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "Murmeln/Core/Results.hpp"
#include "Murmeln/Inference/WidenedLogits.hpp"
#include "Murmeln/Text/WhisperTokenizer.hpp"

namespace murmeln {

class LogitsFiltering {
 public:
  virtual ~LogitsFiltering() = default;
  virtual MultiArray filterLogits(const MultiArray& logits, std::span<const int> tokens) const = 0;
};
using LogitsFilterPtr = std::shared_ptr<const LogitsFiltering>;

// Writes -inf at the given ids / the id range [begin, end) (ids outside the array are skipped).
void suppressIds(const MultiArray& logits, std::span<const int> ids);
void suppressRange(const MultiArray& logits, int64_t begin, int64_t end);

class SuppressTokensFilter final : public LogitsFiltering {
 public:
  explicit SuppressTokensFilter(std::vector<int> suppressTokens) : suppressTokens_(std::move(suppressTokens)) {}
  MultiArray filterLogits(const MultiArray& logits, std::span<const int> tokens) const override;
  const std::vector<int>& suppressTokens() const { return suppressTokens_; }
 private:
  std::vector<int> suppressTokens_;
};

class SuppressBlankFilter final : public LogitsFiltering {
 public:
  SuppressBlankFilter(SpecialTokens specialTokens, int sampleBegin)
      : specialTokens_(specialTokens), sampleBegin_(sampleBegin) {}
  MultiArray filterLogits(const MultiArray& logits, std::span<const int> tokens) const override;
  int sampleBegin() const { return sampleBegin_; }
 private:
  SpecialTokens specialTokens_;
  int sampleBegin_;
};

class TimestampRulesFilter final : public LogitsFiltering {
 public:
  TimestampRulesFilter(SpecialTokens specialTokens, int sampleBegin, std::optional<int> maxInitialTimestampIndex,
                       bool isModelMultilingual)
      : specialTokens_(specialTokens), sampleBegin_(sampleBegin), maxInitialTimestampIndex_(maxInitialTimestampIndex),
        isModelMultilingual_(isModelMultilingual) {}
  // The token rules, then the probability rule.
  MultiArray filterLogits(const MultiArray& logits, std::span<const int> tokens) const override;
  int sampleBegin() const { return sampleBegin_; }
  std::optional<int> maxInitialTimestampIndex() const { return maxInitialTimestampIndex_; }
  int timeTokenBegin() const { return specialTokens_.timeTokenBegin; }

  // The rules that read only the tokens (no-timestamps, timestamps in pairs, never decreasing);
  // true when the probability rule is due as well.
  bool applyTokenRules(const MultiArray& logits, std::span<const int> tokens) const;
  // The probability rule over `widened`, loaded from `logits` after the token rules with its split
  // at timeTokenBegin(): text suppressed in both when the timestamps outweigh it.
  void applyProbabilityRule(const MultiArray& logits, WidenedLogits& widened) const;

  // log-sum-exp of the timestamp log-probabilities strictly above the largest other one.
  // Compared as exact log-softmax differences in Float32 (the shared normaliser cancels).
  static bool sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const MultiArray& logits, int timeTokenBegin);
  static bool sumOfProbabilityOverTimestampsIsAboveAnyOtherToken(const WidenedLogits& widened);

 private:
  SpecialTokens specialTokens_;
  int sampleBegin_;
  std::optional<int> maxInitialTimestampIndex_;
  bool isModelMultilingual_;
};

class LanguageLogitsFilter final : public LogitsFiltering {
 public:
  LanguageLogitsFilter(std::set<int> allLanguageTokens, int logitsDim, int sampleBegin);
  MultiArray filterLogits(const MultiArray& logits, std::span<const int> tokens) const override;
  int logitsDim() const { return logitsDim_; }

 private:
  std::set<int> allLanguageTokens_;
  int logitsDim_;
  int sampleBegin_;
  std::vector<int> nonLanguageTokenIndexes_;
};

}  // namespace murmeln
