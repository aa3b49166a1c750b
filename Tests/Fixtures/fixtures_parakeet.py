"""parakeet/: four tiny transducer models with the real feature names, and a vocabulary.

Audio encodes tokens as tone bursts: token id k (1..40) is a sine of 12.5 * (8 + 4k) Hz that fills
exactly one encoder frame (1280 samples), so it has a whole number of cycles per frame.
- Preprocessor: "audio_signal" [1, N], "audio_length" [1] -> "mel" [1, 40, T] (energy of each
  token frequency per 1280-sample frame), "mel_length" [1] = audio_length / 160.
- Encoder: "mel", "mel_length" -> "encoder" [1, 1024, T] whose values 0, 1, 2, 3 per frame are
  (token id or 0, duration bin, probability, loud), "encoder_length" [1] = ceil(mel_length / 8).
  Tokens 33..40 last no time (duration bin 0), every other frame one frame (bin 1); "loud" is 1
  for a burst of amplitude above about 0.7 (a repeated word, see the joint), else 0.
- Decoder: h_out = 0.5 h_in + onehot(target mod 640); c_out = c_in + onehot(target mod 640), so the
  cell state counts how often each token was fed; "decoder" [1, 640, 1] = layer 1 of h_out.
- JointDecision: token_id = round(e0) when e0 > 0.5 else the blank 8192, duration = round(e1),
  token_prob = e2, where e is the encoder step; a token the prediction network has just been fed
  (its lane of the decoder step above 0.75) gives blank instead, as a trained joint would not
  repeat the token it has just emitted, unless the frame is loud: a loud burst is the same word
  said again ("w7 w7"). Hand-made encoder outputs script it frame by frame.

parakeet/published/: the same models in the maker's published ONNX layout (a flat repository), as
v3 has it; parakeet/published-v2/ the same for v2, whose 1024 pieces put the blank at 1024 (1030
logits):
- nemo128.onnx: "waveforms" float [B, N], "waveforms_lens" int64 [B] -> "features" float [B, 128, T]
  (the 40 token energies of each 1280-sample frame, the other bands 0, each frame repeated for its
  8 hops of 160 samples), "features_lens" int64 [B] = N // 160.
- encoder-model.onnx with its weights (a gain of 1 per output channel) in encoder-model.onnx.data,
  and encoder-model.int8.onnx (the gain and the tone threshold stored as int8 and dequantized):
  "audio_signal" [B, 128, T], "length" int64 [B] -> "outputs" [B, 1024, T / 8] as Encoder above,
  "encoded_lengths" int64 = (length - 1) // 8 + 1.
- decoder_joint-model.onnx and decoder_joint-model.int8.onnx, prediction and joint network in one:
  "encoder_outputs" [B, 1024, 1], "targets" int32 [B, 1], "target_length" int32 [B],
  "input_states_1"/"input_states_2" [2, B, 640] -> "outputs" [B, 1, 1, 8198] raw logits,
  "prednet_lengths" = target_length, "output_states_1"/"output_states_2". The states move as the
  Decoder's h and c above for the token fed; the logits make the JointDecision's choice: the
  token's logit is ln p and the other 8192 are ln((1 - p) / 8192), so that a softmax over the
  first 8193 gives p at the token, and the duration bin's logit is 0 against -30.
- vocab.txt: 8193 "piece id" lines (pieces "\u2581w<k>" for 0..40), "<blk> 8192" the last;
  config.json.
"""
import json

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from bundle_util import feature, write_bundle
from onnx_util import make_model, save_model, save_model_with_external_data, write_atomically

SAMPLE_RATE = 16000
FRAME = 1280
TOKENS = 40
BLANK = 8192
TONE_THRESHOLD = 1000.0
# A burst of amplitude a has a peak of (640 a)^2: 102400 at 0.5, 331776 at 0.9.
LOUD_THRESHOLD = 200000.0


def token_frequency(token_id):
    return 12.5 * (8 + 4 * token_id)


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def unique(inits):
    """The initializers once each: graphs built from shared pieces name their constants alike."""
    seen, out = set(), []
    for init in inits:
        if init.name not in seen:
            seen.add(init.name)
            out.append(init)
    return out


