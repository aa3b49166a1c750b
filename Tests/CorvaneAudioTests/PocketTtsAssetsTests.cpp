#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsError.hpp"
#include "PocketTtsTestSupport.hpp"
#include "Tests/Support/CaptureOutput.hpp"
#include "Tests/Support/LoopbackHub.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
namespace Loader = PocketTtsConstantsLoader;
using ttstest::floatBytes;
using ttstest::readBytes;
using ttstest::writeBytes;

// Runs `body` and returns the PocketTTSError it throws.
template <class Body>
PocketTTSError pocketError(Body body) {
  try {
    body();
  } catch (const PocketTTSError& e) {
    return e;
  }
  ADD_FAILURE() << "no PocketTTSError";
  return PocketTTSError::processingFailed("");
}

template <class Body>
Loader::LoadError loadError(Body body) {
  try {
    body();
  } catch (const Loader::LoadError& e) {
    return e;
  }
  ADD_FAILURE() << "no LoadError";
  return Loader::LoadError::fileNotFound("");
}

TEST(PocketTTSError, MessagesJoinTheCaseAndTheText) {
  EXPECT_STREQ(PocketTTSError::downloadFailed("x").what(), "Download failed: x");
  EXPECT_STREQ(PocketTTSError::corruptedModel("x").what(), "Model x is corrupted");
  EXPECT_STREQ(PocketTTSError::modelNotFound("PocketTTS constants not loaded").what(),
               "Model PocketTTS constants not loaded not found");
  EXPECT_STREQ(PocketTTSError::processingFailed("x").what(), "Processing failed: x");
}

class ConstantsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    writeBytes(dir() / "bos_emb.bin", floatBytes(std::vector<float>(32, 0.5f)) + "x");  // a trailing partial float
    std::vector<float> table(4001 * 1024, 0.0f);
    table[1024] = 7.0f;
    writeBytes(dir() / "text_embed_table.bin", floatBytes(table));
    writeBytes(dir() / "tokenizer.model", ttstest::sentencePieceModel({{"\u2581", -1.0f}, {"a", -1.0f}}));
    std::vector<float> prompt(125 * 1024, 0.25f);
    writeBytes(dir() / "alba_audio_prompt.bin", floatBytes(prompt));
  }
  fs::path repo() const { return temp_.path() / "pocket-tts"; }
  fs::path dir() const { return repo() / "constants_bin"; }

  testsupport::TempDir temp_;
};

TEST_F(ConstantsFolder, LoadsTheBundleAndVoicesByCleanedName) {
  const PocketTtsConstantsBundle bundle = Loader::load(repo());
  EXPECT_EQ(bundle.bosEmbedding, std::vector<float>(32, 0.5f));
  EXPECT_EQ(bundle.textEmbedTable.size(), 4001u * 1024u);
  EXPECT_EQ(bundle.textEmbedTable[1024], 7.0f);
  EXPECT_EQ(bundle.tokenizer.encode("a"), (std::vector<std::int64_t>{0, 1}));

  for (const std::string name : {"alba", "../alba", "al ba", "al/ba"}) {
    SCOPED_TRACE(name);
    const PocketTtsVoiceData voice = Loader::loadVoice(name, repo());
    EXPECT_EQ(voice.promptLength, 125);
    EXPECT_EQ(voice.audioPrompt, std::vector<float>(125 * 1024, 0.25f));
  }
  const auto invalid = loadError([&] { Loader::loadVoice("!!!", repo()); });
  EXPECT_EQ(invalid.kind(), Loader::LoadError::Kind::fileNotFound);
  EXPECT_EQ(invalid.text(), "invalid voice name: !!!");

  writeBytes(dir() / "alba_audio_prompt.bin", std::string(511996, '\0'));
  const auto shortVoice = loadError([&] { Loader::loadVoice("alba", repo()); });
  EXPECT_EQ(shortVoice.kind(), Loader::LoadError::Kind::invalidSize);
  EXPECT_EQ(shortVoice.text(), "alba_audio_prompt");
  EXPECT_EQ(shortVoice.expected(), 128000);
  EXPECT_EQ(shortVoice.actual(), 127999);
}

