// The synthesiser's repository in our own bundle format (the published sources turned off) from a
// model hub on loopback (Tests/Support/loopback_hub.py), serving the fixture repository
// (Tests/Fixtures/fixtures_pockettts.py).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsError.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsManager.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "PocketTtsTestSupport.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/SpeechAudio.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ttstest::errorText;
namespace Downloader = PocketTtsResourceDownloader;
using testsupport::LoopbackHub;
using Rule = LoopbackHub::Rule;

constexpr const char* kRepo = "CorvaneInference/pocket-tts-coreml";
constexpr const char* kRequired[] = {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc",
                                     "mimi_decoder_v2.mlmodelc", "constants_bin"};

class PocketTtsHub : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& entry : fs::directory_iterator(ttstest::fixtureRepository()))
      hub_.addTree(kRepo, entry.path().filename().string(), entry.path());
  }

  fs::path repo() const { return ttstest::cachedRepository(home_.path()); }
  fs::path encoder() const { return repo() / "mimi_encoder.mlmodelc"; }
  bool anyRequiredPresent() const { return ttstest::anySynthesisNamePresent(repo()); }
  std::vector<std::string> modelsFolder() const { return ttstest::modelsFolderEntries(repo()); }
  std::vector<LoopbackHub::RequestRecord> requestsUnder(const std::string& prefix) const {
    std::vector<LoopbackHub::RequestRecord> out;
    for (const auto& r : hub_.requests())
      if (r.path.starts_with(prefix)) out.push_back(r);
    return out;
  }
  void serveEncoderListing(const nlohmann::json& listing, int status = 200) {
    hub_.setRules({Rule{.path = LoopbackHub::listingPath(kRepo, "mimi_encoder.mlmodelc"), .status = status,
                        .body = listing.dump()}});
  }

  LoopbackHub hub_;
  testsupport::TempDir home_;
  testsupport::ScopedEnv homeEnv_{"HOME", home_.path().string()};
  testsupport::ScopedEnv registry_{"REGISTRY_URL", hub_.baseURL()};
  testsupport::ScopedEnv token_{"HF_TOKEN", std::nullopt};
  testsupport::ScopedEnv ownFormat_{"VERBATRIX_SOURCE_POCKET_TTS", "bundles"};
};

TEST_F(PocketTtsHub, FetchesTheSynthesisSetOnceAndWithoutTheEncoder) {
  EXPECT_EQ(Downloader::ensureModels(), repo());
  for (const char* name : kRequired) EXPECT_TRUE(fs::exists(repo() / name)) << name;
  EXPECT_FALSE(fs::exists(encoder()));
  EXPECT_EQ(modelsFolder(), std::vector<std::string>{"pocket-tts"});
  EXPECT_EQ(ttstest::readBytes(repo() / "constants_bin" / "tokenizer.model"),
            ttstest::readBytes(ttstest::fixtureRepository() / "constants_bin" / "tokenizer.model"));

  hub_.clearRequests();
  EXPECT_EQ(Downloader::ensureModels(), repo());
  EXPECT_TRUE(hub_.requests().empty());

  // One name missing: the walk runs again, and only the missing entry's files are fetched.
  for (const std::string missing : {"constants_bin", "flow_decoder.mlmodelc"}) {
    SCOPED_TRACE(missing);
    const auto kept = fs::last_write_time(repo() / "cond_step.mlmodelc" / "model.onnx");
    fs::remove_all(repo() / missing);
    hub_.clearRequests();
    Downloader::ensureModels();
    const auto files = requestsUnder(LoopbackHub::filePath(kRepo, ""));
    EXPECT_FALSE(files.empty());
    for (const auto& r : files) EXPECT_TRUE(r.path.starts_with(LoopbackHub::filePath(kRepo, missing + "/"))) << r.path;
    for (const char* name : kRequired) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(repo() / name))) << name << " is in place, and no link";
      EXPECT_FALSE(fs::is_empty(repo() / name)) << name;
    }
    EXPECT_EQ(fs::last_write_time(repo() / "cond_step.mlmodelc" / "model.onnx"), kept);
    EXPECT_EQ(modelsFolder(), std::vector<std::string>{"pocket-tts"});
  }
}

