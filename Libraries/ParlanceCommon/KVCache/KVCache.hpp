#pragma once
// Per-layer caches of a language model: keys and values of attention layers, running state of
// recurrent layers. Caches are shared objects mutated in place; a model finds its layer's cache by
// index in the list that newCache() returned.
//
// `state` is a cache's data as a list of arrays and `metaState` its scalar settings as strings;
// together they let any cache be saved, restored and converted without knowing its class.
// Breaking a class's rules (an unsupported operation, a state of the wrong form) is a programming
// error and throws ProgrammingError with the message of the rule; data read from a file is checked
// by the prompt-cache loader before it reaches a writer.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "MLX/Array.hpp"
#include "MLX/Quantized.hpp"

namespace parlance {

struct ProgrammingError : std::logic_error {
  using std::logic_error::logic_error;
};
[[noreturn]] void programmingError(const std::string& message);

// An error of the cache functions; the prompt-cache loader is its only source.
struct KVCacheError : std::runtime_error {
  explicit KVCacheError(const std::string& message) : std::runtime_error(message), message(message) {}
  std::string message;
};

// The mask argument of the fused attention.
struct AttentionMaskMode {
  enum class Kind { array, arrays, none, causal };
  Kind kind = Kind::none;
  std::vector<mlx::Array> masks;  // one for `array`, any number for `arrays`

  static AttentionMaskMode none() { return {}; }
  static AttentionMaskMode causal() { return {Kind::causal, {}}; }
  static AttentionMaskMode array(mlx::Array mask) { return {Kind::array, {std::move(mask)}}; }
  static AttentionMaskMode arrays(std::vector<mlx::Array> masks) { return {Kind::arrays, std::move(masks)}; }
  // The explicit mask the attention applies: `array`'s mask or the first of `arrays`.
  std::optional<mlx::Array> firstMask() const;
};

class KVCache {
 public:
  virtual ~KVCache() = default;
  virtual int64_t offset() const = 0;
  virtual std::optional<int64_t> maxSize() const = 0;
  // Every array the cache currently holds, no empty entries.
  virtual std::vector<mlx::Array> innerState() const = 0;
  virtual std::pair<mlx::Array, mlx::Array> update(const mlx::Array& keys, const mlx::Array& values) = 0;
  virtual std::vector<mlx::Array> state() const = 0;
  virtual void setState(const std::vector<mlx::Array>& state) = 0;
  virtual std::vector<std::string> metaState() const = 0;
  virtual void setMetaState(const std::vector<std::string>& metaState) = 0;
  virtual bool isTrimmable() const = 0;
  virtual int64_t trim(int64_t n) = 0;
  virtual AttentionMaskMode makeMask(int64_t n, std::optional<int64_t> windowSize, bool returnArray) = 0;
};

using KVCacheList = std::vector<std::shared_ptr<KVCache>>;

// Codes, scales and optional biases of a group-quantized array.
struct QuantizedTriple {
  mlx::Array codes;
  mlx::Array scales;
  std::optional<mlx::Array> biases;
};

class QuantizedKVCacheProtocol : public virtual KVCache {
 public:
  virtual int groupSize() const = 0;
  virtual int bits() const = 0;
  virtual mlx::QuantizationMode mode() const = 0;
  virtual std::pair<QuantizedTriple, QuantizedTriple> updateQuantized(const mlx::Array& keys, const mlx::Array& values) = 0;
  virtual std::optional<std::pair<QuantizedTriple, QuantizedTriple>> getQuantizedState() const = 0;
};

class BaseKVCache : public virtual KVCache {
 public:
  BaseKVCache() = default;
  int64_t offset() const override { return offset_; }
  void setOffset(int64_t offset) { offset_ = offset; }
  std::optional<int64_t> maxSize() const override { return std::nullopt; }
  std::vector<mlx::Array> innerState() const override { return {}; }
  std::pair<mlx::Array, mlx::Array> update(const mlx::Array& keys, const mlx::Array& values) override;
  std::vector<mlx::Array> state() const override { return {}; }
  void setState(const std::vector<mlx::Array>& state) override;
  std::vector<std::string> metaState() const override { return {""}; }
  void setMetaState(const std::vector<std::string>& metaState) override;
  bool isTrimmable() const override { return false; }
  int64_t trim(int64_t) override { return 0; }
  AttentionMaskMode makeMask(int64_t n, std::optional<int64_t> windowSize, bool returnArray) override;

