// The published sources of the program's speech models: one row per model id, the only place that
// names published repositories and their files. A new family adds its rows here (see
// PublishedSource.hpp for the fields and PublishedFetch.hpp for the converters).

#include "Platform/ModelHub/PublishedSource.hpp"

namespace platform::modelhub {

namespace {

// GigaAM v3, CTC head: "features" [B, 64, T] log-mel of a plain periodic Hann window, and the
// lengths, give "log_probs" [B, (T - 1) / 4 + 1, 34] over the space, the 32 letters and the blank.
PublishedSource gigaamV3Ctc() {
  PublishedSource row;
  row.key = "gigaam-v3-ctc";
  row.modelId = "gigaam-v3-onnx";
  row.repository = "istupakov/gigaam-v3-onnx";
  row.variant = "int8";
  row.bundles = {{"v3_ctc.mlmodelc",
                  {{"int8", {"v3_ctc.int8.onnx"}}, {"fp32", {"v3_ctc.onnx"}}},
                  R"({
  "inputs": [
    {"name": "features", "dataType": "float32", "shape": [1, 64, 2999], "sizeRanges": [[1, 1], [64, 64], [1, -1]]},
    {"name": "feature_lengths", "dataType": "int32", "shape": [1]}
  ],
  "outputs": [{"name": "log_probs", "dataType": "float32"}],
  "metadata": {"featureWindow": "hann"}
})"}};
  row.dataFiles = {{"v3_vocab.txt", {"v3_vocab.txt"}}};
  return row;
}

}  // namespace

std::span<const PublishedSource> publishedSourceTable() {
  static const std::vector<PublishedSource> table = {
      gigaamV3Ctc(),
  };
  return table;
}

}  // namespace platform::modelhub
