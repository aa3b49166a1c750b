// The recognizer end to end through the scripted fixture models (Tests/Fixtures/fixtures_whisper.py)
// and ONNX Runtime: download from a loopback hub, lazy loading, the decoding loop with its cache
// checks, seeking, word timing and the VAD-chunked path.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Murmeln/Models/ModelUtilities.hpp"
#include "Murmeln/Murmeln.hpp"
#include "Tests/MurmelnTests/DebugLines.hpp"
#include "Tests/MurmelnTests/WhisperFixture.hpp"
#include "Tests/Support/Eventually.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/SpeechAudio.hpp"

namespace murmeln {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using whisperfixture::applicationOptions;
using whisperfixture::expectScriptedTranscript;
using whisperfixture::kExpectedText;

std::shared_ptr<Murmeln> localRecognizer(const std::filesystem::path& folder, std::optional<bool> load = std::nullopt) {
  MurmelnConfig config;
  config.modelFolder = folder.string();
  config.download = false;
  config.load = load;
  return Murmeln::create(config);
}

void serveModelFolder(const testsupport::LoopbackHub& hub, const std::string& repo, const std::string& folderName,
                      const std::filesystem::path& source) {
  for (const auto& entry : std::filesystem::directory_iterator(source))
    hub.addTree(repo, folderName + "/" + entry.path().filename().string(), entry.path());
}

TEST(MurmelnEndToEnd, DownloadsLoadsLazilyAndTranscribesTheScript) {
  testsupport::LoopbackHub hub;
  const std::string repo = "tellweave/murmeln-coreml";
  serveModelFolder(hub, repo, "openai_whisper-toy", whisperfixture::modelFolder());
  serveModelFolder(hub, repo, "openai_whisper-toy-old", whisperfixture::folder("toy-noalign"));  // not matched
  testsupport::TempDir base;

  MurmelnConfig config;
  config.model = "openai_whisper-toy";
  config.downloadBase = base.path();
  config.endpoint = hub.baseURL();
  auto whisper = Murmeln::create(config);
  ASSERT_TRUE(whisper->modelFolder());
  EXPECT_EQ(*whisper->modelFolder(), base.path() / "models" / repo / "openai_whisper-toy");
  EXPECT_TRUE(std::filesystem::exists(*whisper->modelFolder() / "TextDecoder.mlmodelc/model.onnx"));
  EXPECT_FALSE(std::filesystem::exists(base.path() / "models" / repo / "openai_whisper-toy-old"));
  EXPECT_EQ(whisper->modelState(), ModelState::unloaded);

  std::vector<ModelState> states;
  whisper->setModelStateCallback([&](std::optional<ModelState>, ModelState now) { states.push_back(now); });
  std::vector<int64_t> windowIds;
  std::mutex mutex;
  auto progress = [&](const TranscriptionProgress& p) -> std::optional<bool> {
    std::lock_guard lock(mutex);
    if (windowIds.empty() || windowIds.back() != p.windowId) windowIds.push_back(p.windowId);
    return std::nullopt;
  };
  std::vector<size_t> perWindow;
  auto segmentsFound = [&](const std::vector<TranscriptionSegment>& s) { perWindow.push_back(s.size()); };

  const auto audio = whisperfixture::makeAudio();
  auto results = whisper->transcribe(audio, applicationOptions(), progress, segmentsFound);
  EXPECT_THAT(states, ElementsAre(ModelState::loading, ModelState::loaded));
  EXPECT_EQ(whisper->modelVariant(), ModelVariant::tiny);
  ASSERT_EQ(results.size(), 1u);
  expectScriptedTranscript(*results[0]);
  EXPECT_EQ(results[0]->language(), "en");
  EXPECT_THAT(windowIds, ElementsAre(0, 1, 2));
  EXPECT_THAT(perWindow, ElementsAre(2, 2, 2));

  const auto segments = results[0]->segments();
  EXPECT_THAT(std::vector<int64_t>({segments[0].seek, segments[2].seek, segments[4].seek}), ElementsAre(0, 192000, 640000));
  const auto t = results[0]->timings();
  EXPECT_EQ(t.totalAudioProcessingRuns, 3);
  EXPECT_EQ(t.totalEncodingRuns, 3);
  EXPECT_EQ(t.totalDecodingWindows, 3);
  EXPECT_EQ(t.totalTimestampAlignmentRuns, 3);
  EXPECT_EQ(t.totalDecodingFallbacks, 0);
  // Per window one step per sampled token (9, 9 and 8) and one for the end token, which leaves
  // the cache as it is.
  EXPECT_EQ(t.totalDecodingLoops, 29);
  EXPECT_EQ(t.totalKVUpdateRuns, 26);
  EXPECT_NEAR(t.inputAudioSeconds, 70.0, 1e-9);
  EXPECT_GT(t.decodingPredictions, 0);
  EXPECT_GE(t.fullPipeline, t.decodingLoop);
  EXPECT_GT(t.modelLoading, 0);
  EXPECT_EQ(whisper->progress()->totalUnitCount(), 0);  // the finished progress was replaced
}

// How many descriptors of this process have `file` open.
int openedHere(const std::filesystem::path& file) {
  int count = 0;
  std::error_code ignored;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ignored))
    if (std::filesystem::read_symlink(fd.path(), ignored) == file) ++count;
  return count;
}

