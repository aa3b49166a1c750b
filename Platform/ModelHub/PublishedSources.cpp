// The published sources of the program's speech models: one row per model id, the only place that
// names published repositories and their files. A new family adds its rows here (see
// PublishedSource.hpp for the fields and PublishedFetch.hpp for the converters).

#include "Platform/ModelHub/PublishedSource.hpp"

namespace platform::modelhub {

namespace {

// The prediction and joint networks of a published NeMo transducer fused in one graph
// ("decoder_joint": raw logits): it serves as both the decoder bundle (priming: its frame input is
// then zero, which the states do not depend on) and the joint. `frameWidth` is the encoder's
// width, `stateLayers` the LSTM's layers (of 640).
std::string fusedDecoderJointDescriptor(int frameWidth, int stateLayers) {
  const std::string state = "[" + std::to_string(stateLayers) + ", 1, 640]";
  return R"({
  "inputs": [
    {"name": "encoder_step", "graphName": "encoder_outputs", "dataType": "float32", "shape": [1, )" +
         std::to_string(frameWidth) + R"(, 1], "absentValue": 0},
    {"name": "targets", "dataType": "int32", "shape": [1, 1]},
    {"name": "target_length", "dataType": "int32", "shape": [1]},
    {"name": "h_in", "graphName": "input_states_1", "dataType": "float32", "shape": )" + state + R"(},
    {"name": "c_in", "graphName": "input_states_2", "dataType": "float32", "shape": )" + state + R"(}
  ],
  "outputs": [
    {"name": "logits", "graphName": "outputs", "dataType": "float32"},
    {"name": "h_out", "graphName": "output_states_1", "dataType": "float32"},
    {"name": "c_out", "graphName": "output_states_2", "dataType": "float32"}
  ]
})";
}

// Parakeet TDT 0.6B from the maker's NeMo export: the front end ("nemo128"), the encoder and the
// prediction and joint networks fused in one graph (raw logits of the pieces, the blank and 5
// durations) serving as Decoder and JointDecision; "vocab.txt" becomes the vocabulary file the
// loader reads. The versions differ in their pieces only, which the files carry.
PublishedSource parakeetTdt(std::string key, std::string modelId, std::string repository) {
  const std::string decoderJoint = fusedDecoderJointDescriptor(1024, 2);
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

// Qwen3-ASR 0.6B from the OpenVoiceOS export (of the maker's transformers checkpoint): the audio
// encoder ("encoder", a spectrogram [1, 128, T] -> the projected audio embeddings [1, N, 1024]),
// the token-embedding graph ("embed_tokens") and a merged prefill and decode graph ("decoder") over
// a 28-layer key-value cache; the runtime's adapters give them our per-second encoder and stateful
// decoder contracts. The embedding file is the table the token-embedding graph looks up, read from
// its float32 file in either variant (the int8 variant quantizes the matrix products, which a
// lookup does not have); that graph also serves as the single-step embedding model the hub client
// requires. The quantized graphs' ".int8" suffix and the float32 decoder's weights file
// "decoder.onnx.data" follow the exporter's convention and are unconfirmed against the repository:
// a name it lacks fails the fetch, naming the file, before anything is downloaded.
PublishedSource qwen3Asr() {
  PublishedSource row;
  row.key = "qwen3-asr-0.6b";
  row.modelId = "CorvaneInference/qwen3-asr-0.6b-coreml/f32";
  row.repository = "OpenVoiceOS/qwen3-asr-0.6b-onnx";
  row.variant = "int8";
  row.bundles = {
      {"qwen3_asr_audio_encoder.mlmodelc",
       {{"int8", {"encoder.int8.onnx"}}, {"fp32", {"encoder.onnx"}}},
       R"({"adapter": {"kind": "qwen3-audio-encoder"}})"},
      {"qwen3_asr_decoder_stateful.mlmodelc",
       {{"int8", {"decoder.int8.onnx"}}, {"fp32", {"decoder.onnx", "decoder.onnx.data"}}},
       R"({"adapter": {"kind": "qwen3-decoder"}})"},
      {"qwen3_asr_embedding.mlmodelc", {{"", {"embed_tokens.onnx"}}}, R"({"adapter": {"kind": "token-embedding"}})"},
  };
  row.dataFiles = {{"qwen3_asr_embeddings.bin", {"embed_tokens.onnx"}, "qwen3-embeddings"}};
  return row;
}

// The export ships no tokenizer: the vocabulary (token -> id) is the maker's.
PublishedSource qwen3AsrVocabulary() {
  PublishedSource row;
  row.key = "qwen3-asr-0.6b-vocabulary";
  row.modelId = "CorvaneInference/qwen3-asr-0.6b-coreml/f32";
  row.repository = "Qwen/Qwen3-ASR-0.6B";
  row.dataFiles = {{"vocab.json", {"vocab.json"}}};
  return row;
}

// PocketTTS (the speech synthesiser, with voice cloning) from the ONNX export of its first
// release's model (config b6369a24, whose voice prompt is the speaker projection of 125 Mimi
// frames with nothing before it), in that export's layout: the graphs in onnx/, tokenizer.model at
// the top. The one flow-LM graph serves both single-step models; the flow network, the Mimi
// decoder (its 26 states "state_<i>", a cache of 1000 positions in the flow model) and the Mimi
// encoder (its speaker projection inside, 1024 wide) come as they are. "constants_bin" is made
// from them when they arrive. The three larger graphs are also published quantized (MatMul int8).
PublishedSource pocketTts() {
  const std::map<std::string, std::vector<std::string>> flowLm = {{"int8", {"onnx/flow_lm_main_int8.onnx"}},
                                                                  {"fp32", {"onnx/flow_lm_main.onnx"}}};
  PublishedSource row;
  row.key = "pocket-tts";
  row.modelId = "CorvaneInference/pocket-tts-coreml";
  row.repository = "KevinAHM/pocket-tts-onnx";
  row.variant = "int8";
  row.bundles = {
      {"cond_step.mlmodelc", flowLm, R"({"adapter": {"kind": "pocket-tts-flow-lm", "step": "conditioning", "positions": 1000}})"},
      {"flowlm_step.mlmodelc", flowLm, R"({"adapter": {"kind": "pocket-tts-flow-lm", "step": "latent", "positions": 1000}})"},
      {"flow_decoder.mlmodelc",
       {{"int8", {"onnx/flow_lm_flow_int8.onnx"}}, {"fp32", {"onnx/flow_lm_flow.onnx"}}},
       R"({
  "inputs": [
    {"name": "transformer_out", "graphName": "c", "dataType": "float32", "shape": [1, 1024]},
    {"name": "latent", "graphName": "x", "dataType": "float32", "shape": [1, 32]},
    {"name": "s", "dataType": "float32", "shape": [1, 1]},
    {"name": "t", "dataType": "float32", "shape": [1, 1]}
  ],
  "outputs": [{"name": "flow_dir", "dataType": "float32"}]
})"},
      {"mimi_decoder_v2.mlmodelc",
       {{"int8", {"onnx/mimi_decoder_int8.onnx"}}, {"fp32", {"onnx/mimi_decoder.onnx"}}},
       R"({"adapter": {"kind": "pocket-tts-mimi-decoder"}})"},
      {"mimi_encoder.mlmodelc",
       {{"", {"onnx/mimi_encoder.onnx"}}},
       R"({
  "inputs": [{"name": "audio", "dataType": "float32", "shape": [1, 1, 1920], "sizeRanges": [[1, 1], [1, 1], [1920, -1]]}],
  "outputs": [{"name": "conditioning", "graphName": "latents", "dataType": "float32"}]
})"},
  };
  row.dataFiles = {{"constants_bin",
                    {"onnx/text_conditioner.onnx", "tokenizer.model", "cond_step.mlmodelc", "flowlm_step.mlmodelc",
                     "flow_decoder.mlmodelc", "mimi_decoder_v2.mlmodelc"},
                    "pocket-tts-constants",
                    true}};
  return row;
}