 protected:
  int64_t offset_ = 0;
};

class QuantizedKVCache;

class KVCacheSimple : public BaseKVCache {
 public:
  KVCacheSimple() = default;
  std::optional<mlx::Array> keys, values;
  int64_t step = 256;
  // Set by maybeQuantizeKVCache when the group size does not divide the head size, so that the
  // cache is neither tried nor reported again.
  bool quantizationRefused = false;

  std::pair<mlx::Array, mlx::Array> update(const mlx::Array& keys, const mlx::Array& values) override;
  std::vector<mlx::Array> innerState() const override;
  std::vector<mlx::Array> state() const override;
  void setState(const std::vector<mlx::Array>& state) override;
  bool isTrimmable() const override { return true; }
  int64_t trim(int64_t n) override;
  virtual std::shared_ptr<QuantizedKVCache> toQuantized(int groupSize = 64, int bits = 4) const;
  virtual std::string debugDescription() const;

 protected:
  // Grows the buffers so that positions [prev, prev + S) fit.
  void grow(int64_t prev, const mlx::Array& k, const mlx::Array& v);
};

class ChunkedKVCache : public KVCacheSimple {
 public:
  explicit ChunkedKVCache(std::optional<int64_t> chunkSize = std::nullopt) : chunkSize(chunkSize) {}
  std::optional<int64_t> chunkSize;
  int64_t startPosition = 0;

  std::pair<mlx::Array, mlx::Array> update(const mlx::Array& keys, const mlx::Array& values) override;
  std::vector<mlx::Array> state() const override;
  void setState(const std::vector<mlx::Array>& state) override;
  void maybeTrimFront();
  int64_t trim(int64_t n) override;
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>& metaState) override;
};

class RotatingKVCache : public BaseKVCache {
 public:
  RotatingKVCache(int64_t maxSize, int64_t keep = 0, int64_t step = 256);
  int64_t keep;
  std::optional<mlx::Array> keys, values;
  int64_t maxCacheSize;
  int64_t step;
  int64_t idx = 0;

  std::optional<int64_t> maxSize() const override { return maxCacheSize; }
  std::pair<mlx::Array, mlx::Array> update(const mlx::Array& keys, const mlx::Array& values) override;
  std::vector<mlx::Array> innerState() const override;
  std::vector<mlx::Array> state() const override;
  void setState(const std::vector<mlx::Array>& state) override;
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>& metaState) override;
  bool isTrimmable() const override { return offset_ < maxCacheSize; }
  int64_t trim(int64_t n) override;
  AttentionMaskMode makeMask(int64_t n, std::optional<int64_t> windowSize, bool returnArray) override;
  std::shared_ptr<QuantizedKVCache> toQuantized(int groupSize = 64, int bits = 4) const;
  std::string debugDescription() const;

 private:
  mlx::Array cut(const mlx::Array& buffer, int64_t trimSize, const std::optional<mlx::Array>& append) const;
  mlx::Array temporalOrder(const mlx::Array& buffer) const;
  std::pair<mlx::Array, mlx::Array> updateConcat(const mlx::Array& k, const mlx::Array& v);
  std::pair<mlx::Array, mlx::Array> updateInPlace(const mlx::Array& k, const mlx::Array& v);
};

class QuantizedKVCache : public BaseKVCache, public QuantizedKVCacheProtocol {
 public:
  QuantizedKVCache(int groupSize = 64, int bits = 8, mlx::QuantizationMode mode = mlx::QuantizationMode::Affine);
  std::optional<QuantizedTriple> keys, values;
  static constexpr int64_t step = 256;

  int groupSize() const override { return groupSize_; }
  int bits() const override { return bits_; }
  mlx::QuantizationMode mode() const override { return mode_; }
  std::pair<mlx::Array, mlx::Array> update(const mlx::Array& keys, const mlx::Array& values) override;
  std::pair<QuantizedTriple, QuantizedTriple> updateQuantized(const mlx::Array& keys, const mlx::Array& values) override;
  std::optional<std::pair<QuantizedTriple, QuantizedTriple>> getQuantizedState() const override;
  std::vector<mlx::Array> innerState() const override;
  std::vector<mlx::Array> state() const override;
  void setState(const std::vector<mlx::Array>& state) override;
  std::vector<std::string> metaState() const override;
  void setMetaState(const std::vector<std::string>& metaState) override;
  bool isTrimmable() const override { return true; }
  int64_t trim(int64_t n) override;
  std::shared_ptr<KVCacheSimple> toUnquantized() const;

