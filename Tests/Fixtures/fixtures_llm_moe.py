"""llm/: tiny checkpoints of the expert-routed decoders, in the layout of fixtures_llm.py
(converted/, unconverted/, expected.safetensors, case.json), listed in llm/moe_cases.json.

Tensor names and shapes are written here from each architecture's definition; the expectations
come from llm_reference_moe.py over the dequantized weights. Some expert projections are 4-bit
quantized in every case; the unconverted layouts carry one tensor per expert, as the original
exports do.
"""
import numpy as np

import llm_reference_moe as ref
from fixtures_llm import GROUP, BITS, materialise, tokens_for, write_cases
from fixtures_llm_dense import attention_spec, gated_mlp_spec, head_spec, layer_norm_spec, lin
from fixtures_mlx import Tensor, pack_bits

VOCAB = 96


def experts_spec(p, h, i, e, bias=False, names=("gate_proj", "up_proj", "down_proj")):
    """Stacked expert projections under prefix p (gate, up: [e, i, h]; down: [e, h, i])."""
    g, u, d = names
    s = {p + g + ".weight": ((e, i, h), "linear"), p + u + ".weight": ((e, i, h), "linear"),
         p + d + ".weight": ((e, h, i), "linear")}
    if bias:
        s.update({p + g + ".bias": ((e, i), "bias"), p + u + ".bias": ((e, i), "bias"), p + d + ".bias": ((e, h), "bias")})
    return s


def per_expert(values, stacked="switch_mlp", renames=None):
    """The original export's per-expert tensors: "<p>.<stacked>.<proj>.<t>" [E, ...] becomes
    "<p>.experts.<e>.<renames[proj] or proj>.<t>"."""
    out = {}
    for name, value in values.items():
        marker = f".{stacked}."
        if marker not in name:
            out[name] = value
            continue
        prefix, rest = name.split(marker)
        proj, kind = rest.split(".")
        for e in range(value.shape[0]):
            out[f"{prefix}.experts.{e}.{(renames or {}).get(proj, proj)}.{kind}"] = value[e]
    return out


def decoder_spec(c, layer_spec, norm="rms", head_bias=False, embed="model.embed_tokens.weight"):
    h, v = c["hidden_size"], c["vocab_size"]
    spec = {embed: ((v, h), "embed")}
    spec.update(layer_norm_spec("model.norm", h) if norm == "layer" else {"model.norm.weight": ((h,), "norm")})
    for i in range(c["num_hidden_layers"]):
        p = f"model.layers.{i}."
        for n in ("input_layernorm", "post_attention_layernorm"):
            spec.update(layer_norm_spec(p + n, h) if norm == "layer" else {p + n + ".weight": ((h,), "norm")})
        spec.update(layer_spec(p, i))
    head_spec(c, spec, h, v)
    if head_bias:
        spec["lm_head.bias"] = ((v,), "bias")
    return spec


# ---------------------------------------------------------------- Qwen3MoE, OlmoE, PhiMoE

def qwen3_moe_case():
    config = {"model_type": "qwen3_moe", "hidden_size": 64, "num_hidden_layers": 3, "intermediate_size": 96,
              "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 16, "num_experts": 4, "num_experts_per_tok": 2,
              "decoder_sparse_step": 1, "mlp_only_layers": [1], "moe_intermediate_size": 32, "rms_norm_eps": 1e-6,
              "vocab_size": VOCAB, "rope_theta": 10000.0, "norm_topk_prob": True, "tie_word_embeddings": False,
              "rope_scaling": {"type": "linear", "factor": 2.0}}
    c = dict(config)

    def layer(p, i):
        s = attention_spec(p + "self_attn.", 64, 4, 2, 16, qk_norm="head")
        s.update(gated_mlp_spec(p + "mlp.", 64, 96) if i == 1 else
                 dict(experts_spec(p + "mlp.switch_mlp.", 64, 32, 4), **{p + "mlp.gate.weight": lin(4, 64)}))
        return s
    quantized = {"model.layers.0.mlp.switch_mlp.gate_proj", "model.layers.0.mlp.switch_mlp.down_proj",
                 "model.layers.2.mlp.switch_mlp.up_proj"}
    return c, config, decoder_spec(c, layer), ref.qwen3_moe, quantized, per_expert


