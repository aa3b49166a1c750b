#include "ParlanceCommon/Evaluate/Generate.hpp"

#include <chrono>
#include <sstream>

#include "MLX/Ops.hpp"

namespace parlance {

using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

std::string summaryText(int promptCount, double promptTps, double promptTime, int genCount, double tps, double genTime) {
  std::ostringstream out;
  out << "Prompt:     " << promptCount << " tokens, " << promptTps << " tokens/s, " << promptTime << "s\n"
      << "Generation: " << genCount << " tokens, " << tps << " tokens/s, " << genTime << "s";
  return out.str();
}

// The per-token work of a streaming loop; false when the stream has ended.
class TokenLoopHandler {
 public:
  virtual ~TokenLoopHandler() = default;
  virtual bool handle(int token) = 0;
  // Emits a stop token when stop tokens are counted; false when the stream has ended.
  virtual bool handleStopToken(int token) = 0;
  virtual bool countsStopToken() const = 0;
  // Emits what is still held at the end of the loop.
  virtual void finish() = 0;
  virtual void emitInfo(const GenerateCompletionInfo& info) = 0;
  // Ends the stream, with `error` when the loop failed.
  virtual void finishStream(std::exception_ptr error) = 0;
};

class TextToolTokenLoopHandler final : public TokenLoopHandler {
 public:
  TextToolTokenLoopHandler(TokenizerRef tokenizer, ToolCallFormat format, StreamContinuation<Generation> out)
      : detokenizer_(std::move(tokenizer)), processor_(format), out_(std::move(out)) {}

  bool handle(int token) override {
    detokenizer_.append(token);
    auto text = detokenizer_.next();
    if (!text || text->empty()) return true;  // nothing to show yet
    if (auto chunk = processor_.processChunk(*text))
      if (!out_.yield(Generation{*chunk})) return false;
    return emitToolCalls();
  }
  bool handleStopToken(int) override { return true; }
  bool countsStopToken() const override { return false; }
  void finish() override {
    if (auto rest = detokenizer_.flush())
      if (auto chunk = processor_.processChunk(*rest)) out_.yield(Generation{*chunk});
    if (auto held = processor_.flush()) out_.yield(Generation{*held});
    emitToolCalls();
  }
  void emitInfo(const GenerateCompletionInfo& info) override { out_.yield(Generation{info}); }
  void finishStream(std::exception_ptr error) override { out_.finish(std::move(error)); }

 private:
  // Every collected call, oldest first: a piece that completes two calls emits both.
  bool emitToolCalls() {
    auto calls = std::move(processor_.toolCalls);
    processor_.toolCalls.clear();
    for (auto& call : calls)
      if (!out_.yield(Generation{std::move(call)})) return false;
    return true;
  }

  NaiveStreamingDetokenizer detokenizer_;
  ToolCallProcessor processor_;
  StreamContinuation<Generation> out_;
};

class RawTokenLoopHandler final : public TokenLoopHandler {
 public:
  RawTokenLoopHandler(bool includeStopToken, StreamContinuation<TokenGeneration> out)
      : includeStopToken_(includeStopToken), out_(std::move(out)) {}
  bool handle(int token) override { return out_.yield(TokenGeneration{token}); }
  bool handleStopToken(int token) override { return out_.yield(TokenGeneration{token}); }
  bool countsStopToken() const override { return includeStopToken_; }
  void finish() override {}
  void emitInfo(const GenerateCompletionInfo& info) override { out_.yield(TokenGeneration{info}); }
  void finishStream(std::exception_ptr error) override { out_.finish(std::move(error)); }

