#include <gtest/gtest.h>

#include "CorvaneAudio/ASR/AsrModelsSupport.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/CtcModels.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/CtcTokenizer.hpp"
#include "Tests/CorvaneAudioTests/CtcTestFiles.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(CtcModels, VariantsAndTheirFolders) {
  TempDir home;
  ScopedEnv data("XDG_DATA_HOME", home.path().string());
  ASSERT_EQ(CtcModelVariant::allCases().size(), 2u);
  const CtcModelVariant small = CtcModelVariant::ctc110m;
  const CtcModelVariant large = CtcModelVariant::ctc06b;
  EXPECT_EQ(small.displayName(), "Parakeet CTC 110M (hybrid)");
  EXPECT_EQ(large.displayName(), "Parakeet CTC 0.6B (pure)");
  EXPECT_EQ(small.repo().rawValue(), "CorvaneInference/parakeet-ctc-110m-coreml");
  EXPECT_EQ(large.repo().rawValue(), "CorvaneInference/parakeet-ctc-0.6b-coreml");
  EXPECT_EQ(CtcModels::defaultCacheDirectory(large), home.path() / "CorvaneAudio/Models/parakeet-ctc-0.6b-coreml");
  EXPECT_EQ(CtcModels::defaultCacheDirectory(small), home.path() / "CorvaneAudio/Models/parakeet-ctc-110m-coreml");
  EXPECT_EQ(CtcModelVariant::fromRawValue("ctc06b"), large);
  EXPECT_FALSE(CtcModelVariant::fromRawValue("CTC06B"));
  EXPECT_FALSE(CtcModelVariant::fromRawValue("parakeet-ctc-0.6b-coreml"));
}

TEST(CtcModels, ModelsExistNeedsBothBundlesAndTheVocabulary) {
  TempDir dir;
  EXPECT_FALSE(CtcModels::modelsExist(dir.path()));
  fs::create_directories(dir.path() / "MelSpectrogram.mlmodelc");
  fs::create_directories(dir.path() / "AudioEncoder.mlmodelc");
  EXPECT_FALSE(CtcModels::modelsExist(dir.path()));
  ctc_test::writeFile(dir.path() / "vocab.json", "{}");
  EXPECT_TRUE(CtcModels::modelsExist(dir.path()));
}

TEST(CtcModels, VocabularyTable) {
  TempDir dir;
  const auto load = [&](const std::string& json) {
    ctc_test::writeFile(dir.path() / "vocab.json", json);
    return CtcModels::loadVocabulary(dir.path());
  };
  EXPECT_EQ(load(R"({"0": "a", "1": "b", "x": "c", "+2": "d", " 3": "e", "-1": "f"})"),
            (CtcVocabulary{{-1, "f"}, {0, "a"}, {1, "b"}, {2, "d"}}));
  EXPECT_EQ(load(ctc_test::vocabularyJson()).size(), 42u);

  // Valid JSON of another shape would silently move the blank to index 0.
  for (const char* json : {R"({"0": 1})", R"(["a", "b"])", "null", R"({"0": "a", "1": null})", "{", ""}) {
    SCOPED_TRACE(json);
    try {
      load(json);
      ADD_FAILURE() << "loaded";
    } catch (const AsrModelsError& e) {
      EXPECT_EQ(e.kind(), AsrModelsError::Kind::loadingFailed);
    }
  }
  fs::remove(dir.path() / "vocab.json");
  try {
    CtcModels::loadVocabulary(dir.path());
    ADD_FAILURE() << "loaded";
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_NE(std::string(e.what()).find("vocab.json"), std::string::npos);
  }
}

TEST(CtcTokenizer, EncodesTextAndNamesWhatIsMissing) {
  TempDir dir;
  const auto expectKind = [&](CtcTokenizer::Error::Kind kind, const std::string& text) {
    try {
      CtcTokenizer::load(dir.path());
      ADD_FAILURE() << "loaded";
    } catch (const CtcTokenizer::Error& e) {
      EXPECT_EQ(e.kind(), kind);
      EXPECT_EQ(e.what(), text);
    }
  };
  expectKind(CtcTokenizer::Error::Kind::tokenizerNotFound, "tokenizer.json not found at " + dir.path().string());
  ctc_test::writeFile(dir.path() / "tokenizer.json", "{\"model\": 5}");
  expectKind(CtcTokenizer::Error::Kind::missingFile,
             "Missing required file 'tokenizer_config.json' in " + dir.path().string());
  ctc_test::writeFile(dir.path() / "tokenizer_config.json", ctc_test::tokenizerConfigJson());
  try {
    CtcTokenizer::load(dir.path());
    ADD_FAILURE() << "loaded";
  } catch (const CtcTokenizer::Error& e) {
    EXPECT_EQ(e.kind(), CtcTokenizer::Error::Kind::initializationFailed);
    EXPECT_EQ(std::string(e.what()).rfind("Failed to initialize HuggingFace tokenizer: ", 0), 0u);
  }

  ctc_test::writeTextFiles(dir.path());
  const CtcTokenizer tokenizer = CtcTokenizer::load(dir.path());
  EXPECT_EQ(tokenizer.encode("w17x"), (std::vector<int64_t>{17, 41}));
  EXPECT_EQ(tokenizer.encode("W17"), (std::vector<int64_t>{17}));
  EXPECT_EQ(tokenizer.encode("w3 w4xx"), (std::vector<int64_t>{3, 4, 41, 41}));
  EXPECT_TRUE(tokenizer.encode("").empty());
}

}  // namespace
}  // namespace corvane
