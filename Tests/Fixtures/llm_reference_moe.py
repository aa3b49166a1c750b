"""Float64 references of the expert-routed decoders, composed from the blocks of llm_reference.py
and the decoder skeleton of llm_reference_dense.py.

Each architecture function takes token ids, the float64 weights by checkpoint name and the
configuration as a dict with every default resolved (fixtures_llm_moe.py), and returns the
logits [T, V]. The router is written once, token by token, from the routing rule.
"""
import numpy as np

from llm_reference import attention, causal_attention, gated_mlp, linear, rms_norm, rope, sigmoid, silu, softmax
from llm_reference_dense import decoder, heads, linear_rope_scale, ln, pre_norm, rms, tied_or_own


def sandwich(h, norm1, mixer, norm2, norm3, mlp, norm4):
    """Both sublayers between a pre- and a post-norm: h + norm2(mixer(norm1(h))), then the same
    with the MLP."""
    h = h + norm2(mixer(norm1(h)))
    return h + norm4(mlp(norm3(h)))


def route(logits, k, score="softmax", norm=True, bias=None, groups=1, topk_group=1, scaling=1.0, eps=0.0):
    """(experts, weights) of one token: scores = softmax or sigmoid of the logits; the selection
    adds `bias`; with groups, all but the topk_group groups of largest two-expert sum score 0 for
    the selection; the k best selection scores choose; the weights are the unbiased scores,
    renormalised (sum + eps) when asked, times `scaling`."""
    scores = softmax(logits) if score == "softmax" else sigmoid(logits)
    sel = scores + (0.0 if bias is None else bias)
    if groups > 1 and topk_group < groups:
        g = sel.reshape(groups, -1)
        group_scores = np.sort(g, axis=-1)[:, -2:].sum(-1)
        keep = np.argsort(-group_scores, kind="stable")[:topk_group]
        mask = np.zeros(groups, bool)
        mask[keep] = True
        sel = np.where(mask[:, None], g, 0.0).reshape(-1)
    chosen = np.argsort(-sel, kind="stable")[:k]
    weights = scores[chosen]
    if norm:
        weights = weights / (weights.sum() + eps)
    return chosen, weights * scaling


def routed_experts(x, w, p, router, activation=silu, combine=None):
    """Sum over each token's chosen experts (router(x[t]) -> (experts, weights)) of the stacked
    gated MLP p + "{gate,up,down}_proj" (biases where the weights hold them)."""
    def proj(name, e, z):
        return linear(z, w[p + name + ".weight"][e], w[p + name + ".bias"][e] if p + name + ".bias" in w else None)
    out = np.zeros_like(x)
    for t in range(x.shape[0]):
        for e, s in zip(*router(t)):
            g, u = proj("gate_proj", e, x[t]), proj("up_proj", e, x[t])
            out[t] += s * proj("down_proj", e, combine(g, u) if combine else activation(g) * u)
    return out


def softmax_moe(x, w, p, k, norm, experts="switch_mlp."):
    logits = linear(x, w[p + "gate.weight"])
    return routed_experts(x, w, p + experts, lambda t: route(logits[t], k, norm=norm))


# ---------------------------------------------------------------- architectures

def qwen3_moe(tokens, w, c):
    eps = c["rms_norm_eps"]
    a = heads(c, c["head_dim"], qk_norm_eps=eps, rope_scale=linear_rope_scale(c.get("rope_scaling")))

    def mlp(x, i, p):
        if c["num_experts"] > 0 and i not in c["mlp_only_layers"] and (i + 1) % c["decoder_sparse_step"] == 0:
            return softmax_moe(x, w, p, c["num_experts_per_tok"], c["norm_topk_prob"])
        return gated_mlp(x, w, p)

    def layer(h, i):
        p = f"model.layers.{i}."
        return pre_norm(h, rms(w, p + "input_layernorm.weight", eps), lambda x: attention(x, w, p + "self_attn.", a),
                        rms(w, p + "post_attention_layernorm.weight", eps), lambda x: mlp(x, i, p + "mlp."))
    return decoder(tokens, w, "model.embed_tokens.weight", c["num_hidden_layers"], layer, rms(w, "model.norm.weight", eps),
                   tied_or_own(w, c))


