#pragma once
// Wired-memory policies, tickets and measurement. On this CPU build the array library's wired
// limit is bookkeeping only (mlx::memory::setWiredLimit remembers the value); the policies and
// their arithmetic are those a unified-memory GPU build would apply.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Tokenizers/Tokenizer.hpp"

namespace parlance {

// The recommended working-set size of the device: here the machine's physical memory.
int64_t recommendedWorkingSetBytes();

class WiredMemoryPolicy {
 public:
  virtual ~WiredMemoryPolicy() = default;
  virtual int64_t limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const = 0;
  virtual bool canAdmit(int64_t baseline, const std::vector<int64_t>& activeSizes, int64_t newSize) const = 0;
  // Identity: equal policies are one policy to the manager.
  virtual std::string id() const = 0;
};

struct WiredSumPolicy final : WiredMemoryPolicy {
  explicit WiredSumPolicy(std::optional<int64_t> cap = std::nullopt) : cap(cap) {}
  std::optional<int64_t> cap;
  int64_t limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const override;
  bool canAdmit(int64_t baseline, const std::vector<int64_t>& activeSizes, int64_t newSize) const override;
  std::string id() const override;
  bool operator==(const WiredSumPolicy& o) const { return cap == o.cap; }
};

struct WiredMaxPolicy final : WiredMemoryPolicy {
  int64_t limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const override;
  bool canAdmit(int64_t, const std::vector<int64_t>&, int64_t) const override { return true; }
  std::string id() const override { return "max"; }
  bool operator==(const WiredMaxPolicy&) const { return true; }
};

struct WiredFixedPolicy final : WiredMemoryPolicy {
  explicit WiredFixedPolicy(int64_t limit) : bytes(limit) {}
  int64_t bytes;
  int64_t limit(int64_t, const std::vector<int64_t>&) const override { return bytes; }
  bool canAdmit(int64_t, const std::vector<int64_t>&, int64_t) const override { return true; }
  std::string id() const override { return "fixed:" + std::to_string(bytes); }
  bool operator==(const WiredFixedPolicy& o) const { return bytes == o.bytes; }
};

struct WiredBudgetPolicy final : WiredMemoryPolicy {
  WiredBudgetPolicy(int64_t baseBytes, std::optional<int64_t> cap = std::nullopt, std::string id = {});
  std::string identifier;
  int64_t baseBytes;
  std::optional<int64_t> cap;
  int64_t limit(int64_t baseline, const std::vector<int64_t>& activeSizes) const override;
  bool canAdmit(int64_t baseline, const std::vector<int64_t>& activeSizes, int64_t newSize) const override;
  std::string id() const override { return "budget:" + identifier; }
  bool operator==(const WiredBudgetPolicy& o) const { return identifier == o.identifier; }
};

// A claim of `size` bytes under a policy. While a ticket's scope runs, the library's wired limit
// is the policy's limit over every active ticket of that policy.
class WiredMemoryTicket {
 public:
  WiredMemoryTicket(int64_t size, std::shared_ptr<const WiredMemoryPolicy> policy);
  int64_t size() const { return size_; }
  const WiredMemoryPolicy& policy() const { return *policy_; }
  void withWiredLimit(const std::function<void()>& body) const;

 private:
  int64_t size_;
  std::shared_ptr<const WiredMemoryPolicy> policy_;
};

struct WiredMemoryMeasurement {
  int64_t weightBytes = 0;
  int64_t kvBytes = 0;
  int64_t workspaceBytes = 0;
  int64_t peakActiveBytes = 0;
  int64_t tokenCount = 0;
  int64_t prefillStepSize = 0;
  int64_t totalBytes() const;
  bool operator==(const WiredMemoryMeasurement&) const = default;
};

class LanguageModel;
struct LMInput;
struct GenerateParameters;

namespace WiredMemoryUtils {
// Measures one prefill of `input` (weights, caches after the prefill, peak workspace).
WiredMemoryMeasurement tune(const LMInput& input, LanguageModel& model, const GenerateParameters& parameters,
                            bool resetPeakMemory = true);
// The same on a synthetic prompt of exactly `tokenCount` ids made from `seedText`.
WiredMemoryMeasurement tune(LanguageModel& model, const platform::tokenizers::Tokenizer& tokenizer, int tokenCount,
                            const GenerateParameters& parameters, const std::string& seedText = "The quick brown fox jumps over the lazy dog. ",
                            bool resetPeakMemory = true);
std::vector<int> syntheticPrompt(const platform::tokenizers::Tokenizer& tokenizer, int tokenCount, const std::string& seedText);
}  // namespace WiredMemoryUtils

}  // namespace parlance
