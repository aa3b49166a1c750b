// Summarising a one-hour call: a transcript of 9,000 words (about 12,000 prompt tokens) through
// the meeting template at quick quality (language detection, the summary, action items), with the
// summary engine's settings, on a synthetic 4-bit model of the default preset's architecture at
// 2B-class dimensions (HybridDecodeBench's, with the test tokenizer's vocabulary and an untied
// head).
//
// The weights script the replies as the tests' scripted model does (zero output projections, a
// bigram chain through the embedding and the head), so every call generates one fixed text of
// about 70 tokens and ends, while every layer's products still run at full size.
//
// Counters, from the same run:
//   prefill_s, generate_s        the three calls' time as the runtime splits it
//   prefill_tok_per_s_per_core   prompt tokens per second per core; a llama.cpp-class CPU runtime
//                                manages about 40 for a 2B-class 4-bit model with AVX2
//                                (prefill_over_llamacpp_class is the ratio to that figure)
//   prefill_over_sgemm_peak      prefill's multiply-add rate over OpenBLAS SGEMM's peak
//   decode_over_read_floor       a generated token's time over one parallel read of the weight bytes
//                                a decode step reads (1: purely memory-bound)
// The performance issue sets the targets.

#include <benchmark/benchmark.h>

#include <sstream>
#include <thread>

#include "DecodeFloor.hpp"
#include "MLX/nn/Layers.hpp"
#include "Parlance/LLMUserInputProcessor.hpp"
#include "Parlance/Models/Qwen35.hpp"
#include "SyntheticHybrid.hpp"
#include "ParlanceCommon/ChatSession.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Verbatrix/Summarization/MLXSummarizer.hpp"
#include "Verbatrix/Summarization/SummaryPipeline.hpp"

namespace {

using bench::Clock;
using bench::seconds;
using mlx::Array;

constexpr int64_t kGroup = 64;
constexpr float kMargin = 16.0f;
constexpr double kLlamaCppClassPrefillPerCore = 40.0;

// The reply the weights script (its tokens, each once).
const char* kReply =
    "The team reviewed the quarterly roadmap and agreed that the platform release moves to early spring because "
    "integration testing found gaps around billing exports. Maria will own vendor negotiations while Tomas drafts "
    "hiring plans for two backend engineers; weekly demos start next Thursday.";

// Words of a meeting, cycled into turns of three speakers.
const char* kSpeech =
    "so I think we should look at the numbers again before we decide anything about the launch because last "
    "quarter the support tickets doubled and nobody wants a repeat of that week right and the billing export still "
    "fails for larger accounts which is the main blocker for sales who keep asking when the new plans will be "
    "available to existing customers";

verbatrix::TranscriptionResult meeting(int words) {
  std::vector<std::string> pool;
  std::istringstream in(kSpeech);
  for (std::string w; in >> w;) pool.push_back(w);
  verbatrix::TranscriptionResult result;
  const char* speakers[] = {"You", "S1", "S2"};
  for (int turn = 0, count = 0; count < words; ++turn) {
    std::string text;
    for (int i = 0; i < 30 && count < words; ++i, ++count) text += (i ? " " : "") + pool[static_cast<size_t>(count) % pool.size()];
    result.segments.push_back({speakers[turn % 3], turn * 12.0, turn * 12.0 + 11.5, text, {}});
  }
  return result;
}

// 4-bit rows whose one set code (15) in a column gives `value` there and zero elsewhere.
struct OneHot {
  std::vector<uint32_t> codes;
  int64_t rows, cols;
  OneHot(int64_t r, int64_t c) : codes(static_cast<size_t>(r * c / 8)), rows(r), cols(c) {}
  void set(int64_t row, int64_t col) { codes[static_cast<size_t>(row * cols / 8 + col / 8)] |= 0xFu << (4 * (col % 8)); }
  void clear(int64_t row) {
    std::fill_n(codes.begin() + static_cast<std::ptrdiff_t>(row * cols / 8), cols / 8, 0u);
  }
  void store(mlx::nn::ParameterMap& weights, const std::string& module, float value) const {
    weights[module + ".weight"] = Array::fromVector(codes, {rows, cols / 8});
    weights[module + ".scales"] = mlx::full({rows, cols / kGroup}, Array(value / 15.0f), mlx::bfloat16);
    weights[module + ".biases"] = mlx::zeros({rows, cols / kGroup}, mlx::bfloat16);
  }
};

struct Synthetic {
  std::shared_ptr<parlance::ModelContainer> container;
  std::vector<Array> stepWeights;  // what one decode step reads in full
  double parameters = 0;           // multiply-adds of one prompt token, in weights

