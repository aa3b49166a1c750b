"""whisper_published/: Whisper in the published ONNX export's layout (an `onnx/` folder of
encoder_model.onnx with its weights in encoder_model.onnx_data, and decoder_model_merged.onnx),
at tiny sizes, with what the runtime's adapters are checked against.

mel/MelSpectrogram<n>.mlmodelc: the runtime's log-mel over an export's configuration of n bands, for
whisper/mel_reference's oracle.

reference/: a small real Whisper (random weights): a two-convolution encoder with positions and a
layer norm, and a merged decoder of 2 pre-norm layers (self-attention over its past keys and
values, cross-attention over the encoder's, a GELU MLP, tied output embedding) whose If node on
"use_cache_branch" computes the cross-attention keys and values from "encoder_hidden_states"
and returns them as "present.<i>.encoder.*" (false), or takes them as past values and, as the
export does, returns empty constants [0, H, 1, hd] for those presents (true). One token per call,
so no causal mask.
- repo/onnx/: the published files; MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc and
  TextDecoder.mlmodelc: bundles naming the runtime's adapters over copies of them; plain/: a
  decoder without "cross_attentions.*" outputs; pass_through/ (PassThroughDecoder.mlmodelc): the
  decoder whose cached branch returns the past cross-attention keys and values themselves, as a
  re-export may.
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
import shutil

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper
from scipy.special import erf

import fixtures_whisper as toy
from fixtures_whisper import N_SAMPLES, numpy_log_mel
from onnx_util import make_model, save_model_with_external_data, write_atomically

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
    return encoder_model(n.nodes, inits, D)


def encoder_model(nodes, inits, width):
    """An encoder with the export's inputs and outputs, sizes named as the exporter names them."""
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("input_features", TensorProto.FLOAT,
                                       ["batch_size", "feature_size", "encoder_sequence_length"])],
        [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT,
                                       ["batch_size", "encoder_sequence_length / 2", width])],
        initializer=inits)
    return make_model(graph)


def empty_cross(n, name, heads, head_size):
    """What the export's cached branch gives for a cross-attention present: an empty constant, the
    first dynamic axis 0 and the other 1 (the decoder with a past returns none, and the merge fills
    the output in)."""
    value = helper.make_tensor(name + ".empty", TensorProto.FLOAT, [0, heads, 1, head_size], [])
    return n("Constant", [], value=value)


def decoder_branch(cached, with_attention, pass_through=False):
    """The decoder as one branch of the If: its outputs in the merged graph's output order. The
    cached branch attends to the past cross-attention keys and values and gives empty constants for
    their presents, or with `pass_through` (as a later re-export might) the past itself."""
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
            ck, cv = f"past_key_values.{i}.encoder.key", f"past_key_values.{i}.encoder.value"
            for part, past in (("key", ck), ("value", cv)):
                outputs[f"present.{i}.encoder.{part}"] = n("Identity", [past]) if pass_through else empty_cross(n, past, H, HD)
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


def decoder_io(layers, heads, head_size, vocab, with_attention):
    """The merged decoder's inputs and outputs as the exporter declares them."""
    width = heads * head_size
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch_size", "decoder_sequence_length"]),
              helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT,
                                            ["batch_size", "encoder_sequence_length / 2", width]),
              helper.make_tensor_value_info("use_cache_branch", TensorProto.BOOL, [1])]
    outputs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch_size", "decoder_sequence_length", vocab])]
    for i in range(layers):
        for part in KV_PARTS:
            past = "past_decoder_sequence_length" if part.startswith("decoder") else "encoder_sequence_length_out"
            present = "past_decoder_sequence_length + 1" if part.startswith("decoder") else "encoder_sequence_length_out"
            inputs.append(helper.make_tensor_value_info(f"past_key_values.{i}.{part}", TensorProto.FLOAT,
                                                        ["batch_size", heads, past, head_size]))
            outputs.append(helper.make_tensor_value_info(f"present.{i}.{part}", TensorProto.FLOAT,
                                                         ["batch_size", heads, present, head_size]))
    if with_attention:
        outputs += [helper.make_tensor_value_info(f"cross_attentions.{i}", TensorProto.FLOAT,
                                                  ["batch_size", heads, "decoder_sequence_length", "encoder_sequence_length_out"])
                    for i in range(layers)]
    return inputs, outputs


