"""whisper_published/: Whisper in the published ONNX export's layout (an `onnx/` folder of
encoder_model.onnx with its weights in encoder_model.onnx_data, and decoder_model_merged.onnx),
at tiny sizes, with what the runtime's adapters are checked against.

mel/MelSpectrogram<n>.mlmodelc: the runtime's log-mel of n bands, for whisper/mel_reference's oracle.

reference/: a small real Whisper (random weights): a two-convolution encoder with positions and a
layer norm, and a merged decoder of 2 pre-norm layers (self-attention over its past keys and
values, cross-attention over the encoder's, a GELU MLP, tied output embedding) whose If node on
"use_cache_branch" computes the cross-attention keys and values from "encoder_hidden_states"
(false) or takes them as past values (true). One token per call, so no causal mask.
- repo/onnx/: the published files; MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc and
  TextDecoder.mlmodelc: bundles naming the runtime's adapters over copies of them; plain/: a
  decoder without "cross_attentions.*" outputs.
- window<k>.f32: three 30 s windows of audio; schedule.json: the steps a caller takes over them
  (a window, a cache, a position and a token each), among them a fresh cache at position 0 (as
  language detection takes) and a retry from position 0 (a temperature fallback) in the middle
  window and one from position 3 in the last; reference.f32: per step, in float64 through numpy from the audio (numpy's log-mel, the
  encoder, the decoder run with its own past keys and values) and stored as float32: the logits
  (V), the fed position's keys and values of every layer (L d each) and the mean of the alignment
  heads' attention (1500).
"""
import json
import math
import os
import pathlib
import shutil
import tempfile

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from scipy.special import erf

from fixtures_whisper import N_SAMPLES, numpy_log_mel
from onnx_util import make_model, write_atomically

N_MELS = 80
FRAMES = 1500
D = 8
H = 2
HD = D // H
LAYERS = 2
VOCAB = 96
MAX_POSITIONS = 448
ALIGNMENT_HEADS = [[0, 1], [1, 0]]
KV_PARTS = ["decoder.key", "decoder.value", "encoder.key", "encoder.value"]


def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)


