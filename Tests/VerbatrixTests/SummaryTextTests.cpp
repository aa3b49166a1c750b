// The summarizer's fixed texts and pure text rules: prompt texts checked by length and checksum,
// transcript rendering and chunking, removal of repeated output, action-item and output checks,
// the language reply, reasoning removal, download progress and load-failure messages, and the
// debug log's layout.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "Platform/ModelHub/HubClient.hpp"
#include "Tests/VerbatrixTests/SummaryFakes.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Verbatrix/Summarization/MLXSummarizer.hpp"
#include "Verbatrix/Summarization/NativePrompts.hpp"
#include "Verbatrix/Summarization/PipelineDebugLogger.hpp"
#include "Verbatrix/Summarization/SummaryPipeline.hpp"
#include "Verbatrix/Summarization/SummaryPrompts.hpp"
#include "Verbatrix/Text/UnicodeText.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;

uint64_t fnv1a(std::string_view text) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

TEST(SummaryPrompts, TextsAreExact) {
  // Lengths in bytes and FNV-1a checksums of the texts as the product defines them; "<S>", "<T>"
  // and "<L>" stand in for the arguments.
  struct Case {
    const char* name;
    std::string text;
    size_t length;
    uint64_t checksum;
  } cases[] = {
      {"meeting system", std::string(systemPrompt(SummaryPrompt::meetingSummary)), 318, 0xba4096b8fba1af4dull},
      {"meeting user", std::string(userPromptTemplate(SummaryPrompt::meetingSummary)), 276, 0xb4e60238d445c9b0ull},
      {"action items system", std::string(systemPrompt(SummaryPrompt::actionItems)), 153, 0x30f744d2578cca8eull},
      {"action items user", std::string(userPromptTemplate(SummaryPrompt::actionItems)), 142, 0x1441e6702c58aa8ull},
      {"notes system", std::string(systemPrompt(SummaryPrompt::detailedNotes)), 142, 0xafe7ade8d925b8a9ull},
      {"notes user", std::string(userPromptTemplate(SummaryPrompt::detailedNotes)), 266, 0xe755231ecb8a0ceull},
      {"summarize system", std::string(Prompts::summarizeSystem), 37, 0x62d9f658ae598178ull},
      {"refine system", std::string(Prompts::refineSystem), 56, 0xf6952a7798f805d6ull},
      {"action items system", std::string(Prompts::actionItemsSystem), 48, 0x9a1dcdf297c1c4baull},
      {"detection system", std::string(Prompts::languageDetectionSystem), 58, 0x1a543244e57c6a5bull},
      {"detection user", std::string(Prompts::languageDetectionUser), 118, 0x46b7848e12a67ba5ull},
      {"translate system", std::string(Prompts::translatePromptSystem), 83, 0x98320fe5ccf8aa18ull},
      {"summarize user", Prompts::summarizeUser("<T>"), 310, 0x593d46193b9c5aaeull},
      {"refine user", Prompts::refineUser("<S>", "<T>"), 197, 0x97f401b80fdbf9ecull},
      {"action items user", Prompts::actionItemsUser("<S>"), 123, 0x4cae18886b544220ull},
      {"refine chain user", Prompts::refineChainUser("<S>", "<T>"), 236, 0xe4b2caf84a6da5a0ull},
      {"translate user", Prompts::translatePromptUser("<T>", "<L>"), 22, 0x1d8a4ee97ffbcf0cull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.size(), c.length);
    EXPECT_EQ(fnv1a(c.text), c.checksum);
  }
  // The refine prefix holds an em dash: 175 characters, 177 bytes.
  const std::string empty = Prompts::refineUser("", "");
  const std::string prefix = empty.substr(0, empty.size() - std::string("\n\nTranscript:\n").size());
  EXPECT_EQ(text::characterCount(prefix), 175u);
  EXPECT_EQ(prefix.size(), 177u);
  EXPECT_EQ(Prompts::translatePromptUser("x", "Russian"), "Translate to Russian:\n\nx");

  for (SummaryPrompt p : summaryPromptPresets()) {
    const std::string user(userPromptTemplate(p));
    EXPECT_EQ(text::split(user, "{transcript}").size(), 2u) << rawValue(p);
    EXPECT_TRUE(user.ends_with("---\n{transcript}\n---")) << rawValue(p);
  }
  EXPECT_EQ(systemPrompt(SummaryPrompt::custom), "");
  EXPECT_EQ(userPromptTemplate(SummaryPrompt::custom), "{transcript}");
}

