// The online diarizer's checks and model settings; the pipeline itself is in the integration tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "CorvaneAudio/Diarizer/Core/DiarizerModels.hpp"
#include "CorvaneAudio/Diarizer/Segmentation/AudioValidation.hpp"
#include "CorvaneAudio/Diarizer/Sortformer/SortformerModels.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace corvane {
namespace {

using ::testing::ElementsAre;
namespace nn = platform::nn;

TEST(AudioValidation, ListsEveryIssueAndChecksEmbeddingNorms) {
  const AudioValidation v;
  const auto empty = v.validateAudio({});
  EXPECT_FALSE(empty.isValid);
  EXPECT_THAT(empty.issues,
              ElementsAre("Audio too short (minimum 1 second)", "No audio data", "Audio too quiet or silent"));
  const auto quiet = v.validateAudio(std::vector<float>(16000, 0.005f));
  EXPECT_THAT(quiet.issues, ElementsAre("Audio too quiet or silent"));
  EXPECT_FLOAT_EQ(quiet.durationSeconds, 1.0f);
  EXPECT_TRUE(v.validateAudio(std::vector<float>(24000, 0.02f)).isValid);

  EXPECT_FALSE(v.validateEmbedding(std::vector<float>(256, 0.006f)));  // norm 0.096
  EXPECT_TRUE(v.validateEmbedding(std::vector<float>(256, 0.007f)));   // norm 0.112
  EXPECT_FALSE(v.validateEmbedding({}));
  EXPECT_FALSE(v.validateEmbedding(std::vector<float>{1.0f, std::numeric_limits<float>::infinity()}));
}

TEST(DiarizerModels, NamesFoldersAndComputeUnits) {
  EXPECT_THAT(DiarizerModels::requiredModelNames(), ElementsAre("pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"));
  testsupport::ScopedEnv data("XDG_DATA_HOME", "/x/data");
  EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), "/x/data/CorvaneAudio/Models/speaker-diarization-coreml");
  for (const auto& make : {DiarizerModels::defaultConfiguration, SortformerModels::defaultConfiguration}) {
    {
      testsupport::ScopedEnv ci("CI", "");  // present, even empty
      EXPECT_EQ(make().computeUnits, nn::ComputeUnits::cpuAndNeuralEngine);
    }
    testsupport::ScopedEnv ci("CI", std::nullopt);
    EXPECT_EQ(make().computeUnits, nn::ComputeUnits::all);
    EXPECT_TRUE(make().allowLowPrecisionAccumulationOnGPU);
  }
}

}  // namespace
}  // namespace corvane
