#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <set>
#include <cmath>
#include <future>
#include <thread>

#include <syslog.h>

#include "CorvaneAudio/ASR/AsrResultAssembly.hpp"
#include "CorvaneAudio/ASR/Streaming/StreamingAsrManager.hpp"
#include "Tests/Support/CaptureOutput.hpp"

namespace corvane {
namespace {

namespace media = platform::media;
constexpr int64_t kRate = 16000;
constexpr int64_t kFrame = 1280;
constexpr int64_t kTokenSpacing = 8960;  // a token every 0.56 s of stream

// Audio whose every sample holds its own stream position, so a fake recognizer can tell where a
// window starts and which scripted tokens it covers.
media::PcmBuffer positions(int64_t from, int64_t count) {
  media::PcmBuffer buffer(media::PcmFormat::standard(kRate, 1), static_cast<size_t>(count));
  buffer.setFrameLength(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) buffer.floatChannelData(0)[i] = static_cast<float>(from + i);
  return buffer;
}

// Token k reads as the word <stem><k>.
TokenVocabulary vocabulary(const std::string& stem = "t") {
  TokenVocabulary v;
  for (int64_t id = 0; id < 400; ++id) v[id] = "\u2581" + stem + std::to_string(id);
  return v;
}

struct WindowCall {
  int64_t start;
  int64_t length;
  bool isLastChunk;
  bool operator==(const WindowCall&) const = default;
};

// Token k lies at stream sample k x 8960 + 300, or at `tokenAt`[k] when given (ascending; tokens
// that share a sample share a frame). Confidences come from a script, one per window (0.9 when
// the script runs out); windows listed in `failing` throw.
class FakeRecognizer final : public StreamingChunkRecognizer {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<WindowCall> windows;
    int resets = 0;
    std::function<void(size_t window)> onWindow;  // runs inside the recognition of each window
  };
  FakeRecognizer(std::shared_ptr<Log> log, std::vector<float> confidences = {}, std::set<size_t> failing = {},
                 bool resetFails = false, std::vector<int64_t> tokenAt = {}, const std::string& stem = "t")
      : log_(std::move(log)), confidences_(std::move(confidences)), failing_(std::move(failing)),
        resetFails_(resetFails), tokenAt_(std::move(tokenAt)), vocabulary_(vocabulary(stem)) {}

  void initializeDecoderState(AudioSource) override {
    std::lock_guard lock(log_->mutex);
    ++log_->resets;
    if (resetFails_ && !log_->windows.empty()) throw std::runtime_error("decoder gone");
  }
  AsrManager::StreamingChunkResult transcribeStreamingChunk(std::vector<float> samples, AudioSource,
                                                            const std::vector<int64_t>&, bool isLastChunk) override {
    const auto start = static_cast<int64_t>(samples.front());
    const auto length = static_cast<int64_t>(samples.size());
    size_t index;
    {
      std::lock_guard lock(log_->mutex);
      index = log_->windows.size();
      log_->windows.push_back({start, length, isLastChunk});
    }
    if (log_->onWindow) log_->onWindow(index);
    if (failing_.count(index)) throw std::runtime_error("boom");
    const float confidence = index < confidences_.size() ? confidences_[index] : 0.9f;
    AsrManager::StreamingChunkResult out;
    for (int64_t k = tokenAt_.empty() ? (start + kTokenSpacing - 1) / kTokenSpacing : 0;; ++k) {
      if (!tokenAt_.empty() && k >= static_cast<int64_t>(tokenAt_.size())) break;
      const int64_t at = tokenAt_.empty() ? k * kTokenSpacing + 300 : tokenAt_[static_cast<size_t>(k)];
      if (at >= start + length) break;
      if (at < start) continue;
      out.tokens.push_back(k);
      out.timestamps.push_back((at - start) / kFrame);
      out.confidences.push_back(confidence);
    }
    return out;
  }
  ASRResult processTranscriptionResult(const TranscriptionInput& input) const override {
    return corvane::processTranscriptionResult(vocabulary_, kRate, input);
  }

