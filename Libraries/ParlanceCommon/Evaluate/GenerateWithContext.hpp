#pragma once
// The generation entry points over a loaded model's context: the model and tokenizer come from
// the context, and the stop tokens and tool-call format from its configuration. Kept apart from
// Generate.hpp because the context's header already includes that one.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ParlanceCommon/Evaluate/Generate.hpp"
#include "ParlanceCommon/Load/ModelContainer.hpp"

namespace parlance {

// ---- streaming (those that make the iterator throw what the model's prepare throws)
AsyncStream<Generation> generate(const LMInput& input, std::optional<KVCacheList> cache,
                                 const GenerateParameters& parameters, const ModelContext& context,
                                 std::shared_ptr<const WiredMemoryTicket> wiredMemoryTicket = nullptr);
AsyncStream<Generation> generate(const LMInput& input, const ModelContext& context, TokenIterator iterator,
                                 std::shared_ptr<const WiredMemoryTicket> wiredMemoryTicket = nullptr);
StreamAndTask<TokenGeneration> generateTokensTask(const LMInput& input, std::optional<KVCacheList> cache,
                                                  const GenerateParameters& parameters, const ModelContext& context,
                                                  bool includeStopToken = false,
                                                  std::shared_ptr<const WiredMemoryTicket> wiredMemoryTicket = nullptr);
AsyncStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<KVCacheList> cache,
                                            const GenerateParameters& parameters, const ModelContext& context,
                                            bool includeStopToken = false,
                                            std::shared_ptr<const WiredMemoryTicket> wiredMemoryTicket = nullptr);

// ---- synchronous, on the calling thread. The forms taking parameters make the iterator without
// a cache and can throw; the forms taking an iterator do not throw.
GenerateResult generate(const LMInput& input, const GenerateParameters& parameters, const ModelContext& context,
                        const std::function<GenerateDisposition(const std::vector<int>&)>& didGenerate);
GenerateCompletionInfo generateCompletion(const LMInput& input, const GenerateParameters& parameters,
                                          const ModelContext& context,
                                          const std::function<GenerateDisposition(int)>& didGenerate);
GenerateResult generate(const LMInput& input, const ModelContext& context, const TokenIterator& iterator,
                        const std::function<GenerateDisposition(const std::vector<int>&)>& didGenerate);
GenerateCompletionInfo generateCompletion(const LMInput& input, const ModelContext& context,
                                          const TokenIterator& iterator,
                                          const std::function<GenerateDisposition(int)>& didGenerate);

namespace WiredMemoryUtils {
// One prefill measured on the context's model; the user-input form has the context's processor
// prepare the input first, the token-count form builds its prompt with the context's tokenizer.
WiredMemoryMeasurement tune(const LMInput& input, const ModelContext& context, const GenerateParameters& parameters,
                            bool resetPeakMemory = true);
WiredMemoryMeasurement tune(const UserInput& userInput, const ModelContext& context,
                            const GenerateParameters& parameters, bool resetPeakMemory = true);
WiredMemoryMeasurement tune(const ModelContext& context, int tokenCount, const GenerateParameters& parameters,
                            const std::string& seedText = "The quick brown fox jumps over the lazy dog. ",
                            bool resetPeakMemory = true);
}  // namespace WiredMemoryUtils

}  // namespace parlance
