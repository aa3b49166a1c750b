#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/ModelHub/HubClient.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/ReadOnlyView.hpp"
#include "Tests/Support/Tools.hpp"

namespace platform::modelhub {
namespace {

namespace fs = std::filesystem;
using testsupport::LoopbackHub;
using testsupport::TempDir;

constexpr const char* kRepo = "mlx-community/Tiny-4bit";



size_t fileRequests(const LoopbackHub& hub) {
  const auto requests = hub.requests();
  return static_cast<size_t>(std::count_if(requests.begin(), requests.end(), [](const auto& r) {
    return r.path.find("/resolve/") != std::string::npos;
  }));
}

class HubSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.addFile(kRepo, "config.json", "{model_type: 'qwen3', // JSON5\n rope_theta: 1e6,}");
    hub.addFile(kRepo, "model.safetensors", std::string(300000, 'w'));
    hub.addFile(kRepo, "sub/dir/extra.json", "{}");
    hub.addFile(kRepo, "README.md", "# readme");
    hub.addFile(kRepo, "tokenizer.model", "spm");
  }
  HubClient client(std::optional<std::string> token = std::nullopt) {
    return HubClient(HubOptions{.endpoint = hub.baseURL(), .token = token, .downloadBase = base.path()});
  }
  LoopbackHub hub;
  TempDir base;
};

TEST_F(HubSnapshot, DownloadsMatchingFilesWithProgressAndNeverTwice) {
  std::vector<double> fractions;
  HubClient hubClient = client();
  const fs::path folder = hubClient.snapshot(kRepo, "main", {"*.json", "*.safetensors"},
                                             [&](double f) { fractions.push_back(f); });
  EXPECT_EQ(folder, base.path() / "models" / "mlx-community" / "Tiny-4bit");
  EXPECT_EQ(folder, hubClient.localRepoLocation(kRepo));
  EXPECT_EQ(testsupport::filesUnder(folder),
            (std::vector<std::string>{"config.json", "model.safetensors", "sub/dir/extra.json"}));
  EXPECT_EQ(testsupport::fileBytes(folder / "model.safetensors"), std::string(300000, 'w'));
  EXPECT_EQ(readConfig(folder)["rope_theta"], 1e6);

  ASSERT_FALSE(fractions.empty());
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  EXPECT_GT(std::count_if(fractions.begin(), fractions.end(), [](double f) { return f > 0 && f < 1; }), 1)
      << "the large file reports progress while it arrives";
  EXPECT_EQ(fileRequests(hub), 3u);

  // Present with the listed size: nothing is fetched again. A file of another size is replaced.
  std::ofstream(folder / "config.json", std::ios::trunc) << "{}";
  hub.clearRequests();
  fractions.clear();
  hubClient.snapshot(kRepo, "main", {"*.json", "*.safetensors"}, [&](double f) { fractions.push_back(f); });
  EXPECT_EQ(fileRequests(hub), 1u);
  EXPECT_EQ(readConfig(folder)["model_type"], "qwen3");
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);

  EXPECT_EQ(hubClient.getFilenames(kRepo, "main", {"*.md", "sub/*"}),
            (std::vector<std::string>{"README.md", "sub/dir/extra.json"}));
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    EXPECT_EQ(entry.path().filename().string().find(".download-"), std::string::npos) << "no temporary file stays";
}