 private:
  int groupSize_;
  int bits_;
  mlx::QuantizationMode mode_;
};

class ArraysCache : public BaseKVCache {
 public:
  explicit ArraysCache(int size = 0, std::optional<std::vector<int>> leftPadding = std::nullopt);
  std::vector<std::optional<mlx::Array>> cache;
  std::optional<mlx::Array> leftPadding;

  const std::optional<mlx::Array>& operator[](size_t i) const;
  void set(size_t i, std::optional<mlx::Array> value);
  std::vector<mlx::Array> innerState() const override;
  std::vector<mlx::Array> state() const override { return innerState(); }
  void setState(const std::vector<mlx::Array>& state) override;
  void filter(const mlx::Array& batchIndices);
  void extend(const ArraysCache& other);
  // Padding mask for N new positions, [batch, N], or none.
  std::optional<mlx::Array> makeMask(int64_t n);
  using BaseKVCache::makeMask;
};

class MambaCache : public ArraysCache {
 public:
  explicit MambaCache(std::optional<std::vector<int>> leftPadding = std::nullopt) : ArraysCache(2, std::move(leftPadding)) {}
};

class CacheList : public BaseKVCache {
 public:
  CacheList() = default;
  explicit CacheList(KVCacheList caches) : caches(std::move(caches)) {}
  KVCacheList caches;

  const std::shared_ptr<KVCache>& operator[](size_t i) const;
  std::pair<mlx::Array, mlx::Array> update(const mlx::Array& keys, const mlx::Array& values) override;
  std::vector<mlx::Array> innerState() const override;
  std::vector<mlx::Array> state() const override;
  void setState(const std::vector<mlx::Array>& state) override;
  bool isTrimmable() const override;
  int64_t trim(int64_t n) override;
};

// Every array of every cache, for one evaluation call.
std::vector<mlx::Array> innerState(const KVCacheList& caches);

// ---- quantization of a cache list
void maybeQuantizeKVCache(KVCacheList& cache, std::optional<int> kvBits, int kvGroupSize, int quantizedKVStart);

mlx::Array quantizedScaledDotProductAttention(const mlx::Array& queries, const QuantizedTriple& quantizedKeys,
                                              const QuantizedTriple& quantizedValues, float scale,
                                              const AttentionMaskMode& mask, int groupSize, int bits,
                                              mlx::QuantizationMode mode);

// ---- masks and attention
mlx::Array createCausalMask(int64_t n, int64_t offset, std::optional<int64_t> windowSize = std::nullopt,
                            const std::optional<mlx::Array>& lengths = std::nullopt);
AttentionMaskMode makeAttentionMask(int64_t n, const std::shared_ptr<KVCache>& cache,
                                    std::optional<int64_t> windowSize = std::nullopt, bool returnArray = false);
AttentionMaskMode createAttentionMask(const mlx::Array& h, const std::shared_ptr<KVCache>& cache,
                                      std::optional<int64_t> windowSize = std::nullopt, bool returnArray = false);
AttentionMaskMode createAttentionMask(const mlx::Array& h, const std::optional<KVCacheList>& cache, bool returnArray);
std::optional<mlx::Array> createAttentionMaskArray(const mlx::Array& h, const std::optional<KVCacheList>& cache);
std::optional<mlx::Array> createSSMMask(const mlx::Array& h, const std::shared_ptr<MambaCache>& cache);

// Appends keys and values to the cache (the quantized update for a quantized cache) and attends
// over all of it. `sinks` [heads]: one extra unscaled logit per query head that joins each row's
// softmax without a value; with a quantized cache they are attended over dequantized.
mlx::Array attentionWithCacheUpdate(const mlx::Array& queries, const mlx::Array& keys, const mlx::Array& values,
                                    const std::shared_ptr<KVCache>& cache, float scale, const AttentionMaskMode& mask,
                                    const std::optional<mlx::Array>& sinks = std::nullopt);

}  // namespace parlance
