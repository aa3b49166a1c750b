// The meeting-summary pipeline and the summarizer over a scripted engine: which calls are made
// with which prompts and limits, the progress they report, the fallbacks of the steps that only
// improve a summary, what is written where, and that a cancelled run writes nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Tests/VerbatrixTests/SummaryFakes.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Tests/VerbatrixTests/TranscriptionFakes.hpp"
#include "Verbatrix/Recording/CaptureInterfaces.hpp"
#include "Verbatrix/Summarization/PipelineDebugLogger.hpp"
#include "Verbatrix/Summarization/SummaryPipeline.hpp"
#include "Verbatrix/Text/UnicodeText.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;
using testing::engineFailure;
using testing::ScriptedEngine;
using testing::StepReplies;
using Call = ScriptedEngine::Call;

const std::string kSummary = "Alice and Bob agreed to ship the release on Friday.";
const std::string kItems = "- Bob ships the release on Friday";
const std::string kSection = "\n\n---\n\n## Action Items\n\n";
// The English prompt set with its placeholders gone, as the pipeline sends it.
const std::string kSummarizeUser =
    "Retell this meeting in plain narrative text, as if telling a colleague what was discussed. No tables, no "
    "numbered lists, no checklists, no formal sections like \"Risks\" or \"Executive Summary\". Just flowing "
    "paragraphs: what was discussed, what was decided, who said what. Mention names and specific details.";
const std::string kRefineUser =
    "Improve this retelling. Add missing details from the transcript, fix errors, remove repetition. Do not turn it "
    "into a list or checklist \u2014 keep it as flowing text.\n\nRetelling:\n\n\nTranscript:";
const std::string kRefineChainUser =
    "Here is the retelling so far:\n\n\nAdd information from this next section. Keep everything from the existing "
    "retelling. Add any new topics or decisions. Do not repeat anything. Write in flowing text, no lists.\n\nNext "
    "section:\n---\n\n---";
const std::string kActionItemsUser =
    "List all action items, decisions, and agreements from this retelling. One bullet per item. Include who is "
    "responsible.";

TranscriptionResult meeting(std::optional<std::string> language = std::nullopt) {
  TranscriptionResult r;
  r.segments = {{"You", 0, 2, "Shall we ship on Friday?", {}}, {"S1", 2, 4, "Yes, Bob will do it.", {}}};
  r.language = std::move(language);
  return r;
}
const std::string kTranscript = "[Host] Shall we ship on Friday?\n[Speaker 1] Yes, Bob will do it.";

struct PipelineRun {
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  PipelineDebugLogger debug;
  std::vector<std::string> progress;
  std::string summary;
  std::exception_ptr error;

  PipelineRun(StepReplies replies, const TranscriptionResult& result, SummaryQuality quality = SummaryQuality::quick,
              std::optional<std::string> target = std::nullopt) {
    engine->script = [replies](const Call& call, int, std::stop_token) { return replies(call); };
    SummaryPipeline pipeline(engine, quality, std::move(target), &debug);
    try {
      summary = pipeline.summarize(result, [&](const PipelineProgress& p) { progress.push_back(p.compactText()); });
    } catch (...) {
      error = std::current_exception();
    }
  }
  std::vector<Call> calls() const { return engine->calls(); }
  std::string errorText() const { return error ? errorDescription(error) : ""; }
};

TEST(SummaryPipeline, QuickRunDetectsLanguageSummarizesAndAppendsActionItems) {
  PipelineRun run(StepReplies{}, meeting());
  ASSERT_FALSE(run.error) << run.errorText();
  EXPECT_EQ(run.summary, kSummary + kSection + kItems);
  EXPECT_EQ(run.progress, (std::vector<std::string>{"Detecting language", "Summarizing", "Extracting action items"}));
  const auto calls = run.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].user, std::string(Prompts::languageDetectionUser) + kTranscript);
  EXPECT_EQ(calls[0].transcript, kTranscript);
  EXPECT_EQ(calls[0].maxTokens, 50);
  EXPECT_EQ(calls[1].system, Prompts::summarizeSystem);
  EXPECT_EQ(calls[1].user, kSummarizeUser + "\n\n" + kTranscript);
  EXPECT_EQ(calls[1].maxTokens, std::nullopt);
  EXPECT_EQ(calls[2].system, Prompts::actionItemsSystem);
  EXPECT_EQ(calls[2].user, kActionItemsUser + "\n\n" + kSummary);
  EXPECT_EQ(calls[2].transcript, kSummary);
  EXPECT_TRUE(run.debug.text().find("## Phase: Language Detection\n") != std::string::npos);
}

