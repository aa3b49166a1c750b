#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneAudio/ASR/AsrTypes.hpp"
#include "CorvaneAudio/ASR/Streaming/StreamingEouAsrManager.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;
namespace media = platform::media;

// The fixture's script, window by window: 0 "hel" "lo" (one frame), 1 "wor", 2 end, 3 "ld" then
// end, 4..9 end, 10 "again" in frame 3, 11 and 12 end. See Tests/Fixtures/fixtures_eou.py.
fs::path eouFixtures(const char* variant) { return testsupport::fixturesDir() / "eou" / variant; }

media::PcmBuffer silence(size_t samples) {
  media::PcmBuffer buffer(media::PcmFormat::standard(16000, 1), samples);
  buffer.setFrameLength(samples);
  return buffer;
}

// [1, 2, T] encoder output over padded memory (rows of 8), frames given as (a, b) pairs.
nn::MultiArray encoderFrames(const std::vector<std::pair<float, float>>& frames) {
  auto* memory = new float[16]();
  for (size_t t = 0; t < frames.size(); ++t) {
    memory[t] = frames[t].first;
    memory[8 + t] = frames[t].second;
  }
  return nn::MultiArray(memory, {1, 2, static_cast<int64_t>(frames.size())}, nn::MultiArrayDataType::float32, {16, 8, 1},
                        [](void* p) { delete[] static_cast<float*>(p); });
}

class RnntDecoding : public ::testing::Test {
 protected:
  RnntDecoder decoder{nn::Model::load(eouFixtures("320ms") / "decoder.mlmodelc"),
                      nn::Model::load(eouFixtures("320ms") / "joint_decision.mlmodelc")};
};

