// The recognizer over the published ONNX exports' layout: the scripted exports of
// Tests/Fixtures/fixtures_whisper_published.py, served by a loopback hub as flat repositories under
// the published ids (graphs through the hub's redirect, as the real hub serves large files),
// fetched through the published-source table, laid out as bundles naming the runtime's adapters,
// and transcribed through the package's decoding loop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Murmeln/Core/WhisperError.hpp"
#include "Murmeln/Murmeln.hpp"
#include "Tests/MurmelnTests/WhisperFixture.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace murmeln {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kSmall = "onnx-community/whisper-small_timestamped";

fs::path publishedRepo(const std::string& repo) { return testsupport::fixturesDir() / "whisper_published" / repo; }

void servePublished(const testsupport::LoopbackHub& hub, const std::string& repo) {
  hub.addTree(repo, "", publishedRepo(repo));
  hub.serveLinked({".onnx", ".onnx_data"});
}

std::shared_ptr<Murmeln> fromHub(const testsupport::LoopbackHub& hub, const fs::path& base, const std::string& variant) {
  MurmelnConfig config;
  config.model = variant;
  config.downloadBase = base;
  config.endpoint = hub.baseURL();
  return Murmeln::create(config);
}

TEST(MurmelnPublished, TheSmallExportFromTheHubTranscribesTheScriptWithItsWords) {
  testsupport::LoopbackHub hub;
  servePublished(hub, kSmall);
  testsupport::TempDir base;
  auto whisper = fromHub(hub, base.path(), "openai_whisper-small");
  const fs::path folder = base.path() / "models" / kSmall / "fp32";
  ASSERT_TRUE(whisper->modelFolder());
  EXPECT_EQ(*whisper->modelFolder(), folder);
  for (const char* file : {"MelSpectrogram.mlmodelc/preprocessor_config.json", "AudioEncoder.mlmodelc/encoder_model.onnx",
                           "TextDecoder.mlmodelc/decoder_model_merged.onnx", "tokenizer.json", "tokenizer_config.json"})
    EXPECT_TRUE(fs::exists(folder / file)) << file;
  std::set<std::string> fetched;
  for (const auto& r : hub.requests())
    if (!r.content && r.path.find("/resolve/main/") != std::string::npos)
      fetched.insert(r.path.substr(r.path.find("/resolve/main/") + 14));
  EXPECT_EQ(fetched, (std::set<std::string>{"preprocessor_config.json", "onnx/encoder_model.onnx",
                                            "onnx/decoder_model_merged.onnx", "tokenizer.json", "tokenizer_config.json"}))
      << "the float32 graphs, the front end's configuration and the tokenizer with its configuration; no other variant";

  auto results = whisper->transcribe(whisperfixture::makeAudio(), whisperfixture::applicationOptions());
  ASSERT_EQ(results.size(), 1u);
  whisperfixture::expectScriptedTranscript(*results[0]);
  EXPECT_TRUE(whisper->textDecoder()->isModelMultilingual());

  // Once fetched, the model loads without the hub.
  MurmelnConfig offline;
  offline.model = "openai_whisper-small";
  offline.downloadBase = base.path();
  offline.endpoint = testsupport::unreachableLoopbackURL();
  auto again = Murmeln::create(offline);
  whisperfixture::expectScriptedTranscript(*again->transcribe(whisperfixture::makeAudio(),
                                                              whisperfixture::applicationOptions()).at(0));
}

// The first attempt at every window falls short of the log-probability threshold (at temperature 0
// the script's tokens are not quite certain; at 0.2 they are), so each window is decoded again
// after language detection on a fresh cache: the retry must find the decoder's cache cut back to
// the window's start (the scripted decoder checks its past at every step and says " POISON"
// otherwise).
TEST(MurmelnPublished, RetriesAtHigherTemperaturesStartFromAClearedCache) {
  testsupport::LoopbackHub hub;
  servePublished(hub, kSmall);
  testsupport::TempDir base;
  auto whisper = fromHub(hub, base.path(), "openai_whisper-small");
  DecodingOptions options = whisperfixture::applicationOptions();
  options.language.reset();
  options.detectLanguage = true;
  options.temperatureFallbackCount = 2;
  options.logProbThreshold = 0.0f;
  auto results = whisper->transcribe(whisperfixture::makeAudio(), options);
  ASSERT_EQ(results.size(), 1u);
  whisperfixture::expectScriptedTranscript(*results[0]);
  EXPECT_EQ(results[0]->language(), "en");
  EXPECT_EQ(results[0]->timings().totalDecodingFallbacks, 3);
}

TEST(MurmelnPublished, ARepositoryWithoutWhatTheBundlesNeedIsNamed) {
  struct Case {
    const char* name;
    std::vector<std::string> removed;
    std::string message;
  };
  const Case cases[] = {
      {"no decoder", {"onnx/decoder_model_merged.onnx"}, "onnx/decoder_model_merged.onnx"},
      {"no tokenizer", {"tokenizer.json"}, "tokenizer.json"},
      {"no repository", {""}, kSmall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LoopbackHub hub;
    servePublished(hub, kSmall);
    for (const auto& path : c.removed) fs::remove_all(hub.root() / kSmall / path);
    testsupport::TempDir base;
    try {
      fromHub(hub, base.path(), "openai_whisper-small");
      ADD_FAILURE() << "no error";
    } catch (const WhisperError& e) {
      EXPECT_THAT(e.what(), HasSubstr("Model not found"));
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace murmeln
