// The published-source table's pieces that need no network: overrides, the vocabulary and header
// parsers, and the descriptors every row generates.
#include <gtest/gtest.h>

#include <set>

#include "Platform/ModelHub/PublishedFetch.hpp"
#include "Platform/ModelHub/PublishedSource.hpp"
#include "Platform/NeuralRuntime/BundleDescriptor.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace platform::modelhub {
namespace {

PublishedSource row() {
  PublishedSource s;
  s.key = "tiny-v1";
  s.modelId = "test/tiny";
  s.repository = "maker/tiny-onnx";
  s.variant = "int8";
  s.bundles = {{"A.mlmodelc", {{"int8", {"a.int8.onnx"}}, {"fp32", {"a.onnx", "a.onnx.data"}}}, "{}"},
               {"B.mlmodelc", {{"", {"b.onnx"}}}, "{}"}};
  return s;
}

TEST(PublishedSource, OverridesChangeTheirFieldsOrTurnTheSourceOff) {
  EXPECT_EQ(sourceOverrideVariable("parakeet-tdt-0.6b-v3"), "VERBATRIX_SOURCE_PARAKEET_TDT_0_6B_V3");
  EXPECT_EQ(applySourceOverride(row(), " bundles "), std::nullopt);

  const auto moved = applySourceOverride(row(), "repo=fork/tiny-onnx, revision=8f23f0c0,variant=fp32");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->repository, "fork/tiny-onnx");
  EXPECT_EQ(moved->revision, "8f23f0c0");
  EXPECT_EQ(moved->repositoryFiles(), (std::vector<std::string>{"a.onnx", "a.onnx.data", "b.onnx"}));
  EXPECT_EQ(applySourceOverride(row(), "hub=https://mirror.example.org")->endpoint, "https://mirror.example.org");
  EXPECT_EQ(applySourceOverride(row(), "hub=http://127.0.0.1:8080")->endpoint, "http://127.0.0.1:8080");
  EXPECT_EQ(applySourceOverride(row(), "folder=/srv/models/./tiny/")->localFolder, "/srv/models/tiny/");

  const char* refused[] = {"",
                           "repo=tiny",
                           "revision=../main",
                           "variant=fp16",
                           "hub=http://mirror.example.org",
                           "hub=https://user:secret@mirror.example.org",
                           "folder=models/tiny",
                           "hub=https://mirror.example.org,folder=/srv/tiny",
                           "size=3",
                           "repo=a/b,repo=c/d",
                           "repo",
                           "repo=",
                           "bundles,repo=a/b"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    try {
      applySourceOverride(row(), text);
      ADD_FAILURE() << "accepted";
    } catch (const HubError& e) {
      EXPECT_EQ(e.code(), HubErrc::invalidSource);
      const std::string what = e.what();
      EXPECT_NE(what.find("VERBATRIX_SOURCE_TINY_V1"), std::string::npos) << what;
      EXPECT_EQ(what.find("secret"), std::string::npos) << "a password stays out of the message";
    }
  }
}

TEST(PublishedSource, TheEnvironmentOverridesARowAtEachLookup) {
  const auto& table = publishedSourceTable();
  ASSERT_FALSE(table.empty());
  const PublishedSource& first = table.front();
  EXPECT_EQ(publishedSource("nobody/nothing"), std::nullopt);
  EXPECT_EQ(publishedSource(first.modelId, "no such set"), std::nullopt);
  EXPECT_EQ(publishedSource(first.modelId)->repository, first.repository);
  {
    testsupport::ScopedEnv env(sourceOverrideVariable(first.key), "repo=fork/moved");
    EXPECT_EQ(publishedSource(first.modelId)->repository, "fork/moved");
  }
  {
    testsupport::ScopedEnv env(sourceOverrideVariable(first.key), "bundles");
    EXPECT_EQ(publishedSource(first.modelId), std::nullopt);
  }
}

