// The batch and file entry points over a recognizer whose array transcription is overridden: every
// form reaches the override, the worker count bounds the children, outcomes keep input order, the
// progress carries the array's index and segments their array's seek offset. The recognizer's own
// operations reach a subclass's overrides the same way.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Murmeln/Murmeln.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/SpeechAudio.hpp"

namespace murmeln {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Answers each array with one result whose text is its sample count (an empty array fails, one
// whose first sample is negative gives no result), after reporting one window with windowId 99 and
// one segment at seek 0. Waits (at most 2 s) until `gather` children have run at once, or all `total`
// have started.
class ScriptedRecognizer final : public Murmeln {
 public:
  using Murmeln::transcribe;

  static std::shared_ptr<ScriptedRecognizer> make(int gather = 1, int total = 0) {
    MurmelnConfig config;
    config.download = false;
    std::shared_ptr<ScriptedRecognizer> recognizer(new ScriptedRecognizer(config));
    recognizer->gather_ = gather;
    recognizer->total_ = total;
    recognizer->setUp(config);
    return recognizer;
  }

  std::vector<TranscriptionResultPtr> transcribe(std::span<const float> audioArray,
                                                 const std::optional<DecodingOptions>& decodeOptions,
                                                 const TranscriptionCallback& callback,
                                                 const SegmentDiscoveryCallback& segmentCallback, std::stop_token) override {
    std::unique_lock lock(mutex_);
    ++running_;
    ++started_;
    mostAtOnce_ = std::max(mostAtOnce_, running_);
    sampleLengths_.push_back(decodeOptions ? decodeOptions->sampleLength : -1);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return mostAtOnce_ >= gather_ || started_ >= total_; });
    lock.unlock();
    const auto leave = [&] {
      std::lock_guard guard(mutex_);
      --running_;
    };
    if (audioArray.empty()) {
      leave();
      throw WhisperError::transcriptionFailed("no samples");
    }
    TranscriptionProgress progress;
    progress.windowId = 99;
    if (callback) callback(progress);
    if (segmentCallback) segmentCallback({TranscriptionSegment{}});
    leave();
    if (audioArray[0] < 0) return {};
    return {std::make_shared<TranscriptionResult>(std::to_string(audioArray.size()),
                                                  std::vector<TranscriptionSegment>{}, "en", TranscriptionTimings{})};
  }

  int mostAtOnce() {
    std::lock_guard guard(mutex_);
    return mostAtOnce_;
  }
  std::vector<int> sampleLengths() {
    std::lock_guard guard(mutex_);
    return sampleLengths_;
  }

 private:
  using Murmeln::Murmeln;
  std::mutex mutex_;
  std::condition_variable changed_;
  int gather_ = 1;
  int total_ = 0;
  int running_ = 0;
  int started_ = 0;
  int mostAtOnce_ = 0;
  std::vector<int> sampleLengths_;
};

// Arrays of these sample counts.
std::vector<std::vector<float>> arrays(std::initializer_list<size_t> counts) {
  std::vector<std::vector<float>> out;
  for (size_t n : counts) out.emplace_back(n, 0.5f);
  return out;
}