TEST_F(PocketTtsHub, AFailedSynthesisSetDownloadLeavesNothingThatCountsAsPresent) {
  // What a killed download left: its staging folder, which nothing holds any longer.
  ttstest::writeBytes(repo().parent_path() / ".download-Ab12Cd" / "pocket-tts" / "cond_step.mlmodelc" / "coremldata.bin", "{");
  // The last file of the listing fails: every name but the last bundle's contents has arrived.
  hub_.setRules({Rule{.path = LoopbackHub::filePath(kRepo, "mimi_decoder_v2.mlmodelc/model.onnx"), .status = 500}});
  EXPECT_THROW(Downloader::ensureModels(), DownloadUtils::HuggingFaceDownloadError);
  EXPECT_FALSE(anyRequiredPresent());
  EXPECT_EQ(modelsFolder(), std::vector<std::string>{});  // both staging folders are gone

  hub_.setRules({});
  Downloader::ensureModels();
  EXPECT_TRUE(fs::exists(repo() / "mimi_decoder_v2.mlmodelc" / "model.onnx"));
}

TEST_F(PocketTtsHub, FetchesTheEncoderFromNestedListingsWithTheTokenOnListingsOnly) {
  hub_.addFile(kRepo, "mimi_encoder.mlmodelc/weights/weight.bin", "weights");
  hub_.addFile(kRepo, "mimi_encoder.mlmodelc/weights/empty.bin", "");
  testsupport::ScopedEnv token("HF_TOKEN", "secret-token");
  EXPECT_EQ(Downloader::ensureMimiEncoder(), encoder());
  EXPECT_EQ(ttstest::readBytes(encoder() / "weights" / "weight.bin"), "weights");
  EXPECT_TRUE(fs::exists(encoder() / "weights" / "empty.bin"));
  EXPECT_TRUE(fs::exists(encoder() / "model.onnx"));

  const auto listings = requestsUnder(LoopbackHub::listingPath(kRepo, "mimi_encoder.mlmodelc"));
  ASSERT_EQ(listings.size(), 2u);  // the folder and its "weights" folder
  for (const auto& r : listings) EXPECT_EQ(r.authorization, "Bearer secret-token");
  const auto files = requestsUnder(LoopbackHub::filePath(kRepo, "mimi_encoder.mlmodelc"));
  EXPECT_EQ(files.size(), 3u);  // no request for the empty file
  for (const auto& r : files) EXPECT_EQ(r.authorization, std::nullopt) << r.path;

  hub_.clearRequests();
  EXPECT_EQ(Downloader::ensureMimiEncoder(), encoder());
  EXPECT_TRUE(hub_.requests().empty());
}

TEST_F(PocketTtsHub, EncoderPathsStayInsideTheEncoderFolder) {
  Downloader::ensureModels();
  hub_.addFile(kRepo, "other/x.bin", "xyz");
  serveEncoderListing(nlohmann::json::array({{{"type", "file"}, {"path", "other/x.bin"}, {"size", 3}}}));
  Downloader::ensureMimiEncoder();
  EXPECT_EQ(ttstest::readBytes(encoder() / "other" / "x.bin"), "xyz");

  fs::remove_all(encoder());
  const std::string escape = "mimi_encoder.mlmodelc/../../x.bin";
  hub_.addFile(kRepo, "x.bin", "out");
  serveEncoderListing(nlohmann::json::array({{{"type", "file"}, {"path", escape}, {"size", 3}}}));
  EXPECT_EQ(errorText([] { Downloader::ensureMimiEncoder(); }), "Download failed: Failed to download " + escape);
  EXPECT_FALSE(fs::exists(repo().parent_path() / "x.bin"));
  EXPECT_FALSE(fs::exists(repo() / "x.bin"));
  EXPECT_FALSE(fs::exists(encoder()));
}

