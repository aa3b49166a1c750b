// The offline diarizer end to end through ONNX Runtime, with fixture models that carry the real
// bundles' names and shapes, on real espeak-ng speech: a low and a high voice taking turns.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CorvaneAudio/Diarizer/Offline/Core/OfflineDiarizerManager.hpp"
#include "CorvaneAudio/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "CorvaneAudio/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "CorvaneAudio/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "CorvaneAudio/Shared/Signposts.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/RecordedSignposts.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;
constexpr int kRate = 16000;

struct Turn {
  std::string speaker;  // expected label
  double start, end;    // seconds where the voice is audible
};

struct Recording {
  std::vector<float> samples;
  std::vector<Turn> turns;
};

// One espeak-ng utterance at 16 kHz; the low voice is a deep male one, the high voice a female
// one at the top of espeak-ng's pitch range.
std::vector<float> speak(const testsupport::ScratchDir& dir, bool low, const std::string& text) {
  const fs::path wav = dir / "say16.wav";
  testsupport::speakVoiceToWav(text, low, kRate, wav);
  return testsupport::readWav16(wav).mono();
}

const Recording& twoVoices() {
  static const Recording recording = [] {
    testsupport::ScratchDir dir("diarizer-speech");
    const std::pair<bool, const char*> script[] = {
        {true, "the quick brown fox jumps over the lazy dog near the river bank"},
        {false, "she sells sea shells by the sea shore every single morning"},
        {true, "a large ship sailed slowly into the harbour at dawn today"},
        {false, "bright yellow flowers were growing along the garden wall"},
    };
    Recording r;
    r.samples.assign(kRate / 2, 0.0f);
    for (const auto& [low, text] : script) {
      const auto voice = speak(dir, low, text);
      size_t first = 0, last = voice.size();
      while (first < voice.size() && std::fabs(voice[first]) < 0.003f) ++first;
      while (last > first && std::fabs(voice[last - 1]) < 0.003f) --last;
      const double offset = static_cast<double>(r.samples.size());
      r.turns.push_back({low ? "S1" : "S2", (offset + first) / kRate, (offset + last) / kRate});
      r.samples.insert(r.samples.end(), voice.begin(), voice.end());
      r.samples.insert(r.samples.end(), kRate, 0.0f);  // a one-second pause between turns
    }
    return r;
  }();
  return recording;
}

// The fixtures of fixtures_diarizer.py are bundles of our own format: the published-source table
// is set aside while they load.
testsupport::ScopedEnv ownFormat() {
  return testsupport::ScopedEnv(platform::modelhub::sourceOverrideVariable("pyannote-segmentation-3.0"), "bundles");
}

OfflineDiarizerModels loadOwnFormat(const fs::path& root) {
  const auto own = ownFormat();
  return OfflineDiarizerModels::load(root);
}

fs::path goodRoot() { return testsupport::fixturesDir() / "diarizer"; }
fs::path failingRoot() { return testsupport::fixturesDir() / "diarizer-failing"; }

// Consecutive segments of one speaker read as one turn.
std::vector<Turn> turnsOf(const DiarizationResult& result) {
  std::vector<Turn> turns;
  for (const auto& s : result.segments) {
    if (!turns.empty() && turns.back().speaker == s.speakerId()) {
      turns.back().end = s.endTimeSeconds();
    } else {
      turns.push_back({s.speakerId(), s.startTimeSeconds(), s.endTimeSeconds()});
    }
  }
  return turns;
}

void expectTwoVoices(const DiarizationResult& result) {
  const auto& want = twoVoices().turns;
  const auto got = turnsOf(result);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].speaker, want[i].speaker);
    EXPECT_NEAR(got[i].start, want[i].start, 0.2);
    EXPECT_NEAR(got[i].end, want[i].end, 0.2);
  }
  ASSERT_TRUE(result.speakerDatabase);
  EXPECT_EQ(result.speakerDatabase->size(), 2u);
  ASSERT_TRUE(result.timings);
  EXPECT_GE(result.timings->postProcessingSeconds(), 0.0);
}