// The built-in voice "alba": its maker's recording, encoded by the row above's Mimi encoder.
PublishedSource pocketTtsVoices() {
  PublishedSource row;
  row.key = "kyutai-tts-voices";
  row.modelId = "CorvaneInference/pocket-tts-coreml";
  row.repository = "kyutai/tts-voices";
  row.dataFiles = {{"constants_bin/alba_audio_prompt.bin",
                    {"alba-mackenna/casual.wav", "mimi_encoder.mlmodelc"},
                    "pocket-tts-voice-prompt"}};
  return row;
}

// The end-of-utterance Parakeet 120M (17 cache-aware FastConformer layers of width 512) as exported
// for streaming in chunks of 16 mel frames (160 ms, two encoder frames) with 9 frames before them:
// the encoder takes its caches (attention [17, 1, 70, 512], convolution [17, 1, 512, 8], the
// attention cache's length) and returns them updated, and the runtime's adapter joins the window's
// pre-cache in front of its frames. The prediction and joint networks come fused: raw logits of the
// 1026 pieces (the end of utterance 1024 among them) and the blank. "tokenizer.json" becomes the
// id-to-piece vocabulary.
PublishedSource parakeetRealtimeEou160() {
  constexpr const char* folder = "realtime_eou_120m-v1-onnx/";
  const std::map<std::string, std::vector<std::string>> decoderJointFiles = {
      {"fp32", {std::string(folder) + "decoder_joint.onnx"}}};
  const std::string decoderJoint = fusedDecoderJointDescriptor(512, 1);
  PublishedSource row;
  row.key = "parakeet-realtime-eou-120m";
  row.modelId = "CorvaneInference/parakeet-realtime-eou-120m-coreml/160ms";
  row.repository = "altunenes/parakeet-rs";
  row.variant = "fp32";
  row.bundles = {
      {"streaming_encoder.mlmodelc", {{"fp32", {std::string(folder) + "encoder.onnx"}}}, R"({
  "adapter": {"kind": "pre-encode-cache"},
  "inputs": [
    {"name": "audio_signal", "dataType": "float32", "shape": [1, 128, 16]},
    {"name": "audio_length", "graphName": "length", "dataType": "int32", "shape": [1]},
    {"name": "pre_cache", "dataType": "float32", "shape": [1, 128, 9]},
    {"name": "cache_last_channel", "dataType": "float32", "shape": [17, 1, 70, 512]},
    {"name": "cache_last_time", "dataType": "float32", "shape": [17, 1, 512, 8]},
    {"name": "cache_last_channel_len", "dataType": "int32", "shape": [1]}
  ],
  "outputs": [
    {"name": "encoded_output", "graphName": "outputs", "dataType": "float32"},
    {"name": "new_pre_cache", "dataType": "float32"},
    {"name": "new_cache_last_channel", "dataType": "float32"},
    {"name": "new_cache_last_time", "dataType": "float32"},
    {"name": "new_cache_last_channel_len", "dataType": "int32"}
  ]
})"},
      {"decoder.mlmodelc", decoderJointFiles, decoderJoint},
      {"joint_decision.mlmodelc", decoderJointFiles, decoderJoint},
  };
  row.dataFiles = {{"vocab.json", {std::string(folder) + "tokenizer.json"}, "tokenizer-vocabulary-json"}};
  return row;
}

