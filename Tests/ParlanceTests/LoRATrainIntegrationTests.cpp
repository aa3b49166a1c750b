// LoRA fine-tuning: the tiny Qwen3.5 checkpoint (4-bit, gated-delta and attention layers) and the
// tiny Bitnet one (ternary projections) loaded through the factory learn a repeated digit text,
// their frozen weights stay bit-identical, and the saved adapter loads back with the trained
// behaviour; the loss mask on a hand-worked batch; the training data files.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <set>

#include "MLX/Ops.hpp"
#include "MLX/Random.hpp"
#include "MLX/Safetensors.hpp"
#include "Parlance/LLMModel.hpp"
#include "Parlance/LoRA/LoRAData.hpp"
#include "Parlance/LoRA/LoRATrain.hpp"
#include "Platform/Http/Url.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"
#include "TinyCheckpoints.hpp"

namespace parlance {
namespace {

namespace fs = std::filesystem;
using mlx::Array;

ModelContext loadTiny(const testsupport::LoopbackHub& hub, const fs::path& cache, const std::string& name = "qwen3_5") {
  testing::serveModel(hub, "verbatrix-test/lora-" + name, testing::tinyCheckpointDir(name) / "converted");
  platform::modelhub::HubClient client(testing::hubOptions(hub, cache));
  return LLMModelFactory::shared()->load(client, ModelConfiguration("verbatrix-test/lora-" + name));
}

// Digits are single tokens of the Qwen3 tokenizer with ids below the tiny model's 256.
std::vector<std::string> digitTexts(int count, int length) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    std::string t;
    for (int j = 0; j < length; ++j) t += static_cast<char>('0' + (i + j) % 10);
    texts.push_back(t);
  }
  return texts;
}

void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class LoRATrainingRoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(LoRATrainingRoundTrip, LowersTheLossKeepsFrozenWeightsAndSavesAnAdapterThatLoadsBack) {
  testsupport::LoopbackHub hub;
  testsupport::TempDir dir;
  auto context = loadTiny(hub, dir.path() / "cache", GetParam());
  auto model = std::dynamic_pointer_cast<LLMModel>(context.model);
  ASSERT_TRUE(model);

  LoRAConfiguration config;
  config.numLayers = 4;
  config.loraParameters.rank = 8;
  config.loraParameters.scale = 2.0f;
  mlx::random::seed(1);  // the adapters' initial values; the batch order stays the system's
  LoRAContainer::from(*model, config);
  std::map<std::string, Array> frozen;
  const auto trainable = model->trainableParameters();
  for (const auto& [key, value] : model->flattenedParameters())
    if (!trainable.count(key)) frozen.emplace(key, mlx::copy(value));
  ASSERT_FALSE(trainable.empty());
  for (const auto& [key, value] : trainable) ASSERT_TRUE(key.ends_with("lora_a") || key.ends_with("lora_b")) << key;

  LoRATrain::Parameters p;
  p.batchSize = 4;
  p.iterations = 40;
  p.stepsPerReport = 10;
  p.stepsPerEval = 20;
  p.validationBatches = 0;
  p.saveEvery = 40;
  p.adapterURL = dir.path() / "adapter" / "adapters.safetensors";
  fs::create_directories(dir.path() / "adapter");
  std::vector<LoRATrain::Progress> events;
  mlx::nn::Adam adam(1e-2f);
  LoRATrain::train(*model, digitTexts(12, 24), digitTexts(3, 24), adam, LoRATrain::loss, context.tokenizer, p,
                   [&](const LoRATrain::Progress& e) {
                     events.push_back(e);
                     return LoRATrain::ProgressDisposition::more;
                   });

  // Reports after steps 10, 20, 30, 40; validation after the first step, 20 and 40; one save.
  std::vector<std::pair<LoRATrain::Progress::Kind, int>> order;
  for (const auto& e : events) order.emplace_back(e.kind, e.iteration);
  using K = LoRATrain::Progress::Kind;
  ASSERT_EQ(order, (std::vector<std::pair<K, int>>{{K::validation, 0}, {K::train, 9}, {K::train, 19}, {K::validation, 19},
                                                    {K::train, 29}, {K::train, 39}, {K::validation, 39}, {K::save, 39}}));
  // The batch order is the system's random draw; the better of the two later validations keeps a
  // rare unlucky last stretch from deciding whether the model learnt.
  const float before = events.front().validationLoss,
              after = std::min(events[3].validationLoss, events[6].validationLoss);
  EXPECT_LT(after, 0.5f * before) << "validation loss " << before << " -> " << after;
  EXPECT_TRUE(events[1].description().starts_with("Iteration 10: training loss ")) << events[1].description();
  EXPECT_NE(events[1].description().find(", iterations/sec "), std::string::npos);
  EXPECT_NE(events[7].description().find("Iteration 40: saved weights to /"), std::string::npos);

  for (const auto& [key, value] : model->flattenedParameters())
    if (frozen.count(key)) {
      EXPECT_TRUE(mlx::arrayEqual(value, frozen.at(key))) << key << " changed";
    }

  // The saved adapter, with its configuration beside it, gives a fresh model the trained logits.
  writeFile(dir.path() / "adapter" / "adapter_config.json", config.encode().dump());
  auto fresh = loadTiny(hub, dir.path() / "cache2", GetParam()).model;
  LoRAContainer::from(dir.path() / "adapter")->load(*fresh);
  const Array probe = Array::fromVector(std::vector<int>{17, 18, 19, 20, 21, 22}, {1, 6});
  const Array trained = (*model)(probe, nullptr), loaded = (*fresh)(probe, nullptr);
  EXPECT_LT(mlx::max(mlx::abs(mlx::subtract(trained, loaded))).item<float>(), 1e-4f);
  auto untrained = loadTiny(hub, dir.path() / "cache3", GetParam()).model;
  const Array original = (*untrained)(probe, nullptr);
  EXPECT_GT(mlx::max(mlx::abs(mlx::subtract(trained, original))).item<float>(), 1e-2f) << "training changed the model's output";
  if (GetParam() == "bitnet") {
    // Ternary codes cannot take the update: the fuse is refused and leaves the model as it was.
    EXPECT_THROW(LoRAContainer::from(dir.path() / "adapter")->fuse(*untrained), ModelAdapterError);
    EXPECT_TRUE(mlx::arrayEqual((*untrained)(probe, nullptr), original));
  }
}

