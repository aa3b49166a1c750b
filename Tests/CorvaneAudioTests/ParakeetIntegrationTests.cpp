#include <gtest/gtest.h>

#include <set>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "CorvaneAudio/ASR/AsrManager.hpp"
#include "Tests/CorvaneAudioTests/ToneBursts.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testsupport::LoopbackHub;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using tonebursts::PlacedToken;
using tonebursts::toneBursts;

constexpr const char* kRepo = "CorvaneInference/parakeet-tdt-0.6b-v3-coreml";
constexpr const char* kPublishedRepo = "istupakov/parakeet-tdt-0.6b-v3-onnx";
constexpr int64_t kFrame = 1280;

// A token every `spacing` frames from frame 2, ids cycling through 1..40, the last at least three
// frames before the end.
std::vector<PlacedToken> tokenTrack(int64_t frames, int64_t spacing) {
  std::vector<PlacedToken> out;
  for (int64_t f = 2, i = 0; f + 3 < frames; f += spacing, ++i) out.push_back({1 + i % 40, f});
  return out;
}

void expectTokens(const ASRResult& result, const std::vector<PlacedToken>& expected) {
  ASSERT_TRUE(result.tokenTimings);
  const auto& timings = *result.tokenTimings;
  ASSERT_EQ(timings.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(timings[i].tokenId, expected[i].id);
    EXPECT_EQ(timings[i].token, " w" + std::to_string(expected[i].id));
    EXPECT_NEAR(timings[i].startTime, static_cast<double>(expected[i].frame) * 0.08, 1e-9);
  }
}

// The fixture models as a hub serves them: bundles in our own format under the model id's own
// repository, or the maker's published ONNX layout that the published-source table points at
// (whose fused decoder_joint graph keeps the prediction network's state before the last token).
enum class Layout { bundles, published };

class ParakeetRecognizer : public ::testing::TestWithParam<Layout> {
 protected:
  static void SetUpTestSuite() {
    hub_ = new LoopbackHub();
    const fs::path bundles = testsupport::fixturesDir() / "parakeet" / "parakeet-tdt-0.6b-v3-coreml";
    for (const char* name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc",
                             "parakeet_vocab.json"}) {
      hub_->addTree(kRepo, name, bundles / name);
    }
    hub_->addTree(kPublishedRepo, "", testsupport::fixturesDir() / "parakeet" / "published");
    hub_->serveLinked({".onnx", ".onnx.data"});
    cache_ = new TempDir();
  }
  static void TearDownTestSuite() {
    for (auto& [layout, models] : models_) delete models;
    models_.clear();
    delete cache_;
    delete hub_;
  }

  static bool published() { return GetParam() == Layout::published; }
  static const AsrModels& models() {
    auto& loaded = models_[GetParam()];
    if (!loaded) {
      ScopedEnv registry("REGISTRY_URL", hub_->baseURL());
      ScopedEnv source(platform::modelhub::sourceOverrideVariable("parakeet-tdt-0.6b-v3"),
                       published() ? std::nullopt : std::optional<std::string>("bundles"));
      const fs::path folder = cache_->path() / (published() ? "published" : "bundles") / "parakeet-tdt-0.6b-v3-coreml";
      loaded = new AsrModels(AsrModels::downloadAndLoad(folder));
    }
    return *loaded;
  }
  // The tokens fed into the prediction network, as the fixture's cell state counts them. The
  // fused graph's state is the one before the last token.
  static std::map<int64_t, double> fedCounts(std::map<int64_t, double> counts, int64_t lastToken) {
    if (published()) counts[lastToken] -= 1;
    return counts;
  }

  static LoopbackHub* hub_;
  static TempDir* cache_;
  static std::map<Layout, AsrModels*> models_;
};
LoopbackHub* ParakeetRecognizer::hub_ = nullptr;
TempDir* ParakeetRecognizer::cache_ = nullptr;
std::map<Layout, AsrModels*> ParakeetRecognizer::models_;

INSTANTIATE_TEST_SUITE_P(Layouts, ParakeetRecognizer, ::testing::Values(Layout::bundles, Layout::published),
                         [](const auto& info) { return info.param == Layout::bundles ? "Bundles" : "Published"; });

