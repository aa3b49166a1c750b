// The manager and voice cloning on the fixture models (Tests/Fixtures/fixtures_pockettts.py) in a
// model cache under a private home folder, with real speech from espeak-ng.

#include <gtest/gtest.h>

#include "CorvaneAudio/Shared/AudioConverter.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsError.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsManager.hpp"
#include "PocketTtsTestSupport.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/SpeechAudio.hpp"
#include "Tests/Support/Tools.hpp"
#include "Platform/Media/AudioFileReader.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using ttstest::errorText;
using platform::nn::Model;

class PocketTtsCache : public ::testing::Test {
 protected:
  void SetUp() override { ttstest::installRepository(home_.path(), true); }
  fs::path repo() const { return ttstest::cachedRepository(home_.path()); }

  testsupport::TempDir home_;
  testsupport::ScopedEnv homeEnv_{"HOME", home_.path().string()};
  testsupport::ScopedEnv registry_{"REGISTRY_URL", testsupport::unreachableLoopbackURL()};
  const PocketTtsVoiceData quiet_ = ttstest::voicePrompt(1, 1e6f);  // never reaches the end of speech
};

TEST_F(PocketTtsCache, SynthesisWaitsForInitialiseAndStopsAfterCleanup) {
  PocketTtsManager manager;
  const std::string notInitialized = "Model PocketTTS model not initialized not found";
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(errorText([&] { manager.synthesize("hi"); }), notInitialized);
  EXPECT_EQ(errorText([&] { manager.synthesize("hi", quiet_); }), notInitialized);

  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  const auto wav = manager.synthesize("hi", quiet_, 0.7f, false, 3);
  EXPECT_EQ(wav.size(), 44u + 2u * 37u * 1920u);

  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(errorText([&] { manager.synthesizeDetailed("hi"); }), notInitialized);
  manager.initialize();  // the store kept its models
  EXPECT_EQ(manager.synthesize("hi", quiet_, 0.7f, false, 3), wav);
}

TEST_F(PocketTtsCache, UsesTheDefaultVoiceAndAFreshSeedEachTime) {
  PocketTtsManager manager("nobody");
  manager.initialize();
  EXPECT_EQ(errorText([&] { manager.synthesize("hi"); }), "fileNotFound(nobody_audio_prompt)");
  manager.setDefaultVoice("alba");
  const auto first = manager.synthesizeDetailed("hi");
  EXPECT_EQ(first.frameCount, 37);
  EXPECT_NE(manager.synthesizeDetailed("hi").samples, first.samples);
}

TEST_F(PocketTtsCache, AFailedConstantsLoadIsNotReportedAsSuccessLater) {
  const fs::path bos = repo() / "constants_bin" / "bos_emb.bin";
  const std::string good = ttstest::readBytes(bos);
  ttstest::writeBytes(bos, good.substr(0, 64));
  PocketTtsManager manager;
  EXPECT_EQ(errorText([&] { manager.initialize(); }), "invalidSize(bos_emb, expected: 32, actual: 16)");
  EXPECT_EQ(errorText([&] { manager.initialize(); }), "invalidSize(bos_emb, expected: 32, actual: 16)");
  EXPECT_FALSE(manager.isAvailable());

  ttstest::writeBytes(bos, good);
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(manager.synthesizeDetailed("hi", std::nullopt, 0.0f, false, 1).frameCount, 37);
}

TEST_F(PocketTtsCache, AFailedWriteKeepsTheFormerFile) {
  PocketTtsManager manager;
  manager.initialize();
  const fs::path out = home_.path() / "out.wav";
  ttstest::writeBytes(out, "the former file");
  {
    const ttstest::FileSizeLimit limit(1000);  // the WAV is larger
    EXPECT_THROW(manager.synthesizeToFile("hi", out, std::nullopt, 0.7f, false, 1), fs::filesystem_error);
  }
  EXPECT_EQ(ttstest::readBytes(out), "the former file");
  EXPECT_EQ(std::distance(fs::directory_iterator(home_.path()), fs::directory_iterator()), 2);  // .cache and out.wav
}

TEST_F(PocketTtsCache, ClonesWithoutInitialiseAndSavesWhatItReturns) {
  PocketTtsManager manager;
  EXPECT_FALSE(manager.isVoiceCloningAvailable());  // no repository folder known yet, and nothing fetched
  const PocketTtsVoiceData fromSamples = manager.cloneVoice(std::vector<float>(24000, 0.5f));
  EXPECT_EQ(fromSamples.promptLength, 13);
  EXPECT_TRUE(manager.isVoiceCloningAvailable());
  EXPECT_FALSE(manager.isAvailable());

  const fs::path speech = home_.path() / "speech.wav";
  testsupport::speakToWav("Cloning a voice from a short recording.", speech);
  const fs::path voiceFile = home_.path() / "voice.bin", saved = home_.path() / "saved.bin";
  const PocketTtsVoiceData voice = manager.cloneVoiceToFile(speech, voiceFile);
  PocketTtsManager::saveClonedVoice(voice, saved);
  EXPECT_EQ(ttstest::readBytes(voiceFile), ttstest::readBytes(saved));
  EXPECT_EQ(PocketTtsManager::loadClonedVoice(voiceFile), voice);

  // The cloned voice speaks through the voice-prompt form.
  manager.initialize();
  EXPECT_GT(manager.synthesize("hi", voice, 0.7f, false, 1).size(), 44u);
}

// ----- cloning on the encoder fixtures -----

std::vector<float> ramp(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i % 1920) / 2048.0f;
  return out;
}