INSTANTIATE_TEST_SUITE_P(TinyCheckpoints, LoRATrainingRoundTrip, ::testing::Values("qwen3_5", "bitnet"),
                         [](const auto& info) { return info.param; });

// Logits that favour class 0, whatever the input: a real target (never 0 here) costs
// log(e^5 + 3), a padding target (0) much less, so counting padding would lower the loss.
class FixedLogitsModel : public LLMModel {
 public:
  Array operator()(const Array& inputs, KVCacheList*) override {
    std::vector<float> row = {5, 0, 0, 0};
    Array logits = mlx::broadcastTo(Array::fromVector(row, {1, 1, 4}), {inputs.shape(0), inputs.shape(1), 4});
    return mlx::add(logits, mlx::multiply(bias, Array(0.0f)));
  }
  std::vector<std::shared_ptr<mlx::nn::Module>> loraLayers() override { return {}; }
  Array bias = mlx::zeros({4});
};

TEST(LoRATraining, TheLossCountsEachTextsRealTargetsOnly) {
  FixedLogitsModel model;
  // Texts of 3 and 5 tokens: 2 + 4 real targets.
  const Array all = Array::fromVector(std::vector<int>{1, 2, 3, 0, 0, 3, 1, 2, 3, 1}, {2, 5});
  const Array inputs = mlx::slice(all, {0, 0}, {2, 4}), targets = mlx::slice(all, {0, 1}, {2, 5});
  auto [l, n] = LoRATrain::loss(model, inputs, targets, Array::fromVector(std::vector<int>{3, 5}, {2}));
  EXPECT_EQ(n.item<int>(), 6);
  EXPECT_NEAR(l.item<float>(), std::log(std::exp(5.0) + 3.0), 1e-5);
}

