#include "Platform/NeuralAdapters/AdapterKinds.hpp"

#include <string>

namespace platform::nn::detail {
namespace {

using Factory = AdapterFactory;

// Every adapter kind a descriptor may name.
constexpr std::pair<const char*, Factory> kKinds[] = {
    {"kaldi-fbank", makeKaldiFbankAdapter},
    {"weighted-stats-pooling", makeWeightedPoolingAdapter},
    {"masked-embedding", makeMaskedEmbeddingAdapter},
    {"plda-rho", makePldaAdapter},
    {"whisper-log-mel", makeWhisperLogMel},
    {"whisper-encoder", makeWhisperEncoder},
    {"whisper-decoder", makeWhisperDecoder},
    {"qwen3-decoder", makeQwen3Decoder},
    {"qwen3-audio-encoder", makeQwen3AudioEncoder},
    {"token-embedding", makeTokenEmbedding},
    {"pocket-tts-flow-lm", makePocketTtsFlowLm},
    {"pocket-tts-mimi-decoder", makePocketTtsMimiDecoder},
    {"pre-encode-cache", makePreEncodeCacheAdapter},
    {"sortformer-streaming", makeSortformerStreamingAdapter},
    {"silero-vad-256ms", makeSileroVadAdapter},
    {"nemo-log-mel", makeNeMoLogMel},
    {"ctc-encoder", makeCtcEncoder},
};

}  // namespace
}  // namespace platform::nn::detail

// Fills the runtime's table. Runs before main through the initializer below; this library's CMake
// target makes the linker keep this file in every program that links it (nothing else refers to
// it, and an archive member nobody refers to is left out, kinds and all).
extern "C" void verbatrix_register_adapter_kinds() {
  for (const auto& [kind, factory] : platform::nn::detail::kKinds) platform::nn::detail::registerAdapterKind(kind, factory);
}

namespace {
const bool kRegistered = (verbatrix_register_adapter_kinds(), true);
}  // namespace
