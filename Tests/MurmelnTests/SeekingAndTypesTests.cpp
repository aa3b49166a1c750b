// Segment seeking, word timing helpers, options, timings, writers, merging and voice activity on
// small hand-made inputs.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "Murmeln/Audio/AudioProcessor.hpp"
#include "Murmeln/Audio/VoiceActivityDetector.hpp"
#include "Murmeln/Core/Constants.hpp"
#include "Murmeln/Core/Logging.hpp"
#include "Murmeln/Core/PlatformHelpers.hpp"
#include "Murmeln/Core/WhisperError.hpp"
#include "Murmeln/Inference/SegmentSeeker.hpp"
#include "Murmeln/Models/ModelSupport.hpp"
#include "Murmeln/Models/ModelUtilities.hpp"
#include "Murmeln/Murmeln.hpp"
#include "Murmeln/ResultWriters.hpp"
#include "Murmeln/TranscriptionUtilities.hpp"
#include "Platform/Foundation/Paths.hpp"
#include "Platform/HostInfo/HostInfo.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace murmeln {
namespace {

// Ids: 0..255 bytes ("Ġ" etc. unused), 256 " a", 50257 end, 50258 start, 50259 en, 50359 transcribe,
// timestamps from 50364.
std::shared_ptr<WhisperTokenizerWrapper> tinyTokenizer() {
  nlohmann::json vocab = nlohmann::json::object();
  for (int b = 33; b < 127; ++b) vocab[std::string(1, static_cast<char>(b))] = b;
  vocab["\xC4\xA0" "a"] = 256;  // "Ġa"
  nlohmann::json added = nlohmann::json::array();
  auto add = [&](int id, std::string text) { added.push_back({{"id", id}, {"content", text}, {"special", true}}); };
  add(50257, "<|endoftext|>");
  add(50258, "<|startoftranscript|>");
  add(50259, "<|en|>");
  add(50359, "<|transcribe|>");
  for (int k = 0; k < 1501; ++k) {
    char text[32];
    std::snprintf(text, sizeof text, "<|%.2f|>", k * 0.02);
    add(50364 + k, text);
  }
  nlohmann::json data = {{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", nlohmann::json::array()}}},
                         {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}}},
                         {"decoder", {{"type", "ByteLevel"}}},
                         {"added_tokens", added}};
  return std::make_shared<WhisperTokenizerWrapper>(makeTokenizerBackend(data));
}

int ts(int k) { return 50364 + k; }

DecodingResult resultOf(std::vector<int> tokens) {
  DecodingResult r;
  r.tokens = tokens;
  for (int t : tokens) r.tokenLogProbs.push_back({{t, 0.0f}});
  return r;
}