// A downloaded graph that is no longer what was fetched (the same size, other bytes) fails the
// load; its record finds it, and only it is fetched again before the load runs once more. It is
// removed under the lock of the snapshot it came with: while another fetch holds that lock (here a
// descriptor of the test's own), the load waits for it with the graph still in place.
TEST(MurmelnEndToEnd, ADamagedDownloadedGraphIsFoundAndOnlyItFetchedAgain) {
  testsupport::LoopbackHub hub;
  const std::string repo = "tellweave/murmeln-coreml";
  serveModelFolder(hub, repo, "openai_whisper-toy", whisperfixture::modelFolder());
  testsupport::TempDir base;
  MurmelnConfig config;
  config.model = "openai_whisper-toy";
  config.downloadBase = base.path();
  config.endpoint = hub.baseURL();
  const std::filesystem::path graph = *Murmeln::create(config)->modelFolder() / "TextDecoder.mlmodelc" / "model.onnx";
  const std::string garbage(std::filesystem::file_size(graph), 'x');
  std::ofstream(graph, std::ios::binary | std::ios::trunc) << garbage;
  hub.clearRequests();
  auto whisper = Murmeln::create(config);
  EXPECT_TRUE(hub.fetchedFiles(repo).empty()) << "judged by its record, the file is present";

  const std::filesystem::path snapshot = base.path() / "models" / repo;
  const std::filesystem::path lockFile = snapshot.parent_path() / ("." + snapshot.filename().string() + ".fetch-lock");
  const int held = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::vector<TranscriptionResultPtr> results;
  std::thread loader([&] {
    try {
      results = whisper->transcribe(whisperfixture::makeAudio(), applicationOptions());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  });
  EXPECT_TRUE(testsupport::eventually([&] { return openedHere(lockFile) >= 2; }, 60.0)) << "the load waits for the lock";
  EXPECT_TRUE(std::filesystem::exists(graph)) << "nothing is removed while another fetch holds the lock";
  ::close(held);
  loader.join();
  ASSERT_EQ(results.size(), 1u);
  expectScriptedTranscript(*results[0]);
  EXPECT_EQ(hub.fetchedFiles(repo), std::vector<std::string>{"openai_whisper-toy/TextDecoder.mlmodelc/model.onnx"});
}

TEST(MurmelnEndToEnd, WithoutPrefillTheSameTranscript) {
  auto whisper = localRecognizer(whisperfixture::folder("toy-noprefill"));
  EXPECT_EQ(whisper->modelState(), ModelState::loaded);
  auto results = whisper->transcribe(whisperfixture::makeAudio(), applicationOptions());
  expectScriptedTranscript(*results.at(0));
}

// Each prompt step and each prediction is one debug line, its parts separated by ", ".
TEST(MurmelnEndToEnd, PromptStepsAndPredictionsAreLoggedAsOneLineEach) {
  const auto audio = whisperfixture::makeAudio(4.0, {{1.0, 500.0}});
  for (const char* folder : {"openai_whisper-toy", "toy-noprefill"}) {
    SCOPED_TRACE(folder);
    auto whisper = localRecognizer(whisperfixture::folder(folder));
    DebugLines debug;
    const auto result = whisper->transcribe(audio, applicationOptions()).at(0);
    const auto lines = debug.take();
    const SpecialTokens& special = whisper->tokenizer()->specialTokens();
    const auto line = [&](const std::string& what, int index, int token, const std::string& text) {
      return what + " tokenIndex: " + std::to_string(index) + ", token: " + std::to_string(token) + ", text: " + text;
    };
    const bool prefilled = std::string(folder) == "openai_whisper-toy";
    // The prefill covers the start, language and task: the timestamp at 3 is fed as skipped.
    const std::vector<std::string> wanted =
        prefilled ? std::vector<std::string>{line("Skipping prompt", 3, special.timeTokenBegin, "<|0.00|>")}
                  : std::vector<std::string>{line("Forcing prompt", 0, special.startOfTranscriptToken, "<|startoftranscript|>"),
                                             line("Predicted next", 1, special.englishToken, "<|en|>"),
                                             line("Forcing prompt", 1, special.englishToken, "<|en|>")};
    for (const auto& want : wanted) EXPECT_THAT(lines, ::testing::Contains(want));
    EXPECT_EQ(DebugLines::countStarting(lines, "Predicted next tokenIndex: "),
              static_cast<size_t>(result->timings().totalDecodingLoops));
  }
}

// The temperature ladder in half floats, the word times in three significant digits and each
// probability as the shortest text that reads back the same float.
TEST(MurmelnEndToEnd, TemperatureAndWordLinesAsTheLoopWritesThem) {
  auto whisper = localRecognizer(whisperfixture::modelFolder());
  auto options = applicationOptions();
  options.temperatureFallbackCount = 2;
  DebugLines debug;
  const auto result = whisper->transcribe(whisperfixture::makeAudio(4.0, {{1.0, 500.0}}), options).at(0);
  const auto lines = debug.take();
  EXPECT_THAT(lines, ::testing::Contains("Decoding with temperatures [0.0, 0.2, 0.4]"));
  EXPECT_THAT(lines, ::testing::Contains("Decoding Temperature: 0.0"));
  const auto words = result->allWords();
  ASSERT_EQ(words.size(), 3u);
  const std::pair<const char*, const char*> times[] = {{"0.980", "1.38"}, {"1.38", "1.88"}, {"1.98", "2.78"}};
  auto at = std::find(lines.begin(), lines.end(), "Word timestamps:");
  ASSERT_NE(at, lines.end());
  for (size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(words[i].word);
    const std::string line = *++at;
    const std::string head = std::string("[") + times[i].first + " -> " + times[i].second + "] prob: ";
    const std::string tail = ", word: " + words[i].word;
    ASSERT_TRUE(line.starts_with(head) && line.ends_with(tail)) << line;
    const std::string probability = line.substr(head.size(), line.size() - head.size() - tail.size());
    EXPECT_EQ(std::stof(probability), words[i].probability) << probability;
    EXPECT_LE(probability.size(), 10u) << "at most nine significant digits";
  }
}

// The first-token threshold is judged on the first sampled token, not on a forced prompt step:
// this decoder is unsure of the language (five ties) while it forces the prompt.
TEST(MurmelnEndToEnd, ForcedPromptStepsNeverEndTheWindow) {
  auto whisper = localRecognizer(whisperfixture::folder("toy-noprefill-flatlanguage"));
  auto results = whisper->transcribe(whisperfixture::makeAudio(), applicationOptions());
  expectScriptedTranscript(*results.at(0));
  EXPECT_EQ(results[0]->timings().decodingFallback, 0.0);
}

TEST(MurmelnEndToEnd, VadChunksGiveTheSameWordsInInputOrder) {
  auto whisper = localRecognizer(whisperfixture::modelFolder());
  std::vector<int64_t> seeks;
  std::mutex mutex;
  whisper->setSegmentDiscoveryCallback([&](const std::vector<TranscriptionSegment>& s) {
    std::lock_guard lock(mutex);
    for (const auto& segment : s) seeks.push_back(segment.seek);
  });
  auto options = applicationOptions();
  options.chunkingStrategy = ChunkingStrategy::vad;
  options.concurrentWorkerCount = 2;
  auto results = whisper->transcribe(whisperfixture::makeAudio(), options);
  // Cuts at 22.5 s and 46.2 s (the middles of the longest silences).
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0]->seekTime(), 0.0f);
  EXPECT_FLOAT_EQ(*results[1]->seekTime(), 22.5f);
  EXPECT_FLOAT_EQ(*results[2]->seekTime(), 46.2f);
  auto merged = TranscriptionResult("", {}, "en", {});
  std::vector<TranscriptionSegment> all;
  std::string text;
  for (const auto& r : results) {
    auto s = r->segments();
    all.insert(all.end(), s.begin(), s.end());
    text += (text.empty() ? "" : " ") + r->text();
  }
  EXPECT_EQ(text, kExpectedText);
  merged.setSegments(all);
  merged.setText(text);
  expectScriptedTranscript(merged, 2e-3f);
  EXPECT_EQ(all[2].seek, 22 * 16000 + 8000);  // the chunk offset moves the window start
  std::sort(seeks.begin(), seeks.end());
  EXPECT_EQ(seeks.front(), 0);
  EXPECT_EQ(seeks.back(), all.back().seek);
  // A batch item is cut at the same silences.
  const auto batch = whisper->transcribeWithResults(std::vector<std::vector<float>>{whisperfixture::makeAudio()}, options);
  ASSERT_EQ(batch.size(), 1u);
  const auto& chunked = std::get<std::vector<TranscriptionResultPtr>>(batch[0]);
  ASSERT_EQ(chunked.size(), 3u);
  EXPECT_FLOAT_EQ(*chunked[2]->seekTime(), 46.2f);
}

