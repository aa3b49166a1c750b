#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/ModelManagement/AssetDownloader.hpp"
#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "CorvaneAudio/ModelManagement/ModelRegistry.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Platform/Http/HttpSession.hpp"
#include "Tests/Support/CaptureOutput.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/ModelHub/HubListing.hpp"
#include "Platform/ModelHub/PublishedFetch.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/Tools.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testsupport::LoopbackHub;
using testsupport::ScopedEnv;
using HubError = DownloadUtils::HuggingFaceDownloadError;

const std::string kParakeet = "CorvaneInference/parakeet-tdt-0.6b-v3-coreml";
const std::string kEou = "CorvaneInference/parakeet-realtime-eou-120m-coreml";
const std::string kVad = "CorvaneInference/silero-vad-coreml";

std::set<std::string> filesUnder(const fs::path& folder) {
  if (!fs::exists(folder)) return {};
  const auto files = testsupport::filesUnder(folder);
  return std::set<std::string>(files.begin(), files.end());
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class HubDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // A bundle per required name, each with a nested folder, and files the keep rule must skip.
    for (const char* bundle : {"Preprocessor", "Encoder", "Decoder", "JointDecision"}) {
      const std::string b = std::string(bundle) + ".mlmodelc/";
      hub.addFile(kParakeet, b + "coremldata.bin", "{\"bundle\":\"" + std::string(bundle) + "\"}");
      hub.addFile(kParakeet, b + "weights/weight.bin", std::string(1000, 'w'));
    }
    hub.addFile(kParakeet, "Encoder.mlmodelc/empty.bin", "");
    hub.addFile(kParakeet, "Encoder.mlmodelc/weights #1?/w.bin", "odd name");
    hub.addFile(kParakeet, "parakeet_vocab.json", "{\"0\":\"a\"}");
    hub.addFile(kParakeet, "config.json", "{}");
    hub.addFile(kParakeet, "notes.txt", "notes");
    hub.addFile(kParakeet, "README.md", "# not fetched");
    hub.addFile(kParakeet, "extra/info.json", "{}");

    for (const char* sub : {"160ms", "320ms"}) {
      for (const char* bundle : {"streaming_encoder", "decoder", "joint_decision"})
        hub.addFile(kEou, std::string(sub) + "/" + bundle + ".mlmodelc/coremldata.bin", sub);
      hub.addFile(kEou, std::string(sub) + "/vocab.json", std::string("{\"rate\":\"") + sub + "\"}");
      hub.addFile(kEou, std::string(sub) + "/tokenizer.model", "spm");
      hub.addFile(kEou, std::string(sub) + "/notes.txt", "skipped with a sub-folder");
    }
    hub.addFile(kEou, "config.json", "{}");
  }

  std::vector<std::string> requestedPaths() const {
    std::vector<std::string> out;
    for (const auto& r : hub.requests()) out.push_back(r.path);
    return out;
  }

  LoopbackHub hub;
  testsupport::TempDir cache;
  ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
  // The hub's listing walk itself, as for a hub serving bundles in our format.
  ScopedEnv bundles{platform::modelhub::sourceOverrideVariable("parakeet-tdt-0.6b-v3"), "bundles"};
  ScopedEnv eouBundles{platform::modelhub::sourceOverrideVariable("parakeet-realtime-eou-120m"), "bundles"};
  ScopedEnv vadBundles{platform::modelhub::sourceOverrideVariable("silero-vad"), "bundles"};
  ScopedEnv token1{"HF_TOKEN", std::nullopt};
  ScopedEnv token2{"HUGGING_FACE_HUB_TOKEN", std::nullopt};
  ScopedEnv token3{"HUGGINGFACEHUB_API_TOKEN", std::nullopt};
  ScopedEnv proxy1{"https_proxy", std::nullopt};
  ScopedEnv proxy2{"http_proxy", std::nullopt};
};

