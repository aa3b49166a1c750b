#!/usr/bin/python3
"""Builds Qwen3-ASR 0.6B's audio encoder and text decoder at the published dimensions with random
weights, quantized as an int8 export is (int8 weights, activations quantized on the fly:
DynamicQuantizeLinear, MatMulInteger, rescale), in the export's I/O layout:

  encoder  "mel" float [1, 128, T] (T a multiple of 100) -> "audio_features" float [1, 13 T / 100, 1024]
    per 100 frames three stride-2 3x3 convolutions of 480 channels (GELU) over bands x frames
    (128 x 100 -> 16 x 13), a projection of the 480 x 16 values per frame to 896, positions, then 18
    pre-norm layers of width 896 (14 heads, GELU feed-forward 3584) attending over every frame of the
    call, a final norm and two projections (896, GELU, 1024).
  decoder  "inputs_embeds" float [1, S, 1024], "position_ids" int64 [1, S] and
    "past_key_values_<i>_key" / "_value" float [1, 8, L, 128] for 28 layers -> "logits"
    float [1, S, 151936] and "present_key_values_<i>_..." [1, 8, L + S, 128]: 16 query heads over 8
    key-value heads of 128 with per-head RMS norms and rotary positions (base 1e6), a SwiGLU
    feed-forward of 3072, RMS norms, and the output projection to 151936.

The weights are random, so the outputs mean nothing: the graphs are for measuring cost, memory and
how the encoder's span of attention changes its output.

usage: qwen3_published_graphs.py <encoder.onnx> <decoder.onnx> [encoder layers] [decoder layers]
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

from onnx_graph import Graph

ENC_WIDTH, ENC_HEADS, ENC_FFN, CONV = 896, 14, 3584, 480
HIDDEN, HEADS, KV_HEADS, HEAD, FFN, VOCAB = 1024, 16, 8, 128, 3072, 151936

rng = np.random.default_rng(56)


def encoder(layers):
    g = Graph(rng)
    x = g("Transpose", [g("Reshape", ["mel", g.const([128, -1, 100], np.int64)])], perm=[1, 0, 2])  # [C, 128, 100]
    x = g("Unsqueeze", [x, g.const([1], np.int64)])                                                  # [C, 1, 128, 100]
    channels = 1
    for _ in range(3):
        w = g.const(rng.standard_normal((CONV, channels, 3, 3)) / np.sqrt(9 * channels))
        x = g.gelu(g("Conv", [x, w, g.const(np.zeros(CONV))], strides=[2, 2], pads=[1, 1, 1, 1]))
        channels = CONV
    # [C, 480, 16, 13] -> [C, 13, 480 x 16]
    x = g("Reshape", [g("Transpose", [x], perm=[0, 3, 1, 2]), g.const([0, 13, CONV * 16], np.int64)])
    x = g("Add", [g.linear(x, CONV * 16, ENC_WIDTH), g.const(rng.standard_normal((13, ENC_WIDTH)) * 0.1)])
    x = g("Reshape", [x, g.const([1, -1, ENC_WIDTH], np.int64)])  # [1, 13 C, 896]
    head = ENC_WIDTH // ENC_HEADS

    def heads(t):
        return g("Transpose", [g("Reshape", [t, g.const([1, -1, ENC_HEADS, head], np.int64)])], perm=[0, 2, 1, 3])

    for _ in range(layers):
        h = g.layer_norm(x, ENC_WIDTH)
        q, k, v = (heads(g.linear(h, ENC_WIDTH, ENC_WIDTH)) for _ in range(3))
        scores = g("Mul", [g("MatMul", [q, g("Transpose", [k], perm=[0, 1, 3, 2])]), g.const(1 / np.sqrt(head))])
        ctx = g("MatMul", [g("Softmax", [scores], axis=-1), v])
        ctx = g("Reshape", [g("Transpose", [ctx], perm=[0, 2, 1, 3]), g.const([1, -1, ENC_WIDTH], np.int64)])
        x = g("Add", [x, g.linear(ctx, ENC_WIDTH, ENC_WIDTH)])
        h = g.gelu(g.linear(g.layer_norm(x, ENC_WIDTH), ENC_WIDTH, ENC_FFN))
        x = g("Add", [x, g.linear(h, ENC_FFN, ENC_WIDTH)])
    x = g.gelu(g.linear(g.layer_norm(x, ENC_WIDTH), ENC_WIDTH, ENC_WIDTH))
    g("Identity", [g.linear(x, ENC_WIDTH, HIDDEN)], out="audio_features")
    return g.model("qwen3_asr_encoder",
                   [helper.make_tensor_value_info("mel", TensorProto.FLOAT, ["batch_size", 128, "feature_length"])],
                   [helper.make_tensor_value_info("audio_features", TensorProto.FLOAT, ["batch_size", "audio_length", HIDDEN])])


def decoder(layers):
    g = Graph(rng)
    inv_freq = 1.0 / (1e6 ** (np.arange(0, HEAD, 2) / HEAD))
    freqs = g("Mul", [g("Unsqueeze", [g("Cast", ["position_ids"], to=TensorProto.FLOAT), g.const([2], np.int64)]),
                      g.const(inv_freq)])                                              # [1, S, 64]
    angles = g("Unsqueeze", [g("Concat", [freqs, freqs], axis=-1), g.const([1], np.int64)])  # [1, 1, S, 128]
    cos, sin = g("Cos", [angles]), g("Sin", [angles])
    half = HEAD // 2

    def rotate(t):
        first = g("Slice", [t, g.const([0], np.int64), g.const([half], np.int64), g.const([3], np.int64)])
        second = g("Slice", [t, g.const([half], np.int64), g.const([HEAD], np.int64), g.const([3], np.int64)])
        turned = g("Concat", [g("Neg", [second]), first], axis=-1)
        return g("Add", [g("Mul", [t, cos]), g("Mul", [turned, sin])])

    # Causal mask over the positions held: key j is hidden from query position p when j > p.
    past = g("Gather", [g("Shape", ["past_key_values_0_key"]), g.const(2, np.int64)], axis=0)
    count = g("Gather", [g("Shape", ["inputs_embeds"]), g.const(1, np.int64)], axis=0)
    keys_at = g("Cast", [g("Range", [g.const(0, np.int64), g("Add", [past, count]), g.const(1, np.int64)])],
                to=TensorProto.FLOAT)                                                  # [T]
    query_at = g("Unsqueeze", [g("Cast", ["position_ids"], to=TensorProto.FLOAT), g.const([1, 3], np.int64)])  # [1, 1, S, 1]
    mask = g("Mul", [g("Cast", [g("Greater", [keys_at, query_at])], to=TensorProto.FLOAT), g.const(-1e9)])

    inputs = [helper.make_tensor_value_info("inputs_embeds", TensorProto.FLOAT, ["batch_size", "sequence_length", HIDDEN]),
              helper.make_tensor_value_info("position_ids", TensorProto.INT64, ["batch_size", "sequence_length"])]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch_size", "sequence_length", VOCAB])]
    x = "inputs_embeds"
    for i in range(layers):
        h = g.rms_norm(x, HIDDEN)

        def project(width, heads):
            t = g("Reshape", [g.linear(h, HIDDEN, width, bias=False), g.const([1, -1, heads, HEAD], np.int64)])
            return t

        q = rotate(g("Transpose", [g.rms_norm(project(HEADS * HEAD, HEADS), HEAD)], perm=[0, 2, 1, 3]))
        k = rotate(g("Transpose", [g.rms_norm(project(KV_HEADS * HEAD, KV_HEADS), HEAD)], perm=[0, 2, 1, 3]))
        v = g("Transpose", [project(KV_HEADS * HEAD, KV_HEADS)], perm=[0, 2, 1, 3])
        cached = []
        for part, new in (("key", k), ("value", v)):
            name = f"past_key_values_{i}_{part}"
            inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, ["batch_size", KV_HEADS, "past_sequence_length", HEAD]))
            present = f"present_key_values_{i}_{part}"
            outputs.append(helper.make_tensor_value_info(present, TensorProto.FLOAT,
                                                         ["batch_size", KV_HEADS, "total_sequence_length", HEAD]))
            all_ = g("Concat", [name, new], out=present, axis=2)
            # Each key-value head serves two query heads.
            grouped = g("Expand", [g("Unsqueeze", [all_, g.const([2], np.int64)]),
                                   g.const([1, KV_HEADS, HEADS // KV_HEADS, 1, 1], np.int64)])
            cached.append(g("Reshape", [grouped, g.const([1, HEADS, -1, HEAD], np.int64)]))
        scores = g("Add", [g("Mul", [g("MatMul", [q, g("Transpose", [cached[0]], perm=[0, 1, 3, 2])]),
                                     g.const(1 / np.sqrt(HEAD))]), mask])
        ctx = g("MatMul", [g("Softmax", [scores], axis=-1), cached[1]])
        ctx = g("Reshape", [g("Transpose", [ctx], perm=[0, 2, 1, 3]), g.const([1, -1, HEADS * HEAD], np.int64)])
        x = g("Add", [x, g.linear(ctx, HEADS * HEAD, HIDDEN, bias=False)])
        h = g.rms_norm(x, HIDDEN)
        gate = g.linear(h, HIDDEN, FFN, bias=False)
        up = g.linear(h, HIDDEN, FFN, bias=False)
        act = g("Mul", [g("Mul", [gate, g("Sigmoid", [gate])]), up])
        x = g("Add", [x, g.linear(act, FFN, HIDDEN, bias=False)])
    g("Identity", [g.linear(g.rms_norm(x, HIDDEN), HIDDEN, VOCAB, bias=False)], out="logits")
    return g.model("qwen3_asr_decoder", inputs, outputs)


def save(model, out):
    tmp = out + ".tmp"
    onnx.save_model(model, tmp)
    os.replace(tmp, out)


def main():
    encoder_layers = int(sys.argv[3]) if len(sys.argv) > 3 else 18
    decoder_layers = int(sys.argv[4]) if len(sys.argv) > 4 else 28
    save(encoder(encoder_layers), sys.argv[1])
    save(decoder(decoder_layers), sys.argv[2])


if __name__ == "__main__":
    main()
