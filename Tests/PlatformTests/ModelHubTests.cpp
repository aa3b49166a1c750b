#include <fstream>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/ModelHub/HubListing.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace platform::modelhub {
namespace {

TEST(HubGlob, StarCrossesFoldersAndClassesMatchOneCharacter) {
  struct Case {
    const char* pattern;
    std::string path;  // owned: one path is built in place
    bool matches;
  };
  const Case cases[] = {
      {"*.json", "config.json", true},
      {"*.json", "sub/dir/x.json", true},
      {"*.json", "config.json.bak", false},
      {"*.safetensors", "model-00001-of-00002.safetensors", true},
      {"*openai*small/*", "openai_whisper-small/AudioEncoder.mlmodelc/coremldata.bin", true},
      {"*openai*small/*", "openai_whisper-small.json", false},
      {"model-?.bin", "model-1.bin", true},
      {"model-?.bin", "model-12.bin", false},
      {"model-[0-9].bin", "model-7.bin", true},
      {"model-[!0-9].bin", "model-7.bin", false},
      {"model-[!0-9].bin", "model-x.bin", true},
      {"a[b", "a[b", true},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"**a", "bbba", true},
      {"*a*a*a*a*a*b", std::string(200, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(globMatches(c.pattern, c.path), c.matches) << c.pattern << " ~ " << c.path;
}

TEST(HubListing, EntriesAreCheckedAndUnknownTypesSkipped) {
  const std::string blob(40, 'a'), sha(64, 'b');
  const auto entries = parseListing(
      R"([{"type":"file","path":"sub/a.json","size":12,"oid":")" + blob + R"(","lastCommit":{"id":"x","n":[1,{}]}},
          {"type":"directory","path":"sub/d","size":0,"oid":")" + blob + R"("},
          {"type":"submodule","path":"sub/m"},{"type":"file","path":"sub/b.bin","size":-1,"oid":")" + blob + R"("},
          {"type":"file","path":"sub/big.onnx","size":9,"oid":")" + blob + R"(","lfs":{"oid":")" +
          std::string(64, 'B') + R"(","size":9}},
          {"type":"file","path":"sub/c.bin","size":"3","oid":"not hex","path":"sub/c2.bin"}])",
      "sub");
  // A large file is named by its "lfs" digest (its "oid" is its pointer's); a blob id counts only
  // with a listed size; the last of repeated members counts; a member of the wrong kind is none.
  const std::vector<ListingEntry> expected{{ListingEntry::Kind::file, "sub/a.json", 12, "", blob},
                                           {ListingEntry::Kind::directory, "sub/d", 0, "", ""},
                                           {ListingEntry::Kind::file, "sub/b.bin", std::nullopt, "", ""},
                                           {ListingEntry::Kind::file, "sub/big.onnx", 9, sha, ""},
                                           {ListingEntry::Kind::file, "sub/c2.bin", std::nullopt, "", ""}};
  EXPECT_EQ(entries, expected);

  for (const char* bad : {R"({"error":"x"})", R"([1])", R"([{"type":"file"}])", R"([{"type":"file","path":"x"}])",
                          R"([{"type":"file","path":"sub/../x"}])", R"([{"type":"file","path":"sub//x"}])",
                          R"([{"type":"file","path":"sub/./x"}])", R"([{"type":"directory","path":"sub"}])",
                          "[{\"type\":\"file\",\"path\":\"sub/a\\nb\"}]", R"([{"type":"file","path":"sub\\..\\x"}])"}) {
    SCOPED_TRACE(bad);
    try {
      parseListing(bad, "sub");
      ADD_FAILURE() << "accepted";
    } catch (const HubError& e) {
      EXPECT_EQ(e.code(), HubErrc::invalidListing);
    }
  }
}

// The peak resident size of this process since the last reset, and the reset; none where /proc
// cannot tell.
std::optional<long> peakResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return std::nullopt;
}
bool resetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// Bodies as large as a listing may be: what reading one costs stays a few tens of megabytes,
// however it nests or however many entries it holds.
TEST(HubListing, AHostileListingCostsAFewTensOfMegabytes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own bookkeeping decides the resident size here";
#endif
  const std::size_t limit = kMaxListingBytes;
  std::string manyObjects = "[";
  while (manyObjects.size() + 4 < limit) manyObjects += "{},";
  manyObjects += "{}]";
  std::string manyEntries = "[";
  for (std::size_t i = 0; manyEntries.size() + 600 < limit && i < kMaxListingElements; ++i)
    manyEntries += R"({"type":"file","path":"sub/)" + std::string(380, 'p') + std::to_string(i) +
                   R"(","size":1,"oid":")" + std::string(40, 'a') + R"(","other":{"a":[1,2,{"b":null}]}},)";
  manyEntries.back() = ']';
  struct Case {
    const char* name;
    std::string body;
    bool parses;
  } cases[] = {
      {"empty objects", manyObjects, false},
      {"nesting", std::string(limit, '['), false},
      {"one long name", R"([{"type":"file","path":"sub/)" + std::string(limit - 64, 'n') + R"("}])", false},
      {"entries up to the bound", manyEntries, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!resetPeakResident()) GTEST_SKIP() << "the peak resident size cannot be reset here";
    const long before = peakResidentKb().value_or(0);
    try {
      const auto entries = parseListing(c.body, "sub");
      EXPECT_TRUE(c.parses);
      EXPECT_GT(entries.size(), 1000u);
    } catch (const HubError& e) {
      EXPECT_FALSE(c.parses) << e.what();
      EXPECT_EQ(e.code(), HubErrc::invalidListing);
      EXPECT_LT(std::string(e.what()).size(), 600u) << "the message shows the body shortened";
    }
    EXPECT_LT(peakResidentKb().value_or(0) - before, 40 * 1024) << "kB more at the peak than before";
  }
}