class Nodes:
    """Nodes with names unique across the model (subgraphs may not reuse outer names)."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.nodes = []
        self.count = 0

    def __call__(self, op, inputs, **attrs):
        self.count += 1
        out = f"{self.prefix}{op.lower()}{self.count}"
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def named(self, op, inputs, out, **attrs):
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out


# ---------------------------------------------------------------- weights

def weights(seed=11):
    rng = np.random.default_rng(seed)

    def w(*shape, scale=0.3):
        return rng.standard_normal(shape) * scale

    p = {
        "conv1.w": w(D, N_MELS, 3, scale=0.05), "conv1.b": w(D, scale=0.1),
        "conv2.w": w(D, D, 3, scale=0.2), "conv2.b": w(D, scale=0.1),
        "enc.pos": w(FRAMES, D, scale=0.1), "enc.ln.g": 1 + w(D, scale=0.1), "enc.ln.b": w(D, scale=0.1),
        "embed": w(VOCAB, D, scale=0.5), "pos": w(MAX_POSITIONS, D, scale=0.2),
        "ln.g": 1 + w(D, scale=0.1), "ln.b": w(D, scale=0.1),
    }
    for i in range(LAYERS):
        for name in ("q", "k", "v", "o", "cq", "ck", "cv", "co"):
            p[f"{i}.{name}.w"] = w(D, D, scale=0.5)
        for name in ("q", "v", "o", "cq", "cv", "co"):
            p[f"{i}.{name}.b"] = w(D, scale=0.1)
        for name in ("ln1", "ln2", "ln3"):
            p[f"{i}.{name}.g"] = 1 + w(D, scale=0.1)
            p[f"{i}.{name}.b"] = w(D, scale=0.1)
        p[f"{i}.fc1.w"] = w(D, 4 * D, scale=0.4)
        p[f"{i}.fc1.b"] = w(4 * D, scale=0.1)
        p[f"{i}.fc2.w"] = w(4 * D, D, scale=0.3)
        p[f"{i}.fc2.b"] = w(D, scale=0.1)
    return p


def initializers(p):
    return [const("w." + k, v.astype(np.float32)) for k, v in p.items()]


# ---------------------------------------------------------------- numpy reference (float64)

def np_gelu(x):
    return 0.5 * x * (1.0 + erf(x / math.sqrt(2.0)))


def np_ln(x, g, b):
    mean = x.mean(-1, keepdims=True)
    var = ((x - mean) ** 2).mean(-1, keepdims=True)
    return (x - mean) / np.sqrt(var + 1e-5) * g + b


def np_conv(x, w, b, stride):
    """x [C, T], w [O, C, 3], padding 1."""
    padded = np.pad(x, ((0, 0), (1, 1)))
    out_t = (x.shape[1] - 1) // stride + 1
    cols = np.stack([padded[:, t * stride:t * stride + 3] for t in range(out_t)])  # [T', C, 3]
    return np.einsum("tck,ock->ot", cols, w) + b[:, None]


def np_encoder(p, mel):
    x = np_gelu(np_conv(mel, p["conv1.w"], p["conv1.b"], 1))
    x = np_gelu(np_conv(x, p["conv2.w"], p["conv2.b"], 2))
    return np_ln(x.T + p["enc.pos"], p["enc.ln.g"], p["enc.ln.b"])  # [1500, D]


def heads(x):
    return x.reshape(x.shape[0], H, HD).transpose(1, 0, 2)  # [H, T, HD]


def np_attend(q, k, v):
    scores = q @ k.transpose(0, 2, 1) / math.sqrt(HD)
    scores = np.exp(scores - scores.max(-1, keepdims=True))
    probs = scores / scores.sum(-1, keepdims=True)
    return (probs @ v).transpose(1, 0, 2).reshape(-1, D), probs


class NumpyDecoder:
    """The decoder with its own past keys and values, one token per step."""

    def __init__(self, p, hidden):
        self.p = p
        self.cross = [(heads(hidden @ p[f"{i}.ck.w"]), heads(hidden @ p[f"{i}.cv.w"] + p[f"{i}.cv.b"]))
                      for i in range(LAYERS)]
        self.past = [(np.zeros((H, 0, HD)), np.zeros((H, 0, HD))) for _ in range(LAYERS)]

    def truncate(self, length):
        self.past = [(k[:, :length], v[:, :length]) for k, v in self.past]

    def step(self, token):
        p = self.p
        position = self.past[0][0].shape[1]
        x = (p["embed"][token] + p["pos"][position])[None, :]
        keys, values, attention = [], [], []
        for i in range(LAYERS):
            h = np_ln(x, p[f"{i}.ln1.g"], p[f"{i}.ln1.b"])
            q = heads(h @ p[f"{i}.q.w"] + p[f"{i}.q.b"])
            k = np.concatenate([self.past[i][0], heads(h @ p[f"{i}.k.w"])], axis=1)
            v = np.concatenate([self.past[i][1], heads(h @ p[f"{i}.v.w"] + p[f"{i}.v.b"])], axis=1)
            self.past[i] = (k, v)
            keys.append(k[:, -1].reshape(-1))
            values.append(v[:, -1].reshape(-1))
            o, _ = np_attend(q, k, v)
            x = x + o @ p[f"{i}.o.w"] + p[f"{i}.o.b"]
            h = np_ln(x, p[f"{i}.ln2.g"], p[f"{i}.ln2.b"])
            o, probs = np_attend(heads(h @ p[f"{i}.cq.w"] + p[f"{i}.cq.b"]), *self.cross[i])
            attention.append(probs[:, 0])  # [H, 1500]
            x = x + o @ p[f"{i}.co.w"] + p[f"{i}.co.b"]
            h = np_ln(x, p[f"{i}.ln3.g"], p[f"{i}.ln3.b"])
            x = x + np_gelu(h @ p[f"{i}.fc1.w"] + p[f"{i}.fc1.b"]) @ p[f"{i}.fc2.w"] + p[f"{i}.fc2.b"]
        logits = np_ln(x, p["ln.g"], p["ln.b"]) @ p["embed"].T
        alignment = np.mean([attention[layer][head] for layer, head in ALIGNMENT_HEADS], axis=0)
        return np.concatenate([logits[0], np.concatenate(keys), np.concatenate(values), alignment])


# ---------------------------------------------------------------- ONNX graphs

def gelu(n, x):
    e = n("Erf", [n("Mul", [x, "c.inv_sqrt2"])])
    return n("Mul", [n("Mul", [x, n("Add", [e, "c.one"])]), "c.half"])


def split_heads(n, x):
    return n("Transpose", [n("Reshape", [x, "c.heads_shape"])], perm=[0, 2, 1, 3])


def attend(n, q, k, v):
    scores = n("Mul", [n("MatMul", [q, n("Transpose", [k], perm=[0, 1, 3, 2])]), "c.scale"])
    probs = n("Softmax", [scores], axis=-1)
    merged = n("Reshape", [n("Transpose", [n("MatMul", [probs, v])], perm=[0, 2, 1, 3]), "c.merge_shape"])
    return merged, probs


def encoder_graph():
    n = Nodes("e_")
    x = gelu(n, n("Conv", ["input_features", "w.conv1.w", "w.conv1.b"], pads=[1, 1]))
    x = gelu(n, n("Conv", [x, "w.conv2.w", "w.conv2.b"], pads=[1, 1], strides=[2]))
    x = n("Add", [n("Transpose", [x], perm=[0, 2, 1]), "w.enc.pos"])
    n.named("LayerNormalization", [x, "w.enc.ln.g", "w.enc.ln.b"], "last_hidden_state", axis=-1, epsilon=1e-5)
    p = weights()
    inits = [const("w." + k, p[k].astype(np.float32)) for k in
             ("conv1.w", "conv1.b", "conv2.w", "conv2.b", "enc.pos", "enc.ln.g", "enc.ln.b")]
    inits += [const("c.inv_sqrt2", np.float32(1 / math.sqrt(2))), const("c.one", np.float32(1)),
              const("c.half", np.float32(0.5))]
    graph = helper.make_graph(
        n.nodes, "encoder",
        [helper.make_tensor_value_info("input_features", TensorProto.FLOAT,
                                       ["batch_size", "feature_size", "encoder_sequence_length"])],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                       ["batch_size", "encoder_sequence_length / 2", D])],
        initializer=inits)
    return make_model(graph)


def decoder_branch(cached, with_attention):
    """The decoder as one branch of the If: its outputs in the merged graph's output order."""
    n = Nodes("c_" if cached else "n_")
    if cached:
        past_len = n("Gather", [n("Shape", ["past_key_values.0.decoder.key"]), "c.two"], axis=0)
    else:
        past_len = "c.zero"
    length = n("Gather", [n("Shape", ["input_ids"]), "c.one_i"], axis=0)
    positions = n("Range", [past_len, n("Add", [past_len, length]), "c.one_i"])
    x = n("Add", [n("Gather", ["w.embed", "input_ids"], axis=0), n("Gather", ["w.pos", positions], axis=0)])
    outputs = {}
    for i in range(LAYERS):
        w = f"w.{i}."
        h = n("LayerNormalization", [x, w + "ln1.g", w + "ln1.b"], axis=-1, epsilon=1e-5)
        q = split_heads(n, n("Add", [n("MatMul", [h, w + "q.w"]), w + "q.b"]))
        k = split_heads(n, n("MatMul", [h, w + "k.w"]))
        v = split_heads(n, n("Add", [n("MatMul", [h, w + "v.w"]), w + "v.b"]))
        if cached:
            k = n("Concat", [f"past_key_values.{i}.decoder.key", k], axis=2)
            v = n("Concat", [f"past_key_values.{i}.decoder.value", v], axis=2)
        outputs[f"present.{i}.decoder.key"] = k
        outputs[f"present.{i}.decoder.value"] = v
        o, _ = attend(n, q, k, v)
        x = n("Add", [x, n("Add", [n("MatMul", [o, w + "o.w"]), w + "o.b"])])
        h = n("LayerNormalization", [x, w + "ln2.g", w + "ln2.b"], axis=-1, epsilon=1e-5)
        if cached:
            ck = n("Identity", [f"past_key_values.{i}.encoder.key"])
            cv = n("Identity", [f"past_key_values.{i}.encoder.value"])
        else:
            ck = split_heads(n, n("MatMul", ["encoder_hidden_states", w + "ck.w"]))
            cv = split_heads(n, n("Add", [n("MatMul", ["encoder_hidden_states", w + "cv.w"]), w + "cv.b"]))
        outputs[f"present.{i}.encoder.key"] = ck
        outputs[f"present.{i}.encoder.value"] = cv
        o, probs = attend(n, split_heads(n, n("Add", [n("MatMul", [h, w + "cq.w"]), w + "cq.b"])), ck, cv)
        outputs[f"cross_attentions.{i}"] = probs
        x = n("Add", [x, n("Add", [n("MatMul", [o, w + "co.w"]), w + "co.b"])])
        h = n("LayerNormalization", [x, w + "ln3.g", w + "ln3.b"], axis=-1, epsilon=1e-5)
        mlp = n("Add", [n("MatMul", [gelu(n, n("Add", [n("MatMul", [h, w + "fc1.w"]), w + "fc1.b"])), w + "fc2.w"]),
                        w + "fc2.b"])
        x = n("Add", [x, mlp])
    outputs["logits"] = n("MatMul", [n("LayerNormalization", [x, "w.ln.g", "w.ln.b"], axis=-1, epsilon=1e-5), "c.unembed"])
    names = output_names(with_attention)
    finals = [n("Identity", [outputs[name]]) for name in names]
    graph = helper.make_graph(n.nodes, "cached" if cached else "first", [],
                              [helper.make_tensor_value_info(f, TensorProto.FLOAT, None) for f in finals])
    return graph


