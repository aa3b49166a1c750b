// File names of a recording, the SRT transcript in both directions, the records' JSON form and
// the helpers that name speakers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "CorvaneAudio/ASR/AsrTypes.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Verbatrix/Transcription/CorvaneEngines.hpp"
#include "Verbatrix/Transcription/MurmelnSpeechRecognizer.hpp"
#include "Verbatrix/Transcription/PathUtils.hpp"
#include "Verbatrix/Transcription/SRT.hpp"
#include "Verbatrix/Transcription/Transcriber.hpp"
#include "Verbatrix/Transcription/TranscriptionUtils.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;

TranscriptionWord w(std::string text, double start, double end) { return {std::move(text), start, end, std::nullopt}; }

TEST(PathUtils, DerivesEveryFileOfARecording) {
  struct Case {
    std::string merged, transcript, summary, debug;
  } cases[] = {
      {"/calls/2024-05-01_10-00-00_merged.m4a", "/calls/2024-05-01_10-00-00_transcript.srt",
       "/calls/2024-05-01_10-00-00_summary.md", "/calls/2024-05-01_10-00-00_summary_debug.md"},
      {"/calls/x.m4a", "/calls/x_transcript.srt", "/calls/x_summary.md", "/calls/x_summary_debug.md"},
      // A folder whose name holds "_merged" keeps it: the transcript lands beside the recording.
      {"/home/u/calls_merged/a_merged.m4a", "/home/u/calls_merged/a_transcript.srt",
       "/home/u/calls_merged/a_summary.md", "/home/u/calls_merged/a_summary_debug.md"},
      {"b_merged.m4a", "b_transcript.srt", "b_summary.md", "b_summary_debug.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.merged);
    EXPECT_EQ(PathUtils::transcriptPath(c.merged), c.transcript);
    EXPECT_EQ(PathUtils::summaryPath(c.merged), c.summary);
    EXPECT_EQ(PathUtils::summaryDebugPath(c.merged), c.debug);
  }
  EXPECT_EQ(PathUtils::timestampPrefix("2024-05-01_10-00-00_mic.wav"), "2024-05-01_10-00-00");
  EXPECT_EQ(PathUtils::timestampPrefix("notes.wav"), "notes");
  EXPECT_EQ(PathUtils::timestampPrefix("a_mic.wav_mic.wav"), "a");
  EXPECT_EQ(PathUtils::timestampPrefixFromMergedFilename("2024-05-01_10-00-00_merged.m4a"), "2024-05-01_10-00-00");
  EXPECT_EQ(PathUtils::timestampPrefixFromMergedFilename("take.m4a"), "take");
  EXPECT_EQ(PathUtils::mergedPath("2024-05-01_10-00-00_mic.wav"), "2024-05-01_10-00-00_merged.m4a");
}

TranscriptionResult twoSpeakers() {
  TranscriptionResult r;
  r.speakers = {"You", "S1"};
  r.segments = {{"You", 0.48, 3.12, "Hello, can you hear me?", {}}, {"S1", 3.5, 5.0, "Yes, loud and clear.", {}}};
  r.duration = 5.0;
  return r;
}

TEST(SRT, WritesBlocksAndReadsThemBack) {
  const std::string text = SRTWriter::format(twoSpeakers());
  EXPECT_EQ(text,
            "1\n00:00:00,480 --> 00:00:03,120\n[You] Hello, can you hear me?\n\n"
            "2\n00:00:03,500 --> 00:00:05,000\n[S1] Yes, loud and clear.\n\n");
  for (const std::string& input : {text, std::string("1\r\n00:00:00,480 --> 00:00:03,120\r\n[You] Hello, can you "
                                                     "hear me?\r\n\r\n2\r\n00:00:03,500 --> 00:00:05,000\r\n[S1] Yes, "
                                                     "loud and clear.\r\n\r\n")}) {
    const auto back = SRTParser::parseString(input);
    ASSERT_EQ(back.segments.size(), 2u);
    EXPECT_EQ(back.segments, twoSpeakers().segments);
    EXPECT_EQ(back.speakers, (std::vector<std::string>{"You", "S1"}));
    EXPECT_DOUBLE_EQ(back.duration, 5.0);
    EXPECT_FALSE(back.language);
  }

  // One speaker: no brackets, read back as "Unknown".
  TranscriptionResult single;
  single.speakers = {"You"};
  single.segments = {{"You", 1, 2, "[note] to self", {}}};
  EXPECT_EQ(SRTWriter::format(single), "1\n00:00:01,000 --> 00:00:02,000\n[note] to self\n\n");
  EXPECT_EQ(SRTParser::parseString("1\n00:00:01,000 --> 00:00:02,000\nhi there\n").segments.at(0).speaker, "Unknown");
  EXPECT_EQ(SRTWriter::format(TranscriptionResult{}), "");
}

TEST(SRT, TimestampsTruncateAndNeverWrap) {
  const std::pair<double, const char*> cases[] = {
      {3661.042, "01:01:01,041"}, {2.5, "00:00:02,500"}, {0.1, "00:00:00,100"},
      {360000, "100:00:00,000"},  {0.48, "00:00:00,480"}, {0, "00:00:00,000"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(SRTWriter::timestamp(seconds), text) << seconds;
}

// Times the engines should never give: a negative one is written as 0; NaN, infinities and times
// too large to count leave their segment out with a log line, and the numbering stays gapless.
TEST(SRT, TimesThatCannotBeWrittenAreClampedOrLeftOut) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  testing::TemporaryHome home;
  testing::LogRecorder log;
  TranscriptionResult r;
  r.speakers = {"You"};
  r.segments = {{"You", 1, 2, "kept", {}},         {"You", nan, 3, "no start", {}}, {"You", 3, inf, "no end", {}},
                {"You", -inf, 3, "minus inf", {}}, {"You", -0.5, 4, "early", {}},   {"You", -1e300, 0.25, "earlier", {}},
                {"You", 1e19, 5, "far", {}},       {"You", 5, 6, "last", {}}};
  EXPECT_EQ(SRTWriter::format(r),
            "1\n00:00:01,000 --> 00:00:02,000\nkept\n\n"
            "2\n00:00:00,000 --> 00:00:04,000\nearly\n\n"
            "3\n00:00:00,000 --> 00:00:00,250\nearlier\n\n"
            "4\n00:00:05,000 --> 00:00:06,000\nlast\n\n");
  EXPECT_EQ(log.countPrefix("[SRTWriter] Skipping a transcript segment"), 4);
}

TEST(SRT, ReaderSkipsWhatItDoesNotUnderstand) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<TranscriptSegment> segments;
  } cases[] = {
      {"two lines only", "1\n00:00:01,000 --> 00:00:02,000\n", {}},
      {"WebVTT stamps", "1\n00:00:01.000 --> 00:00:02.000\nhi\n", {}},
      {"speaker without text", "1\n00:00:01,000 --> 00:00:02,000\n[S2]\n", {}},
      {"text over two lines", "1\n00:00:01,000 --> 00:00:02,000\nfirst\nsecond\n", {{"Unknown", 1, 2, "first second", {}}}},
      {"spaces inside the brackets", "1\n00:00:01,000 --> 00:00:02,000\n[ S1 ] hi\n", {{" S1 ", 1, 2, "hi", {}}}},
      {"no range checks", "1\n00:75:99,1500 --> 00:00:-1,000\nx\n", {{"Unknown", 75 * 60 + 99 + 1.5, -1.0, "x", {}}}},
      {"blank line before the text", "1\n00:00:01,000 --> 00:00:02,000\n\nlost\n", {}},
      {"garbage number line", "x y\n 00:00:01,000 --> 00:00:02,000 \n\thi\t\n", {{"Unknown", 1, 2, "hi", {}}}},
      {"stamp overflow", "1\n9999999999999999:00:00,000 --> 00:00:01,000\nx\n", {}},
      {"one sign per field", "1\n+00:-01:+5,-500 --> 00:00:01,000\nx\n", {{"Unknown", -55.5, 1.0, "x", {}}}},
      {"two signs", "1\n00:00:+-5,000 --> 00:00:01,000\nx\n", {}},
      {"two signs on the milliseconds", "1\n00:00:05,-+1 --> 00:00:01,000\nx\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = SRTParser::parseString(c.text);
    EXPECT_EQ(result.segments, c.segments);
    EXPECT_EQ(result.speakers.size(), c.segments.empty() ? 0u : 1u);
  }
  // The duration is the last block's end even when an earlier one ends later.
  EXPECT_DOUBLE_EQ(SRTParser::parseString("1\n00:00:00,000 --> 00:00:09,000\n[A] a\n\n2\n00:00:01,000 --> "
                                          "00:00:02,000\n[B] b\n")
                       .duration,
                   2.0);
}

TEST(SRT, WriteReplacesAtomicallyAndReadChecksTheFile) {
  const fs::path dir = fs::temp_directory_path() / ("srt-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "a_transcript.srt").string();
  SRTWriter::write(twoSpeakers(), path);
  SRTWriter::write(twoSpeakers(), path);  // replaces, leaves no temporary file
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  EXPECT_EQ(SRTParser::parseFile(path).segments, twoSpeakers().segments);
  SRTWriter::write(TranscriptionResult{}, path);
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_THROW(SRTWriter::write(twoSpeakers(), (dir / "missing" / "x.srt").string()), fs::filesystem_error);

  try {
    SRTParser::parseFile((dir / "none.srt").string());
    ADD_FAILURE() << "a missing file must fail";
  } catch (const SRTParser::ParseError& e) {
    EXPECT_EQ(std::string(e.what()), "SRT file not found: " + (dir / "none.srt").string());
  }
  std::ofstream(dir / "latin1.srt") << "1\n00:00:01,000 --> 00:00:02,000\ncaf\xe9\n";
  EXPECT_THROW(SRTParser::parseFile((dir / "latin1.srt").string()), fs::filesystem_error);
  fs::remove_all(dir);
}

TEST(TranscriptionRecords, JsonFormLeavesOutAbsentFields) {
  const TranscriptionWord plain{"hi", 0.5, 1.0, std::nullopt};
  EXPECT_EQ(nlohmann::json(plain).dump(), R"({"endTime":1.0,"startTime":0.5,"text":"hi"})");
  EXPECT_EQ(nlohmann::json::parse(R"({"text":"hi","startTime":0.5,"endTime":1})").get<TranscriptionWord>(), plain);
  EXPECT_NE(plain, (TranscriptionWord{"hi", 0.5, 1.0, 0.9f}));
  const TranscriptionWord sure{"ok", 1, 2, 0.5f};
  EXPECT_EQ(nlohmann::json(sure).get<TranscriptionWord>(), sure);

  TranscriptionResult result = twoSpeakers();
  result.segments[0].words = {plain};
  const auto j = nlohmann::json(result);
  EXPECT_FALSE(j.contains("language"));
  const auto back = j.get<TranscriptionResult>();
  EXPECT_EQ(back.segments, result.segments);
  EXPECT_FALSE(back.language);
  EXPECT_THROW(nlohmann::json::parse(R"({"speaker":"A","startTime":0,"endTime":1,"text":"x"})").get<TranscriptSegment>(),
               nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json::parse(R"({"text":1,"startTime":0,"endTime":1})").get<TranscriptionWord>(),
               nlohmann::json::exception);
  const DiarizationSegment segment{"S2", 1.5, 3.25};
  EXPECT_EQ(nlohmann::json(segment).get<DiarizationSegment>(), segment);
}

TEST(SpeakerAttribution, OverlapThenNearestEdge) {
  const std::vector<DiarizationSegment> overlapping = {{"S1", 0, 2}, {"S2", 1, 3}};
  struct Case {
    TranscriptionWord word;
    std::vector<DiarizationSegment> segments;
    std::string label;
  } cases[] = {
      {w("tie", 1.0, 2.0), overlapping, "S1"},
      {w("more S2", 1.5, 3.0), overlapping, "S2"},
      {w("near", 10.0, 10.4), {{"SPEAKER_1", 11.0, 13.0}}, "S2"},
      {w("far", 10.0, 10.4), {{"S1", 13.0, 15.0}}, "Unknown"},
      {w("touching", 2.0, 2.2), {{"S1", 0.0, 2.0}, {"S2", 5.0, 6.0}}, "S1"},
      // Without an overlap the gap counts, edge to edge, not the distance of the midpoints.
      {w("just after a long turn", 3.83, 4.1), {{"S1", 0.0, 3.8}, {"S2", 6.5, 9.0}}, "S1"},
      {w("nearer edge, farther midpoint", 5.0, 5.2), {{"S1", 0.0, 4.9}, {"S2", 6.0, 6.2}}, "S1"},
      {w("2 s apart", 10.0, 10.5), {{"S1", 12.5, 13.0}}, "S1"},
      {w("more than 2 s apart", 10.0, 10.5), {{"S1", 12.625, 13.0}}, "Unknown"},
      {w("none", 0, 1), {}, "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word.text);
    EXPECT_EQ(SpeakerAttribution::assignSpeakerLabels({c.word}, c.segments), std::vector<std::string>{c.label});
  }
  const std::pair<const char*, const char*> ids[] = {{"SPEAKER_0", "S1"},     {"SPEAKER_12", "S13"},
                                                     {"SPEAKER_+4", "S5"},    {"SPEAKER_-1", "S0"},
                                                     {"SPEAKER_+-1", "SPEAKER_+-1"}, {"SPEAKER_-+1", "SPEAKER_-+1"},
                                                     {"SPEAKER_abc", "SPEAKER_abc"},
                                                     {"SPEAKER_", "SPEAKER_"}, {"S2", "S2"},
                                                     {"SPEAKER_9223372036854775807", "SPEAKER_9223372036854775807"}};
  for (const auto& [id, label] : ids) EXPECT_EQ(SpeakerAttribution::readableSpeakerId(id), label) << id;
}

TEST(TranscriptionUtils, LabelsSortsAndListsSpeakers) {
  const std::vector<TranscriptionWord> mic = {w("me", 4.0, 4.5), w("again", 9, 10)};
  const std::vector<TranscriptionWord> system = {w("them", 4.0, 4.2), w("b", 1, 2), w("c", 6, 7)};
  const auto words = TranscriptionUtils::labelWords(mic, system, {"S2", "S1"});
  std::vector<std::string> order;
  for (const auto& w : words) order.push_back(w.word.text + "/" + w.speaker);
  EXPECT_EQ(order, (std::vector<std::string>{"b/S1", "me/You", "them/S2", "c/Unknown", "again/You"}));
  EXPECT_EQ(TranscriptionUtils::collectSpeakers(mic, {"S2", "S1", "S2"}), (std::vector<std::string>{"You", "S2", "S1"}));
  EXPECT_EQ(TranscriptionUtils::collectSpeakers({}, {"Unknown"}), std::vector<std::string>{"Unknown"});

  EXPECT_TRUE(TranscriptionUtils::isTranscribable(std::vector<float>(8000, 0.02f)));
  EXPECT_FALSE(TranscriptionUtils::isTranscribable(std::vector<float>(8000, 0.0005f)));
  EXPECT_FALSE(TranscriptionUtils::isTranscribable(std::vector<float>(7999, 0.5f)));
  EXPECT_EQ(AudioAnalysis::audioStats({}), (AudioAnalysis::Stats{0, 0}));
  EXPECT_FALSE(AudioAnalysis::hasAudio({}, -1, -1));

  std::vector<float> ramp(16000, 0.0f);
  for (size_t i = 8000; i < 16000; ++i) ramp[i] = 0.5f;
  EXPECT_FLOAT_EQ(AudioAnalysis::rmsEnergy(ramp, 16000, 0.5, 1.0), 0.5f);
  EXPECT_FLOAT_EQ(AudioAnalysis::rmsEnergy(ramp, 16000, -1.0, 1.0), std::sqrt(0.125f));
  EXPECT_EQ(AudioAnalysis::rmsEnergy(ramp, 16000, 2.0, 3.0), 0.0f);
  EXPECT_EQ(AudioAnalysis::rmsEnergy(ramp, 16000, 0.8, 0.7), 0.0f);

  EXPECT_DOUBLE_EQ(TranscriptionUtils::timeoutFor(5).count(), 30);
  EXPECT_DOUBLE_EQ(TranscriptionUtils::timeoutFor(100).count(), 200);
  EXPECT_DOUBLE_EQ(TranscriptionUtils::timeoutFor(std::nan("")).count(), 30);
  EXPECT_STREQ(TranscriberError::sttTimeout("mic", 80).what(), "STT timed out on mic track after 80s");
  EXPECT_DOUBLE_EQ(TranscriptionUtils::roundToMillis(0.0625), 0.063);
}

TEST(Transcriber, GroupsWordsIntoSpeakerTurns) {
  const std::vector<LabeledWord> words = {
      {w(" Hello ", 0, 1), "You"}, {w("there\t", 5, 6), "You"}, {w("hi", 6, 7), "S1"}, {w("bye", 8, 9), "You"}};
  const auto segments = Transcriber::groupIntoSegments(words);
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].text, "Hello there");
  EXPECT_EQ(segments[0].startTime, 0);
  EXPECT_EQ(segments[0].endTime, 6);
  EXPECT_EQ(segments[0].words.size(), 2u);
  EXPECT_EQ(segments[1].speaker, "S1");
  EXPECT_EQ(segments[2].text, "bye");
  EXPECT_TRUE(Transcriber::groupIntoSegments({}).empty());
}

TEST(CorvaneSpeechRecognizer, JoinsSubwordTokensIntoWords) {
  using Token = corvane::TokenTiming;
  auto token = [](std::string text, double start, double end, float confidence) {
    return Token{std::move(text), 0, start, end, confidence};
  };
  const auto words = CorvaneSpeechRecognizer::mergeSubwords(
      {token(" Hel", 0.10004, 0.2, 0.9f), token("lo", 0.2, 0.30051, 0.8f), token(" world", 0.5, 0.90049, 0.95f)});
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], (TranscriptionWord{"Hello", 0.1, 0.301, 0.8f}));
  EXPECT_EQ(words[1], (TranscriptionWord{"world", 0.5, 0.90049, 0.95f})) << "the last word keeps its times";
  const auto joined = CorvaneSpeechRecognizer::mergeSubwords({token("Hel", 1, 2, 0.5f), token("lo", 2, 3, 0.7f)});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0], (TranscriptionWord{"Hello", 1, 3, 0.5f}));
  const auto spaced = CorvaneSpeechRecognizer::mergeSubwords({token(" ", 1, 2, 1), token("ok", 2, 3, 1), token(" ", 4, 5, 1)});
  ASSERT_EQ(spaced.size(), 1u);
  EXPECT_EQ(spaced[0].text, "ok");
  EXPECT_EQ(spaced[0].startTime, 1);
  EXPECT_TRUE(CorvaneSpeechRecognizer::mergeSubwords({}).empty());
}

