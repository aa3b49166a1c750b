"""ctc/published-*/: the CTC models of vocabulary boosting in the layouts their repositories publish.

Audio encodes tokens as tone bursts filling one 1280-sample frame, as for parakeet/: token k is a
sine of 12.5 * (8 + 4k) Hz. The front end is ours (NeMo's 80-band log-mel, normalised band by band
over the valid frames, the frames after them 0), so the graphs see its features. Their scripted
inside stands for an encoder and CTC head:
  1. the valid frames are kept and every later frame zeroed (a mask of ones, or a length), as an
     encoder's attention ignores padding: a length not passed on leaves later features in play;
  2. every eighth feature frame (4, 12, ...) is one output frame, the middle of its 1280 samples:
     T' = (T - 5) // 8 + 1, 188 for a 15 s window's 1501 frames;
  3. the loudest band of the frame, if louder than 1 (a tone stands several deviations above its
     band's mean), names the class: the bands within two of the one nearest a heard tone's
     frequency give that tone's piece, all others the blank; a quiet frame is the blank;
  4. logits: 15 for that class, 0 for every other of the 1025 (1024 pieces, the blank 1024).
Heard tones: 5, 9, 17 and 41 ("x", which the Parakeet fixture does not hear), far enough apart
for their bands not to overlap. Pieces: 0 "<unk>", k in 1..40 "\u2581w<k>", 41 "x", 42..1023
"\u2581q<id>" (no text spells them); so "w17x" is [17, 41].

- ctc/published-0.6b/: onnx-community/parakeet-ctc-0.6b-ONNX (the transformers layout):
  onnx/model.onnx + onnx/model.onnx_data (float32) and onnx/model_int8.onnx + onnx/model_int8.onnx_data
  (the logit stored as int8 and dequantized), each "input_features" float [B, T, 80] (frame-major)
  and "attention_mask" int64 [B, T] -> "logits" float [B, T', 1025]; onnx/model_fp16.onnx (a
  stand-in, never fetched); tokenizer.json (Unigram, the pieces above, "<pad>" 1024 added),
  tokenizer_config.json, config.json (vocab_size 1025, pad_token_id 1024),
  preprocessor_config.json (a ParakeetFeatureExtractor's), special_tokens_map.json, README.md.
- ctc/published-0.6b-misfit/onnx/model_int8.onnx (+ _data): the same with 128-band features;
  ctc/published-0.6b-features-only/onnx/model_int8.onnx (+ _data): the same with no input for the
  valid frames (every frame kept).
- ctc/published-110m/: csukuangfj/sherpa-onnx-nemo-parakeet_tdt_ctc_110m-en-36000 (sherpa's
  layout): model.onnx, "audio_signal" float [B, 80, T] (band-major) and "length" int64 [B] ->
  "logprobs" float [B, T', 1025] (the logits' log-softmax); tokens.txt ("<piece> <id>" lines,
  "<blk> 1024" last); test_wavs/0.wav and README.md (never fetched).
"""
import json

import numpy as np
from onnx import TensorProto, helper

from fixtures_parakeet import const, token_frequency
from onnx_util import make_model, save_model, save_model_with_external_data, write_atomically

BANDS = 80
CLASSES = 1025
BLANK = 1024
PIECES = 1024
HEARD = (5, 9, 17, 41)
LOGIT = 15.0
THRESHOLD = 1.0
STEP = 8
OFFSET = 4


def band_centres():
    """The centres of NeMo's 80 Slaney bands over 0..8 kHz."""
    log_step = np.log(6.4) / 27

    def to_mel(f):
        return 15 + np.log(f / 1000) / log_step if f >= 1000 else f / (200 / 3)

    def to_hz(m):
        return 1000 * np.exp((m - 15) * log_step) if m >= 15 else m * 200 / 3

    points = [to_hz(m) for m in np.linspace(to_mel(0.0), to_mel(8000.0), BANDS + 2)]
    return np.array(points[1:-1])


def band_classes():
    centres = band_centres()
    table = np.full(BANDS, BLANK, dtype=np.int64)
    for k in HEARD:
        nearest = int(np.abs(centres - token_frequency(k)).argmin())
        table[max(0, nearest - 2):nearest + 3] = k
    return table


