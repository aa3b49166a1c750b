// Streaming Sortformer end to end through ONNX Runtime with fixture models driven by the audio:
// a sine at a mel band's centre makes one speaker speak (Tests/Fixtures/fixtures_sortformer.py).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Tests/Support/CaptureOutput.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;
constexpr int kRate = 16000;

struct Turn {
  int speaker;
  double start, end;  // seconds
};

// Speaker turns, two of them overlapping, the last one running to the end of the recording.
const std::vector<Turn> kTurns = {{0, 0.5, 3.0}, {1, 2.5, 5.0}, {2, 6.0, 9.0}, {3, 10.0, 12.0},
                                  {0, 13.0, 16.0}, {2, 17.0, 19.5}, {1, 21.0, 24.3}};

fs::path repoDir() { return testsupport::fixturesDir() / "sortformer-repo" / "sortformer"; }
fs::path variantsDir() { return testsupport::fixturesDir() / "sortformer-variants"; }

std::vector<double> toneFrequencies() {
  std::ifstream in(variantsDir() / "tones.json");
  return nlohmann::json::parse(in)["frequencies"].get<std::vector<double>>();
}

// The turns as tones over faint noise; the length is no multiple of a hop.
std::vector<float> recording(double seconds = 24.3) {
  const auto freqs = toneFrequencies();
  const auto n = static_cast<std::size_t>(seconds * kRate) + 77;
  std::vector<float> audio(n);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> noise(-0.002f, 0.002f);
  for (float& x : audio) x = noise(rng);
  for (const auto& t : kTurns)
    for (auto i = static_cast<std::size_t>(t.start * kRate); i < std::min(n, static_cast<std::size_t>(t.end * kRate));
         ++i)
      audio[i] += 0.2f * static_cast<float>(std::sin(2 * M_PI * freqs[static_cast<std::size_t>(t.speaker)] * i / kRate));
  return audio;
}

SortformerModels modelsFor(const SortformerConfig& config, const fs::path& bundle = repoDir() / "SortformerV2.mlmodelc") {
  return SortformerModels(config, nn::Model::load(bundle), 0);
}

std::unique_ptr<SortformerDiarizer> ready(const SortformerConfig& config = SortformerConfig::default_(),
                                          const SortformerPostProcessingConfig& post = {}) {
  auto d = std::make_unique<SortformerDiarizer>(config, post);
  d->initialize(modelsFor(config));
  return d;
}

// Streams `audio` in blocks of random sizes, then finishes the stream.
std::shared_ptr<SortformerTimeline> stream(SortformerDiarizer& d, const std::vector<float>& audio, unsigned seed,
                                           std::size_t largest = 6000) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(1, largest);
  for (std::size_t at = 0; at < audio.size();) {
    const std::size_t n = std::min(size(rng), audio.size() - at);
    d.processSamples(std::span<const float>(audio).subspan(at, n));
    at += n;
  }
  d.finish();
  return d.timeline();
}

std::int64_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    if (a[i] != b[i]) return static_cast<std::int64_t>(i / 4);
  return a.size() == b.size() ? -1 : static_cast<std::int64_t>(std::min(a.size(), b.size()) / 4);
}

TEST(SortformerIntegration, StreamingEqualsTheWholeRecordingAtEveryFrame) {
  const auto audio = recording();
  auto whole = ready();
  const auto complete = whole->processComplete(audio);
  // Every feature frame has its prediction: floor(samples / 160) frames, 8 to an encoder frame.
  const std::int64_t frames = (static_cast<std::int64_t>(audio.size()) / 160 + 7) / 8;
  EXPECT_EQ(complete->numFrames(), frames);
  EXPECT_EQ(whole->numFramesProcessed(), frames);

  for (unsigned seed : {1u, 2u}) {
    auto streaming = ready();
    const auto streamed = stream(*streaming, audio, seed, seed == 1 ? 6000 : 400);
    EXPECT_EQ(firstDifference(streamed->framePredictions(), complete->framePredictions()), -1) << "seed " << seed;
    EXPECT_EQ(streaming->numFramesProcessed(), frames);
    for (std::size_t s = 0; s < 4; ++s) {
      ASSERT_EQ(streamed->segments()[s].size(), complete->segments()[s].size());
      for (std::size_t i = 0; i < streamed->segments()[s].size(); ++i) {
        EXPECT_EQ(streamed->segments()[s][i].startFrame, complete->segments()[s][i].startFrame);
        EXPECT_EQ(streamed->segments()[s][i].endFrame, complete->segments()[s][i].endFrame);
      }
    }
  }
}