TEST_P(ParakeetRecognizer, TranscribesLongAudioAcrossChunkBoundaries) {
  EXPECT_EQ(models().vocabulary.size(), published() ? 8193u : 42u);
  AsrManager manager;
  manager.initialize(models());
  ASSERT_TRUE(manager.isAvailable());

  const int64_t frames = 750;  // 60 s: five chunks
  const std::vector<PlacedToken> tokens = tokenTrack(frames, 4);
  const std::vector<float> samples = toneBursts(frames, tokens);

  ProgressStream progress = manager.transcriptionProgressStream();
  const ASRResult inMemory = manager.transcribe(samples, AudioSource::system);
  expectTokens(inMemory, tokens);
  EXPECT_DOUBLE_EQ(inMemory.duration, 60.0);
  EXPECT_NEAR(inMemory.confidence, 0.9f, 1e-6);
  std::vector<double> seen;
  while (auto v = progress.next(std::chrono::seconds(30))) seen.push_back(*v);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front(), 0.0);
  EXPECT_EQ(seen.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

  // A file longer than 30 s takes the disk-backed road: a temporary sample file read chunk by
  // chunk, removed afterwards.
  TempDir dir;
  TempDir temporary;
  const fs::path wav = dir.path() / "call.wav";
  testsupport::writeWav16(wav, samples, 16000, 1);
  ASRResult diskBacked;
  {
    ScopedEnv tmp("TMPDIR", temporary.path().string());
    diskBacked = manager.transcribe(wav, AudioSource::microphone);
  }
  EXPECT_TRUE(fs::is_empty(temporary.path()));
  expectTokens(diskBacked, tokens);
  EXPECT_EQ(diskBacked.text, inMemory.text);
}

// Where chunks 0 and 1 overlap (frames 161..185): a word said twice in a row, a word said again a
// little later, and zero-duration tokens on the last frame of chunk 0, the first own frame of
// chunk 1 and in between. Each appears once, at its time, on the in-memory and the disk-backed
// road.
TEST_P(ParakeetRecognizer, RepeatedWordsAndZeroDurationTokensAtAChunkBoundary) {
  AsrManager manager;
  manager.initialize(models());
  const int64_t frames = 340;  // 27.2 s: chunk 0 has frames 0..185, chunk 1 (the last) 161..339
  std::vector<PlacedToken> tokens;
  for (int64_t f = 2, i = 0; f < 150; f += 4, ++i) tokens.push_back({1 + i % 20, f});
  const std::vector<PlacedToken> boundary = {{36, 161}, {7, 163}, {7, 164}, {35, 170}, {12, 174},
                                             {9, 177}, {12, 180}, {38, 185}};
  tokens.insert(tokens.end(), boundary.begin(), boundary.end());
  for (int64_t f = 190, i = 0; f < 330; f += 4, ++i) tokens.push_back({1 + i % 30, f});
  const std::vector<float> samples = toneBursts(frames, tokens, {164});

  const ASRResult inMemory = manager.transcribe(samples, AudioSource::system);
  expectTokens(inMemory, tokens);
  EXPECT_NE(inMemory.text.find("w36 w7 w7 w35 w12 w9 w12 w38"), std::string::npos) << inMemory.text;

  TempDir dir;
  const fs::path wav = dir.path() / "boundary.wav";
  testsupport::writeWav16(wav, samples, 16000, 1);
  expectTokens(manager.transcribeStreaming(wav), tokens);
}

TEST_P(ParakeetRecognizer, LastAudioFrameOfALaterChunkKeepsItsTime) {
  AsrManager manager;
  manager.initialize(models());
  // 397 and 341 frames: the last chunk starts at frame 322 (with its context frame at 321).
  for (int64_t last : {396, 340, 330}) {
    SCOPED_TRACE(last);
    const std::vector<PlacedToken> tokens = {{3, 200}, {5, last}};
    expectTokens(manager.transcribe(toneBursts(last + 1, tokens)), tokens);
  }
}

