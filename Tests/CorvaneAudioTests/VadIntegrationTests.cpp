#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "CorvaneAudio/Shared/AudioConverter.hpp"
#include "CorvaneAudio/VAD/VadManager.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;
constexpr int64_t kChunk = 4096;

fs::path vadFixtures() { return testsupport::fixturesDir() / "vad"; }

// The scripted model: probability = the chunk's first sample, hidden + 1, cell + sum of context.
VadManager scriptedDetector() { return VadManager(VadConfig{}, nn::Model::load(vadFixtures() / "scripted.mlmodelc")); }

std::vector<float> constant(size_t n, float value) { return std::vector<float>(n, value); }

TEST(VadScriptedModel, ChunksCarryStateAndContext) {
  VadManager detector = scriptedDetector();
  EXPECT_TRUE(detector.isAvailable());
  EXPECT_TRUE(detector.processAudioSamples({}).empty());

  // 4097 samples: the second chunk is its one sample repeated, and sees the first chunk's tail.
  std::vector<float> samples(4097);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i % 100) / 1000.0f;
  const std::vector<VadResult> results = detector.processAudioSamples(samples);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FLOAT_EQ(results[0].probability, 0.0f);
  EXPECT_FLOAT_EQ(results[1].probability, samples[4096]);
  EXPECT_EQ(results[1].outputState.context, constant(64, samples[4096]));
  EXPECT_FLOAT_EQ(results[1].outputState.hiddenState[5], 2.0f);
  float tail = 0;
  for (size_t i = 4032; i < 4096; ++i) tail += samples[i];
  EXPECT_NEAR(results[1].outputState.cellState[0], tail, 1e-4);

  // 5000 samples in one chunk: only the first 4096 count, so the next context is 4032..4095.
  samples.resize(5000, 0.25f);
  const VadResult cut = detector.processChunk(samples, std::nullopt);
  EXPECT_EQ(cut.outputState.context, std::vector<float>(samples.begin() + 4032, samples.begin() + 4096));
  EXPECT_TRUE(detector.processChunk(constant(4096, 0.85f)).isVoiceActive);
  EXPECT_FALSE(detector.processChunk(constant(4096, 0.84f)).isVoiceActive);
  EXPECT_FLOAT_EQ(detector.processChunk({}).probability, 0.0f);
}

TEST(VadScriptedModel, MissingModelAndMissingOutputs) {
  VadManager empty(VadManager::SkipModelLoading{});
  try {
    empty.processChunk(constant(4096, 0.5f));
    FAIL();
  } catch (const VadError& e) {
    EXPECT_EQ(e.kind(), VadError::Kind::notInitialized);
  }
  // A model without the outputs: the first missing one is reported, wrapped once more.
  VadManager wrong(VadConfig{}, nn::Model::load(vadFixtures() / "no-probability.mlmodelc"));
  try {
    wrong.processChunk(constant(4096, 0.5f));
    FAIL();
  } catch (const VadError& e) {
    EXPECT_EQ(e.kind(), VadError::Kind::modelProcessingFailed);
    EXPECT_EQ(e.text(), "Model processing failed: No VAD output");
  }
}

struct Step {
  float probability;
  std::optional<VadStreamEvent::Kind> kind = std::nullopt;
  int64_t sample = 0;
};

