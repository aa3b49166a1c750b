// The track strategies, the serialised transcriber and the post-recording pipeline with scripted
// engines, a real output folder and a virtual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Tests/VerbatrixTests/SummaryFakes.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Tests/VerbatrixTests/TranscriptionFakes.hpp"
#include "Verbatrix/Recording/CaptureInterfaces.hpp"
#include "Verbatrix/Transcription/OutputDirectoryWatcher.hpp"
#include "Verbatrix/Transcription/PathUtils.hpp"
#include "Verbatrix/Transcription/PostRecordingPipeline.hpp"
#include "Verbatrix/Transcription/SRT.hpp"
#include "Verbatrix/Transcription/TrackStrategies.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::FakeDiarizer;
using testing::FakeExtractor;
using testing::FakeRecognizer;
using testing::loud;
using testing::silent;

TranscriptionWord w(std::string text, double start, double end) { return {std::move(text), start, end, std::nullopt}; }

std::vector<std::string> labelsOf(const PipelineResult& r) {
  std::vector<std::string> out;
  for (const auto& lw : r.labeledWords) out.push_back(lw.word.text + "/" + lw.speaker);
  return out;
}

struct ProgressLog {
  std::mutex mutex;
  std::vector<std::string> stages;
  ProgressCallback callback() {
    return [this](const PipelineProgress& p) {
      std::lock_guard lock(mutex);
      stages.push_back(p.compactText());
    };
  }
};

