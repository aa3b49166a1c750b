// Vocabulary boosting on one hour of tone-coded audio with the fixture models (build/fixtures,
// made by the build_onnx_fixtures test step) and a 1,000-term vocabulary: what boosting adds to
// a Parakeet transcription of the same audio, measured in the same run (extra_over_transcription;
// the target is below 0.1), split into CTC spotting (of which ctc_models_s is the model pair's
// share) and the rescoring pass. A term-centric pass over 20 words with 10,000 and with 40,000
// terms (pass_40k_over_10k: near 4 when the pass is linear in the terms). And BK-tree lookups
// per second against a scan of every term (tree_over_scan).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "CorvaneAudio/ASR/AsrManager.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/BKTree/BKTree.hpp"
#include "CorvaneAudio/Shared/StringUtils.hpp"
#include "Tests/CorvaneAudioTests/CtcTestFiles.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace {

using namespace corvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFrame = 1280;
constexpr int kTerms = 1000;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A word every 4 frames, w1 ... w40 in turn; every tenth word followed by the "x" tone only the
// CTC pair hears, so some of the vocabulary's "w<k>x" terms are really in the audio.
std::vector<float> toneTrack(int64_t frames) {
  std::vector<float> samples(static_cast<size_t>(frames * kFrame), 0.0f);
  const auto burst = [&](int64_t frame, int k) {
    const double hz = 12.5 * static_cast<double>(8 + 4 * k);
    for (int64_t n = 0; n < kFrame; ++n)
      samples[static_cast<size_t>(frame * kFrame + n)] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * n / 16000.0));
  };
  for (int64_t f = 2, i = 0; f + 3 < frames; f += 4, ++i) {
    burst(f, static_cast<int>(1 + i % 40));
    if (i % 10 == 0) burst(f + 1, 41);
  }
  return samples;
}

// The 40 "w<k>x" terms and unrelated words of three to six letters, as a user's list of names.
std::vector<std::string> termTexts() {
  std::vector<std::string> texts;
  for (int k = 1; k <= 40; ++k) texts.push_back("w" + std::to_string(k) + "x");
  std::mt19937 random(3);
  while (texts.size() < kTerms) {
    std::string word;
    const int length = std::uniform_int_distribution<int>(3, 6)(random);
    for (int i = 0; i < length; ++i) word += static_cast<char>('a' + std::uniform_int_distribution<int>(0, 25)(random));
    texts.push_back(word);
  }
  return texts;
}

struct Fixture {
  testsupport::TempDir textFolder;
  std::optional<CtcModels> ctc;
  CustomVocabularyContext vocabulary;

  Fixture() {
    ctc_test::writeTextFiles(textFolder.path());
    const fs::path pair = testsupport::fixturesDir() / "ctc";
    ctc = CtcModels{platform::nn::Model::load(pair / "MelSpectrogram.mlmodelc"),
                    platform::nn::Model::load(pair / "AudioEncoder.mlmodelc"), CtcModels::defaultConfiguration(),
                    CtcModels::loadVocabulary(textFolder.path()), CtcModelVariant::ctc110m, textFolder.path()};
    const CtcTokenizer tokenizer = CtcTokenizer::load(textFolder.path());
    for (const std::string& text : termTexts()) {
      CustomVocabularyTerm term(text);
      term.ctcTokenIds = tokenizer.encode(text);
      vocabulary.terms.push_back(term);
    }
  }
};

