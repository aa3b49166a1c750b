#!/usr/bin/python3
"""Builds a FastConformer encoder at the published Parakeet TDT 0.6B v3 dimensions with random
weights, quantized as the published int8 export is (int8 weights, activations quantized on the fly:
DynamicQuantizeLinear, MatMulInteger, rescale), in the export's I/O layout:
  "audio_signal" float [1, 128, T], "length" int64 [1] -> "outputs" float [1, W, T'], "encoded_lengths" int64 [1]
with T' = T / 8 (three stride-2 convolutions of 256 channels). Each of the L layers is a macaron
feed-forward pair (W -> 4W -> W, half-step residuals), 8-head self-attention with a relative
position projection (a second score matrix against 2T' - 1 positions), and a convolution module
(pointwise W -> 2W, GLU, depthwise kernel 9, folded batch norm, Swish, pointwise W -> W).

With --streaming it builds the end-of-utterance Parakeet's cache-aware streaming step instead, in
float32 as that export is, in its I/O layout:
  "audio_signal" [1, 128, T], "length" int64 [1], "cache_last_channel" [L, 1, 70, W],
  "cache_last_time" [L, 1, W, 8], "cache_last_channel_len" int64 [1] -> "outputs" [1, W, <= 2],
  "encoded_lengths", and the three caches as "new_*".
The subsampling runs over the whole window, its first 2 frames (those of the pre-encode cache) are
dropped and at most 2 kept; attention reads the 70 cached frames before the window's as keys and
values, the depthwise convolution the 8 cached frames before them (no padding: causal).

The weights are random, so the outputs mean nothing: the graph is for measuring cost and memory.

With --sortformer it builds the streaming Sortformer v2 (4 speakers) in float32 as its export is:
the same subsampling of the window, 18 FastConformer layers of width 512 over the speaker cache,
the FIFO and the window's frames joined, then 18 Transformer layers of width 192 and a sigmoid of
4 speakers, in the export's I/O layout:
  "chunk" [1, T, 128], "chunk_lengths" int64 [1], "spkcache" [1, C, 512], "spkcache_lengths",
  "fifo" [1, F, 512], "fifo_lengths" -> "spkcache_fifo_chunk_preds" [1, C + F + T / 8, 4],
  "chunk_pre_encode_embs" [1, T / 8, 512], "chunk_pre_encode_lengths" int64 [1].

With --ctc it builds Parakeet CTC 0.6B's graph instead, in the transformers export's layout: 80
bands, "input_features" float [1, T, 80] (frame-major) and "attention_mask" int64 [1, T] (applied to
the features) -> "logits" float [1, T', 1025], the CTC head a linear layer (W -> 1025) after the
last layer.

usage: published_encoder_graph.py [--streaming | --sortformer | --ctc] <out.onnx> [layers] [width]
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
quantized = [True]  # int8 weights as the TDT export; the streaming export is float32
ATTENTION_CACHE = 70
CONV_CACHE = KERNEL - 1
KEPT_FRAMES = 2
DROPPED_FRAMES = 2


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
    """y = x W + b with W int8 per tensor and x quantized to uint8 per call, as quantize_dynamic emits
    (or W float32 for a float export)."""
    if not quantized[0]:
        w = (rng.standard_normal((fan_in, fan_out), dtype=np.float32) / np.sqrt(fan_in)).astype(np.float32)
        y = node("MatMul", [x, const(w)])
        del w
        return node("Add", [y, const(rng.standard_normal(fan_out) * 0.01)]) if bias else y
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


def attention(x, width, positions, cache=None):
    """With `cache` ([1, 70, W]), keys and values run over the cached frames and the window's;
    returns (x, the next cache) then."""
    head = width // HEADS
    h = layer_norm(x, width)
    kv = h
    next_cache = None
    if cache is not None:
        kv = node("Concat", [cache, h], axis=1)
        next_cache = node("Slice", [kv, const([-ATTENTION_CACHE], np.int64), const([2**62], np.int64),
                                    const([1], np.int64)])

    def heads(t):
        r = node("Reshape", [t, const([1, -1, HEADS, head], np.int64)])
        return node("Transpose", [r], perm=[0, 2, 1, 3])

    q = heads(linear(h, width, width))
    k = heads(linear(kv, width, width))
    v = heads(linear(kv, width, width))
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
    out = node("Add", [x, linear(ctx, width, width)])
    return out if cache is None else (out, next_cache)


def convolution(x, width, cache=None):
    """With `cache` ([1, W, 8]) the depthwise convolution reads the cached frames before the
    window's instead of padding; returns (x, the next cache) then."""
    h = linear(layer_norm(x, width), width, 2 * width)
    a = node("Slice", [h, const([0], np.int64), const([width], np.int64), const([2], np.int64)])
    b = node("Slice", [h, const([width], np.int64), const([2 * width], np.int64), const([2], np.int64)])
    glu = node("Transpose", [node("Mul", [a, node("Sigmoid", [b])])], perm=[0, 2, 1])
    kernel = const(rng.standard_normal((width, 1, KERNEL)) / KERNEL)
    if cache is None:
        dw = node("Conv", [glu, kernel, const(np.zeros(width))], group=width, pads=[KERNEL // 2, KERNEL // 2])
    else:
        glu = node("Concat", [cache, glu], axis=2)
        next_cache = node("Slice", [glu, const([-CONV_CACHE], np.int64), const([2**62], np.int64),
                                    const([2], np.int64)])
        dw = node("Conv", [glu, kernel, const(np.zeros(width))], group=width)
    bn = node("Add", [node("Mul", [dw, const(np.ones((1, width, 1)))]), const(np.zeros((1, width, 1)))])
    h = node("Transpose", [swish(bn)], perm=[0, 2, 1])
    out = node("Add", [x, linear(h, width, width)])
    return out if cache is None else (out, next_cache)


def finished(name, inputs, outputs):
    """The model of the nodes and weights built so far; inputs and outputs as (name, type, shape)."""
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info(*i) for i in inputs],
                              [helper.make_tensor_value_info(*o) for o in outputs], initializer=inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model


def subsampling(width, frames_first=None, bands=128):
    """audio_signal [1, 128, T] (or the input `frames_first` [1, T, bands]) -> [1, T / 8, W]: three
    stride-2 convolutions of 256 channels."""
    frames = frames_first or node("Transpose", ["audio_signal"], perm=[0, 2, 1])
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
    return linear(x, SUB_CHANNELS * sub_bands, width)


def relative_positions(x, width):
    """Positions -(T'-1) .. T'-1 from a fixed table, as a relative encoding gives them."""
    t_len = node("Shape", [x], start=1, end=2)
    centre = const([MAX_POSITIONS], np.int64)
    table = const(rng.standard_normal((1, 2 * MAX_POSITIONS + 1, width)) * 0.1)
    first = node("Add", [node("Sub", [centre, t_len]), const([1], np.int64)])
    last = node("Add", [centre, t_len])
    return node("Slice", [table, first, last, const([1], np.int64)])


def conformer_layers(x, width, positions, layers):
    """FastConformer layers: macaron feed-forward pair, attention, convolution, final norm."""
    for _ in range(layers):
        x = feed_forward(x, width)
        x = attention(x, width, positions)
        x = convolution(x, width)
        x = layer_norm(feed_forward(x, width), width)
    return x


def build(layers, width):
    x = subsampling(width)
    positions = relative_positions(x, width)
    x = conformer_layers(x, width, positions, layers)

    nodes.append(helper.make_node("Transpose", [x], ["outputs"], perm=[0, 2, 1]))
    one = const([1], np.int64)
    nodes.append(helper.make_node("Add", [node("Div", [node("Sub", ["length", one]), const([8], np.int64)]), one],
                                  ["encoded_lengths"]))
    return finished("fastconformer_encoder",
                    [("audio_signal", TensorProto.FLOAT, [1, 128, "T"]), ("length", TensorProto.INT64, [1])],
                    [("outputs", TensorProto.FLOAT, [1, width, "T_out"]), ("encoded_lengths", TensorProto.INT64, [1])])


def build_streaming(layers, width):
    quantized[0] = False
    x = subsampling(width)
    x = node("Slice", [x, const([DROPPED_FRAMES], np.int64), const([2**62], np.int64), const([1], np.int64)])
    # Relative positions over the cached frames and the window's, the keys' length.
    frames = node("Shape", [x], start=1, end=2)
    key_frames = node("Add", [frames, const([ATTENTION_CACHE], np.int64)])
    table = const(rng.standard_normal((1, ATTENTION_CACHE + MAX_POSITIONS, width)) * 0.1)
    positions = node("Slice", [table, const([0], np.int64), key_frames, const([1], np.int64)])
    channel_caches, time_caches = [], []
    for layer in range(layers):
        index = const([layer], np.int64)
        cache = node("Squeeze", [node("Gather", ["cache_last_channel", index], axis=0), const([0], np.int64)])
        conv_cache = node("Squeeze", [node("Gather", ["cache_last_time", index], axis=0), const([0], np.int64)])
        x = feed_forward(x, width)
        x, next_channel = attention(x, width, positions, cache)
        x, next_time = convolution(x, width, conv_cache)
        x = layer_norm(feed_forward(x, width), width)
        channel_caches.append(node("Unsqueeze", [next_channel, const([0], np.int64)]))
        time_caches.append(node("Unsqueeze", [next_time, const([0], np.int64)]))
    nodes.append(helper.make_node("Concat", channel_caches, ["new_cache_last_channel"], axis=0))
    nodes.append(helper.make_node("Concat", time_caches, ["new_cache_last_time"], axis=0))
    encoded = node("Transpose", [x], perm=[0, 2, 1])
    nodes.append(helper.make_node("Slice", [encoded, const([0], np.int64), const([KEPT_FRAMES], np.int64),
                                            const([2], np.int64)], ["outputs"]))
    kept = node("Shape", ["outputs"], start=2, end=3)
    nodes.append(helper.make_node("Identity", [kept], ["encoded_lengths"]))
    nodes.append(helper.make_node("Min", [node("Add", ["cache_last_channel_len", frames]),
                                          const([ATTENTION_CACHE], np.int64)], ["new_cache_last_channel_len"]))
    caches = [("cache_last_channel", TensorProto.FLOAT, [layers, 1, ATTENTION_CACHE, width]),
              ("cache_last_time", TensorProto.FLOAT, [layers, 1, width, CONV_CACHE]),
              ("cache_last_channel_len", TensorProto.INT64, [1])]
    return finished("cache_aware_stream_step",
                    [("audio_signal", TensorProto.FLOAT, [1, 128, "T"]), ("length", TensorProto.INT64, [1])] + caches,
                    [("outputs", TensorProto.FLOAT, [1, width, "T_out"]), ("encoded_lengths", TensorProto.INT64, [1])] +
                    [("new_" + name, kind, shape) for name, kind, shape in caches])


def transformer_layer(x, width):
    """Post-norm self-attention (8 heads) and a ReLU feed-forward of 4 W."""
    head = width // HEADS

    def heads(t):
        return node("Transpose", [node("Reshape", [t, const([1, -1, HEADS, head], np.int64)])], perm=[0, 2, 1, 3])

    q, k, v = (heads(linear(x, width, width)) for _ in range(3))
    scores = node("Mul", [node("MatMul", [q, node("Transpose", [k], perm=[0, 1, 3, 2])]), const(1.0 / np.sqrt(head))])
    ctx = node("MatMul", [node("Softmax", [scores], axis=-1), v])
    ctx = node("Reshape", [node("Transpose", [ctx], perm=[0, 2, 1, 3]), const([1, -1, width], np.int64)])
    x = layer_norm(node("Add", [x, linear(ctx, width, width)]), width)
    ff = linear(node("Relu", [linear(x, width, 4 * width)]), 4 * width, width)
    return layer_norm(node("Add", [x, ff]), width)


def build_sortformer(layers, width, transformer_layers=18, transformer_width=192, speakers=4):
    quantized[0] = False
    nodes.append(helper.make_node("Identity", [subsampling(width, frames_first="chunk")], ["chunk_pre_encode_embs"]))
    x = node("Concat", ["spkcache", "fifo", "chunk_pre_encode_embs"], axis=1)
    positions = relative_positions(x, width)
    x = conformer_layers(x, width, positions, layers)
    x = linear(x, width, transformer_width)
    for _ in range(transformer_layers):
        x = transformer_layer(x, transformer_width)
    nodes.append(helper.make_node("Sigmoid", [linear(x, transformer_width, speakers)], ["spkcache_fifo_chunk_preds"]))
    nodes.append(helper.make_node("Div", [node("Add", ["chunk_lengths", const([7], np.int64)]), const([8], np.int64)],
                                  ["chunk_pre_encode_lengths"]))
    return finished("sortformer_streaming",
                    [("chunk", TensorProto.FLOAT, [1, "T", 128]), ("chunk_lengths", TensorProto.INT64, [1]),
                     ("spkcache", TensorProto.FLOAT, [1, "C", width]), ("spkcache_lengths", TensorProto.INT64, [1]),
                     ("fifo", TensorProto.FLOAT, [1, "F", width]), ("fifo_lengths", TensorProto.INT64, [1])],
                    [("spkcache_fifo_chunk_preds", TensorProto.FLOAT, [1, "N", speakers]),
                     ("chunk_pre_encode_embs", TensorProto.FLOAT, [1, "E", width]),
                     ("chunk_pre_encode_lengths", TensorProto.INT64, [1])])


CTC_CLASSES = 1025


def build_ctc(layers, width):
    mask = node("Unsqueeze", [node("Cast", ["attention_mask"], to=TensorProto.FLOAT), const([2], np.int64)])
    x = subsampling(width, frames_first=node("Mul", ["input_features", mask]), bands=80)
    x = conformer_layers(x, width, relative_positions(x, width), layers)
    nodes.append(helper.make_node("Identity", [linear(x, width, CTC_CLASSES)], ["logits"]))
    return finished("fastconformer_ctc",
                    [("input_features", TensorProto.FLOAT, [1, "T", 80]), ("attention_mask", TensorProto.INT64, [1, "T"])],
                    [("logits", TensorProto.FLOAT, [1, "T_out", CTC_CLASSES])])


def main():
    args = sys.argv[1:]
    mode = args.pop(0)[2:] if args and args[0] in ("--streaming", "--sortformer", "--ctc") else "tdt"
    out = args[0]
    layers = int(args[1]) if len(args) > 1 else {"tdt": 24, "streaming": 17, "sortformer": 18, "ctc": 24}[mode]
    width = int(args[2]) if len(args) > 2 else {"tdt": 1024, "streaming": 512, "sortformer": 512, "ctc": 1024}[mode]
    model = {"tdt": build, "streaming": build_streaming, "sortformer": build_sortformer, "ctc": build_ctc}[mode](layers, width)
    tmp = out + ".tmp"
    onnx.save_model(model, tmp)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