def piece(i):
    if i == 0:
        return "<unk>"
    if i <= 40:
        return "\u2581w%d" % i
    if i == 41:
        return "x"
    return "\u2581q%04d" % i


def scripted_encoder(frame_major, mask_input, log_softmax, int8, bands=BANDS, features_only=False):
    """The graph in an exporter's I/O layout; see the module's description. `features_only`: no
    input for the valid frames, every frame kept."""
    features, length, output = (("input_features", "attention_mask", "logits") if mask_input
                                else ("audio_signal", "length", "logprobs"))
    nodes = []
    x = features
    if frame_major:
        nodes.append(helper.make_node("Transpose", [features], ["bands_first"], perm=[0, 2, 1]))
        x = "bands_first"
    if features_only:
        nodes.append(helper.make_node("Identity", ["one_f"], ["mask"]))
    elif mask_input:
        nodes += [helper.make_node("Cast", [length], ["mask_f"], to=TensorProto.FLOAT),
                  helper.make_node("Unsqueeze", ["mask_f", "axis1"], ["mask"])]
    else:
        nodes += [helper.make_node("Shape", [x], ["x_shape"]),
                  helper.make_node("Gather", ["x_shape", "two"], ["frames"], axis=0),
                  helper.make_node("Range", ["zero", "frames", "one"], ["positions"]),
                  helper.make_node("Less", ["positions", length], ["valid"]),
                  helper.make_node("Cast", ["valid"], ["valid_f"], to=TensorProto.FLOAT),
                  helper.make_node("Reshape", ["valid_f", "mask_shape"], ["mask"])]
    nodes += [
        helper.make_node("Mul", [x, "mask"], ["kept"]),
        helper.make_node("Slice", ["kept", "offset", "far", "axis2", "step"], ["sampled"]),
        helper.make_node("ReduceMax", ["sampled"], ["peak"], axes=[1], keepdims=0),
        helper.make_node("ArgMax", ["sampled"], ["loudest"], axis=1, keepdims=0),
        helper.make_node("Gather", ["band_class", "loudest"], ["band_cls"], axis=0),
        helper.make_node("Greater", ["peak", "threshold"], ["heard"]),
        helper.make_node("Where", ["heard", "band_cls", "blank"], ["cls"]),
        helper.make_node("Unsqueeze", ["cls", "axis2"], ["cls3"]),
        helper.make_node("Equal", ["cls3", "class_ids"], ["hit"]),
        helper.make_node("Cast", ["hit"], ["hit_f"], to=TensorProto.FLOAT),
    ]
    inits = [
        const("axis1", np.array([1], dtype=np.int64)),
        const("axis2", np.array([2], dtype=np.int64)),
        const("two", np.array(2, dtype=np.int64)),
        const("zero", np.array(0, dtype=np.int64)),
        const("one", np.array(1, dtype=np.int64)),
        const("mask_shape", np.array([1, 1, -1], dtype=np.int64)),
        const("one_f", np.array(1.0, dtype=np.float32)),
        const("offset", np.array([OFFSET], dtype=np.int64)),
        const("far", np.array([2 ** 62], dtype=np.int64)),
        const("step", np.array([STEP], dtype=np.int64)),
        const("band_class", band_classes() if bands == BANDS else np.full(bands, BLANK, dtype=np.int64)),
        const("threshold", np.array(THRESHOLD, dtype=np.float32)),
        const("blank", np.array(BLANK, dtype=np.int64)),
        const("class_ids", np.arange(CLASSES, dtype=np.int64).reshape(1, 1, CLASSES)),
    ]
    logits = output if not log_softmax else "raw"
    if int8:
        nodes += [helper.make_node("DequantizeLinear", ["logit_q", "logit_scale"], ["logit"]),
                  helper.make_node("Mul", ["hit_f", "logit"], [logits])]
        inits += [const("logit_q", np.array(100, dtype=np.int8)),
                  const("logit_scale", np.array(LOGIT / 100, dtype=np.float32))]
    else:
        nodes.append(helper.make_node("Mul", ["hit_f", "logit"], [logits]))
        inits.append(const("logit", np.array(LOGIT, dtype=np.float32)))
    if log_softmax:
        nodes.append(helper.make_node("LogSoftmax", ["raw"], [output], axis=-1))
    feature_shape = ["B", "T", bands] if frame_major else ["B", bands, "T"]
    inputs = [helper.make_tensor_value_info(features, TensorProto.FLOAT, feature_shape)]
    if not features_only:
        inputs.append(helper.make_tensor_value_info(length, TensorProto.INT64, ["B", "T"] if mask_input else ["B"]))
    graph = helper.make_graph(
        nodes, "ctc_encoder", inputs,
        [helper.make_tensor_value_info(output, TensorProto.FLOAT, ["B", "T_out", CLASSES])],
        initializer=inits)
    return make_model(graph)


