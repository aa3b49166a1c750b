// Chat templates of the real tokenizer files: the rendered prompt must equal python3-jinja2's
// rendering of the same template and context, and its ids the JavaScript tokenizer's encoding of
// that text without extra special tokens.

#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Tokenizers/Tokenizer.hpp"
#include "Tests/PlatformTokenizersTests/Oracle.hpp"
#include "Tests/Support/TestPaths.hpp"
#include "Tests/Support/Tools.hpp"

namespace {

using nlohmann::ordered_json;
using platform::tokenizers::Tokenizer;
using platform::tokenizers::TokenizerErrc;
using platform::tokenizers::TokenizerError;

std::filesystem::path folder(const char* name) { return testsupport::depsDir() / "tokenizers" / name; }

ordered_json readJson(const std::filesystem::path& path) {
  std::ifstream in(path);
  return ordered_json::parse(in);
}

// python3-jinja2's rendering of `source` with `context`.
std::string jinja(const std::string& source, const ordered_json& context) {
  testsupport::ScratchDir dir("tokenizer-jinja");
  {
    std::ofstream(dir / "cases.json") << ordered_json::array({{{"template", source}, {"context", context}}}).dump();
  }
  std::string out;
  const auto script = testsupport::sourceDir() / "Tests/Support/jinja_oracle.py";
  EXPECT_EQ(testsupport::runToolCapture({testsupport::kPython, script.string(), (dir / "cases.json").string()}, out), 0);
  const auto result = ordered_json::parse(out).at(0);
  EXPECT_TRUE(result.contains("text")) << result.dump();
  return result.value("text", "");
}

const ordered_json kMessages = ordered_json::array({
    {{"role", "system"}, {"content", "You summarise meetings."}},
    {{"role", "user"}, {"content", "Summarise: Die Besprechung begann um 9 Uhr. 会议很顺利。"}},
    {{"role", "assistant"}, {"content", "A short meeting 👍"}},
    {{"role", "user"}, {"content", "And the action items?"}},
});

const ordered_json kTools = ordered_json::array({{{"type", "function"},
                                                  {"function",
                                                   {{"name", "get_time"},
                                                    {"description", "Current time in a city"},
                                                    {"parameters",
                                                     {{"type", "object"},
                                                      {"properties", {{"city", {{"type", "string"}}}}},
                                                      {"required", {"city"}}}}}}}});

TEST(TokenizerChatTemplate, Qwen3RendersAndEncodesLikeTheReferences) {
  ASSERT_TRUE(std::filesystem::exists(folder("qwen3") / "tokenizer.json")) << "run scripts/bootstrap";
  const auto tokenizer = Tokenizer::fromFolder(folder("qwen3"));
  const auto config = readJson(folder("qwen3") / "tokenizer_config.json");
  ASSERT_TRUE(tokenizer->hasChatTemplate());

  const ordered_json extra = {{"enable_thinking", false}};
  const std::string rendered = tokenizer->renderChatTemplate(kMessages, kTools, extra);
  const ordered_json context = {{"messages", kMessages}, {"tools", kTools}, {"add_generation_prompt", true},
                                {"eos_token", "<|im_end|>"}, {"pad_token", "<|endoftext|>"}, {"enable_thinking", false}};
  EXPECT_EQ(rendered, jinja(config["chat_template"].get<std::string>(), context));
  EXPECT_NE(rendered.find("<think>\n\n</think>"), std::string::npos) << "enable_thinking reached the template";
  EXPECT_NE(rendered.find("get_time"), std::string::npos);

  const auto ids = tokenizer->applyChatTemplate(kMessages, kTools, extra);
  const auto oracle = tokenizertests::runOracle((folder("qwen3") / "tokenizer.json").string(),
                                                (folder("qwen3") / "tokenizer_config.json").string(), {rendered}, {});
  ASSERT_EQ(oracle.encodePlain.size(), 1u);
  EXPECT_EQ(ids, oracle.encodePlain[0]);
  EXPECT_EQ(ids.front(), tokenizer->tokenToId("<|im_start|>"));
}

TEST(TokenizerChatTemplate, Gemma3RendersLikeTheReferenceAndRaisesOnBadTurns) {
  ASSERT_TRUE(std::filesystem::exists(folder("gemma3") / "tokenizer.json")) << "run scripts/bootstrap";
  const auto tokenizer = Tokenizer::fromFolder(folder("gemma3"));
  const auto config = readJson(folder("gemma3") / "tokenizer_config.json");
  const ordered_json context = {{"messages", kMessages}, {"add_generation_prompt", true}, {"bos_token", "<bos>"},
                                {"eos_token", "<end_of_turn>"}, {"unk_token", "<unk>"}, {"pad_token", "<pad>"}};
  const std::string rendered = tokenizer->renderChatTemplate(kMessages);
  EXPECT_EQ(rendered, jinja(config["chat_template"].get<std::string>(), context));
  const auto ids = tokenizer->applyChatTemplate(kMessages);
  EXPECT_EQ(ids.front(), tokenizer->bosTokenId());  // from the template text, not added twice
  EXPECT_NE(ids.at(1), tokenizer->bosTokenId());

  const ordered_json twoUsers = ordered_json::array({{{"role", "user"}, {"content", "a"}}, {{"role", "user"}, {"content", "b"}}});
  try {
    tokenizer->renderChatTemplate(twoUsers);
    ADD_FAILURE() << "rendered";
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.code(), TokenizerErrc::template_) << e.what();
  }
}

TEST(TokenizerChatTemplate, Llama2HasNone) {
  ASSERT_TRUE(std::filesystem::exists(folder("llama2") / "tokenizer.json")) << "run scripts/bootstrap";
  const auto tokenizer = Tokenizer::fromFolder(folder("llama2"));
  EXPECT_FALSE(tokenizer->hasChatTemplate());
  try {
    tokenizer->applyChatTemplate(kMessages);
    ADD_FAILURE() << "rendered";
  } catch (const TokenizerError& e) {
    EXPECT_EQ(e.code(), TokenizerErrc::missingChatTemplate);
  }
}

TEST(TokenizerSpecialTokens, OfTheRealFiles) {
  const struct {
    const char* name;
    std::optional<int> bos, eos, unk;
  } cases[] = {{"qwen3", std::nullopt, 151645, std::nullopt}, {"gemma3", 2, 106, 3}, {"llama2", 1, 2, 0}};
  for (const auto& c : cases) {
    const auto tokenizer = Tokenizer::fromFolder(folder(c.name));
    EXPECT_EQ(tokenizer->bosTokenId(), c.bos) << c.name;
    EXPECT_EQ(tokenizer->eosTokenId(), c.eos) << c.name;
    EXPECT_EQ(tokenizer->unknownTokenId(), c.unk) << c.name;
  }
}

}  // namespace
