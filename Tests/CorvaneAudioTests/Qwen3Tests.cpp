#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "CorvaneAudio/ASR/Qwen3/Qwen3AsrManager.hpp"
#include "CorvaneAudio/ASR/Qwen3/Qwen3StreamingManager.hpp"
#include "Platform/Common/Utf8.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace corvane {
namespace {

using Language = Qwen3AsrConfig::Language;

TEST(Qwen3Config, Languages) {
  EXPECT_EQ(Qwen3AsrConfig::allCases().size(), 30u);
  EXPECT_EQ(Qwen3AsrConfig::allCases().front(), Language::chinese);
  EXPECT_EQ(Qwen3AsrConfig::allCases().back(), Language::romanian);
  struct Case {
    const char* text;
    std::optional<Language> lenient;
    std::optional<Language> exact;
  };
  const Case cases[] = {
      {"en", Language::english, Language::english}, {"EN", Language::english, std::nullopt},
      {"eN", Language::english, std::nullopt},      {"English", Language::english, std::nullopt},
      {"eNGLISH", Language::english, std::nullopt}, {"fil", Language::filipino, Language::filipino},
      {"Filipino", Language::filipino, std::nullopt}, {"yue", Language::cantonese, Language::cantonese},
      {"Cantonese", Language::cantonese, std::nullopt}, {" en", std::nullopt, std::nullopt},
      {"zh-CN", std::nullopt, std::nullopt},       {"Klingon", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Qwen3AsrConfig::from(c.text), c.lenient);
    EXPECT_EQ(Qwen3AsrConfig::fromRawValue(c.text), c.exact);
  }
  EXPECT_EQ(Qwen3AsrConfig::eosTokenIds(), (std::set<int64_t>{151645, 151643}));
  EXPECT_EQ(Qwen3AsrConfig::englishName(Language::macedonian), "Macedonian");
}

TEST(WhisperMel, FrameCountsAndLogScale) {
  const platform::features::WhisperMelSpectrogram mel;
  for (auto [samples, frames] : std::vector<std::pair<size_t, size_t>>{{159, 0}, {160, 1}, {16000, 100}, {16159, 100}}) {
    const auto rows = mel.compute(std::vector<float>(samples, 0.1f));
    SCOPED_TRACE(samples);
    if (frames == 0) {
      EXPECT_TRUE(rows.empty());
    } else {
      ASSERT_EQ(rows.size(), 128u);
      EXPECT_EQ(rows[5].size(), frames);
    }
  }
  for (const auto& row : mel.compute(std::vector<float>(1600, 0.0f))) {
    for (float v : row) EXPECT_FLOAT_EQ(v, -1.5f);
  }
  // A loud tone and near silence: nothing sits more than 8 decades (2 after scaling) below the top.
  std::vector<float> audio(16000, 0.0f);
  for (size_t i = 0; i < 8000; ++i) audio[i] = std::sin(i * 0.3f);
  float top = -1e9f, bottom = 1e9f;
  for (const auto& row : mel.compute(audio))
    for (float v : row) top = std::max(top, v), bottom = std::min(bottom, v);
  EXPECT_NEAR(top - bottom, 2.0f, 1e-5f);
}

TEST(WhisperMel, MatchesADirectComputation) {
  // Independent of the table-and-BLAS road: a plain double DFT of one frame through the bank.
  const platform::features::WhisperMelSpectrogram mel;
  std::vector<float> audio(800);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = std::sin(i * 0.05f) * 0.5f + std::sin(i * 1.3f) * 0.2f;
  const auto rows = mel.compute(audio);
  const size_t t = 2;
  std::vector<double> power(201);
  for (int k = 0; k < 201; ++k) {
    double re = 0, im = 0;
    for (int n = 0; n < 400; ++n) {
      const double x = (t * 160 + n < audio.size() ? audio[t * 160 + n] : 0.0) * mel.hannWindow()[n];
      re += x * std::cos(2 * M_PI * k * n / 400);
      im -= x * std::sin(2 * M_PI * k * n / 400);
    }
    power[k] = re * re + im * im;
  }
  float peak = -1e9f;
  for (const auto& row : rows)
    for (float v : row) peak = std::max(peak, v);
  for (int b : {0, 20, 64, 127}) {
    double energy = 0;
    for (int k = 0; k < 201; ++k) energy += mel.melFilterbankFlat()[b * 201 + k] * power[k];
    const double expected = (std::max(std::log10(std::max(energy, 1e-10)), peak * 4.0 - 4.0 - 8.0) + 4.0) / 4.0;
    EXPECT_NEAR(rows[b][t], expected, 2e-3) << b;
  }
}

TEST(Qwen3Rope, TablesAndDirectRows) {
  const Qwen3RoPE rope;
  const auto zero = rope.compute(0);
  for (int i = 0; i < 128; ++i) {
    EXPECT_FLOAT_EQ(zero.cos[i], 1.0f);
    EXPECT_FLOAT_EQ(zero.sin[i], 0.0f);
  }
  const auto direct = rope.computeRange(500, 20);
  const auto table = rope.computeRange(500, 12);
  for (int i = 0; i < 12 * 128; ++i) EXPECT_NEAR(direct.cos[i], table.cos[i], 1e-6);
  const auto row = rope.compute(700);
  for (int j = 0; j < 64; ++j) {
    EXPECT_FLOAT_EQ(row.cos[j], row.cos[j + 64]);
    EXPECT_NEAR(row.cos[j] * row.cos[j] + row.sin[j] * row.sin[j], 1.0, 1e-5);
  }
  EXPECT_NEAR(row.cos[0], std::cos(700.0), 1e-3);
  float c[128], s[128];
  rope.fill(511, c, s);
  EXPECT_EQ(std::vector<float>(c, c + 128), rope.computeRange(511, 1).cos);
}

TEST(Qwen3Prompt, LengthsFramesAndBudget) {
  // 30 s: 3000 mel frames, 30 windows of 13 frames.
  EXPECT_EQ(30 * qwen3::encoderFramesForWindow(100), 390);
  EXPECT_EQ(qwen3::encoderFramesForWindow(37), 5);
  EXPECT_EQ(qwen3::encoderFramesForWindow(1), 1);
  EXPECT_EQ(qwen3::buildPromptTokens(390, std::nullopt).size(), 405u);
  EXPECT_EQ(qwen3::buildPromptTokens(390, Language::english).size(), 413u);
  EXPECT_EQ(qwen3::buildPromptTokens(0, Language::cantonese).size(), 24u);
  EXPECT_EQ(qwen3::buildPromptTokens(0, Language::macedonian).size(), 24u);
  const auto prompt = qwen3::buildPromptTokens(2, Language::french);
  const std::vector<int32_t> expected = {151644, 8948, 198, 3246, 56541, 279, 7461, 311, 8620, 1467, 13, 151645, 198,
                                         151644, 872,  198, 151669, 151676, 151676, 151670, 151645, 198, 151644, 77091, 198};
  EXPECT_EQ(prompt, expected);
}

TEST(Qwen3Detokenise, ByteMapMarkerAndFallback) {
  const auto& map = qwen3::bpeUnicodeToByte();
  ASSERT_EQ(map.size(), 256u);
  std::set<uint8_t> bytes;
  for (const auto& [cp, b] : map) bytes.insert(b);
  EXPECT_EQ(bytes.size(), 256u);
  EXPECT_EQ(map.at(U'!'), '!');
  EXPECT_EQ(map.at(256), 0);
  EXPECT_EQ(map.at(288), ' ');  // U+0120 "Ġ"
  EXPECT_EQ(map.at(323), 173);

  // Every byte through its character and back.
  std::unordered_map<int64_t, std::string> vocabulary;
  std::string all;
  for (const auto& [cp, b] : map) {
    std::string piece;
    platform::appendUtf8(piece, cp);
    vocabulary[1000 + b] = piece;
  }
  vocabulary[1] = "\u0120hello";
  vocabulary[2] = "\u0120w\u00c3\u00b6rld";  // " wörld" in byte-level form
  vocabulary[3] = "\u00e9";                  // the lone byte 0xE9: not UTF-8 on its own
  vocabulary[4] = "ab";
  EXPECT_EQ(qwen3::decodeTokens({1, 2}, vocabulary), "hello w\u00f6rld");
  EXPECT_EQ(qwen3::decodeTokens({4, 151704, 1, 151704, 2}, vocabulary), "hello w\u00f6rld");
  // Not UTF-8 once mapped to bytes: the ASCII of the token texts instead (Ġ and é dropped).
  EXPECT_EQ(qwen3::decodeTokens({1, 99999, 3, 4}, vocabulary), "helloab");
  std::vector<int64_t> printable;
  for (int b = 'A'; b <= 'Z'; ++b) printable.push_back(1000 + b);
  EXPECT_EQ(qwen3::decodeTokens(printable, vocabulary), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  const float logits[] = {0.5f, 2.0f, -1.0f, 2.0f};
  EXPECT_EQ(qwen3::argmax(logits, 4), 1);
}

void writeEmbeddings(const std::filesystem::path& file, uint32_t rows, uint32_t hidden, size_t extraBytes = 0,
                     std::optional<size_t> truncateTo = std::nullopt) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(&rows), 4);
  out.write(reinterpret_cast<const char*>(&hidden), 4);
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t h = 0; h < hidden; ++h) {
      const platform::nn::Float16 v = static_cast<float>(r) + static_cast<float>(h) / 8.0f;
      out.write(reinterpret_cast<const char*>(&v), 2);
    }
  }
  for (size_t i = 0; i < extraBytes; ++i) out.put('\0');
  out.close();
  if (truncateTo) std::filesystem::resize_file(file, *truncateTo);
}

