#pragma once
// The speech package's model vocabulary: the hub repositories (`Repo`) and the file names of every
// model family (`ModelNames`), with the names that must be present for a repository to count as
// downloaded. Constant data and pure functions only.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "CorvaneAudio/Shared/SortformerConfig.hpp"

namespace corvane {

// A model-hub repository of the package. Its raw value is "CorvaneInference/" + name().
class Repo {
 public:
  enum Case : std::uint8_t {
    vad,
    parakeet,
    parakeetV2,
    parakeetCtc110m,
    parakeetCtc06b,
    parakeetEou160,
    parakeetEou320,
    diarizer,
    kokoro,
    sortformer,
    pocketTts,
    qwen3Asr,
  };

  constexpr Repo(Case value) : case_(value) {}
  constexpr operator Case() const { return case_; }

  // Every case, in declaration order.
  static std::span<const Repo> allCases();
  // The case whose raw value is exactly `rawValue`; none for any other text.
  static std::optional<Repo> fromRawValue(std::string_view rawValue);

  std::string rawValue() const;
  // The raw value without the owner, e.g. "parakeet-realtime-eou-120m-coreml/160ms".
  std::string_view name() const;
  // The folder under the cache directory; may hold "/" (a nested folder).
  std::string_view folderName() const;
  // The repository on the hub, used in listing and file URLs.
  std::string_view remotePath() const;
  // The folder inside the repository that holds this case's files.
  std::optional<std::string_view> subPath() const;