std::string textOf(const TranscriptionOutcome& outcome) {
  if (const auto* error = std::get_if<std::exception_ptr>(&outcome)) {
    try {
      std::rethrow_exception(*error);
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  const auto& results = std::get<std::vector<TranscriptionResultPtr>>(outcome);
  return results.empty() ? "none" : results.front()->text();
}

DecodingOptions withWorkers(std::optional<int> workers, int sampleLength = 224) {
  DecodingOptions options;
  if (workers) options.concurrentWorkerCount = *workers;
  options.sampleLength = sampleLength;
  return options;
}

TEST(EntryPoints, BatchesRunThroughTheArrayFormInInputOrder) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> audio;
    std::vector<std::optional<DecodingOptions>> options;
    int gather;      // children the scripted recognizer waits to see at once
    int mostAtOnce;  // children that ran at once
  };
  const Case cases[] = {
      {"five arrays two at a time", arrays({1, 2, 3, 4, 5}),
       {withWorkers(2, 101), withWorkers(2, 102), withWorkers(2, 103), withWorkers(2, 104), withWorkers(2, 105)}, 2, 2},
      {"the largest count among the options", arrays({1, 2, 3, 4}),
       {withWorkers(0), std::nullopt, withWorkers(3), withWorkers(1)}, 3, 3},
      {"a count of 0 everywhere: all at once", arrays({1, 2, 3, 4}),
       {withWorkers(0), withWorkers(0), withWorkers(0), withWorkers(0)}, 4, 4},
      {"no options: all at once", arrays({1, 2, 3}), {std::nullopt, std::nullopt, std::nullopt}, 3, 3},
      {"a negative count counts as 0", arrays({1, 2}), {withWorkers(-2), withWorkers(-1)}, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whisper = ScriptedRecognizer::make(c.gather, static_cast<int>(c.audio.size()));
    std::mutex mutex;
    std::vector<int64_t> windowIds, seeks;
    whisper->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& segments) {
      std::lock_guard lock(mutex);
      for (const auto& s : segments) seeks.push_back(s.seek);
    });
    std::vector<int64_t> offsets;
    for (size_t i = 0; i < c.audio.size(); ++i) offsets.push_back(1000 * static_cast<int64_t>(i + 1));
    const auto outcomes = whisper->transcribeWithOptions(c.audio, c.options, offsets, [&](const TranscriptionProgress& p) {
      std::lock_guard lock(mutex);
      windowIds.push_back(p.windowId);
      return std::optional<bool>();
    });
    std::vector<std::string> texts;
    for (const auto& o : outcomes) texts.push_back(textOf(o));
    std::vector<std::string> want;
    std::vector<int64_t> wantIds;
    for (size_t i = 0; i < c.audio.size(); ++i) {
      want.push_back(std::to_string(i + 1));
      wantIds.push_back(static_cast<int64_t>(i));
    }
    EXPECT_EQ(texts, want);
    EXPECT_THAT(windowIds, ::testing::UnorderedElementsAreArray(wantIds)) << "the array's index, not the window's";
    EXPECT_THAT(seeks, ::testing::UnorderedElementsAreArray(offsets)) << "each array's own offset";
    EXPECT_EQ(whisper->mostAtOnce(), c.mostAtOnce);
  }
  // Each array gets its own options: the fifth array the fifth value.
  auto whisper = ScriptedRecognizer::make();
  whisper->transcribeWithOptions(arrays({1, 2, 3}), {withWorkers(1, 101), withWorkers(1, 102), withWorkers(1, 103)});
  EXPECT_THAT(whisper->sampleLengths(), ElementsAre(101, 102, 103));
}

