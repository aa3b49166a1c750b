#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Http/HttpSession.hpp"
#include "Tests/Support/LoopbackHub.hpp"
#include "Tests/Support/Eventually.hpp"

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

// Each redirect is judged before anything connects to it. The session's http proxy is the
// loopback hub, so a hop it followed to another machine would be answered there.
TEST(HttpSession, RedirectsAreCheckedBeforeEachHop) {
  LoopbackHub hub;
  testsupport::TempDir dir;
  hub.addFile("Owner/repo", "file.bin", "payload");
  const std::string from = "/Owner/repo/resolve/main/moved";
  const std::string port = std::to_string(hub.port());
  const std::string file = "/Owner/repo/resolve/main/file.bin";
  struct Case {
    const char* name;
    std::string target;
    bool followed;
    bool withToken;  // the hop is the request's own scheme, host and port
  };
  const Case cases[] = {
      {"this machine as 127.1", "http://127.1:" + port + file, true, true},
      {"this machine as one number", "http://2130706433:" + port + file, true, true},
      {"this machine in hexadecimal", "http://0x7f000001:" + port + file, true, true},
      {"this machine in IPv6", "http://[::ffff:127.0.0.1]:" + port + file, true, false},
      {"another name for it", "http://localhost:" + port + file, true, false},
      {"plain http to another machine", "http://hub.remote.invalid" + file, false, false},
      {"a local file", "file://" + (dir.path() / "secret").string(), false, false},
  };
  Session session(ProxySettings{.https = std::nullopt, .http = Proxy{"127.0.0.1", hub.port()}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hub.setRules({{.path = from, .redirect = c.target}});
    hub.clearRequests();
    const auto answer = session.fetch({.url = hub.baseURL() + from, .bearerToken = "secret"});
    const auto requests = hub.requests();
    if (!c.followed) {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().code, HttpErrc::redirectRefused) << answer.error().description();
      EXPECT_EQ(requests.size(), 1u) << "nothing is asked of the refused address";
      continue;
    }
    ASSERT_TRUE(answer.has_value()) << answer.error().description();
    EXPECT_EQ(answer->response.statusCode, 200);
    EXPECT_EQ(answer->body, "payload");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, file);
    EXPECT_EQ(requests[1].authorization.has_value(), c.withToken);
  }
}

TEST(HttpSession, ABodyIsBoundedBeforeItArrives) {
  LoopbackHub hub;
  testsupport::TempDir dir;
  const std::string path = "/Owner/repo/resolve/main/huge.bin";
  Session session;
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "not announced");
    hub.setRules({{.path = path, .flood = std::uint64_t{64} << 20, .announce = announced}});
    std::uint64_t received = 0;
    const std::uint64_t bound = 8u << 20;
    Request request{.url = hub.baseURL() + path, .maxBodyBytes = bound};
    request.onBodyProgress = [&](std::uint64_t n) { received = n; };
    const auto answer = session.download(request, dir.path() / "huge.bin");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, HttpErrc::bodyTooLarge);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "huge.bin"));
    if (announced) {
      EXPECT_EQ(received, 0u) << "an announced length beyond the bound stops it before the body";
    }
    EXPECT_LE(received, bound);
  }
  // Whatever a socket's buffers took in before the client went away, not the 128 MB offered.
  EXPECT_TRUE(testsupport::eventually([&] { return hub.floodSent() > 0; }, 30.0));
  EXPECT_LT(hub.floodSent(), std::uint64_t{48} << 20);
}

// A redirect's body is not waited for: a 302 that announces a megabyte and trickles it at 8 bytes a
// second (above the idle floor, two days long) is followed at once.
TEST(HttpSession, ARedirectsBodyIsNeverWaitedFor) {
  LoopbackHub hub;
  hub.addFile("Owner/repo", "file.bin", "payload");
  const std::string from = "/Owner/repo/resolve/main/moved", file = "/Owner/repo/resolve/main/file.bin";
  hub.setRules({{.path = from, .body = std::string(1 << 20, 'r'), .redirect = hub.baseURL() + file, .trickle = 0.125}});
  Session session;
  std::stop_source stop;
  std::optional<Expected<DataResponse, TransportError>> answer;
  std::thread fetcher([&] { answer = session.fetch({.url = hub.baseURL() + from}, stop.get_token()); });
  const bool followed = testsupport::eventually([&] {
    for (const auto& r : hub.requests())
      if (r.path == file) return true;
    return false;
  }, 60.0);
  if (!followed) stop.request_stop();  // the fetch still reads the redirect's body
  fetcher.join();
  EXPECT_TRUE(followed);
  ASSERT_TRUE(answer && answer->has_value()) << (answer ? answer->error().description() : "");
  EXPECT_EQ((*answer)->response.statusCode, 200);
  EXPECT_EQ((*answer)->body, "payload");
}

// The body of an answer with an error status is no content: neither bounded as the file nor seen
// by the content's hooks, kept up to its own small bound, and the answer comes back with its status.
// Its status is that of its status line: a header that reads like one ("HTTP/1.1 200 OK: x") is a
// header.
TEST(HttpSession, AnErrorAnswerIsNoContent) {
  LoopbackHub hub;
  testsupport::TempDir dir;
  const std::string path = "/Owner/repo/resolve/main/gated.bin";
  const std::map<std::string, std::string> noHeaders, forgedStatus = {{"HTTP/1.1 200 OK", "x"}};
  for (const auto& headers : {noHeaders, forgedStatus}) {
    SCOPED_TRACE(headers.size());
    hub.setRules({{.path = path, .status = 403, .body = std::string(1 << 20, 'e'), .headers = headers}});
    Session session;
    std::uint64_t seen = 0;
    Request request{.url = hub.baseURL() + path, .maxBodyBytes = 16};
    request.onBodyData = [&](std::string_view bytes) { seen += bytes.size(); };
    const auto fetched = session.fetch(request);
    ASSERT_TRUE(fetched.has_value()) << fetched.error().description();
    EXPECT_EQ(fetched->response.statusCode, 403);
    EXPECT_EQ(fetched->body, std::string(kMaxErrorBodyBytes, 'e'));
    const auto downloaded = session.download(request, dir.path() / "gated.bin");
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().description();
    EXPECT_EQ(downloaded->statusCode, 403);
    EXPECT_EQ(fs::file_size(dir.path() / "gated.bin"), kMaxErrorBodyBytes);
    EXPECT_EQ(seen, 0u);
  }
}

// A server that stops sending is given up after the idle time-out; a slow one that keeps sending
// goes on for as long as it takes.
TEST(HttpSession, AnIdleServerIsGivenUpWhileASlowOneGoesOn) {
  LoopbackHub hub;
  const std::string stalled = "/Owner/repo/resolve/main/stalled", slow = "/Owner/repo/resolve/main/slow";
  const std::string body(15, 's');
  hub.setRules({{.path = stalled, .body = "half", .stall = true}, {.path = slow, .body = body, .trickle = 0.2}});
  Session session;
  const auto idle = session.fetch({.url = hub.baseURL() + stalled, .timeoutSeconds = 2});
  ASSERT_FALSE(idle.has_value());
  EXPECT_EQ(idle.error().code, HttpErrc::timedOut);
  const auto moving = session.fetch({.url = hub.baseURL() + slow, .timeoutSeconds = 2});
  ASSERT_TRUE(moving.has_value()) << moving.error().description();
  EXPECT_EQ(moving->body, body) << "3 s of a trickle outlast a 2 s idle time-out";
}

}  // namespace
}  // namespace platform::http