 private:
  std::shared_ptr<Log> log_;
  std::vector<float> confidences_;
  std::set<size_t> failing_;
  bool resetFails_;
  std::vector<int64_t> tokenAt_;
  TokenVocabulary vocabulary_;
};

StreamingAsrManager::Backend fakeBackend(std::shared_ptr<FakeRecognizer::Log> log, std::vector<float> confidences = {},
                                         std::set<size_t> failing = {}, bool resetFails = false,
                                         std::function<VocabularyBoosting(const CustomVocabularyContext&, const CtcModels&,
                                                                          const VocabularyRescorer::Config&)>
                                             boosting = nullptr) {
  StreamingAsrManager::Backend backend;
  backend.loadRecognizer = [=] { return std::make_unique<FakeRecognizer>(log, confidences, failing, resetFails); };
  backend.makeBoosting = std::move(boosting);
  return backend;
}

void push(StreamingAsrManager& manager, int64_t seconds, double bufferSeconds = 0.5) {
  const auto step = static_cast<int64_t>(bufferSeconds * kRate);
  for (int64_t at = 0; at < seconds * kRate; at += step) manager.streamAudio(positions(at, std::min(step, seconds * kRate - at)));
}

// " t0 t1 ... t(n-1)" as words joined by single spaces.
std::string tokenText(int64_t first, int64_t end) {
  std::string out;
  for (int64_t k = first; k < end; ++k) out += (out.empty() ? "t" : " t") + std::to_string(k);
  return out;
}
int64_t tokensIn(int64_t samples) { return (samples - 300 + kTokenSpacing - 1) / kTokenSpacing; }

TEST(StreamingAsrConfig, Presets) {
  EXPECT_EQ(StreamingAsrConfig::defaultConfig(), (StreamingAsrConfig{15.0, 2.0, 10.0, 2.0, 10.0, 0.85}));
  EXPECT_EQ(StreamingAsrConfig::streaming(), (StreamingAsrConfig{11.0, 1.0, 2.0, 2.0, 10.0, 0.8}));
  EXPECT_EQ(StreamingAsrConfig::custom(1.5, 0.7), (StreamingAsrConfig{1.5, 0.75, 10.0, 2.0, 10.0, 0.7}));
  EXPECT_DOUBLE_EQ(StreamingAsrConfig::custom(std::nan(""), 0.7).hypothesisChunkSeconds, 1.0);
  for (const StreamingAsrConfig& broken : {StreamingAsrConfig{0.00001}, StreamingAsrConfig{std::nan("")},
                                           StreamingAsrConfig{15.0, 2.0, -1.0}, StreamingAsrConfig{1e30}}) {
    EXPECT_THROW(StreamingAsrManager{broken}, StreamingAsrError);
  }
  EXPECT_STREQ(StreamingAsrError::streamAlreadyExists(AudioSource::system).what(), "A stream already exists for source: system");
}

TEST(StreamingAsrManager, WindowSchedulesGiveEveryTokenOnce) {
  // Both presets' centres end half way through a frame, so the next window's frames sit half a
  // frame off the previous one's. Several tokens in one frame near a seam (`tokenAt`) are seen by
  // both windows.
  const std::vector<WindowCall> defaultWindows = {{0, 272000, false}, {80000, 432000, false}, {320000, 320000, true}};
  const std::vector<WindowCall> streamingWindows = {{0, 208000, false}, {144000, 240000, false}, {320000, 160000, true}};
  struct Case {
    const char* name;
    StreamingAsrConfig config;
    int64_t seconds;
    std::vector<WindowCall> windows;
    std::vector<int64_t> tokenAt;  // empty: a token every 0.56 s
  };
  const Case cases[] = {
      {"default", StreamingAsrConfig::defaultConfig(), 40, defaultWindows, {}},
      {"streaming", StreamingAsrConfig::streaming(), 30, streamingWindows, {}},
      {"shorter than one window", StreamingAsrConfig::defaultConfig(), 5, {{0, 80000, true}}, {}},
      {"default, a pair in the last frame before the seam", StreamingAsrConfig::defaultConfig(), 40, defaultWindows,
       {230000, 239000, 239000, 241000, 250000}},
      {"streaming, a pair in the last frame before the seam", StreamingAsrConfig::streaming(), 30, streamingWindows,
       {170000, 172000, 175000, 175000, 178000, 180000}},
      {"streaming, three before the seam and more across it", StreamingAsrConfig::streaming(), 30, streamingWindows,
       {174000, 175000, 175000, 175000, 175400, 175400, 176100, 176100, 200000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<FakeRecognizer::Log>();
    StreamingAsrManager::Backend backend;
    backend.loadRecognizer = [&] {
      return std::make_unique<FakeRecognizer>(log, std::vector<float>{}, std::set<size_t>{}, false, c.tokenAt);
    };
    StreamingAsrManager manager(c.config, backend);
    manager.start(AudioSource::system);
    EXPECT_EQ(manager.source(), AudioSource::system);
    push(manager, c.seconds);
    // Every scripted token once, in order, whatever the overlap of the windows.
    const int64_t tokens = c.tokenAt.empty() ? tokensIn(c.seconds * kRate) : static_cast<int64_t>(c.tokenAt.size());
    EXPECT_EQ(manager.finish(), tokenText(0, tokens));
    EXPECT_EQ(log->windows, c.windows);
  }
}

// The final text's length is logged in characters: "é" is one character of two bytes.
TEST(StreamingAsrManager, TheFinalTextsLengthIsLoggedInCharacters) {
  auto log = std::make_shared<FakeRecognizer::Log>();
  StreamingAsrManager::Backend backend;
  backend.loadRecognizer = [&] {
    return std::make_unique<FakeRecognizer>(log, std::vector<float>{}, std::set<size_t>{}, false,
                                            std::vector<int64_t>{}, "\u00e9");
  };
  StreamingAsrManager manager(StreamingAsrConfig::streaming(), backend);
  manager.start();
  push(manager, 3);
  // The package logs info lines to the system log only: have it copy them to standard error.
  openlog("StreamingAsrTests", LOG_PERROR, LOG_USER);
  const int mask = setlogmask(LOG_UPTO(LOG_DEBUG));
  std::string text;
  const std::string logged = testsupport::captureStderr([&] { text = manager.finish(); });
  setlogmask(mask);
  closelog();
  ASSERT_EQ(text, "\u00e90 \u00e91 \u00e92 \u00e93 \u00e94 \u00e95");
  EXPECT_NE(logged.find("Final transcription: 17 characters"), std::string::npos) << logged;
}

TEST(StreamingAsrManager, UpdatesCarryEachWindowsOwnTokensInStreamTime) {
  auto log = std::make_shared<FakeRecognizer::Log>();
  StreamingAsrManager manager(StreamingAsrConfig::defaultConfig(), fakeBackend(log));
  StreamingUpdateStream updates = manager.transcriptionUpdates();
  manager.start();
  push(manager, 40);
  manager.finish();
  std::vector<int64_t> ids;
  while (auto update = updates.tryNext()) {
    ASSERT_EQ(update->tokenIds.size(), update->tokenTimings.size());
    for (size_t i = 0; i < update->tokenIds.size(); ++i) {
      const int64_t k = update->tokenIds[i];
      // The token's frame, moved by the window's start in whole frames (truncated): at most a
      // frame and a half early.
      const double at = (k * kTokenSpacing + 300) / 16000.0;
      EXPECT_LE(update->tokenTimings[i].startTime, at) << k;
      EXPECT_GT(update->tokenTimings[i].startTime, at - 0.12) << k;
      ids.push_back(k);
    }
  }
  std::vector<int64_t> expected(static_cast<size_t>(tokensIn(40 * kRate)));
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(ids, expected);
}

TEST(StreamingAsrManager, ConfirmationNeedsConfidenceAndContext) {
  // Centres of 4 s with 10 s of left context: windows at 6, 10, 14 and 18 s received.
  auto log = std::make_shared<FakeRecognizer::Log>();
  StreamingAsrManager manager(StreamingAsrConfig::custom(4.0, 0.85), fakeBackend(log, {0.95f, 0.95f, 0.5f, 0.95f}));
  StreamingUpdateStream updates = manager.transcriptionUpdates();
  manager.start();
  push(manager, 18);
  std::vector<StreamingTranscriptionUpdate> seen;
  for (int i = 0; i < 4; ++i) seen.push_back(*updates.next());
  const std::vector<bool> confirmed = {seen[0].isConfirmed, seen[1].isConfirmed, seen[2].isConfirmed, seen[3].isConfirmed};
  EXPECT_EQ(confirmed, (std::vector<bool>{false, true, false, true}));  // the first lacks context
  // The window before a confirmed one is promoted; the second window's text was replaced by the
  // third's before it could be.
  EXPECT_EQ(manager.confirmedTranscript(), seen[0].text + " " + seen[2].text);
  EXPECT_EQ(manager.volatileTranscript(), seen[3].text);
  // Without vocabulary boosting the final text decodes every token of the stream.
  EXPECT_EQ(manager.finish(), tokenText(0, tokensIn(18 * kRate)));
}

TEST(StreamingAsrManager, AudioQueuedBeforeStartIsRecognised) {
  auto log = std::make_shared<FakeRecognizer::Log>();
  StreamingAsrManager manager(StreamingAsrConfig::streaming(), fakeBackend(log));
  push(manager, 3);
  std::thread starter([&] { manager.start(); });
  starter.join();
  EXPECT_EQ(manager.finish(), tokenText(0, tokensIn(3 * kRate)));
  StreamingAsrManager never(StreamingAsrConfig::streaming(), fakeBackend(log));
  EXPECT_EQ(never.finish(), "");
}

TEST(StreamingAsrManager, FailedWindowIsSkippedAndTheDecoderReset) {
  auto log = std::make_shared<FakeRecognizer::Log>();
  StreamingAsrManager manager(StreamingAsrConfig::streaming(), fakeBackend(log, {}, {1}));
  manager.start();
  std::string text;
  const std::string errors = testsupport::captureStderr([&] {
    push(manager, 30);
    text = manager.finish();
  });
  EXPECT_NE(errors.find("Model processing error: Model processing failed: boom"), std::string::npos) << errors;
  EXPECT_NE(errors.find("Attempting error recovery for: Model processing failed: boom"), std::string::npos);
  // The second window's centre, 11 s to 22 s, is lost; recognition goes on after it.
  const int64_t firstLost = tokensIn(176000);
  const int64_t firstAfter = tokensIn(352000);
  EXPECT_EQ(text, tokenText(0, firstLost) + " " + tokenText(firstAfter, tokensIn(30 * kRate)));
  EXPECT_EQ(log->windows.size(), 3u);
}

TEST(StreamingAsrManager, RecoveryRebuildsTheRecognizerWhenTheResetFails) {
  auto log = std::make_shared<FakeRecognizer::Log>();
  std::atomic<int> loads = 0;
  StreamingAsrManager::Backend backend;
  backend.loadRecognizer = [&] {
    // The first recognizer fails its second window and then cannot reset; the rebuilt one works.
    const bool first = loads++ == 0;
    return std::make_unique<FakeRecognizer>(log, std::vector<float>{}, first ? std::set<size_t>{1} : std::set<size_t>{},
                                            first);
  };
  StreamingAsrManager manager(StreamingAsrConfig::streaming(), backend);
  manager.start();
  push(manager, 30);
  const std::string text = manager.finish();
  EXPECT_EQ(loads, 2);
  EXPECT_EQ(text, tokenText(0, tokensIn(176000)) + " " + tokenText(tokensIn(352000), tokensIn(30 * kRate)));
}

TEST(StreamingAsrManager, UnconvertibleBufferIsDropped) {
  auto log = std::make_shared<FakeRecognizer::Log>();
  StreamingAsrManager manager(StreamingAsrConfig::streaming(), fakeBackend(log));
  manager.start();
  media::PcmBuffer broken(media::PcmFormat{0.0, 1, media::PcmCommonFormat::float32, false}, 16);
  broken.setFrameLength(16);
  std::string text;
  const std::string errors = testsupport::captureStderr([&] {
    manager.streamAudio(std::move(broken));
    push(manager, 2);
    text = manager.finish();
  });
  EXPECT_NE(errors.find("Audio buffer processing error: Audio buffer processing failed: "), std::string::npos) << errors;
  EXPECT_EQ(text, tokenText(0, tokensIn(2 * kRate)));
}

TEST(StreamingAsrManager, ReplacedUpdateStreamEndsAndLeavesTheNewOneAlone) {
  auto log = std::make_shared<FakeRecognizer::Log>();
  StreamingAsrManager manager(StreamingAsrConfig::streaming(), fakeBackend(log));
  std::optional<StreamingUpdateStream> first(manager.transcriptionUpdates());
  StreamingUpdateStream second = manager.transcriptionUpdates();
  ASSERT_TRUE(first->isFinished());  // ended, so its reader does not wait forever
  EXPECT_FALSE(first->next().has_value());
  first.reset();                            // its clean-up must not unsubscribe the second
  manager.start();
  push(manager, 15);
  manager.finish();
  EXPECT_TRUE(second.tryNext().has_value());
}

TEST(StreamingAsrManager, CancelEndsTheUpdateStream) {
  auto log = std::make_shared<FakeRecognizer::Log>();
  StreamingAsrManager manager(StreamingAsrConfig::streaming(), fakeBackend(log));
  StreamingUpdateStream updates = manager.transcriptionUpdates();
  manager.start();
  auto reader = std::async(std::launch::async, [&] {
    int count = 0;
    while (updates.next()) ++count;
    return count;
  });
  manager.cancel();
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reader.get(), 0);
  push(manager, 5);  // dropped
  EXPECT_EQ(manager.finish(), "");
}

TEST(StreamingAsrManager, CancelStillRecognisesTheAudioAlreadyTaken) {
  // The first full window (13 s taken) is being recognised when cancel() comes: the buffers still
  // queued are dropped, and the two seconds after the window's centre go through a tail window
  // whose update reaches nobody.
  auto log = std::make_shared<FakeRecognizer::Log>();
  std::promise<void> inFirstWindow, cancelled;
  std::shared_future<void> released = cancelled.get_future().share();
  log->onWindow = [&](size_t window) {
    if (window != 0) return;
    inFirstWindow.set_value();
    released.wait();
  };
  StreamingAsrManager manager(StreamingAsrConfig::streaming(), fakeBackend(log));
  StreamingUpdateStream updates = manager.transcriptionUpdates();
  manager.start();
  push(manager, 30);
  inFirstWindow.get_future().wait();
  manager.cancel();
  cancelled.set_value();
  EXPECT_EQ(manager.finish(), tokenText(0, tokensIn(13 * kRate)));
  EXPECT_EQ(log->windows, (std::vector<WindowCall>{{0, 208000, false}, {144000, 64000, true}}));
  EXPECT_FALSE(updates.next().has_value());
}

TEST(StreamingAsrManager, ResetStartsTheStreamAgain) {
  auto log = std::make_shared<FakeRecognizer::Log>();
  StreamingAsrManager manager(StreamingAsrConfig::streaming(), fakeBackend(log, {0.95f, 0.95f}));
  manager.start();
  push(manager, 24);  // the second full window needs exactly this much
  // Wait until both full windows are done, then reset: the stream indices start from zero.
  for (int i = 0; i < 2000 && manager.confirmedTranscript().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(manager.confirmedTranscript().empty());
  manager.reset();
  EXPECT_EQ(manager.confirmedTranscript(), "");
  EXPECT_EQ(manager.volatileTranscript(), "");
  push(manager, 2);
  EXPECT_EQ(manager.finish(), tokenText(0, tokensIn(2 * kRate)));
}

// ---- Vocabulary boosting ----

// Replaces the word "t3" with "Gamma"; leaves every other text alone.
VocabularyRescorer::RescoreOutput replaceT3(const VocabularyRescorer::Arguments& a) {
  const std::string transcript(a.transcript);
  const auto at = (" " + transcript + " ").find(" t3 ");
  if (at == std::string::npos) return {transcript, {}, false};
  std::string text = transcript;
  text.replace(at, 2, "Gamma");
  return {text, {{"t3", -5.0f, "Gamma", -1.0f, true, "test"}}, true};
}

struct FakeBoosting {
  bool failRescorer = false;
  int64_t ctcVocabularySize = -1;
  VocabularyBoosting operator()(const CustomVocabularyContext&, const CtcModels& models, const VocabularyRescorer::Config&) {
    ctcVocabularySize = static_cast<int64_t>(models.vocabulary.size());
    if (failRescorer) throw std::runtime_error("no tokenizer");
    return {[](const std::vector<float>&, const CustomVocabularyContext&) {
              return CtcKeywordSpotter::SpotKeywordsResult{{}, {{0.0f}}, 0.04, 1};
            },
            replaceT3};
  }
};

TEST(StreamingAsrManager, BoostedFinalTextKeepsEveryWindow) {
  auto boosting = std::make_shared<FakeBoosting>();
  const auto makeBoosting = [boosting](const CustomVocabularyContext& v, const CtcModels& m,
                                       const VocabularyRescorer::Config& c) { return (*boosting)(v, m, c); };
  auto log = std::make_shared<FakeRecognizer::Log>();
  // Windows at 6, 10, 14 and 18 s received, then tail windows; the third is not confirmed.
  StreamingAsrManager manager(StreamingAsrConfig::custom(4.0, 0.85),
                              fakeBackend(log, {0.95f, 0.95f, 0.5f, 0.95f}, {}, false, makeBoosting));
  CustomVocabularyContext vocabulary;
  vocabulary.terms.resize(3);
  CtcModels ctc;
  ctc.vocabulary = {{0, "a"}, {1, "b"}};
  manager.configureVocabularyBoosting(vocabulary, ctc);
  EXPECT_EQ(boosting->ctcVocabularySize, 2);
  manager.start();
  push(manager, 20);
  std::string expected = tokenText(0, tokensIn(20 * kRate));
  // Rescoring runs on confirmed windows only: t3 lies in the first, unconfirmed, window.
  EXPECT_EQ(manager.finish(), expected);

  // A window that is confirmed is rescored, and its replacement reaches the final text.
  auto log2 = std::make_shared<FakeRecognizer::Log>();
  StreamingAsrManager confirmedFirst(StreamingAsrConfig::streaming(), fakeBackend(log2, {0.95f}, {}, false, makeBoosting));
  confirmedFirst.configureVocabularyBoosting(vocabulary, ctc);
  confirmedFirst.start();
  push(confirmedFirst, 14);
  expected = tokenText(0, tokensIn(14 * kRate));
  expected.replace(expected.find(" t3 ") + 1, 2, "Gamma");
  EXPECT_EQ(confirmedFirst.finish(), expected);

  // A rescorer that cannot be made leaves boosting off: no rescoring, the tokens decide.
  boosting->failRescorer = true;
  auto log3 = std::make_shared<FakeRecognizer::Log>();
  StreamingAsrManager failed(StreamingAsrConfig::streaming(), fakeBackend(log3, {0.95f}, {}, false, makeBoosting));
  EXPECT_THROW(failed.configureVocabularyBoosting(vocabulary, ctc), std::runtime_error);
  failed.start();
  push(failed, 14);
  EXPECT_EQ(failed.finish(), tokenText(0, tokensIn(14 * kRate)));
}

}  // namespace
}  // namespace corvane
