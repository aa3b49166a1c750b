// Qwen3-ASR from its published ONNX export and the maker's vocabulary, served by a loopback hub
// as the real one serves them (Tests/Fixtures/fixtures_qwen3_published.py: tiny, scripted): the
// recognizer's own download lays the flat repositories out as the four items its loader reads,
// the adapters carry the decoder's cache, and a recording becomes the scripted text.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "CorvaneAudio/ASR/Qwen3/Qwen3AsrManager.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;
using testsupport::LoopbackHub;
using testsupport::ScopedEnv;

constexpr const char* kExport = "OpenVoiceOS/qwen3-asr-0.6b-onnx";
constexpr const char* kMaker = "Qwen/Qwen3-ASR-0.6B";
// The fixture's table has 1000 rows of 1024.
const Qwen3EmbeddingShape kFixtureShape{1000, 1024};

fs::path fixture() { return testsupport::fixturesDir() / "qwen3_published"; }

std::string words(int first, int end) {
  std::string out;
  for (int k = first; k < end; ++k) out += (out.empty() ? "w" : " w") + std::to_string(k);
  return out;
}

std::vector<float> seconds(double s) { return std::vector<float>(static_cast<size_t>(s * 16000), 0.05f); }

// "<repository>/<path>" of every file the hub was asked for (the content server's redirects not counted).
std::vector<std::string> fetchedFiles(const LoopbackHub& hub) {
  std::vector<std::string> out;
  for (const auto& r : hub.requests()) {
    const auto at = r.path.find("/resolve/main/");
    if (!r.content && at != std::string::npos) out.push_back(r.path.substr(1, at - 1) + "/" + r.path.substr(at + 14));
  }
  return out;
}

class Qwen3Published : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.addTree(kExport, "", fixture() / "repo");
    hub.addTree(kMaker, "", fixture() / "vocab");
    hub.serveLinked({".onnx", ".onnx.data", ".safetensors"});
  }
  // A repository like the export's whose decoder is `decoder` (none: without one).
  void addExportWith(const std::string& repo, const std::optional<fs::path>& decoder) {
    hub.addTree(repo, "", fixture() / "repo");
    fs::remove(hub.root() / repo / "decoder.int8.onnx");
    if (decoder) hub.addTree(repo, "decoder.int8.onnx", *decoder);
  }
  std::string transcribe(const fs::path& folder, double length, std::optional<std::string> language = std::nullopt) {
    Qwen3AsrManager manager;
    manager.loadModels(folder, nn::ComputeUnits::cpuOnly, kFixtureShape);
    return manager.transcribe(seconds(length), language, 512);
  }
  LoopbackHub hub;
  ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
  testsupport::TempDir cache;
  // The default folder's shape, which the download fills in place.
  fs::path target = cache.path() / "qwen3-asr-0.6b-coreml" / "f32";
};

TEST_F(Qwen3Published, TheExportBecomesTheFourItemsTheLoaderReadsAndTranscribes) {
  EXPECT_EQ(Qwen3AsrModels::download(target), target);
  EXPECT_EQ(testsupport::filesUnder(target),
            (std::vector<std::string>{"qwen3_asr_audio_encoder.mlmodelc/coremldata.bin",
                                      "qwen3_asr_audio_encoder.mlmodelc/encoder.int8.onnx",
                                      "qwen3_asr_decoder_stateful.mlmodelc/coremldata.bin",
                                      "qwen3_asr_decoder_stateful.mlmodelc/decoder.int8.onnx",
                                      "qwen3_asr_embedding.mlmodelc/coremldata.bin",
                                      "qwen3_asr_embedding.mlmodelc/embed_tokens.onnx", "qwen3_asr_embeddings.bin",
                                      "vocab.json"}));
  EXPECT_EQ(fetchedFiles(hub), (std::vector<std::string>{kExport + std::string("/encoder.int8.onnx"),
                                                         kExport + std::string("/decoder.int8.onnx"),
                                                         kExport + std::string("/embed_tokens.onnx"),
                                                         kMaker + std::string("/vocab.json")}))
      << "the int8 graphs, the float32 table and the vocabulary, each once";
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(target));
  const EmbeddingWeights table(target / "qwen3_asr_embeddings.bin", kFixtureShape);
  EXPECT_EQ(table.embedding(999)[0], 999.0f);
  EXPECT_EQ(table.embedding(5)[1], static_cast<float>(nn::Float16((5 * 31 + 17) % 97 / 97.0f - 0.5f)));

  // 1 s: 13 frames and a prompt of 28; the marker at 30 drops what came before it. Each
  // transcription starts with an empty cache, whatever came before.
  Qwen3AsrManager manager;
  manager.loadModels(target, nn::ComputeUnits::cpuOnly, kFixtureShape);
  EXPECT_EQ(manager.transcribe(seconds(1), std::nullopt, 512), words(31, 49));
  EXPECT_EQ(manager.transcribe(seconds(2), std::nullopt, 512), words(41, 49)) << "26 frames, a prompt of 41";
  EXPECT_EQ(manager.transcribe(seconds(1), "en", 512), words(36, 49)) << "a prompt of 36";
  EXPECT_EQ(manager.transcribe(seconds(1), std::nullopt, 512), words(31, 49));

  hub.clearRequests();
  EXPECT_EQ(Qwen3AsrModels::download(target), target);
  EXPECT_TRUE(hub.requests().empty()) << "a complete folder needs no hub";
}

