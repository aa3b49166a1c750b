// The GigaAM front end and decoder as pure functions: resampling, the mel filterbank, frame
// counts, greedy CTC decoding and word forming.
#include <gtest/gtest.h>

#include <cmath>

#include "Tests/Support/LoopbackHub.hpp"
#include "Verbatrix/Transcription/GigaAMSpeechRecognizer.hpp"

namespace verbatrix {
namespace {

using G = GigaAMSpeechRecognizer;

std::vector<float> frames(const std::vector<int>& best, int classes) {
  std::vector<float> out;
  for (const int c : best) {
    std::vector<float> row(static_cast<size_t>(classes), -10.0f);
    row[static_cast<size_t>(c)] = -0.1f;
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

TEST(GigaAMFrontEnd, GreedyCtcCollapsesRepeatsAndFormsWords) {
  const auto logProbs = frames({5, 5, 33, 5, 0, 7}, 34);
  const auto tokens = G::ctcGreedyDecode(logProbs.data(), 6, 34);
  EXPECT_EQ(tokens, (std::vector<G::CTCToken>{{"д", 0}, {"д", 3, 1}, {" ", 4}, {"ж", 5}}));
  const auto words = G::ctcTokensToWords(tokens, 0.0, 0.04);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], (TranscriptionWord{"дд", 0.0, 0.16, 1.0f}));
  EXPECT_EQ(words[1], (TranscriptionWord{"ж", 0.2, 0.24, 1.0f}));
  EXPECT_EQ(G::ctcTokensToWords(tokens, 30.0, 0.04)[1].startTime, 30.2);

  // A class beyond the vocabulary emits nothing, yet still counts as the previous class.
  const auto wide = frames({40, 40, 3}, 50);
  EXPECT_EQ(G::ctcGreedyDecode(wide.data(), 3, 50), (std::vector<G::CTCToken>{{"в", 2}}));
  EXPECT_TRUE(G::ctcTokensToWords({{" ", 0}, {" ", 1}}, 0, 0.04).empty());
  EXPECT_TRUE(G::ctcGreedyDecode(nullptr, 0, 34).empty());

  // Blanks as long as a pause (0.3 s: 8 frames of 40 ms, not 7) end a word without a space; a
  // held letter (its class repeated) is no pause.
  struct Case {
    std::vector<int> best;
    std::vector<std::string> words;
  };
  const std::vector<int> seven(7, 33), eight(8, 33);
  auto join = [](std::vector<int> a, const std::vector<int>& b, std::vector<int> c) {
    a.insert(a.end(), b.begin(), b.end());
    a.insert(a.end(), c.begin(), c.end());
    return a;
  };
  const Case cases[] = {
      {join({5}, seven, {7}), {"дж"}},
      {join({5}, eight, {7}), {"д", "ж"}},
      {join({5, 33}, seven, {7}), {"д", "ж"}},
      {join({5}, std::vector<int>(9, 5), {7}), {"дж"}},
      {join({5}, seven, {5}), {"дд"}},
      {join({5}, eight, {5}), {"д", "д"}},
  };
  for (const auto& c : cases) {
    const auto logits = frames(c.best, 34);
    std::vector<std::string> texts;
    for (const auto& word : G::ctcTokensToWords(G::ctcGreedyDecode(logits.data(), int(c.best.size()), 34), 0, 0.04))
      texts.push_back(word.text);
    EXPECT_EQ(texts, c.words) << c.best.size() << " frames";
  }
  const auto paused = frames(join({5}, eight, {7}), 34);
  const auto split = G::ctcTokensToWords(G::ctcGreedyDecode(paused.data(), 10, 34), 1.0, 0.04);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0], (TranscriptionWord{"д", 1.0, 1.04, 1.0f}));
  EXPECT_EQ(split[1], (TranscriptionWord{"ж", 1.36, 1.4, 1.0f}));
  EXPECT_EQ(G::vocabulary().size(), 33u);
  EXPECT_EQ(G::vocabulary()[32], "я");
}

TEST(GigaAMFrontEnd, FrameCountsAndSilence) {
  const std::pair<size_t, size_t> counts[] = {{0, 0}, {160, 0}, {161, 1}, {200, 1}, {479, 1}, {480, 2}, {480000, 2999}};
  for (const auto& [samples, expected] : counts) {
    const auto mel = G::logMelSpectrogram(std::vector<float>(samples, 0.0f), {});
    ASSERT_EQ(mel.size(), 64u);
    EXPECT_EQ(mel[0].size(), expected) << samples;
  }
  const auto silence = G::logMelSpectrogram(std::vector<float>(1600, 0.0f), {});
  EXPECT_NEAR(silence[10][3], std::log(1e-9f), 1e-4);
}

