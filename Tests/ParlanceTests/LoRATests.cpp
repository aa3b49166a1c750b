// LoRA and DoRA layers and adapters: a new adapter computes what the wrapped layer computes, a
// fused layer what the unfused one does, quantized fusing gives an affine layer, LoRA around a
// ternary layer runs through that layer and refuses to fuse, and adapters saved to a folder load,
// fuse and unload on the tiny model.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "MLX/Ops.hpp"
#include "MLX/Random.hpp"
#include "ModelFolder.hpp"
#include "Parlance/Models/Bitnet.hpp"
#include "ParlanceCommon/Adapters/LoRA/LoRA.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace parlance {
namespace {

using mlx::Array;
using mlx::nn::Linear;
using mlx::nn::QuantizedLinear;

float maxDifference(const Array& a, const Array& b) { return mlx::max(mlx::abs(mlx::subtract(a, b))).item<float>(); }

Array input() { return mlx::random::uniform(Array(-1.0f), Array(1.0f), {3, 64}, mlx::float32); }

std::shared_ptr<Linear> linear(bool bias = true) {
  auto l = std::make_shared<Linear>(64, 32, bias);
  mlx::nn::materialize(*l, 11);
  if (bias) l->bias = mlx::random::uniform(Array(-1.0f), Array(1.0f), {32}, mlx::float32);
  return l;
}

// Gives the adapter a non-zero update.
template <class L>
void perturb(L& layer) {
  layer.loraB = mlx::random::uniform(Array(-0.1f), Array(0.1f), layer.loraB.shape(), mlx::float32);
}

TEST(LoRALayerTest, NewAdaptersEqualTheWrappedLayerAndFusedEqualsUnfused) {
  auto base = linear();
  auto quantized = std::make_shared<QuantizedLinear>(*base, mlx::nn::QuantizationSpec{32, 4});
  Array x = input();
  struct Case {
    const char* name;
    std::shared_ptr<Linear> wrapped;
    std::shared_ptr<Linear> adapter;
    float fusedTolerance;  // quantized fusing requantizes the merged weight
  };
  const std::vector<Case> cases = {
      {"lora", base, LoRALinear::from(*base, 4, 2.0f), 1e-4f},
      {"dora", base, DoRALinear::from(*base, 4, 2.0f), 1e-4f},
      {"qlora", quantized, LoRALinear::from(*quantized, 4, 2.0f), 0.5f},
      {"qdora", quantized, DoRALinear::from(*quantized, 4, 2.0f), 0.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_LT(maxDifference((*c.adapter)(x), (*c.wrapped)(x)), 1e-4f);
    if (auto l = std::dynamic_pointer_cast<LoRALinear>(c.adapter)) perturb(*l);
    if (auto l = std::dynamic_pointer_cast<QLoRALinear>(c.adapter)) perturb(*l);
    if (auto l = std::dynamic_pointer_cast<DoRALinear>(c.adapter)) perturb(*l);
    if (auto l = std::dynamic_pointer_cast<QDoRALinear>(c.adapter)) perturb(*l);
    Array adapted = (*c.adapter)(x);
    EXPECT_GT(maxDifference(adapted, (*c.wrapped)(x)), 1e-3f) << "the perturbed adapter changes the output";
    auto fused = std::dynamic_pointer_cast<Linear>(std::dynamic_pointer_cast<LoRALayer>(c.adapter)->fused());
    ASSERT_TRUE(fused);
    EXPECT_FALSE(std::dynamic_pointer_cast<LoRALayer>(fused));
    EXPECT_LT(maxDifference((*fused)(x), adapted), c.fusedTolerance);
    auto reverted = std::dynamic_pointer_cast<Linear>(std::dynamic_pointer_cast<LoRALayer>(c.adapter)->reverted());
    EXPECT_LT(maxDifference((*reverted)(x), (*c.wrapped)(x)), 1e-6f);
  }
  EXPECT_TRUE(std::dynamic_pointer_cast<QLoRALinear>(cases[2].adapter));
  EXPECT_TRUE(std::dynamic_pointer_cast<QDoRALinear>(cases[3].adapter));
  auto trainable = cases[3].adapter->trainableParameters();
  std::set<std::string> keys;
  for (auto& [k, v] : trainable) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"lora_a", "lora_b", "m"}));
  cases[0].adapter->freeze(true, std::vector<std::string>{"lora_a", "weight"});
  EXPECT_FALSE(cases[0].adapter->isFrozen("lora_a"));
  // Projections that read one x run as one quantized product; an adapter among them keeps its
  // low-rank term.
  auto joint = mlx::nn::applyLinears(x, {cases[2].adapter.get(), quantized.get()});
  EXPECT_LT(maxDifference(joint[0], (*cases[2].adapter)(x)), 1e-5f);
  EXPECT_LT(maxDifference(joint[1], (*quantized)(x)), 1e-6f);
}