def decoder_graph(with_attention=True, pass_through=False):
    p = weights()
    node = helper.make_node("If", ["use_cache_branch"], output_names(with_attention),
                            then_branch=decoder_branch(True, with_attention, pass_through),
                            else_branch=decoder_branch(False, with_attention))
    inputs, outputs = decoder_io(LAYERS, H, HD, VOCAB, with_attention)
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
    save_model_with_external_data(model, path, path.name + "_data", size_threshold=64)


def save_plain(model, path):
    onnx.checker.check_model(model)
    write_atomically(path, model.SerializeToString())


def write_adapter_bundle(bundle, adapter, graph_files):
    """A bundle naming an adapter; the first graph file is its graph."""
    descriptor = {"format": "onnx-bundle", "version": 1, "adapter": adapter, "graph": graph_files[0].name}
    for source in graph_files:
        target = bundle / source.name
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, target)
    write_atomically(bundle / "coremldata.bin", json.dumps(descriptor, indent=1).encode("utf-8"))


def feature_config(mels):
    """preprocessor_config.json of a Whisper export."""
    return json.dumps({
        "chunk_length": 30, "feature_extractor_type": "WhisperFeatureExtractor", "feature_size": mels,
        "hop_length": 160, "n_fft": 400, "n_samples": 480000, "nb_max_frames": 3000, "padding_side": "right",
        "padding_value": 0.0, "processor_class": "WhisperProcessor", "return_attention_mask": False,
        "sampling_rate": 16000}, indent=2).encode("utf-8")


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
    save_plain(decoder_graph(pass_through=True), root / "pass_through" / "decoder_model_merged.onnx")
    write_atomically(root / "repo" / "preprocessor_config.json", feature_config(N_MELS))
    write_adapter_bundle(root / "MelSpectrogram.mlmodelc", {"kind": "whisper-log-mel"}, [root / "repo" / "preprocessor_config.json"])
    write_adapter_bundle(root / "AudioEncoder.mlmodelc", {"kind": "whisper-encoder", "melBands": N_MELS},
                         [repo / "encoder_model.onnx", repo / "encoder_model.onnx_data"])
    write_adapter_bundle(root / "TextDecoder.mlmodelc", {"kind": "whisper-decoder", "alignmentHeads": ALIGNMENT_HEADS},
                         [repo / "decoder_model_merged.onnx"])
    write_adapter_bundle(root / "PlainDecoder.mlmodelc", {"kind": "whisper-decoder"},
                         [root / "plain" / "decoder_model_merged.onnx"])
    write_adapter_bundle(root / "PassThroughDecoder.mlmodelc", {"kind": "whisper-decoder", "alignmentHeads": ALIGNMENT_HEADS},
                         [root / "pass_through" / "decoder_model_merged.onnx"])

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


# ---------------------------------------------------------------- scripted exports

# The published checkpoints the app's two Whisper models come from, scripted like the toy of
# fixtures_whisper.py (same utterances, same tokens, same word bands) at their real band counts,
# layer and head counts (their alignment heads must exist) and vocabularies, with heads of 2 values.
SCRIPTED = {
    "whisper-small_timestamped": {"mels": 80, "layers": 12, "heads": 12, "v3": False, "language": "en",
                                  "alignment": [[5, 3], [5, 9], [8, 0], [8, 4], [8, 7], [8, 8], [9, 0], [9, 7], [9, 9],
                                                [10, 5]], "data": False},
    "whisper-large-v3-turbo_timestamped": {"mels": 128, "layers": 4, "heads": 20, "v3": True, "language": "de",
                                           "alignment": [[2, 4], [2, 11], [3, 3], [3, 6], [3, 11], [3, 14]], "data": True},
}
S_HEAD = 2


def scripted_encoder(mels, width):
    """input_features [B, mels, 3000] -> last_hidden_state [1, 1500, width]: the toy's script id and
    onset in channels 0 and 1 of every frame."""
    detection, inits = toy.script_detection(mels)
    nodes = [helper.make_node("Reshape", ["input_features", "mel_shape"], ["mel"])] + detection + [
        helper.make_node("Concat", ["c0", "c1", "rest"], ["channels"], axis=0),
        helper.make_node("Reshape", ["channels", "row_shape"], ["row"]),
        helper.make_node("Expand", ["row", "full_shape"], ["last_hidden_state"]),
    ]
    inits += [const("mel_shape", np.array([mels, toy.N_FRAMES], dtype=np.int64)),
              const("rest", np.zeros(width - 2, dtype=np.float32)),
              const("row_shape", np.array([1, 1, width], dtype=np.int64)),
              const("full_shape", np.array([1, FRAMES, width], dtype=np.int64))]
    return encoder_model(nodes, inits, width)


