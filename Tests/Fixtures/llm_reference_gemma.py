"""Float64 reference forwards of the Gemma family, composed from llm_reference's blocks.

Weights and configurations as in llm_reference.py. Gemma norms scale by 1 + weight.
"""
import numpy as np

import llm_reference as ref


def gemma_norm(x, w, eps):
    return ref.rms_norm(x, 1.0 + w, eps)


def gemma_attention(x, w, p, c, layer):
    """Attention of layer `layer` with the Gemma options of the resolved configuration `c`:
    q/k norms (gemma3), scale, soft-cap, window and rotary base per layer kind."""
    t = x.shape[0]
    n, m, d = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
    q = ref.linear(x, w[p + "q_proj.weight"]).reshape(t, n, d)
    k = ref.linear(x, w[p + "k_proj.weight"]).reshape(t, m, d)
    v = ref.linear(x, w[p + "v_proj.weight"]).reshape(t, m, d)
    if c.get("qk_norm"):
        q = gemma_norm(q, w[p + "q_norm.weight"], c["rms_norm_eps"])
        k = gemma_norm(k, w[p + "k_norm.weight"], c["rms_norm_eps"])
    q, k, v = (np.transpose(z, (1, 0, 2)) for z in (q, k, v))
    base, scale, window = c["layer_rope"](layer)
    q, k = ref.rope(q, d, base, scale=scale), ref.rope(k, d, base, scale=scale)
    out = ref.causal_attention(q, k, v, c["attention_scale"], window, c.get("attn_logit_softcapping"))
    return ref.linear(np.transpose(out, (1, 0, 2)).reshape(t, n * d), w[p + "o_proj.weight"])


def gemma_family(tokens, w, c, embed_scale):
    """Gemma, Gemma 2 and Gemma 3 text: pre-norm (gemma) or sandwich norms, gated MLP."""
    eps = c["rms_norm_eps"]
    h = w["model.embed_tokens.weight"][tokens] * embed_scale
    for i in range(c["num_hidden_layers"]):
        p = f"model.layers.{i}."
        a = gemma_attention(gemma_norm(h, w[p + "input_layernorm.weight"], eps), w, p + "self_attn.", c, i)
        if c["sandwich"]:
            h = h + gemma_norm(a, w[p + "post_attention_layernorm.weight"], eps)
            f = ref.gated_mlp(gemma_norm(h, w[p + "pre_feedforward_layernorm.weight"], eps), w, p + "mlp.", c["activation"])
            h = h + gemma_norm(f, w[p + "post_feedforward_layernorm.weight"], eps)
        else:
            h = h + a
            h = h + ref.gated_mlp(gemma_norm(h, w[p + "post_attention_layernorm.weight"], eps), w, p + "mlp.", c["activation"])
    h = gemma_norm(h, w["model.norm.weight"], eps)
    head = w.get("lm_head.weight", w["model.embed_tokens.weight"])
    logits = h @ head.T
    if c.get("final_logit_softcapping"):
        logits = ref.softcap(logits, c["final_logit_softcapping"])
    return logits


def gemma(tokens, w, c):
    """Gemma and Gemma 2 (with the soft-caps and query_pre_attn_scalar)."""
    c = dict(c, activation="gelu", sandwich="query_pre_attn_scalar" in c,
             attention_scale=c.get("query_pre_attn_scalar", c["head_dim"]) ** -0.5,
             layer_rope=lambda i: (c.get("rope_theta", 10000.0), 1.0, None))
    return gemma_family(tokens, w, c, np.sqrt(np.float32(c["hidden_size"])))


def bfloat16(x):
    """x rounded to bfloat16 (nearest, ties to even)."""
    bits = np.array([x], dtype=np.float32).view(np.uint32)[0]
    bits = (bits + 0x7FFF + ((bits >> 16) & 1)) & 0xFFFF0000
    return float(np.array([bits], dtype=np.uint32).view(np.float32)[0])


def gemma3_text(tokens, w, c):
    """Gemma 3 text; `c` holds every key with its default applied."""
    pattern = c["sliding_window_pattern"]
    factor = (c.get("rope_scaling") or {}).get("factor", 1.0)

    def layer_rope(i):
        if (i + 1) % pattern == 0:
            return c["rope_theta"], 1.0 / factor, None
        return c["rope_local_base_freq"], 1.0, c["sliding_window"]
    c = dict(c, activation="gelu_tanh", sandwich=True, qk_norm=True, attention_scale=c["query_pre_attn_scalar"] ** -0.5,
             layer_rope=layer_rope)
    return gemma_family(tokens, w, c, bfloat16(np.sqrt(np.float32(c["hidden_size"]))))