// Fusing a quantized adapter quantizes the merged weight in the affine mode, with the wrapped
// layer's group size and bits, whatever its mode; reverting keeps the layer's own mode.
TEST(LoRALayerTest, FusingAQuantizedAdapterGivesAnAffineLayerAndRevertingKeepsTheMode) {
  auto base = linear(false);
  for (auto spec : {mlx::nn::QuantizationSpec{32, 4, mlx::QuantizationMode::Mxfp4}, mlx::nn::QuantizationSpec{64, 8}}) {
    auto quantized = std::make_shared<QuantizedLinear>(*base, spec);
    for (bool dora : {false, true}) {
      auto adapter = dora ? DoRALinear::from(*quantized, 4, 1.0f) : LoRALinear::from(*quantized, 4, 1.0f);
      auto fused = std::dynamic_pointer_cast<QuantizedLinear>(std::dynamic_pointer_cast<LoRALayer>(adapter)->fused());
      ASSERT_TRUE(fused);
      EXPECT_EQ(fused->spec.mode, mlx::QuantizationMode::Affine);
      EXPECT_EQ(fused->spec.bits, spec.bits);
      EXPECT_EQ(fused->spec.groupSize, spec.groupSize);
      // A new adapter fuses to its layer's weight put on the affine grid: moved by at most one step
      // (the endpoint away from a group's anchor may be clipped).
      auto weightOf = [](const QuantizedLinear& q) {
        return mlx::dequantize(q.weight, q.scales, q.biases, q.spec.groupSize, q.spec.bits, q.spec.mode);
      };
      const float step = mlx::max(mlx::abs(fused->scales)).item<float>();
      EXPECT_LE(maxDifference(weightOf(*fused), weightOf(*quantized)), step * 1.001f);
      auto reverted = std::dynamic_pointer_cast<QuantizedLinear>(std::dynamic_pointer_cast<LoRALayer>(adapter)->reverted());
      ASSERT_TRUE(reverted);
      EXPECT_EQ(reverted->spec.mode, spec.mode);
    }
  }
}

// A ternary layer and the plain layer of its unpacked weights: LoRA around the packed one computes
// what LoRA with the same factors around the plain one does, and takes the layer's parameters as
// its own (an update through the adapter reaches the layer). Fusing is refused, since ternary
// codes cannot hold the update; reverting gives the layer back; DoRA, which rescales a dense
// weight, refuses the layer.
TEST(LoRALayerTest, LoRAAroundATernaryLayerComputesThroughItAndRefusesToFuse) {
  constexpr float kScale = 0.05f;
  auto ternary = std::make_shared<BitLinear>(64, 32, true);
  auto dense = linear();
  std::mt19937 rng(3);
  std::vector<uint8_t> packed(8 * 64, 0);
  std::vector<float> weights(32 * 64);
  for (int r = 0; r < 8; ++r)
    for (int k = 0; k < 4; ++k)
      for (int j = 0; j < 64; ++j) {
        const int code = static_cast<int>(rng() % 3);  // weight code - 1 of output row r + 8 k
        packed[static_cast<size_t>(r * 64 + j)] |= static_cast<uint8_t>(code << (2 * k));
        weights[static_cast<size_t>((r + 8 * k) * 64 + j)] = static_cast<float>(code - 1) * kScale;
      }
  ternary->weight = Array::fromVector(packed, {8, 64});
  ternary->weightScale = Array::fromVector(std::vector<float>{kScale}, {1});
  ternary->bias = dense->bias;
  dense->weight = Array::fromVector(weights, {32, 64});
  const Array x = input();
  ASSERT_LT(maxDifference((*ternary)(x), (*dense)(x)), 1e-5f);

  auto adapter = std::dynamic_pointer_cast<LoRALinear>(LoRALinear::from(*ternary, 4, 2.0f));
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->shape(), (std::pair<int64_t, int64_t>{32, 64}));
  EXPECT_LT(maxDifference((*adapter)(x), (*ternary)(x)), 1e-6f);
  perturb(*adapter);
  auto reference = std::dynamic_pointer_cast<LoRALinear>(LoRALinear::from(*dense, 4, 2.0f));
  reference->loraA = adapter->loraA;
  reference->loraB = adapter->loraB;
  EXPECT_GT(maxDifference((*adapter)(x), (*ternary)(x)), 1e-3f);
  EXPECT_LT(maxDifference((*adapter)(x), (*reference)(x)), 1e-5f);

  std::set<std::string> keys, trainable;
  for (const auto& [k, v] : adapter->flattenedParameters()) keys.insert(k);
  for (const auto& [k, v] : adapter->trainableParameters()) trainable.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"weight", "weight_scale", "bias", "lora_a", "lora_b"}));
  EXPECT_EQ(trainable, (std::set<std::string>{"lora_a", "lora_b"}));
  const Array doubled = Array::fromVector(std::vector<float>{2 * kScale}, {1});
  adapter->update(mlx::nn::ParameterMap{{"weight_scale", doubled}}, mlx::nn::Verify::kNoUnusedKeys);
  EXPECT_TRUE(mlx::arrayEqual(ternary->weightScale, doubled));

  try {
    adapter->fused();
    ADD_FAILURE() << "a ternary layer took a fused update";
  } catch (const ModelAdapterError& e) {
    EXPECT_EQ(e.kind, ModelAdapterError::Kind::unsupportedLayer);
    EXPECT_EQ(e.type, "BitLinear");
    EXPECT_NE(std::string(e.what()).find("cannot be fused"), std::string::npos) << e.what();
  }
  EXPECT_EQ(adapter->reverted(), ternary);
  EXPECT_THROW(DoRALinear::from(*ternary, 4, 2.0f), ModelAdapterError);
}

