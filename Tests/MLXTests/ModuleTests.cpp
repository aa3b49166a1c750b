// The module framework: parameter trees and dotted keys, verified updates with their messages,
// module replacement, freezing, and model quantization.

#include <gtest/gtest.h>

#include "MLX/Ops.hpp"
#include "MLX/Random.hpp"
#include "MLX/Quantized.hpp"
#include "MLX/nn/Layers.hpp"

namespace {

using namespace mlx;

class Block : public nn::Module {
 public:
  explicit Block(int d) : proj(std::make_shared<nn::Linear>(d, d, false)), norm(std::make_shared<nn::RMSNorm>(d)) {
    registerModule("proj", &proj);
    registerModule("norm", &norm);
  }
  std::shared_ptr<nn::Linear> proj;
  std::shared_ptr<nn::RMSNorm> norm;
};

class Net : public nn::Module {
 public:
  Net() : embed(std::make_shared<nn::Embedding>(10, 64)) {
    registerModule("embed", &embed);
    for (int i = 0; i < 2; ++i) layers.push_back(std::make_shared<Block>(64));
    registerModules("layers", &layers);
    registerParameter("scale", &scale, {nn::Init::kOnes});
  }
  std::shared_ptr<nn::Embedding> embed;
  std::vector<std::shared_ptr<Block>> layers;
  Array scale = Array::unallocated({3}, float32);
};

nn::ParameterMap fullWeights() {
  nn::ParameterMap w;
  w["embed.weight"] = zeros({10, 64});
  w["scale"] = ones({3});
  for (int i = 0; i < 2; ++i) {
    w["layers." + std::to_string(i) + ".proj.weight"] = zeros({64, 64});
    w["layers." + std::to_string(i) + ".norm.weight"] = ones({64});
  }
  return w;
}

TEST(Module, FlattensAndUnflattensDottedKeys) {
  auto net = std::make_shared<Net>();
  auto keys = net->flattenedParameters();
  std::vector<std::string> names;
  for (auto& [k, v] : keys) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"embed.weight", "layers.0.norm.weight", "layers.0.proj.weight",
                                             "layers.1.norm.weight", "layers.1.proj.weight", "scale"}));
  nn::ParameterTree tree = nn::ParameterTree::unflatten(fullWeights());
  const auto& layers = std::get<nn::ParameterTree::List>(std::get<nn::ParameterTree::Dict>(tree.value).at("layers").value);
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(tree.flatten().size(), fullWeights().size());
  // Modules by path, leaves only.
  std::vector<std::string> leaves;
  for (auto& [p, m] : net->leafModules()) leaves.push_back(p);
  EXPECT_EQ(leaves, (std::vector<std::string>{"embed", "layers.0.proj", "layers.0.norm", "layers.1.proj", "layers.1.norm"}));
}

TEST(Module, VerifiedUpdateNamesEveryProblem) {
  struct Case {
    std::string name;
    std::function<void(nn::ParameterMap&)> change;
    nn::Verify verify;
    std::string error;  // empty: succeeds
  };
  const Case cases[] = {
      {"complete", [](auto&) {}, nn::Verify::kAll, ""},
      {"unknown key", [](auto& w) { w["layers.0.rotary.inv_freq"] = ones({4}); }, nn::Verify::kAll,
       "Received parameters not in the model: layers.0.rotary.inv_freq."},
      {"missing key", [](auto& w) { w.erase("layers.1.norm.weight"); }, nn::Verify::kAll,
       "Missing parameters: layers.1.norm.weight."},
      {"wrong shape", [](auto& w) { w["embed.weight"] = zeros({10, 32}); }, nn::Verify::kAll,
       "Mismatched parameter shapes: embed.weight (expected [10, 64], got [10, 32])."},
      {"unknown key allowed", [](auto& w) { w["extra"] = ones({1}); w.erase("scale"); },
       nn::Verify::kAllModelKeysSet, "Missing parameters: scale."},
      {"only unused keys checked", [](auto& w) { w.erase("scale"); }, nn::Verify::kNoUnusedKeys, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = std::make_shared<Net>();
    nn::ParameterMap w = fullWeights();
    c.change(w);
    if (c.error.empty()) {
      EXPECT_NO_THROW(net->update(w, c.verify));
      EXPECT_TRUE(net->layers[1]->proj->weight.isAllocated());
    } else {
      try {
        net->update(w, c.verify);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), MlxErrc::kUpdate);
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      }
      // A rejected update changes nothing.
      EXPECT_FALSE(net->embed->weight.isAllocated());
    }
  }
}

