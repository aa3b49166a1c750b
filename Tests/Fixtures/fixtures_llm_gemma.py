"""llm/<case>/ for the Gemma family: tiny checkpoints, their float64 expectations
(llm_reference_gemma.py) and llm/gemma_cases.json listing them. Layout of each case folder as in
fixtures_llm.py; case.json adds "window" (the sliding window, 0 for none) and "kv_group" (a
key-value quantization group that divides the head width).
"""
import json

import numpy as np

import fixtures_llm as base
import llm_reference_gemma as ref
from fixtures_mlx import Tensor, save_safetensors
from onnx_util import write_atomically

# Norm weights are offsets from one: small values around 0 ("bias" draws 0.1 x normal).
NORM = "bias"


def gemma_layer_spec(c, p, sandwich, qk_norm):
    h, i = c["hidden_size"], c["intermediate_size"]
    n, m, d = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
    a = p + "self_attn."
    spec = {a + "q_proj.weight": ((n * d, h), "linear"), a + "k_proj.weight": ((m * d, h), "linear"),
            a + "v_proj.weight": ((m * d, h), "linear"), a + "o_proj.weight": ((h, n * d), "linear"),
            p + "mlp.gate_proj.weight": ((i, h), "linear"), p + "mlp.up_proj.weight": ((i, h), "linear"),
            p + "mlp.down_proj.weight": ((h, i), "linear"),
            p + "input_layernorm.weight": ((h,), NORM), p + "post_attention_layernorm.weight": ((h,), NORM)}
    if sandwich:
        spec.update({p + "pre_feedforward_layernorm.weight": ((h,), NORM),
                     p + "post_feedforward_layernorm.weight": ((h,), NORM)})
    if qk_norm:
        spec.update({a + "q_norm.weight": ((d,), NORM), a + "k_norm.weight": ((d,), NORM)})
    return spec


def gemma_spec(c, sandwich, qk_norm, head):
    h, v = c["hidden_size"], c["vocab_size"]
    spec = {"model.embed_tokens.weight": ((v, h), "embed"), "model.norm.weight": ((h,), NORM)}
    if head:
        spec["lm_head.weight"] = ((v, h), "linear")
    for i in range(c["num_hidden_layers"]):
        spec.update(gemma_layer_spec(c, f"model.layers.{i}.", sandwich, qk_norm))
    return spec


TINY = {"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 96, "num_attention_heads": 4,
        "num_key_value_heads": 2, "head_dim": 32, "rms_norm_eps": 1e-6, "vocab_size": 256}


def quantized_config(config, quantized):
    config = dict(config)
    if quantized:
        config["quantization"] = {"group_size": base.GROUP, "bits": base.BITS}
    return config


def gemma_case(name, config, quantized, tokens, sandwich):
    stored, values = base.materialise(gemma_spec(config, sandwich, False, False), quantized)
    # An export may carry a stray head; this architecture has none, so it stays out of both layouts.
    return {"name": name, "model_type": config["model_type"], "config": quantized_config(config, quantized),
            "stored": stored, "unconverted": None, "logits": ref.gemma(tokens, values, config), "tokens": tokens}


GEMMA3_DEFAULTS = {"hidden_size": 1152, "num_hidden_layers": 26, "intermediate_size": 6912, "num_attention_heads": 4,
                   "head_dim": 256, "rms_norm_eps": 1e-6, "vocab_size": 262144, "num_key_value_heads": 1,
                   "rope_theta": 1000000.0, "rope_local_base_freq": 10000.0, "query_pre_attn_scalar": 256.0,
                   "sliding_window": 512, "sliding_window_pattern": 6, "max_position_embeddings": 32768}


def gemma3_unconverted(values, c):
    """A vision-language export: every text tensor under "language_model.", a vision tower beside
    it, the embedding padded to vocab_size + 64 rows and no head."""
    out = {"language_model." + name: w for name, w in values.items() if name != "lm_head.weight"}
    embed = out["language_model.model.embed_tokens.weight"]
    out["language_model.model.embed_tokens.weight"] = np.concatenate([embed, np.ones((64, embed.shape[1]))])
    out["vision_tower.encoder.layers.0.weight"] = np.ones((8, 8))
    out["multi_modal_projector.mm_input_projection_weight"] = np.ones((8, 8))
    return out


def gemma3_case(name, text, quantized, tokens, nested, model_type):
    c = dict(GEMMA3_DEFAULTS, **text)
    stored, values = base.materialise(gemma_spec(c, True, True, False), quantized)
    # The converted layout has no head: sanitize ties it to the embedding.
    values["lm_head.weight"] = values["model.embed_tokens.weight"]
    text = dict(text, model_type="gemma3_text" if nested else model_type)
    config = {"model_type": model_type, "text_config": text} if nested else text
    return {"name": name, "model_type": model_type, "config": quantized_config(config, quantized), "stored": stored,
            "unconverted": gemma3_unconverted(values, c), "logits": ref.gemma3_text(tokens, values, c), "tokens": tokens,
            "window": c["sliding_window"]}


