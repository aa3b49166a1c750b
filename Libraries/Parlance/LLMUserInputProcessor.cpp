#include "Parlance/LLMUserInputProcessor.hpp"

#include <iostream>

#include "Platform/Tokenizers/Tokenizer.hpp"

namespace parlance {

using platform::tokenizers::TokenizerErrc;
using platform::tokenizers::TokenizerError;

LLMUserInputProcessor::LLMUserInputProcessor(TokenizerRef t, ModelConfiguration c, std::shared_ptr<const MessageGenerator> g)
    : tokenizer(std::move(t)), configuration(std::move(c)), messageGenerator(std::move(g)) {}

LMInput LLMUserInputProcessor::prepare(const UserInput& input) {
  Json messages = Json::array();
  for (auto& m : messageGenerator->generate(input)) messages.push_back(std::move(m));
  const Json tools = input.tools ? Json(*input.tools) : Json(nullptr);
  const Json context = input.additionalContext ? *input.additionalContext : Json(nullptr);
  std::vector<int> ids;
  try {
    ids = tokenizer->applyChatTemplate(messages, tools, context);
  } catch (const TokenizerError& e) {
    if (e.code() != TokenizerErrc::missingChatTemplate) throw;
    std::cout << kNoChatTemplateNotice << std::endl;
    std::string text;
    bool first = true;
    for (const auto& m : messages) {
      auto content = m.find("content");
      if (content == m.end() || !content->is_string()) continue;
      if (!first) text += "\n\n";
      text += content->get<std::string>();
      first = false;
    }
    ids = tokenizer->encode(text);
  }
  return LMInput(mlx::Array::fromVector(ids, {static_cast<int64_t>(ids.size())}));
}

}  // namespace parlance