// A stage that fails on the window that holds the second utterance at 15.5 s of its chunk.
class FailingOnChunk final : public FeatureExtracting {
 public:
  explicit FailingOnChunk(std::shared_ptr<FeatureExtracting> inner) : inner_(std::move(inner)) {}
  std::optional<int64_t> melCount() const override { return inner_->melCount(); }
  std::optional<int64_t> windowSamples() const override { return inner_->windowSamples(); }
  std::optional<MultiArray> logMelSpectrogram(const MultiArray& audio) override {
    const float* s = audio.data<float>();
    for (size_t i = 15 * 16000 + 8000; i < 15 * 16000 + 9600; ++i)
      if (std::fabs(s[i]) > 0.1f) throw std::runtime_error("stage failed");
    return inner_->logMelSpectrogram(audio);
  }
 private:
  std::shared_ptr<FeatureExtracting> inner_;
};

TEST(MurmelnEndToEnd, AFailedChunkFailsTheCall) {
  auto inner = std::make_shared<FeatureExtractor>();
  MurmelnConfig config;
  config.modelFolder = whisperfixture::modelFolder().string();
  config.featureExtractor = std::make_shared<FailingOnChunk>(inner);
  auto whisper = Murmeln::create(config);
  inner->loadModel(whisperfixture::modelFolder() / "MelSpectrogram.mlmodelc", ComputeUnits::cpuOnly, false);
  auto options = applicationOptions();
  options.chunkingStrategy = ChunkingStrategy::vad;
  try {
    whisper->transcribe(whisperfixture::makeAudio(), options);
    FAIL() << "the failed chunk was dropped";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "stage failed");
  }
}

