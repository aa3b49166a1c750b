#include "ParlanceCommon/Evaluate/WiredMemory.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <sstream>

#include "MLX/Memory.hpp"
#include "MLX/Ops.hpp"
#include "ParlanceCommon/LanguageModel.hpp"

namespace parlance {

namespace {

int64_t add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) programmingError("wired-memory total overflows");
  return r;
}

int64_t sum(int64_t start, const std::vector<int64_t>& sizes) {
  for (auto s : sizes) start = add(start, s);
  return start;
}

int64_t sumLimit(int64_t s, const std::optional<int64_t>& cap) {
  if (cap) return std::min(std::max<int64_t>(*cap, 0), s);
  int64_t rec = recommendedWorkingSetBytes();
  return (rec > 0 && rec < s) ? rec : s;
}

bool sumAdmit(int64_t t, const std::optional<int64_t>& cap) {
  if (cap) return t <= std::max<int64_t>(*cap, 0);
  int64_t rec = recommendedWorkingSetBytes();
  return rec <= 0 || t <= rec;
}

std::string newIdentifier() {
  std::random_device rd;
  std::ostringstream out;
  out << std::hex << rd() << rd() << rd() << rd();
  return out.str();
}

}  // namespace

int64_t recommendedWorkingSetBytes() {
  long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<int64_t>(pages) * static_cast<int64_t>(pageSize);
}

int64_t WiredSumPolicy::limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const {
  return sumLimit(sum(baseline, activeSizes), cap);
}
bool WiredSumPolicy::canAdmit(int64_t baseline, const std::vector<int64_t>& activeSizes, int64_t newSize) const {
  return sumAdmit(add(sum(baseline, activeSizes), std::max<int64_t>(newSize, 0)), cap);
}
std::string WiredSumPolicy::id() const { return cap ? "sum:" + std::to_string(*cap) : std::string("sum"); }

int64_t WiredMaxPolicy::limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const {
  if (activeSizes.empty()) return std::max<int64_t>(baseline, 0);
  return std::max(baseline, *std::max_element(activeSizes.begin(), activeSizes.end()));
}

WiredBudgetPolicy::WiredBudgetPolicy(int64_t base, std::optional<int64_t> c, std::string id)
    : identifier(id.empty() ? newIdentifier() : std::move(id)), baseBytes(std::max<int64_t>(base, 0)), cap(c) {}

int64_t WiredBudgetPolicy::limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const {
  return sumLimit(sum(add(baseline, baseBytes), activeSizes), cap);
}
bool WiredBudgetPolicy::canAdmit(int64_t baseline, const std::vector<int64_t>& activeSizes, int64_t newSize) const {
  return sumAdmit(add(sum(add(baseline, baseBytes), activeSizes), std::max<int64_t>(newSize, 0)), cap);
}

int64_t WiredMemoryMeasurement::totalBytes() const {
  return add(add(std::max<int64_t>(weightBytes, 0), std::max<int64_t>(kvBytes, 0)), std::max<int64_t>(workspaceBytes, 0));
}

namespace {
// Active tickets per policy identity; the library's wired limit follows them.
std::mutex registryMutex;
std::map<std::string, std::vector<int64_t>> activeTickets;
}  // namespace

WiredMemoryTicket::WiredMemoryTicket(int64_t size, std::shared_ptr<const WiredMemoryPolicy> policy)
    : size_(size), policy_(std::move(policy)) {}

void WiredMemoryTicket::withWiredLimit(const std::function<void()>& body) const {
  size_t previous = 0;
  {
    std::lock_guard lock(registryMutex);
    auto& sizes = activeTickets[policy_->id()];
    sizes.push_back(size_);
    previous = mlx::memory::setWiredLimit(static_cast<size_t>(std::max<int64_t>(policy_->limit(0, sizes), 0)));
  }
  struct Restore {
    const WiredMemoryTicket* self;
    size_t previous;
    ~Restore() {
      std::lock_guard lock(registryMutex);
      auto& sizes = activeTickets[self->policy_->id()];
      if (auto it = std::find(sizes.begin(), sizes.end(), self->size_); it != sizes.end()) sizes.erase(it);
      mlx::memory::setWiredLimit(previous);
    }
  } restore{this, previous};
  body();
}

