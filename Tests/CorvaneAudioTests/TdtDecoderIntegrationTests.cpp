#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "CorvaneAudio/ASR/ANEOptimizer.hpp"
#include "CorvaneAudio/ASR/TDT/EncoderFrameView.hpp"
#include "CorvaneAudio/ASR/TDT/TdtDecoderV3.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace corvane {
namespace {

namespace nn = platform::nn;

constexpr int64_t kBlank = 8192;

struct Frame {
  float token, bin, probability;
};

// An encoder output in the aligned layout whose frame t carries (token, bin, probability) for the
// fixture joint, which answers token (or blank for 0), that duration bin and that probability.
nn::MultiArray scriptedEncoderOutput(int64_t frames, const std::map<int64_t, Frame>& script, bool timeMajor = false) {
  const std::vector<int64_t> shape = timeMajor ? std::vector<int64_t>{1, frames, 1024} : std::vector<int64_t>{1, 1024, frames};
  nn::MultiArray out = ANEOptimizer::createANEAlignedArray(shape, nn::MultiArrayDataType::float32);
  out.fill(0);
  for (int64_t t = 0; t < frames; ++t) {
    auto it = script.find(t);
    const Frame f = it == script.end() ? Frame{0, 1, 0.99f} : it->second;
    const float values[3] = {f.token, f.bin, f.probability};
    for (int64_t c = 0; c < 3; ++c) {
      if (timeMajor) {
        out.set({0, t, c}, values[c]);
      } else {
        out.set({0, c, t}, values[c]);
      }
    }
  }
  return out;
}

class TdtDecoder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto dir = testsupport::fixturesDir() / "parakeet" / "parakeet-tdt-0.6b-v3-coreml";
    decoder_ = new nn::Model(nn::Model::load(dir / "Decoder.mlmodelc"));
    joint_ = new nn::Model(nn::Model::load(dir / "JointDecision.mlmodelc"));
  }
  static void TearDownTestSuite() {
    delete decoder_;
    delete joint_;
  }
  TdtHypothesis decode(const nn::MultiArray& encoder, int64_t frames, TdtDecoderState& state, int64_t adjustment = 0,
                       bool last = false, int64_t offset = 0, TdtConfig tdt = {}) {
    ASRConfig config;
    config.tdtConfig = tdt;
    return TdtDecoderV3(config).decodeWithTimings(encoder, frames, frames, *decoder_, *joint_, state, adjustment, last,
                                                 offset);
  }
  // The fixture decoder adds one to cell lane (token mod 640) of both layers per token fed.
  static double timesFed(const TdtDecoderState& state, int64_t token) { return state.cellState.at({0, 0, token % 640}); }

  static nn::Model* decoder_;
  static nn::Model* joint_;
};
nn::Model* TdtDecoder::decoder_ = nullptr;
nn::Model* TdtDecoder::joint_ = nullptr;