TEST(Qwen3Embeddings, ReadsRowsAndRefusesOtherFiles) {
  testsupport::TempDir dir;
  const auto file = dir.path() / "e.bin";
  const Qwen3EmbeddingShape shape{4, 8};
  writeEmbeddings(file, 4, 8);
  const EmbeddingWeights weights(file, shape);
  EXPECT_EQ(weights.embedding(2), (std::vector<float>{2, 2.125f, 2.25f, 2.375f, 2.5f, 2.625f, 2.75f, 2.875f}));
  EXPECT_EQ(weights.embedding(-1), std::vector<float>(8, 0.0f));
  EXPECT_EQ(weights.embedding(4), std::vector<float>(8, 0.0f));
  EXPECT_EQ(weights.embeddings({0, 3}).size(), 2u);

  // Merge: the j-th placeholder takes frame j; other positions their embedding.
  const std::vector<int32_t> prompt = {1, 151676, 2, 151676, 151676};
  const auto merged = qwen3::embedAndMerge(prompt, {std::vector<float>(8, 7.0f), std::vector<float>(8, 9.0f)}, weights);
  EXPECT_EQ(merged[0], 1.0f);
  EXPECT_EQ(merged[8], 7.0f);
  EXPECT_EQ(merged[16], 2.0f);
  EXPECT_EQ(merged[24], 9.0f);
  EXPECT_EQ(merged[32], 0.0f);  // a third placeholder without a frame keeps its (out-of-table) embedding

  struct Case {
    const char* name;
    std::function<void()> write;
    std::string message;
  };
  const Case cases[] = {
      {"seven bytes", [&] { writeEmbeddings(file, 4, 8, 0, 7); }, "Invalid vocabulary file"},
      {"header only", [&] { writeEmbeddings(file, 4, 8, 0, 8); }, "Generation failed: Embedding file size mismatch: expected 72, got 8"},
      {"wrong rows", [&] { writeEmbeddings(file, 3, 8); }, "Generation failed: Embedding vocab size 3 != config 4"},
      {"wrong width", [&] { writeEmbeddings(file, 4, 9); }, "Generation failed: Embedding hidden size 9 != config 8"},
      {"trailing bytes", [&] { writeEmbeddings(file, 4, 8, 2); }, "Generation failed: Embedding file size mismatch: expected 72, got 74"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    try {
      EmbeddingWeights broken(file, shape);
      FAIL();
    } catch (const Qwen3AsrError& e) {
      EXPECT_EQ(e.errorDescription(), c.message);
    }
  }
  EXPECT_THROW(parseQwen3Vocabulary("[1]"), Qwen3AsrError);
  EXPECT_THROW(parseQwen3Vocabulary("{\"a\": \"1\"}"), Qwen3AsrError);
  EXPECT_THROW(parseQwen3Vocabulary("{\"a\": 1.5}"), Qwen3AsrError);
  EXPECT_ANY_THROW(parseQwen3Vocabulary("{"));
  EXPECT_EQ(parseQwen3Vocabulary("{\"a\": 1, \"b\": 2}").at(2), "b");
}

// Returns the buffer length it was given, in samples, as text; fails on cue.
class CountingRecognizer final : public Qwen3Recognizer {
 public:
  std::string transcribe(const std::vector<float>& samples, const std::optional<std::string>& language, int64_t maxNewTokens) override {
    calls.push_back({samples.size(), language, maxNewTokens});
    if (failNext) {
      failNext = false;
      throw std::runtime_error("busy");
    }
    return std::to_string(samples.size());
  }
  struct Call {
    size_t samples;
    std::optional<std::string> language;
    int64_t maxNewTokens;
  };
  std::vector<Call> calls;
  bool failNext = false;
};

TEST(Qwen3Streaming, TranscribesOnSchedule) {
  auto recognizer = std::make_shared<CountingRecognizer>();
  Qwen3StreamingManager manager(recognizer);
  const std::vector<float> half(8000, 0.1f);
  std::vector<bool> results;
  for (int i = 0; i < 8; ++i) results.push_back(manager.addAudio(half).has_value());
  EXPECT_EQ(results, (std::vector<bool>{false, false, false, true, false, false, false, true}));
  EXPECT_EQ(manager.currentTranscript(), "64000");
  // finish right after a result does not run again.
  auto final = manager.finish();
  EXPECT_EQ(final.transcript, "64000");
  EXPECT_TRUE(final.isFinal);
  EXPECT_DOUBLE_EQ(final.audioDuration, 4.0);
  EXPECT_EQ(recognizer->calls.size(), 2u);
  EXPECT_EQ(recognizer->calls[0].maxNewTokens, 512);
  EXPECT_FALSE(recognizer->calls[0].language);
  EXPECT_DOUBLE_EQ(manager.currentAudioDuration(), 0.0);

  // Minimum 3 s, one per second after that; French passed by its English name.
  manager.configure({3.0, 1.0, 30.0, Language::french});
  std::vector<size_t> at;
  for (int i = 1; i <= 10; ++i)
    if (manager.addAudio(half)) at.push_back(static_cast<size_t>(i) * 8000);
  EXPECT_EQ(at, (std::vector<size_t>{48000, 64000, 80000}));
  EXPECT_EQ(recognizer->calls.back().language, "French");
}

TEST(Qwen3Streaming, TrimsRetriesAndFinishes) {
  auto recognizer = std::make_shared<CountingRecognizer>();
  Qwen3StreamingManager manager(recognizer);
  for (int i = 0; i < 20; ++i) manager.addAudio(std::vector<float>(32000, 0.0f));  // 40 s
  EXPECT_EQ(manager.currentTranscript(), "480000");
  EXPECT_DOUBLE_EQ(manager.currentAudioDuration(), 30.0);

  // A failure keeps the audio and the count: the next sample tries again.
  recognizer->failNext = true;
  EXPECT_THROW(manager.addAudio(std::vector<float>(32000, 0.0f)), std::runtime_error);
  EXPECT_TRUE(manager.addAudio(std::vector<float>(1, 0.0f)).has_value());

  // finish transcribes new audio without trimming.
  manager.addAudio(std::vector<float>(8000, 0.0f));
  EXPECT_EQ(manager.finish().transcript, std::to_string(480000 + 8000));

  manager.addAudio(std::vector<float>(8000, 0.0f));
  const auto shortOne = manager.finish();
  EXPECT_EQ(shortOne.transcript, "");
  EXPECT_DOUBLE_EQ(shortOne.audioDuration, 0.5);
  for (const Qwen3StreamingConfig& broken : {Qwen3StreamingConfig{-1.0}, Qwen3StreamingConfig{1.0, std::nan("")},
                                             Qwen3StreamingConfig{1.0, 2.0, 1e300}}) {
    EXPECT_THROW(Qwen3StreamingManager(recognizer, broken), std::invalid_argument);
  }
}

// Returns the buffer length it was given, in samples, as text; a call made while held waits until
// it is let go.
class HeldRecognizer final : public Qwen3Recognizer {
 public:
  std::string transcribe(const std::vector<float>& samples, const std::optional<std::string>&, int64_t) override {
    std::unique_lock lock(mutex_);
    if (holdNext_) {
      holdNext_ = false;
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    return std::to_string(samples.size());
  }
  void holdNext() {
    std::lock_guard lock(mutex_);
    holdNext_ = true;
  }
  void awaitHeld() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return held_; });
  }
  void letGo() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holdNext_ = false;
  bool held_ = false;
};

