"""llm/: tiny language-model checkpoints in MLX's layout, with float64 expectations.

For every case of CASES, llm/<case>/ holds:
  converted/     config.json (the architecture's real keys) + model.safetensors in the runtime's
                 layout, some layers 4-bit affine quantized (group 32) as MLX stores them;
  unconverted/   the same weights as the original export would carry them (prefixes, fused or
                 per-expert tensors, [C, 1, K] convolutions, norms as offsets from 1, extra
                 tensors the loader drops), when the case has one;
  expected.safetensors  "logits" [1, T, V] of the float64 reference (llm_reference.py) over the
                 case's tokens, computed with the dequantized weights;
  case.json      model_type, tokens, the prefill chunk and the number of one-token steps.
llm/cases.json lists the cases; llm/gated_delta.safetensors holds the gated-delta rule on a table
of shapes (inputs and the float64 recurrence's outputs); llm/qwen3_5_scripted/ is a scripted
model (scripted_qwen35) whose chat reply is a fixed text.

Weights are random, seeded by tensor name. Other fixtures build on the same writers: write_qwen35()
puts a Qwen35 checkpoint with chosen weights (overrides) into any folder, for instance one whose
weights make greedy decoding follow a fixed text.

Adding an architecture: an entry in build_cases() with its config, a weights function (converted
names and shapes, written from the architecture's definition), an optional unconverted layout,
and its forward function in llm_reference.py; then its case name in the C++ table test.
"""
import json
import zlib

import numpy as np

import llm_reference as ref
from fixtures_mlx import Tensor, affine_quantize, pack_bits, save_safetensors
from onnx_util import write_atomically

GROUP, BITS = 32, 4


# ---------------------------------------------------------------- random weights

def rng_for(name, seed=0):
    return np.random.default_rng(zlib.crc32(name.encode()) ^ seed)


def draw(name, shape, kind):
    """Seeded values for one tensor: linear weights scaled by fan-in, norms near 1."""
    r = rng_for(name)
    if kind == "linear":
        return r.normal(size=shape) / np.sqrt(shape[-1])
    if kind == "embed":
        return r.normal(size=shape)
    if kind == "norm":
        return 1.0 + 0.1 * r.normal(size=shape)
    if kind == "conv":
        return 0.5 * r.normal(size=shape)
    if kind == "a_log":
        return np.log(r.uniform(1.0, 16.0, size=shape))
    if kind == "dt_bias":
        return 0.5 * r.normal(size=shape)
    if kind == "bias":
        return 0.1 * r.normal(size=shape)
    raise ValueError(kind)


