// The CTC models of vocabulary boosting from the repositories their exporters publish, served by a
// loopback hub as the real hub serves them (large files through its redirect to a content server):
// the download lays each out as the spotter's model pair, vocabulary and tokenizer, and a
// transcription takes a vocabulary term only the CTC model hears.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>

#include "CorvaneAudio/ASR/AsrManager.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/CtcKeywordSpotter.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/CtcPublishedFiles.hpp"
#include "CorvaneAudio/ASR/CustomVocabulary/CtcTokenizer.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Tests/CorvaneAudioTests/ToneBursts.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace nn = platform::nn;
using testsupport::LoopbackHub;
using testsupport::ScopedEnv;
using testsupport::TempDir;

constexpr const char* kRepo06b = "onnx-community/parakeet-ctc-0.6b-ONNX";
constexpr const char* kRepo110m = "csukuangfj/sherpa-onnx-nemo-parakeet_tdt_ctc_110m-en-36000";
constexpr const char* kParakeetRepo = "istupakov/parakeet-tdt-0.6b-v3-onnx";
constexpr int kBlank = 1024;
constexpr int kPieceX = 41;

fs::path ctcFixtures() { return testsupport::fixturesDir() / "ctc"; }

std::vector<std::string> fetchedFiles(const LoopbackHub& hub, const std::string& repo) {
  std::vector<std::string> out;
  const std::string prefix = "/" + repo + "/resolve/main/";
  for (const auto& r : hub.requests())
    if (!r.content && r.path.starts_with(prefix)) out.push_back(r.path.substr(prefix.size()));
  std::sort(out.begin(), out.end());
  return out;
}

struct Variant {
  CtcModelVariant variant;
  const char* repository;
  const char* fixture;
  std::vector<std::string> fetched;  // sorted
};

const Variant kVariants[] = {
    {CtcModelVariant::ctc06b, kRepo06b, "published-0.6b",
     {"config.json", "onnx/model_int8.onnx", "onnx/model_int8.onnx_data", "preprocessor_config.json",
      "tokenizer.json"}},
    {CtcModelVariant::ctc110m, kRepo110m, "published-110m", {"model.onnx", "tokens.txt"}},
};

class CtcPublished : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const Variant& v : kVariants) hub.addTree(v.repository, "", ctcFixtures() / v.fixture);
    hub.addTree(kParakeetRepo, "", testsupport::fixturesDir() / "parakeet" / "published");
    hub.serveLinked({".onnx", ".onnx_data", ".onnx.data"});
  }
  LoopbackHub hub;
  ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
  TempDir home;
  ScopedEnv data{"XDG_DATA_HOME", home.path().string()};
};

// Parakeet hears "w5 w17 w9"; the CTC model also hears the "x" after w17, and the vocabulary holds
// "w17x": boosting takes the term, through each published CTC model.
TEST_F(CtcPublished, EachRepositoryBoostsAVocabularyTermInATranscription) {
  AsrManager manager;
  manager.initialize(AsrModels::downloadAndLoad(home.path() / "parakeet-tdt-0.6b-v3-coreml"));
  const std::vector<float> spoken = tonebursts::toneBursts(25, {{5, 2}, {17, 6}, {kPieceX, 7}, {9, 10}});
  ASSERT_EQ(manager.transcribe(spoken).text, "w5 w17 w9");
  const fs::path list = home.path() / "terms.txt";
  std::ofstream(list) << "w17x\n";

  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.repository);
    hub.clearRequests();
    const auto [vocabulary, models] = CustomVocabularyContext::loadWithCtcTokens(list.string(), v.variant);
    EXPECT_EQ(fetchedFiles(hub, v.repository), v.fetched) << "the default variant's files, each once";
    const fs::path folder = CtcModels::defaultCacheDirectory(v.variant);
    const auto files = testsupport::filesUnder(folder);
    for (const char* name : {"MelSpectrogram.mlmodelc/coremldata.bin", "AudioEncoder.mlmodelc/coremldata.bin",
                             "vocab.json", "tokenizer.json", "tokenizer_config.json"})
      EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name;
    EXPECT_EQ(models.vocabulary.size(), 1024u) << "every class but the blank";
    EXPECT_EQ(models.vocabulary.at(kPieceX), "x");
    ASSERT_EQ(vocabulary.terms.size(), 1u);
    EXPECT_EQ(vocabulary.terms[0].ctcTokenIds, (std::vector<int64_t>{17, kPieceX}));

    manager.configureVocabularyBoosting(vocabulary, models);
    const ASRResult boosted = manager.transcribe(spoken);
    EXPECT_EQ(boosted.text, "w5 w17x w9");
    EXPECT_EQ(boosted.ctcAppliedTerms, (std::vector<std::string>{"w17x"}));
    EXPECT_EQ(manager.transcribe(tonebursts::toneBursts(25, {{5, 2}, {17, 6}, {9, 10}})).text, "w5 w17 w9");
    manager.disableVocabularyBoosting();

    hub.clearRequests();
    CtcModels::downloadAndLoad(std::nullopt, v.variant);
    EXPECT_TRUE(hub.requests().empty()) << "a complete folder needs no hub";
  }
}

