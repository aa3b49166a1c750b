// PocketTTS from its maker's published ONNX export, on a loopback hub that serves it as the real
// hub does (Tests/Fixtures/fixtures_pockettts_published.py: the export's five graphs with scripted
// insides, tokenizer.model, and the voice recording of the built-in voice in its own repository).
// Everything goes through the synthesiser's own entry point: the fetch lays the export out as the
// synthesiser's bundles and data folder, and what it speaks and clones is what the scripted
// graphs make of the text, the voice prompt and every state carried from step to step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsManager.hpp"
#include "PocketTtsTestSupport.hpp"
#include "Platform/NeuralAdapters/PocketTtsAdapters.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testsupport::LoopbackHub;
using Rule = LoopbackHub::Rule;
using ttstest::errorText;
using platform::nn::Model;
using platform::nn::pockettts::kMimiStates;

constexpr const char* kExport = "KevinAHM/pocket-tts-onnx";
constexpr const char* kVoices = "kyutai/tts-voices";
constexpr std::size_t kFrame = 1920;

const fs::path kFixture = testsupport::fixturesDir() / "pockettts_published";

std::vector<float> floatsOf(const fs::path& file) {
  const std::string bytes = ttstest::readBytes(file);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// The mean of each 1920-sample frame of a recording: what the scripted encoder makes of it.
std::vector<float> frameMeans(const fs::path& wav, std::size_t frames) {
  const auto samples = testsupport::readWav16(wav).mono();
  std::vector<float> means;
  for (std::size_t f = 0; f < frames && (f + 1) * kFrame <= samples.size(); ++f) {
    double sum = 0;
    for (std::size_t i = 0; i < kFrame; ++i) sum += samples[f * kFrame + i];
    means.push_back(static_cast<float>(sum / kFrame));
  }
  return means;
}

class PocketTtsPublished : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.addTree(kExport, "", kFixture / "hub" / kExport);
    hub.addTree(kVoices, "", kFixture / "hub" / kVoices);
    hub.serveLinked({".onnx", ".wav"});
  }
  fs::path repo() const { return ttstest::cachedRepository(home.path()); }
  bool anyRequiredPresent() const { return ttstest::anySynthesisNamePresent(repo()); }
  std::vector<std::string> modelsFolder() const { return ttstest::modelsFolderEntries(repo()); }
  std::vector<std::string> fetched(const std::string& repository) const {
    std::vector<std::string> out;
    const std::string prefix = "/" + repository + "/resolve/";
    for (const auto& r : hub.requests())
      if (!r.content && r.path.starts_with(prefix)) out.push_back(r.path.substr(r.path.find('/', prefix.size()) + 1));
    return out;
  }
  // The prompt of the built-in voice as the scripted encoder makes it from the published recording.
  std::vector<float> albaMeans() const {
    return frameMeans(kFixture / "hub" / kVoices / "alba-mackenna" / "casual.wav", 125);
  }

  LoopbackHub hub;
  testsupport::TempDir home;
  testsupport::ScopedEnv homeEnv{"HOME", home.path().string()};
  testsupport::ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
  testsupport::ScopedEnv token{"HF_TOKEN", std::nullopt};
};

// The audio the scripted graphs make of a chunk whose tokens are `ids`, spoken with `prompt`
// (its frames' first values), starting at decoder frame `first`: per frame j, the latent (the id of
// token j mod T, the voice's position-weighted sum, the previous latent's first value or the start
// latent's, the frames so far, the markers of every layer's cache), then each decoder state's probe.
std::vector<float> scriptedChunk(const std::vector<std::int64_t>& ids, const std::vector<float>& prompt,
                                 std::size_t frames, float start) {
  const auto tokens = static_cast<double>(ids.size());
  double voice = 0;
  for (std::size_t f = 0; f < prompt.size(); ++f) voice += static_cast<double>(f + 1) * prompt[f];
  std::vector<float> samples;
  std::vector<float> previous;
  for (std::size_t n = 0; n < frames; ++n) {
    std::vector<float> frame(kFrame, 0.0f);
    frame[0] = static_cast<float>(ids[n % ids.size()]);
    frame[1] = static_cast<float>(voice / 1000);
    frame[2] = n == 0 ? start : previous[0];
    frame[3] = static_cast<float>(n + 1) / 100;
    frame[4] = static_cast<float>(91.0 * (2.0 * static_cast<double>(prompt.size()) + tokens + 3.0 * (n + 1)) / 1000);
    for (std::size_t k = 0; k < kMimiStates.size(); ++k) {
      const std::string_view name = kMimiStates[k].first;
      float probe = static_cast<float>(n * (k + 1));
      if (name.ends_with("_first")) probe = n == 0 ? 1.0f : 0.0f;
      if (name == "upsample_partial") {
        probe = 0;
        for (std::size_t i = 0; n > 0 && i < 8; ++i) probe += previous[i];
      }
      frame[32 + k] = probe;
    }
    previous.assign(frame.begin(), frame.begin() + 32);
    samples.insert(samples.end(), frame.begin(), frame.end());
  }
  return samples;
}

