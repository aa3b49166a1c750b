#include "ParlanceCommon/KVCache/PromptCache.hpp"

#include <charconv>
#include <cstdio>

#include "MLX/Safetensors.hpp"
#include "ParlanceCommon/LanguageModel.hpp"

namespace parlance {

using mlx::Array;

namespace {

// Indices in a file are bounded so that a crafted key cannot make the loader allocate gigabytes
// of empty lists.
constexpr int64_t kMaxCacheIndex = 1 << 16;
constexpr int64_t kMaxEntryIndex = 1 << 12;

std::vector<std::string> splitKey(const std::string& key) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= key.size()) {
    size_t dot = key.find('.', start);
    if (dot == std::string::npos) dot = key.size();
    if (dot > start) pieces.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
  return pieces;
}

std::optional<int64_t> parseIndex(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::optional<int64_t> parseInt(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

void checkIndex(int64_t i, int64_t limit) {
  if (i >= limit) throw KVCacheError("Invalid cache metadata format");
}

std::string classTag(const KVCache& cache) {
  if (dynamic_cast<const ChunkedKVCache*>(&cache)) return "ChunkedKVCache";
  if (dynamic_cast<const KVCacheSimple*>(&cache)) return "KVCache";
  if (dynamic_cast<const RotatingKVCache*>(&cache)) return "RotatingKVCache";
  if (dynamic_cast<const QuantizedKVCache*>(&cache)) return "QuantizedKVCache";
  if (dynamic_cast<const MambaCache*>(&cache)) return "MambaCache";
  if (dynamic_cast<const ArraysCache*>(&cache)) return "ArraysCache";
  if (dynamic_cast<const CacheList*>(&cache)) return "CacheList";
  return "KVCache";
}

[[noreturn]] void invalid(const std::string& what) { throw KVCacheError("Invalid prompt cache: " + what); }

void checkAttentionPair(const std::vector<Array>& state, const std::string& tag) {
  if (state.empty()) return;
  if (state.size() != 2) invalid(tag + " state must have 0 or 2 arrays");
  for (const auto& a : state)
    if (a.ndim() != 4) invalid(tag + " keys and values must have 4 axes");
  if (state[0].shape(0) != state[1].shape(0) || state[0].shape(1) != state[1].shape(1) ||
      state[0].shape(2) != state[1].shape(2))
    invalid(tag + " keys and values must agree in batch, heads and positions");
}

void checkEmptyMeta(const std::vector<std::string>& meta, const std::string& tag) {
  if (meta.size() != 1 || !meta[0].empty()) invalid(tag + " meta state must be one empty string");
}

// Checks that `state` and `meta` satisfy the writers of the class named `tag`, so that a crafted
// file is an error and never a broken cache rule.
void validate(const std::string& tag, const std::vector<Array>& state, const std::vector<std::string>& meta) {
  if (tag == "KVCache" || tag == "KVCacheSimple") {
    checkAttentionPair(state, tag);
    checkEmptyMeta(meta, tag);
  } else if (tag == "ChunkedKVCache") {
    checkAttentionPair(state, tag);
    if (meta.size() != 2) invalid("ChunkedKVCache meta state must have 2 values");
    if (meta[0] != "None") {
      auto c = parseInt(meta[0]);
      if (c && *c <= 0) invalid("ChunkedKVCache chunk size must be positive");
    }
    if (auto s = parseInt(meta[1]); s && (*s < 0 || *s > (int64_t{1} << 40)))
      invalid("ChunkedKVCache start position out of range");
  } else if (tag == "RotatingKVCache") {
    checkAttentionPair(state, tag);
    if (meta.size() != 5) throw KVCacheError("Invalid RotatingKVCache metaState - expected 5 values");
    if (meta[1] == "None")
      throw KVCacheError("RotatingKVCache with maxSize=None is not supported. This cache was created with invalid parameters.");
    auto maxSize = parseInt(meta[1]);
    if (!maxSize) throw KVCacheError("Failed to parse RotatingKVCache maxSize from: " + meta[1]);
    auto keep = parseInt(meta[0]), step = parseInt(meta[2]), offset = parseInt(meta[3]), idx = parseInt(meta[4]);
    if (!keep || !step || !offset || !idx) invalid("RotatingKVCache meta state values must be integers");
    int64_t length = state.empty() ? 0 : state[0].shape(2);
    if (*maxSize <= 0 || *maxSize > (int64_t{1} << 40) || *keep < 0 || *keep >= *maxSize || *step <= 0 ||
        *offset < 0 || *offset > (int64_t{1} << 40) || *idx < 0 || *idx > length || *idx > *offset)
      invalid("RotatingKVCache settings do not fit its buffers");
  } else if (tag == "QuantizedKVCache") {
    if (!(state.empty() || state.size() == 4 || state.size() == 6))
      invalid("QuantizedKVCache state must have 0, 4 or 6 arrays");
    if (meta.size() != 4) invalid("QuantizedKVCache meta state must have 4 values");
    auto group = parseInt(meta[2]), bits = parseInt(meta[3]);
    bool supported = group && bits;
    try {
      if (supported) mlx::checkQuantization("QuantizedKVCache", mlx::QuantizationMode::Affine, *group, *bits);
    } catch (const mlx::Error&) {
      supported = false;
    }
    if (!supported) invalid("QuantizedKVCache group size or bits not supported");
    auto offset = parseInt(meta[1]).value_or(0);
    if (!state.empty()) {
      int64_t length = state[0].shape(2);
      for (const auto& a : state)
        if (a.ndim() != 4 || a.shape(2) != length || a.shape(0) != state[0].shape(0) || a.shape(1) != state[0].shape(1))
          invalid("QuantizedKVCache arrays must have 4 axes and agree in batch, heads and positions");
      size_t per = state.size() / 2;
      for (size_t side = 0; side < 2; ++side) {
        const Array& codes = state[side * per];
        const Array& scales = state[side * per + 1];
        if (codes.dtype() != mlx::uint32) invalid("QuantizedKVCache codes must be uint32");
        if (codes.shape(3) * 32 != scales.shape(3) * *group * *bits) invalid("QuantizedKVCache codes and scales disagree");
        if (per == 3 && state[side * per + 2].shape(3) != scales.shape(3))
          invalid("QuantizedKVCache scales and biases disagree");
      }
      if (offset < 0 || offset > length) invalid("QuantizedKVCache offset beyond its buffers");
    } else if (offset != 0) {
      invalid("QuantizedKVCache offset without buffers");
    }
  } else if (tag == "MambaCache" || tag == "ArraysCache" || tag == "CacheList") {
    checkEmptyMeta(meta, tag);
  } else {
    throw KVCacheError("Unknown cache class: " + tag);
  }
}

std::shared_ptr<KVCache> makeCache(const std::string& tag, const std::vector<std::string>& meta) {
  if (tag == "KVCache" || tag == "KVCacheSimple") return std::make_shared<KVCacheSimple>();
  if (tag == "RotatingKVCache") return std::make_shared<RotatingKVCache>(*parseInt(meta[1]), 0, 256);
  if (tag == "QuantizedKVCache") return std::make_shared<QuantizedKVCache>(64, 8, mlx::QuantizationMode::Affine);
  if (tag == "ChunkedKVCache") return std::make_shared<ChunkedKVCache>();
  if (tag == "MambaCache") return std::make_shared<MambaCache>();
  if (tag == "ArraysCache") return std::make_shared<ArraysCache>();
  if (tag == "CacheList") return std::make_shared<CacheList>();
  throw KVCacheError("Unknown cache class: " + tag);
}

std::shared_ptr<KVCache> restore(const std::string& tag, const std::vector<Array>& state,
                                 const std::vector<std::string>& meta) {
  validate(tag, state, meta);
  auto cache = makeCache(tag, meta);
  // An empty state is a cache that never received a token: nothing to write.
  if (!state.empty() || std::dynamic_pointer_cast<ArraysCache>(cache)) cache->setState(state);
  cache->setMetaState(meta);
  return cache;
}

std::pair<KVCacheList, std::map<std::string, std::string>> load(const mlx::SafetensorsContents& contents) {
  auto arrays = unflattenArrays(contents.arrays);
  auto meta = unflattenMetadata(contents.metadata);
  size_t n = meta.classNames.size();
  // Caches with an empty state write no tensors, so trailing array lists may be missing.
  if (arrays.size() > n || meta.metaStates.size() != n) throw KVCacheError("Mismatch in cache counts");
  arrays.resize(n);

  // Sub-caches of a CacheList: "3.<i>.<k>" class tag, "4.<i>.<k>.<j>" meta state, "5.<i>.<k>" count
  // of state arrays.
  std::map<int64_t, std::map<int64_t, std::string>> subTags;
  std::map<int64_t, std::map<int64_t, std::vector<std::string>>> subMeta;
  std::map<int64_t, std::map<int64_t, int64_t>> subCounts;
  for (const auto& [key, value] : contents.metadata) {
    auto p = splitKey(key);
    if (p.size() < 3 || (p[0] != "3" && p[0] != "4" && p[0] != "5")) continue;
    auto i = parseIndex(p[1]), k = parseIndex(p[2]);
    if (!i || !k || *i >= static_cast<int64_t>(n) || *k >= kMaxEntryIndex) throw KVCacheError("Invalid cache metadata format");
    if (p[0] == "3") subTags[*i][*k] = value;
    else if (p[0] == "5") {
      auto c = parseIndex(value);
      if (!c || *c > kMaxEntryIndex) throw KVCacheError("Invalid cache metadata format");
      subCounts[*i][*k] = *c;
    } else {
      if (p.size() < 4) throw KVCacheError("Invalid cache metadata format");
      auto j = parseIndex(p[3]);
      if (!j || *j >= kMaxEntryIndex) throw KVCacheError("Invalid cache metadata format");
      auto& list = subMeta[*i][*k];
      if (list.size() <= static_cast<size_t>(*j)) list.resize(static_cast<size_t>(*j) + 1);
      list[static_cast<size_t>(*j)] = value;
    }
  }

  KVCacheList caches;
  for (size_t i = 0; i < n; ++i) {
    const std::string& tag = meta.classNames[i];
    auto idx = static_cast<int64_t>(i);
    if (tag == "CacheList" && subTags.count(idx)) {
      validate(tag, {}, meta.metaStates[i]);
      auto list = std::make_shared<CacheList>();
      size_t pos = 0;
      const auto& tags = subTags[idx];
      for (int64_t k = 0; k < static_cast<int64_t>(tags.size()); ++k) {
        if (!tags.count(k) || !subCounts[idx].count(k)) throw KVCacheError("Invalid cache metadata format");
        auto count = static_cast<size_t>(subCounts[idx][k]);
        if (pos + count > arrays[i].size()) throw KVCacheError("Mismatch in cache counts");
        std::vector<Array> part(arrays[i].begin() + static_cast<ptrdiff_t>(pos),
                                arrays[i].begin() + static_cast<ptrdiff_t>(pos + count));
        pos += count;
        if (tags.at(k) == "CacheList") invalid("nested cache lists are not supported");
        auto subMetaState = subMeta[idx].count(k) ? subMeta[idx][k] : std::vector<std::string>{};
        list->caches.push_back(restore(tags.at(k), part, subMetaState));
      }
      if (pos != arrays[i].size()) throw KVCacheError("Mismatch in cache counts");
      caches.push_back(list);
      continue;
    }
    if (tag == "CacheList") {
      // Only a list that came with arrays loses something here.
      if (!arrays[i].empty()) std::printf("Warning: CacheList loading may not preserve sub-cache structure correctly\n");
      validate(tag, {}, meta.metaStates[i]);
      caches.push_back(std::make_shared<CacheList>());
      continue;
    }
    caches.push_back(restore(tag, arrays[i], meta.metaStates[i]));
  }
  return {caches, meta.userMetadata};
}

}  // namespace

void savePromptCache(const std::filesystem::path& url, const KVCacheList& cache,
                     const std::map<std::string, std::string>& metadata) {
  std::map<std::string, Array> arrays;
  std::map<std::string, std::string> meta;
  for (size_t i = 0; i < cache.size(); ++i) {
    const auto& c = *cache[i];
    auto state = c.state();
    for (size_t j = 0; j < state.size(); ++j) arrays[std::to_string(i) + "." + std::to_string(j)] = state[j];
    auto ms = c.metaState();
    for (size_t j = 0; j < ms.size(); ++j) meta["0." + std::to_string(i) + "." + std::to_string(j)] = ms[j];
    meta["2." + std::to_string(i)] = classTag(c);
    if (auto list = dynamic_cast<const CacheList*>(&c)) {
      // The sub-caches' classes and settings, so that the list loads back whole.
      for (size_t k = 0; k < list->caches.size(); ++k) {
        const auto& sub = *list->caches[k];
        // The file has no layout for a list inside a list; refuse what could not load back.
        if (dynamic_cast<const CacheList*>(&sub)) invalid("nested cache lists are not supported");
        std::string key = std::to_string(i) + "." + std::to_string(k);
        meta["3." + key] = classTag(sub);
        meta["5." + key] = std::to_string(sub.state().size());
        auto sm = sub.metaState();
        for (size_t j = 0; j < sm.size(); ++j) meta["4." + key + "." + std::to_string(j)] = sm[j];
      }
    }
  }
  for (const auto& [k, v] : metadata) meta["1." + k] = v;
  mlx::saveSafetensors(url, arrays, meta);
}

std::pair<KVCacheList, std::map<std::string, std::string>> loadPromptCache(const std::filesystem::path& url) {
  return load(mlx::loadSafetensors(url));
}

std::pair<KVCacheList, std::map<std::string, std::string>> loadPromptCache(std::span<const uint8_t> bytes) {
  return load(mlx::loadSafetensors(bytes));
}

std::vector<std::vector<Array>> unflattenArrays(const std::map<std::string, Array>& arrays) {
  std::map<int64_t, std::map<int64_t, Array>> grouped;
  for (const auto& [key, value] : arrays) {
    auto p = splitKey(key);
    if (p.size() < 2) continue;
    auto i = parseIndex(p[0]), j = parseIndex(p[1]);
    if (!i || !j) continue;
    checkIndex(*i, kMaxCacheIndex);
    checkIndex(*j, kMaxEntryIndex);
    grouped[*i].emplace(*j, value);
  }
  std::vector<std::vector<Array>> out;
  if (grouped.empty()) return out;
  out.resize(static_cast<size_t>(grouped.rbegin()->first) + 1);
  for (auto& [i, byJ] : grouped)
    for (auto& [j, a] : byJ) out[static_cast<size_t>(i)].push_back(a);
  return out;
}

UnflattenedMetadata unflattenMetadata(const std::map<std::string, std::string>& metadata) {
  UnflattenedMetadata out;
  for (const auto& [key, value] : metadata) {
    auto p = splitKey(key);
    if (p.size() >= 3 && p[0] == "0") {
      auto i = parseIndex(p[1]), j = parseIndex(p[2]);
      if (!i || !j) continue;
      checkIndex(*i, kMaxCacheIndex);
      checkIndex(*j, kMaxEntryIndex);
      if (out.metaStates.size() <= static_cast<size_t>(*i)) out.metaStates.resize(static_cast<size_t>(*i) + 1);
      auto& list = out.metaStates[static_cast<size_t>(*i)];
      if (list.size() <= static_cast<size_t>(*j)) list.resize(static_cast<size_t>(*j) + 1);
      list[static_cast<size_t>(*j)] = value;
    } else if (p.size() >= 2) {
      if (p[0] == "1") {
        std::string k;
        for (size_t x = 1; x < p.size(); ++x) k += (x > 1 ? "." : "") + p[x];
        out.userMetadata[k] = value;
      } else if (p[0] == "2") {
        auto i = parseIndex(p[1]);
        if (!i) continue;
        checkIndex(*i, kMaxCacheIndex);
        if (out.classNames.size() <= static_cast<size_t>(*i)) out.classNames.resize(static_cast<size_t>(*i) + 1);
        out.classNames[static_cast<size_t>(*i)] = value;
      }
    }
  }
  return out;
}

KVCacheList makePromptCache(const LanguageModel& model, const std::optional<GenerateParameters>& parameters) {
  return model.newCache(parameters);
}

KVCacheList makePromptCache(const LanguageModel& model, std::optional<int> maxKVSize) {
  if (!maxKVSize) return model.newCache(std::nullopt);
  GenerateParameters p;
  p.maxKVSize = maxKVSize;
  return model.newCache(p);
}

KVCacheList makePromptCacheWithLayerCount(int numLayers, std::optional<int> maxKVSize) {
  if (numLayers < 0) programmingError("negative layer count");
  KVCacheList out;
  for (int i = 0; i < numLayers; ++i) {
    if (maxKVSize) out.push_back(std::make_shared<RotatingKVCache>(*maxKVSize, 4, 256));
    else out.push_back(std::make_shared<KVCacheSimple>());
  }
  return out;
}

bool canTrimPromptCache(const KVCacheList& cache) {
  for (const auto& c : cache)
    if (!c->isTrimmable()) return false;
  return true;
}

int64_t trimPromptCache(const KVCacheList& cache, int64_t numTokens) {
  if (cache.empty() || !canTrimPromptCache(cache)) return 0;
  int64_t first = 0;
  for (size_t i = 0; i < cache.size(); ++i) {
    int64_t r = cache[i]->trim(numTokens);
    if (i == 0) first = r;
  }
  return first;
}

}  // namespace parlance
