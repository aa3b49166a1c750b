#include <gtest/gtest.h>

#include <fstream>

#include "CorvaneAudio/ASR/Qwen3/Qwen3AsrManager.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;
using Language = Qwen3AsrConfig::Language;

// The fixture's table is 1000 rows; its decoder scripts token SCRIPT[n] for n positions seen:
// n % 50 == 49 ends, n % 50 == 30 is the transcript marker, else 200 + n % 50 ("w<n % 50>").
const Qwen3EmbeddingShape kFixtureShape{1000, 1024};
fs::path fixture(const char* name) { return testsupport::fixturesDir() / "qwen3" / name; }

std::string words(int first, int end) {
  std::string out;
  for (int k = first; k < end; ++k) out += (out.empty() ? "w" : " w") + std::to_string(k);
  return out;
}

std::vector<float> seconds(double s) { return std::vector<float>(static_cast<size_t>(s * 16000), 0.05f); }

struct Refusal {
  const char* name;
  std::function<void()> call;
  std::string message;
};

void expectRefusals(std::initializer_list<Refusal> cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      FAIL();
    } catch (const Qwen3AsrError& e) {
      EXPECT_EQ(e.errorDescription(), c.message);
    }
  }
}

class Qwen3Recognition : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(fixture("f32"), dir.path() / "f32", fs::copy_options::recursive);
    manager.loadModels(dir.path() / "f32", nn::ComputeUnits::cpuOnly, kFixtureShape);
  }
  testsupport::TempDir dir;
  Qwen3AsrManager manager;
};