TEST_F(HubDownload, KeepsRequiredBundlesAndTopLevelDataAndNeverRefetches) {
  const fs::path folder = cache.path() / "parakeet-tdt-0.6b-v3-coreml";
  // Present before the download, with other contents: never fetched again, whatever its size.
  fs::create_directories(folder);
  std::ofstream(folder / "parakeet_vocab.json") << "local";

  DownloadUtils::downloadRepo(Repo::parakeet, cache.path(), std::nullopt);

  const std::set<std::string> expected = {
      "Preprocessor.mlmodelc/coremldata.bin",  "Preprocessor.mlmodelc/weights/weight.bin",
      "Encoder.mlmodelc/coremldata.bin",       "Encoder.mlmodelc/weights/weight.bin",
      "Encoder.mlmodelc/empty.bin",            "Encoder.mlmodelc/weights #1?/w.bin",
      "Decoder.mlmodelc/coremldata.bin",       "Decoder.mlmodelc/weights/weight.bin",
      "JointDecision.mlmodelc/coremldata.bin", "JointDecision.mlmodelc/weights/weight.bin",
      "parakeet_vocab.json",                   "config.json",
      "notes.txt"};
  EXPECT_EQ(filesUnder(folder), expected);
  EXPECT_EQ(readFile(folder / "parakeet_vocab.json"), "local");
  EXPECT_EQ(readFile(folder / "Encoder.mlmodelc/weights/weight.bin"), std::string(1000, 'w'));
  EXPECT_EQ(readFile(folder / "Encoder.mlmodelc/weights #1?/w.bin"), "odd name");

  const auto paths = requestedPaths();
  const auto requested = [&](const std::string& p) { return std::count(paths.begin(), paths.end(), p); };
  EXPECT_EQ(requested(LoopbackHub::listingPath(kParakeet)), 1);
  EXPECT_EQ(requested(LoopbackHub::listingPath(kParakeet, "Encoder.mlmodelc/weights #1?")), 1);
  EXPECT_EQ(requested(LoopbackHub::listingPath(kParakeet, "extra")), 0);
  for (const char* never : {"README.md", "extra/info.json", "parakeet_vocab.json", "Encoder.mlmodelc/empty.bin"})
    EXPECT_EQ(requested(LoopbackHub::filePath(kParakeet, never)), 0) << never;
  // Listing paths are percent-encoded like file paths: "#" and "?" stay in the path.
  bool sawEncodedListing = false;
  for (const auto& r : hub.requests())
    sawEncodedListing |= r.rawPath.ends_with("weights%20%231%3F");
  EXPECT_TRUE(sawEncodedListing);

  // A second run lists again but fetches no file.
  hub.clearRequests();
  DownloadUtils::downloadRepo(Repo::parakeet, cache.path(), std::nullopt);
  for (const auto& p : requestedPaths()) EXPECT_TRUE(p.starts_with("/api/models/")) << p;
}

TEST_F(HubDownload, SubFolderIsStrippedAndOnlyItsFilesAreKept) {
  // The sub-folder's listing as the tree gives it, plus an entry that is absolute once "160ms/"
  // is taken off.
  const fs::path outside = cache.path() / "outside.json";
  nlohmann::json entries = nlohmann::json::array();
  for (const char* bundle : {"streaming_encoder", "decoder", "joint_decision"})
    entries.push_back({{"type", "directory"}, {"path", std::string("160ms/") + bundle + ".mlmodelc"}});
  for (const char* file : {"vocab.json", "tokenizer.model", "notes.txt"})
    entries.push_back({{"type", "file"}, {"path", std::string("160ms/") + file}});
  entries.push_back({{"type", "file"}, {"path", "160ms/" + outside.string()}, {"size", 2}});
  hub.setRules({{.path = LoopbackHub::listingPath(kEou, "160ms"), .body = entries.dump()}});

  DownloadUtils::downloadRepo(Repo::parakeetEou160, cache.path(), std::nullopt);
  EXPECT_FALSE(fs::exists(outside));
  const fs::path folder = cache.path() / "parakeet-eou-streaming" / "160ms";
  const std::set<std::string> expected = {"streaming_encoder.mlmodelc/coremldata.bin", "decoder.mlmodelc/coremldata.bin",
                                          "joint_decision.mlmodelc/coremldata.bin", "vocab.json", "tokenizer.model"};
  EXPECT_EQ(filesUnder(folder), expected);
  EXPECT_EQ(readFile(folder / "vocab.json"), "{\"rate\":\"160ms\"}");
  EXPECT_FALSE(fs::exists(cache.path() / "parakeet-eou-streaming" / "320ms"));
  ASSERT_FALSE(hub.requests().empty());
  EXPECT_EQ(hub.requests().front().path, LoopbackHub::listingPath(kEou, "160ms"));
}

