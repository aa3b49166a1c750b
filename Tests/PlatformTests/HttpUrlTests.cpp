#include <string>

#include <gtest/gtest.h>

#include "Platform/Common/LogText.hpp"
#include "Platform/Http/Url.hpp"

namespace platform::http {
namespace {

// What the resolver takes for this machine is this machine, however it is spelled; a name that
// only looks like it is not.
TEST(HttpUrl, EverySpellingOfThisMachineIsLoopback) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true},          {"127.1", true},
      {"2130706433", true},         {"0x7f000001", true},
      {"0X7F.1", true},             {"0177.0.0.1", true},
      {"127.255.255.254", true},    {"[::ffff:127.0.0.1]", true},
      {"::ffff:7f00:1", true},      {"::1", true},
      {"[0:0:0:0:0:0:0:1]", true},  {"localhost", true},
      {"LOCALHOST", true},          {"mirror.localhost", true},
      {"128.0.0.1", false},         {"2113929216", false},  // 126.0.0.0
      {"127.0.0.1.nip.io", false},  {"localhost.example", false},
      {"127.0.0.1.", false},        {"0x", false},
      {"1.2.3.4.5", false},         {"127.256.0.1", false},
      {"4294967296", false},        {"08.0.0.1", false},
      {"::ffff:10.0.0.1", false},   {"fe80::1", false},
      {"", false},                  {"hub.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;

  for (const char* url : {"http://127.1:8080/x", "http://2130706433/x", "http://0x7f000001/x",
                          "http://[::ffff:127.0.0.1]:8080/x", "http://a.localhost/x"})
    EXPECT_TRUE(mayCarryToken(url)) << url;
  for (const char* url : {"http://127.0.0.1.nip.io/x", "http://[::ffff:10.0.0.1]/x", "ftp://127.0.0.1/x"})
    EXPECT_FALSE(mayCarryToken(url)) << url;
}

TEST(HttpUrl, ARedirectKeepsToTheTokensRuleAndNeverLeavesHttps) {
  struct Case {
    const char* from;
    std::string to;
    bool allowed;
  };
  const Case cases[] = {
      {"https://hub.example/a", "https://cdn.example/b?sig=1", true},
      {"https://hub.example/a", "http://127.0.0.1:8/b", false},  // once https, never plain http
      {"https://hub.example/a", "http://cdn.example/b", false},
      {"http://127.0.0.1:8/a", "http://127.1:9/b", true},
      {"http://127.0.0.1:8/a", "http://2130706433:9/b", true},
      {"http://127.0.0.1:8/a", "https://cdn.example/b", true},
      {"http://127.0.0.1:8/a", "http://cdn.example/b", false},
      {"http://127.0.0.1:8/a", "file:///etc/passwd", false},
      {"http://127.0.0.1:8/a", "ftp://127.0.0.1/b", false},
      {"http://127.0.0.1:8/a", "http://host/with space", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!redirectRefusal(c.from, c.to), c.allowed) << c.from << " -> " << c.to;

  // What the server sent is shown escaped, shortened and without a password.
  const auto why = redirectRefusal("http://127.0.0.1/", "http://user:secret@cdn.example/" + std::string(5000, 'a') + "\n");
  ASSERT_TRUE(why);
  EXPECT_EQ(why->find('\n'), std::string::npos) << *why;
  EXPECT_EQ(why->find("secret"), std::string::npos) << *why;
  EXPECT_LT(why->size(), 400u) << *why;

  EXPECT_TRUE(sameOrigin("http://127.0.0.1/a", "http://127.0.0.1:80/b"));
  EXPECT_TRUE(sameOrigin("https://Hub.Example/a", "https://hub.example:443/b"));
  EXPECT_FALSE(sameOrigin("http://hub.example/a", "https://hub.example/a"));
  EXPECT_FALSE(sameOrigin("http://127.0.0.1:8/a", "http://localhost:8/a"));
}

TEST(LogText, ControlCharactersAreEscapedAndLongNamesCut) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"model.onnx", "model.onnx"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("a\0b", 3), "a\\u{0000}b"},
      {"\x1b[31mred", "\\u{001B}[31mred"},
      {"back\\slash", "back\\\\slash"},
      {"caf\xC3\xA9 \xE2\x96\x81x", "caf\xC3\xA9 \xE2\x96\x81x"},  // text stays as it is
      {"bad \xFF\xC3", "bad \\xFF\\xC3"},                           // bytes that are no UTF-8 do not
      {"\xE2\x80\xAE" "fdp.exe", "\\u{202E}fdp.exe"},               // a direction override
      {"line\xE2\x80\xA8sep", "line\\u{2028}sep"},
  };
  for (const Case& c : cases) EXPECT_EQ(shownText(c.text), c.shown) << c.text;

  const std::string shown = shownText(std::string(100000, 'a'));
  EXPECT_LE(shown.size(), 230u);
  EXPECT_TRUE(shown.ends_with("\u2026 (100000 bytes)")) << shown;
  // A cut never splits a character.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "\xC3\xA9";
  const std::string cut = shownText(accents);
  EXPECT_TRUE(cut.starts_with(std::string("\xC3\xA9") + "\xC3\xA9"));
  EXPECT_EQ(cut.substr(0, cut.find("\u2026")).size() % 2, 0u) << cut;
}

}  // namespace
}  // namespace platform::http