TEST(SegmentSeeker, SeekTable) {
  auto tok = tinyTokenizer();
  SegmentSeeker seeker;
  const int start = 50258, en = 50259, tr = 50359, end = 50257, text = 256;
  struct Case {
    const char* name;
    std::vector<int> tokens;
    int64_t seek;
    std::vector<std::pair<float, float>> times;  // relative to the 10 s offset
  };
  // Seek arithmetic is Float32: 120 x 0.02 x 16000 truncates to 38399, 60 x 0.02 x 16000 to 19199.
  const Case cases[] = {
      {"no pair: one segment to the last timestamp", {start, en, tr, ts(0), text, text, ts(100), end}, 160000 + 480000, {{0.0f, 2.0f}}},
      {"pair and single ending", {start, en, tr, ts(0), text, ts(50), ts(50), text, ts(120), end}, 160000 + 38399,
       {{0.0f, 1.0f}, {1.0f, 2.4f}}},
      {"ends with a pair", {start, en, tr, ts(0), text, ts(50), ts(60), end}, 160000 + 19199, {{0.0f, 1.0f}}},
      {"no-timestamp ending", {start, en, tr, ts(0), text, ts(40), ts(40), text, text, end}, 160000 + 480000,
       {{0.0f, 0.8f}, {0.8f, 0.8f}}},
      {"only the zero timestamp", {start, en, tr, ts(0), text, end}, 160000 + 480000, {{0.0f, 30.0f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodingOptions options;
    auto [seek, segments] = seeker.findSeekPointAndSegments(resultOf(c.tokens), options, 7, 160000, 480000, 16000,
                                                            ts(0), 50257, *tok);
    EXPECT_EQ(seek, c.seek);
    ASSERT_TRUE(segments);
    ASSERT_EQ(segments->size(), c.times.size());
    for (size_t i = 0; i < c.times.size(); ++i) {
      EXPECT_EQ((*segments)[i].id, 7 + static_cast<int64_t>(i));
      EXPECT_FLOAT_EQ((*segments)[i].start, 10.0f + c.times[i].first);
      EXPECT_FLOAT_EQ((*segments)[i].end, 10.0f + c.times[i].second);
    }
  }
  DecodingOptions options;
  DecodingResult silent = resultOf({start, end});
  silent.noSpeechProb = 0.7f;
  options.logProbThreshold.reset();
  auto [seek, none] = seeker.findSeekPointAndSegments(silent, options, 0, 0, 480000, 16000, ts(0), 50257, *tok);
  EXPECT_EQ(seek, 480000);
  EXPECT_FALSE(none);
}

TEST(WordTiming, DynamicTimeWarpingTieAndPath) {
  EXPECT_EQ(SegmentSeeker::minCostAndTrace(1.0, 1.0, 5.0, 0.0), std::make_pair(5.0, 2));
  EXPECT_EQ(SegmentSeeker::minCostAndTrace(0.0, 1.0, 5.0, 0.0), std::make_pair(0.0, 0));
  EXPECT_EQ(SegmentSeeker::minCostAndTrace(2.0, 1.0, 5.0, 1.0), std::make_pair(0.0, 1));
  // Two tokens over four frames, token 0 strong on frames 0-1, token 1 on 2-3. At (1, 2) the
  // diagonal and the up move tie, so the left move wins: token 1 is entered at frame 1.
  auto [text, time] = SegmentSeeker::dynamicTimeWarping({1, 1, 0, 0, 0, 0, 1, 1}, 2, 4);
  EXPECT_EQ(text, (std::vector<int>{0, 0, 1, 1, 1}));
  EXPECT_EQ(time, (std::vector<int>{0, 1, 1, 2, 3}));
  EXPECT_THROW(SegmentSeeker::dynamicTimeWarping({}, 0, 4), WhisperError);
}

TEST(WordTiming, DurationConstraintsAndTruncation) {
  auto words = [](std::vector<float> durations) {
    std::vector<WordTiming> out;
    float t = 0;
    for (float d : durations) { out.push_back({"w", {1}, t, t + d, 1}); t += d; }
    return out;
  };
  auto [m1, x1] = SegmentSeeker::calculateWordDurationConstraints(words({0.1f, 0.2f, 0.3f, 0.4f}));
  EXPECT_FLOAT_EQ(m1, 0.3f);
  EXPECT_FLOAT_EQ(x1, 0.6f);
  auto [m2, x2] = SegmentSeeker::calculateWordDurationConstraints(words({1, 1, 1}));
  EXPECT_FLOAT_EQ(m2, 0.7f);
  EXPECT_FLOAT_EQ(x2, 1.4f);
  auto [m3, x3] = SegmentSeeker::calculateWordDurationConstraints(words({0, 0}));
  EXPECT_EQ(m3, 0.0f);
  EXPECT_EQ(x3, 0.0f);
  std::vector<WordTiming> w = {{"Hi", {1}, 0, 2}, {".", {2}, 2, 4}, {"Go", {3}, 4, 6}, {"!", {4}, 6, 6.1f}, {"on", {5}, 6.1f, 8.1f}};
  auto t = SegmentSeeker::truncateLongWordsAtSentenceBoundaries(w, 0.6f);
  EXPECT_FLOAT_EQ(t[0].end, 2);  // the first word is never changed
  EXPECT_FLOAT_EQ(t[1].end, 2.6f);
  EXPECT_FLOAT_EQ(t[2].start, 5.4f);  // after "."
  EXPECT_FLOAT_EQ(t[2].end, 6);
  EXPECT_FLOAT_EQ(t[4].start, 7.5f);
}

TEST(WordTiming, PunctuationMerge) {
  const auto pre = Constants::defaultPrependPunctuations;
  const auto app = Constants::defaultAppendPunctuations;
  auto merged = SegmentSeeker::mergePunctuations(
      {{" (", {1}, 0, 1, 0.5f}, {"Hello", {2}, 1, 2, 0.9f}, {",", {3}, 2, 3, 0.4f}}, pre, app);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].word, " (Hello,");
  EXPECT_EQ(merged[0].tokens, (std::vector<int>{1, 2, 3}));
  EXPECT_FLOAT_EQ(merged[0].start, 1);
  EXPECT_FLOAT_EQ(merged[0].end, 2);
  // A run of closing marks stays on the word before it.
  auto run = SegmentSeeker::mergePunctuations({{" Hello", {1}, 0, 1, 1}, {".", {2}, 1, 2, 1}, {"\"", {3}, 2, 3, 1}}, pre, app);
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0].word, " Hello.\"");
  EXPECT_FLOAT_EQ(run[0].end, 1);
  // A comma after a word that ends with a space stays apart and is then dropped.
  auto apart = SegmentSeeker::mergePunctuations({{" a ", {1}, 0, 1, 1}, {",", {2}, 1, 2, 1}}, pre, app);
  ASSERT_EQ(apart.size(), 1u);
  EXPECT_EQ(apart[0].word, " a ");
}

TEST(DecodingOptions, ConstructorDefaults) {
  const DecodingOptions o;
  EXPECT_FALSE(o.detectLanguage);
  EXPECT_TRUE(o.supressTokens.empty());
  EXPECT_EQ(o.concurrentWorkerCount, 16);
  EXPECT_EQ(o.sampleLength, 224);
  EXPECT_EQ(o.compressionRatioThreshold, 2.4f);
  EXPECT_EQ(o.logProbThreshold, -1.0f);
  EXPECT_EQ(o.firstTokenLogProbThreshold, -1.5f);
  EXPECT_EQ(o.noSpeechThreshold, 0.6f);
  EXPECT_EQ(o.windowClipTime, 1.0f);
  EXPECT_FALSE(o.chunkingStrategy);
  // A left-out detectLanguage follows the prefill prompt; a given one stays as given.
  struct Case {
    bool usePrefillPrompt;
    std::optional<bool> detectLanguage;
    bool want;
  };
  const Case cases[] = {{false, std::nullopt, true}, {false, false, false}, {true, std::nullopt, false}, {true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.usePrefillPrompt << " " << testing::PrintToString(c.detectLanguage));
    EXPECT_EQ(DecodingOptions({.usePrefillPrompt = c.usePrefillPrompt, .detectLanguage = c.detectLanguage}).detectLanguage,
              c.want);
  }
  const DecodingOptions given({.supressTokens = std::vector<int>{7}, .concurrentWorkerCount = 2});
  EXPECT_EQ(given.supressTokens, std::vector<int>{7});
  EXPECT_EQ(given.concurrentWorkerCount, 2);
}

