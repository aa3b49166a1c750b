#include <filesystem>
#include <fstream>
#include <stop_token>

#include <gtest/gtest.h>

#include "Platform/Http/HttpSession.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace platform::http {
namespace {

namespace fs = std::filesystem;
using testsupport::LoopbackHub;

TEST(HttpSession, TransportOutcomes) {
  LoopbackHub hub;
  testsupport::TempDir dir;
  hub.addFile("Owner/repo", "file.bin", "payload");
  const fs::path local = dir.path() / "local.txt";
  std::ofstream(local) << "on disk";
  const std::string loop = "/Owner/repo/resolve/main/loop";
  hub.setRules({{.path = loop, .redirect = hub.baseURL() + loop}});
  std::stop_source stopped;
  stopped.request_stop();

  struct Case {
    const char* name;
    std::string url;
    std::stop_token stop;
    std::optional<HttpErrc> error;  // none: success
    bool isHttp;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"served", hub.baseURL() + "/Owner/repo/resolve/main/file.bin", {}, std::nullopt, true, 200, "payload"},
      {"not found is an answer", hub.baseURL() + "/Owner/repo/resolve/main/none", {}, std::nullopt, true, 404, ""},
      {"not http", "file://" + local.string(), {}, std::nullopt, false, -1, "on disk"},
      {"endless redirects", hub.baseURL() + loop, {}, HttpErrc::tooManyRedirects, false, 0, ""},
      {"cancelled", hub.baseURL() + "/Owner/repo/resolve/main/file.bin", stopped.get_token(), HttpErrc::cancelled,
       false, 0, ""},
      {"nobody listening", testsupport::unreachableLoopbackURL() + "/x", {}, HttpErrc::network, false, 0, ""},
      {"not a URL", "http://host/with space", {}, HttpErrc::invalidUrl, false, 0, ""},
      // A label longer than 63 characters fails in the local resolver before any query is sent.
      {"name does not resolve", "http://" + std::string(70, 'a') + ".invalid/x", {}, HttpErrc::hostNotFound, false, 0,
       ""},
  };
  Session session;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir.path() / "download.bin";
    const auto fetched = session.fetch({.url = c.url}, c.stop);
    const auto downloaded = session.download({.url = c.url}, target, c.stop);
    ASSERT_EQ(fetched.has_value(), !c.error);
    ASSERT_EQ(downloaded.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(fetched.error().code, *c.error);
      EXPECT_EQ(downloaded.error().code, *c.error);
      EXPECT_FALSE(fs::exists(target)) << "a failed download leaves no file";
      continue;
    }
    EXPECT_EQ(fetched->response.isHttp, c.isHttp);
    EXPECT_EQ(fetched->response.statusCode, c.status);
    EXPECT_EQ(downloaded->statusCode, c.status);
    if (c.status == 200 || !c.isHttp) {
      EXPECT_EQ(fetched->body, c.body);
      std::ifstream in(target, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.body);
    }
    fs::remove(target);
  }
}

}  // namespace
}  // namespace platform::http