TEST(SummaryTextRules, LabelsTranscriptAndPaths) {
  const std::pair<const char*, const char*> labels[] = {
      {"You", "Host"},     {"Them", "Speaker 1"}, {"Unknown", "Unknown Speaker"}, {"S3", "Speaker 3"},
      {"S03", "Speaker 3"}, {"S", "S"},            {"S3a", "S3a"},                 {"you", "you"},
      {"Sam", "Sam"},      {"Host", "Host"},      {"S99999999999999999999", "S99999999999999999999"}};
  for (const auto& [label, shown] : labels) EXPECT_EQ(Summarizer::humanReadableLabel(label), shown) << label;

  EXPECT_EQ(Summarizer::formatTranscript({}), "");
  TranscriptionResult result;
  result.segments = {{"S2", 0, 1, "Hello", {}}, {"You", 1, 2, "", {}}};
  EXPECT_EQ(Summarizer::formatTranscript(result), "[Speaker 2] Hello\n[Host] ");

  EXPECT_EQ(Summarizer::summaryPath("/calls/2024-05-01_10-00-00_merged.m4a"), "/calls/2024-05-01_10-00-00_summary.md");
  EXPECT_EQ(Summarizer::summaryDebugPath("/calls/2024-05-01_10-00-00_merged.m4a"),
            "/calls/2024-05-01_10-00-00_summary_debug.md");
  EXPECT_EQ(Summarizer::summaryPath("/calls/x"), "/calls/x_summary.md");
  // Only the recording's own name loses "_merged": a folder of that name stays the folder.
  EXPECT_EQ(Summarizer::summaryPath("/home/u/team_merged/a_merged.m4a"), "/home/u/team_merged/a_summary.md");
}