void expectNear(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], 2e-3 + 1e-5 * std::fabs(want[i])) << "sample " << i % kFrame << " of frame " << i / kFrame;
}

TEST_F(PocketTtsPublished, TheExportIsLaidOutAsTheSynthesiserReadsItAndSpeaksTheScriptedAudio) {
  PocketTtsManager manager;
  manager.initialize();
  EXPECT_EQ(fetched(kExport),
            (std::vector<std::string>{"onnx/flow_lm_main_int8.onnx", "onnx/flow_lm_flow_int8.onnx",
                                      "onnx/mimi_decoder_int8.onnx", "onnx/mimi_encoder.onnx",
                                      "onnx/text_conditioner.onnx", "tokenizer.model"}))
      << "the int8 graphs where published, each file once";
  EXPECT_EQ(fetched(kVoices), std::vector<std::string>{"alba-mackenna/casual.wav"});
  EXPECT_TRUE(fs::equivalent(repo() / "cond_step.mlmodelc/flow_lm_main_int8.onnx",
                             repo() / "flowlm_step.mlmodelc/flow_lm_main_int8.onnx"));
  EXPECT_TRUE(fs::exists(repo() / "mimi_encoder.mlmodelc")) << "the built-in voice needed it: it stays for cloning";
  EXPECT_EQ(modelsFolder(), std::vector<std::string>{"pocket-tts"});
  EXPECT_FALSE(fs::exists(repo() / "onnx")) << "the originals live on in the bundles";

  // The data folder: the conditioner's rows, the graph's own start latent, the tokenizer as
  // published, the decoder's states in its graph's shapes (the flags set), the encoded voice.
  const fs::path constants = repo() / "constants_bin";
  const std::vector<float> table = floatsOf(constants / "text_embed_table.bin");
  ASSERT_EQ(table.size(), 4001u * 1024u);
  for (const std::size_t row : {0u, 7u, 4000u}) {
    EXPECT_EQ(table[row * 1024], static_cast<float>(row));
    EXPECT_EQ(table[row * 1024 + 1], 1.0f);
  }
  const std::vector<float> bos = floatsOf(constants / "bos_emb.bin");
  ASSERT_EQ(bos.size(), 32u);
  EXPECT_FLOAT_EQ(bos[0], 0.5f);
  EXPECT_FLOAT_EQ(bos[31], 0.81f);
  EXPECT_EQ(ttstest::readBytes(constants / "tokenizer.model"), ttstest::readBytes(kFixture / "hub" / kExport / "tokenizer.model"));
  const auto manifest = nlohmann::json::parse(ttstest::readBytes(constants / "manifest.json"))["mimi_init_state"];
  ASSERT_EQ(manifest.size(), 26u);
  EXPECT_EQ(manifest["upsample_partial"]["shape"], nlohmann::json({1, 4, 0})) << "a size the graph leaves open starts empty";
  EXPECT_EQ(manifest["attn0_cache"]["shape"], nlohmann::json({2, 1, 4, 1, 2}));
  EXPECT_EQ(manifest["attn0_cache"]["bytes"], 64);
  EXPECT_EQ(floatsOf(constants / "mimi_init_state" / "res1_conv0_first.bin"), std::vector<float>{1.0f});
  EXPECT_EQ(floatsOf(constants / "mimi_init_state" / "attn1_offset.bin"), std::vector<float>{0.0f});
  const PocketTtsVoiceData alba = PocketTtsConstantsLoader::loadVoice("alba", repo());
  const std::vector<float> means = albaMeans();
  ASSERT_EQ(means.size(), 125u);
  for (std::size_t f = 0; f < 125; ++f) {
    ASSERT_NEAR(alba.audioPrompt[f * 1024], means[f], 1e-6) << f;
    ASSERT_EQ(alba.audioPrompt[f * 1024 + 1], 2.0f) << "no vector before the voice's first frame";
  }

  // Text becomes the scripted audio: one frame per token, then the end of speech at frame T and
  // the frames after it (four words or fewer: three, and two more).
  const std::string text = "hi";
  const auto [spoken, framesAfterEos] = PocketTtsSynthesizer::normalizeText(text);
  const auto ids = PocketTtsConstantsLoader::load(repo()).tokenizer.encode(spoken);
  ASSERT_GT(ids.size(), 3u);
  const auto result = manager.synthesizeDetailed(text, "alba", 0.7f, false, 5);
  EXPECT_EQ(result.eosStep, static_cast<std::int64_t>(ids.size()));
  const std::size_t frames = ids.size() + static_cast<std::size_t>(framesAfterEos) + 2;
  EXPECT_EQ(result.frameCount, static_cast<std::int64_t>(frames));
  std::vector<float> prompt;
  for (std::size_t f = 0; f < 125; ++f) prompt.push_back(alba.audioPrompt[f * 1024]);
  expectNear(result.samples, scriptedChunk(ids, prompt, frames, bos[0]));

  hub.clearRequests();
  PocketTtsManager again;
  again.initialize();
  EXPECT_TRUE(hub.requests().empty()) << "a complete cache needs no hub";
}