TEST(VadScriptedModel, StreamingEventsFollowTheHysteresis) {
  VadManager detector = scriptedDetector();
  using K = VadStreamEvent::Kind;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  std::vector<Step> longSpeech(10, Step{0.9f, std::nullopt});
  longSpeech.front() = {0.9f, K::speechStart, 0};
  // After 40960 samples of speech: silence from 45056; the third further silent chunk ends it.
  for (Step s : {Step{0.5f}, Step{0.5f}, Step{0.5f}, Step{0.5f, K::speechEnd, 42560}}) longSpeech.push_back(s);
  const Case cases[] = {
      {"start at the first chunk", {{0.9f, K::speechStart, 0}}},
      {"start clamped after one chunk", {{0.1f}, {0.9f, K::speechStart, 2496}}},
      {"speech then silence", longSpeech},
      // A probability between the thresholds neither ends speech nor restarts the silence count;
      // one at the speech threshold does.
      {"between thresholds", {{0.9f, K::speechStart, 0}, {0.5f}, {0.75f}, {0.5f}, {0.5f, K::speechEnd, 5696}}},
      {"speech clears the silence", {{0.9f, K::speechStart, 0}, {0.5f}, {0.9f}, {0.5f}, {0.5f}, {0.5f}, {0.5f, K::speechEnd, 13888}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VadStreamState state = VadManager::makeStreamState();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& step = c.steps[i];
      const VadStreamResult r = detector.processStreamingChunk(constant(4096, step.probability), state, {}, true, 2);
      EXPECT_FLOAT_EQ(r.probability, step.probability);
      ASSERT_EQ(r.event.has_value(), step.kind.has_value());
      if (step.kind) {
        EXPECT_EQ(r.event->kind, *step.kind);
        EXPECT_EQ(r.event->sampleIndex, step.sample);
        EXPECT_DOUBLE_EQ(*r.event->time, std::round(step.sample / 160.0) / 100.0);
      }
      state = r.state;
    }
    EXPECT_EQ(state.processedSamples, static_cast<int64_t>(c.steps.size()) * kChunk);
  }
}

TEST(VadScriptedModel, StreamingChunksLongerThanTheModelAreProcessedWhole) {
  VadManager detector = scriptedDetector();
  // Silence then speech in one 8192-sample chunk: the speech in its second half starts speech.
  std::vector<float> chunk = constant(4096, 0.0f);
  chunk.resize(8192, 0.9f);
  const VadStreamResult r = detector.processStreamingChunk(chunk, VadManager::makeStreamState(), {}, false, 4);
  ASSERT_TRUE(r.event);
  EXPECT_TRUE(r.event->isStart());
  EXPECT_EQ(r.event->sampleIndex, 4096 - 1600);
  EXPECT_FALSE(r.event->time);
  EXPECT_TRUE(r.state.triggered);
  EXPECT_EQ(r.state.processedSamples, 8192);
  EXPECT_FLOAT_EQ(r.state.modelState.hiddenState[0], 2.0f);  // two model steps

  // Speech and its end in one long chunk: both events, in order.
  VadStreamState state = VadManager::makeStreamState();
  std::vector<float> whole = constant(4096, 0.9f);
  whole.resize(6 * 4096, 0.1f);
  const VadStreamResult both = detector.processStreamingChunk(whole, state, {}, false, 4);
  ASSERT_EQ(both.events.size(), 2u);
  EXPECT_TRUE(both.events[0].isStart());
  EXPECT_TRUE(both.events[1].isEnd());
  EXPECT_EQ(both.events[1].sampleIndex, 4096 + 1600);
  EXPECT_EQ(both.event, both.events[1]);
  EXPECT_FALSE(both.state.triggered);
}

// ---- The real Silero model, as its hub repository publishes it ----

constexpr const char* kSileroRepo = "onnx-community/silero-vad";
constexpr const char* kSileroBundle = "silero-vad-unified-256ms-v6.0.0.mlmodelc";

// A hub serving the repository as the real one does, its graph through the content server.
struct SileroHub {
  explicit SileroHub(const char* layout = "published") {
    hub.addTree(kSileroRepo, "", vadFixtures() / "published");
    if (std::string(layout) != "published") hub.addTree(kSileroRepo, "onnx", vadFixtures() / layout / "onnx");
    hub.serveLinked({".onnx"});
  }
  testsupport::LoopbackHub hub;
  testsupport::ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
};

// The detector loaded through its own download path, for each form of the published graph: the
// one that takes the rate and the 16 kHz one that does not. Either way every chunk's result is the
// raw graph's over the chunk's eight 512-sample steps (each with the 64 samples before it), the
// state carried from step to step and chunk to chunk, the probability the highest of the eight.
TEST(SileroVad, ThePublishedGraphRunsInTheDetectorsChunks) {
  const nn::Model raw = nn::Model::load(vadFixtures() / "silero-raw.mlmodelc");
  std::vector<float> audio = testsupport::tone(220.0, 1.0, 16000, 1, 0.3);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] *= static_cast<float>(0.5 + 0.5 * std::sin(i * 0.002));
  for (const char* layout : {"published", "published-no-sr"}) {
    SCOPED_TRACE(layout);
    SileroHub served(layout);
    testsupport::TempDir dir;
    VadManager detector(VadConfig{}, dir.path());
    EXPECT_EQ(testsupport::filesUnder(dir.path() / "Models" / "silero-vad-coreml"),
              (std::vector<std::string>{std::string(kSileroBundle) + "/coremldata.bin",
                                        std::string(kSileroBundle) + "/model.onnx"}));
    const std::vector<VadResult> results = detector.processAudioSamples(audio);
    ASSERT_EQ(results.size(), 4u);

    nn::MultiArray state({2, 1, 128}, nn::MultiArrayDataType::float32);
    nn::MultiArray input({1, 576}, nn::MultiArrayDataType::float32);
    nn::MultiArray rate({}, nn::MultiArrayDataType::int32);
    rate.set(0, 16000);
    std::vector<float> padded(64, 0.0f);
    padded.insert(padded.end(), audio.begin(), audio.end());
    padded.resize(64 + results.size() * 4096, audio.back());
    bool variedWithinAChunk = false;
    for (size_t c = 0; c < results.size(); ++c) {
      float peak = 0, last = 0;
      for (size_t step = 0; step < 8; ++step) {
        const size_t begin = c * 4096 + step * 512;
        input.assign(std::span<const float>(padded.data() + begin, 576));
        const auto out = raw.prediction(nn::DictionaryFeatureProvider{{"input", input}, {"state", state}, {"sr", rate}});
        last = static_cast<float>(out.multiArray("output")->at(0));
        peak = std::max(peak, last);
        state.copyFrom(*out.multiArray("stateN"));
      }
      variedWithinAChunk = variedWithinAChunk || peak > last + 1e-3f;
      SCOPED_TRACE(c);
      EXPECT_NEAR(results[c].probability, peak, 1e-5);
      for (int i : {0, 7, 127}) {
        EXPECT_NEAR(results[c].outputState.hiddenState[i], state.at(i), 1e-5);
        EXPECT_NEAR(results[c].outputState.cellState[i], state.at(128 + i), 1e-5);
      }
    }
    EXPECT_TRUE(variedWithinAChunk) << "the audio must tell the peak from the last step";
  }
}