def olmoe(tokens, w, c):
    eps = c["rms_norm_eps"]
    d = c.get("head_dim") or c["hidden_size"] // c["num_attention_heads"]
    a = heads(c, d, qk_norm_eps=eps, qk_norm="whole", rope_traditional=c["rope_traditional"],
              rope_scale=linear_rope_scale(c.get("rope_scaling")))

    def layer(h, i):
        p = f"model.layers.{i}."
        return pre_norm(h, rms(w, p + "input_layernorm.weight", eps), lambda x: attention(x, w, p + "self_attn.", a),
                        rms(w, p + "post_attention_layernorm.weight", eps),
                        lambda x: softmax_moe(x, w, p + "mlp.", c["num_experts_per_tok"], c["norm_topk_prob"]))
    return decoder(tokens, w, "model.embed_tokens.weight", c["num_hidden_layers"], layer, rms(w, "model.norm.weight", eps),
                   tied_or_own(w, c))


def su_scaled_rope_options(c, d):
    """Periods long_factor_j * base^(2j / d) and the channel scale of the long-context rotation."""
    scaling = c.get("rope_scaling") or {}
    long = np.asarray(scaling.get("long_factor", [1.0]), np.float64) * np.ones(d // 2)
    periods = long * c["rope_theta"] ** (np.arange(d // 2) * 2.0 / d)
    if scaling.get("long_mscale") is not None:
        scale = scaling["long_mscale"]
    else:
        r = c["max_position_embeddings"] / c["original_max_position_embeddings"]
        scale = 1.0 if r < 1 else np.sqrt(1 + np.log(r) / np.log(c["original_max_position_embeddings"]))
    return {"rope_periods": periods, "rope_prescale": scale}


def phimoe(tokens, w, c):
    eps = c["rms_norm_eps"]
    d = c["hidden_size"] // c["num_attention_heads"]
    a = heads(c, d, **su_scaled_rope_options(c, d))

    def moe(x, p):
        # The softmax over the k best logits only.
        logits = linear(x, w[p + "gate.weight"])

        def router(t):
            chosen = np.argsort(-logits[t], kind="stable")[:c["num_experts_per_tok"]]
            return chosen, softmax(logits[t][chosen])
        return routed_experts(x, w, p + "switch_mlp.", router)

    def layer(h, i):
        p = f"model.layers.{i}."
        return pre_norm(h, ln(w, p + "input_layernorm", eps), lambda x: attention(x, w, p + "self_attn.", a),
                        ln(w, p + "post_attention_layernorm", eps), lambda x: moe(x, p + "block_sparse_moe."))
    return decoder(tokens, w, "model.embed_tokens.weight", c["num_hidden_layers"], layer, ln(w, "model.norm", eps),
                   lambda h: linear(h, w["lm_head.weight"], w["lm_head.bias"]))


def minimax(tokens, w, c):
    eps = c["rms_norm_eps"]
    d = c.get("head_dim") or c["hidden_size"] // c["num_attention_heads"]
    a = heads(c, d, rope_dims=c["rotary_dim"], qk_norm_eps=eps if c["use_qk_norm"] else None, qk_norm="whole")

    def moe(x, p):
        logits = linear(x, w[p + "gate.weight"])
        bias = w[p + "e_score_correction_bias"]
        return routed_experts(x, w, p + "switch_mlp.", lambda t: route(logits[t], c["num_experts_per_tok"], "sigmoid",
                                                                         bias=bias, eps=1e-20))

    def layer(h, i):
        p = f"model.layers.{i}."
        return pre_norm(h, rms(w, p + "input_layernorm.weight", eps), lambda x: attention(x, w, p + "self_attn.", a),
                        rms(w, p + "post_attention_layernorm.weight", eps), lambda x: moe(x, p + "block_sparse_moe."))
    return decoder(tokens, w, "model.embed_tokens.weight", c["num_hidden_layers"], layer, rms(w, "model.norm.weight", eps),
                   tied_or_own(w, c))


def grouped_moe(x, w, p, c, activation=silu, scale_when_renormalised_only=False, eps=0.0):
    """The DeepSeek family's expert block: router "gate" (weight and e_score_correction_bias),
    sigmoid scores (softmax with scoring_func other than "sigmoid"), groups limited from n_group 2 on,
    routed experts under switch_mlp, plus "shared_experts" when n_shared_experts >= 1."""
    logits = linear(x, w[p + "gate.weight"])
    k = c["num_experts_per_tok"]
    norm = k >= 2 and c["norm_topk_prob"]
    scaling = c["routed_scaling_factor"] if norm or not scale_when_renormalised_only else 1.0
    score = "sigmoid" if c.get("scoring_func", "sigmoid") == "sigmoid" else "softmax"
    out = routed_experts(x, w, p + "switch_mlp.", lambda t: route(
        logits[t], k, score, norm, w[p + "gate.e_score_correction_bias"], c["n_group"], c["topk_group"], scaling, eps),
        activation)
    if (c.get("n_shared_experts") or 0) >= 1:
        out = out + gated_mlp(x, w, p + "shared_experts.")
    return out


def glm4_moe(tokens, w, c):
    eps = c["rms_norm_eps"]
    d = c["head_dim"] if c["head_dim"] > 0 else c["hidden_size"] // c["num_attention_heads"]
    a = heads(c, d, rope_dims=int(np.float32(c["partial_rotary_factor"]) * np.float32(d)),
              qk_norm_eps=eps if c["use_qk_norm"] else None)

    def layer(h, i):
        p = f"model.layers.{i}."
        sparse = c.get("n_routed_experts") and i >= c["first_k_dense_replace"]
        return pre_norm(h, rms(w, p + "input_layernorm.weight", eps), lambda x: attention(x, w, p + "self_attn.", a),
                        rms(w, p + "post_attention_layernorm.weight", eps),
                        lambda x: grouped_moe(x, w, p + "mlp.", c) if sparse else gated_mlp(x, w, p + "mlp."))
    return decoder(tokens, w, "model.embed_tokens.weight", c["num_hidden_layers"], layer, rms(w, "model.norm.weight", eps),
                   tied_or_own(w, c))


def bailing_moe(tokens, w, c):
    eps = c["rms_norm_eps"]
    d = c["hidden_size"] // c["num_attention_heads"]
    a = heads(c, d, rope_dims=int(np.float32(c["partial_rotary_factor"]) * np.float32(d)),
              qk_norm_eps=eps if c["use_qk_norm"] else None, names={"qkv": "query_key_value", "o": "dense"})

    def attend(x, p):
        named = dict(w)
        if c["use_qk_norm"]:
            named[p + "q_norm.weight"], named[p + "k_norm.weight"] = w[p + "query_layernorm.weight"], w[p + "key_layernorm.weight"]
        return attention(x, named, p, a)

    def moe(x, p):
        logits = linear(x, w[p + "gate.gate_proj.weight"])
        k = c["num_experts_per_tok"]
        groups = c["n_group"] if c["n_group"] > 1 else 1
        out = routed_experts(x, w, p + "switch_mlp.", lambda t: route(
            logits[t], k, "sigmoid", k >= 2 and c["norm_topk_prob"], w[p + "gate.expert_bias"], groups,
            c["topk_group"] if groups > 1 else 1, c["routed_scaling_factor"], 1e-20))
        if c["num_shared_experts"] >= 1:
            out = out + gated_mlp(x, w, p + "shared_experts.")
        return out

    def layer(h, i):
        p = f"model.layers.{i}."
        sparse = c["num_experts"] >= 1 and i >= c["first_k_dense_replace"]
        return pre_norm(h, rms(w, p + "input_layernorm.weight", eps), lambda x: attend(x, p + "attention."),
                        rms(w, p + "post_attention_layernorm.weight", eps),
                        lambda x: moe(x, p + "mlp.") if sparse else gated_mlp(x, w, p + "mlp."))
    return decoder(tokens, w, "model.word_embeddings.weight", c["num_hidden_layers"], layer, rms(w, "model.norm.weight", eps),
                   tied_or_own(w, c, "model.word_embeddings.weight"))


def latent_attention(x, w, p, c, norm_eps, traditional=True):
    """Multi-head latent attention, per-head keys and values rebuilt from the latent; rotation of
    the rotary parts (interleaved when traditional); scale from latent_scale()."""
    t, H = x.shape[0], c["num_attention_heads"]
    nope, r, dv, rank = c["qk_nope_head_dim"], c["qk_rope_head_dim"], c["v_head_dim"], c["kv_lora_rank"]
    lin = lambda z, name: linear(z, w[p + name + ".weight"], w.get(p + name + ".bias"))
    if c.get("q_lora_rank"):
        q = lin(rms_norm(lin(x, "q_a_proj"), w[p + "q_a_layernorm.weight"], norm_eps), "q_b_proj")
    else:
        q = lin(x, "q_proj")
    q = q.reshape(t, H, nope + r).transpose(1, 0, 2)
    ckv = lin(x, "kv_a_proj_with_mqa")
    latent, k_pe = ckv[:, :rank], ckv[:, rank:]
    kv = lin(rms_norm(latent, w[p + "kv_a_layernorm.weight"], norm_eps), "kv_b_proj").reshape(t, H, nope + dv).transpose(1, 0, 2)
    q_pe = rope(q[..., nope:], r, c["rope_theta"], traditional=traditional)
    k_pe = np.broadcast_to(rope(k_pe[None], r, c["rope_theta"], traditional=traditional), (H, t, r))
    keys = np.concatenate([kv[..., :nope], k_pe], -1)
    queries = np.concatenate([q[..., :nope], q_pe], -1)
    out = causal_attention(queries, keys, kv[..., nope:], latent_scale(c)).transpose(1, 0, 2).reshape(t, H * dv)
    return lin(out, "o_proj")


def latent_scale(c):
    scale = (c["qk_nope_head_dim"] + c["qk_rope_head_dim"]) ** -0.5
    s = c.get("rope_scaling") or {}
    if s.get("mscale_all_dim") and s.get("factor", 0) > 1:
        m = 0.1 * s["mscale_all_dim"] * np.log(s["factor"]) + 1
        scale *= m * m
    return scale


def clipped_silu(x):
    return np.clip(silu(x), -100.0, 100.0)


def deepseek_v3(tokens, w, c):
    eps = c["rms_norm_eps"]
    dc = dict(c, n_group=c.get("n_group") or 1, topk_group=c.get("topk_group") or 1)

    def layer(h, i):
        p = f"model.layers.{i}."
        sparse = c.get("n_routed_experts") and i >= c["first_k_dense_replace"] and i % c["moe_layer_freq"] == 0
        mlp = (lambda x: grouped_moe(x, w, p + "mlp.", dc, clipped_silu, scale_when_renormalised_only=True, eps=1e-20)) \
            if sparse else (lambda x: gated_mlp(x, w, p + "mlp."))
        return pre_norm(h, rms(w, p + "input_layernorm.weight", eps), lambda x: latent_attention(x, w, p + "self_attn.", c, 1e-5),
                        rms(w, p + "post_attention_layernorm.weight", eps), mlp)
    return decoder(tokens, w, "model.embed_tokens.weight", c["num_hidden_layers"], layer, rms(w, "model.norm.weight", eps),
                   lambda h: h @ w["lm_head.weight"].T)


def clamped_swiglu(gate, up):
    g = np.minimum(gate, 7.0)
    return g * sigmoid(1.702 * g) * (np.clip(up, -7.0, 7.0) + 1.0)


def sink_attention(x, w, p, n, m, d, dv, rope_dims, theta, window, sinks):
    """q/k/v/o projections (biases where the weights hold them), value heads of width dv, rotation
    of the first rope_dims channels, an optional window, and per-head sink logits (or None) that
    join each row's softmax unscaled and without a value."""
    t = x.shape[0]
    lin = lambda z, name: linear(z, w[p + name + ".weight"], w.get(p + name + ".bias"))
    q = rope(lin(x, "q_proj").reshape(t, n, d).transpose(1, 0, 2), rope_dims, theta)
    k = rope(lin(x, "k_proj").reshape(t, m, d).transpose(1, 0, 2), rope_dims, theta)
    v = lin(x, "v_proj").reshape(t, m, dv).transpose(1, 0, 2)
    i, j = np.arange(t)[:, None], np.arange(t)[None, :]
    allowed = (j <= i) & ((i - j < window) if window else True)
    out = np.zeros((n, t, dv))
    for h in range(n):
        s = np.where(allowed, (q[h] @ k[h // (n // m)].T) * d ** -0.5, -np.inf)
        if sinks is not None:
            s = np.concatenate([s, np.full((t, 1), sinks[h])], axis=1)
        out[h] = softmax(s)[:, :t] @ v[h // (n // m)]
    return lin(out.transpose(1, 0, 2).reshape(t, n * dv), "o_proj")


def gpt_oss(tokens, w, c):
    eps = c["rms_norm_eps"]

    def moe(x, p):
        logits = linear(x, w[p + "router.weight"], w[p + "router.bias"])

        def router(t):
            chosen = np.argsort(-logits[t], kind="stable")[:c["num_experts_per_tok"]]
            return chosen, softmax(logits[t][chosen])
        return routed_experts(x, w, p + "experts.", router, combine=clamped_swiglu)

    def layer(h, i):
        p = f"model.layers.{i}."
        sliding = c["layer_types"][i] != "full_attention" if c.get("layer_types") else i % 2 == 0
        sinks = w[p + "self_attn.sinks"]
        n, m, d = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
        attend = lambda x: sink_attention(x, w, p + "self_attn.", n, m, d, d, d, c["rope_theta"],
                                          c["sliding_window"] if sliding else None, sinks if np.any(sinks != 0) else None)
        return pre_norm(h, rms(w, p + "input_layernorm.weight", eps), attend,
                        rms(w, p + "post_attention_layernorm.weight", eps), lambda x: moe(x, p + "mlp."))
    return decoder(tokens, w, "model.embed_tokens.weight", c["num_hidden_layers"], layer, rms(w, "model.norm.weight", eps),
                   lambda h: h @ w["lm_head.weight"].T)


def mimo_v2_flash(tokens, w, c):
    eps = c["layernorm_epsilon"]

    def layer(h, i):
        p = f"model.layers.{i}."
        if c["hybrid_layer_pattern"][i] == 1:
            n, m, d, dv, theta = (c["swa_num_attention_heads"], c["swa_num_key_value_heads"], c["swa_head_dim"],
                                  c["swa_v_head_dim"], c["swa_rope_theta"])
            window, sinks = c["sliding_window_size"], c["add_swa_attention_sink_bias"]
        else:
            n, m, d, dv, theta = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"], c["v_head_dim"], c["rope_theta"]
            window, sinks = None, c["add_full_attention_sink_bias"]
        r = int(np.float32(c["partial_rotary_factor"]) * np.float32(d))
        attend = lambda x: sink_attention(x, w, p + "self_attn.", n, m, d, dv, r, theta, window,
                                          w[p + "self_attn.attention_sink_bias"] if sinks else None)
        routed = c["moe_layer_freq"][i] == 1
        dc = dict(c, routed_scaling_factor=c.get("routed_scaling_factor", 1.0))
        return pre_norm(h, rms(w, p + "input_layernorm.weight", eps), attend, rms(w, p + "post_attention_layernorm.weight", eps),
                        lambda x: grouped_moe(x, w, p + "mlp.", dc, eps=1e-20) if routed else gated_mlp(x, w, p + "mlp."))
    return decoder(tokens, w, "model.embed_tokens.weight", c["num_hidden_layers"], layer, rms(w, "model.norm.weight", eps),
                   lambda h: h @ w["lm_head.weight"].T)


def afmoe(tokens, w, c):
    eps, d = c["rms_norm_eps"], c["head_dim"]

    def attend(x, p, i):
        sliding = c["layer_types"][i] == "sliding_attention"
        a = heads(c, d, qk_norm_eps=eps, rope_dims=d if sliding else 0, window=c["sliding_window"] if sliding else None,
                  names={"gate": "gate_proj"})
        return attention(x, w, p, a)

    def moe(x, p):
        logits = linear(x, w[p + "router.gate.weight"])
        k = c["num_experts_per_tok"]
        score = "sigmoid" if c["score_func"] == "sigmoid" else "softmax"
        groups = c["n_group"] if c["n_group"] > 1 else 1
        out = routed_experts(x, w, p + "experts.", lambda t: route(
            logits[t], k, score, c["route_norm"] and k >= 2, w[p + "expert_bias"], groups,
            c["topk_group"] if groups > 1 else 1, c["route_scale"]))
        if c["num_shared_experts"] >= 1:
            out = out + gated_mlp(x, w, p + "shared_experts.")
        return out

    def layer(h, i):
        p = f"model.layers.{i}."
        mlp = (lambda x: moe(x, p + "mlp.")) if i >= c["num_dense_layers"] else (lambda x: gated_mlp(x, w, p + "mlp."))
        return sandwich(h, rms(w, p + "input_layernorm.weight", eps), lambda x: attend(x, p + "self_attn.", i),
                        rms(w, p + "post_attention_layernorm.weight", eps), rms(w, p + "pre_mlp_layernorm.weight", eps), mlp,
                        rms(w, p + "post_mlp_layernorm.weight", eps))
    mup = (lambda h: h * float(np.sqrt(np.float32(c["hidden_size"])))) if c["mup_enabled"] else None
    return decoder(tokens, w, "model.embed_tokens.weight", len(c["layer_types"]), layer, rms(w, "model.norm.weight", eps),
                   tied_or_own(w, c), embed_norm=mup)


def latent_up_projection(wk, wv):
    """kv_b_proj [H * (nope + v), rank] from the absorbed form's embed_q [H, rank, nope] and
    unembed_out [H, v, rank]."""
    return np.concatenate([wk.transpose(0, 2, 1), wv], axis=1).reshape(-1, wk.shape[1])


def glm4_moe_lite(tokens, w, c):
    """The absorbed latent attention checked against the per-head form: kv_b_proj rebuilt from
    embed_q and unembed_out."""
    eps = c["rms_norm_eps"]
    w = dict(w)
    for i in range(c["num_hidden_layers"]):
        p = f"model.layers.{i}.self_attn."
        w[p + "kv_b_proj.weight"] = latent_up_projection(w[p + "embed_q.weight"], w[p + "unembed_out.weight"])

    def layer(h, i):
        p = f"model.layers.{i}."
        sparse = c.get("n_routed_experts") and i >= c["first_k_dense_replace"] and i % c["moe_layer_freq"] == 0
        mlp = (lambda x: grouped_moe(x, w, p + "mlp.", c)) if sparse else (lambda x: gated_mlp(x, w, p + "mlp."))
        return pre_norm(h, rms(w, p + "input_layernorm.weight", eps),
                        lambda x: latent_attention(x, w, p + "self_attn.", c, eps, c["rope_traditional"]),
                        rms(w, p + "post_attention_layernorm.weight", eps), mlp)
    return decoder(tokens, w, "model.embed_tokens.weight", c["num_hidden_layers"], layer, rms(w, "model.norm.weight", eps),
                   lambda h: h @ w["lm_head.weight"].T)