TEST_F(TdtDecoder, DecodesScriptedFramesThroughTheModels) {
  const std::map<int64_t, Frame> script = {{3, {5, 1, 0.9f}}, {7, {6, 0, 1.5f}}, {12, {7, 2, -0.2f}}, {15, {8, 1, NAN}}};
  for (bool timeMajor : {false, true}) {
    SCOPED_TRACE(timeMajor);
    TdtDecoderState state = TdtDecoderState::create();
    const TdtHypothesis h = decode(scriptedEncoderOutput(20, script, timeMajor), 20, state, 0, false, 188);
    // The fixture joint does not repeat the token just fed, so frame 7 emits once.
    EXPECT_EQ(h.tokenIds, (std::vector<int64_t>{5, 6, 7, 8}));
    EXPECT_EQ(h.timestamps, (std::vector<int64_t>{191, 195, 200, 203}));
    EXPECT_EQ(h.confidences, (std::vector<float>{0.9f, 1.0f, 0.0f, 0.0f}));
    EXPECT_TRUE(h.durations.empty());
    // Priming fed blank once; every emitted token was fed exactly once.
    const std::map<int64_t, double> fed = {{kBlank, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {9, 0}};
    for (auto [token, count] : fed) EXPECT_EQ(timesFed(state, token), count) << token;
    EXPECT_EQ(state.lastToken, 8);
    EXPECT_EQ(state.timeJump, 0);
    ASSERT_TRUE(state.predictorOutput);
    EXPECT_EQ(state.predictorOutput->at({0, 8, 0}), 1.0);  // the network's output after token 8
  }
}

TEST_F(TdtDecoder, CarriedStateNeverFeedsATokenTwice) {
  TdtDecoderState state = TdtDecoderState::create();
  decode(scriptedEncoderOutput(30, {{27, {5, 1, 0.9f}}}), 30, state);
  EXPECT_EQ(state.timeJump, 0);
  // The next window starts 25 frames in (the streaming overlap) and continues the network.
  const TdtHypothesis second = decode(scriptedEncoderOutput(30, {{24, {9, 1, 0.9f}}, {26, {6, 1, 0.9f}}}), 30, state);
  EXPECT_EQ(second.tokenIds, (std::vector<int64_t>{6}));
  EXPECT_EQ(timesFed(state, 5), 1);
  EXPECT_EQ(timesFed(state, 6), 1);
  EXPECT_EQ(timesFed(state, kBlank), 1);

  // A window that ends on a boundary token leaves the next call to start the network afresh.
  decode(scriptedEncoderOutput(30, {{28, {7883, 1, 0.9f}}}), 30, state);
  EXPECT_FALSE(state.predictorOutput);
  EXPECT_FALSE(state.lastToken);
  decode(scriptedEncoderOutput(30, {}), 30, state, 0, true);
  EXPECT_EQ(timesFed(state, 7883), 0);
  EXPECT_EQ(timesFed(state, 6), 0);
  EXPECT_EQ(timesFed(state, kBlank), 1);
  EXPECT_FALSE(state.timeJump);
}

TEST_F(TdtDecoder, StartPositionRules) {
  const nn::MultiArray encoder = scriptedEncoderOutput(30, {{0, {4, 1, 1}}, {4, {5, 1, 1}}, {25, {6, 1, 1}}});
  struct Case {
    std::optional<int64_t> timeJump;
    int64_t adjustment;
    std::vector<int64_t> tokens;
  };
  const Case cases[] = {{0, 0, {6}}, {3, -5, {4, 5, 6}}, {std::nullopt, 4, {5, 6}}, {40, 0, {}}};
  for (const auto& c : cases) {
    TdtDecoderState state = TdtDecoderState::create();
    state.timeJump = c.timeJump;
    const TdtHypothesis h = decode(encoder, 30, state, c.adjustment);
    EXPECT_EQ(h.tokenIds, c.tokens);
    if (c.tokens.empty()) {
      EXPECT_EQ(state.timeJump, c.timeJump);  // nothing ran
      EXPECT_EQ(timesFed(state, kBlank), 0);
    }
  }
  TdtDecoderState state = TdtDecoderState::create();
  EXPECT_TRUE(decode(encoder, 1, state).tokenIds.empty());
  EXPECT_EQ(timesFed(state, kBlank), 0);
  try {
    decode(encoder, 30, state, -3);
    ADD_FAILURE() << "expected an error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.errorDescription(), "ASR processing failed: Encoder frame index out of range: -3");
  }
}

TEST_F(TdtDecoder, EndOfWindowPassAndVersionTwo) {
  // The main pass steps over the last frame; the last window's final pass emits it, stamped L - 1.
  const nn::MultiArray encoder = scriptedEncoderOutput(10, {{8, {kBlank, 2, 0.99f}}, {9, {3, 1, 0.8f}}});
  TdtDecoderState nonFinal = TdtDecoderState::create();
  EXPECT_TRUE(decode(encoder, 10, nonFinal).tokenIds.empty());
  TdtDecoderState final = TdtDecoderState::create();
  const TdtHypothesis h = decode(encoder, 10, final, 0, true, 100);
  ASSERT_FALSE(h.tokenIds.empty());
  EXPECT_EQ(h.tokenIds.front(), 3);
  EXPECT_EQ(h.timestamps.front(), 109);

  ASRConfig config;
  TdtDecoderState a = TdtDecoderState::create();
  TdtDecoderState b = TdtDecoderState::create();
  const nn::MultiArray scripted = scriptedEncoderOutput(20, {{3, {5, 1, 0.9f}}, {9, {6, 0, 0.5f}}});
  const TdtHypothesis v3 = TdtDecoderV3(config).decodeWithTimings(scripted, 20, 20, *decoder_, *joint_, a, 0, true, 7);
  const TdtHypothesis v2 = TdtDecoderV2(config).decodeWithTimings(scripted, 20, 20, *decoder_, *joint_, b, 0, true, 7);
  EXPECT_EQ(v3.tokenIds, v2.tokenIds);
  EXPECT_EQ(v3.timestamps, v2.timestamps);
  EXPECT_EQ(a.cellState.toFloatVector(), b.cellState.toFloatVector());
  EXPECT_EQ(a.lastToken, b.lastToken);
}

TEST(TdtArrays, EncoderViewAndProjectionChecks) {
  auto array = [](std::vector<int64_t> shape, nn::MultiArrayDataType type = nn::MultiArrayDataType::float32) {
    return nn::MultiArray(std::move(shape), type);
  };
  const std::pair<nn::MultiArray, std::string> badViews[] = {
      {array({1, 1024}), "Invalid encoder output shape: [1, 1024]"},
      {array({2, 1024, 188}), "Unsupported batch dimension: 2"},
      {array({1, 512, 188}), "Encoder hidden size mismatch: [1, 512, 188]"},
      {array({1, 1024, 188}, nn::MultiArrayDataType::float16), "Unsupported encoder output type: float16"},
  };
  for (const auto& [a, message] : badViews) {
    try {
      EncoderFrameView view(a, 188);
      ADD_FAILURE() << message;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
  EXPECT_THROW(EncoderFrameView(array({1, 1024, 188}), 0), ASRError);
  const EncoderFrameView view(array({1, 1024, 188}), 100);
  EXPECT_EQ(view.frameCount(), 100);
  EXPECT_EQ(view.timeAxis(), 2);
  EXPECT_EQ(EncoderFrameView(array({1, 188, 1024}), 200).timeAxis(), 1);
  std::vector<float> sink(16 * 1024);
  EXPECT_THROW(view.copyFrame(100, sink.data(), 1), ASRError);
  EXPECT_THROW(view.copyFrame(-1, sink.data(), 1), ASRError);

  // A frame lands in every 16th float of an aligned [1, 1024, 1] step.
  nn::MultiArray encoder = ANEOptimizer::createANEAlignedArray({1, 1024, 5}, nn::MultiArrayDataType::float32);
  for (int64_t c = 0; c < 1024; ++c) encoder.set({0, c, 3}, static_cast<double>(c + 1));
  nn::MultiArray step = ANEOptimizer::createANEAlignedArray({1, 1024, 1}, nn::MultiArrayDataType::float32);
  step.fill(-1);
  ASSERT_EQ(step.strides()[1], 16);
  EncoderFrameView(encoder, 5).copyFrame(3, step.data<float>(), step.strides()[1]);
  EXPECT_EQ(step.data<float>()[0], 1.0f);
  EXPECT_EQ(step.data<float>()[16 * 1023], 1024.0f);
  EXPECT_EQ(step.toFloatVector()[511], 512.0f);

  // Projections in either axis order give the same step; anything else is refused.
  nn::MultiArray destination = ANEOptimizer::createANEAlignedArray({1, 640, 1}, nn::MultiArrayDataType::float32);
  nn::MultiArray hiddenLast = array({1, 1, 640});
  nn::MultiArray hiddenMiddle = ANEOptimizer::createANEAlignedArray({1, 640, 1}, nn::MultiArrayDataType::float32);
  for (int64_t i = 0; i < 640; ++i) {
    hiddenLast.set(i, i * 0.5);
    hiddenMiddle.set(i, i * 0.5);
  }
  TdtDecoderV3::populatePreparedDecoderProjection(hiddenLast, destination);
  const std::vector<float> fromLast = destination.toFloatVector();
  destination.fill(0);
  TdtDecoderV3::populatePreparedDecoderProjection(hiddenMiddle, destination);
  EXPECT_EQ(destination.toFloatVector(), fromLast);
  EXPECT_EQ(fromLast[639], 319.5f);
  const std::pair<nn::MultiArray, std::string> badProjections[] = {
      {array({1, 2, 640}), "Decoder projection time axis must be 1: [1, 2, 640]"},
      {array({640}), "Invalid decoder projection rank: [640]"},
      {array({2, 640, 1}), "Unsupported decoder batch dimension: 2"},
      {array({1, 600, 1}), "Decoder projection hidden size mismatch: [1, 600, 1]"},
  };
  for (const auto& [a, message] : badProjections) {
    try {
      TdtDecoderV3::populatePreparedDecoderProjection(a, destination);
      ADD_FAILURE() << message;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

}  // namespace
}  // namespace corvane
