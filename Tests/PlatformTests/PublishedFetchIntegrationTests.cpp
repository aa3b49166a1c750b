// A published source fetched from a loopback hub that serves a flat repository as the real hub
// does (listings with nested paths and sizes, large files through a 302 to a content server on a
// second port) and laid out as bundles the neural runtime loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "Platform/ModelHub/PublishedFetch.hpp"
#include "Platform/NeuralRuntime/BundleDescriptor.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Tests/Support/Eventually.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/ReadOnlyView.hpp"
#include "Tests/Support/Tools.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace platform::modelhub {
namespace {

namespace fs = std::filesystem;
using testsupport::LoopbackHub;
using testsupport::TempDir;

constexpr const char* kRepo = "maker/tiny-onnx";
const fs::path kTiny = testsupport::fixturesDir() / "published" / "tiny";

PublishedSource tinySource(std::string variant = "fp32") {
  PublishedSource s;
  s.key = "tiny-v1";
  s.modelId = "test/tiny";
  s.repository = kRepo;
  s.variant = std::move(variant);
  s.bundles = {{"Scale.mlmodelc",
                {{"fp32", {"onnx/model.onnx", "onnx/model.onnx_data"}}, {"int8", {"onnx/model_int8.onnx"}}},
                R"({"inputs": [{"name": "input", "graphName": "x", "dataType": "float32", "shape": [1, 4]}],
                    "outputs": [{"name": "output", "graphName": "y", "dataType": "float32"}],
                    "metadata": {"maker": "tiny"}})"}};
  s.dataFiles = {{"vocab.json", {"vocab.txt"}, "piece-vocabulary-json"}, {"config.json", {"config.json"}}};
  return s;
}



bool anyTemporary(const fs::path& root) {
  std::error_code ignored;
  for (const auto& entry : fs::recursive_directory_iterator(root, ignored))
    if (entry.path().filename().string().find(".download-") != std::string::npos) return true;
  return false;
}

// x * W through the laid-out bundle: [1, 2, 3, 4] * W.
std::vector<float> runScale(const fs::path& bundle) {
  const nn::Model model = nn::Model::load(bundle);
  nn::MultiArray x({1, 4}, nn::MultiArrayDataType::float32);
  for (int i = 0; i < 4; ++i) x.set(i, i + 1);
  const auto y = model.prediction(nn::DictionaryFeatureProvider{{"input", x}}).multiArray("output");
  std::vector<float> out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<float>(y->at(i)));
  return out;
}

std::vector<LoopbackHub::RequestRecord> fileRequests(const LoopbackHub& hub) {
  std::vector<LoopbackHub::RequestRecord> out;
  for (const auto& r : hub.requests())
    if (r.content || r.path.find("/resolve/") != std::string::npos) out.push_back(r);
  return out;
}

class PublishedFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.addTree(kRepo, "", kTiny);
    hub.serveLinked({".onnx", ".onnx_data"});
  }
  PublishedFetchOptions options(std::optional<std::string> token = std::nullopt) {
    return {.endpoint = hub.baseURL(), .token = std::move(token)};
  }
  LoopbackHub hub;
  TempDir cache;
  fs::path folder = cache.path() / "tiny";
};