TEST_F(PocketTtsHub, AFailedEncoderDownloadNeverCountsAsPresent) {
  Downloader::ensureModels();
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::string message;
  };
  const std::string weights = LoopbackHub::listingPath(kRepo, "mimi_encoder.mlmodelc/weights");
  hub_.addFile(kRepo, "mimi_encoder.mlmodelc/weights/weight.bin", "weights");
  const Case cases[] = {
      {"a file answers 404",
       {Rule{.path = LoopbackHub::filePath(kRepo, "mimi_encoder.mlmodelc/model.onnx"), .status = 404}},
       "Download failed: Failed to download mimi_encoder.mlmodelc/model.onnx"},
      {"a folder's listing answers 500", {Rule{.path = weights, .status = 500, .body = "[]"}},
       "Download failed: Failed to list Mimi encoder files"},
      {"the listing answers 503 with an empty list",
       {Rule{.path = LoopbackHub::listingPath(kRepo, "mimi_encoder.mlmodelc"), .status = 503, .body = "[]"}},
       "Download failed: Failed to list Mimi encoder files"},
      {"the listing is empty",
       {Rule{.path = LoopbackHub::listingPath(kRepo, "mimi_encoder.mlmodelc"), .body = "[]"}},
       "Download failed: Failed to download Mimi encoder model"},
      {"the listing is no list",
       {Rule{.path = LoopbackHub::listingPath(kRepo, "mimi_encoder.mlmodelc"), .body = "{\"error\": 1}"}},
       "Download failed: Failed to list Mimi encoder files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.setRules(c.rules);
    EXPECT_EQ(errorText([] { Downloader::ensureMimiEncoder(); }), c.message);
    EXPECT_FALSE(fs::exists(encoder()));
    EXPECT_EQ(modelsFolder(), std::vector<std::string>{"pocket-tts"});
  }
  hub_.setRules({Rule{.path = LoopbackHub::listingPath(kRepo, "mimi_encoder.mlmodelc"), .body = "not json"}});
  EXPECT_THROW(Downloader::ensureMimiEncoder(), platform::modelhub::HubError);

  // Once the hub answers, the whole encoder arrives.
  hub_.setRules({});
  Downloader::ensureMimiEncoder();
  EXPECT_TRUE(fs::exists(encoder() / "model.onnx"));
  EXPECT_TRUE(fs::exists(encoder() / "weights" / "weight.bin"));
}