TEST(LoRATraining, ZeroIterationsTrainNothingAndBatchesPadAndShift) {
  testsupport::LoopbackHub hub;
  testsupport::TempDir dir;
  auto context = loadTiny(hub, dir.path() / "cache");
  auto model = std::dynamic_pointer_cast<LLMModel>(context.model);
  LoRAConfiguration config;
  config.numLayers = 1;
  LoRAContainer::from(*model, config);
  const auto before = model->trainableParameters();
  LoRATrain::Parameters p;
  p.iterations = 0;
  mlx::nn::Adam adam(1e-2f);
  int events = 0;
  LoRATrain::train(*model, digitTexts(4, 8), digitTexts(1, 8), adam, LoRATrain::loss, context.tokenizer, p, [&](const auto&) {
    ++events;
    return LoRATrain::ProgressDisposition::more;
  });
  EXPECT_EQ(events, 0);
  for (const auto& [key, value] : model->trainableParameters()) EXPECT_TRUE(mlx::arrayEqual(value, before.at(key))) << key;

  LoRABatchIterator batches({"0123", "45", "678"}, 2, context.tokenizer, false);
  auto first = batches.next();
  ASSERT_TRUE(first);
  const auto id = [&](const char* digit) { return context.tokenizer->encode(digit, true).at(0); };
  EXPECT_EQ(first->inputs.toVector<int>(), (std::vector<int>{id("0"), id("1"), id("2"), id("4"), id("5"), 0}));
  EXPECT_EQ(first->targets.toVector<int>(), (std::vector<int>{id("1"), id("2"), id("3"), id("5"), 0, 0}));
  EXPECT_EQ(first->lengths.toVector<int>(), (std::vector<int>{4, 2}));
  auto second = batches.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->lengths.toVector<int>(), (std::vector<int>{3}));
  EXPECT_FALSE(batches.next());
}

// The expert model (4-bit experts in layer 0, plain ones in layer 1, adapters on the router gates
// as well): every adapter gets a gradient, and the gradient's directional derivative equals the
// loss's central difference, over the per-token and the sorted expert paths.
TEST(LoRATraining, GradientsReachEveryAdapterThroughTheExpertLayers) {
  testsupport::LoopbackHub hub;
  testsupport::TempDir dir;
  auto context = loadTiny(hub, dir.path() / "cache", "qwen3_5_moe");
  auto model = std::dynamic_pointer_cast<LLMModel>(context.model);
  ASSERT_TRUE(model);
  LoRAConfiguration config;
  config.numLayers = 2;
  config.loraParameters.rank = 4;
  config.loraParameters.scale = 2.0f;
  LoRAContainer::from(*model, config);
  // Non-zero "lora_b" so that "lora_a" takes part in the gradient too.
  testing::RandomLike randomLike(5);
  const mlx::nn::ParameterMap start = randomLike.loraStart(*model, 0.05f);
  model->update(start, mlx::nn::Verify::kNone);
  ASSERT_TRUE(std::any_of(start.begin(), start.end(), [](const auto& kv) { return kv.first.find(".mlp.gate.") != std::string::npos; }))
      << "no adapter on a router gate";

  for (const int64_t rows : {1, 2}) {
    const int64_t columns = rows == 1 ? 8 : 24;  // 8 x 2 choices run per token, 48 x 2 sorted
    SCOPED_TRACE(rows);
    std::vector<int> ids(static_cast<size_t>(rows * (columns + 1)));
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int>((i * 37 + 11) % 256);
    const Array all = Array::fromVector(ids, {rows, columns + 1});
    const Array inputs = mlx::slice(all, {0, 0}, {rows, columns}), targets = mlx::slice(all, {0, 1}, {rows, columns + 1});
    const Array lengths = mlx::full({rows}, Array(static_cast<int>(columns + 1)), mlx::int32);
    const auto lossAt = [&](const mlx::nn::ParameterMap& p) {
      model->update(p, mlx::nn::Verify::kNone);
      return static_cast<double>(LoRATrain::loss(*model, inputs, targets, lengths).first.item<float>());
    };
    model->update(start, mlx::nn::Verify::kNone);
    const auto step = mlx::nn::valueAndGrad(*model, [&] { return std::vector<Array>{LoRATrain::loss(*model, inputs, targets, lengths).first}; });
    ASSERT_EQ(step.gradients.size(), start.size());
    double predicted = 0;
    mlx::nn::ParameterMap plus, minus;
    // Small enough that no token's choice of experts flips between the two sides of the difference.
    const float eps = 1e-4f;
    for (const auto& [key, g] : step.gradients) {
      EXPECT_GT(mlx::max(mlx::abs(g)).item<float>(), 0.0f) << key << " got no gradient";
      const Array d = randomLike(start.at(key), 1.0f);
      predicted += static_cast<double>(mlx::sum(mlx::multiply(mlx::astype(g, mlx::float32), d)).item<float>());
      plus.emplace(key, mlx::add(start.at(key), mlx::multiply(d, Array(eps))));
      minus.emplace(key, mlx::subtract(start.at(key), mlx::multiply(d, Array(eps))));
    }
    const double measured = (lossAt(plus) - lossAt(minus)) / (2.0 * eps);
    EXPECT_NEAR(predicted, measured, 0.03 * std::max(1.0, std::fabs(measured)));
  }
}