TEST_F(RnntDecoding, TokensBlanksAndTheEndOfUtterance) {
  constexpr float B = 1026, E = 1024;
  struct Case {
    const char* name;
    std::vector<std::pair<float, float>> frames;
    int64_t skip;
    std::optional<int64_t> valid;
    std::vector<int64_t> tokens;
    bool eou;
  };
  const Case cases[] = {
      {"two tokens a frame at most", {{5, 9}, {B, B}, {17, B}}, 0, std::nullopt, {5, 9, 17}, false},
      {"skip everything", {{5, 9}, {17, B}}, 2, std::nullopt, {}, false},
      {"valid frames only", {{5, B}, {7, B}, {17, B}, {23, B}, {42, B}}, 0, 2, {5, 7}, false},
      {"valid beyond the output", {{5, B}, {7, B}}, 0, 10, {5, 7}, false},
      {"end first", {{E, B}, {5, B}}, 0, std::nullopt, {}, true},
      {"end after a token", {{5, B}, {E, B}, {7, B}}, 0, std::nullopt, {5}, true},
      {"skipped frames", {{5, B}, {7, B}, {9, B}}, 1, std::nullopt, {7, 9}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    decoder.resetState();
    const auto result = decoder.decodeWithEOU(encoderFrames(c.frames), 0, c.skip, c.valid);
    EXPECT_EQ(result.tokenIds, c.tokens);
    EXPECT_EQ(result.eouDetected, c.eou);
    // Only emitted tokens move the prediction network: h_out = h_in + 1 per token.
    EXPECT_DOUBLE_EQ(decoder.hState().at(0), static_cast<double>(c.tokens.size()));
    EXPECT_EQ(decoder.lastToken(), c.tokens.empty() ? RnntDecoder::blankId : c.tokens.back());
  }
  decoder.resetState();
  EXPECT_EQ(decoder.lastToken(), 1026);
  EXPECT_DOUBLE_EQ(decoder.cState().at(639), 0.0);
}

TEST(EouTokenizer, DecodesPiecesAndRefusesOtherShapes) {
  const Tokenizer tokenizer(eouFixtures("320ms") / "vocab.json");
  EXPECT_EQ(tokenizer.decode({5, 9, 777, 17, 23}), "hello world");
  EXPECT_EQ(tokenizer.vocab().count("<pad>"), 1u);
  EXPECT_EQ(tokenizer.idToToken().size(), 5u);
  testsupport::TempDir dir;
  for (const char* text : {"[\"a\"]", "{\"1\": 2}", "{\"1\": \"a\"", "nonsense"}) {
    std::ofstream(dir.path() / "vocab.json") << text;
    EXPECT_THROW(Tokenizer(dir.path() / "vocab.json"), std::runtime_error) << text;
  }
  EXPECT_THROW(Tokenizer(dir.path() / "missing.json"), std::runtime_error);
}

class EouManager : public ::testing::Test {
 protected:
  std::unique_ptr<StreamingEouAsrManager> make(int64_t debounceMs = 1280, bool debug = false,
                                               StreamingChunkSize chunk = StreamingChunkSize::ms320) {
    auto manager = std::make_unique<StreamingEouAsrManager>(nn::ModelConfiguration{}, chunk, debounceMs, debug);
    manager->loadModels(eouFixtures(chunkSizeInfo(chunk).modelSubdirectory));
    manager->setPartialCallback([this](const std::string& text) { partials.push_back(text); });
    manager->setEouCallback([this](const std::string& text) { ends.push_back(text); });
    return manager;
  }
  // Samples that make process() decode exactly `windows` more windows from an empty buffer.
  static size_t windows(int n) { return n == 0 ? 0 : 10080 + static_cast<size_t>(n - 1) * 5120; }

  std::vector<std::string> partials;
  std::vector<std::string> ends;
};

TEST_F(EouManager, PartialTextAndDebouncedEndOfUtterance) {
  auto manager = make();
  EXPECT_EQ(manager->process(silence(10079)), "");
  EXPECT_TRUE(partials.empty());
  // 20000 samples in all: windows at 0 and 5120, 9760 samples kept.
  manager->process(silence(20000 - 10079));
  EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello wor"}));
  // Windows 2..7: window 2 ends without tokens, window 3 brings "ld" and starts the count again;
  // 4..7 are 0, 320, 640 and 960 ms into the silence.
  manager->process(silence(6 * 5120));
  EXPECT_TRUE(ends.empty());
  EXPECT_FALSE(manager->eouDetected());
  manager->process(silence(5120));  // window 8: 1280 ms
  EXPECT_EQ(ends, (std::vector<std::string>{"hello world"}));
  EXPECT_TRUE(manager->eouDetected());
  manager->process(silence(4 * 5120));  // windows 9..12: "again", then the end once more
  EXPECT_EQ(ends.size(), 1u);
  EXPECT_EQ(partials.back(), "hello world again");
  EXPECT_EQ(manager->finish(), "hello world again");
  EXPECT_EQ(manager->finish(), "");

  manager->reset();
  EXPECT_FALSE(manager->eouDetected());
  manager->process(silence(windows(1)));  // the script starts again with the caches
  EXPECT_EQ(partials.back(), "hello");
}

TEST_F(EouManager, NoDebounceConfirmsAtTheFirstEnd) {
  auto manager = make(0);
  manager->process(silence(windows(3)));
  EXPECT_EQ(ends, (std::vector<std::string>{"hello wor"}));
}

TEST_F(EouManager, FinishDecodesEveryQueuedSample) {
  struct Case {
    const char* name;
    size_t queued;
    std::string text;
  };
  const Case cases[] = {
      {"less than one window", 3000, "hello"},
      // 25000 samples: windows at 0, 5120, 10240, 15360 and 20480, the last ones padded.
      {"several windows", 25000, "hello world"},
      {"nothing", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = make();
    if (c.queued) manager->appendAudio(silence(c.queued));
    EXPECT_EQ(manager->finish(), c.text);
  }
  auto manager = make();
  manager->injectSilence(0.5);  // 8000 zeros: two windows
  manager->injectSilence(-1.0);
  EXPECT_EQ(manager->finish(), "hello wor");

  // A year of silence is queued as a count, not as two terabytes of zeros.
  manager->injectSilence(365.0 * 86400);
  manager->reset();
  EXPECT_EQ(manager->finish(), "");
  EXPECT_THROW(manager->injectSilence(INFINITY), std::invalid_argument);
}

// Injected silence is read exactly as zeros queued as audio, wherever it falls among the buffers.
TEST_F(EouManager, InjectedSilenceIsReadAsQueuedZeros) {
  const auto tone = [](size_t samples) {
    media::PcmBuffer buffer = silence(samples);
    for (size_t i = 0; i < samples; ++i) buffer.floatChannelData(0)[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    return buffer;
  };
  // What the encoder was given, and the text, after the pieces: audio (> 0) or silence (< 0).
  const auto run = [&](const std::vector<int>& pieces, bool injected) {
    auto manager = make(1280, true);
    for (const int piece : pieces) {
      if (piece > 0) manager->process(tone(static_cast<size_t>(piece)));
      else if (injected) manager->injectSilence(-piece / 16000.0);
      else manager->appendAudio(silence(static_cast<size_t>(-piece)));
    }
    const std::string text = manager->finish();
    testsupport::TempDir dir;
    manager->saveDebugFeatures(dir.path() / "features.json");
    std::ifstream in(dir.path() / "features.json");
    return std::make_pair(text, nlohmann::json::parse(in));
  };
  const std::vector<int> cases[] = {{-8000}, {-3000, 12000, -16000, 7000}, {5000, -20000, 10080}, {-10080, -5120, 1}};
  for (const auto& pieces : cases) {
    SCOPED_TRACE(testing::PrintToString(pieces));
    const auto [text, features] = run(pieces, true);
    const auto [plainText, plainFeatures] = run(pieces, false);
    EXPECT_EQ(text, plainText);
    EXPECT_GT(features["count"], 0);
    EXPECT_EQ(features, plainFeatures);
  }
}

// A reload that fails after the encoder loaded (here one that would feed the chunks as steps)
// leaves the manager with the models, geometry and caches it had.
TEST_F(EouManager, AFailedReloadLeavesTheManagerAsItWas) {
  testsupport::TempDir dir;
  const fs::path encoder = dir.path() / "streaming_encoder.mlmodelc";
  fs::copy(eouFixtures("160ms") / "streaming_encoder.mlmodelc", encoder, fs::copy_options::recursive);
  nlohmann::json descriptor = nlohmann::json::parse(std::ifstream(encoder / "coremldata.bin"));
  for (auto& input : descriptor["inputs"])
    if (input["name"] == "audio_signal") {
      input["shape"] = {1, 128, 16};
      input.erase("sizeRanges");
    }
  std::ofstream(encoder / "coremldata.bin") << descriptor.dump();
  ASSERT_TRUE(streamingEncoderGeometry(nn::Model::load(encoder).modelDescription(), StreamingChunkSize::ms160).continuous);
  fs::copy(eouFixtures("160ms") / "vocab.json", dir.path() / "vocab.json");

  const size_t audio = 2560 + 5 * 1280;  // six windows of the table, three steps
  auto reference = make(1280, true, StreamingChunkSize::ms160);
  reference->process(silence(audio));
  const std::vector<std::string> expected = partials;
  ASSERT_EQ(expected.size(), 3u);
  partials.clear();

  auto manager = make(1280, true, StreamingChunkSize::ms160);
  EXPECT_THROW(manager->loadModels(dir.path()), nn::ModelError);  // no decoder.mlmodelc
  manager->process(silence(audio));
  EXPECT_EQ(partials, expected);
  EXPECT_EQ(manager->finish(), reference->finish());
}

TEST_F(EouManager, DebugFeaturesAndLoadingErrors) {
  auto manager = make(1280, true);
  manager->process(silence(windows(2)));
  testsupport::TempDir dir;
  manager->saveDebugFeatures(dir.path() / "features.json");
  std::ifstream in(dir.path() / "features.json");
  const auto json = nlohmann::json::parse(in);
  EXPECT_EQ(json["count"], 2 * 128 * 64);
  EXPECT_EQ(json["mel_features"].size(), 2u * 128 * 64);

  StreamingEouAsrManager empty;
  try {
    empty.process(silence(3000));
    empty.finish();
    FAIL();
  } catch (const ASRError& e) {
    EXPECT_EQ(e.kind(), ASRError::Kind::notInitialized);
  }
  EXPECT_ANY_THROW(empty.loadModels(dir.path()));
}

// How a chunk size feeds an encoder follows what the encoder declares: the table's windows where it
// takes them, steps of the audio each call decodes where "audio_signal" is fixed at their frames.
TEST(EouEncoderGeometry, FollowsTheDeclaredInputs) {
  const auto input = [](const char* name, int64_t frames, bool ranged) {
    nn::FeatureDescription f;
    f.name = name;
    f.multiArrayConstraint.shape = {1, 128, frames};
    if (ranged) f.multiArrayConstraint.shapeConstraint = {nn::ShapeConstraintType::range, {}, {{1, 1}, {128, 128}, {1, -1}}};
    return f;
  };
  const auto encoder = [&](std::optional<std::pair<int64_t, bool>> signal, std::optional<int64_t> preCache) {
    nn::ModelDescription d;
    if (signal) d.inputDescriptionsByName["audio_signal"] = input("audio_signal", signal->first, signal->second);
    if (preCache) d.inputDescriptionsByName["pre_cache"] = input("pre_cache", *preCache, false);
    return d;
  };
  using Geometry = StreamingEncoderGeometry;
  const struct {
    const char* name;
    StreamingChunkSize chunk;
    nn::ModelDescription description;
    std::optional<Geometry> geometry;
    std::string refusal;
  } cases[] = {
      {"the published export", StreamingChunkSize::ms160, encoder({{16, false}}, 9), Geometry{true, 2560, 2560, 16, 2, 9}},
      {"our own 160 ms windows", StreamingChunkSize::ms160, encoder({{17, true}}, 16), Geometry{false, 2560, 1280, 17, 2, 16}},
      {"our own 320 ms windows", StreamingChunkSize::ms320, encoder({{17, true}}, 9), Geometry{false, 10080, 5120, 64, 4, 9}},
      {"nothing declared", StreamingChunkSize::ms1600, encoder(std::nullopt, std::nullopt),
       Geometry{false, 50928, 25600, 320, 20, 9}},
      {"steps of 320 ms", StreamingChunkSize::ms320, encoder({{32, false}}, 12), Geometry{true, 5120, 5120, 32, 4, 12}},
      {"17 frames after 9", StreamingChunkSize::ms160, encoder({{17, false}}, 9), std::nullopt,
       "takes \"audio_signal\" [1, 128, 17] and \"pre_cache\" [1, 128, 9], but 160ms chunks take windows of 17 mel "
       "frames with a pre-cache of 16, or steps of 16 new frames"},
      {"a pre-cache of gigabytes", StreamingChunkSize::ms160, encoder({{16, false}}, 100'000'000), std::nullopt,
       "a pre-cache of 100000000 frames, more than 1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const Geometry geometry = streamingEncoderGeometry(c.description, c.chunk);
      EXPECT_EQ(std::optional<Geometry>(geometry), c.geometry);
    } catch (const nn::ModelError& e) {
      EXPECT_EQ(e.code(), nn::ModelErrc::kGraphMismatch);
      EXPECT_THAT(e.what(), testing::HasSubstr(c.refusal));
      EXPECT_FALSE(c.geometry);
    }
  }
}

}  // namespace
}  // namespace corvane
