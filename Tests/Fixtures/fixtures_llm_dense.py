"""llm/: tiny checkpoints of the dense decoders (Qwen3, Qwen2, SmolLM3, OLMo 2 and 3, Mistral 3,
Phi-3, OpenELM, Starcoder2, NanoChat, Phi), in the layout of fixtures_llm.py (converted/,
unconverted/, expected.safetensors, case.json), listed in llm/dense_cases.json.

Tensor names and shapes are written here from each architecture's definition; the expectations
come from llm_reference_dense.py over the dequantized weights.
"""
import numpy as np

import llm_reference_dense as ref
from fixtures_llm import GROUP, BITS, materialise, resolved, tokens_for, write_cases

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


# ---------------------------------------------------------------- cases

CASES = {
    "qwen3": qwen3_case,
    "qwen2": lambda: qwen2_case("qwen2"),
    "acereason": lambda: qwen2_case("acereason"),
    "smollm3": smollm3_case,
    "starcoder2": starcoder2_case,
    "phi": phi_case,
}


def build_case(name, make):
    c, config, spec, forward, quantized, unconverted = make()
    stored, values = materialise(spec, quantized)
    config = dict(config)
    if quantized:
        config["quantization"] = {"group_size": GROUP, "bits": BITS}
    tokens = tokens_for(name, 14, VOCAB)
    return {"name": name, "model_type": config["model_type"], "config": config, "stored": stored,
            "unconverted": unconverted(values) if unconverted else None, "logits": forward(tokens, values, c),
            "tokens": tokens, "chunk": 5, "decode": 3}


def build(outdir):
    write_cases(outdir / "llm", [build_case(name, make) for name, make in CASES.items()], "dense_cases.json")
