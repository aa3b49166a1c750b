"""llm/: tiny checkpoints of the dense decoders (Qwen3, Qwen2, SmolLM3, OLMo 2 and 3, Mistral 3,
Phi-3, OpenELM, Starcoder2, NanoChat, Phi), in the layout of fixtures_llm.py (converted/,
unconverted/, expected.safetensors, case.json), listed in llm/dense_cases.json.

Tensor names and shapes are written here from each architecture's definition; the expectations
come from llm_reference_dense.py over the dequantized weights.
"""
import numpy as np

import llm_reference_dense as ref
from fixtures_llm import GROUP, BITS, materialise, resolved, tokens_for, write_cases
from fixtures_mlx import Tensor

VOCAB = 96


def lin(out, inp):
    return (out, inp), "linear"


def attention_spec(p, h, n, m, d, bias=False, out_bias=False, qk_norm=None, names=("q_proj", "k_proj", "v_proj", "o_proj")):
    """q/k/v/o projections under prefix p; qk_norm: None, "head" ([d]) or "whole" ([n*d], [m*d])."""
    q, k, v, o = names
    s = {p + q + ".weight": lin(n * d, h), p + k + ".weight": lin(m * d, h), p + v + ".weight": lin(m * d, h),
         p + o + ".weight": lin(h, n * d)}
    if bias:
        s.update({p + q + ".bias": ((n * d,), "bias"), p + k + ".bias": ((m * d,), "bias"), p + v + ".bias": ((m * d,), "bias")})
    if out_bias:
        s[p + o + ".bias"] = ((h,), "bias")
    if qk_norm == "head":
        s.update({p + "q_norm.weight": ((d,), "norm"), p + "k_norm.weight": ((d,), "norm")})
    elif qk_norm == "whole":
        s.update({p + "q_norm.weight": ((n * d,), "norm"), p + "k_norm.weight": ((m * d,), "norm")})
    return s


def gated_mlp_spec(p, h, i, bias=False):
    s = {p + "gate_proj.weight": lin(i, h), p + "up_proj.weight": lin(i, h), p + "down_proj.weight": lin(h, i)}
    if bias:
        s.update({p + "gate_proj.bias": ((i,), "bias"), p + "up_proj.bias": ((i,), "bias"), p + "down_proj.bias": ((h,), "bias")})
    return s


def layer_norm_spec(name, h):
    return {name + ".weight": ((h,), "norm"), name + ".bias": ((h,), "bias")}


def head_spec(c, spec, h, v):
    if not c["tie_word_embeddings"]:
        spec["lm_head.weight"] = lin(v, h)
    return spec


# ---------------------------------------------------------------- Qwen3, Qwen2, SmolLM3

def llama_like_spec(c, d, qk_norm=None, attention_bias=False, out_bias=False, mlp_bias=False):
    h, v, n, m = c["hidden_size"], c["vocab_size"], c["num_attention_heads"], c["num_key_value_heads"]
    spec = {"model.embed_tokens.weight": ((v, h), "embed"), "model.norm.weight": ((h,), "norm")}
    for i in range(c["num_hidden_layers"]):
        p = f"model.layers.{i}."
        spec.update({p + "input_layernorm.weight": ((h,), "norm"), p + "post_attention_layernorm.weight": ((h,), "norm")})
        spec.update(attention_spec(p + "self_attn.", h, n, m, d, attention_bias, out_bias, qk_norm))
        spec.update(gated_mlp_spec(p + "mlp.", h, c["intermediate_size"], mlp_bias))
    return head_spec(c, spec, h, v)


