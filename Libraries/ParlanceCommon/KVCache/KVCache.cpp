#include "ParlanceCommon/KVCache/KVCache.hpp"

#include <charconv>
#include <cstdio>
#include <limits>
#include <sstream>

#include "MLX/Fast.hpp"
#include "MLX/Ops.hpp"

namespace parlance {

using mlx::Array;

void programmingError(const std::string& message) { throw ProgrammingError(message); }

namespace {

// The part [a, b) of a buffer on the sequence axis (axis 2), as a view.
Array seq(const Array& a, int64_t start, int64_t stop) { return mlx::slice(a, 2, start, stop); }

int64_t seqLength(const Array& a) { return a.shape(2); }

std::optional<int64_t> parseInt(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

int64_t checkedAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) programmingError("cache offset arithmetic overflowed");
  return r;
}

Array zerosFor(const Array& like, int64_t length) {
  auto shape = like.shape();
  shape[2] = length;
  return mlx::zeros(shape, like.dtype());
}

std::string shapeText(const std::optional<Array>& a) { return a ? mlx::toString(a->shape()) : std::string("-"); }

}  // namespace

std::optional<Array> AttentionMaskMode::firstMask() const {
  if ((kind == Kind::array || kind == Kind::arrays) && !masks.empty()) return masks.front();
  return std::nullopt;
}

// ---- BaseKVCache

std::pair<Array, Array> BaseKVCache::update(const Array&, const Array&) {
  programmingError("update(keys:values:) must be implemented by subclass");
}

void BaseKVCache::setState(const std::vector<Array>& state) {
  if (!state.empty()) programmingError("This cache has no state but a state was set.");
}

void BaseKVCache::setMetaState(const std::vector<std::string>& metaState) {
  if (metaState.size() != 1 || !metaState[0].empty())
    programmingError("This cache has no meta_state but a meta_state was set.");
}

AttentionMaskMode BaseKVCache::makeMask(int64_t n, std::optional<int64_t> windowSize, bool returnArray) {
  if (n == 1) return AttentionMaskMode::none();
  if (returnArray || (windowSize && *windowSize < n))
    return AttentionMaskMode::array(createCausalMask(n, offset_, windowSize));
  return AttentionMaskMode::causal();
}

// ---- KVCacheSimple

void KVCacheSimple::grow(int64_t prev, const Array& k, const Array& v) {
  int64_t s = k.shape(2);
  int64_t nSteps = (step + s - 1) / step;
  Array newK = zerosFor(k, nSteps * step);
  Array newV = zerosFor(v, nSteps * step);
  if (keys && values) {
    Array oldK = *keys, oldV = *values;
    if (prev % step != 0) {
      oldK = seq(oldK, 0, prev);
      oldV = seq(oldV, 0, prev);
    }
    keys = mlx::concatenate({oldK, newK}, 2);
    values = mlx::concatenate({oldV, newV}, 2);
  } else {
    keys = newK;
    values = newV;
  }
}

std::pair<Array, Array> KVCacheSimple::update(const Array& k, const Array& v) {
  int64_t prev = offset_;
  int64_t s = k.shape(2);
  if (!keys || seqLength(*keys) < checkedAdd(prev, s)) grow(prev, k, v);
  offset_ = prev + s;
  seq(*keys, prev, offset_).assign(k);
  seq(*values, prev, offset_).assign(v);
  return {seq(*keys, 0, offset_), seq(*values, 0, offset_)};
}

std::vector<Array> KVCacheSimple::innerState() const {
  std::vector<Array> out;
  if (keys) out.push_back(*keys);
  if (values) out.push_back(*values);
  return out;
}

std::vector<Array> KVCacheSimple::state() const {
  if (!keys || !values) return {};
  if (offset_ == seqLength(*keys)) return {*keys, *values};
  return {seq(*keys, 0, offset_), seq(*values, 0, offset_)};
}

void KVCacheSimple::setState(const std::vector<Array>& state) {
  if (state.size() != 2) programmingError("KVCacheSimple state must have exactly 2 arrays (keys, values)");
  keys = state[0];
  values = state[1];
  offset_ = seqLength(state[0]);
}

int64_t KVCacheSimple::trim(int64_t n) {
  int64_t m = std::min(std::max<int64_t>(n, 0), offset_);
  offset_ -= m;
  return m;
}