TEST(MurmelnEndToEnd, FallbacksClimbTheHalfFloatLadderAndStopAtTheTokenCap) {
  auto whisper = localRecognizer(whisperfixture::folder("toy-repeat"));
  std::vector<std::string> lines;
  std::mutex mutex;
  MurmelnConfig quiet;
  Logging::shared().setLogLevel(Logging::LogLevel::info);
  whisper->loggingCallback([&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  whisper->setSamplingSeed(11);
  DecodingOptions options;  // the defaults: five fallbacks, compression threshold 2.4
  options.language = "en";
  std::vector<int64_t> windowIds;
  auto progress = [&](const TranscriptionProgress& p) -> std::optional<bool> {
    std::lock_guard lock(mutex);
    if (windowIds.empty() || windowIds.back() != p.windowId) windowIds.push_back(p.windowId);
    return std::nullopt;
  };
  auto results = whisper->transcribe(whisperfixture::makeAudio(), options, progress);
  whisper->loggingCallback(nullptr);
  Logging::shared().setLogLevel(Logging::LogLevel::none);

  std::vector<std::string> temperatures, fallbacks;
  for (const auto& l : lines) {
    if (l.rfind("Decoding Temperature:", 0) == 0) temperatures.push_back(l);
    if (l.rfind("Fallback #", 0) == 0) fallbacks.push_back(l);
  }
  ASSERT_GE(temperatures.size(), 6u);
  EXPECT_THAT(std::vector<std::string>(temperatures.begin(), temperatures.begin() + 6),
              // In half floats, 0.2 three times over is not the half float nearest 0.6.
              ElementsAre("Decoding Temperature: 0.0", "Decoding Temperature: 0.2", "Decoding Temperature: 0.4",
                          "Decoding Temperature: 0.5996", "Decoding Temperature: 0.8", "Decoding Temperature: 1.0"));
  ASSERT_EQ(fallbacks.size(), 6u);  // all six attempts of the repeating window
  EXPECT_EQ(fallbacks[0], "Fallback #1 (compressionRatioThreshold)");
  EXPECT_EQ(fallbacks[5], "Fallback #6 (compressionRatioThreshold)");
  // The window number never goes negative, however many fallbacks came before.
  EXPECT_THAT(windowIds, ElementsAre(0, 1, 2));
  // Counted: five decodes were redone (the sixth result is used as it is).
  EXPECT_EQ(results.at(0)->timings().totalDecodingFallbacks, 5);
  const auto segments = results[0]->segments();
  ASSERT_GE(segments.size(), 2u);
  EXPECT_EQ(segments[1].temperature, 1.0f);
  // The window stops at 223 tokens (start, language, task, two timestamps and 218 words), then
  // the end token is appended: 224 tokens over its two segments.
  EXPECT_EQ(segments[0].seek, 0);
  EXPECT_EQ(segments[1].seek, 0);
  EXPECT_EQ(segments[0].tokens.size() + segments[1].tokens.size(), 224u);
  EXPECT_EQ(segments[1].tokens.back(), 50257);
  EXPECT_THAT(results[0]->text(), HasSubstr("Good morning everyone! See you soon."));
}

TEST(MurmelnEndToEnd, CallbackStopsTheWindowButNotTheRun) {
  auto whisper = localRecognizer(whisperfixture::modelFolder());
  std::atomic<bool> stopped{false};
  const int hello = 260;
  auto stopOnce = [&](const TranscriptionProgress& p) -> std::optional<bool> {
    if (!stopped && std::find(p.tokens.begin(), p.tokens.end(), hello) != p.tokens.end()) {
      stopped = true;
      return false;
    }
    return std::nullopt;
  };
  std::vector<std::vector<TranscriptionSegment>> windows;
  auto results = whisper->transcribe(whisperfixture::makeAudio(), applicationOptions(), stopOnce,
                                     [&](const std::vector<TranscriptionSegment>& s) { windows.push_back(s); });
  ASSERT_TRUE(stopped);
  // The stopped window ended right after " Hello" and kept no words; the run went on and
  // decoded the utterance again from its onset.
  ASSERT_GE(windows.size(), 2u);
  EXPECT_TRUE(windows[0].empty());
  EXPECT_THAT(results.at(0)->text(), HasSubstr("Good morning everyone! See you soon."));
}

// A short sample length ends each window one position past its context; the windows after it
// must start from clean masks (the fixture decoder answers POISON to any stale mask entry).
TEST(MurmelnEndToEnd, ShortSampleLengthsLeaveCleanMasksForTheNextWindows) {
  auto whisper = localRecognizer(whisperfixture::modelFolder());
  for (int sampleLength : {12, 10}) {
    SCOPED_TRACE(sampleLength);
    auto options = applicationOptions();
    options.sampleLength = sampleLength;
    auto results = whisper->transcribe(whisperfixture::makeAudio(), options);
    EXPECT_THAT(results.at(0)->text(), ::testing::Not(HasSubstr("POISON")));
    EXPECT_THAT(results[0]->text(), HasSubstr("See you")) << "the last utterance, windows later, is decoded";
  }
}

TEST(MurmelnEndToEnd, DetectsTheLanguageOnlyWhenTheOptionsAskForIt) {
  auto whisper = localRecognizer(whisperfixture::folder("toy-german"));
  auto options = applicationOptions();
  options.language.reset();
  options.detectLanguage = true;
  auto results = whisper->transcribe(whisperfixture::makeAudio(), options);
  EXPECT_EQ(results.at(0)->language(), "de");
  EXPECT_EQ(results[0]->text(), kExpectedText);  // no poison: detection saw a clean cache
  // Not asked for (the prefill prompt's default), the prompt's English stands.
  options.detectLanguage = false;
  auto undetected = whisper->transcribe(whisperfixture::makeAudio(), options);
  EXPECT_EQ(undetected.at(0)->language(), "en");
  EXPECT_EQ(undetected[0]->text(), kExpectedText);
  auto [language, probabilities] = whisper->detectLangauge(whisperfixture::makeAudio());
  EXPECT_EQ(language, "de");
  ASSERT_EQ(probabilities.count("de"), 1u);
  EXPECT_GT(probabilities["de"], -0.01f);
}

TEST(MurmelnEndToEnd, WithoutAlignmentNoWords) {
  auto whisper = localRecognizer(whisperfixture::folder("toy-noalign"));
  auto results = whisper->transcribe(whisperfixture::makeAudio(), applicationOptions());
  EXPECT_EQ(results.at(0)->text(), kExpectedText);
  EXPECT_TRUE(results[0]->allWords().empty());
  EXPECT_EQ(results[0]->timings().totalTimestampAlignmentRuns, 0);
  // Segment times come from the timestamps: the second segment spans 10.00-10.90.
  const auto segments = results[0]->segments();
  ASSERT_GE(segments.size(), 2u);
  EXPECT_NEAR(segments[1].start, 10.0f, 1e-4);
  EXPECT_NEAR(segments[1].end, 10.9f, 1e-4);
}

TEST(MurmelnEndToEnd, EnglishOnlyVocabulary) {
  auto whisper = localRecognizer(whisperfixture::folder("toy-english"));
  EXPECT_EQ(whisper->modelVariant(), ModelVariant::tinyEn);
  EXPECT_FALSE(whisper->textDecoder()->isModelMultilingual());
  auto options = applicationOptions();
  options.language.reset();
  auto results = whisper->transcribe(whisperfixture::makeAudio(), options);
  EXPECT_EQ(results.at(0)->text(), kExpectedText);
  EXPECT_EQ(results[0]->language(), "en");
  EXPECT_THROW(whisper->detectLangauge(whisperfixture::makeAudio()), WhisperError);
}

TEST(MurmelnEndToEnd, SampledAboveZeroWithASeedIsReproducible) {
  auto whisper = localRecognizer(whisperfixture::modelFolder());
  whisper->setSamplingSeed(5);
  auto options = applicationOptions();
  options.temperature = 0.8f;
  options.topK = 3;
  auto first = whisper->transcribe(whisperfixture::makeAudio(), options).at(0);
  auto second = whisper->transcribe(whisperfixture::makeAudio(), options).at(0);
  EXPECT_EQ(first->segments(), second->segments());
  EXPECT_EQ(first->segments().at(0).temperature, 0.8f);
  EXPECT_THAT(first->text(), ::testing::Not(HasSubstr("POISON")));
}

// What validation lets through runs to its end: a window every half second or every sample,
// temperatures far above 10, a topK below 1 above temperature 0.
TEST(MurmelnEndToEnd, UnusualButComputableOptionsRunToTheirEnd) {
  auto whisper = localRecognizer(whisperfixture::modelFolder());
  whisper->setSamplingSeed(3);
  // The window starts, from the loop's debug lines.
  auto run = [&](const std::vector<float>& audio, const DecodingOptions& options) {
    DebugLines debug;
    auto result = whisper->transcribe(audio, options).at(0);
    std::vector<int64_t> seeks;
    for (const auto& line : debug.take())
      if (line.rfind("Decoding Seek: ", 0) == 0) seeks.push_back(std::stoll(line.substr(15)));
    return std::pair{result, seeks};
  };
  const auto audio = whisperfixture::makeAudio(12.0, {{2.0, 500.0}});

  // Every window moves the seek half a second, silent ones too, up to the last second's margin.
  auto halfSecond = applicationOptions();
  halfSecond.maxWindowSeek = 8000;
  const auto [overlapping, halfSeeks] = run(audio, halfSecond);
  std::vector<int64_t> everyHalfSecond;
  for (int64_t seek = 0; seek < 11 * 16000; seek += 8000) everyHalfSecond.push_back(seek);
  EXPECT_EQ(halfSeeks, everyHalfSecond);
  EXPECT_THAT(overlapping->text(), HasSubstr("Hello world again. Hello world again."));

  // One sample a window: 40 windows over the 40 samples before the margin.
  auto oneSample = applicationOptions();
  oneSample.maxWindowSeek = 1;
  const auto [crawled, sampleSeeks] = run(whisperfixture::makeAudio(16040.0 / 16000.0), oneSample);
  ASSERT_EQ(sampleSeeks.size(), 40u);
  EXPECT_EQ(sampleSeeks.back(), 39);

  // Temperatures 12, 16 and 20, each window retried at all of them (no result reaches a
  // log-probability of 0).
  auto hot = applicationOptions();
  hot.temperature = 12.0f;
  hot.temperatureIncrementOnFallback = 4.0f;
  hot.temperatureFallbackCount = 2;
  hot.logProbThreshold = 0.0f;
  const auto [scrambled, hotSeeks] = run(audio, hot);
  EXPECT_EQ(scrambled->timings().totalDecodingFallbacks, 2.0 * static_cast<double>(hotSeeks.size()));
  for (const auto& segment : scrambled->segments()) EXPECT_EQ(segment.temperature, 20.0f);

  // A topK below 1 keeps only the most probable token: the script, however hot.
  auto single = applicationOptions();
  single.temperature = 0.8f;
  single.topK = 0;
  EXPECT_EQ(run(audio, single).first->text(), "Hello world again.");
}

// A recognizer whose first read of the timing record holds on to what it read until a second read
// comes (at most 300 ms): two writers that could both read before either writes do.
class HeldTimings final : public Murmeln {
 public:
  static std::shared_ptr<HeldTimings> make(const std::filesystem::path& folder) {
    MurmelnConfig config;
    config.modelFolder = folder.string();
    config.download = false;
    config.load = false;
    std::shared_ptr<HeldTimings> recognizer(new HeldTimings(config));
    recognizer->setUp(config);
    return recognizer;
  }
  TranscriptionTimings currentTimings() const override {
    const auto timings = Murmeln::currentTimings();
    std::unique_lock lock(mutex_);
    if (++reads_ == 1) {
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::milliseconds(300), [&] { return reads_ > 1; });
    } else {
      changed_.notify_all();
    }
    return timings;
  }
  bool waitForTheFirstRead() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return reads_ > 0; });
  }

 private:
  using Murmeln::Murmeln;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int reads_ = 0;
};