class AdaptableTinyModel : public testing::FoldedTinyModel, public LoRAModel {
 public:
  AdaptableTinyModel() : FoldedTinyModel(testing::TinyConfig{}) {}
  static std::shared_ptr<AdaptableTinyModel> make() {
    auto m = std::make_shared<AdaptableTinyModel>();
    m->update(testing::TinyLanguageModel::make()->flattenedParameters());
    return m;
  }
  std::vector<std::shared_ptr<mlx::nn::Module>> loraLayers() override { return {layers.begin(), layers.end()}; }
};

TEST(LoRAAdapterTest, SavedAdaptersLoadFuseAndUnload) {
  const Array tokens = Array::fromVector(std::vector<int>{5, 9, 200, 17}, {1, 4});
  auto trained = AdaptableTinyModel::make();
  const Array baseline = (*trained)(tokens, nullptr);
  EXPECT_EQ(trained->loraDefaultKeys().size(), 7u);

  for (const char* type : {"lora", "dora"}) {
    SCOPED_TRACE(type);
    auto fresh = AdaptableTinyModel::make();
    LoRAConfiguration configuration = LoRAConfiguration::decode(Json::parse(
        std::string(R"({"num_layers": 1, "fine_tune_type": ")") + type +
        R"(", "lora_parameters": {"rank": 4, "scale": 2.0, "keys": ["self_attn.q_proj", "down_proj", "input_layernorm"]}})"));
    auto container = LoRAContainer::from(*fresh, configuration);
    std::set<std::string> names;
    for (auto& [k, v] : container->parameters) names.insert(k);
    std::set<std::string> expected = {"layers.1.self_attn.q_proj.lora_a", "layers.1.self_attn.q_proj.lora_b",
                                      "layers.1.down_proj.lora_a", "layers.1.down_proj.lora_b"};
    if (std::string(type) == "dora") expected.insert({"layers.1.self_attn.q_proj.m", "layers.1.down_proj.m"});
    EXPECT_EQ(names, expected);
    // "Training": a non-zero update, written as an adapter folder.
    for (auto& [k, v] : container->parameters)
      if (k.ends_with("lora_b")) v = mlx::random::uniform(Array(-0.2f), Array(0.2f), v.shape(), mlx::float32);
    testsupport::TempDir folder;
    testing::writeText(folder.path() / "adapter_config.json", configuration.encode().dump());
    mlx::saveSafetensors(folder.path() / "adapters.safetensors", {container->parameters.begin(), container->parameters.end()});

    auto adapter = ModelAdapterFactory::shared().registry().createAdapter(folder.path(), type);
    auto model = AdaptableTinyModel::make();
    Array adapted = model->perform(*adapter, [&] { return (*model)(tokens, nullptr); });
    EXPECT_GT(maxDifference(adapted, baseline), 1e-3f);
    EXPECT_LT(maxDifference((*model)(tokens, nullptr), baseline), 1e-6f) << "unloaded after perform";
    EXPECT_FALSE(std::dynamic_pointer_cast<LoRALayer>(model->layers[1]->attention->q));
    model->fuse(*adapter);
    EXPECT_FALSE(std::dynamic_pointer_cast<LoRALayer>(model->layers[1]->attention->q));
    EXPECT_LT(maxDifference((*model)(tokens, nullptr), adapted), 1e-4f);
  }

  // Weights for layers the configuration does not adapt fail the load.
  testsupport::TempDir wrong;
  testing::writeText(wrong.path() / "adapter_config.json",
                     R"({"num_layers": 0, "fine_tune_type": "lora", "lora_parameters": {"rank": 4, "scale": 1.0}})");
  mlx::saveSafetensors(wrong.path() / "adapters.safetensors", {{"layers.1.down_proj.lora_a", mlx::zeros({96, 4})}});
  auto model = AdaptableTinyModel::make();
  EXPECT_THROW(LoRAContainer::from(wrong.path())->load(*model), mlx::Error);
  try {
    ModelAdapterFactory::shared().registry().createAdapter(wrong.path(), "ia3");
    ADD_FAILURE();
  } catch (const ModelAdapterError& e) {
    EXPECT_EQ(e.type, "ia3");
  }
  auto plain = testing::TinyLanguageModel::make();
  EXPECT_THROW(LoRAContainer::from(wrong.path())->load(*plain), ModelAdapterError);
}