std::shared_ptr<QuantizedKVCache> KVCacheSimple::toQuantized(int groupSize, int bits) const {
  auto q = std::make_shared<QuantizedKVCache>(groupSize, bits, mlx::QuantizationMode::Affine);
  q->setOffset(offset_);
  if (keys && values) {
    auto qk = mlx::quantize(seq(*keys, 0, offset_), groupSize, bits);
    auto qv = mlx::quantize(seq(*values, 0, offset_), groupSize, bits);
    std::vector<Array> st{qk.weight, qk.scales};
    if (qk.biases) st.push_back(*qk.biases);
    st.push_back(qv.weight);
    st.push_back(qv.scales);
    if (qv.biases) st.push_back(*qv.biases);
    q->setState(st);
  }
  return q;
}

std::string KVCacheSimple::debugDescription() const {
  std::ostringstream out;
  out << "KVCacheSimple " << static_cast<const void*>(this) << ", offset: " << offset_ << ", step: " << step
      << ", keys: " << shapeText(keys) << ", values: " << shapeText(values);
  return out.str();
}

// ---- ChunkedKVCache

std::pair<Array, Array> ChunkedKVCache::update(const Array& k, const Array& v) {
  int64_t prev = offset_ - startPosition;
  int64_t s = k.shape(2);
  if (!keys || seqLength(*keys) < checkedAdd(prev, s)) grow(prev, k, v);
  offset_ = checkedAdd(offset_, s);
  int64_t end = offset_ - startPosition;
  seq(*keys, prev, end).assign(k);
  seq(*values, prev, end).assign(v);
  return {seq(*keys, 0, end), seq(*values, 0, end)};
}

// Cut at the valid positions of the buffer, which start at startPosition.
std::vector<Array> ChunkedKVCache::state() const {
  if (!keys || !values) return {};
  int64_t valid = offset_ - startPosition;
  if (valid == seqLength(*keys)) return {*keys, *values};
  return {seq(*keys, 0, valid), seq(*values, 0, valid)};
}

void ChunkedKVCache::setState(const std::vector<Array>& state) {
  KVCacheSimple::setState(state);
  offset_ = checkedAdd(offset_, startPosition);
}

// Drops the oldest valid positions beyond the chunk size. Spare capacity past the valid positions
// is not counted: trimming on it would keep zero padding and lose real keys.
void ChunkedKVCache::maybeTrimFront() {
  if (!keys || !chunkSize) return;
  int64_t valid = offset_ - startPosition;
  if (valid < *chunkSize) return;
  int64_t drop = valid - *chunkSize;
  startPosition += drop;
  keys = mlx::contiguous(seq(*keys, drop, valid));
  if (values) values = mlx::contiguous(seq(*values, drop, valid));
}

int64_t ChunkedKVCache::trim(int64_t n) {
  int64_t m = std::min(std::max<int64_t>(n, 0), offset_ - startPosition);
  offset_ -= m;
  return m;
}

std::vector<std::string> ChunkedKVCache::metaState() const {
  return {chunkSize ? std::to_string(*chunkSize) : std::string("None"), std::to_string(startPosition)};
}

void ChunkedKVCache::setMetaState(const std::vector<std::string>& metaState) {
  if (metaState.size() != 2) programmingError("ChunkedKVCache metaState must have exactly 2 values");
  chunkSize = metaState[0] == "None" ? std::nullopt : parseInt(metaState[0]);
  int64_t newStart = parseInt(metaState[1]).value_or(0);
  // The offset counts the trimmed front too; keep it in step with the restored start position.
  offset_ = checkedAdd(offset_ - startPosition, newStart);
  startPosition = newStart;
}

// ---- RotatingKVCache

RotatingKVCache::RotatingKVCache(int64_t maxSize, int64_t keep, int64_t step)
    : keep(keep), maxCacheSize(maxSize), step(step) {}

Array RotatingKVCache::cut(const Array& buffer, int64_t trimSize, const std::optional<Array>& append) const {
  std::vector<Array> pieces;
  if (trimSize > 0) {
    pieces.push_back(seq(buffer, 0, keep));
    pieces.push_back(seq(buffer, keep + trimSize, seqLength(buffer)));
  } else {
    pieces.push_back(buffer);
  }
  if (append) pieces.push_back(*append);
  return mlx::concatenate(pieces, 2);
}