TEST(SeparateTracksPipeline, MicIsYouSystemIsDiarized) {
  struct Case {
    const char* name;
    std::vector<float> mic, system;
    std::size_t minSamples;
    std::optional<std::string> diarizerError;
    std::vector<std::string> stages, labels, speakers;
    double duration;
  } cases[] = {
      {"both tracks", loud(160000), loud(160000), 0, std::nullopt,
       {"Extracting audio", "Transcribing track 1/2", "Transcribing track 2/2", "Diarizing speakers"},
       {"a/You", "a/S1", "b/You", "b/S2"}, {"You", "S1", "S2"}, 10.0},
      {"silent system", loud(160000), silent(160000), 0, std::nullopt,
       {"Extracting audio", "Transcribing"}, {"a/You", "b/You"}, {"You"}, 10.0},
      // Shorter than the engine accepts: skipped, not a failed run.
      {"short microphone", loud(12000), loud(197530), 16000, std::nullopt,
       {"Extracting audio", "Transcribing", "Diarizing speakers"}, {"a/S1", "b/S2"}, {"S1", "S2"}, 12.346},
      // No speech found by the diarizer keeps the words, unattributed.
      {"diarizer finds nothing", silent(16000), loud(160000), 0, std::string("No speech detected in audio"),
       {"Extracting audio", "Transcribing", "Diarizing speakers"}, {"a/Unknown", "b/Unknown"}, {"Unknown"}, 10.0},
      {"both silent", silent(144000), silent(160000), 0, std::nullopt, {"Extracting audio"}, {}, {}, 10.0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recognizer = std::make_shared<FakeRecognizer>();
    recognizer->loadModels();
    recognizer->minSamples = c.minSamples;
    recognizer->words = {w("a", 1.0, 1.5), w("b", 4.0, 4.5)};
    auto diarizer = std::make_shared<FakeDiarizer>();
    diarizer->segments = {{"S1", 0.5, 2.0}, {"SPEAKER_1", 3.5, 5.0}};
    diarizer->error = c.diarizerError;
    FakeExtractor extractor;
    extractor.tracks = {{1, c.mic}, {2, c.system}};
    ProgressLog progress;
    const auto result = SeparateTracksPipeline(recognizer, diarizer).run("x.m4a", extractor, 16000, progress.callback());
    EXPECT_EQ(progress.stages, c.stages);
    EXPECT_EQ(labelsOf(result), c.labels);
    EXPECT_EQ(result.speakers, c.speakers);
    EXPECT_DOUBLE_EQ(result.duration, c.duration);
  }
}

TEST(MergedTrackPipeline, LoudMicMarksTheUserAndTheRestIsDiarized) {
  // The mix holds speech throughout; the microphone is loud from 0 to 2 s only.
  std::vector<float> mic(160000, 0.0f);
  std::fill(mic.begin(), mic.begin() + 32000, 0.1f);
  std::vector<float> edge(160000, 0.0f);
  std::fill(edge.begin() + 64000, edge.begin() + 72000, 0.5f);  // exactly the threshold at 4.0-4.5 s
  struct Case {
    const char* name;
    std::vector<float> mic;
    std::vector<std::string> labels, speakers;
    float threshold = MergedTrackPipeline::defaultMicEnergyThreshold;
  } cases[] = {
      {"active microphone", mic, {"a/You", "b/S2", "c/S1"}, {"You", "S2", "S1"}},
      // A silent (muted) microphone: every word is remote speech, which still gets its speaker.
      {"silent microphone", silent(160000), {"a/S1", "b/S2", "c/S1"}, {"S1", "S2"}},
      {"energy at the threshold is not the user", edge, {"a/S1", "b/S2", "c/S1"}, {"S1", "S2"}, 0.5f},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recognizer = std::make_shared<FakeRecognizer>();
    recognizer->loadModels();
    recognizer->words = {w("a", 1.0, 1.5), w("b", 4.0, 4.5), w("c", 7.0, 7.5)};
    auto diarizer = std::make_shared<FakeDiarizer>();
    diarizer->segments = {{"S1", 0.5, 2.0}, {"S2", 3.5, 5.0}, {"S1", 6.5, 8.0}};
    FakeExtractor extractor;
    extractor.tracks = {{0, loud(160000)}, {1, c.mic}, {2, loud(160000)}};
    const auto result = MergedTrackPipeline(recognizer, diarizer, c.threshold).run("x.m4a", extractor, 16000);
    EXPECT_EQ(labelsOf(result), c.labels);
    EXPECT_EQ(result.speakers, c.speakers);
    EXPECT_DOUBLE_EQ(result.duration, 10.0);
  }
  auto recognizer = std::make_shared<FakeRecognizer>();
  recognizer->loadModels();
  FakeExtractor shortMix;
  shortMix.tracks = {{0, loud(7999)}, {1, loud(7999)}};
  const auto empty = MergedTrackPipeline(recognizer, nullptr).run("x.m4a", shortMix, 16000);
  EXPECT_TRUE(empty.labeledWords.empty());
  EXPECT_DOUBLE_EQ(empty.duration, 0.5);
  EXPECT_EQ(recognizer->calls, 0);
}

TEST(TranscriptionUtils, AnEngineThatOverrunsItsLimitTimesOutAfterItEnds) {
  auto slow = std::make_shared<FakeRecognizer>();
  slow->loadModels();
  std::atomic<bool> ended{false};
  slow->during = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ended = true;
  };
  const auto samples = loud(16000);
  try {
    TranscriptionUtils::transcribeWithLimit(*slow, samples, 16000, std::chrono::milliseconds(10), "mic");
    ADD_FAILURE() << "the limit passed first";
  } catch (const TranscriberError& e) {
    EXPECT_EQ(e.kind(), TranscriberError::Kind::sttTimeout);
    EXPECT_STREQ(e.what(), "STT timed out on mic track after 0s");
    EXPECT_TRUE(ended) << "the engine still owned the samples";
  }
  auto failing = std::make_shared<FakeRecognizer>();  // never loaded: its own error comes through
  EXPECT_THROW(TranscriptionUtils::transcribeWithTimeout(*failing, samples, 16000, 1.0, "system"), std::runtime_error);
  slow->during = nullptr;
  slow->words = {w("fast", 0, 1)};
  EXPECT_EQ(TranscriptionUtils::transcribeWithTimeout(*slow, samples, 16000, 1.0, "mix").size(), 1u);
}

// Window progress of a Whisper-style engine whose window count was an estimate.
class OverrunningRecognizer final : public SpeechRecognizer, public ChunkProgressReporting {
 public:
  void loadModels() override {}
  void unloadModels() override {}
  std::vector<TranscriptionWord> transcribe(std::span<const float>, int) override {
    for (int i = 1; i <= 5; ++i)
      if (hook_) hook_(i, 4);
    return {w("x", 0, 1)};
  }
  Style chunkProgressStyle() const override { return Style::percent; }
  void setOnChunkProgress(std::function<void(int, int)> hook) override { hook_ = std::move(hook); }

 private:
  std::function<void(int, int)> hook_;
};

TEST(MergedTrackPipeline, WindowProgressNeverPassesNinetyNinePercent) {
  FakeExtractor extractor;
  extractor.tracks = {{0, loud(32000)}, {1, loud(32000)}, {2, loud(32000)}};
  ProgressLog progress;
  MergedTrackPipeline(std::make_shared<OverrunningRecognizer>(), nullptr).run("x.m4a", extractor, 16000,
                                                                              progress.callback());
  EXPECT_EQ(progress.stages, (std::vector<std::string>{"Extracting audio", "Transcribing", "Transcribing 25%",
                                                       "Transcribing 50%", "Transcribing 75%", "Transcribing 99%",
                                                       "Transcribing 99%"}));
}

