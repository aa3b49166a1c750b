// The online diarizer end to end through ONNX Runtime: fixture models with the real bundles' names
// and shapes on real espeak-ng speech of a low and a high voice, and echo models that let a test
// choose every frame's classes and embedding (Tests/Fixtures/fixtures_online_diarizer.py); and the
// same speech through the published segmentation and embedding files, fetched from a loopback hub
// under their published ids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "CorvaneAudio/Diarizer/Core/DiarizerManager.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;
constexpr int kRate = 16000;
constexpr int kFrames = 589;
constexpr std::int64_t kWindow = 160000;

fs::path repoDir() { return testsupport::fixturesDir() / "online-diarizer" / "speaker-diarization-coreml"; }
fs::path variantsDir() { return testsupport::fixturesDir() / "online-diarizer-variants"; }

struct Turn {
  std::string speaker;  // the id the database gives the voice
  double start, end;    // seconds where the voice is audible
};

struct Recording {
  std::vector<float> samples;
  std::vector<Turn> turns;
};

// Low and high voices taking turns, one every five seconds from 0.5 s, so that chunk edges at
// multiples of 10 s fall into pauses.
const Recording& twoVoices() {
  static const Recording recording = [] {
    testsupport::ScratchDir dir("online-diarizer-speech");
    const std::pair<bool, const char*> script[] = {
        {true, "the quick brown fox jumps over the lazy dog"},
        {false, "she sells sea shells by the sea shore"},
        {true, "a large ship sailed into the harbour"},
        {false, "bright yellow flowers grew along the wall"},
    };
    Recording r;
    for (std::size_t k = 0; k < std::size(script); ++k) {
      const fs::path wav = dir / ("turn" + std::to_string(k) + ".wav");
      testsupport::speakVoiceToWav(script[k].second, script[k].first, kRate, wav);
      const auto voice = testsupport::readWav16(wav).mono();
      const std::size_t slot = static_cast<std::size_t>((0.5 + 5.0 * k) * kRate);
      EXPECT_LT(voice.size(), static_cast<std::size_t>(4.4 * kRate)) << "turn " << k << " runs into the next slot";
      std::size_t first = 0, last = voice.size();
      while (first < voice.size() && std::fabs(voice[first]) < 0.003f) ++first;
      while (last > first && std::fabs(voice[last - 1]) < 0.003f) --last;
      r.samples.resize(slot, 0.0f);
      r.samples.insert(r.samples.end(), voice.begin(), voice.end());
      r.turns.push_back({script[k].first ? "1" : "2", static_cast<double>(slot + first) / kRate,
                         static_cast<double>(slot + last) / kRate});
    }
    r.samples.resize(static_cast<std::size_t>(20.5 * kRate), 0.0f);
    return r;
  }();
  return recording;
}

// Consecutive segments of one speaker read as one turn.
std::vector<Turn> turnsOf(const DiarizationResult& result, double atTime = 0) {
  std::vector<Turn> turns;
  for (const auto& s : result.segments) {
    if (!turns.empty() && turns.back().speaker == s.speakerId()) {
      turns.back().end = s.endTimeSeconds() - atTime;
    } else {
      turns.push_back({s.speakerId(), s.startTimeSeconds() - atTime, s.endTimeSeconds() - atTime});
    }
  }
  return turns;
}

void expectTurns(const DiarizationResult& result, double atTime = 0) {
  const auto& want = twoVoices().turns;
  const auto got = turnsOf(result, atTime);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].speaker, want[i].speaker);
    EXPECT_NEAR(got[i].start, want[i].start, 0.25);
    EXPECT_NEAR(got[i].end, want[i].end, 0.25);
  }
}

DiarizerModels fixtureModels() {
  return DiarizerModels::load(repoDir() / "pyannote_segmentation.mlmodelc", repoDir() / "wespeaker_v2.mlmodelc");
}