Array RotatingKVCache::temporalOrder(const Array& buffer) const {
  int64_t len = seqLength(buffer);
  if (idx == len) return buffer;
  if (idx < offset_)
    return mlx::concatenate({seq(buffer, 0, keep), seq(buffer, idx, len), seq(buffer, keep, idx)}, 2);
  return seq(buffer, 0, idx);
}

std::pair<Array, Array> RotatingKVCache::updateConcat(const Array& k, const Array& v) {
  if (!keys || !values) {
    keys = k;
    values = v;
  } else {
    keys = temporalOrder(*keys);
    values = temporalOrder(*values);
    idx = seqLength(*keys);
    int64_t t = idx - maxCacheSize + 1;
    keys = cut(*keys, t, k);
    values = cut(*values, t, v);
  }
  offset_ = checkedAdd(offset_, k.shape(2));
  idx = seqLength(*keys);
  return {*keys, *values};
}

std::pair<Array, Array> RotatingKVCache::updateInPlace(const Array& k, const Array& v) {
  int64_t prev = offset_;
  if (!keys || !values || (prev >= seqLength(*keys) && seqLength(*keys) < maxCacheSize)) {
    int64_t newSize = std::min(step, maxCacheSize - prev);
    Array zk = zerosFor(k, newSize), zv = zerosFor(v, newSize);
    if (keys && values) {
      keys = mlx::concatenate({*keys, zk}, 2);
      values = mlx::concatenate({*values, zv}, 2);
    } else {
      keys = zk;
      values = zv;
    }
    idx = prev;
  }
  int64_t t = seqLength(*keys) - maxCacheSize;
  if (t > 0) {
    keys = cut(*keys, t, std::nullopt);
    values = cut(*values, t, std::nullopt);
    idx = keep;
  } else if (idx == maxCacheSize) {
    idx = keep;
  }
  int64_t s = k.shape(2);
  seq(*keys, idx, idx + s).assign(k);
  seq(*values, idx, idx + s).assign(v);
  offset_ = checkedAdd(offset_, s);
  idx += s;
  if (offset_ < maxCacheSize) return {seq(*keys, 0, offset_), seq(*values, 0, offset_)};
  return {*keys, *values};
}

std::pair<Array, Array> RotatingKVCache::update(const Array& k, const Array& v) {
  if (k.shape(2) == 1) return updateInPlace(k, v);
  return updateConcat(k, v);
}

std::vector<Array> RotatingKVCache::innerState() const {
  std::vector<Array> out;
  if (keys) out.push_back(*keys);
  if (values) out.push_back(*values);
  return out;
}

std::vector<Array> RotatingKVCache::state() const {
  if (!keys || !values) return {};
  if (offset_ >= seqLength(*keys)) return {*keys, *values};
  return {seq(*keys, 0, offset_), seq(*values, 0, offset_)};
}

void RotatingKVCache::setState(const std::vector<Array>& state) {
  if (state.size() != 2) programmingError("RotatingKVCache state must have exactly 2 arrays");
  keys = state[0];
  values = state[1];
}

std::vector<std::string> RotatingKVCache::metaState() const {
  return {std::to_string(keep), std::to_string(maxCacheSize), std::to_string(step), std::to_string(offset_),
          std::to_string(idx)};
}

void RotatingKVCache::setMetaState(const std::vector<std::string>& m) {
  if (m.size() != 5) programmingError("RotatingKVCache metaState must have exactly 5 values");
  auto k = parseInt(m[0]), s = parseInt(m[2]), o = parseInt(m[3]), i = parseInt(m[4]);
  if (!k || !s || !o || !i) programmingError("Failed to convert metaState values to integers");
  if (m[1] == "None")
    programmingError("RotatingKVCache requires a non-nil maxSize. Cannot load cache with maxSize=None.");
  auto mx = parseInt(m[1]);
  if (!mx) programmingError("Failed to convert maxCacheSize '" + m[1] + "' to integer");
  keep = *k;
  maxCacheSize = *mx;
  step = *s;
  offset_ = *o;
  idx = *i;
}