TEST(DecodingOptions, SeekClipsJsonAndGuards) {
  DecodingOptions o;
  using Clips = std::vector<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(o.prepareSeekClips(480000), (Clips{{0, 480000}}));
  o.clipTimestamps = {2.5f};
  EXPECT_EQ(o.prepareSeekClips(900), (Clips{{40000, 900}}));
  o.clipTimestamps = {1.0f, 3.0f, 10.0f};
  EXPECT_EQ(o.prepareSeekClips(900), (Clips{{16000, 48000}, {160000, 900}}));
  o.clipTimestamps = {0.00003f};
  EXPECT_EQ(o.prepareSeekClips(900).front().first, 0);

  DecodingOptions plain;
  nlohmann::json j = plain;
  EXPECT_FALSE(j.contains("language"));
  EXPECT_EQ(j["task"], nlohmann::json::parse(R"({"transcribe":{}})"));
  EXPECT_TRUE(j.contains("supressTokens"));
  auto back = j.get<DecodingOptions>();
  EXPECT_FALSE(back.language);
  EXPECT_EQ(back.compressionRatioThreshold, plain.compressionRatioThreshold);
  j.erase("verbose");
  EXPECT_ANY_THROW(j.get<DecodingOptions>());
  EXPECT_THROW(decodingTaskFromJson(nlohmann::json::parse(R"({"transcribe":{},"translate":{}})")), std::invalid_argument);
  // Whole numbers from a file must be whole and fit: the JSON library would truncate them.
  for (const auto& [key, value] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"topK", 1e30}, {"sampleLength", 2.5}, {"concurrentWorkerCount", 1LL << 40},
           {"supressTokens", {1, 1e30}}, {"promptTokens", {-1e300}}, {"maxWindowSeek", 1e300}}) {
    SCOPED_TRACE(key);
    nlohmann::json odd = plain;
    odd[key] = value;
    EXPECT_ANY_THROW(odd.get<DecodingOptions>());
  }
}