TEST_F(HubDownload, OddListingEntriesAreSkippedAndASelfListingFolderEndsTheWalk) {
  const std::string bundle = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
  hub.addFile(kVad, bundle + "/coremldata.bin", "{}");
  hub.addFile(kVad, bundle + "/model.onnx", "graph");
  const nlohmann::json entries = nlohmann::json::array({
      {{"type", "directory"}, {"path", bundle}},  // the folder lists itself
      {{"type", "file"}, {"path", bundle + "/coremldata.bin"}},  // no size: still fetched
      {{"type", "file"}, {"path", bundle + "/model.onnx"}, {"size", "5"}},  // non-integer size
      {{"type", "file"}, {"path", bundle + "/blank.txt"}, {"size", 0}},  // empty, never requested
      {{"type", "file"}, {"path", "../escape.json"}, {"size", 2}},
      {{"type", "file"}, {"path", "/etc/absolute.json"}, {"size", 2}},
      {{"type", "file"}, {"path", bundle + "/../../up.json"}, {"size", 2}},
      {{"type", "file"}, {"path", 7}},
      {{"type", "symlink"}, {"path", bundle + "/link"}},
  });
  hub.setRules({{.path = LoopbackHub::listingPath(kVad, bundle), .body = entries.dump()}});

  DownloadUtils::downloadRepo(Repo::vad, cache.path(), std::nullopt);

  const fs::path folder = cache.path() / "silero-vad-coreml";
  EXPECT_EQ(filesUnder(cache.path()),
            (std::set<std::string>{"silero-vad-coreml/" + bundle + "/coremldata.bin",
                                   "silero-vad-coreml/" + bundle + "/model.onnx",
                                   "silero-vad-coreml/" + bundle + "/blank.txt"}));
  EXPECT_EQ(readFile(folder / bundle / "model.onnx"), "graph");
  EXPECT_EQ(fs::file_size(folder / bundle / "blank.txt"), 0u);
  const auto paths = requestedPaths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), LoopbackHub::listingPath(kVad, bundle)), 1);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), LoopbackHub::filePath(kVad, bundle + "/blank.txt")), 0);
  for (const auto& p : paths) EXPECT_EQ(p.find("escape"), std::string::npos) << p;
}