OfflineDiarizerManager managerFor(const fs::path& root, OfflineDiarizerConfig config = {}) {
  OfflineDiarizerManager manager(std::move(config));
  manager.initialize(loadOwnFormat(root));
  return manager;
}

TEST(OfflineDiarizerIntegration, LoadsFromALoopbackHubAndSeparatesTwoVoices) {
  const auto own = ownFormat();
  testsupport::LoopbackHub hub;
  const std::string repo = "CorvaneInference/speaker-diarization-coreml";
  hub.addTree(repo, "", goodRoot() / "speaker-diarization-coreml");
  testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  testsupport::TempDir models;

  OfflineDiarizerManager manager;
  manager.prepareModels(models.path());
  ASSERT_TRUE(manager.models());
  EXPECT_EQ(manager.models()->pldaPsi.size(), 128u);
  EXPECT_DOUBLE_EQ(manager.models()->pldaPsi.front(), 2.0);
  EXPECT_FALSE(hub.requests().empty());
  EXPECT_TRUE(fs::exists(models.path() / "speaker-diarization-coreml" / "plda-parameters.json"));

  expectTwoVoices(manager.process(twoVoices().samples));

  // A prepared manager loads nothing again unless forced; forcing refetches only the
  // repository's own folder and leaves the rest of the models folder alone.
  std::ofstream(models.path() / "keep.txt") << "another engine's file";
  hub.clearRequests();
  manager.prepareModels(models.path());
  EXPECT_TRUE(hub.requests().empty());
  manager.prepareModels(models.path(), std::nullopt, /*forceRedownload=*/true);
  EXPECT_FALSE(hub.requests().empty());
  EXPECT_TRUE(fs::exists(models.path() / "keep.txt"));
  EXPECT_TRUE(fs::exists(models.path() / "speaker-diarization-coreml" / "Segmentation.mlmodelc"));
}

// The three published repositories, as the hub serves them: graphs and archives through its
// content server, the PLDA's repository gated.
TEST(OfflineDiarizerIntegration, PublishedRepositoriesSeparateTwoVoices) {
  const std::string segmentation = "onnx-community/pyannote-segmentation-3.0";
  const std::string plda = "pyannote/speaker-diarization-community-1";
  testsupport::LoopbackHub hub;
  const fs::path published = testsupport::fixturesDir() / "diarizer-published" / "hub";
  for (const auto& repo : {segmentation, std::string("Wespeaker/wespeaker-voxceleb-resnet34-LM"), plda})
    hub.addTree(repo, "", published / repo);
  hub.serveLinked({".onnx", ".npz"});
  testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  testsupport::TempDir models;
  const fs::path folder = models.path() / "speaker-diarization-offline";

  struct Attempt {
    std::optional<std::string> token;
    std::string advice;
  };
  hub.setRules({{.path = testsupport::LoopbackHub::listingPath(plda), .prefix = true, .status = 401}});
  for (const auto& [token, advice] : {Attempt{std::nullopt, "then set HF_TOKEN"},
                                      Attempt{"hf_refused", "check that HF_TOKEN holds an access token"}}) {
    testsupport::ScopedEnv env("HF_TOKEN", token);
    try {
      (void)OfflineDiarizerModels::load(models.path());
      ADD_FAILURE() << "loaded from a gated repository";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(plda + " is gated: accept its conditions on the model hub"));
      EXPECT_THAT(e.what(), testing::HasSubstr(advice));
    }
    EXPECT_FALSE(fs::exists(folder / "PldaRho.mlmodelc"));
    EXPECT_FALSE(fs::exists(folder / "plda-parameters.json"));
  }

  testsupport::ScopedEnv token("HF_TOKEN", "hf_accepted");
  hub.setRules({}, "hf_accepted");
  hub.clearRequests();
  OfflineDiarizerManager manager;
  manager.prepareModels(models.path());
  ASSERT_TRUE(manager.models());
  EXPECT_EQ(manager.models()->pldaPsi.size(), 128u);
  expectTwoVoices(manager.process(twoVoices().samples));
  for (const char* name : {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc",
                           "plda-parameters.json"})
    EXPECT_TRUE(fs::exists(folder / name)) << name;
  // The streaming diarizer's folder, whose bundles have the same names, is left alone.
  EXPECT_FALSE(fs::exists(models.path() / "speaker-diarization-coreml"));
  bool content = false;
  for (const auto& r : hub.requests()) {
    content = content || r.content;
    if (r.content) {
      EXPECT_FALSE(r.authorization) << r.path;
    }
  }
  EXPECT_TRUE(content);

  // A lost filter bank, which no file makes, is laid out again without fetching anything.
  fs::remove_all(folder / "FBank.mlmodelc");
  hub.clearRequests();
  (void)OfflineDiarizerModels::load(models.path());
  EXPECT_TRUE(fs::exists(folder / "FBank.mlmodelc" / "coremldata.bin"));
  EXPECT_TRUE(hub.requests().empty());
}

