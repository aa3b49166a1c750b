#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"

#include <stdexcept>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "CorvaneAudio/ModelManagement/ModelNames.hpp"
#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "CorvaneAudio/TTS/Shared/TtsFiles.hpp"
#include "Platform/Common/Utf8.hpp"

namespace corvane::PocketTtsConstantsLoader {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsConstantsLoader");
  return instance;
}

std::string describe(LoadError::Kind kind, const std::string& text, std::int64_t expected, std::int64_t actual) {
  switch (kind) {
    case LoadError::Kind::fileNotFound: return "fileNotFound(" + text + ")";
    case LoadError::Kind::invalidSize:
      return "invalidSize(" + text + ", expected: " + std::to_string(expected) + ", actual: " + std::to_string(actual) + ")";
    case LoadError::Kind::tokenizerLoadFailed: return "tokenizerLoadFailed(" + text + ")";
  }
  return text;
}

// The folder's own name, also when the path ends in a separator.
std::string lastComponent(const fs::path& folder) {
  const fs::path name = folder.filename();
  return name.empty() ? folder.parent_path().filename().string() : name.string();
}

}  // namespace

LoadError::LoadError(Kind kind, std::string text, std::int64_t expected, std::int64_t actual)
    : std::runtime_error(describe(kind, text, expected, actual)),
      kind_(kind),
      text_(std::move(text)),
      expected_(expected),
      actual_(actual) {}

LoadError LoadError::fileNotFound(std::string text) { return {Kind::fileNotFound, std::move(text), 0, 0}; }
LoadError LoadError::invalidSize(std::string text, std::int64_t expected, std::int64_t actual) {
  return {Kind::invalidSize, std::move(text), expected, actual};
}
LoadError LoadError::tokenizerLoadFailed(std::string text) { return {Kind::tokenizerLoadFailed, std::move(text), 0, 0}; }

std::vector<float> loadFloatArray(const fs::path& file, std::int64_t expectedCount, const std::string& name) {
  std::error_code probe;
  if (!fs::exists(file, probe)) throw LoadError::fileNotFound(name);
  // The count comes from the size, so a file of the wrong size is refused without being read.
  const auto count = static_cast<std::int64_t>(fs::file_size(file) / sizeof(float));
  if (count != expectedCount) throw LoadError::invalidSize(name, expectedCount, count);
  const std::string bytes = ttsfiles::readFile(file, static_cast<std::uintmax_t>(count) * sizeof(float) + 3);
  const auto read = static_cast<std::int64_t>(bytes.size() / sizeof(float));
  if (read != expectedCount) throw LoadError::invalidSize(name, expectedCount, read);
  return ttsfiles::floatsFromLittleEndian(bytes, static_cast<std::size_t>(read));
}

PocketTtsConstantsBundle load(const fs::path& repoDirectory) {
  const fs::path dir = repoDirectory / std::string(ModelNames::PocketTTS::constantsBinDir);
  std::vector<float> bos = loadFloatArray(dir / "bos_emb.bin", PocketTtsConstants::latentDim, "bos_emb");
  std::vector<float> table = loadFloatArray(dir / "text_embed_table.bin",
                                            PocketTtsConstants::vocabSize * PocketTtsConstants::embeddingDim,
                                            "text_embed_table");
  const fs::path tokenizerFile = dir / "tokenizer.model";
  std::error_code probe;
  if (!fs::exists(tokenizerFile, probe)) throw LoadError::fileNotFound("tokenizer.model");
  std::string modelData;
  try {
    modelData = ttsfiles::readFile(tokenizerFile, kMaxTokenizerBytes);
  } catch (const std::length_error& e) {
    throw LoadError::tokenizerLoadFailed(e.what());
  }
  try {
    PocketTtsConstantsBundle bundle{std::move(bos), std::move(table), SentencePieceTokenizer(modelData)};
    logger().info("Loaded PocketTTS constants from " + lastComponent(repoDirectory));
    return bundle;
  } catch (const SentencePieceProto::ParseError& e) {
    throw LoadError::tokenizerLoadFailed(e.what());
  }
}

std::string cleanVoiceName(const std::string& voice) {
  std::string cleaned;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(voice.data());
  const auto length = static_cast<std::int64_t>(voice.size());
  for (std::int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) continue;
    if (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) platform::appendUtf8(cleaned, static_cast<char32_t>(c));
  }
  return cleaned;
}

PocketTtsVoiceData loadVoice(const std::string& voice, const fs::path& repoDirectory) {
  const std::string cleaned = cleanVoiceName(voice);
  if (cleaned.empty()) throw LoadError::fileNotFound("invalid voice name: " + voice);
  const fs::path file = repoDirectory / std::string(ModelNames::PocketTTS::constantsBinDir) / (cleaned + "_audio_prompt.bin");
  std::vector<float> prompt = loadFloatArray(
      file, PocketTtsConstants::voicePromptLength * PocketTtsConstants::embeddingDim, cleaned + "_audio_prompt");
  logger().info("Loaded PocketTTS voice '" + cleaned + "' conditioning data");
  return {std::move(prompt), PocketTtsConstants::voicePromptLength};
}

}  // namespace corvane::PocketTtsConstantsLoader