def scripted_branch(cached, layers, heads):
    """Per layer the present keys and values, then the position fed ("position", int64 [1]) and the
    script and onset the cross-attention keys of layer 0 carry ("script", "onset", int64).
    Decoder key column of layer i: (position + 1000 i, token), value column (position + 1000 i, -token);
    the cross-attention keys and values are the encoder output split into heads on the first step
    and the past ones after it, whose presents are then the export's empty constants."""
    n = Nodes("sc_" if cached else "sn_")
    if cached:
        position = n("Slice", [n("Shape", ["past_key_values.0.decoder.key"]), "k.two1", "k.three1"])
    else:
        position = n("Identity", ["k.zero1"])
    token = n("Cast", [n("Reshape", ["input_ids", "k.one1"])], to=TensorProto.FLOAT)
    position_f = n("Cast", [position], to=TensorProto.FLOAT)
    finals = []
    for i in range(layers):
        marked = n("Add", [position_f, const_name(1000.0 * i)])
        columns = {}
        for part, sign in (("key", "k.plus"), ("value", "k.minus")):
            code = n("Concat", [marked, n("Mul", [token, sign])], axis=0)
            columns[part] = n("Expand", [n("Reshape", [code, "k.column_shape"]), "k.column_heads"])
        for part in ("key", "value"):
            past = f"past_key_values.{i}.decoder.{part}"
            finals.append(n("Concat", [past, columns[part]], axis=2) if cached else n("Identity", [columns[part]]))
        cross = {}
        for part in ("key", "value"):
            past = f"past_key_values.{i}.encoder.{part}"
            if cached:
                cross[part] = past
                finals.append(empty_cross(n, past, heads, S_HEAD))
            else:
                cross[part] = n("Transpose", [n("Reshape", ["encoder_hidden_states", "k.split_heads"])], perm=[0, 2, 1, 3])
                finals.append(cross[part])
        if i == 0:
            flat = n("Reshape", [cross["key"], "k.flat"])
            carried = [n("Cast", [n("Gather", [flat, index], axis=0)], to=TensorProto.INT64) for index in ("k.zero", "k.one")]
    finals += [n("Identity", [position])] + carried
    types = [TensorProto.FLOAT] * (len(finals) - 3) + [TensorProto.INT64] * 3
    return helper.make_graph(n.nodes, "cached" if cached else "first", [],
                             [helper.make_tensor_value_info(f, t, None) for f, t in zip(finals, types)])


_CONSTS = {}


def const_name(value):
    """An initializer name for a float scalar, collected into _CONSTS."""
    name = f"k.f{len(_CONSTS)}"
    _CONSTS[name] = np.float32(value)
    return name


