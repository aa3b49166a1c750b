// Filters, samplers, compression ratio, fallback verdicts and the cache helpers on small inputs.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>

#include <gtest/gtest.h>

#include "Murmeln/Core/Results.hpp"
#include "Murmeln/Core/WhisperError.hpp"
#include "Murmeln/Inference/LogitsFilters.hpp"
#include "Murmeln/Inference/TextDecoder.hpp"
#include "Murmeln/Inference/TokenSampler.hpp"
#include "Murmeln/Inference/WidenedLogits.hpp"
#include "Murmeln/Text/TextUtilities.hpp"
#include "Murmeln/Text/TokenizerBackend.hpp"

namespace murmeln {
namespace {

using platform::nn::Float16;
using platform::nn::MultiArray;
using platform::nn::MultiArrayDataType;

MultiArray logits(const std::vector<float>& values) {
  MultiArray a({1, 1, static_cast<int64_t>(values.size())}, MultiArrayDataType::float16);
  a.assign(values);
  return a;
}

bool isNegInf(const MultiArray& a, int64_t i) { return std::isinf(a.at(i)) && a.at(i) < 0; }

// A small vocabulary: text 0..9, end 10, start 11, transcribe 12, no-timestamps 13, timestamps 14..19.
SpecialTokens smallTokens() {
  SpecialTokens s;
  s.endToken = 10;
  s.specialTokenBegin = 10;
  s.startOfTranscriptToken = 11;
  s.transcribeToken = 12;
  s.translateToken = 99;
  s.noTimestampsToken = 13;
  s.timeTokenBegin = 14;
  s.whitespaceToken = 1;
  return s;
}

TEST(LogitsFilters, TimestampRules) {
  // Prompt [start, transcribe]: sample begin 2.
  struct Case {
    const char* name;
    std::vector<int> tokens;
    std::vector<int> suppressed;  // besides no-timestamps
    std::vector<int> allowed;
  };
  const Case cases[] = {
      {"nothing sampled: only no-timestamps", {11, 12}, {}, {0, 5, 10, 14, 19}},
      {"one sampled timestamp: every timestamp", {11, 12, 15}, {14, 15, 16, 17, 18, 19}, {0, 9, 10}},
      {"text then timestamp 16: text and earlier timestamps", {11, 12, 3, 16}, {0, 5, 9, 14, 15}, {10, 16, 17}},
      {"a closed pair: no timestamp may follow", {11, 12, 14, 3, 16, 16}, {14, 15, 16, 17, 19}, {0, 10}},
      {"text after a timestamp: later timestamps only", {11, 12, 15, 3}, {14, 15}, {0, 10, 16}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Text well above the timestamps, so the probability rule stays out of the way.
    std::vector<float> v(20, 5.0f);
    for (int t = 14; t < 20; ++t) v[t] = 0.0f;
    auto l = logits(v);
    TimestampRulesFilter(smallTokens(), 2, std::nullopt, true).filterLogits(l, c.tokens);
    EXPECT_TRUE(isNegInf(l, 13));
    for (int id : c.suppressed) EXPECT_TRUE(isNegInf(l, id)) << id;
    for (int id : c.allowed) EXPECT_FALSE(isNegInf(l, id)) << id;
  }
}

TEST(LogitsFilters, TimestampProbabilityRuleAndMultilingualStart) {
  // Timestamps share more probability than the best text token: text is suppressed.
  std::vector<float> v(20, -10.0f);
  v[3] = 1.0f;
  for (int t = 14; t < 20; ++t) v[t] = 0.5f;  // lse = 0.5 + ln 6 > 1
  auto l = logits(v);
  TimestampRulesFilter(smallTokens(), 2, std::nullopt, true).filterLogits(l, std::vector<int>{11, 12});
  EXPECT_TRUE(isNegInf(l, 3));
  EXPECT_TRUE(isNegInf(l, 10));
  // Equal: log-sum-exp of the timestamps equals the largest text logit; nothing suppressed.
  std::vector<float> tie(20, -1000.0f);
  tie[3] = 2.0f;
  tie[14] = 2.0f;
  auto t = logits(tie);
  TimestampRulesFilter(smallTokens(), 2, std::nullopt, true).filterLogits(t, std::vector<int>{11, 12});
  EXPECT_FALSE(isNegInf(t, 3));
  // Multilingual without a task token among the first three: untouched, no-timestamps too.
  auto u = logits(std::vector<float>(20, 0.0f));
  TimestampRulesFilter(smallTokens(), 2, std::nullopt, true).filterLogits(u, std::vector<int>{11, 5, 6, 15});
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(isNegInf(u, i)) << i;
}

// A wider vocabulary for the widened path: text 0..39, end 40, start 41, transcribe 42,
// no-timestamps 43, timestamps 45..69. The text part runs two vector steps and a tail of 13, the
// timestamps one vector step (from an index that is not a multiple of 8) and a tail of 9.
constexpr int kWideV = 70, kWideT = 45;
SpecialTokens wideTokens() {
  SpecialTokens s;
  s.endToken = 40;
  s.specialTokenBegin = 40;
  s.startOfTranscriptToken = 41;
  s.transcribeToken = 42;
  s.translateToken = 99;
  s.noTimestampsToken = 43;
  s.timeTokenBegin = kWideT;
  s.whitespaceToken = 1;
  return s;
}

// The greedy step after the token rules, written out plainly in double: when `rule`, the timestamps' log-sum-exp
// against the largest text logit (NaN compares false; NaN never counts as a maximum but poisons a
// sum), then the first largest logit (the first -inf when none is larger, the last when all are
// NaN) and its log-probability.
std::pair<int, double> referenceStep(std::vector<double> v, int T, bool rule) {
  const double inf = std::numeric_limits<double>::infinity();
  auto largest = [](const std::vector<double>& x, size_t begin, size_t end) {
    double m = -std::numeric_limits<double>::infinity();
    for (size_t i = begin; i < end; ++i)
      if (x[i] > m) m = x[i];
    return m;
  };
  auto logSumExp = [&](const std::vector<double>& x, size_t begin, size_t end) {
    const double m = largest(x, begin, end);
    if (!std::isfinite(m)) return m;
    double sum = 0;
    for (size_t i = begin; i < end; ++i) sum += std::exp(x[i] - m);
    return m + std::log(sum);
  };
  if (rule && logSumExp(v, T, v.size()) > largest(v, 0, T))
    for (int i = 0; i < T; ++i) v[i] = -inf;
  const double best = largest(v, 0, v.size());
  size_t token = 0;
  while (token + 1 < v.size() && v[token] != best) ++token;
  return {static_cast<int>(token), v[token] - logSumExp(v, 0, v.size())};
}

TEST(WidenedLogits, FusedGreedyStepMatchesAPlainReference) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<std::pair<int, float>> set;  // over a base of -2 (text) and -6 (timestamps)
    std::vector<int> tokens = {41, 42};
    float base = 0;  // when not 0, every logit starts here instead
  };
  const Case cases[] = {
      {"a text maximum in a vector lane", {{5, 3.0f}, {30, 2.5f}}},
      {"equal maxima in two lanes: the first", {{21, 4.0f}, {6, 4.0f}, {13, 4.0f}}},
      {"equal maxima in one lane: the first", {{19, 4.0f}, {3, 4.0f}}},
      {"a maximum in the text tail", {{44, 1.5f}}},
      {"the vector part and the tail tie: the vector part", {{2, 1.5f}, {38, 1.5f}}},
      {"the last timestamp in the tail", {{69, 7.0f}}},
      {"a timestamp ties text: text comes first", {{60, 3.0f}, {7, 3.0f}}},
      {"signed zeros tie", {{9, -0.0f}, {4, 0.0f}}, {41, 42}, -inf},
      {"one finite logit", {{50, -3.0f}}, {41, 42}, -inf},
      {"all -inf: the first, log-probability NaN", {}, {41, 42}, -inf},
      {"all NaN but the suppressed no-timestamps: that one", {}, {41, 42}, nan},
      {"all NaN without rules: the last", {}, {41}, nan},
      {"NaN never wins but poisons the log-probability", {{3, nan}, {8, 1.0f}}},
      {"+inf wins, log-probability NaN", {{33, inf}, {2, 5.0f}}},
      {"half extremes", {{12, 65504.0f}, {13, -65504.0f}, {14, 5.96e-8f}}},
      {"subnormal halves only", {{12, 5.96e-8f}, {27, 1.19e-7f}}, {41, 42}, -inf},
      {"timestamps outweigh text: text suppressed", {{3, 1.0f}, {46, 0.5f}, {47, 0.5f}, {48, 0.5f}, {65, 0.5f}}},
      {"timestamps outweigh text by a NaN: not suppressed", {{3, 1.0f}, {46, 9.0f}, {50, nan}}},
      {"one timestamp equal to the text maximum: not suppressed", {{3, 2.0f}, {52, 2.0f}}, {41, 42}, -inf},
      {"no-timestamps would win: suppressed by the token rules", {{43, 9.0f}, {6, 1.0f}}},
      {"after two timestamps no timestamp may follow", {{50, 9.0f}, {11, 1.0f}}, {41, 42, 46, 47}},
      {"after an opening timestamp only timestamps or end", {{20, 9.0f}, {55, 1.0f}}, {41, 42, 5, 46}},
      {"before the sample begins: no rule at all", {{43, 9.0f}}, {41}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> v(kWideV);
    for (int i = 0; i < kWideV; ++i) v[i] = c.base != 0 ? c.base : (i < kWideT ? -2.0f : -6.0f);
    for (auto [id, value] : c.set) v[static_cast<size_t>(id)] = value;
    const TimestampRulesFilter rules(wideTokens(), 2, std::nullopt, true);
    DecodingOptions options;
    GreedyTokenSampler sampler(Float16(0), 40, options);

    // The decoding loop's path: token rules, one widening, the probability rule, the choice.
    auto fused = logits(v);
    WidenedLogits widened;
    const bool due = rules.applyTokenRules(fused, c.tokens);
    widened.load(fused, due ? kWideT : 0);
    if (due) rules.applyProbabilityRule(fused, widened);
    const auto [token, logProb] = sampler.choose(widened);

    // The plain reference over the logits as the token rules left them.
    auto plain = logits(v);
    const bool plainDue = rules.applyTokenRules(plain, c.tokens);
    std::vector<double> values(kWideV);
    for (int i = 0; i < kWideV; ++i) values[i] = plain.at(i);
    const auto [wantToken, wantLogProb] = referenceStep(values, kWideT, plainDue);
    EXPECT_EQ(token, wantToken);
    if (std::isnan(wantLogProb)) EXPECT_TRUE(std::isnan(logProb)) << logProb;
    else EXPECT_NEAR(logProb, wantLogProb, 1e-5 * std::max(1.0, std::abs(wantLogProb)));

    // The filter on its own, then the sampler on its own: the same logits, token and bits.
    auto chained = logits(v);
    rules.filterLogits(chained, c.tokens);
    const auto [chainedToken, chainedLogProb] = sampler.sample(chained);
    EXPECT_EQ(chainedToken, token);
    EXPECT_EQ(std::bit_cast<uint32_t>(chainedLogProb), std::bit_cast<uint32_t>(logProb));
    for (int i = 0; i < kWideV; ++i)
      EXPECT_EQ(std::bit_cast<uint16_t>(chained.data<Float16>()[i]), std::bit_cast<uint16_t>(fused.data<Float16>()[i])) << i;
  }
}

// A full vocabulary read in place and through a buffer (every other element of a wider array):
// the peaks and the log-sum-exps of both sides of the split against float64.
TEST(WidenedLogits, FullVocabularyAgainstFloat64) {
  constexpr int64_t V = 51866, T = 50365;
  std::vector<float> v(V);
  uint32_t state = 12345;
  for (auto& x : v) {
    state = state * 1664525u + 1013904223u;
    x = static_cast<float>(static_cast<Float16>(static_cast<float>(state >> 8) / 16777216.0f * 30.0f - 20.0f));
  }
  for (int64_t i = 0; i < V; i += 97) v[i] = -std::numeric_limits<float>::infinity();
  v[40000] = 12.0f;
  v[50400] = 11.0f;
  auto dense = logits(v);
  std::vector<Float16> storage(2 * V);
  for (int64_t i = 0; i < V; ++i) storage[2 * i] = static_cast<Float16>(v[i]);
  MultiArray strided(storage.data(), {1, 1, V}, MultiArrayDataType::float16, {2 * V, 2 * V, 2});
  auto reference = [&](int64_t begin, int64_t end, double max) {
    double sum = 0;
    for (int64_t i = begin; i < end; ++i) sum += std::exp(static_cast<double>(v[i]) - max);
    return max + std::log(sum);
  };
  for (const MultiArray* a : {&dense, &strided}) {
    SCOPED_TRACE(a == &dense ? "in place" : "through the buffer");
    WidenedLogits widened;
    widened.load(*a, T);
    EXPECT_EQ(widened.below().index, 40000);
    EXPECT_EQ(widened.from().index, 50400);
    EXPECT_EQ(widened.peak().index, 40000);
    EXPECT_NEAR(widened.logSumExp(0, V, 12.0f), reference(0, V, 12.0), 2e-5);
    EXPECT_NEAR(widened.logSumExp(T, V, 11.0f), reference(T, V, 11.0), 2e-5);
    const auto values = widened.values();
    for (int64_t i : {int64_t(0), int64_t(1), int64_t(40000), V - 1}) EXPECT_EQ(values[i], v[i]) << i;
  }
}

TEST(LogitsFilters, BlankSuppressionAndLanguage) {
  for (int length : {2, 3, 4}) {
    auto l = logits(std::vector<float>(20, 0.0f));
    SuppressBlankFilter(smallTokens(), 3).filterLogits(l, std::vector<int>(static_cast<size_t>(length), 0));
    EXPECT_EQ(isNegInf(l, 1), length == 3);
    EXPECT_EQ(isNegInf(l, 10), length == 3);
  }
  auto l = logits(std::vector<float>(20, 0.0f));
  LanguageLogitsFilter({15, 16}, 20, 0).filterLogits(l, std::vector<int>{11});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(isNegInf(l, i), i != 15 && i != 16) << i;
  auto empty = logits(std::vector<float>(20, 0.0f));
  SuppressTokensFilter({}).filterLogits(empty, std::vector<int>{});
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(isNegInf(empty, i));
}

TEST(TokenSampler, GreedyAndTopK) {
  DecodingOptions options;
  options.topK = 1;
  const std::vector<float> v = {1.0f, 3.0f, 2.0f, 0.5f};
  const double lse = std::log(std::exp(1.0) + std::exp(3.0) + std::exp(2.0) + std::exp(0.5));
  GreedyTokenSampler greedy(Float16(0), 9, options);
  auto r = greedy.update({5}, logits(v), {0.0f});
  EXPECT_EQ(r.tokens, (std::vector<int>{5, 1}));
  EXPECT_NEAR(r.logProbs.back(), 3.0 - lse, 1e-5);
  EXPECT_FALSE(r.completed);
  // K = 1 above zero: the most probable token, its log-probability at that temperature.
  GreedyTokenSampler hot(Float16(2), 9, options, 42);
  auto h = hot.update({}, logits(v), {});
  const double lse2 = std::log(std::exp(0.5) + std::exp(1.5) + std::exp(1.0) + std::exp(0.25));
  EXPECT_EQ(h.tokens.back(), 1);
  EXPECT_NEAR(h.logProbs.back(), 1.5 - lse2, 1e-4);
  // A K below 1 keeps the one most probable token.
  for (int k : {0, -4}) {
    SCOPED_TRACE(k);
    DecodingOptions none;
    none.topK = k;
    GreedyTokenSampler below(Float16(2), 9, none, 3);
    for (int i = 0; i < 20; ++i) {
      auto b = below.update({}, logits(v), {});
      EXPECT_EQ(b.tokens.back(), 1);
      EXPECT_NEAR(b.logProbs.back(), 1.5 - lse2, 1e-4);
    }
  }
  // K = 2 with a seed: only the two best, the same draws for the same seed.
  options.topK = 2;
  std::vector<int> first, second;
  GreedyTokenSampler a(Float16(1), 9, options, 7), b(Float16(1), 9, options, 7);
  for (int i = 0; i < 200; ++i) {
    first.push_back(a.sample(logits(v)).first);
    second.push_back(b.sample(logits(v)).first);
  }
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::count(first.begin(), first.end(), 0) + std::count(first.begin(), first.end(), 3), 0);
  EXPECT_GT(std::count(first.begin(), first.end(), 2), 20);  // p(2 | top two) = 0.27
  // End of text completes; finalize closes the list.
  auto end = greedy.update({}, logits({0, 0, 0, 0, 0, 0, 0, 0, 0, 5}), {});
  EXPECT_TRUE(end.completed);
  auto closed = greedy.finalize({}, {});
  EXPECT_EQ(closed.tokens, std::vector<int>{9});
  EXPECT_EQ(closed.logProbs, std::vector<float>{0.0f});
  auto kept = greedy.finalize({3, 9}, {-1, -2});
  EXPECT_EQ(kept.tokens, (std::vector<int>{3, 9}));
}

TEST(TokenSampler, BeamSearchConfigurationOnly) {
  try {
    BeamSearchTokenSampler(5, 9, 0.1f);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid beam size 5 or patience 0.1");
  }
  BeamSearchTokenSampler beam(5, 9, 1.0f);
  EXPECT_EQ(beam.maxCandidates(), 5);
  EXPECT_THROW(beam.update({}, logits({0}), {}), std::logic_error);
}

TEST(TokenSampler, HalfPrecisionTemperatureLadder) {
  const std::vector<float> want = {0.0f, 0.199951171875f, 0.39990234375f, 0.599609375f, 0.7998046875f, 1.0f};
  auto got = fallbackTemperatures(0.0f, 0.2f, 5);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(static_cast<float>(got[i]), want[i]) << i;
}

TEST(CompressionRatio, RawDeflate) {
  EXPECT_GT(TextUtilities::compressionRatio(std::vector<int>(100, 50257)), 10.0f);
  EXPECT_TRUE(std::isinf(TextUtilities::compressionRatio(std::string_view(""))));
  EXPECT_LT(TextUtilities::compressionRatio(std::string_view("abc")), 1.0f);
  // Raw deflate (python's zlib with wbits -15 gives 11 bytes; the zlib format would give 17).
  EXPECT_FLOAT_EQ(TextUtilities::compressionRatio(std::vector<int>(100, 7)), 400.0f / 11.0f);
}

TEST(DecodingFallback, RuleOrderAndStrictness) {
  DecodingOptions o;  // thresholds 2.4, -1.0, -1.5, 0.6
  struct Case { bool firstLow; float noSpeech, ratio, avg; std::optional<DecodingFallback> want; };
  const Case cases[] = {
      {true, 0.9f, 9.0f, -9.0f, DecodingFallback{true, "firstTokenLogProbThreshold"}},
      {false, 0.6f, 1.0f, -0.5f, std::nullopt},
      {false, 0.61f, 9.0f, -0.5f, DecodingFallback{false, "silence"}},
      {false, 0.0f, 2.4f, -1.0f, std::nullopt},
      {false, 0.0f, 2.41f, -0.5f, DecodingFallback{true, "compressionRatioThreshold"}},
      {false, 0.0f, 1.0f, -1.01f, DecodingFallback{true, "logProbThreshold"}},
      {false, 0.0f, NAN, NAN, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodingFallback::make(o, c.firstLow, c.noSpeech, c.ratio, c.avg), c.want);
  DecodingOptions off;
  off.compressionRatioThreshold.reset();
  off.logProbThreshold.reset();
  off.noSpeechThreshold.reset();
  EXPECT_EQ(DecodingFallback::make(off, false, 1.0f, 100.0f, -100.0f), std::nullopt);
}

TEST(DecodingCache, UpdateThroughPaddedStridesAndReset) {
  // A cache with rows padded to 16 elements (strides 64, 16, 16, 1 for [1, 4, 1, 8]).
  std::vector<Float16> storage(64, Float16(-1));
  MultiArray cache(storage.data(), {1, 4, 1, 8}, MultiArrayDataType::float16, {64, 16, 16, 1});
  std::vector<Float16> vstorage(64, Float16(-1));
  MultiArray values(vstorage.data(), {1, 4, 1, 8}, MultiArrayDataType::float16, {64, 16, 16, 1});
  MultiArray slice({1, 4, 1, 3}, MultiArrayDataType::float16);
  std::vector<float> s(12);
  for (int i = 0; i < 12; ++i) s[i] = static_cast<float>(i);
  slice.assign(s);
  updateKVCache(cache, slice, values, slice, 2);
  for (int j = 0; j < 4; ++j) {
    EXPECT_EQ(cache.at({0, j, 0, 1}), -1.0);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(cache.at({0, j, 0, 2 + k}), j * 3 + k);
    EXPECT_EQ(cache.at({0, j, 0, 5}), -1.0);
  }
  EXPECT_EQ(static_cast<float>(storage[12]), -1.0f);  // padding untouched
  EXPECT_THROW(updateKVCache(cache, slice, values, slice, 6), WhisperError);

  DecodingInputs inputs;
  inputs.cacheLength = MultiArray({1}, MultiArrayDataType::int32);
  inputs.kvCacheUpdateMask = MultiArray({1, 8}, MultiArrayDataType::int32);
  inputs.decoderKeyPaddingMask = MultiArray({1, 8}, MultiArrayDataType::float16);
  inputs.reset(3, 224);  // clamped to the masks' length
  EXPECT_EQ(inputs.cacheLength.at(0), 3);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(inputs.decoderKeyPaddingMask.at(i), i <= 3 ? 0.0 : -10000.0);
    EXPECT_EQ(inputs.kvCacheUpdateMask.at(i), i == 3 ? 1.0 : 0.0);
  }
  // A window with a context of 5 steps last at t = 4 and writes position 5: a reset for that
  // context must clear it too, or the next window attends to a stale column.
  inputs.decoderKeyPaddingMask.set(5, 0.0);
  inputs.kvCacheUpdateMask.set(4, 0.0);
  inputs.kvCacheUpdateMask.set(5, 1.0);
  inputs.reset(1, 5);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(inputs.decoderKeyPaddingMask.at(i), i <= 1 ? 0.0 : -10000.0);
    EXPECT_EQ(inputs.kvCacheUpdateMask.at(i), i == 1 ? 1.0 : 0.0);
  }
  MultiArray align({8, 5}, MultiArrayDataType::float16);
  MultiArray row({1, 5}, MultiArrayDataType::float16);
  row.assign(std::vector<float>{1, 2, 3, 4, 5});
  updateAlignmentWeights(align, row, 5);
  EXPECT_EQ(align.at({6, 4}), 5.0);
  EXPECT_EQ(align.at({5, 4}), 0.0);
}

}  // namespace
}  // namespace murmeln