TEST(OnlineDiarizerIntegration, KeepsSpeakerIdsAcrossCallsOnRealSpeech) {
  DiarizerConfig config;
  config.debugMode = true;
  DiarizerManager manager(config);
  EXPECT_THROW(manager.performCompleteDiarization(twoVoices().samples), DiarizerError);
  manager.initialize(fixtureModels());
  ASSERT_TRUE(manager.isAvailable());

  const auto first = manager.performCompleteDiarization(twoVoices().samples);
  expectTurns(first);
  ASSERT_TRUE(first.speakerDatabase);
  EXPECT_EQ(first.speakerDatabase->size(), 2u);
  ASSERT_TRUE(first.timings);
  EXPECT_GT(first.timings->segmentationSeconds(), 0);
  EXPECT_DOUBLE_EQ(first.timings->totalInferenceSeconds(), first.timings->segmentationSeconds() +
                                                               first.timings->embeddingExtractionSeconds() +
                                                               first.timings->speakerClusteringSeconds());

  // The database lives on: a second call labels the same voices with the same ids.
  const auto second = manager.performCompleteDiarization(twoVoices().samples, kRate, 100.0);
  expectTurns(second, 100.0);
  EXPECT_EQ(manager.speakerManager().speakerCount(), 2u);

  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_THROW(manager.performCompleteDiarization(twoVoices().samples), DiarizerError);
}

TEST(OnlineDiarizerIntegration, SegmentsChunksLongerThanTheModelsWindowWhole) {
  // 15 s chunks: the turn at 10.5 s lies past the models' 10 s window within the first chunk.
  DiarizerConfig config;
  config.chunkDuration = 15.0f;
  DiarizerManager manager(config);
  manager.initialize(fixtureModels());
  expectTurns(manager.performCompleteDiarization(twoVoices().samples));
}

TEST(OnlineDiarizerIntegration, ChunkStepsOfZeroAreRefusedAndNegativeOnesGiveNothing) {
  DiarizerConfig config;
  config.chunkOverlap = 9.6f;  // rounds to the chunk's 10 s
  DiarizerManager zero(config);
  zero.initialize(fixtureModels());
  try {
    zero.performCompleteDiarization(twoVoices().samples);
    ADD_FAILURE() << "no error";
  } catch (const DiarizerError& e) {
    EXPECT_EQ(e.code(), DiarizerErrc::processingFailed);
    EXPECT_THAT(e.what(), ::testing::HasSubstr("no step between chunks"));
  }
  config.chunkOverlap = 12.0f;
  DiarizerManager negative(config);
  negative.initialize(fixtureModels());
  EXPECT_TRUE(negative.performCompleteDiarization(twoVoices().samples).segments.empty());
}

TEST(OnlineDiarizerIntegration, DownloadsTheModelsFromTheHub) {
  // Bundles in the runtime's own format under the diarizer's id, in place of the published files.
  testsupport::ScopedEnv ownFormat(platform::modelhub::sourceOverrideVariable("pyannote-segmentation-3.0"), "bundles");
  testsupport::LoopbackHub hub;
  hub.addTree("CorvaneInference/speaker-diarization-coreml", "", repoDir());
  testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  testsupport::TempDir cache;
  const auto models = DiarizerModels::download(cache.path() / "speaker-diarization-coreml");
  EXPECT_TRUE(fs::exists(cache.path() / "speaker-diarization-coreml" / "wespeaker_v2.mlmodelc" / "model.onnx"));
  EXPECT_GT(models.compilationDuration, 0);
  DiarizerManager manager;
  manager.initialize(models);
  EXPECT_FALSE(manager.performCompleteDiarization(twoVoices().samples).segments.empty());
}

// The online diarizer's published files as the hub serves them under their published ids (the
// graphs through its redirect to the content server): pyannote's segmentation and WeSpeaker's
// embedding as its export script writes it (Tests/Fixtures/fixtures_diarizer_published.py).
constexpr const char* kSegmentationRepo = "onnx-community/pyannote-segmentation-3.0";
constexpr const char* kEmbeddingRepo = "Wespeaker/wespeaker-voxceleb-resnet34-LM";

