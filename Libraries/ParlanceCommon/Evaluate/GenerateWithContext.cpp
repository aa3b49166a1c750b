#include "ParlanceCommon/Evaluate/GenerateWithContext.hpp"

namespace parlance {

namespace {
int promptCount(const LMInput& input) { return static_cast<int>(input.text.tokens.size()); }
}  // namespace

AsyncStream<Generation> generate(const LMInput& input, std::optional<KVCacheList> cache,
                                 const GenerateParameters& parameters, const ModelContext& context,
                                 std::shared_ptr<const WiredMemoryTicket> wiredMemoryTicket) {
  return generate(input, std::move(cache), parameters, context.model, context.configuration.generationConfiguration(),
                  context.tokenizer, std::move(wiredMemoryTicket));
}

AsyncStream<Generation> generate(const LMInput& input, const ModelContext& context, TokenIterator iterator,
                                 std::shared_ptr<const WiredMemoryTicket> wiredMemoryTicket) {
  return generateTask(promptCount(input), context.configuration.generationConfiguration(), context.tokenizer,
                      std::move(iterator), std::move(wiredMemoryTicket))
      .stream;
}

StreamAndTask<TokenGeneration> generateTokensTask(const LMInput& input, std::optional<KVCacheList> cache,
                                                  const GenerateParameters& parameters, const ModelContext& context,
                                                  bool includeStopToken,
                                                  std::shared_ptr<const WiredMemoryTicket> wiredMemoryTicket) {
  TokenIterator iterator(input, context.model, std::move(cache), parameters);
  return generateTokenTask(promptCount(input), context.configuration.generationConfiguration(), context.tokenizer,
                           std::move(iterator), includeStopToken, std::move(wiredMemoryTicket));
}

AsyncStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<KVCacheList> cache,
                                            const GenerateParameters& parameters, const ModelContext& context,
                                            bool includeStopToken,
                                            std::shared_ptr<const WiredMemoryTicket> wiredMemoryTicket) {
  return generateTokensTask(input, std::move(cache), parameters, context, includeStopToken,
                            std::move(wiredMemoryTicket))
      .stream;
}

GenerateResult generate(const LMInput& input, const GenerateParameters& parameters, const ModelContext& context,
                        const std::function<GenerateDisposition(const std::vector<int>&)>& didGenerate) {
  TokenIterator iterator(input, context.model, std::nullopt, parameters);
  return generate(input, context, iterator, didGenerate);
}

GenerateCompletionInfo generateCompletion(const LMInput& input, const GenerateParameters& parameters,
                                          const ModelContext& context,
                                          const std::function<GenerateDisposition(int)>& didGenerate) {
  TokenIterator iterator(input, context.model, std::nullopt, parameters);
  return generateCompletion(input, context, iterator, didGenerate);
}

GenerateResult generate(const LMInput& input, const ModelContext& context, const TokenIterator& iterator,
                        const std::function<GenerateDisposition(const std::vector<int>&)>& didGenerate) {
  return generate(input, iterator, context.configuration.generationConfiguration(), *context.tokenizer, didGenerate);
}

GenerateCompletionInfo generateCompletion(const LMInput& input, const ModelContext& context,
                                          const TokenIterator& iterator,
                                          const std::function<GenerateDisposition(int)>& didGenerate) {
  return generateCompletion(input, iterator, context.configuration.generationConfiguration(), *context.tokenizer,
                            didGenerate);
}

namespace WiredMemoryUtils {

WiredMemoryMeasurement tune(const LMInput& input, const ModelContext& context, const GenerateParameters& parameters,
                            bool resetPeakMemory) {
  return tune(input, *context.model, parameters, resetPeakMemory);
}

WiredMemoryMeasurement tune(const UserInput& userInput, const ModelContext& context,
                            const GenerateParameters& parameters, bool resetPeakMemory) {
  return tune(context.processor->prepare(userInput), context, parameters, resetPeakMemory);
}

WiredMemoryMeasurement tune(const ModelContext& context, int tokenCount, const GenerateParameters& parameters,
                            const std::string& seedText, bool resetPeakMemory) {
  return tune(*context.model, *context.tokenizer, tokenCount, parameters, seedText, resetPeakMemory);
}

}  // namespace WiredMemoryUtils

}  // namespace parlance
