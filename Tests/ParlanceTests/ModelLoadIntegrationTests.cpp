// A tiny model folder served by the loopback hub: downloaded with progress, loaded with per-layer
// quantization into a container, answering a chat turn rendered with the Qwen3 chat template;
// refused or unreachable hubs fall back to the local copy, server errors pass through.

#include <gtest/gtest.h>

#include "ModelFolder.hpp"
#include "ParlanceCommon/ChatSession.hpp"
#include "ParlanceCommon/Load/ModelFactoryError.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace parlance {
namespace {

namespace fs = std::filesystem;
using platform::modelhub::HubClient;
using platform::modelhub::HubErrc;
using platform::modelhub::HubError;
using platform::modelhub::HubOptions;
using testsupport::LoopbackHub;

const char* kRepo = "verbatrix-test/tiny-4bit";

HubOptions options(const std::string& endpoint, const fs::path& cache) {
  HubOptions o;
  o.endpoint = endpoint;
  o.downloadBase = cache;
  return o;
}

std::shared_ptr<ModelContainer> loadThroughRegistry(HubClient& hub, std::shared_ptr<testing::TinyModelFactory> factory,
                                                    const std::vector<double>* = nullptr) {
  ModelFactoryRegistry registry;
  registry.addTrampoline([factory] { return factory; });
  return loadModelContainer(hub, ModelConfiguration(kRepo), {}, registry);
}

TEST(ModelLoadIntegrationTest, DownloadedModelAnswersAChatTurnAndLoadsOfflineFromTheCache) {
  LoopbackHub server;
  testsupport::TempDir source, cache;
  testing::writeTinyModelFolder(source.path(), testing::Quantized::yes);
  server.addFile(kRepo, "README.md", "not downloaded");
  for (const auto& entry : fs::directory_iterator(source.path()))
    server.addTree(kRepo, entry.path().filename().string(), entry.path());

  HubClient hub(options(server.baseURL(), cache.path()));
  std::vector<double> progress;
  auto folder = downloadModel(hub, ModelConfiguration(kRepo), [&](double f) { progress.push_back(f); });
  EXPECT_EQ(folder, cache.path() / "models" / "verbatrix-test" / "tiny-4bit");
  EXPECT_TRUE(fs::exists(folder / "model.safetensors"));
  EXPECT_FALSE(fs::exists(folder / "README.md"));
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);

  auto factory = std::make_shared<testing::TinyModelFactory>();
  auto container = loadThroughRegistry(hub, factory);
  auto configuration = container->configuration();
  EXPECT_EQ(configuration.eosTokenIds, std::set<int64_t>{151645});
  auto model = container->perform([](ModelContext& c) { return c.model; });
  auto tiny = std::dynamic_pointer_cast<testing::FoldedTinyModel>(model);
  ASSERT_TRUE(tiny);
  auto down = std::dynamic_pointer_cast<mlx::nn::QuantizedLinear>(tiny->layers[0]->down);
  ASSERT_TRUE(down);
  EXPECT_EQ(down->spec.bits, 8);

  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 8;
  ChatSession session(container, "You are terse.", parameters, {}, Json{{"enable_thinking", false}});
  std::string streamed;
  auto stream = session.streamResponse("Hello there");
  while (auto piece = stream.next()) streamed += *piece;
  EXPECT_FALSE(streamed.empty());
  auto rendered = factory->lastProcessor->rendered();
  ASSERT_EQ(rendered.size(), 1u);
  EXPECT_EQ(rendered[0].rfind("<|im_start|>system\nYou are terse.<|im_end|>\n<|im_start|>user\nHello there<|im_end|>\n<|im_start|>assistant\n", 0), 0u)
      << rendered[0];

  // Offline: the hub cannot be resolved, and the same load works from the cache.
  HubClient offline(options("http://" + std::string(70, 'a') + ".invalid", cache.path()));
  auto again = loadThroughRegistry(offline, std::make_shared<testing::TinyModelFactory>());
  ChatSession second(again, "You are terse.", parameters, {}, Json{{"enable_thinking", false}});
  EXPECT_EQ(second.respond("Hello there"), streamed);
}

TEST(ModelLoadIntegrationTest, RefusedAndUnreachableHubsFallBackServerErrorsPassThrough) {
  LoopbackHub server;
  testsupport::TempDir cache;
  server.addFile(kRepo, "config.json", "{}");
  const fs::path local = cache.path() / "models" / "verbatrix-test" / "tiny-4bit";
  struct Case {
    const char* name;
    int status;
    std::string endpoint;
    std::optional<HubErrc> error;
  };
  const std::vector<Case> cases = {
      {"401", 401, server.baseURL(), std::nullopt},
      {"403", 403, server.baseURL(), std::nullopt},
      {"unresolvable host", 200, "http://" + std::string(70, 'a') + ".invalid", std::nullopt},
      {"500", 500, server.baseURL(), HubErrc::http},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.setRules({{.path = LoopbackHub::listingPath(kRepo), .status = c.status}});
    HubClient hub(options(c.endpoint, cache.path()));
    if (!c.error) {
      EXPECT_EQ(downloadModel(hub, ModelConfiguration(kRepo)), local);
      continue;
    }
    try {
      downloadModel(hub, ModelConfiguration(kRepo));
      ADD_FAILURE() << "no error";
    } catch (const HubError& e) {
      EXPECT_EQ(e.code(), *c.error);
    }
  }
  // A folder configuration never asks the hub.
  server.clearRequests();
  HubClient hub(options(server.baseURL(), cache.path()));
  EXPECT_EQ(downloadModel(hub, ModelConfiguration::directory("/no/such/folder")), fs::path("/no/such/folder"));
  EXPECT_TRUE(server.requests().empty());
  // With no factory at all, loading says so.
  ModelFactoryRegistry none(std::vector<ModelFactoryRegistry::Trampoline>{});
  try {
    loadModelContainer(hub, ModelConfiguration(kRepo), {}, none);
    ADD_FAILURE() << "loaded without a factory";
  } catch (const ModelFactoryError& e) {
    EXPECT_STREQ(e.what(), "No model factory available via ModelFactoryRegistry");
  }
}

}  // namespace
}  // namespace parlance
