// Voice files are read from wherever the caller keeps them. Every input is a voice prompt of 1 to
// 250 whole frames or a PocketTTSError, and a loaded prompt saves and loads back unchanged.

#include <cstdint>
#include <cstring>
#include <string>

#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsError.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto root = fuzzsupport::scratch() / "voices";
  const auto file = root / "voice.bin";
  fuzzsupport::writeFile(file, std::string(reinterpret_cast<const char*>(data), size));
  try {
    const corvane::PocketTtsVoiceData voice = corvane::PocketTtsVoiceCloner::loadVoice(file);
    check(voice.promptLength >= 1 && voice.promptLength <= 250, "a frame count outside 1 to 250");
    check(voice.audioPrompt.size() == static_cast<std::size_t>(voice.promptLength) * 1024, "a partial frame");
    corvane::PocketTtsVoiceCloner::saveVoice(voice, root / "again.bin");
    const corvane::PocketTtsVoiceData again = corvane::PocketTtsVoiceCloner::loadVoice(root / "again.bin");
    check(again.promptLength == voice.promptLength &&
              std::memcmp(again.audioPrompt.data(), voice.audioPrompt.data(), voice.audioPrompt.size() * 4) == 0,
          "a saved voice loads back changed");
  } catch (const corvane::PocketTTSError&) {
  }
  return 0;
}
