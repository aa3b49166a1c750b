#pragma once
// The adapter kinds a bundle's descriptor may name, by the file of this folder that makes each.
// The runtime below reaches them only through its table of kinds, which AdapterKinds.cpp fills.

#include <memory>

#include "Platform/NeuralRuntime/ModelAdapter.hpp"

namespace platform::nn::detail {

std::unique_ptr<const ModelAdapter> makeKaldiFbankAdapter(const AdapterContext& context);       // KaldiFbankAdapter.cpp
std::unique_ptr<const ModelAdapter> makeWeightedPoolingAdapter(const AdapterContext& context);  // WeightedPoolingAdapter.cpp
std::unique_ptr<const ModelAdapter> makeMaskedEmbeddingAdapter(const AdapterContext& context);  // MaskedEmbeddingAdapter.cpp
std::unique_ptr<const ModelAdapter> makePldaAdapter(const AdapterContext& context);             // PldaAdapter.cpp
std::unique_ptr<const ModelAdapter> makeWhisperLogMel(const AdapterContext& context);           // WhisperFrontEnd.cpp
std::unique_ptr<const ModelAdapter> makeWhisperEncoder(const AdapterContext& context);          // WhisperFrontEnd.cpp
std::unique_ptr<const ModelAdapter> makeWhisperDecoder(const AdapterContext& context);          // WhisperDecoderShim.cpp
std::unique_ptr<const ModelAdapter> makeQwen3Decoder(const AdapterContext& context);            // Qwen3DecoderShim.cpp
std::unique_ptr<const ModelAdapter> makeQwen3AudioEncoder(const AdapterContext& context);       // Qwen3AudioEncoder.cpp
std::unique_ptr<const ModelAdapter> makeTokenEmbedding(const AdapterContext& context);          // TokenEmbedding.cpp
std::unique_ptr<const ModelAdapter> makePocketTtsMimiDecoder(const AdapterContext& context);    // PocketTtsMimiDecoderAdapter.cpp
std::unique_ptr<const ModelAdapter> makePocketTtsFlowLm(const AdapterContext& context);         // PocketTtsFlowLmAdapter.cpp
std::unique_ptr<const ModelAdapter> makePreEncodeCacheAdapter(const AdapterContext& context);   // PreEncodeCacheAdapter.cpp
std::unique_ptr<const ModelAdapter> makeSortformerStreamingAdapter(const AdapterContext& context);  // SortformerStreamingAdapter.cpp
std::unique_ptr<const ModelAdapter> makeSileroVadAdapter(const AdapterContext& context);        // SileroVadAdapter.cpp
std::unique_ptr<const ModelAdapter> makeNeMoLogMel(const AdapterContext& context);              // CtcAdapters.cpp
std::unique_ptr<const ModelAdapter> makeCtcEncoder(const AdapterContext& context);              // CtcAdapters.cpp

}  // namespace platform::nn::detail
