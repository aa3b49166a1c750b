#include "ParlanceCommon/RoPE.hpp"

#include <cmath>

#include "MLX/Fast.hpp"
#include "MLX/Ops.hpp"

namespace parlance {

using mlx::Array;

namespace {

Array floatArray(const std::vector<float>& v) { return Array::fromVector(v, {static_cast<int64_t>(v.size())}); }

// base^(2i / dims) for the dims/2 channel pairs, in 32-bit float.
std::vector<float> periods(int dims, float base) {
  std::vector<float> out;
  for (int i = 0; i < dims; i += 2) out.push_back(std::pow(base, static_cast<float>(i) / static_cast<float>(dims)));
  return out;
}

std::optional<float> number(const std::optional<RoPEScaling>& c, const std::string& key) {
  if (!c) return std::nullopt;
  auto it = c->find(key);
  return it == c->end() ? std::nullopt : it->second.asFloat();
}

std::optional<int64_t> integer(const std::optional<RoPEScaling>& c, const std::string& key) {
  if (!c) return std::nullopt;
  auto it = c->find(key);
  return it == c->end() ? std::nullopt : it->second.asInt();
}

void requireEven(int dims, const char* layer) {
  if (dims <= 0 || dims % 2 != 0) throw RoPEError(std::string(layer) + " requires an even, positive dimension count");
}

// A copy of x whose first `dims` channels are multiplied by `factor`.
Array scaleChannels(const Array& x, int dims, float factor) {
  int64_t last = x.shape(-1);
  Array head = mlx::multiply(mlx::slice(x, -1, 0, dims), Array(factor));
  if (dims >= last) return mlx::astype(head, x.dtype());
  return mlx::concatenate({mlx::astype(head, x.dtype()), mlx::slice(x, -1, dims, last)}, -1);
}

}  // namespace

Array StandardRoPE::operator()(const Array& x, int offset) const {
  return mlx::fast::rope(x, dims, traditional, base, scale, offset);
}
Array StandardRoPE::operator()(const Array& x, const Array& offset) const {
  return mlx::fast::rope(x, dims, traditional, base, scale, offset);
}

Llama3RoPE::Llama3RoPE(int dims, int maxPositionEmbeddings, bool traditional, float base,
                       const std::optional<RoPEScaling>& scalingConfig)
    : dims(dims), maxPositionEmbeddings(maxPositionEmbeddings), traditional(traditional) {
  if (!scalingConfig) throw RoPEError("Llama3RoPE requires scaling_config");
  requireEven(dims, "Llama3RoPE");
  const float factor = number(scalingConfig, "factor").value_or(1.0f);
  const float low = number(scalingConfig, "low_freq_factor").value_or(1.0f);
  const float high = number(scalingConfig, "high_freq_factor").value_or(4.0f);
  const float old = number(scalingConfig, "original_max_position_embeddings").value_or(8192.0f);
  const float lowWave = old / low, highWave = old / high;
  std::vector<float> f = periods(dims, base);
  for (float& v : f) {
    const float wavelen = 6.2831850f * v;
    if (wavelen > lowWave) {
      v = v * factor;
    } else if (wavelen > highWave && wavelen < lowWave) {
      const float smooth = (old / wavelen - low) / (high - low);
      v = v / ((1.0f - smooth) / factor + smooth);
    }
  }
  freqs = floatArray(f);
}

Array Llama3RoPE::operator()(const Array& x, int offset) const {
  return mlx::fast::rope(x, dims, traditional, std::nullopt, 1.0f, offset, freqs);
}
Array Llama3RoPE::operator()(const Array& x, const Array& offset) const {
  return mlx::fast::rope(x, dims, traditional, std::nullopt, 1.0f, offset, freqs);
}

YarnRoPE::YarnRoPE(int dimensions, bool traditional, int, float base, float scalingFactor, int originalMaxPositionEmbeddings,
                   float betaFast, float betaSlow, float mscaleValue, float mscaleAllDim)
    : dimensions(dimensions), traditional(traditional), mscale(1.0f) {
  requireEven(dimensions, "YarnRoPE");
  if (scalingFactor > 1.0f) {
    const float l = std::log(scalingFactor);
    mscale = (0.1f * mscaleValue * l + 1.0f) / (0.1f * mscaleAllDim * l + 1.0f);
  }
  const float pi = 3.1415925f;
  const float d = static_cast<float>(dimensions);
  const float lnBase = std::log(base);
  float low = std::floor(d * std::log(static_cast<float>(originalMaxPositionEmbeddings) / (2 * pi * betaFast)) / (2 * lnBase));
  float high = std::ceil(d * std::log(static_cast<float>(originalMaxPositionEmbeddings) / (2 * pi * betaSlow)) / (2 * lnBase));
  if (!std::isfinite(low) || !std::isfinite(high)) throw RoPEError("YarnRoPE: the correction range is not finite");
  low = std::max(low, 0.0f);
  high = std::min(high, d - 1);
  if (low == high) high += 0.001f;
  std::vector<float> extra = periods(dimensions, base), f;
  for (size_t j = 0; j < extra.size(); ++j) {
    const float ramp = std::clamp((static_cast<float>(j) - low) / (high - low), 0.0f, 1.0f);
    const float mask = 1.0f - ramp;
    const float inter = scalingFactor * extra[j];
    f.push_back((inter * extra[j]) / (inter * mask + extra[j] * (1.0f - mask)));
  }
  freqs = floatArray(f);
}

Array YarnRoPE::scaled(const Array& x) const { return mscale != 1.0f ? scaleChannels(x, dimensions, mscale) : x; }

Array YarnRoPE::operator()(const Array& x, int offset) const {
  return mlx::fast::rope(scaled(x), dimensions, traditional, std::nullopt, 1.0f, offset, freqs);
}
Array YarnRoPE::operator()(const Array& x, const Array& offset) const {
  return mlx::fast::rope(scaled(x), dimensions, traditional, std::nullopt, 1.0f, offset, freqs);
}

SuScaledRoPE::SuScaledRoPE(int dimensions, float base, int maxPositionEmbeddings, int originalMaxPositionEmbeddings,
                           const std::vector<float>&, const std::vector<float>& longFactor, std::optional<float>,
                           std::optional<float> longMScale)
    : dimensions(dimensions), originalMaxPositionEmbeddings(originalMaxPositionEmbeddings) {
  requireEven(dimensions, "SuScaledRoPE");
  std::vector<float> f = periods(dimensions, base);
  if (longFactor.size() != f.size())
    throw RoPEError("longrope requires " + std::to_string(f.size()) + " long factors, got " + std::to_string(longFactor.size()));
  for (size_t i = 0; i < f.size(); ++i) f[i] *= longFactor[i];
  freqs = floatArray(f);
  if (longMScale) {
    scale = *longMScale;
  } else {
    const float r = static_cast<float>(maxPositionEmbeddings) / static_cast<float>(originalMaxPositionEmbeddings);
    scale = r < 1.0f ? 1.0f : std::sqrt(1.0f + std::log(r) / std::log(static_cast<float>(originalMaxPositionEmbeddings)));
  }
}

Array SuScaledRoPE::scaled(const Array& x) const { return scaleChannels(x, dimensions, scale); }

Array SuScaledRoPE::operator()(const Array& x, int offset) const {
  return mlx::fast::rope(scaled(x), dimensions, false, std::nullopt, 1.0f, offset, freqs);
}
Array SuScaledRoPE::operator()(const Array& x, const Array& offset) const {
  return mlx::fast::rope(scaled(x), dimensions, false, std::nullopt, 1.0f, offset, freqs);
}

const std::set<std::string>& yarnTypes() {
  static const std::set<std::string> types = {"yarn", "deepseek_yarn", "telechat3-yarn"};
  return types;
}

std::shared_ptr<RotaryEmbedding> initializeRope(int dims, float base, bool traditional,
                                                const std::optional<RoPEScaling>& scalingConfig,
                                                std::optional<int> maxPositionEmbeddings) {
  std::string type = "default";
  if (scalingConfig && !scalingConfig->empty()) {
    auto it = scalingConfig->find("type");
    if (it == scalingConfig->end()) it = scalingConfig->find("rope_type");
    if (it != scalingConfig->end())
      if (auto s = std::get_if<std::string>(&it->second.value)) type = *s;
  }
  if (type == "default") return std::make_shared<StandardRoPE>(dims, traditional, base, 1.0f);
  if (type == "linear") {
    auto factor = number(scalingConfig, "factor");
    return std::make_shared<StandardRoPE>(dims, traditional, base, factor ? 1.0f / *factor : 1.0f);
  }
  if (type == "llama3")
    return std::make_shared<Llama3RoPE>(dims, maxPositionEmbeddings.value_or(2048), traditional, base, scalingConfig);
  if (yarnTypes().count(type)) {
    return std::make_shared<YarnRoPE>(dims, traditional, maxPositionEmbeddings.value_or(2048), base,
                                      number(scalingConfig, "factor").value_or(32.0f),
                                      static_cast<int>(integer(scalingConfig, "original_max_position_embeddings").value_or(4096)),
                                      number(scalingConfig, "beta_fast").value_or(32.0f),
                                      number(scalingConfig, "beta_slow").value_or(1.0f),
                                      number(scalingConfig, "mscale").value_or(1.0f),
                                      number(scalingConfig, "mscale_all_dim").value_or(0.0f));
  }
  if (type == "longrope") {
    if (!scalingConfig) throw RoPEError("longrope requires scaling_config");
    auto original = integer(scalingConfig, "original_max_position_embeddings");
    if (!original) throw RoPEError("longrope requires original_max_position_embeddings");
    auto listOf = [&](const char* key) -> std::optional<std::vector<float>> {
      auto it = scalingConfig->find(key);
      if (it == scalingConfig->end()) return std::nullopt;
      if (std::holds_alternative<std::string>(it->second.value) || std::holds_alternative<bool>(it->second.value))
        return std::nullopt;
      return it->second.asFloats();
    };
    auto shortFactor = listOf("short_factor");
    if (!shortFactor) throw RoPEError("longrope requires short_factor");
    auto longFactor = listOf("long_factor");
    if (!longFactor) throw RoPEError("longrope requires long_factor");
    return std::make_shared<SuScaledRoPE>(dims, base, maxPositionEmbeddings.value_or(131072), static_cast<int>(*original),
                                          *shortFactor, *longFactor);
  }
  if (type == "mrope") {
    if (auto it = scalingConfig->find("mrope_section"); it != scalingConfig->end())
      if (auto ints = std::get_if<std::vector<int64_t>>(&it->second.value); ints && ints->size() != 3)
        throw RoPEError("mrope_section must hold three integers");
    return std::make_shared<StandardRoPE>(dims, traditional, base, 1.0f);
  }
  throw RoPEError("Unsupported RoPE type: " + type);
}

}  // namespace parlance
