#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "CorvaneAudio/ASR/AsrManager.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/CtcKeywordSpotter.hpp"
#include "Tests/CorvaneAudioTests/CtcTestFiles.hpp"
#include "Tests/Support/CaptureOutput.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;
using testsupport::LoopbackHub;
using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr const char* kCtcRepo = "CorvaneInference/parakeet-ctc-110m-coreml";
constexpr const char* kParakeetRepo = "CorvaneInference/parakeet-tdt-0.6b-v3-coreml";
constexpr int64_t kFrame = 1280;
constexpr int kToneX = 41;  // heard by the CTC pair only, as the piece "x"

// One tone burst per listed frame: tone k is a sine of 12.5 * (8 + 4k) Hz filling the frame.
std::vector<float> tones(int64_t frames, std::initializer_list<std::pair<int64_t, int>> placed) {
  std::vector<float> samples(static_cast<std::size_t>(frames * kFrame), 0.0f);
  for (const auto& [frame, k] : placed) {
    const double hz = 12.5 * (8 + 4 * k);
    for (int64_t n = 0; n < kFrame; ++n)
      samples[static_cast<std::size_t>(frame * kFrame + n)] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * n / 16000.0));
  }
  return samples;
}

std::vector<int> loudestClasses(const CtcLogProbs& rows) {
  std::vector<int> out;
  for (const auto& row : rows) out.push_back(static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin()));
  return out;
}

class VocabularyBoosting : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hub_ = new LoopbackHub();
    const fs::path ctc = testsupport::fixturesDir() / "ctc";
    for (const char* bundle : {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}) hub_->addTree(kCtcRepo, bundle, ctc / bundle);
    hub_->addFile(kCtcRepo, "vocab.json", ctc_test::vocabularyJson());
    hub_->addFile(kCtcRepo, "tokenizer.json", ctc_test::tokenizerJson());
    hub_->addFile(kCtcRepo, "tokenizer_config.json", ctc_test::tokenizerConfigJson());
    const fs::path parakeet = testsupport::fixturesDir() / "parakeet" / "parakeet-tdt-0.6b-v3-coreml";
    for (const char* name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc",
                             "parakeet_vocab.json"})
      hub_->addTree(kParakeetRepo, name, parakeet / name);
  }
  static void TearDownTestSuite() {
    delete hub_;
    hub_ = nullptr;
  }

  // The fixture pair loaded straight from the fixtures folder (vocab.json written beside a copy).
  static CtcModels fixturePair(const char* mel, const char* encoder) {
    const fs::path ctc = testsupport::fixturesDir() / "ctc";
    return CtcModels{nn::Model::load(ctc / mel), nn::Model::load(ctc / encoder), CtcModels::defaultConfiguration(),
                     CtcModels::loadVocabulary(textFolder()), CtcModelVariant::ctc110m, textFolder()};
  }
  static fs::path textFolder() {
    static TempDir* folder = [] {
      auto* dir = new TempDir();
      ctc_test::writeTextFiles(dir->path());
      return dir;
    }();
    return folder->path();
  }

  static LoopbackHub* hub_;
  ScopedEnv registry_{"REGISTRY_URL", hub_->baseURL()};
  ScopedEnv bundles_{platform::modelhub::sourceOverrideVariable("parakeet-tdt-0.6b-v3"), "bundles"};
  ScopedEnv ctcBundles_{platform::modelhub::sourceOverrideVariable("parakeet-ctc-110m"), "bundles"};
};
LoopbackHub* VocabularyBoosting::hub_ = nullptr;

TEST_F(VocabularyBoosting, DownloadsIntoAndLoadsFromTheFolderItIsGiven) {
  TempDir dir;
  const fs::path folder = dir.path() / "my-ctc";
  EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m), folder);
  EXPECT_TRUE(CtcModels::modelsExist(folder));
  EXPECT_TRUE(fs::exists(folder / "tokenizer_config.json"));
  EXPECT_FALSE(fs::exists(dir.path() / "parakeet-ctc-110m-coreml"));

  const CtcModels models = CtcModels::load(folder, CtcModelVariant::ctc110m);
  EXPECT_EQ(models.vocabulary.size(), 42u);
  EXPECT_EQ(models.directory, folder);
  EXPECT_EQ(models.configuration.computeUnits, nn::ComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m).vocabulary.size(), 42u);
  {
    // The recognizer reads the pair's tokenizer from that folder too, not from the default one.
    TempDir emptyHome;
    ScopedEnv data("XDG_DATA_HOME", emptyHome.path().string());
    AsrManager manager;
    EXPECT_NO_THROW(manager.configureVocabularyBoosting(CustomVocabularyContext{}, models));
  }

  hub_->clearRequests();
  EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m), folder);
  EXPECT_TRUE(hub_->requests().empty());

  // Force fetches the pair's own items afresh and leaves everything else of the folder alone; a
  // folder missing only its tokenizer is completed.
  ctc_test::writeFile(folder / "notes.txt", "mine");
  ctc_test::writeFile(folder / "recordings" / "call.wav", "mine");
  ctc_test::writeFile(folder / "AudioEncoder.mlmodelc" / "stale.bin", "x");
  ctc_test::writeFile(folder / "vocab.json", "stale");
  CtcModels::download(folder, CtcModelVariant::ctc110m, true);
  EXPECT_TRUE(fs::exists(folder / "notes.txt"));
  EXPECT_TRUE(fs::exists(folder / "recordings" / "call.wav"));
  EXPECT_FALSE(fs::exists(folder / "AudioEncoder.mlmodelc" / "stale.bin"));
  EXPECT_TRUE(fs::exists(folder / "AudioEncoder.mlmodelc" / "coremldata.bin"));
  EXPECT_EQ(CtcModels::loadVocabulary(folder).size(), 42u);
  fs::remove(folder / "tokenizer.json");
  CtcModels::load(folder, CtcModelVariant::ctc110m);
  EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));

  try {
    CtcModels::loadDirect(dir.path() / "empty", CtcModelVariant::ctc110m);
    ADD_FAILURE() << "loaded";
  } catch (const AsrModelsError& e) {
    EXPECT_EQ(e.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_NE(std::string(e.what()).find("'MelSpectrogram'"), std::string::npos);
  }
}