void BM_BoostedTranscriptionOneHour(benchmark::State& state) {
  Fixture fixture;
  AsrManager manager;
  manager.initialize(AsrModels::load(testsupport::fixturesDir() / "parakeet" / "parakeet-tdt-0.6b-v3-coreml"));
  const std::vector<float> samples = toneTrack(static_cast<int64_t>(3600 * 16000 / kFrame));
  double transcription = 0;
  double ctcModels = 0;
  double spotting = 0;
  double rescoring = 0;
  size_t applied = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const ASRResult plain = manager.transcribe(samples);
    transcription = secondsSince(start);

    // The recognizer's own steps, timed one by one.
    const CtcKeywordSpotter spotter(*fixture.ctc, static_cast<int64_t>(fixture.ctc->vocabulary.size()));
    start = Clock::now();
    benchmark::DoNotOptimize(spotter.computeLogProbsChunked(samples));
    ctcModels = secondsSince(start);
    start = Clock::now();
    const CtcKeywordSpotter::SpotKeywordsResult spotted = spotter.spotKeywordsWithLogProbs(samples, fixture.vocabulary);
    spotting = secondsSince(start);
    const VocabularyRescorer rescorer =
        VocabularyRescorer::create(spotter, fixture.vocabulary, {}, fixture.ctc->tokenizerDirectory());
    const ContextBiasingConstants::VocabSizeConfig size = ContextBiasingConstants::rescorerConfig(kTerms);
    start = Clock::now();
    const VocabularyRescorer::RescoreOutput output = rescorer.rescoreWithConstrainedCTCTermCentric(
        {plain.text, *plain.tokenTimings, spotted.logProbs, spotted.frameDuration, size.cbw,
         ContextBiasingConstants::defaultMarginSeconds, size.minSimilarity});
    rescoring = secondsSince(start);
    applied = output.replacements.size();
    benchmark::DoNotOptimize(output);
  }
  state.counters["transcription_s"] = transcription;
  state.counters["spotting_s"] = spotting;
  state.counters["ctc_models_s"] = ctcModels;  // of spotting: the model pair alone
  state.counters["rescoring_s"] = rescoring;
  state.counters["extra_over_transcription"] = (spotting + rescoring) / transcription;
  state.counters["replacements"] = static_cast<double>(applied);
}
BENCHMARK(BM_BoostedTranscriptionOneHour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Term-centric passes over a 20-word transcript with vocabularies of 10,000 and 40,000 random
// names, some with aliases and some repeated in other capitals, as a large imported list.
void BM_RescoringPassByVocabularySize(benchmark::State& state) {
  testsupport::TempDir textFolder;
  ctc_test::writeTextFiles(textFolder.path());
  std::mt19937 random(5);
  const auto name = [&] {
    std::string word;
    const int length = std::uniform_int_distribution<int>(3, 8)(random);
    for (int i = 0; i < length; ++i) word += static_cast<char>('a' + std::uniform_int_distribution<int>(0, 25)(random));
    return word;
  };
  const auto rescorerWith = [&](int terms) {
    VocabularyRescorer rescorer;
    rescorer.ctcTokenizer = CtcTokenizer::load(textFolder.path());
    while (static_cast<int>(rescorer.vocabulary.terms.size()) < terms) {
      const int kind = std::uniform_int_distribution<int>(0, 9)(random);
      std::string text = kind == 0 ? name() + " " + name() : name();
      std::optional<std::vector<std::string>> aliases;
      if (kind < 3) aliases = std::vector<std::string>{name(), text + " " + name()};
      CustomVocabularyTerm term(text, std::nullopt, aliases);
      term.ctcTokenIds = std::vector<int64_t>{1 + kind, 41};
      rescorer.vocabulary.terms.push_back(term);
      if (kind == 9) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        term = CustomVocabularyTerm(text, std::nullopt, std::vector<std::string>{name()});
        term.ctcTokenIds = std::vector<int64_t>{1, 41};
        rescorer.vocabulary.terms.push_back(term);
      }
    }
    return rescorer;
  };
  // Recognised words close to some names, one every 0.32 s over frames of 0.08 s.
  std::vector<TokenTiming> tokens;
  for (int w = 0; w < 20; ++w) tokens.push_back({"\u2581" + name(), 0, 0.32 * w, 0.32 * w + 0.16, 0.9f});
  const std::vector<std::vector<float>> logProbs(80, ctc_test::rowFavouring(ctc_test::kBlank, 0.9));
  const ContextBiasingConstants::VocabSizeConfig size = ContextBiasingConstants::rescorerConfig(40000);
  const VocabularyRescorer::Arguments arguments{"", tokens, logProbs, 0.08, size.cbw,
                                                ContextBiasingConstants::defaultMarginSeconds, size.minSimilarity};
  const VocabularyRescorer small = rescorerWith(10000);
  const VocabularyRescorer large = rescorerWith(40000);
  // The quickest of three passes, so that one slow pass does not skew the ratio.
  const auto pass = [&](const VocabularyRescorer& rescorer) {
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      benchmark::DoNotOptimize(rescorer.rescoreWithConstrainedCTCTermCentric(arguments));
      best = std::min(best, secondsSince(start));
    }
    return best;
  };
  double smallSeconds = 0;
  double largeSeconds = 0;
  for (auto _ : state) {
    smallSeconds = pass(small);
    largeSeconds = pass(large);
  }
  state.counters["pass_10k_s"] = smallSeconds;
  state.counters["pass_40k_s"] = largeSeconds;
  state.counters["pass_40k_over_10k"] = largeSeconds / smallSeconds;
}
BENCHMARK(BM_RescoringPassByVocabularySize)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// Queries of recognised-looking words (a term with one letter changed) within an edit distance
// of 1 and of 2 (what the word-centric pass asks for words of three to six letters at a minimum
// similarity of 0.6), through the tree and by comparing with every term.
void BM_BKTreeLookups(benchmark::State& state) {
  const int64_t maxDistance = state.range(0);
  std::vector<CustomVocabularyTerm> terms;
  for (const std::string& text : termTexts()) terms.emplace_back(text);
  const BKTree tree(terms);
  std::vector<StringUtils::Characters> keys;
  for (const auto& term : terms) keys.emplace_back(term.textLowercased);
  std::vector<std::string> queries = termTexts();
  std::mt19937 random(11);
  for (std::string& q : queries) q[static_cast<size_t>(std::uniform_int_distribution<size_t>(0, q.size() - 1)(random))] = 'q';

  const auto lookups = [&](auto&& one) {
    size_t found = 0;
    const auto start = Clock::now();
    for (const std::string& q : queries) found += one(q);
    return std::pair{static_cast<double>(queries.size()) / secondsSince(start), found};
  };
  double treeRate = 0;
  double scanRate = 0;
  for (auto _ : state) {
    const auto [tree_rate, treeFound] = lookups([&](const std::string& q) { return tree.search(q, maxDistance).size(); });
    const auto [scan_rate, scanFound] = lookups([&](const std::string& q) {
      const StringUtils::Characters query(q);
      size_t n = 0;
      for (const auto& key : keys) n += StringUtils::levenshteinDistance(query, key) <= maxDistance;
      return n;
    });
    if (treeFound != scanFound) state.SkipWithError("the tree and the scan disagree");
    treeRate = tree_rate;
    scanRate = scan_rate;
  }
  state.counters["tree_lookups_per_s"] = treeRate;
  state.counters["scan_lookups_per_s"] = scanRate;
  state.counters["tree_over_scan"] = treeRate / scanRate;
}
BENCHMARK(BM_BKTreeLookups)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