// A file's loading time written while the models prewarm: each writer keeps the other's part.
TEST(MurmelnModels, TimingsWrittenAtOnceKeepEveryPart) {
  testsupport::TempDir dir;
  auto whisper = HeldTimings::make(whisperfixture::modelFolder());
  std::exception_ptr prewarmError;
  std::jthread prewarm([&] {
    try {
      whisper->prewarmModels();
    } catch (...) {
      prewarmError = std::current_exception();
    }
  });
  ASSERT_TRUE(whisper->waitForTheFirstRead());
  EXPECT_THROW(whisper->transcribe(dir.path() / "absent.wav"), std::exception);
  prewarm.join();
  ASSERT_FALSE(prewarmError);
  const auto timings = whisper->Murmeln::currentTimings();
  EXPECT_GT(timings.audioLoading, 0);
  EXPECT_GT(timings.decoderSpecializationTime, 0);
  EXPECT_GT(timings.encoderSpecializationTime, 0);
  EXPECT_GT(timings.prewarmLoadTime, 0);
}

TEST(MurmelnModels, LoadingErrors) {
  testsupport::TempDir dir;
  for (const char* name : {"MelSpectrogram.mlmodelc", "TextDecoder.mlmodelc"})
    std::filesystem::copy(whisperfixture::modelFolder() / name, dir.path() / name, std::filesystem::copy_options::recursive);
  MurmelnConfig config;
  config.modelFolder = dir.path().string();
  try {
    Murmeln::create(config);
    FAIL() << "loaded without an encoder";
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.kind(), WhisperError::Case::modelsUnavailable);
    EXPECT_EQ(std::string(e.what()), "Model file not found at " + (dir.path() / "AudioEncoder.mlmodelc").string());
  }
  MurmelnConfig none;
  none.download = false;
  auto whisper = Murmeln::create(none);
  EXPECT_EQ(whisper->modelState(), ModelState::unloaded);
  try {
    whisper->transcribe(std::vector<float>(16000, 0.0f));
    FAIL();
  } catch (const WhisperError& e) {
    EXPECT_EQ(std::string(e.what()), "Model folder is not set.");
  }
  EXPECT_EQ(whisper->modelState(), ModelState::loading);
  // Options that would stop the pipeline are refused before anything runs.
  DecodingOptions bad;
  bad.temperatureFallbackCount = -1;
  EXPECT_THROW(whisper->transcribe(std::vector<float>(16000, 0.0f), bad), WhisperError);

  // A decoder descriptor that states the logits 200,000,000 wide over the same graph does not load.
  testsupport::TempDir wide;
  std::filesystem::copy(whisperfixture::modelFolder(), wide.path(), std::filesystem::copy_options::recursive);
  const auto descriptorPath = wide.path() / "TextDecoder.mlmodelc" / "coremldata.bin";
  auto descriptor = nlohmann::json::parse(std::ifstream(descriptorPath));
  for (auto& output : descriptor.at("outputs"))
    if (output.at("name") == "logits") output.at("shape").at(2) = 200000000;
  std::ofstream(descriptorPath, std::ios::trunc) << descriptor.dump();
  MurmelnConfig wideConfig;
  wideConfig.modelFolder = wide.path().string();
  wideConfig.download = false;
  try {
    Murmeln::create(wideConfig);
    FAIL() << "loaded a decoder whose logits the graph cannot give";
  } catch (const std::exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("output \"logits\" has shape")) << e.what();
  }
}