// A set of several repositories is served by all its rows, or, once any is set aside, by none.
TEST(PublishedSource, ASetOfSeveralRowsIsTakenWhole) {
  const auto rows = publishedSources("CorvaneInference/speaker-diarization-coreml", "offline");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].repository, "pyannote/speaker-diarization-community-1");
  // The online diarizer's set (no name) takes two of those repositories, under the same keys.
  const auto online = publishedSources("CorvaneInference/speaker-diarization-coreml");
  ASSERT_EQ(online.size(), 2u);
  EXPECT_EQ(online[0].repository, rows[0].repository);
  EXPECT_EQ(online[1].key, rows[1].key);
  {
    testsupport::ScopedEnv env(sourceOverrideVariable(rows[1].key), "revision=v2");
    EXPECT_EQ(publishedSources(rows[0].modelId, "offline")[1].revision, "v2");
    EXPECT_EQ(publishedSources(rows[0].modelId)[1].revision, "v2");
  }
  testsupport::ScopedEnv env(sourceOverrideVariable(rows[1].key), "bundles");
  EXPECT_TRUE(publishedSources(rows[0].modelId, "offline").empty());
  EXPECT_TRUE(publishedSources(rows[0].modelId).empty());
}

// Every row must lay out in each of its variants into bundles whose descriptors the runtime reads.
TEST(PublishedSource, EveryRowOfTheTableMakesReadableDescriptorsInEveryVariant) {
  for (const PublishedSource& source : publishedSourceTable()) {
    SCOPED_TRACE(source.key);
    EXPECT_TRUE(isValidRepoId(source.repository));
    auto variants = source.variants();
    if (variants.empty()) variants = {source.variant};  // the same files in every variant
    ASSERT_NE(std::find(variants.begin(), variants.end(), source.variant), variants.end()) << source.variant;
    for (const auto& variant : variants) {
      PublishedSource chosen = source;
      chosen.variant = variant;
      for (const auto& bundle : chosen.bundles) {
        SCOPED_TRACE(variant + " " + bundle.name);
        const auto& files = chosen.bundleFiles(bundle);
        const std::string graph = files.empty() ? "" : files.front().substr(files.front().rfind('/') + 1);
        const auto descriptor = nn::parseBundleDescriptor(generatedDescriptor(bundle, graph), bundle.name);
        if (files.empty())
          EXPECT_TRUE(descriptor.adapter) << "a bundle without files must be computed by an adapter";
        else
          EXPECT_EQ(descriptor.graphFileName, graph);
        // The adapters that derive their features from their files (Whisper's, Qwen3's, PocketTTS's,
        // Silero's, the CTC pair's) declare their own; every other bundle lists them.
        const std::string kind = descriptor.adapter ? descriptor.adapter->kind : "";
        const std::set<std::string> deriving = {"token-embedding", "silero-vad-256ms", "nemo-log-mel", "ctc-encoder"};
        const bool ownFeatures = kind.starts_with("whisper-") || kind.starts_with("qwen3-") ||
                                 kind.starts_with("pocket-tts-") || deriving.count(kind);
        EXPECT_EQ(descriptor.description.inputNames.empty(), ownFeatures);
        EXPECT_EQ(descriptor.description.outputNames.empty(), ownFeatures);
      }
    }
  }
}

TEST(PublishedSource, PieceVocabularyLines) {
  EXPECT_EQ(parsePieceVocabulary("\xE2\x96\x81the 0\r\n\nof course 2\n<blk> 1"),
            (std::map<std::int64_t, std::string>{{0, "\xE2\x96\x81the"}, {1, "<blk>"}, {2, "of course"}}));
  const std::pair<const char*, const char*> refused[] = {
      {"piece\n", "line 1 is not"},      {" 5\n", "line 1 is not"},       {"a 1\nb x\n", "line 2 has no id"},
      {"a 1\nb 1\n", "repeats the id 1"}, {"a 123456789\n", "has no id"}, {"a 99999999\n", "out of range"},
      {"a -1\n", "has no id"}};
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    try {
      parsePieceVocabulary(text);
      ADD_FAILURE() << "accepted";
    } catch (const HubError& e) {
      EXPECT_EQ(e.code(), HubErrc::badFile);
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

TEST(PublishedSource, LinkedSizeHeader) {
  EXPECT_EQ(parseLinkedSize("652184281"), 652184281u);
  EXPECT_EQ(parseLinkedSize("0 "), 0u);
  EXPECT_EQ(parseLinkedSize("18446744073709551615"), std::nullopt) << "twenty digits";
  for (const char* text : {"", "-1", "12a", "1e6", " 5"}) EXPECT_EQ(parseLinkedSize(text), std::nullopt) << text;
}

}  // namespace
}  // namespace platform::modelhub