 private:
  bool includeStopToken_;
  StreamContinuation<TokenGeneration> out_;
};

void runLoop(std::stop_token stop, int promptTokenCount, const std::set<int>& stopTokens, std::optional<int> unknownToken,
             TokenIterator iterator, TokenLoopHandler& handler) {
  auto start = Clock::now();
  int generated = 0;
  double firstTokenTime = 0;
  bool firstSeen = false;
  GenerateStopReason reason = GenerateStopReason::length;
  while (true) {
    auto token = iterator.next();
    if (!token) {
      reason = stop.stop_requested() ? GenerateStopReason::cancelled : GenerateStopReason::length;
      break;
    }
    if (stop.stop_requested()) {
      reason = GenerateStopReason::cancelled;
      break;
    }
    if (!firstSeen) {
      firstSeen = true;
      auto now = Clock::now();
      firstTokenTime = seconds(start, now);
      start = now;
    }
    if ((unknownToken && *token == *unknownToken) || stopTokens.count(*token)) {
      reason = GenerateStopReason::stop;
      if (handler.countsStopToken()) {
        ++generated;
        if (!handler.handleStopToken(*token)) reason = GenerateStopReason::cancelled;
      }
      break;
    }
    ++generated;
    if (!handler.handle(*token)) {
      reason = GenerateStopReason::cancelled;
      break;
    }
  }
  if (reason != GenerateStopReason::cancelled) handler.finish();
  GenerateCompletionInfo info{promptTokenCount, generated, firstTokenTime + iterator.promptPrefillTime,
                              seconds(start, Clock::now()), reason};
  handler.emitInfo(info);
  handler.finishStream(nullptr);
}

template <class Event, class MakeHandler>
StreamAndTask<Event> generateLoopTask(int promptTokenCount, const GenerationConfiguration& configuration,
                                      TokenizerRef tokenizer, TokenIterator iterator,
                                      std::shared_ptr<const WiredMemoryTicket> ticket, MakeHandler makeHandler) {
  auto [stream, continuation] = AsyncStream<Event>::make();
  auto stopTokens = buildStopTokenIDs(configuration, *tokenizer);
  auto unknown = tokenizer->unknownTokenId();
  auto handler = makeHandler(continuation);
  auto box = std::make_shared<TokenIterator>(std::move(iterator));
  TaskHandle task = TaskHandle::start(
      [box, handler = std::shared_ptr<TokenLoopHandler>(std::move(handler)), stopTokens, unknown, promptTokenCount,
       ticket](std::stop_token stop) {
        try {
          auto body = [&] { runLoop(stop, promptTokenCount, stopTokens, unknown, std::move(*box), *handler); };
          if (ticket) ticket->withWiredLimit(body);
          else body();
        } catch (...) {
          // An array error in a step (cache quantization, memory) ends the stream with that error
          // for its consumer; nothing on this thread could catch it.
          handler->finishStream(std::current_exception());
        }
      });
  // The consumer going away cancels the task; a normal finish cancels nothing.
  stream.setOnTermination([task](StreamTermination how) {
    if (how == StreamTermination::cancelled) task.cancel();
  });
  return {stream, task};
}

}  // namespace

std::string GenerateCompletionInfo::summary() const {
  return summaryText(promptTokenCount, promptTokensPerSecond(), promptTime, generationTokenCount, tokensPerSecond(),
                     generateTime);
}

std::vector<int> GenerateResult::promptTokens() const { return mlx::astype(inputText.tokens, mlx::int32).toVector<int>(); }
int GenerateResult::promptTokenCount() const { return static_cast<int>(inputText.tokens.size()); }
std::string GenerateResult::summary() const {
  return summaryText(promptTokenCount(), promptTokensPerSecond(), promptTime, generationTokenCount(), tokensPerSecond(),
                     generateTime);
}

std::set<int> buildStopTokenIDs(const GenerationConfiguration& configuration, const platform::tokenizers::Tokenizer& tokenizer) {
  std::set<int> ids = configuration.eosTokenIds;
  if (auto eos = tokenizer.eosTokenId()) ids.insert(*eos);
  for (const auto& token : configuration.extraEOSTokens)
    if (auto id = tokenizer.tokenToId(token)) ids.insert(*id);
  return ids;
}

StreamAndTask<Generation> generateTask(int promptTokenCount, const GenerationConfiguration& configuration,
                                       TokenizerRef tokenizer, TokenIterator iterator,
                                       std::shared_ptr<const WiredMemoryTicket> ticket) {
  auto format = configuration.toolCallFormat.value_or(ToolCallFormat::json);
  return generateLoopTask<Generation>(promptTokenCount, configuration, tokenizer, std::move(iterator), std::move(ticket),
                                      [&](StreamContinuation<Generation> out) {
                                        return std::make_unique<TextToolTokenLoopHandler>(tokenizer, format, std::move(out));
                                      });
}

StreamAndTask<TokenGeneration> generateTokenTask(int promptTokenCount, const GenerationConfiguration& configuration,
                                                 TokenizerRef tokenizer, TokenIterator iterator, bool includeStopToken,
                                                 std::shared_ptr<const WiredMemoryTicket> ticket) {
  return generateLoopTask<TokenGeneration>(promptTokenCount, configuration, tokenizer, std::move(iterator),
                                           std::move(ticket), [&](StreamContinuation<TokenGeneration> out) {
                                             return std::make_unique<RawTokenLoopHandler>(includeStopToken, std::move(out));
                                           });
}

AsyncStream<Generation> generate(const LMInput& input, std::optional<KVCacheList> cache, const GenerateParameters& parameters,
                                 std::shared_ptr<LanguageModel> model, const GenerationConfiguration& configuration,
                                 TokenizerRef tokenizer, std::shared_ptr<const WiredMemoryTicket> ticket) {
  TokenIterator iterator(input, std::move(model), std::move(cache), parameters);
  return generateTask(static_cast<int>(input.text.tokens.size()), configuration, std::move(tokenizer), std::move(iterator),
                      std::move(ticket))
      .stream;
}

AsyncStream<TokenGeneration> generateTokens(const LMInput& input, std::optional<KVCacheList> cache,
                                            const GenerateParameters& parameters, std::shared_ptr<LanguageModel> model,
                                            const GenerationConfiguration& configuration, TokenizerRef tokenizer,
                                            bool includeStopToken, std::shared_ptr<const WiredMemoryTicket> ticket) {
  TokenIterator iterator(input, std::move(model), std::move(cache), parameters);
  return generateTokenTask(static_cast<int>(input.text.tokens.size()), configuration, std::move(tokenizer),
                           std::move(iterator), includeStopToken, std::move(ticket))
      .stream;
}

