"""ctc/: a tiny CTC model pair for vocabulary boosting, driven by the same tone code as parakeet/.

Audio encodes tokens as tone bursts filling one 1280-sample frame: token k (1..41) is a sine of
12.5 * (8 + 4k) Hz. Tokens 1..40 are the ones the Parakeet fixture hears; the CTC pair also hears
tone 41, which the Parakeet front end does not measure. The CTC head has 43 classes: 0 "<unk>",
1..40 the word pieces "▁w1".."▁w40", 41 the piece "x", and 42 the blank (the tests write the
matching vocab.json and tokenizer).

- MelSpectrogram: "audio" float32 [1, 240000], "audio_length" int32 [1] ->
  "melspectrogram_features" [1, 41, 188] (energy of each tone per 1280-sample frame; the last
  frame is half padding), "mel_length" int32 [1] = 188.
- AudioEncoder: "melspectrogram_features" [1, 41, 188], "mel_length" -> "ctc_head_raw_output"
  [1, 188, 43]: logit 10 for the class of the loudest tone in a frame (the blank in a silent
  frame), 0 for every other class.
- MelSpectrogramHalf and AudioEncoderRank4: the other layouts a pair may have: a rank-1 float16
  "audio" input, 4-D features [1, 41, 188, 1] without "mel_length", and the post-softmax output
  "ctc_head_output" [1, 43, 1, 188].
- AudioEncoderNoHeight and AudioEncoderNoBatch: broken encoders whose bundles leave the output's
  shape undeclared; they emit "ctc_head_raw_output" [1, 43, 0, 188] and [0, 188, 43], which have
  frames and classes but no values.
"""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

from bundle_util import write_bundle
from fixtures_parakeet import FRAME, SAMPLE_RATE, token_frequency
from onnx_util import make_model

WINDOW = 240000
FRAMES = 188  # ceil(240000 / 1280)
TONES = 41
CLASSES = 43
BLANK = 42
TONE_THRESHOLD = 1000.0
LOGIT = 10.0


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


def tone_tables():
    n = np.arange(FRAME)
    freqs = np.array([token_frequency(k) for k in range(1, TONES + 1)])
    cos = np.cos(2 * np.pi * np.outer(n, freqs) / SAMPLE_RATE).astype(np.float32)
    sin = np.sin(2 * np.pi * np.outer(n, freqs) / SAMPLE_RATE).astype(np.float32)
    return cos, sin


def mel_nodes(audio):
    """Nodes from a [1, 240000] float tensor named `audio` to "energy_t" [1, 41, 188]."""
    return [
        helper.make_node("Pad", [audio, "pads"], ["padded"]),
        helper.make_node("Reshape", ["padded", "frame_shape"], ["frames"]),
        helper.make_node("MatMul", ["frames", "wcos"], ["c"]),
        helper.make_node("MatMul", ["frames", "wsin"], ["s"]),
        helper.make_node("Mul", ["c", "c"], ["c2"]),
        helper.make_node("Mul", ["s", "s"], ["s2"]),
        helper.make_node("Add", ["c2", "s2"], ["energy"]),
        helper.make_node("Transpose", ["energy"], ["energy_t"], perm=[0, 2, 1]),
    ]


def mel_inits():
    cos, sin = tone_tables()
    return [
        const("pads", np.array([0, 0, 0, FRAMES * FRAME - WINDOW], dtype=np.int64)),
        const("frame_shape", np.array([1, FRAMES, FRAME], dtype=np.int64)),
        const("wcos", cos),
        const("wsin", sin),
    ]


def mel_spectrogram():
    nodes = mel_nodes("audio") + [
        helper.make_node("Identity", ["energy_t"], ["melspectrogram_features"]),
        helper.make_node("Identity", ["frame_count"], ["mel_length"]),
    ]
    graph = helper.make_graph(
        nodes, "ctc_mel",
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, WINDOW]),
         helper.make_tensor_value_info("audio_length", TensorProto.INT32, [1])],
        [helper.make_tensor_value_info("melspectrogram_features", TensorProto.FLOAT, [1, TONES, FRAMES]),
         helper.make_tensor_value_info("mel_length", TensorProto.INT32, [1])],
        initializer=mel_inits() + [const("frame_count", np.array([FRAMES], dtype=np.int32))])
    return make_model(graph)


def mel_spectrogram_half():
    nodes = [
        helper.make_node("Cast", ["audio"], ["audio_f"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["audio_f", "row_shape"], ["audio_row"]),
    ] + mel_nodes("audio_row") + [
        helper.make_node("Unsqueeze", ["energy_t", "last_axis"], ["melspectrogram_features"]),
    ]
    graph = helper.make_graph(
        nodes, "ctc_mel_half",
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT16, [WINDOW]),
         helper.make_tensor_value_info("audio_length", TensorProto.INT32, [1])],
        [helper.make_tensor_value_info("melspectrogram_features", TensorProto.FLOAT, [1, TONES, FRAMES, 1])],
        initializer=mel_inits() + [const("row_shape", np.array([1, WINDOW], dtype=np.int64)),
                                   const("last_axis", np.array([3], dtype=np.int64))])
    return make_model(graph)