TEST_F(Qwen3Recognition, PromptBudgetAndEndTokens) {
  struct Case {
    const char* name;
    std::vector<float> audio;
    std::optional<std::string> language;
    int64_t maxNewTokens;
    std::string text;
  };
  const Case cases[] = {
      // 1 s: 13 frames, a prompt of 28; the marker at 30 drops what came before it.
      {"no language", seconds(1), std::nullopt, 512, words(31, 49)},
      {"English", seconds(1), "en", 512, words(36, 49)},       // prompt of 36
      {"code in capitals", seconds(1), "FR", 512, words(36, 49)},
      {"name", seconds(1), "french", 512, words(36, 49)},
      {"unknown language ignored", seconds(1), "Klingon", 512, words(31, 49)},
      {"one token", seconds(1), std::nullopt, 1, "w28"},
      {"budget", seconds(1), std::nullopt, 3, ""},  // 228, 229, marker: nothing after it
      // 264 mel frames: 13 + 13 + 8 frames, a prompt of 49, whose first token ends at once.
      {"end first", std::vector<float>(264 * 160, 0.05f), std::nullopt, 512, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(manager.transcribe(c.audio, c.language, c.maxNewTokens), c.text);
  }
  // Each transcription starts with an empty cache: the same call twice gives the same text.
  EXPECT_EQ(manager.transcribe(seconds(1), Language::english, 512), words(36, 49));
  EXPECT_EQ(manager.transcribe(seconds(1), Language::english, 512), words(36, 49));
}

TEST_F(Qwen3Recognition, Refusals) {
  expectRefusals({
      {"39 s", [&] { manager.transcribe(seconds(39), std::nullopt, 512); },
       "Generation failed: Prompt length 522 exceeds cache capacity 512"},
      {"no tokens allowed", [&] { manager.transcribe(seconds(1), std::nullopt, 0); },
       "Generation failed: Prompt length 28 exceeds cache capacity 512"},
      {"too short", [&] { manager.transcribe(std::vector<float>(159, 0.1f), std::nullopt, 512); },
       "Generation failed: Audio too short to extract mel spectrogram"},
      {"few bands", [&] { manager.transcribe(std::vector<std::vector<float>>(64, std::vector<float>(100)), std::nullopt, 512); },
       "Generation failed: Mel spectrogram has 64 bands, not 128"},
  });
}

// Without models a transcription checks only that samples make a spectrogram: no budget, no
// language, nothing logged.
TEST(Qwen3Refusal, WithoutModelsNothingElseIsCheckedOrLogged) {
  Qwen3AsrManager empty;
  const std::string notLoaded = "Generation failed: Models not loaded";
  const struct {
    const char* name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"1 s", [&] { empty.transcribe(seconds(1), std::nullopt, 512); }, notLoaded},
      {"39 s in an unknown language", [&] { empty.transcribe(seconds(39), std::optional<std::string>("Klingon"), 512); },
       notLoaded},
      {"no tokens allowed", [&] { empty.transcribe(seconds(1), Language::english, 0); }, notLoaded},
      {"a spectrogram of 10 minutes in an unknown language",
       [&] { empty.transcribe(std::vector<std::vector<float>>(128, std::vector<float>(60000)), "Klingon", 512); },
       notLoaded},
      {"too short", [&] { empty.transcribe(std::vector<float>(159, 0.1f), "Klingon", 512); },
       "Generation failed: Audio too short to extract mel spectrogram"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    expectRefusals({{c.name, c.call, c.message}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

TEST(Qwen3Refusal, AudioTooLongForTheCacheIsRefusedBeforeTheSpectrogramAndTheEncoder) {
  // This folder's encoder yields too few frames for any window: a call that reaches it fails so.
  testsupport::TempDir dir;
  fs::copy(fixture("short-encoder"), dir.path() / "m", fs::copy_options::recursive);
  Qwen3AsrManager manager;
  manager.loadModels(dir.path() / "m", nn::ComputeUnits::cpuOnly, kFixtureShape);
  expectRefusals({
      {"1 s reaches the encoder", [&] { manager.transcribe(seconds(1), std::nullopt, 512); },
       "Audio encoder failed: audio_features holds fewer than 13 frames"},
      // 600 windows of 13 frames and 15 prompt positions.
      {"10 minutes", [&] { manager.transcribe(seconds(600), std::nullopt, 512); },
       "Generation failed: Prompt length 7815 exceeds cache capacity 512"},
      {"38 s with a language", [&] { manager.transcribe(seconds(38), Language::english, 512); },
       "Generation failed: Prompt length 517 exceeds cache capacity 512"},
      {"a spectrogram of 10 minutes",
       [&] { manager.transcribe(std::vector<std::vector<float>>(128, std::vector<float>(60000)), std::nullopt, 512); },
       "Generation failed: Prompt length 7815 exceeds cache capacity 512"},
  });
}

TEST(Qwen3Bundle, CompilesAPackageAndNamesWhatIsMissing) {
  testsupport::TempDir dir;
  const fs::path folder = dir.path() / "package";
  fs::copy(fixture("package"), folder, fs::copy_options::recursive);
  EXPECT_FALSE(Qwen3AsrModels::modelsExist(folder));
  Qwen3AsrManager manager;
  manager.loadModels(folder, nn::ComputeUnits::cpuOnly, kFixtureShape);
  EXPECT_TRUE(fs::exists(folder / "qwen3_asr_audio_encoder.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
  EXPECT_EQ(manager.transcribe(seconds(1), std::nullopt, 512), words(31, 49));

  for (const char* item : {"vocab.json", "qwen3_asr_embeddings.bin", "qwen3_asr_decoder_stateful.mlmodelc"}) {
    fs::remove_all(folder / item);
    try {
      Qwen3AsrModels::load(folder, nn::ComputeUnits::cpuOnly, kFixtureShape);
      FAIL() << item;
    } catch (const Qwen3AsrError& e) {
      EXPECT_EQ(e.kind(), Qwen3AsrError::Kind::modelNotFound);
      EXPECT_NE(e.errorDescription().find(fs::path(item).stem().string()), std::string::npos) << e.what();
    }
  }
}

const std::string kOwnFormatRepo = "CorvaneInference/qwen3-asr-0.6b-coreml";
const std::string kOwnFormatSub = "qwen3-asr-0.6b-coreml-f32/";

// The repository of the program's own format: the fixture's bundles, table and vocabulary.
void serveOwnFormatRepository(const testsupport::LoopbackHub& hub) {
  for (const char* item : {"qwen3_asr_audio_encoder.mlmodelc", "qwen3_asr_decoder_stateful.mlmodelc",
                           "qwen3_asr_embeddings.bin", "vocab.json"})
    hub.addTree(kOwnFormatRepo, kOwnFormatSub + item, fixture("f32") / item);
  // The repository also holds the single-step embedding model the hub client requires.
  hub.addTree(kOwnFormatRepo, kOwnFormatSub + "qwen3_asr_embedding.mlmodelc",
              fixture("f32") / "qwen3_asr_audio_encoder.mlmodelc");
}

// The bundles of the program's own format, which the published export's row gives way to.
TEST(Qwen3Download, FetchesWhatLoadingNeedsIntoTheGivenFolder) {
  testsupport::ScopedEnv bundles(platform::modelhub::sourceOverrideVariable("qwen3-asr-0.6b"), "bundles");
  testsupport::LoopbackHub hub;
  serveOwnFormatRepository(hub);
  testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  testsupport::TempDir dir;
  const fs::path target = dir.path() / "my-models";

  EXPECT_EQ(Qwen3AsrModels::download(target), target);
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(target));
  EXPECT_FALSE(fs::exists(dir.path() / "qwen3-asr-0.6b-coreml"));
  Qwen3AsrManager manager;
  manager.loadModels(target, nn::ComputeUnits::cpuOnly, kFixtureShape);
  EXPECT_EQ(manager.transcribe(seconds(1), std::nullopt, 512), words(31, 49));

  // Complete: no request at all.
  hub.clearRequests();
  EXPECT_EQ(Qwen3AsrModels::download(target), target);
  EXPECT_TRUE(hub.requests().empty());

  // force fetches the bundle again and leaves the folder's other files alone.
  std::ofstream(target / "notes.txt") << "mine";
  Qwen3AsrModels::download(target, true);
  EXPECT_FALSE(hub.requests().empty());
  EXPECT_TRUE(fs::exists(target / "notes.txt"));
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(target));
}

// The embedding table arrives as every model file does: checked against its listing as it streams,
// bounded by it, and never held in memory; what fails leaves nothing under its name.
TEST(Qwen3Download, TheEmbeddingTableIsCheckedAsItArrives) {
  testsupport::ScopedEnv bundles(platform::modelhub::sourceOverrideVariable("qwen3-asr-0.6b"), "bundles");
  testsupport::LoopbackHub hub;
  serveOwnFormatRepository(hub);
  testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  const std::string table = testsupport::LoopbackHub::filePath(kOwnFormatRepo, kOwnFormatSub + "qwen3_asr_embeddings.bin");
  struct Case {
    const char* name;
    testsupport::LoopbackHub::Rule rule;
    platform::modelhub::HubErrc code;
  } cases[] = {
      {"a flipped bit", {.path = table, .flip = 1000}, platform::modelhub::HubErrc::checksumMismatch},
      {"a body far beyond the listed size", {.path = table, .flood = std::uint64_t{64} << 20},
       platform::modelhub::HubErrc::http},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub.setRules({c.rule});
    const std::uint64_t floodedBefore = hub.floodSent();
    testsupport::TempDir dir;
    const fs::path target = dir.path() / "my-models";
    try {
      Qwen3AsrModels::download(target);
      ADD_FAILURE() << "downloaded";
    } catch (const platform::modelhub::HubError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
    EXPECT_FALSE(fs::exists(target / "qwen3_asr_embeddings.bin"));
    EXPECT_LT(hub.floodSent() - floodedBefore, std::uint64_t{48} << 20) << "the body was stopped at its bound";
  }
}

}  // namespace
}  // namespace corvane