// Only what cannot be computed is refused, and the error states the bound; what the window loop
// can run is accepted, however unusual.
TEST(DecodingOptions, ValidateRefusesOnlyWhatCannotBeComputed) {
  struct Case {
    const char* name;
    std::function<void(DecodingOptions&)> set;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"negative fallback count", [](DecodingOptions& o) { o.temperatureFallbackCount = -1; },
       "temperatureFallbackCount must not be negative"},
      {"fallback count INT_MAX", [](DecodingOptions& o) { o.temperatureFallbackCount = INT_MAX; },
       "temperatureFallbackCount must be at most 65519"},
      // Attempt 65520 is infinite in half precision, and so is its temperature.
      {"fallback count 65520", [](DecodingOptions& o) { o.temperatureFallbackCount = 65520; }, "at most 65519"},
      {"fallback count 65519", [](DecodingOptions& o) { o.temperatureFallbackCount = 65519; o.temperatureIncrementOnFallback = 0; },
       ""},
      {"fallback count 21", [](DecodingOptions& o) { o.temperatureFallbackCount = 21; }, ""},
      {"temperature -1", [](DecodingOptions& o) { o.temperature = -1.0f; },
       "every temperature of the fallback ladder must be finite and not negative in half precision"},
      {"temperature 1e30, infinite in half precision", [](DecodingOptions& o) { o.temperature = 1e30f; },
       "finite and not negative"},
      {"infinite temperature", [](DecodingOptions& o) { o.temperature = INFINITY; }, "temperatures must be finite"},
      {"NaN increment", [](DecodingOptions& o) { o.temperatureIncrementOnFallback = NAN; }, "temperatures must be finite"},
      {"ladder falling below 0", [](DecodingOptions& o) { o.temperature = 0.2f; o.temperatureIncrementOnFallback = -0.2f; },
       "finite and not negative"},
      {"ladder climbing past half precision", [](DecodingOptions& o) { o.temperature = 60000.0f; o.temperatureIncrementOnFallback = 2000.0f; },
       "finite and not negative"},
      {"ladder climbing past 10", [](DecodingOptions& o) { o.temperature = 1.0f; o.temperatureIncrementOnFallback = 2.0f; }, ""},
      {"temperature 100", [](DecodingOptions& o) { o.temperature = 100.0f; o.temperatureFallbackCount = 0; }, ""},
      {"falling ladder ending at 0", [](DecodingOptions& o) { o.temperature = 1.0f; o.temperatureIncrementOnFallback = -0.2f; }, ""},
      {"topK 0 above temperature 0", [](DecodingOptions& o) { o.topK = 0; o.temperature = 0.5f; }, ""},
      {"negative topK with fallbacks", [](DecodingOptions& o) { o.topK = -3; }, ""},
      {"maxWindowSeek of 0", [](DecodingOptions& o) { o.maxWindowSeek = 0; }, "maxWindowSeek must be at least 1 sample"},
      {"negative maxWindowSeek", [](DecodingOptions& o) { o.maxWindowSeek = -480000; }, "at least 1 sample"},
      {"maxWindowSeek of one sample", [](DecodingOptions& o) { o.maxWindowSeek = 1; }, ""},
      {"maxWindowSeek of half a second", [](DecodingOptions& o) { o.maxWindowSeek = 8000; }, ""},
      {"largest maxWindowSeek", [](DecodingOptions& o) { o.maxWindowSeek = INT64_MAX; }, ""},
      {"negative sample length", [](DecodingOptions& o) { o.sampleLength = -3; }, "sampleLength must not be negative"},
      {"infinite window clip time", [](DecodingOptions& o) { o.windowClipTime = INFINITY; }, "windowClipTime must be finite"},
      {"window clip time past int64", [](DecodingOptions& o) { o.windowClipTime = 1e30f; }, "windowClipTime must be finite"},
      {"NaN clip", [](DecodingOptions& o) { o.clipTimestamps = {NAN}; }, "clipTimestamps must be finite"},
      {"maxInitialTimestamp 1e30", [](DecodingOptions& o) { o.maxInitialTimestamp = 1e30f; },
       "maxInitialTimestamp must be finite and its 20 ms index must fit in 32 bits"},
      {"maxInitialTimestamp NaN", [](DecodingOptions& o) { o.maxInitialTimestamp = NAN; }, "20 ms index must fit"},
      {"maxInitialTimestamp of ten million seconds", [](DecodingOptions& o) { o.maxInitialTimestamp = 1e7f; }, ""},
      {"maxInitialTimestamp 1", [](DecodingOptions& o) { o.maxInitialTimestamp = 1.0f; }, ""},
      {"defaults", [](DecodingOptions&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecodingOptions o;
    c.set(o);
    try {
      o.validate();
      EXPECT_STREQ(c.message, "") << "accepted";
    } catch (const WhisperError& e) {
      EXPECT_NE(std::string(c.message), "") << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(TranscriptionTimings, JsonAndReport) {
  TranscriptionTimings t;
  nlohmann::json j = t;
  EXPECT_EQ(j.size(), 34u);
  EXPECT_EQ(j["pipelineStart"].get<double>(), std::numeric_limits<double>::max());
  EXPECT_EQ(j.get<TranscriptionTimings>(), t);
  j.erase("fullPipeline");
  EXPECT_ANY_THROW(j.get<TranscriptionTimings>());
  // Created from values: the alignment time is kept (and written) as the word-timestamp time,
  // and the clock readings and the audio length keep their defaults.
  const TranscriptionTimings created({.decodingTimestampAlignment = 0.5, .totalDecodingFallbacks = 1});
  EXPECT_EQ(created.decodingWordTimestamps, 0.5);
  EXPECT_EQ(nlohmann::json(created)["decodingWordTimestamps"], 0.5);
  EXPECT_EQ(created.totalDecodingFallbacks, 1);
  EXPECT_EQ(created.pipelineStart, std::numeric_limits<double>::max());
  EXPECT_EQ(created.inputAudioSeconds, 0.001);
  EXPECT_EQ(TranscriptionTimings(TranscriptionTimings::Values{}), TranscriptionTimings{});

  t.decodingLoop = 2.0;
  t.fullPipeline = 4.0;
  t.decodingPredictions = 1.0;
  t.totalDecodingLoops = 100;
  t.inputAudioSeconds = 8.0;
  t.totalDecodingFallbacks = 2;
  TranscriptionResult r("", {}, "en", t);
  const std::string report = r.timingsReport();
  EXPECT_NE(report.find("Decoding:             1000.00 ms /    100 runs (   10.00 ms/run) 25.00%"), std::string::npos) << report;
  EXPECT_NE(report.find("Tokens per Second:             25.00 tok/s"), std::string::npos);
  EXPECT_NE(report.find("Real Time Factor:              0.500"), std::string::npos);
  EXPECT_NE(report.find("Speed Factor:                  2.000"), std::string::npos);
  EXPECT_NE(report.find("Fallbacks:                     2.0"), std::string::npos);

  auto json = r.toJson();
  EXPECT_TRUE(json["seekTime"].is_null());
  EXPECT_FALSE(TranscriptionResult::fromJson(json)->seekTime());
  json.erase("seekTime");
  EXPECT_ANY_THROW(TranscriptionResult::fromJson(json));
}

TEST(ResultWriters, TimesCuesAndFiles) {
  WriteSRT srt(".");
  struct Case { float seconds; bool hours; const char* marker; const char* want; };
  const Case cases[] = {{3725.5f, true, ",", "01:02:05,500"}, {65.25f, false, ".", "01:05.250"},
                        {65.25f, true, ",", "00:01:05,250"}, {7.0f, false, ".", "00:07.000"},
                        {3599.9995f, false, ".", "59:59.999"}, {2.675f, false, ".", "00:02.674"},
                        {0.9999f, false, ".", "00:00.999"}};
  for (const auto& c : cases) EXPECT_EQ(srt.formatTime(c.seconds, c.hours, c.marker), c.want) << c.seconds;

  TranscriptionSegment withWords;
  withWords.start = 0;
  withWords.end = 3;
  withWords.text = " a b c";
  withWords.words = std::vector<WordTiming>{{" a", {1}, 0, 1, 1}, {" b", {2}, 1, 2, 1}, {" c", {3}, 2, 3, 1}};
  TranscriptionSegment plain;
  plain.start = 3;
  plain.end = 4.5f;
  plain.text = " d";
  TranscriptionResult result(" a b c d", {withWords, plain}, "en", {});
  const std::string s = srt.content(result);
  EXPECT_EQ(s.substr(0, 36), "1\n00:00:00,000 --> 00:00:01,000\n a\n\n");
  EXPECT_NE(s.find("4\n00:00:03,000 --> 00:00:04,500\n d\n\n"), std::string::npos);
  WriteVTT vtt(".");
  EXPECT_EQ(vtt.content(TranscriptionResult("", {}, "en", {})), "WEBVTT\n\n");
  EXPECT_NE(vtt.content(result).find("00:03.000 --> 00:04.500\n d\n\n"), std::string::npos);

  auto dir = std::filesystem::temp_directory_path() / ("murmeln-writers-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto written = WriteSRT(dir.string()).write(result, "call");
  ASSERT_TRUE(std::holds_alternative<std::string>(written));
  EXPECT_EQ(std::get<std::string>(written), "file://" + (dir / "call.srt").string());
  std::ifstream in(dir / "call.srt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), s);
  auto json = WriteJSON(dir.string()).write(result, "call");
  ASSERT_TRUE(std::holds_alternative<std::string>(json));
  std::ifstream jin(dir / "call.json");
  EXPECT_EQ(TranscriptionResult::fromJson(nlohmann::json::parse(jin))->segments(), result.segments());
  TranscriptionSegment bad = plain;
  bad.avgLogprob = -INFINITY;
  EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(
      WriteJSON(dir.string()).write(TranscriptionResult("", {bad}, "en", {}), "bad")));
  auto missing = WriteVTT((dir / "absent").string()).write(result, "call");
  EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(missing));
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  std::filesystem::remove_all(dir);
}

// Each subtitle write goes through a temporary of its own: two threads writing one file both
// succeed and leave one whole file, and a write whose rename fails leaves nothing behind.
TEST(ResultWriters, EachWriteHasItsOwnTemporary) {
  testsupport::TempDir dir;
  const auto names = [&] {
    std::set<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) found.insert(e.path().filename().string());
    return found;
  };
  TranscriptionSegment segment;
  segment.end = 1;
  segment.text = " short";
  const TranscriptionResult shorter("", {segment}, "en", {});
  segment.text = std::string(4000, 'x');
  const TranscriptionResult longer("", {segment}, "en", {});
  const WriteSRT srt(dir.path().string());
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> writers;
    for (const TranscriptionResult* result : {&shorter, &longer})
      writers.emplace_back([&, result] {
        for (int i = 0; i < 50; ++i) failed += std::holds_alternative<std::exception_ptr>(srt.write(*result, "race"));
      });
  }
  EXPECT_EQ(failed, 0);
  std::ifstream in(dir.path() / "race.srt");
  const std::string written(std::istreambuf_iterator<char>(in), {});
  EXPECT_TRUE(written == srt.content(shorter) || written == srt.content(longer)) << written.size();
  EXPECT_EQ(names(), std::set<std::string>{"race.srt"});

  // A folder in the file's place: the rename fails.
  std::filesystem::create_directories(dir.path() / "taken.srt" / "inside");
  std::filesystem::create_directories(dir.path() / "taken.vtt" / "inside");
  const WriteVTT vtt(dir.path().string());
  for (const ResultWriting* writer : {static_cast<const ResultWriting*>(&srt), static_cast<const ResultWriting*>(&vtt)})
    EXPECT_TRUE(std::holds_alternative<std::exception_ptr>(writer->write(shorter, "taken")));
  EXPECT_EQ(names(), (std::set<std::string>{"race.srt", "taken.srt", "taken.vtt"})) << "no temporary left";
}

// Times decoding should never give: a negative one is written as 0; a cue whose time is NaN,
// infinite or too large for the hour count is left out with a log line, and SRT numbering stays
// gapless. formatTime itself never converts such a time out of range.
TEST(ResultWriters, TimesThatCannotBeWrittenAreClampedOrLeftOut) {
  const float nan = std::nanf(""), inf = INFINITY;
  WriteSRT srt(".");
  struct Case { float seconds; const char* want; };
  const Case cases[] = {{-0.5f, "00:00:00,000"}, {-inf, "00:00:00,000"}, {nan, "00:00:00,000"},
                        {1e30f, "277777792:38:24,000"}, {inf, "277777792:38:24,000"}};
  for (const auto& c : cases) EXPECT_EQ(srt.formatTime(c.seconds, true, ","), c.want) << c.seconds;

  auto segment = [](float start, float end, const char* text) {
    TranscriptionSegment s;
    s.start = start;
    s.end = end;
    s.text = text;
    return s;
  };
  TranscriptionSegment words = segment(5, 7, " w x");
  words.words = std::vector<WordTiming>{{" w", {1}, nan, 6, 1}, {" x", {2}, 6, 7, 1}};
  TranscriptionResult result("", {segment(1, 2, " kept"), segment(nan, 3, " no start"), segment(3, inf, " no end"),
                                  segment(-inf, 3, " minus inf"), segment(-0.5f, 4, " early"),
                                  segment(4, 2e12f, " far"), words},
                             "en", {});
  std::vector<std::string> lines;
  Logging::shared().setLogLevel(Logging::LogLevel::info);
  Logging::shared().setLoggingCallback([&](const std::string& line) { lines.push_back(line); });
  const std::string subtitles = srt.content(result), cues = WriteVTT(".").content(result);
  Logging::shared().setLoggingCallback(nullptr);
  Logging::shared().setLogLevel(Logging::LogLevel::none);
  EXPECT_EQ(subtitles,
            "1\n00:00:01,000 --> 00:00:02,000\n kept\n\n"
            "2\n00:00:00,000 --> 00:00:04,000\n early\n\n"
            "3\n00:00:06,000 --> 00:00:07,000\n x\n\n");
  EXPECT_EQ(cues, "WEBVTT\n\n00:01.000 --> 00:02.000\n kept\n\n00:00.000 --> 00:04.000\n early\n\n"
                  "00:06.000 --> 00:07.000\n x\n\n");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Skipping a subtitle cue") != std::string::npos; }),
            10);
}

TEST(TranscriptionUtilities, MergeNumbersSegmentsOnce) {
  TranscriptionSegment a, b;
  a.text = "x";
  b.text = "y";
  auto r1 = std::make_shared<TranscriptionResult>("one", std::vector<TranscriptionSegment>{a, b}, "de", TranscriptionTimings{});
  auto r2 = std::make_shared<TranscriptionResult>("two", std::vector<TranscriptionSegment>{a, b}, "en", TranscriptionTimings{});
  auto merged = TranscriptionUtilities::mergeTranscriptionResults({r1, nullptr, r2});
  EXPECT_EQ(merged->text(), "one  two");
  EXPECT_EQ(merged->language(), "de");
  std::vector<int64_t> ids;
  for (const auto& s : merged->segments()) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{0, 1, 2, 3}));
  auto empty = TranscriptionUtilities::mergeTranscriptionResults({});
  EXPECT_EQ(empty->language(), "en");
  EXPECT_EQ(empty->timings().pipelineStart, 0.0);
  EXPECT_EQ(TranscriptionUtilities::normalized("Hello-World, again!"), "hello world again");
  TranscriptionSegment moved = TranscriptionUtilities::updateSegmentTimings(a, 30.0f);
  EXPECT_EQ(moved.seek, 480000);
}