// An interrupted fetch, a missing graph and a graph of another interface each give one error and
// leave nothing that counts as present, so the next start fetches again.
TEST(SileroVad, FailuresLeaveNothingThatCountsAsPresent) {
  struct Case {
    const char* name;
    const char* layout;
    std::function<void(testsupport::LoopbackHub&)> setUp;
    std::string message;
  };
  const Case cases[] = {
      {"an interrupted fetch", "published",
       [](testsupport::LoopbackHub& hub) {
         hub.setRules({{.path = testsupport::LoopbackHub::contentPath(kSileroRepo, "onnx/model.onnx"),
                        .body = std::string(1000, 'x'), .cut = true}});
       },
       "onnx/model.onnx"},
      {"a missing graph", "published",
       [](testsupport::LoopbackHub& hub) { fs::remove(hub.root() / kSileroRepo / "onnx" / "model.onnx"); },
       "has no file onnx/model.onnx"},
      {"a graph of another interface", "published-misfit", [](testsupport::LoopbackHub&) {},
       "the graph input \"h\" is not one this adapter feeds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SileroHub served(c.layout);
    c.setUp(served.hub);
    testsupport::TempDir dir;
    try {
      VadManager detector(VadConfig{}, dir.path());
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir.path() / "Models" / "silero-vad-coreml" / kSileroBundle));
  }
}

class SileroOnSpeech : public ::testing::Test {
 protected:
  struct Phrase {
    double start, end;  // seconds of audible speech in the recording
  };

  // espeak-ng phrases at 22050 Hz, resampled to 16 kHz, with silence around them.
  static void SetUpTestSuite() {
    testsupport::TempDir dir;
    const AudioConverter converter;
    const double gaps[] = {1.0, 1.6, 1.3, 2.0};
    const char* texts[] = {"The quarterly numbers look better than expected",
                           "Please send the slides before the meeting tomorrow",
                           "We will review the budget on Friday afternoon"};
    audio_ = new std::vector<float>();
    phrases_ = new std::vector<Phrase>();
    for (size_t i = 0; i < std::size(texts); ++i) {
      audio_->resize(audio_->size() + static_cast<size_t>(gaps[i] * 16000), 0.0f);
      const fs::path wav = dir.path() / ("phrase" + std::to_string(i) + ".wav");
      testsupport::speakToWav(texts[i], wav);
      const testsupport::WavAudio spoken = testsupport::readWav16(wav);
      ASSERT_EQ(spoken.sampleRate, 22050);
      const std::vector<float> speech = converter.resample(spoken.mono(), 22050.0);
      // espeak-ng pads its output with near silence: the audible part is what counts.
      size_t first = 0, last = speech.size();
      while (first < last && std::fabs(speech[first]) < 0.01f) ++first;
      while (last > first && std::fabs(speech[last - 1]) < 0.01f) --last;
      const double offset = static_cast<double>(audio_->size());
      phrases_->push_back({(offset + first) / 16000.0, (offset + last) / 16000.0});
      audio_->insert(audio_->end(), speech.begin() + first, speech.begin() + last);
    }
    audio_->resize(audio_->size() + static_cast<size_t>(gaps[3] * 16000), 0.0f);
    // The loading constructor, through the download of the published repository.
    SileroHub served;
    detector_ = new VadManager(VadConfig{}, dir.path());
    ASSERT_TRUE(detector_->isAvailable());
  }
  static void TearDownTestSuite() {
    delete detector_;
    delete phrases_;
    delete audio_;
  }

