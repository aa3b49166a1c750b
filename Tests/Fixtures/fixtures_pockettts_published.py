"""pockettts_published/: the PocketTTS export in its maker's published layout, at tiny inner sizes,
with scripted insides that make every step of the synthesiser show in its audio.

hub/KevinAHM/pocket-tts-onnx/ (onnx/<graph>.onnx and the _int8 twins of the three quantized ones,
tokenizer.model, a README that is never fetched) and hub/kyutai/tts-voices/ (alba-mackenna/casual.wav
and a voice that is never fetched), as the loopback hub serves them.

- text_conditioner: "token_ids" int64 [1, T] -> "embeddings" [1, T, 1024] = (id, 1, 0, ...).
- mimi_encoder: "audio" [1, 1, N] -> "latents" [1, N / 1920, 1024] = (mean of the frame's samples, 2, 0, ...).
- flow_lm_main: "sequence" [1, S, 32] (NaN -> the initializer "bos_emb", through IsNaN and Where) and
  "text_embeddings" [1, T, 1024], S + T = 1, states state_<2i> (cache, float [2, 1, 1000, 1, 4]) and
  state_<2i+1> (step, int64 [1]) for six layers. The token's entry (a text token's or voice frame's
  first four values; for a latent x: (x0, 3, x1, 0) through a MatMul) is written at the layer's step,
  times i + 1, and the step advances. From layer 0's cache: V voice entries (marker 2), T text
  entries (1), F latent entries (3). "conditioning" [1, 1, 1024] = (the id of text entry (F - 1) mod T,
  sum over voice entries of (position + 1) x value / 1000, the entry's first value, F / 100,
  sum over layers of (i + 1) x the sum of their markers / 1000, 0, ...); "eos_logit" [1, 1, 1] = F - T - 4.5,
  so the end of speech comes at frame T.
- flow_lm_flow: "flow_dir" = (c[:, :32] - x) / (1 - s): eight Euler steps land on c[:, :32] exactly.
- mimi_decoder: "latent" [1, S, 32] and 26 states -> "audio_frame" [1, 1, 1920] = (the latent's 32
  values, then one value per state: upsample_partial's sum (it keeps the last latent's first eight
  values, starting empty), the mean of each floating state and the value of each offset (which add
  k + 1 every frame, k the state's place), the flags (1 on the first frame, then 0), then 0s).

variants/: graphs that do not fit (a Mimi decoder with 25 states, one whose attention states come in
another order, a flow model whose caches hold 512 positions).
"""
import struct
import wave

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from fixtures_pockettts import tokenizer_model
from onnx_util import make_model, save_model, write_atomically

LAYERS = 6
POSITIONS = 1000
ENTRY = 4
FRAME = 1920
MIMI_STATES = [
    "upsample_partial", "attn0_cache", "attn0_offset", "attn0_end_offset", "attn1_cache", "attn1_offset",
    "attn1_end_offset", "conv0_prev", "conv0_first", "convtr0_partial", "res0_conv0_prev", "res0_conv0_first",
    "res0_conv1_prev", "res0_conv1_first", "convtr1_partial", "res1_conv0_prev", "res1_conv0_first",
    "res1_conv1_prev", "res1_conv1_first", "convtr2_partial", "res2_conv0_prev", "res2_conv0_first",
    "res2_conv1_prev", "res2_conv1_first", "conv_final_prev", "conv_final_first",
]
BOS = (0.5 + 0.01 * np.arange(32)).astype(np.float32)
VOICE_SECONDS = 11


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def const(self, value, dtype=np.float32):
        self.count += 1
        name = f"c{self.count}"
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), name))
        return name

    def __call__(self, op, inputs, out=None, **attrs):
        self.count += 1
        out = out or f"t{self.count}"
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def model(self, name, inputs, outputs):
        graph = helper.make_graph(self.nodes, name, inputs, outputs, initializer=self.inits)
        return make_model(graph)


def info(name, elem, shape):
    return helper.make_tensor_value_info(name, elem, shape)


def pad_to(g, tensor, have, width):
    """Zeros after the last axis's `have` values up to `width` (rank 3)."""
    return g("Pad", [tensor, g.const([0, 0, 0, 0, 0, width - have], np.int64)], mode="constant")