int64_t RotatingKVCache::trim(int64_t n) {
  int64_t m = std::min(std::max<int64_t>(n, 0), offset_);
  offset_ -= m;
  idx -= m;
  return m;
}

AttentionMaskMode RotatingKVCache::makeMask(int64_t n, std::optional<int64_t> windowSize, bool returnArray) {
  if (n >= 2) {
    int64_t w = windowSize.value_or(maxCacheSize);
    int64_t o = std::min(offset_, maxCacheSize - 1);
    if (w < n + o || returnArray) return AttentionMaskMode::array(createCausalMask(n, o, w));
    return AttentionMaskMode::causal();
  }
  if (!windowSize) return AttentionMaskMode::none();
  if (offset_ >= *windowSize && *windowSize < maxCacheSize) {
    int64_t size = offset_ < maxCacheSize ? offset_ + 1 : maxCacheSize;
    int64_t shift = idx < maxCacheSize ? idx + 1 : 1;
    std::vector<uint8_t> mask(static_cast<size_t>(size));
    for (int64_t p = 0; p < size; ++p) {
      bool v = p >= size - *windowSize;
      // Roll forward: element p moves to (p + shift) mod size.
      mask[static_cast<size_t>(((p + shift) % size + size) % size)] = v;
    }
    Array m = mlx::astype(Array::fromVector(mask, {size}), mlx::bool_);
    return AttentionMaskMode::array(m);
  }
  return AttentionMaskMode::none();
}

std::shared_ptr<QuantizedKVCache> RotatingKVCache::toQuantized(int, int) const {
  programmingError("RotatingKVCache quantization not yet implemented - temporal ordering makes this complex");
}

std::string RotatingKVCache::debugDescription() const {
  std::ostringstream out;
  out << "RotatingKVCache offset: " << offset_ << ", maxSize: " << maxCacheSize << ", keep: " << keep
      << ", idx: " << idx;
  return out.str();
}

// ---- QuantizedKVCache

QuantizedKVCache::QuantizedKVCache(int groupSize, int bits, mlx::QuantizationMode mode)
    : groupSize_(groupSize), bits_(bits), mode_(mode) {}

std::pair<Array, Array> QuantizedKVCache::update(const Array&, const Array&) {
  programmingError("`update` was called on `QuantizedKVCache`. Use `updateQuantized` instead.");
}

namespace {

QuantizedTriple quantizeTriple(const Array& a, int groupSize, int bits, mlx::QuantizationMode mode) {
  auto q = mlx::quantize(a, groupSize, bits, mode);
  return {q.weight, q.scales, q.biases};
}

QuantizedTriple cutTriple(const QuantizedTriple& t, int64_t stop) {
  QuantizedTriple out{seq(t.codes, 0, stop), seq(t.scales, 0, stop), std::nullopt};
  if (t.biases) out.biases = seq(*t.biases, 0, stop);
  return out;
}

QuantizedTriple extendTriple(const QuantizedTriple& t, int64_t n) {
  QuantizedTriple out{mlx::concatenate({t.codes, zerosFor(t.codes, n)}, 2),
                      mlx::concatenate({t.scales, zerosFor(t.scales, n)}, 2), std::nullopt};
  if (t.biases) out.biases = mlx::concatenate({*t.biases, zerosFor(*t.biases, n)}, 2);
  return out;
}

void writeTriple(QuantizedTriple& dst, const QuantizedTriple& src, int64_t start, int64_t stop) {
  seq(dst.codes, start, stop).assign(src.codes);
  seq(dst.scales, start, stop).assign(src.scales);
  if (src.biases) {
    if (!dst.biases) programmingError("Quantized cache has no biases to write new biases into");
    seq(*dst.biases, start, stop).assign(*src.biases);
  }
}

void appendTriple(std::vector<Array>& out, const QuantizedTriple& t) {
  out.push_back(t.codes);
  out.push_back(t.scales);
  if (t.biases) out.push_back(*t.biases);
}

}  // namespace

