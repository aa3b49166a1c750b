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


def gemma3n(tokens, w, c):
    """Gemma 3n text. The last num_kv_shared_layers layers attend over the keys and values of the
    last earlier layer of their kind; every query is rotated at its own position."""
    eps, n, active = c["rms_norm_eps"], c["altup_num_inputs"], c["altup_active_idx"]
    big_n, hidden, p_dim = c["num_hidden_layers"], c["hidden_size"], c["hidden_size_per_layer_input"]
    heads, kv_heads, d = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
    types = c["layer_types"]
    owners = big_n - c["num_kv_shared_layers"]
    window = c["sliding_window"] if c["sliding_window"] > 0 else 4096
    lm = "language_model."
    t = len(tokens)
    sparsity = c.get("activation_sparsity_pattern") or [0.0] * big_n

    h0 = w[lm + "embed_tokens.weight"][tokens] * np.sqrt(np.float32(hidden))
    ids = np.where((tokens >= 0) & (tokens < c["vocab_size_per_layer_input"]), tokens, 0)
    per_layer = (w[lm + "embed_tokens_per_layer.weight"][ids] * np.sqrt(np.float32(p_dim))).reshape(t, big_n, p_dim)
    proj = ref.linear(h0, w[lm + "per_layer_model_projection.weight"]) * hidden ** -0.5
    proj = ref.rms_norm(proj.reshape(t, big_n, p_dim), w[lm + "per_layer_projection_norm.weight"], eps)
    per_layer = (proj + per_layer) / np.sqrt(2.0)

    def rms(x):
        return np.sqrt((x * x).mean(-1, keepdims=True))

    def coefs(name):
        m = w[name]
        clip = c.get("altup_coef_clip")
        return np.clip(m, -clip, clip) if clip is not None else m

    def modalities(x, p):
        r = ref.rms_norm(x, w[p + "altup.router_norm.weight"], eps) / hidden
        return np.tanh(ref.linear(r, w[p + "altup.modality_router.weight"]))

    streams = [h0] + [ref.linear(h0, w[f"{lm}altup_projections.{j}.weight"]) for j in range(n - 1)]
    streams = [streams[0]] + [s * rms(h0) / np.maximum(rms(s), 1.17549435e-38) for s in streams[1:]]
    stored = {}
    for i in range(big_n):
        p = f"{lm}layers.{i}."
        a_ = p + "self_attn."
        # AltUp prediction: prediction_i = stream_i + sum_j coef[i * n + j] * stream_j.
        coef = ref.linear(modalities(streams[active], p), coefs(p + "altup.prediction_coefs.weight")).reshape(t, n, n)
        pred = [streams[k] + sum(coef[:, k, j:j + 1] * streams[j] for j in range(n)) for k in range(n)]
        a = pred[active]
        x = ref.rms_norm(a, w[p + "input_layernorm.weight"], eps)
        lo = x + ref.rms_norm(ref.linear(ref.linear(x, w[p + "laurel.linear_left.weight"]), w[p + "laurel.linear_right.weight"]),
                              w[p + "laurel.post_laurel_norm.weight"], eps)
        sliding = types[i] == "sliding_attention"
        base = c["rope_local_base_freq"] if sliding else c["rope_theta"]
        q = ref.rms_norm(ref.linear(x, w[a_ + "q_proj.weight"]).reshape(t, heads, d), w[a_ + "q_norm.weight"], eps)
        q = ref.rope(np.transpose(q, (1, 0, 2)), d, base)
        if i < owners:
            k = ref.rms_norm(ref.linear(x, w[a_ + "k_proj.weight"]).reshape(t, kv_heads, d), w[a_ + "k_norm.weight"], eps)
            v = ref.rms_norm(ref.linear(x, w[a_ + "v_proj.weight"]).reshape(t, kv_heads, d), None, eps)
            k = ref.rope(np.transpose(k, (1, 0, 2)), d, base)
            stored[types[i]] = (k, np.transpose(v, (1, 0, 2)))
        k, v = stored[types[i]]
        att = ref.causal_attention(q, k, v, 1.0, window if sliding else None)
        att = ref.linear(np.transpose(att, (1, 0, 2)).reshape(t, heads * d), w[a_ + "o_proj.weight"])
        g = a + ref.rms_norm(att, w[p + "post_attention_layernorm.weight"], eps)
        al = (g + lo) / np.sqrt(2.0)
        x = ref.rms_norm(al, w[p + "pre_feedforward_layernorm.weight"], eps)
        gate = ref.linear(x, w[p + "mlp.gate_proj.weight"])
        if sparsity[i] > 0:
            from statistics import NormalDist
            cutoff = gate.mean(-1, keepdims=True) + gate.std(-1, keepdims=True) * NormalDist().inv_cdf(sparsity[i])
            gate = np.maximum(gate - cutoff, 0.0)
        f = ref.linear(ref.gelu_tanh(gate) * ref.linear(x, w[p + "mlp.up_proj.weight"]), w[p + "mlp.down_proj.weight"])
        act = al + ref.rms_norm(f, w[p + "post_feedforward_layernorm.weight"], eps)
        # AltUp correction: corrected_k = prediction_k + (coef_k + 1) * (act - prediction_active).
        kc = ref.linear(modalities(act, p), coefs(p + "altup.correction_coefs.weight")) + 1.0
        corrected = [pred[k] + kc[:, k:k + 1] * (act - a) for k in range(n)]
        first = corrected[active]
        if c["altup_correct_scale"]:
            first = first * w[p + "altup.correct_output_scale"]
        first = ref.gelu_tanh(ref.linear(first, w[p + "per_layer_input_gate.weight"])) * per_layer[:, i, :]
        first = ref.rms_norm(ref.linear(first, w[p + "per_layer_projection.weight"]), w[p + "post_per_layer_input_norm.weight"], eps)
        streams = [corrected[0]] + [s + first for s in corrected[1:]]
    target = rms(streams[0])
    out = [streams[0]] + [ref.linear(streams[j + 1], w[f"{lm}altup_unembed_projections.{j}.weight"]) for j in range(n - 1)]
    out = [out[0]] + [s * target / np.maximum(rms(s), 1.17549435e-38) for s in out[1:]]
    h = ref.rms_norm(np.mean(out, axis=0), w[lm + "norm.weight"], eps)
    return ref.softcap(h @ w[lm + "embed_tokens.weight"].T, c["final_logit_softcapping"])
