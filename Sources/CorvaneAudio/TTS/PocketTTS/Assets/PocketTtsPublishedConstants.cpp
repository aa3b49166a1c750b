#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsPublishedConstants.hpp"

#include <cstdint>
#include <numeric>

#include <nlohmann/json.hpp>

#include "CorvaneAudio/Shared/AppLogger.hpp"
#include "CorvaneAudio/Shared/AudioConverter.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Pipeline/PocketTtsVoiceCloner.hpp"
#include "CorvaneAudio/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "CorvaneAudio/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.hpp"
#include "CorvaneAudio/TTS/Shared/TtsFiles.hpp"
#include "Platform/ModelHub/HubClient.hpp"
#include "Platform/NeuralRuntime/BundleDescriptor.hpp"
#include "Platform/NeuralRuntime/Model.hpp"
#include "Platform/NeuralAdapters/PocketTtsAdapters.hpp"

namespace corvane::PocketTtsPublishedConstants {

namespace fs = std::filesystem;
namespace nn = platform::nn;
using platform::modelhub::HubErrc;
using platform::modelhub::HubError;
namespace C = PocketTtsConstants;

namespace {

// The published text conditioner is a 16 MB lookup table; anything past this is not one.
constexpr std::uintmax_t kMaxConditionerBytes = std::uintmax_t{256} << 20;

const AppLogger& logger() {
  static const AppLogger instance("PocketTtsPublishedConstants");
  return instance;
}

HubError unusable(const std::string& what, const std::string& why) { return HubError(HubErrc::badFile, what + ": " + why); }

// Runs `body`; what it throws (a graph that does not fit, a file that cannot be read) becomes
// HubError(badFile) naming `what`.
template <class Body>
auto about(const std::string& what, Body body) {
  try {
    return body();
  } catch (const HubError&) {
    throw;
  } catch (const std::exception& e) {
    throw unusable(what, e.what());
  }
}

nn::Model loadBundle(const fs::path& bundle) {
  return about(bundle.filename().string(), [&] { return nn::Model::load(bundle); });
}

void write(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  ttsfiles::replaceFile(file, bytes);
}

// The conditioner's embedding of every id the table has a row for.
std::string textEmbeddingTable(const fs::path& conditioner) {
  return about(conditioner.filename().string(), [&] {
    const std::string name = conditioner.filename().string();
    const std::string descriptor = R"({"format": "onnx-bundle", "version": 1,
      "inputs": [{"name": "token_ids", "dataType": "int32", "shape": [1, )" + std::to_string(C::vocabSize) + R"(]}],
      "outputs": [{"name": "embeddings", "dataType": "float32"}]})";
    const nn::Model model = nn::loadGraphFromBytes(ttsfiles::readFile(conditioner, kMaxConditionerBytes),
                                                   conditioner.parent_path(), name,
                                                   nn::parseBundleDescriptor(descriptor, name).description, {});
    nn::MultiArray ids({1, C::vocabSize}, nn::MultiArrayDataType::int32);
    std::iota(ids.data<std::int32_t>(), ids.data<std::int32_t>() + C::vocabSize, 0);
    const auto embeddings = model.prediction(nn::DictionaryFeatureProvider{{"token_ids", ids}}).multiArray("embeddings");
    if (embeddings->shape() != std::vector<std::int64_t>{1, C::vocabSize, C::embeddingDim})
      throw std::runtime_error("ids 0 ... " + std::to_string(C::vocabSize - 1) + " came back as " +
                               embeddings->shapeString() + ", not 1x" + std::to_string(C::vocabSize) + "x" +
                               std::to_string(C::embeddingDim));
    return ttsfiles::littleEndianBytes(embeddings->toFloatVector());
  });
}

// The tokenizer as published, once it is known to index the table.
std::string checkedTokenizer(const fs::path& file) {
  return about(file.filename().string(), [&] {
    std::string bytes = ttsfiles::readFile(file, PocketTtsConstantsLoader::kMaxTokenizerBytes);
    const SentencePieceTokenizer tokenizer(bytes);
    if (static_cast<std::int64_t>(tokenizer.pieces.size()) > C::vocabSize)
      throw std::runtime_error("it has " + std::to_string(tokenizer.pieces.size()) + " pieces, more than the " +
                               std::to_string(C::vocabSize) +
                               " rows of the text embedding table (an export of another model version)");
    return bytes;
  });
}