TEST(Qwen3Streaming, CallsGoOnWhileATranscriptionRuns) {
  auto recognizer = std::make_shared<HeldRecognizer>();
  Qwen3StreamingManager manager(recognizer);
  // What a call returns, failing (and letting the transcription go) when it waits for it.
  const auto promptly = [&](auto call) {
    auto done = std::async(std::launch::async, call);
    if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the call waited for the running transcription";
      recognizer->letGo();
    }
    return done.get();
  };
  const std::vector<float> twoSeconds(32000, 0.1f);

  recognizer->holdNext();
  auto first = std::async(std::launch::async, [&] { return manager.addAudio(twoSeconds); });
  recognizer->awaitHeld();
  EXPECT_EQ(promptly([&] { return manager.currentTranscript(); }), "");
  EXPECT_DOUBLE_EQ(promptly([&] { return manager.currentAudioDuration(); }), 2.0);
  // The samples the running transcription covers still count as new: this call transcribes the
  // 2.5 s it sees at once.
  const auto second = promptly([&] { return manager.addAudio(std::vector<float>(8000, 0.1f)); });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->transcript, "40000");
  EXPECT_EQ(promptly([&] { return manager.currentTranscript(); }), "40000");
  recognizer->letGo();
  const auto firstResult = first.get();
  ASSERT_TRUE(firstResult);
  EXPECT_EQ(firstResult->transcript, "32000");
  EXPECT_DOUBLE_EQ(firstResult->audioDuration, 2.0);
  EXPECT_EQ(manager.currentTranscript(), "40000") << "the older text does not replace the newer one";

  // A reset while a transcription runs: its text describes audio that is gone.
  recognizer->holdNext();
  auto third = std::async(std::launch::async, [&] { return manager.addAudio(twoSeconds); });
  recognizer->awaitHeld();
  promptly([&] {
    manager.reset();
    return 0;
  });
  recognizer->letGo();
  ASSERT_TRUE(third.get());
  EXPECT_EQ(manager.currentTranscript(), "");
  EXPECT_DOUBLE_EQ(manager.currentAudioDuration(), 0.0);
  EXPECT_EQ(manager.finish().transcript, "");
}

}  // namespace
}  // namespace corvane
