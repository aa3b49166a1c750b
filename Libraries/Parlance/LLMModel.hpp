#pragma once
// The interface every text architecture of this package implements: a language model that
// adapters can target, with the choice of its chat-message generator and the default prompt
// prefill.
//
// The default prepare() runs a long prompt through the model in chunks of `windowSize` tokens
// (512 when none is given) until at most one chunk is left, and returns that remainder for the
// first generation step. Each chunk goes through prefillChunk(), which by default is the full
// forward pass with its logits dropped; the array library is eager, so models that can stop
// before their output head override it (see Blocks/Decoder.hpp).

#include <memory>
#include <optional>

#include "ParlanceCommon/Adapters/LoRA/LoRA.hpp"
#include "ParlanceCommon/Evaluate/Generate.hpp"
#include "ParlanceCommon/LanguageModel.hpp"
#include "ParlanceCommon/UserInput.hpp"

namespace parlance {

class LLMModel : public LanguageModel, public LoRAModel {
 public:
  // Default: DefaultMessageGenerator; the tokenizer is not used.
  virtual std::shared_ptr<MessageGenerator> messageGenerator(const TokenizerRef& tokenizer) const;

  // Chunked prefill. A window size below 1 is a programming error.
  PrepareResult prepare(const LMInput& input, KVCacheList& cache, std::optional<int> windowSize) override;

 protected:
  // The whole prompt as the first generation step, for models that do not prefill in chunks. An
  // empty prompt prints "Warning: Preparing with empty prompt tokens." on standard output and
  // gives an empty int32 token array without a mask.
  static PrepareResult wholePrompt(const LMInput& input);

  // Runs one [1, n] chunk into the caches (null when the list is empty). Default: the forward
  // pass with no state, its output dropped.
  virtual void prefillChunk(const LMInput::Text& chunk, KVCacheList* cache);
};

}  // namespace parlance