std::string startLatent(const nn::Model& flowStep) {
  const fs::path bundle = flowStep.bundlePath();
  const fs::path graph = bundle / nn::readBundleDescriptor(bundle).graphFileName;
  return about(graph.filename().string(), [&] {
    const auto latent = nn::pockettts::readStartLatent(graph, "sequence", static_cast<std::size_t>(C::latentDim));
    logger().info(latent.replacesNaN ? "The flow model starts a chunk from its own start latent"
                                     : "The flow model takes its start latent from us");
    return ttsfiles::littleEndianBytes(latent.values);
  });
}

// manifest.json and its state files: each state in the shape the decoder takes it, zero but the
// flags that tell a convolution its first frame, which start set.
void mimiInitialState(const nn::Model& decoder, const fs::path& folder) {
  nlohmann::ordered_json states = nlohmann::ordered_json::object();
  for (const auto& [name, output] : nn::pockettts::kMimiStates) {
    const std::string state(name);
    const auto& inputs = decoder.modelDescription().inputDescriptionsByName;
    const auto it = inputs.find(state);
    if (it == inputs.end()) throw unusable(decoder.bundlePath().filename().string(), "it takes no state " + state);
    const std::vector<std::int64_t>& shape = it->second.multiArrayConstraint.shape;
    const auto count = static_cast<std::size_t>(std::accumulate(shape.begin(), shape.end(), std::int64_t{1},
                                                                std::multiplies<>()));
    const std::vector<float> values(count, state.ends_with("_first") ? 1.0f : 0.0f);
    write(folder / "mimi_init_state" / (state + ".bin"), ttsfiles::littleEndianBytes(values));
    states[state] = {{"shape", shape}, {"bytes", count * sizeof(float)}};
  }
  write(folder / "manifest.json", nlohmann::ordered_json{{"mimi_init_state", states}}.dump(1) + "\n");
}

}  // namespace

std::string makeConstants(const std::vector<fs::path>& sources) {
  if (sources.size() != 7)
    throw HubError(HubErrc::invalidSource,
                   "\"pocket-tts-constants\" takes the text conditioner, tokenizer.model and the four synthesis bundles");
  const fs::path& folder = sources[6];
  // Loaded first, so that a graph that does not fit fails before anything is made.
  (void)loadBundle(sources[2]);
  const nn::Model flowStep = loadBundle(sources[3]);
  (void)loadBundle(sources[4]);
  const nn::Model decoder = loadBundle(sources[5]);
  write(folder / "text_embed_table.bin", textEmbeddingTable(sources[0]));
  write(folder / "tokenizer.model", checkedTokenizer(sources[1]));
  write(folder / "bos_emb.bin", startLatent(flowStep));
  mimiInitialState(decoder, folder);
  return {};
}

std::string makeVoicePrompt(const std::vector<fs::path>& sources) {
  if (sources.size() != 2)
    throw HubError(HubErrc::invalidSource, "\"pocket-tts-voice-prompt\" takes a recording and the Mimi encoder bundle");
  const nn::Model encoder = loadBundle(sources[1]);
  const std::string what = sources[0].filename().string();
  const PocketTtsVoiceData voice = about(what, [&] {
    platform::media::PcmFormat target;
    target.sampleRate = static_cast<double>(PocketTtsVoiceCloner::sampleRate);
    target.channelCount = 1;
    target.commonFormat = platform::media::PcmCommonFormat::float32;
    target.interleaved = false;
    // Only the prompt's frames are decoded; the encoder is causal, so they are what a whole
    // recording would give.
    const auto promptSamples = static_cast<std::size_t>(C::voicePromptLength * PocketTtsVoiceCloner::frameSize);
    auto samples = AudioConverter(target, false).resampleAudioFile(sources[0], promptSamples);
    if (samples.size() > promptSamples) samples.resize(promptSamples);
    return PocketTtsVoiceCloner::cloneVoice(samples, encoder);
  });
  if (voice.promptLength != C::voicePromptLength)
    throw unusable(what, "it gives " + std::to_string(voice.promptLength) + " frames, fewer than the " +
                             std::to_string(C::voicePromptLength) + " of a voice prompt (it lasts under 10 s)");
  return ttsfiles::littleEndianBytes(voice.audioPrompt);
}

}  // namespace corvane::PocketTtsPublishedConstants
