#pragma once
// The bundle descriptor: `<Name>.mlmodelc/coremldata.bin`, a UTF-8 JSON object
//
//   {
//     "format": "onnx-bundle", "version": 1,
//     "graph": "model.onnx",                      // optional; a plain file name in the bundle
//     "inputs": [
//       {"name": "audio", "dataType": "float32", "shape": [1, 1, 160000],
//        "enumeratedShapes": [[1, 1, 160000], [2, 1, 160000]],   // or
//        "sizeRanges": [[1, 32], [1, 1], [160000, -1]],          // [lower, upper], -1 = unbounded
//        "graphName": "audio_in", "optional": false,               // all three optional
//        "absentValue": 0}                                          // fed, in the default shape, when left out
//     ],
//     "outputs": [{"name": "segments", "dataType": "float32", "shape": [1, 589, 7], "graphName": "..."}],
//     "states": [{"name": "kv", "dataType": "float32", "shape": [2, 1, 64],
//                 "graphName": "kv", "graphOutputName": "kv_out"}],
//     "metadata": {"author": "..."},
//     "adapter": {"kind": "kaldi-fbank", ...}    // optional, see below
//   }
//
// "adapter" names code of ours that computes the outputs where a published graph alone cannot
// give the features callers expect (ModelAdapter.hpp; Platform/NeuralAdapters/AdapterKinds.cpp
// lists the kinds). Its other keys are the kind's options. "graph" is then the file the adapter reads, if it reads one,
// and the features are listed where the kind takes them from the descriptor (a filter bank,
// pooling, a projection); kinds that derive them from their graph (Whisper's) take none:
//   {..., "adapter": {"kind": "kaldi-fbank", "melBins": 80}, "inputs": [...], "outputs": [...]}
//   {..., "graph": "preprocessor_config.json", "adapter": {"kind": "whisper-log-mel"}}
//   {..., "graph": "encoder_model.onnx", "adapter": {"kind": "whisper-encoder", "melBands": 80}}
//   {..., "graph": "decoder_model_merged.onnx",
//    "adapter": {"kind": "whisper-decoder", "alignmentHeads": [[5, 3], [5, 9]]}}   // [layer, head]
//
// dataType is one of "float16", "float32", "float64", "int32"; the graph may use int64 where the
// feature is int32 (converted both ways). Outputs keep the listed order. A state's graph input is
// `graphName` (default: its name) and its graph output `graphOutputName` (default: graphName +
// "_out"). Shapes are checked as untrusted input: positive sizes, rank at most 16, no overflow.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/NeuralRuntime/ModelDescription.hpp"

namespace platform::nn {

inline constexpr const char* kDescriptorFileName = "coremldata.bin";
inline constexpr const char* kDescriptorFormat = "onnx-bundle";
inline constexpr const char* kDefaultGraphFileName = "model.onnx";

struct AdapterDescriptor {
  std::string kind;
  std::string options;  // the whole "adapter" object as JSON text: each kind reads its own keys
  bool operator==(const AdapterDescriptor&) const = default;
};

struct BundleDescriptor {
  std::string graphFileName = kDefaultGraphFileName;  // empty for an adapter that names no graph
  ModelDescription description;
  std::optional<AdapterDescriptor> adapter;  // none: the graph alone computes the outputs
};

// Parses descriptor text. Throws ModelError(kBadDescriptor) with `bundleName` in the detail.
BundleDescriptor parseBundleDescriptor(std::string_view text, const std::string& bundleName);
// Reads `<bundle>/coremldata.bin` and parses it. Throws ModelError(kBundleMissing) when the
// bundle is not a folder, (kBadDescriptor) when the file is missing, not JSON or not ours.
BundleDescriptor readBundleDescriptor(const std::filesystem::path& bundle);

}  // namespace platform::nn