TEST(MurmelnModels, TokenizerSearchOrder) {
  // Candidates in search order: the hub folder under the tokenizer folder, the tokenizer folder,
  // the model folder, the hub folder under the model folder.
  testsupport::TempDir tokenizerFolder, modelFolder;
  const std::string repo = ModelUtilities::tokenizerNameForVariant(ModelVariant::tiny);
  const std::vector<std::filesystem::path> candidates = {tokenizerFolder.path() / "models" / repo, tokenizerFolder.path(),
                                                         modelFolder.path(), modelFolder.path() / "models" / repo};
  const auto clear = [&] {
    for (const auto& c : candidates)
      for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) std::filesystem::remove_all(c / name);
  };
  const auto place = [](const std::filesystem::path& folder, std::initializer_list<const char*> names) {
    std::filesystem::create_directories(folder);
    for (const char* name : names)
      std::filesystem::copy_file(whisperfixture::modelFolder() / name, folder / name,
                                 std::filesystem::copy_options::overwrite_existing);
  };
  for (size_t first = 0; first < candidates.size(); ++first) {
    SCOPED_TRACE(first);
    clear();
    for (size_t i = first; i < candidates.size(); ++i) place(candidates[i], {"tokenizer.json", "tokenizer_config.json"});
    auto tok = ModelUtilities::loadTokenizer(ModelVariant::tiny, tokenizerFolder.path(),
                                             {modelFolder.path(), modelFolder.path() / "models" / repo},
                                             testsupport::unreachableLoopbackURL());
    auto wrapper = std::dynamic_pointer_cast<const WhisperTokenizerWrapper>(tok);
    ASSERT_TRUE(wrapper && wrapper->tokenizerFolder());
    EXPECT_EQ(*wrapper->tokenizerFolder(), candidates[first]);
  }
  // A broken local file falls back to the hub, which is out of reach here: the error leads with
  // the local file and why it did not load, not only with the unreachable hub.
  clear();
  place(tokenizerFolder.path(), {"tokenizer_config.json"});
  std::ofstream(tokenizerFolder.path() / "tokenizer.json") << "{ not json";
  try {
    ModelUtilities::loadTokenizer(ModelVariant::tiny, tokenizerFolder.path(), {}, testsupport::unreachableLoopbackURL());
    ADD_FAILURE() << "loaded";
  } catch (const std::exception& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.rfind("The local tokenizer at " + (tokenizerFolder.path() / "tokenizer.json").string() + " did not load: ", 0),
              0u)
        << message;
    EXPECT_THAT(message, HasSubstr("is not JSON"));
    EXPECT_THAT(message, HasSubstr("downloading it instead failed: the model hub")) << "the hub's failure is still named";
  }
}

// A local tokenizer.json without its tokenizer_config.json is not taken: the hub's copy is.
TEST(MurmelnModels, ALocalTokenizerWithoutItsConfigurationLoadsFromTheHub) {
  testsupport::LoopbackHub hub;
  const std::string repo = ModelUtilities::tokenizerNameForVariant(ModelVariant::tiny);
  for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
    hub.addTree(repo, name, whisperfixture::modelFolder() / name);
  testsupport::TempDir tokenizerFolder;
  std::filesystem::copy_file(whisperfixture::modelFolder() / "tokenizer.json", tokenizerFolder.path() / "tokenizer.json");
  DebugLines debug;
  auto tok = ModelUtilities::loadTokenizer(ModelVariant::tiny, tokenizerFolder.path(), {}, hub.baseURL());
  const auto lines = debug.take();
  auto wrapper = std::dynamic_pointer_cast<const WhisperTokenizerWrapper>(tok);
  ASSERT_TRUE(wrapper && wrapper->tokenizerFolder());
  EXPECT_EQ(*wrapper->tokenizerFolder(), tokenizerFolder.path() / "models" / repo);
  const auto missing = std::find(lines.begin(), lines.end(), "Tokenizer configuration not found in local config");
  ASSERT_NE(missing, lines.end());
  ASSERT_NE(missing + 1, lines.end());
  EXPECT_EQ((missing + 1)->rfind("Downloading tokenizer from Hub at ", 0), 0u) << *(missing + 1);
  EXPECT_EQ(DebugLines::countStarting(lines, "Loading tokenizer from "), 0u) << "the local copy is not loaded";
}