// The 110M repository publishes tokens.txt alone: its tokenizer is made from it, a SentencePiece
// vocabulary of those pieces without the blank, lower-casing (the pieces have no capitals), each
// word the fewest pieces that spell it.
TEST_F(CtcPublished, TheHundredTenMillionModelsTokenizerIsMadeFromItsTokens) {
  const fs::path folder = CtcModels::download(std::nullopt, CtcModelVariant::ctc110m);
  const CtcTokenizer tokenizer = CtcTokenizer::load(folder);
  EXPECT_EQ(tokenizer.encode("W17x"), (std::vector<int64_t>{17, kPieceX}));
  EXPECT_EQ(tokenizer.encode("w5 w9"), (std::vector<int64_t>{5, 9}));
  EXPECT_EQ(tokenizer.encode("w1x"), (std::vector<int64_t>{1, kPieceX}));
  const std::vector<int64_t> unknown = tokenizer.encode("w\xC3\xA9");  // no piece spells the accent
  EXPECT_NE(std::find(unknown.begin(), unknown.end(), 0), unknown.end());
  for (int64_t id : tokenizer.encode("<blk> w2")) EXPECT_LT(id, kBlank) << "the blank is no piece of text";
  // The default folder the recognizer reads the tokenizer from.
  EXPECT_EQ(CtcTokenizer::load().encode("w17x"), (std::vector<int64_t>{17, kPieceX}));
}

// The front end both rows take: NeMo's 80-band log-mel of the audio alone (what follows
// audio_length is ignored), each band normalised over the valid frames, against a float64 numpy
// reference written apart from it.
TEST_F(CtcPublished, TheFrontEndIsTheNormalisedLogMelOfTheAudioAlone) {
  constexpr int64_t kLength = 100037;
  std::mt19937 random(5);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> audio(240000);
  for (std::size_t i = 0; i < audio.size(); ++i)
    audio[i] = i < kLength ? noise(random) + 0.3f * std::sin(0.07f * static_cast<float>(i)) : 0.9f;  // then not audio
  testsupport::ScratchDir dir;
  {
    std::ofstream out(dir / "in.f32", std::ios::binary);
    out.write(reinterpret_cast<const char*>(audio.data()), static_cast<std::streamsize>(audio.size() * sizeof(float)));
  }
  const auto script = testsupport::sourceDir() / "Tests/CorvaneAudioTests/nemo_mel_reference.py";
  ASSERT_EQ(testsupport::runTool({testsupport::kPython, script.string(), (dir / "in.f32").string(),
                                  std::to_string(kLength), "ctc", (dir / "out.f32").string(), "80"}),
            0);
  const std::string bytes = testsupport::fileBytes(dir / "out.f32");
  std::vector<float> reference(bytes.size() / sizeof(float));
  std::memcpy(reference.data(), bytes.data(), reference.size() * sizeof(float));
  ASSERT_EQ(reference.size(), 80u * 1501);

  nn::MultiArray samples({1, 240000}, nn::MultiArrayDataType::float32);
  std::copy(audio.begin(), audio.end(), samples.data<float>());
  nn::MultiArray length({1}, nn::MultiArrayDataType::int32);
  length.set(0, kLength);
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.repository);
    const CtcModels models = CtcModels::downloadAndLoad(std::nullopt, v.variant);
    const auto out = models.melSpectrogram->prediction(nn::DictionaryFeatureProvider{{"audio", samples}, {"audio_length", length}});
    EXPECT_EQ(out.multiArray("mel_length")->at(0), kLength / 160);
    const auto features = out.multiArray("melspectrogram_features");
    ASSERT_EQ(features->shape(), (std::vector<int64_t>{1, 80, 1501}));
    float worst = 0;
    for (std::size_t i = 0; i < reference.size(); ++i)
      worst = std::max(worst, std::abs(static_cast<float>(features->at(static_cast<int64_t>(i))) - reference[i]));
    EXPECT_LT(worst, 2e-3f);
  }
}

