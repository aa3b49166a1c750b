"""llm/: the hybrid architectures' tiny checkpoints and the state-space rule's table of shapes.

Cases follow fixtures_llm.py's layout (llm/<case>/{converted,unconverted,expected.safetensors,
case.json}); their names are listed in llm/cases_hybrid.json. llm/ssm.safetensors holds the
Mamba2 recurrence on a table of shapes: inputs and the float64 recurrence's outputs.
"""
import numpy as np

import llm_reference_hybrid as hyb
from fixtures_llm import BITS, GROUP, materialise, rng_for, tokens_for, write_cases
from fixtures_mlx import Tensor, save_safetensors

# ---------------------------------------------------------------- the state-space rule

SSM_SHAPES = {
    # name: (Bt, L, H, P, G, N, left padding per row or None, initial state, time-step limit)
    "single": (1, 1, 2, 4, 1, 16, None, True, (0.0, np.inf)),
    "decode": (2, 1, 8, 16, 2, 36, None, True, (0.0, np.inf)),
    "grouped": (2, 9, 4, 8, 2, 40, None, True, (0.001, 100.0)),
    "padded": (2, 7, 4, 6, 1, 32, (3, 0), False, (0.0, np.inf)),
    "clipped": (1, 12, 2, 16, 1, 20, None, True, (0.05, 0.3)),
}


def build_ssm(outdir):
    tensors = {}
    for name, (bt, l, h, p, g, n, padding, has_state, limit) in SSM_SHAPES.items():
        r = rng_for("ssm." + name)
        f32 = lambda a: np.asarray(a, dtype=np.float32)
        x = f32(r.normal(size=(bt, l, h, p)))
        a_log = f32(np.log(r.uniform(1.0, 8.0, size=h)))
        b = f32(r.normal(size=(bt, l, g, n)) / np.sqrt(n))
        c = f32(r.normal(size=(bt, l, g, n)) / np.sqrt(n))
        d = f32(r.normal(size=h))
        dt = f32(r.normal(size=(bt, l, h)) - 1.0)
        dt_bias = f32(0.5 * r.normal(size=h))
        state = f32(r.normal(size=(bt, h, p, n)) * 0.3) if has_state else np.zeros((bt, h, p, n), np.float32)
        mask = np.ones((bt, l), bool)
        if padding:
            for row, pad in enumerate(padding):
                mask[row, :pad] = False
        ys, states = [], []
        for i in range(bt):
            y, s = hyb.ssm_recurrence(*(a.astype(np.float64) for a in (x[i], a_log, b[i], c[i], d, dt[i], dt_bias)),
                                      limit, state[i].astype(np.float64), mask[i])
            ys.append(y)
            states.append(s)
        for key, value in {"x": x, "A_log": a_log, "B": b, "C": c, "D": d, "dt": dt, "dt_bias": dt_bias,
                           "state": state, "limit": f32(limit)}.items():
            tensors[f"{name}.{key}"] = Tensor(value, "F32")
        tensors[f"{name}.mask"] = Tensor(mask, "BOOL")
        tensors[f"{name}.has_state"] = Tensor(np.array([has_state]), "BOOL")
        tensors[f"{name}.y"] = Tensor(f32(np.stack(ys)), "F32")
        tensors[f"{name}.state_out"] = Tensor(f32(np.stack(states)), "F32")
    save_safetensors(outdir / "llm" / "ssm.safetensors", tensors)




# ---------------------------------------------------------------- weights per block

def attention_spec(p, hidden, heads, kv_heads, head_dim, o="o_proj", norms=None):
    spec = {p + "q_proj.weight": ((heads * head_dim, hidden), "linear"), p + "k_proj.weight": ((kv_heads * head_dim, hidden), "linear"),
            p + "v_proj.weight": ((kv_heads * head_dim, hidden), "linear"), p + f"{o}.weight": ((hidden, heads * head_dim), "linear")}
    for name in norms or ():
        spec[p + f"{name}.weight"] = ((head_dim,), "norm")
    return spec


def gated_mlp_spec(p, hidden, inner, names=("gate_proj", "up_proj", "down_proj")):
    g, u, d = names
    return {p + f"{g}.weight": ((inner, hidden), "linear"), p + f"{u}.weight": ((inner, hidden), "linear"),
            p + f"{d}.weight": ((hidden, inner), "linear")}