TEST(OfflineDiarizerIntegration, ACacheWithoutPldaParametersIsFetchedAgain) {
  const auto own = ownFormat();
  testsupport::LoopbackHub hub;
  const std::string repo = "CorvaneInference/speaker-diarization-coreml";
  const fs::path source = goodRoot() / "speaker-diarization-coreml";
  for (const char* bundle : {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc", "PldaRho.mlmodelc"})
    hub.addTree(repo, bundle, source / bundle);
  testsupport::ScopedEnv registry("REGISTRY_URL", hub.baseURL());
  testsupport::TempDir models;
  const fs::path cache = models.path() / "speaker-diarization-coreml";
  fs::copy(source, cache, fs::copy_options::recursive);
  fs::remove(cache / "plda-parameters.json");

  // The hub lacks the file too: the load fails instead of reporting a usable bundle.
  try {
    (void)OfflineDiarizerModels::load(models.path());
    ADD_FAILURE() << "loaded without PLDA parameters";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.code(), OfflineDiarizationErrc::processingFailed);
  }
  EXPECT_FALSE(hub.requests().empty());

  hub.addTree(repo, "plda-parameters.json", source / "plda-parameters.json");
  const auto loaded = OfflineDiarizerModels::load(models.path());
  EXPECT_EQ(loaded.pldaPsi.size(), 128u);
  EXPECT_TRUE(fs::exists(cache / "plda-parameters.json"));
}

TEST(OfflineDiarizerIntegration, AFailedExportKeepsTheDiarization) {
  testsupport::ScratchDir dir("diarizer-export");
  OfflineDiarizerConfig config;
  config.export_.embeddingsPath = (dir / "missing" / "embeddings.json").string();
  auto manager = managerFor(goodRoot(), config);
  expectTwoVoices(manager.process(twoVoices().samples));
  EXPECT_FALSE(fs::exists(dir / "missing"));

  config.export_.embeddingsPath = (dir / "embeddings.json").string();
  auto exporting = managerFor(goodRoot(), config);
  expectTwoVoices(exporting.process(twoVoices().samples));
  EXPECT_GT(fs::file_size(dir / "embeddings.json"), 0u);
}

// Temporary sample files in `dir` (other libraries may leave files of their own there).
int streamingFiles(const fs::path& dir) {
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    count += entry.path().filename().string().starts_with("corvaneaudio-streaming-");
  return count;
}

TEST(OfflineDiarizerIntegration, AFileLeavesNoTemporarySamples) {
  testsupport::ScratchDir dir("diarizer-file");
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);
  const fs::path wav = dir / "call.wav";
  testsupport::writeWav16(wav, twoVoices().samples, kRate, 1);
  testsupport::ScopedEnv tmpdir("TMPDIR", tmp.string());

  auto good = managerFor(goodRoot());
  expectTwoVoices(good.process(wav));
  EXPECT_EQ(streamingFiles(tmp), 0);

  auto failing = managerFor(failingRoot());
  EXPECT_THROW(failing.process(wav), nn::ModelError);
  EXPECT_EQ(streamingFiles(tmp), 0);
}

