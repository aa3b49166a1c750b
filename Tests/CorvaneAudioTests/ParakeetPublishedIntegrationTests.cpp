// Parakeet TDT v3 from the maker's published repository on a loopback hub that serves it as the
// real hub does: the download lays the flat repository out as the four bundles and the vocabulary
// the loader reads, fetching only the chosen variant's files, and the result transcribes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "CorvaneAudio/ASR/AsrManager.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Tests/CorvaneAudioTests/ToneBursts.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/Tools.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testsupport::LoopbackHub;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using tonebursts::PlacedToken;

constexpr const char* kRepo = "istupakov/parakeet-tdt-0.6b-v3-onnx";


class ParakeetPublished : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.addTree(kRepo, "", testsupport::fixturesDir() / "parakeet" / "published");
    hub.addFile(kRepo, "README.md", "# not fetched");
    hub.serveLinked({".onnx", ".onnx.data"});
  }
  std::string transcribe(const fs::path& folder) {
    AsrManager manager;
    manager.initialize(AsrModels::load(folder));
    return manager.transcribe(tonebursts::toneBursts(40, {{9, 4}, {33, 10}, {10, 20}})).text;
  }
  LoopbackHub hub;
  ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
  ScopedEnv token{"HF_TOKEN", "secret"};
  TempDir cache;
  fs::path folder = cache.path() / "parakeet-tdt-0.6b-v3-coreml";
};

TEST_F(ParakeetPublished, TheFlatRepositoryBecomesTheBundlesTheLoaderReads) {
  AsrModels::download(folder);
  EXPECT_EQ(testsupport::filesUnder(folder),
            (std::vector<std::string>{"Decoder.mlmodelc/coremldata.bin", "Decoder.mlmodelc/decoder_joint-model.int8.onnx",
                                      "Encoder.mlmodelc/coremldata.bin", "Encoder.mlmodelc/encoder-model.int8.onnx",
                                      "JointDecision.mlmodelc/coremldata.bin",
                                      "JointDecision.mlmodelc/decoder_joint-model.int8.onnx",
                                      "Preprocessor.mlmodelc/coremldata.bin", "Preprocessor.mlmodelc/nemo128.onnx",
                                      "parakeet_vocab.json"}));
  EXPECT_TRUE(fs::equivalent(folder / "Decoder.mlmodelc/decoder_joint-model.int8.onnx",
                             folder / "JointDecision.mlmodelc/decoder_joint-model.int8.onnx"))
      << "one graph serves both, stored once";
  EXPECT_EQ(hub.fetchedFiles(kRepo), (std::vector<std::string>{"nemo128.onnx", "encoder-model.int8.onnx",
                                                                 "decoder_joint-model.int8.onnx", "vocab.txt"}))
      << "the int8 variant's files, each once";
  for (const auto& r : hub.requests()) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.authorization, r.content ? std::nullopt : std::optional<std::string>("Bearer secret"));
  }
  const TokenVocabulary vocabulary = AsrModels::load(folder).vocabulary;
  EXPECT_EQ(vocabulary.size(), 8193u);
  EXPECT_EQ(vocabulary.at(8192), "<blk>");
  EXPECT_EQ(transcribe(folder), "w9 w33 w10");

  hub.clearRequests();
  AsrModels::download(folder);
  AsrModels::load(folder);
  EXPECT_TRUE(hub.requests().empty()) << "a complete cache needs no hub";
}

// The float32 encoder keeps its weights in external data beside the graph; a pinned revision
// goes into every request.
TEST_F(ParakeetPublished, AnOverrideTakesTheFloat32VariantAtAPinnedRevision) {
  ScopedEnv source(platform::modelhub::sourceOverrideVariable("parakeet-tdt-0.6b-v3"),
                   "variant=fp32,revision=8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce");
  AsrModels::download(folder);
  const auto files = testsupport::filesUnder(folder);
  for (const char* name : {"Encoder.mlmodelc/encoder-model.onnx", "Encoder.mlmodelc/encoder-model.onnx.data",
                           "JointDecision.mlmodelc/decoder_joint-model.onnx"})
    EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name;
  EXPECT_EQ(transcribe(folder), "w9 w33 w10");
  for (const auto& r : hub.requests()) {
    if (r.content) continue;
    EXPECT_NE(r.path.find("/8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce"), std::string::npos) << r.path;
  }
}

// v2 comes in v3's layout from its own repository, with 1024 pieces: the blank is 1024 and the
// fused joint gives 1030 logits, which decoding splits at the v2 blank.
TEST(ParakeetPublishedV2, TheV2RepositoryLaysOutAndTranscribesWithItsBlank) {
  constexpr const char* kV2 = "istupakov/parakeet-tdt-0.6b-v2-onnx";
  LoopbackHub hub;
  hub.addTree(kV2, "", testsupport::fixturesDir() / "parakeet" / "published-v2");
  hub.serveLinked({".onnx", ".onnx.data"});
  ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
  TempDir cache;
  const fs::path folder = cache.path() / "parakeet-tdt-0.6b-v2-coreml";
  AsrModels::download(folder, false, AsrModelVersion::v2);
  EXPECT_EQ(testsupport::filesUnder(folder).size(), 9u);
  const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v2);
  EXPECT_EQ(models.vocabulary.size(), 1025u);
  EXPECT_EQ(models.vocabulary.at(1024), "<blk>");
  AsrManager manager;
  manager.initialize(models);
  EXPECT_EQ(manager.transcribe(tonebursts::toneBursts(40, {{9, 4}, {33, 10}, {10, 20}})).text, "w9 w33 w10");
  for (const auto& r : hub.requests()) EXPECT_EQ(r.path.find("v3"), std::string::npos) << r.path;
}

}  // namespace
}  // namespace corvane