// Every walk counts its folders, their depth, its entries and the bytes of its listings; the step
// past a bound ends it with one error naming the repository.
TEST(HubListing, AWalkEndsAtEachOfItsBounds) {
  struct Case {
    const char* name;
    std::function<void(ListingBudget&)> upToTheBound, past;
    std::string says;
  } cases[] = {
      {"folders", [](ListingBudget& b) { for (std::size_t i = 0; i < kMaxListedFolders; ++i) b.enter(1); },
       [](ListingBudget& b) { b.enter(1); }, "has more than 10000 folders"},
      {"depth", [](ListingBudget& b) { b.enter(kMaxListedDepth - 1); }, [](ListingBudget& b) { b.enter(kMaxListedDepth); },
       "nest more than 64 deep"},
      {"entries", [](ListingBudget& b) { b.read(0, kMaxListedEntries); }, [](ListingBudget& b) { b.read(0, 1); },
       "has more than 100000 entries"},
      {"bytes", [](ListingBudget& b) { b.read(kMaxListedBytes, 0); }, [](ListingBudget& b) { b.read(1, 0); },
       "listings pass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListingBudget budget("owner/name");
    c.upToTheBound(budget);
    try {
      c.past(budget);
      ADD_FAILURE() << "past the bound";
    } catch (const HubError& e) {
      EXPECT_EQ(e.code(), HubErrc::invalidListing);
      EXPECT_NE(std::string(e.what()).find("owner/name"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST(HubReaders, ConfigIsJson5AndFailuresNameTheFile) {
  testsupport::TempDir folder;
  std::ofstream(folder.path() / "config.json") << "{model_type: 'gemma3', // comment\n time_step_limit: [0.0, Infinity],}";
  std::ofstream(folder.path() / "tokenizer_config.json") << "{\"chat_template\": ";
  EXPECT_EQ(readConfig(folder.path())["model_type"], "gemma3");
  const auto failure = [&](auto reader) -> std::pair<HubErrc, std::string> {
    try {
      reader(folder.path());
    } catch (const HubError& e) {
      return {e.code(), e.what()};
    }
    return {HubErrc::http, "no error"};
  };
  const auto [badCode, badText] = failure(readTokenizerConfig);
  EXPECT_EQ(badCode, HubErrc::io);
  EXPECT_NE(badText.find("tokenizer_config.json: "), std::string::npos) << badText;
  EXPECT_NE(badText.find("line 1, column"), std::string::npos) << badText;
  const auto [missingCode, missingText] = failure(readTokenizerData);
  EXPECT_EQ(missingCode, HubErrc::notFound);
  EXPECT_NE(missingText.find("tokenizer.json"), std::string::npos) << missingText;
}

}  // namespace
}  // namespace platform::modelhub
