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
//     "adapter": {"kind": "kaldiFbank", ...}     // optional: see ModelAdapter.hpp
//   }
//
// dataType is one of "float16", "float32", "float64", "int32"; the graph may use int64 where the
// feature is int32 (converted both ways). Outputs keep the listed order. A state's graph input is
// `graphName` (default: its name) and its graph output `graphOutputName` (default: graphName +
// "_out"). Shapes are checked as untrusted input: positive sizes, rank at most 16, no overflow.

#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/NeuralRuntime/ModelDescription.hpp"

namespace platform::nn {

inline constexpr const char* kDescriptorFileName = "coremldata.bin";
inline constexpr const char* kDescriptorFormat = "onnx-bundle";
inline constexpr const char* kDefaultGraphFileName = "model.onnx";

struct BundleDescriptor {
  std::string graphFileName = kDefaultGraphFileName;
  ModelDescription description;
  std::string adapterKind;     // empty: the graph alone computes the outputs
  std::string adapterOptions;  // the whole "adapter" object, as JSON text
};

// Parses descriptor text. Throws ModelError(kBadDescriptor) with `bundleName` in the detail.
BundleDescriptor parseBundleDescriptor(std::string_view text, const std::string& bundleName);
// Reads `<bundle>/coremldata.bin` and parses it. Throws ModelError(kBundleMissing) when the
// bundle is not a folder, (kBadDescriptor) when the file is missing, not JSON or not ours.
BundleDescriptor readBundleDescriptor(const std::filesystem::path& bundle);

}  // namespace platform::nn