TEST(MurmelnHub, DownloadChoosesOneFolderByGlob) {
  testsupport::LoopbackHub hub;
  const std::string repo = "owner/models";
  hub.addFile(repo, "openai_whisper-large-v3/TextDecoder.mlmodelc/coremldata.bin", "{}");
  hub.addFile(repo, "openai_whisper-large-v3/tokenizer.json", "{}");
  hub.addFile(repo, "distil-whisper_distil-large-v3/TextDecoder.mlmodelc/coremldata.bin", "{}");
  hub.addFile(repo, "openai_whisper-small/x.bin", "x");
  hub.addFile(repo, "team-openai_whisper-small/x.bin", "x");
  testsupport::TempDir base;
  auto folder = Murmeln::download("large-v3", base.path(), false, repo, std::nullopt, hub.baseURL());
  EXPECT_EQ(folder, base.path() / "models" / repo / "openai_whisper-large-v3");
  EXPECT_TRUE(std::filesystem::exists(folder / "tokenizer.json"));
  EXPECT_FALSE(std::filesystem::exists(base.path() / "models" / repo / "distil-whisper_distil-large-v3"));
  struct Failure { const char* variant; const char* message; };
  const Failure failures[] = {
      {"medium", "No models found matching \"*openai*medium/*\" in owner/models"},
      {"small", "Multiple models found matching \"*openai*small/*\" in owner/models"},
  };
  for (const auto& f : failures) {
    try {
      Murmeln::download(f.variant, base.path(), false, repo, std::nullopt, hub.baseURL());
      FAIL() << f.variant;
    } catch (const WhisperError& e) {
      EXPECT_EQ(std::string(e.what()), f.message);
    }
  }
  // A remote folder name is used as a path component only when it is a plain name.
  hub.addFile(repo, ".hidden-tiny/x.bin", "x");
  EXPECT_THROW(Murmeln::download("tiny", base.path(), false, repo, std::nullopt, hub.baseURL()), WhisperError);
  // The recognizer wraps a failed download in its own message.
  MurmelnConfig config;
  config.model = "medium";
  config.modelRepo = repo;
  config.downloadBase = base.path();
  config.endpoint = hub.baseURL();
  try {
    Murmeln::create(config);
    FAIL();
  } catch (const WhisperError& e) {
    EXPECT_THAT(std::string(e.what()), ::testing::StartsWith("Model not found. Please check the model or repo name and try again.\nError: No models"));
  }
  // A hub that cannot be reached is named as the cause, not the model's name.
  config.endpoint = "http://verbatrix-no-such-hub.invalid";
  try {
    Murmeln::create(config);
    FAIL();
  } catch (const WhisperError& e) {
    EXPECT_THAT(std::string(e.what()),
                ::testing::StartsWith("The model hub cannot be reached. Please check the network connection and try "
                                      "again.\nError: the model hub cannot be reached"));
  }
}

TEST(MurmelnHub, ModelSupportConfigFallsBackOnAnyFailure) {
  testsupport::LoopbackHub hub;
  const std::string repo = "owner/support";
  testsupport::TempDir base;
  // None there: the built-in table.
  auto none = Murmeln::fetchModelSupportConfig(repo, base.path(), std::nullopt, "config.json", hub.baseURL());
  EXPECT_EQ(none.repoName(), "murmeln-coreml-fallback");
  hub.addFile(repo, "config.json", R"({"name": "murmeln-coreml", "version": "1", "device_support": [
      {"identifiers": ["Linux"], "models": {"default": "openai_whisper-small", "supported": ["openai_whisper-small"]}, "disabled": ["x"]}]})");
  auto remote = Murmeln::fetchModelSupportConfig(repo, base.path(), std::nullopt, "config.json", hub.baseURL());
  EXPECT_EQ(remote.repoName(), "murmeln-coreml");
  EXPECT_EQ(remote.deviceSupports().size(), 7u);  // merged with the six built-in rows
  EXPECT_EQ(remote.modelSupport("Linux").defaultModel, "openai_whisper-small");
  hub.addFile(repo, "config.json", "{ broken");
  testsupport::TempDir fresh;
  auto broken = Murmeln::fetchModelSupportConfig(repo, fresh.path(), std::nullopt, "config.json", hub.baseURL());
  EXPECT_EQ(broken.repoName(), "murmeln-coreml-fallback");
  auto unreachable = Murmeln::fetchModelSupportConfig(repo, fresh.path(), std::nullopt, "config.json",
                                                      testsupport::unreachableLoopbackURL());
  EXPECT_EQ(unreachable.repoName(), "murmeln-coreml-fallback");
}

