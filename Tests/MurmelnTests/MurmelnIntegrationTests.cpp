// The recognizer end to end through the scripted fixture models and ONNX Runtime.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Murmeln/Murmeln.hpp"
#include "Tests/MurmelnTests/WhisperFixture.hpp"

namespace murmeln {
namespace {

std::shared_ptr<Murmeln> localRecognizer(const std::filesystem::path& folder, std::optional<bool> load = std::nullopt) {
  MurmelnConfig config;
  config.modelFolder = folder.string();
  config.download = false;
  config.load = load;
  return Murmeln::create(config);
}

DecodingOptions applicationOptions() {
  DecodingOptions o;
  o.temperatureFallbackCount = 0;
  o.wordTimestamps = true;
  o.firstTokenLogProbThreshold = -1.5f;
  o.compressionRatioThreshold.reset();
  o.logProbThreshold.reset();
  o.noSpeechThreshold.reset();
  o.language = "en";
  return o;
}

struct Dump : LogitsFiltering {
  MultiArray filterLogits(const MultiArray& logits, std::span<const int> tokens) const override {
    std::map<float, int> hist;
    for (float v : logits.toFloatVector()) hist[v]++;
    std::cout << "n=" << tokens.size() << ":";
    for (auto [k, c] : hist) std::cout << " " << k << "x" << c;
    std::cout << std::endl;
    return logits;
  }
};

TEST(MurmelnEndToEnd, Prints) {
  MurmelnConfig config;
  config.modelFolder = whisperfixture::modelFolder().string();
  config.logitsFilters = std::vector<LogitsFilterPtr>{std::make_shared<Dump>()};
  auto whisper = Murmeln::create(config);
  auto audio = whisperfixture::makeAudio();
  auto results = whisper->transcribe(audio, applicationOptions());
  ASSERT_EQ(results.size(), 1u);
  std::cout << results[0]->toJson().dump(1) << std::endl;
}

}  // namespace
}  // namespace murmeln