TEST(GigaAMFrontEnd, FilterbankBinsMatchTheTransform) {
  const auto bank = G::makeHtkMelFilterbank(64, 320, 16000);
  ASSERT_EQ(bank.size(), 64u);
  for (const auto& row : bank) {
    ASSERT_EQ(row.size(), 161u);
    EXPECT_LE(*std::max_element(row.begin(), row.end()), 1.0f);
    EXPECT_GT(*std::max_element(row.begin(), row.end()), 0.0f);
  }
  // A 4 kHz tone lands in the band whose filter peaks at 4 kHz (bin 80 of the 50 Hz grid).
  std::vector<float> tone(16000);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 4000.0 * i / 16000.0));
  const auto mel = G::logMelSpectrogram(tone, {});
  size_t loudest = 0, strongest = 0;
  for (size_t m = 0; m < 64; ++m) {
    if (mel[m][50] > mel[loudest][50]) loudest = m;
    if (bank[m][80] > bank[strongest][80]) strongest = m;
  }
  EXPECT_EQ(loudest, strongest);
}

TEST(GigaAMFrontEnd, LinearResampling) {
  std::vector<float> ramp(48000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  const auto down = G::resample(ramp, 48000, 16000);
  ASSERT_EQ(down.size(), 16000u);
  EXPECT_EQ(down[100], 300.0f);
  const std::vector<float> two = {0.0f, 1.0f}, one = {1.0f};
  const auto up = G::resample(two, 8000, 16000);
  EXPECT_EQ(up, (std::vector<float>{0.0f, 0.5f, 1.0f, 1.0f}));
  EXPECT_TRUE(G::resample(one, 48000, 16000).empty());
}

// Only a bundle that declares the mean-square-one window gets it; the published file is plain Hann.
TEST(GigaAMFrontEnd, TheWindowIsWhatTheBundleDeclares) {
  using W = G::FeatureWindow;
  const std::pair<std::optional<std::string>, std::optional<W>> cases[] = {
      {std::nullopt, W::hann}, {"hann", W::hann}, {"normalizedHann", W::normalizedHann}, {"hamming", std::nullopt}};
  for (const auto& [declared, expected] : cases) {
    platform::nn::ModelDescription description;
    if (declared) description.metadata["featureWindow"] = *declared;
    SCOPED_TRACE(declared.value_or("(none)"));
    if (expected) {
      EXPECT_EQ(G::featureWindowOf(description), *expected);
    } else {
      EXPECT_THROW(G::featureWindowOf(description), GigaAMError);
    }
  }
  // The two windows differ by sqrt(8/3) in amplitude: every log-mel value by ln(8/3).
  std::vector<float> tone(3200);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 700.0 * i / 16000.0));
  G::SpectrogramConfig normalized;
  normalized.window = W::normalizedHann;
  const auto plain = G::logMelSpectrogram(tone, {});
  const auto raised = G::logMelSpectrogram(tone, normalized);
  size_t band = 0;
  for (size_t m = 0; m < plain.size(); ++m)
    if (plain[m][5] > plain[band][5]) band = m;
  EXPECT_NEAR(raised[band][5] - plain[band][5], std::log(8.0 / 3.0), 1e-4);
}

TEST(GigaAMFrontEnd, TheVocabularyFileMustBeOurs) {
  std::string published = "\u2581 0\n";
  for (size_t i = 1; i < G::vocabulary().size(); ++i) published += G::vocabulary()[i] + " " + std::to_string(i) + "\n";
  EXPECT_NO_THROW(G::checkVocabulary(published + "<blk> 33\n"));
  EXPECT_NO_THROW(G::checkVocabulary(published)) << "the blank need not be listed";
  std::string literalSpace = published;
  literalSpace.replace(0, 3, " ");
  EXPECT_NO_THROW(G::checkVocabulary(literalSpace));
  const std::string refused[] = {"", published + "<blk> 33\nextra 34\n", "\u2581 0\na 1\n",
                                 published.substr(0, published.find("\n", 10)) + "\n", "piece\n"};
  for (const auto& text : refused) {
    SCOPED_TRACE(text.substr(0, 20));
    try {
      G::checkVocabulary(text);
      ADD_FAILURE() << "accepted";
    } catch (const GigaAMError& e) {
      EXPECT_EQ(e.kind(), GigaAMError::Kind::unexpectedModel);
    }
  }
}

// The publisher's account comes from the source table, and an override moves the whole address.
TEST(GigaAMSource, TheModelAddressFollowsTheTableAndItsOverride) {
  auto settings = G::Settings::defaults();
  settings.baseURL = "https://hub.example.org/";
  EXPECT_EQ(settings.account, "istupakov");
  EXPECT_EQ(G(settings).modelURL(), "https://hub.example.org/istupakov/gigaam-v3-onnx/resolve/main/v3_ctc.int8.onnx");
  testsupport::ScopedEnv env("VERBATRIX_SOURCE_GIGAAM_V3_CTC", "repo=mirror-account/gigaam-copy,revision=v3,variant=fp32");
  auto moved = G::Settings::defaults();
  moved.baseURL = settings.baseURL;
  EXPECT_EQ(moved.account, "mirror-account");
  EXPECT_EQ(G(moved).modelURL(), "https://hub.example.org/mirror-account/gigaam-copy/resolve/v3/v3_ctc.onnx");
}

}  // namespace
}  // namespace verbatrix