  Synthetic() {
    auto tokenizer = platform::tokenizers::Tokenizer::fromFolder(testsupport::depsDir() / "tokenizers" / "qwen3");
    const int endOfTurn = 151645, promptEnd = 271;  // "<|im_end|>", the template's closing "\n\n"
    std::vector<int> script{promptEnd};
    for (int id : tokenizer->encode(kReply, false))
      if (std::find(script.begin(), script.end(), id) == script.end()) script.push_back(id);
    script.push_back(endOfTurn);

    auto model = bench::hybridModel(151936, /*tied=*/false);
    auto weights = bench::hybridWeights(*model);
    // Each layer adds nothing to the residual stream...
    for (auto& [key, a] : weights)
      for (const char* out : {"o_proj.", "out_proj.", "down_proj."})
        if (key.find(out) != std::string::npos && !key.ends_with(".weight")) a = mlx::zeros(a.shape(), mlx::bfloat16);
    // ...so a position's token alone picks the next one: channel 0 for tokens outside the script.
    const auto& c = model->languageModel->configuration;
    OneHot embed(c.vocabularySize, c.hiddenSize), head(c.vocabularySize, c.hiddenSize);
    for (int64_t row = 0; row < c.vocabularySize; ++row) embed.set(row, 0);
    head.set(script[0], 0);
    for (size_t i = 0; i + 1 < script.size(); ++i) {
      embed.clear(script[i]);
      embed.set(script[i], static_cast<int64_t>(i) + 1);
      head.set(script[i + 1], static_cast<int64_t>(i) + 1);
    }
    embed.store(weights, "language_model.model.embed_tokens", 1.0f);
    head.store(weights, "language_model.lm_head", kMargin);
    model->update(weights, mlx::nn::Verify::kAll);
    for (const auto& [key, a] : weights) {
      if (key.find("embed_tokens") != std::string::npos) continue;
      stepWeights.push_back(a);
      if (a.dtype() == mlx::uint32) parameters += static_cast<double>(a.size()) * 8;
    }

    parlance::ModelConfiguration configuration("bench/summary");
    configuration.eosTokenIds = {endOfTurn};
    auto processor = std::make_shared<parlance::LLMUserInputProcessor>(
        tokenizer, configuration, std::make_shared<parlance::DefaultMessageGenerator>());
    container = std::make_shared<parlance::ModelContainer>(parlance::ModelContext(configuration, model, processor, tokenizer));
  }
};

// The engine's calls as MLXSummarizer makes them, with the runtime's timing of each.
class TimedEngine final : public verbatrix::SummaryEngine {
 public:
  explicit TimedEngine(std::shared_ptr<parlance::ModelContainer> container) : container_(std::move(container)) {}
  using SummaryEngine::summarize;
  std::string summarize(const std::string& transcript, const std::string& system, const std::string& user,
                        std::stop_token stop) override {
    return summarize(transcript, system, user, 8192, stop);
  }
  std::string summarize(const std::string&, const std::string& system, const std::string& user, int maxTokens,
                        std::stop_token) override {
    parlance::Json context = parlance::Json::object();
    context["enable_thinking"] = false;
    parlance::ChatSession session(container_, system, {}, {}, context);
    session.generateParameters = verbatrix::MLXSummarizer::generateParameters(maxTokens);
    auto stream = session.streamDetails(user);
    std::string text;
    while (auto event = stream.next()) {
      if (event->chunk()) text += *event->chunk();
      if (event->info()) infos.push_back(*event->info());
    }
    return verbatrix::MLXSummarizer::stripThinkingTokens(text);
  }
  std::vector<std::string> availableModels() override { return {}; }
  bool isAvailable() override { return true; }
  std::vector<parlance::GenerateCompletionInfo> infos;

 private:
  std::shared_ptr<parlance::ModelContainer> container_;
};

void BM_SummarizeOneHourCall(benchmark::State& state) {
  Synthetic model;
  const auto transcript = meeting(static_cast<int>(state.range(0)));
  double prefill = 0, generate = 0, promptTokens = 0, generated = 0;
  for (auto _ : state) {
    auto engine = std::make_shared<TimedEngine>(model.container);
    auto t0 = Clock::now();
    verbatrix::SummaryPipeline pipeline(engine, verbatrix::SummaryQuality::quick, std::nullopt, nullptr);
    benchmark::DoNotOptimize(pipeline.summarize(transcript));
    state.SetIterationTime(seconds(t0, Clock::now()));
    for (const auto& info : engine->infos) {
      prefill += info.promptTime;
      generate += info.generateTime;
      promptTokens += info.promptTokenCount;
      generated += info.generationTokenCount;
    }
  }
  std::vector<double> floors;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(bench::readArrays(model.stepWeights, 64 << 10));
    floors.push_back(seconds(t0, Clock::now()));
  }
  const double runs = static_cast<double>(state.iterations());
  const double perCore = promptTokens / prefill / static_cast<double>(mlx::threadCount());
  state.counters["prompt_tokens"] = promptTokens / runs;
  state.counters["generated_tokens"] = generated / runs;
  state.counters["prefill_s"] = prefill / runs;
  state.counters["generate_s"] = generate / runs;
  state.counters["prefill_tok_per_s_per_core"] = perCore;
  state.counters["prefill_over_llamacpp_class"] = perCore / kLlamaCppClassPrefillPerCore;
  state.counters["prefill_over_sgemm_peak"] = promptTokens * 2.0 * model.parameters / prefill / bench::sgemmPeak();
  state.counters["decode_ms_per_token"] = generate / generated * 1e3;
  state.counters["decode_over_read_floor"] = (generate / generated) / bench::median(floors);
}

}  // namespace

BENCHMARK(BM_SummarizeOneHourCall)->Arg(9000)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
