#pragma once
// One conversation with one loaded model. Each turn renders the new messages through the model's
// input processor, runs them on top of the key-value caches the conversation has built so far and
// streams the reply; a tool call can be answered by the application and the reply continued.
//
// Turns of one session run one at a time (the session lock, first in first out); several sessions
// may share a model container.

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "ParlanceCommon/Load/ModelContainer.hpp"
#include "Platform/Dispatch/AsyncChannel.hpp"

namespace parlance {

// A turn or a wait that was cancelled by its caller.
class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("The operation was cancelled") {}
};

// An unbounded stream from one producer task that can end with an error; dropping the last copy
// or cancel() ends it for the producer and runs its termination handler.
template <class T>
class ThrowingStream {
  struct State {
    platform::AsyncChannel<T> channel;
    std::mutex mutex;
    std::function<void()> onTermination;
    bool terminated = false;
    void terminate(std::exception_ptr error) {
      std::function<void()> handler;
      {
        std::lock_guard lock(mutex);
        if (terminated) return;
        terminated = true;
        handler = std::move(onTermination);
      }
      if (error) channel.finish(std::move(error));
      else channel.finish();
      if (handler) handler();
    }
  };
  struct Holder {
    explicit Holder(std::shared_ptr<State> s) : state(std::move(s)) {}
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { state->terminate(nullptr); }
    std::shared_ptr<State> state;
  };

 public:
  class Continuation {
   public:
    bool yield(T value) const { return state_->channel.send(std::move(value)); }
    void finish(std::exception_ptr error = nullptr) const { state_->terminate(std::move(error)); }

   private:
    friend class ThrowingStream;
    std::shared_ptr<State> state_;
  };

  static std::pair<ThrowingStream, Continuation> make() {
    ThrowingStream s;
    s.holder_ = std::make_shared<Holder>(std::make_shared<State>());
    Continuation c;
    c.state_ = s.holder_->state;
    return {s, c};
  }
  void setOnTermination(std::function<void()> handler) {
    bool already;
    {
      std::lock_guard lock(holder_->state->mutex);
      already = holder_->state->terminated;
      if (!already) holder_->state->onTermination = std::move(handler);
    }
    if (already && handler) handler();
  }
  // The next value, none at the end; rethrows the producer's error.
  std::optional<T> next() { return holder_->state->channel.next(); }
  // Returns none without waiting further once `stop` is requested.
  std::optional<T> next(std::stop_token stop) { return holder_->state->channel.next(stop); }
  void cancel() { holder_->state->terminate(nullptr); }

 private:
  std::shared_ptr<Holder> holder_;
};

class ChatSession {
 public:
  using ToolDispatch = std::function<std::string(const ToolCall&)>;
  using Message = Chat::Message;

  struct Cache {
    // kvcache: what the model has seen; history: messages not yet run; monostate: empty.
    std::variant<KVCacheList, std::vector<Message>, std::monostate> value = std::monostate{};
  };

  explicit ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions = std::nullopt,
                       GenerateParameters generateParameters = {}, UserInput::Processing processing = {},
                       std::optional<Json> additionalContext = std::nullopt,
                       std::optional<std::vector<ToolSpec>> tools = std::nullopt, ToolDispatch toolDispatch = nullptr);
  ChatSession(std::shared_ptr<ModelContainer> model, std::optional<std::string> instructions, std::vector<Message> history,
              GenerateParameters generateParameters = {}, UserInput::Processing processing = {},
              std::optional<Json> additionalContext = std::nullopt, std::optional<std::vector<ToolSpec>> tools = std::nullopt,
              ToolDispatch toolDispatch = nullptr);
  explicit ChatSession(ModelContext context, std::optional<std::string> instructions = std::nullopt,
                       GenerateParameters generateParameters = {}, UserInput::Processing processing = {},
                       std::optional<Json> additionalContext = std::nullopt,
                       std::optional<std::vector<ToolSpec>> tools = std::nullopt, ToolDispatch toolDispatch = nullptr);
  ChatSession(ModelContext context, std::optional<std::string> instructions, std::vector<Message> history,
              GenerateParameters generateParameters = {}, UserInput::Processing processing = {},
              std::optional<Json> additionalContext = std::nullopt, std::optional<std::vector<ToolSpec>> tools = std::nullopt,
              ToolDispatch toolDispatch = nullptr);

  // Every event of the turn except the tool calls the session answers itself.
  ThrowingStream<Generation> streamDetails(const std::string& to, Message::Role role = Message::Role::user,
                                           std::vector<UserInputImage> images = {}, std::vector<UserInputVideo> videos = {});
  // The text of the turn.
  ThrowingStream<std::string> streamResponse(const std::string& to, Message::Role role = Message::Role::user,
                                             std::vector<UserInputImage> images = {}, std::vector<UserInputVideo> videos = {});
  // A user message with at most one image and one video.
  ThrowingStream<std::string> streamResponse(const std::string& to, std::optional<UserInputImage> image,
                                             std::optional<UserInputVideo> video = std::nullopt);
  // The whole reply. Throws the turn's failure, and CancellationError when `stop` is requested
  // before the reply is complete.
  std::string respond(const std::string& to, Message::Role role = Message::Role::user, std::vector<UserInputImage> images = {},
                      std::vector<UserInputVideo> videos = {}, std::stop_token stop = {});
  // As above, with at most one image and one video.
  std::string respond(const std::string& to, Message::Role role, std::optional<UserInputImage> image,
                      std::optional<UserInputVideo> video = std::nullopt, std::stop_token stop = {});

  // Forgets the conversation (after the turns before it).
  void clear();
  // Returns once every turn started before it has ended.
  void synchronize();

  std::optional<std::string> instructions;
  UserInput::Processing processing;
  GenerateParameters generateParameters;
  std::optional<Json> additionalContext;
  std::optional<std::vector<ToolSpec>> tools;
  ToolDispatch toolDispatch;

 private:
  template <class T>
  ThrowingStream<T> streamMap(Message message, std::function<std::optional<T>(const Generation&)> transform);

  std::shared_ptr<ModelContainer> model_;
  std::shared_ptr<SerialAccessContainer<Cache>> cache_;
};

}  // namespace parlance