def quantize(w):
    """(stored tensors, dequantized float64 values) of a [..., rows, k] weight."""
    lead, k = w.shape[:-1], w.shape[-1]
    codes, scales, biases = affine_quantize(w.reshape(-1, k).astype(np.float32), BITS, GROUP)
    packed = pack_bits(codes, BITS).reshape(*lead, k * BITS // 32)
    s = scales.reshape(*lead, k // GROUP).astype(np.float32)
    b = biases.reshape(*lead, k // GROUP).astype(np.float32)
    deq = (codes.reshape(*lead, k // GROUP, GROUP) * s[..., None].astype(np.float64) + b[..., None]).reshape(w.shape)
    return {"weight": Tensor(packed, "U32"), "scales": Tensor(s, "F32"), "biases": Tensor(b, "F32")}, deq


def materialise(spec, quantized, overrides=None):
    """spec: {name: (shape, kind)} -> (tensors to store, float64 weights for the reference).
    Weights of the modules in `quantized` (names without ".weight") are stored quantized;
    `overrides` gives chosen values for some tensors instead of random ones."""
    stored, values = {}, {}
    for name, (shape, kind) in spec.items():
        w = (overrides[name] if overrides and name in overrides else draw(name, shape, kind)).astype(np.float32)
        assert w.shape == tuple(shape), (name, w.shape, shape)
        module = name[:-len(".weight")] if name.endswith(".weight") else None
        if module in quantized:
            tensors, deq = quantize(w)
            for part, t in tensors.items():
                stored[f"{module}.{part}"] = t
            values[name] = deq
        else:
            stored[name] = Tensor(w, "F32")
            values[name] = w.astype(np.float64)
    return stored, values


# ---------------------------------------------------------------- the Qwen3Next family

def hybrid_layer_spec(c, p, i, mixer):
    """Tensors of layer i (prefix p = "...layers.<i>."): gated delta or attention, then the MLP."""
    h = c["hidden_size"]
    spec = {p + "input_layernorm.weight": ((h,), "norm"), p + "post_attention_layernorm.weight": ((h,), "norm")}
    if (i + 1) % c["full_attention_interval"] == 0:
        n, m, d = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
        a = p + "self_attn."
        spec.update({a + "q_proj.weight": ((2 * n * d, h), "linear"), a + "k_proj.weight": ((m * d, h), "linear"),
                     a + "v_proj.weight": ((m * d, h), "linear"), a + "o_proj.weight": ((h, n * d), "linear"),
                     a + "q_norm.weight": ((d,), "norm"), a + "k_norm.weight": ((d,), "norm")})
        if c.get("attention_bias"):
            spec.update({a + "q_proj.bias": ((2 * n * d,), "bias"), a + "k_proj.bias": ((m * d,), "bias"),
                         a + "v_proj.bias": ((m * d,), "bias"), a + "o_proj.bias": ((h,), "bias")})
    else:
        hk, hv = c["linear_num_key_heads"], c["linear_num_value_heads"]
        dk, dv, k = c["linear_key_head_dim"], c["linear_value_head_dim"], c["linear_conv_kernel_dim"]
        key, value = hk * dk, hv * dv
        g = p + "linear_attn."
        spec.update({g + "conv1d.weight": ((2 * key + value, k, 1), "conv"), g + "dt_bias": ((hv,), "dt_bias"),
                     g + "A_log": ((hv,), "a_log"), g + "norm.weight": ((dv,), "norm"),
                     g + "out_proj.weight": ((h, value), "linear")})
        if mixer == "qwen35":
            spec.update({g + "in_proj_qkv.weight": ((2 * key + value, h), "linear"),
                         g + "in_proj_z.weight": ((value, h), "linear"), g + "in_proj_b.weight": ((hv, h), "linear"),
                         g + "in_proj_a.weight": ((hv, h), "linear")})
        else:
            spec.update({g + "in_proj_qkvz.weight": ((2 * key + 2 * value, h), "linear"),
                         g + "in_proj_ba.weight": ((2 * hv, h), "linear")})
    return spec


def mlp_spec(c, p, sparse):
    h = c["hidden_size"]
    if not sparse:
        i = c["intermediate_size"]
        return {p + "gate_proj.weight": ((i, h), "linear"), p + "up_proj.weight": ((i, h), "linear"),
                p + "down_proj.weight": ((h, i), "linear")}
    e, i, s = c["num_experts"], c["moe_intermediate_size"], c["shared_expert_intermediate_size"]
    return {p + "gate.weight": ((e, h), "linear"),
            p + "switch_mlp.gate_proj.weight": ((e, i, h), "linear"), p + "switch_mlp.up_proj.weight": ((e, i, h), "linear"),
            p + "switch_mlp.down_proj.weight": ((e, h, i), "linear"),
            p + "shared_expert.gate_proj.weight": ((s, h), "linear"), p + "shared_expert.up_proj.weight": ((s, h), "linear"),
            p + "shared_expert.down_proj.weight": ((h, s), "linear"), p + "shared_expert_gate.weight": ((1, h), "linear")}


def family_spec(c, prefix, mixer, sparse):
    h, v = c["hidden_size"], c["vocab_size"]
    spec = {prefix + "model.embed_tokens.weight": ((v, h), "embed"), prefix + "model.norm.weight": ((h,), "norm")}
    if not c["tie_word_embeddings"]:
        spec[prefix + "lm_head.weight"] = ((v, h), "linear")
    for i in range(c["num_hidden_layers"]):
        p = f"{prefix}model.layers.{i}."
        spec.update(hybrid_layer_spec(c, p, i, mixer))
        spec.update(mlp_spec(c, p + "mlp.", sparse(i)))
    return spec


OFFSET_NORMS = (".input_layernorm.weight", ".post_attention_layernorm.weight", "model.norm.weight", ".q_norm.weight",
                ".k_norm.weight")


def export_layout(values, c):
    """The original export of a family checkpoint: norms as offsets from 1, convolutions
    [C, 1, K], MTP tensors, everything in float32."""
    out = {}
    for name, w in values.items():
        if name.endswith(OFFSET_NORMS):
            w = w - 1.0
        if "conv1d.weight" in name:
            w = np.swapaxes(w, 1, 2)
        out[name] = w
    out["mtp.layers.0.mlp.up_proj.weight"] = np.ones((4, c["hidden_size"]))
    out["mtp.fc.weight"] = np.ones((c["hidden_size"], 2 * c["hidden_size"]))
    return out


def qwen35_unconverted(values, c):
    out = {}
    for name, w in export_layout(values, c).items():
        if name.startswith("language_model.model."):
            name = "model.language_model." + name[len("language_model.model."):]
        elif name.startswith("language_model."):
            name = name[len("language_model."):]
        out[name] = w
    if c["tie_word_embeddings"]:
        # A tied export may still carry the head; it must be dropped, not refused.
        out["lm_head.weight"] = values["language_model.model.embed_tokens.weight"]
    out["model.visual.blocks.0.attn.qkv.weight"] = np.ones((8, 8))
    out["vision_tower.patch_embed.weight"] = np.ones((8, 8))
    for name in list(out):
        if ".mlp.switch_mlp.gate_proj.weight" in name:
            p = name[:-len(".switch_mlp.gate_proj.weight")]
            gate, up = out.pop(name), out.pop(p + ".switch_mlp.up_proj.weight")
            out[p + ".experts.gate_up_proj"] = np.concatenate([gate, up], axis=1)
            out[p + ".experts.down_proj"] = out.pop(p + ".switch_mlp.down_proj.weight")
    return out


def qwen3next_unconverted(values, c):
    out = export_layout(values, c)
    for name in list(out):
        if ".mlp.switch_mlp." in name:
            p, proj = name.split(".switch_mlp.")
            stacked = out.pop(name)
            for e in range(stacked.shape[0]):
                out[f"{p}.experts.{e}.{proj}"] = stacked[e]
    return out


QWEN35_TINY = {
    "hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 96, "num_attention_heads": 4,
    "num_key_value_heads": 2, "head_dim": 16, "linear_num_key_heads": 2, "linear_num_value_heads": 4,
    "linear_key_head_dim": 32, "linear_value_head_dim": 16, "linear_conv_kernel_dim": 4, "vocab_size": 256,
    "rms_norm_eps": 1e-6, "full_attention_interval": 4, "max_position_embeddings": 4096,
}


def resolved(c, **defaults):
    out = dict(defaults)
    out.update(c)
    return out


def qwen35_resolved(text):
    """The text configuration with the defaults the architecture applies (the keys this module uses)."""
    c = resolved(text, tie_word_embeddings=False, num_experts=0, norm_topk_prob=True, partial_rotary_factor=0.25,
                 rope_theta=100000.0)
    if "rope_parameters" in text:
        c["rope_theta"] = float(text["rope_parameters"].get("rope_theta", 100000.0))
        c["partial_rotary_factor"] = float(text["rope_parameters"].get("partial_rotary_factor", 0.25))
    return c


def qwen35_checkpoint(text, quantized=frozenset(), overrides=None, top_level=False, model_type="qwen3_5"):
    """A Qwen35 checkpoint in the runtime's layout: (config.json as a dict, tensors to store,
    float64 weights). `text` holds the text configuration's keys (QWEN35_TINY and friends); the
    weights are random unless `overrides` ({tensor name: array}, names as "language_model.model.
    layers.0.mlp.down_proj.weight") sets them, e.g. to script what greedy decoding says."""
    c = qwen35_resolved(text)
    spec = family_spec(c, "language_model.", "qwen35", lambda i: c["num_experts"] > 0)
    stored, values = materialise(spec, quantized, overrides)
    config = dict(text, model_type=model_type) if top_level else {"model_type": model_type, "text_config": text}
    if quantized:
        config["quantization"] = {"group_size": GROUP, "bits": BITS}
    return config, stored, values


def write_qwen35(folder, text, quantized=frozenset(), overrides=None):
    """Writes qwen35_checkpoint()'s config.json and model.safetensors into `folder`; returns the
    float64 weights (for llm_reference.qwen35)."""
    config, stored, values = qwen35_checkpoint(text, quantized, overrides)
    write_folder(folder, config, stored)
    return values


def scripted_qwen35(folder, script, vocab_size=151936, hidden_size=64, margin=1.0, text_keys=None):
    """Writes a Qwen35 checkpoint whose greedy decoding follows `script` (token ids) into `folder`.

    Every layer's output projection (out_proj, o_proj, down_proj) is zero, so each position's
    logits depend on its own token alone: token script[i] leads to script[i + 1]. Each source
    token gets one channel of the embedding, and the untied head maps that channel to its
    successor, so a token must always lead to the same next token and the script may hold at
    most `hidden_size` distinct source tokens; a token outside the script leads to id 0. The
    embedding and the head are 4-bit quantized (one-hot rows quantize exactly). A `margin` above 1
    widens the gap of the scripted token's logit, so that sampling at a temperature follows the
    script too; `text_keys` replace keys of the text configuration. Returns the text
    configuration."""
    successor, channel = {}, {}
    for a, b in zip(script, script[1:]):
        if successor.setdefault(a, b) != b:
            raise ValueError(f"token {a} leads to both {successor[a]} and {b}")
        channel.setdefault(a, len(channel))
    if len(channel) > hidden_size:
        raise ValueError(f"{len(channel)} distinct tokens need hidden_size >= {len(channel)}")
    text = dict(QWEN35_TINY, vocab_size=vocab_size, hidden_size=hidden_size, tie_word_embeddings=False, **(text_keys or {}))
    c = qwen35_resolved(text)
    spec = family_spec(c, "language_model.", "qwen35", lambda i: False)
    overrides = {name: np.zeros(shape) for name, (shape, _) in spec.items()
                 if name.endswith(("out_proj.weight", "o_proj.weight", "down_proj.weight"))}
    overrides["language_model.model.norm.weight"] = np.ones(hidden_size)
    embed = np.zeros((vocab_size, hidden_size))
    head = np.zeros((vocab_size, hidden_size))
    for a, s in channel.items():
        embed[a, s] = 1.0
        head[successor[a], s] = margin
    overrides["language_model.model.embed_tokens.weight"] = embed
    overrides["language_model.lm_head.weight"] = head
    write_qwen35(folder, text, {"language_model.model.embed_tokens", "language_model.lm_head"}, overrides)
    return text


def qwen35_case(name, text, quantized, tokens, top_level=False, model_type="qwen3_5"):
    config, stored, values = qwen35_checkpoint(text, quantized, None, top_level, model_type)
    c = qwen35_resolved(text)
    return {"name": name, "model_type": model_type, "config": config, "stored": stored,
            "unconverted": qwen35_unconverted(values, c), "logits": ref.qwen35(tokens, values, c), "tokens": tokens}


def qwen3next_case(name, config, quantized, tokens):
    c = resolved(config, partial_rotary_factor=1.0, rope_theta=1000000.0, norm_topk_prob=False, tie_word_embeddings=False,
                 full_attention_interval=4, mlp_only_layers=[])
    c["head_dim"] = c.get("head_dim", c["hidden_size"] // c["num_attention_heads"])

    def sparse(i):
        return i not in c["mlp_only_layers"] and c["num_experts"] > 0 and (i + 1) % c["decoder_sparse_step"] == 0
    stored, values = materialise(family_spec(c, "", "qwen3next", sparse), quantized)
    config = dict(config)
    if quantized:
        config["quantization"] = {"group_size": GROUP, "bits": BITS}
    return {"name": name, "model_type": "qwen3_next", "config": config, "stored": stored,
            "unconverted": qwen3next_unconverted(values, c), "logits": ref.qwen3next(tokens, values, c), "tokens": tokens}


def tokens_for(name, count, vocab):
    return rng_for(name, 99).integers(0, vocab, size=count)


def build_cases():
    cases = []
    # The default model's architecture: tied and quantized head, rope_parameters, nested text_config.
    t = tokens_for("qwen3_5", 24, 256)
    cases.append(dict(qwen35_case(
        "qwen3_5", dict(QWEN35_TINY, tie_word_embeddings=True,
                        rope_parameters={"rope_type": "default", "rope_theta": 10000, "partial_rotary_factor": 0.25}),
        {"language_model.model.embed_tokens", "language_model.model.layers.0.mlp.gate_proj",
         "language_model.model.layers.0.mlp.up_proj", "language_model.model.layers.0.mlp.down_proj",
         "language_model.model.layers.0.linear_attn.in_proj_qkv", "language_model.model.layers.3.self_attn.q_proj"}, t),
        chunk=7, decode=4))
    # Top-level keys, untied head, attention biases, two full-attention layers, no quantization.
    t = tokens_for("qwen3_5_plain", 20, 256)
    cases.append(dict(qwen35_case(
        "qwen3_5_plain", dict(QWEN35_TINY, full_attention_interval=2, attention_bias=True, rope_theta=5000.0,
                              partial_rotary_factor=0.5), set(), t, top_level=True),
        chunk=6, decode=3))
    # Experts in every layer; a prompt long enough (40 tokens x 2 experts) for the sorted expert path.
    t = tokens_for("qwen3_5_moe", 40, 256)
    cases.append(dict(qwen35_case(
        "qwen3_5_moe", dict(QWEN35_TINY, num_hidden_layers=2, full_attention_interval=2, num_experts=4,
                            num_experts_per_tok=2, moe_intermediate_size=32, shared_expert_intermediate_size=64),
        {"language_model.lm_head", "language_model.model.layers.0.mlp.switch_mlp.gate_proj",
         "language_model.model.layers.0.mlp.switch_mlp.up_proj", "language_model.model.layers.0.mlp.switch_mlp.down_proj"},
        t, model_type="qwen3_5_moe"), chunk=16, decode=4))
    # The default model's shape class with the real tokenizer's id space (the chat-session test
    # renders the Qwen3 chat template into it); no unconverted export of its 10M-entry embedding.
    t = tokens_for("qwen3_5_chat", 12, 151936)
    chat = qwen35_case("qwen3_5_chat", dict(QWEN35_TINY, vocab_size=151936, tie_word_embeddings=True),
                       {"language_model.model.embed_tokens"}, t)
    cases.append(dict(chat, unconverted=None, chunk=5, decode=3))
    # Qwen3Next: a dense layer 0 (mlp_only_layers), experts elsewhere, partial rotary of half a head.
    t = tokens_for("qwen3_next", 24, 256)
    nxt = {"model_type": "qwen3_next", "hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 96,
           "num_attention_heads": 4, "num_key_value_heads": 2, "linear_num_value_heads": 4, "linear_num_key_heads": 2,
           "linear_key_head_dim": 32, "linear_value_head_dim": 16, "linear_conv_kernel_dim": 4, "num_experts": 4,
           "num_experts_per_tok": 2, "decoder_sparse_step": 1, "shared_expert_intermediate_size": 64,
           "mlp_only_layers": [0], "moe_intermediate_size": 32, "rms_norm_eps": 1e-6, "vocab_size": 256,
           "partial_rotary_factor": 0.5, "full_attention_interval": 2, "rope_theta": 10000.0}
    cases.append(dict(qwen3next_case("qwen3_next", nxt, {"model.layers.1.mlp.switch_mlp.up_proj", "model.layers.0.mlp.down_proj",
                                                          "model.layers.2.linear_attn.in_proj_qkvz", "lm_head"}, t),
                      chunk=7, decode=4))
    return cases


# ---------------------------------------------------------------- the gated delta rule

GATED_DELTA_SHAPES = {
    # name: (B, T, Hk, Hv, Dk, Dv, masked, initial state)
    "single": (1, 1, 1, 1, 32, 8, False, False),
    "grouped": (2, 7, 2, 4, 32, 16, True, True),
    "decode": (1, 1, 2, 4, 64, 32, False, True),
    "ragged": (1, 9, 1, 3, 40, 12, True, False),
    "wide": (1, 33, 2, 2, 128, 128, False, True),
}


def build_gated_delta(outdir):
    tensors = {}
    for name, (b, t, hk, hv, dk, dv, masked, has_state) in GATED_DELTA_SHAPES.items():
        r = rng_for("gated_delta." + name)
        f32 = lambda a: np.asarray(a, dtype=np.float32)
        q = f32(r.normal(size=(b, t, hk, dk)) / np.sqrt(dk))
        k = f32(r.normal(size=(b, t, hk, dk)) / np.sqrt(dk))
        v = f32(r.normal(size=(b, t, hv, dv)))
        g = f32(r.uniform(0.5, 1.0, size=(b, t, hv)))
        beta = f32(r.uniform(0.0, 1.0, size=(b, t, hv)))
        state = f32(r.normal(size=(b, hv, dv, dk)) * 0.3) if has_state else np.zeros((b, hv, dv, dk), np.float32)
        mask = r.uniform(size=(b, t)) > 0.3 if masked else np.ones((b, t), bool)
        ys, states = [], []
        for i in range(b):
            y, s = ref.gated_delta_recurrence(q[i].astype(np.float64), k[i].astype(np.float64), v[i].astype(np.float64),
                                              g[i].astype(np.float64), beta[i].astype(np.float64),
                                              state[i].astype(np.float64), mask[i])
            ys.append(y)
            states.append(s)
        for key, value in {"q": q, "k": k, "v": v, "g": g, "beta": beta, "state": state}.items():
            tensors[f"{name}.{key}"] = Tensor(value, "F32")
        tensors[f"{name}.mask"] = Tensor(mask, "BOOL")
        tensors[f"{name}.y"] = Tensor(f32(np.stack(ys)), "F32")
        tensors[f"{name}.state_out"] = Tensor(f32(np.stack(states)), "F32")
    save_safetensors(outdir / "llm" / "gated_delta.safetensors", tensors)


# ---------------------------------------------------------------- writing

def f32_tensors(values):
    return {name: Tensor(np.asarray(w, dtype=np.float32), "F32") for name, w in values.items()}


def write_folder(folder, config, tensors):
    write_atomically(folder / "config.json", json.dumps(config, indent=1).encode())
    save_safetensors(folder / "model.safetensors", tensors, {"format": "mlx"})


def write_cases(root, cases, list_name):
    """Each case's folder under root, and root/<list_name> naming them in order."""
    for case in cases:
        folder = root / case["name"]
        write_folder(folder / "converted", case["config"], case["stored"])
        layouts = ["converted"]
        if case.get("unconverted"):
            config = {k: v for k, v in case["config"].items() if k != "quantization"}
            write_folder(folder / "unconverted", config, f32_tensors(case["unconverted"]))
            layouts.append("unconverted")
        logits = np.asarray(case["logits"], dtype=np.float32)[None]
        save_safetensors(folder / "expected.safetensors", {"logits": Tensor(logits, "F32")})
        manifest = {"model_type": case["model_type"], "tokens": [int(x) for x in case["tokens"]], "chunk": case["chunk"],
                    "decode": case["decode"], "layouts": layouts}
        write_atomically(folder / "case.json", json.dumps(manifest).encode())
    write_atomically(root / list_name, json.dumps([case["name"] for case in cases]).encode())


def build(outdir):
    root = outdir / "llm"
    write_cases(root, build_cases(), "cases.json")
    build_gated_delta(outdir)
    # After the Qwen3 chat template's last token ("\n\n" closing the empty think block), greedy
    # decoding says "Hello there, this is a scripted answer." and then <|im_end|>.
    scripted_qwen35(root / "qwen3_5_scripted", [271, 9707, 1052, 11, 419, 374, 264, 85025, 4226, 13, 151645])