std::pair<QuantizedTriple, QuantizedTriple> QuantizedKVCache::updateQuantized(const Array& k, const Array& v) {
  int64_t prev = offset_;
  int64_t s = k.shape(2);
  if (!keys || seqLength(keys->codes) < checkedAdd(prev, s)) {
    int64_t n = ((s + step - 1) / step) * step;
    if (keys && values) {
      if (prev % step != 0) {
        keys = cutTriple(*keys, prev);
        values = cutTriple(*values, prev);
      }
      keys = extendTriple(*keys, n);
      values = extendTriple(*values, n);
    } else {
      auto ks = k.shape(), vs = v.shape();
      ks[2] = n;
      vs[2] = n;
      keys = quantizeTriple(mlx::zeros(ks, k.dtype()), groupSize_, bits_, mode_);
      values = quantizeTriple(mlx::zeros(vs, k.dtype()), groupSize_, bits_, mode_);
    }
  }
  if (!keys || !values) programmingError("Quantized cache not properly initialized");
  offset_ = prev + s;
  writeTriple(*keys, quantizeTriple(k, groupSize_, bits_, mode_), prev, offset_);
  writeTriple(*values, quantizeTriple(v, groupSize_, bits_, mode_), prev, offset_);
  return {cutTriple(*keys, offset_), cutTriple(*values, offset_)};
}

std::optional<std::pair<QuantizedTriple, QuantizedTriple>> QuantizedKVCache::getQuantizedState() const {
  if (!keys || !values) return std::nullopt;
  return std::make_pair(cutTriple(*keys, offset_), cutTriple(*values, offset_));
}

std::vector<Array> QuantizedKVCache::innerState() const {
  std::vector<Array> out;
  if (keys) appendTriple(out, *keys);
  if (values) appendTriple(out, *values);
  return out;
}

std::vector<Array> QuantizedKVCache::state() const {
  if (!keys || !values) return {};
  std::vector<Array> out;
  if (offset_ < seqLength(keys->codes)) {
    appendTriple(out, cutTriple(*keys, offset_));
    appendTriple(out, cutTriple(*values, offset_));
  } else {
    appendTriple(out, *keys);
    appendTriple(out, *values);
  }
  return out;
}

void QuantizedKVCache::setState(const std::vector<Array>& s) {
  if (s.size() == 6) {
    keys = QuantizedTriple{s[0], s[1], s[2]};
    values = QuantizedTriple{s[3], s[4], s[5]};
  } else if (s.size() == 4) {
    keys = QuantizedTriple{s[0], s[1], std::nullopt};
    values = QuantizedTriple{s[2], s[3], std::nullopt};
  } else {
    programmingError("QuantizedKVCache state must have exactly 6 or 4 arrays (3/2 for keys, 3/2 for values)");
  }
}

std::vector<std::string> QuantizedKVCache::metaState() const {
  return {std::to_string(step), std::to_string(offset_), std::to_string(groupSize_), std::to_string(bits_)};
}

void QuantizedKVCache::setMetaState(const std::vector<std::string>& m) {
  if (m.size() != 4) programmingError("QuantizedKVCache metaState must have exactly 4 values");
  offset_ = parseInt(m[1]).value_or(0);
  auto g = parseInt(m[2]), b = parseInt(m[3]);
  if (!g || !b || *g <= 0 || *b <= 0 || *g > 1024 || *b > 32)
    programmingError("QuantizedKVCache metaState has an invalid group size or bit count");
  groupSize_ = static_cast<int>(*g);
  bits_ = static_cast<int>(*b);
}

int64_t QuantizedKVCache::trim(int64_t n) {
  int64_t m = std::min(std::max<int64_t>(n, 0), offset_);
  offset_ -= m;
  return m;
}

std::shared_ptr<KVCacheSimple> QuantizedKVCache::toUnquantized() const {
  auto c = std::make_shared<KVCacheSimple>();
  c->setOffset(offset_);
  if (keys && values) {
    auto k = cutTriple(*keys, offset_), v = cutTriple(*values, offset_);
    Array dk = mlx::dequantize(k.codes, k.scales, k.biases, groupSize_, bits_, mode_, std::nullopt, mlx::float32);
    Array dv = mlx::dequantize(v.codes, v.scales, v.biases, groupSize_, bits_, mode_, std::nullopt, mlx::float32);
    c->setState({dk, dv});
  }
  return c;
}

// ---- ArraysCache

ArraysCache::ArraysCache(int size, std::optional<std::vector<int>> padding) : cache(static_cast<size_t>(size)) {
  if (padding) leftPadding = Array::fromVector(*padding, {static_cast<int64_t>(padding->size())});
}