def text_conditioner():
    g = Graph()
    ids = g("Unsqueeze", [g("Cast", ["token_ids"], to=TensorProto.FLOAT), g.const([2], np.int64)])
    ones = g("Add", [g("Mul", [ids, g.const(0.0)]), g.const(1.0)])
    g("Identity", [pad_to(g, g("Concat", [ids, ones], axis=2), 2, 1024)], out="embeddings")
    return g.model("text_conditioner", [info("token_ids", TensorProto.INT64, [1, "T"])],
                   [info("embeddings", TensorProto.FLOAT, [1, "T", 1024])])


def mimi_encoder():
    g = Graph()
    framed = g("Reshape", ["audio", g.const([1, -1, FRAME], np.int64)])
    mean = g("ReduceMean", [framed], axes=[2], keepdims=1)
    twos = g("Add", [g("Mul", [mean, g.const(0.0)]), g.const(2.0)])
    g("Identity", [pad_to(g, g("Concat", [mean, twos], axis=2), 2, 1024)], out="latents")
    return g.model("mimi_encoder", [info("audio", TensorProto.FLOAT, [1, 1, "N"])],
                   [info("latents", TensorProto.FLOAT, [1, "F", 1024])])


def flow_lm_main(positions=POSITIONS):
    g = Graph()
    g.inits.append(numpy_helper.from_array(BOS, "bos_emb"))
    start = g("Where", [g("IsNaN", ["sequence"]), "bos_emb", "sequence"])
    w_in = np.zeros((32, ENTRY), np.float32)
    w_in[0, 0] = 1
    w_in[1, 2] = 1
    seq_entry = g("Add", [g("MatMul", [start, g.const(w_in)]), g.const([0, 3, 0, 0])])
    text_entry = g("Slice", ["text_embeddings", g.const([0], np.int64), g.const([ENTRY], np.int64), g.const([2], np.int64)])
    entry = g("Reshape", [g("Concat", [text_entry, seq_entry], axis=1), g.const([1, ENTRY], np.int64)])  # [1, 4]
    where = g.const(np.arange(positions), np.int64)
    zeros = g.const(np.zeros((1, 1, positions, 1, ENTRY), np.float32))
    marker_sums = []
    table0 = None
    for i in range(LAYERS):
        cache, step = f"state_{2 * i}", f"state_{2 * i + 1}"
        hot = g("Unsqueeze", [g("Cast", [g("Equal", [where, step])], to=TensorProto.FLOAT), g.const([1], np.int64)])
        scaled = g("Mul", [entry, g.const(float(i + 1))])
        update = g("Reshape", [g("MatMul", [hot, scaled]), g.const([1, 1, positions, 1, ENTRY], np.int64)])
        new_cache = g("Add", [cache, g("Concat", [update, zeros], axis=0)], out=f"out_{cache}")
        g("Add", [step, g.const([1], np.int64)], out=f"out_{step}")
        keys = g("Reshape", [g("Slice", [new_cache, g.const([0], np.int64), g.const([1], np.int64), g.const([0], np.int64)]),
                             g.const([positions, ENTRY], np.int64)])
        markers = g("Slice", [keys, g.const([1], np.int64), g.const([2], np.int64), g.const([1], np.int64)])
        marker_sums.append(g("Mul", [g("ReduceSum", [markers], keepdims=0), g.const(float(i + 1) / 1000)]))
        if i == 0:
            table0 = keys
    col0 = g("Reshape", [g("Slice", [table0, g.const([0], np.int64), g.const([1], np.int64), g.const([1], np.int64)]),
                         g.const([positions], np.int64)])
    col1 = g("Reshape", [g("Slice", [table0, g.const([1], np.int64), g.const([2], np.int64), g.const([1], np.int64)]),
                         g.const([positions], np.int64)])

    def count(marker):
        mask = g("Cast", [g("Equal", [col1, g.const(float(marker))])], to=TensorProto.FLOAT)
        return mask, g("ReduceSum", [mask], keepdims=1)

    voice_mask, voices = count(2)
    _, texts = count(1)
    _, flows = count(3)
    place = g.const(np.arange(positions, dtype=np.float32) + 1)
    voice_stat = g("Div", [g("ReduceSum", [g("Mul", [g("Mul", [voice_mask, place]), col0])], keepdims=1),
                           g.const([1000.0])])
    which = g("Add", [voices, g("Mod", [g("Sub", [flows, g.const([1.0])]), g("Max", [texts, g.const([1.0])])], fmod=1)])
    picked = g("ReduceSum", [g("Mul", [g("Cast", [g("Equal", [g("Sub", [place, g.const([1.0])]), which])],
                                               to=TensorProto.FLOAT), col0])], keepdims=1)
    layers = marker_sums[0]
    for s in marker_sums[1:]:
        layers = g("Add", [layers, s])
    first = g("Reshape", [g("Slice", [entry, g.const([0], np.int64), g.const([1], np.int64), g.const([1], np.int64)]),
                          g.const([1], np.int64)])
    values = g("Concat", [picked, voice_stat, first, g("Div", [flows, g.const([100.0])]),
                          g("Reshape", [layers, g.const([1], np.int64)])], axis=0)
    g("Reshape", [g("Pad", [values, g.const([0, 1024 - 5], np.int64)]), g.const([1, 1, 1024], np.int64)],
      out="conditioning")
    g("Reshape", [g("Sub", [g("Sub", [flows, texts]), g.const([4.5])]), g.const([1, 1, 1], np.int64)], out="eos_logit")

    inputs = [info("sequence", TensorProto.FLOAT, [1, "S", 32]), info("text_embeddings", TensorProto.FLOAT, [1, "T", 1024])]
    outputs = [info("conditioning", TensorProto.FLOAT, [1, 1, 1024]), info("eos_logit", TensorProto.FLOAT, [1, 1, 1])]
    for i in range(LAYERS):
        inputs += [info(f"state_{2 * i}", TensorProto.FLOAT, [2, 1, positions, 1, ENTRY]),
                   info(f"state_{2 * i + 1}", TensorProto.INT64, [1])]
        outputs += [info(f"out_state_{2 * i}", TensorProto.FLOAT, [2, 1, positions, 1, ENTRY]),
                    info(f"out_state_{2 * i + 1}", TensorProto.INT64, [1])]
    return g.model("flow_lm_main", inputs, outputs)


