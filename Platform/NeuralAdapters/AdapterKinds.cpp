#include "Platform/NeuralAdapters/AdapterKinds.hpp"

#include <map>
#include <string>

namespace platform::nn::detail {
namespace {

using Factory = std::unique_ptr<const ModelAdapter> (*)(const AdapterContext&);

// Every adapter kind a descriptor may name.
const std::map<std::string, Factory>& factories() {
  static const std::map<std::string, Factory> table = {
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
  return table;
}

}  // namespace

std::unique_ptr<const ModelAdapter> makeAdapter(const AdapterContext& context) {
  auto it = factories().find(context.adapter.kind);
  if (it == factories().end()) context.fail(ModelErrc::kBadDescriptor, "unknown adapter \"" + context.adapter.kind + "\"");
  return it->second(context);
}

}  // namespace platform::nn::detail