TEST_F(PublishedFetch, LaysOutBundlesThroughTheContentServerWithoutTheToken) {
  std::vector<double> progress;
  auto opts = options("secret");
  opts.progress = [&](double f) { progress.push_back(f); };
  fetchPublished(tinySource(), folder, opts);

  EXPECT_EQ(testsupport::filesUnder(folder), (std::vector<std::string>{"Scale.mlmodelc/coremldata.bin",
                                                          "Scale.mlmodelc/model.onnx",
                                                          "Scale.mlmodelc/model.onnx_data", "config.json",
                                                          "vocab.json"}))
      << "the fetched originals are gone once laid out";
  EXPECT_EQ(runScale(folder / "Scale.mlmodelc"), (std::vector<float>{1, 4, 9, 16})) << "the external data was found";
  EXPECT_EQ(testsupport::fileBytes(folder / "vocab.json"), "{\"0\":\"\xE2\x96\x81" "a\",\"1\":\"\xE2\x96\x81" "b c\",\"2\":\"<blk>\"}");
  EXPECT_EQ(testsupport::fileBytes(folder / "config.json"), testsupport::fileBytes(kTiny / "config.json"));
  const auto descriptor = nn::readBundleDescriptor(folder / "Scale.mlmodelc");
  EXPECT_EQ(descriptor.graphFileName, "model.onnx");
  EXPECT_EQ(descriptor.description.metadata.at("maker"), "tiny");
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);

  // The hub hears the token on every request; the content server, another host, never does.
  int content = 0;
  for (const auto& r : hub.requests()) {
    SCOPED_TRACE(r.path);
    if (r.content) {
      ++content;
      EXPECT_EQ(r.authorization, std::nullopt);
      EXPECT_TRUE(r.path.starts_with(LoopbackHub::contentPath(kRepo, "onnx/"))) << "only the linked files go there";
    } else {
      EXPECT_EQ(r.authorization, "Bearer secret");
      EXPECT_EQ(r.path.find("README"), std::string::npos) << "only the named files are fetched";
    }
  }
  EXPECT_EQ(content, 2);
  EXPECT_TRUE(publishedPresent(tinySource(), folder));
  EXPECT_TRUE(checkCachedFiles(folder).intact()) << "every file laid out keeps its digest beside it";

  hub.clearRequests();
  fetchPublished(tinySource(), folder, options());
  EXPECT_TRUE(hub.requests().empty()) << "a complete folder needs nothing";
}

TEST_F(PublishedFetch, TheInt8VariantFetchesOnlyItsOwnGraph) {
  fetchPublished(tinySource("int8"), folder, options());
  EXPECT_EQ(runScale(folder / "Scale.mlmodelc"), (std::vector<float>{0.5f, 2, 4.5f, 8}));
  for (const auto& r : fileRequests(hub)) EXPECT_EQ(r.path.find("model.onnx"), std::string::npos) << r.path;
}