const std::optional<Array>& ArraysCache::operator[](size_t i) const {
  if (i >= cache.size()) programmingError("ArraysCache slot index out of range");
  return cache[i];
}

void ArraysCache::set(size_t i, std::optional<Array> value) {
  if (i >= cache.size()) programmingError("ArraysCache slot index out of range");
  cache[i] = std::move(value);
}

std::vector<Array> ArraysCache::innerState() const {
  std::vector<Array> out;
  for (const auto& slot : cache)
    if (slot) out.push_back(*slot);
  return out;
}

void ArraysCache::setState(const std::vector<Array>& state) {
  cache.assign(state.begin(), state.end());
}

void ArraysCache::filter(const Array& batchIndices) {
  for (auto& slot : cache)
    if (slot) slot = mlx::take(*slot, batchIndices, 0);
  leftPadding.reset();
}

void ArraysCache::extend(const ArraysCache& other) {
  size_t n = std::min(cache.size(), other.cache.size());
  std::vector<std::optional<Array>> out(n);
  for (size_t i = 0; i < n; ++i) {
    if (!cache[i]) out[i] = other.cache[i];
    else if (!other.cache[i]) out[i] = cache[i];
    else out[i] = mlx::concatenate({*cache[i], *other.cache[i]}, 0);
  }
  cache = std::move(out);
  leftPadding.reset();
}

std::optional<Array> ArraysCache::makeMask(int64_t n) {
  if (cache.empty()) programmingError("ArraysCache has no slots to make a mask for");
  if (cache[0] || !leftPadding) return std::nullopt;
  Array positions = mlx::arange(static_cast<double>(0), static_cast<double>(n), 1.0, mlx::int32);
  return mlx::greaterEqual(mlx::expandDims(positions, 0), mlx::expandDims(mlx::astype(*leftPadding, mlx::int32), 1));
}

std::optional<Array> createSSMMask(const Array& h, const std::shared_ptr<MambaCache>& cache) {
  if (!cache) return std::nullopt;
  return cache->makeMask(h.shape(1));
}

// ---- CacheList

const std::shared_ptr<KVCache>& CacheList::operator[](size_t i) const {
  if (i >= caches.size()) programmingError("CacheList index out of range");
  return caches[i];
}

std::pair<Array, Array> CacheList::update(const Array&, const Array&) {
  programmingError("CacheList should not use update(keys:values:) - use subscript access instead");
}

std::vector<Array> CacheList::innerState() const {
  std::vector<Array> out;
  for (const auto& c : caches)
    for (auto& a : c->innerState()) out.push_back(a);
  return out;
}

std::vector<Array> CacheList::state() const {
  std::vector<Array> out;
  for (const auto& c : caches)
    for (auto& a : c->state()) out.push_back(a);
  return out;
}

void CacheList::setState(const std::vector<Array>& state) {
  size_t pos = 0;
  for (const auto& c : caches) {
    size_t len = c->state().size();
    if (pos + len > state.size()) programmingError("CacheList state has fewer arrays than its sub-caches hold");
    c->setState(std::vector<Array>(state.begin() + static_cast<ptrdiff_t>(pos),
                                   state.begin() + static_cast<ptrdiff_t>(pos + len)));
    pos += len;
  }
}

bool CacheList::isTrimmable() const {
  for (const auto& c : caches)
    if (!c->isTrimmable()) return false;
  return true;
}

int64_t CacheList::trim(int64_t n) {
  int64_t last = 0;
  for (const auto& c : caches) last = c->trim(n);
  return last;
}

std::vector<Array> innerState(const KVCacheList& caches) {
  std::vector<Array> out;
  for (const auto& c : caches)
    for (auto& a : c->innerState()) out.push_back(a);
  return out;
}

// ---- quantization of a cache list