TEST_F(HubSnapshot, FailuresMapToTheirKindsAndWriteNothing) {
  const std::string listing = LoopbackHub::listingPath(kRepo);
  struct Case {
    const char* name;
    std::vector<LoopbackHub::Rule> rules;
    std::string endpoint;  // empty: the hub
    HubErrc expected;
  };
  const std::string longLabel(70, 'a');  // fails in the local resolver; no query leaves the machine
  const Case cases[] = {
      {"401", {{.path = listing, .status = 401}}, "", HubErrc::authorizationRequired},
      {"403", {{.path = listing, .status = 403}}, "", HubErrc::authorizationRequired},
      {"404", {{.path = listing, .status = 404}}, "", HubErrc::notFound},
      {"file 403", {{.path = LoopbackHub::filePath(kRepo, "config.json"), .status = 403}}, "",
       HubErrc::authorizationRequired},
      {"503", {{.path = listing, .status = 503}}, "", HubErrc::http},
      {"not JSON", {{.path = listing, .body = "<html>"}}, "", HubErrc::invalidListing},
      {"parent escape", {{.path = listing, .body = R"([{"type":"file","path":"../../evil.json","size":2}])"}}, "",
       HubErrc::invalidListing},
      {"absolute", {{.path = listing, .body = R"([{"type":"file","path":"/tmp/evil.json","size":2}])"}}, "",
       HubErrc::invalidListing},
      {"inner dot-dot", {{.path = listing, .body = R"([{"type":"file","path":"a/../../x.json","size":2}])"}}, "",
       HubErrc::invalidListing},
      {"folder not inside", {{.path = listing, .body = R"([{"type":"directory","path":"sub"}])"},
                             {.path = LoopbackHub::listingPath(kRepo, "sub"),
                              .body = R"([{"type":"file","path":"other.json","size":2}])"}},
       "", HubErrc::invalidListing},
      {"file shorter than listed", {{.path = listing, .body = R"([{"type":"file","path":"config.json","size":999999}])"}}, "",
       HubErrc::http},
      {"unresolvable host", {}, "http://" + longLabel + ".invalid", HubErrc::notConnected},
      {"nobody listening", {}, testsupport::unreachableLoopbackURL(), HubErrc::http},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub.setRules(c.rules);
    TempDir fresh;
    HubClient hubClient(HubOptions{.endpoint = c.endpoint.empty() ? hub.baseURL() : c.endpoint,
                                   .token = std::nullopt,
                                   .downloadBase = fresh.path()});
    try {
      hubClient.snapshot(kRepo, "main", {"*.json"});
      ADD_FAILURE() << "no error";
    } catch (const HubError& e) {
      EXPECT_EQ(e.code(), c.expected) << e.what();
    }
    EXPECT_TRUE(testsupport::filesUnder(fresh.path()).empty()) << "nothing is written, not even a temporary file";
  }

  // A stopped download is cancelled and leaves nothing behind.
  hub.setRules({});
  {
    TempDir fresh;
    HubClient hubClient(HubOptions{.endpoint = hub.baseURL(), .token = std::nullopt, .downloadBase = fresh.path()});
    std::stop_source stop;
    stop.request_stop();
    try {
      hubClient.snapshot(kRepo, "main", {"*.json"}, {}, stop.get_token());
      ADD_FAILURE() << "no error";
    } catch (const HubError& e) {
      EXPECT_EQ(e.code(), HubErrc::cancelled) << e.what();
    }
    EXPECT_TRUE(testsupport::filesUnder(fresh.path()).empty());
  }

  // An unresolvable proxy is "not connected" too.
  hub.setRules({});
  HubClient proxied(HubOptions{.endpoint = "http://hub.example",
                               .token = std::nullopt,
                               .downloadBase = base.path(),
                               .proxies = {.https = std::nullopt, .http = http::Proxy{longLabel + ".invalid", 3128}}});
  try {
    proxied.getFilenames(kRepo);
    ADD_FAILURE() << "no error";
  } catch (const HubError& e) {
    EXPECT_EQ(e.code(), HubErrc::notConnected) << e.what();
  }
}

TEST_F(HubSnapshot, TokenIsSentAndRequiredTokenRefusesWithout) {
  hub.setRules({}, "secret");
  EXPECT_THROW(
      {
        try {
          client().getFilenames(kRepo);
        } catch (const HubError& e) {
          EXPECT_EQ(e.code(), HubErrc::authorizationRequired);
          throw;
        }
      },
      HubError);
  EXPECT_EQ(client("secret").getFilenames(kRepo, "main", {"config.json"}), std::vector<std::string>{"config.json"});
}

