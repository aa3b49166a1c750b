#pragma once
// Generation loops over a TokenIterator: a streaming family that runs in a background task and
// delivers events through an unbounded stream, and a synchronous family with a callback per token.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "ParlanceCommon/Evaluate/AsyncStream.hpp"
#include "ParlanceCommon/Evaluate/TokenIterator.hpp"
#include "ParlanceCommon/Evaluate/WiredMemory.hpp"
#include "ParlanceCommon/Tools/ToolCall.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"

namespace parlance {

using TokenizerRef = std::shared_ptr<const platform::tokenizers::Tokenizer>;

enum class GenerateStopReason { stop, length, cancelled };

struct GenerateCompletionInfo {
  int promptTokenCount = 0;
  int generationTokenCount = 0;
  double promptTime = 0;
  double generateTime = 0;
  GenerateStopReason stopReason = GenerateStopReason::stop;

  double promptTokensPerSecond() const { return promptTokenCount / promptTime; }
  double tokensPerSecond() const { return generationTokenCount / generateTime; }
  std::string summary() const;
};

// An event of the text stream.
struct Generation {
  std::variant<std::string, GenerateCompletionInfo, ToolCall> value;
  const std::string* chunk() const { return std::get_if<std::string>(&value); }
  const GenerateCompletionInfo* info() const { return std::get_if<GenerateCompletionInfo>(&value); }
  const ToolCall* toolCall() const { return std::get_if<ToolCall>(&value); }
};

// An event of the raw stream.
struct TokenGeneration {
  std::variant<int, GenerateCompletionInfo> value;
  const int* token() const { return std::get_if<int>(&value); }
  const GenerateCompletionInfo* info() const { return std::get_if<GenerateCompletionInfo>(&value); }
};

enum class GenerateDisposition { more, stop };

struct GenerateResult {
  LMInput::Text inputText;
  std::vector<int> tokens;
  std::string output;
  double promptTime = 0;
  double generateTime = 0;

  std::vector<int> promptTokens() const;
  int promptTokenCount() const;
  int generationTokenCount() const { return static_cast<int>(tokens.size()); }
  double promptTokensPerSecond() const { return promptTokenCount() / promptTime; }
  double tokensPerSecond() const { return generationTokenCount() / generateTime; }
  std::string summary() const;
};

// What the loops need of a model's configuration: its end-of-sequence ids and strings and its
// tool-call format.
struct GenerationConfiguration {
  std::set<int> eosTokenIds;
  std::set<std::string> extraEOSTokens;
  std::optional<ToolCallFormat> toolCallFormat;
};

std::set<int> buildStopTokenIDs(const GenerationConfiguration& configuration, const platform::tokenizers::Tokenizer& tokenizer);

template <class T>
struct StreamAndTask {
  AsyncStream<T> stream;
  TaskHandle task;
};

// ---- streaming
StreamAndTask<Generation> generateTask(int promptTokenCount, const GenerationConfiguration& configuration,
                                       TokenizerRef tokenizer, TokenIterator iterator,
                                       std::shared_ptr<const WiredMemoryTicket> wiredMemoryTicket = nullptr);
StreamAndTask<TokenGeneration> generateTokenTask(int promptTokenCount, const GenerationConfiguration& configuration,
                                                 TokenizerRef tokenizer, TokenIterator iterator,
                                                 bool includeStopToken = false,
                                                 std::shared_ptr<const WiredMemoryTicket> wiredMemoryTicket = nullptr);
// Makes the iterator (can throw what the model's prepare throws) and returns the stream.
AsyncStream<Generation> generate(const LMInput& input, std::optional<KVCacheList> cache,
                                 const GenerateParameters& parameters, std::shared_ptr<LanguageModel> model,
                                 const GenerationConfiguration& configuration, TokenizerRef tokenizer,
                                 std::shared_ptr<const WiredMemoryTicket> wiredMemoryTicket = nullptr);
AsyncStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<KVCacheList> cache,
                                            const GenerateParameters& parameters, std::shared_ptr<LanguageModel> model,
                                            const GenerationConfiguration& configuration, TokenizerRef tokenizer,
                                            bool includeStopToken = false,
                                            std::shared_ptr<const WiredMemoryTicket> wiredMemoryTicket = nullptr);

// ---- synchronous
GenerateResult generate(const LMInput& input, const TokenIterator& iterator, const GenerationConfiguration& configuration,
                        const platform::tokenizers::Tokenizer& tokenizer,
                        const std::function<GenerateDisposition(const std::vector<int>&)>& didGenerate);
GenerateCompletionInfo generateCompletion(const LMInput& input, const TokenIterator& iterator,
                                          const GenerationConfiguration& configuration,
                                          const platform::tokenizers::Tokenizer& tokenizer,
                                          const std::function<GenerateDisposition(int)>& didGenerate);
GenerateResult generate(const std::vector<int>& promptTokens, const GenerateParameters& parameters,
                        std::shared_ptr<LanguageModel> model, const platform::tokenizers::Tokenizer& tokenizer,
                        const std::set<std::string>& extraEOSTokens,
                        const std::function<GenerateDisposition(const std::vector<int>&)>& didGenerate);

// An incremental detokenizer: tokens go in one at a time, new text comes out when there is some.
class StreamingDetokenizer {
 public:
  virtual ~StreamingDetokenizer() = default;
  virtual void append(int token) = 0;
  virtual std::optional<std::string> next() = 0;
};

// Incremental text of a growing token list: decodes the current segment again for each token and
// returns what follows the text already returned; absent while that ends in an incomplete
// character (U+FFFD), empty text when the token adds none. A piece ending in a lone line feed (not
// a CR LF) starts a new segment from its last token. Text is counted in bytes, so that a mark that
// joins an earlier character is still returned.
class NaiveStreamingDetokenizer final : public StreamingDetokenizer {
 public:
  explicit NaiveStreamingDetokenizer(TokenizerRef tokenizer) : tokenizer_(std::move(tokenizer)) {}
  void append(int token) override;
  std::optional<std::string> next() override;
  // At the end of a generation: text held back for an incomplete character, as decoded.
  std::optional<std::string> flush();

  const std::vector<int>& segmentTokens() const { return segmentTokens_; }
  // The current segment's text as far as it has been returned.
  const std::string& segment() const { return segment_; }

 private:
  TokenizerRef tokenizer_;
  std::vector<int> segmentTokens_;
  std::string segment_;
};

}  // namespace parlance
