#pragma once
// A loaded model and the shared handle through which it is used, serialised by a first-in
// first-out lock: field reads, `perform` actions and, in `generate`, the prompt prefill run under
// it; token generation runs outside it.

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "ParlanceCommon/Evaluate/Generate.hpp"
#include "ParlanceCommon/LanguageModel.hpp"
#include "ParlanceCommon/Load/Configuration.hpp"
#include "ParlanceCommon/UserInput.hpp"
#include "ParlanceCommon/Utilities/SerialAccess.hpp"

namespace parlance {

struct ModelContext {
  ModelContext(ModelConfiguration configuration, std::shared_ptr<LanguageModel> model,
               std::shared_ptr<UserInputProcessor> processor, TokenizerRef tokenizer)
      : configuration(std::move(configuration)), model(std::move(model)), processor(std::move(processor)),
        tokenizer(std::move(tokenizer)) {}
  ModelConfiguration configuration;
  std::shared_ptr<LanguageModel> model;
  std::shared_ptr<UserInputProcessor> processor;
  TokenizerRef tokenizer;
};

class ModelContainer final {
 public:
  explicit ModelContainer(ModelContext context) : context_(std::move(context)) {}

  ModelConfiguration configuration() { return context_.read([](ModelContext& c) { return c.configuration; }); }
  std::shared_ptr<UserInputProcessor> processor() { return context_.read([](ModelContext& c) { return c.processor; }); }
  TokenizerRef tokenizer() { return context_.read([](ModelContext& c) { return c.tokenizer; }); }

  // Under the lock for the whole action: action(context copy), or action(model, tokenizer) for an
  // action that takes those two.
  template <class Action>
  decltype(auto) perform(Action&& action) {
    return context_.read([&](ModelContext& c) -> decltype(auto) {
      if constexpr (std::is_invocable_v<Action&, ModelContext&>) {
        return action(c);
      } else {
        return action(c.model, c.tokenizer);
      }
    });
  }
  // The same with `values` handed to the action last: action(context copy, values) or
  // action(model, tokenizer, values).
  template <class Values, class Action>
  decltype(auto) perform(Values values, Action&& action) {
    return context_.read([&](ModelContext& c) -> decltype(auto) {
      if constexpr (std::is_invocable_v<Action&, ModelContext&, Values&>) {
        return action(c, values);
      } else {
        return action(c.model, c.tokenizer, values);
      }
    });
  }
  // action(stored context) under the lock; changes are kept.
  template <class Action>
  void update(Action&& action) {
    context_.update([&](ModelContext& c) { action(c); });
  }

  // The processor is copied under the lock and run outside it.
  LMInput prepare(const UserInput& input);
  // Prefill under the lock; the returned stream is fed by a task of its own outside it.
  AsyncStream<Generation> generate(const LMInput& input, const GenerateParameters& parameters,
                                   std::shared_ptr<const WiredMemoryTicket> wiredMemoryTicket = nullptr);
  std::string decode(const std::vector<int>& tokens);
  std::vector<int> encode(const std::string& text);
  std::vector<int> applyChatTemplate(const std::vector<std::map<std::string, std::string>>& messages);

  AsyncMutex& lock() { return context_.lock(); }

 private:
  SerialAccessContainer<ModelContext> context_;
};

}  // namespace parlance