def output_names(with_attention):
    names = ["logits"]
    for i in range(LAYERS):
        names += [f"present.{i}.{part}" for part in KV_PARTS]
    if with_attention:
        names += [f"cross_attentions.{i}" for i in range(LAYERS)]
    return names


def decoder_graph(with_attention=True):
    p = weights()
    node = helper.make_node("If", ["use_cache_branch"], output_names(with_attention),
                            then_branch=decoder_branch(True, with_attention),
                            else_branch=decoder_branch(False, with_attention))
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch_size", "decoder_sequence_length"]),
              helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT,
                                            ["batch_size", "encoder_sequence_length / 2", D]),
              helper.make_tensor_value_info("use_cache_branch", TensorProto.BOOL, [1])]
    for i in range(LAYERS):
        for part in KV_PARTS:
            length = "past_decoder_sequence_length" if part.startswith("decoder") else "encoder_sequence_length_out"
            inputs.append(helper.make_tensor_value_info(f"past_key_values.{i}.{part}", TensorProto.FLOAT,
                                                        ["batch_size", H, length, HD]))
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch_size", "decoder_sequence_length", VOCAB])]
    for i in range(LAYERS):
        for part in KV_PARTS:
            length = "past_decoder_sequence_length + 1" if part.startswith("decoder") else "encoder_sequence_length_out"
            outputs.append(helper.make_tensor_value_info(f"present.{i}.{part}", TensorProto.FLOAT,
                                                         ["batch_size", H, length, HD]))
    if with_attention:
        outputs += [helper.make_tensor_value_info(f"cross_attentions.{i}", TensorProto.FLOAT,
                                                  ["batch_size", H, "decoder_sequence_length", "encoder_sequence_length_out"])
                    for i in range(LAYERS)]
    inits = initializers(p) + [
        const("c.unembed", p["embed"].T.astype(np.float32)),
        const("c.two", np.int64(2)), const("c.zero", np.int64(0)), const("c.one_i", np.int64(1)),
        const("c.heads_shape", np.array([0, 0, H, HD], dtype=np.int64)),
        const("c.merge_shape", np.array([0, 0, D], dtype=np.int64)),
        const("c.scale", np.float32(1 / math.sqrt(HD))),
        const("c.inv_sqrt2", np.float32(1 / math.sqrt(2))), const("c.one", np.float32(1)),
        const("c.half", np.float32(0.5)),
    ]
    graph = helper.make_graph([node], "decoder_merged", inputs, outputs, initializer=inits)
    return make_model(graph)


