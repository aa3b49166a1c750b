#include "ParlanceCommon/ChatSession.hpp"

#include "ParlanceCommon/Evaluate/AsyncStream.hpp"

namespace parlance {

namespace {

using Message = Chat::Message;

struct TurnSettings {
  std::optional<std::string> instructions;
  UserInput::Processing processing;
  GenerateParameters parameters;
  std::optional<Json> additionalContext;
  std::optional<std::vector<ToolSpec>> tools;
  ChatSession::ToolDispatch toolDispatch;
};

// The body of one turn, run under the session lock on the stored state. `emit` passes one event
// on and answers false once the caller's stream has ended.
void runTurn(ModelContainer& model, ChatSession::Cache& state, const TurnSettings& s, Message message,
             const std::function<bool(const Generation&)>& emit, std::stop_token stop) {
  auto processor = model.processor();
  auto tokenizer = model.tokenizer();
  auto configuration = model.configuration();

  std::vector<Message> messages;
  if (s.instructions) messages.push_back(Message::system(*s.instructions));

  auto languageModel = model.perform([](ModelContext& c) { return c.model; });

  KVCacheList caches;
  std::optional<ChatSession::Cache> before;  // what a failing first turn goes back to
  if (auto kv = std::get_if<KVCacheList>(&state.value)) {
    caches = *kv;
  } else {
    before = state;
    if (auto history = std::get_if<std::vector<Message>>(&state.value))
      messages.insert(messages.end(), history->begin(), history->end());
    caches = languageModel->newCache(s.parameters);
    state.value = caches;
  }
  messages.push_back(std::move(message));

  try {
    while (true) {
      UserInput input = UserInput::chat(messages, s.processing, s.tools, s.additionalContext);
      LMInput lmInput = processor->prepare(input);
      TokenIterator iterator(lmInput, languageModel, caches, s.parameters);
      auto generation = generateTask(static_cast<int>(lmInput.text.tokens.size()), configuration.generationConfiguration(),
                                     tokenizer, std::move(iterator));
      auto stopGeneration = [&generation] {
        generation.task.cancel();
        generation.stream.cancel();
      };
      std::stop_callback onCancel(stop, stopGeneration);

      std::optional<ToolCall> dispatched;
      try {
        while (auto event = generation.stream.next()) {
          if (auto call = event->toolCall(); call && s.toolDispatch) {
            dispatched = *call;
            break;
          }
          if (!emit(*event)) {
            // Nobody reads the reply any more: stop generating rather than fill the caches.
            stopGeneration();
            break;
          }
        }
      } catch (...) {
        // The generation failed (or this turn did): it lets go of the caches before the session
        // lock does.
        stopGeneration();
        generation.task.wait();
        throw;
      }
      // A dispatched call stops the generation and waits for it before the tool runs, so no token
      // the caller did not see is left in the caches.
      if (dispatched) stopGeneration();
      generation.task.wait();
      if (!dispatched || stop.stop_requested()) return;
      messages = {Message::tool(s.toolDispatch(*dispatched))};
    }
  } catch (...) {
    // A first turn that fails leaves the conversation as it was given, not half-filled caches.
    if (before) state = std::move(*before);
    throw;
  }
}

}  // namespace

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
                         GenerateParameters generateParameters, UserInput::Processing processing,
                         std::optional<Json> additionalContext, std::optional<std::vector<ToolSpec>> tools,
                         ToolDispatch toolDispatch)
    : instructions(std::move(instructions)),
      processing(processing),
      generateParameters(std::move(generateParameters)),
      additionalContext(std::move(additionalContext)),
      tools(std::move(tools)),
      toolDispatch(std::move(toolDispatch)),
      model_(std::move(model)),
      cache_(std::make_shared<SerialAccessContainer<Cache>>(Cache{})) {}

ChatSession::ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions,
                         std::vector<Message> history, GenerateParameters generateParameters,
                         UserInput::Processing processing, std::optional<Json> additionalContext,
                         std::optional<std::vector<ToolSpec>> tools, ToolDispatch toolDispatch)
    : ChatSession(std::move(model), std::move(instructions), std::move(generateParameters), processing,
                  std::move(additionalContext), std::move(tools), std::move(toolDispatch)) {
  cache_ = std::make_shared<SerialAccessContainer<Cache>>(Cache{std::move(history)});
}

