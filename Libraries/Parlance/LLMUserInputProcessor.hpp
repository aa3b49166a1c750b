#pragma once
// The input processor of every text model: renders the messages of a UserInput (with its tools
// and additional template context) through the tokenizer's chat template into prompt token ids.
// A tokenizer without a chat template still works: the messages' "content" strings are joined
// with blank lines and encoded plainly, after a notice on standard output.

#include <memory>

#include "ParlanceCommon/Evaluate/Generate.hpp"
#include "ParlanceCommon/Load/Configuration.hpp"
#include "ParlanceCommon/UserInput.hpp"

namespace parlance {

// Printed (with a line break) on every prepare() that falls back to plain text.
inline constexpr const char* kNoChatTemplateNotice =
    "No chat template was included or provided, so converting messages to simple text format. This is not optimal for "
    "model performance, so applications should provide a chat template if none is included with the model.";

class LLMUserInputProcessor final : public UserInputProcessor {
 public:
  LLMUserInputProcessor(TokenizerRef tokenizer, ModelConfiguration configuration,
                        std::shared_ptr<const MessageGenerator> messageGenerator);
  // Tokens [n] int32, no mask, no image or video. Errors of a template that exists propagate.
  LMInput prepare(const UserInput& input) override;

  TokenizerRef tokenizer;
  ModelConfiguration configuration;
  std::shared_ptr<const MessageGenerator> messageGenerator;
};

}  // namespace parlance