TEST_F(HubDownload, HubFailuresBecomeTheirErrors) {
  struct Case {
    const char* name;
    LoopbackHub::Rule rule;
    HubError::Kind kind;
    int statusCode;        // rateLimited only
    std::string what;
  };
  const std::string weight = "Encoder.mlmodelc/weights/weight.bin";
  const std::vector<Case> cases = {
      {"listing 503", {.path = LoopbackHub::listingPath(kParakeet), .status = 503}, HubError::Kind::rateLimited, 503,
       "Hugging Face rate limit encountered: Rate limited while listing files"},
      {"listing 429", {.path = LoopbackHub::listingPath(kParakeet), .status = 429}, HubError::Kind::rateLimited, 429,
       "Hugging Face rate limit encountered: Rate limited while listing files"},
      {"file 503", {.path = LoopbackHub::filePath(kParakeet, weight), .status = 503}, HubError::Kind::rateLimited, 503,
       "Hugging Face rate limit encountered: Rate limited while downloading " + weight},
      {"file 404", {.path = LoopbackHub::filePath(kParakeet, weight), .status = 404}, HubError::Kind::downloadFailed, 0,
       "Failed to download " + weight + ": HTTP error 404"},
      // An error body longer than the file is no file that is too large: the status is the answer.
      {"file 403 with an error body longer than the file",
       {.path = LoopbackHub::filePath(kParakeet, weight), .status = 403, .body = std::string(4000, 'e')},
       HubError::Kind::downloadFailed, 0,
       "Failed to download " + weight + ": HTTP error 403: " + kParakeet +
           " is gated: accept its conditions on the model hub, then set HF_TOKEN to an access token of that account"},
      {"file 500 with an error body longer than the file",
       {.path = LoopbackHub::filePath(kParakeet, weight), .status = 500, .body = std::string(4000, 'e')},
       HubError::Kind::downloadFailed, 0, "Failed to download " + weight + ": HTTP error 500"},
      // A refused listing lists nothing; the refusal, not a missing name, is what the user is told.
      {"listing 401 with an error object",
       {.path = LoopbackHub::listingPath(kParakeet), .status = 401, .body = R"({"error":"Invalid credentials"})"},
       HubError::Kind::downloadFailed, 0,
       "Failed to download " + kParakeet + ": HTTP error 401: " + kParakeet +
           " is gated: accept its conditions on the model hub, then set HF_TOKEN to an access token of that account"},
      {"sub-folder listing 404",
       {.path = LoopbackHub::listingPath(kParakeet, "Decoder.mlmodelc"), .status = 404, .body = R"({"error":"x"})"},
       HubError::Kind::modelNotFound, 0, "Model file not found: Decoder.mlmodelc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    hub.setRules({c.rule});
    try {
      DownloadUtils::downloadRepo(Repo::parakeet, dir.path(), std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const HubError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), c.what);
      if (c.kind == HubError::Kind::rateLimited) {
        EXPECT_EQ(e.statusCode(), c.statusCode);
      }
      if (c.kind == HubError::Kind::downloadFailed) {
        const bool listing = c.rule.path.find("/tree/") != std::string::npos;
        EXPECT_EQ(e.path(), listing ? kParakeet : weight);
        EXPECT_EQ(e.underlyingDomain(), "HTTP");
        EXPECT_EQ(e.underlyingCode(), c.rule.status);
      }
    }
    // A failed file leaves nothing under its name and no temporary file behind.
    for (const auto& f : filesUnder(dir.path())) EXPECT_EQ(f.find(".download-"), std::string::npos) << f;
    if (c.rule.path.ends_with(weight)) {
      EXPECT_FALSE(fs::exists(dir.path() / "parakeet-tdt-0.6b-v3-coreml" / weight));
    }
  }
}

TEST_F(HubDownload, MalformedListingsFailWithTheParserError) {
  for (const char* body : {"{not json", "42", ""}) {
    SCOPED_TRACE(body);
    hub.setRules({{.path = LoopbackHub::listingPath(kParakeet), .body = body}});
    EXPECT_THROW(DownloadUtils::downloadRepo(Repo::parakeet, cache.path(), std::nullopt), std::exception);
    EXPECT_TRUE(filesUnder(cache.path()).empty());
  }
}

// What the hub's listing says of a file is checked as it arrives: its blob id, its size as the
// bound of its body; a listing is read within its bounds. Nothing stays under the file's name.
TEST_F(HubDownload, AHostileHubEndsWithOneErrorAndNothingUnderTheName) {
  const std::string weight = "Encoder.mlmodelc/weights/weight.bin";
  struct Case {
    const char* name;
    LoopbackHub::Rule rule;
    platform::modelhub::HubErrc code;
  } cases[] = {
      {"a flipped bit", {.path = LoopbackHub::filePath(kParakeet, weight), .flip = 500},
       platform::modelhub::HubErrc::checksumMismatch},
      {"a body far beyond the listed 1000 bytes",
       {.path = LoopbackHub::filePath(kParakeet, weight), .flood = std::uint64_t{64} << 20},
       platform::modelhub::HubErrc::http},
      {"a listing nested past the bound",
       {.path = LoopbackHub::listingPath(kParakeet), .body = std::string(1 << 20, '[')},
       platform::modelhub::HubErrc::invalidListing},
      {"a listing of more entries than allowed",
       {.path = LoopbackHub::listingPath(kParakeet),
        .body = [] {
          std::string body = "[";
          for (std::size_t i = 0; i <= platform::modelhub::kMaxListingElements; ++i) body += R"({"type":"file","path":"x.bin"},)";
          body.back() = ']';
          return body;
        }()},
       platform::modelhub::HubErrc::invalidListing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    hub.setRules({c.rule});
    const std::uint64_t floodedBefore = hub.floodSent();
    try {
      DownloadUtils::downloadRepo(Repo::parakeet, dir.path(), std::nullopt);
      ADD_FAILURE() << "no error";
    } catch (const platform::modelhub::HubError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir.path() / "parakeet-tdt-0.6b-v3-coreml" / weight));
    for (const auto& f : filesUnder(dir.path())) EXPECT_EQ(f.find(".download-"), std::string::npos) << f;
    EXPECT_LT(hub.floodSent() - floodedBefore, std::uint64_t{48} << 20) << "the body was stopped at its bound";
  }
}

