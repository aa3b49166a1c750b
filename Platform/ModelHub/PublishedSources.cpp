// The published sources of the program's speech models: one row per model id, the only place that
// names published repositories and their files. A new family adds its rows here (see
// PublishedSource.hpp for the fields and PublishedFetch.hpp for the converters).

#include "Platform/ModelHub/PublishedSource.hpp"

namespace platform::modelhub {

namespace {

// Parakeet TDT 0.6B from the maker's NeMo export: the front end ("nemo128"), the encoder and the
// prediction and joint networks fused in one graph ("decoder_joint", raw logits of the pieces, the
// blank and 5 durations). The fused graph serves as both Decoder (priming: its frame input is then
// zero, which the states do not depend on) and JointDecision; "vocab.txt" becomes the vocabulary
// file the loader reads. The versions differ in their pieces only, which the files carry.
PublishedSource parakeetTdt(std::string key, std::string modelId, std::string repository) {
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
  row.key = std::move(key);
  row.modelId = std::move(modelId);
  row.repository = std::move(repository);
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

// v3: 8192 pieces, the blank 8192, 8198 logits.
PublishedSource parakeetTdtV3() {
  return parakeetTdt("parakeet-tdt-0.6b-v3", "CorvaneInference/parakeet-tdt-0.6b-v3-coreml",
                     "istupakov/parakeet-tdt-0.6b-v3-onnx");
}

// v2 (English): 1024 pieces, the blank 1024, 1030 logits.
PublishedSource parakeetTdtV2() {
  return parakeetTdt("parakeet-tdt-0.6b-v2", "CorvaneInference/parakeet-tdt-0.6b-v2-coreml",
                     "istupakov/parakeet-tdt-0.6b-v2-onnx");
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
PublishedSource offlineDiarizerRow(const char* key, const char* repository) {
  PublishedSource row;
  row.key = key;
  row.modelId = "CorvaneInference/speaker-diarization-coreml";
  row.modelSet = "offline";
  row.repository = repository;
  return row;
}

// "input_values" [B, 1, N] -> "logits" [B, F, 7]: powerset log-probabilities, classes in the
// diarizer's order (none, 1, 2, 3, 1+2, 1+3, 2+3).
PublishedSource diarizerSegmentation() {
  PublishedSource row = offlineDiarizerRow("pyannote-segmentation-3.0", "onnx-community/pyannote-segmentation-3.0");
  row.variant = "fp32";  // 6 MB: nothing to save by quantizing
  row.bundles = {{"Segmentation.mlmodelc",
                  {{"fp32", {"onnx/model.onnx"}}, {"int8", {"onnx/model_int8.onnx"}}},
                  R"({
  "inputs": [{"name": "audio", "graphName": "input_values", "dataType": "float32", "shape": [1, 1, 160000],
              "sizeRanges": [[1, 32], [1, 1], [160000, 160000]]}],
  "outputs": [{"name": "segments", "graphName": "logits", "dataType": "float32"}]
})"}};
  return row;
}

// "feats" [B, T, 80] -> "embs" [B, 256], pooling over all frames inside the graph and without a
// front end: FBank is our Kaldi filter bank (the front end it was trained on), and Embedding the
// graph cut before its pooling, with a pooling that weighs each frame (the runtime's adapters).
PublishedSource diarizerEmbedding() {
  PublishedSource row = offlineDiarizerRow("wespeaker-voxceleb-resnet34-lm", "Wespeaker/wespeaker-voxceleb-resnet34-LM");
  row.bundles = {{"FBank.mlmodelc",
                  {{"", {}}},
                  R"({
  "adapter": {"kind": "kaldi-fbank", "sampleRate": 16000, "melBins": 80, "frameLength": 400, "frameShift": 160,
              "lowFrequency": 20, "preemphasis": 0.97, "scale": 32768, "subtractMean": true},
  "inputs": [{"name": "audio", "dataType": "float32", "shape": [1, 1, 160000]}],
  "outputs": [{"name": "fbank_features", "dataType": "float32", "shape": [1, 998, 80]}]
})"},
                 {"Embedding.mlmodelc",
                  {{"", {"voxceleb_resnet34_LM.onnx"}}},
                  R"({
  "adapter": {"kind": "weighted-stats-pooling", "weights": "weights"},
  "inputs": [{"name": "fbank_features", "graphName": "feats", "dataType": "float32", "shape": [1, 998, 80]},
             {"name": "weights", "dataType": "float32", "shape": [1, 589]}],
  "outputs": [{"name": "embedding", "graphName": "embs", "dataType": "float32", "shape": [1, 256]}]
})"}};
  return row;
}

// The PLDA of that embedding (mu, tr, psi) and its x-vector transform (mean1, mean2, lda): the
// projection PldaRho and psi' are derived from them. The repository is gated.
PublishedSource diarizerPlda() {
  PublishedSource row = offlineDiarizerRow("speaker-diarization-community-1", "pyannote/speaker-diarization-community-1");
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

// Silero's voice-activity graph (MIT), 2 MB: "input" [1, 64 + 512], "state" [2, 1, 128] and, in the
// graph for both rates, "sr" -> "output" [1, 1] and "stateN". The runtime's adapter steps it over
// the detector's 4096-sample chunks.
PublishedSource sileroVad() {
  PublishedSource row;
  row.key = "silero-vad";
  row.modelId = "CorvaneInference/silero-vad-coreml";
  row.repository = "onnx-community/silero-vad";
  row.variant = "fp32";
  row.bundles = {{"silero-vad-unified-256ms-v6.0.0.mlmodelc",
                  {{"fp32", {"onnx/model.onnx"}}},
                  R"({"adapter": {"kind": "silero-vad-256ms"}})"}};
  return row;
}

// Parakeet CTC 0.6B (English, CC-BY-4.0) in the transformers layout, for vocabulary boosting: the
// encoder and CTC head in one graph (features, the valid frames -> raw logits of the 1024 pieces
// and the blank, 8 x subsampled), int8 by default. The front end is the runtime's NeMo log-mel,
// configured by the export's preprocessor_config.json; the vocabulary and the blank come from
// tokenizer.json and config.json. The graph's names are not fixed across exporters: the adapter
// binds it by position, frame-major features unless the graph says otherwise.
PublishedSource parakeetCtc06b() {
  PublishedSource row;
  row.key = "parakeet-ctc-0.6b";
  row.modelId = "CorvaneInference/parakeet-ctc-0.6b-coreml";
  row.repository = "onnx-community/parakeet-ctc-0.6b-ONNX";
  row.variant = "int8";
  row.bundles = {
      {"MelSpectrogram.mlmodelc", {{"", {"preprocessor_config.json"}}}, R"({"adapter": {"kind": "nemo-log-mel"}})"},
      {"AudioEncoder.mlmodelc",
       {{"int8", {"onnx/model_int8.onnx", "onnx/model_int8.onnx_data"}},
        {"fp32", {"onnx/model.onnx", "onnx/model.onnx_data"}}},
       R"({"adapter": {"kind": "ctc-encoder", "melBands": 80, "classes": 1025, "layout": "frames-bands"}})"},
  };
  row.dataFiles = {{"vocab.json", {"tokenizer.json", "config.json"}, "ctc-vocabulary-from-tokenizer"},
                   {"tokenizer.json", {"tokenizer.json"}},
                   {"tokenizer_config.json", {"tokenizer.json"}, "ctc-tokenizer-config"}};
  return row;
}

// Parakeet TDT-CTC 110M (English) as sherpa-onnx exports its CTC branch: one float32 graph
// (band-major features "audio_signal" [B, 80, T] and "length" -> "logprobs" [B, T', 1025]) and
// "tokens.txt" ("<piece> <id>" lines, the blank "<blk>" last). No front end and no tokenizer are
// published: the front end is the runtime's NeMo log-mel at 80 bands, normalised as NeMo's
// "per_feature"; the tokenizer is made from tokens.txt (CtcPublishedFiles.hpp).
PublishedSource parakeetCtc110m() {
  PublishedSource row;
  row.key = "parakeet-ctc-110m";
  row.modelId = "CorvaneInference/parakeet-ctc-110m-coreml";
  row.repository = "csukuangfj/sherpa-onnx-nemo-parakeet_tdt_ctc_110m-en-36000";
  row.variant = "fp32";
  row.bundles = {
      {"MelSpectrogram.mlmodelc", {{"", {}}}, R"({"adapter": {"kind": "nemo-log-mel", "melBands": 80}})"},
      {"AudioEncoder.mlmodelc",
       {{"fp32", {"model.onnx"}}},
       R"({"adapter": {"kind": "ctc-encoder", "melBands": 80, "classes": 1025, "layout": "bands-frames"}})"},
  };
  row.dataFiles = {{"vocab.json", {"tokens.txt"}, "ctc-vocabulary-from-tokens"},
                   {"tokenizer.json", {"tokens.txt"}, "sentencepiece-tokenizer-from-tokens"},
                   {"tokenizer_config.json", {"tokens.txt"}, "ctc-tokenizer-config"}};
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
      sileroVad(),
      parakeetTdtV2(),
      parakeetCtc06b(),
      parakeetCtc110m(),
  };
  return table;
}

}  // namespace platform::modelhub
