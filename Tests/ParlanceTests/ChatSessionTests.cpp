// The model container's first-in first-out lock and chat sessions over the tiny model with the
// real Qwen3 tokenizer and chat template: what each turn sends, replies equal to a direct
// generation, tool calls, cancellation, a consumer that goes away, and a failing first turn.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "ModelFolder.hpp"
#include "ParlanceCommon/ChatSession.hpp"

namespace parlance {
namespace {

using mlx::Array;
using Role = Chat::Message::Role;

TokenizerRef qwen3() {
  static TokenizerRef t = platform::tokenizers::Tokenizer::fromFolder(testing::qwen3TokenizerDir());
  return t;
}

GenerateParameters greedy(int maxTokens) {
  GenerateParameters p;
  p.temperature = 0;
  p.maxTokens = maxTokens;
  return p;
}

// ---- container

TEST(ModelContainerTest, WaitersRunInArrivalOrderAndTheLockIsHandedOver) {
  auto model = testing::TinyLanguageModel::make();
  auto container = std::make_shared<ModelContainer>(
      ModelContext(ModelConfiguration("t/t"), model, std::make_shared<testing::TemplateInputProcessor>(qwen3()), qwen3()));
  std::mutex m;
  std::vector<std::string> order;
  container->lock().lock();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      container->perform([&](ModelContext&) {
        std::lock_guard g(m);
        order.push_back(std::to_string(i));
      });
    });
    // The next caller starts only once this one waits, so arrival order is known.
    while (container->lock().waiterCount() != static_cast<size_t>(i + 1)) std::this_thread::yield();
  }
  container->lock().unlock();
  // Arriving after the unlock, this caller queues behind the waiters instead of taking the lock.
  container->perform([&](ModelContext&) {
    std::lock_guard g(m);
    order.push_back("late");
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "late"}));

  EXPECT_THROW(container->perform([](ModelContext&) -> int { throw std::runtime_error("action"); }), std::runtime_error);
  EXPECT_FALSE(container->lock().isLocked());
  // A changed copy is not kept; an update is.
  container->perform([](ModelContext& c) { c.configuration.defaultPrompt = "copy"; });
  EXPECT_EQ(container->configuration().defaultPrompt, "hello");
  container->update([](ModelContext& c) { c.configuration.defaultPrompt = "kept"; });
  EXPECT_EQ(container->configuration().defaultPrompt, "kept");
}

// Every perform form runs its action under the lock with what it takes: the context, or the model
// and the tokenizer, each with or without values of the caller's.
TEST(ModelContainerTest, PerformFormsHandTheirActionsWhatTheyTakeUnderTheLock) {
  auto model = testing::TinyLanguageModel::make();
  auto container = std::make_shared<ModelContainer>(
      ModelContext(ModelConfiguration("t/t"), model, std::make_shared<testing::TemplateInputProcessor>(qwen3()), qwen3()));
  using ModelRef = std::shared_ptr<LanguageModel>;
  auto held = [&](const ModelRef& m, const TokenizerRef& t) { return container->lock().isLocked() && m == model && t == qwen3(); };
  EXPECT_EQ(container->perform([&](ModelContext& c) { return container->lock().isLocked() ? c.configuration.name() : ""; }), "t/t");
  EXPECT_TRUE(container->perform(held));
  EXPECT_EQ(container->perform(std::string("values"),
                               [&](const ModelRef& m, const TokenizerRef& t, const std::string& v) { return held(m, t) ? v : ""; }),
            "values");
  EXPECT_EQ(container->perform(41, [&](ModelContext& c, int v) { return held(c.model, c.tokenizer) ? v + 1 : 0; }), 42);
  EXPECT_FALSE(container->lock().isLocked());
}

// ---- chat sessions over the tiny model

struct Fixture {
  std::shared_ptr<testing::FoldedTinyModel> model;
  std::shared_ptr<testing::TemplateInputProcessor> processor;
  std::shared_ptr<ModelContainer> container;
};

