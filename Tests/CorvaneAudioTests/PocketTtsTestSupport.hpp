#pragma once
// Shared by the speech-synthesis tests: SentencePiece model bytes, voice prompts, and the
// fixture repository (Tests/Fixtures/fixtures_pockettts.py) placed where the synthesiser looks.

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneAudio/TTS/PocketTTS/PocketTtsTypes.hpp"
#include "Tests/Support/TestPaths.hpp"

namespace corvane::ttstest {

namespace fs = std::filesystem;

// What `body` throws, as its message; "(no error)" when it returns.
template <class Body>
inline std::string errorText(Body body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

inline std::string varint(std::uint64_t value) {
  std::string out;
  do {
    auto byte = static_cast<unsigned char>(value & 0x7F);
    value >>= 7;
    if (value) byte |= 0x80;
    out += static_cast<char>(byte);
  } while (value);
  return out;
}

inline std::string lengthDelimited(int field, const std::string& payload) {
  return varint(static_cast<std::uint64_t>(field) << 3 | 2) + varint(payload.size()) + payload;
}

inline std::string pieceMessage(const std::string& text, float score) {
  std::string score4(4, '\0');
  std::memcpy(score4.data(), &score, 4);
  return lengthDelimited(1, lengthDelimited(1, text) + varint(2 << 3 | 5) + score4);
}

// A model file of the pieces, in order (ids 0, 1, ...).
inline std::string sentencePieceModel(const std::vector<std::pair<std::string, float>>& pieces) {
  std::string data;
  for (const auto& [text, score] : pieces) data += pieceMessage(text, score);
  return data;
}

inline void writeBytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string floatBytes(const std::vector<float>& values) {
  std::string out(values.size() * 4, '\0');
  if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// A prompt of `frames` frames of 0.25 whose last value (index 1023) is `last`: with the fixture
// models the frames' last values add up to the EOS offset.
inline PocketTtsVoiceData voicePrompt(std::int64_t frames, float last) {
  PocketTtsVoiceData voice{std::vector<float>(static_cast<std::size_t>(frames) * 1024, 0.25f), frames};
  for (std::int64_t f = 0; f < frames; ++f) voice.audioPrompt[static_cast<std::size_t>(f * 1024 + 1023)] = last;
  return voice;
}

inline fs::path fixtureRepository() { return testsupport::fixturesDir() / "pockettts" / "pocket-tts"; }
inline fs::path fixtureVariant(const std::string& bundle) {
  return testsupport::fixturesDir() / "pockettts" / "variants" / bundle;
}

// Where the synthesiser caches its repository under `home`.
inline fs::path cachedRepository(const fs::path& home) { return home / ".cache" / "corvaneaudio" / "Models" / "pocket-tts"; }

// Whether any name of the synthesis set exists in the repository folder `repo`.
inline bool anySynthesisNamePresent(const fs::path& repo) {
  for (const char* name : {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc",
                           "mimi_decoder_v2.mlmodelc", "constants_bin"})
    if (fs::exists(repo / name)) return true;
  return false;
}

// The entries of the folder beside `repo` (the models folder): no staging may be left there.
inline std::vector<std::string> modelsFolderEntries(const fs::path& repo) {
  std::vector<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(repo.parent_path(), ignored)) names.push_back(entry.path().filename().string());
  return names;
}

// The fixture repository copied into the cache under `home`; without the encoder unless asked.
inline fs::path installRepository(const fs::path& home, bool withEncoder = false) {
  const fs::path repo = cachedRepository(home);
  fs::create_directories(repo);
  for (const auto& entry : fs::directory_iterator(fixtureRepository())) {
    if (!withEncoder && entry.path().filename() == "mimi_encoder.mlmodelc") continue;
    fs::copy(entry.path(), repo / entry.path().filename(), fs::copy_options::recursive);
  }
  return repo;
}

// File writes beyond `bytes` fail (EFBIG) while the object lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    ::signal(SIGXFSZ, signal_);
  }

 private:
  rlimit previous_{};
  sighandler_t signal_ = SIG_DFL;
};

}  // namespace corvane::ttstest