// A cache that lacks one name gets that name's published files alone, laid out as before; what it
// holds stays.
TEST_F(PocketTtsPublished, OneMissingNameFetchesOnlyWhatMakesIt) {
  PocketTtsResourceDownloader::ensureModels();
  const auto contents = [&](const std::string& name) {
    std::map<std::string, std::string> bytes;
    for (const auto& file : testsupport::filesUnder(repo() / name)) bytes[file] = ttstest::readBytes(repo() / name / file);
    return bytes;
  };
  const struct {
    const char* missing;
    std::vector<std::string> fromExport, fromVoices;
  } cases[] = {
      {"mimi_decoder_v2.mlmodelc", {"onnx/mimi_decoder_int8.onnx"}, {}},
      {"constants_bin", {"onnx/text_conditioner.onnx", "tokenizer.model"}, {"alba-mackenna/casual.wav"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    const auto before = contents(c.missing);
    ASSERT_FALSE(before.empty());
    fs::remove_all(repo() / c.missing);
    hub.clearRequests();
    EXPECT_EQ(PocketTtsResourceDownloader::ensureModels(), repo());
    EXPECT_EQ(fetched(kExport), c.fromExport);
    EXPECT_EQ(fetched(kVoices), c.fromVoices);
    EXPECT_EQ(contents(c.missing), before);
    for (const auto& entry : fs::directory_iterator(repo())) EXPECT_FALSE(fs::is_symlink(entry.symlink_status())) << entry.path();
    EXPECT_EQ(modelsFolder(), std::vector<std::string>{"pocket-tts"});
    EXPECT_FALSE(fs::exists(repo() / "onnx"));
  }
}

// What a synthesiser that loses one of its carried values would hear instead: each fault changes
// the audio the scripted graphs make.
TEST_F(PocketTtsPublished, EveryCarriedValueShowsInTheAudio) {
  PocketTtsManager manager;
  manager.initialize();
  const PocketTtsVoiceData alba = PocketTtsConstantsLoader::loadVoice("alba", repo());
  const auto reference = manager.synthesize("hi", alba, 0.0f, false, 1);

  // A voice prompt with a vector before its first frame (as newer exports' voices have).
  PocketTtsVoiceData leading = alba;
  leading.audioPrompt.insert(leading.audioPrompt.begin(), 1024, 0.1f);
  leading.audioPrompt[1] = 2.0f;
  leading.promptLength = 126;
  EXPECT_NE(manager.synthesize("hi", leading, 0.0f, false, 1), reference);

  // A cache not carried from the prefill into the first frame.
  const Model condStep = Model::load(repo() / "cond_step.mlmodelc");
  const Model flowStep = Model::load(repo() / "flowlm_step.mlmodelc");
  auto carried = PocketTtsSynthesizer::prefillKVCache(alba, {std::vector<float>(1024, 0.0f)}, condStep);
  auto fresh = PocketTtsSynthesizer::emptyKVCacheState();
  const auto nan = PocketTtsSynthesizer::createNaNSequence();
  const auto bos = PocketTtsSynthesizer::createBosEmbedding(std::vector<float>(32, 0.5f));
  EXPECT_NE(PocketTtsSynthesizer::runFlowLMStep(nan, bos, carried, flowStep).first.toFloatVector(),
            PocketTtsSynthesizer::runFlowLMStep(nan, bos, fresh, flowStep).first.toFloatVector());

  // A state carried into another state's place between two frames.
  const Model decoder = Model::load(repo() / "mimi_decoder_v2.mlmodelc");
  auto mimi = PocketTtsSynthesizer::loadMimiInitialState(repo());
  const std::vector<float> latent(32, 0.25f);
  PocketTtsSynthesizer::runMimiDecoder(latent, mimi, decoder);
  auto swapped = mimi;
  std::swap(swapped.tensors.at("conv0_prev"), swapped.tensors.at("res0_conv0_prev"));
  EXPECT_NE(PocketTtsSynthesizer::runMimiDecoder(latent, swapped, decoder),
            PocketTtsSynthesizer::runMimiDecoder(latent, mimi, decoder));

  // A wrong row of the embedding table.
  const fs::path table = repo() / "constants_bin" / "text_embed_table.bin";
  std::string rows = ttstest::readBytes(table);
  std::rotate(rows.begin(), rows.begin() + 4096, rows.end());
  ttstest::writeBytes(table, rows);
  PocketTtsManager shifted;
  shifted.initialize();
  EXPECT_NE(shifted.synthesize("hi", alba, 0.0f, false, 1), reference);
}

TEST_F(PocketTtsPublished, AClonedVoiceIsTheScriptedPromptOfItsRecording) {
  PocketTtsManager manager;
  EXPECT_FALSE(manager.isVoiceCloningAvailable());
  const fs::path wav = kFixture / "hub" / kVoices / "someone-else" / "merchant.wav";
  const PocketTtsVoiceData voice = manager.cloneVoice(wav);
  EXPECT_TRUE(manager.isVoiceCloningAvailable());
  const std::vector<float> means = frameMeans(wav, 250);
  ASSERT_EQ(voice.promptLength, 25);  // two seconds, padded to whole frames
  for (std::size_t f = 0; f < means.size(); ++f) {
    EXPECT_NEAR(voice.audioPrompt[f * 1024], means[f], 1e-6) << f;
    EXPECT_EQ(voice.audioPrompt[f * 1024 + 1], 2.0f);
  }
  EXPECT_EQ(fetched(kExport).size(), 6u) << "the encoder came with the synthesis set, once";

  // The encoder alone missing from a complete cache comes again through the published row.
  fs::remove_all(repo() / "mimi_encoder.mlmodelc");
  hub.clearRequests();
  PocketTtsManager later;
  const PocketTtsVoiceData same = later.cloneVoice(wav);
  EXPECT_EQ(same.audioPrompt, voice.audioPrompt);
  EXPECT_EQ(fetched(kExport), std::vector<std::string>{"onnx/mimi_encoder.onnx"});
}

// The export's cache holds 1000 positions: a chunk whose prompt alone outgrows our own 512 is
// spoken, and one whose prompt and text outgrow the 1000 is refused before any frame.
TEST_F(PocketTtsPublished, ChunksKeepWithinTheExportsCache) {
  PocketTtsManager manager;
  manager.initialize();
  const auto ids = PocketTtsConstantsLoader::load(repo()).tokenizer.encode(PocketTtsSynthesizer::normalizeText("hi").first);
  const auto result = manager.synthesizeDetailed("hi", std::nullopt, 0.7f, false, 2);
  const auto prompt = [](std::int64_t frames) {
    PocketTtsVoiceData voice{std::vector<float>(static_cast<std::size_t>(frames) * 1024, 0.0f), frames};
    for (std::int64_t f = 0; f < frames; ++f) voice.audioPrompt[static_cast<std::size_t>(f * 1024 + 1)] = 2.0f;
    return voice;
  };
  const std::vector<std::uint8_t> wav = manager.synthesize("hi", prompt(600), 0.7f, false, 2);
  EXPECT_EQ(wav.size(), 44u + 2u * kFrame * static_cast<std::size_t>(result.frameCount)) << "every frame, to the end of speech";
  const std::int64_t beyond = 1000 - static_cast<std::int64_t>(ids.size());
  EXPECT_EQ(errorText([&] { manager.synthesize("hi", prompt(beyond), 0.7f, false, 2); }),
            "Processing failed: Chunk 1 needs 1000 key-value cache positions for its voice prompt and text, and the "
            "cache holds 1000");
}

// Each failure gives one error saying what went wrong, and leaves nothing that counts as present;
// once the hub is mended the next attempt completes.
TEST_F(PocketTtsPublished, AFailedFetchLeavesNothingThatCountsAsPresent) {
  const fs::path served = hub.root() / kExport;
  const std::string decoder = ttstest::readBytes(served / "onnx/mimi_decoder_int8.onnx");
  const std::string tokenizer = ttstest::readBytes(served / "tokenizer.model");
  const fs::path recording = hub.root() / kVoices / "alba-mackenna/casual.wav";
  const std::string voice = ttstest::readBytes(recording);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"a graph cut off half-way",
       [&] {
         hub.setRules({Rule{.path = LoopbackHub::contentPath(kExport, "onnx/mimi_decoder_int8.onnx"),
                            .body = std::string(decoder.size() / 2, 'x'), .cut = true}});
       },
       "onnx/mimi_decoder_int8.onnx"},
      {"a file the export lacks",
       [&] { fs::rename(served / "onnx/text_conditioner.onnx", served / "text_conditioner.moved"); },
       "has no file onnx/text_conditioner.onnx"},
      {"a tokenizer of another model version",
       [&] {
         std::vector<std::pair<std::string, float>> pieces;
         for (int i = 0; i < 4002; ++i) pieces.emplace_back("p" + std::to_string(i), -1.0f);
         ttstest::writeBytes(served / "tokenizer.model", ttstest::sentencePieceModel(pieces));
       },
       "tokenizer.model: it has 4002 pieces, more than the 4001 rows of the text embedding table"},
      {"a voice recording shorter than a voice prompt",
       [&] {
         testsupport::writeWav16(hub.root() / kVoices / "alba-mackenna/casual.wav", std::vector<float>(9 * 24000, 0.1f),
                                 24000, 1);
       },
       "casual.wav: it gives 113 frames, fewer than the 125 of a voice prompt"},
      {"a graph whose states do not fit",
       [&] { fs::copy_file(kFixture / "variants" / "mimi_decoder_reordered.onnx", served / "onnx/mimi_decoder_int8.onnx",
                           fs::copy_options::overwrite_existing); },
       "\"state_1\" is int64 [1], which cannot be attn0_cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    PocketTtsManager manager;
    const std::string error = errorText([&] { manager.initialize(); });
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_FALSE(manager.isAvailable());
    EXPECT_FALSE(anyRequiredPresent());
    EXPECT_EQ(modelsFolder(), std::vector<std::string>{}) << "no staging folder left behind";
    // Mended for the next case.
    hub.setRules({});
    if (fs::exists(served / "text_conditioner.moved")) fs::rename(served / "text_conditioner.moved", served / "onnx/text_conditioner.onnx");
    ttstest::writeBytes(served / "onnx/mimi_decoder_int8.onnx", decoder);
    ttstest::writeBytes(served / "tokenizer.model", tokenizer);
    ttstest::writeBytes(recording, voice);
  }
  PocketTtsManager manager;
  manager.initialize();
  EXPECT_EQ(manager.synthesizeDetailed("hi", std::nullopt, 0.7f, false, 3).eosStep.has_value(), true);
}

}  // namespace
}  // namespace corvane
