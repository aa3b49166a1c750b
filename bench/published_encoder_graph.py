#!/usr/bin/python3
"""Builds a FastConformer encoder at the published Parakeet TDT 0.6B v3 dimensions with random
weights, quantized as the published int8 export is (int8 weights, activations quantized on the fly:
DynamicQuantizeLinear, MatMulInteger, rescale), in the export's I/O layout:
  "audio_signal" float [1, 128, T], "length" int64 [1] -> "outputs" float [1, W, T'], "encoded_lengths" int64 [1]
with T' = T / 8 (three stride-2 convolutions of 256 channels). Each of the L layers is a macaron
feed-forward pair (W -> 4W -> W, half-step residuals), 8-head self-attention with a relative
position projection (a second score matrix against 2T' - 1 positions), and a convolution module
(pointwise W -> 2W, GLU, depthwise kernel 9, folded batch norm, Swish, pointwise W -> W).

The weights are random, so the outputs mean nothing: the graph is for measuring cost and memory.

With "ctc" as the fourth argument the graph is Parakeet CTC 0.6B's instead, in the transformers
export's layout: 80 bands, "input_features" float [1, T, 80] (frame-major) and "attention_mask"
int64 [1, T] (applied to the features) -> "logits" float [1, T', 1025], the CTC head a linear layer
(W -> 1025) after the last layer.

usage: published_encoder_graph.py <out.onnx> [layers] [width] [tdt|ctc]
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

HEADS = 8
KERNEL = 9
SUB_CHANNELS = 256
MAX_POSITIONS = 1024

rng = np.random.default_rng(48)
nodes, inits = [], []
counter = [0]


def name(prefix):
    counter[0] += 1
    return "%s_%d" % (prefix, counter[0])


def const(value, dtype=np.float32, prefix="c"):
    n = name(prefix)
    inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), n))
    return n


def node(op, inputs, **attrs):
    out = name(op.lower())
    nodes.append(helper.make_node(op, inputs, [out], **attrs))
    return out


def linear(x, fan_in, fan_out, bias=True):
    """y = x W + b with W int8 per tensor and x quantized to uint8 per call, as quantize_dynamic emits."""
    w = rng.integers(-127, 128, size=(fan_in, fan_out), dtype=np.int8)
    w_name = const(w, np.int8, "w")
    del w
    w_scale = const(1.0 / (127.0 * np.sqrt(fan_in / 3.0)))
    w_zero = const(0, np.int8)
    xq, xs, xz = name("xq"), name("xs"), name("xz")
    nodes.append(helper.make_node("DynamicQuantizeLinear", [x], [xq, xs, xz]))
    acc = node("MatMulInteger", [xq, w_name, xz, w_zero])
    accf = node("Cast", [acc], to=TensorProto.FLOAT)
    scale = node("Mul", [xs, w_scale])
    y = node("Mul", [accf, scale])
    if bias:
        y = node("Add", [y, const(rng.standard_normal(fan_out) * 0.01)])
    return y


def layer_norm(x, width):
    return node("LayerNormalization", [x, const(np.ones(width)), const(np.zeros(width))], axis=-1)


def swish(x):
    return node("Mul", [x, node("Sigmoid", [x])])


def feed_forward(x, width):
    h = linear(swish(linear(layer_norm(x, width), width, 4 * width)), 4 * width, width)
    return node("Add", [x, node("Mul", [h, const(0.5)])])


def attention(x, width, positions):
    head = width // HEADS
    h = layer_norm(x, width)

    def heads(t):
        r = node("Reshape", [t, const([1, -1, HEADS, head], np.int64)])
        return node("Transpose", [r], perm=[0, 2, 1, 3])

    q = heads(linear(h, width, width))
    k = heads(linear(h, width, width))
    v = heads(linear(h, width, width))
    p = heads(linear(positions, width, width, bias=False))
    q_u = node("Add", [q, const(rng.standard_normal((1, HEADS, 1, head)) * 0.01)])
    q_v = node("Add", [q, const(rng.standard_normal((1, HEADS, 1, head)) * 0.01)])
    ac = node("MatMul", [q_u, node("Transpose", [k], perm=[0, 1, 3, 2])])
    bd = node("MatMul", [q_v, node("Transpose", [p], perm=[0, 1, 3, 2])])
    # The relative shift keeps T' of the 2T' - 1 position scores per row; slicing keeps its cost.
    t_len = node("Shape", [ac], start=3, end=4)
    bd = node("Slice", [bd, const([0], np.int64), t_len, const([3], np.int64)])
    scores = node("Mul", [node("Add", [ac, bd]), const(1.0 / np.sqrt(head))])
    ctx = node("MatMul", [node("Softmax", [scores], axis=-1), v])
    ctx = node("Reshape", [node("Transpose", [ctx], perm=[0, 2, 1, 3]), const([1, -1, width], np.int64)])
    return node("Add", [x, linear(ctx, width, width)])


def convolution(x, width):
    h = linear(layer_norm(x, width), width, 2 * width)
    a = node("Slice", [h, const([0], np.int64), const([width], np.int64), const([2], np.int64)])
    b = node("Slice", [h, const([width], np.int64), const([2 * width], np.int64), const([2], np.int64)])
    glu = node("Transpose", [node("Mul", [a, node("Sigmoid", [b])])], perm=[0, 2, 1])
    dw = node("Conv", [glu, const(rng.standard_normal((width, 1, KERNEL)) / KERNEL), const(np.zeros(width))],
              group=width, pads=[KERNEL // 2, KERNEL // 2])
    bn = node("Add", [node("Mul", [dw, const(np.ones((1, width, 1)))]), const(np.zeros((1, width, 1)))])
    h = node("Transpose", [swish(bn)], perm=[0, 2, 1])
    return node("Add", [x, linear(h, width, width)])


CTC_CLASSES = 1025


def build(layers, width, ctc=False):
    bands = 80 if ctc else 128
    if ctc:
        mask = node("Unsqueeze", [node("Cast", ["attention_mask"], to=TensorProto.FLOAT), const([2], np.int64)])
        frames = node("Mul", ["input_features", mask])  # [1, T, 80]
    else:
        frames = node("Transpose", ["audio_signal"], perm=[0, 2, 1])
    x = node("Unsqueeze", [frames, const([1], np.int64)])
    x = node("Relu", [node("Conv", [x, const(rng.standard_normal((SUB_CHANNELS, 1, 3, 3)) / 3),
                                    const(np.zeros(SUB_CHANNELS))], strides=[2, 2], pads=[1, 1, 1, 1])])
    for _ in range(2):
        x = node("Conv", [x, const(rng.standard_normal((SUB_CHANNELS, 1, 3, 3)) / 3), const(np.zeros(SUB_CHANNELS))],
                 strides=[2, 2], pads=[1, 1, 1, 1], group=SUB_CHANNELS)
        x = node("Relu", [node("Conv", [x, const(rng.standard_normal((SUB_CHANNELS, SUB_CHANNELS, 1, 1)) / 16),
                                        const(np.zeros(SUB_CHANNELS))])])
    sub_bands = -(-bands // 8)  # three stride-2 convolutions, each rounding up
    x = node("Reshape", [node("Transpose", [x], perm=[0, 2, 1, 3]), const([1, -1, SUB_CHANNELS * sub_bands], np.int64)])
    x = linear(x, SUB_CHANNELS * sub_bands, width)

    # Positions -(T'-1) .. T'-1 from a fixed table, as a relative encoding gives them.
    t_len = node("Shape", [x], start=1, end=2)
    centre = const([MAX_POSITIONS], np.int64)
    table = const(rng.standard_normal((1, 2 * MAX_POSITIONS + 1, width)) * 0.1)
    first = node("Add", [node("Sub", [centre, t_len]), const([1], np.int64)])
    last = node("Add", [centre, t_len])
    positions = node("Slice", [table, first, last, const([1], np.int64)])

    for _ in range(layers):
        x = feed_forward(x, width)
        x = attention(x, width, positions)
        x = convolution(x, width)
        x = layer_norm(feed_forward(x, width), width)

    if ctc:
        nodes.append(helper.make_node("Identity", [linear(x, width, CTC_CLASSES)], ["logits"]))
        graph = helper.make_graph(
            nodes, "fastconformer_ctc",
            [helper.make_tensor_value_info("input_features", TensorProto.FLOAT, [1, "T", bands]),
             helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "T"])],
            [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "T_out", CTC_CLASSES])],
            initializer=inits)
    else:
        nodes.append(helper.make_node("Transpose", [x], ["outputs"], perm=[0, 2, 1]))
        one = const([1], np.int64)
        nodes.append(helper.make_node("Add", [node("Div", [node("Sub", ["length", one]), const([8], np.int64)]), one],
                                      ["encoded_lengths"]))
        graph = helper.make_graph(
            nodes, "fastconformer_encoder",
            [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, 128, "T"]),
             helper.make_tensor_value_info("length", TensorProto.INT64, [1])],
            [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, width, "T_out"]),
             helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, [1])],
            initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


def main():
    out = sys.argv[1]
    layers = int(sys.argv[2]) if len(sys.argv) > 2 else 24
    width = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    model = build(layers, width, ctc=len(sys.argv) > 4 and sys.argv[4] == "ctc")
    tmp = out + ".tmp"
    onnx.save_model(model, tmp)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
