#include "CorvaneAudio/ModelManagement/ModelNames.hpp"

namespace corvane {
namespace {

constexpr std::string_view kOwner = "CorvaneInference/";

struct RepoRow {
  Repo::Case value;
  std::string_view name;
  std::string_view folderName;
  std::string_view remotePath;
  std::string_view subPath;  // empty: none
};

constexpr RepoRow kRepos[] = {
    {Repo::vad, "silero-vad-coreml", "silero-vad-coreml", "CorvaneInference/silero-vad-coreml", ""},
    {Repo::parakeet, "parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3-coreml",
     "CorvaneInference/parakeet-tdt-0.6b-v3-coreml", ""},
    {Repo::parakeetV2, "parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml",
     "CorvaneInference/parakeet-tdt-0.6b-v2-coreml", ""},
    {Repo::parakeetCtc110m, "parakeet-ctc-110m-coreml", "parakeet-ctc-110m-coreml",
     "CorvaneInference/parakeet-ctc-110m-coreml", ""},
    {Repo::parakeetCtc06b, "parakeet-ctc-0.6b-coreml", "parakeet-ctc-0.6b-coreml",
     "CorvaneInference/parakeet-ctc-0.6b-coreml", ""},
    {Repo::parakeetEou160, "parakeet-realtime-eou-120m-coreml/160ms", "parakeet-eou-streaming/160ms",
     "CorvaneInference/parakeet-realtime-eou-120m-coreml", "160ms"},
    {Repo::parakeetEou320, "parakeet-realtime-eou-120m-coreml/320ms", "parakeet-eou-streaming/320ms",
     "CorvaneInference/parakeet-realtime-eou-120m-coreml", "320ms"},
    {Repo::diarizer, "speaker-diarization-coreml", "speaker-diarization-coreml",
     "CorvaneInference/speaker-diarization-coreml", ""},
    {Repo::kokoro, "kokoro-82m-coreml", "kokoro", "CorvaneInference/kokoro-82m-coreml", ""},
    {Repo::sortformer, "diar-streaming-sortformer-coreml", "sortformer",
     "CorvaneInference/diar-streaming-sortformer-coreml", ""},
    {Repo::pocketTts, "pocket-tts-coreml", "pocket-tts", "CorvaneInference/pocket-tts-coreml", ""},
    {Repo::qwen3Asr, "qwen3-asr-0.6b-coreml/f32", "qwen3-asr-0.6b-coreml/f32", "CorvaneInference/qwen3-asr-0.6b-coreml",
     "qwen3-asr-0.6b-coreml-f32"},
};

const RepoRow& row(Repo repo) { return kRepos[static_cast<int>(static_cast<Repo::Case>(repo))]; }

constexpr std::array<Repo, std::size(kRepos)> kAllRepos = {
    Repo::vad,       Repo::parakeet, Repo::parakeetV2, Repo::parakeetCtc110m, Repo::parakeetCtc06b, Repo::parakeetEou160,
    Repo::parakeetEou320, Repo::diarizer, Repo::kokoro, Repo::sortformer, Repo::pocketTts, Repo::qwen3Asr,
};

ModelNames::NameSet names(std::initializer_list<std::string_view> list) {
  ModelNames::NameSet out;
  for (auto n : list) out.emplace(n);
  return out;
}

}  // namespace

std::span<const Repo> Repo::allCases() { return kAllRepos; }

std::optional<Repo> Repo::fromRawValue(std::string_view rawValue) {
  if (!rawValue.starts_with(kOwner)) return std::nullopt;
  const std::string_view name = rawValue.substr(kOwner.size());
  for (const RepoRow& r : kRepos)
    if (r.name == name) return Repo(r.value);
  return std::nullopt;
}

std::string Repo::rawValue() const { return std::string(kOwner) + std::string(row(*this).name); }
std::string_view Repo::name() const { return row(*this).name; }
std::string_view Repo::folderName() const { return row(*this).folderName; }
std::string_view Repo::remotePath() const { return row(*this).remotePath; }
std::optional<std::string_view> Repo::subPath() const {
  const std::string_view s = row(*this).subPath;
  if (s.empty()) return std::nullopt;
  return s;
}

namespace ModelNames {

std::string_view ASR::vocabulary(Repo) { return vocabularyFile; }

const NameSet& ASR::requiredModels() {
  static const NameSet set = names({preprocessorFile, encoderFile, decoderFile, jointFile});
  return set;
}

const NameSet& CTC::requiredModels() {
  static const NameSet set = names({melSpectrogramPath, audioEncoderPath});
  return set;
}

const NameSet& Diarizer::requiredModels() {
  static const NameSet set = names({segmentationFile, embeddingFile});
  return set;
}

const NameSet& OfflineDiarizer::requiredModels() {
  static const NameSet set = names({segmentationFile, fbankFile, embeddingFile, pldaRhoFile});
  return set;
}

const NameSet& VAD::requiredModels() {
  static const NameSet set = names({sileroVadFile});
  return set;
}

const NameSet& ParakeetEOU::requiredModels() {
  static const NameSet set = names({encoderFile, decoderFile, jointFile, vocab});
  return set;
}

const NameSet& Qwen3ASR::requiredModels() {
  static const NameSet set = names({audioEncoderFile, embeddingFile, decoderStatefulFile});
  return set;
}

const NameSet& Qwen3ASR::requiredModelsFull() {
  static const NameSet set = names({audioEncoderFile, decoderStatefulFile, embeddingsFile});
  return set;
}

const NameSet& PocketTTS::requiredModels() {
  static const NameSet set = names({condStepFile, flowlmStepFile, flowDecoderFile, mimiDecoderFile, constantsBinDir});
  return set;
}

const NameSet& PocketTTS::voiceCloningModels() {
  static const NameSet set = names({mimiEncoderFile});
  return set;
}

std::string_view Sortformer::name(Variant variant) {
  switch (variant) {
    case Variant::default_: return "SortformerV2";
    case Variant::nvidiaLowLatency: return "SortformerNvidiaLowV2";
    case Variant::nvidiaHighLatency: return "SortformerNvidiaHighV2";
  }
  return "SortformerV2";
}

std::string_view Sortformer::fileName(Variant variant) {
  switch (variant) {
    case Variant::default_: return "SortformerV2.mlmodelc";
    case Variant::nvidiaLowLatency: return "SortformerNvidiaLowV2.mlmodelc";
    case Variant::nvidiaHighLatency: return "SortformerNvidiaHighV2.mlmodelc";
  }
  return defaultBundle;
}

Sortformer::VariantSizes Sortformer::sizes(Variant variant) {
  switch (variant) {
    case Variant::default_: return {6, 7, 40, 31};
    case Variant::nvidiaLowLatency: return {6, 7, 188, 144};
    case Variant::nvidiaHighLatency: return {340, 40, 40, 340};
  }
  return {6, 7, 40, 31};
}

SortformerConfig Sortformer::defaultConfiguration(Variant variant) {
  const VariantSizes v = sizes(variant);
  SortformerConfig config;
  config.chunkLen = v.chunkLen;
  config.chunkRightContext = v.chunkRightContext;
  config.fifoLen = v.fifoLen;
  config.spkcacheUpdatePeriod = v.spkcacheUpdatePeriod;
  return config;
}

NameSet Sortformer::requiredModels() {
  NameSet set;
  for (Variant v : allVariants) set.emplace(fileName(v));
  return set;
}

std::string_view TTS::fileName(Variant variant) {
  return variant == Variant::fiveSecond ? "kokoro_21_5s.mlmodelc" : "kokoro_21_15s.mlmodelc";
}

int TTS::maxDurationSeconds(Variant variant) { return variant == Variant::fiveSecond ? 5 : 15; }

NameSet TTS::requiredModels() {
  NameSet set;
  for (Variant v : allVariants) set.emplace(fileName(v));
  return set;
}

NameSet getRequiredModelNames(Repo repo, const std::optional<std::string>& variant) {
  switch (static_cast<Repo::Case>(repo)) {
    case Repo::vad: return VAD::requiredModels();
    case Repo::parakeet:
    case Repo::parakeetV2: return ASR::requiredModels();
    case Repo::parakeetCtc110m:
    case Repo::parakeetCtc06b: return CTC::requiredModels();
    case Repo::parakeetEou160:
    case Repo::parakeetEou320: return ParakeetEOU::requiredModels();
    case Repo::diarizer:
      return variant && *variant == "offline" ? OfflineDiarizer::requiredModels() : Diarizer::requiredModels();
    case Repo::kokoro: return TTS::requiredModels();
    case Repo::sortformer: return Sortformer::requiredModels();
    case Repo::pocketTts: return PocketTTS::requiredModels();
    case Repo::qwen3Asr: return Qwen3ASR::requiredModels();
  }
  return {};
}

}  // namespace ModelNames
}  // namespace corvane