def gemma3n_spec(c):
    h, n, big_n, p_dim = c["hidden_size"], c["altup_num_inputs"], c["num_hidden_layers"], c["hidden_size_per_layer_input"]
    heads, kv, d, rank = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"], c["laurel_rank"]
    sizes = c["intermediate_size"] if isinstance(c["intermediate_size"], list) else [c["intermediate_size"]] * big_n
    lm = "language_model."
    spec = {lm + "embed_tokens.weight": ((c["vocab_size"], h), "embed"),
            lm + "embed_tokens_per_layer.weight": ((c["vocab_size_per_layer_input"], big_n * p_dim), "embed"),
            lm + "per_layer_model_projection.weight": ((big_n * p_dim, h), "linear"),
            lm + "per_layer_projection_norm.weight": ((p_dim,), "norm"), lm + "norm.weight": ((h,), "norm")}
    for j in range(n - 1):
        spec[f"{lm}altup_projections.{j}.weight"] = ((h, h), "linear")
        spec[f"{lm}altup_unembed_projections.{j}.weight"] = ((h, h), "linear")
    for i in range(big_n):
        p, a = f"{lm}layers.{i}.", f"{lm}layers.{i}.self_attn."
        spec.update({a + "q_proj.weight": ((heads * d, h), "linear"), a + "k_proj.weight": ((kv * d, h), "linear"),
                     a + "v_proj.weight": ((kv * d, h), "linear"), a + "o_proj.weight": ((h, heads * d), "linear"),
                     a + "q_norm.weight": ((d,), "norm"), a + "k_norm.weight": ((d,), "norm"),
                     p + "mlp.gate_proj.weight": ((sizes[i], h), "linear"), p + "mlp.up_proj.weight": ((sizes[i], h), "linear"),
                     p + "mlp.down_proj.weight": ((h, sizes[i]), "linear"),
                     p + "altup.correct_output_scale": ((h,), "norm"), p + "altup.correction_coefs.weight": ((n, n), "linear"),
                     p + "altup.prediction_coefs.weight": ((n * n, n), "linear"),
                     p + "altup.modality_router.weight": ((n, h), "linear"), p + "altup.router_norm.weight": ((h,), "norm"),
                     p + "laurel.linear_left.weight": ((rank, h), "linear"), p + "laurel.linear_right.weight": ((h, rank), "linear"),
                     p + "laurel.post_laurel_norm.weight": ((h,), "norm"),
                     p + "per_layer_input_gate.weight": ((p_dim, h), "linear"),
                     p + "per_layer_projection.weight": ((h, p_dim), "linear"),
                     p + "post_per_layer_input_norm.weight": ((h,), "norm")})
        for norm in ("input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm"):
            spec[p + norm + ".weight"] = ((h,), "norm")
    return spec


def gemma3n_unconverted(values, c):
    """The multimodal export: "model.language_model." names, an embedding padded past vocab_size,
    vision and audio towers beside the text."""
    out = {"model." + name: w for name, w in values.items()}
    embed = out["model.language_model.embed_tokens.weight"]
    out["model.language_model.embed_tokens.weight"] = np.concatenate([embed, np.ones((64, embed.shape[1]))])
    out["model.vision_tower.timm_model.conv_stem.weight"] = np.ones((8, 8))
    out["model.audio_tower.subsample.weight"] = np.ones((8, 8))
    out["model.embed_vision.embedding.weight"] = np.ones((8, 8))
    return out


GEMMA3N_TINY = {"hidden_size": 64, "num_hidden_layers": 6, "intermediate_size": [96, 64, 96, 80, 96, 64],
                "num_attention_heads": 4, "head_dim": 32, "rms_norm_eps": 1e-6, "vocab_size": 256, "num_key_value_heads": 2,
                "num_kv_shared_layers": 2, "vocab_size_per_layer_input": 200, "sliding_window": 4,
                "max_position_embeddings": 32768, "rope_local_base_freq": 500.0, "rope_theta": 10000.0,
                "final_logit_softcapping": 8.0,
                "layer_types": ["sliding_attention", "full_attention"] * 3,
                "activation_sparsity_pattern": [0.95, 0, 0, 0.5, 0, 0], "hidden_size_per_layer_input": 8,
                "altup_num_inputs": 4, "altup_coef_clip": 0.5, "altup_correct_scale": True, "altup_active_idx": 0,
                "laurel_rank": 2, "query_pre_attn_scalar": 256, "rope_scaling": None, "sliding_window_pattern": None}


