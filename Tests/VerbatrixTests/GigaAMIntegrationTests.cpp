// The GigaAM recognizer through ONNX Runtime with a fixture model that reads tones as letters:
// the real front end, session, CTC decoding and word forming, the published files fetched from a
// loopback hub that serves them as the real hub does (the graph through a redirect to a content
// server), and the model's error cases.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"
#include "Tests/VerbatrixTests/GigaAMTones.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Verbatrix/Transcription/GigaAMSpeechRecognizer.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;
using testing::sayLetters;
using testsupport::LoopbackHub;
using testsupport::TempDir;

constexpr const char* kRepo = "istupakov/gigaam-v3-onnx";
const fs::path kFixtures = testsupport::fixturesDir() / "gigaam";

GigaAMSpeechRecognizer::Settings settingsFor(const LoopbackHub& hub, const TempDir& cache) {
  auto settings = GigaAMSpeechRecognizer::Settings::defaults();
  settings.baseURL = hub.baseURL();
  settings.cacheDir = cache.path() / "GigaAM";
  return settings;
}

// The published repository: the graph (through the content server) and its vocabulary.
void servePublished(const LoopbackHub& hub, const fs::path& graph = kFixtures / "v3_ctc.int8.onnx") {
  hub.addTree(kRepo, "v3_ctc.int8.onnx", graph);
  hub.addTree(kRepo, "v3_vocab.txt", kFixtures / "v3_vocab.txt");
  hub.addFile(kRepo, "v3_ctc.onnx", "the float32 export, never fetched by default");
  hub.serveLinked({".onnx"});
}

int fileRequests(const LoopbackHub& hub) {
  int n = 0;
  for (const auto& r : hub.requests()) n += r.path == LoopbackHub::filePath(kRepo, "v3_ctc.int8.onnx");
  return n;
}

TEST(GigaAMRecognizer, TonesDecodeToWordsAcrossChunks) {
  testing::LogRecorder log;  // from the start, so the transcriptions' lines are checked too
  LoopbackHub hub;
  servePublished(hub);
  TempDir cache;
  EXPECT_EQ(settingsFor(hub, cache).account, "istupakov") << "the publisher's account";
  GigaAMSpeechRecognizer recognizer(settingsFor(hub, cache));
  recognizer.loadModels();
  EXPECT_EQ(fileRequests(hub), 1);
  EXPECT_EQ(testsupport::filesUnder(cache.path() / "GigaAM"),
            (std::vector<std::string>{"v3_ctc.mlmodelc/coremldata.bin", "v3_ctc.mlmodelc/v3_ctc.int8.onnx",
                                      "v3_vocab.txt"}));
  for (const auto& r : hub.requests()) EXPECT_EQ(r.path.find("v3_ctc.onnx"), std::string::npos) << "int8 only";

  std::vector<float> audio;
  sayLetters(audio, 1.0, {"д", "о", "м", " ", "д", "а"});
  sayLetters(audio, 31.0, {"к", "о", "т"});
  audio.resize(65 * 16000, 0.0f);  // three chunks: 30 s, 30 s and 5 s
  std::vector<std::pair<int, int>> progress;
  recognizer.setOnChunkProgress([&](int i, int n) { progress.emplace_back(i, n); });
  const auto words = recognizer.transcribe(audio, 16000);
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].text, "дом");
  EXPECT_EQ(words[1].text, "да");
  EXPECT_EQ(words[2].text, "кот");
  const double starts[] = {1.0, 1.0 + 4 * 0.32, 31.0};
  // A letter is emitted at the first frame of its tone; a word ends one frame after its last.
  const double ends[] = {1.0 + 2 * 0.32 + 0.04, 1.0 + 5 * 0.32 + 0.04, 31.0 + 2 * 0.32 + 0.04};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(words[i].text);
    EXPECT_NEAR(words[i].startTime, starts[i], 0.1);
    EXPECT_NEAR(words[i].endTime, ends[i], 0.1);
    EXPECT_EQ(words[i].confidence, 1.0f);
  }

  // The same speech at 48 kHz is resampled first and reads the same.
  std::vector<float> high;
  sayLetters(high, 1.0, {"д", "о", "м", " ", "д", "а"}, 48000);
  const auto again = recognizer.transcribe(high, 48000);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[0].text, "дом");
  EXPECT_EQ(again[1].text, "да");
  EXPECT_TRUE(recognizer.transcribe({}, 16000).empty());

  // A second recognizer finds the cached file and asks the hub for nothing.
  GigaAMSpeechRecognizer cached(settingsFor(hub, cache));
  cached.loadModels();
  EXPECT_EQ(fileRequests(hub), 1);
  EXPECT_TRUE(log.containsPrefix("[GigaAM] GigaAM model already cached at "));
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("дом"), std::string::npos) << "speech stays out of the log";

  recognizer.unloadModels();
  try {
    recognizer.transcribe(audio, 16000);
    ADD_FAILURE();
  } catch (const GigaAMError& e) {
    EXPECT_STREQ(e.what(), "GigaAM model not loaded. Call loadModels() first.");
  }
}

