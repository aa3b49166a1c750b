// Parakeet TDT v3 from the maker's published repository on a loopback hub that serves it as the
// real hub does: the download lays the flat repository out as the four bundles and the vocabulary
// the loader reads, fetching only the chosen variant's files, and the result transcribes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

#include "CorvaneAudio/ASR/AsrManager.hpp"
#include "Platform/HostInfo/HostInfo.hpp"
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

// The processors a thread (of this process) may run on.
std::set<int> processorsOf(pid_t thread) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::set<int> out;
  if (sched_getaffinity(thread, sizeof set, &set) != 0) return out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) out.insert(cpu);
  return out;
}

std::set<pid_t> processThreads() {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) out.insert(std::stoi(entry.path().filename()));
  return out;
}

// A recognizer loaded on a thread restricted to some of this process's processors starts, per
// session (front end, encoder, one for both decoding roles), at most one worker per usable core
// beyond the caller's own thread, and none of them may run anywhere the loading thread may not.
TEST_F(ParakeetPublished, ARecognizerStartsNoMoreWorkersThanItsCoresAndKeepsThemOnThem) {
  AsrModels::download(folder);
  const std::vector<int> own = [] {
    const auto all = processorsOf(0);
    return std::vector<int>(all.begin(), all.end());
  }();
  ASSERT_FALSE(own.empty());
  for (std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    if (own.size() < count) continue;
    const std::set<int> given(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(count));
    SCOPED_TRACE(testing::Message() << count << " processors");
    std::set<pid_t> before, after;
    int usable = 0;
    std::optional<AsrModels> models;
    std::thread loader([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int cpu : given) CPU_SET(cpu, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) return;
      usable = platform::usableCoreCount();
      before = processThreads();
      models = AsrModels::load(folder);
      after = processThreads();
    });
    loader.join();
    ASSERT_TRUE(models.has_value());
    EXPECT_EQ(&models->decoder.modelDescription(), &models->joint.modelDescription())
        << "decoder_joint is one graph: one session serves both roles";
    ASSERT_GE(usable, 1);
    EXPECT_LE(usable, static_cast<int>(count));
    std::vector<pid_t> started;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(started));
    EXPECT_LE(started.size(), 3u * static_cast<std::size_t>(usable - 1));
    for (pid_t worker : started) {
      const std::set<int> where = processorsOf(worker);
      EXPECT_TRUE(std::includes(given.begin(), given.end(), where.begin(), where.end())) << "worker " << worker;
    }
    AsrManager manager;
    manager.initialize(*models);
    EXPECT_EQ(manager.transcribe(tonebursts::toneBursts(40, {{9, 4}, {33, 10}, {10, 20}})).text, "w9 w33 w10");
  }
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