bool holdsControlCharacters(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// The walk reads names by the rules every road keeps: a name with control characters is never
// kept, written or shown raw, and skipped as an absolute one is.
TEST_F(HubDownload, ANameWithControlCharactersIsNeverWritten) {
  const std::string bundle = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
  hub.addFile(kVad, bundle + "/coremldata.bin", "{}");
  hub.addFile(kVad, bundle + "/model.onnx", "graph");
  const nlohmann::json entries = nlohmann::json::array({
      {{"type", "file"}, {"path", bundle + "/coremldata.bin"}, {"size", 2}},
      {{"type", "file"}, {"path", bundle + "/model.onnx"}, {"size", 5}},
      {{"type", "file"}, {"path", bundle + "/x\x1b]0;pwned\x07.bin"}, {"size", 2}},
      {{"type", "file"}, {"path", bundle + "/" + std::string(5000, 'n')}, {"size", 2}},
  });
  hub.setRules({{.path = LoopbackHub::listingPath(kVad, bundle), .body = entries.dump()}});
  DownloadUtils::downloadRepo(Repo::vad, cache.path(), std::nullopt);
  EXPECT_EQ(filesUnder(cache.path()), (std::set<std::string>{"silero-vad-coreml/" + bundle + "/coremldata.bin",
                                                             "silero-vad-coreml/" + bundle + "/model.onnx"}));
  for (const auto& r : hub.requests()) EXPECT_FALSE(holdsControlCharacters(r.path)) << r.path;
}

// A walk is bounded as every road's is: how deep its folders nest, how many entries and how many
// bytes of listings it reads. It ends with one short error, having written nothing odd.
TEST_F(HubDownload, AWalkEndsAtItsBounds) {
  const std::string bundle = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
  hub.addFile(kVad, bundle + "/coremldata.bin", "{}");
  const std::string bundleListing = LoopbackHub::listingPath(kVad, bundle);
  const std::string manyEntries = [] {
    std::string body = "[";
    for (std::size_t i = 0; i < platform::modelhub::kMaxListingElements; ++i)
      body += R"({"type":"file","path":"silero-vad-unified-256ms-v6.0.0.mlmodelc/other.bin"},)";
    body.back() = ']';
    return body;
  }();
  struct Case {
    const char* name;
    LoopbackHub::Rule rule;
    std::string says;
  } cases[] = {
      {"folders without end", {.path = bundleListing, .prefix = true, .nest = true}, "nest more than 64 deep"},
      {"a name of two megabytes in every folder",
       {.path = bundleListing, .prefix = true, .body = std::string(2 << 20, 'n'), .nest = true}, "listings pass"},
      {"folders of the most entries an answer may hold",
       {.path = bundleListing, .prefix = true, .body = manyEntries}, "more than 100000 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    std::vector<LoopbackHub::Rule> rules = {c.rule};
    if (c.rule.body == manyEntries) {
      // Six folders of them: more entries than one walk may read.
      nlohmann::json folders = nlohmann::json::array();
      for (int i = 0; i < 6; ++i) folders.push_back({{"type", "directory"}, {"path", bundle + "/f" + std::to_string(i)}});
      rules.insert(rules.begin(), {.path = bundleListing, .body = folders.dump()});
    }
    hub.setRules(rules);
    try {
      DownloadUtils::downloadRepo(Repo::vad, dir.path(), std::nullopt);
      ADD_FAILURE() << "downloaded";
    } catch (const platform::modelhub::HubError& e) {
      EXPECT_EQ(e.code(), platform::modelhub::HubErrc::invalidListing) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_LT(std::string(e.what()).size(), 300u);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "another error: " << e.what();
    }
    EXPECT_TRUE(filesUnder(dir.path()).empty());
  }
}

// Every download client of the program gives up a connection that stops sending within a minute
// (the synthesiser's encoder once waited half an hour per request): each client's fetch of a file
// whose answer stalls half-way ends with the idle time-out, all of them at once. A client with a
// setting of its own would still be waiting at the deadline.
TEST(DownloadDefaults, EveryClientGivesUpAnIdleConnectionWithinAMinute) {
  EXPECT_LE(platform::http::kIdleTimeoutSeconds, 60.0);
  EXPECT_EQ(DownloadUtils::DownloadConfig::defaultConfig().timeout, platform::http::kIdleTimeoutSeconds);
  std::optional<LoopbackHub> hub(std::in_place);
  testsupport::TempDir cache;
  ScopedEnv registry("REGISTRY_URL", hub->baseURL());
  ScopedEnv token("HF_TOKEN", std::nullopt);
  ScopedEnv eouBundles(platform::modelhub::sourceOverrideVariable("parakeet-realtime-eou-120m"), "bundles");
  platform::http::Session session;
  const AppLogger logger("DownloadDefaultsTest");
  struct Client {
    const char* name;
    std::string repo, path;  // the file whose answer stalls
    std::function<void()> fetch;
  };
  const std::vector<Client> clients = {
      {"snapshot client", "mlx-community/Idle", "w.bin",
       [&] {
         platform::modelhub::HubClient(
             {.endpoint = hub->baseURL(), .token = std::nullopt, .downloadBase = cache.path() / "snapshot"})
             .snapshot("mlx-community/Idle", "main", {"*.bin"});
       }},
      {"published fetch", "maker/idle", "w.bin",
       [&] {
         platform::modelhub::PublishedSource source;
         source.key = "idle";
         source.repository = "maker/idle";
         source.dataFiles = {{"w.bin", {"w.bin"}}};
         platform::modelhub::fetchPublished(source, cache.path() / "published", {.endpoint = hub->baseURL(), .token = std::nullopt});
       }},
      {"speech package", kEou, "160ms/vocab.json",
       [&] { DownloadUtils::downloadRepo(Repo::parakeetEou160, cache.path() / "speech", std::nullopt); }},
      {"speech synthesiser's encoder", "CorvaneInference/pocket-tts-coreml", "mimi_encoder.mlmodelc/model.onnx",
       [&] { PocketTtsResourceDownloader::downloadMimiEncoder(cache.path() / "tts" / "pocket-tts"); }},
      {"Qwen3 embeddings", "CorvaneInference/qwen3-asr-0.6b-coreml",
       "qwen3-asr-0.6b-coreml-f32/qwen3_asr_embeddings.bin",
       [&] { DownloadUtils::downloadRepoFile(Repo::qwen3Asr, "qwen3_asr_embeddings.bin", cache.path() / "qwen3"); }},
      {"asset downloader", "CorvaneInference/pocket-tts-coreml", "voices/idle.bin",
       [&] {
         AssetDownloader::ensure({"idle asset", hub->baseURL() + LoopbackHub::filePath("CorvaneInference/pocket-tts-coreml", "voices/idle.bin"),
                                  cache.path() / "asset.bin", false,
                                  AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover())},
                                 session, logger);
       }},
  };
  std::vector<LoopbackHub::Rule> stalls;
  for (const Client& c : clients) {
    hub->addFile(c.repo, c.path, std::string(1000, 'w'));  // more than the stalled answer announces
    stalls.push_back({.path = LoopbackHub::filePath(c.repo, c.path), .body = std::string(100, 'h'), .stall = true});
  }
  hub->setRules(stalls);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::optional<std::string>> errors(clients.size());  // set once a client has ended
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < clients.size(); ++i)
    threads.emplace_back([&, i] {
      std::string error = "(no error)";
      try {
        clients[i].fetch();
      } catch (const std::exception& e) {
        error = e.what();
      }
      std::lock_guard lock(mutex);
      errors[i] = error;
      changed.notify_all();
    });
  std::vector<std::optional<std::string>> atDeadline;
  {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(90), [&] {
      return std::all_of(errors.begin(), errors.end(), [](const auto& e) { return e.has_value(); });
    });
    atDeadline = errors;
  }
  hub.reset();  // ends the stalls of any client still waiting
  threads.clear();
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(clients[i].name);
    ASSERT_TRUE(atDeadline[i]) << "still waiting after 90 s";
    EXPECT_NE(atDeadline[i]->find("timed out"), std::string::npos) << *atDeadline[i];
  }
}

