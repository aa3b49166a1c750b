// The decision a published joint's raw logits give (token over the 8193 token logits, its softmax
// probability, duration bin over the last 5), against an independent float64 numpy reference.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "CorvaneAudio/ASR/AsrTypes.hpp"
#include "CorvaneAudio/ASR/TDT/TdtGreedyLoop.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace corvane {
namespace {

constexpr int64_t kTokens = 8193;  // 8192 pieces and the blank
constexpr int64_t kBins = 5;       // durations 0..4
constexpr int64_t kBlank = 8192;

struct Row {
  std::string name;
  std::vector<float> logits;
};

std::vector<Row> rows() {
  std::mt19937 random(48);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  const auto noisy = [&](float scale) {
    std::vector<float> row(kTokens + kBins);
    for (auto& v : row) v = scale * normal(random);
    return row;
  };
  std::vector<Row> out;
  for (int i = 0; i < 3; ++i) out.push_back({"random " + std::to_string(i), noisy(1.0f)});
  for (int64_t bin = 0; bin < kBins; ++bin) {
    auto row = noisy(1.0f);
    row[static_cast<size_t>(kTokens + bin)] = 50.0f;
    out.push_back({"duration bin " + std::to_string(bin) + " wins", row});
  }
  {
    auto row = noisy(1.0f);
    row[kBlank] = 25.0f;
    out.push_back({"the blank wins", row});
  }
  {
    auto row = noisy(1.0f);
    row[17] = row[4000] = 30.0f;
    row[kTokens + 2] = row[kTokens + 3] = 9.0f;
    out.push_back({"ties go to the lower id and the shorter duration", row});
  }
  {
    auto row = noisy(1.0f);
    row[8191] = 40.0f;
    row[8191 - 1] = 39.999f;
    out.push_back({"the last piece, a close second", row});
  }
  {
    auto row = noisy(0.1f);
    for (auto& v : row) v += 90.0f;  // exp(90) overflows float32 without the shift
    out.push_back({"large logits", row});
  }
  {
    std::vector<float> row(kTokens + kBins, -3.5f);
    out.push_back({"all equal", row});
  }
  {
    auto row = noisy(0.1f);
    row[kBlank] = 2.0f;
    row[kTokens + 4] = 8.0f;
    row[100] = 2.0f + 1e-3f;  // a token just above the blank
    out.push_back({"a token just above the blank", row});
  }
  return out;
}

TEST(TdtJointLogits, DecisionsMatchTheFloat64Reference) {
  const auto table = rows();
  testsupport::ScratchDir dir("tdt-logits");
  {
    std::ofstream out(dir / "rows.f32", std::ios::binary);
    for (const auto& row : table)
      out.write(reinterpret_cast<const char*>(row.logits.data()), std::streamsize(row.logits.size() * sizeof(float)));
  }
  const auto script = testsupport::sourceDir() / "Tests/CorvaneAudioTests/tdt_logits_reference.py";
  ASSERT_EQ(testsupport::runTool({testsupport::kPython, script.string(), (dir / "rows.f32").string(),
                                  std::to_string(kTokens), std::to_string(kBins), (dir / "out.txt").string()}),
            0);
  std::ifstream in(dir / "out.txt");
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    int64_t token = -1, bin = -1;
    double probability = -1;
    ASSERT_TRUE(in >> token >> bin >> probability);
    const JointDecision decision = decideFromLogits(row.logits, kTokens, kBins);
    EXPECT_EQ(decision.token, token);
    EXPECT_EQ(decision.durationBin, bin);
    EXPECT_NEAR(decision.probability, probability, 1e-6 * probability + 1e-9);
  }
}

TEST(TdtJointLogits, AVectorOfAnotherLengthIsAnError) {
  const std::vector<float> short_(kTokens + kBins - 1, 0.0f);
  EXPECT_THROW(decideFromLogits(short_, kTokens, kBins), ASRError);
  // NaN never wins; the probability of the winner counts only the real logits.
  std::vector<float> row(6, 0.0f);
  row[0] = std::nanf("");
  row[1] = 1.0f;
  row[4] = std::nanf("");
  const JointDecision decision = decideFromLogits(row, 3, 3);
  EXPECT_EQ(decision.token, 1);
  EXPECT_EQ(decision.durationBin, 0);
  EXPECT_NEAR(decision.probability, std::exp(1.0) / (std::exp(1.0) + 1.0), 1e-6);
}

}  // namespace
}  // namespace corvane
