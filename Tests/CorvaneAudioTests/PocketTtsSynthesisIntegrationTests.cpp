// The synthesiser's steps and loop on the fixture models (Tests/Fixtures/fixtures_pockettts.py),
// read from a model cache under a private home folder.

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsError.hpp"
#include "CorvaneAudio/TTS/Shared/AudioPostProcessor.hpp"
#include "PocketTtsTestSupport.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ttstest::errorText;
using platform::nn::Model;
using platform::nn::MultiArray;
using platform::nn::MultiArrayDataType;
using S = PocketTtsSynthesizer;

constexpr float kCounterStart = 1000.0f;          // the fixture decoder's first frame counter
const float kEulerFactor = std::pow(0.875f, 8.0f);  // what is left of x0 - c after eight steps

std::vector<float> bosLatent() {
  std::vector<float> bos(32);
  for (int i = 0; i < 32; ++i) bos[static_cast<std::size_t>(i)] = 0.5f + 0.01f * static_cast<float>(i);
  return bos;
}

class PocketTtsFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testsupport::TempDir;
    homeEnv_ = new testsupport::ScopedEnv("HOME", home_->path().string());
    registry_ = new testsupport::ScopedEnv("REGISTRY_URL", testsupport::unreachableLoopbackURL());
    ttstest::installRepository(home_->path(), true);
    store_ = new PocketTtsModelStore;
    store_->loadIfNeeded();
  }
  static void TearDownTestSuite() {
    delete store_;
    delete registry_;
    delete homeEnv_;
    delete home_;
  }

  static Model model(const char* file) { return Model::load(ttstest::fixtureRepository() / file); }
  static Model variant(const char* file) { return Model::load(ttstest::fixtureVariant(file)); }

  // The number of tokens of a chunk once normalised, as the loop counts them.
  static std::int64_t tokens(const std::string& chunk) {
    return static_cast<std::int64_t>(store_->constants()->tokenizer.encode(S::normalizeText(chunk).first).size());
  }

  static S::SynthesisResult synthesize(const std::string& text, const PocketTtsVoiceData& voice,
                                       std::optional<std::uint64_t> seed, float temperature = 0.0f, bool deEss = false) {
    return S::withModelStore(*store_, [&] { return S::synthesize(text, voice, temperature, seed, deEss); });
  }

  static testsupport::TempDir* home_;
  static testsupport::ScopedEnv* homeEnv_;
  static testsupport::ScopedEnv* registry_;
  static PocketTtsModelStore* store_;
};

testsupport::TempDir* PocketTtsFixture::home_ = nullptr;
testsupport::ScopedEnv* PocketTtsFixture::homeEnv_ = nullptr;
testsupport::ScopedEnv* PocketTtsFixture::registry_ = nullptr;
PocketTtsModelStore* PocketTtsFixture::store_ = nullptr;

TEST_F(PocketTtsFixture, PrefillPushesVoiceFramesThenTextRows) {
  const Model condStep = store_->condStep();
  const std::vector<std::vector<float>> rows(3, std::vector<float>(1024, 0.0f));
  S::KVCacheState state = S::prefillKVCache(ttstest::voicePrompt(2, 5.0f), rows, condStep);
  EXPECT_EQ(state.positions[0].at(0), 5.0);   // one position per pushed token
  EXPECT_EQ(state.positions[1].at(0), 10.0);  // the voice frames' last values
  ASSERT_EQ(state.caches.size(), 6u);
  EXPECT_EQ(state.caches[5].shape(), (std::vector<std::int64_t>{2, 1, 512, 16, 64}));

  state = S::prefillKVCache(PocketTtsVoiceData{}, {}, condStep);
  EXPECT_EQ(state.positions[0].at(0), 0.0);

  // A prompt shorter than its frame count is refused, not read past its end.
  const PocketTtsVoiceData truncated{std::vector<float>(1024 * 2 - 1), 2};
  EXPECT_EQ(errorText([&] { S::prefillKVCache(truncated, {}, condStep); }),
            "Processing failed: Voice prompt holds 2047 values, too few for 2 frames of 1024");
}