// What the hub's support table names reaches a message or a log line only escaped: here a model no
// folder of the repository matches, with terminal controls and a right-to-left override in its
// name, and a device identifier with a colour code.
TEST(MurmelnHub, AModelNameFromTheHubIsEscapedInMessages) {
  testsupport::LoopbackHub hub;
  const std::string repo = "owner/support";
  testsupport::TempDir base;
  const std::string name = "openai_whisper-\x1b]0;pwned\x07\u202e" + std::string(300, 'n');
  const nlohmann::json table = {
      {"name", "murmeln-coreml"},
      {"version", "1"},
      {"device_support",
       {{{"identifiers", {Murmeln::deviceName(), "\x1b[31m"}}, {"models", {{"default", name}, {"supported", {name}}}}}}}};
  hub.addFile(repo, "config.json", table.dump());
  MurmelnConfig config;
  config.modelRepo = repo;
  config.downloadBase = base.path();
  config.endpoint = hub.baseURL();
  config.verbose = true;
  config.logLevel = Logging::LogLevel::debug;
  std::string error = "(no error)";
  std::vector<std::string> lines;
  std::mutex mutex;
  const auto level = Logging::shared().logLevel();
  Logging::shared().setLoggingCallback([&](const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  try {
    Murmeln::create(config);
  } catch (const std::exception& e) {
    error = e.what();
  }
  Logging::shared().setLoggingCallback(nullptr);
  Logging::shared().setLogLevel(level);
  EXPECT_THAT(error, HasSubstr("\\u{202E}"));
  lines.push_back(error);
  for (const std::string& text : lines) {
    EXPECT_EQ(text.find("\x1b"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xE2\x80\xAE"), std::string::npos) << text;
  }
}

TEST(MurmelnStages, LogMelMatchesNumpy) {
  const auto dir = whisperfixture::folder("mel_reference");
  auto readFloats = [](const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  };
  auto audio = readFloats(dir / "audio.f32");
  const auto adapters = testsupport::fixturesDir() / "whisper_published" / "mel";
  struct Case {
    std::filesystem::path bundle;
    int bands;
    double tolerance;
  };
  const Case cases[] = {
      {dir / "MelSpectrogram80.mlmodelc", 80, 4e-3},  // Float16 output of values up to ~2
      {dir / "MelSpectrogram128.mlmodelc", 128, 4e-3},
      // The runtime's own log-mel for the published exports, in float32 as Whisper computes it.
      {adapters / "MelSpectrogram80.mlmodelc", 80, 1e-3},
      {adapters / "MelSpectrogram128.mlmodelc", 128, 1e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle.string());
    FeatureExtractor mel;
    mel.loadModel(c.bundle, ComputeUnits::cpuOnly, false);
    EXPECT_EQ(mel.melCount(), c.bands);
    EXPECT_EQ(mel.windowSamples(), 480000);
    auto window = AudioProcessor::padOrTrimAudio(audio, 0, 480000);
    auto features = mel.logMelSpectrogram(*window);
    ASSERT_TRUE(features);
    auto got = features->toFloatVector();
    auto want = readFloats(dir / ("expected" + std::to_string(c.bands) + ".f32"));
    ASSERT_EQ(got.size(), want.size());
    double worst = 0;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(double(got[i]) - double(want[i])));
    EXPECT_LT(worst, c.tolerance);
  }
}

}  // namespace
}  // namespace murmeln

namespace murmeln {
namespace {

TEST(MurmelnAudio, LoadsFilesAs16kHzMono) {
  testsupport::TempDir dir;
  // 16 kHz mono: the samples as written (16-bit quantised).
  const auto mono = testsupport::tone(440.0, 1.0, 16000, 1, 0.5);
  testsupport::writeWav16(dir.path() / "mono.wav", mono, 16000, 1);
  auto read = AudioProcessor::loadAudioAsFloatArray(dir.path() / "mono.wav");
  ASSERT_EQ(read.size(), mono.size());
  for (size_t i = 0; i < mono.size(); i += 997) EXPECT_NEAR(read[i], mono[i], 1.0 / 32768 + 1e-6);
  // 44.1 kHz stereo: resampled to the expected length; summing keeps the peak.
  const auto stereo = testsupport::tone(440.0, 2.0, 44100, 2, 0.5);
  testsupport::writeWav16(dir.path() / "stereo.wav", stereo, 44100, 2);
  auto converted = AudioProcessor::loadAudioAsFloatArray(dir.path() / "stereo.wav");
  EXPECT_NEAR(static_cast<double>(converted.size()), 32000.0, 16.0);
  EXPECT_NEAR(*std::max_element(converted.begin(), converted.end()), 0.5f, 0.02f);
  try {
    AudioProcessor::loadAudioAsFloatArray(dir.path() / "absent.wav");
    FAIL();
  } catch (const WhisperError& e) {
    EXPECT_EQ(std::string(e.what()), "Resource path does not exist " + (dir.path() / "absent.wav").string());
  }
}

}  // namespace
}  // namespace murmeln

namespace murmeln {
namespace {

TEST(MurmelnAudio, FileBatchKeepsPositionsAndReportsEachFailure) {
  testsupport::TempDir dir;
  const auto audio = whisperfixture::makeAudio(15.0, {{10.0, 500.0}});
  testsupport::writeWav16(dir.path() / "a.wav", audio, 16000, 1);
  testsupport::writeWav16(dir.path() / "c.wav", audio, 16000, 1);
  MurmelnConfig config;
  config.modelFolder = whisperfixture::modelFolder().string();
  auto whisper = Murmeln::create(config);
  std::vector<TranscriptionState> states;
  whisper->setTranscriptionStateCallback([&](TranscriptionState s) { states.push_back(s); });
  DecodingOptions options;
  options.language = "en";
  auto outcomes = whisper->transcribe(std::vector<std::filesystem::path>{dir.path() / "a.wav", dir.path() / "b.wav", dir.path() / "c.wav"},
                                      options);
  ASSERT_EQ(outcomes.size(), 3u);
  ASSERT_TRUE(outcomes[0] && outcomes[2]);
  EXPECT_FALSE(outcomes[1]);
  EXPECT_EQ(outcomes[0]->at(0)->text(), "Hello world again.");
  EXPECT_EQ(outcomes[2]->at(0)->text(), "Hello world again.");
  EXPECT_THAT(states, ElementsAre(TranscriptionState::convertingAudio, TranscriptionState::transcribing,
                                  TranscriptionState::finished));
}

}  // namespace
}  // namespace murmeln