def olmoe_case():
    # Tied head (the default), whole-width q/k norms, biased experts, the plain rotation of
    # initializeRope for a map without a type.
    config = {"model_type": "olmoe", "hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 32,
              "num_attention_heads": 4, "num_key_value_heads": 4, "rms_norm_eps": 1e-5, "vocab_size": VOCAB,
              "num_experts": 8, "num_experts_per_tok": 3, "mlp_bias": True, "rope_theta": 5000.0,
              "rope_scaling": {"factor": 3.0}}
    c = dict(config, rope_traditional=False, tie_word_embeddings=True, norm_topk_prob=False)

    def layer(p, i):
        s = attention_spec(p + "self_attn.", 64, 4, 4, 16, qk_norm="whole")
        s.update(experts_spec(p + "mlp.switch_mlp.", 64, 32, 8, bias=True))
        s[p + "mlp.gate.weight"] = lin(8, 64)
        return s
    quantized = {"model.embed_tokens", "model.layers.1.mlp.switch_mlp.gate_proj", "model.layers.1.mlp.switch_mlp.up_proj",
                 "model.layers.1.mlp.switch_mlp.down_proj"}
    return c, config, decoder_spec(c, layer), ref.olmoe, quantized, per_expert


def phimoe_case():
    d = 16
    factors = [1.0 + 0.25 * j for j in range(d // 2)]
    config = {"model_type": "phimoe", "vocab_size": VOCAB, "hidden_size": 64, "intermediate_size": 32,
              "num_hidden_layers": 2, "num_attention_heads": 4, "num_key_value_heads": 2, "max_position_embeddings": 8192,
              "original_max_position_embeddings": 1024, "rms_norm_eps": 1e-5, "num_local_experts": 4,
              "num_experts_per_tok": 2, "rope_theta": 10000.0,
              "rope_scaling": {"type": "longrope", "long_factor": factors, "short_factor": [1.0] * (d // 2)}}
    c = dict(config, tie_word_embeddings=False)

    def layer(p, i):
        s = attention_spec(p + "self_attn.", 64, 4, 2, d, bias=True, out_bias=True)
        s.update(experts_spec(p + "block_sparse_moe.switch_mlp.", 64, 32, 4))
        s[p + "block_sparse_moe.gate.weight"] = lin(4, 64)
        return s
    quantized = {"model.layers.0.block_sparse_moe.switch_mlp.up_proj", "lm_head"}
    unconverted = lambda v: per_expert(v, renames={"gate_proj": "w1", "down_proj": "w2", "up_proj": "w3"})
    return c, config, decoder_spec(c, layer, norm="layer", head_bias=True), ref.phimoe, quantized, unconverted


def minimax_case():
    # Partial rotation, whole-width q/k norms, a sigmoid router with its correction bias; the
    # unconverted export names the experts w1/w2/w3 and stores one attention projection
    # block-scaled (weight_scale_inv, one factor per 128 x 128 block).
    config = {"model_type": "minimax", "hidden_size": 64, "intermediate_size": 32, "num_attention_heads": 4,
              "num_key_value_heads": 2, "max_position_embeddings": 4096, "num_experts_per_tok": 2, "num_local_experts": 6,
              "shared_intermediate_size": 0, "num_hidden_layers": 2, "rms_norm_eps": 1e-5, "rope_theta": 10000.0,
              "rotary_dim": 8, "vocab_size": VOCAB, "tie_word_embeddings": False, "scoring_func": "sigmoid",
              "use_qk_norm": True}
    c = dict(config)

    def layer(p, i):
        s = attention_spec(p + "self_attn.", 64, 4, 2, 16, qk_norm="whole")
        s.update(experts_spec(p + "block_sparse_moe.switch_mlp.", 64, 32, 6))
        s[p + "block_sparse_moe.gate.weight"] = lin(6, 64)
        s[p + "block_sparse_moe.e_score_correction_bias"] = ((6,), "bias")
        return s

    def unconverted(values):
        out = per_expert(values, renames={"gate_proj": "w1", "down_proj": "w2", "up_proj": "w3"})
        name = "model.layers.1.self_attn.q_proj.weight"
        out[name] = out[name] / 4.0
        out[name + "_scale_inv"] = np.full((1, 1), 4.0)
        return out
    quantized = {"model.layers.1.block_sparse_moe.switch_mlp.gate_proj", "model.layers.1.block_sparse_moe.switch_mlp.down_proj"}
    return c, config, decoder_spec(c, layer), ref.minimax, quantized, unconverted


def grouped_moe_spec(p, h, i, e, shared=0):
    s = experts_spec(p + "switch_mlp.", h, i, e)
    s.update({p + "gate.weight": lin(e, h), p + "gate.e_score_correction_bias": ((e,), "bias")})
    if shared:
        s.update(gated_mlp_spec(p + "shared_experts.", h, i * shared))
    return s


def with_extra_layer(values, c, prefix="model.layers."):
    """The export's prediction layer after the last decoder layer, which sanitize drops."""
    out = per_expert(values)
    n = c["num_hidden_layers"]
    out[f"{prefix}{n}.embed_tokens.weight"] = np.ones((4, 4))
    out[f"{prefix}{n}.self_attn.q_proj.weight"] = np.ones((4, 4))
    return out


def glm4_moe_case():
    # A dense first layer, then experts: 8 experts in 4 groups of which 2 are kept, a shared
    # expert, per-head q/k norms, a quarter of each head rotated, q/k/v biases, a tied head.
    config = {"model_type": "glm4_moe", "vocab_size": VOCAB, "hidden_size": 64, "intermediate_size": 96,
              "max_position_embeddings": 4096, "moe_intermediate_size": 32, "norm_topk_prob": True,
              "num_attention_heads": 4, "n_group": 4, "head_dim": 16, "topk_group": 2, "n_shared_experts": 1,
              "n_routed_experts": 8, "routed_scaling_factor": 1.5, "num_experts_per_tok": 3, "first_k_dense_replace": 1,
              "num_hidden_layers": 3, "num_key_value_heads": 2, "rms_norm_eps": 1e-5, "rope_theta": 10000.0,
              "use_qk_norm": True, "tie_word_embeddings": True, "attention_bias": True, "partial_rotary_factor": 0.25}
    c = dict(config)

    def layer(p, i):
        s = attention_spec(p + "self_attn.", 64, 4, 2, 16, bias=True, qk_norm="head")
        s.update(gated_mlp_spec(p + "mlp.", 64, 96) if i == 0 else grouped_moe_spec(p + "mlp.", 64, 32, 8, shared=1))
        return s
    quantized = {"model.layers.1.mlp.switch_mlp.gate_proj", "model.layers.2.mlp.switch_mlp.down_proj",
                 "model.layers.2.mlp.shared_experts.up_proj"}
    return c, config, decoder_spec(c, layer), ref.glm4_moe, quantized, lambda v: with_extra_layer(v, c)


def bailing_moe_case():
    # A fused q|k|v projection with bias, per-head norms under their own names, biases on the
    # output, MLP and expert projections, a dense first layer, two shared experts of their own
    # width, 8 experts in 2 groups of which 1 is kept, three quarters of each head rotated.
    config = {"model_type": "bailing_moe", "hidden_size": 64, "intermediate_size": 96, "moe_intermediate_size": 32,
              "num_experts": 8, "num_shared_experts": 2, "norm_topk_prob": True, "num_attention_heads": 4,
              "num_experts_per_tok": 2, "num_hidden_layers": 2, "num_key_value_heads": 2, "rms_norm_eps": 1e-6,
              "rope_theta": 10000.0, "vocab_size": VOCAB, "first_k_dense_replace": 1, "use_bias": True,
              "use_qkv_bias": True, "use_qk_norm": True, "tie_word_embeddings": False, "partial_rotary_factor": 0.75,
              "moe_router_enable_expert_bias": True, "routed_scaling_factor": 2.0, "score_function": "sigmoid",
              "n_group": 2, "topk_group": 1, "moe_shared_expert_intermediate_size": 16}
    c = dict(config)

    def layer(p, i):
        a = p + "attention."
        s = {a + "query_key_value.weight": lin(8 * 16, 64), a + "query_key_value.bias": ((8 * 16,), "bias"),
             a + "dense.weight": lin(64, 64), a + "dense.bias": ((64,), "bias"),
             a + "query_layernorm.weight": ((16,), "norm"), a + "key_layernorm.weight": ((16,), "norm")}
        if i == 0:
            s.update(gated_mlp_spec(p + "mlp.", 64, 96, bias=True))
        else:
            s.update(experts_spec(p + "mlp.switch_mlp.", 64, 32, 8, bias=True))
            s.update({p + "mlp.gate.gate_proj.weight": lin(8, 64), p + "mlp.gate.expert_bias": ((8,), "bias")})
            s.update(gated_mlp_spec(p + "mlp.shared_experts.", 64, 32, bias=True))
        return s
    quantized = {"model.layers.1.mlp.switch_mlp.up_proj", "model.layers.1.attention.query_key_value"}
    return c, config, decoder_spec(c, layer, embed="model.word_embeddings.weight"), ref.bailing_moe, quantized, None


def latent_attention_spec(p, c):
    h, H = c["hidden_size"], c["num_attention_heads"]
    nope, r, dv, rank, qr = c["qk_nope_head_dim"], c["qk_rope_head_dim"], c["v_head_dim"], c["kv_lora_rank"], c["q_lora_rank"]
    s = {p + "q_a_proj.weight": lin(qr, h), p + "q_a_layernorm.weight": ((qr,), "norm"),
         p + "q_b_proj.weight": lin(H * (nope + r), qr), p + "kv_a_proj_with_mqa.weight": lin(rank + r, h),
         p + "kv_a_layernorm.weight": ((rank,), "norm"), p + "kv_b_proj.weight": lin(H * (nope + dv), rank),
         p + "o_proj.weight": lin(h, H * dv)}
    if c["attention_bias"]:
        s.update({p + "q_a_proj.bias": ((qr,), "bias"), p + "kv_a_proj_with_mqa.bias": ((rank + r,), "bias"),
                  p + "o_proj.bias": ((h,), "bias")})
    return s


def deepseek_v3_case():
    # Latent attention with biases, a dense first layer, then experts in every layer: 8 in 4
    # groups of which 2 are kept, 3 chosen, renormalised and scaled, clipped SiLU, one shared
    # expert. The export adds a prediction layer after the last layer, rotary tables, and a
    # block-scaled (weight_scale_inv) projection.
    config = {"model_type": "deepseek_v3", "vocab_size": VOCAB, "hidden_size": 64, "intermediate_size": 96,
              "moe_intermediate_size": 32, "num_hidden_layers": 3, "num_attention_heads": 4, "num_key_value_heads": 4,
              "n_shared_experts": 1, "n_routed_experts": 8, "routed_scaling_factor": 2.5, "kv_lora_rank": 32,
              "q_lora_rank": 32, "qk_rope_head_dim": 8, "v_head_dim": 12, "qk_nope_head_dim": 16, "norm_topk_prob": True,
              "n_group": 4, "topk_group": 2, "num_experts_per_tok": 3, "moe_layer_freq": 1, "first_k_dense_replace": 1,
              "max_position_embeddings": 4096, "rms_norm_eps": 1e-6, "rope_theta": 10000.0, "attention_bias": True}
    c = dict(config, tie_word_embeddings=False)

    def layer(p, i):
        s = latent_attention_spec(p + "self_attn.", c)
        s.update(gated_mlp_spec(p + "mlp.", 64, 96) if i == 0 else grouped_moe_spec(p + "mlp.", 64, 32, 8, shared=1))
        return s

    def unconverted(values):
        out = with_extra_layer(values, c)
        out["model.layers.0.self_attn.rotary_emb.inv_freq"] = np.ones(4)
        name = "model.layers.2.self_attn.kv_b_proj.weight"
        out[name] = out[name] / 2.0
        out[name + "_scale_inv"] = np.full((1, 1), 2.0)
        return out
    quantized = {"model.layers.1.mlp.switch_mlp.up_proj", "model.layers.2.mlp.switch_mlp.down_proj",
                 "model.layers.1.self_attn.q_b_proj", "lm_head"}
    return c, config, decoder_spec(c, layer), ref.deepseek_v3, quantized, unconverted


def glm4_moe_lite_case():
    # Absorbed latent attention: a direct q_proj (no q_lora_rank), split-half rotation, embed_q and
    # unembed_out per head (4-bit in layer 1); a dense first layer, then experts in every layer: 8
    # in 4 groups of which 2 are kept, 3 chosen, renormalised and scaled, one shared expert. The
    # export stores kv_b_proj, one tensor per expert and a prediction layer after the last layer.
    config = {"model_type": "glm4_moe_lite", "vocab_size": VOCAB, "hidden_size": 64, "intermediate_size": 96,
              "moe_intermediate_size": 32, "num_hidden_layers": 3, "num_attention_heads": 4, "num_key_value_heads": 4,
              "n_shared_experts": 1, "n_routed_experts": 8, "routed_scaling_factor": 1.8, "kv_lora_rank": 32,
              "qk_rope_head_dim": 8, "qk_nope_head_dim": 32, "v_head_dim": 16, "norm_topk_prob": True, "n_group": 4,
              "topk_group": 2, "num_experts_per_tok": 3, "first_k_dense_replace": 1, "max_position_embeddings": 4096,
              "rms_norm_eps": 1e-5, "rope_theta": 10000.0, "attention_bias": False, "partial_rotary_factor": 1.0,
              "rope_traditional": False}
    c = dict(config, moe_layer_freq=1, num_nextn_predict_layers=1, scoring_func="sigmoid", tie_word_embeddings=False)
    H, nope, r, dv, rank = 4, 32, 8, 16, 32

    def layer(p, i):
        a = p + "self_attn."
        s = {a + "q_proj.weight": lin(H * (nope + r), 64), a + "kv_a_proj_with_mqa.weight": lin(rank + r, 64),
             a + "kv_a_layernorm.weight": ((rank,), "norm"), a + "embed_q.weight": ((H, rank, nope), "linear"),
             a + "unembed_out.weight": ((H, dv, rank), "linear"), a + "o_proj.weight": lin(64, H * dv)}
        s.update(gated_mlp_spec(p + "mlp.", 64, 96) if i == 0 else grouped_moe_spec(p + "mlp.", 64, 32, 8, shared=1))
        return s

    def unconverted(values):
        out = with_extra_layer(values, c)
        for i in range(c["num_hidden_layers"]):
            a = f"model.layers.{i}.self_attn."
            out[a + "kv_b_proj.weight"] = ref.latent_up_projection(out.pop(a + "embed_q.weight"), out.pop(a + "unembed_out.weight"))
        return out
    quantized = {"model.layers.1.self_attn.embed_q", "model.layers.1.self_attn.unembed_out",
                 "model.layers.2.mlp.switch_mlp.gate_proj", "model.layers.1.mlp.switch_mlp.up_proj"}
    return c, config, decoder_spec(c, layer), ref.glm4_moe_lite, quantized, unconverted


def mimo_v2_flash_case():
    # Sliding layers (window 6) with 4 query heads of width 16 and values of width 8, sinks; a
    # full layer with 2 query heads of width 24, values of width 16, no sinks; partial rotation;
    # a dense layer, then experts (8 in 4 groups, 2 kept). The export adds block-scaled weights,
    # multi-token-prediction tensors and the full layer's sink logits, which no layer reads.
    config = {"model_type": "mimo_v2_flash", "num_experts_per_tok": 2, "hybrid_layer_pattern": [1, 0, 1],
              "moe_layer_freq": [0, 1, 1], "add_swa_attention_sink_bias": True, "add_full_attention_sink_bias": False,
              "sliding_window_size": 6, "vocab_size": VOCAB, "hidden_size": 64, "intermediate_size": 96,
              "moe_intermediate_size": 32, "num_hidden_layers": 3, "num_attention_heads": 2, "num_key_value_heads": 1,
              "n_shared_experts": 1, "n_routed_experts": 8, "routed_scaling_factor": 1.5, "topk_method": "noaux_tc",
              "scoring_func": "sigmoid", "norm_topk_prob": True, "n_group": 4, "topk_group": 2,
              "max_position_embeddings": 4096, "layernorm_epsilon": 1e-5, "rope_theta": 10000.0, "swa_rope_theta": 5000.0,
              "swa_num_attention_heads": 4, "swa_num_key_value_heads": 2, "head_dim": 24, "v_head_dim": 16,
              "swa_head_dim": 16, "swa_v_head_dim": 8, "partial_rotary_factor": 0.5}
    c = dict(config, tie_word_embeddings=False)

    def layer(p, i):
        a = p + "self_attn."
        n, m, d, dv = (4, 2, 16, 8) if i != 1 else (2, 1, 24, 16)
        s = {a + "q_proj.weight": lin(n * d, 64), a + "k_proj.weight": lin(m * d, 64), a + "v_proj.weight": lin(m * dv, 64),
             a + "o_proj.weight": lin(64, n * dv)}
        if i != 1:
            s[a + "attention_sink_bias"] = ((n,), "norm")
        s.update(gated_mlp_spec(p + "mlp.", 64, 96) if i == 0 else grouped_moe_spec(p + "mlp.", 64, 32, 8, shared=1))
        return s

    def unconverted(values):
        out = per_expert(values)
        out["model.layers.1.self_attn.attention_sink_bias"] = np.ones(2)
        out["model.mtp.layers.0.weight"] = np.ones((4, 4))
        name = "model.layers.0.mlp.up_proj.weight"
        out[name] = out[name] / 8.0
        out[name + "_scale_inv"] = np.full((1, 1), 8.0)
        return out
    quantized = {"model.layers.1.mlp.switch_mlp.gate_proj", "model.layers.2.self_attn.q_proj"}
    return c, config, decoder_spec(c, layer), ref.mimo_v2_flash, quantized, unconverted


def afmoe_case():
    # Layers slide (window 6, rotated) and attend globally (no rotation); the global layer has
    # another name than "full_attention", and layer 0 slides: the global mask must come from the
    # global layer's cache, not from layer 0's rotating one. Gated attention, sandwich norms, a
    # dense first layer, then 8 experts in 4 groups of which 2 are kept, 3 chosen, a shared
    # expert, embeddings scaled by sqrt(hidden_size). The export adds rotary tables and stores
    # one tensor per expert.
    config = {"model_type": "afmoe", "vocab_size": VOCAB, "hidden_size": 64, "intermediate_size": 96,
              "moe_intermediate_size": 32, "num_hidden_layers": 3, "num_attention_heads": 4, "num_key_value_heads": 2,
              "head_dim": 16, "rms_norm_eps": 1e-5, "rope_theta": 10000.0, "num_experts": 8, "num_experts_per_tok": 3,
              "num_shared_experts": 1, "num_dense_layers": 1, "route_norm": True, "route_scale": 2.0, "n_group": 4,
              "topk_group": 2, "layer_types": ["sliding_attention", "global_attention", "sliding_attention"],
              "sliding_window": 6}
    c = dict(config, tie_word_embeddings=False, score_func="sigmoid", mup_enabled=True)

    def layer(p, i):
        s = attention_spec(p + "self_attn.", 64, 4, 2, 16, qk_norm="head")
        s[p + "self_attn.gate_proj.weight"] = lin(64, 64)
        s.update({p + n + ".weight": ((64,), "norm") for n in ("pre_mlp_layernorm", "post_mlp_layernorm")})
        if i == 0:
            s.update(gated_mlp_spec(p + "mlp.", 64, 96))
        else:
            s.update(experts_spec(p + "mlp.experts.", 64, 32, 8))
            s.update({p + "mlp.router.gate.weight": lin(8, 64), p + "mlp.expert_bias": ((8,), "bias")})
            s.update(gated_mlp_spec(p + "mlp.shared_experts.", 64, 32))
        return s

    def unconverted(values):
        out = per_expert(values, stacked="experts")
        out["model.layers.1.self_attn.rotary_emb.inv_freq"] = np.ones(8)
        return out
    quantized = {"model.layers.1.mlp.experts.gate_proj", "model.layers.2.mlp.experts.down_proj",
                 "model.layers.2.self_attn.gate_proj"}
    return c, config, decoder_spec(c, layer), ref.afmoe, quantized, unconverted


E2M1 = np.array([0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0])


def mxfp4(w):
    """(E2M1 codes [..., K], exponent bytes [..., K / 32], dequantized values) of w: per group of
    32 the power of two that brings the largest magnitude to at most 6, each value to the nearest
    table entry (sign in bit 3)."""
    g = w.reshape(*w.shape[:-1], -1, 32)
    amax = np.abs(g).max(-1, keepdims=True)
    e = np.ceil(np.log2(np.maximum(amax, 1e-30) / 6.0)).astype(np.int64)
    scaled = g / 2.0 ** e
    mag = np.abs(np.abs(scaled)[..., None] - E2M1).argmin(-1)
    codes = (mag | np.where((scaled < 0) & (mag > 0), 8, 0)).astype(np.uint32)
    deq = np.where(codes & 8, -1.0, 1.0) * E2M1[codes & 7] * 2.0 ** e
    return codes.reshape(w.shape), (e[..., 0] + 127).astype(np.uint8), deq.reshape(w.shape)


def gpt_oss_case():
    # Three layers without "layer_types": even layers slide (window 6), the odd one attends fully;
    # sinks in every layer (all zero in layer 1, so none there); experts in mxfp4 with biases. The
    # export packs experts as E2M1 blocks with exponent bytes, gate and up rows interleaved.
    config = {"model_type": "gpt_oss", "num_hidden_layers": 3, "num_local_experts": 4, "num_experts_per_tok": 2,
              "vocab_size": VOCAB, "rms_norm_eps": 1e-5, "hidden_size": 64, "intermediate_size": 32, "head_dim": 16,
              "num_attention_heads": 4, "num_key_value_heads": 2, "sliding_window": 6, "rope_theta": 10000.0}
    c = dict(config, tie_word_embeddings=False)

    def layer(p, i):
        s = attention_spec(p + "self_attn.", 64, 4, 2, 16, bias=True, out_bias=True)
        s[p + "self_attn.sinks"] = ((4,), "norm")
        s.update(experts_spec(p + "mlp.experts.", 64, 32, 4, bias=True))
        s.update({p + "mlp.router.weight": lin(4, 64), p + "mlp.router.bias": ((4,), "bias")})
        return s
    return c, config, decoder_spec(c, layer), ref.gpt_oss, set(), gpt_oss_export


def gpt_oss_mxfp4(stored, values, c):
    """The experts quantized to mxfp4 in the runtime's layout (the values become their dequantized
    form); layer 1's sinks set to zero."""
    stored["model.layers.1.self_attn.sinks"] = Tensor(np.zeros(4, np.float32), "F32")
    values["model.layers.1.self_attn.sinks"] = np.zeros(4)
    for i in range(c["num_hidden_layers"]):
        for proj in ("gate_proj", "up_proj", "down_proj"):
            name = f"model.layers.{i}.mlp.experts.{proj}"
            w = values[name + ".weight"]
            codes, exps, deq = mxfp4(w)
            lead, k = w.shape[:-1], w.shape[-1]
            stored[name + ".weight"] = Tensor(pack_bits(codes.reshape(-1, k), 4).reshape(*lead, k // 8), "U32")
            stored[name + ".scales"] = Tensor(exps, "U8")
            values[name + ".weight"] = deq
    return {"group_size": 32, "bits": 4, "mode": "mxfp4"}


def gpt_oss_export(values):
    """Experts as "<p>.experts.{gate_up_proj,down_proj}_{blocks,scales,bias}", gate and up rows
    interleaved, two E2M1 codes per byte (low nibble first) in blocks of 16 bytes."""
    out = {}
    for name, v in values.items():
        if ".mlp.experts." not in name:
            out[name] = v
    for p in sorted({n.split(".mlp.experts.")[0] for n in values if ".mlp.experts." in n}):
        e = p + ".mlp.experts."
        gate, up = values[e + "gate_proj.weight"], values[e + "up_proj.weight"]
        gate_up = np.stack([gate, up], axis=2).reshape(gate.shape[0], -1, gate.shape[2])
        bias = np.stack([values[e + "gate_proj.bias"], values[e + "up_proj.bias"]], axis=2).reshape(gate.shape[0], -1)
        for stem, w in (("gate_up_proj", gate_up), ("down_proj", values[e + "down_proj.weight"])):
            codes, exps, _ = mxfp4(w)
            pairs = codes.reshape(*w.shape[:-1], -1, 2)
            packed = (pairs[..., 0] | (pairs[..., 1] << 4)).astype(np.uint8).reshape(*w.shape[:-1], -1, 16)
            out[e + stem + "_blocks"] = Tensor(packed, "U8")
            out[e + stem + "_scales"] = Tensor(exps, "U8")
        out[e + "gate_up_proj_bias"] = bias
        out[e + "down_proj_bias"] = values[e + "down_proj.bias"]
    return out


# ---------------------------------------------------------------- cases

CASES = {
    "qwen3_moe": qwen3_moe_case,
    "olmoe": olmoe_case,
    "phimoe": phimoe_case,
    "minimax": minimax_case,
    "glm4_moe": glm4_moe_case,
    "bailing_moe": bailing_moe_case,
    "deepseek_v3": deepseek_v3_case,
    "gpt_oss": gpt_oss_case,
    "mimo_v2_flash": mimo_v2_flash_case,
    "afmoe": afmoe_case,
    "glm4_moe_lite": glm4_moe_lite_case,
}


def build_case(name, make):
    c, config, spec, forward, quantized, unconverted = make()
    stored, values = materialise(spec, quantized)
    config = dict(config)
    if quantized:
        config["quantization"] = {"group_size": GROUP, "bits": BITS}
    if name == "gpt_oss":
        config["quantization"] = gpt_oss_mxfp4(stored, values, c)
    # Long enough (2 experts x 40 tokens) for the expert layer's sorted path.
    tokens = tokens_for(name, 40, VOCAB)
    return {"name": name, "model_type": config["model_type"], "config": config, "stored": stored,
            "unconverted": unconverted(values) if unconverted else None, "logits": forward(tokens, values, c),
            "tokens": tokens, "chunk": 16, "decode": 3}


def build(outdir):
    write_cases(outdir / "llm", [build_case(name, make) for name, make in CASES.items()], "moe_cases.json")