def frame_energies(audio):
    """Nodes from `audio` [1, N] to "energy" [1, frames, 40]: each token frequency's energy in each
    1280-sample frame (the audio zero-padded to whole frames)."""
    n = np.arange(FRAME)
    freqs = np.array([token_frequency(k) for k in range(1, TOKENS + 1)])
    cos = np.cos(2 * np.pi * np.outer(n, freqs) / SAMPLE_RATE).astype(np.float32)
    sin = np.sin(2 * np.pi * np.outer(n, freqs) / SAMPLE_RATE).astype(np.float32)
    nodes = [
        helper.make_node("Pad", [audio, "pads"], ["padded"]),
        helper.make_node("Shape", ["padded"], ["padded_shape"]),
        helper.make_node("Gather", ["padded_shape", "one"], ["padded_len"], axis=0),
        helper.make_node("Div", ["padded_len", "frame"], ["frames_n"]),
        helper.make_node("Mul", ["frames_n", "frame"], ["used_len0"]),
        helper.make_node("Reshape", ["used_len0", "one1"], ["used_len"]),  # Slice wants 1-D ends
        helper.make_node("Slice", ["padded", "zero1", "used_len", "one1"], ["used"]),
        helper.make_node("Reshape", ["used", "frame_shape"], ["frames"]),
        helper.make_node("MatMul", ["frames", "wcos"], ["c"]),
        helper.make_node("MatMul", ["frames", "wsin"], ["s"]),
        helper.make_node("Mul", ["c", "c"], ["c2"]),
        helper.make_node("Mul", ["s", "s"], ["s2"]),
        helper.make_node("Add", ["c2", "s2"], ["energy"]),
    ]
    inits = [
        const("pads", np.array([0, 0, 0, FRAME - 1], dtype=np.int64)),
        const("one", np.array(1, dtype=np.int64)),
        const("frame", np.array(FRAME, dtype=np.int64)),
        const("zero1", np.array([0], dtype=np.int64)),
        const("one1", np.array([1], dtype=np.int64)),
        const("frame_shape", np.array([1, -1, FRAME], dtype=np.int64)),
        const("wcos", cos),
        const("wsin", sin),
    ]
    return nodes, inits


def prediction_network(targets, h_in, c_in, h_out, c_out):
    """h_out = 0.5 h_in + onehot(target mod 640), c_out = c_in + onehot(target mod 640), and
    "projection" [640], layer 1 of h_out: the network's output."""
    nodes = [
        helper.make_node("Mod", [targets, "width"], ["slot"]),
        helper.make_node("Equal", ["lanes", "slot"], ["hit"]),
        helper.make_node("Cast", ["hit"], ["onehot"], to=TensorProto.FLOAT),
        helper.make_node("Mul", [h_in, "half"], ["h_half"]),
        helper.make_node("Add", ["h_half", "onehot"], [h_out]),
        helper.make_node("Add", [c_in, "onehot"], [c_out]),
        helper.make_node("Slice", [h_out, "one1", "two1", "zero1"], ["top"]),
        helper.make_node("Reshape", ["top", "flat"], ["projection"]),
    ]
    inits = [
        const("width", np.array(640, dtype=np.int32)),
        const("lanes", np.arange(640, dtype=np.int32).reshape(1, 1, 640)),
        const("half", np.array(0.5, dtype=np.float32)),
        const("zero1", np.array([0], dtype=np.int64)),
        const("one1", np.array([1], dtype=np.int64)),
        const("two1", np.array([2], dtype=np.int64)),
        const("flat", np.array([640], dtype=np.int64)),
    ]
    return nodes, inits


