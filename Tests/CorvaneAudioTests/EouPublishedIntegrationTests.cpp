// The end-of-utterance Parakeet from its published streaming export (folder realtime_eou_120m-v1-onnx
// of altunenes/parakeet-rs) on a loopback hub that serves it as the real hub does: the download
// lays the folder out as the recognizer's three bundles and vocabulary, and a stream of speech and
// silence ends its utterance. The fixture's insides (Tests/Fixtures/fixtures_eou_published.py)
// answer with its script only when the pre-cache is joined in front of each window and carried,
// every cache is carried, and the prediction network's state moves with emitted tokens alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "CorvaneAudio/ASR/Streaming/StreamingEouAsrManager.hpp"
#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;
using testing::HasSubstr;
using testsupport::LoopbackHub;

constexpr const char* kRepo = "altunenes/parakeet-rs";
constexpr const char* kFolder = "realtime_eou_120m-v1-onnx/";
const std::vector<std::string> kBundles = {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"};

fs::path published() { return testsupport::fixturesDir() / "eou" / "published"; }

// A second of speech and two of silence, as one 16-bit WAV at 22050 Hz gives them.
platform::media::PcmBuffer utterance() {
  const testsupport::ScratchDir dir("eou-speech");
  testsupport::speakToWav("hello world", dir / "speech.wav");
  const auto wav = testsupport::readWav16(dir / "speech.wav");
  std::vector<float> samples = wav.mono();
  samples.resize(samples.size() + 2 * static_cast<size_t>(wav.sampleRate), 0.0f);
  platform::media::PcmBuffer buffer(platform::media::PcmFormat::standard(wav.sampleRate, 1), samples.size());
  std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
  buffer.setFrameLength(samples.size());
  return buffer;
}

class EouPublished : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.addTree(kRepo, "", published());
    hub.serveLinked({".onnx"});
  }
  DownloadUtils::ModelMap fetch(Repo repo = Repo::parakeetEou160) {
    return DownloadUtils::loadModels(repo, kBundles, cache.path(), nn::ComputeUnits::cpuOnly);
  }
  LoopbackHub hub;
  testsupport::ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
  testsupport::TempDir cache;
  fs::path folder = cache.path() / "parakeet-eou-streaming" / "160ms";
};

TEST_F(EouPublished, TheStreamingExportEndsTheUtterance) {
  fetch();
  EXPECT_EQ(testsupport::filesUnder(folder),
            (std::vector<std::string>{"decoder.mlmodelc/coremldata.bin", "decoder.mlmodelc/decoder_joint.onnx",
                                      "joint_decision.mlmodelc/coremldata.bin",
                                      "joint_decision.mlmodelc/decoder_joint.onnx",
                                      "streaming_encoder.mlmodelc/coremldata.bin",
                                      "streaming_encoder.mlmodelc/encoder.onnx", "vocab.json"}));
  EXPECT_TRUE(fs::equivalent(folder / "decoder.mlmodelc/decoder_joint.onnx",
                             folder / "joint_decision.mlmodelc/decoder_joint.onnx"))
      << "one graph serves both, stored once";
  EXPECT_EQ(hub.fetchedFiles(kRepo), (std::vector<std::string>{std::string(kFolder) + "encoder.onnx",
                                                                 std::string(kFolder) + "decoder_joint.onnx",
                                                                 std::string(kFolder) + "tokenizer.json"}));
  const Tokenizer vocabulary(folder / "vocab.json");
  EXPECT_EQ(vocabulary.idToToken().size(), 1026u);
  EXPECT_EQ(vocabulary.idToToken().at(1024), "<EOU>");
  EXPECT_EQ(vocabulary.decode({5, 9, 17, 23}), "hello world");

  StreamingEouAsrManager manager(nn::ModelConfiguration{}, StreamingChunkSize::ms160);
  manager.loadModels(folder);
  std::vector<std::string> partials, ends;
  manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
  manager.setEouCallback([&](const std::string& text) { ends.push_back(text); });
  const auto audio = utterance();
  // In pieces of 0.1 s, as a microphone delivers them.
  const size_t piece = 2205;
  for (size_t start = 0; start < audio.frameLength(); start += piece) {
    const size_t n = std::min(piece, audio.frameLength() - start);
    platform::media::PcmBuffer part(audio.format(), n);
    std::copy_n(audio.floatChannelData(0) + start, n, part.floatChannelData(0));
    part.setFrameLength(n);
    manager.process(part);
  }
  EXPECT_EQ(partials, (std::vector<std::string>{"hello", "hello wor", "hello world"}));
  EXPECT_EQ(ends, std::vector<std::string>{"hello world"}) << "once the end has held for 1280 ms";
  EXPECT_TRUE(manager.eouDetected());
  EXPECT_EQ(manager.finish(), "hello world");

  hub.clearRequests();
  fetch();
  EXPECT_TRUE(hub.requests().empty()) << "a complete cache needs no hub";
}

