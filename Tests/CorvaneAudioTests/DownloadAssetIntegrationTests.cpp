#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "CorvaneAudio/ModelManagement/AssetDownloader.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testsupport::LoopbackHub;

const std::string kRepo = "CorvaneInference/pocket-tts-coreml";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AssetDownload : public ::testing::Test {
 protected:
  void SetUp() override { hub.addFile(kRepo, "voices/alba.bin", "voice bytes"); }

  std::string url(const std::string& path) const { return hub.baseURL() + LoopbackHub::filePath(kRepo, path); }

  LoopbackHub hub;
  testsupport::TempDir dir;
  platform::http::Session session;
  AppLogger logger{"PocketTtsResourceDownloader"};
};

TEST_F(AssetDownload, EnsureFetchesReplacesOrKeepsAsAsked) {
  const AssetDownloader::TransferMode modes[] = {
      AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()),
      AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover())};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.payload.index() == 0 ? "data" : "file");
    const fs::path target = dir.path() / "a" / "b" / "c" / "alba.bin";  // folders made on the way
    fs::remove_all(dir.path() / "a");
    hub.clearRequests();
    AssetDownloader::Descriptor descriptor{"voice alba", url("voices/alba.bin"), target, true, mode};

    EXPECT_EQ(AssetDownloader::ensure(descriptor, session, logger), target);
    EXPECT_EQ(readFile(target), "voice bytes");
    EXPECT_EQ(hub.requests().size(), 1u);

    // Present and skippable: no request at all.
    std::ofstream(target, std::ios::trunc) << "older";
    EXPECT_EQ(AssetDownloader::ensure(descriptor, session, logger), target);
    EXPECT_EQ(readFile(target), "older");
    EXPECT_EQ(hub.requests().size(), 1u);

    // Not skippable: fetched again and replaced, with nothing left beside it.
    descriptor.skipIfExists = false;
    AssetDownloader::ensure(descriptor, session, logger);
    EXPECT_EQ(readFile(target), "voice bytes");
    EXPECT_EQ(hub.requests().size(), 2u);
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
  }
}

TEST_F(AssetDownload, OnlyA2xxHttpAnswerIsAccepted) {
  const fs::path local = dir.path() / "local.bin";
  std::ofstream(local) << "local";
  struct Case {
    std::string remote;
    int status;
  };
  const Case cases[] = {{url("voices/missing.bin"), 404}, {"file://" + local.string(), -1}};
  const fs::path target = dir.path() / "voice.bin";
  std::ofstream(target) << "earlier";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    for (const auto& mode : {AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter()),
                             AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover())}) {
      try {
        AssetDownloader::ensure({"voice", c.remote, target, false, mode}, session, logger);
        ADD_FAILURE() << "accepted";
      } catch (const AssetDownloader::Error& e) {
        EXPECT_EQ(e.statusCode(), c.status);
        EXPECT_EQ(std::string(e.what()),
                  "Unexpected response (status " + std::to_string(c.status) + ") while downloading voice");
      }
      EXPECT_EQ(readFile(target), "earlier");
    }
    EXPECT_THROW(AssetDownloader::fetchData(c.remote, "voice", session, logger), AssetDownloader::Error);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
  EXPECT_EQ(AssetDownloader::fetchData(url("voices/alba.bin"), "voice", session, logger), "voice bytes");
}

// The in-memory mode holds a bounded body: a server that sends without end is stopped, and nothing
// is stored.
TEST_F(AssetDownload, TheDataModeHoldsABoundedBody) {
  hub.setRules({{.path = LoopbackHub::filePath(kRepo, "voices/endless.bin"), .flood = std::uint64_t{256} << 20}});
  const fs::path target = dir.path() / "endless.bin";
  AssetDownloader::Descriptor descriptor{"voice endless", url("voices/endless.bin"), target, false,
                                         AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter())};
  try {
    AssetDownloader::ensure(descriptor, session, logger);
    ADD_FAILURE() << "stored";
  } catch (const platform::http::HttpError& e) {
    EXPECT_EQ(e.code(), platform::http::HttpErrc::bodyTooLarge) << e.what();
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_LT(hub.floodSent(), std::uint64_t{128} << 20);
}

}  // namespace
}  // namespace corvane