// A folder with merged recordings whose tracks the fake reader serves.
struct Folder {
  fs::path dir;
  Folder() {
    char pattern[] = "/tmp/verbatrix-pipeline-XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string touch(const std::string& name, std::chrono::system_clock::time_point when) const {
    const auto path = dir / name;
    std::ofstream(path) << "x";
    const auto sinceEpoch = when.time_since_epoch();
    const auto fileTime = fs::file_time_type::clock::now() +
                          std::chrono::duration_cast<fs::file_time_type::duration>(
                              sinceEpoch - std::chrono::system_clock::now().time_since_epoch());
    fs::last_write_time(path, fileTime);
    return path.string();
  }
};

std::shared_ptr<Transcriber> transcriberOver(std::shared_ptr<FakeRecognizer> recognizer) {
  auto extractor = std::make_shared<FakeExtractor>();
  extractor->tracks = {{1, loud(32000)}, {2, silent(32000)}};
  return Transcriber::create(recognizer, nullptr, extractor);
}

TEST(Transcriber, OverlappingRequestsRunOneAtATimeInOrder) {
  Folder folder;
  auto recognizer = std::make_shared<FakeRecognizer>();
  recognizer->words = {w("hello", 0.1, 0.5)};
  testing::Gate gate;
  recognizer->during = [&] { gate.wait(); };
  auto transcriber = transcriberOver(recognizer);
  std::mutex mutex;
  std::vector<std::string> done;
  transcriber->setOnTranscriptionComplete(
      [&](const std::string& path, std::optional<TranscriptionResult> result, std::exception_ptr error) {
        std::lock_guard lock(mutex);
        done.push_back(fs::path(path).filename().string() + (result && !error ? "" : " failed"));
      });
  transcriber->startLoadingModels();
  for (const char* name : {"a_merged.m4a", "b_merged.m4a", "c_merged.m4a"})
    ASSERT_TRUE(transcriber->transcribeAsync((folder.dir / name).string()));
  EXPECT_EQ(transcriber->pendingRequests(), 3);
  gate.open();
  ASSERT_TRUE(transcriber->waitForCompletion(std::chrono::seconds(60)));
  EXPECT_EQ(recognizer->maxActive, 1) << "the engine never ran two calls at once";
  EXPECT_EQ(recognizer->loads, 1);
  EXPECT_EQ(done, (std::vector<std::string>{"a_merged.m4a", "b_merged.m4a", "c_merged.m4a"}));
  EXPECT_EQ(SRTParser::parseFile((folder.dir / "c_transcript.srt").string()).segments.at(0).text, "hello");
}

TEST(Transcriber, AFailedLoadFailsWaitingRequestsAndRefusesLaterOnes) {
  Folder folder;
  auto recognizer = std::make_shared<FakeRecognizer>();
  recognizer->loadError = "hub unreachable";
  auto transcriber = transcriberOver(recognizer);
  try {
    transcriber->waitForModels();
    ADD_FAILURE();
  } catch (const TranscriberError& e) {
    EXPECT_STREQ(e.what(), "Model loading was never started. Call startLoadingModels() first.");
  }
  std::vector<std::string> outcomes;
  std::mutex mutex;
  transcriber->setOnTranscriptionComplete([&](const std::string&, std::optional<TranscriptionResult>,
                                              std::exception_ptr error) {
    std::lock_guard lock(mutex);
    try {
      if (error) std::rethrow_exception(error);
      outcomes.push_back("ok");
    } catch (const std::exception& e) {
      outcomes.push_back(e.what());
    }
  });
  testing::LogRecorder log;
  transcriber->startLoadingModels();
  const bool accepted = transcriber->transcribeAsync((folder.dir / "a_merged.m4a").string());
  ASSERT_TRUE(transcriber->waitForCompletion(std::chrono::seconds(60)));
  if (accepted) {
    EXPECT_EQ(outcomes, std::vector<std::string>{"hub unreachable"});
  }
  ASSERT_TRUE(eventually([&] { return transcriber->modelLoadingError() != nullptr; }));
  EXPECT_FALSE(transcriber->transcribeAsync((folder.dir / "b_merged.m4a").string()));
  EXPECT_TRUE(log.containsPrefix("[Transcriber] Skipping transcription for " + (folder.dir / "b_merged.m4a").string()));
  EXPECT_FALSE(fs::exists(folder.dir / "a_transcript.srt"));
}