TEST_F(HubDownload, EveryRequestCarriesTheBearerTokenOfTheFirstVariableSet) {
  struct Case {
    std::optional<std::string> hf, hub, api;
    std::optional<std::string> header;  // as the server saw it
  };
  const Case cases[] = {
      {"first", "second", "third", "Bearer first"},
      {std::nullopt, "second", "third", "Bearer second"},
      {std::nullopt, std::nullopt, "third", "Bearer third"},
      {"", "second", std::nullopt, "Bearer "},  // set but empty still counts
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("none"));
    ScopedEnv a("HF_TOKEN", c.hf), b("HUGGING_FACE_HUB_TOKEN", c.hub), d("HUGGINGFACEHUB_API_TOKEN", c.api);
    testsupport::TempDir dir;
    hub.clearRequests();
    DownloadUtils::downloadRepo(Repo::parakeetEou160, dir.path(), std::nullopt);
    const auto requests = hub.requests();
    ASSERT_GT(requests.size(), 5u);
    for (const auto& r : requests) {
      if (c.header) {
        ASSERT_TRUE(r.authorization) << r.path;
        EXPECT_EQ(*r.authorization, *c.header) << r.path;
      } else {
        EXPECT_FALSE(r.authorization) << r.path;
      }
    }
  }
}