TEST(VoiceActivity, EnergyRangesAndChunks) {
  EXPECT_EQ(AudioProcessor::calculateRelativeEnergy(std::vector<float>(100, 0.0f)), 0.0f);
  EXPECT_NEAR(AudioProcessor::calculateRelativeEnergy(std::vector<float>(100, 0.0316f)), 0.5f, 0.01f);
  EXPECT_EQ(AudioProcessor::calculateRelativeEnergy(std::vector<float>(100, 1.0f)), 1.0f);
  std::vector<float> energies(30, 0.0f);
  energies.back() = 1.0f;
  EXPECT_FALSE(AudioProcessor::isVoiceDetected(energies, 2.0f, 0.5f));
  EXPECT_TRUE(AudioProcessor::isVoiceDetected(std::vector<float>{0, 0, 0, 0, 1}, 0.5f, 0.5f));

  struct Scripted final : VoiceActivityDetector {
    std::vector<bool> flags;
    Scripted(std::vector<bool> f) : VoiceActivityDetector(16000, 1600), flags(std::move(f)) {}
    std::vector<bool> voiceActivity(std::span<const float>) const override { return flags; }
  };
  Scripted vad({true, true, false, true});
  using Ranges = std::vector<std::pair<int64_t, int64_t>>;
  EXPECT_EQ(vad.calculateActiveChunks(std::vector<float>(16000)), (Ranges{{0, 3200}, {4800, 6400}}));
  EXPECT_EQ(vad.calculateActiveChunks(std::vector<float>(5000)), (Ranges{{0, 3200}, {4800, 5000}}));
  EXPECT_EQ(vad.findLongestSilence({true, false, false, true, false, false}), std::make_pair(int64_t(1), int64_t(3)));
  EXPECT_EQ(vad.findLongestSilence({true, true}), std::nullopt);
  EXPECT_FLOAT_EQ(vad.voiceActivityIndexToSeconds(5), 0.5f);

  // 1 s silence, 0.5 s tone, silence: one range.
  std::vector<float> audio(48000, 0.0f);
  for (int i = 16000; i < 24000; ++i) audio[i] = 0.1f * std::sqrt(2.0f) * std::sin(2 * M_PI * 440 * i / 16000.0);
  EXPECT_EQ(AudioProcessor::calculateNonSilentChunks(audio), (Ranges{{16000, 24000}}));

  // Chunking without silence: 0, 480000, 960000; clips past the samples are cut to them.
  std::vector<float> loud(1000000, 0.5f);
  VADAudioChunker chunker(16000);
  auto chunks = chunker.chunkAll(loud, 480000, std::nullopt);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].seekOffsetIndex, 480000);
  EXPECT_EQ(chunks[2].seekOffsetIndex, 960000);
  EXPECT_EQ(chunks[2].audioSamples.size(), 40000u);
  DecodingOptions past;
  past.clipTimestamps = {0.0f, 100.0f};
  EXPECT_EQ(chunker.chunkAll(loud, 480000, past).size(), 3u);
  // A silence of frames 10-19 in the searched half: cut at mid + 15 frames.
  std::vector<float> gap(600000, 0.5f);
  for (int i = 240000 + 16000; i < 240000 + 32000; ++i) gap[i] = 0.0f;
  auto cut = chunker.chunkAll(gap, 480000, std::nullopt);
  EXPECT_EQ(cut[1].seekOffsetIndex, 240000 + 15 * 1600);
}

