#!/usr/bin/python3
"""Builds a Whisper checkpoint as its timestamped ONNX export lays it out, at the published
dimensions with random weights, into one folder (the repository's layout):
  onnx/encoder_model.onnx (with onnx/encoder_model.onnx_data for large-v3-turbo, whose weights pass
    2 GB)  "input_features" [B, mels, 3000] -> "last_hidden_state" [B, 1500, d]: two convolutions
    with GELU, positions, L pre-norm layers (self-attention, a GELU MLP of 4d), a final layer norm.
  onnx/decoder_model_merged.onnx  the merged decoder of Tests/Fixtures/fixtures_whisper_published.py
    (an If on "use_cache_branch" over the first step and the steps with past keys and values, with
    "cross_attentions.*"; as in the export, the steps with a past give empty constants
    [0, heads, 1, 64] for the cross-attention presents), built by that module at these sizes.
  preprocessor_config.json, tokenizer.json, tokenizer_config.json (stand-ins: nothing reads them).

  small           80 mels, d 768, 12 heads, 12 encoder and 12 decoder layers, vocabulary 51865
  large-v3-turbo  128 mels, d 1280, 20 heads, 32 encoder and 4 decoder layers, vocabulary 51866

The weights are random (scaled by 1/sqrt(fan-in)), so the outputs mean nothing: the graphs are for
measuring cost and memory.

usage: whisper_published_graphs.py <folder> small|large-v3-turbo
"""
import math
import os
import pathlib
import sys

import numpy as np
import onnx
from onnx import external_data_helper

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "Tests" / "Fixtures"))
import fixtures_whisper_published as fw  # noqa: E402

CHECKPOINTS = {
    "small": dict(mels=80, d=768, heads=12, encoder_layers=12, decoder_layers=12, vocab=51865, data=False),
    "large-v3-turbo": dict(mels=128, d=1280, heads=20, encoder_layers=32, decoder_layers=4, vocab=51866, data=True),
}


def random_weights(seed, c):
    """The decoder's weights under the fixture module's names at these sizes, float32, scaled by
    1/sqrt(fan-in)."""
    rng = np.random.default_rng(seed)
    d = c["d"]

    def w(*shape, fan_in=None):
        fan_in = fan_in or shape[0]
        return (rng.standard_normal(shape, dtype=np.float32) / np.float32(math.sqrt(fan_in)))

    def small(*shape):
        return rng.standard_normal(shape, dtype=np.float32) * np.float32(0.02)

    p = {
        "embed": small(fw.VOCAB, d), "pos": small(fw.MAX_POSITIONS, d),
        "ln.g": 1 + small(d), "ln.b": small(d),
    }
    for i in range(fw.LAYERS):
        for name in ("q", "k", "v", "o", "cq", "ck", "cv", "co"):
            p[f"{i}.{name}.w"] = w(d, d)
        for name in ("q", "v", "o", "cq", "cv", "co"):
            p[f"{i}.{name}.b"] = small(d)
        for name in ("ln1", "ln2", "ln3"):
            p[f"{i}.{name}.g"] = 1 + small(d)
            p[f"{i}.{name}.b"] = small(d)
        p[f"{i}.fc1.w"] = w(d, 4 * d)
        p[f"{i}.fc1.b"] = small(4 * d)
        p[f"{i}.fc2.w"] = w(4 * d, d)
        p[f"{i}.fc2.b"] = small(d)
    return p