TEST(EntryPoints, CountsThatDoNotMatchAreOneFailure) {
  struct Case {
    const char* name;
    size_t arrays, options;
    std::optional<size_t> offsets;
    std::vector<std::string> want;
  };
  const std::string options = "error: The number of audio arrays and decoding options must be balanced.";
  const std::string offsets = "error: The number of audio arrays and seek offset indexes must be balanced.";
  const Case cases[] = {
      {"three arrays, two options", 3, 2, std::nullopt, {options}},
      {"no arrays, two options", 0, 2, std::nullopt, {options}},
      {"two arrays, one offset", 2, 2, 1, {offsets}},
      {"nothing at all", 0, 0, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto whisper = ScriptedRecognizer::make();
    std::optional<std::vector<int64_t>> seekOffsets;
    if (c.offsets) seekOffsets = std::vector<int64_t>(*c.offsets, 0);
    const auto outcomes = whisper->transcribeWithOptions(std::vector<std::vector<float>>(c.arrays, std::vector<float>(1, 1.0f)),
                                                         std::vector<std::optional<DecodingOptions>>(c.options),
                                                         seekOffsets);
    std::vector<std::string> texts;
    for (const auto& o : outcomes) texts.push_back(textOf(o));
    EXPECT_EQ(texts, c.want);
    EXPECT_TRUE(whisper->sampleLengths().empty()) << "nothing is transcribed";
  }
}

TEST(EntryPoints, OptionalAndSingleFormsKeepPositions) {
  auto whisper = ScriptedRecognizer::make();
  auto audio = arrays({7, 0, 3});
  audio[2][0] = -1.0f;
  const auto lists = whisper->transcribe(audio, withWorkers(1));
  ASSERT_EQ(lists.size(), 3u);
  ASSERT_TRUE(lists[0].has_value());
  ASSERT_EQ(lists[0]->size(), 1u);
  EXPECT_EQ(lists[0]->front()->text(), "7");
  EXPECT_FALSE(lists[1].has_value()) << "the failed array";
  ASSERT_TRUE(lists[2].has_value());
  EXPECT_TRUE(lists[2]->empty());

  testsupport::TempDir dir;
  const auto eight = dir.path() / "eight.wav";
  const auto quiet = dir.path() / "minus.wav";
  testsupport::writeWav16(eight, std::vector<float>(1600, 0.25f), 16000, 1);
  testsupport::writeWav16(quiet, std::vector<float>(1600, -0.25f), 16000, 1);
  std::vector<TranscriptionState> states;
  whisper->setTranscriptionStateCallback([&](TranscriptionState s) { states.push_back(s); });
  const auto single = whisper->transcribeSingle(eight);
  ASSERT_TRUE(single);
  EXPECT_EQ(single->text(), "1600");
  EXPECT_THAT(states, ElementsAre(TranscriptionState::convertingAudio, TranscriptionState::transcribing,
                                  TranscriptionState::finished));
  EXPECT_EQ(whisper->transcribeSingle(quiet), nullptr) << "an empty list gives none";
  // The file batch reaches the same override.
  const auto files = whisper->transcribe(std::vector<std::filesystem::path>{eight, dir.path() / "absent.wav"});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].has_value());
  EXPECT_FALSE(files[1].has_value());
}

// A subclass that replaces model set-up and loading: creation and the entry points call its forms.
class OwnModels final : public Murmeln {
 public:
  static std::shared_ptr<OwnModels> make(MurmelnConfig config) {
    std::shared_ptr<OwnModels> recognizer(new OwnModels(config));
    recognizer->setUp(config);
    return recognizer;
  }
  void setupModels(const std::optional<std::string>& model, const std::optional<std::filesystem::path>&,
                   const std::optional<std::string>&, const std::optional<std::string>&, const std::optional<std::string>&,
                   bool, const std::string&, const std::string&) override {
    calls.push_back("setupModels " + model.value_or("-"));
  }
  void loadModels(bool prewarmMode) override {
    calls.push_back(prewarmMode ? "prewarm" : "load");
    throw WhisperError::modelsUnavailable("own models only");
  }
  std::vector<std::string> calls;

 private:
  using Murmeln::Murmeln;
};

TEST(EntryPoints, TheRecognizerCallsASubclasssOperations) {
  MurmelnConfig config;
  config.model = "own";
  auto whisper = OwnModels::make(config);
  EXPECT_THAT(whisper->calls, ElementsAre("setupModels own")) << "nothing downloaded, nothing loaded";
  try {
    whisper->transcribe(std::vector<float>(16000, 0.0f));
    ADD_FAILURE() << "transcribed without models";
  } catch (const WhisperError& e) {
    EXPECT_STREQ(e.what(), "own models only");
  }
  EXPECT_THROW(whisper->detectLangauge(std::vector<float>(16000, 0.0f)), WhisperError);
  EXPECT_THAT(whisper->calls, ElementsAre("setupModels own", "load", "load"));
  config.prewarm = true;
  EXPECT_THROW(OwnModels::make(config), WhisperError) << "creation prewarms through the override";
}

}  // namespace
}  // namespace murmeln