TEST(GigaAMRecognizer, DownloadAndModelFailures) {
  struct Case {
    const char* name;
    std::function<void(LoopbackHub&, const fs::path& cacheDir)> setUp;
    std::string baseURL;  // empty: the hub's
    std::string error;    // prefix of the load error; empty: loads
    int requests;
  } cases[] = {
      {"missing on the hub", [](LoopbackHub&, const fs::path&) {}, "", "Model download failed with HTTP 404", 0},
      {"plain http to another host", [](LoopbackHub&, const fs::path&) {}, "http://example.com",
       "Invalid model URL: http://example.com/istupakov/gigaam-v3-onnx/resolve/main/v3_ctc.int8.onnx", 0},
      // A damaged file left in the cache is fetched again once.
      {"corrupt cached model",
       [](LoopbackHub& hub, const fs::path& dir) {
         servePublished(hub);
         fs::create_directories(dir / "v3_ctc.mlmodelc");
         fs::copy_file(kFixtures / "v3_vocab.txt", dir / "v3_vocab.txt");
         std::ofstream(dir / "v3_ctc.mlmodelc" / "v3_ctc.int8.onnx") << "not a model";
         std::ofstream(dir / "v3_ctc.mlmodelc" / "coremldata.bin")
             << R"({"format": "onnx-bundle", "graph": "v3_ctc.int8.onnx",
                   "inputs": [{"name": "features", "dataType": "float32", "shape": [1, 64, 10]}],
                   "outputs": [{"name": "log_probs", "dataType": "float32"}]})";
       },
       "", "", 1},
      {"hub serves something else",
       [](LoopbackHub& hub, const fs::path&) {
         servePublished(hub);
         hub.addFile(kRepo, "v3_ctc.int8.onnx", "<html>sign in</html>");
       },
       "", "", 2},
      {"a vocabulary of another model",
       [](LoopbackHub& hub, const fs::path&) {
         servePublished(hub);
         hub.addFile(kRepo, "v3_vocab.txt", "\u2581 0\na 1\nb 2\n<blk> 3\n");
       },
       "", "The model is not GigaAM v3 CTC: ", 1},
      {"redirected download",
       [](LoopbackHub& hub, const fs::path&) {
         servePublished(hub);
         hub.addTree(kRepo, "mirror/v3_ctc.int8.onnx", kFixtures / "v3_ctc.int8.onnx");
         hub.setRules({{.path = LoopbackHub::filePath(kRepo, "v3_ctc.int8.onnx"),
                        .redirect = LoopbackHub::filePath(kRepo, "mirror/v3_ctc.int8.onnx")}});
       },
       "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHub hub;
    TempDir cache;
    auto settings = settingsFor(hub, cache);
    if (!c.baseURL.empty()) settings.baseURL = c.baseURL;
    c.setUp(hub, settings.cacheDir);
    GigaAMSpeechRecognizer recognizer(settings);
    std::string error;
    try {
      recognizer.loadModels();
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (std::string(c.name) == "hub serves something else") {
      EXPECT_FALSE(error.empty()) << "a file that is no model fails the load";
    } else {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error);
      EXPECT_EQ(error.empty(), c.error.empty()) << error;
    }
    EXPECT_EQ(fileRequests(hub), c.requests);
  }
}

TEST(GigaAMRecognizer, ATwoDimensionalOutputIsRejected) {
  LoopbackHub hub;
  servePublished(hub, kFixtures / "flat_output.onnx");
  TempDir cache;
  GigaAMSpeechRecognizer recognizer(settingsFor(hub, cache));
  recognizer.loadModels();
  std::vector<float> audio;
  sayLetters(audio, 0.5, {"д"});
  audio.resize(48000);
  try {
    recognizer.transcribe(audio, 16000);
    ADD_FAILURE();
  } catch (const GigaAMError& e) {
    EXPECT_EQ(e.kind(), GigaAMError::Kind::unexpectedShape);
    EXPECT_STREQ(e.what(), "Unexpected output tensor shape: [75, 34]");
  }
}

// The front end against an independent numpy reference, on a chirp with noise (which exercises
// every band) that ends part-way through a window, with either window.
TEST(GigaAMFrontEnd, LogMelMatchesTheNumpyReference) {
  testsupport::ScratchDir dir("gigaam-logmel");
  std::vector<float> audio(16000 + 77);
  uint32_t seed = 7;
  for (size_t i = 0; i < audio.size(); ++i) {
    const double t = double(i) / 16000;
    seed = seed * 1664525u + 1013904223u;
    const double noise = (double(seed >> 8) / double(1u << 24) - 0.5) * 0.02;
    audio[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * (100 * t + 3900 * t * t)) + noise);
  }
  {
    std::ofstream out(dir / "in.f32", std::ios::binary);
    out.write(reinterpret_cast<const char*>(audio.data()), std::streamsize(audio.size() * sizeof(float)));
  }
  const auto script = testsupport::sourceDir() / "Tests/VerbatrixTests/gigaam_logmel_reference.py";
  using Window = GigaAMSpeechRecognizer::FeatureWindow;
  for (const auto& [window, name] : {std::pair{Window::hann, "hann"}, std::pair{Window::normalizedHann, "normalizedHann"}}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(testsupport::runTool({testsupport::kPython, script.string(), (dir / "in.f32").string(),
                                    (dir / "out.f32").string(), name}),
              0);
    std::ifstream in(dir / "out.f32", std::ios::binary);
    std::vector<char> expected((std::istreambuf_iterator<char>(in)), {});
    GigaAMSpeechRecognizer::SpectrogramConfig config;
    config.window = window;
    const auto mel = GigaAMSpeechRecognizer::logMelSpectrogram(audio, config);
    ASSERT_EQ(mel.size(), 64u);
    const size_t frames = mel[0].size();
    ASSERT_EQ(frames, 99u);
    const auto* reference = reinterpret_cast<const float*>(expected.data());
    ASSERT_EQ(expected.size(), 64 * frames * sizeof(float));
    double worst = 0;
    for (size_t m = 0; m < 64; ++m)
      for (size_t i = 0; i < frames; ++i)
        worst = std::max(worst, std::fabs(double(mel[m][i]) - reference[m * frames + i]));
    EXPECT_LT(worst, 2e-3);
  }
}

}  // namespace
}  // namespace verbatrix