  // Every boundary lies in the silence around its phrase, give or take 100 ms.
  static void expectInGaps(double start, double end, size_t i) {
    const double before = i == 0 ? 0.0 : (*phrases_)[i - 1].end;
    const double after = i + 1 < phrases_->size() ? (*phrases_)[i + 1].start : audio_->size() / 16000.0;
    EXPECT_GE(start, before - 0.1);
    EXPECT_LE(start, (*phrases_)[i].start + 0.1);
    EXPECT_GE(end, (*phrases_)[i].end - 0.1);
    EXPECT_LE(end, after + 0.1);
  }

  static std::vector<float>* audio_;
  static std::vector<Phrase>* phrases_;
  static VadManager* detector_;
};
std::vector<float>* SileroOnSpeech::audio_ = nullptr;
std::vector<SileroOnSpeech::Phrase>* SileroOnSpeech::phrases_ = nullptr;
VadManager* SileroOnSpeech::detector_ = nullptr;

TEST_F(SileroOnSpeech, SegmentsEachPhrase) {
  const std::vector<VadSegment> segments = detector_->segmentSpeech(*audio_);
  ASSERT_EQ(segments.size(), phrases_->size());
  for (size_t i = 0; i < segments.size(); ++i) {
    SCOPED_TRACE(i);
    expectInGaps(segments[i].startTime, segments[i].endTime, i);
  }
  const auto pieces = detector_->segmentSpeechAudio(*audio_);
  ASSERT_EQ(pieces.size(), segments.size());
  EXPECT_EQ(static_cast<int64_t>(pieces[1].size()), segments[1].sampleCount(16000));

  // Silence alone is no speech.
  EXPECT_TRUE(detector_->segmentSpeech(std::vector<float>(16000 * 5, 0.0f)).empty());

  // The same recording from a 44.1 kHz stereo file: converted, it gives the same segments.
  testsupport::TempDir dir;
  std::vector<float> stereo;
  const AudioConverter to44k(platform::media::PcmFormat::standard(44100, 1));
  for (float s : to44k.resample(*audio_, 16000.0)) stereo.insert(stereo.end(), {s, s});
  testsupport::writeWav16(dir.path() / "call.wav", stereo, 44100, 2);
  const auto fromFile = detector_->segmentSpeech(detector_->process(dir.path() / "call.wav"),
                                                 static_cast<int64_t>(audio_->size()));
  ASSERT_EQ(fromFile.size(), segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    EXPECT_NEAR(fromFile[i].startTime, segments[i].startTime, 0.26);
    EXPECT_NEAR(fromFile[i].endTime, segments[i].endTime, 0.26);
  }
}

TEST_F(SileroOnSpeech, StreamingEventsMatchTheSegments) {
  const std::vector<VadSegment> segments = detector_->segmentSpeech(*audio_);
  VadStreamState state = VadManager::makeStreamState();
  std::vector<VadStreamEvent> events;
  for (size_t begin = 0; begin < audio_->size(); begin += kChunk) {
    const std::vector<float> chunk(audio_->begin() + begin, audio_->begin() + std::min(audio_->size(), begin + kChunk));
    const VadStreamResult r = detector_->processStreamingChunk(chunk, state, {}, true, 3);
    if (r.event) events.push_back(*r.event);
    state = r.state;
  }
  ASSERT_EQ(events.size(), 2 * phrases_->size());
  for (size_t i = 0; i < phrases_->size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(events[2 * i].isStart());
    ASSERT_TRUE(events[2 * i + 1].isEnd());
    // The gaps are wider than twice the padding, so streaming and segmentation place every
    // boundary on the same sample.
    EXPECT_EQ(events[2 * i].sampleIndex, segments[i].startSample(16000));
    EXPECT_EQ(events[2 * i + 1].sampleIndex, segments[i].endSample(16000));
    expectInGaps(*events[2 * i].time, *events[2 * i + 1].time, i);
  }
}

}  // namespace
}  // namespace corvane