// A DoRA-prepared model: a callback that stops at the first validation ends the run after one
// step that moved the adapters; the saved file holds exactly each adapted layer's "lora_a",
// "lora_b" and "m", and a location of another extension is refused.
TEST(LoRATraining, DoRAStopsOnRequestAndSavesOnlyItsAdapterTensors) {
  testsupport::LoopbackHub hub;
  testsupport::TempDir dir;
  auto context = loadTiny(hub, dir.path() / "cache");
  auto model = std::dynamic_pointer_cast<LLMModel>(context.model);
  ASSERT_TRUE(model);
  LoRAConfiguration config;
  config.numLayers = 2;
  config.fineTuneType = LoRAConfiguration::FineTuneType::dora;
  LoRAContainer::from(*model, config);
  std::map<std::string, Array> before;
  for (const auto& [key, value] : model->trainableParameters()) before.emplace(key, mlx::copy(value));

  LoRATrain::Parameters p;
  p.batchSize = 2;
  p.adapterURL = dir.path() / "adapters.safetensors";
  p.saveEvery = 1;
  std::vector<LoRATrain::Progress::Kind> events;
  mlx::nn::Adam adam(1e-2f);
  LoRATrain::train(*model, digitTexts(4, 12), digitTexts(2, 12), adam, LoRATrain::loss, context.tokenizer, p,
                   [&](const LoRATrain::Progress& e) {
                     events.push_back(e.kind);
                     return LoRATrain::ProgressDisposition::stop;
                   });
  EXPECT_EQ(events, std::vector<LoRATrain::Progress::Kind>{LoRATrain::Progress::Kind::validation});
  EXPECT_FALSE(fs::exists(*p.adapterURL)) << "saved after the callback asked to stop";
  bool moved = false;
  for (const auto& [key, value] : model->trainableParameters()) moved |= !mlx::arrayEqual(value, before.at(key));
  EXPECT_TRUE(moved) << "the one step changed no adapter";

  LoRATrain::saveLoRAWeights(*model, *p.adapterURL);
  std::map<std::string, std::set<std::string>> saved;  // layer path -> its tensor names
  for (const auto& [key, value] : mlx::loadSafetensors(*p.adapterURL).arrays)
    saved[key.substr(0, key.rfind('.'))].insert(key.substr(key.rfind('.') + 1));
  ASSERT_FALSE(saved.empty());
  for (const auto& [layer, names] : saved) EXPECT_EQ(names, (std::set<std::string>{"lora_a", "lora_b", "m"})) << layer;
  EXPECT_EQ(saved.size() * 3, before.size());
  EXPECT_ANY_THROW(LoRATrain::saveLoRAWeights(*model, dir.path() / "adapters.bin"));
}