def joint_choice(encoder_step, blank=BLANK):
    """From the frame `encoder_step` [1, 1024, 1] and "projection" [640]: "token" int32 [1, 1, 1]
    (the frame's token, or `blank` for one just fed unless the frame is loud), "bin" int32 and "p"."""
    nodes = [
        helper.make_node("Slice", [encoder_step, "e0s", "e0e", "one1"], ["e0"]),
        helper.make_node("Slice", [encoder_step, "e1s", "e1e", "one1"], ["e1"]),
        helper.make_node("Slice", [encoder_step, "e2s", "e2e", "one1"], ["p"]),
        helper.make_node("Slice", [encoder_step, "e3s", "e3e", "one1"], ["e3"]),
        helper.make_node("Greater", ["e3", "half"], ["said_again"]),
        helper.make_node("Greater", ["e0", "half"], ["is_token"]),
        helper.make_node("Round", ["e0"], ["e0r"]),
        helper.make_node("Cast", ["e0r"], ["e0i"], to=TensorProto.INT32),
        helper.make_node("Mod", ["e0i", "width"], ["lane_i"]),
        helper.make_node("Cast", ["lane_i"], ["lane"], to=TensorProto.INT64),
        helper.make_node("Gather", ["projection", "lane"], ["lane_value"], axis=0),
        helper.make_node("Greater", ["lane_value", "just_fed"], ["repeat"]),
        helper.make_node("Not", ["said_again"], ["quiet"]),
        helper.make_node("And", ["repeat", "quiet"], ["suppressed"]),
        helper.make_node("Not", ["suppressed"], ["fresh"]),
        helper.make_node("And", ["is_token", "fresh"], ["emit"]),
        helper.make_node("Where", ["emit", "e0i", "blank"], ["token"]),
        helper.make_node("Round", ["e1"], ["e1r"]),
        helper.make_node("Cast", ["e1r"], ["bin"], to=TensorProto.INT32),
    ]
    inits = [
        const("e0s", np.array([0], dtype=np.int64)), const("e0e", np.array([1], dtype=np.int64)),
        const("e1s", np.array([1], dtype=np.int64)), const("e1e", np.array([2], dtype=np.int64)),
        const("e2s", np.array([2], dtype=np.int64)), const("e2e", np.array([3], dtype=np.int64)),
        const("e3s", np.array([3], dtype=np.int64)), const("e3e", np.array([4], dtype=np.int64)),
        const("one1", np.array([1], dtype=np.int64)),
        const("half", np.array(0.5, dtype=np.float32)),
        const("blank", np.array(blank, dtype=np.int32)),
        const("width", np.array(640, dtype=np.int32)),
        const("just_fed", np.array(0.75, dtype=np.float32)),
    ]
    return nodes, inits


def preprocessor():
    nodes, inits = frame_energies("audio_signal")
    nodes += [
        helper.make_node("Transpose", ["energy"], ["mel"], perm=[0, 2, 1]),
        helper.make_node("Div", ["audio_length", "hop"], ["mel_length"]),
    ]
    inits.append(const("hop", np.array([160], dtype=np.int32)))
    graph = helper.make_graph(
        nodes, "parakeet_preprocessor",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, "samples"]),
         helper.make_tensor_value_info("audio_length", TensorProto.INT32, [1])],
        [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, TOKENS, "frames"]),
         helper.make_tensor_value_info("mel_length", TensorProto.INT32, [1])],
        initializer=inits)
    return make_model(graph)