TEST(MurmelnSpeechRecognizer, WordTimingsBecomeTrimmedWordsOnTheMillisecond) {
  auto timing = [](std::string word, float start, float end, float probability) {
    murmeln::WordTiming t;
    t.word = std::move(word);
    t.start = start;
    t.end = end;
    t.probability = probability;
    return t;
  };
  murmeln::TranscriptionSegment first, untimed, second;
  first.words = std::vector<murmeln::WordTiming>{timing(" Hello", 0.0625f, 0.4375f, 0.9f), timing(" \t ", 0.5f, 0.6f, 0.5f),
                                                 timing("\tworld, ", 2.0004f, 2.0625f, 0.75f)};
  second.words = std::vector<murmeln::WordTiming>{timing(" again\n", 3.0f, 3.25f, 1.0f)};
  const std::vector<murmeln::TranscriptionResultPtr> results = {
      std::make_shared<murmeln::TranscriptionResult>("", std::vector{first, untimed}, "en", murmeln::TranscriptionTimings{}),
      std::make_shared<murmeln::TranscriptionResult>("", std::vector{second}, "en", murmeln::TranscriptionTimings{})};
  // Halves round away from zero (0.0625 and 0.4375 are exact in Float32); only blanks are trimmed.
  const std::vector<TranscriptionWord> expected = {
      {"Hello", 0.063, 0.438, 0.9f}, {"world,", 2.0, 2.063, 0.75f}, {"again\n", 3.0, 3.25, 1.0f}};
  const auto words = MurmelnSpeechRecognizer::wordsOf(results);
  ASSERT_EQ(words.size(), expected.size());
  for (size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(words[i].text, expected[i].text);
    EXPECT_DOUBLE_EQ(words[i].startTime, expected[i].startTime);
    EXPECT_DOUBLE_EQ(words[i].endTime, expected[i].endTime);
    EXPECT_EQ(words[i].confidence, expected[i].confidence);
  }
  MurmelnSpeechRecognizer unloaded("openai_whisper-small", std::nullopt);
  const std::vector<float> oneSecond(16000, 0.0f);
  EXPECT_THROW(unloaded.transcribe(oneSecond, 16000), MurmelnSpeechRecognizerError);
}

}  // namespace
}  // namespace verbatrix
