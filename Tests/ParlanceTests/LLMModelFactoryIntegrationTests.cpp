// The text-model factory's load path on tiny checkpoint folders: a Qwen35 model loaded by hub id
// through LLMModelFactory::shared() answering chat turns alike whatever the prefill chunk; the
// errors of the load (unsupported type before any weight is read, unreadable and undecodable
// configurations, limits, weights against tokenizer failures, a weight failure beside a stalled
// tokenizer download, sizes beyond the checkpoint); tied checkpoints that still carry a head;
// token ids outside the model's vocabulary; end-of-sequence ids and tool-call formats; and the
// text input processor with and without a chat template.

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "MLX/Quantized.hpp"
#include "MLX/Safetensors.hpp"
#include "Parlance/LLMModelFactory.hpp"
#include "Parlance/LLMTypeRegistry.hpp"
#include "Parlance/LLMUserInputProcessor.hpp"
#include "Parlance/Models/Qwen35.hpp"
#include "ParlanceCommon/ChatSession.hpp"
#include "ParlanceCommon/Evaluate/TokenIterator.hpp"
#include "ParlanceCommon/Load/ModelFactoryError.hpp"
#include "ParlanceCommon/RoPE.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Tests/Support/CaptureOutput.hpp"
#include "TinyCheckpoints.hpp"