def save_with_data(model, path):
    """The graph and, as the exports of large checkpoints do, its weights in <name>_data beside it."""
    onnx.checker.check_model(model)
    path.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=path.parent) as tmp:
        staged = pathlib.Path(tmp) / path.name
        onnx.save_model(model, str(staged), save_as_external_data=True, all_tensors_to_one_file=True,
                        location=path.name + "_data", size_threshold=0)
        os.replace(pathlib.Path(tmp) / (path.name + "_data"), path.parent / (path.name + "_data"))
        os.replace(staged, path)


def save_plain(model, path):
    onnx.checker.check_model(model)
    write_atomically(path, model.SerializeToString())


def write_adapter_bundle(bundle, adapter, graph_files=()):
    """A bundle naming an adapter; the first graph file is its graph."""
    descriptor = {"format": "onnx-bundle", "version": 1, "adapter": adapter}
    for source in graph_files:
        target = bundle / source.name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, target)
    if graph_files:
        descriptor["graph"] = graph_files[0].name
    write_atomically(bundle / "coremldata.bin", json.dumps(descriptor, indent=1).encode("utf-8"))


# ---------------------------------------------------------------- reference

def window_audio(k):
    rng = np.random.default_rng(100 + k)
    t = np.arange(N_SAMPLES) / 16000.0
    tone = 0.2 * np.sin(2 * np.pi * (300 + 400 * k + 60 * t) * t)
    audio = tone * (0.5 + 0.5 * np.sin(2 * np.pi * (0.2 + 0.1 * k) * t)) + 0.01 * rng.standard_normal(N_SAMPLES)
    return audio.astype(np.float32)


