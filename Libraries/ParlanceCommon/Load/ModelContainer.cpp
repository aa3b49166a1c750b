#include "ParlanceCommon/Load/ModelContainer.hpp"

namespace parlance {

LMInput ModelContainer::prepare(const UserInput& input) {
  auto p = processor();
  return p->prepare(input);
}

AsyncStream<Generation> ModelContainer::generate(const LMInput& input, const GenerateParameters& parameters,
                                                 std::shared_ptr<const WiredMemoryTicket> wiredMemoryTicket) {
  return context_.read([&](ModelContext& context) {
    TokenIterator iterator(input, context.model, std::nullopt, parameters);
    auto result = generateTask(static_cast<int>(input.text.tokens.size()), context.configuration.generationConfiguration(),
                               context.tokenizer, std::move(iterator), std::move(wiredMemoryTicket));
    return result.stream;
  });
}

std::string ModelContainer::decode(const std::vector<int>& tokens) { return tokenizer()->decode(tokens); }

std::vector<int> ModelContainer::encode(const std::string& text) { return tokenizer()->encode(text); }

std::vector<int> ModelContainer::applyChatTemplate(const std::vector<std::map<std::string, std::string>>& messages) {
  Json list = Json::array();
  for (const auto& m : messages) {
    Json one = Json::object();
    for (const auto& [k, v] : m) one[k] = v;
    list.push_back(std::move(one));
  }
  return tokenizer()->applyChatTemplate(list);
}

}  // namespace parlance