namespace murmeln {
namespace {

// A decoder whose step costs nothing: it predicts `script[p]` and returns an alignment row
// peaked at frame p + 1 (the position of the token it predicts).
class ScriptedStub final : public TextDecoder {
 public:
  // `declaredLogits`: the logits width a descriptor states (the model returns 20 either way);
  // `runnerUp`: a token scored 9, one below the script's.
  explicit ScriptedStub(std::vector<int> script, std::optional<int64_t> declaredLogits = 20,
                        std::optional<int> runnerUp = std::nullopt)
      : script_(std::move(script)), declaredLogits_(declaredLogits), runnerUp_(runnerUp) {}
  std::optional<int64_t> logitsSize() const override { return declaredLogits_; }
  std::optional<int64_t> kvCacheEmbedDim() const override { return 2; }
  std::optional<int64_t> kvCacheMaxSequenceLength() const override { return 224; }
  std::optional<int64_t> windowSize() const override { return 32; }
  std::optional<StepOutput> predictLogits(const MultiArray&, const MultiArray& cacheLength, const MultiArray&,
                                          const MultiArray&, const MultiArray&, const MultiArray&, const MultiArray&) override {
    const int p = cacheLength.data<int32_t>()[0];
    std::vector<float> v(20, -10.0f);
    v[static_cast<size_t>(script_.at(static_cast<size_t>(p)))] = 10.0f;
    if (runnerUp_) v[static_cast<size_t>(*runnerUp_)] = 9.0f;
    MultiArray align({1, 32}, MultiArrayDataType::float16);
    align.set(p + 1, 1.0);
    return StepOutput{logits(v), DecodingCache{MultiArray({1, 2, 1, 1}, MultiArrayDataType::float16),
                                               MultiArray({1, 2, 1, 1}, MultiArrayDataType::float16), align}};
  }

