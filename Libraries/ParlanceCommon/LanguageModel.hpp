#pragma once
// The interface through which the generation runtime drives a language-model architecture, and
// the values that pass through it.

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "MLX/Array.hpp"
#include "MLX/nn/Module.hpp"
#include "ParlanceCommon/Evaluate/GenerateParameters.hpp"
#include "ParlanceCommon/KVCache/KVCache.hpp"

namespace parlance {

// The grid of an image or video input: frames by rows by columns.
struct THW {
  int64_t t = 0, h = 0, w = 0;
  std::tuple<int64_t, int64_t, int64_t> values() const { return {t, h, w}; }
  int64_t product() const;
  bool operator==(const THW&) const = default;
};

struct LMInput {
  struct Text {
    mlx::Array tokens;
    std::optional<mlx::Array> mask;
    Text() = default;
    Text(mlx::Array tokens, std::optional<mlx::Array> mask = std::nullopt)
        : tokens(std::move(tokens)), mask(std::move(mask)) {}
    // Tokens and mask sliced together along `axis` (the token axis, last by default).
    Text slice(int64_t start, int64_t stop, int axis = -1) const;
    // Tokens sliced, mask kept whole.
    Text sliceText(int64_t start, int64_t stop, int axis = -1) const;
  };
  struct ProcessedImage {
    mlx::Array pixels;
    std::optional<std::vector<THW>> frames;
  };
  using ProcessedVideo = ProcessedImage;

  Text text;
  std::optional<ProcessedImage> image;
  std::optional<ProcessedVideo> video;

  LMInput() = default;
  LMInput(Text text, std::optional<ProcessedImage> image = std::nullopt,
          std::optional<ProcessedVideo> video = std::nullopt)
      : text(std::move(text)), image(std::move(image)), video(std::move(video)) {}
  explicit LMInput(mlx::Array tokens, std::optional<mlx::Array> mask = std::nullopt)
      : text(std::move(tokens), std::move(mask)) {}
};

struct LMOutput {
  struct State {
    std::optional<mlx::Array> crossAttentionStates;
  };
  mlx::Array logits;
  std::optional<State> state;
};

// What `prepare` leaves: tokens still to run as the first step, or the logits of the whole prompt.
using PrepareResult = std::variant<LMInput::Text, LMOutput>;

using WeightMap = std::map<std::string, mlx::Array>;

class ModelAdapter;  // Adapters/LoRA/LoRA.hpp

namespace detail {
template <class T> inline constexpr bool isFuture = false;
template <class T> inline constexpr bool isFuture<std::future<T>> = true;
template <class T> inline constexpr bool isFuture<std::shared_future<T>> = true;
}  // namespace detail

class LanguageModel : public mlx::nn::Module {
 public:
  // An adapter taken on for a while: each calls the adapter's operation with this model. load and
  // fuse throw what the adapter throws; unload does not fail.
  void load(ModelAdapter& adapter);
  void fuse(ModelAdapter& adapter);
  void unload(ModelAdapter& adapter);
  // Runs body() with the adapter loaded and returns its value. The adapter is unloaded in every
  // case, also when loading or the body fails (that first failure is rethrown, and the body does
  // not run when loading fails). A body that returns a std::future is asynchronous: it is awaited
  // before the adapter is unloaded, and its value is the result.
  template <class Body>
  auto perform(ModelAdapter& adapter, Body&& body);

  // Feeds the prompt into the caches, in windows of at most `windowSize` tokens. Can throw.
  virtual PrepareResult prepare(const LMInput& input, KVCacheList& cache, std::optional<int> windowSize) = 0;
  // One forward step; the default calls the array form and returns no state.
  virtual LMOutput operator()(const LMInput::Text& input, KVCacheList* cache, const std::optional<LMOutput::State>& state);
  // One forward step on int32 tokens [rows, cols] -> logits [rows, cols, vocabulary].
  virtual mlx::Array operator()(const mlx::Array& inputs, KVCacheList* cache);
  // Fresh per-layer caches for one generation.
  virtual KVCacheList newCache(const std::optional<GenerateParameters>& parameters) const;
  virtual WeightMap sanitize(WeightMap weights) const { return weights; }
  // How many token ids the input embedding holds, when the model says; every prompt is checked
  // against it before it reaches the model. Default: not known (the lookup itself still checks).
  virtual std::optional<int64_t> vocabularySize() const { return std::nullopt; }
  virtual WeightMap sanitize(WeightMap weights, const std::map<std::string, std::string>& metadata) const;
};

template <class Body>
auto LanguageModel::perform(ModelAdapter& adapter, Body&& body) {
  auto call = [&] {
    if constexpr (detail::isFuture<std::invoke_result_t<Body&>>) {
      return body().get();
    } else {
      return body();
    }
  };
  using Result = decltype(call());
  if constexpr (std::is_void_v<Result>) {
    // A body without a value runs as one whose value is empty.
    perform(adapter, [&] {
      call();
      return std::monostate{};
    });
  } else {
    std::optional<Result> result;
    try {
      load(adapter);
      result.emplace(call());
    } catch (...) {
      try {
        unload(adapter);
      } catch (...) {  // the failure being reported is the first one
      }
      throw;
    }
    unload(adapter);
    return std::move(*result);
  }
}

// Models whose layers each need one key-value cache; gives the default cache list.
class KVCacheDimensionProvider {
 public:
  virtual ~KVCacheDimensionProvider() = default;
  virtual std::vector<int> kvHeads() const = 0;
};

// One KVCacheSimple per entry, or a RotatingKVCache (keep 4) per entry when maxKVSize is set.
KVCacheList defaultNewCache(size_t layerCount, const std::optional<GenerateParameters>& parameters);

}  // namespace parlance