TEST(OfflineDiarizerIntegration, FailuresReachTheCaller) {
  // No speech at all, and no samples at all.
  auto good = managerFor(goodRoot());
  for (size_t length : {size_t{12 * kRate}, size_t{0}}) {
    SCOPED_TRACE(length);
    try {
      (void)good.process(std::vector<float>(length, 0.0f));
      ADD_FAILURE() << "diarized silence";
    } catch (const OfflineDiarizationError& e) {
      EXPECT_EQ(e.code(), OfflineDiarizationErrc::noSpeechDetected);
    }
  }
  // The embedding model fails at run time: its own error comes back unchanged.
  auto failing = managerFor(failingRoot());
  try {
    (void)failing.process(twoVoices().samples);
    ADD_FAILURE() << "diarized with a failing embedding model";
  } catch (const nn::ModelError& e) {
    EXPECT_EQ(e.code(), nn::ModelErrc::kRunFailed);
  }
  // An invalid configuration fails before any work.
  OfflineDiarizerConfig bad;
  bad.embedding.batchSize = 40;
  auto invalid = managerFor(goodRoot(), bad);
  try {
    (void)invalid.process(twoVoices().samples);
    ADD_FAILURE() << "accepted batch size 40";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.code(), OfflineDiarizationErrc::invalidBatchSize);
  }
}

TEST(OfflineDiarizerIntegration, ResultDoesNotDependOnTheEmbeddingBatchSize) {
  const auto models = loadOwnFormat(goodRoot());
  const auto& audio = twoVoices().samples;
  const ArrayAudioSampleSource source(audio);
  const auto segmentation =
      OfflineSegmentationProcessor().process(source, models.segmentationModel, OfflineDiarizerConfig{});
  std::vector<std::vector<TimedEmbedding>> runs;
  std::vector<std::vector<Turn>> turns;
  for (int64_t batch : {1, 7, 32}) {
    OfflineDiarizerConfig config;
    config.embedding.batchSize = batch;
    const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                              PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
    runs.push_back(extractor.extractEmbeddings(audio, segmentation));
    OfflineDiarizerManager manager(config);
    manager.initialize(models);
    turns.push_back(turnsOf(manager.process(audio)));
  }
  ASSERT_GT(runs[0].size(), 7u);  // more than one PLDA batch at size 7
  for (size_t r = 1; r < runs.size(); ++r) {
    ASSERT_EQ(runs[r].size(), runs[0].size());
    for (size_t i = 0; i < runs[0].size(); ++i) {
      const auto& a = runs[0][i];
      const auto& b = runs[r][i];
      EXPECT_EQ(std::tie(a.chunkIndex, a.speakerIndex, a.startFrame, a.endFrame),
                std::tie(b.chunkIndex, b.speakerIndex, b.startFrame, b.endFrame));
      EXPECT_EQ(a.embedding256, b.embedding256);
      ASSERT_EQ(b.rho128.size(), 128u);
      for (size_t d = 0; d < 128; ++d) EXPECT_NEAR(a.rho128[d], b.rho128[d], 1e-5);
    }
    ASSERT_EQ(turns[r].size(), turns[0].size());
    for (size_t i = 0; i < turns[0].size(); ++i) {
      EXPECT_EQ(turns[r][i].speaker, turns[0][i].speaker);
      EXPECT_EQ(turns[r][i].start, turns[0][i].start);
      EXPECT_EQ(turns[r][i].end, turns[0][i].end);
    }
  }
}