TEST(SortformerIntegration, FindsTheTurnsReachesCompressionAndDiarizesTheLastFrames) {
  const auto audio = recording();
  auto d = ready();
  const auto timeline = stream(*d, audio, 3);
  // Each turn is one segment of its speaker, to within two frames.
  std::vector<std::vector<const Turn*>> bySpeaker(4);
  for (const auto& t : kTurns) bySpeaker[static_cast<std::size_t>(t.speaker)].push_back(&t);
  for (std::size_t s = 0; s < 4; ++s) {
    const auto& segments = timeline->segments()[s];
    ASSERT_EQ(segments.size(), bySpeaker[s].size()) << "speaker " << s;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      EXPECT_NEAR(segments[i].startTime(), bySpeaker[s][i]->start, 0.161) << "speaker " << s;
      EXPECT_NEAR(segments[i].endTime(), bySpeaker[s][i]->end, 0.161) << "speaker " << s;
    }
  }
  // The last encoder frame still hears speaker 1, whose turn runs to the end.
  EXPECT_GT(timeline->probability(1, timeline->numFrames() - 1), 0.5f);
  // 24 s is over 38 windows: the speaker cache overflowed and was compressed back to 188 frames.
  const auto state = d->state();
  EXPECT_EQ(state.spkcacheLength, 188);
  ASSERT_TRUE(state.spkcachePreds);
  EXPECT_EQ(state.spkcachePreds->size(), 188u * 4);
  EXPECT_GT(state.silenceFrameCount, 0);
}

TEST(SortformerIntegration, StreamingWindowsFollowTheBufferedAudio) {
  auto d = ready();
  const auto audio = recording(3.0);
  EXPECT_FALSE(d->processSamples(std::span<const float>(audio).first(399)));
  // The first window (104 feature frames, no left context) needs its last frame's samples.
  EXPECT_FALSE(d->processSamples(std::span<const float>(audio).subspan(399, 103 * 160 + 200 - 399 - 1)));
  const auto first = d->processSamples(std::span<const float>(audio).subspan(103 * 160 + 199, 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frameCount, 6);
  EXPECT_EQ(first->tentativeFrameCount, 7);
  EXPECT_EQ(first->startFrame, 0);
  // Three windows' worth at once: one result with all their confirmed frames.
  const auto three = d->processSamples(std::span<const float>(audio).subspan(103 * 160 + 200, 3 * 7680));
  ASSERT_TRUE(three);
  EXPECT_EQ(three->frameCount, 18);
  EXPECT_EQ(three->tentativeFrameCount, 7);
  EXPECT_EQ(three->startFrame, 6);
  // A reset restarts the timeline; the results keep counting.
  d->reset();
  EXPECT_EQ(d->timeline()->numFrames(), 0);
  const auto again = d->processSamples(std::span<const float>(audio).first(103 * 160 + 200));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->startFrame, 24);
}

