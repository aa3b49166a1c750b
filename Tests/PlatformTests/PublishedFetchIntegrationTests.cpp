// A published source fetched from a loopback hub that serves a flat repository as the real hub
// does (listings with nested paths and sizes, large files through a 302 to a content server on a
// second port) and laid out as bundles the neural runtime loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "Platform/ModelHub/PublishedFetch.hpp"
#include "Platform/NeuralRuntime/BundleDescriptor.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Tests/Support/LoopbackHub.hpp"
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