TEST_F(VocabularyBoosting, LoadsAPlainTextVocabularyWithCtcTokenIds) {
  TempDir home;
  ScopedEnv data("XDG_DATA_HOME", home.path().string());
  const fs::path list = home.path() / "terms.json";  // read as plain text whatever its name
  std::ofstream(list) << "w17x\nW5: five, 5\n# comment\nw17x\n";
  const auto [vocab, models] = CustomVocabularyContext::loadWithCtcTokens(list.string(), CtcModelVariant::ctc110m);
  EXPECT_TRUE(CtcModels::modelsExist(home.path() / "CorvaneAudio/Models/parakeet-ctc-110m-coreml"));
  EXPECT_EQ(models.vocabulary.size(), 42u);
  ASSERT_EQ(vocab.terms.size(), 3u);
  EXPECT_EQ(vocab.terms[0].ctcTokenIds, (std::vector<int64_t>{17, ctc_test::kPieceX}));
  EXPECT_EQ(vocab.terms[1].ctcTokenIds, (std::vector<int64_t>{5}));
  EXPECT_EQ(vocab.terms[1].aliases, (std::vector<std::string>{"five", "5"}));
  EXPECT_EQ(vocab.terms[2], vocab.terms[0]);
  EXPECT_FALSE(vocab.terms[0].tokenIds);

  EXPECT_THROW(CustomVocabularyContext::loadWithCtcTokens((home.path() / "missing.txt").string(), CtcModelVariant::ctc110m),
               CustomVocabularyError);
}

TEST_F(VocabularyBoosting, SpotterWindowsTrimsAndJoinsFrames) {
  const CtcKeywordSpotter spotter(fixturePair("MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"), 42);
  const auto rows = [&](int64_t samples) {
    const std::vector<float> audio(static_cast<std::size_t>(samples), 0.0f);
    return static_cast<int64_t>((samples > spotter.maxModelSamples ? spotter.computeLogProbsChunked(audio)
                                                                   : spotter.computeWithStagedModels(audio))
                                    .logProbs.size());
  };
  EXPECT_EQ(rows(16000), 13);  // ceil(16000 / (240000 / 188))
  EXPECT_EQ(rows(240000), 188);
  EXPECT_EQ(rows(240001), 188 + 1);        // the second window adds one row past the 25 it shares
  EXPECT_EQ(rows(480000), 188 + 163 + 26);  // three windows; the last one holds 64000 samples
  EXPECT_EQ(spotter.windowRanges(480000),
            (std::vector<std::pair<int64_t, int64_t>>{{0, 240000}, {208000, 448000}, {416000, 480000}}));
  EXPECT_EQ(spotter.windowRanges(240000), (std::vector<std::pair<int64_t, int64_t>>{{0, 240000}}));

  const std::vector<float> audio = tones(25, {{2, 5}, {6, 17}, {7, kToneX}});
  CustomVocabularyContext vocabulary;
  vocabulary.terms = {CustomVocabularyTerm("w17x", std::nullopt, std::nullopt, std::vector<int64_t>{99},
                                           std::vector<int64_t>{17, ctc_test::kPieceX}),
                      CustomVocabularyTerm("AI", std::nullopt, std::nullopt, std::nullopt, std::vector<int64_t>{5}),
                      CustomVocabularyTerm("w5w", std::nullopt, std::nullopt, std::vector<int64_t>{5})};
  const CtcKeywordSpotter::SpotKeywordsResult result = spotter.spotKeywordsWithLogProbs(audio, vocabulary);
  ASSERT_EQ(result.totalFrames, 26);
  EXPECT_DOUBLE_EQ(result.frameDuration, 32000.0 / 26 / 16000);
  std::vector<int> expected(26, ctc_test::kBlank);
  expected[2] = 5;
  expected[6] = 17;
  expected[7] = ctc_test::kPieceX;
  EXPECT_EQ(loudestClasses(result.logProbs), expected);
  ASSERT_EQ(result.detections.size(), 2u);  // "AI" is too short; "w5w" is spotted by its tokenIds
  EXPECT_EQ(result.detections[0].term.text, "w17x");
  EXPECT_EQ(result.detections[0].startFrame, 7);  // the frame of its last token
  EXPECT_EQ(result.detections[0].endFrame, 8);
  EXPECT_DOUBLE_EQ(result.detections[0].endTime, 8 * result.frameDuration);
  EXPECT_EQ(result.detections[1].term.text, "w5w");
  EXPECT_EQ(result.detections[1].startFrame, 2);
  EXPECT_TRUE(spotter.spotKeywordsWithLogProbs({}, vocabulary).logProbs.empty());

  // Float16 rank-1 audio, 4-D features without "mel_length", post-softmax [1, V, 1, T] output.
  const CtcKeywordSpotter other(fixturePair("MelSpectrogramHalf.mlmodelc", "AudioEncoderRank4.mlmodelc"), 42);
  EXPECT_EQ(loudestClasses(other.spotKeywordsWithLogProbs(audio, vocabulary).logProbs), expected);
}