// The encoder's adapter passes the valid frames on in the graph's own form (a mask for the 0.6B
// export, a length for the 110M one) and its features in the graph's layout: features after
// mel_length are padding and must not be heard. A graph without such an input gets every frame.
TEST_F(CtcPublished, TheEncoderPassesTheValidFramesAndTheLayoutItsGraphTakes) {
  // The loudest class of encoder frames 3, 4 and 100 for features holding only a tone-17 band at
  // frame 3 and a tone-5 band at frame 100 (encoder frame j reads feature frame 8 j + 4), of which
  // 400 feature frames (50 encoder frames) are valid.
  const auto loudest = [](const CtcModels& models) {
    nn::MultiArray features({1, 80, 1501}, nn::MultiArrayDataType::float32);
    features.set(25 * 1501 + 8 * 3 + 4, 5.0);
    features.set(8 * 1501 + 8 * 100 + 4, 5.0);
    nn::MultiArray length({1}, nn::MultiArrayDataType::int32);
    length.set(0, 400);
    nn::MultiArray one({1, 1, 1, 1}, nn::MultiArrayDataType::float16);
    one.set(0, 1.0);
    const auto out = models.encoder->prediction(
        nn::DictionaryFeatureProvider{{"melspectrogram_features", features}, {"mel_length", length}, {"input_1", one}});
    const auto logits = out.multiArray("ctc_head_raw_output");
    EXPECT_EQ(logits->shape(), (std::vector<int64_t>{1, 188, 1025}));
    std::vector<int64_t> classes;
    for (const int64_t frame : {3, 4, 100}) {
      int64_t best = 0;
      for (int64_t c = 1; c < 1025; ++c)
        if (logits->at(frame * 1025 + c) > logits->at(frame * 1025 + best)) best = c;
      classes.push_back(best);
    }
    return classes;
  };
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.repository);
    EXPECT_EQ(loudest(CtcModels::downloadAndLoad(std::nullopt, v.variant)), (std::vector<int64_t>{17, kBlank, kBlank}))
        << "a frame past mel_length was heard";
  }
  TempDir copy;
  fs::copy(ctcFixtures() / "published-0.6b", copy.path(), fs::copy_options::recursive);
  fs::copy(ctcFixtures() / "published-0.6b-features-only" / "onnx", copy.path() / "onnx",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  ScopedEnv source(platform::modelhub::sourceOverrideVariable("parakeet-ctc-0.6b"), "folder=" + copy.path().string());
  TempDir dir;
  EXPECT_EQ(loudest(CtcModels::downloadAndLoad(dir.path() / "ctc", CtcModelVariant::ctc06b)),
            (std::vector<int64_t>{17, kBlank, 5}));
}