 private:
  std::vector<int> script_;
  std::optional<int64_t> declaredLogits_;
  std::optional<int> runnerUp_;
};

// Text 0..9, end 10, start 11, transcribe 12, English 14, German 15, previous 16; no timestamps
// in this vocabulary.
std::shared_ptr<WhisperTokenizerWrapper> stubTokenizer() {
  nlohmann::json vocab = nlohmann::json::object();
  for (int i = 0; i < 10; ++i) vocab[std::string(1, static_cast<char>('a' + i))] = i;
  nlohmann::json added = nlohmann::json::array();
  for (auto [id, text] : std::vector<std::pair<int, std::string>>{{10, "<|endoftext|>"}, {11, "<|startoftranscript|>"},
                                                                 {12, "<|transcribe|>"}, {13, "<|notimestamps|>"},
                                                                 {14, "<|en|>"}, {15, "<|de|>"}, {16, "<|startofprev|>"}})
    added.push_back({{"id", id}, {"content", text}, {"special", true}});
  return std::make_shared<WhisperTokenizerWrapper>(
      makeTokenizerBackend({{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}},
                            {"decoder", {{"type", "ByteLevel"}}},
                            {"added_tokens", added}}));
}

TEST(DecodingLoop, AlignmentRowsFollowTheResultTokensAfterAPrompt) {
  // Prompt: previous text [3, 4] before the start: [16, 3, 4, 11, 13]; then "f", "g", end.
  auto decoder = std::make_shared<ScriptedStub>(std::vector<int>{0, 0, 0, 0, 5, 6, 10});
  decoder->setTokenizer(stubTokenizer());
  DecodingOptions options;
  options.withoutTimestamps = true;
  options.promptTokens = std::vector<int>{3, 4};
  auto inputs = decoder->prepareDecoderInputs({11});
  decoder->prefillDecoderInputs(inputs, options);
  ASSERT_EQ(inputs->initialPrompt, (std::vector<int>{16, 3, 4, 11, 13}));
  GreedyTokenSampler sampler(Float16(0), 10, options);
  auto result = decoder->decodeText(MultiArray({1, 4, 1, 32}, MultiArrayDataType::float16), *inputs, sampler, options, {});
  ASSERT_EQ(result.tokens, (std::vector<int>{11, 13, 5, 6, 10}));
  ASSERT_TRUE(result.cache && result.cache->alignmentWeights);
  // Row k belongs to result token k, which sits at sequence position 3 + k.
  const auto& rows = *result.cache->alignmentWeights;
  for (int k : {2, 3}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(rows.at({k, 3 + k}), 1.0);
    EXPECT_EQ(rows.at({k, k}), 0.0);
  }
}

// Language detection filters the logits the model returns, whatever width its descriptor states:
// a filter sized from a declared 4 would let text token 5 win over German.
TEST(DecodingLoop, LanguageDetectionFiltersTheLogitsTheModelReturns) {
  for (std::optional<int64_t> declared : {std::optional<int64_t>(4), std::optional<int64_t>(20)}) {
    SCOPED_TRACE(*declared);
    auto decoder = std::make_shared<ScriptedStub>(std::vector<int>{5}, declared, 15);
    decoder->setTokenizer(stubTokenizer());
    auto inputs = decoder->prepareDecoderInputs({11});
    DecodingOptions options;
    GreedyTokenSampler sampler(Float16(0), 10, options);
    auto result = decoder->detectLanguage(MultiArray({1, 4, 1, 32}, MultiArrayDataType::float16), *inputs, sampler,
                                          options, Float16(0));
    EXPECT_EQ(result.language, "de");
  }
}

// The wide vocabulary of the widened-path test with timestamps: text t0..t39, end 40, start 41,
// transcribe 42, no-timestamps 43, English 44, <|0.00|> .. <|0.48|> at 45..69.
std::shared_ptr<WhisperTokenizerWrapper> wideTokenizer() {
  nlohmann::json vocab = nlohmann::json::object();
  for (int i = 0; i < 40; ++i) vocab["t" + std::to_string(i)] = i;
  nlohmann::json added = nlohmann::json::array();
  auto add = [&](int id, const std::string& text) { added.push_back({{"id", id}, {"content", text}, {"special", true}}); };
  add(40, "<|endoftext|>");
  add(41, "<|startoftranscript|>");
  add(42, "<|transcribe|>");
  add(43, "<|notimestamps|>");
  add(44, "<|en|>");
  for (int k = 0; k < 25; ++k) {
    char text[32];
    std::snprintf(text, sizeof text, "<|%.2f|>", k * 0.02);
    add(45 + k, text);
  }
  return std::make_shared<WhisperTokenizerWrapper>(
      makeTokenizerBackend({{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}},
                            {"added_tokens", added}}));
}