// Each file is checked against the listing as it arrives and bounded by its listed size (the
// older snapshot client wrote a body of any length before it compared).
TEST_F(HubSnapshot, AFileIsCheckedAgainstTheListingAndBoundedByIt) {
  const std::uint64_t flood = std::uint64_t{64} << 20;
  struct Case {
    const char* name;
    std::vector<std::string> linked;
    LoopbackHub::Rule rule;
    HubErrc code;
  } cases[] = {
      {"a flipped bit in a file kept in git", {}, {.path = LoopbackHub::filePath(kRepo, "config.json"), .flip = 3},
       HubErrc::checksumMismatch},
      {"a flipped bit from the content server", {".safetensors"},
       {.path = LoopbackHub::contentPath(kRepo, "model.safetensors"), .flip = 1000}, HubErrc::checksumMismatch},
      {"a body far beyond the listed size", {}, {.path = LoopbackHub::filePath(kRepo, "config.json"), .flood = flood},
       HubErrc::http},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub.serveLinked(c.linked);
    hub.setRules({c.rule});
    const std::uint64_t floodedBefore = hub.floodSent();
    TempDir fresh;
    HubClient hubClient(HubOptions{.endpoint = hub.baseURL(), .token = std::nullopt, .downloadBase = fresh.path()});
    try {
      hubClient.snapshot(kRepo, "main", {"*.json", "*.safetensors"});
      ADD_FAILURE() << "no error";
    } catch (const HubError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
    }
    const auto left = testsupport::filesUnder(fresh.path());
    for (const auto& name : left) EXPECT_EQ(name.find(".download-"), std::string::npos) << name;
    EXPECT_FALSE(fs::exists(hubClient.localRepoLocation(kRepo) / c.rule.path.substr(c.rule.path.rfind('/') + 1)));
    EXPECT_LT(hub.floodSent() - floodedBefore, std::uint64_t{48} << 20) << "the body was stopped at the listed size";
  }
}

// What a cached file holds is known from the record beside it, so a later snapshot does not read
// it again; without a record it is read once.
TEST_F(HubSnapshot, ACachedFileIsJudgedByItsRecordNotReadAtEveryStart) {
  HubClient hubClient = client();
  const fs::path folder = hubClient.snapshot(kRepo, "main", {"*.json"});
  const std::string config = testsupport::fileBytes(folder / "config.json");
  std::string damaged = config;
  damaged[0] = 'X';
  std::ofstream(folder / "config.json", std::ios::binary | std::ios::trunc) << damaged;
  hub.clearRequests();
  hubClient.snapshot(kRepo, "main", {"*.json"});
  EXPECT_EQ(fileRequests(hub), 0u) << "the record stands for the file";
  fs::remove(fileRecordPath(folder / "config.json"));
  hubClient.snapshot(kRepo, "main", {"*.json"});
  EXPECT_EQ(fileRequests(hub), 1u) << "read once, found other than listed, fetched again";
  EXPECT_EQ(testsupport::fileBytes(folder / "config.json"), config);
}

// A refusal says what the user has to do, and a 403 to a token is not a missing token.
TEST_F(HubSnapshot, RefusalsSayWhatTheUserHasToDo) {
  struct Case {
    int status;
    std::optional<std::string> token;
    std::string advice;
  } cases[] = {
      {401, std::nullopt, "is gated: accept its conditions on the model hub, then set HF_TOKEN"},
      {403, std::nullopt, "is gated: accept its conditions on the model hub, then set HF_TOKEN"},
      {401, "hf_x", "check that HF_TOKEN holds an access token of that account (the hub refused it)"},
      {403, "hf_x", "the account of the access token in HF_TOKEN has not accepted its conditions yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.token ? " with a token" : ""));
    hub.setRules({{.path = LoopbackHub::listingPath(kRepo), .status = c.status}});
    try {
      client(c.token).snapshot(kRepo, "main", {"*.json"});
      ADD_FAILURE() << "no error";
    } catch (const HubStatusError& e) {
      EXPECT_EQ(e.code(), HubErrc::authorizationRequired);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_NE(std::string(e.what()).find(std::string(kRepo) + " is gated"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.advice), std::string::npos) << e.what();
    }
  }
}

// An error answer keeps its meaning whatever the length of its body: a refusal stays a refusal
// (with its advice), a missing file a missing file, though the body is longer than the file.
TEST_F(HubSnapshot, AnErrorAnswerLongerThanTheFileKeepsItsMeaning) {
  struct Case {
    int status;
    HubErrc code;
  } cases[] = {{401, HubErrc::authorizationRequired},
               {403, HubErrc::authorizationRequired},
               {404, HubErrc::notFound},
               {500, HubErrc::http}};
  const std::string errorBody = R"({"error": ")" + std::string(4000, 'x') + R"("})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    hub.setRules({{.path = LoopbackHub::filePath(kRepo, "config.json"), .status = c.status, .body = errorBody}});
    TempDir fresh;
    HubClient hubClient(HubOptions{.endpoint = hub.baseURL(), .token = std::nullopt, .downloadBase = fresh.path()});
    try {
      hubClient.snapshot(kRepo, "main", {"config.json"});
      ADD_FAILURE() << "no error";
    } catch (const HubStatusError& e) {
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(std::string(e.what()).find("larger than"), std::string::npos) << e.what();
    } catch (const HubError& e) {
      ADD_FAILURE() << "not the hub's answer: " << e.what();
    }
    EXPECT_FALSE(fs::exists(hubClient.localRepoLocation(kRepo) / "config.json"));
  }
}