def mamba2_spec(p, hidden, heads, head_dim, state, groups, kernel, conv_bias=True, norm=True):
    inner = heads * head_dim
    conv = inner + 2 * groups * state
    spec = {p + "in_proj.weight": ((inner + conv + heads, hidden), "linear"), p + "conv1d.weight": ((conv, kernel, 1), "conv"),
            p + "A_log": ((heads,), "a_log"), p + "D": ((heads,), "norm"), p + "dt_bias": ((heads,), "dt_bias"),
            p + "out_proj.weight": ((hidden, inner), "linear")}
    if conv_bias:
        spec[p + "conv1d.bias"] = ((conv,), "bias")
    if norm:
        spec[p + "norm.weight"] = ((inner,), "norm")
    return spec


def raw_conv(values):
    """Convolution weights as the original exports store them: [C, 1, K]."""
    return {name: (np.swapaxes(w, 1, 2) if "conv1d.weight" in name or "conv.conv.weight" in name else w)
            for name, w in values.items()}


def with_quantization(config, quantized):
    config = dict(config)
    if quantized:
        config["quantization"] = {"group_size": GROUP, "bits": BITS}
    return config


def case(name, model_type, config, spec, quantized, tokens, forward, unconverted=None, chunk=6, decode=3):
    stored, values = materialise(spec, quantized)
    return {"name": name, "model_type": model_type, "config": with_quantization(config, quantized), "stored": stored,
            "unconverted": unconverted(values) if unconverted else None, "logits": forward(tokens, values),
            "tokens": tokens, "chunk": chunk, "decode": decode}


# ---------------------------------------------------------------- FalconH1

FALCON_H1 = {"model_type": "falcon_h1", "hidden_size": 32, "num_hidden_layers": 2, "num_attention_heads": 4,
             "num_key_value_heads": 2, "head_dim": 8, "intermediate_size": 48, "vocab_size": 256, "mamba_n_heads": 4,
             "mamba_d_head": 8, "mamba_d_ssm": 32, "mamba_d_state": 16, "mamba_n_groups": 2, "mamba_d_conv": 4,
             "mamba_rms_norm": True, "rope_theta": 10000.0, "rms_norm_eps": 1e-5,
             "embedding_multiplier": 2.0, "lm_head_multiplier": 0.5, "attention_in_multiplier": 1.5,
             "attention_out_multiplier": 0.75, "ssm_out_multiplier": 1.25, "ssm_in_multiplier": 0.8,
             "ssm_multipliers": [1.0, 0.5, 2.0, 0.25, 3.0], "mlp_multipliers": [0.5, 2.0], "key_multiplier": 7.0}


def with_biases(spec):
    """The spec with a bias beside every linear weight of the names given."""
    out = dict(spec)
    for name, (shape, kind) in spec.items():
        if kind == "linear" and len(shape) == 2 and not name.startswith(("model.embed", "lm_head")):
            out[name[:-len("weight")] + "bias"] = ((shape[0],), "bias")
    return out