struct PipelineHarness {
  platform::SerialQueue queue{"test.pipeline"};
  testing::RecordingNotifier notifier;
  std::shared_ptr<ErrorReporter> reporter = ErrorReporter::create(notifier);
  std::shared_ptr<PostRecordingPipeline> pipeline;
  std::vector<std::pair<std::string, std::string>> errors;  // on the queue
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  Config config;

  PipelineHarness(std::shared_ptr<Transcriber> transcriber, const fs::path& dir,
                  std::shared_ptr<Summarizer> summarizer = nullptr) {
    pipeline = PostRecordingPipeline::create(std::move(transcriber), std::move(summarizer), nullptr, reporter, queue);
    pipeline->onError = [this](const std::string& t, const std::string& m) { errors.emplace_back(t, m); };
    pipeline->setClock([this] { return now; });
    pipeline->setWatcherTiming(0, 60);
    config.outputDirectory = dir.string();
    config.transcriptionEnabled = true;
    queue.sync([&] { pipeline->start(config); });
  }
  // A notification the pipeline queued is posted before the notifier it goes to is destroyed.
  ~PipelineHarness() {
    queue.sync([] {});
    reporter->flush();
  }
  PostRecordingPipeline::Status status() {
    return queue.sync([&] { return pipeline->status(); });
  }
  bool idle() {
    return eventually([&] { return !status().busy(); });
  }
  void scan() {
    queue.sync([&] { pipeline->scanStep(config); });
  }
  std::vector<std::pair<std::string, std::string>> errorList() {
    return queue.sync([&] { return errors; });
  }
};

TEST(PostRecordingPipeline, TheFactoryMergesTracksForWhisperAtTheDefaultThreshold) {
  EXPECT_EQ(MergedTrackPipeline::defaultMicEnergyThreshold, 0.01f);
  for (STTModel model : allSTTModels) {
    SCOPED_TRACE(std::string(rawValue(model)));
    Config config;
    config.sttModel = model;
    const auto transcriber = PostRecordingPipeline::makeTranscriber(config);
    const auto* merged = dynamic_cast<const MergedTrackPipeline*>(&transcriber->pipeline());
    const bool whisper = model == STTModel::whisperSmall || model == STTModel::whisperLargeTurbo;
    ASSERT_EQ(merged != nullptr, whisper);
    if (merged) EXPECT_EQ(merged->micEnergyThreshold(), MergedTrackPipeline::defaultMicEnergyThreshold);
  }
}

TEST(PostRecordingPipeline, AFailedModelLoadReportsOnceAndNeverWedges) {
  Folder folder;
  auto recognizer = std::make_shared<FakeRecognizer>();
  recognizer->loadError = "Could not connect to the model hub";
  PipelineHarness h(transcriberOver(recognizer), folder.dir);
  const auto first = (folder.dir / "a_merged.m4a").string(), second = (folder.dir / "b_merged.m4a").string();
  h.queue.sync([&] { h.pipeline->transcribe(first); });
  ASSERT_TRUE(h.idle());
  ASSERT_TRUE(eventually([&] { return h.errorList().size() == 1; }));
  h.queue.sync([&] { h.pipeline->transcribe(second); });
  EXPECT_FALSE(h.status().busy()) << "a transcriber that cannot load is not shown as working";
  h.queue.sync([] {});
  const auto errors = h.errorList();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (std::pair<std::string, std::string>{"Model Download Failed",
                                                             "Could not connect to the model hub"}));
  EXPECT_EQ(recognizer->loads, 1);
  EXPECT_FALSE(fs::exists(PathUtils::transcriptPath(first)));
}