 private:
  Case case_;
};

namespace ModelNames {

using NameSet = std::set<std::string>;

namespace ASR {
inline constexpr std::string_view preprocessor = "Preprocessor";
inline constexpr std::string_view encoder = "Encoder";
inline constexpr std::string_view decoder = "Decoder";
inline constexpr std::string_view joint = "JointDecision";
inline constexpr std::string_view preprocessorFile = "Preprocessor.mlmodelc";
inline constexpr std::string_view encoderFile = "Encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "Decoder.mlmodelc";
inline constexpr std::string_view jointFile = "JointDecision.mlmodelc";
inline constexpr std::string_view vocabularyFile = "parakeet_vocab.json";
// The same file for every repository.
std::string_view vocabulary(Repo repo);
const NameSet& requiredModels();
}  // namespace ASR

namespace CTC {
inline constexpr std::string_view melSpectrogram = "MelSpectrogram";
inline constexpr std::string_view audioEncoder = "AudioEncoder";
inline constexpr std::string_view melSpectrogramPath = "MelSpectrogram.mlmodelc";
inline constexpr std::string_view audioEncoderPath = "AudioEncoder.mlmodelc";
inline constexpr std::string_view vocabularyPath = "vocab.json";
const NameSet& requiredModels();
}  // namespace CTC

namespace Diarizer {
inline constexpr std::string_view segmentation = "pyannote_segmentation";
inline constexpr std::string_view embedding = "wespeaker_v2";
inline constexpr std::string_view segmentationFile = "pyannote_segmentation.mlmodelc";
inline constexpr std::string_view embeddingFile = "wespeaker_v2.mlmodelc";
const NameSet& requiredModels();
}  // namespace Diarizer

namespace OfflineDiarizer {
inline constexpr std::string_view segmentation = "Segmentation";
inline constexpr std::string_view fbank = "FBank";
inline constexpr std::string_view embedding = "Embedding";
inline constexpr std::string_view pldaRho = "PldaRho";
inline constexpr std::string_view segmentationFile = "Segmentation.mlmodelc";
inline constexpr std::string_view fbankFile = "FBank.mlmodelc";
inline constexpr std::string_view embeddingFile = "Embedding.mlmodelc";
inline constexpr std::string_view pldaRhoFile = "PldaRho.mlmodelc";
inline constexpr std::string_view segmentationPath = segmentationFile;
inline constexpr std::string_view fbankPath = fbankFile;
inline constexpr std::string_view embeddingPath = embeddingFile;
inline constexpr std::string_view pldaRhoPath = pldaRhoFile;
const NameSet& requiredModels();
}  // namespace OfflineDiarizer

namespace VAD {
inline constexpr std::string_view sileroVad = "silero-vad-unified-256ms-v6.0.0";
inline constexpr std::string_view sileroVadFile = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const NameSet& requiredModels();
}  // namespace VAD

namespace ParakeetEOU {
inline constexpr std::string_view encoder = "streaming_encoder";
inline constexpr std::string_view decoder = "decoder";
inline constexpr std::string_view joint = "joint_decision";
inline constexpr std::string_view vocab = "vocab.json";
inline constexpr std::string_view encoderFile = "streaming_encoder.mlmodelc";
inline constexpr std::string_view decoderFile = "decoder.mlmodelc";
inline constexpr std::string_view jointFile = "joint_decision.mlmodelc";
// The three bundles and "vocab.json": the recognizer cannot run without its vocabulary.
const NameSet& requiredModels();
}  // namespace ParakeetEOU

namespace Qwen3ASR {
inline constexpr std::string_view audioEncoderFile = "qwen3_asr_audio_encoder.mlmodelc";
inline constexpr std::string_view embeddingFile = "qwen3_asr_embedding.mlmodelc";
inline constexpr std::string_view decoderStatefulFile = "qwen3_asr_decoder_stateful.mlmodelc";
inline constexpr std::string_view decoderFullFile = "qwen3_asr_decoder_full.mlmodelc";
inline constexpr std::string_view embeddingsFile = "qwen3_asr_embeddings.bin";
inline constexpr std::string_view lmHeadFile = "qwen3_asr_lm_head.mlmodelc";
inline constexpr std::string_view decoderStackFile = "qwen3_asr_decoder_stack.mlmodelc";
inline constexpr std::string_view decoderPrefillFile = "qwen3_asr_decoder_prefill.mlmodelc";
const NameSet& requiredModels();
const NameSet& requiredModelsFull();
}  // namespace Qwen3ASR

namespace PocketTTS {
inline constexpr std::string_view condStep = "cond_step";
inline constexpr std::string_view flowlmStep = "flowlm_step";
inline constexpr std::string_view flowDecoder = "flow_decoder";
inline constexpr std::string_view mimiDecoder = "mimi_decoder_v2";
inline constexpr std::string_view mimiEncoder = "mimi_encoder";
inline constexpr std::string_view condStepFile = "cond_step.mlmodelc";
inline constexpr std::string_view flowlmStepFile = "flowlm_step.mlmodelc";
inline constexpr std::string_view flowDecoderFile = "flow_decoder.mlmodelc";
inline constexpr std::string_view mimiDecoderFile = "mimi_decoder_v2.mlmodelc";
inline constexpr std::string_view mimiEncoderFile = "mimi_encoder.mlmodelc";
inline constexpr std::string_view constantsBinDir = "constants_bin";
const NameSet& requiredModels();
const NameSet& voiceCloningModels();
}  // namespace PocketTTS

namespace Sortformer {
enum class Variant { default_, nvidiaLowLatency, nvidiaHighLatency };
inline constexpr std::array<Variant, 3> allVariants = {Variant::default_, Variant::nvidiaLowLatency,
                                                       Variant::nvidiaHighLatency};

// The streaming sizes, in encoder frames, that a variant's bundle was exported with. The rest of a
// variant's default configuration is common to all three (see the streaming diarizer's config).
struct VariantSizes {
  std::int64_t chunkLen;
  std::int64_t chunkRightContext;
  std::int64_t fifoLen;
  std::int64_t spkcacheUpdatePeriod;
};

std::string_view name(Variant variant);      // "SortformerV2", ...
std::string_view fileName(Variant variant);  // "SortformerV2.mlmodelc", ...
VariantSizes sizes(Variant variant);
// The configuration a variant's bundle runs with: its sizes, everything else at the defaults.
SortformerConfig defaultConfiguration(Variant variant);
inline constexpr Variant defaultVariant = Variant::default_;
inline constexpr std::string_view defaultBundle = "SortformerV2.mlmodelc";
inline std::string_view bundle(Variant variant) { return fileName(variant); }
// All three bundles, made anew at each call.
NameSet requiredModels();

// A configuration fits a variant when its input window and queue sizes match the exported shapes.
// `Config` is a SortformerConfig or any record with its fields; only the fields read here matter.
template <class Config>
bool isCompatible(Variant variant, const Config& c) {
  const VariantSizes v = sizes(variant);
  const std::int64_t window = (static_cast<std::int64_t>(c.chunkLen) + c.chunkLeftContext + c.chunkRightContext) *
                              static_cast<std::int64_t>(c.subsamplingFactor);
  return window == (v.chunkLen + 1 + v.chunkRightContext) * 8 && c.fifoLen == v.fifoLen && c.spkcacheLen == 188;
}

// The first compatible variant's bundle, tried in declaration order; none when no variant fits.
template <class Config>
std::optional<std::string_view> bundle(const Config& config) {
  for (Variant v : allVariants)
    if (isCompatible(v, config)) return fileName(v);
  return std::nullopt;
}
}  // namespace Sortformer

namespace TTS {
enum class Variant { fiveSecond, fifteenSecond };
inline constexpr std::array<Variant, 2> allVariants = {Variant::fiveSecond, Variant::fifteenSecond};
std::string_view fileName(Variant variant);
int maxDurationSeconds(Variant variant);
inline constexpr Variant defaultVariant = Variant::fifteenSecond;
inline constexpr std::string_view defaultBundle = "kokoro_21_15s.mlmodelc";
inline std::string_view bundle(Variant variant) { return fileName(variant); }
// Both bundles, made anew at each call.
NameSet requiredModels();
}  // namespace TTS

// The names that must exist in the repository's cache folder. `variant` matters only for
// `Repo::diarizer`, where exactly "offline" selects the offline diarizer's bundles.
NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant);

}  // namespace ModelNames
}  // namespace corvane

template <>
struct std::hash<corvane::Repo> {
  std::size_t operator()(corvane::Repo repo) const noexcept {
    return std::hash<int>()(static_cast<int>(static_cast<corvane::Repo::Case>(repo)));
  }
};