TEST(SummaryPipeline, PromptsFollowTheLanguage) {
  const auto translation = [](int parts) {
    return [parts] {
      std::string reply;
      for (int i = 0; i < parts; ++i) reply += (i ? "\n---PROMPT_SEPARATOR---\n" : "") + std::string("P") + std::to_string(i);
      return reply;
    };
  };
  const std::string suffix = "\nWrite in Russian.";
  struct Case {
    const char* name;
    std::optional<std::string> sttLanguage, target;
    std::function<std::string()> detection, translation;
    bool detects, translates;
    std::string summarizeSystem, summarizeUser;
  } cases[] = {
      {"transcriber's language, translated", std::string("de"), std::nullopt, nullptr, translation(7), false, true,
       "P0", "P1"},
      {"eight parts: the first seven", std::string("ru"), std::nullopt, nullptr, translation(8), false, true, "P0", "P1"},
      {"six parts: English with the language named", std::string("ru"), std::nullopt, nullptr, translation(6), false,
       true, std::string(Prompts::summarizeSystem), kSummarizeUser + suffix},
      {"failed translation", std::nullopt, std::nullopt, [] { return "Russian"; },
       [] () -> std::string { throw engineFailure(); }, true, true, std::string(Prompts::summarizeSystem),
       kSummarizeUser + suffix},
      {"English target wins", std::string("ru"), std::string("EN"), nullptr, nullptr, false, false,
       std::string(Prompts::summarizeSystem), kSummarizeUser},
      {"failed detection is English", std::nullopt, std::nullopt, [] () -> std::string { throw engineFailure(); },
       nullptr, true, false, std::string(Prompts::summarizeSystem), kSummarizeUser},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepReplies replies;
    if (c.detection) replies.language = c.detection;
    if (c.translation) replies.translation = c.translation;
    PipelineRun run(replies, meeting(c.sttLanguage), SummaryQuality::quick, c.target);
    ASSERT_FALSE(run.error) << run.errorText();
    const auto systems = run.engine->systems();
    const auto count = [&](std::string_view system) { return std::count(systems.begin(), systems.end(), system); };
    EXPECT_EQ(count(Prompts::languageDetectionSystem), c.detects ? 1 : 0);
    EXPECT_EQ(count(Prompts::translatePromptSystem), c.translates ? 1 : 0);
    const auto calls = run.calls();
    const Call& summarize = calls[calls.size() - 2];
    EXPECT_EQ(summarize.system, c.summarizeSystem);
    EXPECT_EQ(summarize.user, c.summarizeUser + "\n\n" + kTranscript);
  }
  // What is sent for translation, and the language taken from the transcriber in the debug log.
  PipelineRun run(StepReplies{}, meeting("de"));
  const Call translate = run.calls().front();
  EXPECT_EQ(translate.maxTokens, 1000);
  const std::string joined = std::string(Prompts::summarizeSystem) + "\n---PROMPT_SEPARATOR---\n" + kSummarizeUser +
                             "\n---PROMPT_SEPARATOR---\n" + std::string(Prompts::refineSystem) +
                             "\n---PROMPT_SEPARATOR---\n" + kRefineUser + "\n---PROMPT_SEPARATOR---\n" +
                             std::string(Prompts::actionItemsSystem) + "\n---PROMPT_SEPARATOR---\n" + kActionItemsUser +
                             "\n---PROMPT_SEPARATOR---\n" + kRefineChainUser;
  EXPECT_EQ(translate.user, "Translate to German:\n\n" + joined);
  EXPECT_NE(run.debug.text().find("## Phase: Language Detection (from STT)\n\n### System Prompt\n\n\n### User Prompt\n\n\n"
                                  "### Model Output\nde\n\n### Stats\n- Output length: 2 chars, 1 words\n"
                                  "- Duration: 0.0s"),
            std::string::npos);
}