TEST_F(ConstantsFolder, ReportsTheFirstBadFileWithoutReadingOversizedOnes) {
  // A missing BOS latent is reported before the table is looked at.
  fs::remove(dir() / "bos_emb.bin");
  fs::remove(dir() / "text_embed_table.bin");
  auto e = loadError([&] { Loader::load(repo()); });
  EXPECT_EQ(e.kind(), Loader::LoadError::Kind::fileNotFound);
  EXPECT_EQ(e.text(), "bos_emb");

  // A table of 4 GB (sparse) is refused by its size, not read.
  writeBytes(dir() / "bos_emb.bin", floatBytes(std::vector<float>(32, 0.5f)));
  writeBytes(dir() / "text_embed_table.bin", "");
  fs::resize_file(dir() / "text_embed_table.bin", std::uintmax_t{4} << 30);
  e = loadError([&] { Loader::load(repo()); });
  EXPECT_EQ(e.kind(), Loader::LoadError::Kind::invalidSize);
  EXPECT_EQ(e.text(), "text_embed_table");
  EXPECT_EQ(e.expected(), 4097024);
  EXPECT_EQ(e.actual(), std::int64_t{1} << 30);

  fs::resize_file(dir() / "text_embed_table.bin", 4097024u * 4u);
  fs::remove(dir() / "tokenizer.model");
  e = loadError([&] { Loader::load(repo()); });
  EXPECT_EQ(e.kind(), Loader::LoadError::Kind::fileNotFound);
  EXPECT_EQ(e.text(), "tokenizer.model");

  struct Case {
    std::string bytes;
    std::uintmax_t sparseSize;
    std::string text;
  };
  const Case cases[] = {{std::string("\x0A\x05", 2), 0, "unexpectedEnd"},
                        {ttstest::sentencePieceModel({{std::string(513, 'a'), 0.0f}}), 0, "pieceTooLong"},
                        {"", Loader::kMaxTokenizerBytes + 1, "tokenizer.model holds 8388609 bytes, more than 8388608"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeBytes(dir() / "tokenizer.model", c.bytes);
    if (c.sparseSize) fs::resize_file(dir() / "tokenizer.model", c.sparseSize);
    e = loadError([&] { Loader::load(repo()); });
    EXPECT_EQ(e.kind(), Loader::LoadError::Kind::tokenizerLoadFailed);
    EXPECT_EQ(e.text(), c.text);
  }

  // An empty model is a model without pieces.
  writeBytes(dir() / "tokenizer.model", "");
  EXPECT_TRUE(Loader::load(repo()).tokenizer.encode("abc").empty());
}

TEST(PocketTtsVoiceFile, RoundTripsAndRefusesSizesThatAreNoVoice) {
  testsupport::TempDir temp;
  const fs::path file = temp.path() / "voice.bin";
  PocketTtsVoiceData voice = ttstest::voicePrompt(3, 2.5f);
  voice.audioPrompt[5] = -1.25f;
  PocketTtsVoiceCloner::saveVoice(voice, file);
  EXPECT_EQ(fs::file_size(file), 3u * 4096u);
  EXPECT_EQ(PocketTtsVoiceCloner::loadVoice(file), voice);

  writeBytes(file, readBytes(file).substr(0, 4096) + "z");  // 4097 bytes: the stray byte is ignored
  EXPECT_EQ(PocketTtsVoiceCloner::loadVoice(file).promptLength, 1);

  struct Case {
    std::uintmax_t size;
    std::string message;
  };
  const Case cases[] = {
      {0, "Processing failed: Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
      {3, "Processing failed: Invalid voice file size: 3 bytes (not divisible by embedding dim 1024)"},
      {4096 + 4, "Processing failed: Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)"},
      {251u * 4096u, "Processing failed: Voice file too large: 251 frames (max 250)"},
      {std::uintmax_t{1} << 40, "Processing failed: Voice file too large: 268435456 frames (max 250)"},  // sparse, never read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    writeBytes(file, "");
    fs::resize_file(file, c.size);
    EXPECT_EQ(pocketError([&] { PocketTtsVoiceCloner::loadVoice(file); }).errorDescription(), c.message);
  }
}

TEST(PocketTtsVoiceFile, AFailedSaveKeepsTheFormerFile) {
  testsupport::TempDir temp;
  const fs::path file = temp.path() / "voice.bin";
  const PocketTtsVoiceData small = ttstest::voicePrompt(1, 1.0f);
  PocketTtsVoiceCloner::saveVoice(small, file);
  {
    const ttstest::FileSizeLimit limit(3 * 4096);  // the new voice is larger: its write fails half-way
    EXPECT_THROW(PocketTtsVoiceCloner::saveVoice(ttstest::voicePrompt(5, 2.0f), file), fs::filesystem_error);
  }
  EXPECT_EQ(PocketTtsVoiceCloner::loadVoice(file), small);
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);  // nothing left beside it
}

class MimiManifest : public ::testing::Test {
 protected:
  fs::path repo() const { return temp_.path() / "repo"; }
  fs::path dir() const { return repo() / "constants_bin"; }
  void manifest(const nlohmann::json& initial) {
    writeBytes(dir() / "manifest.json", nlohmann::json{{"mimi_init_state", initial}, {"other", 1}}.dump());
  }
  void data(const std::string& name, const std::vector<float>& values) {
    writeBytes(dir() / "mimi_init_state" / (name + ".bin"), floatBytes(values));
  }
  testsupport::TempDir temp_;
};

TEST_F(MimiManifest, ReadsEveryWellFormedStateAndAddsTheAttentionOffsets) {
  manifest({{"upsample_partial", {{"shape", {1, 2}}, {"bytes", 8}}},
            {"attn0_offset", {{"shape", {1}}, {"bytes", 4}}},
            {"conv0_first", {{"shape", {2, 2}}, {"bytes", 0}}},       // no data file needed
            {"empty", {{"shape", {0, 3}}, {"bytes", 12}}},            // a zero size reads nothing
            {"short", {{"shape", {4}}, {"bytes", 8}}},                // data for the first two values only
            {"not_ints", {{"shape", {1.5}}, {"bytes", 4}}},           // skipped
            {"no_bytes", {{"shape", {1}}}},                           // skipped
            {"../../../outside", {{"shape", {1}}, {"bytes", 4}}},     // a name that is no file name: skipped
            {"scalar", 3}});
  data("upsample_partial", {1.5f, 2.5f, 99.0f});  // longer than its bytes: the rest is ignored
  data("attn0_offset", {4.0f});
  data("short", {6.0f, 7.0f});
  writeBytes(temp_.path() / "outside.bin", floatBytes({42.0f}));

  const auto state = PocketTtsSynthesizer::loadMimiInitialState(repo());
  std::map<std::string, std::vector<float>> values;
  for (const auto& [name, tensor] : state.tensors) values[name] = tensor.toFloatVector();
  const std::map<std::string, std::vector<float>> expected = {
      {"upsample_partial", {1.5f, 2.5f}}, {"attn0_offset", {4.0f}},   {"conv0_first", {0, 0, 0, 0}},
      {"empty", {}},                      {"short", {6.0f, 7.0f, 0, 0}}, {"attn0_end_offset", {0.0f}},
      {"attn1_offset", {0.0f}},           {"attn1_end_offset", {0.0f}}};
  EXPECT_EQ(values, expected);
  EXPECT_EQ(state.tensors.at("conv0_first").shape(), (std::vector<std::int64_t>{2, 2}));
}

TEST_F(MimiManifest, RefusesWhatCannotBeAStateWithAClearError) {
  struct Case {
    std::string name;
    nlohmann::json manifest;
    std::string message;
  };
  const std::string parseFailure = "Processing failed: Failed to parse mimi_init_state from manifest.json";
  const Case cases[] = {
      {"array", nlohmann::json{{"mimi_init_state", nlohmann::json::array()}}, parseFailure},
      {"missing", nlohmann::json{{"other", 1}}, parseFailure},
      {"top level", nlohmann::json::array(), parseFailure},
      {"short data", nlohmann::json{{"mimi_init_state", {{"a", {{"shape", {4}}, {"bytes", 16}}}}}},
       "Processing failed: Mimi state a data holds 4 bytes, fewer than its 16"},
      {"bytes past shape", nlohmann::json{{"mimi_init_state", {{"a", {{"shape", {1}}, {"bytes", 8}}}}}},
       "Processing failed: Mimi state a declares 8 bytes for 1 values"},
      {"huge shape", nlohmann::json{{"mimi_init_state", {{"a", {{"shape", {1000000, 1000000}}, {"bytes", 0}}}}}},
       "Processing failed: Mimi state a is too large"},
      {"negative", nlohmann::json{{"mimi_init_state", {{"a", {{"shape", {-1, 2}}, {"bytes", 0}}}}}},
       "Processing failed: Mimi state a has a negative size"},
  };
  data("a", {1.0f});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeBytes(dir() / "manifest.json", c.manifest.dump());
    EXPECT_EQ(pocketError([&] { PocketTtsSynthesizer::loadMimiInitialState(repo()); }).errorDescription(), c.message);
  }
  writeBytes(dir() / "manifest.json", "{ not json");
  EXPECT_THROW(PocketTtsSynthesizer::loadMimiInitialState(repo()), nlohmann::json::parse_error);
}

