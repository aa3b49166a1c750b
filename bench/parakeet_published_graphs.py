#!/usr/bin/python3
"""Builds Parakeet TDT 0.6B v3 as its maker's int8 export lays it out, at the published dimensions
with random weights, into one flat folder (the repository's layout):
  nemo128.onnx                   "waveforms" [B, N], "waveforms_lens" int64 [B] -> "features" [B, 128, T],
                                 "features_lens" int64 [B] = N // 160: pre-emphasis 0.97 on the valid
                                 samples, 256 zeros each side, STFT of 512 points every 160 samples with
                                 a Hann window of 400, power, 128 mel bands (Slaney), ln(x + 2^-24), each
                                 band normalised over the valid frames, frames past the length zero.
  encoder-model.int8.onnx        published_encoder_graph.py's FastConformer.
  decoder_joint-model.int8.onnx  "encoder_outputs" [B, 1024, 1], "targets" int32 [B, 1], "target_length"
                                 int32 [B], "input_states_1"/"input_states_2" [2, B, 640] -> "outputs"
                                 [B, 1, 1, 8198], "prednet_lengths", "output_states_1"/"output_states_2":
                                 the embedding (8193 x 640, the blank row zero), two LSTM layers of 640
                                 and the joint (1024 -> 640 and 640 -> 640, summed, ReLU, 640 -> 8198), as
                                 dynamic quantization leaves them: int8 weights, the embedding gathered
                                 from uint8 and dequantized, DynamicQuantizeLSTM, MatMulInteger.
  vocab.txt, config.json

The weights are random, and a random encoder this deep gives nearly the same output for every
frame, so its joint alone would decide the same on every frame. So that decoding does the work a
real call makes it do, the joint adds a decision signal to the blank's and the durations' logits:
20 sin(30 x / s) of the frame's projections x on six random directions (decision_directions.f32,
1024 x 6 float32), s their `--decision` standard deviations over frames; and `--blank-bias` and
`--duration-bias` b0,...,b4. SpeechPeerBench measures those on the encoder's output for speech and
rewrites the graph with them, so that about 3.3 pieces a second come out.

usage: parakeet_published_graphs.py <folder> [layers] [width]
       parakeet_published_graphs.py <folder> --decision s0,...,s5 [--blank-bias B --duration-bias b0,...,b4]
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

import published_encoder_graph as pe

BANDS = 128
FFT = 512
HOP = 160
WINDOW = 400
VOCAB = 8193
BLANK = 8192
DURATIONS = 5
ENCODER = 1024
HIDDEN = 640
LAYERS = 2
SIGNAL = 20.0


def reset():
    pe.nodes.clear()
    pe.inits.clear()


def model(name, inputs, outputs, opsets=(("", 17),)):
    graph = helper.make_graph(list(pe.nodes), name, inputs, outputs, initializer=list(pe.inits))
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid(d, v) for d, v in opsets])
    m.ir_version = 8
    return m


def save(m, path):
    tmp = path + ".tmp"
    onnx.save_model(m, tmp)
    os.replace(tmp, path)


def slaney_mel(rate=16000):
    def hz_to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        linear = f / (200.0 / 3)
        log = 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0)
        return np.where(f >= 1000.0, log, linear)

    def mel_to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        linear = m * (200.0 / 3)
        log = 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0))
        return np.where(m >= 15.0, log, linear)

    bins = np.linspace(0, rate / 2, FFT // 2 + 1)
    edges = mel_to_hz(np.linspace(hz_to_mel(0), hz_to_mel(rate / 2), BANDS + 2))
    fb = np.zeros((FFT // 2 + 1, BANDS))
    for b in range(BANDS):
        lo, mid, hi = edges[b], edges[b + 1], edges[b + 2]
        rising = (bins - lo) / (mid - lo)
        falling = (hi - bins) / (hi - mid)
        fb[:, b] = np.maximum(0, np.minimum(rising, falling)) * 2.0 / (hi - lo)
    return fb.astype(np.float32)


def preprocessor():
    reset()
    n = pe.node
    c = pe.const
    one = c([1], np.int64)
    length = n("Shape", ["waveforms"], start=1, end=2)
    valid = n("Less", [n("Range", [c(0, np.int64), n("Squeeze", [length]), c(1, np.int64)]),
                       n("Unsqueeze", ["waveforms_lens", one])])                     # [B, N]
    previous = n("Slice", [n("Pad", ["waveforms", c([0, 1, 0, 0], np.int64)]), c([0], np.int64), length, one])
    emphasised = n("Sub", ["waveforms", n("Mul", [previous, c(0.97)])])
    signal = n("Where", [valid, emphasised, c(0.0)])
    padded = n("Pad", [signal, c([0, FFT // 2, 0, FFT // 2], np.int64)])
    window = np.zeros(FFT, dtype=np.float32)
    start = (FFT - WINDOW) // 2
    window[start:start + WINDOW] = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(WINDOW) / (WINDOW - 1))
    spectrum = n("STFT", [n("Unsqueeze", [padded, c([2], np.int64)]), c(HOP, np.int64), c(window)], onesided=1)
    power = n("ReduceSum", [n("Mul", [spectrum, spectrum]), c([3], np.int64)], keepdims=0)   # [B, T, 257]
    logmel = n("Log", [n("Add", [n("MatMul", [power, c(slaney_mel())]), c(2.0 ** -24)])])    # [B, T, 128]
    frames = n("Div", ["waveforms_lens", c(HOP, np.int64)])
    t_len = n("Shape", [logmel], start=1, end=2)
    inside = n("Cast", [n("Less", [n("Range", [c(0, np.int64), n("Squeeze", [t_len]), c(1, np.int64)]),
                                   n("Unsqueeze", [frames, one])])], to=TensorProto.FLOAT)      # [B, T]
    inside = n("Unsqueeze", [inside, c([2], np.int64)])
    count = n("Unsqueeze", [n("Cast", [frames], to=TensorProto.FLOAT), c([1, 2], np.int64)])
    mean = n("Div", [n("ReduceSum", [n("Mul", [logmel, inside]), one], keepdims=1), count])
    centred = n("Mul", [n("Sub", [logmel, mean]), inside])
    var = n("Div", [n("ReduceSum", [n("Mul", [centred, centred]), one], keepdims=1), n("Sub", [count, c(1.0)])])
    normed = n("Div", [centred, n("Add", [n("Sqrt", [var]), c(1e-5)])])
    pe.nodes.append(helper.make_node("Transpose", [normed], ["features"], perm=[0, 2, 1]))
    pe.nodes.append(helper.make_node("Identity", [frames], ["features_lens"]))
    return model("nemo128",
                 [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, ["B", "N"]),
                  helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, ["B"])],
                 [helper.make_tensor_value_info("features", TensorProto.FLOAT, ["B", BANDS, "T"]),
                  helper.make_tensor_value_info("features_lens", TensorProto.INT64, ["B"])])


def quantized(w):
    """int8 per tensor, symmetric: (values, scale)."""
    scale = float(np.abs(w).max()) / 127.0
    return np.clip(np.round(w / scale), -127, 127).astype(np.int8), np.float32(scale)


def lstm_weights(rng, fan_in):
    bound = 1.0 / np.sqrt(HIDDEN)
    w = rng.uniform(-bound, bound, size=(fan_in, 4 * HIDDEN)).astype(np.float32)   # [input, 4H] as DQ-LSTM takes it
    r = rng.uniform(-bound, bound, size=(HIDDEN, 4 * HIDDEN)).astype(np.float32)
    b = rng.uniform(-bound, bound, size=8 * HIDDEN).astype(np.float32)
    return w, r, b


def decoder_joint(blank_bias=None, duration_bias=None, decision=None):
    """`decision`: the standard deviations of the frames along the six directions."""
    reset()
    rng = np.random.default_rng(58)
    n = pe.node
    c = pe.const
    one = c([1], np.int64)

    embedding = rng.standard_normal((VOCAB, HIDDEN)).astype(np.float32) * 0.5
    embedding[BLANK] = 0
    e_scale = float(np.abs(embedding).max()) / 127.0
    e_q = np.clip(np.round(embedding / e_scale) + 128, 0, 255).astype(np.uint8)
    gathered = n("Gather", [c(e_q, np.uint8, "embed"), n("Squeeze", ["targets", one])], axis=0)     # [B, H]
    x = n("Unsqueeze", [n("DequantizeLinear", [gathered, c(e_scale), c(128, np.uint8)]), c([0], np.int64)])  # [1, B, H]

    layers = []
    hs, cs = [], []
    for layer in range(LAYERS):
        w, r, b = lstm_weights(rng, HIDDEN)
        layers.append((w, r, b))
        wq, ws = quantized(w)
        rq, rs = quantized(r)
        h0 = n("Slice", ["input_states_1", c([layer], np.int64), c([layer + 1], np.int64), c([0], np.int64)])
        c0 = n("Slice", ["input_states_2", c([layer], np.int64), c([layer + 1], np.int64), c([0], np.int64)])
        y, yh, yc = pe.name("y"), pe.name("yh"), pe.name("yc")
        pe.nodes.append(helper.make_node(
            "DynamicQuantizeLSTM",
            [x, c(wq[None], np.int8, "w"), c(rq[None], np.int8, "r"), c(b[None]), "", h0, c0, "",
             c([ws]), c([0], np.int8), c([rs]), c([0], np.int8)],
            [y, yh, yc], domain="com.microsoft", hidden_size=HIDDEN))
        x = n("Squeeze", [y, one])                                                   # [1, B, H]
        hs.append(yh)
        cs.append(yc)
    pe.nodes.append(helper.make_node("Concat", hs, ["output_states_1"], axis=0))
    pe.nodes.append(helper.make_node("Concat", cs, ["output_states_2"], axis=0))
    prediction = n("Transpose", [x], perm=[1, 0, 2])                                 # [B, 1, H]

    # The joint.
    frames = n("Transpose", ["encoder_outputs"], perm=[0, 2, 1])                    # [B, 1, 1024]
    f = pe.linear(frames, ENCODER, HIDDEN)                                           # [B, 1, H]
    g = pe.linear(prediction, HIDDEN, HIDDEN)
    hidden = n("Relu", [n("Add", [n("Unsqueeze", [f, c([2], np.int64)]), n("Unsqueeze", [g, one])])])  # [B, 1, 1, H]
    logits = pe.linear(hidden, HIDDEN, VOCAB + DURATIONS, bias=False)

    # The decision signal: the frame along six random directions, turned into a pseudo-random
    # number per frame (the sine of the projection at about 30 radians per standard deviation,
    # which the small changes from frame to frame scatter whatever the window), added to the
    # blank's and the durations' logits (the last six).
    directions = rng.standard_normal((ENCODER, 6)).astype(np.float32)
    directions /= np.linalg.norm(directions, axis=0, keepdims=True)
    decoder_joint.directions = directions
    std = np.asarray(decision if decision is not None else np.ones(6), np.float32)
    phase = n("Mul", [n("MatMul", [frames, c(directions)]), c(np.float32(30.0) / std)])   # [B, 1, 6]
    signal = n("Mul", [n("Sin", [phase]), c(np.float32(SIGNAL))])
    signal = n("Unsqueeze", [n("Pad", [signal, c([0, 0, BLANK, 0, 0, 0], np.int64)]), c([2], np.int64)])
    bias = np.zeros(VOCAB + DURATIONS, np.float32)
    bias[BLANK] = blank_bias or 0.0
    if duration_bias is not None:
        bias[VOCAB:] = duration_bias
    pe.nodes.append(helper.make_node("Add", [n("Add", [logits, signal]), c(bias)], ["outputs"]))
    pe.nodes.append(helper.make_node("Identity", ["target_length"], ["prednet_lengths"]))
    return model("decoder_joint",
                 [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["B", ENCODER, 1]),
                  helper.make_tensor_value_info("targets", TensorProto.INT32, ["B", 1]),
                  helper.make_tensor_value_info("target_length", TensorProto.INT32, ["B"]),
                  helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [LAYERS, "B", HIDDEN]),
                  helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [LAYERS, "B", HIDDEN])],
                 [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", 1, 1, VOCAB + DURATIONS]),
                  helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["B"]),
                  helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [LAYERS, "B", HIDDEN]),
                  helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [LAYERS, "B", HIDDEN])],
                 opsets=(("", 17), ("com.microsoft", 1)))


def main():
    args = sys.argv[1:]
    options = {}
    for key in ("--blank-bias", "--duration-bias", "--decision"):
        if key in args:
            at = args.index(key)
            options[key] = [float(v) for v in args[at + 1].split(",")]
            del args[at:at + 2]
    folder = args[0]
    layers = int(args[1]) if len(args) > 1 else 24
    width = int(args[2]) if len(args) > 2 else 1024
    os.makedirs(folder, exist_ok=True)
    save(decoder_joint(options.get("--blank-bias", [0.0])[0], options.get("--duration-bias"), options.get("--decision")),
         os.path.join(folder, "decoder_joint-model.int8.onnx"))
    decoder_joint.directions.tofile(os.path.join(folder, "decision_directions.f32"))
    if options:
        return
    save(preprocessor(), os.path.join(folder, "nemo128.onnx"))
    reset()
    save(pe.build(layers, width), os.path.join(folder, "encoder-model.int8.onnx"))
    lines = ["\u2581p%d %d" % (k, k) for k in range(BLANK)] + ["<blk> %d" % BLANK]
    with open(os.path.join(folder, "vocab.txt"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(folder, "config.json"), "w") as f:
        json.dump({"model_type": "nemo-conformer-tdt", "features_size": BANDS, "subsampling_factor": 8}, f)


if __name__ == "__main__":
    main()