// The export is fixed to its chunk: the 160 ms windows (17 frames, 16 before them) give the two
// encoder frames the recognizer decodes, and the window's last 16 frames become the next pre-cache.
TEST_F(EouPublished, TheEncoderGivesTheValidFramesOfA160msWindow) {
  auto models = fetch();
  const nn::Model& encoder = models.at("streaming_encoder.mlmodelc");
  const StreamingChunkSizeInfo& size = chunkSizeInfo(StreamingChunkSize::ms160);
  NeMoMelSpectrogram mel;
  std::vector<float> window(static_cast<size_t>(size.chunkSamples));
  for (size_t i = 0; i < window.size(); ++i) window[i] = 0.3f * std::sin(0.05f * static_cast<float>(i * (1 + i % 7)));
  const auto features = mel.computeFlat(window);
  ASSERT_EQ(features.numFrames, size.melFrames);
  nn::MultiArray signal({1, 128, features.numFrames}, nn::MultiArrayDataType::float32);
  std::copy(features.mel.begin(), features.mel.end(), signal.data<float>());
  nn::MultiArray length({1}, nn::MultiArrayDataType::int32);
  length.set(0, features.melLength);
  const auto out = encoder.prediction(nn::DictionaryFeatureProvider{
      {"audio_signal", signal},
      {"audio_length", length},
      {"pre_cache", nn::MultiArray({1, 128, size.preCacheSize}, nn::MultiArrayDataType::float32)},
      {"cache_last_channel", nn::MultiArray({17, 1, 70, 512}, nn::MultiArrayDataType::float32)},
      {"cache_last_time", nn::MultiArray({17, 1, 512, 8}, nn::MultiArrayDataType::float32)},
      {"cache_last_channel_len", nn::MultiArray({1}, nn::MultiArrayDataType::int32)}});
  EXPECT_EQ(out.multiArray("encoded_output")->shape(), (std::vector<int64_t>{1, 512, size.validOutputLen}));
  EXPECT_EQ(out.multiArray("encoded_output")->at({0, 0, 0}), 5.0) << "the script's first token";
  const nn::MultiArray next = *out.multiArray("new_pre_cache");
  ASSERT_EQ(next.shape(), (std::vector<int64_t>{1, 128, size.preCacheSize}));
  for (int64_t band : {0, 77, 127})
    for (int64_t t = 0; t < size.preCacheSize; ++t)
      EXPECT_EQ(next.at({0, band, t}), signal.at({0, band, t + size.melFrames - size.preCacheSize})) << band << " " << t;
  EXPECT_EQ(out.multiArray("new_cache_last_channel_len")->at(0), 1.0);
}

// Whatever stops the download or the load, one error says what, and nothing is left that a later
// load would take for the model.
TEST_F(EouPublished, AFailedFetchOrLoadLeavesNothingPresent) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::vector<std::string> mentions;
  } cases[] = {
      {"an interrupted fetch",
       [&] {
         hub.setRules({{.path = LoopbackHub::contentPath(kRepo, std::string(kFolder) + "encoder.onnx"),
                        .body = std::string(700, 'x'), .cut = true}});
       },
       {"encoder.onnx"}},
      {"a missing file", [&] { fs::remove(hub.root() / kRepo / kFolder / "decoder_joint.onnx"); },
       {"has no file", "decoder_joint.onnx"}},
      {"a graph that does not fit",
       [&] {
         fs::copy_file(testsupport::fixturesDir() / "eou" / "published-misfit" / "encoder.onnx",
                       hub.root() / kRepo / kFolder / "encoder.onnx", fs::copy_options::overwrite_existing);
       },
       {"streaming_encoder.mlmodelc", "cache_last_channel", "[17, -1, 64, 512]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(hub.root() / kRepo);
    hub.addTree(kRepo, "", published());
    hub.setRules({});
    c.setUp();
    try {
      fetch();
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      for (const auto& text : c.mentions) EXPECT_THAT(e.what(), HasSubstr(text));
    }
    for (const auto& name : ModelNames::ParakeetEOU::requiredModels())
      EXPECT_FALSE(fs::exists(folder / name)) << name << " would count as present";
  }
}

// No published export runs 320 ms chunks: that variant keeps its own-format repository, and both
// its download and a load of the 160 ms export in its place say why they fail.
TEST_F(EouPublished, The320msVariantSaysWhyItHasNoPublishedSource) {
  try {
    fetch(Repo::parakeetEou320);
    ADD_FAILURE() << "loaded";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("no published export runs the end-of-utterance model in 320 ms chunks"));
    EXPECT_THAT(e.what(), HasSubstr("(the hub has no decoder.mlmodelc)"));
  }
  EXPECT_FALSE(fs::exists(cache.path() / "parakeet-eou-streaming" / "320ms" / "streaming_encoder.mlmodelc"));

  fetch();
  StreamingEouAsrManager manager(nn::ModelConfiguration{}, StreamingChunkSize::ms320);
  try {
    manager.loadModels(folder);
    ADD_FAILURE() << "loaded";
  } catch (const nn::ModelError& e) {
    EXPECT_EQ(e.code(), nn::ModelErrc::kGraphMismatch);
    EXPECT_THAT(e.what(), HasSubstr("a pre-cache of 16 frames (the 160ms chunks'), but 320ms chunks need 9"));
  }
}

}  // namespace
}  // namespace corvane