TEST(OfflineDiarizerIntegration, SegmentationWindowsAndMalformedOutputs) {
  const auto models = loadOwnFormat(goodRoot());
  // 33 windows at the default 2 s step: batches of 32 and 1, chunk indexes unbroken.
  const ArrayAudioSampleSource longSource(std::vector<float>(65 * kRate, 0.0f));
  std::vector<int64_t> seen;
  std::optional<testsupport::RecordedSignposts> signposts(std::in_place, diarizationSignposter());
  const auto output = OfflineSegmentationProcessor().process(
      longSource, models.segmentationModel, OfflineDiarizerConfig{}, [&](const SegmentationChunk& c) {
        seen.push_back(c.chunkIndex);
        return c.chunkIndex == 3 ? SegmentationChunkContinuation::stop : SegmentationChunkContinuation::continue_;
      });
  // One timed interval per batch's prediction (the warm-up is not one).
  EXPECT_EQ(signposts->events(),
            (std::vector<std::string>{"Segmentation Model Prediction begin", "Segmentation Model Prediction end",
                                      "Segmentation Model Prediction begin", "Segmentation Model Prediction end"}));
  signposts.reset();
  EXPECT_EQ(output.numChunks, 33);
  EXPECT_EQ(output.numFrames, 100);
  EXPECT_DOUBLE_EQ(output.frameDuration, 0.1);
  EXPECT_DOUBLE_EQ(output.chunkOffsets.back(), 64.0);
  EXPECT_THAT(seen, ::testing::ElementsAre(0, 1, 2, 3));  // the handler stopped; the output did not

  // A model that answers for fewer windows than it was given is an error, not a shorter result.
  const auto oneWindow =
      nn::Model::load(testsupport::fixturesDir() / "diarizer-variants" / "OneWindowSegmentation.mlmodelc");
  const ArrayAudioSampleSource shortSource(std::vector<float>(5 * kRate, 0.1f));
  try {
    (void)OfflineSegmentationProcessor().process(shortSource, oneWindow, OfflineDiarizerConfig{});
    ADD_FAILURE() << "accepted a short output";
  } catch (const OfflineDiarizationError& e) {
    EXPECT_EQ(e.code(), OfflineDiarizationErrc::processingFailed);
  }
}

TEST(OfflineDiarizerIntegration, PldaTransformTable) {
  const auto models = loadOwnFormat(goodRoot());
  const PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
  EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());
  std::vector<std::vector<float>> embeddings(33, std::vector<float>(256));
  for (size_t i = 0; i < embeddings.size(); ++i)
    for (size_t d = 0; d < 256; ++d) embeddings[i][d] = std::sin(0.37f * (i + 1) * (d + 1));
  const auto rows = plda.transform(embeddings);
  ASSERT_EQ(rows.size(), 33u);
  for (size_t i : {size_t{0}, size_t{31}, size_t{32}}) {
    const auto single = plda.transform(embeddings[i]);
    ASSERT_EQ(single.size(), 128u);
    for (size_t d = 0; d < 128; ++d) EXPECT_NEAR(rows[i][d], single[d], 1e-4) << i;
  }
  EXPECT_DOUBLE_EQ(plda.score(rows[3], rows[3]), 1.0);
  EXPECT_EQ(plda.score(rows[3], std::vector<double>(128, 0.0)), 0.0);
  EXPECT_EQ(plda.score(std::vector<double>(127, 1.0), std::vector<double>(127, 1.0)), 0.0);

  struct Case {
    std::vector<std::vector<float>> input;
    std::string description;
  };
  auto broken = embeddings;
  broken[2].resize(255);
  try {
    (void)plda.transform(broken);
    ADD_FAILURE();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_STREQ(e.what(), "Invalid configuration: Expected 256-dim embeddings, got 255");
  }
  try {
    (void)plda.transform(std::vector<float>(100));
    ADD_FAILURE();
  } catch (const OfflineDiarizationError& e) {
    EXPECT_STREQ(e.what(), "Invalid configuration: Expected 256-dim embedding, got 100");
  }
  // A rho output with fewer values than asked for is refused, not read past its end; one of
  // another element type than Float32 is refused, not read as floats.
  for (const char* variant : {"ShortRho.mlmodelc", "DoubleRho.mlmodelc"}) {
    SCOPED_TRACE(variant);
    const PLDATransform odd(nn::Model::load(testsupport::fixturesDir() / "diarizer-variants" / variant),
                            models.pldaPsi);
    try {
      (void)odd.transform(embeddings);
      ADD_FAILURE();
    } catch (const OfflineDiarizationError& e) {
      EXPECT_STREQ(e.what(), "Processing failed: PldaRho model did not produce rho output");
    }
  }
}

}  // namespace
}  // namespace corvane