ChatSession::ChatSession(ModelContext context, std::optional<std::string> instructions, GenerateParameters generateParameters,
                         UserInput::Processing processing, std::optional<Json> additionalContext,
                         std::optional<std::vector<ToolSpec>> tools, ToolDispatch toolDispatch)
    : ChatSession(std::make_shared<ModelContainer>(std::move(context)), std::move(instructions),
                  std::move(generateParameters), processing, std::move(additionalContext), std::move(tools),
                  std::move(toolDispatch)) {}

ChatSession::ChatSession(ModelContext context, std::optional<std::string> instructions, std::vector<Message> history,
                         GenerateParameters generateParameters, UserInput::Processing processing,
                         std::optional<Json> additionalContext, std::optional<std::vector<ToolSpec>> tools,
                         ToolDispatch toolDispatch)
    : ChatSession(std::make_shared<ModelContainer>(std::move(context)), std::move(instructions), std::move(history),
                  std::move(generateParameters), processing, std::move(additionalContext), std::move(tools),
                  std::move(toolDispatch)) {}

template <class T>
ThrowingStream<T> ChatSession::streamMap(Message message, std::function<std::optional<T>(const Generation&)> transform) {
  // Named variables rather than a structured binding: the lambda below captures the continuation.
  auto made = ThrowingStream<T>::make();
  auto stream = std::move(made.first);
  auto continuation = std::move(made.second);
  TurnSettings settings{instructions, processing, generateParameters, additionalContext, tools, toolDispatch};
  auto task = TaskHandle::start([model = model_, cache = cache_, settings = std::move(settings), message = std::move(message),
                                 transform = std::move(transform), continuation](std::stop_token stop) mutable {
    try {
      cache->update([&](Cache& state) {
        runTurn(*model, state, settings, std::move(message),
                [&](const Generation& event) {
                  if (auto value = transform(event)) return continuation.yield(std::move(*value));
                  return true;
                },
                stop);
      });
      continuation.finish();
    } catch (...) {
      continuation.finish(std::current_exception());
    }
  });
  stream.setOnTermination([task] { task.cancel(); });
  return stream;
}

ThrowingStream<Generation> ChatSession::streamDetails(const std::string& to, Message::Role role,
                                                      std::vector<UserInputImage> images, std::vector<UserInputVideo> videos) {
  Message m{role, to, std::move(images), std::move(videos)};
  return streamMap<Generation>(std::move(m), [](const Generation& g) { return std::optional<Generation>(g); });
}

ThrowingStream<std::string> ChatSession::streamResponse(const std::string& to, Message::Role role,
                                                        std::vector<UserInputImage> images,
                                                        std::vector<UserInputVideo> videos) {
  Message m{role, to, std::move(images), std::move(videos)};
  return streamMap<std::string>(std::move(m), [](const Generation& g) -> std::optional<std::string> {
    if (auto c = g.chunk()) return *c;
    return std::nullopt;
  });
}

namespace {
template <class T>
std::vector<T> listOf(std::optional<T> item) {
  std::vector<T> list;
  if (item) list.push_back(std::move(*item));
  return list;
}
}  // namespace

ThrowingStream<std::string> ChatSession::streamResponse(const std::string& to, std::optional<UserInputImage> image,
                                                        std::optional<UserInputVideo> video) {
  return streamResponse(to, Message::Role::user, listOf(std::move(image)), listOf(std::move(video)));
}

std::string ChatSession::respond(const std::string& to, Message::Role role, std::optional<UserInputImage> image,
                                 std::optional<UserInputVideo> video, std::stop_token stop) {
  return respond(to, role, listOf(std::move(image)), listOf(std::move(video)), std::move(stop));
}

std::string ChatSession::respond(const std::string& to, Message::Role role, std::vector<UserInputImage> images,
                                 std::vector<UserInputVideo> videos, std::stop_token stop) {
  auto stream = streamResponse(to, role, std::move(images), std::move(videos));
  std::stop_callback onCancel(stop, [&stream] { stream.cancel(); });
  std::string reply;
  while (auto piece = stream.next()) reply += *piece;
  // A reply cut short by cancellation is not a complete reply.
  if (stop.stop_requested()) throw CancellationError();
  return reply;
}

void ChatSession::clear() {
  cache_->update([](Cache& c) { c.value = std::monostate{}; });
}

void ChatSession::synchronize() {
  cache_->lock().withLock([] {});
}

}  // namespace parlance
