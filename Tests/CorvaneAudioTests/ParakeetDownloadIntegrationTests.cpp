#include <gtest/gtest.h>

#include <fstream>

#include "CorvaneAudio/ASR/AsrModels.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testsupport::LoopbackHub;
using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr const char* kRepo = "CorvaneInference/parakeet-tdt-0.6b-v3-coreml";
constexpr const char* kBundles[] = {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                    "JointDecision.mlmodelc"};

fs::path fixtureFolder() { return testsupport::fixturesDir() / "parakeet" / "parakeet-tdt-0.6b-v3-coreml"; }

bool fetched(const LoopbackHub& hub, const std::string& path) {
  for (const auto& r : hub.requests())
    if (r.path == LoopbackHub::filePath(kRepo, path)) return true;
  return false;
}

class ParakeetDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kBundles) hub_.addTree(kRepo, name, fixtureFolder() / name);
    folder_ = cache_.path() / "parakeet-tdt-0.6b-v3-coreml";
  }
  void serveVocabulary() { hub_.addTree(kRepo, "parakeet_vocab.json", fixtureFolder() / "parakeet_vocab.json"); }
  void cacheBundlesOnly() {
    fs::create_directories(folder_);
    for (const char* name : kBundles) fs::copy(fixtureFolder() / name, folder_ / name, fs::copy_options::recursive);
  }

  LoopbackHub hub_;
  ScopedEnv registry_{"REGISTRY_URL", hub_.baseURL()};
  // These cases are about the bundle layout of our own format.
  ScopedEnv bundles_{platform::modelhub::sourceOverrideVariable("parakeet-tdt-0.6b-v3"), "bundles"};
  TempDir cache_;
  fs::path folder_;
};

TEST_F(ParakeetDownload, AMissingVocabularyIsFetchedNeverReportedPresent) {
  cacheBundlesOnly();
  serveVocabulary();
  EXPECT_FALSE(AsrModels::modelsExist(folder_, AsrModelVersion::v3));
  EXPECT_EQ(AsrModels::download(folder_), folder_);
  EXPECT_TRUE(fetched(hub_, "parakeet_vocab.json"));
  EXPECT_FALSE(fetched(hub_, "Encoder.mlmodelc/model.onnx"));  // what was cached stays
  EXPECT_TRUE(AsrModels::modelsExist(folder_, AsrModelVersion::v3));

  // A load from a cache that lost only the vocabulary fetches it again.
  fs::remove(folder_ / "parakeet_vocab.json");
  const AsrModels models = AsrModels::load(folder_);
  EXPECT_EQ(models.vocabulary.size(), 42u);
}

TEST_F(ParakeetDownload, DownloadFailsWhileTheHubLacksTheVocabulary) {
  cacheBundlesOnly();
  try {
    AsrModels::download(folder_);
    ADD_FAILURE() << "a download without the vocabulary reported success";
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(e.kind(), AsrModelsError::Kind::downloadFailed);
  }
  EXPECT_THROW(AsrModels::load(folder_), AsrModelsError);
}

TEST_F(ParakeetDownload, ForceRefetchesTheWorkingFolderAndKeepsTheCallersPath) {
  serveVocabulary();
  const fs::path mine = cache_.path() / "mycopy";
  fs::create_directories(mine);
  std::ofstream(mine / "keep.txt") << "the caller's";
  EXPECT_EQ(AsrModels::download(mine), mine);
  EXPECT_TRUE(AsrModels::modelsExist(folder_, AsrModelVersion::v3));
  std::ofstream(folder_ / "stale.bin") << "left from before";
  hub_.clearRequests();

  EXPECT_EQ(AsrModels::download(mine, true), mine);
  EXPECT_TRUE(fs::exists(mine / "keep.txt"));
  EXPECT_FALSE(fs::exists(folder_ / "stale.bin"));
  EXPECT_TRUE(fetched(hub_, "Encoder.mlmodelc/model.onnx"));
  EXPECT_EQ(AsrModels::load(mine).vocabulary.size(), 42u);  // read from the sibling
}

TEST_F(ParakeetDownload, ValidationLoadsEachBundleAndNeverRepairs) {
  ScopedEnv data("XDG_DATA_HOME", cache_.path().string());
  const fs::path folder = AsrModels::defaultCacheDirectory();
  EXPECT_EQ(folder, cache_.path() / "CorvaneAudio" / "Models" / "parakeet-tdt-0.6b-v3-coreml");
  EXPECT_FALSE(AsrModels::isModelValid());
  fs::create_directories(folder.parent_path());
  fs::copy(fixtureFolder(), folder, fs::copy_options::recursive);
  EXPECT_TRUE(AsrModels::isModelValid());
  std::ofstream(folder / "JointDecision.mlmodelc" / "coremldata.bin") << "not a descriptor";
  EXPECT_FALSE(AsrModels::isModelValid());
  EXPECT_TRUE(fs::exists(folder / "JointDecision.mlmodelc"));
  EXPECT_TRUE(hub_.requests().empty());

  {
    ScopedEnv ci("CI", "");
    EXPECT_EQ(AsrModels::optimizedConfiguration(ANEOptimizer::ModelType::encoder).computeUnits,
              platform::nn::ComputeUnits::cpuOnly);
  }
  ScopedEnv noCi("CI", std::nullopt);
  EXPECT_EQ(AsrModels::optimizedConfiguration(ANEOptimizer::ModelType::joint, false).computeUnits,
            platform::nn::ComputeUnits::cpuAndNeuralEngine);
}

}  // namespace
}  // namespace corvane