TEST_F(PocketTtsFixture, StepsNameTheMissingOutputAndKeepEarlierLayers) {
  S::KVCacheState state = S::emptyKVCacheState();
  const S::KVCacheState before = state;
  const MultiArray token({1, 1, 1024}, MultiArrayDataType::float32);
  EXPECT_EQ(errorText([&] { S::runCondStep(token, state, variant("cond_step_no_var_864.mlmodelc")); }),
            "Processing failed: Missing cond_step position output: var_864");
  EXPECT_FALSE(state.caches[0].isSameObject(before.caches[0]));  // layer 0 was replaced
  EXPECT_TRUE(state.caches[1].isSameObject(before.caches[1]));

  EXPECT_EQ(errorText([&] {
              S::runFlowLMStep(S::createNaNSequence(), S::createBosEmbedding(bosLatent()), state,
                               variant("flowlm_step_no_outputs.mlmodelc"));
            }),
            "Processing failed: Missing flowlm_step transformer output");

  S::MimiState mimi = S::loadMimiInitialState(store_->repoDir());
  const auto counter = mimi.tensors.at("upsample_partial");
  EXPECT_EQ(errorText([&] { S::runMimiDecoder(std::vector<float>(32), mimi, variant("mimi_decoder_no_var_82.mlmodelc")); }),
            "Processing failed: Missing Mimi state output: var_82 (for upsample_partial)");
  EXPECT_TRUE(mimi.tensors.at("upsample_partial").isSameObject(counter));
}

TEST_F(PocketTtsFixture, FlowLMStepGivesTheTransformerOutputAndElementZeroAsEosLogit) {
  S::KVCacheState state = S::emptyKVCacheState();
  state.positions[0].set(0, 5.0);
  state.positions[1].set(0, 10.0);
  const auto [out, eos] = S::runFlowLMStep(S::createNaNSequence(), S::createBosEmbedding(bosLatent()), state,
                                           store_->flowlmStep());
  EXPECT_EQ(eos, -5.0f);  // the fixture's second element is 1000
  const std::vector<float> values = out.toFloatVector();
  ASSERT_EQ(values.size(), 1024u);
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], bosLatent()[i % 32]);  // NaN start -> BOS
  EXPECT_EQ(state.positions[0].at(0), 6.0);
}

TEST_F(PocketTtsFixture, FlowDecodeIntegratesEightEulerStepsFromScaledNoise) {
  const Model decoder = store_->flowDecoder();
  MultiArray transformer({1, 1, 1024}, MultiArrayDataType::float32);
  std::vector<float> c(1024);
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = 0.1f * static_cast<float>(i % 32) - 1.0f;
  transformer.assign(c);

  // No steps: the noise alone, and no model call (a flow-LM model would fail as a decoder).
  SeededRNG a(11), b(11);
  const std::vector<float> noise = S::flowDecode(transformer, 0, 0.49f, store_->condStep(), a);
  SeededRNG unit(11);
  const std::vector<float> unitNoise = S::flowDecode(transformer, 0, 1.0f, store_->condStep(), unit);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(noise[i], 0.7f * unitNoise[i]);

  // x8 = c + (x0 - c) (7/8)^8.
  const std::vector<float> x = S::flowDecode(transformer, 8, 0.49f, decoder, b);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_NEAR(x[i], c[i] + (noise[i] - c[i]) * kEulerFactor, 1e-5f);
  EXPECT_EQ(a.state(), b.state());  // the steps draw nothing more

  SeededRNG cold(3);
  const std::vector<float> zero = S::flowDecode(transformer, 8, 0.0f, decoder, cold);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_NEAR(zero[i], c[i] * (1 - kEulerFactor), 1e-5f);
  EXPECT_NE(cold.state(), SeededRNG(3).state());  // temperature 0 still draws its noise
}

TEST_F(PocketTtsFixture, MimiDecoderCarriesItsStateAndReadsHalfFloatAudio) {
  std::vector<float> latent(32);
  for (std::size_t i = 0; i < 32; ++i) latent[i] = static_cast<float>(i) / 8.0f;
  for (const char* bundle : {"", "mimi_decoder_f16.mlmodelc"}) {
    SCOPED_TRACE(bundle);
    const Model decoder = *bundle ? variant(bundle) : store_->mimiDecoder();
    S::MimiState state = S::loadMimiInitialState(store_->repoDir());
    EXPECT_TRUE(state.tensors.contains("unused_state"));  // passed along, ignored by the model
    for (int frame = 0; frame < 3; ++frame) {
      const std::vector<float> samples = S::runMimiDecoder(latent, state, decoder);
      ASSERT_EQ(samples.size(), 1920u);
      for (std::size_t i = 0; i < samples.size(); i += 97)
        ASSERT_NEAR(samples[i], latent[i % 32] + kCounterStart + static_cast<float>(frame), 0.5f);
    }
    EXPECT_EQ(state.tensors.at("upsample_partial").at(0), kCounterStart + 3);
    EXPECT_EQ(state.tensors.at("attn0_cache").toFloatVector(), (std::vector<float>{1, 2}));
  }
}