// Validation reads the first batches in list order; long batches warn once and are not cut.
TEST(LoRATraining, EvaluationTakesTheFirstBatchesAndLongTextsWarn) {
  testsupport::LoopbackHub hub;
  testsupport::TempDir dir;
  auto context = loadTiny(hub, dir.path() / "cache");
  auto model = std::dynamic_pointer_cast<LLMModel>(context.model);
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.push_back(std::to_string(10 + i));  // two digit tokens each
  std::vector<int> seen;  // each row's first token, in batch order
  const LoRATrain::LossFunction firstTokens = [&](LLMModel&, const Array& inputs, const Array&, const Array& lengths) {
    const auto ids = inputs.toVector<int>();
    for (int64_t r = 0; r < inputs.shape(0); ++r) seen.push_back(ids[static_cast<size_t>(r * inputs.shape(1))]);
    return std::pair<Array, Array>{Array(static_cast<float>(seen.size())), mlx::sum(mlx::subtract(lengths, Array(1)))};
  };
  const auto id = [&](char digit) { return context.tokenizer->encode(std::string(1, digit), true).at(0); };
  // Batches of 4 with losses 4 and 8, each over 4 targets: the token-weighted mean is 6.
  EXPECT_FLOAT_EQ(LoRATrain::evaluate(*model, texts, firstTokens, context.tokenizer, 4, 2), 6.0f);
  EXPECT_EQ(seen, (std::vector<int>{id('1'), id('1'), id('1'), id('1'), id('1'), id('1'), id('1'), id('1')}));
  seen.clear();
  LoRATrain::evaluate(*model, texts, firstTokens, context.tokenizer, 4, 0);
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(seen.back(), id('2'));

  for (const int length : {2048, 2049}) {
    SCOPED_TRACE(length);
    LoRABatchIterator batches({std::string(static_cast<size_t>(length), '7')}, 1, context.tokenizer, false);
    ::testing::internal::CaptureStdout();
    auto batch = batches.next();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->lengths.toVector<int>(), std::vector<int>{length});
    EXPECT_EQ(batch->inputs.shape(1), length - 1);
    EXPECT_EQ(printed, length > 2048 ? "[WARNING] Some sequences are longer than 2048 tokens.\nConsider pre-splitting your data to save memory.\n" : "");
  }
}

TEST(LoRAData, ReadsTheSplitFilesAsTheirFormatsSay) {
  testsupport::TempDir dir;
  const fs::path folder = dir.path() / "data with space";
  fs::create_directories(folder);
  writeFile(folder / "train.jsonl", "{\"text\": \"one\"}\n\n {\"text\": \"skipped\"}\n{\"other\": 1}\n{\"text\": null}\r\n{\"text\": \"two\"}");
  writeFile(folder / "train.txt", "not read");
  writeFile(folder / "valid.txt", "a\r\nb  \r\n  \n\xE2\x80\xA8" "c\xC2\x85" "d");
  writeFile(folder / "empty.txt", "");
  writeFile(folder / "bad.jsonl", "{\"text\": \"fine\"}\n{\"text\": 3}\n");
  writeFile(folder / "broken.jsonl", "{\"text\": \"fine\"}\n{\"text\": \n");
  EXPECT_EQ(loadLoRAData(folder, "train"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(loadLoRAData(folder, "valid"), (std::vector<std::string>{"a", "b  ", "  ", "c", "d"}));
  EXPECT_TRUE(loadLoRAData(folder, "empty").empty());
  EXPECT_ANY_THROW(loadLoRAData(folder, "bad"));
  EXPECT_ANY_THROW(loadLoRAData(folder, "broken"));
  try {
    loadLoRAData(folder, "test");
    ADD_FAILURE() << "no error for a missing split";
  } catch (const LoRADataError& e) {
    EXPECT_EQ(e.kind, LoRADataError::Kind::fileNotFound);
    EXPECT_EQ(std::string(e.what()), "Could not find data file 'test' in directory '" +
                                         platform::http::percentEncodePath(folder.string()) + "'.");
    EXPECT_NE(std::string(e.what()).find("data%20with%20space"), std::string::npos);
  }
  writeFile(folder / "train.csv", "x");
  try {
    loadLoRAData(folder / "train.csv");
    ADD_FAILURE() << "no error for an unknown extension";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Unable to load data file, unknown type: file:///")) << e.what();
  }
}

}  // namespace
}  // namespace parlance