def schedule():
    """(window, cache, position, token): three windows, a fallback retry in the middle one."""
    steps = []

    def run(window, cache, tokens, start=0):
        steps.extend((window, cache, start + i, token) for i, token in enumerate(tokens))

    run(0, "detect", [1])
    run(0, "main", [1, 5, 9, 40, 41, 42])
    run(1, "detect", [1])
    run(1, "main", [1, 5, 9, 50, 51, 52, 53])
    run(1, "detect", [1])
    run(1, "main", [1, 5, 9, 60, 61])  # the retry: nothing of the first attempt may remain
    run(2, "main", [1, 7, 9, 70, 71, 72, 73, 74])
    run(2, "main", [80, 81, 82], start=3)  # a retry after a prefilled prompt keeps positions 0 to 2
    return steps


def build_reference(root):
    p = weights()
    repo = root / "repo" / "onnx"
    save_with_data(encoder_graph(), repo / "encoder_model.onnx")
    save_plain(decoder_graph(), repo / "decoder_model_merged.onnx")
    save_plain(decoder_graph(with_attention=False), root / "plain" / "decoder_model_merged.onnx")
    write_adapter_bundle(root / "MelSpectrogram.mlmodelc", {"kind": "whisper-log-mel", "melBands": N_MELS})
    write_adapter_bundle(root / "AudioEncoder.mlmodelc", {"kind": "whisper-encoder", "melBands": N_MELS},
                         [repo / "encoder_model.onnx", repo / "encoder_model.onnx_data"])
    write_adapter_bundle(root / "TextDecoder.mlmodelc", {"kind": "whisper-decoder", "alignmentHeads": ALIGNMENT_HEADS},
                         [repo / "decoder_model_merged.onnx"])
    write_adapter_bundle(root / "PlainDecoder.mlmodelc", {"kind": "whisper-decoder"},
                         [root / "plain" / "decoder_model_merged.onnx"])

    hidden = []
    for k in range(3):
        audio = window_audio(k)
        write_atomically(root / f"window{k}.f32", audio.tobytes())
        hidden.append(np_encoder(p, numpy_log_mel(audio, N_MELS)))
    rows = []
    decoders = {}
    for window, cache, position, token in schedule():
        key = (window, cache)
        if cache == "detect" or key not in decoders or position == 0:
            decoders[key] = NumpyDecoder(p, hidden[window])
        decoders[key].truncate(position)
        rows.append(decoders[key].step(token))
    steps = [{"window": w, "cache": c, "position": pos, "token": t} for w, c, pos, t in schedule()]
    write_atomically(root / "schedule.json", json.dumps({
        "vocabulary": VOCAB, "layers": LAYERS, "width": D, "alignmentHeads": ALIGNMENT_HEADS, "steps": steps,
    }, indent=1).encode("utf-8"))
    write_atomically(root / "reference.f32", np.stack(rows).astype(np.float32).tobytes())


def build(outdir):
    root = outdir / "whisper_published"
    build_reference(root / "reference")
    for bands in (80, 128):
        write_adapter_bundle(root / "mel" / f"MelSpectrogram{bands}.mlmodelc", {"kind": "whisper-log-mel", "melBands": bands})