def scripted_decoder(tok, checkpoint):
    """The merged decoder in the published layout, whose greedy choice follows the toy's script. Every
    step checks its past: column j of every layer's keys and values must hold position j (+ 1000 i)
    and opposite token codes, else it scores only " POISON"."""
    layers, heads = checkpoint["layers"], checkpoint["heads"]
    width = heads * S_HEAD
    _CONSTS.clear()
    branch_outputs = []
    for i in range(layers):
        branch_outputs += [f"present.{i}.{part}" for part in KV_PARTS]
    branch_outputs += ["position", "script", "onset"]
    scoring, scoring_inits = toy.script_scoring(tok, False, {"v3": checkpoint["v3"], "language": checkpoint["language"]})
    nodes = [helper.make_node("If", ["use_cache_branch"], branch_outputs,
                              then_branch=scripted_branch(True, layers, heads),
                              else_branch=scripted_branch(False, layers, heads))]
    n = Nodes("s_")
    n.named("Identity", ["position"], "p64")
    nodes += n.nodes + scoring
    n = Nodes("t_")
    want = n("Cast", [n("Range", ["k.zero", n("Add", [n("Squeeze", ["position"]), "k.one"]), "k.one"])],
             to=TensorProto.FLOAT)
    oks = []
    for i in range(layers):
        want_i = n("Add", [want, const_name(1000.0 * i)])
        key, value = f"present.{i}.decoder.key", f"present.{i}.decoder.value"
        for tensor in (key, value):
            marks = n("Squeeze", [n("Gather", [tensor, "k.zero"], axis=3), "k.zero1"])  # [H, T]
            oks.append(n("Cast", [n("Equal", [marks, want_i])], to=TensorProto.FLOAT))
        pair = n("Add", [n("Gather", [key, "k.one"], axis=3), n("Gather", [value, "k.one"], axis=3)])
        oks.append(n("Cast", [n("Equal", [pair, "k.zerof"])], to=TensorProto.FLOAT))
    all_ok = n("Min", [n("ReduceMin", [ok], keepdims=0) for ok in oks])
    violation = n("Less", [all_ok, "k.half"])
    final = n("Where", [violation, "poison_scores", "scores"])
    n.named("Reshape", [final, "k.logits_shape"], "logits")
    band = n("Reshape", ["band_f", "k.band_shape"])
    for i in range(layers):
        n.named("Expand", [band, "k.band_heads"], f"cross_attentions.{i}")
    nodes += n.nodes
    V = toy.special_ids(False, checkpoint["v3"])[2]
    inits = scoring_inits + [
        const("k.zero", np.int64(0)), const("k.one", np.int64(1)), const("k.zero1", np.array([0], dtype=np.int64)),
        const("k.one1", np.array([1], dtype=np.int64)), const("k.two1", np.array([2], dtype=np.int64)),
        const("k.three1", np.array([3], dtype=np.int64)), const("k.plus", np.float32(1)), const("k.minus", np.float32(-1)),
        const("k.zerof", np.float32(0)), const("k.half", np.float32(0.5)),
        const("k.column_shape", np.array([1, 1, 1, S_HEAD], dtype=np.int64)),
        const("k.column_heads", np.array([1, heads, 1, S_HEAD], dtype=np.int64)),
        const("k.split_heads", np.array([0, 0, heads, S_HEAD], dtype=np.int64)),
        const("k.flat", np.array([-1], dtype=np.int64)),
        const("k.logits_shape", np.array([1, 1, V], dtype=np.int64)),
        const("k.band_shape", np.array([1, 1, 1, FRAMES], dtype=np.int64)),
        const("k.band_heads", np.array([1, heads, 1, FRAMES], dtype=np.int64)),
    ] + [const(name, value) for name, value in _CONSTS.items()]
    inputs, outputs = decoder_io(layers, heads, S_HEAD, V, True)
    return make_model(helper.make_graph(nodes, "scripted_decoder_merged", inputs, outputs, initializer=inits))


def write_scripted_repo(repo, checkpoint):
    """A published repository's files: the graphs under onnx/ (with a few variants nobody should
    fetch) and the tokenizer and configuration files at the top."""
    tok = toy.tokenizer_json(False, checkpoint["v3"])
    width = checkpoint["heads"] * S_HEAD
    encoder = scripted_encoder(checkpoint["mels"], width)
    if checkpoint["data"]:
        save_with_data(encoder, repo / "onnx" / "encoder_model.onnx")
    else:
        save_plain(encoder, repo / "onnx" / "encoder_model.onnx")
    save_plain(scripted_decoder(tok, checkpoint), repo / "onnx" / "decoder_model_merged.onnx")
    for unused in ("encoder_model_fp16.onnx", "decoder_model_merged_q4.onnx", "decoder_model_merged_quantized.onnx"):
        write_atomically(repo / "onnx" / unused, b"a variant the app does not fetch")
    write_atomically(repo / "tokenizer.json", json.dumps(tok).encode("utf-8"))
    write_atomically(repo / "tokenizer_config.json",
                     json.dumps({"tokenizer_class": "WhisperTokenizer", "model_max_length": 448}).encode("utf-8"))
    vocab = toy.special_ids(False, checkpoint["v3"])[2]
    write_atomically(repo / "config.json", json.dumps({
        "model_type": "whisper", "num_mel_bins": checkpoint["mels"], "d_model": width, "decoder_layers": checkpoint["layers"],
        "decoder_attention_heads": checkpoint["heads"], "vocab_size": vocab, "max_target_positions": 448}).encode("utf-8"))
    write_atomically(repo / "generation_config.json",
                     json.dumps({"alignment_heads": checkpoint["alignment"], "is_multilingual": True}).encode("utf-8"))
    write_atomically(repo / "preprocessor_config.json", feature_config(checkpoint["mels"]))
    write_atomically(repo / "README.md", b"Scripted stand-in for a published export.\n")


def build(outdir):
    root = outdir / "whisper_published"
    build_reference(root / "reference")
    for name, checkpoint in SCRIPTED.items():
        write_scripted_repo(root / "onnx-community" / name, checkpoint)
    for bands in (80, 128):
        config = root / "mel" / f"preprocessor_config{bands}.json"
        write_atomically(config, feature_config(bands))
        write_adapter_bundle(root / "mel" / f"MelSpectrogram{bands}.mlmodelc", {"kind": "whisper-log-mel"}, [config])
