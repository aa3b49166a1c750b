#pragma once
// A summary engine that answers from a script and records every call, and transcripts of a
// chosen size.

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Verbatrix/Summarization/NativePrompts.hpp"
#include "Verbatrix/Summarization/Summarizer.hpp"

namespace verbatrix::testing {

class ScriptedEngine final : public SummaryEngine {
 public:
  struct Call {
    std::string transcript, system, user;
    std::optional<int> maxTokens;
  };
  // Answers call number `index` (from 0); a throw is the engine's failure. Runs without the lock.
  std::function<std::string(const Call& call, int index, std::stop_token stop)> script;

  using SummaryEngine::summarize;
  std::string summarize(const std::string& transcript, const std::string& systemPrompt,
                        const std::string& userPrompt, std::stop_token stop) override {
    return answer({transcript, systemPrompt, userPrompt, std::nullopt}, stop);
  }
  std::string summarize(const std::string& transcript, const std::string& systemPrompt,
                        const std::string& userPrompt, int maxTokens, std::stop_token stop) override {
    return answer({transcript, systemPrompt, userPrompt, maxTokens}, stop);
  }
  std::vector<std::string> availableModels() override { return {"scripted"}; }
  bool isAvailable() override { return true; }

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> systems() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.system);
    return out;
  }

 private:
  std::string answer(Call call, std::stop_token stop) {
    int index;
    {
      std::lock_guard lock(mutex_);
      index = static_cast<int>(calls_.size());
      calls_.push_back(call);
    }
    return script ? script(call, index, stop) : "";
  }
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

// Replies by the step a call belongs to, told apart by its system prompt.
struct StepReplies {
  std::function<std::string()> language = [] { return "en"; };
  std::function<std::string()> translation = [] { return ""; };
  std::function<std::string()> summary = [] { return "Alice and Bob agreed to ship the release on Friday."; };
  std::function<std::string()> refine = [] { return "Alice and Bob agreed, after some debate, to ship on Friday."; };
  std::function<std::string()> actionItems = [] { return "- Bob ships the release on Friday"; };

  std::string operator()(const ScriptedEngine::Call& call) const {
    if (call.system == Prompts::languageDetectionSystem) return language();
    if (call.system == Prompts::translatePromptSystem) return translation();
    if (call.system == Prompts::refineSystem) return refine();
    if (call.system == Prompts::actionItemsSystem) return actionItems();
    return summary();
  }
};

inline std::runtime_error engineFailure() { return std::runtime_error("model exploded"); }

// Segments whose texts hold the given numbers of words.
inline std::vector<TranscriptSegment> segmentsOfWords(const std::vector<int>& counts) {
  std::vector<TranscriptSegment> segments;
  for (size_t i = 0; i < counts.size(); ++i) {
    std::string text;
    for (int w = 0; w < counts[i]; ++w) text += (w ? " w" : "w");
    segments.push_back({i % 2 ? "S1" : "You", double(i), double(i) + 1, text, {}});
  }
  return segments;
}

}  // namespace verbatrix::testing