Fixture tinyFixture() {
  auto model = std::make_shared<testing::FoldedTinyModel>(testing::TinyConfig{});
  model->update(testing::TinyLanguageModel::make()->flattenedParameters());
  auto processor = std::make_shared<testing::TemplateInputProcessor>(qwen3());
  ModelConfiguration configuration("test/tiny");
  configuration.eosTokenIds = {151645};
  return {model, processor, std::make_shared<ModelContainer>(ModelContext(configuration, model, processor, qwen3()))};
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ChatSessionTest, TurnsSendOnlyTheirNewMessagesOnTopOfTheCaches) {
  auto f = tinyFixture();
  ChatSession session(f.container, "Be brief.", greedy(12));
  const std::string first = session.respond("First question");
  const std::string second = session.respond("Second question");

  auto rendered = f.processor->rendered();
  ASSERT_EQ(rendered.size(), 2u);
  EXPECT_EQ(count(rendered[0], "Be brief."), 1u);
  EXPECT_EQ(count(rendered[0], "First question"), 1u);
  EXPECT_EQ(count(rendered[1], "Be brief."), 1u) << "instructions go with every turn";
  EXPECT_EQ(count(rendered[1], "First question"), 0u) << "the caches hold the first turn";

  // The first reply equals a direct generation over the same prompt with fresh caches.
  auto ids = qwen3()->encode(rendered[0], false);
  auto stream = generate(LMInput(Array::fromVector(ids, {static_cast<int64_t>(ids.size())})), std::nullopt, greedy(12),
                         f.model, f.container->configuration().generationConfiguration(), qwen3());
  std::string direct;
  while (auto e = stream.next())
    if (auto c = e->chunk()) direct += *c;
  EXPECT_EQ(first, direct);
  EXPECT_FALSE(first.empty());

  // After clear, the next turn starts over.
  session.clear();
  session.respond("Third");
  EXPECT_EQ(count(f.processor->rendered().back(), "Third"), 1u);
}

TEST(ChatSessionTest, HistoryGoesIntoTheFirstTurnAndSurvivesAFailingOne) {
  auto f = tinyFixture();
  std::vector<Chat::Message> history = {Chat::Message::user("Earlier question"), Chat::Message::assistant("Earlier answer")};
  ChatSession session(f.container, std::nullopt, history, greedy(4));
  f.processor->failNext = true;
  EXPECT_THROW(session.respond("New question"), std::runtime_error);
  session.respond("New question");
  auto rendered = f.processor->rendered();
  ASSERT_FALSE(rendered.empty());
  EXPECT_EQ(count(rendered.back(), "Earlier question"), 1u) << "the given history is kept after a failed first turn";
  EXPECT_EQ(count(rendered.back(), "Earlier answer"), 1u);
  session.respond("Next");
  EXPECT_EQ(count(f.processor->rendered().back(), "Earlier question"), 0u);
}

// An array error on the generation thread (cache quantization to an unsupported 7 bits, once the
// cache passes 22 positions) is thrown by respond; the failed first turn leaves the session as
// fresh as it was.
TEST(ChatSessionTest, AnErrorWhileGeneratingIsThrownByRespond) {
  auto f = tinyFixture();
  GenerateParameters failing = greedy(40);
  failing.kvBits = 7;
  failing.kvGroupSize = 32;
  failing.quantizedKVStart = 22;
  ChatSession session(f.container, std::nullopt, failing);
  try {
    session.respond("Hi");
    ADD_FAILURE() << "respond returned";
  } catch (const mlx::Error& e) {
    EXPECT_NE(std::string(e.what()).find("[quantize]"), std::string::npos) << e.what();
  }
  ASSERT_EQ(f.processor->rendered().size(), 1u);
  ASSERT_LE(qwen3()->encode(f.processor->rendered()[0], false).size(), 22u)
      << "the prompt alone must not reach the quantization start, or the error comes from the caller's thread";

  session.generateParameters = greedy(12);
  ChatSession fresh(f.container, std::nullopt, greedy(12));
  EXPECT_EQ(session.respond("Hi"), fresh.respond("Hi"));
}

TEST(ChatSessionTest, CancelledRespondThrowsAndADroppedStreamReleasesTheSession) {
  auto f = tinyFixture();
  ChatSession session(f.container, std::nullopt, greedy(100000));
  std::stop_source stop;
  // Cancel once the prompt has been prepared, while the reply is being generated.
  std::thread canceller([&] {
    while (f.processor->rendered().empty()) std::this_thread::yield();
    stop.request_stop();
  });
  EXPECT_THROW(session.respond("Tell me a story", Role::user, std::vector<UserInputImage>{}, {}, stop.get_token()), CancellationError);
  canceller.join();
  session.synchronize();

  const int before = f.model->forwardCalls;
  {
    auto stream = session.streamResponse("Another story");
    ASSERT_TRUE(stream.next());
  }  // the consumer goes away
  session.synchronize();
  // With 100000 tokens allowed, only cancellation can have ended this turn.
  EXPECT_LT(f.model->forwardCalls - before, 1000);
}

TEST(ChatSessionTest, SingleAttachmentFormsSendOneOrNone) {
  auto f = tinyFixture();
  ChatSession session(f.container, std::nullopt, greedy(2));
  session.respond("Be terse.", Role::system, std::nullopt);
  session.respond("Look at this", Role::user, UserInputImage{std::filesystem::path("shot.png")});
  auto stream = session.streamResponse("And at this", std::nullopt, UserInputVideo{std::filesystem::path("clip.mp4")});
  while (stream.next()) {
  }
  EXPECT_EQ(f.processor->attachments(), (std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 0}, {0, 1}}));
  const auto rendered = f.processor->rendered();
  ASSERT_EQ(rendered.size(), 3u);
  EXPECT_EQ(count(rendered[0], "<|im_start|>system\nBe terse."), 1u);
  EXPECT_EQ(count(rendered[2], "<|im_start|>user\nAnd at this"), 1u) << "the streamed form always speaks as the user";
}