// The latent of a chunk's frame j at temperature 0: each frame pulls the previous latent (the BOS
// latent first) toward itself by (1 - (7/8)^8).
std::vector<float> coldLatent(std::int64_t j) {
  std::vector<float> latent = bosLatent();
  for (std::int64_t k = 0; k <= j; ++k)
    for (float& v : latent) v = v * (1 - kEulerFactor);
  return latent;
}

TEST_F(PocketTtsFixture, ChunksEndAfterTheirEndOfSpeechOrAtTheirBudget) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> eosAt;  // none: no end of speech
    std::int64_t frames;
    float offset = 0.5f;  // the EOS logit's margin above -4 at eosAt
  };
  const Case cases[] = {
      {"the quick brown fox jumps over the lazy dog", 40, 43},  // 1 frame after EOS, plus 2
      {"hello there", 10, 15},                                  // a short text: 3 frames after EOS, plus 2
      {"hello there", 11, 16, 1.0f},                            // a logit of exactly -4 (step 10) is not EOS
      {"hello", std::nullopt, 37},                              // the budget of one word
      {" ", std::nullopt, 25},                                  // nothing to say: one chunk, 25 frames
      {"one two three four five six seven eight nine ten", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The EOS logit at step s is (prefill + s) - E, with E the prompt's last value: one frame here.
    const std::int64_t prefill = 1 + tokens(c.text);
    const float offset = c.eosAt ? static_cast<float>(prefill + *c.eosAt) + 4.0f - c.offset : 1e6f;
    const S::SynthesisResult result = synthesize(c.text, ttstest::voicePrompt(1, offset), 1);
    EXPECT_EQ(result.frameCount, c.frames);
    EXPECT_EQ(result.eosStep, c.eosAt);
    EXPECT_EQ(result.samples.size(), static_cast<std::size_t>(c.frames) * 1920);
    ASSERT_EQ(result.audio.size(), 44 + 2 * result.samples.size());
    EXPECT_EQ(std::string(result.audio.begin(), result.audio.begin() + 4), "RIFF");
  }
}

TEST_F(PocketTtsFixture, ChunksJoinIntoOneStreamWithTheDecoderStateCarriedOn) {
  // Words the tokenizer spells letter by letter: many tokens for few frames.
  const std::string word = "zzzzzzzzzz";
  const std::string sentence = "Zzzzzzzzzz " + word + " " + word + ". ";
  const std::string text = sentence + sentence + sentence;
  const PocketTtsVoiceData voice = ttstest::voicePrompt(1, 1e6f);
  const std::vector<std::string> chunks = S::chunkText(text, store_->constants()->tokenizer, 50);
  ASSERT_GE(chunks.size(), 2u);

  const S::SynthesisResult result = synthesize(text, voice, 9);
  std::int64_t frame = 0;
  for (const std::string& chunk : chunks) {
    const std::int64_t frames = std::min(S::estimateMaxFrames(chunk), 512 - 1 - tokens(chunk));
    for (std::int64_t j = 0; j < frames; ++j, ++frame) {
      // Samples are the chunk's own latent (restarting from BOS) plus the decoder's running counter.
      const std::vector<float> latent = coldLatent(j);
      const std::size_t at = static_cast<std::size_t>(frame) * 1920;
      ASSERT_LT(at + 1919, result.samples.size());
      for (std::size_t i = 0; i < 1920; i += 131)
        ASSERT_NEAR(result.samples[at + i], latent[i % 32] + kCounterStart + static_cast<float>(frame), 1e-3f)
            << "frame " << frame;
    }
  }
  EXPECT_EQ(result.frameCount, frame);
  EXPECT_EQ(result.eosStep, std::nullopt);
}

TEST_F(PocketTtsFixture, SeedsReproduceTheNoiseAndDeEssingKeepsTheFirstSample) {
  const PocketTtsVoiceData voice = ttstest::voicePrompt(1, 1e6f);
  const auto first = synthesize("hello world", voice, 5, 0.7f);
  EXPECT_EQ(synthesize("hello world", voice, 5, 0.7f).samples, first.samples);
  EXPECT_NE(synthesize("hello world", voice, 6, 0.7f).samples, first.samples);
  EXPECT_NE(synthesize("hello world", voice, std::nullopt, 0.7f).samples,
            synthesize("hello world", voice, std::nullopt, 0.7f).samples);

  // De-essing is the rumble filter and the -3 dB shelf at 24 kHz over the joined frames.
  std::vector<float> expected = first.samples;
  AudioPostProcessor::applyTtsPostProcessing(expected, 24000.0f, -3.0f, false);
  EXPECT_EQ(synthesize("hello world", voice, 5, 0.7f, true).samples, expected);

  EXPECT_EQ(errorText([&] { synthesize("hello", voice, 5, -0.1f); }),
            "Processing failed: Temperature must be 0 or more, not -0.100000");
}