def logit_nodes(energy):
    """Nodes from tone energies [1, 41, T] named `energy` to "logits" [1, T, 43]."""
    return [
        helper.make_node("ReduceMax", [energy], ["peak"], axes=[1], keepdims=1),
        helper.make_node("ArgMax", [energy], ["index"], axis=1, keepdims=1),
        helper.make_node("Add", ["index", "one"], ["tone"]),
        helper.make_node("Greater", ["peak", "threshold"], ["is_tone"]),
        helper.make_node("Where", ["is_tone", "tone", "blank"], ["class_row"]),
        helper.make_node("Transpose", ["class_row"], ["class"], perm=[0, 2, 1]),
        helper.make_node("Equal", ["class", "classes"], ["hit"]),
        helper.make_node("Cast", ["hit"], ["hit_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["hit_f", "logit"], ["logits"]),
    ]


def logit_inits():
    return [
        const("one", np.array(1, dtype=np.int64)),
        const("threshold", np.array(TONE_THRESHOLD, dtype=np.float32)),
        const("blank", np.array(BLANK, dtype=np.int64)),
        const("classes", np.arange(CLASSES, dtype=np.int64).reshape(1, 1, CLASSES)),
        const("logit", np.array(LOGIT, dtype=np.float32)),
    ]


def audio_encoder():
    nodes = logit_nodes("melspectrogram_features") + [
        helper.make_node("Identity", ["logits"], ["ctc_head_raw_output"]),
    ]
    graph = helper.make_graph(
        nodes, "ctc_encoder",
        [helper.make_tensor_value_info("melspectrogram_features", TensorProto.FLOAT, [1, TONES, FRAMES]),
         helper.make_tensor_value_info("mel_length", TensorProto.INT32, [1])],
        [helper.make_tensor_value_info("ctc_head_raw_output", TensorProto.FLOAT, [1, FRAMES, CLASSES])],
        initializer=logit_inits())
    return make_model(graph)


def audio_encoder_rank4():
    nodes = [helper.make_node("Squeeze", ["melspectrogram_features", "last_axis"], ["energy"])] + \
        logit_nodes("energy") + [
            helper.make_node("Softmax", ["logits"], ["probs"], axis=2),
            helper.make_node("Transpose", ["probs"], ["probs_t"], perm=[0, 2, 1]),
            helper.make_node("Unsqueeze", ["probs_t", "time_axis"], ["ctc_head_output"]),
        ]
    graph = helper.make_graph(
        nodes, "ctc_encoder_rank4",
        [helper.make_tensor_value_info("melspectrogram_features", TensorProto.FLOAT, [1, TONES, FRAMES, 1]),
         helper.make_tensor_value_info("mel_length", TensorProto.INT32, [1])],
        [helper.make_tensor_value_info("ctc_head_output", TensorProto.FLOAT, [1, CLASSES, 1, FRAMES])],
        initializer=logit_inits() + [const("last_axis", np.array([3], dtype=np.int64)),
                                     const("time_axis", np.array([2], dtype=np.int64))])
    return make_model(graph)


def audio_encoder_empty(axis):
    """The encoder's logits, as [1, 43, 1, 188] (axis 2) or [1, 188, 43] (axis 0), sliced empty on `axis`."""
    layout = [] if axis == 0 else [
        helper.make_node("Transpose", ["logits"], ["logits_t"], perm=[0, 2, 1]),
        helper.make_node("Unsqueeze", ["logits_t", "axes"], ["logits_4d"]),
    ]
    nodes = logit_nodes("melspectrogram_features") + layout + [
        helper.make_node("Slice", ["logits" if axis == 0 else "logits_4d", "zero", "zero", "axes"],
                         ["ctc_head_raw_output"]),
    ]
    graph = helper.make_graph(
        nodes, "ctc_encoder_empty",
        [helper.make_tensor_value_info("melspectrogram_features", TensorProto.FLOAT, [1, TONES, FRAMES]),
         helper.make_tensor_value_info("mel_length", TensorProto.INT32, [1])],
        [helper.make_tensor_value_info("ctc_head_raw_output", TensorProto.FLOAT,
                                       ["b", "t", "v"] if axis == 0 else ["b", "v", "h", "t"])],
        initializer=logit_inits() + [const("zero", np.array([0], dtype=np.int64)),
                                     const("axes", np.array([axis], dtype=np.int64))])
    return make_model(graph)


def build(outdir):
    root = outdir / "ctc"
    write_bundle(root / "MelSpectrogram.mlmodelc", mel_spectrogram(),
                 inputs=[("audio", "float32", [1, WINDOW]), ("audio_length", "int32", [1])],
                 outputs=[("melspectrogram_features", "float32", [1, TONES, FRAMES]), ("mel_length", "int32", [1])])
    write_bundle(root / "AudioEncoder.mlmodelc", audio_encoder(),
                 inputs=[("melspectrogram_features", "float32", [1, TONES, FRAMES]), ("mel_length", "int32", [1])],
                 outputs=[("ctc_head_raw_output", "float32", [1, FRAMES, CLASSES])])
    write_bundle(root / "MelSpectrogramHalf.mlmodelc", mel_spectrogram_half(),
                 inputs=[("audio", "float16", [WINDOW]), ("audio_length", "int32", [1])],
                 outputs=[("melspectrogram_features", "float32", [1, TONES, FRAMES, 1])])
    write_bundle(root / "AudioEncoderRank4.mlmodelc", audio_encoder_rank4(),
                 inputs=[("melspectrogram_features", "float32", [1, TONES, FRAMES, 1]), ("mel_length", "int32", [1])],
                 outputs=[("ctc_head_output", "float32", [1, CLASSES, 1, FRAMES])])
    for name, axis in (("AudioEncoderNoHeight.mlmodelc", 2), ("AudioEncoderNoBatch.mlmodelc", 0)):
        write_bundle(root / name, audio_encoder_empty(axis),
                     inputs=[("melspectrogram_features", "float32", [1, TONES, FRAMES]), ("mel_length", "int32", [1])],
                     outputs=[("ctc_head_raw_output", "float32", None)])