// Encoders whose output has frames and classes but a zero-size batch or height: nothing to read,
// so an error the recognizer reports, not a read past the array.
TEST_F(VocabularyBoosting, EncoderOutputWithoutValuesIsAnError) {
  const std::vector<float> audio = tones(25, {{2, 5}});
  for (const auto& [encoder, shape] : {std::pair{"AudioEncoderNoHeight.mlmodelc", "[1, 43, 0, 188]"},
                                       std::pair{"AudioEncoderNoBatch.mlmodelc", "[0, 188, 43]"}}) {
    SCOPED_TRACE(encoder);
    const CtcKeywordSpotter spotter(fixturePair("MelSpectrogram.mlmodelc", encoder), 42);
    try {
      spotter.spotKeywordsWithLogProbs(audio, CustomVocabularyContext{});
      ADD_FAILURE() << "no error";
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
      EXPECT_EQ(e.message(), std::string("CTC output of shape ") + shape + " holds no values");
    }
  }
}

// The end-to-end case: Parakeet hears "w5 w17 w9"; the CTC pair also hears the "x" that
// follows w17, and the vocabulary holds "w17x".
TEST_F(VocabularyBoosting, BatchTranscriptionTakesTheVocabularyTerm) {
  TempDir home;
  ScopedEnv data("XDG_DATA_HOME", home.path().string());
  AsrManager manager;
  manager.initialize(AsrModels::downloadAndLoad(home.path() / "parakeet-tdt-0.6b-v3-coreml"));
  const std::vector<float> spoken = tones(25, {{2, 5}, {6, 17}, {7, kToneX}, {10, 9}});
  const std::vector<float> withoutX = tones(25, {{2, 5}, {6, 17}, {10, 9}});

  const ASRResult plain = manager.transcribe(spoken);
  EXPECT_EQ(plain.text, "w5 w17 w9");

  const fs::path list = home.path() / "terms.txt";
  std::ofstream(list) << "w17x\n";
  const auto [vocab, models] = CustomVocabularyContext::loadWithCtcTokens(list.string(), CtcModelVariant::ctc110m);
  manager.configureVocabularyBoosting(vocab, models);
  EXPECT_EQ(manager.vocabSizeConfig(), (ContextBiasingConstants::VocabSizeConfig{0.5f, 3.0f}));

  const ASRResult boosted = manager.transcribe(spoken);
  EXPECT_EQ(boosted.text, "w5 w17x w9");
  EXPECT_EQ(boosted.ctcAppliedTerms, (std::vector<std::string>{"w17x"}));
  EXPECT_EQ(boosted.ctcDetectedTerms, (std::vector<std::string>{"w17x"}));
  EXPECT_EQ(boosted.tokenTimings, plain.tokenTimings);

  const ASRResult unheard = manager.transcribe(withoutX);
  EXPECT_EQ(unheard.text, "w5 w17 w9");
  EXPECT_FALSE(unheard.ctcAppliedTerms);

  // A CTC step that fails leaves the recognised text as it was.
  manager.configureVocabularyBoosting(vocab, fixturePair("MelSpectrogram.mlmodelc", "AudioEncoderRank4.mlmodelc"));
  ASRResult failed;
  const std::string log = testsupport::captureStderr([&] { failed = manager.transcribe(spoken); });
  EXPECT_EQ(failed.text, "w5 w17 w9");
  EXPECT_NE(log.find("Vocabulary rescoring failed: "), std::string::npos) << log;

  manager.disableVocabularyBoosting();
  const ASRResult again = manager.transcribe(spoken);
  EXPECT_EQ(again.text, plain.text);
  EXPECT_FALSE(again.ctcAppliedTerms);
}

}  // namespace
}  // namespace corvane