// Logits from a fixed pattern of the position (ties on every step), timestamps raised every
// fifth position, the end from position 60.
class PatternStub final : public TextDecoder {
 public:
  std::optional<int64_t> logitsSize() const override { return 70; }
  std::optional<int64_t> kvCacheEmbedDim() const override { return 2; }
  std::optional<int64_t> kvCacheMaxSequenceLength() const override { return 224; }
  std::optional<int64_t> windowSize() const override { return 32; }
  std::optional<StepOutput> predictLogits(const MultiArray&, const MultiArray& cacheLength, const MultiArray&,
                                          const MultiArray&, const MultiArray&, const MultiArray&, const MultiArray&) override {
    const int p = cacheLength.data<int32_t>()[0];
    std::vector<float> v(70);
    for (int i = 0; i < 70; ++i) v[i] = 0.5f * static_cast<float>((p * 131 + i * 37) % 17) - 4.0f + (i >= 45 && p % 5 == 0 ? 3.0f : 0.0f);
    v[40] = p >= 60 ? 20.0f : -20.0f;
    return StepOutput{logits(v), DecodingCache{MultiArray({1, 2, 1, 1}, MultiArrayDataType::float16),
                                               MultiArray({1, 2, 1, 1}, MultiArrayDataType::float16), std::nullopt}};
  }
};