TEST_F(HubDownload, TheTokenNeverFollowsARedirectToAnotherHost) {
  ScopedEnv token("HF_TOKEN", "secret-token");
  const std::string moved = "160ms/vocab.json";
  hub.addFile("Mirror/copy", moved, "{\"rate\":\"160ms\"}");  // the same bytes as the listed file
  // "localhost" is another host name for the same server.
  hub.setRules({{.path = LoopbackHub::filePath(kEou, moved),
                 .redirect = "http://localhost:" + std::to_string(hub.port()) + "/Mirror/copy/resolve/main/" + moved}});

  DownloadUtils::downloadRepo(Repo::parakeetEou160, cache.path(), std::nullopt);

  EXPECT_EQ(readFile(cache.path() / "parakeet-eou-streaming/160ms/vocab.json"), "{\"rate\":\"160ms\"}");
  int redirected = 0;
  for (const auto& r : hub.requests()) {
    if (r.path == LoopbackHub::filePath("Mirror/copy", moved)) {
      ++redirected;
      EXPECT_FALSE(r.authorization);
    } else {
      EXPECT_EQ(r.authorization, "Bearer secret-token") << r.path;
    }
  }
  EXPECT_EQ(redirected, 1);
}

TEST_F(HubDownload, TheTokenIsNotSentOverPlainHttpToAnotherMachine) {
  // The loopback server stands in as the proxy for a remote plain-http hub.
  ScopedEnv token("HF_TOKEN", "secret-token");
  ScopedEnv remote("REGISTRY_URL", "http://hub.remote.invalid");
  ScopedEnv proxy("http_proxy", hub.baseURL());
  std::string stderrText;
  stderrText = testsupport::captureStderr([&] {
    DownloadUtils::downloadRepo(Repo::parakeetEou160, cache.path(), std::nullopt,
                                {.session = DownloadUtils::makeSession(), .stop = {}});
  });

  const auto requests = hub.requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) {
    EXPECT_TRUE(r.target.starts_with("http://hub.remote.invalid/")) << r.target;
    EXPECT_FALSE(r.authorization) << r.path;
  }
  EXPECT_EQ(filesUnder(cache.path() / "parakeet-eou-streaming/160ms").size(), 5u);
  EXPECT_NE(stderrText.find("Not sending the access token over plain http to hub.remote.invalid"), std::string::npos)
      << stderrText;
  EXPECT_EQ(stderrText.find("secret-token"), std::string::npos);
}