// Only the first cache decides. A hybrid model whose first layer keeps a recurrent state (offset
// always 0) is therefore never quantized; that is intended. Cache lists, rotating and state caches
// stay as they are. A cache whose head size the group does not divide stays unquantized: a
// generation must not fail over a memory saving.
void maybeQuantizeKVCache(KVCacheList& cache, std::optional<int> kvBits, int kvGroupSize, int quantizedKVStart) {
  if (!kvBits || cache.empty()) return;
  if (std::dynamic_pointer_cast<QuantizedKVCache>(cache.front())) return;
  if (cache.front()->offset() <= quantizedKVStart) return;
  auto fits = [&](const KVCacheSimple& c) {
    auto st = c.innerState();
    if (kvGroupSize <= 0) return false;
    for (const auto& a : st)
      if (a.ndim() == 0 || a.shape(-1) % kvGroupSize != 0) return false;
    return true;
  };
  std::vector<int64_t> refused;
  int64_t headSize = 0;
  for (size_t i = 0; i < cache.size(); ++i) {
    auto simple = std::dynamic_pointer_cast<KVCacheSimple>(cache[i]);
    if (!simple || simple->quantizationRefused) continue;
    if (!fits(*simple)) {
      simple->quantizationRefused = true;
      refused.push_back(static_cast<int64_t>(i));
      if (auto st = simple->innerState(); !st.empty() && st[0].ndim() > 0) headSize = st[0].shape(-1);
      continue;
    }
    cache[i] = simple->toQuantized(kvGroupSize, *kvBits);
  }
  if (!refused.empty())
    std::fprintf(stderr,
                 "KV cache quantization skipped for %zu of %zu caches: head size %lld is not a multiple of the "
                 "group size %d; those caches stay unquantized\n",
                 refused.size(), cache.size(), static_cast<long long>(headSize), kvGroupSize);
}

Array quantizedScaledDotProductAttention(const Array& queries, const QuantizedTriple& qk, const QuantizedTriple& qv,
                                         float scale, const AttentionMaskMode& mask, int groupSize, int bits,
                                         mlx::QuantizationMode mode) {
  int64_t b = queries.shape(0), hq = queries.shape(1), l = queries.shape(2), d = queries.shape(3);
  int64_t hkv = qk.codes.shape(-3);
  if (hkv == 0) programmingError("quantized attention over zero key-value heads");
  int64_t r = hq / hkv;
  Array q = mlx::multiply(queries, Array(scale));
  QuantizedTriple k = qk, v = qv;
  auto expand = [](QuantizedTriple& t) {
    t.codes = mlx::expandDims(t.codes, -3);
    t.scales = mlx::expandDims(t.scales, -3);
    if (t.biases) t.biases = mlx::expandDims(*t.biases, -3);
  };
  if (r > 1) {
    q = mlx::reshape(q, {b, hkv, r, l, d});
    expand(k);
    expand(v);
  }
  Array scores = mlx::quantizedMatmul(q, k.codes, k.scales, k.biases, true, groupSize, bits, mode);
  auto exclude = [&](const Array& keepMask) {
    Array minus = mlx::full({}, Array(-std::numeric_limits<float>::infinity()), scores.dtype());
    scores = mlx::where(keepMask, scores, minus);
  };
  if (mask.kind == AttentionMaskMode::Kind::causal) {
    int64_t ql = scores.shape(-2), kl = scores.shape(-1);
    Array qi = mlx::expandDims(mlx::arange(static_cast<double>(kl - ql), static_cast<double>(kl), 1.0, mlx::int32), 1);
    Array kj = mlx::expandDims(mlx::arange(static_cast<double>(0), static_cast<double>(kl), 1.0, mlx::int32), 0);
    exclude(mlx::greaterEqual(qi, kj));
  } else if (auto m = mask.firstMask()) {
    if (m->dtype() == mlx::bool_) exclude(*m);
    else scores = mlx::add(scores, *m);
  }
  Array weights = mlx::softmax(scores, -1);
  Array out = mlx::quantizedMatmul(weights, v.codes, v.scales, v.biases, false, groupSize, bits, mode);
  if (r > 1) out = mlx::reshape(out, {b, hq, l, out.shape(-1)});
  return out;
}

// ---- masks and attention