TEST(PocketTtsVoiceCloner, PadsToWholeFramesAndKeepsAtMost250) {
  struct Case {
    std::size_t samples;
    std::int64_t frames;
  };
  const Case cases[] = {{24000, 13}, {24000 + 1919, 14}, {720000, 250}};
  for (const char* bundle : {"pocket-tts/mimi_encoder.mlmodelc", "variants/mimi_encoder_f16.mlmodelc"}) {
    const Model encoder = Model::load(testsupport::fixturesDir() / "pockettts" / bundle);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(bundle) + " " + std::to_string(c.samples));
      const std::vector<float> samples = ramp(c.samples);
      const PocketTtsVoiceData voice = PocketTtsVoiceCloner::cloneVoice(samples, encoder);
      ASSERT_EQ(voice.promptLength, c.frames);
      ASSERT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(c.frames) * 1024);
      // Frame f holds the first 1024 samples of the f-th block of 1920; padding is silence.
      for (std::int64_t f = 0; f < c.frames; f += 7)
        for (std::size_t i = 0; i < 1024; i += 101) {
          const std::size_t at = static_cast<std::size_t>(f) * 1920 + i;
          ASSERT_NEAR(voice.audioPrompt[static_cast<std::size_t>(f) * 1024 + i], at < c.samples ? samples[at] : 0.0f, 1e-3f);
        }
    }
  }
}

TEST(PocketTtsVoiceCloner, RefusesRecordingsOutsideOneToThirtySeconds) {
  const Model encoder = Model::load(ttstest::fixtureRepository() / "mimi_encoder.mlmodelc");
  EXPECT_EQ(errorText([&] { PocketTtsVoiceCloner::cloneVoice(std::vector<float>(23999), encoder); }),
            "Processing failed: Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
  EXPECT_EQ(errorText([&] { PocketTtsVoiceCloner::cloneVoice(std::vector<float>(720001), encoder); }),
            "Processing failed: Audio too long for voice cloning: 30.0s (maximum 30.0s allowed)");
}

TEST(PocketTtsVoiceCloner, ClonesRealSpeechResampledTo24kHz) {
  const Model encoder = Model::load(ttstest::fixtureRepository() / "mimi_encoder.mlmodelc");
  testsupport::TempDir dir;
  const fs::path speech = dir.path() / "speech.wav";
  testsupport::speakToWav("The quick brown fox jumps over the lazy dog, twice over.", speech);
  const testsupport::WavAudio source = testsupport::readWav16(speech);
  ASSERT_EQ(source.sampleRate, 22050);

  platform::media::PcmFormat target{24000, 1, platform::media::PcmCommonFormat::float32, false};
  const std::vector<float> at24k = AudioConverter(target).resampleAudioFile(speech);
  EXPECT_NEAR(static_cast<double>(at24k.size()), source.samples.size() * 24000.0 / 22050.0, 2.0);
  const PocketTtsVoiceData voice = PocketTtsVoiceCloner::cloneVoice(speech, encoder);
  EXPECT_EQ(voice.promptLength, static_cast<std::int64_t>((at24k.size() + 1919) / 1920));
  for (std::size_t i = 0; i < 1024; ++i) ASSERT_EQ(voice.audioPrompt[1024 + i], at24k[1920 + i]);

  // Cut and repeated to the limits: 0.9 s is too short, 30.5 s too long (decoded first), and
  // 40 s is refused from the file's stated length.
  struct Case {
    double seconds;
    std::string message;
  };
  const Case cases[] = {
      {0.9, "Processing failed: Audio too short for voice cloning: 0.9s (minimum 1.0s required)"},
      {30.5, "Processing failed: Audio too long for voice cloning: 30.5s (maximum 30.0s allowed)"},
      {40.0, "Processing failed: Audio too long for voice cloning: 40.0s (maximum 30.0s allowed)"},
      {0.0, "Processing failed: Failed to load audio file: Processing failed: Audio file contains no samples"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    std::vector<float> cut;
    while (cut.size() < static_cast<std::size_t>(c.seconds * 22050))
      cut.insert(cut.end(), source.samples.begin(), source.samples.end());
    cut.resize(static_cast<std::size_t>(c.seconds * 22050));
    const fs::path file = dir.path() / "cut.wav";
    testsupport::writeWav16(file, cut, 22050, 1);
    EXPECT_EQ(errorText([&] { PocketTtsVoiceCloner::cloneVoice(file, encoder); }), c.message);
  }
  // A file whose container does not say how long it is (FLAC written to a pipe) is decoded only
  // a second past the limit: ten minutes are refused without being decoded.
  for (const auto& [seconds, message] :
       {std::pair{"30.5", "Processing failed: Audio too long for voice cloning: 30.5s (maximum 30.0s allowed)"},
        std::pair{"600", "Processing failed: Audio too long for voice cloning: more than 31.0s (maximum 30.0s allowed)"}}) {
    SCOPED_TRACE(seconds);
    const fs::path file = dir.path() / "piped.flac";
    std::string flac;
    ASSERT_EQ(testsupport::runToolCapture({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                                           "anullsrc=r=24000:cl=mono", "-t", seconds, "-f", "flac", "pipe:"},
                                          flac),
              0);
    ttstest::writeBytes(file, flac);
    ASSERT_LT(platform::media::AudioFileReader(file).estimatedDurationSeconds(), 0.0);
    EXPECT_EQ(errorText([&] { PocketTtsVoiceCloner::cloneVoice(file, encoder); }), message);
  }
  ttstest::writeBytes(dir.path() / "noise.wav", "not audio at all");
  EXPECT_TRUE(errorText([&] { PocketTtsVoiceCloner::cloneVoice(dir.path() / "noise.wav", encoder); })
                  .starts_with("Processing failed: Failed to load audio file: "));
}

}  // namespace
}  // namespace corvane