// The decoder keeps no per-token durations, so a token lasts until the next one starts; the last
// token before a long pause must still end with its own speech (at most the decoder's longest
// duration, 4 frames), in one window and across chunks alike.
TEST_P(ParakeetRecognizer, ATokenBeforeAPauseEndsWithItsSpeech) {
  AsrManager manager;
  manager.initialize(models());
  for (const int64_t frames : {125, 400}) {
    SCOPED_TRACE(frames);
    const std::vector<PlacedToken> tokens = {{3, 5}, {7, 6}, {12, 9}, {5, frames - 20}, {9, frames - 18}};
    const ASRResult result = manager.transcribe(toneBursts(frames, tokens));
    expectTokens(result, tokens);
    const auto& t = *result.tokenTimings;
    EXPECT_NEAR(t[0].endTime, 6 * 0.08, 1e-9) << "until the next token";
    EXPECT_NEAR(t[1].endTime, 9 * 0.08, 1e-9);
    EXPECT_NEAR(t[2].endTime, 13 * 0.08, 1e-9) << "not across the pause";
    EXPECT_NEAR(t[3].endTime, static_cast<double>(frames - 18) * 0.08, 1e-9);
  }
}

TEST_P(ParakeetRecognizer, DecoderStateShowsEachTokenFedOnce) {
  AsrManager manager;
  manager.initialize(models());
  const std::vector<PlacedToken> tokens = {{3, 5}, {7, 9}, {3, 30}, {12, 60}, {3, 61}, {40, 100}};
  TdtDecoderState state = TdtDecoderState::create();
  const ASRResult result = manager.transcribeWithState(toneBursts(125, tokens), state);  // 10 s, one window
  expectTokens(result, tokens);
  EXPECT_EQ(result.text, "w3 w7 w3 w12 w3 w40");
  // The fixture decoder counts the tokens fed into its cell state: priming with blank, then each
  // emitted token once.
  const auto fed = fedCounts({{8192, 1}, {3, 3}, {7, 1}, {12, 1}, {40, 1}, {5, 0}}, 40);
  for (auto [token, count] : fed) EXPECT_EQ(state.cellState.at({0, 0, token % 640}), count) << token;

  // After a successful call both of the manager's states are primed afresh (token 0 once).
  manager.transcribe(toneBursts(20, {{4, 6}}), AudioSource::microphone);
  for (AudioSource source : {AudioSource::microphone, AudioSource::system}) {
    EXPECT_EQ(manager.decoderState(source).cellState.at({0, 0, 0}), 1.0);
    EXPECT_EQ(manager.decoderState(source).cellState.at({0, 0, 4}), 0.0);
  }
}

TEST_P(ParakeetRecognizer, StreamingChunksCarryTheSourceStateAndDropRepeats) {
  AsrManager manager;
  manager.initialize(models());
  manager.resetDecoderState();  // primed states hold the network's own output arrays
  const std::vector<float> micBefore = manager.decoderState(AudioSource::microphone).cellState.toFloatVector();
  const auto first = manager.transcribeStreamingChunk(toneBursts(125, {{5, 3}, {7, 10}, {8, 14}}), AudioSource::system,
                                                      {}, false);
  EXPECT_EQ(first.tokens, (std::vector<int64_t>{5, 7, 8}));
  EXPECT_EQ(first.encoderSequenceLength, 125);
  EXPECT_EQ(manager.decoderState(AudioSource::system).timeJump, 0);
  // The next window starts 25 frames in; its first tokens repeat the end of the previous ones.
  const auto second = manager.transcribeStreamingChunk(toneBursts(125, {{7, 30}, {8, 34}, {9, 40}}),
                                                       AudioSource::system, first.tokens, false);
  EXPECT_EQ(second.tokens, (std::vector<int64_t>{9}));
  EXPECT_EQ(second.timestamps, (std::vector<int64_t>{40}));
  const TdtDecoderState& state = manager.decoderState(AudioSource::system);
  const auto fed = fedCounts({{8192, 1}, {5, 1}, {7, 2}, {8, 2}, {9, 1}}, 9);
  for (auto [token, count] : fed) EXPECT_EQ(state.cellState.at({0, 0, token % 640}), count) << token;
  EXPECT_EQ(manager.decoderState(AudioSource::microphone).cellState.toFloatVector(), micBefore);
}