// The encoder comes through the checked road of every model file: a hostile hub or content server
// ends with one error, nothing under the encoder's name, bounded work, and its names escaped.
TEST_F(PocketTtsHub, AHostileHubGetsNoEncoderInstalled) {
  Downloader::ensureModels();
  const std::string weight = "mimi_encoder.mlmodelc/weights/weight.bin";
  hub_.addFile(kRepo, weight, std::string(1000, 'w'));
  const std::string top = LoopbackHub::listingPath(kRepo, "mimi_encoder.mlmodelc");
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::string mentions;
  } cases[] = {
      {"a flipped bit", {Rule{.path = LoopbackHub::filePath(kRepo, weight), .flip = 100}}, "is not what the model hub lists"},
      {"a body far beyond the listed size",
       {Rule{.path = LoopbackHub::filePath(kRepo, weight), .flood = std::uint64_t{64} << 20}}, "larger than the hub said"},
      {"folders that nest without end", {Rule{.path = top, .prefix = true, .nest = true}}, "nest more than 64 deep"},
      {"a name with terminal controls",
       {Rule{.path = top, .body = R"([{"type": "file", "path": "mimi_encoder.mlmodelc/x\u001b[2J\u0007.bin", "size": 3}])"}},
       "mimi_encoder.mlmodelc/x\\u{001B}[2J\\u{0007}.bin"},
      // A folder name the file system refuses (longer than a name may be), after a right-to-left
      // override: the error that names it shows it escaped.
      {"a folder name the file system refuses",
       {Rule{.path = top,
             .body = R"([{"type": "file", "path": "mimi_encoder.mlmodelc/\u202e)" + std::string(300, 'n') +
                     R"(/x.bin", "size": 3}])"}},
       "\\u{202E}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub_.setRules(c.rules);
    const std::uint64_t floodedBefore = hub_.floodSent();
    const std::string error = errorText([] { Downloader::ensureMimiEncoder(); });
    EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    EXPECT_FALSE(std::any_of(error.begin(), error.end(), [](unsigned char b) { return b < 0x20; })) << error;
    EXPECT_EQ(error.find("\xE2\x80\xAE"), std::string::npos) << "the override goes out raw";
    EXPECT_LT(error.size(), 600u) << error;
    EXPECT_FALSE(fs::exists(encoder()));
    EXPECT_EQ(modelsFolder(), std::vector<std::string>{"pocket-tts"});
    EXPECT_LT(hub_.floodSent() - floodedBefore, std::uint64_t{48} << 20) << "the body was stopped at its bound";
  }
}

TEST_F(PocketTtsHub, TheStoreDownloadsOnceAndLoadsTheEncoderOnlyWhenAsked) {
  PocketTtsModelStore store;
  store.loadMimiEncoderIfNeeded();  // the synthesis set comes too, but no synthesis model is loaded
  EXPECT_EQ(store.repoDir(), repo());
  EXPECT_THROW(store.condStep(), PocketTTSError);
  EXPECT_TRUE(fs::exists(repo() / "constants_bin"));

  PocketTtsModelStore fresh;
  fresh.loadIfNeeded();
  hub_.clearRequests();
  fresh.loadIfNeeded();
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_TRUE(fresh.isMimiEncoderAvailable());  // on disk, but not loaded
  EXPECT_THROW(fresh.cloneVoice(std::vector<float>(24000)), PocketTTSError);
}

TEST_F(PocketTtsHub, SynthesizeToFileWritesTheFramesOfItsTextReproduciblyAndKeepsTheOldFileOnFailure) {
  PocketTtsManager manager;
  manager.initialize();
  const std::string text = "Hello there, how are you today?";
  const fs::path out = home_.path() / "speech.wav";
  manager.synthesizeToFile(text, out, "alba", 0.7f, false, 7);
  // The built-in fixture voice never reaches the end of speech: the chunk runs its whole budget.
  const std::int64_t frames = PocketTtsSynthesizer::estimateMaxFrames(text);
  const testsupport::WavAudio wav = testsupport::readWav16(out);
  EXPECT_EQ(wav.sampleRate, 24000);
  EXPECT_EQ(wav.channels, 1);
  EXPECT_EQ(wav.samples.size(), static_cast<std::size_t>(frames) * 1920);
  EXPECT_EQ(fs::file_size(out), 44u + 2u * static_cast<std::uintmax_t>(frames) * 1920u);

  const std::string first = ttstest::readBytes(out);
  const fs::path again = home_.path() / "again.wav";
  manager.synthesizeToFile(text, again, "alba", 0.7f, false, 7);
  EXPECT_EQ(ttstest::readBytes(again), first);
  manager.synthesizeToFile(text, again, "alba", 0.7f, false, 8);  // replaces the file
  EXPECT_NE(ttstest::readBytes(again), first);

  EXPECT_THROW(manager.synthesizeToFile(text, out, "nobody", 0.7f, false, 7), PocketTtsConstantsLoader::LoadError);
  EXPECT_EQ(ttstest::readBytes(out), first);
}

}  // namespace
}  // namespace corvane