// Files that could not be had are a download failure; files the runtime refuses are a load failure,
// whose advice is not about the network.
TEST(PostRecordingPipeline, AModelThatDoesNotFitIsALoadFailure) {
  namespace nn = platform::nn;
  struct Case {
    std::exception_ptr error;
    std::string title;
    AppErrorKind kind;
  };
  const Case cases[] = {
      {std::make_exception_ptr(nn::ModelError(nn::ModelErrc::kGraphMismatch, "Embedding.mlmodelc: a Sub")),
       "Model Load Failed", AppErrorKind::modelLoadFailed},
      {std::make_exception_ptr(nn::ModelError(nn::ModelErrc::kSessionFailed, "Encoder.mlmodelc: bad graph")),
       "Model Load Failed", AppErrorKind::modelLoadFailed},
      {std::make_exception_ptr(nn::ModelError(nn::ModelErrc::kBundleMissing, "Encoder.mlmodelc")),
       "Model Download Failed", AppErrorKind::modelDownloadFailed},
      {std::make_exception_ptr(std::runtime_error("HTTP error 404")), "Model Download Failed",
       AppErrorKind::modelDownloadFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(errorDescription(c.error));
    Folder folder;
    auto recognizer = std::make_shared<FakeRecognizer>();
    recognizer->loadException = c.error;
    PipelineHarness h(transcriberOver(recognizer), folder.dir);
    h.queue.sync([&] { h.pipeline->transcribe((folder.dir / "a_merged.m4a").string()); });
    ASSERT_TRUE(h.idle());
    ASSERT_TRUE(eventually([&] { return h.errorList().size() == 1; }));
    EXPECT_EQ(h.errorList()[0], (std::pair<std::string, std::string>{c.title, errorDescription(c.error)}));
    h.reporter->flush();
    const auto active = h.reporter->activeErrors();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].kind, c.kind);
    EXPECT_EQ(active[0].hint.value_or("").find("internet") != std::string::npos,
              c.kind == AppErrorKind::modelDownloadFailed)
        << active[0].hint.value_or("");
  }
}

TEST(PostRecordingPipeline, ModelsStayLoadedWhileRecordingsWait) {
  Folder folder;
  auto recognizer = std::make_shared<FakeRecognizer>();
  recognizer->words = {w("hi", 0.1, 0.4)};
  testing::Gate gate;
  std::atomic<int> entered{0};
  recognizer->during = [&] {
    if (++entered == 1) gate.wait();
  };
  PipelineHarness h(transcriberOver(recognizer), folder.dir);
  h.queue.sync([&] { h.pipeline->transcribe((folder.dir / "a_merged.m4a").string()); });
  ASSERT_TRUE(eventually([&] { return entered == 1; }));
  h.queue.sync([&] { h.pipeline->transcribe((folder.dir / "b_merged.m4a").string()); });
  gate.open();
  ASSERT_TRUE(h.idle());
  EXPECT_TRUE(h.errorList().empty()) << "the second recording found its models loaded";
  EXPECT_TRUE(fs::exists(folder.dir / "b_transcript.srt"));
  EXPECT_FALSE(recognizer->loaded) << "unloaded once the queue was empty";
  EXPECT_EQ(recognizer->maxActive, 1);
}

TEST(PostRecordingPipeline, WatcherBatchesCooldownsAndCounters) {
  Folder folder;
  auto recognizer = std::make_shared<FakeRecognizer>();
  recognizer->words = {w("hi", 0.1, 0.4)};
  auto extractor = std::make_shared<FakeExtractor>();
  extractor->tracks = {{1, loud(32000)}, {2, silent(32000)}};
  auto transcriber = Transcriber::create(recognizer, nullptr, extractor);
  PipelineHarness h(transcriber, folder.dir);
  const auto old = h.now - std::chrono::minutes(10);
  for (const char* name : {"1_merged.m4a", "2_merged.m4a", "3_merged.m4a", "4_merged.m4a", "5_merged.m4a"})
    folder.touch(name, old);
  folder.touch("6_merged.m4a", h.now - std::chrono::seconds(30));  // too young yet
  std::vector<std::pair<int, int>> counters;
  for (int i = 0; i < 2; ++i) {
    h.scan();
    counters.emplace_back(h.status().fileQueueCurrent, h.status().fileQueueTotal);
    ASSERT_TRUE(h.idle());
  }
  folder.touch("7_merged.m4a", old);
  folder.touch("8_merged.m4a", old);
  folder.touch("9_merged.m4a", old);
  h.scan();
  counters.emplace_back(h.status().fileQueueCurrent, h.status().fileQueueTotal);
  ASSERT_TRUE(h.idle());
  // 5 pending, then 4, then 6 after three more arrived: the position never reads 0.
  EXPECT_EQ(counters, (std::vector<std::pair<int, int>>{{1, 5}, {2, 5}, {1, 6}}));
  EXPECT_TRUE(fs::exists(folder.dir / "1_transcript.srt"));
  EXPECT_TRUE(fs::exists(folder.dir / "2_transcript.srt"));
  EXPECT_TRUE(fs::exists(folder.dir / "3_transcript.srt"));

  // A failing recording is left alone for 300 s, then tried again.
  h.queue.sync([&] { extractor->tracks.erase(1); });
  h.scan();
  ASSERT_TRUE(h.idle());
  ASSERT_TRUE(eventually([&] { return h.errorList().size() == 1; }));
  EXPECT_EQ(h.errorList()[0].first, "Transcription Failed");
  const auto failed = h.queue.sync([&] { return h.pipeline->failedPathsForTesting(); });
  ASSERT_EQ(failed.size(), 1u);
  const int callsBefore = recognizer->loads;
  h.now += std::chrono::seconds(299);
  h.queue.sync([&] { extractor->tracks[1] = loud(32000); });
  h.scan();  // another recording is picked, not the failed one
  ASSERT_TRUE(h.idle());
  EXPECT_TRUE(h.queue.sync([&] { return h.pipeline->failedPathsForTesting(); }).count(*failed.begin()));
  h.now += std::chrono::seconds(301);
  for (int i = 0; i < 8; ++i) {
    h.scan();
    ASSERT_TRUE(h.idle());
  }
  EXPECT_TRUE(h.queue.sync([&] { return h.pipeline->failedPathsForTesting(); }).empty());
  EXPECT_TRUE(fs::exists(PathUtils::transcriptPath(*failed.begin())));
  EXPECT_GT(recognizer->loads, callsBefore);
  // With everything done, a scan resets the counters.
  h.scan();
  EXPECT_EQ(h.status().fileQueueTotal, 0);
}

