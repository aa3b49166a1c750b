// A small model stored by the fixture builder in MLX's quantized checkpoint layout (4-bit/64
// embedding used as tied output head, 3-bit/32 and 8-bit/64 linear layers, bfloat16 scales and
// biases) loads through the module framework and computes what numpy computes from the same bits.

#include <gtest/gtest.h>

#include "MLX/Ops.hpp"
#include "MLX/Safetensors.hpp"
#include "MLX/nn/Layers.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace {

using namespace mlx;

class TinyModel : public nn::Module {
 public:
  TinyModel()
      : embed(std::make_shared<nn::Embedding>(96, 128)),
        norm(std::make_shared<nn::RMSNorm>(128)),
        up(std::make_shared<nn::Linear>(128, 192, true)),
        down(std::make_shared<nn::Linear>(192, 128, false)) {
    registerModule("embed", &embed);
    registerModule("norm", &norm);
    registerModule("up", &up);
    registerModule("down", &down);
  }
  Array operator()(const Array& tokens) const {
    Array h = (*embed)(tokens);
    Array y = silu((*up)((*norm)(h)));
    h = h + (*down)(y);
    return embed->asLinear(h);
  }
  std::shared_ptr<nn::Embedding> embed;
  std::shared_ptr<nn::RMSNorm> norm;
  std::shared_ptr<nn::Linear> up, down;
};

TEST(QuantizedCheckpoint, LoadsAndComputesLikeItsOriginal) {
  const auto dir = testsupport::fixturesDir() / "mlx" / "qmodel";
  SafetensorsContents weights = loadSafetensors(dir / "model.safetensors");
  SafetensorsContents expected = loadSafetensors(dir / "expected.safetensors");
  EXPECT_EQ(weights.metadata.at("format"), "mlx");

  auto model = std::make_shared<TinyModel>();
  const std::map<std::string, nn::QuantizationSpec> settings = {
      {"embed", {64, 4}}, {"up", {32, 3}}, {"down", {64, 8}}};
  nn::quantize(*model, [&](const std::string& path, const nn::Module&) -> std::optional<nn::QuantizationSpec> {
    if (!weights.arrays.count(path + ".scales")) return std::nullopt;
    return settings.at(path);
  });
  // Quantizing a model that was never loaded allocates nothing.
  EXPECT_FALSE(model->up->weight.isAllocated());
  ASSERT_NE(std::dynamic_pointer_cast<nn::QuantizedLinear>(model->up), nullptr);
  ASSERT_NE(std::dynamic_pointer_cast<nn::QuantizedEmbedding>(model->embed), nullptr);
  EXPECT_EQ(model->up->shape(), (std::pair<int64_t, int64_t>{192, 128}));

  model->update(weights.arrays, nn::Verify::kAll);
  nn::eval(*model);

  Array logits = (*model)(expected.arrays.at("tokens"));
  ASSERT_EQ(logits.shape(), (Shape{2, 5, 96}));
  // bfloat16 scales make a bfloat16 model: every activation after the embedding is bfloat16.
  EXPECT_EQ(logits.dtype(), bfloat16);
  const float range = max(abs(expected.arrays.at("logits"))).item<float>();
  const float worst = max(abs(astype(logits, float32) - expected.arrays.at("logits"))).item<float>();
  EXPECT_LT(worst, 0.02f * range) << "worst " << worst << " of " << range;
  // Against the float32 original the difference is the quantization error only.
  Array diff = abs(logits - expected.arrays.at("logits_float"));
  EXPECT_LT(max(diff).item<float>(), 0.15f * max(abs(expected.arrays.at("logits_float"))).item<float>());

  // The packed embedding dequantizes to the original within one quantization step per group.
  Array table = (*model->embed)(arange(96));
  EXPECT_EQ(table.dtype(), bfloat16);
  Array err = abs(astype(table, float32) - expected.arrays.at("embed_float"));
  EXPECT_LT(max(err).item<float>(), 0.6f);
}

}  // namespace