TEST(PocketTtsModelStore, AnEmptyStoreRefusesEveryAccessor) {
  PocketTtsModelStore store;
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { store.condStep(); }, "Model PocketTTS cond_step model not loaded not found"},
      {[&] { store.flowlmStep(); }, "Model PocketTTS flowlm_step model not loaded not found"},
      {[&] { store.flowDecoder(); }, "Model PocketTTS flow_decoder model not loaded not found"},
      {[&] { store.mimiDecoder(); }, "Model PocketTTS mimi_decoder model not loaded not found"},
      {[&] { store.constants(); }, "Model PocketTTS constants not loaded not found"},
      {[&] { store.repoDir(); }, "Model PocketTTS repository not loaded not found"},
      {[&] { store.voiceData("alba"); }, "Model PocketTTS repository not loaded not found"},
      {[&] { store.mimiEncoder(); }, "Model Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first. not found"},
      {[&] { store.cloneVoice(std::vector<float>(24000)); },
       "Model Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first. not found"},
  };
  for (const auto& [call, message] : cases) {
    SCOPED_TRACE(message);
    const PocketTTSError e = pocketError(call);
    EXPECT_EQ(e.kind(), PocketTTSError::Kind::modelNotFound);
    EXPECT_EQ(e.errorDescription(), message);
  }
  EXPECT_FALSE(store.isMimiEncoderAvailable());
}