namespace parlance {
namespace {

namespace fs = std::filesystem;
using mlx::Array;
using testsupport::TempDir;

void writeFile(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// The tiny Qwen35 checkpoint in a folder of its own, with the files the case asks for.
struct ModelFolder {
  explicit ModelFolder(const std::string& tokenizer = "llama2") {
    for (const auto& entry : fs::directory_iterator(testing::tinyCheckpointDir("qwen3_5") / "converted"))
      fs::copy_file(entry.path(), dir.path() / entry.path().filename());
    for (const char* file : {"tokenizer.json", "tokenizer_config.json"})
      fs::copy_file(testsupport::depsDir() / "tokenizers" / tokenizer / file, dir.path() / file);
  }
  ModelContext load(const ModelConfiguration& c) const {
    platform::modelhub::HubOptions offline;
    offline.endpoint = testsupport::unreachableLoopbackURL();
    offline.downloadBase = dir.path();
    platform::modelhub::HubClient unused(offline);
    return LLMModelFactory::shared()->load(unused, c);
  }
  ModelContext load() const { return load(configuration()); }
  ModelConfiguration configuration() const { return ModelConfiguration::directory(dir.path()); }
  // Merges `patch` into config.json (objects merged key by key, null removes a key).
  void patchConfig(const Json& patch) const {
    Json config = parseConfigurationText(readBoundedFile(dir.path() / "config.json"));
    config.merge_patch(patch);
    writeFile(dir.path() / "config.json", config.dump());
  }
  TempDir dir;
};

std::string loadError(const ModelFolder& folder) {
  try {
    folder.load();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "loaded";
}

// Serves tiny case folder `folder` beside the Qwen3 tokenizer as `repo` and loads it by hub id.
std::shared_ptr<ModelContainer> loadServed(const testsupport::LoopbackHub& hub, const fs::path& cache, const std::string& repo,
                                           const fs::path& folder) {
  testing::serveModel(hub, repo, folder);
  platform::modelhub::HubClient client(testing::hubOptions(hub, cache));
  return LLMModelFactory::shared()->loadContainer(client, ModelConfiguration(repo));
}

TEST(LLMModelFactoryIntegrationTest, Qwen35ByHubIdAnswersAChatTurnAlikeInChunksAndInOneTokenSteps) {
  testsupport::LoopbackHub hub;
  TempDir cache;
  auto container = loadServed(hub, cache.path(), "verbatrix-test/tiny-qwen35", testing::tinyCheckpointDir("qwen3_5_chat") / "converted");
  EXPECT_TRUE(std::dynamic_pointer_cast<Qwen35Model>(container->perform([](ModelContext& c) { return c.model; })));
  EXPECT_EQ(container->configuration().eosTokenIds, std::set<int64_t>{});

  // The prompt is the Qwen3 chat template's rendering of the turn.
  auto input = UserInput::chat({Chat::Message::system("You are terse."), Chat::Message::user("Summarise the call.")}, {},
                               std::nullopt, Json{{"enable_thinking", false}});
  auto tokens = container->prepare(input).text.tokens.toVector<int>();
  const std::string prompt = container->tokenizer()->decode(tokens);
  EXPECT_EQ(prompt, "<|im_start|>system\nYou are terse.<|im_end|>\n<|im_start|>user\nSummarise the call.<|im_end|>\n"
                    "<|im_start|>assistant\n<think>\n\n</think>\n\n");

  std::vector<std::string> replies;
  for (int step : {512, 4, 1}) {
    SCOPED_TRACE("prefill step " + std::to_string(step));
    GenerateParameters parameters;
    parameters.temperature = 0;
    parameters.maxTokens = 8;
    parameters.prefillStepSize = step;
    ChatSession session(container, "You are terse.", parameters, {}, Json{{"enable_thinking", false}});
    replies.push_back(session.respond("Summarise the call."));
  }
  EXPECT_FALSE(replies[0].empty());
  EXPECT_EQ(replies[1], replies[0]);
  EXPECT_EQ(replies[2], replies[0]);
}

// The scripted fixture (fixtures_llm.scripted_qwen35): weights that make greedy decoding follow a
// chosen text through the real factory, template, caches and generation loop.
TEST(LLMModelFactoryIntegrationTest, AScriptedModelAnswersWithItsScript) {
  testsupport::LoopbackHub hub;
  TempDir cache;
  auto container = loadServed(hub, cache.path(), "verbatrix-test/scripted-qwen35", testing::tinyCheckpointDir("qwen3_5_scripted"));
  GenerateParameters parameters;
  parameters.temperature = 0;
  ChatSession session(container, "You are terse.", parameters, {}, Json{{"enable_thinking", false}});
  EXPECT_EQ(session.respond("Summarise the call."), "Hello there, this is a scripted answer.");
}

TEST(LLMModelFactoryIntegrationTest, UnsupportedModelTypeIsNamedBeforeAnyWeightIsRead) {
  ModelFolder folder;
  folder.patchConfig({{"model_type", "qwen3_5_nope"}});
  writeFile(folder.dir.path() / "model.safetensors", "not a safetensors file");
  try {
    folder.load();
    ADD_FAILURE() << "loaded";
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind, ModelFactoryError::Kind::unsupportedModelType);
    EXPECT_STREQ(e.what(), "Unsupported model type: qwen3_5_nope");
  }
}

TEST(LLMModelFactoryIntegrationTest, ConfigurationFailuresNameTheProblem) {
  struct Case {
    const char* name;
    std::function<void(const ModelFolder&)> setUp;
    std::string message;  // the error's text begins with it
  };
  const std::vector<Case> cases = {
      {"no config.json", [](const ModelFolder& f) { fs::remove(f.dir.path() / "config.json"); }, "Error reading 'config.json' for model '"},
      {"not JSON", [](const ModelFolder& f) { writeFile(f.dir.path() / "config.json", "{model_type: "); },
       "Failed to parse config.json for model '"},
      {"no model_type", [](const ModelFolder& f) { f.patchConfig({{"model_type", nullptr}}); }, "Failed to parse config.json"},
      {"wrong type", [](const ModelFolder& f) { f.patchConfig({{"text_config", {{"hidden_size", "wide"}}}}); },
       "Failed to parse config.json"},
      {"zero interval", [](const ModelFolder& f) { f.patchConfig({{"text_config", {{"full_attention_interval", 0}}}}); },
       "Failed to parse config.json"},
      {"absurd layer count", [](const ModelFolder& f) { f.patchConfig({{"text_config", {{"num_hidden_layers", 1000000000}}}}); },
       "Failed to parse config.json"},
      {"unsupported rotary type",
       [](const ModelFolder& f) { f.patchConfig({{"text_config", {{"rope_parameters", {{"rope_type", "dynamic"}}}}}}); },
       "Unsupported RoPE type: dynamic"},
      {"required key of qwen3_next", [](const ModelFolder& f) { f.patchConfig({{"model_type", "qwen3_next"}}); },
       "Failed to parse config.json"},
      {"no rotary span",
       [](const ModelFolder& f) { f.patchConfig({{"text_config", {{"rope_parameters", {{"partial_rotary_factor", 0}}}}}}); },
       "Failed to parse config.json"},
  };
  const std::map<std::string, std::string> details = {{"not JSON", "Invalid JSON"},
                                                      {"no model_type", "Missing field 'model_type'"},
                                                      {"wrong type", "Type mismatch at 'text_config.hidden_size'"},
                                                      {"zero interval", "Invalid data at 'text_config.full_attention_interval'"},
                                                      {"absurd layer count", "Invalid data at 'text_config.num_hidden_layers'"},
                                                      {"required key of qwen3_next", "Missing field 'hidden_size'"},
                                                      {"no rotary span", "Invalid data at 'text_config.partial_rotary_factor'"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ModelFolder folder;
    c.setUp(folder);
    const std::string error = loadError(folder);
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    if (auto d = details.find(c.name); d != details.end()) {
      EXPECT_TRUE(error.ends_with(d->second)) << error;
    }
  }
}

TEST(LLMModelFactoryIntegrationTest, EndOfSequenceIdsAndToolCallFormat) {
  struct Case {
    Json configIds;                          // "eos_token_id" of config.json (null: absent)
    std::optional<std::string> generation;   // generation_config.json, when present
    std::set<int64_t> expected;
  };
  const std::vector<Case> cases = {
      {2, std::nullopt, {2}},
      {{1, 2}, R"({"eos_token_id": 7})", {7}},
      {{1, 2}, R"({"temperature": 0.7})", {1, 2}},
      {{1, 2}, "{not json", {1, 2}},
      {nullptr, std::nullopt, {}},
      {{1, 2}, R"({"eos_token_id": []})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configIds.dump() + " / " + c.generation.value_or("no generation_config.json"));
    ModelFolder folder;
    folder.patchConfig({{"eos_token_id", c.configIds}});
    if (c.generation) writeFile(folder.dir.path() / "generation_config.json", *c.generation);
    auto configuration = folder.configuration();
    configuration.eosTokenIds = {99};  // never reaches the context
    EXPECT_EQ(folder.load(configuration).configuration.eosTokenIds, c.expected);
  }
  // No format for qwen3_5; one the caller set stays.
  ModelFolder folder;
  EXPECT_EQ(folder.load().configuration.toolCallFormat, std::nullopt);
  auto configuration = folder.configuration();
  configuration.toolCallFormat = ToolCallFormat::xmlFunction;
  EXPECT_EQ(folder.load(configuration).configuration.toolCallFormat, ToolCallFormat::xmlFunction);
}

TEST(LLMModelFactoryIntegrationTest, WeightErrorsWinOverTokenizerErrors) {
  {
    ModelFolder folder;
    writeFile(folder.dir.path() / "model.safetensors", "not a safetensors file");
    fs::remove(folder.dir.path() / "tokenizer_config.json");
    EXPECT_NE(loadError(folder).find("[load_safetensors]"), std::string::npos) << loadError(folder);
  }
  ModelFolder folder;
  fs::remove(folder.dir.path() / "tokenizer_config.json");
  EXPECT_EQ(loadError(folder), "missing config");
}

// A failed weight load stops the tokenizer's download instead of waiting for it: here the
// tokenizer's repository never finishes answering, and the weight error still comes back.
TEST(LLMModelFactoryIntegrationTest, AWeightFailureStopsTheTokenizerDownload) {
  std::future<std::string> load;  // outlives the hub: a failing test ends the stall by ending the hub
  testsupport::LoopbackHub hub;
  TempDir cache;
  const std::string repo = "verbatrix-test/broken-weights", tokenizer = "verbatrix-test/stalled-tokenizer";
  testing::serveModel(hub, repo, testing::tinyCheckpointDir("qwen3_5") / "converted");
  hub.addFile(repo, "model.safetensors", "not a safetensors file");
  hub.setRules({{.path = testsupport::LoopbackHub::listingPath(tokenizer), .body = "[", .stall = true}});
  ModelConfiguration configuration(repo);
  configuration.tokenizerId = tokenizer;
  auto client = std::make_shared<platform::modelhub::HubClient>(testing::hubOptions(hub, cache.path()));
  load = std::async(std::launch::async, [client, configuration]() -> std::string {
    try {
      LLMModelFactory::shared()->load(*client, configuration);
      return "loaded";
    } catch (const std::exception& e) {
      return e.what();
    }
  });
  ASSERT_EQ(load.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the error waited for the tokenizer";
  const std::string error = load.get();
  EXPECT_NE(error.find("[load_safetensors]"), std::string::npos) << error;
}

// The folder of tiny case `name` with `patch` merged into its config.json and `edit` applied to its
// weights (one map of every tensor), written to `folder`.
void writeCase(const fs::path& folder, const std::string& name, const Json& patch,
               const std::function<void(WeightMap&)>& edit = {}) {
  const fs::path source = testing::tinyCheckpointDir(name) / "converted";
  Json config = parseConfigurationText(readBoundedFile(source / "config.json"));
  config.merge_patch(patch);
  writeFile(folder / "config.json", config.dump());
  WeightMap weights = mlx::loadSafetensors(source / "model.safetensors").arrays;
  if (edit) edit(weights);
  mlx::saveSafetensors(folder / "model.safetensors", weights);
}

// Serves `folder` as `repo` beside the small Llama 2 tokenizer and loads it through the factory.
std::shared_ptr<LanguageModel> loadFolder(const testsupport::LoopbackHub& hub, const fs::path& cache, const std::string& repo,
                                          const fs::path& folder) {
  hub.addTree(repo, "", folder);
  for (const char* file : {"tokenizer.json", "tokenizer_config.json"})
    hub.addTree(repo, file, testsupport::depsDir() / "tokenizers" / "llama2" / file);
  platform::modelhub::HubClient client(testing::hubOptions(hub, cache));
  return LLMModelFactory::shared()->load(client, ModelConfiguration(repo)).model;
}

// A tied checkpoint that still carries its output head, quantized (weight, scales and biases),
// loads as the same checkpoint without it: the head is dropped and the embedding table makes the
// logits.
TEST(LLMModelFactoryIntegrationTest, ATiedCheckpointDropsTheQuantizedHeadItStillCarries) {
  struct Case {
    std::string name, head;
  };
  const std::vector<Case> cases = {{"mistral3", "lm_head"}, {"jamba_3b", "lm_head"}, {"granitemoehybrid", "lm_head"},
                                   {"internlm2", "output"}};
  testsupport::LoopbackHub hub;
  TempDir cache;
  const Json tied = {{"tie_word_embeddings", true}};
  const mlx::QuantizedMatrix head = mlx::quantize(mlx::ones({16, 64}), 32, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dropHead = [&c](WeightMap& w) {
      for (const char* suffix : {".weight", ".scales", ".biases"}) w.erase(c.head + suffix);
    };
    TempDir headless, carried;
    writeCase(headless.path(), c.name, tied, dropHead);
    writeCase(carried.path(), c.name, tied, [&](WeightMap& w) {
      dropHead(w);
      w.insert_or_assign(c.head + ".weight", head.weight);
      w.insert_or_assign(c.head + ".scales", head.scales);
      w.insert_or_assign(c.head + ".biases", *head.biases);
    });
    auto reference = loadFolder(hub, cache.path(), "verbatrix-test/" + c.name + "-headless", headless.path());
    std::shared_ptr<LanguageModel> model;
    try {
      model = loadFolder(hub, cache.path(), "verbatrix-test/" + c.name + "-carried", carried.path());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    const Array tokens = testing::loadTinyCase(c.name).tokens();
    EXPECT_TRUE(mlx::arrayEqual((*model)(tokens, nullptr), (*reference)(tokens, nullptr)));
  }
}

// A configuration may ask for sizes far beyond its checkpoint yet within the limits, here a
// router of 2^20 experts by 2^20 channels (4 TiB in float32): building the model allocates none
// of it, and the load fails on the checkpoint's shapes with a clear error.
TEST(LLMModelFactoryIntegrationTest, SizesBeyondTheCheckpointFailTheLoadWithoutBeingAllocated) {
  testsupport::LoopbackHub hub;
  TempDir cache, folder;
  writeCase(folder.path(), "deepseek_v3", {{"hidden_size", 1 << 20}, {"n_routed_experts", 1 << 20}});
  try {
    loadFolder(hub, cache.path(), "verbatrix-test/huge-router", folder.path());
    ADD_FAILURE() << "loaded";
  } catch (const std::bad_alloc&) {
    ADD_FAILURE() << "allocated what the configuration asked for";
  } catch (const mlx::Error& e) {
    EXPECT_NE(std::string_view(e.what()).find("model.layers.1.mlp.gate.weight"), std::string::npos) << e.what();
  }
}

// A tokenizer that is not the model's (Qwen3's, with ids past 151000, beside a checkpoint of 256
// tokens) is a clear error naming the id, not garbage text; a prompt handed over with the caller's
// caches is refused whole, before it touches them.
TEST(LLMModelFactoryIntegrationTest, TokenIdsOutsideTheModelsVocabularyAreRefused) {
  testsupport::LoopbackHub hub;
  TempDir cache;
  auto container = loadServed(hub, cache.path(), "verbatrix-test/small-vocabulary", testing::tinyCheckpointDir("qwen3_5") / "converted");
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 4;
  ChatSession session(container, "You are terse.", parameters);
  try {
    const std::string reply = session.respond("Summarise the call.");
    ADD_FAILURE() << "answered " << reply;
  } catch (const std::exception& e) {
    // 151644 is "<|im_start|>", the template's first token.
    EXPECT_TRUE(std::string_view(e.what()).ends_with("[embedding] Token id 151644 is outside the vocabulary of 256 tokens."))
        << e.what();
  }

  auto model = container->perform([](ModelContext& c) { return c.model; });
  KVCacheList caches = model->newCache(parameters);
  parameters.prefillStepSize = 2;
  const Array prompt = Array::fromVector(std::vector<int>{1, 2, 3, 4, 5, 256}, {6});
  EXPECT_THROW(TokenIterator(LMInput(prompt), model, caches, parameters), mlx::Error);
  for (const auto& c : caches) EXPECT_TRUE(c->state().empty()) << "a refused prompt filled a cache";
  // The ids the model has work.
  EXPECT_NO_THROW(TokenIterator(LMInput(mlx::slice(prompt, 0, 0, 5)), model, caches, parameters));
}

TEST(LLMModelFactoryIntegrationTest, TheRegistryFindsTheSharedFactoryByName) {
  auto factories = ModelFactoryRegistry::shared().modelFactories();
  ASSERT_EQ(factories.size(), 1u);
  EXPECT_EQ(factories[0], LLMModelFactory::shared());
  EXPECT_EQ(TrampolineModelFactory::modelFactory(), LLMModelFactory::shared());
  EXPECT_EQ(&LLMModelFactory::shared()->typeRegistry(), &LLMTypeRegistry::shared());
}

TEST(LLMModelFactoryIntegrationTest, InputProcessorRendersTheTemplateOrFallsBackToPlainText) {
  auto qwen3 = platform::tokenizers::Tokenizer::fromFolder(testing::qwen3Tokenizer());
  auto llama2 = platform::tokenizers::Tokenizer::fromFolder(testsupport::depsDir() / "tokenizers" / "llama2");
  const ModelConfiguration configuration("verbatrix-test/none");
  auto generator = std::make_shared<DefaultMessageGenerator>();

  // With a template: exactly its rendering, tools and extra context included, no notice.
  LLMUserInputProcessor templated(qwen3, configuration, generator);
  const std::vector<ToolSpec> tools = {Json{{"type", "function"}, {"function", {{"name", "get_weather"}}}}};
  auto input = UserInput::chat({Chat::Message::system("A"), Chat::Message::user("B")}, {}, tools, Json{{"enable_thinking", false}});
  std::vector<int> ids;
  const std::string printed = testsupport::captureFd(1, [&] { ids = templated.prepare(input).text.tokens.toVector<int>(); });
  EXPECT_EQ(printed, "");
  Json messages = Json::array({Json{{"role", "system"}, {"content", "A"}}, Json{{"role", "user"}, {"content", "B"}}});
  EXPECT_EQ(ids, qwen3->applyChatTemplate(messages, Json(tools), Json{{"enable_thinking", false}}));
  EXPECT_NE(qwen3->decode(ids).find("get_weather"), std::string::npos);

  // Without one: the contents joined by blank lines, a message without string content skipped.
  LLMUserInputProcessor plain(llama2, configuration, generator);
  struct Case {
    std::vector<MessageDictionary> messages;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{Json{{"role", "system"}, {"content", "A"}}, Json{{"role", "user"}, {"content", "B"}}}, "A\n\nB"},
      {{Json{{"role", "user"}, {"content", "only"}}}, "only"},
      {{Json{{"role", "user"}, {"content", 5}}, Json{{"role", "user"}}, Json{{"role", "user"}, {"content", "x"}}}, "x"},
      {{Json{{"role", "user"}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<int> got;
    const std::string notice = testsupport::captureFd(1, [&] {
      got = plain.prepare(UserInput::fromMessages(c.messages)).text.tokens.toVector<int>();
    });
    EXPECT_EQ(notice, std::string(kNoChatTemplateNotice) + "\n");
    EXPECT_EQ(got, llama2->encode(c.text));
  }
}

}  // namespace
}  // namespace parlance
