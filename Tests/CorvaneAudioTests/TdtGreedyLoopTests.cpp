#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>

#include "CorvaneAudio/ASR/AsrTypes.hpp"
#include "CorvaneAudio/ASR/TDT/TdtGreedyLoop.hpp"

namespace corvane {
namespace {

constexpr int64_t kBlank = 8192;

// A joint scripted per frame (blank with bin 1 elsewhere); a frame with several decisions hands
// them out in order and repeats the last one.
class ScriptedSteps : public TdtSteps {
 public:
  std::map<int64_t, std::deque<JointDecision>> script;
  std::vector<int64_t> fed;
  std::vector<int64_t> jointFrames;
  bool cached = false;

  bool hasDecoderOutput() const override { return cached; }
  void feed(int64_t token) override {
    fed.push_back(token);
    cached = true;
  }
  void prepareDecoderStep() override { EXPECT_TRUE(cached); }
  JointDecision joint(int64_t frame) override {
    jointFrames.push_back(frame);
    auto it = script.find(frame);
    if (it == script.end()) return {kBlank, 1, 0.99f};
    JointDecision d = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return d;
  }
};

TdtLoopInput window(int64_t start, int64_t length, bool last = false, int64_t offset = 0) {
  return TdtLoopInput{start, length, length, std::nullopt, last, offset};
}

TEST(TdtGreedyLoop, MainPassRules) {
  struct Case {
    const char* name;
    std::map<int64_t, std::deque<JointDecision>> script;
    TdtLoopInput input;
    std::vector<int64_t> tokens, timestamps;
    int64_t finalFrame;
  };
  const Case cases[] = {
      {"blank with bin 0 advances one frame", {{0, {{kBlank, 0, 1}}}, {1, {{kBlank, 0, 1}}}}, window(0, 10), {}, {}, 10},
      {"zero-duration token: second emission at the frame moves on",
       {{7, {{5, 0, 0.9f}}}}, window(7, 20), {5, 5}, {7, 7}, 20},
      {"blank skip emits at the later frame", {{3, {{6, 2, 0.9f}}}}, window(0, 10), {6}, {3}, 10},
      {"blank then zero-duration token", {{2, {{kBlank, 1, 0.9f}}}, {3, {{7, 0, 0.9f}, {kBlank, 1, 0.9f}}}},
       window(2, 10), {7}, {3}, 10},
      {"duration past the end ends the pass", {{4, {{8, 4, 0.9f}}}}, window(4, 6), {}, {}, 8},
      {"offset shifts timestamps only", {{3, {{6, 1, 0.9f}}}}, window(0, 10, false, 188), {6}, {191}, 10},
      {"start beyond the first frames", {{1, {{9, 1, 0.9f}}}, {5, {{4, 1, 0.9f}}}}, window(4, 10), {4}, {5}, 10},
  };
  TdtConfig config;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSteps steps;
    steps.script = c.script;
    const TdtLoopOutput out = runTdtGreedyLoop(config, steps, c.input);
    EXPECT_EQ(out.tokenIds, c.tokens);
    EXPECT_EQ(out.timestamps, c.timestamps);
    EXPECT_EQ(out.finalFrame, c.finalFrame);
    // Priming aside, the prediction network sees blank once and then each emitted token once.
    std::vector<int64_t> expectedFed{kBlank};
    expectedFed.insert(expectedFed.end(), c.tokens.begin(), c.tokens.end());
    EXPECT_EQ(steps.fed, expectedFed);
  }
}

TEST(TdtGreedyLoop, TokenCapAndProbabilityClamp) {
  ScriptedSteps steps;
  for (int64_t f = 0; f < 188; ++f) steps.script[f] = {{1 + f % 3, 0, 0.5f}};
  TdtConfig config;
  const TdtLoopOutput capped = runTdtGreedyLoop(config, steps, window(0, 188));
  EXPECT_EQ(capped.tokenIds.size(), 150u);
  EXPECT_EQ(capped.timestamps.back(), 74);  // two per frame
  EXPECT_EQ(capped.finalFrame, 75);
  EXPECT_EQ(capped.lastToken, 1 + 74 % 3);
  EXPECT_FLOAT_EQ(capped.score, 75.0f);
  EXPECT_TRUE(capped.tokenLimitReached);
  // Exactly at the limit nothing was cut.
  ScriptedSteps exact;
  for (int64_t f = 0; f < 75; ++f) exact.script[f] = {{1 + f % 3, 0, 0.5f}};
  for (int64_t f = 75; f < 188; ++f) exact.script[f] = {{kBlank, 1, 0.5f}};
  const TdtLoopOutput full = runTdtGreedyLoop(config, exact, window(0, 188));
  EXPECT_EQ(full.tokenIds.size(), 150u);
  EXPECT_FALSE(full.tokenLimitReached);

  const std::pair<float, float> clamps[] = {{1.5f, 1}, {-0.2f, 0}, {std::nanf(""), 0}, {INFINITY, 0}, {0.25f, 0.25f}};
  for (auto [raw, clamped] : clamps) EXPECT_EQ(clampProbability(raw), clamped) << raw;

  ScriptedSteps badBin;
  badBin.script[0] = {{kBlank, 5, 1}};
  try {
    runTdtGreedyLoop(config, badBin, window(0, 10));
    ADD_FAILURE() << "expected an error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.errorDescription(), "ASR processing failed: Duration bin index out of range: 5");
  }
}

TEST(TdtGreedyLoop, EndOfWindowPass) {
  TdtConfig config;
  // All blank: five attempts, then stop.
  ScriptedSteps blanks;
  runTdtGreedyLoop(config, blanks, window(0, 10, true));
  EXPECT_EQ(blanks.jointFrames.size(), 10u + 5u);

  // Real tokens at the last frames: all ten attempts emit, stamped with the position, not the frame.
  const std::map<int64_t, std::deque<JointDecision>> lastFrames = {{9, {{kBlank, 1, 1}, {3, 1, 0.7f}}},
                                                                  {8, {{kBlank, 1, 1}, {4, 1, 0.7f}}}};
  ScriptedSteps tokens;
  tokens.script = lastFrames;
  const TdtLoopOutput out = runTdtGreedyLoop(config, tokens, window(0, 10, true, 100));
  EXPECT_EQ(out.tokenIds, (std::vector<int64_t>{3, 3, 4, 3, 3, 4, 3, 3, 4, 3}));
  EXPECT_EQ(out.timestamps, std::vector<int64_t>(10, 109));
  EXPECT_EQ(tokens.jointFrames.size(), 10u + 10u);

  // A non-final window runs no such pass.
  ScriptedSteps notLast;
  notLast.script = lastFrames;
  EXPECT_TRUE(runTdtGreedyLoop(config, notLast, window(0, 10)).tokenIds.empty());
}

}  // namespace
}  // namespace corvane