// A name from the hub reaches a message escaped and shortened: here one the file system refuses
// (longer than a file name may be), which starts with a right-to-left override.
TEST_F(HubSnapshot, NamesFromTheHubAreEscapedInMessages) {
  const std::string name = "\u202e" + std::string(300, 'n') + ".json";
  hub.setRules({{.path = LoopbackHub::listingPath(kRepo), .body = R"([{"type": "file", "path": ")" + name + R"(", "size": 2}])"}});
  try {
    client().snapshot(kRepo, "main", {"*.json"});
    ADD_FAILURE() << "no error";
  } catch (const HubError& e) {
    const std::string what = e.what();
    EXPECT_EQ(e.code(), HubErrc::io) << what;
    EXPECT_EQ(what.find("\xE2\x80\xAE"), std::string::npos) << "the override goes out raw";
    EXPECT_NE(what.find("\\u{202E}"), std::string::npos) << what;
    EXPECT_LT(what.size(), 600u) << what;
  }
}

// A cache on a read-only file system, complete but without its records: its files are read once,
// found to match the listing and served; nothing is fetched. One that lacks a file says so before
// anything is asked of the hub's files.
TEST_F(HubSnapshot, AReadOnlyCacheWithoutRecordsServesWhatItHolds) {
  const fs::path folder = client().snapshot(kRepo, "main", {"*.json", "*.safetensors"});
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (isFileRecordName(entry.path().filename().string())) fs::remove(entry.path());
  hub.clearRequests();
  int status = testsupport::runWithReadOnly({base.path()}, {}, [&] {
    return client().snapshot(kRepo, "main", {"*.json", "*.safetensors"}) == folder ? 0 : 1;
  });
  if (status == testsupport::kNoReadOnlyView) GTEST_SKIP() << "no read-only view can be made here";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fileRequests(hub), 0u);

  fs::remove(folder / "config.json");
  status = testsupport::runWithReadOnly({base.path()}, {}, [&] {
    try {
      client().snapshot(kRepo, "main", {"*.json", "*.safetensors"});
      return 1;
    } catch (const HubError& e) {
      return e.code() == HubErrc::io && std::string(e.what()).find("takes no writes") != std::string::npos ? 0 : 2;
    }
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fileRequests(hub), 0u);
}

TEST(HubClient, RepositoryIdsMustBeOwnerSlashName) {
  HubClient client(HubOptions{.endpoint = "http://127.0.0.1:9", .token = std::nullopt, .downloadBase = "/base"});
  EXPECT_EQ(client.localRepoLocation("mlx-community/Qwen3.5-2B-MLX-4bit"),
            fs::path("/base/models/mlx-community/Qwen3.5-2B-MLX-4bit"));
  for (const char* bad : {"", "name", "a/b/c", "../x", "a/..", "./b", "a/", "/b", "a b/c", "a/b\\c", "a/b%2F"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(client.localRepoLocation(bad), HubError);
    EXPECT_THROW(client.snapshot(bad, "main", {}), HubError);
  }
}

}  // namespace
}  // namespace platform::modelhub