// A model that writes a scripted reply: for each prompt the next script, one token per step.
class ScriptedModel : public LanguageModel {
 public:
  ScriptedModel(std::vector<std::vector<int>> scripts, int vocabulary, int eos)
      : scripts_(std::move(scripts)), vocabulary_(vocabulary), eos_(eos) {}
  PrepareResult prepare(const LMInput& input, KVCacheList&, std::optional<int>) override { return input.text; }
  using LanguageModel::operator();
  Array operator()(const Array& inputs, KVCacheList* cache) override {
    const int64_t length = inputs.shape(-1);
    int token;
    {
      std::lock_guard g(mutex_);
      ++forwardCalls;
      if (length > 1) {
        ++phase;
        position = 0;
        promptOffsets.push_back(cache && !cache->empty() ? (*cache)[0]->offset() : 0);
      } else {
        ++position;
      }
      const auto& script = scripts_.at(static_cast<size_t>(phase));
      token = position < static_cast<int>(script.size()) ? script[static_cast<size_t>(position)] : eos_;
    }
    changed_.notify_all();
    if (cache && !cache->empty()) (*cache)[0]->update(mlx::zeros({1, 1, length, 1}), mlx::zeros({1, 1, length, 1}));
    std::vector<float> row(static_cast<size_t>(vocabulary_), -10.0f);
    row[static_cast<size_t>(token)] = 10.0f;
    return mlx::broadcastTo(Array::fromVector(row, {1, 1, vocabulary_}), {1, length, vocabulary_});
  }
  KVCacheList newCache(const std::optional<GenerateParameters>& p) const override { return defaultNewCache(1, p); }
  // Waits until a forward call happens or the time passes; true when one happened.
  bool waitForForward(int seen, std::chrono::milliseconds limit) {
    std::unique_lock g(mutex_);
    return changed_.wait_for(g, limit, [&] { return forwardCalls != seen; });
  }
  int calls() {
    std::lock_guard g(mutex_);
    return forwardCalls;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int forwardCalls = 0;
  int phase = -1;
  int position = 0;
  std::vector<int64_t> promptOffsets;

 private:
  std::vector<std::vector<int>> scripts_;
  int64_t vocabulary_;
  int eos_;
};

TEST(ChatSessionTest, ToolCallsAreAnsweredAfterTheGenerationStopped) {
  auto tok = qwen3();
  const int eos = *tok->tokenToId("<|im_end|>");
  auto call = tok->encode("<tool_call>\n{\"name\": \"clock\", \"arguments\": {\"zone\": \"UTC\"}}\n</tool_call>", false);
  auto filler = tok->encode(std::string(300, 'z'), false);
  call.insert(call.end(), filler.begin(), filler.end());
  auto answer = tok->encode("It is noon.", false);
  auto model = std::make_shared<ScriptedModel>(std::vector<std::vector<int>>{call, answer}, tok->vocabularySize(), eos);
  auto processor = std::make_shared<testing::TemplateInputProcessor>(tok);
  ModelConfiguration configuration("test/scripted");
  configuration.eosTokenIds = {eos};
  auto container = std::make_shared<ModelContainer>(ModelContext(configuration, model, processor, tok));

  std::vector<ToolCall> calls;
  int callsAtDispatch = -1;
  bool generatedDuringDispatch = false;
  auto dispatch = [&](const ToolCall& c) {
    calls.push_back(c);
    callsAtDispatch = model->calls();
    // A generation still running would step the model again within this wait.
    generatedDuringDispatch = model->waitForForward(callsAtDispatch, std::chrono::milliseconds(1500));
    return std::string("12:00");
  };
  Json tool = {{"type", "function"}, {"function", {{"name", "clock"}, {"parameters", {{"type", "object"}}}}}};
  ChatSession session(container, std::nullopt, greedy(1000), {}, std::nullopt, std::vector<ToolSpec>{tool}, dispatch);
  const std::string reply = session.respond("What time is it?");

  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].function.name, "clock");
  EXPECT_FALSE(generatedDuringDispatch) << "the generation must be stopped before the tool runs";
  EXPECT_EQ(reply, "It is noon.");
  auto rendered = processor->rendered();
  ASSERT_EQ(rendered.size(), 2u);
  EXPECT_NE(rendered[1].find("12:00"), std::string::npos);
  EXPECT_EQ(rendered[1].find("What time is it?"), std::string::npos) << "the caches already hold the question";
  ASSERT_EQ(model->promptOffsets.size(), 2u);
  EXPECT_EQ(model->promptOffsets[0], 0);
  EXPECT_GT(model->promptOffsets[1], 0);
}

}  // namespace
}  // namespace parlance