TEST(PostRecordingPipeline, RepairedMergeResolvesItsError) {
  Folder folder;
  auto recognizer = std::make_shared<FakeRecognizer>();
  PipelineHarness h(nullptr, folder.dir);
  std::atomic<int> attempts{0};
  h.queue.sync([&] {
    h.pipeline->setMergeFunction([&](const std::string&, const std::string&, const std::string& out) {
      if (++attempts == 1) throw std::runtime_error("disk full");
      std::ofstream(out) << "merged";
    });
  });
  folder.touch("r_mic.wav", h.now - std::chrono::minutes(5));
  h.scan();
  ASSERT_TRUE(h.idle());
  h.reporter->flush();
  ASSERT_EQ(h.reporter->activeErrors().size(), 1u);
  EXPECT_EQ(h.reporter->activeErrors()[0].kind, AppErrorKind::mergeFailed);
  h.now += std::chrono::seconds(300);
  h.scan();
  ASSERT_TRUE(h.idle());
  EXPECT_TRUE(fs::exists(folder.dir / "r_merged.m4a"));
  h.reporter->flush();
  EXPECT_TRUE(h.reporter->activeErrors().empty());
}

void makeOld(const fs::path& path) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(10));
}

std::shared_ptr<Summarizer> scriptedSummarizer(std::shared_ptr<testing::ScriptedEngine> engine) {
  return std::make_shared<Summarizer>(std::move(engine), SummaryPrompt::actionItems, std::nullopt, std::nullopt,
                                      SummaryQuality::quick, "org/model", false);
}

std::vector<std::string> titles(const testing::RecordingNotifier& notifier) {
  std::vector<std::string> out;
  for (const auto& n : notifier.posted()) out.push_back(n.title);
  return out;
}