// Each failure gives one error and leaves nothing that counts as present and no temporary.
TEST_F(PublishedFetch, FailuresLeaveNothingThatCountsAsPresent) {
  const std::string dataFile = LoopbackHub::contentPath(kRepo, "onnx/model.onnx_data");
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string endpoint;  // empty: the hub's
    HubErrc code;
    int fileRequests;  // hub and content server together
  } cases[] = {
      {"a file the listing lacks", [&] { fs::remove(hub.root() / kRepo / "onnx/model.onnx_data"); }, "",
       HubErrc::notFound, 0},
      {"a gated repository", [&] { hub.setRules({}, "token-we-lack"); }, "", HubErrc::authorizationRequired, 0},
      {"the hub is down", [] {}, testsupport::unreachableLoopbackURL(), HubErrc::http, 0},
      {"plain http to another machine", [] {}, "http://hub.example.invalid", HubErrc::invalidSource, 0},
      {"a fetch cut short", [&] { hub.setRules({{.path = dataFile, .body = std::string(8, 'x'), .cut = true}}); }, "",
       HubErrc::http, 4},
      // The redirect's X-Linked-Size contradicts the listing: refused before the content server is asked.
      {"a listing that gives another size",
       [&] {
         const auto graphSize = std::to_string(fs::file_size(kTiny / "onnx/model.onnx"));
         hub.setRules({{.path = LoopbackHub::listingPath(kRepo, "onnx"),
                        .body = R"([{"type": "file", "path": "onnx/model.onnx", "size": )" + graphSize + R"(},
                                    {"type": "file", "path": "onnx/model.onnx_data", "size": 5}])"}});
       },
       "", HubErrc::http, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.addTree(kRepo, "", kTiny);
    hub.setRules({});
    c.setUp();
    hub.clearRequests();
    fs::remove_all(folder);
    auto opts = options();
    if (!c.endpoint.empty()) opts.endpoint = c.endpoint;
    try {
      fetchPublished(tinySource(), folder, opts);
      ADD_FAILURE() << "fetched";
    } catch (const HubError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
    EXPECT_EQ(static_cast<int>(fileRequests(hub).size()), c.fileRequests);
    EXPECT_FALSE(publishedPresent(tinySource(), folder));
    EXPECT_FALSE(fs::exists(folder / "Scale.mlmodelc"));
    EXPECT_FALSE(anyTemporary(cache.path()));
  }
}

bool holdsControlCharacters(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// A hub or content server that misbehaves: one clear error, nothing that counts as present, no
// temporary, and nothing it sent is written raw into the message.
TEST_F(PublishedFetch, AHostileHubEndsWithOneErrorAndNothingPresent) {
  const std::string dataFile = "onnx/model.onnx_data";
  const std::string contentURL =
      "http://127.0.0.1:" + std::to_string(hub.contentPort()) + LoopbackHub::contentPath(kRepo, dataFile);
  const auto dataSize = std::to_string(fs::file_size(kTiny / dataFile));
  const auto graphSize = std::to_string(fs::file_size(kTiny / "onnx/model.onnx"));
  const std::string onnxListing = LoopbackHub::listingPath(kRepo, "onnx");
  const std::uint64_t flood = std::uint64_t{64} << 20;
  // A file of the same size with other bytes, in a repository of its own on the same hub.
  const std::string kOther = "other/tiny-onnx";
  hub.addFile(kOther, dataFile, std::string(fs::file_size(kTiny / dataFile), 'o'));
  const std::string sizesOnly = R"([{"type": "file", "path": "onnx/model.onnx", "size": )" + graphSize +
                                R"(}, {"type": "file", "path": "onnx/model.onnx_data", "size": )" + dataSize + "}]";
  const std::string flippedDigest = [&] {
    std::string bytes = testsupport::fileBytes(kTiny / dataFile);
    bytes[10] ^= 1;
    return digestOf(bytes).sha256;
  }();
  struct Case {
    const char* name;
    std::vector<LoopbackHub::Rule> rules;
    HubErrc code;
    std::string mentions;
    bool contentAsked = true;  // whether the content server was asked for the data file
  } cases[] = {
      {"a content server that flips one bit",
       {{.path = LoopbackHub::contentPath(kRepo, dataFile), .flip = 10}}, HubErrc::checksumMismatch, "SHA-256"},
      {"a redirect that names another digest",
       {{.path = LoopbackHub::filePath(kRepo, dataFile),
         .redirect = contentURL,
         .headers = {{"X-Linked-Etag", "\"" + std::string(64, 'f') + "\""}, {"X-Linked-Size", dataSize}}}},
       HubErrc::checksumMismatch, std::string(64, 'f'), false},
      {"a file kept in git with a flipped bit", {{.path = LoopbackHub::filePath(kRepo, "vocab.txt"), .flip = 0}},
       HubErrc::checksumMismatch, "git blob id"},
      // Only the hub's redirect says what the file must be: the content server cannot vouch for what it sends.
      {"a content server that names its own flipped bit",
       {{.path = onnxListing, .body = sizesOnly},
        {.path = LoopbackHub::contentPath(kRepo, dataFile),
         .headers = {{"X-Linked-Etag", "\"" + flippedDigest + "\""}, {"X-Linked-Size", dataSize}},
         .flip = 10}},
       HubErrc::checksumMismatch, "SHA-256"},
      // Nor can it steer the road back to the hub's address of another file, whose redirect
      // would then vouch for that file's bytes.
      {"a content server that detours through the hub to another repository's file",
       {{.path = onnxListing, .body = sizesOnly},
        {.path = LoopbackHub::contentPath(kRepo, dataFile), .redirect = hub.baseURL() + LoopbackHub::filePath(kOther, dataFile)}},
       HubErrc::checksumMismatch, "SHA-256"},
      // What neither the listing nor the hub's redirect names, nobody vouches for.
      {"a redirect whose X-Linked-Etag is empty",
       {{.path = onnxListing, .body = sizesOnly},
        {.path = LoopbackHub::filePath(kRepo, dataFile),
         .redirect = contentURL,
         .headers = {{"X-Linked-Etag", "\"\""}, {"X-Linked-Size", dataSize}}},
        {.path = LoopbackHub::contentPath(kRepo, dataFile), .flip = 10}},
       HubErrc::checksumMismatch, "names no digest"},
      {"a redirect whose X-Linked-Etag is malformed",
       {{.path = onnxListing, .body = sizesOnly},
        {.path = LoopbackHub::filePath(kRepo, dataFile),
         .redirect = contentURL,
         .headers = {{"X-Linked-Etag", "\"" + std::string(63, 'a') + "\""}, {"X-Linked-Size", dataSize}}},
        {.path = LoopbackHub::contentPath(kRepo, dataFile), .flip = 10}},
       HubErrc::checksumMismatch, "names no digest"},
      {"a content server that announces 200 MiB against the hub's size",
       {{.path = onnxListing,
         .body = R"([{"type": "file", "path": "onnx/model.onnx"}, {"type": "file", "path": "onnx/model.onnx_data"}])"},
        {.path = LoopbackHub::contentPath(kRepo, dataFile),
         .headers = {{"X-Linked-Size", std::to_string(std::uint64_t{200} << 20)}},
         .flood = std::uint64_t{200} << 20,
         .announce = true}},
       HubErrc::http, "larger than the hub said"},
      {"a body far beyond the listed size", {{.path = LoopbackHub::contentPath(kRepo, dataFile), .flood = flood}},
       HubErrc::http, "larger than the hub said"},
      // Without a size in the listing, the redirect's X-Linked-Size is the bound, before the body.
      {"a listing without sizes",
       {{.path = onnxListing,
         .body = R"([{"type": "file", "path": "onnx/model.onnx"}, {"type": "file", "path": "onnx/model.onnx_data"}])"},
        {.path = LoopbackHub::contentPath(kRepo, dataFile), .flood = flood}},
       HubErrc::http, "larger than the hub said"},
      {"a redirect to plain http on another machine",
       {{.path = LoopbackHub::filePath(kRepo, dataFile), .redirect = "http://cdn.remote.invalid/" + dataFile}},
       HubErrc::http, "plain http to another machine", false},
      {"a listing nested past the bound", {{.path = onnxListing, .body = std::string(100000, '[')}},
       HubErrc::invalidListing, "levels deep", false},
      {"a name that would forge a log line",
       {{.path = onnxListing,
         .body = R"([{"type": "file", "path": "onnx/x\n[ERROR] forged\u0000", "size": 1}])"}},
       HubErrc::invalidListing, "onnx/x\\n[ERROR] forged\\u{0000}", false},
      {"a very long name",
       {{.path = onnxListing, .body = R"([{"type": "file", "path": "onnx/)" + std::string(100000, 'n') + R"(", "size": 1}])"}},
       HubErrc::invalidListing, "(100005 bytes)", false},
  };
  // The session's http proxy is the hub: a hop it followed to another machine would reach it.
  testsupport::ScopedEnv proxy("http_proxy", hub.baseURL());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub.setRules(c.rules);
    hub.clearRequests();
    fs::remove_all(folder);
    const std::uint64_t floodedBefore = hub.floodSent();
    try {
      fetchPublished(tinySource(), folder, options("secret"));
      ADD_FAILURE() << "fetched";
    } catch (const HubError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
      EXPECT_FALSE(holdsControlCharacters(e.what())) << e.what();
      EXPECT_LT(std::string(e.what()).size(), 600u);
    }
    EXPECT_FALSE(publishedPresent(tinySource(), folder));
    EXPECT_FALSE(fs::exists(folder / "Scale.mlmodelc"));
    EXPECT_FALSE(anyTemporary(cache.path()));
    bool contentAsked = false;
    for (const auto& r : hub.requests()) {
      EXPECT_FALSE(r.target.starts_with("http://cdn.remote.invalid")) << "the refused hop was never asked";
      contentAsked = contentAsked || (r.content && r.path == LoopbackHub::contentPath(kRepo, dataFile));
    }
    EXPECT_EQ(contentAsked, c.contentAsked);
    EXPECT_LT(hub.floodSent() - floodedBefore, std::uint64_t{48} << 20) << "the body was stopped at its bound";
  }
}

// Two fetches of one source into `folder` at once: the first is held at its first file until the
// second is seen waiting for it (or, were there no lock, asking the hub, or done). Says whether the
// second waited and both ended well.
bool twoFetchesAtOnce(const LoopbackHub& hub, const fs::path& folder, const fs::path& release) {
  hub.setRules({{.path = LoopbackHub::contentPath(kRepo, "onnx/model.onnx"), .times = 1, .holdUntil = release.string()}});
  const auto run = [&](const std::string& token, const std::function<void(const std::string&)>& log) {
    try {
      fetchPublished(tinySource(), folder, {.endpoint = hub.baseURL(), .token = token, .log = log});
      return true;
    } catch (const std::exception& e) {
      ADD_FAILURE() << token << ": " << e.what();
      return false;
    }
  };
  const auto askedBy = [&](const std::string& token) {
    for (const auto& r : hub.requests())
      if (r.authorization == "Bearer " + token) return true;
    return false;
  };
  const auto held = [&] {
    for (const auto& r : hub.requests())
      if (r.content && r.path == LoopbackHub::contentPath(kRepo, "onnx/model.onnx")) return true;
    return false;
  };
  std::atomic<bool> firstDone = false, secondDone = false, waiting = false;
  bool firstOk = false, secondOk = false;
  std::thread first([&] {
    firstOk = run("first", {});
    firstDone = true;
  });
  const bool firstHeld = testsupport::eventually([&] { return held() || firstDone; }, 60.0);
  std::thread second([&] {
    secondOk = run("second", [&](const std::string& line) {
      if (line.starts_with("Waiting for another fetch into ")) waiting = true;
    });
    secondDone = true;
  });
  testsupport::eventually([&] { return waiting || askedBy("second") || secondDone; }, 60.0);
  std::ofstream(release).flush();
  first.join();
  second.join();
  EXPECT_TRUE(firstHeld);
  EXPECT_FALSE(askedBy("second")) << "the second fetch found everything laid out";
  return firstOk && secondOk && waiting;
}

void expectEachFileFetchedOnce(const LoopbackHub& hub) {
  std::map<std::string, int> fetched;
  for (const auto& r : fileRequests(hub)) ++fetched[r.path];
  EXPECT_FALSE(fetched.empty());
  for (const auto& [path, times] : fetched) EXPECT_EQ(times, 1) << path;
}

// Two fetches of one source into one folder: the second waits for the first, then finds it all
// there.
TEST_F(PublishedFetch, TwoFetchesIntoOneFolderRunOneAfterTheOther) {
  EXPECT_TRUE(twoFetchesAtOnce(hub, folder, cache.path() / "release"));
  expectEachFileFetchedOnce(hub);
  EXPECT_EQ(runScale(folder / "Scale.mlmodelc"), (std::vector<float>{1, 4, 9, 16}));
  EXPECT_FALSE(anyTemporary(cache.path()));
  EXPECT_EQ(std::count_if(fs::directory_iterator(cache.path()), fs::directory_iterator(),
                          [](const auto& e) { return e.path().filename().string().ends_with(".fetch-lock"); }),
            0) << "the lock goes with its holder";
}

// A cache folder the user may write in, in a folder they may not: the lock goes where the fetch
// writes, and the two fetches still run one after the other.
TEST_F(PublishedFetch, TheLockLiesWhereTheFetchWritesWhenTheParentTakesNoWrites) {
  const fs::path parent = cache.path() / "parent";
  const fs::path inner = parent / "tiny";
  fs::create_directories(inner);
  const int status = testsupport::runWithReadOnly({parent}, {inner}, [&] {
    return twoFetchesAtOnce(hub, inner, cache.path() / "release") && !fs::exists(inner / ".fetch-lock") ? 0 : 1;
  });
  if (status == testsupport::kNoReadOnlyView) GTEST_SKIP() << "no read-only view can be made here";
  EXPECT_EQ(status, 0);
  expectEachFileFetchedOnce(hub);
  EXPECT_EQ(runScale(inner / "Scale.mlmodelc"), (std::vector<float>{1, 4, 9, 16}));
}

// A bundle that another writer completed while this fetch made its own is taken as made.
TEST_F(PublishedFetch, ABundleFoundCompleteAtCommitIsSuccess) {
  const fs::path other = cache.path() / "other";
  fetchPublished(tinySource(), other, options());
  bool placed = false;
  auto opts = options();
  opts.progress = [&](double) {
    if (placed) return;
    placed = true;
    fs::copy(other / "Scale.mlmodelc", folder / "Scale.mlmodelc", fs::copy_options::recursive);
  };
  fetchPublished(tinySource(), folder, opts);
  EXPECT_TRUE(placed);
  EXPECT_EQ(runScale(folder / "Scale.mlmodelc"), (std::vector<float>{1, 4, 9, 16}));
  EXPECT_FALSE(anyTemporary(cache.path()));
}

// The whole files of an interrupted fetch stay and are not fetched again.
TEST_F(PublishedFetch, AnInterruptedFetchGoesOnWhereItStopped) {
  hub.setRules({{.path = LoopbackHub::contentPath(kRepo, "onnx/model.onnx_data"), .body = "xx", .cut = true}});
  EXPECT_THROW(fetchPublished(tinySource(), folder, options()), HubError);
  EXPECT_EQ(testsupport::fileBytes(folder / "onnx/model.onnx"), testsupport::fileBytes(kTiny / "onnx/model.onnx"));
  hub.setRules({});
  hub.clearRequests();
  fetchPublished(tinySource(), folder, options());
  std::vector<std::string> fetched;
  for (const auto& r : fileRequests(hub))
    if (!r.content) fetched.push_back(r.path.substr(r.path.rfind('/') + 1));
  EXPECT_EQ(fetched, (std::vector<std::string>{"model.onnx_data", "vocab.txt", "config.json"}));
  EXPECT_EQ(runScale(folder / "Scale.mlmodelc"), (std::vector<float>{1, 4, 9, 16}));
}

TEST_F(PublishedFetch, ALocalFolderSourceIsCopiedAndLeftAsItWas) {
  TempDir local;
  fs::copy(kTiny, local.path(), fs::copy_options::recursive);
  PublishedSource source = tinySource();
  source.localFolder = local.path();
  fetchPublished(source, folder, {});
  EXPECT_EQ(runScale(folder / "Scale.mlmodelc"), (std::vector<float>{1, 4, 9, 16}));
  EXPECT_TRUE(fs::exists(local.path() / "onnx/model.onnx_data"));
  EXPECT_TRUE(hub.requests().empty());

  fs::remove(local.path() / "vocab.txt");
  fs::remove(folder / "vocab.json");
  try {
    fetchPublished(source, folder, {});
    ADD_FAILURE() << "fetched";
  } catch (const HubError& e) {
    EXPECT_EQ(e.code(), HubErrc::notFound);
    EXPECT_NE(std::string(e.what()).find("vocab.txt"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace platform::modelhub