TEST_P(ParakeetRecognizer, FileRoadFollowsTheEstimatedLength) {
  AsrManager manager;
  manager.initialize(models());
  TempDir dir;
  // With no usable temporary folder the disk-backed road fails while the in-memory one works,
  // which tells the two apart.
  ScopedEnv tmp("TMPDIR", (dir.path() / "missing").string());
  struct Case {
    int rate;
    int64_t frames;
    bool diskBacked;
  };
  const Case cases[] = {{16000, 480000, false}, {16000, 480001, true}, {48000, 1440000, false}, {48000, 1440001, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.frames));
    const fs::path wav = dir.path() / "file.wav";
    testsupport::writeWav16(wav, std::vector<float>(static_cast<size_t>(c.frames), 0.01f), c.rate, 1);
    if (c.diskBacked) {
      EXPECT_ANY_THROW(manager.transcribe(wav));
    } else {
      EXPECT_NO_THROW(manager.transcribe(wav));
    }
  }
}

TEST_P(ParakeetRecognizer, AFailedLongTranscriptionEndsTheProgressStreamWithItsError) {
  AsrManager manager;
  manager.initialize(models());
  ProgressStream progress = manager.transcriptionProgressStream();
  int reads = 0;
  EXPECT_THROW(manager.transcribeSampleSource(
                   [&](float*, int64_t, int64_t) {
                     if (++reads == 2) throw std::runtime_error("disk went away");
                   },
                   300000),
               std::runtime_error);
  std::vector<double> seen;
  try {
    while (auto v = progress.next(std::chrono::seconds(30))) seen.push_back(*v);
    ADD_FAILURE() << "the stream ended without the error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk went away");
  }
  EXPECT_EQ(seen, (std::vector<double>{0.0, 238080.0 / 300000.0}));
}

TEST_P(ParakeetRecognizer, EntryPointChecks) {
  AsrManager manager;
  TdtDecoderState state = TdtDecoderState::create();
  EXPECT_THROW(manager.initializeDecoderState(state), ASRError);
  try {
    manager.transcribe(std::vector<float>(16000));
    ADD_FAILURE() << "expected an error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
  }
  manager.initialize(models());
  try {
    manager.transcribe(std::vector<float>(15999));
    ADD_FAILURE() << "expected an error";
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::invalidAudioData);
  }
  // Short files are converted in memory; a disk-backed file under a second fails and leaves nothing.
  TempDir dir;
  TempDir temporary;
  const std::vector<PlacedToken> tokens = {{9, 4}, {10, 20}};
  testsupport::writeWav16(dir.path() / "short.wav", toneBursts(40, tokens), 16000, 1);
  testsupport::writeWav16(dir.path() / "half.wav", std::vector<float>(8000, 0.1f), 16000, 1);
  {
    ScopedEnv tmp("TMPDIR", temporary.path().string());
    expectTokens(manager.transcribe(dir.path() / "short.wav"), tokens);
    expectTokens(manager.transcribeStreaming(dir.path() / "short.wav"), tokens);
    try {
      manager.transcribeStreaming(dir.path() / "half.wav");
      ADD_FAILURE() << "expected an error";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::invalidAudioData);
    }
  }
  EXPECT_TRUE(fs::is_empty(temporary.path()));
  // A buffer in the target format is read as it is; a stereo 16-bit one is converted first.
  const std::vector<float> burst = toneBursts(40, tokens);
  platform::media::PcmBuffer mono(platform::media::PcmFormat::standard(16000, 1), burst.size());
  mono.setFrameLength(burst.size());
  std::copy(burst.begin(), burst.end(), mono.floatChannelData(0));
  expectTokens(manager.transcribe(mono), tokens);
  platform::media::PcmBuffer stereo({16000, 2, platform::media::PcmCommonFormat::int16, true}, burst.size());
  stereo.setFrameLength(burst.size());
  for (size_t i = 0; i < burst.size(); ++i) {
    stereo.int16ChannelData(0)[2 * i] = static_cast<int16_t>(burst[i] * 32767);
    stereo.int16ChannelData(0)[2 * i + 1] = static_cast<int16_t>(burst[i] * 32767);
  }
  expectTokens(manager.transcribe(stereo), tokens);
  const ASRResult silence = manager.transcribe(std::vector<float>(16000));
  EXPECT_EQ(silence.text, "");
  EXPECT_FLOAT_EQ(silence.confidence, 0.1f);
  EXPECT_DOUBLE_EQ(silence.duration, 1.0);
  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_THROW(manager.transcribe(std::vector<float>(16000)), ASRError);
  manager.initialize(models());
  EXPECT_NO_THROW(manager.transcribe(std::vector<float>(16000)));
}

}  // namespace
}  // namespace corvane