TEST(SummaryPipeline, ValidationRetryRefineAndActionItems) {
  const std::string refined = "Alice and Bob agreed, after some debate, to ship on Friday.";
  struct Case {
    const char* name;
    SummaryQuality quality;
    std::vector<std::string> summaries;  // replies to the summary calls, in turn
    std::function<std::string()> refine, actionItems;
    std::string result, error;
  } cases[] = {
      {"retry after a failed check", SummaryQuality::quick, {"Too short", kSummary}, nullptr, nullptr,
       kSummary + kSection + kItems, ""},
      {"two failed checks abort", SummaryQuality::quick, {"Too short", ""}, nullptr, nullptr, "",
       "Summarization pipeline aborted: output too short (0 chars)"},
      {"thorough refines", SummaryQuality::thorough, {kSummary}, nullptr, nullptr, refined + kSection + kItems, ""},
      {"failed refine keeps the first summary", SummaryQuality::thorough, {kSummary},
       [] () -> std::string { throw engineFailure(); }, nullptr, kSummary + kSection + kItems, ""},
      {"refine failing its check keeps the first summary", SummaryQuality::thorough, {kSummary},
       [] { return "Task: refine the retelling of the meeting"; }, nullptr, kSummary + kSection + kItems, ""},
      {"no bullets, no section", SummaryQuality::quick, {kSummary}, nullptr, [] { return "1. Bob ships"; }, kSummary, ""},
      {"failed extraction, no section", SummaryQuality::quick, {kSummary}, nullptr,
       [] () -> std::string { throw engineFailure(); }, kSummary, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepReplies replies;
    auto next = std::make_shared<size_t>(0);
    replies.summary = [summaries = c.summaries, next] { return summaries.at(std::min((*next)++, summaries.size() - 1)); };
    if (c.refine) replies.refine = c.refine;
    if (c.actionItems) replies.actionItems = c.actionItems;
    PipelineRun run(replies, meeting("en"), c.quality);
    EXPECT_EQ(run.summary, c.result);
    EXPECT_EQ(run.errorText(), c.error);
    const auto calls = run.calls();
    for (const auto& call : calls) {
      if (call.system == Prompts::refineSystem) {
        EXPECT_EQ(call.user, kRefineUser + "\n\n" + kSummary + "\n\n" + kTranscript);
      }
      // Action items are taken from the summary that stands, the first one when refining failed.
      if (call.system == Prompts::actionItemsSystem && c.result.starts_with(kSummary)) {
        EXPECT_EQ(call.transcript, kSummary);
      }
    }
  }
  // Both failed attempts are in the debug log.
  StepReplies failing;
  failing.summary = [] { return "Too short"; };
  PipelineRun aborted(failing, meeting("en"));
  const std::string log = aborted.debug.text();
  EXPECT_NE(log.find("## Phase: Summarize"), log.rfind("## Phase: Summarize"));
}

TEST(SummaryPipeline, LongTranscriptsRunARefineChain) {
  TranscriptionResult result;
  result.segments = testing::segmentsOfWords({8000, 8000, 8000});
  auto n = std::make_shared<int>(0);
  StepReplies replies;
  replies.summary = [n] { return "Running summary number " + std::to_string(++*n) + " of the long call."; };
  PipelineRun run(replies, result);
  ASSERT_FALSE(run.error) << run.errorText();
  EXPECT_EQ(run.progress,
            (std::vector<std::string>{"Detecting language", "Summarizing", "Summarizing 1/3", "Summarizing 2/3",
                                      "Summarizing 3/3", "Extracting action items"}));
  const auto calls = run.calls();
  ASSERT_EQ(calls.size(), 5u);
  const auto chunks = Summarizer::chunkSegments(result.segments);
  EXPECT_EQ(calls[1].user, kSummarizeUser + "\n\n" + Summarizer::formatSegments(chunks[0]));
  EXPECT_EQ(calls[2].user, kRefineChainUser + "\n\nRunning summary number 1 of the long call.\n\n---\n\n" +
                               Summarizer::formatSegments(chunks[1]));
  EXPECT_EQ(calls[3].transcript, Summarizer::formatSegments(chunks[2]));
  EXPECT_TRUE(run.summary.starts_with("Running summary number 3 of the long call."));
  EXPECT_NE(run.debug.text().find("## Phase: Refine chain (chunk 3/3)"), std::string::npos);
}

// ---- the summarizer

struct SummarizerRun {
  testing::TemporaryHome home;
  fs::path recording = home.path() / "2024-05-01_10-00-00_merged.m4a";
  fs::path summaryFile = home.path() / "2024-05-01_10-00-00_summary.md";
  fs::path debugFile = home.path() / "2024-05-01_10-00-00_summary_debug.md";
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<Summarizer> summarizer;
  std::vector<std::string> progress;

  explicit SummarizerRun(SummaryPrompt prompt, std::optional<std::string> custom = std::nullopt,
                         std::optional<std::string> language = std::nullopt, bool debug = false) {
    summarizer = std::make_shared<Summarizer>(engine, prompt, std::move(custom), std::move(language),
                                              SummaryQuality::quick, "org/model", debug);
    summarizer->setOnProgress([this](const PipelineProgress& p) { progress.push_back(p.compactText()); });
  }
  std::string run(const TranscriptionResult& result, std::stop_token stop = {}) {
    try {
      return summarizer->summarize(result, recording.string(), stop);
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
};

TEST(Summarizer, TemplatesBuildTheirPromptsAndWriteTheSummary) {
  const std::string custom = "You are a helpful assistant. Write in the same language as the transcript.";
  struct Case {
    const char* name;
    SummaryPrompt prompt;
    std::optional<std::string> customPrompt;
    std::string system, user;
    bool extracts;
  } cases[] = {
      {"action items", SummaryPrompt::actionItems, std::nullopt, std::string(systemPrompt(SummaryPrompt::actionItems)),
       "Extract all action items from this transcript.\nFor each, state what needs to be done and who is "
       "responsible.\n\nTranscript:\n---\n" + kTranscript + "\n---",
       false},
      {"detailed notes", SummaryPrompt::detailedNotes, std::nullopt,
       std::string(systemPrompt(SummaryPrompt::detailedNotes)),
       text::replaceAll(userPromptTemplate(SummaryPrompt::detailedNotes), "{transcript}", kTranscript), false},
      {"custom without a prompt", SummaryPrompt::custom, std::nullopt, custom, kTranscript, true},
      {"custom with the placeholder", SummaryPrompt::custom, std::string("Decisions of:\n{transcript}\nEnd"), custom,
       "Decisions of:\n" + kTranscript + "\nEnd", true},
      // Engines read the prompts alone: the transcript follows a prompt that does not place it.
      {"custom without the placeholder", SummaryPrompt::custom, std::string("List the decisions."), custom,
       "List the decisions.\n\n" + kTranscript, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SummarizerRun s(c.prompt, c.customPrompt);
    s.engine->script = [](const Call&, int index, std::stop_token) {
      return index == 0 ? "Summary:\n" + kSummary + "\n" + kSummary : kItems;
    };
    const std::string result = s.run(meeting());
    const std::string expected = "Summary:\n" + kSummary + (c.extracts ? kSection + kItems : "");
    EXPECT_EQ(result, expected);
    EXPECT_EQ(testing::readFile(s.summaryFile), expected);
    const auto calls = s.engine->calls();
    ASSERT_EQ(calls.size(), c.extracts ? 2u : 1u);
    EXPECT_EQ(calls[0].system, c.system);
    EXPECT_EQ(calls[0].user, c.user);
    EXPECT_EQ(calls[0].maxTokens, std::nullopt);
    if (c.extracts) {
      EXPECT_EQ(calls[1].user.substr(0, 60), "List all action items, decisions, and agreements from these ");
      EXPECT_TRUE(calls[1].user.ends_with("\n\nNotes:\n---\nSummary:\n" + kSummary + "\n---"));
      EXPECT_EQ(s.progress, (std::vector<std::string>{"Summarizing", "Extracting action items"}));
    }
    EXPECT_FALSE(fs::exists(s.debugFile));
  }
}

TEST(Summarizer, FailuresWriteNothingAndImprovementsFallBack) {
  struct Case {
    const char* name;
    SummaryPrompt prompt;
    TranscriptionResult result;
    std::function<std::string(int)> reply;
    std::string outcome;
  } cases[] = {
      {"no segments", SummaryPrompt::actionItems, TranscriptionResult{}, nullptr,
       "error: Transcript is empty, nothing to summarize"},
      {"failed summary call", SummaryPrompt::actionItems, meeting(), [](int) -> std::string { throw engineFailure(); },
       "error: model exploded"},
      // An empty reply is a failed summary, not an empty file the watcher would never redo.
      {"empty reply", SummaryPrompt::detailedNotes, meeting(), [](int) { return std::string(" \n"); },
       "error: The language model returned an empty summary"},
      {"meeting summary failing its check twice", SummaryPrompt::meetingSummary, meeting("en"),
       [](int) { return std::string("Too short"); },
       "error: Summarization pipeline aborted: output too short (9 chars)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SummarizerRun s(c.prompt);
    std::ofstream(s.summaryFile) << "earlier summary";
    if (c.reply) s.engine->script = [&c](const Call&, int index, std::stop_token) { return c.reply(index); };
    EXPECT_EQ(s.run(c.result), c.outcome);
    EXPECT_EQ(testing::readFile(s.summaryFile), "earlier summary");
  }
  // A summary that cannot be written fails the run (here a folder stands at its path).
  SummarizerRun s(SummaryPrompt::actionItems);
  s.engine->script = [](const Call&, int, std::stop_token) { return kSummary; };
  fs::create_directories(s.summaryFile / "inside");
  EXPECT_NE(s.run(meeting()).find("Cannot write summary: Is a directory"), std::string::npos);
  EXPECT_TRUE(fs::exists(s.summaryFile / "inside"));
}

TEST(Summarizer, TranslationAndTheDebugLog) {
  struct Case {
    const char* name;
    std::optional<std::string> language;
    std::function<std::string()> translation;
    std::string written;
    int phases;
  } cases[] = {
      {"German", std::string("de"), [] { return std::string("Zusammenfassung"); }, "Zusammenfassung", 3},
      {"English in any case", std::string("En"), nullptr, kSummary + kSection + kItems, 2},
      {"failed translation keeps the summary", std::string("de"), [] () -> std::string { throw engineFailure(); },
       kSummary + kSection + kItems, 2},
      {"empty translation keeps the summary", std::string("de"), [] { return std::string("\n"); },
       kSummary + kSection + kItems, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SummarizerRun s(SummaryPrompt::custom, std::nullopt, c.language, true);
    s.engine->script = [&c](const Call& call, int index, std::stop_token) {
      if (index == 0) return kSummary;
      if (index == 1) return kItems;
      EXPECT_EQ(call.system, "You are a translator. Translate the text accurately to German. Preserve all markdown "
                             "formatting, structure, and line breaks. Output only the translation.");
      EXPECT_EQ(call.user, kSummary + kSection + kItems);
      return c.translation();
    };
    s.run(meeting());
    EXPECT_EQ(testing::readFile(s.summaryFile), c.written);
    const std::string log = testing::readFile(s.debugFile);
    EXPECT_TRUE(log.starts_with("# Summary Pipeline Debug Log\n")) << log;
    EXPECT_NE(log.find("\nModel: org/model\nQuality: quick\nTranscript words: 12\n"), std::string::npos);
    EXPECT_EQ(static_cast<int>(text::split(log, "## Phase: ").size()) - 1, c.phases);
  }
}

TEST(Summarizer, LongTranscriptsRefineChunkByChunk) {
  // With the labels, the two segments read as two words more: 15000 and 15001 words.
  for (const int words : {14998, 14999}) {
    SCOPED_TRACE(words);
    SummarizerRun s(SummaryPrompt::actionItems);
    s.engine->script = [](const Call&, int index, std::stop_token) { return "- reply " + std::to_string(index); };
    TranscriptionResult result;
    result.segments = testing::segmentsOfWords({words - 1, 1});
    testing::LogRecorder log;
    s.run(result);
    // The chain cuts by the words of the segments alone: one chunk here.
    EXPECT_EQ(s.progress, std::vector<std::string>{words == 14998 ? "Summarizing" : "Summarizing 1/1"});
    EXPECT_EQ(log.contains("[Summarizer] Long transcript (15001 words), using refine chain"), words == 14999);
  }
  SummarizerRun s(SummaryPrompt::detailedNotes);
  s.engine->script = [](const Call&, int index, std::stop_token) { return "- reply " + std::to_string(index); };
  TranscriptionResult result;
  result.segments = testing::segmentsOfWords({8000, 8000, 8000});
  EXPECT_EQ(s.run(result), "- reply 2");
  EXPECT_EQ(s.progress, (std::vector<std::string>{"Summarizing 1/3", "Summarizing 2/3", "Summarizing 3/3"}));
  const auto calls = s.engine->calls();
  ASSERT_EQ(calls.size(), 3u);
  const auto chunks = Summarizer::chunkSegments(result.segments);
  EXPECT_TRUE(calls[0].user.starts_with("Create detailed notes from this meeting."));
  EXPECT_EQ(calls[1].user, "Here are the notes so far:\n- reply 0\n\nAdd information from this next section. Keep "
                           "everything from the existing notes. Add any new topics or decisions. Do not repeat "
                           "anything.\n\nNext section:\n---\n" +
                               Summarizer::formatSegments(chunks[1]) + "\n---");
  EXPECT_EQ(calls[2].system, systemPrompt(SummaryPrompt::detailedNotes));
}

// A run cancelled during any of its model calls writes neither file, even when the engine
// returns a reply cut short.
TEST(Summarizer, ACancelledRunWritesNothing) {
  struct Case {
    const char* name;
    SummaryPrompt prompt;
    SummaryQuality quality;
    std::optional<std::string> language;
    int calls;
  } cases[] = {
      {"meeting, translated, thorough", SummaryPrompt::meetingSummary, SummaryQuality::thorough, "de", 5},
      {"custom, translated", SummaryPrompt::custom, SummaryQuality::quick, "de", 3},
  };
  for (const auto& c : cases) {
    for (int at = 0; at < c.calls; ++at) {
      SCOPED_TRACE(std::string(c.name) + ", call " + std::to_string(at));
      SummarizerRun s(c.prompt, std::nullopt, c.language, true);
      s.summarizer->setSummaryQuality(c.quality);
      std::stop_source stop;
      s.engine->script = [&](const Call& call, int index, std::stop_token) -> std::string {
        if (index == at) stop.request_stop();
        return StepReplies{}(call);
      };
      EXPECT_EQ(s.run(meeting(), stop.get_token()), "error: Summarization was cancelled");
      EXPECT_EQ(static_cast<int>(s.engine->calls().size()), at + 1) << "no call after the cancellation";
      EXPECT_FALSE(fs::exists(s.summaryFile));
      EXPECT_FALSE(fs::exists(s.debugFile));
    }
  }
}

TEST(Summarizer, BackgroundRequestsReportUnlessCancelled) {
  SummarizerRun s(SummaryPrompt::actionItems);
  EXPECT_TRUE(s.summarizer->waitForCompletion(std::chrono::seconds(0))) << "nothing started";
  std::mutex m;
  std::vector<std::string> outcomes;
  s.summarizer->setOnSummaryComplete(
      [&](const std::string& path, std::optional<std::string> summary, std::exception_ptr error) {
        std::lock_guard lock(m);
        outcomes.push_back(fs::path(path).filename().string() + ": " + (error ? errorDescription(error) : *summary));
      });
  testing::Gate gate;
  s.engine->script = [&](const Call& call, int, std::stop_token stop) -> std::string {
    if (call.transcript.find("blocked") != std::string::npos) {
      gate.wait();
      EXPECT_TRUE(stop.stop_requested());
      return "half a summ";  // what a generation cut short returns
    }
    if (call.transcript.find("fails") != std::string::npos) throw engineFailure();
    return kSummary;
  };
  const auto withText = [](const std::string& text) {
    TranscriptionResult r;
    r.segments = {{"You", 0, 1, text, {}}};
    return r;
  };
  testing::LogRecorder log;
  s.summarizer->summarizeAsync(withText("fine"), (s.home.path() / "a_merged.m4a").string());
  s.summarizer->summarizeAsync(withText("fails"), (s.home.path() / "b_merged.m4a").string());
  ASSERT_TRUE(s.summarizer->waitForCompletion(std::chrono::seconds(30)));
  {
    std::lock_guard lock(m);
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"a_merged.m4a: " + kSummary, "b_merged.m4a: model exploded"}));
  }
  EXPECT_TRUE(log.contains("[Summarizer] Summarization failed for " + (s.home.path() / "b_merged.m4a").string() +
                           ": model exploded"));

  s.summarizer->summarizeAsync(withText("blocked"), (s.home.path() / "c_merged.m4a").string());
  ASSERT_TRUE(testing::eventually([&] { return s.engine->calls().size() == 3; }));
  s.summarizer->cancel();
  gate.open();
  ASSERT_TRUE(s.summarizer->waitForCompletion(std::chrono::seconds(30)));
  EXPECT_EQ(outcomes.size(), 2u) << "a cancelled request reports nothing";
  EXPECT_FALSE(fs::exists(s.home.path() / "c_summary.md"));
  EXPECT_TRUE(log.contains("[Summarizer] Cancelled in-flight summarization"));
  EXPECT_FALSE(log.containsPrefix("[Summarizer] Summarization failed for " + (s.home.path() / "c_merged.m4a").string()));
}

}  // namespace
}  // namespace verbatrix