TEST(PostRecordingPipeline, TranscriptsBecomeSummariesAndSilentCallsDoNot) {
  Folder folder;
  auto recognizer = std::make_shared<FakeRecognizer>();
  recognizer->words = {w("hi", 0.1, 0.4)};
  auto extractor = std::make_shared<FakeExtractor>();
  extractor->tracks = {{1, loud(32000)}, {2, silent(32000)}};
  auto engine = std::make_shared<testing::ScriptedEngine>();
  engine->script = [](const testing::ScriptedEngine::Call&, int, std::stop_token) { return "- say hi"; };
  testing::LogRecorder log;
  PipelineHarness h(Transcriber::create(recognizer, nullptr, extractor), folder.dir, scriptedSummarizer(engine));
  h.config.summaryEnabled = true;
  const auto call = (folder.dir / "a_merged.m4a").string();
  h.queue.sync([&] { h.pipeline->transcribe(call); });
  ASSERT_TRUE(h.idle());
  EXPECT_EQ(testing::readFile(folder.dir / "a_summary.md"), "- say hi");
  EXPECT_EQ(engine->calls().at(0).user.find("[Host] hi"), engine->calls()[0].user.size() - 13);
  EXPECT_FALSE(recognizer->loaded) << "the speech models make room for the language model";
  // Memory is handed over before the summary starts.
  const auto lines = log.lines();
  const auto cleared = std::find(lines.begin(), lines.end(), "[MLX] Cleared MLX buffer cache");
  const auto started = std::find(lines.begin(), lines.end(), "[Pipeline] Starting summarization for " + call);
  EXPECT_LT(cleared, started);
  EXPECT_TRUE(log.contains("[Pipeline] Summary complete: " + (folder.dir / "a_summary.md").string()));

  // A silent call: an empty transcript, and nothing to summarize at any later scan either.
  h.queue.sync([&] { extractor->tracks[1] = silent(32000); });
  const auto silentCall = (folder.dir / "c_merged.m4a").string();
  h.queue.sync([&] { h.pipeline->transcribe(silentCall); });
  ASSERT_TRUE(h.idle());
  EXPECT_TRUE(log.contains("[Pipeline] Transcript is empty, no summary for " + silentCall));

  // The watcher summarises a transcript left without a summary, from the transcript file.
  TranscriptionResult earlier;
  earlier.segments = {{"You", 0, 1, "left over", {}}, {"S1", 1, 2, "from before", {}}};
  earlier.speakers = {"You", "S1"};
  SRTWriter::write(earlier, (folder.dir / "b_transcript.srt").string());
  for (const char* name : {"a_merged.m4a", "b_merged.m4a", "c_merged.m4a"})
    folder.touch(name, h.now - std::chrono::minutes(10));
  for (const char* name : {"a_transcript.srt", "b_transcript.srt", "c_transcript.srt", "a_summary.md"})
    makeOld(folder.dir / name);
  h.scan();
  ASSERT_TRUE(h.idle());
  EXPECT_EQ(testing::readFile(folder.dir / "b_summary.md"), "- say hi");
  EXPECT_EQ(engine->calls().back().transcript, "[Host] left over\n[Speaker 1] from before");
  const int calls = static_cast<int>(engine->calls().size());
  h.scan();
  EXPECT_FALSE(h.status().busy());
  EXPECT_EQ(h.status().fileQueueTotal, 0) << "nothing left to do";
  EXPECT_EQ(static_cast<int>(engine->calls().size()), calls);
  h.queue.sync([] {});
  EXPECT_TRUE(h.errorList().empty());
  h.reporter->flush();
  EXPECT_EQ(titles(h.notifier), (std::vector<std::string>{"Transcription Complete", "Summary Complete",
                                                          "Transcription Complete", "Summary Complete"}));
}

TEST(PostRecordingPipeline, AFailedSummaryIsReportedAndLeftAloneForTheCooldown) {
  Folder folder;
  auto engine = std::make_shared<testing::ScriptedEngine>();
  std::atomic<bool> failing{true};
  engine->script = [&](const testing::ScriptedEngine::Call&, int, std::stop_token) -> std::string {
    if (failing) throw std::runtime_error("Failed to download model org/model");
    return "- done";
  };
  PipelineHarness h(nullptr, folder.dir, scriptedSummarizer(engine));
  h.config.transcriptionEnabled = false;
  h.config.summaryEnabled = true;
  TranscriptionResult transcript;
  transcript.segments = {{"You", 0, 1, "hello", {}}};
  SRTWriter::write(transcript, (folder.dir / "2024-05-01_10-00-00_transcript.srt").string());
  makeOld(folder.dir / "2024-05-01_10-00-00_transcript.srt");
  const auto merged = folder.touch("2024-05-01_10-00-00_merged.m4a", h.now - std::chrono::minutes(10));
  h.scan();
  ASSERT_TRUE(h.idle());
  ASSERT_TRUE(eventually([&] { return h.errorList().size() == 1; }));
  EXPECT_EQ(h.errorList()[0], (std::pair<std::string, std::string>{"Summarization Failed",
                                                                   "Failed to download model org/model"}));
  h.reporter->flush();
  ASSERT_EQ(h.reporter->activeErrors().size(), 1u);
  EXPECT_EQ(h.reporter->activeErrors()[0].kind, AppErrorKind::summarizationFailed);
  EXPECT_EQ(h.reporter->activeErrors()[0].message, "2024-05-01_10-00-00: Failed to download model org/model");
  // Scans inside the cooldown leave it alone; the first one after it tries again.
  h.now += std::chrono::seconds(299);
  h.scan();
  EXPECT_FALSE(h.status().busy());
  EXPECT_EQ(engine->calls().size(), 1u);
  failing = false;
  h.now += std::chrono::seconds(1);
  h.scan();
  ASSERT_TRUE(h.idle());
  EXPECT_EQ(engine->calls().size(), 2u);
  EXPECT_TRUE(fs::exists(PathUtils::summaryPath(merged)));
  h.reporter->flush();
  EXPECT_TRUE(h.reporter->activeErrors().empty());
  EXPECT_EQ(h.errorList().size(), 1u);
}

