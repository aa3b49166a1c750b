// One language model through the text-model factory, as the summarizer runs it: load, prefill a
// prompt, decode greedily. Prints the load time, prefill and decode tokens per second, and the
// greedy token ids with their text.
//
//   build/bin/LLMBench <model folder | hub id> [--threads N] [--prompt-tokens N] [--max-tokens M] [--kv-bits B]
//
// A hub id is fetched from REGISTRY_URL (the app's hub client settings). Any architecture of the
// model-type table runs through it unchanged. A folder or id that cannot be loaded ends with one
// line on standard error and exit status 1.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "MLX/Ops.hpp"
#include "MLX/ThreadPool.hpp"
#include "Parlance/LLMModelFactory.hpp"
#include "ParlanceCommon/Evaluate/TokenIterator.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/Tokenizers/Tokenizer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

struct Options {
  std::string model;
  std::optional<int> threads;
  int promptTokens = 512;
  int maxTokens = 64;
  std::optional<int> kvBits;
};

int usage() {
  std::cerr << "usage: LLMBench <model folder | hub id> [--threads N] [--prompt-tokens N] [--max-tokens M] [--kv-bits B]\n";
  return 2;
}

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto number = [&](int lo) -> std::optional<int> {
      if (i + 1 >= argc) return std::nullopt;
      char* end = nullptr;
      const long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < lo || v > 1'000'000) return std::nullopt;
      return static_cast<int>(v);
    };
    std::optional<int> v;
    if (arg == "--threads") {
      if (!(v = number(1))) return std::nullopt;
      o.threads = v;
    } else if (arg == "--prompt-tokens") {
      if (!(v = number(1))) return std::nullopt;
      o.promptTokens = *v;
    } else if (arg == "--max-tokens") {
      if (!(v = number(1))) return std::nullopt;
      o.maxTokens = *v;
    } else if (arg == "--kv-bits") {
      if (!(v = number(1))) return std::nullopt;
      o.kvBits = v;
    } else if (o.model.empty() && !arg.starts_with("--")) {
      o.model = arg;
    } else {
      return std::nullopt;
    }
  }
  if (o.model.empty()) return std::nullopt;
  return o;
}

// Prompt ids: an ordinary English text, repeated as needed, cut at `count` tokens.
std::vector<int> promptIds(const platform::tokenizers::Tokenizer& tokenizer, int count) {
  const std::string text =
      "The quarterly planning call covered the release schedule, the hiring plan for the support team and the open "
      "questions about the data migration. Everyone agreed to send their estimates by Friday. ";
  std::vector<int> ids;
  while (static_cast<int>(ids.size()) < count) {
    auto more = tokenizer.encode(text, ids.empty());
    if (more.empty()) break;
    ids.insert(ids.end(), more.begin(), more.end());
  }
  ids.resize(std::min<size_t>(ids.size(), static_cast<size_t>(count)));
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parse(argc, argv);
  if (!options) return usage();
  if (options->threads) mlx::setThreadCount(*options->threads);

  // A path is never taken for a hub id: "owner/name" is, "./x" or "/x" is a folder.
  const bool path = options->model.starts_with('/') || options->model.starts_with('.') || std::filesystem::exists(options->model);
  if (path && !std::filesystem::is_directory(options->model)) {
    std::cerr << "LLMBench: cannot load " << options->model << ": no such model folder\n";
    return 1;
  }
  parlance::ModelConfiguration configuration = path
                                                   ? parlance::ModelConfiguration::directory(options->model)
                                                   : parlance::ModelConfiguration(options->model);
  platform::modelhub::HubClient hub(platform::modelhub::HubOptions::fromEnvironment());
  const auto loadStart = Clock::now();
  std::optional<parlance::ModelContext> context;
  try {
    context.emplace(parlance::LLMModelFactory::shared()->load(hub, configuration));
  } catch (const std::exception& e) {
    std::cerr << "LLMBench: cannot load " << options->model << ": " << e.what() << "\n";
    return 1;
  }
  const double loadSeconds = seconds(loadStart, Clock::now());

  const std::vector<int> prompt = promptIds(*context->tokenizer, options->promptTokens);
  if (prompt.empty()) {
    std::cerr << "LLMBench: the tokenizer gives no tokens for the prompt\n";
    return 1;
  }
  parlance::GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = options->maxTokens;
  parameters.kvBits = options->kvBits;
  std::vector<int> generated;
  double prefillSeconds = 0, decodeSeconds = 0;
  try {
    const auto prefillStart = Clock::now();
    parlance::TokenIterator iterator(parlance::LMInput(mlx::Array::fromVector(prompt, {static_cast<int64_t>(prompt.size())})),
                                     context->model, std::nullopt, parameters);
    const auto decodeStart = Clock::now();
    prefillSeconds = seconds(prefillStart, decodeStart);
    while (auto token = iterator.next()) generated.push_back(*token);
    decodeSeconds = seconds(decodeStart, Clock::now());
  } catch (const std::exception& e) {
    std::cerr << "LLMBench: generation failed: " << e.what() << "\n";
    return 1;
  }

  std::printf("model            %s\n", options->model.c_str());
  std::printf("threads          %d\n", mlx::threadCount());
  std::printf("load             %.3f s\n", loadSeconds);
  std::printf("prefill          %zu tokens in %.3f s: %.1f tokens/s\n", prompt.size(), prefillSeconds,
              static_cast<double>(prompt.size()) / prefillSeconds);
  std::printf("decode           %zu tokens in %.3f s: %.2f tokens/s\n", generated.size(), decodeSeconds,
              static_cast<double>(generated.size()) / decodeSeconds);
  std::printf("token ids       ");
  for (int id : generated) std::printf(" %d", id);
  std::printf("\ntext             %s\n", context->tokenizer->decode(generated).c_str());
  return 0;
}