TEST(SortformerIntegration, WholeRecordingsReportProgressAndShortOnesGetFrames) {
  auto d = ready();
  std::vector<std::int64_t> processed;
  const auto audio = recording(3.0);
  d->processComplete(audio, [&](std::int64_t done, std::int64_t total, std::int64_t windows) {
    processed.push_back(done);
    EXPECT_EQ(total, static_cast<std::int64_t>(audio.size()));
    EXPECT_EQ(windows, static_cast<std::int64_t>(processed.size()));
  });
  ASSERT_GE(processed.size(), 3u);
  EXPECT_EQ(processed[0], 7680);
  EXPECT_EQ(processed[1], 2 * 7680);
  EXPECT_EQ(processed.back(), static_cast<std::int64_t>(audio.size()));

  // One second is far less than a window and its right context, and it is diarized whole.
  const auto second = d->processComplete(std::vector<float>(audio.begin(), audio.begin() + kRate));
  EXPECT_EQ(second->numFrames(), 13);
  EXPECT_GT(second->probability(0, 12), 0.5f);  // speaker 0 from 0.5 s on
  EXPECT_EQ(d->processComplete(std::vector<float>(159, 0.1f))->numFrames(), 0);

  SortformerConfig debug = SortformerConfig::default_();
  debug.debugMode = true;
  auto verbose = ready(debug);
  const std::string out = testsupport::captureFd(1, [&] { verbose->processComplete(audio); });
  EXPECT_THAT(out, ::testing::StartsWith("[DEBUG] Phase 2 complete: diarizerChunks="));
}

TEST(SortformerIntegration, ModelOutputsAndErrors) {
  const SortformerConfig config = SortformerConfig::default_();
  const auto audio = recording(2.0);
  // Float16 embeddings are widened: the same predictions as the Float32 model, within rounding.
  SortformerDiarizer half(config);
  half.initialize(modelsFor(config, variantsDir() / "SortformerF16.mlmodelc"));
  auto full = ready();
  const auto a = half.processComplete(audio)->framePredictions();
  const auto b = full->processComplete(audio)->framePredictions();
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 0.01f);

  SortformerDiarizer noLengths(config);
  noLengths.initialize(modelsFor(config, variantsDir() / "SortformerNoLengths.mlmodelc"));
  try {
    noLengths.processComplete(audio);
    ADD_FAILURE() << "no error";
  } catch (const SortformerError& e) {
    EXPECT_STREQ(e.what(), "Inference failed: Missing model outputs");
  }

  SortformerDiarizer none(config);
  EXPECT_FALSE(none.isAvailable());
  EXPECT_THROW(none.process(), SortformerError);
  EXPECT_THROW(none.processComplete(audio), SortformerError);
  none.initialize(repoDir() / "SortformerV2.mlmodelc");  // a package, checked and loaded
  EXPECT_TRUE(none.isAvailable());
  EXPECT_EQ(none.processComplete(audio)->framePredictions(), b);
  none.cleanup();
  EXPECT_FALSE(none.isAvailable());
  EXPECT_THROW(none.finish(), SortformerError);
}

TEST(SortformerIntegration, LoadsTheBundleThatFitsFromTheHub) {
  testsupport::LoopbackHub hub;
  const std::string repo = "CorvaneInference/diar-streaming-sortformer-coreml";
  hub.addTree(repo, "", repoDir());
  testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  // The fixtures are bundles of our own format, not the published export.
  testsupport::ScopedEnv ownFormat(platform::modelhub::sourceOverrideVariable("diar-streaming-sortformer-4spk-v2"),
                                   "bundles");
  testsupport::TempDir cache;

  SortformerConfig odd = SortformerConfig::default_();
  odd.spkcacheLen = 100;
  try {
    SortformerModels::loadFromHuggingFace(odd, cache.path(), nn::ComputeUnits::cpuOnly);
    ADD_FAILURE() << "no error";
  } catch (const SortformerError& e) {
    EXPECT_STREQ(e.what(), "Failed to load Sortformer model: Unsupported Sortformer configuration");
  }
  EXPECT_TRUE(hub.requests().empty());

  const auto low = SortformerModels::loadFromHuggingFace(SortformerConfig::nvidiaLowLatency(), cache.path(),
                                                         nn::ComputeUnits::cpuOnly);
  EXPECT_EQ(low.mainModel().bundlePath().filename(), "SortformerNvidiaLowV2.mlmodelc");
  EXPECT_TRUE(fs::exists(cache.path() / "sortformer" / "SortformerV2.mlmodelc"));
  SortformerDiarizer d(SortformerConfig::nvidiaLowLatency());
  d.initialize(low);
  EXPECT_GT(d.processComplete(recording(2.0))->numFrames(), 0);
}