namespace {

struct SyncOutcome {
  std::vector<int> tokens;
  double promptTime = 0;
  double generateTime = 0;
  GenerateStopReason reason = GenerateStopReason::length;
};

SyncOutcome runSynchronousGenerationLoop(const TokenIterator& source, const GenerationConfiguration& configuration,
                                         const platform::tokenizers::Tokenizer& tokenizer,
                                         const std::function<GenerateDisposition(const std::vector<int>&, int)>& callback) {
  auto start = Clock::now();
  auto stopTokens = buildStopTokenIDs(configuration, tokenizer);
  auto unknown = tokenizer.unknownTokenId();
  TokenIterator iterator = source;
  SyncOutcome out;
  double firstTokenTime = 0;
  bool firstSeen = false;
  while (true) {
    auto token = iterator.next();
    if (!token) {
      out.reason = GenerateStopReason::length;
      break;
    }
    if (!firstSeen) {
      firstSeen = true;
      auto now = Clock::now();
      firstTokenTime = seconds(start, now);
      start = now;
    }
    if ((unknown && *token == *unknown) || stopTokens.count(*token)) {
      out.reason = GenerateStopReason::stop;
      break;
    }
    out.tokens.push_back(*token);
    if (callback(out.tokens, *token) == GenerateDisposition::stop) {
      out.reason = GenerateStopReason::cancelled;
      break;
    }
  }
  out.generateTime = seconds(start, Clock::now());
  out.promptTime = firstTokenTime + iterator.promptPrefillTime;
  return out;
}

}  // namespace

GenerateResult generate(const LMInput& input, const TokenIterator& iterator, const GenerationConfiguration& configuration,
                        const platform::tokenizers::Tokenizer& tokenizer,
                        const std::function<GenerateDisposition(const std::vector<int>&)>& didGenerate) {
  auto o = runSynchronousGenerationLoop(iterator, configuration, tokenizer,
                                        [&](const std::vector<int>& all, int) { return didGenerate(all); });
  return GenerateResult{input.text, o.tokens, tokenizer.decode(o.tokens), o.promptTime, o.generateTime};
}

GenerateCompletionInfo generateCompletion(const LMInput& input, const TokenIterator& iterator,
                                          const GenerationConfiguration& configuration,
                                          const platform::tokenizers::Tokenizer& tokenizer,
                                          const std::function<GenerateDisposition(int)>& didGenerate) {
  auto o = runSynchronousGenerationLoop(iterator, configuration, tokenizer,
                                        [&](const std::vector<int>&, int token) { return didGenerate(token); });
  return GenerateCompletionInfo{static_cast<int>(input.text.tokens.size()), static_cast<int>(o.tokens.size()), o.promptTime,
                                o.generateTime, o.reason};
}

GenerateResult generate(const std::vector<int>& promptTokens, const GenerateParameters& parameters,
                        std::shared_ptr<LanguageModel> model, const platform::tokenizers::Tokenizer& tokenizer,
                        const std::set<std::string>& extraEOSTokens,
                        const std::function<GenerateDisposition(const std::vector<int>&)>& didGenerate) {
  mlx::Array prompt = mlx::Array::fromVector(promptTokens, {static_cast<int64_t>(promptTokens.size())});
  TokenIterator iterator(prompt, std::move(model), std::nullopt, parameters);
  GenerationConfiguration configuration{{}, extraEOSTokens, std::nullopt};
  return generate(LMInput(prompt), iterator, configuration, tokenizer, didGenerate);
}

// ---- detokenizer

void NaiveStreamingDetokenizer::append(int token) { segmentTokens_.push_back(token); }

namespace {
bool endsWith(const std::string& text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}
}  // namespace

std::optional<std::string> NaiveStreamingDetokenizer::next() {
  std::string text = tokenizer_->decode(segmentTokens_);
  // A decoding shorter than what was returned (the tokens read differently together) adds nothing.
  std::string piece = text.size() > segment_.size() ? text.substr(segment_.size()) : std::string();
  // A trailing U+FFFD is a character whose bytes have not all arrived yet.
  if (endsWith(piece, "\xEF\xBF\xBD")) return std::nullopt;
  if (endsWith(piece, "\n") && !endsWith(text, "\r\n")) {
    // The new segment starts with the last token so that a decoder's leading-space rule stays right.
    if (!segmentTokens_.empty()) segmentTokens_ = {segmentTokens_.back()};
    segment_ = segmentTokens_.empty() ? std::string() : tokenizer_->decode(segmentTokens_);
  } else {
    segment_ = std::move(text);
  }
  return piece;
}

std::optional<std::string> NaiveStreamingDetokenizer::flush() {
  std::string text = tokenizer_->decode(segmentTokens_);
  if (text.size() <= segment_.size()) return std::nullopt;
  std::string rest = text.substr(segment_.size());
  segment_ = std::move(text);
  return rest;
}

}  // namespace parlance