Array createCausalMask(int64_t n, int64_t offset, std::optional<int64_t> windowSize, const std::optional<Array>& lengths) {
  if (n < 0 || offset < 0 || offset + n > std::numeric_limits<int32_t>::max())
    programmingError("causal mask positions out of the 32-bit range");
  Array rinds = mlx::arange(static_cast<double>(0), static_cast<double>(offset + n), 1.0, mlx::int32);
  Array linds = offset ? mlx::arange(static_cast<double>(offset), static_cast<double>(offset + n), 1.0, mlx::int32) : rinds;
  Array l = mlx::expandDims(linds, 1), r = mlx::expandDims(rinds, 0);
  Array mask = mlx::greaterEqual(l, r);
  if (windowSize) mask = mlx::logicalAnd(mask, mlx::less(l, mlx::add(r, Array(static_cast<int>(*windowSize)))));
  if (lengths) {
    Array len = mlx::reshape(mlx::astype(*lengths, mlx::int32), {-1, 1, 1, 1});
    mask = mlx::logicalAnd(mask, mlx::less(r, len));
  }
  return mask;
}

AttentionMaskMode makeAttentionMask(int64_t n, const std::shared_ptr<KVCache>& cache, std::optional<int64_t> windowSize,
                                    bool returnArray) {
  if (cache) return cache->makeMask(n, windowSize, returnArray);
  if (n == 1) return AttentionMaskMode::none();
  if (returnArray || (windowSize && *windowSize < n))
    return AttentionMaskMode::array(createCausalMask(n, 0, windowSize));
  return AttentionMaskMode::causal();
}

AttentionMaskMode createAttentionMask(const Array& h, const std::shared_ptr<KVCache>& cache,
                                      std::optional<int64_t> windowSize, bool returnArray) {
  return makeAttentionMask(h.shape(1), cache, windowSize, returnArray);
}

AttentionMaskMode createAttentionMask(const Array& h, const std::optional<KVCacheList>& cache, bool returnArray) {
  int64_t t = h.shape(1);
  if (t < 2) return AttentionMaskMode::none();
  int64_t offset = 0;
  if (cache && !cache->empty()) {
    offset = cache->front()->offset();
    if (auto maxSize = cache->front()->maxSize()) {
      int64_t o = std::min(offset, *maxSize - 1);
      if (!returnArray && *maxSize >= t + o) return AttentionMaskMode::causal();
      return AttentionMaskMode::array(createCausalMask(t, o, *maxSize));
    }
  }
  if (returnArray) return AttentionMaskMode::array(createCausalMask(t, offset));
  return AttentionMaskMode::causal();
}

std::optional<Array> createAttentionMaskArray(const Array& h, const std::optional<KVCacheList>& cache) {
  int64_t t = h.shape(1);
  if (t < 2) return std::nullopt;
  int64_t offset = (cache && !cache->empty()) ? cache->front()->offset() : 0;
  return createCausalMask(t, offset);
}

Array attentionWithCacheUpdate(const Array& queries, const Array& keys, const Array& values,
                               const std::shared_ptr<KVCache>& cache, float scale, const AttentionMaskMode& mask,
                               const std::optional<Array>& sinks) {
  auto sdpa = [&](const Array& k, const Array& v) {
    switch (mask.kind) {
      case AttentionMaskMode::Kind::causal:
        return mlx::fast::scaledDotProductAttention(queries, k, v, scale, "causal", std::nullopt, sinks);
      case AttentionMaskMode::Kind::none:
        return mlx::fast::scaledDotProductAttention(queries, k, v, scale, "", std::nullopt, sinks);
      default:
        return mlx::fast::scaledDotProductAttention(queries, k, v, scale, "", mask.firstMask(), sinks);
    }
  };
  if (!cache) return sdpa(keys, values);
  if (auto quantized = std::dynamic_pointer_cast<QuantizedKVCacheProtocol>(cache)) {
    auto [qk, qv] = quantized->updateQuantized(keys, values);
    if (sinks) {
      // The quantized kernel has no sink logit: attend over the dequantized cache instead.
      auto plain = [&](const QuantizedTriple& t) {
        return mlx::dequantize(t.codes, t.scales, t.biases, quantized->groupSize(), quantized->bits(), quantized->mode(),
                               std::nullopt, queries.dtype());
      };
      return sdpa(plain(qk), plain(qv));
    }
    return quantizedScaledDotProductAttention(queries, qk, qv, scale, mask, quantized->groupSize(), quantized->bits(),
                                              quantized->mode());
  }
  auto [k, v] = cache->update(keys, values);
  return sdpa(k, v);
}

}  // namespace parlance
