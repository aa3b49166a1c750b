#!/usr/bin/python3
"""Builds the PocketTTS export's synthesis graphs at the published dimensions with random weights,
in the export's I/O layout and quantized as its int8 files are (MatMul weights int8, activations
quantized on the fly), into <out>/onnx/:

- flow_lm_main_int8.onnx: "sequence" [1, S, 32] (NaN -> its start latent) and "text_embeddings"
  [1, T, 1024], one token a call, through 6 pre-norm layers of width 1024 (16 heads of 64, a GELU
  MLP of 4096) whose keys and values are written into caches state_<2i> [2, 1, 1000, 16, 64] at
  their step counters state_<2i+1> int64 [1], attending to every position written so far;
  "conditioning" [1, 1, 1024] and "eos_logit" [1, 1, 1].
- flow_lm_flow_int8.onnx: "c" [B, 1024], "s", "t" [B, 1], "x" [B, 32] -> "flow_dir" [B, 32], an MLP of
  width 512 with six residual blocks of 2048, conditioned on c and the times.
- mimi_decoder_int8.onnx: "latent" [1, 1, 32] -> "audio_frame" [1, 1, 1920] through a streaming
  depthwise transposed convolution (16x, width 512), two transformer layers of width 512 (8 heads, MLP 2048,
  a window of 250 positions) and a SEANet decoder (512 channels, then 6x, 5x and 4x upsampling to
  256, 128 and 64 channels with a residual block each, and a last convolution to one channel),
  carrying its 26 states as the export does.
- text_conditioner.onnx (a 4001 x 1024 table), mimi_encoder.onnx (a framing stand-in: the benchmark
  does not clone) and tokenizer.model are written too, so that the published source lays the folder
  out as it does a real download.

The weights are random, so the outputs mean nothing: the graphs are for measuring cost and memory.

usage: pockettts_published_graphs.py <out folder>
"""
import pathlib
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "Tests" / "Fixtures"))
from fixtures_pockettts import tokenizer_model  # noqa: E402
from onnx_util import save_model, write_atomically  # noqa: E402
from onnx_graph import Graph  # noqa: E402

rng = np.random.default_rng(20)