def tokenizer_json():
    vocab = [[piece(i), 0.0 if i == 0 else (-2.0 if i <= 41 else -5.0)] for i in range(PIECES)]

    def added(i, content):
        return {"id": i, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
                "normalized": False, "special": True}

    metaspace = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True}
    return json.dumps({
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(0, "<unk>"), added(BLANK, "<pad>")],
        "normalizer": None, "pre_tokenizer": metaspace, "post_processor": None, "decoder": metaspace,
        "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": False, "vocab": vocab},
    }, ensure_ascii=False).encode("utf-8")


def build(outdir):
    root = outdir / "ctc" / "published-0.6b"
    onnx_dir = root / "onnx"
    save_model_with_external_data(scripted_encoder(True, True, False, False), onnx_dir / "model.onnx",
                                  "model.onnx_data", size_threshold=512)
    save_model_with_external_data(scripted_encoder(True, True, False, True), onnx_dir / "model_int8.onnx",
                                  "model_int8.onnx_data", size_threshold=512)
    write_atomically(onnx_dir / "model_fp16.onnx", b"not fetched")
    write_atomically(root / "tokenizer.json", tokenizer_json())
    write_atomically(root / "tokenizer_config.json",
                     b'{"tokenizer_class": "ParakeetTokenizerFast", "unk_token": "<unk>", "pad_token": "<pad>"}')
    write_atomically(root / "special_tokens_map.json", b'{"unk_token": "<unk>", "pad_token": "<pad>"}')
    write_atomically(root / "config.json", json.dumps({
        "architectures": ["ParakeetForCTC"], "model_type": "parakeet_ctc", "vocab_size": CLASSES,
        "pad_token_id": BLANK, "encoder_config": {"hidden_size": 1024, "num_hidden_layers": 24,
                                                  "num_mel_bins": BANDS, "subsampling_factor": 8}}).encode())
    write_atomically(root / "preprocessor_config.json", json.dumps({
        "feature_extractor_type": "ParakeetFeatureExtractor", "feature_size": BANDS, "hop_length": 160,
        "n_fft": 512, "padding_side": "right", "padding_value": 0.0, "preemphasis": 0.97,
        "processor_class": "ParakeetProcessor", "return_attention_mask": True, "sampling_rate": 16000,
        "win_length": 400}).encode())
    write_atomically(root / "README.md", b"---\nlicense: cc-by-4.0\nlibrary_name: transformers.js\n---\n")

    save_model_with_external_data(scripted_encoder(True, True, False, True, bands=128),
                                  outdir / "ctc" / "published-0.6b-misfit" / "onnx" / "model_int8.onnx",
                                  "model_int8.onnx_data", size_threshold=512)
    save_model_with_external_data(scripted_encoder(True, True, False, True, features_only=True),
                                  outdir / "ctc" / "published-0.6b-features-only" / "onnx" / "model_int8.onnx",
                                  "model_int8.onnx_data", size_threshold=512)

    root = outdir / "ctc" / "published-110m"
    save_model(scripted_encoder(False, False, True, False), root / "model.onnx")
    lines = ["%s %d" % (piece(i), i) for i in range(PIECES)] + ["<blk> %d" % BLANK]
    write_atomically(root / "tokens.txt", ("\n".join(lines) + "\n").encode("utf-8"))
    write_atomically(root / "test_wavs" / "0.wav", b"RIFF not fetched")
    write_atomically(root / "README.md", b"# sherpa-onnx export\n")