// The compression against an independent numpy implementation, on turn-like predictions on a grid
// (many exact ties) with some probabilities of exactly one half.
TEST(SortformerIntegration, CacheCompressionMatchesTheNumpyReference) {
  constexpr std::int64_t D = SortformerConfig::preEncoderDims;
  struct Case {
    std::int64_t slots;
    float minPosScoresRate;
  };
  // The default cache, and a small one in which overlapping speech stays a candidate (a high
  // minPosScoresRate): many more candidates than slots, so every edge and tie rule decides.
  for (const Case k : {Case{188, 0.5f}, Case{64, 5.0f}}) {
    SortformerConfig c = SortformerConfig::default_();
    c.spkcacheLen = k.slots;
    c.minPosScoresRate = k.minPosScoresRate;
    const SortformerStateUpdater updater(c);
    const std::int64_t T = k.slots + c.spkcacheUpdatePeriod;
    for (unsigned seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::to_string(k.slots) + " slots, seed " + std::to_string(seed));
      // Speakers turning on and off on their own, on a grid of three levels: many equal scores.
      std::mt19937 rng(seed);
      std::bernoulli_distribution flip(0.15), half(0.05);
      std::uniform_int_distribution<int> grid(1, 3);
      std::vector<float> preds(static_cast<std::size_t>(T * 4));
      bool on[4] = {true, false, true, false};
      for (std::int64_t f = 0; f < T; ++f)
        for (int s = 0; s < 4; ++s) {
          if (flip(rng)) on[s] = !on[s];
          const float step = static_cast<float>(grid(rng)) / 8.0f;
          preds[static_cast<std::size_t>(f * 4 + s)] = half(rng) ? 0.5f : (on[s] ? 0.5f + step : step / 4);
        }
      SortformerStreamingState state(c);
      for (std::int64_t f = 0; f < T; ++f) state.spkcache.insert(state.spkcache.end(), D, static_cast<float>(f));
      state.spkcacheLength = T;
      state.spkcachePreds = preds;
      state.meanSilenceEmbedding.assign(D, -1.0f);
      updater.compressSpkcache(state);
      std::vector<int> ours;
      for (std::int64_t i = 0; i < state.spkcacheLength; ++i)
        ours.push_back(static_cast<int>(state.spkcache[static_cast<std::size_t>(i * D)]));

      testsupport::ScratchDir dir("compression");
      std::ofstream(dir / "preds.f32", std::ios::binary)
          .write(reinterpret_cast<const char*>(preds.data()), static_cast<std::streamsize>(preds.size() * 4));
      const fs::path script = testsupport::sourceDir() / "Tests/CorvaneAudioTests/sortformer_compression_reference.py";
      ASSERT_EQ(testsupport::runTool({testsupport::kPython, script.string(), (dir / "preds.f32").string(),
                                      std::to_string(k.slots), std::to_string(c.spkcacheSilFramesPerSpk), "0.25",
                                      "0.05", "0.75", "1.5", std::to_string(k.minPosScoresRate),
                                      (dir / "slots.i32").string()}),
                0);
      std::vector<int> want(static_cast<std::size_t>(k.slots));
      std::ifstream(dir / "slots.i32", std::ios::binary)
          .read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size() * 4));
      EXPECT_EQ(ours, want);
    }
  }
}

}  // namespace
}  // namespace corvane