TEST(Module, ReplacesModulesByPathAndChecksTheirType) {
  auto net = std::make_shared<Net>();
  auto replacement = std::make_shared<nn::Linear>(64, 64, true);
  net->updateModules({{"layers.1.proj", replacement}});
  EXPECT_EQ(net->layers[1]->proj, replacement);
  EXPECT_EQ(net->flattenedParameters().count("layers.1.proj.bias"), 1u);
  EXPECT_THROW(net->updateModules({{"layers.0.proj", std::make_shared<nn::RMSNorm>(64)}}), Error);
  EXPECT_THROW(net->updateModules({{"layers.5.proj", replacement}}), Error);
  auto block = std::make_shared<Block>(64);
  net->updateModules({{"layers.0", block}});
  EXPECT_EQ(net->layers[0], block);
}

TEST(Module, FreezesParametersOutOfTraining) {
  auto net = std::make_shared<Net>();
  net->freeze();
  EXPECT_TRUE(net->trainableParameters().empty());
  net->layers[0]->unfreeze(true, std::vector<std::string>{"weight"});
  auto t = net->trainableParameters();
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.count("layers.0.proj.weight"), 1u);
  EXPECT_THROW(net->layers[0]->proj->freeze(false, std::vector<std::string>{"lora_a"}, true), Error);
}

TEST(Module, QuantizesChosenLayersAndComputesLikeTheirDequantizedWeights) {
  auto net = std::make_shared<Net>();
  nn::materialize(*net, 7);
  EXPECT_TRUE(net->scale.isAllocated());
  EXPECT_EQ(net->scale.toVector<float>(), (std::vector<float>{1, 1, 1}));
  Array w = net->layers[0]->proj->weight;
  Array x = random::normal({3, 64}, float32, random::key(1));
  nn::quantize(*net, [](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
    if (path == "layers.1.proj") return std::nullopt;
    return nn::QuantizationSpec{32, 8};
  });
  auto q = std::dynamic_pointer_cast<nn::QuantizedLinear>(net->layers[0]->proj);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<nn::QuantizedLinear>(net->layers[1]->proj), nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<nn::QuantizedEmbedding>(net->embed), nullptr);
  EXPECT_EQ(q->shape(), (std::pair<int64_t, int64_t>{64, 64}));
  EXPECT_TRUE(net->trainableParameters().count("layers.0.proj.weight") == 0);  // quantized layers are frozen
  Array got = (*q)(x);
  Array want = matmul(x, transpose(dequantize(q->weight, q->scales, q->biases, 32, 8)));
  EXPECT_TRUE(allClose(got, want, 1e-5, 1e-5));
  EXPECT_TRUE(allClose(got, matmul(x, transpose(w)), 2e-2, 2e-2));
  // Quantized embedding rows equal the dequantized table; asLinear is the tied output head.
  auto e = std::dynamic_pointer_cast<nn::QuantizedEmbedding>(net->embed);
  Array ids = Array({3, 0, 3}, Shape{3});
  Array rows = (*e)(ids);
  Array table = dequantize(e->weight, e->scales, e->biases, 32, 8);
  EXPECT_TRUE(arrayEqual(rows, take(table, ids, 0)));
  EXPECT_TRUE(allClose(e->asLinear(x), matmul(x, transpose(table)), 1e-5, 1e-5));
}

// A lookup of an id outside [0, vocabulary) is refused, plain or quantized, negative ids too: such an
// id comes from another model's tokenizer, and a row of some other token would only make garbage.
TEST(Module, EmbeddingsRefuseIdsOutsideTheirVocabulary) {
  auto plain = std::make_shared<nn::Embedding>(10, 64);
  nn::materialize(*plain, 3);
  const std::vector<std::shared_ptr<nn::Embedding>> tables = {
      plain, std::make_shared<nn::QuantizedEmbedding>(*plain, nn::QuantizationSpec{32, 4})};
  for (const auto& table : tables) {
    SCOPED_TRACE(table->typeName());
    EXPECT_EQ((*table)(Array({9, 0}, Shape{1, 2})).shape(), (Shape{1, 2, 64}));
    for (const int id : {10, -1, 40000}) {
      try {
        (*table)(Array({0, id}, Shape{1, 2}));
        ADD_FAILURE() << "looked up " << id;
      } catch (const Error& e) {
        EXPECT_TRUE(std::string_view(e.what()).ends_with("[embedding] Token id " + std::to_string(id) +
                                                         " is outside the vocabulary of 10 tokens."))
            << e.what();
      }
    }
  }
}