// The float32 variant (the decoder's weights beside it in decoder.onnx.data), a decoder whose
// cache is one packed tensor, and a folder of another shape filled through a staging folder.
TEST_F(Qwen3Published, OtherVariantsAndCacheFormsTranscribeAlike) {
  addExportWith("tests/qwen3-packed", fixture() / "packed" / "decoder.int8.onnx");
  struct Case {
    const char* name;
    std::string source;
    std::string decoderGraph;
  };
  const Case cases[] = {
      {"float32", "variant=fp32", "decoder.onnx.data"},
      {"a packed cache", "repo=tests/qwen3-packed", "decoder.int8.onnx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv source(platform::modelhub::sourceOverrideVariable("qwen3-asr-0.6b"), c.source);
    const fs::path folder = cache.path() / c.name;
    EXPECT_EQ(Qwen3AsrModels::download(folder), folder);
    EXPECT_TRUE(fs::exists(folder / "qwen3_asr_decoder_stateful.mlmodelc" / c.decoderGraph));
    EXPECT_FALSE(fs::exists(cache.path() / "qwen3-asr-0.6b-coreml"));
    EXPECT_EQ(transcribe(folder, 1), words(31, 49));
  }
}

// Each gives one clear error and leaves nothing that counts as present; once its cause is gone
// the download completes, without fetching again what had arrived whole.
TEST_F(Qwen3Published, AFailedDownloadLeavesNothingThatCountsAsPresent) {
  addExportWith("tests/qwen3-missing", std::nullopt);
  addExportWith("tests/qwen3-misfit", fixture() / "misfit" / "decoder.int8.onnx");
  struct Case {
    const char* name;
    std::function<void()> cause;
    std::string source;  // the export row's override
    std::string message;
    std::vector<std::string> fetchedAfter;  // of the export, once the cause is gone
  };
  const Case cases[] = {
      {"an interrupted fetch",
       [&] {
         hub.setRules({{.path = LoopbackHub::contentPath(kExport, "decoder.int8.onnx"), .body = "xx", .cut = true}});
       },
       "", "decoder.int8.onnx", {"decoder.int8.onnx", "embed_tokens.onnx"}},
      {"a missing file", [] {}, "repo=tests/qwen3-missing", "has no file decoder.int8.onnx",
       {"encoder.int8.onnx", "decoder.int8.onnx", "embed_tokens.onnx"}},
      {"a decoder that does not fit", [] {}, "repo=tests/qwen3-misfit",
       "qwen3_asr_decoder_stateful.mlmodelc: the graph's input \"past_key_values_5_value\" is [-1, 4, -1, 4], not [1, 2, -1, 4]",
       {"decoder.int8.onnx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    hub.setRules({});
    c.cause();
    {
      std::optional<ScopedEnv> source;
      if (!c.source.empty()) source.emplace(platform::modelhub::sourceOverrideVariable("qwen3-asr-0.6b"), c.source);
      try {
        Qwen3AsrModels::download(target);
        ADD_FAILURE() << "downloaded";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      }
    }
    EXPECT_FALSE(Qwen3AsrModels::modelsExist(target));
    EXPECT_FALSE(fs::exists(target / "qwen3_asr_decoder_stateful.mlmodelc"));

    hub.setRules({});
    hub.clearRequests();
    Qwen3AsrModels::download(target);
    std::vector<std::string> fetched;
    for (const auto& file : fetchedFiles(hub))
      if (file.starts_with(kExport)) fetched.push_back(file.substr(std::string(kExport).size() + 1));
    EXPECT_EQ(fetched, c.fetchedAfter);
    EXPECT_EQ(transcribe(target, 1), words(31, 49));
  }
}

}  // namespace
}  // namespace corvane