TEST(PlatformHelpers, TextsNumbersResultsPathsAndTheHost) {
  EXPECT_EQ(trimmingFromEnd("models//", "/", 1), "models/");
  EXPECT_EQ(trimmingFromEnd("models//", "/", 5), "models");
  EXPECT_EQ(trimmingFromEnd("a/b/", "/", 0), "a/b/");
  EXPECT_EQ(trimmingFromEnd("a/b/", "/", -2), "a/b/");
  EXPECT_EQ(trimmingFromEnd("caf\u00e9\u00e9", "\u00e9", 1), "caf\u00e9");
  EXPECT_EQ(trimmingSpecialTokenCharacters("<|de|>"), "de");
  EXPECT_EQ(trimmingSpecialTokenCharacters("|<a|b>>"), "a|b");
  EXPECT_EQ(trimmingSpecialTokenCharacters("<||>"), "");
  EXPECT_FLOAT_EQ(rounded(2.345f, 2), 2.35f);
  EXPECT_EQ(rounded(2.5f, 0), 3.0f);
  EXPECT_EQ(rounded(-2.5f, 0), -3.0f);

  auto result = std::make_shared<TranscriptionResult>("x", std::vector<TranscriptionSegment>{}, "en", TranscriptionTimings{});
  const auto optional = toOptionalArrays({std::vector<TranscriptionResultPtr>{result},
                                          std::make_exception_ptr(std::runtime_error("no audio")),
                                          std::vector<TranscriptionResultPtr>{}});
  ASSERT_EQ(optional.size(), 3u);
  EXPECT_EQ(optional[0], std::vector<TranscriptionResultPtr>{result});
  EXPECT_FALSE(optional[1]);
  EXPECT_EQ(optional[2], std::vector<TranscriptionResultPtr>{});

  TranscriptionSegment a, b, sameStart;
  a.start = 1.0f;
  b.start = 2.0f;
  sameStart.start = 2.0f;
  sameStart.text = " other";
  EXPECT_TRUE(contains({a, b}, sameStart));
  a.start = 1.5f;
  EXPECT_FALSE(contains({a}, b));

  EXPECT_EQ(resolveAbsolutePath("models"), (std::filesystem::current_path() / "models").string());
  EXPECT_EQ(resolveAbsolutePath("~/models"), (platform::homeDirectory() / "models").string());
  EXPECT_EQ(resolveAbsolutePath("/srv/models"), "/srv/models");

  EXPECT_EQ(description(ComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
  EXPECT_EQ(description(static_cast<ComputeUnits>(9)), "unknown");
  EXPECT_FALSE(Murmeln::isRunningOnSimulator);
  // The host's values against what the system says by other roads: sysconf, the first
  // processor's block of /proc/cpuinfo, and the cores of the kernel's topology files.
  EXPECT_EQ(ProcessInfo::threads(), std::to_string(sysconf(_SC_NPROCESSORS_CONF)));
  std::map<std::string, std::string> first;
  {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line) && !line.empty()) {
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string key = line.substr(0, colon);
      key.erase(key.find_last_not_of(" \t") + 1);
      const auto value = line.find_first_not_of(' ', colon + 1);
      first[key] = value == std::string::npos ? "" : line.substr(value);
    }
  }
  ASSERT_TRUE(first.count("vendor_id") && first.count("cpu family") && first.count("model name"));
  EXPECT_EQ(ProcessInfo::vendor(), first["vendor_id"]);
  EXPECT_EQ(ProcessInfo::family(), first["cpu family"]);
  EXPECT_EQ(ProcessInfo::processor(), first["model name"]);
  std::set<std::pair<std::string, std::string>> cores;
  for (const auto& cpu : std::filesystem::directory_iterator("/sys/devices/system/cpu")) {
    const auto name = cpu.path().filename().string();
    if (name.size() < 4 || name.rfind("cpu", 0) != 0 || !std::isdigit(static_cast<unsigned char>(name[3]))) continue;
    std::string package, core;
    std::ifstream(cpu.path() / "topology/physical_package_id") >> package;
    std::ifstream(cpu.path() / "topology/core_id") >> core;
    if (!core.empty()) cores.emplace(package, core);
  }
  ASSERT_FALSE(cores.empty());
  EXPECT_EQ(ProcessInfo::cores(), std::to_string(cores.size()));
  // The firmware's product name, where the system has one.
  std::string product;
  {
    std::ifstream dmi("/sys/class/dmi/id/product_name");
    std::getline(dmi, product);
    product.erase(0, product.find_first_not_of(" \t\r\n"));
    product.erase(product.find_last_not_of(" \t\r\n") + 1);
  }
  EXPECT_EQ(ProcessInfo::hwModel(), product.empty() ? "Linux" : product);
  EXPECT_EQ(Murmeln::deviceName(), ProcessInfo::hwModel());
}