def encoder():
    nodes = [
        helper.make_node("ReduceMax", ["mel"], ["peak"], axes=[1], keepdims=1),
        helper.make_node("ArgMax", ["mel"], ["index"], axis=1, keepdims=1),
        helper.make_node("Cast", ["index"], ["index_f"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["index_f", "onef"], ["token_f"]),
        helper.make_node("Greater", ["peak", "threshold"], ["is_tone"]),
        helper.make_node("Where", ["is_tone", "token_f", "zerof"], ["token"]),
        helper.make_node("Mul", ["peak", "zerof"], ["zeros"]),
        helper.make_node("Greater", ["token", "last_timed"], ["timeless"]),
        helper.make_node("Where", ["timeless", "zerof", "onef"], ["bin_b"]),
        helper.make_node("Add", ["zeros", "bin_b"], ["bin"]),
        helper.make_node("Where", ["is_tone", "prob_token", "prob_blank"], ["prob_b"]),
        helper.make_node("Add", ["zeros", "prob_b"], ["prob"]),
        helper.make_node("Greater", ["peak", "loud_threshold"], ["is_loud"]),
        helper.make_node("Cast", ["is_loud"], ["loud"], to=TensorProto.FLOAT),
        helper.make_node("Concat", ["token", "bin", "prob", "loud"], ["values"], axis=1),
        helper.make_node("Pad", ["values", "pads"], ["encoder"]),
        helper.make_node("Add", ["mel_length", "seven"], ["len7"]),
        helper.make_node("Div", ["len7", "eight"], ["encoder_length"]),
    ]
    inits = [
        const("onef", np.array(1.0, dtype=np.float32)),
        const("zerof", np.array(0.0, dtype=np.float32)),
        const("threshold", np.array(TONE_THRESHOLD, dtype=np.float32)),
        const("prob_token", np.array(0.9, dtype=np.float32)),
        const("prob_blank", np.array(0.99, dtype=np.float32)),
        const("last_timed", np.array(32.5, dtype=np.float32)),
        const("loud_threshold", np.array(LOUD_THRESHOLD, dtype=np.float32)),
        const("pads", np.array([0, 0, 0, 0, 1024 - 4, 0], dtype=np.int64)),
        const("seven", np.array([7], dtype=np.int32)),
        const("eight", np.array([8], dtype=np.int32)),
    ]
    graph = helper.make_graph(
        nodes, "parakeet_encoder",
        [helper.make_tensor_value_info("mel", TensorProto.FLOAT, [1, TOKENS, "frames"]),
         helper.make_tensor_value_info("mel_length", TensorProto.INT32, [1])],
        [helper.make_tensor_value_info("encoder", TensorProto.FLOAT, [1, 1024, "frames"]),
         helper.make_tensor_value_info("encoder_length", TensorProto.INT32, [1])],
        initializer=inits)
    return make_model(graph)


def decoder():
    nodes, inits = prediction_network("targets", "h_in", "c_in", "h_out", "c_out")
    nodes.append(helper.make_node("Transpose", ["top"], ["decoder"], perm=[0, 2, 1]))
    graph = helper.make_graph(
        nodes, "parakeet_decoder",
        [helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("h_in", TensorProto.FLOAT, [2, 1, 640]),
         helper.make_tensor_value_info("c_in", TensorProto.FLOAT, [2, 1, 640])],
        [helper.make_tensor_value_info("decoder", TensorProto.FLOAT, [1, 640, 1]),
         helper.make_tensor_value_info("h_out", TensorProto.FLOAT, [2, 1, 640]),
         helper.make_tensor_value_info("c_out", TensorProto.FLOAT, [2, 1, 640])],
        initializer=inits)
    return make_model(graph)


def joint():
    nodes, inits = joint_choice("encoder_step")
    nodes = [helper.make_node("Reshape", ["decoder_step", "flat"], ["projection"])] + nodes + [
        helper.make_node("Identity", ["token"], ["token_id"]),
        helper.make_node("Identity", ["p"], ["token_prob"]),
        helper.make_node("Identity", ["bin"], ["duration"]),
    ]
    inits.append(const("flat", np.array([640], dtype=np.int64)))
    graph = helper.make_graph(
        nodes, "parakeet_joint",
        [helper.make_tensor_value_info("encoder_step", TensorProto.FLOAT, [1, 1024, 1]),
         helper.make_tensor_value_info("decoder_step", TensorProto.FLOAT, [1, 640, 1])],
        [helper.make_tensor_value_info("token_id", TensorProto.INT32, [1, 1, 1]),
         helper.make_tensor_value_info("token_prob", TensorProto.FLOAT, [1, 1, 1]),
         helper.make_tensor_value_info("duration", TensorProto.INT32, [1, 1, 1])],
        initializer=inits)
    return make_model(graph)


def vocabulary():
    vocab = {str(k): "\u2581w" + str(k) for k in range(0, TOKENS + 1)}
    vocab["+41"] = "\u2581plus"
    vocab["x9"] = "skipped"
    return json.dumps(vocab, ensure_ascii=False).encode("utf-8")


WINDOW = 240000
WINDOW_FRAMES = 188


def build(outdir):
    """parakeet/parakeet-tdt-0.6b-v3-coreml/: the four bundles and the vocabulary, as the hub serves them."""
    root = outdir / "parakeet" / "parakeet-tdt-0.6b-v3-coreml"
    write_bundle(root / "Preprocessor.mlmodelc", preprocessor(),
                 inputs=[feature("audio_signal", "float32", [1, WINDOW], sizeRanges=[[1, 1], [1, -1]]),
                         feature("audio_length", "int32", [1])],
                 outputs=[("mel", "float32", [1, TOKENS, WINDOW_FRAMES]), ("mel_length", "int32", [1])])
    write_bundle(root / "Encoder.mlmodelc", encoder(),
                 inputs=[feature("mel", "float32", [1, TOKENS, WINDOW_FRAMES], sizeRanges=[[1, 1], [TOKENS, TOKENS], [1, -1]]),
                         feature("mel_length", "int32", [1])],
                 outputs=[("encoder", "float32", [1, 1024, WINDOW_FRAMES]), ("encoder_length", "int32", [1])])
    write_bundle(root / "Decoder.mlmodelc", decoder(),
                 inputs=[("targets", "int32", [1, 1]), ("target_length", "int32", [1]),
                         ("h_in", "float32", [2, 1, 640]), ("c_in", "float32", [2, 1, 640])],
                 outputs=[("decoder", "float32", [1, 640, 1]), ("h_out", "float32", [2, 1, 640]),
                          ("c_out", "float32", [2, 1, 640])])
    write_bundle(root / "JointDecision.mlmodelc", joint(),
                 inputs=[("encoder_step", "float32", [1, 1024, 1]), ("decoder_step", "float32", [1, 640, 1])],
                 outputs=[("token_id", "int32", [1, 1, 1]), ("token_prob", "float32", [1, 1, 1]),
                          ("duration", "int32", [1, 1, 1])])
    write_atomically(root / "parakeet_vocab.json", vocabulary())
    build_published(outdir)


PUBLISHED_BANDS = 128
DURATIONS = 5


def published_preprocessor():
    nodes, inits = frame_energies("waveforms")
    nodes += [
        helper.make_node("Transpose", ["energy"], ["bands40"], perm=[0, 2, 1]),
        helper.make_node("Pad", ["bands40", "band_pads"], ["bands"]),
        helper.make_node("Unsqueeze", ["bands", "axis3"], ["bands4"]),
        helper.make_node("Tile", ["bands4", "hops"], ["tiled"]),
        helper.make_node("Reshape", ["tiled", "feature_shape"], ["features"]),
        helper.make_node("Div", ["waveforms_lens", "hop"], ["features_lens"]),
    ]
    inits += [
        const("band_pads", np.array([0, 0, 0, 0, PUBLISHED_BANDS - TOKENS, 0], dtype=np.int64)),
        const("axis3", np.array([3], dtype=np.int64)),
        const("hops", np.array([1, 1, 1, FRAME // 160], dtype=np.int64)),
        const("feature_shape", np.array([1, PUBLISHED_BANDS, -1], dtype=np.int64)),
        const("hop", np.array([160], dtype=np.int64)),
    ]
    graph = helper.make_graph(
        nodes, "nemo128",
        [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, ["B", "N"]),
         helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["B", PUBLISHED_BANDS, "T"]),
         helper.make_tensor_value_info("features_lens", TensorProto.INT64, ["B"])],
        initializer=inits)
    return make_model(graph)


def published_encoder(int8):
    bundle = encoder()
    nodes = [
        helper.make_node("Slice", ["audio_signal", "t0", "tmax", "t_axis", "hop8"], ["frame_rate"]),
        helper.make_node("Slice", ["frame_rate", "b0", "b40", "b_axis"], ["mel"]),
    ]
    inits = [
        const("t0", np.array([0], dtype=np.int64)), const("tmax", np.array([2**62], dtype=np.int64)),
        const("t_axis", np.array([2], dtype=np.int64)), const("hop8", np.array([8], dtype=np.int64)),
        const("b0", np.array([0], dtype=np.int64)), const("b40", np.array([TOKENS], dtype=np.int64)),
        const("b_axis", np.array([1], dtype=np.int64)),
        const("one64", np.array([1], dtype=np.int64)), const("eight64", np.array([8], dtype=np.int64)),
    ]
    for node in bundle.graph.node:
        if node.output[0] in ("len7", "encoder_length"):
            continue
        nodes.append(node)
    nodes.append(helper.make_node("Mul", ["encoder", "gain"], ["outputs"]))
    nodes += [
        helper.make_node("Sub", ["length", "one64"], ["len_1"]),
        helper.make_node("Div", ["len_1", "eight64"], ["len_8"]),
        helper.make_node("Add", ["len_8", "one64"], ["encoded_lengths"]),
    ]
    for init in bundle.graph.initializer:
        if init.name in ("seven", "eight"):
            continue
        if int8 and init.name == "threshold":
            continue
        inits.append(init)
    if int8:
        nodes.insert(0, helper.make_node("DequantizeLinear", ["threshold_q", "threshold_scale"], ["threshold"]))
        nodes.insert(0, helper.make_node("DequantizeLinear", ["gain_q", "gain_scale"], ["gain"]))
        inits += [const("threshold_q", np.array(100, dtype=np.int8)),
                  const("threshold_scale", np.array(TONE_THRESHOLD / 100, dtype=np.float32)),
                  const("gain_q", np.full((1, 1024, 1), 64, dtype=np.int8)),
                  const("gain_scale", np.array(1 / 64, dtype=np.float32))]
    else:
        inits.append(const("gain", np.ones((1, 1024, 1), dtype=np.float32)))
    graph = helper.make_graph(
        nodes, "conformer_encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["B", PUBLISHED_BANDS, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", 1024, "T_out"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["B"])],
        initializer=inits)
    return make_model(graph)