void servePublished(const testsupport::LoopbackHub& hub) {
  const fs::path published = testsupport::fixturesDir() / "diarizer-published" / "hub";
  for (const char* repo : {kSegmentationRepo, kEmbeddingRepo}) hub.addTree(repo, "", published / repo);
  hub.serveLinked({".onnx"});
}

TEST(OnlineDiarizerIntegration, FromThePublishedFilesAStreamedCallGetsTwoSpeakers) {
  testsupport::LoopbackHub hub;
  servePublished(hub);
  testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  testsupport::TempDir cache;
  const fs::path folder = cache.path() / "speaker-diarization-coreml";
  DiarizerManager manager;
  manager.initialize(DiarizerModels::download(folder));
  EXPECT_TRUE(fs::exists(folder / "pyannote_segmentation.mlmodelc" / "model.onnx"));
  EXPECT_TRUE(fs::exists(folder / "wespeaker_v2.mlmodelc" / "voxceleb_resnet34_LM.onnx"));
  bool content = false;
  for (const auto& r : hub.requests()) content = content || r.content;
  EXPECT_TRUE(content) << "the graphs come through the content server";

  // The call arrives 10 s at a time, as a live one does; the database keeps each voice's id.
  const auto& samples = twoVoices().samples;
  DiarizationResult streamed;
  for (std::size_t from = 0; from < samples.size(); from += kWindow) {
    const std::size_t count = std::min<std::size_t>(kWindow, samples.size() - from);
    const auto piece = manager.performCompleteDiarization(std::span<const float>(samples).subspan(from, count), kRate,
                                                          static_cast<double>(from) / kRate);
    streamed.segments.insert(streamed.segments.end(), piece.segments.begin(), piece.segments.end());
  }
  expectTurns(streamed);
  EXPECT_EQ(manager.speakerManager().speakerCount(), 2u);

  // Loaded again from the cache, without the hub.
  hub.clearRequests();
  DiarizerManager again;
  again.initialize(DiarizerModels::download(folder));
  EXPECT_TRUE(hub.requests().empty());
  expectTurns(again.performCompleteDiarization(samples));
}

