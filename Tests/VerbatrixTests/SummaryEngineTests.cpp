// The summary engine over the real chat session, with the tiny test model and the real Qwen3
// tokenizer and chat template behind a loader that the test controls: one load for concurrent
// calls, what the model is sent, failed loads, unloading during a load and cancelled waits.
#include <gtest/gtest.h>

#include <future>

#include "ParlanceCommon/ChatSession.hpp"
#include "Tests/ParlanceTests/ModelFolder.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Tests/VerbatrixTests/TranscriptionFakes.hpp"
#include "Verbatrix/Summarization/MLXSummarizer.hpp"

namespace verbatrix {
namespace {

using parlance::testing::TemplateInputProcessor;

struct TinyLoader {
  std::shared_ptr<TemplateInputProcessor> processor;
  MLXSummarizer::Container container;
  std::atomic<int> loads{0}, active{0};
  std::atomic<bool> failNext{false};
  std::shared_ptr<testing::Gate> gate;  // when set, each load waits for it

  TinyLoader() {
    auto tokenizer = platform::tokenizers::Tokenizer::fromFolder(parlance::testing::qwen3TokenizerDir());
    // Keys and values of 64 channels, which the engine's 4-bit cache groups take whole.
    parlance::testing::TinyConfig config;
    config.headDim = 64;
    auto model = std::make_shared<parlance::testing::FoldedTinyModel>(config);
    model->update(parlance::testing::TinyLanguageModel::make(config)->flattenedParameters());
    processor = std::make_shared<TemplateInputProcessor>(tokenizer);
    parlance::ModelConfiguration configuration("test/tiny");
    container = std::make_shared<parlance::ModelContainer>(
        parlance::ModelContext(configuration, model, processor, tokenizer));
  }
  MLXSummarizer::Loader loader() {
    return [this](const std::string&, const std::function<void(double)>& progress) {
      ++loads;
      ++active;
      if (gate) gate->wait();
      --active;
      if (failNext.exchange(false)) throw std::runtime_error("weights are bad");
      progress(0.5);
      progress(1.0);
      return container;
    };
  }
};

TEST(MLXSummarizerEngine, ConcurrentCallsShareOneLoadAndTheModelIsToldNotToThink) {
  TinyLoader tiny;
  tiny.gate = std::make_shared<testing::Gate>();
  MLXSummarizer engine("org/Qwen3.5-test", tiny.loader());
  std::mutex m;
  std::vector<std::string> stages;
  engine.setOnDownloadProgress([&](const PipelineProgress& p) {
    std::lock_guard lock(m);
    stages.push_back(p.compactText());
  });
  auto first = std::async(std::launch::async, [&] { return engine.summarize("t", "Be brief.", "First", 2, {}); });
  auto second = std::async(std::launch::async, [&] { return engine.summarize("t", "Be brief.", "Second", 2, {}); });
  ASSERT_TRUE(testing::eventually([&] { return tiny.active == 1; }));
  tiny.gate->open();
  first.get();
  second.get();
  EXPECT_EQ(tiny.loads, 1);
  EXPECT_EQ(stages, (std::vector<std::string>{"Downloading model 50%", "Downloading model 100%", "Loading model"}));
  // Loaded once, then every call is a session of its own: system prompt, user turn, no thinking.
  engine.summarize("t", "Be brief.", "Third", 2, {});
  EXPECT_EQ(tiny.loads, 1);
  const auto rendered = tiny.processor->rendered();
  ASSERT_EQ(rendered.size(), 3u);
  EXPECT_EQ(rendered[2],
            "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nThird<|im_end|>\n<|im_start|>assistant\n"
            "<think>\n\n</think>\n\n");

  // A model id without "qwen3" gets no such instruction.
  MLXSummarizer other("org/other-model", tiny.loader());
  other.summarize("t", "Be brief.", "Fourth", 2, {});
  EXPECT_EQ(tiny.processor->rendered().back().find("<think>"), std::string::npos);

  testing::LogRecorder log;
  engine.unload();
  EXPECT_TRUE(log.contains("[MLX] Model unloaded and buffer cache cleared"));
  engine.summarize("t", "Be brief.", "Fifth", 2, {});
  EXPECT_EQ(tiny.loads, 3) << "an unloaded engine loads again";
}

TEST(MLXSummarizerEngine, FailedLoadsUnloadsDuringALoadAndCancelledWaits) {
  TinyLoader tiny;
  MLXSummarizer engine("org/model", tiny.loader());
  tiny.failNext = true;
  try {
    engine.summarize("t", "s", "u", 2, {});
    ADD_FAILURE() << "the load failed";
  } catch (const MLXSummarizerError& e) {
    EXPECT_STREQ(e.what(), "Failed to load model org/model: weights are bad");
  }
  engine.summarize("t", "s", "u", 2, {});
  EXPECT_EQ(tiny.loads, 2) << "a failed load is tried again at the next call";

  // Unloaded while loading: the caller waiting still gets that model, and the next load begins
  // only once this one has ended.
  engine.unload();
  tiny.gate = std::make_shared<testing::Gate>();
  auto waiting = std::async(std::launch::async, [&] { return engine.summarize("t", "s", "u", 2, {}); });
  ASSERT_TRUE(testing::eventually([&] { return tiny.active == 1; }));
  engine.unload();
  auto next = std::async(std::launch::async, [&] { return engine.summarize("t", "s", "u", 2, {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(tiny.loads, 3) << "no second load while the first runs";
  tiny.gate->open();
  EXPECT_NO_THROW(waiting.get());
  EXPECT_NO_THROW(next.get());
  EXPECT_EQ(tiny.loads, 4);

  // A cancelled caller stops waiting for a load, which goes on for the next caller.
  engine.unload();
  tiny.gate = std::make_shared<testing::Gate>();
  std::stop_source stop;
  auto cancelled = std::async(std::launch::async, [&] { return engine.summarize("t", "s", "u", 2, stop.get_token()); });
  ASSERT_TRUE(testing::eventually([&] { return tiny.active == 1; }));
  stop.request_stop();
  EXPECT_THROW(cancelled.get(), SummarizerError);
  tiny.gate->open();
  engine.summarize("t", "s", "u", 2, {});
  EXPECT_EQ(tiny.loads, 5);
}

}  // namespace
}  // namespace verbatrix