def published_decoder_joint(pieces=BLANK):
    """`pieces` + 1 token logits (the blank last) and the durations'."""
    vocab_size = pieces + 1
    network, network_inits = prediction_network("targets", "input_states_1", "input_states_2", "output_states_1",
                                                "output_states_2")
    choice, choice_inits = joint_choice("encoder_outputs", pieces)
    nodes = network + choice + [
        helper.make_node("Clip", ["p", "p_min", "p_max"], ["p_clipped"]),
        helper.make_node("Log", ["p_clipped"], ["log_p"]),
        helper.make_node("Sub", ["onef", "p_clipped"], ["rest"]),
        helper.make_node("Div", ["rest", "others"], ["rest_each"]),
        helper.make_node("Log", ["rest_each"], ["log_rest"]),
        helper.make_node("Equal", ["token_ids", "token"], ["is_k"]),
        helper.make_node("Where", ["is_k", "log_p", "log_rest"], ["token_logits"]),
        helper.make_node("Equal", ["duration_ids", "bin"], ["is_d"]),
        helper.make_node("Where", ["is_d", "zerof", "low"], ["duration_logits"]),
        helper.make_node("Concat", ["token_logits", "duration_logits"], ["logits3"], axis=-1),
        helper.make_node("Unsqueeze", ["logits3", "one1"], ["outputs"]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
    ]
    inits = unique(network_inits + choice_inits + [
        const("p_min", np.array(1e-6, dtype=np.float32)),
        const("p_max", np.array(1 - 1e-6, dtype=np.float32)),
        const("onef", np.array(1.0, dtype=np.float32)),
        const("others", np.array(vocab_size - 1, dtype=np.float32)),
        const("token_ids", np.arange(vocab_size, dtype=np.int32)),
        const("duration_ids", np.arange(DURATIONS, dtype=np.int32)),
        const("zerof", np.array(0.0, dtype=np.float32)),
        const("low", np.array(-30.0, dtype=np.float32)),
    ])
    graph = helper.make_graph(
        nodes, "decoder_joint",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["B", 1024, 1]),
         helper.make_tensor_value_info("targets", TensorProto.INT32, ["B", 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, ["B"]),
         helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [2, "B", 640]),
         helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [2, "B", 640])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", 1, 1, vocab_size + DURATIONS]),
         helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["B"]),
         helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [2, "B", 640]),
         helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [2, "B", 640])],
        initializer=inits)
    return make_model(graph)


def published_vocabulary(pieces=BLANK):
    lines = ["\u2581w%d %d" % (k, k) if k <= TOKENS else "\u2581p%d %d" % (k, k) for k in range(pieces)]
    lines.append("<blk> %d" % pieces)
    return ("\n".join(lines) + "\n").encode("utf-8")


def build_published(outdir):
    for folder, pieces in (("published", BLANK), ("published-v2", 1024)):
        root = outdir / "parakeet" / folder
        save_model(published_preprocessor(), root / "nemo128.onnx")
        save_model_with_external_data(published_encoder(False), root / "encoder-model.onnx", "encoder-model.onnx.data",
                                      size_threshold=1024)
        save_model(published_encoder(True), root / "encoder-model.int8.onnx")
        save_model(published_decoder_joint(pieces), root / "decoder_joint-model.onnx")
        save_model(published_decoder_joint(pieces), root / "decoder_joint-model.int8.onnx")
        write_atomically(root / "vocab.txt", published_vocabulary(pieces))
    write_atomically(root / "config.json",
                     b'{"model_type": "nemo-conformer-tdt", "features_size": 128, "subsampling_factor": 8}')