// Whatever stops the published files, the load gives one clear error and leaves no bundle of the
// failing file that a later load would take for the model.
TEST(OnlineDiarizerIntegration, APublishedFileThatFailsGivesOneErrorAndNoModel) {
  using testsupport::LoopbackHub;
  const fs::path embeddingGraph = fs::path(kEmbeddingRepo) / "voxceleb_resnet34_LM.onnx";
  struct Case {
    const char* name;
    std::function<void(const LoopbackHub&)> setUp;
    std::string mentions;
    std::vector<std::string> absent;
  } cases[] = {
      {"an interrupted fetch",
       [](const LoopbackHub& hub) {
         hub.setRules({{.path = LoopbackHub::contentPath(kEmbeddingRepo, "voxceleb_resnet34_LM.onnx"),
                        .body = std::string(700, 'x'), .cut = true}});
       },
       "voxceleb_resnet34_LM.onnx", {"wespeaker_v2.mlmodelc"}},
      {"a missing file", [](const LoopbackHub& hub) { fs::remove(hub.root() / kSegmentationRepo / "onnx" / "model.onnx"); },
       "onnx/model.onnx", {"pyannote_segmentation.mlmodelc"}},
      {"a graph that does not fit",
       [&](const LoopbackHub& hub) {
         fs::copy_file(testsupport::fixturesDir() / "diarizer-published" / "oracle" / "mean_only.onnx",
                       hub.root() / embeddingGraph, fs::copy_options::overwrite_existing);
       },
       "voxceleb_resnet34_LM.onnx: no mean over time", {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHub hub;
    servePublished(hub);
    c.setUp(hub);
    testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
    testsupport::TempDir cache;
    const fs::path folder = cache.path() / "speaker-diarization-coreml";
    try {
      (void)DiarizerModels::download(folder);
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(c.mentions));
    }
    for (const auto& name : c.absent) EXPECT_FALSE(fs::exists(folder / name)) << name << " would count as present";
    for (const auto& entry : fs::directory_iterator(cache.path()))
      EXPECT_EQ(entry.path().filename(), "speaker-diarization-coreml") << "a staging folder is left";
  }
}

// Echo models: frame f's class scores sit in the window's last samples, its embedding in the first.
std::vector<float> echoChunk(const std::function<int(int)>& classOf,
                             const std::function<std::vector<float>(int)>& vectorOf) {
  std::vector<float> chunk(kWindow, 0.0f);
  const std::int64_t tail = kWindow - kFrames * 7;
  for (int f = 0; f < kFrames; ++f) {
    chunk[static_cast<std::size_t>(tail + f * 7 + classOf(f))] = 1.0f;
    const auto v = vectorOf(f);
    std::copy(v.begin(), v.end(), chunk.begin() + f * 256);
  }
  return chunk;
}

std::vector<float> unit(std::size_t axis, float length = 1) {
  std::vector<float> v(256, 0.0f);
  v[axis] = length;
  return v;
}

DiarizerManager echoManager(DiarizerConfig config) {
  DiarizerManager manager(config);
  manager.initialize(DiarizerModels::load(variantsDir() / "EchoSegmentation.mlmodelc",
                                          variantsDir() / "MaskEmbedding.mlmodelc"));
  return manager;
}

TEST(OnlineDiarizerIntegration, PlacesSegmentsByFrameAndLeavesOverlapOutOfTheEmbeddings) {
  DiarizerConfig config;
  config.minSpeechDuration = 0.5f;
  DiarizerManager manager = echoManager(config);
  // Third chunk: local speaker 0 in frames 100-149, local speaker 1 in exactly 10 frames (too few).
  std::vector<float> audio(2 * kWindow, 0.0f);
  const auto third = echoChunk([](int f) { return f >= 100 && f < 150 ? 1 : (f >= 300 && f < 310 ? 2 : 0); },
                               [](int f) { return f < 300 ? unit(0) : unit(1); });
  audio.insert(audio.end(), third.begin(), third.end());
  const auto result = manager.performCompleteDiarization(audio);
  ASSERT_EQ(result.segments.size(), 1u);
  const auto& s = result.segments[0];
  EXPECT_EQ(s.speakerId(), "1");
  EXPECT_FLOAT_EQ(s.startTimeSeconds(), 21.6875f);
  EXPECT_FLOAT_EQ(s.endTimeSeconds(), 22.53125f);
  EXPECT_FLOAT_EQ(s.qualityScore(), 0.1f);  // activity / length x |embedding| / 10
  EXPECT_EQ(manager.speakerManager().speakerCount(), 1u);
  EXPECT_FLOAT_EQ(manager.speakerManager().getSpeaker("1")->duration, 50 * 0.016875f);

  // Overlap (class 4) counts for both speakers' activity but enters neither embedding.
  const auto overlap = echoChunk([](int f) { return f < 100 ? 1 : (f < 120 ? 4 : (f < 220 ? 2 : 0)); },
                                 [](int f) { return f < 100 ? unit(2) : (f < 120 ? unit(5, 100) : unit(3)); });
  const auto both = echoManager(config).performCompleteDiarization(overlap, kRate, 5.0);
  ASSERT_EQ(both.segments.size(), 2u);
  EXPECT_FLOAT_EQ(both.segments[0].startTimeSeconds(), 5.0f);
  EXPECT_FLOAT_EQ(both.segments[0].endTimeSeconds(), 5.0f + 120 * 0.016875f);
  EXPECT_FLOAT_EQ(both.segments[1].startTimeSeconds(), 5.0f + 100 * 0.016875f);
  EXPECT_NEAR(both.segments[0].embedding()[2], 1.0f, 1e-5);
  EXPECT_NEAR(both.segments[0].embedding()[5], 0.0f, 1e-5);
  EXPECT_NEAR(both.segments[1].embedding()[3], 1.0f, 1e-5);
}

TEST(OnlineDiarizerIntegration, SegmentationPicksTheBestPowersetClass) {
  const auto model = nn::Model::load(variantsDir() / "EchoSegmentation.mlmodelc");
  SegmentationProcessor processor;
  std::vector<float> audio(kWindow + 40000, 9.0f);  // past the chunk: never read
  std::fill(audio.begin(), audio.begin() + kWindow, 0.0f);
  const std::int64_t tail = kWindow - kFrames * 7;
  const auto score = [&](int frame, int cls, float v) { audio[static_cast<std::size_t>(tail + frame * 7 + cls)] = v; };
  score(0, 5, 2.0f);                      // speakers 0 and 2
  score(1, 2, 3.0f), score(1, 4, 3.0f);   // a tie goes to the lower class
  score(2, 6, -1.0f);                     // every other class scores 0: nobody
  score(3, 6, 0.5f);
  const auto [segments, raw] = processor.getSegments(audio, model, kWindow);
  ASSERT_EQ(segments.size(), 1u);
  ASSERT_EQ(segments[0].size(), static_cast<std::size_t>(kFrames));
  EXPECT_THAT(segments[0][0], ::testing::ElementsAre(1, 0, 1));
  EXPECT_THAT(segments[0][1], ::testing::ElementsAre(0, 1, 0));
  EXPECT_THAT(segments[0][2], ::testing::ElementsAre(0, 0, 0));
  EXPECT_THAT(segments[0][3], ::testing::ElementsAre(0, 1, 1));
  EXPECT_TRUE(raw.multiArray("segments"));

  // A short run is padded with zeros: the scores the model sees are all 0, class 0 everywhere.
  const auto [padded, ignored] = processor.getSegments(std::span<const float>(audio).first(100000), model, kWindow);
  for (const auto& frame : padded[0]) EXPECT_THAT(frame, ::testing::ElementsAre(0, 0, 0));
}

TEST(OnlineDiarizerIntegration, EmbeddingInputsRepeatShortChunksAndScaleTheirMasks) {
  EmbeddingExtractor extractor(nn::Model::load(variantsDir() / "EchoEmbedding.mlmodelc"));
  std::vector<float> audio(80000);
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<float>(i + 1);
  std::vector<float> mask(kFrames), quiet(kFrames, 0.0f);
  for (int f = 0; f < kFrames; ++f) mask[static_cast<std::size_t>(f)] = static_cast<float>(f + 1);
  quiet[0] = 9;
  const auto out = extractor.getEmbeddings(audio, {mask, quiet, mask}, 10);
  ASSERT_EQ(out.size(), 3u);
  // Half a window: 295 mask frames, then repeated; the audio repeated to fill the window.
  EXPECT_THAT(std::vector<float>(out[0].begin(), out[0].begin() + 10),
              ::testing::ElementsAre(1, 2, 295, 1, 2, 294, 1, 80000, 1, 80000));
  EXPECT_EQ(out[0].size(), 256u);
  EXPECT_EQ(out[1], std::vector<float>(256, 0.0f));  // a sum of 9 is below 10: no model run
  EXPECT_EQ(out[2], out[0]);

  std::vector<float> full(kWindow, 0.5f);
  const auto whole = extractor.getEmbeddings(full, {mask}, 0);
  EXPECT_THAT(std::vector<float>(whole[0].begin(), whole[0].begin() + 6),
              ::testing::ElementsAre(1, 2, 295, 296, 297, 589));
  EXPECT_TRUE(extractor.getEmbeddings(full, {}, 0).empty());
}

}  // namespace
}  // namespace corvane