TEST_F(HubDownload, FileFetchRetriesRateLimitsWithDoublingBackoff) {
  const std::string path = "160ms/vocab.json";
  const std::string url = hub.baseURL() + LoopbackHub::filePath(kEou, path);
  struct Case {
    const char* name;
    int failures;  // 503 answers before the file is served
    int status;
    int maxAttempts;
    int expectedRequests;
    bool succeeds;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"two rate limits, then the file", 2, 503, 3, 3, true,
       {"Download attempt 1 for vocab failed: Hugging Face rate limit encountered: HTTP 503. Retrying in 0.3s.",
        "Download attempt 2 for vocab failed: Hugging Face rate limit encountered: HTTP 503. Retrying in 0.6s."}},
      {"one attempt only", 1, 429, 1, 1, false, {}},
      {"not found every time", -1, 404, 2, 2, false,
       {"Download attempt 1 for vocab failed: Received an invalid response from Hugging Face.. Retrying in 0.3s."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub.setRules({{.path = LoopbackHub::filePath(kEou, path), .status = c.status, .times = c.failures}});
    hub.clearRequests();
    std::string body;
    bool threw = false;
    const std::string err = testsupport::captureStderr([&] {
      try {
        body = DownloadUtils::fetchHuggingFaceFile(url, "vocab", c.maxAttempts, 0.3);
      } catch (const HubError&) {
        threw = true;
      }
    });
    EXPECT_EQ(threw, !c.succeeds);
    if (c.succeeds) {
      EXPECT_EQ(body, "{\"rate\":\"160ms\"}");
    }
    EXPECT_EQ(static_cast<int>(hub.requests().size()), c.expectedRequests);
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] [CorvaneAudio.") + 31));
    EXPECT_EQ(lines, c.warnings) << err;
  }
}

// One session for the process, made at its first request with the proxies of that moment: after
// the proxy variable is gone, requests still go through the proxy. Runs in a fresh process, where no
// request has been made yet.
TEST_F(HubDownload, EveryRequestGoesThroughOneSessionMadeAtTheFirstRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto body = [&] {
    ScopedEnv remote("REGISTRY_URL", "http://hub.remote.invalid");
    std::optional<ScopedEnv> proxy;
    proxy.emplace("http_proxy", hub.baseURL());
    std::vector<std::shared_ptr<platform::http::Session>> sessions(8);
    {
      std::vector<std::jthread> threads;
      for (auto& s : sessions) threads.emplace_back([&s] { s = DownloadUtils::sharedSession(); });
    }
    for (const auto& s : sessions)
      if (s != sessions.front()) std::_Exit(2);
    proxy.reset();  // later changes do not reach the session
    try {
      DownloadUtils::downloadRepo(Repo::parakeetEou160, cache.path(), std::nullopt);
      DownloadUtils::fetchWithAuth("http://hub.remote.invalid" + LoopbackHub::filePath(kEou, "160ms/vocab.json"));
    } catch (const std::exception&) {
      std::_Exit(3);
    }
    if (DownloadUtils::sharedSession() != sessions.front()) std::_Exit(4);
    if (filesUnder(cache.path() / "parakeet-eou-streaming/160ms").size() != 5u) std::_Exit(5);
    std::_Exit(0);
  };
  EXPECT_EXIT(body(), testing::ExitedWithCode(0), "");
}

// Stopping the caller during a backoff ends the fetch with the cancellation at once: no further
// attempt, no further warning.
TEST_F(HubDownload, AStopDuringTheBackoffEndsTheFetch) {
  const std::string path = "160ms/vocab.json";
  hub.setRules({{.path = LoopbackHub::filePath(kEou, path), .status = 503}});
  hub.clearRequests();
  std::stop_source stop;
  std::jthread stopper([&] {
    // Stops once the first attempt has reached the hub (bounded, however slow the machine).
    for (int i = 0; i < 6000 && hub.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.request_stop();
  });
  std::optional<platform::http::HttpErrc> code;
  const std::string err = testsupport::captureStderr([&] {
    try {
      DownloadUtils::fetchHuggingFaceFile(hub.baseURL() + LoopbackHub::filePath(kEou, path), "vocab", 3, 600.0,
                                          {.session = nullptr, .stop = stop.get_token()});
    } catch (const platform::http::HttpError& e) {
      code = e.code();
    }
  });
  EXPECT_EQ(code, platform::http::HttpErrc::cancelled);
  EXPECT_EQ(hub.requests().size(), 1u);
  EXPECT_NE(err.find("Download attempt 1 for vocab failed"), std::string::npos) << err;
  EXPECT_EQ(err.find("Download attempt 2"), std::string::npos) << err;
}

}  // namespace
}  // namespace corvane
