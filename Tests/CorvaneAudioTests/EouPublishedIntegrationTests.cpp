// The end-of-utterance Parakeet from its published streaming export (folder realtime_eou_120m-v1-onnx
// of altunenes/parakeet-rs) on a loopback hub that serves it as the real hub does: the download
// lays the folder out as the recognizer's three bundles and vocabulary, and the recognizer streams
// a known signal through it. The fixture's insides (Tests/Fixtures/fixtures_eou_published.py)
// answer only when each call is given the stream's next 16 mel frames after the 9 just before
// them, exactly as the front end gives them over the whole stream at once (numpy computes those),
// every cache is carried and counts one call per 160 ms, and the prediction network's state moves
// with emitted tokens alone: each 80 ms of the tone is then one token naming its time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "CorvaneAudio/ASR/Streaming/StreamingEouAsrManager.hpp"
#include "CorvaneAudio/ModelManagement/DownloadUtils.hpp"
#include "Tests/Support/LoopbackHub.hpp"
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

// 10 s of a 1 kHz tone growing louder sample by sample, then 3 s of silence, at 16 kHz.
std::vector<float> stream() {
  const fs::path file = testsupport::fixturesDir() / "eou" / "published-stream.f32";
  std::vector<float> samples(fs::file_size(file) / sizeof(float));
  std::ifstream(file, std::ios::binary).read(reinterpret_cast<char*>(samples.data()), samples.size() * sizeof(float));
  return samples;
}

platform::media::PcmBuffer pcm(const std::vector<float>& samples, size_t start, size_t count) {
  platform::media::PcmBuffer buffer(platform::media::PcmFormat::standard(16000, 1), count);
  std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), count, buffer.floatChannelData(0));
  buffer.setFrameLength(count);
  return buffer;
}

// The tone's 125 encoder frames, each naming its time: "0 80 160 ... 9920".
std::string toneTranscript() {
  std::string text;
  for (int frame = 0; frame < 125; ++frame) text += (frame ? " " : "") + std::to_string(frame * 80);
  return text;
}

const float kSilence = std::log(0x1p-24f);  // the front end's log-mel of silence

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

TEST_F(EouPublished, EachStepDecodesThe160msAfterTheLastOnceWithTheWholeStreamsFrames) {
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
  EXPECT_EQ(vocabulary.decode({1, 2, 125}), "0 80 9920");

  const std::vector<float> audio = stream();
  ASSERT_EQ(audio.size(), 13u * 16000);
  NeMoMelSpectrogram front;
  const NeMoMelSpectrogram::FlatResult whole = front.computeFlat(audio);
  // The tone ends inside the step of 9.92 to 10.08 s, whose second frame already ends the
  // utterance; the next step (to 10.24 s) is the first without a token, so the end has held for
  // 1280 ms once the step ending at 11.52 s is decoded. That step waits for the 40 samples its last
  // mel frame's window reaches past it.
  constexpr size_t kEndConfirmedAt = 11520 * 16 + 40;
  const std::string expected = toneTranscript();

  // In pieces of 20, 160 and 1000 ms; and once with the silence queued by injectSilence, which
  // the next process() decodes.
  for (const auto& [pieceMs, injected] : {std::pair<size_t, bool>{20, false}, {160, false}, {1000, false}, {160, true}}) {
    SCOPED_TRACE(std::to_string(pieceMs) + " ms pieces" + (injected ? ", the silence injected" : ""));
    StreamingEouAsrManager manager(nn::ModelConfiguration{}, StreamingChunkSize::ms160, 1280, true);
    manager.loadModels(folder);
    std::vector<std::string> partials, ends;
    size_t fed = 0;
    std::vector<size_t> endsAt;
    manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    manager.setEouCallback([&](const std::string& text) {
      ends.push_back(text);
      endsAt.push_back(fed);
    });
    const size_t piece = pieceMs * 16;
    const size_t streamed = injected ? 10 * 16000 : audio.size();
    for (size_t start = 0; start < streamed; start += piece) {
      const size_t n = std::min(piece, streamed - start);
      fed += n;
      manager.process(pcm(audio, start, n));
    }
    if (injected) {
      manager.injectSilence(3.0);
      fed = audio.size();
      manager.process(pcm(audio, 0, 0));
    }
    EXPECT_EQ(partials.size(), 63u) << "the tone's steps, each with a token or two";
    // Every call's pre-cache and new frames were the whole stream's (the encoder blanks both frames
    // of a call otherwise, and every later token with them).
    EXPECT_EQ(manager.finish(), expected) << "one token for every 80 ms of the tone, in order";
    ASSERT_FALSE(partials.empty());
    EXPECT_EQ(partials.back(), expected);
    EXPECT_EQ(ends, std::vector<std::string>{expected});
    EXPECT_EQ(endsAt, std::vector<size_t>{injected ? audio.size() : (kEndConfirmedAt + piece - 1) / piece * piece})
        << "once, 1280 ms of audio after the first step without a token";

    // What each call was given as "audio_signal": the whole stream's frames, 16 at a time, the
    // last call's filled with silence past the stream's end.
    const testsupport::TempDir dir;
    manager.saveDebugFeatures(dir.path() / "features.json");
    const auto dump = nlohmann::json::parse(std::ifstream(dir.path() / "features.json"))["mel_features"];
    const size_t steps = (whole.numFrames + 15) / 16;
    ASSERT_EQ(dump.size(), steps * 128 * 16) << "every frame decoded once";
    size_t differing = 0;
    for (size_t step = 0; step < steps; ++step)
      for (size_t band = 0; band < 128; ++band)
        for (size_t f = 0; f < 16; ++f) {
          const size_t frame = step * 16 + f;
          const float want = frame < static_cast<size_t>(whole.numFrames)
                                 ? whole.mel[band * static_cast<size_t>(whole.numFrames) + frame]
                                 : kSilence;
          if (dump[(step * 128 + band) * 16 + f].get<float>() != want && differing++ == 0)
            ADD_FAILURE() << "frame " << frame << ", band " << band << " is not the whole stream's";
        }
    EXPECT_EQ(differing, 0u);
  }
}

