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
  row.dataFiles = {{"tokenizer.json", {"tokenizer.json"}}, {"tokenizer_config.json", {"tokenizer_config.json"}}};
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

// The offline diarizer's four bundles and its PLDA parameters come from three repositories, one
// row each under the diarizer's id and its "offline" set, laid out together in one folder. Sizes
// of one 10 s window at 16 kHz: 160000 samples, 589 segmentation frames (a field of 991 samples
// every 270), 998 filter-bank frames (25 ms every 10 ms, no padding), embeddings of 256 values,
// PLDA features of 128.
PublishedSource diarizerRow(const char* key, const char* repository, const char* modelSet = "offline") {
  PublishedSource row;
  row.key = key;
  row.modelId = "CorvaneInference/speaker-diarization-coreml";
  row.modelSet = modelSet;
  row.repository = repository;
  return row;
}

// "input_values" [B, 1, N] -> "logits" [B, F, 7]: powerset log-probabilities, classes in the
// diarizer's order (none, 1, 2, 3, 1+2, 1+3, 2+3).
constexpr const char* kSegmentationRepository = "onnx-community/pyannote-segmentation-3.0";
std::map<std::string, std::vector<std::string>> segmentationFiles() {
  return {{"fp32", {"onnx/model.onnx"}}, {"int8", {"onnx/model_int8.onnx"}}};
}
constexpr const char* kSegmentationDescriptor = R"({
  "inputs": [{"name": "audio", "graphName": "input_values", "dataType": "float32", "shape": [1, 1, 160000],
              "sizeRanges": [[1, 32], [1, 1], [160000, 160000]]}],
  "outputs": [{"name": "segments", "graphName": "logits", "dataType": "float32"}]
})";

PublishedSource diarizerSegmentation() {
  PublishedSource row = diarizerRow("pyannote-segmentation-3.0", kSegmentationRepository);
  row.variant = "fp32";  // 6 MB: nothing to save by quantizing
  row.bundles = {{"Segmentation.mlmodelc", segmentationFiles(), kSegmentationDescriptor}};
  return row;
}

// "feats" [B, T, 80] -> "embs" [B, 256], pooling over all frames inside the graph and without a
// front end: FBank is our Kaldi filter bank (the front end it was trained on), and Embedding the
// graph cut at its pooling, with a pooling that weighs each frame (the runtime's adapters).
constexpr const char* kEmbeddingRepository = "Wespeaker/wespeaker-voxceleb-resnet34-LM";
constexpr const char* kEmbeddingGraph = "voxceleb_resnet34_LM.onnx";
constexpr const char* kFbankDescriptor = R"({
  "adapter": {"kind": "kaldi-fbank", "sampleRate": 16000, "melBins": 80, "frameLength": 400, "frameShift": 160,
              "lowFrequency": 20, "preemphasis": 0.97, "scale": 32768, "subtractMean": true},
  "inputs": [{"name": "audio", "dataType": "float32", "shape": [1, 1, 160000]}],
  "outputs": [{"name": "fbank_features", "dataType": "float32", "shape": [1, 998, 80]}]
})";
constexpr const char* kPooledEmbeddingDescriptor = R"({
  "adapter": {"kind": "weighted-stats-pooling", "weights": "weights"},
  "inputs": [{"name": "fbank_features", "graphName": "feats", "dataType": "float32", "shape": [1, 998, 80]},
             {"name": "weights", "dataType": "float32", "shape": [1, 589]}],
  "outputs": [{"name": "embedding", "graphName": "embs", "dataType": "float32", "shape": [1, 256]}]
})";

PublishedSource diarizerEmbedding() {
  PublishedSource row = diarizerRow("wespeaker-voxceleb-resnet34-lm", kEmbeddingRepository);
  row.bundles = {{"FBank.mlmodelc", {{"", {}}}, kFbankDescriptor},
                 {"Embedding.mlmodelc", {{"", {kEmbeddingGraph}}}, kPooledEmbeddingDescriptor}};
  return row;
}

// The PLDA of that embedding (mu, tr, psi) and its x-vector transform (mean1, mean2, lda): the
// projection PldaRho and psi' are derived from them. The repository is gated.
PublishedSource diarizerPlda() {
  PublishedSource row = diarizerRow("speaker-diarization-community-1", "pyannote/speaker-diarization-community-1");
  row.bundles = {{"PldaRho.mlmodelc",
                  {{"", {"plda/xvec_transform.npz", "plda/plda.npz"}}},
                  R"({
  "adapter": {"kind": "plda-rho", "transform": "xvec_transform.npz", "plda": "plda.npz"},
  "inputs": [{"name": "embeddings", "dataType": "float32", "shape": [1, 256], "sizeRanges": [[1, 32], [256, 256]]}],
  "outputs": [{"name": "rho", "dataType": "float32", "shape": [1, 128]}]
})"}};
  row.dataFiles = {{"plda-parameters.json", {"plda/xvec_transform.npz", "plda/plda.npz"}, "plda-psi"}};
  return row;
}

// The online diarizer's two bundles, under the diarizer's id without a set and the bundle names
// its loader asks for, from the same two repositories (and under the same keys) as the offline
// diarizer's segmentation and embedding. Its embedding contract ("waveform" [3, 160000] and one
// speaker's "mask" [3, 589] -> "embedding", row 0 of each) is the offline diarizer's filter bank
// and pooled embedding chained in one bundle.
PublishedSource onlineDiarizerSegmentation() {
  PublishedSource row = diarizerRow("pyannote-segmentation-3.0", kSegmentationRepository, "");
  row.variant = "fp32";
  row.bundles = {{"pyannote_segmentation.mlmodelc", segmentationFiles(), kSegmentationDescriptor}};
  return row;
}

PublishedSource onlineDiarizerEmbedding() {
  PublishedSource row = diarizerRow("wespeaker-voxceleb-resnet34-lm", kEmbeddingRepository, "");
  row.bundles = {{"wespeaker_v2.mlmodelc",
                  {{"", {kEmbeddingGraph}}},
                  std::string(R"({
  "adapter": {"kind": "masked-embedding", "waveform": "waveform", "mask": "mask",
              "frontEnd": )") + kFbankDescriptor + R"(,
              "embedding": )" + kPooledEmbeddingDescriptor + R"(},
  "inputs": [{"name": "waveform", "dataType": "float32", "shape": [3, 160000]},
             {"name": "mask", "dataType": "float32", "shape": [3, 589]}],
  "outputs": [{"name": "embedding", "dataType": "float32", "shape": [1, 256]}]
})"}};
  return row;
}

}  // namespace

std::span<const PublishedSource> publishedSourceTable() {
  static const std::vector<PublishedSource> table = {
      parakeetTdtV3(),
      gigaamV3Ctc(),
      whisperSmall(),
      whisperLargeV3Turbo(),
      diarizerSegmentation(),
      diarizerEmbedding(),
      diarizerPlda(),
      onlineDiarizerSegmentation(),
      onlineDiarizerEmbedding(),
  };
  return table;
}

}  // namespace platform::modelhub