def flow_lm_flow():
    g = Graph()
    head = g("Slice", ["c", g.const([0], np.int64), g.const([32], np.int64), g.const([1], np.int64)])
    g("Div", [g("Sub", [head, "x"]), g("Sub", [g.const([1.0]), "s"])], out="flow_dir")
    return g.model("flow_lm_flow", [info("c", TensorProto.FLOAT, ["B", 1024]), info("s", TensorProto.FLOAT, ["B", 1]),
                                    info("t", TensorProto.FLOAT, ["B", 1]), info("x", TensorProto.FLOAT, ["B", 32])],
                   [info("flow_dir", TensorProto.FLOAT, ["B", 32])])


def mimi_state(k):
    """(element type, shape) of state k of the Part's order."""
    name = MIMI_STATES[k]
    if name == "upsample_partial":
        return TensorProto.FLOAT, [1, 4, "p"]
    if name.endswith("_offset"):
        return TensorProto.INT64, [1]
    if name.endswith("_first"):
        return TensorProto.BOOL, [1]
    if name.endswith("_cache"):
        return TensorProto.FLOAT, [2, 1, 4, 1, 2]
    if name.endswith("conv1_prev"):
        return TensorProto.FLOAT, [1, 2, 1]
    if name.endswith("_partial"):
        return TensorProto.FLOAT, [1, 2, 2]
    return TensorProto.FLOAT, [1, 2, 3]