def info(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def i64(g, values):
    return g.const(values, np.int64)


def flow_lm_main():
    g = Graph(rng)
    d, heads, head, positions = 1024, 16, 64, 1000
    g.inits.append(numpy_helper.from_array(rng.standard_normal(32).astype(np.float32), "bos_emb"))
    start = g("Where", [g("IsNaN", ["sequence"]), "bos_emb", "sequence"])
    x = g("Concat", ["text_embeddings", g.linear(start, 32, d)], axis=1)
    where = i64(g, np.arange(positions))
    inputs = [info("sequence", TensorProto.FLOAT, [1, "S", 32]), info("text_embeddings", TensorProto.FLOAT, [1, "T", d])]
    outputs = []
    for i in range(6):
        cache, step = f"state_{2 * i}", f"state_{2 * i + 1}"
        h = g.layer_norm(x, d)
        q, k, v = (g("Reshape", [g.linear(h, d, d), i64(g, [1, 1, heads, head])]) for _ in range(3))
        hot = g("Reshape", [g("Cast", [g("Equal", [where, step])], to=TensorProto.FLOAT), i64(g, [1, positions, 1, 1])])
        keys, values = (g("Reshape", [g("Slice", [cache, i64(g, [j]), i64(g, [j + 1]), i64(g, [0])]),
                                      i64(g, [1, positions, heads, head])]) for j in (0, 1))
        keys = g("Add", [keys, g("Mul", [hot, k])])
        values = g("Add", [values, g("Mul", [hot, v])])
        g("Concat", [g("Unsqueeze", [keys, i64(g, [0])]), g("Unsqueeze", [values, i64(g, [0])])], out=f"out_{cache}", axis=0)
        g("Add", [step, i64(g, [1])], out=f"out_{step}")
        hidden = g("Mul", [g("Cast", [g("Greater", [where, step])], to=TensorProto.FLOAT), g.const(-1e9)])
        scores = g("MatMul", [g("Transpose", [q], perm=[0, 2, 1, 3]), g("Transpose", [keys], perm=[0, 2, 3, 1])])
        scores = g("Add", [g("Mul", [scores, g.const(1.0 / 8)]), hidden])
        context = g("MatMul", [g("Softmax", [scores], axis=-1), g("Transpose", [values], perm=[0, 2, 1, 3])])
        context = g("Reshape", [g("Transpose", [context], perm=[0, 2, 1, 3]), i64(g, [1, 1, d])])
        x = g("Add", [x, g.linear(context, d, d)])
        x = g("Add", [x, g.linear(g.gelu(g.linear(g.layer_norm(x, d), d, 4 * d)), 4 * d, d)])
        inputs += [info(cache, TensorProto.FLOAT, [2, 1, positions, heads, head]), info(step, TensorProto.INT64, [1])]
        outputs += [info(f"out_{cache}", TensorProto.FLOAT, [2, 1, positions, heads, head]),
                    info(f"out_{step}", TensorProto.INT64, [1])]
    out = g.layer_norm(x, d)
    g("Identity", [out], out="conditioning")
    g("Identity", [g.linear(out, d, 1)], out="eos_logit")
    outputs = [info("conditioning", TensorProto.FLOAT, [1, 1, d]), info("eos_logit", TensorProto.FLOAT, [1, 1, 1])] + outputs
    return g.model("flow_lm_main", inputs, outputs)


def flow_lm_flow():
    g = Graph(rng)
    w = 512
    times = g("Concat", ["s", "t"], axis=1)
    h = g("Add", [g("Add", [g.linear("x", 32, w), g.linear("c", 1024, w)]),
                  g("MatMul", [times, g.const(rng.standard_normal((2, w)))])])
    for _ in range(6):
        h = g("Add", [h, g.linear(g.gelu(g.linear(g.layer_norm(h, w), w, 4 * w)), 4 * w, w)])
    g("Identity", [g.linear(g.layer_norm(h, w), w, 32)], out="flow_dir")
    return g.model("flow_lm_flow", [info("c", TensorProto.FLOAT, ["B", 1024]), info("s", TensorProto.FLOAT, ["B", 1]),
                                    info("t", TensorProto.FLOAT, ["B", 1]), info("x", TensorProto.FLOAT, ["B", 32])],
                   [info("flow_dir", TensorProto.FLOAT, ["B", 32])])


class Mimi:
    """The decoder's streaming layers; each adds its states in the export's order."""

    def __init__(self):
        self.g = Graph(rng)
        self.states = []  # (name, elem, shape)

    def state(self, elem, shape):
        name = f"state_{len(self.states)}"
        self.states.append((name, elem, shape))
        return name

    def conv(self, x, cin, cout, kernel):
        """Causal streaming Conv1d: the last kernel - 1 inputs carried over; the "first" flag kept."""
        g = self.g
        prev = self.state(TensorProto.FLOAT, [1, cin, kernel - 1])
        first = self.state(TensorProto.BOOL, [1])
        both = g("Concat", [prev, x], axis=2)
        keep = [-(kernel - 1)] if kernel > 1 else [2 ** 31]  # a kernel of one keeps nothing
        g("Slice", [both, i64(g, keep), i64(g, [2 ** 31]), i64(g, [2])], out=f"out_{prev}")
        g("And", [first, g.const([False], np.bool_)], out=f"out_{first}")
        w = g.const(rng.standard_normal((cout, cin, kernel)) / np.sqrt(cin * kernel))
        return g("Conv", [both, w, g.const(np.zeros(cout))])

    def convtr(self, x, cin, cout, stride, steps, groups=1):
        """Streaming ConvTranspose1d (kernel 2 x stride): the overlap carried over as a partial sum."""
        g = self.g
        kernel = 2 * stride
        partial = self.state(TensorProto.FLOAT, [1, cout, kernel - stride])
        w = g.const(rng.standard_normal((cin, cout // groups, kernel)) / np.sqrt(cin * kernel / groups))
        y = g("ConvTranspose", [x, w, g.const(np.zeros(cout))], strides=[stride], group=groups)
        length = steps * stride
        head = g("Slice", [y, i64(g, [0]), i64(g, [kernel - stride]), i64(g, [2])])
        rest = g("Slice", [y, i64(g, [kernel - stride]), i64(g, [length]), i64(g, [2])])
        g("Slice", [y, i64(g, [length]), i64(g, [length + kernel - stride]), i64(g, [2])], out=f"out_{partial}")
        return g("Concat", [g("Add", [head, partial]), rest], axis=2)

    def residual(self, x, channels):
        h = self.conv(self.g("Elu", [x]), channels, channels // 2, 3)
        return self.g("Add", [x, self.conv(self.g("Elu", [h]), channels // 2, channels, 1)])

    def attention(self, x, width, steps, window=250):
        g = self.g
        heads, head = 8, width // 8
        cache = self.state(TensorProto.FLOAT, [2, 1, heads, window, head])
        for _ in range(2):  # offset and end offset
            o = self.state(TensorProto.INT64, [1])
            g("Add", [o, i64(g, [steps])], out=f"out_{o}")
        h = g.layer_norm(x, width)
        q, k, v = (g("Transpose", [g("Reshape", [g.linear(h, width, width), i64(g, [1, steps, heads, head])])],
                     perm=[0, 2, 1, 3]) for _ in range(3))
        new = g("Unsqueeze", [g("Concat", [g("Unsqueeze", [k, i64(g, [0])]), g("Unsqueeze", [v, i64(g, [0])])], axis=0),
                              i64(g, [1])])
        new = g("Reshape", [new, i64(g, [2, 1, heads, steps, head])])
        kept = g("Concat", [g("Slice", [cache, i64(g, [steps]), i64(g, [window]), i64(g, [3])]), new], axis=3)
        g("Identity", [kept], out=f"out_{cache}")
        keys = g("Reshape", [g("Slice", [kept, i64(g, [0]), i64(g, [1]), i64(g, [0])]), i64(g, [1, heads, window, head])])
        values = g("Reshape", [g("Slice", [kept, i64(g, [1]), i64(g, [2]), i64(g, [0])]), i64(g, [1, heads, window, head])])
        scores = g("Mul", [g("MatMul", [q, g("Transpose", [keys], perm=[0, 1, 3, 2])]), g.const(1.0 / np.sqrt(head))])
        context = g("MatMul", [g("Softmax", [scores], axis=-1), values])
        context = g("Reshape", [g("Transpose", [context], perm=[0, 2, 1, 3]), i64(g, [1, steps, width])])
        x = g("Add", [x, g.linear(context, width, width)])
        return g("Add", [x, g.linear(g.gelu(g.linear(g.layer_norm(x, width), width, 4 * width)), 4 * width, width)])


def mimi_decoder():
    m = Mimi()
    g = m.g
    x = g("Transpose", [g.linear("latent", 32, 512)], perm=[0, 2, 1])   # [1, 512, 1]
    x = m.convtr(x, 512, 512, 16, 1, groups=512)                         # [1, 512, 16], depthwise
    x = g("Transpose", [x], perm=[0, 2, 1])
    for _ in range(2):
        x = m.attention(x, 512, 16)
    x = g("Transpose", [x], perm=[0, 2, 1])
    x = m.conv(x, 512, 512, 7)
    steps, channels = 16, 512
    for stride in (6, 5, 4):
        x = m.convtr(g("Elu", [x]), channels, channels // 2, stride, steps)
        steps, channels = steps * stride, channels // 2
        x = m.residual(x, channels)
    g("Reshape", [m.conv(g("Elu", [x]), channels, 1, 3), i64(g, [1, 1, 1920])], out="audio_frame")
    assert len(m.states) == 26, len(m.states)
    inputs = [info("latent", TensorProto.FLOAT, [1, "S", 32])] + [info(n, e, s) for n, e, s in m.states]
    outputs = [info("audio_frame", TensorProto.FLOAT, [1, 1, 1920])] + [info("out_" + n, e, s) for n, e, s in m.states]
    return g.model("mimi_decoder", inputs, outputs)


def text_conditioner():
    g = Graph(rng)
    g("Gather", [g.const(rng.standard_normal((4001, 1024)) * 0.1), "token_ids"], out="embeddings")
    return g.model("text_conditioner", [info("token_ids", TensorProto.INT64, [1, "T"])],
                   [info("embeddings", TensorProto.FLOAT, [1, "T", 1024])])


def mimi_encoder():
    g = Graph(rng)
    framed = g("Reshape", ["audio", i64(g, [1, -1, 1920])])
    g("Pad", [g("Slice", [framed, i64(g, [0]), i64(g, [1]), i64(g, [2])]), i64(g, [0, 0, 0, 0, 0, 1023])], out="latents")
    return g.model("mimi_encoder", [info("audio", TensorProto.FLOAT, [1, 1, "N"])],
                   [info("latents", TensorProto.FLOAT, [1, "F", 1024])])


def main():
    out = pathlib.Path(sys.argv[1])
    for name, build in [("flow_lm_main_int8", flow_lm_main), ("flow_lm_flow_int8", flow_lm_flow),
                        ("mimi_decoder_int8", mimi_decoder), ("text_conditioner", text_conditioner),
                        ("mimi_encoder", mimi_encoder)]:
        save_model(build(), out / "onnx" / f"{name}.onnx")
    write_atomically(out / "tokenizer.model", tokenizer_model())


if __name__ == "__main__":
    main()