// Any sampler but the greedy one takes the filters one by one and the sampler's own widening.
class ForwardingSampler final : public TokenSampling {
 public:
  explicit ForwardingSampler(GreedyTokenSampler& inner) : inner_(inner) {}
  SamplingResult update(std::vector<int> tokens, const MultiArray& logits, std::vector<float> logProbs) override {
    return inner_.update(std::move(tokens), logits, std::move(logProbs));
  }
  SamplingResult finalize(std::vector<int> tokens, std::vector<float> logProbs) override {
    return inner_.finalize(std::move(tokens), std::move(logProbs));
  }

 private:
  GreedyTokenSampler& inner_;
};

TEST(DecodingLoop, GreedyStepWidenedOnceMatchesTheFiltersOneByOne) {
  auto decoder = std::make_shared<PatternStub>();
  decoder->setTokenizer(wideTokenizer());
  decoder->setIsModelMultilingual(true);
  DecodingOptions options;
  options.language = "en";
  options.supressTokens = {3, 17};
  options.suppressBlank = true;
  auto inputs = decoder->prepareDecoderInputs({41});
  decoder->prefillDecoderInputs(inputs, options);
  ASSERT_EQ(inputs->initialPrompt, (std::vector<int>{41, 44, 42, 45}));
  const MultiArray encoder({1, 4, 1, 32}, MultiArrayDataType::float16);
  GreedyTokenSampler greedy(Float16(0), 40, options);
  auto fused = decoder->decodeText(encoder, *inputs, greedy, options, {});
  inputs->reset(0, 224);
  GreedyTokenSampler inner(Float16(0), 40, options);
  ForwardingSampler forwarding(inner);
  auto chained = decoder->decodeText(encoder, *inputs, forwarding, options, {});
  ASSERT_EQ(fused.tokens, chained.tokens);
  ASSERT_EQ(fused.tokenLogProbs.size(), chained.tokenLogProbs.size());
  for (size_t i = 0; i < fused.tokenLogProbs.size(); ++i)
    EXPECT_EQ(std::bit_cast<uint32_t>(fused.tokenLogProbs[i].begin()->second),
              std::bit_cast<uint32_t>(chained.tokenLogProbs[i].begin()->second)) << i;
  // The pattern reaches both kinds of token and the end, so every rule had its turn.
  const auto& t = fused.tokens;
  EXPECT_GT(std::count_if(t.begin(), t.end(), [](int id) { return id >= 45; }), 2);
  EXPECT_GT(std::count_if(t.begin(), t.end(), [](int id) { return id < 40; }), 2);
  EXPECT_EQ(t.back(), 40);
}

}  // namespace
}  // namespace murmeln