def encoder_graph(c):
    """The encoder with its layers, on the fixture module's helpers and constant names."""
    d, layers = c["d"], c["encoder_layers"]
    rng = np.random.default_rng(7)
    n = fw.Nodes("e_")
    inits = []

    def param(name, *shape, fan_in=None, scale=None):
        if scale is None:
            value = rng.standard_normal(shape, dtype=np.float32) / np.float32(math.sqrt(fan_in or shape[0]))
        else:
            value = rng.standard_normal(shape, dtype=np.float32) * np.float32(scale) + np.float32(1 if name.endswith(".g") else 0)
        inits.append(fw.const(name, value))
        return name

    x = fw.gelu(n, n("Conv", ["input_features", param("w.conv1.w", d, fw.N_MELS, 3, fan_in=3 * fw.N_MELS),
                              param("w.conv1.b", d, scale=0.02)], pads=[1, 1]))
    x = fw.gelu(n, n("Conv", [x, param("w.conv2.w", d, d, 3, fan_in=3 * d), param("w.conv2.b", d, scale=0.02)],
                     pads=[1, 1], strides=[2]))
    x = n("Add", [n("Transpose", [x], perm=[0, 2, 1]), param("w.enc.pos", fw.FRAMES, d, scale=0.02)])
    for i in range(layers):
        w = f"w.e{i}."
        h = n("LayerNormalization", [x, param(w + "ln1.g", d, scale=0.02), param(w + "ln1.b", d, scale=0.02)],
              axis=-1, epsilon=1e-5)
        q = fw.split_heads(n, n("Add", [n("MatMul", [h, param(w + "q.w", d, d)]), param(w + "q.b", d, scale=0.02)]))
        k = fw.split_heads(n, n("MatMul", [h, param(w + "k.w", d, d)]))
        v = fw.split_heads(n, n("Add", [n("MatMul", [h, param(w + "v.w", d, d)]), param(w + "v.b", d, scale=0.02)]))
        o, _ = fw.attend(n, q, k, v)
        x = n("Add", [x, n("Add", [n("MatMul", [o, param(w + "o.w", d, d)]), param(w + "o.b", d, scale=0.02)])])
        h = n("LayerNormalization", [x, param(w + "ln2.g", d, scale=0.02), param(w + "ln2.b", d, scale=0.02)],
              axis=-1, epsilon=1e-5)
        hidden = fw.gelu(n, n("Add", [n("MatMul", [h, param(w + "fc1.w", d, 4 * d)]), param(w + "fc1.b", 4 * d, scale=0.02)]))
        x = n("Add", [x, n("Add", [n("MatMul", [hidden, param(w + "fc2.w", 4 * d, d)]), param(w + "fc2.b", d, scale=0.02)])])
    n.named("LayerNormalization", [x, param("w.enc.ln.g", d, scale=0.02), param("w.enc.ln.b", d, scale=0.02)],
            "last_hidden_state", axis=-1, epsilon=1e-5)
    inits += [
        fw.const("c.heads_shape", np.array([0, 0, fw.H, fw.HD], dtype=np.int64)),
        fw.const("c.merge_shape", np.array([0, 0, d], dtype=np.int64)),
        fw.const("c.scale", np.float32(1 / math.sqrt(fw.HD))),
        fw.const("c.inv_sqrt2", np.float32(1 / math.sqrt(2))), fw.const("c.one", np.float32(1)),
        fw.const("c.half", np.float32(0.5)),
    ]
    return fw.encoder_model(n.nodes, inits, d)


def save(model, path, data_name=None):
    """As the export saves: weights beside the graph in <name>_data when they pass 2 GB (no check,
    which would serialise the whole model at once)."""
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_name(path.name + ".tmp")
    if data_name:
        external_data_helper.convert_model_to_external_data(model, all_tensors_to_one_file=True, location=data_name,
                                                            size_threshold=1024)
        onnx.save_model(model, str(tmp))
        os.replace(tmp, path)
    else:
        onnx.save_model(model, str(tmp))
        os.replace(tmp, path)


def main():
    folder = pathlib.Path(sys.argv[1])
    c = CHECKPOINTS[sys.argv[2]]
    fw.N_MELS, fw.D, fw.H = c["mels"], c["d"], c["heads"]
    fw.HD = c["d"] // c["heads"]
    fw.VOCAB = c["vocab"]
    fw.weights = lambda seed=11: random_weights(seed, c)

    fw.LAYERS = c["decoder_layers"]
    save(fw.decoder_graph(), folder / "onnx" / "decoder_model_merged.onnx")
    fw.LAYERS = c["encoder_layers"]
    save(encoder_graph(c), folder / "onnx" / "encoder_model.onnx", "encoder_model.onnx_data" if c["data"] else None)
    fw.write_atomically(folder / "preprocessor_config.json", fw.feature_config(c["mels"]))
    fw.write_atomically(folder / "tokenizer.json", b"{}")
    fw.write_atomically(folder / "tokenizer_config.json", b"{}")


if __name__ == "__main__":
    main()