TEST(SummaryTextRules, ChunksKeepWholeSegmentsAndOverlapByOne) {
  struct Case {
    std::vector<int> words;
    std::vector<std::vector<size_t>> chunks;  // segment indices
  } cases[] = {
      {{10000, 6000, 3000}, {{0}, {0, 1}, {1, 2}}},
      {{15000, 1}, {{0}, {0, 1}}},
      {{7500, 7500}, {{0, 1}}},
      {{20000}, {{0}}},
      {{8000, 8000, 8000}, {{0}, {0, 1}, {1, 2}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    const auto segments = testing::segmentsOfWords(c.words);
    std::vector<std::vector<size_t>> got;
    for (const auto& chunk : Summarizer::chunkSegments(segments)) {
      got.emplace_back();
      for (const auto& s : chunk)
        got.back().push_back(static_cast<size_t>(std::find(segments.begin(), segments.end(), s) - segments.begin()));
    }
    EXPECT_EQ(got, c.chunks) << ::testing::PrintToString(c.words);
  }
  // Words are pieces between spaces: a double space separates once, a tab not at all.
  EXPECT_EQ(text::wordCount("a  b "), 2u);
  EXPECT_EQ(text::wordCount("a\tb"), 1u);
}

TEST(SummaryTextRules, DeduplicationAndActionItems) {
  const std::pair<std::string, std::string> dedup[] = {
      {"A\n\n\n\nB", "A\n\nB"},
      {"x\nx\nx", "x"},
      {"a\nb\na\nb", "a\nb"},
      {"a\nb\na\nb\na\nb", "a\nb\na\nb"},
      {"line\nline ", "line"},
      {"para one\npara two\n\n\tpara one\npara two", "para one\npara two"},
      {"a\n\nb\n\na\n\nb", "a\n\nb\n\na\n\nb"},
      {"a\nb\nc\na\nb\nc", "a\nb\nc"},
      {"", ""},
  };
  for (const auto& [in, out] : dedup) EXPECT_EQ(Summarizer::deduplicateLines(in), out) << in;

  const std::pair<const char*, bool> items[] = {{"  - call the client", true}, {"* send notes", true},
                                                {"1. call the client", false}, {"-call", false},
                                                {"\u2022 call", false},        {" \n\t ", false},
                                                {"Intro\n- one", true}};
  for (const auto& [text, has] : items) EXPECT_EQ(Summarizer::hasActionItems(text), has) << text;
}

TEST(SummaryPipeline, LanguageRepliesAndOutputChecks) {
  const std::pair<const char*, const char*> languages[] = {
      {"ru", "ru"},
      {" RU\n", "ru"},
      {"The language is ru.", "ru"},
      {"Russian", "ru"},
      {"I cannot tell", "en"},
      {"It is English.", "it"},
      {"Code:\nru", "en"},
      {"sw", "sw"},  // a real language outside the list of accepted codes
      {"xx", "en"},  // two letters that name no language
      {"OK", "en"},
      {"", "en"},
  };
  for (const auto& [reply, code] : languages) EXPECT_EQ(SummaryPipeline::parseLanguageCode(reply), code) << reply;

  const std::pair<std::string, std::optional<std::string>> outputs[] = {
      {"Too short", "output too short (9 chars)"},
      {"Task: summarize the meeting below and list the decisions", "instruction leak detected: starts with 'Task:'"},
      {"- Task: summarize the meeting and list decisions", "instruction leak detected: starts with 'Task:'"},
      {"\u2022 Input Text: the meeting transcript", "instruction leak detected: starts with 'Input Text:'"},
      {"- Note the task: x\n- Check format: y", "all bullets are meta-commentary"},
      {"Same point\nSame point\nSame point\nSame point\nSame point\nSame point",
       "high repetition (83% duplicate lines)"},
      {"a1\na2\na3\na4\na5\na6\na7\na1\na2\na3", "high repetition (30% duplicate lines)"},
      {"Alice and Bob agreed to ship the release on Friday.", std::nullopt},
      {"Notes:\n- Bob ships Friday\n- Task: none", std::nullopt},
      {"\u00e9\u0301\u00e9\u0301\u00e9\u0301\u00e9\u0301\u00e9\u0301\u00e9\u0301\u00e9\u0301", "output too short (7 chars)"},
  };
  for (const auto& [text, reason] : outputs) EXPECT_EQ(SummaryPipeline::validateOutput(text), reason) << text;
}

TEST(MLXSummarizer, ReasoningIsStrippedFromReplies) {
  const std::pair<std::string, std::string> cases[] = {
      {"<think>plan</think>\n\nSummary text", "Summary text"},
      {"Before <think>a</think>middle<think>b</think> after", "Before middle after"},
      {"Intro\n<think>never closed", "Intro"},
      // Nothing but reasoning: no summary text at all, rather than the reasoning itself.
      {"<think>only thoughts</think>", ""},
      {"<think>never closed", ""},
      {"Thinking Process:\n1. **Analyze the request**\n* Wait, check names\n\n## Summary\nText\n\nLet me verify\nMore",
       "## Summary\nText"},
      {"Okay, let me see.\nI should check.", "Okay, let me see.\nI should check."},
      {"Plan:\n1. **Decision** made", "Plan:\n1. **Decision** made"},
      {"  \n Plain reply \n", "Plain reply"},
  };
  for (const auto& [reply, cleaned] : cases) EXPECT_EQ(MLXSummarizer::stripThinkingTokens(reply), cleaned) << reply;
  EXPECT_TRUE(MLXSummarizer::isReasoningLine("12.  **Draft**"));
  EXPECT_TRUE(MLXSummarizer::isReasoningLine("- this implies more"));
  EXPECT_FALSE(MLXSummarizer::isReasoningLine("- Bob ships Friday"));
  EXPECT_FALSE(MLXSummarizer::isReasoningLine("12. Draft"));
}

TEST(MLXSummarizer, DownloadProgressInTenPercentStepsAndLoadFailureMessages) {
  testing::TemporaryHome home;
  testing::LogRecorder log;
  std::vector<std::string> stages;
  const auto handler = MLXSummarizer::progressHandler(
      "org/model", [&](const PipelineProgress& p) { stages.push_back(p.compactText()); });
  for (double f : {0.05, 0.07, 0.44, 1.0, 1.0}) handler(f);
  EXPECT_EQ(stages.size(), 4u);
  EXPECT_EQ(stages, (std::vector<std::string>{PipelineProgress::downloadingModel(0).compactText(),
                                              PipelineProgress::downloadingModel(40).compactText(),
                                              PipelineProgress::downloadingModel(100).compactText(),
                                              PipelineProgress::of(PipelineProgress::Kind::loadingModelWeights)
                                                  .compactText()}));
  EXPECT_EQ(log.count("[MLX] Downloading org/model: 40%"), 1);

  using platform::modelhub::HubErrc;
  using platform::modelhub::HubError;
  const std::string cache = (home.path() / ".cache" / "models").string();
  const auto wrapped = [](auto error, const std::string& id) {
    return std::string(MLXSummarizerError::wrap(std::make_exception_ptr(error), id).what());
  };
  EXPECT_EQ(wrapped(HubError(HubErrc::notFound), "org/model"),
            "Failed to download model org/model. Check internet connection. If problem persists, clear cache: rm -rf '" +
                cache + "/org/model'");
  EXPECT_EQ(wrapped(std::runtime_error("HTTP 404"), "org/model").substr(0, 34), "Failed to download model org/model");
  EXPECT_EQ(wrapped(std::runtime_error("weights are bad"), "org/model"),
            "Failed to load model org/model: weights are bad");
  // An id that is no plain owner/name is never spliced into a command.
  EXPECT_EQ(wrapped(HubError(HubErrc::notFound), "../x"),
            "Failed to download model ../x. Check internet connection. If problem persists, clear the model cache "
            "folder '" + cache + "'");
}

TEST(PipelineDebugLogger, FileLayout) {
  testing::TemporaryHome home;
  PipelineDebugLogger logger;
  logger.setHeader("org/model", "quick", 42);
  EXPECT_FALSE(logger.hasContent());
  logger.logPhase("Language Detection (from STT)", "", "", "de", 0.0);
  logger.logPhase("Summarize", "sys\nline", "user", "one  two", 12.34);
  const fs::path path = home.path() / "x_summary_debug.md";
  logger.write(path.string());
  const std::string text = testing::readFile(path);
  const std::string header = text.substr(0, text.find('\n', text.find("Generated: ")));
  EXPECT_TRUE(header.starts_with("# Summary Pipeline Debug Log\nGenerated: 20")) << header;
  EXPECT_EQ(header.size(), std::string("# Summary Pipeline Debug Log\nGenerated: 2026-03-14T09:26:53Z").size());
  EXPECT_EQ(text.substr(header.size()),
            "\nModel: org/model\nQuality: quick\nTranscript words: 42\n"
            "\n---\n\n## Phase: Language Detection (from STT)\n\n### System Prompt\n\n\n### User Prompt\n\n\n"
            "### Model Output\nde\n\n### Stats\n- Output length: 2 chars, 1 words\n- Duration: 0.0s\n"
            "\n---\n\n## Phase: Summarize\n\n### System Prompt\nsys\nline\n\n### User Prompt\nuser\n\n"
            "### Model Output\none  two\n\n### Stats\n- Output length: 8 chars, 2 words\n- Duration: 12.3s");
  PipelineDebugLogger headless;
  headless.logPhase("P", "s", "u", "o", 1);
  EXPECT_TRUE(headless.text().starts_with("\n\n---\n"));
}

}  // namespace
}  // namespace verbatrix