def falcon_h1_spec(c):
    h, v = c["hidden_size"], c["vocab_size"]
    spec = {"model.embed_tokens.weight": ((v, h), "embed"), "model.final_layernorm.weight": ((h,), "norm"),
            "lm_head.weight": ((v, h), "linear")}
    for i in range(c["num_hidden_layers"]):
        p = f"model.layers.{i}."
        spec.update({p + "input_layernorm.weight": ((h,), "norm"), p + "pre_ff_layernorm.weight": ((h,), "norm")})
        spec.update(mamba2_spec(p + "mamba.", h, c["mamba_n_heads"], c["mamba_d_head"], c["mamba_d_state"],
                                c["mamba_n_groups"], c["mamba_d_conv"], c.get("mamba_conv_bias", True), c["mamba_rms_norm"]))
        layer = attention_spec(p + "self_attn.", h, c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"])
        spec.update(with_biases(layer) if c.get("attention_bias") else layer)
        mlp = gated_mlp_spec(p + "feed_forward.", h, c["intermediate_size"])
        spec.update(with_biases(mlp) if c.get("mlp_bias") else mlp)
        if c.get("mamba_proj_bias"):
            spec[p + "mamba.in_proj.bias"] = ((spec[p + "mamba.in_proj.weight"][0][0],), "bias")
        if c.get("projectors_bias"):
            spec[p + "mamba.out_proj.bias"] = ((h,), "bias")
    return spec


def falcon_h1_unconverted(values, c):
    """The original export: muP multipliers not yet folded into the weights, raw convolutions."""
    i, gn, heads = c["mamba_d_ssm"], c["mamba_n_groups"] * c["mamba_d_state"], c["mamba_n_heads"]
    mup = np.concatenate([np.full(n, m) for n, m in zip((i, i, gn, gn, heads), c["ssm_multipliers"])])
    divisors = {"embed_tokens.weight": c["embedding_multiplier"], "lm_head.weight": c["lm_head_multiplier"],
                "q_proj.weight": c["attention_in_multiplier"], "k_proj.weight": c["attention_in_multiplier"],
                "o_proj.weight": c["attention_out_multiplier"], "out_proj.weight": c["ssm_out_multiplier"],
                "gate_proj.weight": c["mlp_multipliers"][0], "down_proj.weight": c["mlp_multipliers"][1]}
    out = {}
    for name, w in raw_conv(values).items():
        for suffix, d in divisors.items():
            if name.endswith(suffix):
                w = w / d
                break
        else:
            if name.endswith("in_proj.weight"):
                w = w / (c["ssm_in_multiplier"] * mup)[:, None]
        out[name] = w
    return out


def falcon_h1_plain_case():
    """No mixer norm (the default), biases everywhere but the convolution, linear rotary scaling."""
    config = dict(FALCON_H1, mamba_rms_norm=False, mamba_conv_bias=False, mamba_proj_bias=True, projectors_bias=True,
                  attention_bias=True, mlp_bias=True, rope_scaling=2.0)
    for key in [k for k in config if k.endswith(("multiplier", "multipliers"))]:
        del config[key]
    t = tokens_for("falcon_h1_plain", 20, config["vocab_size"])
    return case("falcon_h1_plain", "falcon_h1", config, falcon_h1_spec(config), {"model.layers.1.mamba.in_proj"}, t,
                lambda tokens, w: hyb.falcon_h1(tokens, w, config), raw_conv)


def falcon_h1_case():
    c = dict(FALCON_H1, mamba_norm_before_gate=True)
    t = tokens_for("falcon_h1", 20, c["vocab_size"])
    quantized = {"model.layers.0.mamba.in_proj", "model.layers.1.self_attn.q_proj", "model.layers.0.feed_forward.up_proj",
                 "lm_head"}
    return case("falcon_h1", "falcon_h1", FALCON_H1, falcon_h1_spec(c), quantized, t,
                lambda tokens, w: hyb.falcon_h1(tokens, w, c), lambda v: falcon_h1_unconverted(v, c))


# ---------------------------------------------------------------- LFM2

def lfm2_layer_spec(c, p, i):
    h = c["hidden_size"]
    spec = {p + "operator_norm.weight": ((h,), "norm"), p + "ffn_norm.weight": ((h,), "norm")}
    if i in c["attention_layers"]:
        spec.update(attention_spec(p + "self_attn.", h, c["num_attention_heads"], c["num_key_value_heads"],
                                   h // c["num_attention_heads"], o="out_proj", norms=("q_layernorm", "k_layernorm")))
    else:
        k, bias = c["conv_L_cache"], c["conv_bias"]
        spec.update({p + "conv.conv.weight": ((h, k, 1), "conv"), p + "conv.in_proj.weight": ((3 * h, h), "linear"),
                     p + "conv.out_proj.weight": ((h, h), "linear")})
        if bias:
            spec.update({p + "conv.conv.bias": ((h,), "bias"), p + "conv.in_proj.bias": ((3 * h,), "bias"),
                         p + "conv.out_proj.bias": ((h,), "bias")})
    return spec


def lfm2_spec(c, feed_forward):
    h = c["hidden_size"]
    spec = {"model.embed_tokens.weight": ((c["vocab_size"], h), "embed"), "model.embedding_norm.weight": ((h,), "norm")}
    for i in range(c["num_hidden_layers"]):
        p = f"model.layers.{i}."
        spec.update(lfm2_layer_spec(c, p, i))
        spec.update(feed_forward(p + "feed_forward.", i))
    return spec


LFM2 = {"model_type": "lfm2", "vocab_size": 256, "hidden_size": 32, "num_hidden_layers": 4, "num_attention_heads": 4,
        "num_key_value_heads": 2, "norm_eps": 1e-5, "conv_bias": True, "conv_L_cache": 3, "block_ff_dim": 48,
        "block_multiple_of": 16, "block_ffn_dim_multiplier": 1.5, "layer_types": ["conv", "full_attention", "conv", "full_attention"],
        "rope_theta": 10000.0, "rope_parameters": {"rope_theta": 5000.0}}


def lfm2_case():
    # F: int(2 * 48 / 3) = 32, times 1.5 = 48, a multiple of 16 already.
    c = dict(LFM2, attention_layers=[1, 3], rope_base=5000.0)
    t = tokens_for("lfm2", 20, c["vocab_size"])
    spec = lfm2_spec(c, lambda p, i: gated_mlp_spec(p, c["hidden_size"], 48, ("w1", "w3", "w2")))
    quantized = {"model.embed_tokens", "model.layers.0.conv.in_proj", "model.layers.1.self_attn.k_proj",
                 "model.layers.2.feed_forward.w1"}
    return case("lfm2", "lfm2", LFM2, spec, quantized, t, lambda tokens, w: hyb.lfm2(tokens, w, c), raw_conv)


LFM2_MOE = {"model_type": "lfm2_moe", "vocab_size": 256, "hidden_size": 32, "intermediate_size": 48,
            "moe_intermediate_size": 16, "num_hidden_layers": 4, "num_experts": 4, "num_experts_per_tok": 2,
            "norm_topk_prob": True, "num_attention_heads": 4, "num_key_value_heads": 2, "max_position_embeddings": 4096,
            "use_expert_bias": True, "num_dense_layers": 1, "norm_eps": 1e-5, "conv_bias": False, "conv_L_cache": 3,
            "rope_theta": 10000.0, "layer_types": ["conv", "full_attention", "conv", "conv"]}


def lfm2_moe_feed_forward_spec(c, p, i):
    h = c["hidden_size"]
    if i < c["num_dense_layers"]:
        return gated_mlp_spec(p, h, c["intermediate_size"])
    e, f = c["num_experts"], c["moe_intermediate_size"]
    return {p + "gate.weight": ((e, h), "linear"), p + "expert_bias": ((e,), "bias"),
            p + "switch_mlp.gate_proj.weight": ((e, f, h), "linear"), p + "switch_mlp.up_proj.weight": ((e, f, h), "linear"),
            p + "switch_mlp.down_proj.weight": ((e, h, f), "linear")}


def lfm2_moe_unconverted(values):
    """w1/w2/w3 names, experts one by one, raw convolutions."""
    names = {"gate_proj": "w1", "down_proj": "w2", "up_proj": "w3"}
    out = {}
    for name, w in raw_conv(values).items():
        if ".switch_mlp." in name:
            p, rest = name.split(".switch_mlp.")
            proj = rest[:-len(".weight")]
            for e in range(w.shape[0]):
                out[f"{p}.experts.{e}.{names[proj]}.weight"] = w[e]
        elif ".feed_forward." in name and name.split(".")[-2] in names:
            out[name.replace(name.split(".")[-2] + ".weight", names[name.split(".")[-2]] + ".weight")] = w
        else:
            out[name] = w
    return out


def lfm2_moe_case():
    c = dict(LFM2_MOE, attention_layers=[1], rope_base=10000.0)
    t = tokens_for("lfm2_moe", 40, c["vocab_size"])
    spec = lfm2_spec(c, lambda p, i: lfm2_moe_feed_forward_spec(c, p, i))
    quantized = {"model.embed_tokens", "model.layers.2.feed_forward.switch_mlp.gate_proj", "model.layers.0.feed_forward.up_proj"}
    return case("lfm2_moe", "lfm2_moe", LFM2_MOE, spec, quantized, t, lambda tokens, w: hyb.lfm2_moe(tokens, w, c),
                lfm2_moe_unconverted, chunk=16, decode=4)


# ---------------------------------------------------------------- NemotronH

# The pattern as a list of strings, one layer more than num_hidden_layers: the last layer's
# per-expert tensors are stacked too.
NEMOTRON_H = {"model_type": "nemotron_h", "vocab_size": 256, "hidden_size": 32, "num_hidden_layers": 6,
              "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 8, "mamba_num_heads": 4, "mamba_head_dim": 8,
              "ssm_state_size": 20, "conv_kernel": 4, "n_groups": 2, "intermediate_size": 48, "moe_intermediate_size": 16,
              "moe_shared_expert_intermediate_size": 24, "n_routed_experts": 8, "n_shared_experts": 1,
              "num_experts_per_tok": 2, "hybrid_override_pattern": ["M-*", "EM*E"], "layer_norm_epsilon": 1e-5,
              "n_group": 4, "topk_group": 2, "routed_scaling_factor": 2.5, "time_step_limit_min": [0.0, 5.0]}


def nemotron_h_spec(c):
    h, v = c["hidden_size"], c["vocab_size"]
    spec = {"backbone.embeddings.weight": ((v, h), "embed"), "backbone.norm_f.weight": ((h,), "norm"),
            "lm_head.weight": ((v, h), "linear")}
    e, mi, si = c["n_routed_experts"], c["moe_intermediate_size"], c["moe_shared_expert_intermediate_size"]
    for i, kind in enumerate(c["pattern"]):
        p = f"backbone.layers.{i}."
        spec[p + "norm.weight"] = ((h,), "norm")
        m = p + "mixer."
        if kind == "M":
            spec.update(mamba2_spec(m, h, c["mamba_num_heads"], c["mamba_head_dim"], c["ssm_state_size"], c["n_groups"],
                                    c["conv_kernel"]))
        elif kind == "*":
            spec.update(attention_spec(m, h, c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]))
        elif kind == "-":
            spec.update({m + "up_proj.weight": ((c["intermediate_size"], h), "linear"),
                         m + "down_proj.weight": ((h, c["intermediate_size"]), "linear")})
        else:
            spec.update({m + "gate.weight": ((e, h), "linear"), m + "gate.e_score_correction_bias": ((e,), "bias"),
                         m + "switch_mlp.fc1.weight": ((e, mi, h), "linear"), m + "switch_mlp.fc2.weight": ((e, h, mi), "linear"),
                         m + "shared_experts.up_proj.weight": ((si, h), "linear"),
                         m + "shared_experts.down_proj.weight": ((h, si), "linear")})
    return spec


def nemotron_h_unconverted(values):
    out = raw_conv(values)
    for name in list(out):
        if ".switch_mlp.fc" in name:
            p, proj = name.split(".switch_mlp.")
            stacked = out.pop(name)
            source = {"fc1.weight": "up_proj.weight", "fc2.weight": "down_proj.weight"}[proj]
            for e in range(stacked.shape[0]):
                out[f"{p}.experts.{e}.{source}"] = stacked[e]
    return out


def nemotron_h_case():
    c = dict(NEMOTRON_H, pattern="".join(NEMOTRON_H["hybrid_override_pattern"]), limit=(0.0, 5.0), tie_word_embeddings=False,
             norm_topk_prob=True)
    t = tokens_for("nemotron_h", 40, c["vocab_size"])
    quantized = {"backbone.layers.0.mixer.in_proj", "backbone.layers.3.mixer.switch_mlp.fc1", "backbone.layers.2.mixer.q_proj",
                 "lm_head"}
    return case("nemotron_h", "nemotron_h", NEMOTRON_H, nemotron_h_spec(c), quantized, t,
                lambda tokens, w: hyb.nemotron_h(tokens, w, c), nemotron_h_unconverted, chunk=16, decode=4)


# ---------------------------------------------------------------- GraniteMoeHybrid

GRANITE = {"model_type": "granitemoehybrid", "vocab_size": 256, "hidden_size": 32, "intermediate_size": 32,
           "num_hidden_layers": 3, "max_position_embeddings": 4096, "num_attention_heads": 4, "num_key_value_heads": 2,
           "attention_bias": False, "embedding_multiplier": 2.0, "attention_multiplier": 0.2, "logits_scaling": 4.0,
           "residual_multiplier": 0.5, "layer_types": ["mamba", "attention", "mamba"], "rms_norm_eps": 1e-5,
           "rope_theta": 10000.0, "mamba_n_heads": 4, "mamba_d_head": 8, "mamba_d_state": 16, "mamba_d_conv": 4,
           "mamba_n_groups": 1, "time_step_limit": [0.0, 0.5, 2.0]}


def granite_spec(c):
    h, v = c["hidden_size"], c["vocab_size"]
    spec = {"model.embed_tokens.weight": ((v, h), "embed"), "model.norm.weight": ((h,), "norm")}
    for i, kind in enumerate(c["layer_types"]):
        p = f"model.layers.{i}."
        spec.update({p + "input_layernorm.weight": ((h,), "norm"), p + "post_attention_layernorm.weight": ((h,), "norm")})
        if kind == "mamba":
            spec.update(mamba2_spec(p + "mamba.", h, c["mamba_n_heads"], c["mamba_d_head"], c["mamba_d_state"],
                                    c["mamba_n_groups"], c["mamba_d_conv"], conv_bias=False))
        else:
            spec.update(attention_spec(p + "self_attn.", h, c["num_attention_heads"], c["num_key_value_heads"],
                                       h // c["num_attention_heads"]))
        f, e = c["intermediate_size"], c.get("num_local_experts")
        if e:
            m, s = p + "block_sparse_moe.", c["shared_intermediate_size"]
            spec.update({m + "router.layer.weight": ((e, h), "linear"), m + "switch_mlp.gate_proj.weight": ((e, f, h), "linear"),
                         m + "switch_mlp.up_proj.weight": ((e, f, h), "linear"),
                         m + "switch_mlp.down_proj.weight": ((e, h, f), "linear"),
                         p + "shared_mlp.input_linear.weight": ((2 * s, h), "linear"),
                         p + "shared_mlp.output_linear.weight": ((h, s), "linear")})
        else:
            spec.update(gated_mlp_spec(p + "mlp.", h, f))
    return spec


def granite_unconverted(values):
    """Fused expert (or dense) input_linear tensors, raw convolutions, and a tied head the export
    still carries."""
    out = raw_conv(values)
    out["lm_head.weight"] = values["model.embed_tokens.weight"]
    for name in list(out):
        if name.endswith("switch_mlp.gate_proj.weight"):
            p = name[:-len("switch_mlp.gate_proj.weight")]
            out[p + "input_linear.weight"] = np.concatenate([out.pop(name), out.pop(p + "switch_mlp.up_proj.weight")], axis=1)
            out[p + "output_linear.weight"] = out.pop(p + "switch_mlp.down_proj.weight")
        elif name.endswith(".mlp.gate_proj.weight"):
            p = name[:-len("mlp.gate_proj.weight")]
            out[p + "shared_mlp.input_linear.weight"] = np.concatenate([out.pop(name), out.pop(p + "mlp.up_proj.weight")], axis=0)
            out[p + "shared_mlp.output_linear.weight"] = out.pop(p + "mlp.down_proj.weight")
    return out


def granite_case(name, config, quantized, limit):
    c = dict(config, limit=limit)
    t = tokens_for(name, 20, c["vocab_size"])
    return case(name, "granitemoehybrid", config, granite_spec(c), quantized, t,
                lambda tokens, w: hyb.granite_moe_hybrid(tokens, w, c), granite_unconverted)


# ---------------------------------------------------------------- Jamba

JAMBA = {"model_type": "jamba_3b", "hidden_size": 32, "intermediate_size": 32, "num_hidden_layers": 4,
         "num_attention_heads": 4, "num_key_value_heads": 2, "attn_layer_offset": 1, "attn_layer_period": 3,
         "expert_layer_offset": 1, "expert_layer_period": 2, "mamba_d_conv": 4, "mamba_d_state": 12, "mamba_expand": 2,
         "num_experts": 4, "num_experts_per_tok": 2, "rms_norm_eps": 1e-5, "max_position_embeddings": 4096,
         "vocab_size": 256, "tie_word_embeddings": False}


def jamba_spec(c):
    h, v = c["hidden_size"], c["vocab_size"]
    inner, n, rank, k = h * c["mamba_expand"], c["mamba_d_state"], c["mamba_dt_rank"], c["mamba_d_conv"]
    spec = {"model.embed_tokens.weight": ((v, h), "embed"), "model.final_layernorm.weight": ((h,), "norm"),
            "lm_head.weight": ((v, h), "linear")}
    e, f = c["num_experts"], c["intermediate_size"]
    for i, kind in enumerate(c["layers_block_type"]):
        p = f"model.layers.{i}."
        spec.update({p + "input_layernorm.weight": ((h,), "norm"), p + "pre_ff_layernorm.weight": ((h,), "norm")})
        if kind == "attention":
            spec.update(attention_spec(p + "self_attn.", h, c["num_attention_heads"], c["num_key_value_heads"],
                                       h // c["num_attention_heads"]))
        else:
            m = p + "mamba."
            spec.update({m + "in_proj.weight": ((2 * inner, h), "linear"), m + "conv1d.weight": ((inner, k, 1), "conv"),
                         m + "conv1d.bias": ((inner,), "bias"), m + "x_proj.weight": ((rank + 2 * n, inner), "linear"),
                         m + "dt_proj.weight": ((inner, rank), "linear"), m + "dt_proj.bias": ((inner,), "dt_bias"),
                         m + "A_log": ((inner, n), "a_log"), m + "D": ((inner,), "norm"),
                         m + "out_proj.weight": ((h, inner), "linear"), m + "dt_layernorm.weight": ((rank,), "norm"),
                         m + "b_layernorm.weight": ((n,), "norm"), m + "c_layernorm.weight": ((n,), "norm")})
        ff = p + "feed_forward."
        spec.update({ff + "router.weight": ((e, h), "linear"), ff + "switch_mlp.gate_proj.weight": ((e, f, h), "linear"),
                     ff + "switch_mlp.up_proj.weight": ((e, f, h), "linear"),
                     ff + "switch_mlp.down_proj.weight": ((e, h, f), "linear")})
    return spec


def jamba_unconverted(values):
    """Experts one by one under "block_sparse_moe.experts.<e>.{w1,w2,w3}", the router beside them,
    raw convolutions."""
    out = raw_conv(values)
    names = {"gate_proj": "w1", "down_proj": "w2", "up_proj": "w3"}
    for name in list(out):
        if ".feed_forward.switch_mlp." in name:
            p, rest = name.split(".feed_forward.switch_mlp.")
            proj = rest[:-len(".weight")]
            stacked = out.pop(name)
            for e in range(stacked.shape[0]):
                out[f"{p}.block_sparse_moe.experts.{e}.{names[proj]}.weight"] = stacked[e]
        elif ".feed_forward.router." in name:
            out[name.replace(".feed_forward.", ".block_sparse_moe.")] = out.pop(name)
    return out


def jamba_case():
    # Layers from the period and offset: mamba, attention, mamba, mamba; dt rank ceil(32 / 16) = 2.
    c = dict(JAMBA, layers_block_type=["mamba", "attention", "mamba", "mamba"], mamba_dt_rank=2)
    t = tokens_for("jamba_3b", 20, c["vocab_size"])
    quantized = {"model.layers.0.mamba.in_proj", "model.layers.1.feed_forward.switch_mlp.up_proj", "lm_head"}
    return case("jamba_3b", "jamba_3b", JAMBA, jamba_spec(c), quantized, t, lambda tokens, w: hyb.jamba(tokens, w, c),
                jamba_unconverted)


def build_cases():
    moe = dict(GRANITE, num_local_experts=4, num_experts_per_tok=2, shared_intermediate_size=32)
    # Dense layers, attention without rotation, and the default time-step limits.
    dense = dict(GRANITE, position_embedding_type="nope", layer_types=["attention", "mamba"], num_hidden_layers=2)
    del dense["time_step_limit"]
    return [falcon_h1_case(), falcon_h1_plain_case(), lfm2_case(), lfm2_moe_case(), nemotron_h_case(),
            granite_case("granitemoehybrid", moe, {"model.layers.0.mamba.in_proj", "model.layers.1.block_sparse_moe.switch_mlp.gate_proj",
                                                   "model.layers.2.shared_mlp.input_linear", "model.embed_tokens"}, (0.0, 2.0)),
            granite_case("granitemoehybrid_dense", dense, {"model.layers.1.mamba.out_proj", "model.layers.0.mlp.up_proj"},
                         (0.001, 100.0)),
            jamba_case()]


def build(outdir):
    build_ssm(outdir)
    write_cases(outdir / "llm", build_cases(), "hybrid_cases.json")