TEST(PostRecordingPipeline, OverlappingSummariesKeepThePipelineBusyAndRebuildsSilenceOldOnes) {
  Folder folder;
  auto recognizer = std::make_shared<FakeRecognizer>();
  recognizer->words = {w("hi", 0.1, 0.4)};
  auto engine = std::make_shared<testing::ScriptedEngine>();
  testing::Gate gate;
  engine->script = [&](const testing::ScriptedEngine::Call&, int index, std::stop_token) -> std::string {
    if (index == 0) gate.wait();
    return "- summary " + std::to_string(index);
  };
  PipelineHarness h(transcriberOver(recognizer), folder.dir, scriptedSummarizer(engine));
  h.config.summaryEnabled = true;
  h.queue.sync([&] { h.pipeline->transcribe((folder.dir / "a_merged.m4a").string()); });
  ASSERT_TRUE(eventually([&] { return engine->calls().size() == 1; }));
  h.queue.sync([&] { h.pipeline->transcribe((folder.dir / "b_merged.m4a").string()); });
  ASSERT_TRUE(eventually([&] { return fs::exists(folder.dir / "b_summary.md"); }));
  h.queue.sync([] {});
  EXPECT_TRUE(h.status().isSummarizing) << "the first summary still runs";
  gate.open();
  ASSERT_TRUE(h.idle());
  EXPECT_TRUE(fs::exists(folder.dir / "a_summary.md"));

  // A summary running when the summarizer is rebuilt reports nothing to the new one.
  testing::Gate second;
  engine->script = [&](const testing::ScriptedEngine::Call&, int, std::stop_token) -> std::string {
    second.wait();
    return "- late";
  };
  const auto before = h.pipeline->summarizer();
  h.queue.sync([&] { h.pipeline->transcribe((folder.dir / "c_merged.m4a").string()); });
  ASSERT_TRUE(eventually([&] { return engine->calls().size() == 3; }));
  h.queue.sync([&] { h.pipeline->rebuildSummarizer(h.config); });
  EXPECT_FALSE(h.status().isSummarizing);
  second.open();
  ASSERT_TRUE(before->waitForCompletion(std::chrono::seconds(30)));
  h.queue.sync([] {});
  EXPECT_FALSE(h.status().isSummarizing);
  EXPECT_FALSE(fs::exists(folder.dir / "c_summary.md")) << "a cancelled summary is not written";
  EXPECT_TRUE(h.errorList().empty());
}

TEST(OutputDirectoryWatcher, OffersOneItemInWorkOrder) {
  Folder folder;
  const auto now = std::chrono::system_clock::now();
  const auto old = now - std::chrono::minutes(5);
  OutputDirectoryWatcher watcher(folder.dir.string(), 30, 60, [&] { return now; });
  const auto d = [&](const std::string& name) { return (folder.dir / name).string(); };
  folder.touch("b_mic.wav", old);
  folder.touch("a_mic.wav", old);
  folder.touch("c_mic.wav", now - std::chrono::seconds(30));  // young
  folder.touch("x_merged.m4a", old);
  folder.touch("y_merged.m4a", old);
  folder.touch("y_transcript.srt", old);
  using W = OutputDirectoryWatcher;
  EXPECT_EQ(watcher.scanOnce(true, true, {}), (W::PendingWork{W::Merge{d("a_mic.wav"), d("a_system.wav"), d("a_merged.m4a")}}));
  EXPECT_EQ(watcher.countPendingFiles(true, true, {}), 4);
  EXPECT_EQ(watcher.scanOnce(true, true, {d("a_merged.m4a"), d("b_merged.m4a")}),
            (W::PendingWork{W::Transcribe{d("x_merged.m4a")}}));
  EXPECT_EQ(watcher.scanOnce(false, true, {d("a_merged.m4a"), d("b_merged.m4a")}),
            (W::PendingWork{W::Summarize{d("y_merged.m4a"), d("y_transcript.srt")}}));
  EXPECT_EQ(watcher.countPendingFiles(false, true, {d("a_merged.m4a")}), 2);
  EXPECT_EQ(watcher.scanOnce(false, false, {d("a_merged.m4a"), d("b_merged.m4a")}), std::nullopt);
  OutputDirectoryWatcher missing((folder.dir / "none").string(), 30, 60);
  EXPECT_EQ(missing.scanOnce(true, true, {}), std::nullopt);
  EXPECT_EQ(missing.countPendingFiles(true, true, {}), 0);
}

}  // namespace
}  // namespace verbatrix