// A model takes an adapter on through the adapter's own operations; perform loads it, runs the
// body (awaiting a future the body returns) and unloads it in every case, reporting the first
// failure; a body is not run when loading fails.
TEST(LoRAAdapterTest, PerformRunsTheBodyWithTheAdapterLoadedAndAlwaysUnloads) {
  class RecordingAdapter : public ModelAdapter {
   public:
    explicit RecordingAdapter(bool failLoad) : failLoad_(failLoad) {}
    void load(LanguageModel&) override {
      note("load");
      if (failLoad_) throw std::runtime_error("load failed");
    }
    void fuse(LanguageModel&) override { note("fuse"); }
    void unload(LanguageModel&) override { note("unload"); }
    void note(const std::string& event) {
      std::lock_guard guard(mutex_);
      events_.push_back(event);
    }
    std::vector<std::string> events() {
      std::lock_guard guard(mutex_);
      return events_;
    }

   private:
    bool failLoad_;
    std::mutex mutex_;
    std::vector<std::string> events_;
  };
  auto model = testing::TinyLanguageModel::make();
  for (const auto& [name, operation] : std::vector<std::pair<std::string, std::function<void(LanguageModel&, ModelAdapter&)>>>{
           {"load", [](LanguageModel& m, ModelAdapter& a) { m.load(a); }},
           {"fuse", [](LanguageModel& m, ModelAdapter& a) { m.fuse(a); }},
           {"unload", [](LanguageModel& m, ModelAdapter& a) { m.unload(a); }}}) {
    RecordingAdapter adapter(false);
    operation(*model, adapter);
    EXPECT_EQ(adapter.events(), std::vector<std::string>{name});
  }

  struct Case {
    const char* name;
    bool failLoad;
    std::function<int(LanguageModel&, RecordingAdapter&)> perform;
    std::vector<std::string> events;
    std::string error;  // empty: the body's value 7 comes back
  };
  const std::vector<Case> cases = {
      {"body", false, [](LanguageModel& m, RecordingAdapter& a) { return m.perform(a, [&] { return a.note("body"), 7; }); },
       {"load", "body", "unload"}, ""},
      {"failing body", false,
       [](LanguageModel& m, RecordingAdapter& a) {
         return m.perform(a, [&]() -> int {
           a.note("body");
           throw std::runtime_error("body failed");
         });
       },
       {"load", "body", "unload"}, "body failed"},
      {"failing load", true, [](LanguageModel& m, RecordingAdapter& a) { return m.perform(a, [&] { return a.note("body"), 7; }); },
       {"load", "unload"}, "load failed"},
      {"body without a value", false,
       [](LanguageModel& m, RecordingAdapter& a) {
         m.perform(a, [&] { a.note("body"); });
         return 7;
       },
       {"load", "body", "unload"}, ""},
      {"failing body without a value", false,
       [](LanguageModel& m, RecordingAdapter& a) {
         m.perform(a, [&] {
           a.note("body");
           throw std::runtime_error("body failed");
         });
         return 7;
       },
       {"load", "body", "unload"}, "body failed"},
      // The body's work finishes well after it has returned its future.
      {"asynchronous body", false,
       [](LanguageModel& m, RecordingAdapter& a) {
         return m.perform(a, [&] {
           return std::async(std::launch::async, [&] {
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             a.note("body");
             return 7;
           });
         });
       },
       {"load", "body", "unload"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingAdapter adapter(c.failLoad);
    try {
      EXPECT_EQ(c.perform(*model, adapter), 7);
      EXPECT_EQ(c.error, "");
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_EQ(adapter.events(), c.events);
  }
}

}  // namespace
}  // namespace parlance