// Layers that read one x give, run together, exactly what each gives alone: quantized layers of one
// format as one job (widths, scale types and a bias of their own), anything else one by one.
TEST(Module, LinearsSharingAnInputEqualTheirSeparateOutputs) {
  auto make = [](int64_t out, bool bias, Dtype scaleType, uint64_t seed, nn::QuantizationSpec spec = {64, 4}) {
    nn::Linear plain(256, out, bias);
    plain.weight = astype(random::normal({out, 256}, float32, random::key(seed)), scaleType);
    if (bias) plain.bias = random::normal({out}, float32, random::key(seed + 1));
    return std::make_shared<nn::QuantizedLinear>(plain, spec);
  };
  auto q = make(48, false, float32, 1), k = make(24, true, bfloat16, 3), v = make(40, false, bfloat16, 5);
  auto wide = make(8, false, float32, 11, {32, 8});
  nn::Linear plain(256, 16, false);
  plain.weight = random::normal({16, 256}, float32, random::key(7));
  for (int64_t rows : {1, 3, 20}) {
    SCOPED_TRACE("rows " + std::to_string(rows));
    Array x = random::normal({rows, 1, 256}, float32, random::key(9));
    auto together = nn::applyLinears(x, {q.get(), k.get(), v.get()});
    ASSERT_EQ(together.size(), 3u);
    EXPECT_TRUE(arrayEqual(together[0], (*q)(x)));
    EXPECT_TRUE(arrayEqual(together[1], (*k)(x)));
    EXPECT_TRUE(arrayEqual(together[2], (*v)(x)));
    EXPECT_EQ(together[1].shape(), (Shape{rows, 1, 24}));
    auto mixed = nn::applyLinears(x, {q.get(), &plain, wide.get()});
    EXPECT_TRUE(arrayEqual(mixed[1], plain(x)));
    EXPECT_TRUE(arrayEqual(mixed[2], (*wide)(x)));
  }
  EXPECT_THROW(nn::applyLinears(random::normal({1, 128}), {q.get(), k.get()}), Error);
}

TEST(Module, SwitchLinearPicksOneExpertPerSlot) {
  auto layer = std::make_shared<nn::SwitchLinear>(16, 8, 4, true);
  nn::materialize(*layer, 3);
  layer->bias = random::normal({4, 8}, float32, random::key(4));
  Array x = random::normal({5, 1, 1, 16}, float32, random::key(5));
  Array idx = Array({0, 3, 1, 1, 2, 0, 3, 3, 2, 1}, Shape{5, 2});
  Array y = (*layer)(x, idx);
  ASSERT_EQ(y.shape(), (Shape{5, 2, 1, 8}));
  auto ids = idx.toVector<int32_t>();
  for (int t = 0; t < 5; ++t)
    for (int k = 0; k < 2; ++k) {
      int e = ids[t * 2 + k];
      Array want = matmul(reshape(slice(x, 0, t, t + 1), {1, 16}), transpose(reshape(slice(layer->weight, 0, e, e + 1), {8, 16}))) +
                   slice(*layer->bias, 0, e, e + 1);
      EXPECT_TRUE(allClose(reshape(slice(slice(y, 0, t, t + 1), 1, k, k + 1), {1, 8}), want, 1e-5, 1e-5));
    }
  // Quantized before loading: packed buffers of the checkpoint's shapes, nothing allocated.
  auto q = std::dynamic_pointer_cast<nn::QuantizedSwitchLinear>(nn::SwitchLinear(64, 8, 4).toQuantized({32, 4}));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->shape(), (std::tuple<int64_t, int64_t, int64_t>{4, 8, 64}));
  EXPECT_EQ(q->weight.shape(), (Shape{4, 8, 8}));
  EXPECT_EQ(q->scales.shape(), (Shape{4, 8, 2}));
  EXPECT_FALSE(q->weight.isAllocated());
}

}  // namespace
