#include "Parlance/Blocks/Sanitize.hpp"

#include "MLX/Ops.hpp"
#include "MLX/Quantized.hpp"
#include "Parlance/LLMError.hpp"

namespace parlance {

bool anyKeyContains(const WeightMap& weights, std::string_view part) {
  for (const auto& [key, _] : weights)
    if (key.find(part) != std::string::npos) return true;
  return false;
}

void eraseKeys(WeightMap& weights, const std::function<bool(const std::string&)>& drop) {
  std::erase_if(weights, [&](const auto& entry) { return drop(entry.first); });
}

void dropKeysContaining(WeightMap& weights, std::string_view part) {
  eraseKeys(weights, [part](const std::string& key) { return key.find(part) != std::string::npos; });
}

void keepLanguageModel(WeightMap& weights) {
  static const std::string kPrefix = "language_model.";
  bool nested = false;
  for (const auto& [key, _] : weights) nested |= key.starts_with(kPrefix);
  if (!nested) return;
  WeightMap kept;
  for (auto& [key, a] : weights)
    if (key.starts_with(kPrefix)) kept.insert_or_assign(key.substr(kPrefix.size()), std::move(a));
  weights = std::move(kept);
}

mlx::Array decodeFp8(const mlx::Array& a) {
  if (a.dtype() != mlx::uint8) return a;
  std::vector<float> values;
  values.reserve(static_cast<size_t>(a.size()));
  for (uint8_t code : a.toVector<uint8_t>()) values.push_back(mlx::decodeE4M3(code));
  return mlx::Array::fromVector(values, a.shape());
}

void trimRows(WeightMap& weights, const std::vector<std::string>& keys, int64_t rows) {
  for (const auto& key : keys) {
    auto it = weights.find(key);
    if (it != weights.end() && it->second.ndim() >= 1 && it->second.shape(0) > rows) it->second = mlx::slice(it->second, 0, 0, rows);
  }
}

void dropTiedHead(WeightMap& weights, const std::string& head) {
  for (const char* suffix : {".weight", ".scales", ".biases"}) weights.erase(head + suffix);
}

namespace {
bool isRawConv(const std::string& key, const mlx::Array& a, std::string_view part) {
  return key.find(part) != std::string::npos && a.ndim() == 3 && a.shape(-1) != 1;
}
}  // namespace

bool hasRawConvWeights(const WeightMap& weights, std::string_view part) {
  for (const auto& [key, a] : weights)
    if (isRawConv(key, a, part)) return true;
  return false;
}

bool transposeConvWeights(WeightMap& weights, std::string_view part) {
  bool any = false;
  for (auto& [key, a] : weights)
    if (isRawConv(key, a, part)) {
      a = mlx::moveaxis(a, 2, 1);
      any = true;
    }
  return any;
}

void shiftNormWeights(WeightMap& weights, const std::vector<std::string>& suffixes) {
  for (auto& [key, a] : weights) {
    if (a.ndim() != 1) continue;
    for (const auto& s : suffixes)
      if (key.ends_with(s)) {
        a = mlx::add(a, mlx::Array(1.0f));
        break;
      }
  }
}

void dropLayersFrom(WeightMap& weights, int64_t first, const std::string& prefix, int64_t end) {
  eraseKeys(weights, [&](const std::string& key) {
    if (!key.starts_with(prefix)) return false;
    const size_t start = prefix.size(), dot = key.find('.', start);
    if (dot == std::string::npos || dot == start || dot - start > 9) return false;
    int64_t n = 0;
    for (size_t i = start; i < dot; ++i) {
      if (key[i] < '0' || key[i] > '9') return false;
      n = n * 10 + (key[i] - '0');
    }
    return n >= first && n < end;
  });
}

void dequantizeBlockScaled(WeightMap& weights) {
  constexpr int64_t kBlock = 128;
  static const std::string kSuffix = "_scale_inv";
  std::vector<std::string> scaleNames;
  for (const auto& [key, _] : weights)
    if (key.find("weight" + kSuffix) != std::string::npos) scaleNames.push_back(key);
  for (const auto& scaleName : scaleNames) {
    std::string name = scaleName;
    for (size_t at = name.find(kSuffix); at != std::string::npos; at = name.find(kSuffix, at)) name.erase(at, kSuffix.size());
    const mlx::Array scale = weights.at(scaleName);
    weights.erase(scaleName);
    auto it = weights.find(name);
    if (it == weights.end()) continue;
    const mlx::Array w = decodeFp8(it->second);
    if (w.ndim() != 2) throw LLMError(LLMErrc::malformedCheckpoint, name + " is not a matrix");
    const int64_t m = w.shape(0), n = w.shape(1);
    const mlx::Shape grid{(m + kBlock - 1) / kBlock, (n + kBlock - 1) / kBlock};
    if (scale.shape() != grid) throw LLMError(LLMErrc::malformedCheckpoint, scaleName + " does not hold one factor per block");
    mlx::Array factors = mlx::repeat(mlx::repeat(scale, kBlock, 0), kBlock, 1);
    it->second = mlx::multiply(w, mlx::slice(factors, {0, 0}, {m, n}));
  }
}

bool stackExperts(WeightMap& weights, const std::string& prefix, int64_t numExperts, const std::vector<std::string>& projections,
                  const std::string& target) {
  ExpertRenames same;
  for (const auto& p : projections) same.emplace_back(p, p);
  return stackRenamedExperts(weights, prefix, numExperts, same, target);
}

bool stackRenamedExperts(WeightMap& weights, const std::string& prefix, int64_t numExperts, const ExpertRenames& projections,
                         const std::string& target) {
  bool any = false;
  for (const auto& [source, stacked] : projections)
    for (const char* suffix : {"weight", "scales", "biases", "bias"}) {
      // A plain reference: lambdas may not capture structured bindings before C++20 compilers caught up.
      const std::string& from = source;
      auto name = [&](int64_t e) { return prefix + ".experts." + std::to_string(e) + "." + from + "." + suffix; };
      if (!weights.count(name(0))) continue;
      std::vector<mlx::Array> parts;
      for (int64_t e = 0; e < numExperts; ++e) {
        auto it = weights.find(name(e));
        if (it == weights.end()) throw LLMError(LLMErrc::incompleteCheckpoint, name(e));
        parts.push_back(it->second);
        weights.erase(it);
      }
      weights.insert_or_assign(prefix + "." + target + "." + stacked + "." + suffix, mlx::stack(parts, 0));
      any = true;
    }
  return any;
}

}  // namespace parlance