// The streaming Sortformer v2 (4 speakers) of the maker, exported once for ONNX with every time axis
// dynamic: "chunk" [B, T, 128] log-mel frames, "spkcache" and "fifo" [B, T, 512] frame embeddings,
// each with its int64 lengths -> "spkcache_fifo_chunk_preds" [B, frames, 4] (sigmoids over the
// cache's, the FIFO's and the window's frames), "chunk_pre_encode_embs" [B, T / 8, 512] and
// "chunk_pre_encode_lengths". The one graph (492 MB) serves the three presets, each bundle
// declaring its window (112 or 3048 feature frames) and FIFO (40 or 188); the fetch hard-links it
// into all three, so it is downloaded and stored once. The runtime's adapter cuts the cache and the
// FIFO to their valid frames. The default is the export of OpenVoiceOS-Model-Exports (NeMo's own
// export path from the maker's v2 at a pinned revision, checked against NeMo by its publisher);
// "repo=altunenes/parakeet-rs" takes the same model under the same file name exported by another
// script.
PublishedSource sortformerV2() {
  const auto bundle = [](const char* name, int window, int fifo) {
    return PublishedBundle{name, {{"fp32", {"diar_streaming_sortformer_4spk-v2.onnx"}}}, R"({
  "adapter": {"kind": "sortformer-streaming"},
  "inputs": [
    {"name": "chunk", "dataType": "float32", "shape": [1, )" + std::to_string(window) + R"(, 128]},
    {"name": "chunk_lengths", "dataType": "int32", "shape": [1]},
    {"name": "spkcache", "dataType": "float32", "shape": [1, 188, 512]},
    {"name": "spkcache_lengths", "dataType": "int32", "shape": [1]},
    {"name": "fifo", "dataType": "float32", "shape": [1, )" + std::to_string(fifo) + R"(, 512]},
    {"name": "fifo_lengths", "dataType": "int32", "shape": [1]}
  ],
  "outputs": [
    {"name": "speaker_preds", "graphName": "spkcache_fifo_chunk_preds", "dataType": "float32"},
    {"name": "chunk_pre_encoder_embs_out", "graphName": "chunk_pre_encode_embs", "dataType": "float32"},
    {"name": "chunk_pre_encoder_lengths_out", "graphName": "chunk_pre_encode_lengths", "dataType": "int32"}
  ]
})"};
  };
  PublishedSource row;
  row.key = "diar-streaming-sortformer-4spk-v2";
  row.modelId = "CorvaneInference/diar-streaming-sortformer-coreml";
  row.repository = "OpenVoiceOS-Model-Exports/sortformer-onnx";
  row.variant = "fp32";
  row.bundles = {bundle("SortformerV2.mlmodelc", 112, 40), bundle("SortformerNvidiaLowV2.mlmodelc", 112, 188),
                 bundle("SortformerNvidiaHighV2.mlmodelc", 3048, 40)};
  return row;
}

// The 320 ms variant feeds windows of 64 mel frames and decodes 4 encoder frames of each; the one
// published streaming export is fixed to its chunk of 16 frames.
UnpublishedModel parakeetRealtimeEou320() {
  return {"CorvaneInference/parakeet-realtime-eou-120m-coreml/320ms", "",
          "no published export runs the end-of-utterance model in 320 ms chunks (altunenes/parakeet-rs's "
          "realtime_eou_120m-v1-onnx is exported for 160 ms chunks only), so this variant comes only as bundles "
          "of Verbatrix's own format from CorvaneInference/parakeet-realtime-eou-120m-coreml, folder 320ms"};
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

std::span<const UnpublishedModel> unpublishedModelTable() {
  static const std::vector<UnpublishedModel> table = {
      parakeetRealtimeEou320(),
  };
  return table;
}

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
      qwen3Asr(),
      qwen3AsrVocabulary(),
      pocketTts(),
      pocketTtsVoices(),
      parakeetRealtimeEou160(),
      sortformerV2(),
      sileroVad(),
      parakeetTdtV2(),
      parakeetCtc06b(),
      parakeetCtc110m(),
  };
  return table;
}

}  // namespace platform::modelhub