def mimi_decoder(order=None):
    """`order`: the Part's state for each graph state (default: the same order)."""
    order = order or list(range(len(MIMI_STATES)))
    g = Graph()
    latent = g("Reshape", ["latent", g.const([1, 32], np.int64)])
    probes = []
    for k, name in enumerate(MIMI_STATES):
        state = f"state_{order.index(k)}" if k in order else None
        if state is None:
            continue
        elem, _ = mimi_state(k)
        out = f"out_{state}"
        if name == "upsample_partial":
            last8 = g("Reshape", [g("Slice", [latent, g.const([0], np.int64), g.const([8], np.int64), g.const([1], np.int64)]),
                                  g.const([1, 4, 2], np.int64)])
            both = g("Concat", [state, last8], axis=2)
            g("Slice", [both, g.const([-2], np.int64), g.const([2 ** 31], np.int64), g.const([2], np.int64)], out=out)
            probe = g("ReduceSum", [state], keepdims=0)
        elif elem == TensorProto.BOOL:
            g("And", [state, g.const([False], np.bool_)], out=out)
            probe = g("Cast", [g("Reshape", [state, g.const([], np.int64)])], to=TensorProto.FLOAT)
        elif elem == TensorProto.INT64:
            g("Add", [state, g.const([k + 1], np.int64)], out=out)
            probe = g("Cast", [g("Reshape", [state, g.const([], np.int64)])], to=TensorProto.FLOAT)
        else:
            g("Add", [state, g.const(float(k + 1))], out=out)
            probe = g("ReduceMean", [state], keepdims=0)
        probes.append(g("Reshape", [probe, g.const([1], np.int64)]))
    row = g("Concat", [g("Reshape", [latent, g.const([32], np.int64)])] + probes, axis=0)
    g("Reshape", [g("Pad", [row, g.const([0, FRAME - 32 - len(probes)], np.int64)]), g.const([1, 1, FRAME], np.int64)],
      out="audio_frame")
    inputs = [info("latent", TensorProto.FLOAT, [1, "S", 32])]
    outputs = [info("audio_frame", TensorProto.FLOAT, [1, 1, FRAME])]
    for i, k in enumerate(order):
        elem, shape = mimi_state(k)
        out_shape = [1, 4, 2] if MIMI_STATES[k] == "upsample_partial" else shape
        inputs.append(info(f"state_{i}", elem, shape))
        outputs.append(info(f"out_state_{i}", elem, out_shape))
    return g.model("mimi_decoder", inputs, outputs)


def voice_wav(path, seconds, seed):
    """16-bit mono at 24 kHz whose 1920-sample frames each hold one level."""
    rng = np.random.default_rng(seed)
    frames = seconds * 24000 // FRAME + 1
    levels = np.round(rng.uniform(-0.4, 0.4, frames) * 32767).astype(np.int16)
    samples = np.repeat(levels, FRAME)[: seconds * 24000]
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    with wave.open(str(tmp), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(24000)
        w.writeframes(samples.astype("<i2").tobytes())
    tmp.replace(path)


def build(outdir):
    root = outdir / "pockettts_published"
    repo = root / "hub" / "KevinAHM" / "pocket-tts-onnx"
    main, flow, decoder = flow_lm_main(), flow_lm_flow(), mimi_decoder()
    for name, model in [("flow_lm_main", main), ("flow_lm_flow", flow), ("mimi_decoder", decoder)]:
        save_model(model, repo / "onnx" / f"{name}.onnx")
        save_model(model, repo / "onnx" / f"{name}_int8.onnx")
    save_model(mimi_encoder(), repo / "onnx" / "mimi_encoder.onnx")
    save_model(text_conditioner(), repo / "onnx" / "text_conditioner.onnx")
    write_atomically(repo / "tokenizer.model", tokenizer_model())
    write_atomically(repo / "README.md", b"# pocket-tts-onnx\n")
    voices = root / "hub" / "kyutai" / "tts-voices"
    voice_wav(voices / "alba-mackenna" / "casual.wav", VOICE_SECONDS, 3)
    voice_wav(voices / "someone-else" / "merchant.wav", 2, 4)

    variants = root / "variants"
    save_model(mimi_decoder(order=list(range(25))), variants / "mimi_decoder_25_states.onnx")
    swapped = list(range(len(MIMI_STATES)))
    swapped[1], swapped[2] = swapped[2], swapped[1]  # attn0_offset where attn0_cache belongs
    save_model(mimi_decoder(order=swapped), variants / "mimi_decoder_reordered.onnx")
    same_shape = list(range(len(MIMI_STATES)))
    same_shape[7], same_shape[10] = same_shape[10], same_shape[7]  # two states of one shape, swapped
    save_model(mimi_decoder(order=same_shape), variants / "mimi_decoder_swapped.onnx")
    save_model(flow_lm_main(positions=512), variants / "flow_lm_main_512.onnx")
