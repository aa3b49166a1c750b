// The summarizer over the real engine, factory and runtime: the scripted summary model (its every
// reply is one fixed text) downloaded from a loopback hub, loaded once, asked through chat
// sessions, and the summary and debug log written from its replies.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "Platform/ModelHub/HubClient.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/VerbatrixTests/TestHelpers.hpp"
#include "Verbatrix/Summarization/MLXSummarizer.hpp"

namespace verbatrix {
namespace {

namespace fs = std::filesystem;

const std::string kScripted = "org/Qwen3.5-scripted";

// A home of its own and a hub serving the scripted model with the tokenizer it speaks through.
class SummaryModel : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.addTree(kScripted, "", testsupport::fixturesDir() / "summary" / "scripted");
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
      hub.addTree(kScripted, name, testsupport::depsDir() / "tokenizers" / "qwen3" / name);
  }
  testing::TemporaryHome home;
  testsupport::LoopbackHub hub;
  testsupport::ScopedEnv registry{"REGISTRY_URL", hub.baseURL()};
};

TEST_F(SummaryModel, TheScriptedModelSummarisesThroughEveryPhase) {
  const std::string& repo = kScripted;
  const std::string script =
      nlohmann::json::parse(testing::readFile(testsupport::fixturesDir() / "summary" / "script.json")).at("text");

  auto engine = std::make_shared<MLXSummarizer>(repo);
  std::mutex m;
  std::vector<std::string> stages;
  engine->setOnDownloadProgress([&](const PipelineProgress& p) {
    std::lock_guard lock(m);
    stages.push_back(p.compactText());
  });
  // Thorough, in German: language detection, prompt translation (the reply is no translation, so
  // English prompts naming the language), summary, refinement and action items.
  auto summarizer = std::make_shared<Summarizer>(engine, SummaryPrompt::meetingSummary, std::nullopt,
                                                 std::string("de"), SummaryQuality::thorough, repo, true);
  TranscriptionResult result;
  result.segments = {{"You", 0, 2, "Shall we approve the budget?", {}}, {"S1", 2, 4, "Yes, and Bob ships on Friday.", {}}};
  const fs::path recording = home.path() / "2024-05-01_10-00-00_merged.m4a";
  testing::LogRecorder log;
  const std::string summary = summarizer->summarize(result, recording.string());

  const std::string expected = script + "\n\n---\n\n## Action Items\n\n" + script;
  EXPECT_EQ(summary, expected);
  EXPECT_EQ(testing::readFile(home.path() / "2024-05-01_10-00-00_summary.md"), expected);
  const std::string debug = testing::readFile(home.path() / "2024-05-01_10-00-00_summary_debug.md");
  std::vector<std::string> phases;
  for (size_t at = debug.find("## Phase: "); at != std::string::npos; at = debug.find("## Phase: ", at + 1))
    phases.push_back(debug.substr(at + 10, debug.find('\n', at) - at - 10));
  EXPECT_EQ(phases, (std::vector<std::string>{"Language Detection", "Translate Prompts", "Summarize", "Refine",
                                              "Action Items"}));
  EXPECT_NE(debug.find("### Model Output\n" + script + "\n"), std::string::npos);
  EXPECT_TRUE(log.contains("[Pipeline] Prompt translation returned 1 parts (expected 7), falling back to English + suffix"));
  EXPECT_EQ(log.count("[MLX] Loading model: " + repo), 1) << "loaded once for the five calls";
  {
    std::lock_guard lock(m);
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), "Downloading model 0%");
    EXPECT_EQ(stages.back(), "Loading model");
  }
}

// A model the hub does not have: the user's message asks to check the connection, and the hub's
// own answer (what was asked for, and its 404) is logged once beside it.
TEST_F(SummaryModel, AModelMissingOnTheHubLogsTheHubsAnswer) {
  const std::string repo = "org/Qwen3.5-missing";
  MLXSummarizer engine(repo);
  testing::LogRecorder log;
  try {
    engine.summarize("t", "Be brief.", "Summarise.", 2, {});
    ADD_FAILURE() << "summarised";
  } catch (const MLXSummarizerError& e) {
    EXPECT_EQ(e.kind(), MLXSummarizerError::Kind::modelDownloadFailed);
    EXPECT_TRUE(std::string_view(e.what()).starts_with("Failed to download model " + repo + ". Check internet connection.")) << e.what();
  }
  EXPECT_EQ(log.count("[MLX] Loading " + repo + " failed: download failed: the model hub has no such repository, revision or "
                      "file: listing " + repo + ": HTTP 404"),
            1)
      << ::testing::PrintToString(log.lines());
}

// A cached file of the model that is no longer what was fetched (the same size, other bytes) fails
// the load; its record finds it, the log names it, and only it is fetched again.
TEST_F(SummaryModel, ADamagedCachedFileIsFoundAndOnlyItFetchedAgain) {
  const std::string& repo = kScripted;
  MLXSummarizer(repo).summarize("t", "Be brief.", "Summarise.", 2, {});
  const fs::path config = platform::modelhub::HubOptions::fromEnvironment().downloadBase / "models" / repo / "config.json";
  ASSERT_TRUE(fs::exists(config));
  const std::string blank(fs::file_size(config), ' ');
  std::ofstream(config, std::ios::binary | std::ios::trunc) << blank;
  hub.clearRequests();
  testing::LogRecorder log;
  MLXSummarizer(repo).summarize("t", "Be brief.", "Summarise.", 2, {});
  EXPECT_TRUE(log.contains("[MLX] config.json of the cached " + repo + " is damaged: it is not what was fetched; fetching it again"))
      << ::testing::PrintToString(log.lines());
  EXPECT_EQ(hub.fetchedFiles(repo), std::vector<std::string>{"config.json"});
}

}  // namespace
}  // namespace verbatrix
