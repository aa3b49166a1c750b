#pragma once
// Reads the data files of the PocketTTS repository's "constants_bin" folder: the start-of-sequence
// latent, the text embedding table, the tokenizer and the built-in voice prompts. Float files are
// headerless little-endian float32 values; bytes past the last whole value are ignored.
//
// Stateless; safe from any thread. Nothing is logged on failure, retried or kept.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "CorvaneAudio/TTS/PocketTTS/PocketTtsTypes.hpp"

namespace corvane::PocketTtsConstantsLoader {

class LoadError : public std::runtime_error {
 public:
  enum class Kind { fileNotFound, invalidSize, tokenizerLoadFailed };

  // A data file is missing (`text` names it), or a voice name is empty once cleaned ("invalid
  // voice name: <name as passed>").
  static LoadError fileNotFound(std::string text);
  static LoadError invalidSize(std::string text, std::int64_t expected, std::int64_t actual);
  // The tokenizer refused "tokenizer.model" (or it is too large to be one); `text` says why.
  static LoadError tokenizerLoadFailed(std::string text);

  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }
  std::int64_t expected() const noexcept { return expected_; }  // invalidSize
  std::int64_t actual() const noexcept { return actual_; }      // invalidSize

 private:
  LoadError(Kind kind, std::string text, std::int64_t expected, std::int64_t actual);
  Kind kind_;
  std::string text_;
  std::int64_t expected_ = 0;
  std::int64_t actual_ = 0;
};

// A larger "tokenizer.model" is refused before it is read: real vocabularies take a few MB.
inline constexpr std::uintmax_t kMaxTokenizerBytes = 8u << 20;

// The bundle of <repoDirectory>/constants_bin. Throws LoadError or std::filesystem::filesystem_error.
PocketTtsConstantsBundle load(const std::filesystem::path& repoDirectory);

// The voice prompt <cleaned voice>_audio_prompt.bin of <repoDirectory>/constants_bin, 125 frames.
// The name is cleaned to its letters, marks and digits, so it never leaves that folder.
PocketTtsVoiceData loadVoice(const std::string& voice, const std::filesystem::path& repoDirectory);

// Exactly `expectedCount` floats of `file`, or LoadError under `name`. The size is checked before
// anything is read.
std::vector<float> loadFloatArray(const std::filesystem::path& file, std::int64_t expectedCount, const std::string& name);

// The voice name without every character outside letters, marks and digits.
std::string cleanVoiceName(const std::string& voice);

}  // namespace corvane::PocketTtsConstantsLoader
