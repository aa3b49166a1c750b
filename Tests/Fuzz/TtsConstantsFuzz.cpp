// The synthesiser's "constants_bin" folder is downloaded. The first byte picks the file the rest
// becomes: "manifest.json" (the Mimi decoder's initial state, whose names become file names), or
// a voice name looked up among the voice prompts. Every input gives a state or a voice from inside
// the folder, or one of the documented errors.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsError.hpp"
#include "Platform/NeuralRuntime/ModelError.hpp"
#include "Tests/Fuzz/FuzzSupport.hpp"

using fuzzsupport::check;

namespace {

const std::filesystem::path& repository() {
  static const std::filesystem::path repo = [] {
    const auto root = fuzzsupport::scratch() / "pocket-tts";
    const auto constants = root / "constants_bin";
    // Data for a few states, and one voice prompt.
    fuzzsupport::writeFile(constants / "mimi_init_state" / "a.bin", std::string(16, '\x01'));
    fuzzsupport::writeFile(constants / "mimi_init_state" / "upsample_partial.bin", std::string(4, '\x02'));
    fuzzsupport::writeFile(constants / "alba_audio_prompt.bin", std::string(512000, '\0'));
    // A file outside the folder that no state name may reach.
    fuzzsupport::writeFile(root.parent_path() / "secret.bin", std::string(64, '\x7F'));
    return root;
  }();
  return repo;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto& repo = repository();
  if (data[0] % 2 == 0) {
    fuzzsupport::writeFile(repo / "constants_bin" / "manifest.json", rest);
    try {
      const auto state = corvane::PocketTtsSynthesizer::loadMimiInitialState(repo);
      for (const auto& [name, tensor] : state.tensors) {
        check(name.find('/') == std::string::npos && name.find('.') == std::string::npos, "a state name with a path");
        if (tensor.count() > 4096) continue;  // large states hold zeros beyond the few bytes of data here
        for (const float v : tensor.toFloatVector()) check(v != 0x1.fefefep+127f, "a state read from outside the folder");
      }
    } catch (const corvane::PocketTTSError&) {
    } catch (const nlohmann::json::exception&) {
    } catch (const std::filesystem::filesystem_error&) {
    } catch (const platform::nn::ModelError&) {
    }
  } else {
    try {
      const corvane::PocketTtsVoiceData voice = corvane::PocketTtsConstantsLoader::loadVoice(rest, repo);
      check(voice.promptLength == 125 && voice.audioPrompt.size() == 128000, "a built-in voice of another size");
      check(corvane::PocketTtsConstantsLoader::cleanVoiceName(rest) == "alba", "another file read as a voice");
    } catch (const corvane::PocketTtsConstantsLoader::LoadError&) {
    }
  }
  return 0;
}
