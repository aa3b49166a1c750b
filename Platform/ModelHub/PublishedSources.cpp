// The published sources of the program's speech models: one row per model id, the only place that
// names published repositories and their files. A new family adds its rows here (see
// PublishedSource.hpp for the fields and PublishedFetch.hpp for the converters).

#include "Platform/ModelHub/PublishedSource.hpp"

namespace platform::modelhub {

namespace {

// Parakeet TDT 0.6B v3 from the maker's NeMo export: the front end ("nemo128"), the encoder and the
// prediction and joint networks fused in one graph ("decoder_joint", raw logits of the 8192 pieces,
// the blank and 5 durations). The fused graph serves as both Decoder (priming: its frame input is
// then zero, which the states do not depend on) and JointDecision; "vocab.txt" becomes the
// vocabulary file the loader reads.
PublishedSource parakeetTdtV3() {
  constexpr const char* decoderJoint = R"({
  "inputs": [
    {"name": "encoder_step", "graphName": "encoder_outputs", "dataType": "float32", "shape": [1, 1024, 1], "absentValue": 0},
    {"name": "targets", "dataType": "int32", "shape": [1, 1]},
    {"name": "target_length", "dataType": "int32", "shape": [1]},
    {"name": "h_in", "graphName": "input_states_1", "dataType": "float32", "shape": [2, 1, 640]},
    {"name": "c_in", "graphName": "input_states_2", "dataType": "float32", "shape": [2, 1, 640]}
  ],
  "outputs": [
    {"name": "logits", "graphName": "outputs", "dataType": "float32"},
    {"name": "h_out", "graphName": "output_states_1", "dataType": "float32"},
    {"name": "c_out", "graphName": "output_states_2", "dataType": "float32"}
  ]
})";
  const std::map<std::string, std::vector<std::string>> decoderJointFiles = {
      {"int8", {"decoder_joint-model.int8.onnx"}}, {"fp32", {"decoder_joint-model.onnx"}}};
  PublishedSource row;
  row.key = "parakeet-tdt-0.6b-v3";
  row.modelId = "CorvaneInference/parakeet-tdt-0.6b-v3-coreml";
  row.repository = "istupakov/parakeet-tdt-0.6b-v3-onnx";
  row.variant = "int8";
  row.bundles = {
      {"Preprocessor.mlmodelc", {{"", {"nemo128.onnx"}}}, R"({
  "inputs": [
    {"name": "audio_signal", "graphName": "waveforms", "dataType": "float32", "shape": [1, 240000], "sizeRanges": [[1, 1], [1, -1]]},
    {"name": "audio_length", "graphName": "waveforms_lens", "dataType": "int32", "shape": [1]}
  ],
  "outputs": [
    {"name": "mel", "graphName": "features", "dataType": "float32"},
    {"name": "mel_length", "graphName": "features_lens", "dataType": "int32"}
  ]
})"},
      {"Encoder.mlmodelc",
       {{"int8", {"encoder-model.int8.onnx"}}, {"fp32", {"encoder-model.onnx", "encoder-model.onnx.data"}}}, R"({
  "inputs": [
    {"name": "mel", "graphName": "audio_signal", "dataType": "float32", "shape": [1, 128, 1501], "sizeRanges": [[1, 1], [128, 128], [1, -1]]},
    {"name": "mel_length", "graphName": "length", "dataType": "int32", "shape": [1]}
  ],
  "outputs": [
    {"name": "encoder", "graphName": "outputs", "dataType": "float32"},
    {"name": "encoder_length", "graphName": "encoded_lengths", "dataType": "int32"}
  ]
})"},
      {"Decoder.mlmodelc", decoderJointFiles, decoderJoint},
      {"JointDecision.mlmodelc", decoderJointFiles, decoderJoint},
  };
  row.dataFiles = {{"parakeet_vocab.json", {"vocab.txt"}, "piece-vocabulary-json"}};
  return row;
}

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

// Whisper in its timestamped exports, whose merged decoder (one graph for the first step and for
// the steps with a cache) also returns the cross-attention that word timing reads through the
// checkpoint's alignment heads ([layer, head]). The neural runtime's adapters supply what the files
// lack: the log-mel front end (configured by the export's preprocessor_config.json), the encoder
// output in our layout and the decoder's single-step contract over its key-value cache. float32 by
// default; weights beyond 2 GB lie beside their graph in "<graph>_data".
PublishedSource whisper(std::string key, std::string modelId, std::string repository, int melBands,
                        bool encoderData, const char* alignmentHeads) {
  PublishedSource row;
  row.key = std::move(key);
  row.modelId = std::move(modelId);
  row.repository = std::move(repository);
  row.variant = "fp32";
  std::vector<std::string> encoder = {"onnx/encoder_model.onnx"};
  if (encoderData) encoder.push_back("onnx/encoder_model.onnx_data");
  row.bundles = {
      {"MelSpectrogram.mlmodelc", {{"", {"preprocessor_config.json"}}}, R"({"adapter": {"kind": "whisper-log-mel"}})"},
      {"AudioEncoder.mlmodelc",
       {{"fp32", encoder}, {"int8", {"onnx/encoder_model_int8.onnx"}}},
       R"({"adapter": {"kind": "whisper-encoder", "melBands": )" + std::to_string(melBands) + "}}"},
      {"TextDecoder.mlmodelc",
       {{"fp32", {"onnx/decoder_model_merged.onnx"}}, {"int8", {"onnx/decoder_model_merged_int8.onnx"}}},
       R"({"adapter": {"kind": "whisper-decoder", "alignmentHeads": )" + std::string(alignmentHeads) + "}}"},
  };
  row.dataFiles = {{"tokenizer.json", {"tokenizer.json"}}};
  return row;
}

// The app's default recognizer.
PublishedSource whisperSmall() {
  return whisper("whisper-small", "openai_whisper-small", "onnx-community/whisper-small_timestamped", 80, false,
                 "[[5, 3], [5, 9], [8, 0], [8, 4], [8, 7], [8, 8], [9, 0], [9, 7], [9, 9], [10, 5]]");
}

// "whisper-large-turbo": OpenAI's large-v3-turbo, the 2024-09-30 release (large-v3's encoder with
// four decoder layers), whose encoder is larger than 2 GB.
PublishedSource whisperLargeV3Turbo() {
  return whisper("whisper-large-v3-turbo", "openai_whisper-large-v3_turbo",
                 "onnx-community/whisper-large-v3-turbo_timestamped", 128, true,
                 "[[2, 4], [2, 11], [3, 3], [3, 6], [3, 11], [3, 14]]");
}

}  // namespace

std::span<const PublishedSource> publishedSourceTable() {
  static const std::vector<PublishedSource> table = {
      parakeetTdtV3(),
      gigaamV3Ctc(),
      whisperSmall(),
      whisperLargeV3Turbo(),
  };
  return table;
}

}  // namespace platform::modelhub