def with_inv_freq(values, c, d, tied_head=False):
    """The export's extra tensors: rotary tables in every layer, and a tied checkpoint's head."""
    out = dict(values)
    for i in range(c["num_hidden_layers"]):
        out[f"model.layers.{i}.self_attn.rotary_emb.inv_freq"] = np.ones(d // 2)
    if tied_head:
        out["lm_head.weight"] = values["model.embed_tokens.weight"]
    return out


def qwen3_config(**keys):
    c = {"model_type": "qwen3", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 96,
         "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16, "rms_norm_eps": 1e-6, "vocab_size": VOCAB}
    c.update(keys)
    return c


def qwen3_case():
    config = qwen3_config(tie_word_embeddings=True, rope_theta=10000.0, rope_scaling={"type": "linear", "factor": [2]})
    c = resolved(config, tie_word_embeddings=False, rope_theta=1000000.0)
    spec = llama_like_spec(c, c["head_dim"], qk_norm="head")
    unconverted = lambda values: dict(values, **{"lm_head.weight": values["model.embed_tokens.weight"]})
    return c, config, spec, ref.qwen3, {"model.embed_tokens", "model.layers.1.mlp.down_proj", "model.layers.0.self_attn.q_proj"}, unconverted


def qwen2_case(model_type):
    # hidden 66 over 4 heads: heads of 16 channels cover 64 of the 66 (and "head_dim" is ignored).
    config = {"model_type": model_type, "hidden_size": 66, "num_hidden_layers": 2, "intermediate_size": 64,
              "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-6, "vocab_size": VOCAB,
              "rope_theta": 10000.0, "rope_traditional": True, "head_dim": 7}
    c = resolved(config, tie_word_embeddings=False)
    d = c["hidden_size"] // c["num_attention_heads"]
    spec = llama_like_spec(c, d, attention_bias=True)
    return c, config, spec, ref.qwen2, {"model.layers.0.mlp.down_proj"}, lambda values: with_inv_freq(values, c, d)


def smollm3_case():
    config = {"model_type": "smollm3", "hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 64,
              "num_attention_heads": 4, "rms_norm_eps": 1e-6, "vocab_size": VOCAB, "no_rope_layer_interval": 2,
              "attention_bias": True, "mlp_bias": True, "rope_scaling": {"type": "linear", "factor": 4}}
    c = resolved(config, tie_word_embeddings=True, rope_theta=10000.0, rope_traditional=False)
    c["num_key_value_heads"] = c["num_attention_heads"]
    c["head_dim"] = c["hidden_size"] // c["num_attention_heads"]
    c["no_rope_layers"] = [0 if (i + 1) % c["no_rope_layer_interval"] == 0 else 1 for i in range(c["num_hidden_layers"])]
    spec = llama_like_spec(c, c["head_dim"], attention_bias=True, out_bias=True, mlp_bias=True)
    return (c, config, spec, ref.smollm3, {"model.layers.1.self_attn.v_proj", "model.layers.2.mlp.up_proj"},
            lambda values: with_inv_freq(values, c, c["head_dim"], tied_head=True))


# ---------------------------------------------------------------- OLMo 2 and 3, Mistral 3

def olmo_spec(c, d, attention_bias=False, mlp_bias=False):
    h, v, n, m = c["hidden_size"], c["vocab_size"], c["num_attention_heads"], c["num_key_value_heads"]
    spec = {"model.embed_tokens.weight": ((v, h), "embed"), "model.norm.weight": ((h,), "norm")}
    for i in range(c["num_hidden_layers"]):
        p = f"model.layers.{i}."
        spec.update({p + "post_attention_layernorm.weight": ((h,), "norm"), p + "post_feedforward_layernorm.weight": ((h,), "norm")})
        spec.update(attention_spec(p + "self_attn.", h, n, m, d, attention_bias, attention_bias, "whole"))
        spec.update(gated_mlp_spec(p + "mlp.", h, c["intermediate_size"], mlp_bias))
    return head_spec(c, spec, h, v)


def olmo2_case():
    config = {"model_type": "olmo2", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 64,
              "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-6, "vocab_size": VOCAB,
              "tie_word_embeddings": False, "attention_bias": True, "mlp_bias": True, "rope_traditional": True,
              "rope_scaling": {"type": "linear", "factor": 2.0}, "max_position_embeddings": 4096}
    c = resolved(config, rope_theta=10000.0)
    c["head_dim"] = 16
    spec = olmo_spec(c, 16, attention_bias=True, mlp_bias=True)
    return (c, config, spec, ref.olmo2, {"model.layers.0.self_attn.k_proj", "lm_head"},
            lambda values: with_inv_freq(values, c, 16))


def olmo3_case():
    # Layers 0-2 slide over 3 tokens, layer 3 is full; chunks of 5 pass the window.
    config = {"model_type": "olmo3", "hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 64,
              "num_attention_heads": 4, "head_dim": 8, "rms_norm_eps": 1e-6, "vocab_size": VOCAB,
              "max_position_embeddings": 4096, "sliding_window": 3, "rope_scaling": {"type": "linear", "factor": 4.0},
              "tie_word_embeddings": True}
    c = resolved(config, rope_theta=10000.0)
    c["num_key_value_heads"] = 4
    c["layer_types"] = ["full_attention" if (i + 1) % 4 == 0 else "sliding_attention" for i in range(4)]
    return c, config, olmo_spec(c, 8), ref.olmo3, {"model.embed_tokens", "model.layers.3.mlp.up_proj"}, None


E4M3_SCALE = 1.0 / 16


def e4m3_values():
    """The finite E4M3 codes with 2^-3 <= |v| <= 2^3 and their values."""
    codes = np.arange(256, dtype=np.uint8)
    sign = np.where(codes & 0x80, -1.0, 1.0)
    exp, man = (codes >> 3) & 0xF, codes & 7
    v = sign * (1 + man / 8.0) * 2.0 ** (exp.astype(np.float64) - 7)
    keep = (exp >= 4) & (exp <= 10)
    return codes[keep], v[keep]


def mistral3_case():
    """A vision-language checkpoint: text_config nested, tied from the top level, layers from
    layer_types (fewer than num_hidden_layers), the query scale active from position 4. Its export
    carries "language_model." prefixes, a vision tower, one 8-bit float weight and one float32
    weight with inverse scales, activation scales and rotary tables."""
    text = {"model_type": "ministral3", "hidden_size": 64, "num_hidden_layers": 4, "intermediate_size": 64,
            "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16, "rms_norm_eps": 1e-5, "vocab_size": VOCAB,
            "layer_types": ["sliding_attention", "full_attention", "sliding_attention"], "sliding_window": 4,
            "rope_parameters": {"rope_type": "linear", "factor": 2.0, "rope_theta": 50000.0, "llama_4_scaling_beta": 0.5,
                                "original_max_position_embeddings": 4}}
    config = {"model_type": "mistral3", "tie_word_embeddings": True, "text_config": text}
    c = resolved(text, tie_word_embeddings=True, rope_theta=10000.0)
    spec = llama_like_spec(dict(c, num_hidden_layers=3), 16)
    fp8 = "model.layers.1.mlp.down_proj.weight"
    codes, values = e4m3_values()
    picks = np.random.default_rng(3).integers(0, len(codes), size=spec[fp8][0])
    overrides = {fp8: values[picks] * E4M3_SCALE}

    def unconverted(w):
        out = {"language_model." + k: v for k, v in w.items()}
        out["language_model." + fp8] = Tensor(codes[picks], "F8_E4M3")
        out["language_model." + fp8.replace("weight", "weight_scale_inv")] = np.full((1,), E4M3_SCALE)
        q = "model.layers.0.self_attn.q_proj.weight"
        out["language_model." + q] = w[q] * 4.0
        out["language_model." + q.replace("weight", "weight_scale_inv")] = np.full((w[q].shape[0], 1), 0.25)
        out["language_model.model.layers.0.self_attn.q_proj.activation_scale"] = np.ones(1)
        out["language_model.model.layers.2.self_attn.rotary_emb.inv_freq"] = np.ones(8)
        out["language_model.lm_head.weight"] = w["model.embed_tokens.weight"]
        out["vision_tower.patch_conv.weight"] = np.ones((4, 4))
        out["multi_modal_projector.linear_1.weight"] = np.ones((4, 4))
        return out
    return c, config, spec, ref.mistral3, {"model.layers.2.mlp.gate_proj"}, unconverted, overrides


# ---------------------------------------------------------------- Starcoder2, Phi

def starcoder2_case():
    config = {"model_type": "starcoder2", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 96,
              "num_attention_heads": 4, "num_key_value_heads": 2, "vocab_size": VOCAB, "sliding_window": 2}
    c = resolved(config, norm_epsilon=1e-5, rope_theta=100000.0, tie_word_embeddings=True)
    h, v, i, d = 64, VOCAB, 96, 16
    spec = {"model.embed_tokens.weight": ((v, h), "embed")}
    spec.update(layer_norm_spec("model.norm", h))
    for layer in range(2):
        p = f"model.layers.{layer}."
        spec.update(layer_norm_spec(p + "input_layernorm", h))
        spec.update(layer_norm_spec(p + "post_attention_layernorm", h))
        spec.update(attention_spec(p + "self_attn.", h, 4, 2, d, bias=True, out_bias=True))
        spec.update({p + "mlp.c_fc.weight": lin(i, h), p + "mlp.c_fc.bias": ((i,), "bias"), p + "mlp.c_proj.weight": lin(h, i),
                     p + "mlp.c_proj.bias": ((h,), "bias")})
    return c, config, spec, ref.starcoder2, {"model.layers.1.mlp.c_fc", "model.layers.0.self_attn.o_proj"}, None


def phi_case():
    config = {"model_type": "phi", "max_position_embeddings": 2048, "vocab_size": VOCAB, "hidden_size": 64,
              "num_attention_heads": 4, "num_hidden_layers": 2, "num_key_value_heads": 2, "partial_rotary_factor": 0.4,
              "intermediate_size": 128, "layer_norm_eps": 1e-5}
    c = resolved(config, rope_theta=10000.0)
    h, v, i, d = 64, VOCAB, 128, 16
    spec = {"model.embed_tokens.weight": ((v, h), "embed"), "lm_head.weight": lin(v, h), "lm_head.bias": ((v,), "bias")}
    spec.update(layer_norm_spec("model.final_layernorm", h))
    for layer in range(2):
        p = f"model.layers.{layer}."
        spec.update(layer_norm_spec(p + "input_layernorm", h))
        spec.update(attention_spec(p + "self_attn.", h, 4, 2, d, bias=True, out_bias=True,
                                   names=("q_proj", "k_proj", "v_proj", "dense")))
        spec.update({p + "mlp.fc1.weight": lin(i, h), p + "mlp.fc1.bias": ((i,), "bias"), p + "mlp.fc2.weight": lin(h, i),
                     p + "mlp.fc2.bias": ((h,), "bias")})
    return c, config, spec, ref.phi, {"model.layers.0.mlp.fc2", "lm_head"}, None


# ---------------------------------------------------------------- Phi-3, OpenELM, NanoChat

def phi3_case():
    # Half of each 16-channel head rotates with the long-context factors (4 pairs).
    config = {"model_type": "phi3", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 64,
              "num_attention_heads": 4, "num_key_value_heads": 2, "rms_norm_eps": 1e-5, "vocab_size": VOCAB,
              "partial_rotary_factor": 0.5, "max_position_embeddings": 4096, "original_max_position_embeddings": 1024,
              "rope_scaling": {"type": "longrope", "long_factor": [1.0, 1.5, 2.0, 4.0], "short_factor": [1.0, 1.0, 1.0, 1.0],
                               "long_mscale": 3.0}}
    c = resolved(config, rope_theta=10000.0, rope_traditional=False, tie_word_embeddings=False)
    h, v, i, n, m, d = 64, VOCAB, 64, 4, 2, 16
    spec = {"model.embed_tokens.weight": ((v, h), "embed"), "model.norm.weight": ((h,), "norm"), "lm_head.weight": lin(v, h)}
    for layer in range(2):
        p = f"model.layers.{layer}."
        spec.update({p + "input_layernorm.weight": ((h,), "norm"), p + "post_attention_layernorm.weight": ((h,), "norm"),
                     p + "self_attn.qkv_proj.weight": lin((n + 2 * m) * d, h), p + "self_attn.o_proj.weight": lin(h, n * d),
                     p + "mlp.gate_up_proj.weight": lin(2 * i, h), p + "mlp.down_proj.weight": lin(h, i)})
    return c, config, spec, ref.phi3, {"model.layers.0.self_attn.qkv_proj", "model.layers.1.mlp.gate_up_proj"}, None


def openelm_case():
    # Per layer: 4, 8, 8 query heads of 8 channels (1, 2, 2 kv heads), MLP widths 32, 160, 256.
    config = {"model_type": "openelm", "head_dim": 8, "num_transformer_layers": 3, "model_dim": 64, "vocab_size": VOCAB,
              "ffn_dim_divisor": 32, "ffn_multipliers": [9.0, 9.0, 9.0], "num_query_heads": [1, 1, 1]}
    c = resolved(config, normalize_qk_projections=True, share_input_output_layers=True)
    spec = {"transformer.token_embeddings.weight": ((VOCAB, 64), "embed"), "transformer.norm.weight": ((64,), "norm")}
    for i, (n, m, f) in enumerate(ref.openelm_sizes(c)):
        p = f"transformer.layers.{i}."
        spec.update({p + "attn_norm.weight": ((64,), "norm"), p + "ffn_norm.weight": ((64,), "norm"),
                     p + "attn.qkv_proj.weight": lin((n + 2 * m) * 8, 64), p + "attn.out_proj.weight": lin(64, n * 8),
                     p + "attn.q_norm.weight": ((8,), "norm"), p + "attn.k_norm.weight": ((8,), "norm"),
                     p + "ffn.proj_1.weight": lin(2 * f, 64), p + "ffn.proj_2.weight": lin(64, f)})
    return c, config, spec, ref.openelm, {"transformer.token_embeddings", "transformer.layers.1.ffn.proj_2"}, None


def nanochat_case():
    config = {"model_type": "nanochat", "hidden_size": 64, "num_hidden_layers": 2, "num_attention_heads": 4,
              "num_key_value_heads": 2, "vocab_size": VOCAB, "max_position_embeddings": 2048, "intermediate_size": 128,
              "logits_softcap": 2.0, "head_dim": 32}
    c = resolved(config, rope_theta=10000.0, rms_norm_eps=1e-5)
    h, v, n, m, d = 64, VOCAB, 4, 2, 16
    spec = {"transformer.wte.weight": ((v, h), "embed"), "lm_head.weight": lin(v, h)}
    for layer in range(2):
        p = f"transformer.h.{layer}."
        spec.update({p + "attn.c_q.weight": lin(n * d, h), p + "attn.c_k.weight": lin(m * d, h), p + "attn.c_v.weight": lin(m * d, h),
                     p + "attn.c_proj.weight": lin(h, n * d), p + "mlp.c_fc.weight": lin(128, h), p + "mlp.c_proj.weight": lin(h, 128)})
    return c, config, spec, ref.nanochat, {"transformer.h.0.attn.c_q", "transformer.h.1.mlp.c_proj", "lm_head"}, None


# ---------------------------------------------------------------- cases

CASES = {
    "qwen3": qwen3_case,
    "qwen2": lambda: qwen2_case("qwen2"),
    "acereason": lambda: qwen2_case("acereason"),
    "smollm3": smollm3_case,
    "starcoder2": starcoder2_case,
    "phi": phi_case,
    "olmo2": olmo2_case,
    "olmo3": olmo3_case,
    "mistral3": mistral3_case,
    "phi3": phi3_case,
    "openelm": openelm_case,
    "nanochat": nanochat_case,
}


def build_case(name, make):
    c, config, spec, forward, quantized, unconverted, *overrides = make()
    stored, values = materialise(spec, quantized, overrides[0] if overrides else None)
    config = dict(config)
    if quantized:
        config["quantization"] = {"group_size": GROUP, "bits": BITS}
    tokens = tokens_for(name, 14, VOCAB)
    return {"name": name, "model_type": config["model_type"], "config": config, "stored": stored,
            "unconverted": unconverted(values) if unconverted else None, "logits": forward(tokens, values, c),
            "tokens": tokens, "chunk": 5, "decode": 3}


def build(outdir):
    write_cases(outdir / "llm", [build_case(name, make) for name, make in CASES.items()], "dense_cases.json")