#include "CorvaneAudio/ASR/TDT/TdtDecoderState.hpp"

namespace corvane {
namespace {

TEST(TdtDecoderStateRecord, ResetKeepsTheArraysAndCopiesShareThem) {
  TdtDecoderState state = TdtDecoderState::create();
  EXPECT_EQ(state.hiddenState.shape(), (std::vector<int64_t>{2, 1, 640}));
  EXPECT_EQ(state.hiddenState.toFloatVector(), std::vector<float>(1280, 0.0f));
  EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);

  const TdtDecoderState copy = state;
  state.hiddenState.set(5, 2.0);
  EXPECT_EQ(copy.hiddenState.at(5), 2.0);  // copies share the arrays the decoder writes in place

  const platform::nn::MultiArray hidden = state.hiddenState;
  state.lastToken = 4;
  state.timeJump = 2;
  state.predictorOutput = hidden;
  state.reset();
  EXPECT_TRUE(state.hiddenState.isSameObject(hidden));
  EXPECT_EQ(hidden.at(5), 0.0);
  EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);

  platform::nn::MultiArray newHidden({2, 1, 640}, platform::nn::MultiArrayDataType::float32);
  const platform::nn::MultiArray cell = state.cellState;
  state.update(platform::nn::DictionaryFeatureProvider{{"h_out", newHidden}});
  EXPECT_TRUE(state.hiddenState.isSameObject(newHidden));
  EXPECT_TRUE(state.cellState.isSameObject(cell));
}

}  // namespace
}  // namespace corvane
