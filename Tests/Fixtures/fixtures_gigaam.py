"""gigaam/: a tiny CTC model with the real recognizer's inputs and output, and its tone table.

Tones stand for letters: each symbol the table names is a sine at the centre of one HTK mel band
(64 bands over 0-8000 Hz for a 320-point transform at 16 kHz, computed here from the mel formula),
rounded to the 50 Hz bin grid. The network keeps one input frame in four and scores each named
symbol by how far its band stands above the frame's mean log-mel; the blank wins on silence.
- "features" float [1, 64, T], "feature_lengths" int64 [1] -> "log_probs" float [1, ceil(T/4), 34].
- flat_output.onnx: the same with a 2-D output [ceil(T/4), 34], which the recognizer must reject.
- v3_vocab.txt: the published vocabulary's "piece id" lines, the space as "\u2581", the blank last.
- tones.json: {"sampleRate": 16000, "letters": {symbol: hz}}.
"""
import json
import math

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnx_util import make_model, save_model, write_atomically

N_MELS = 64
CLASSES = 34  # 33 symbols and the blank
VOCAB = [" "] + list("абвгдежзийклмнопрстуфхцчшщъыьэюя")
# symbol -> mel band; bands well apart so that a tone's leakage never outscores its own band.
BANDS = {" ": 36, "д": 40, "о": 44, "м": 48, "а": 52, "т": 56, "к": 60}
BLANK_SCORE = 6.0


def band_centre_hz(band):
    mel_max = 2595.0 * math.log10(1.0 + 8000.0 / 700.0)
    mel = mel_max * (band + 1) / (N_MELS + 1)
    return 700.0 * (10.0 ** (mel / 2595.0) - 1.0)


def weights():
    w = np.zeros((N_MELS, CLASSES), dtype=np.float32)
    bias = np.full((CLASSES,), -1000.0, dtype=np.float32)
    for symbol, band in BANDS.items():
        k = VOCAB.index(symbol)
        w[:, k] = -1.0 / N_MELS
        w[band, k] += 1.0
        bias[k] = 0.0
    bias[CLASSES - 1] = BLANK_SCORE
    return w, bias


def graph(flat):
    w, bias = weights()
    nodes = [
        helper.make_node("Transpose", ["features"], ["frames"], perm=[0, 2, 1]),
        helper.make_node("Slice", ["frames", "starts", "ends", "axes", "steps"], ["kept"]),
        helper.make_node("MatMul", ["kept", "W"], ["scores"]),
        helper.make_node("Add", ["scores", "bias"], ["biased"]),
        # The length input is read, as the real model reads it, without changing the scores.
        helper.make_node("Cast", ["feature_lengths"], ["length_f"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["length_f", "zero"], ["nothing"]),
        helper.make_node("Add", ["biased", "nothing"], ["logits"]),
        helper.make_node("LogSoftmax", ["logits"], ["log_probs_3d" if flat else "log_probs"], axis=-1),
    ]
    if flat:
        nodes.append(helper.make_node("Squeeze", ["log_probs_3d", "axis0"], ["log_probs"]))
    inits = [
        numpy_helper.from_array(w, "W"),
        numpy_helper.from_array(bias, "bias"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "starts"),
        numpy_helper.from_array(np.array([2**31 - 1], dtype=np.int64), "ends"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "axes"),
        numpy_helper.from_array(np.array([4], dtype=np.int64), "steps"),
        numpy_helper.from_array(np.array([0.0], dtype=np.float32), "zero"),
        numpy_helper.from_array(np.array([0], dtype=np.int64), "axis0"),
    ]
    out_shape = ["frames_out", CLASSES] if flat else [1, "frames_out", CLASSES]
    return helper.make_graph(
        nodes,
        "gigaam_fixture",
        [
            helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, N_MELS, "T"]),
            helper.make_tensor_value_info("feature_lengths", TensorProto.INT64, [1]),
        ],
        [helper.make_tensor_value_info("log_probs", TensorProto.FLOAT, out_shape)],
        initializer=inits,
    )


def build(outdir):
    folder = outdir / "gigaam"
    save_model(make_model(graph(False)), folder / "v3_ctc.int8.onnx")
    save_model(make_model(graph(True)), folder / "flat_output.onnx")
    lines = ["%s %d" % ("\u2581" if s == " " else s, i) for i, s in enumerate(VOCAB)] + ["<blk> %d" % len(VOCAB)]
    write_atomically(folder / "v3_vocab.txt", ("\n".join(lines) + "\n").encode("utf-8"))
    tones = {s: round(band_centre_hz(b) / 50.0) * 50.0 for s, b in BANDS.items()}
    write_atomically(folder / "tones.json", json.dumps({"sampleRate": 16000, "letters": tones},
                                                        ensure_ascii=False).encode("utf-8"))