// The export was traced for 9 frames before the step's 16: the adapter joins the pre-cache in front,
// the two encoder frames of the step come out, and the joined window's last 9 frames are those just
// before the next step. Before the first audio the pre-cache is the front end's silence; a
// pre-cache of zeros would read as loud, and the fixture answers it with blanks.
TEST_F(EouPublished, TheEncoderTakesTheStepsNewFramesAfterThe9BeforeThem) {
  auto models = fetch();
  const nn::Model& encoder = models.at("streaming_encoder.mlmodelc");
  EXPECT_EQ(streamingEncoderGeometry(encoder.modelDescription(), StreamingChunkSize::ms160),
            (StreamingEncoderGeometry{true, 2560, 2560, 16, 2, 9}));
  NeMoMelSpectrogram front;
  const NeMoMelSpectrogram::FlatResult whole = front.computeFlat(stream());
  nn::MultiArray signal({1, 128, 16}, nn::MultiArrayDataType::float32);
  for (int64_t band = 0; band < 128; ++band)
    std::copy_n(whole.mel.begin() + band * whole.numFrames, 16, signal.data<float>() + band * 16);
  nn::MultiArray length({1}, nn::MultiArrayDataType::int32);
  length.set(0, 16);
  for (const auto& [preCache, tokens] : {std::pair{kSilence, std::vector<double>{1, 2}}, {0.0f, {1026, 1026}}}) {
    SCOPED_TRACE(preCache);
    nn::MultiArray pre({1, 128, 9}, nn::MultiArrayDataType::float32);
    pre.fill(preCache);
    const auto out = encoder.prediction(nn::DictionaryFeatureProvider{
        {"audio_signal", signal},
        {"audio_length", length},
        {"pre_cache", pre},
        {"cache_last_channel", nn::MultiArray({17, 1, 70, 512}, nn::MultiArrayDataType::float32)},
        {"cache_last_time", nn::MultiArray({17, 1, 512, 8}, nn::MultiArrayDataType::float32)},
        {"cache_last_channel_len", nn::MultiArray({1}, nn::MultiArrayDataType::int32)}});
    const nn::MultiArray encoded = *out.multiArray("encoded_output");
    ASSERT_EQ(encoded.shape(), (std::vector<int64_t>{1, 512, 2}));
    EXPECT_EQ((std::vector<double>{encoded.at({0, 0, 0}), encoded.at({0, 0, 1})}), tokens);
    const nn::MultiArray next = *out.multiArray("new_pre_cache");
    ASSERT_EQ(next.shape(), (std::vector<int64_t>{1, 128, 9}));
    for (int64_t band : {0, 42, 127})
      for (int64_t t = 0; t < 9; ++t) EXPECT_EQ(next.at({0, band, t}), signal.at({0, band, t + 7})) << band << " " << t;
    EXPECT_EQ(out.multiArray("new_cache_last_channel_len")->at(0), 1.0);
  }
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
      {"a graph traced for windows of 17 frames after 16",
       [&] {
         fs::copy_file(testsupport::fixturesDir() / "eou" / "published-misfit-window" / "encoder.onnx",
                       hub.root() / kRepo / kFolder / "encoder.onnx", fs::copy_options::overwrite_existing);
       },
       {"streaming_encoder.mlmodelc", "\"audio_signal\" has shape [1, 128, 25]", "[-1, 128, 33]"}},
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

// A folder laid out by an earlier version (windows of 17 frames with 16 before them, several
// shapes allowed) is refused by the adapter, so the download lays it out again.
TEST_F(EouPublished, AnEarlierLayoutForOverlappingWindowsIsLaidOutAgain) {
  fetch();
  const fs::path descriptor = folder / "streaming_encoder.mlmodelc" / "coremldata.bin";
  auto json = nlohmann::json::parse(std::ifstream(descriptor));
  for (auto& input : json["inputs"]) {
    if (input["name"] == "audio_signal") {
      input["shape"] = {1, 128, 17};
      input["sizeRanges"] = {{1, 1}, {128, 128}, {1, -1}};
    }
    if (input["name"] == "pre_cache") input["shape"] = {1, 128, 16};
  }
  fs::remove(descriptor);  // a hard link to the digest's file would change it too
  std::ofstream(descriptor) << json.dump();
  EXPECT_THROW(nn::Model::load(folder / "streaming_encoder.mlmodelc"), nn::ModelError);

  hub.clearRequests();
  auto models = fetch();
  EXPECT_EQ(streamingEncoderGeometry(models.at("streaming_encoder.mlmodelc").modelDescription(), StreamingChunkSize::ms160),
            (StreamingEncoderGeometry{true, 2560, 2560, 16, 2, 9}));
  EXPECT_THAT(hub.fetchedFiles(kRepo), testing::Contains(std::string(kFolder) + "encoder.onnx"));
}

// No published export runs 320 ms chunks: that variant keeps its own-format repository, and its
// download says why it fails. An encoder whose declared inputs fit neither the chunk size's windows
// nor its steps is refused at load, naming both.
TEST_F(EouPublished, AnEncoderOfAnotherChunkSizeIsRefusedNamingWhatDiffers) {
  try {
    fetch(Repo::parakeetEou320);
    ADD_FAILURE() << "loaded";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("no published export runs the end-of-utterance model in 320 ms chunks"));
    EXPECT_THAT(e.what(), HasSubstr("(the hub has no decoder.mlmodelc)"));
  }
  EXPECT_FALSE(fs::exists(cache.path() / "parakeet-eou-streaming" / "320ms" / "streaming_encoder.mlmodelc"));

  fetch();
  const struct {
    StreamingChunkSize chunk;
    fs::path folder;
    const char* message;
  } cases[] = {
      {StreamingChunkSize::ms320, folder,
       "takes \"audio_signal\" [1, 128, 16] and \"pre_cache\" [1, 128, 9], but 320ms chunks take windows of 64 mel "
       "frames with a pre-cache of 9, or steps of 32 new frames"},
      {StreamingChunkSize::ms160, testsupport::fixturesDir() / "eou" / "320ms",
       "takes \"audio_signal\" [1, 128, 1..] and \"pre_cache\" [1, 128, 9], but 160ms chunks take windows of 17 mel "
       "frames with a pre-cache of 16, or steps of 16 new frames"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    StreamingEouAsrManager manager(nn::ModelConfiguration{}, c.chunk);
    try {
      manager.loadModels(c.folder);
      ADD_FAILURE() << "loaded";
    } catch (const nn::ModelError& e) {
      EXPECT_EQ(e.code(), nn::ModelErrc::kGraphMismatch);
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

}  // namespace
}  // namespace corvane