// Half-float arrays stand on a plane of the last dimension by the others; the other types are the
// runtime's own arrays.
TEST(PlatformHelpers, MultiArraysWithAnInitialValue) {
  using Type = platform::nn::MultiArrayDataType;
  struct Case {
    const char* name;
    std::vector<int64_t> shape;
    Type type;
    std::variant<platform::nn::Float16, float, double> value;
    std::optional<std::vector<double>> want;  // none: initializationError
  };
  const Case cases[] = {
      {"half floats", {1, 1, 5}, Type::float16, platform::nn::Float16(0), std::vector<double>(5, 0.0)},
      {"half floats, a mask", {1, 3}, Type::float16, platform::nn::Float16(-10000), std::vector<double>(3, -10000.0)},
      {"half floats, no shape", {}, Type::float16, platform::nn::Float16(1), std::nullopt},
      {"half floats, an empty dimension", {1, 0, 4}, Type::float16, platform::nn::Float16(1), std::nullopt},
      {"half floats, a negative one", {2, -1}, Type::float16, platform::nn::Float16(1), std::nullopt},
      {"half floats past the address space", {1LL << 40, 1LL << 40}, Type::float16, platform::nn::Float16(1), std::nullopt},
      {"floats, no shape", {}, Type::float32, 2.5f, std::vector<double>{2.5}},
      {"floats given a double", {2}, Type::float32, 2.5, std::vector<double>(2, 0.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const auto array = std::visit([&](const auto& v) { return makeMultiArray(c.shape, c.type, v); }, c.value);
      ASSERT_TRUE(c.want) << "made";
      EXPECT_EQ(array.toDoubleVector(), *c.want);
    } catch (const WhisperError& e) {
      EXPECT_FALSE(c.want) << e.what();
      EXPECT_EQ(e, WhisperError::initializationError("MLMultiArray: Failed to initialize PixelBuffer"));
    }
  }
}

TEST(ModelFiles, VariantsNamesAndDevices) {
  struct Case { int64_t logits, embed; ModelVariant want; };
  const Case cases[] = {{51864, 640, ModelVariant::baseEn}, {51864, 384, ModelVariant::tinyEn},
                        {51865, 1280, ModelVariant::largev2}, {51865, 768, ModelVariant::small},
                        {51866, 384, ModelVariant::largev3}, {100, 512, ModelVariant::base}};
  for (const auto& c : cases) EXPECT_EQ(ModelUtilities::detectVariant(c.logits, c.embed), c.want) << c.logits << " " << c.embed;
  EXPECT_EQ(ModelUtilities::tokenizerNameForVariant(ModelVariant::largev3), "openai/whisper-large-v3");
  EXPECT_EQ(ModelUtilities::formatModelFiles({"openai_whisper-large-v3/AudioEncoder.mlmodelc/model.onnx",
                                              "openai_whisper-tiny.en/config.json", "openai_whisper-tiny/x",
                                              "distil-whisper_distil-large-v3/y", "README.md", "my_small/z", "smaller/q"}),
            (std::vector<std::string>{"openai_whisper-tiny", "openai_whisper-tiny.en", "my_small",
                                      "distil-whisper_distil-large-v3", "openai_whisper-large-v3"}));
  const auto& table = fallbackModelSupportConfig();
  EXPECT_EQ(table.knownModels().size(), 22u);
  EXPECT_EQ(table.modelSupport("iPad13,10").defaultModel, "openai_whisper-large-v3-v20240930_626MB");
  EXPECT_EQ(table.modelSupport("iPad13,18").supported.size(), 6u);
  EXPECT_TRUE(table.modelSupport("Mac14,2").disabled.empty());
  auto linux = table.modelSupport("Linux");
  EXPECT_EQ(linux.defaultModel, "openai_whisper-base");
  EXPECT_EQ(linux.supported.size(), 22u);
  // The free lookups: the given table, else the built-in one; the pair form names the default and
  // the models the device does not run.
  const ModelSupportConfig own("elsewhere/models", "1", {{std::nullopt, {"Linux"}, {"m-small", {"m-small", "m-tiny"}, {}}},
                                                         {std::nullopt, {"Mac"}, {"m-large", {"m-large"}, {}}}});
  EXPECT_EQ(modelSupport("Linux", own).defaultModel, "m-small");
  EXPECT_EQ(modelSupport("iPad13,18"), table.modelSupport("iPad13,18"));
  EXPECT_EQ(ModelUtilities::modelSupport("Linux", own), modelSupport("Linux", own));
  const auto [defaultModel, disabled] = modelSupportDefaultAndDisabled("Mac14,2", own);
  EXPECT_EQ(defaultModel, "m-large");
  EXPECT_EQ(std::set<std::string>(disabled.begin(), disabled.end()), (std::set<std::string>{"m-small", "m-tiny"}));
  const auto [builtIn, notRun] = modelSupportDefaultAndDisabled("iPad13,18");
  EXPECT_EQ(builtIn, "openai_whisper-base");
  EXPECT_EQ(notRun.size(), 16u);
  EXPECT_EQ(std::count(notRun.begin(), notRun.end(), "openai_whisper-large-v3"), 1);

  auto dir = std::filesystem::temp_directory_path() / ("murmeln-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "AudioEncoder.mlpackage/Data/com.apple.CoreML");
  std::ofstream(dir / "AudioEncoder.mlpackage/Data/com.apple.CoreML/model.mlmodel") << "x";
  EXPECT_EQ(ModelUtilities::detectModelURL(dir, "AudioEncoder"), dir / "AudioEncoder.mlpackage/Data/com.apple.CoreML/model.mlmodel");
  std::filesystem::create_directories(dir / "AudioEncoder.mlmodelc");
  EXPECT_EQ(ModelUtilities::detectModelURL(dir, "AudioEncoder"), dir / "AudioEncoder.mlmodelc");
  EXPECT_EQ(ModelUtilities::detectModelURL(dir, "TextDecoder"), dir / "TextDecoder.mlmodelc");
  std::filesystem::remove_all(dir);
}

TEST(Tokenizer, SpecialTokensFallbacksAndWordSplits) {
  nlohmann::json bare = {{"model", {{"type", "BPE"}, {"vocab", {{"a", 0}}}, {"merges", nlohmann::json::array()}}}};
  WhisperTokenizerWrapper none(makeTokenizerBackend(bare));
  EXPECT_EQ(none.specialTokens(), SpecialTokens{});
  EXPECT_TRUE(none.allLanguageTokens().empty());

  auto tok = tinyTokenizer();
  EXPECT_EQ(tok->specialTokens().timeTokenBegin, 50364);
  EXPECT_EQ(tok->allLanguageTokens(), (std::set<int>{50259}));
  // " a" then "b", ".", a timestamp, then "c": words " ab", ".", "<|0.02|>c".
  const std::vector<int> ids = {256, 'b', '.', ts(1), 'c'};
  auto split = tok->splitToWordTokens(ids);
  EXPECT_EQ(split.words, (std::vector<std::string>{" ab", ".", "<|0.02|>c"}));
  EXPECT_EQ(split.wordTokens[2], (std::vector<int>{ts(1), 'c'}));
  EXPECT_EQ(decodeUtf8Lossy("\xE3\x81"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace murmeln