def gemma3n_case(name, text, quantized, tokens, nested):
    stored, values = base.materialise(gemma3n_spec(text), quantized)
    text = dict(text, model_type="gemma3n_text" if nested else "gemma3n")
    config = {"model_type": "gemma3n", "text_config": text} if nested else text
    return {"name": name, "model_type": "gemma3n", "config": quantized_config(config, quantized), "stored": stored,
            "unconverted": gemma3n_unconverted(values, text), "logits": ref.gemma3n(tokens, values, text),
            "tokens": tokens, "window": text["sliding_window"]}


def build_cases():
    tokens = lambda name, count: base.tokens_for(name, count, 256)
    cases = []
    cfg = dict(TINY, model_type="gemma", rope_theta=5000.0)
    cases.append(dict(gemma_case("gemma", cfg, {"model.embed_tokens", "model.layers.1.mlp.up_proj"}, tokens("gemma", 16),
                                 False), chunk=5, decode=3))
    # Soft caps small enough to bend the scores and logits.
    cfg = dict(TINY, model_type="gemma2", num_hidden_layers=3, attn_logit_softcapping=2.0, final_logit_softcapping=3.0,
               query_pre_attn_scalar=24.0)
    cases.append(dict(gemma_case("gemma2", cfg, {"model.layers.0.self_attn.q_proj"}, tokens("gemma2", 16), True),
                      chunk=6, decode=3))
    # Pattern 3: layers 2 and 5 global (linear rope scaling), the rest local with a window of 4.
    text = dict(TINY, num_hidden_layers=6, sliding_window=4, sliding_window_pattern=3, query_pre_attn_scalar=32.0,
                rope_scaling={"type": "linear", "factor": 2.0}, rope_local_base_freq=500.0)
    cases.append(dict(gemma3_case("gemma3_text", text, {"model.embed_tokens", "model.layers.2.self_attn.k_proj"},
                                  tokens("gemma3_text", 22), False, "gemma3_text"), chunk=7, decode=5))
    text = dict(TINY, num_hidden_layers=4, sliding_window=5, sliding_window_pattern=2)
    cases.append(dict(gemma3_case("gemma3", text, set(), tokens("gemma3", 20), True, "gemma3"), chunk=6, decode=4))
    # The real Gemma 3 tokenizer's id space, for the chat-session test; a window of 8 that a chat's
    # first turn passes. No unconverted export of its 17M-entry embedding.
    # Heads of 64 take the application's key-value groups of 64.
    text = dict(TINY, num_hidden_layers=4, vocab_size=262144, sliding_window=8, sliding_window_pattern=2, head_dim=64)
    chat = gemma3_case("gemma3_chat", text, {"model.embed_tokens"}, base.tokens_for("gemma3_chat", 20, 262144), False,
                       "gemma3_text")
    cases.append(dict(chat, unconverted=None, chunk=9, decode=2, kv_group=64))
    # Four streams, two layers reading earlier caches, sparse MLPs, per-layer ids past the table.
    cases.append(dict(gemma3n_case("gemma3n", GEMMA3N_TINY, {"language_model.layers.1.mlp.gate_proj"},
                                   tokens("gemma3n", 20), False), chunk=6, decode=4))
    # Nested keys, two streams with the second active, one MLP width, no sparsity, quantized tables.
    text = dict(GEMMA3N_TINY, num_hidden_layers=4, intermediate_size=96, num_kv_shared_layers=1, altup_num_inputs=2,
                altup_active_idx=1, altup_coef_clip=None, altup_correct_scale=False, sliding_window=5,
                layer_types=["full_attention", "sliding_attention", "full_attention", "sliding_attention"])
    del text["activation_sparsity_pattern"]
    cases.append(dict(gemma3n_case("gemma3n_nested", text, {"language_model.embed_tokens", "language_model.embed_tokens_per_layer"},
                                   tokens("gemma3n_nested", 20), True), chunk=6, decode=4))
    return cases


def build(outdir):
    root = outdir / "llm"
    names = []
    for case in build_cases():
        folder = root / case["name"]
        base.write_folder(folder / "converted", case["config"], case["stored"])
        layouts = ["converted"]
        if case.get("unconverted"):
            config = {k: v for k, v in case["config"].items() if k != "quantization"}
            base.write_folder(folder / "unconverted", config, base.f32_tensors(case["unconverted"]))
            layouts.append("unconverted")
        logits = np.asarray(case["logits"], dtype=np.float32)[None]
        save_safetensors(folder / "expected.safetensors", {"logits": Tensor(logits, "F32")})
        manifest = {"model_type": case["model_type"], "tokens": [int(x) for x in case["tokens"]], "chunk": case["chunk"],
                    "decode": case["decode"], "layouts": layouts, "window": case.get("window", 0),
                    "kv_group": case.get("kv_group", 32)}
        write_atomically(folder / "case.json", json.dumps(manifest).encode())
        names.append(case["name"])
    write_atomically(root / "gemma_cases.json", json.dumps(names).encode())
