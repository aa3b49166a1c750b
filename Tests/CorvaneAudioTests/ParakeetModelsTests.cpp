#include <gtest/gtest.h>

#include <fstream>

#include "CorvaneAudio/ASR/AsrModelsSupport.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using asr_models::kModelFiles;

class ParakeetCacheFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("parakeet-cache-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    folder_ = root_ / "parakeet-tdt-0.6b-v3-coreml";
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path root_, folder_;
};

TEST_F(ParakeetCacheFolder, PresenceNeedsEveryBundleAndTheVocabulary) {
  for (auto name : kModelFiles) write(folder_ / std::string(name) / "coremldata.bin", "{}");
  EXPECT_FALSE(asr_models::modelsExist(folder_, AsrModelVersion::v3));
  write(folder_ / "parakeet_vocab.json", "{}");
  EXPECT_TRUE(asr_models::modelsExist(folder_, AsrModelVersion::v3));
  // Any folder name works in the version's sibling folder.
  EXPECT_TRUE(asr_models::modelsExist(root_ / "mycopy", AsrModelVersion::v3));
  EXPECT_TRUE(asr_models::modelsExist(fs::path(folder_.string() + "/"), AsrModelVersion::v3));
  EXPECT_FALSE(asr_models::modelsExist(folder_, AsrModelVersion::v2));
  fs::remove_all(folder_ / "Decoder.mlmodelc");
  EXPECT_FALSE(asr_models::modelsExist(folder_, AsrModelVersion::v3));

  EXPECT_EQ(asr_models::inferredVersion("/x/PARAKEET-TDT-0.6B-V2-COREML/y"), AsrModelVersion::v2);
  EXPECT_EQ(asr_models::inferredVersion("/x/parakeet-tdt-0.6b-v3-coreml"), AsrModelVersion::v3);
  EXPECT_EQ(asr_models::inferredVersion("/x/parakeet-tdt-0.6b-v3-coreml/parakeet-tdt-0.6b-v2-coreml"),
            AsrModelVersion::v2);
  EXPECT_EQ(asr_models::inferredVersion("/x/other"), std::nullopt);
}

TEST_F(ParakeetCacheFolder, VocabularyFile) {
  std::vector<std::pair<int, std::string>> lines;
  auto log = [&](int level, const std::string& text) { lines.emplace_back(level, text); };
  try {
    asr_models::loadVocabulary(root_, AsrModelVersion::v3, log);
    ADD_FAILURE() << "expected an error";
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_EQ(e.errorDescription(),
              "ASR model 'parakeet_vocab.json' not found at: " + (folder_ / "parakeet_vocab.json").string());
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].first, 3);

  write(folder_ / "parakeet_vocab.json",
        R"({"7": "\u2581a", "+8": "b", "x9": "c", "-3": "d", "07": "e", "99999999999999999999": "f", "": "g"})");
  const TokenVocabulary v = asr_models::loadVocabulary(root_, AsrModelVersion::v3, log);
  EXPECT_EQ(v.size(), 3u);  // 7 and 07 collide
  EXPECT_EQ(v.at(8), "b");
  EXPECT_EQ(v.at(-3), "d");
  EXPECT_TRUE(v.contains(7));
  EXPECT_EQ(lines.back().second, "Loaded vocabulary with 3 tokens from " + (folder_ / "parakeet_vocab.json").string());

  const std::pair<std::string, size_t> shapes[] = {{R"(["a", "b"])", 0}, {R"({"1": "a", "2": 3})", 0}, {"{}", 0}};
  for (const auto& [text, count] : shapes) {
    write(folder_ / "parakeet_vocab.json", text);
    EXPECT_EQ(asr_models::loadVocabulary(root_, AsrModelVersion::v3).size(), count) << text;
  }
  write(folder_ / "parakeet_vocab.json", "{not json");
  EXPECT_THROW(
      {
        try {
          asr_models::loadVocabulary(root_, AsrModelVersion::v3);
        } catch (const AsrModelsError& e) {
          EXPECT_EQ(e.errorDescription(), "Failed to load ASR models: Vocabulary parsing failed");
          throw;
        }
      },
      AsrModelsError);
}

}  // namespace
}  // namespace corvane