TEST(PocketTtsSynthesizer, NeedsABoundStoreAndRestoresTheBindingAfterAFailure) {
  const auto unbound = pocketError([] { PocketTtsSynthesizer::synthesize("hi", std::string("alba"), 0.7f, 1, false); });
  EXPECT_EQ(unbound.errorDescription(), "Processing failed: PocketTtsSynthesizer requires a model store context.");

  PocketTtsModelStore outer, inner;
  PocketTtsSynthesizer::withModelStore(outer, [&] {
    EXPECT_EQ(PocketTtsSynthesizer::Context::modelStore(), &outer);
    EXPECT_THROW(PocketTtsSynthesizer::withModelStore(inner, [&]() -> int {
                   EXPECT_EQ(PocketTtsSynthesizer::Context::modelStore(), &inner);
                   // An empty store: the constants are the first thing a synthesis asks for.
                   return PocketTtsSynthesizer::synthesize("hi", std::string("alba"), 0.7f, 1, false).frameCount;
                 }),
                 PocketTTSError);
    EXPECT_EQ(PocketTtsSynthesizer::Context::modelStore(), &outer);
    // Another thread sees no binding of this one.
    std::thread([] { EXPECT_EQ(PocketTtsSynthesizer::Context::modelStore(), nullptr); }).join();
  });
  EXPECT_EQ(PocketTtsSynthesizer::Context::modelStore(), nullptr);
}

TEST(PocketTtsSynthesizer, ClampsTokenIdsOutsideTheTableWithAWarning) {
  std::vector<float> table(4001 * 1024);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i / 1024);
  const PocketTtsConstantsBundle constants{std::vector<float>(32), std::move(table), SentencePieceTokenizer("")};
  std::vector<std::vector<float>> rows;
  const std::string err = testsupport::captureStderr(
      [&] { rows = PocketTtsSynthesizer::embedTokens({5, -1, 4001, 4000}, constants); });
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], std::vector<float>(1024, 5.0f));
  EXPECT_EQ(rows[1], std::vector<float>(1024, 0.0f));
  EXPECT_EQ(rows[2], std::vector<float>(1024, 4000.0f));
  EXPECT_EQ(rows[3], std::vector<float>(1024, 4000.0f));
  EXPECT_NE(err.find("Token ID -1 out of range [0, 4001), clamping"), std::string::npos) << err;
  EXPECT_NE(err.find("Token ID 4001 out of range [0, 4001), clamping"), std::string::npos) << err;
  EXPECT_EQ(err.find("Token ID 4000"), std::string::npos);
}

}  // namespace
}  // namespace corvane