namespace WiredMemoryUtils {

namespace {
KVCacheList measuringPrefill(const LMInput& input, LanguageModel& model, const GenerateParameters& parameters) {
  KVCacheList cache = model.newCache(parameters);
  PrepareResult result = model.prepare(input, cache, parameters.prefillStepSize);
  if (auto* out = std::get_if<LMOutput>(&result)) {
    maybeQuantizeKVCache(cache, parameters.kvBits, parameters.kvGroupSize, parameters.quantizedKVStart);
    mlx::eval(out->logits);
  } else {
    const auto& text = std::get<LMInput::Text>(result);
    LMOutput out2 = model(LMInput::Text(mlx::expandDims(text.tokens, 0), text.mask), cache.empty() ? nullptr : &cache, std::nullopt);
    maybeQuantizeKVCache(cache, parameters.kvBits, parameters.kvGroupSize, parameters.quantizedKVStart);
    mlx::eval(out2.logits);
  }
  return cache;
}
}  // namespace

WiredMemoryMeasurement tune(const LMInput& input, LanguageModel& model, const GenerateParameters& parameters,
                            bool resetPeakMemory) {
  int64_t weightBytes = 0;
  for (const auto& [name, array] : model.flattenedParameters())
    if (array.isAllocated()) weightBytes = add(weightBytes, static_cast<int64_t>(array.nbytes()));
  auto active = static_cast<int64_t>(mlx::memory::activeMemory());
  if (resetPeakMemory) mlx::memory::resetPeakMemory();
  KVCacheList cache = measuringPrefill(input, model, parameters);
  int64_t kvBytes = 0;
  for (const auto& c : cache)
    for (const auto& a : c->state()) kvBytes = add(kvBytes, static_cast<int64_t>(a.nbytes()));
  int64_t peak = std::max(static_cast<int64_t>(mlx::memory::peakMemory()), active);
  WiredMemoryMeasurement m;
  m.weightBytes = weightBytes;
  m.kvBytes = kvBytes;
  m.workspaceBytes = std::max<int64_t>(peak - weightBytes - kvBytes, 0);
  m.peakActiveBytes = peak;
  m.tokenCount = input.text.tokens.size();
  m.prefillStepSize = parameters.prefillStepSize;
  return m;
}

std::vector<int> syntheticPrompt(const platform::tokenizers::Tokenizer& tokenizer, int tokenCount, const std::string& seedText) {
  std::vector<int> ids;
  if (tokenCount < 1) return ids;
  int filler = tokenizer.eosTokenId().value_or(tokenizer.unknownTokenId().value_or(0));
  std::string text = seedText;
  while (static_cast<int>(ids.size()) < tokenCount) {
    auto encoded = tokenizer.encode(text);
    if (encoded.empty()) ids.push_back(filler);
    else ids.insert(ids.end(), encoded.begin(), encoded.end());
    if (static_cast<int>(ids.size()) < tokenCount) {
      if (seedText.empty()) break;
      text += seedText;
    }
  }
  ids.resize(static_cast<size_t>(tokenCount), filler);
  return ids;
}

WiredMemoryMeasurement tune(LanguageModel& model, const platform::tokenizers::Tokenizer& tokenizer, int tokenCount,
                            const GenerateParameters& parameters, const std::string& seedText, bool resetPeakMemory) {
  auto ids = syntheticPrompt(tokenizer, tokenCount, seedText);
  LMInput input(mlx::Array::fromVector(ids, {static_cast<int64_t>(ids.size())}));
  auto m = tune(input, model, parameters, resetPeakMemory);
  m.tokenCount = std::max(tokenCount, 0);
  return m;
}

}  // namespace WiredMemoryUtils

}  // namespace parlance