// An interrupted fetch, a missing file and a graph of another interface each give one error and
// leave nothing that counts as present, and the rest of the caller's folder as it was.
TEST_F(CtcPublished, FailuresLeaveNothingThatCountsAsPresent) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
    std::string message;
  };
  const Case cases[] = {
      {"an interrupted fetch",
       [&] {
         hub.setRules({{.path = LoopbackHub::contentPath(kRepo06b, "onnx/model_int8.onnx_data"),
                        .body = std::string(100, 'x'), .cut = true}});
       },
       "onnx/model_int8.onnx_data"},
      {"a missing tokenizer", [&] { fs::remove(hub.root() / kRepo06b / "tokenizer.json"); }, "has no file tokenizer.json"},
      {"a graph of another interface",
       [&] { hub.addTree(kRepo06b, "onnx", ctcFixtures() / "published-0.6b-misfit" / "onnx"); },
       "no axis of the front end's 80 bands"},
      {"a blank that is not the last class",
       [&] { hub.addFile(kRepo06b, "config.json", R"({"vocab_size": 1025, "pad_token_id": 0})"); },
       "is not the last of its 1025 classes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub.addTree(kRepo06b, "", ctcFixtures() / "published-0.6b");
    hub.setRules({});
    c.setUp();
    TempDir dir;
    const fs::path folder = dir.path() / "ctc";
    fs::create_directories(folder / "recordings");
    std::ofstream(folder / "recordings" / "call.wav") << "mine";
    try {
      CtcModels::download(folder, CtcModelVariant::ctc06b);
      ADD_FAILURE() << "downloaded";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_FALSE(CtcModels::modelsExist(folder));
    EXPECT_EQ(testsupport::fileBytes(folder / "recordings" / "call.wav"), "mine") << "the folder is the caller's";
  }
}

// The converters' inputs come from outside: what they refuse is named.
TEST(CtcPublishedFiles, VocabulariesComeWithoutTheBlankOrNotAtAll) {
  const std::string tokenizer =
      R"({"model": {"type": "Unigram", "vocab": [["<unk>", 0], ["\u2581a", -1], ["b", -1]]},
          "added_tokens": [{"id": 3, "content": "<pad>"}]})";
  EXPECT_EQ(ctcVocabularyFromTokenizerText(tokenizer, R"({"vocab_size": 4, "pad_token_id": 3})"),
            "{\"0\":\"<unk>\",\"1\":\"\xE2\x96\x81" "a\",\"2\":\"b\"}");
  EXPECT_EQ(ctcVocabularyFromTokenizerText(R"({"model": {"type": "BPE", "vocab": {"a": 1, "b": 0}}})",
                                           R"({"vocab_size": 3})"),
            R"({"0":"b","1":"a"})");
  EXPECT_EQ(ctcVocabularyFromTokensText("<unk> 0\n\xE2\x96\x81" "a 1\n<blk> 2\n"),
            "{\"0\":\"<unk>\",\"1\":\"\xE2\x96\x81" "a\"}");
  const std::pair<std::function<std::string()>, const char*> refused[] = {
      {[&] { return ctcVocabularyFromTokenizerText(tokenizer, R"({"vocab_size": 6})"); }, "no piece for the id 4"},
      {[&] { return ctcVocabularyFromTokenizerText(tokenizer, "[]"); }, "config.json is not a JSON object"},
      {[&] { return ctcVocabularyFromTokenizerText(tokenizer, R"({"pad_token_id": 3})"); }, "no \"vocab_size\""},
      {[&] { return ctcVocabularyFromTokenizerText(R"({"model": {"vocab": 7}})", R"({"vocab_size": 2})"); },
       "model vocab is not an object"},
      {[&] { return ctcVocabularyFromTokenizerText(R"({"model": {"vocab": {"a": -1}}})", R"({"vocab_size": 2})"); },
       "token id -1 out of range"},
      {[] { return ctcVocabularyFromTokensText("a 0\nc 2\n"); }, "do not run from 0"},
      {[] { return ctcVocabularyFromTokensText("<blk> 0\na 1\n"); }, "blank is not its last class"},
      {[] { return sentencePieceTokenizerFromTokensText("a 0\na 1\n<blk> 2\n"); }, "repeats the piece \"a\""},
      {[] { return sentencePieceTokenizerFromTokensText(""); }, "holds no pieces"},
      {[] { return sentencePieceTokenizerFromTokensText("\xFF 0\n"); }, "not UTF-8"},
  };
  for (const auto& [convert, message] : refused) {
    SCOPED_TRACE(message);
    try {
      convert();
      ADD_FAILURE() << "accepted";
    } catch (const platform::modelhub::HubError& e) {
      EXPECT_EQ(e.code(), platform::modelhub::HubErrc::badFile);
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace corvane