TEST_F(PocketTtsFixture, TwoSynthesesAtOnceOnOneStoreKeepTheirOwnState) {
  const PocketTtsVoiceData voice = ttstest::voicePrompt(1, 1e6f);
  const auto alone1 = synthesize("the quick brown fox", voice, 1, 0.7f);
  const auto alone2 = synthesize("the quick brown fox", voice, 2, 0.7f);
  S::SynthesisResult together1, together2;
  std::thread t1([&] { together1 = synthesize("the quick brown fox", voice, 1, 0.7f); });
  std::thread t2([&] { together2 = synthesize("the quick brown fox", voice, 2, 0.7f); });
  t1.join();
  t2.join();
  EXPECT_EQ(together1.samples, alone1.samples);
  EXPECT_EQ(together2.samples, alone2.samples);
  EXPECT_NE(alone1.samples, alone2.samples);
}

TEST_F(PocketTtsFixture, NoChunkRunsPastTheKeyValueCache) {
  // 450 prompt frames and the text's tokens leave fewer positions than the ten words' budget.
  const std::string text = "one two three four five six seven eight nine ten";
  const std::int64_t prefill = 450 + tokens(text);
  ASSERT_LT(512 - prefill, S::estimateMaxFrames(text));
  const S::SynthesisResult result = synthesize(text, ttstest::voicePrompt(450, 1e6f), 1);
  EXPECT_EQ(result.frameCount, 512 - prefill);

  // A prompt and text that fill the cache are refused before any model runs.
  const std::int64_t frames = 512 - tokens("hello");
  EXPECT_EQ(errorText([&] { synthesize("hello", ttstest::voicePrompt(frames, 1e6f), 1); }),
            "Processing failed: Chunk 1 needs 512 key-value cache positions for its voice prompt and text, and the "
            "cache holds 512");
}

TEST_F(PocketTtsFixture, ARunWithoutSpacesLongerThanTheCacheIsSpokenInPieces) {
  // 520 letters the tokenizer spells one by one: more tokens than one chunk's cache positions.
  const std::string run(520, 'z');
  ASSERT_GT(1 + tokens(run), 512);
  const std::vector<std::string> chunks = S::chunkText(run, store_->constants()->tokenizer, 50);
  std::string joined;
  for (const std::string& chunk : chunks) {
    EXPECT_LE(static_cast<std::int64_t>(store_->constants()->tokenizer.encode(chunk).size()), 50);
    joined += chunk;
  }
  EXPECT_EQ(joined, run);
  // An end of speech at once: each chunk, one short word, takes 3 frames after it, plus 2.
  const S::SynthesisResult result = synthesize(run, ttstest::voicePrompt(1, 0.0f), 1);
  EXPECT_EQ(result.frameCount, 5 * static_cast<std::int64_t>(chunks.size()));
}

TEST_F(PocketTtsFixture, BuiltInVoicesAreReadOncePerNameAsPassed) {
  const fs::path file = store_->repoDir() / "constants_bin" / "alba_audio_prompt.bin";
  const std::string saved = ttstest::readBytes(file);
  const PocketTtsVoiceData alba = store_->voiceData("alba");
  EXPECT_EQ(alba.promptLength, 125);
  EXPECT_EQ(store_->voiceData("alba!"), alba);  // the same file under a second name
  fs::remove(file);
  EXPECT_EQ(store_->voiceData("alba"), alba);  // both names now come from the cache
  EXPECT_EQ(store_->voiceData("alba!"), alba);
  EXPECT_THROW(store_->voiceData("alba?"), PocketTtsConstantsLoader::LoadError);
  ttstest::writeBytes(file, saved);

  // The built-in voice through the loop: 125 frames whose last values add up to 10000, no EOS.
  const auto result =
      S::withModelStore(*store_, [] { return S::synthesize("hello there", std::string("alba"), 0.0f, 1, false); });
  EXPECT_EQ(result.frameCount, S::estimateMaxFrames("hello there"));
}

}  // namespace
}  // namespace corvane
