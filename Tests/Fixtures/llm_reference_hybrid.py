"""Float64 numpy reference of the hybrid architectures' blocks (state-space mixers, short
convolutions, their routers) and their forward passes, composed from llm_reference's blocks the
way the architectures compose them. Conventions as in llm_reference.py: weights by converted
tensor name, activations [T, H] for one sequence, `c` the resolved configuration."""
import numpy as np

from llm_reference import attention, causal_depthwise_conv, gated_mlp, linear, rms_norm, sigmoid, silu, softmax, softplus


# ---------------------------------------------------------------- selective state space

def ssm_recurrence(x, a_log, b, c, d, dt, dt_bias, limit, state=None, mask=None):
    """Mamba2 token by token. x [T, H, P]; b, c [T, G, N]; dt [T, H] raw; state [H, P, N].
    Per head h (group h // (H // G)): s = exp(A dt) s + dt x outer B; y = s C + D x, with
    A = -exp(A_log) and dt = clip(softplus(dt + dt_bias)). Masked tokens leave the state alone."""
    t_len, heads, p = x.shape
    groups, n = b.shape[1], b.shape[2]
    per_group = heads // groups
    s = np.zeros((heads, p, n)) if state is None else state.copy()
    y = np.zeros((t_len, heads, p))
    step = np.clip(softplus(dt + dt_bias), limit[0], limit[1])
    a = -np.exp(a_log)
    for t in range(t_len):
        if mask is not None and not mask[t]:
            continue
        for h in range(heads):
            g = h // per_group
            s[h] = np.exp(a[h] * step[t, h]) * s[h] + step[t, h] * np.outer(x[t, h], b[t, g])
            y[t, h] = s[h] @ c[t, g] + d[h] * x[t, h]
    return y, s


def mamba2_norm(y, z, weight, gate, group_size, eps):
    """The mixer's closing norm: "norm_then_gate" rms(y) w silu(z); "gate_then_norm" rms per group
    of y silu(z), times w; None: y silu(z)."""
    if gate is None:
        return y * silu(z)
    if gate == "norm_then_gate":
        return rms_norm(y, weight, eps) * silu(z)
    g = y * silu(z)
    shape = g.shape
    g = rms_norm(g.reshape(*shape[:-1], shape[-1] // group_size, group_size), None, eps).reshape(shape)
    return g * weight


def mamba2_mixer(x, w, p, m):
    """Mamba2 mixer over one sequence; m: heads, head_dim, state, groups, limit, gate, group_size, eps."""
    t = x.shape[0]
    heads, hd, n, groups = m["heads"], m["head_dim"], m["state"], m["groups"]
    inner, gn = heads * hd, groups * n
    proj = linear(x, w[p + "in_proj.weight"], w.get(p + "in_proj.bias"))
    z, xbc, dt = proj[:, :inner], proj[:, inner:2 * inner + 2 * gn], proj[:, 2 * inner + 2 * gn:]
    xbc = causal_depthwise_conv(xbc, w[p + "conv1d.weight"])
    if p + "conv1d.bias" in w:
        xbc = xbc + w[p + "conv1d.bias"]
    xbc = silu(xbc)
    hs = xbc[:, :inner].reshape(t, heads, hd)
    bm = xbc[:, inner:inner + gn].reshape(t, groups, n)
    cm = xbc[:, inner + gn:].reshape(t, groups, n)
    y, _ = ssm_recurrence(hs, w[p + "A_log"], bm, cm, w[p + "D"], dt, w[p + "dt_bias"], m["limit"])
    y = mamba2_norm(y.reshape(t, inner), z, w.get(p + "norm.weight"), m["gate"], m["group_size"] or inner, m["eps"])
    return linear(y, w[p + "out_proj.weight"], w.get(p + "out_proj.bias"))


# ---------------------------------------------------------------- architectures

def falcon_h1(tokens, w, c):
    """Both mixers on the same normalised input, summed into the residual; then the MLP."""
    eps = c["rms_norm_eps"]
    gate = None if not c["mamba_rms_norm"] else ("norm_then_gate" if c["mamba_norm_before_gate"] else "gate_then_norm")
    m = {"heads": c["mamba_n_heads"], "head_dim": c["mamba_d_head"], "state": c["mamba_d_state"],
         "groups": c["mamba_n_groups"], "limit": (0.0, np.inf), "gate": gate, "group_size": None, "eps": eps}
    a = {"heads": c["num_attention_heads"], "kv_heads": c["num_key_value_heads"], "head_dim": c["head_dim"],
         "rope_dims": c["head_dim"], "rope_theta": c["rope_theta"], "qk_norm_eps": None, "output_gate": False,
         "rope_scale": 1.0 / c["rope_scaling"] if c.get("rope_scaling") else 1.0}
    h = w["model.embed_tokens.weight"][tokens]
    for i in range(c["num_hidden_layers"]):
        p = f"model.layers.{i}."
        x = rms_norm(h, w[p + "input_layernorm.weight"], eps)
        h = h + mamba2_mixer(x, w, p + "mamba.", m) + attention(x, w, p + "self_attn.", a)
        x = rms_norm(h, w[p + "pre_ff_layernorm.weight"], eps)
        f = p + "feed_forward."
        h = h + linear(silu(linear(x, w[f + "gate_proj.weight"], w.get(f + "gate_proj.bias"))) *
                       linear(x, w[f + "up_proj.weight"], w.get(f + "up_proj.bias")), w[f + "down_proj.weight"], w.get(f + "down_proj.bias"))
    return rms_norm(h, w["model.final_layernorm.weight"], eps) @ w["lm_head.weight"].T


def renamed(w, p, names):
    """w with the tensors p + new for each (new, old) of `names` (old names of the block's own layout)."""
    out = dict(w)
    out.update({p + new: w[p + old] for new, old in names.items() if p + old in w})
    return out


def lfm2_short_conv(x, w, p):
    """B, C, X = thirds of in_proj(x); y = causal conv of B * X; out_proj(C * y)."""
    bcx = linear(x, w[p + "in_proj.weight"], w.get(p + "in_proj.bias"))
    b, c, xx = np.split(bcx, 3, axis=-1)
    y = causal_depthwise_conv(b * xx, w[p + "conv.weight"])
    if p + "conv.bias" in w:
        y = y + w[p + "conv.bias"]
    return linear(c * y, w[p + "out_proj.weight"], w.get(p + "out_proj.bias"))


def lfm2_attention(x, w, p, c):
    a = {"heads": c["num_attention_heads"], "kv_heads": c["num_key_value_heads"],
         "head_dim": c["hidden_size"] // c["num_attention_heads"], "rope_dims": c["hidden_size"] // c["num_attention_heads"],
         "rope_theta": c["rope_base"], "qk_norm_eps": c["norm_eps"], "output_gate": False}
    names = {"q_norm.weight": "q_layernorm.weight", "k_norm.weight": "k_layernorm.weight", "o_proj.weight": "out_proj.weight"}
    return attention(x, renamed(w, p, names), p, a)


def lfm2_family(tokens, w, c, feed_forward):
    """Attention or short-convolution layers, each followed by feed_forward(x, w, p, i); tied head."""
    eps = c["norm_eps"]
    h = w["model.embed_tokens.weight"][tokens]
    for i in range(c["num_hidden_layers"]):
        p = f"model.layers.{i}."
        x = rms_norm(h, w[p + "operator_norm.weight"], eps)
        if i in c["attention_layers"]:
            h = h + lfm2_attention(x, w, p + "self_attn.", c)
        else:
            h = h + lfm2_short_conv(x, w, p + "conv.")
        h = h + feed_forward(rms_norm(h, w[p + "ffn_norm.weight"], eps), w, p + "feed_forward.", i)
    h = rms_norm(h, w["model.embedding_norm.weight"], eps)
    return h @ w["model.embed_tokens.weight"].T


def lfm2(tokens, w, c):
    def mlp(x, w, p, i):
        return linear(silu(linear(x, w[p + "w1.weight"])) * linear(x, w[p + "w3.weight"]), w[p + "w2.weight"])
    return lfm2_family(tokens, w, c, mlp)


def relu2(x):
    r = np.maximum(x, 0.0)
    return r * r


def relu2_mlp(x, w, p):
    return linear(relu2(linear(x, w[p + "up_proj.weight"], w.get(p + "up_proj.bias"))), w[p + "down_proj.weight"],
                  w.get(p + "down_proj.bias"))


def group_limited_choice(scores, top_k, n_group, topk_group):
    """Indices of the top_k scores after dropping all but the topk_group groups with the highest
    sums of their two best scores."""
    s = scores.copy()
    if n_group >= 2:
        groups = s.reshape(n_group, -1)
        ranks = np.sort(groups, axis=-1)[:, -2:].sum(-1)
        for g in np.argsort(ranks, kind="stable")[:n_group - topk_group]:
            groups[g] = 0.0
        s = groups.reshape(-1)
    return np.argsort(-s, kind="stable")[:top_k]


def nemotron_h_moe(x, w, p, c):
    original = sigmoid(x @ w[p + "gate.weight"].T)
    scores = original + w[p + "gate.e_score_correction_bias"]
    k = c["num_experts_per_tok"]
    out = np.zeros_like(x)
    for t in range(x.shape[0]):
        chosen = group_limited_choice(scores[t], k, c["n_group"], c["topk_group"])
        weights = original[t, chosen]
        if k > 1 and c["norm_topk_prob"]:
            weights = weights / (weights.sum() + 1e-20)
        for e, g in zip(chosen, weights * c["routed_scaling_factor"]):
            hidden = relu2(w[p + "switch_mlp.fc1.weight"][e] @ x[t])
            out[t] += g * (w[p + "switch_mlp.fc2.weight"][e] @ hidden)
    if c.get("n_shared_experts"):
        out = out + relu2_mlp(x, w, p + "shared_experts.")
    return out


def nemotron_h(tokens, w, c):
    eps = c["layer_norm_epsilon"]
    m = {"heads": c["mamba_num_heads"], "head_dim": c["mamba_head_dim"], "state": c["ssm_state_size"],
         "groups": c["n_groups"], "limit": c["limit"], "gate": "gate_then_norm",
         "group_size": c["mamba_num_heads"] * c["mamba_head_dim"] // c["n_groups"], "eps": eps}
    a = {"heads": c["num_attention_heads"], "kv_heads": c["num_key_value_heads"], "head_dim": c["head_dim"],
         "rope_dims": 0, "rope_theta": 0.0, "qk_norm_eps": None, "output_gate": False}
    h = w["backbone.embeddings.weight"][tokens]
    for i, kind in enumerate(c["pattern"]):
        p = f"backbone.layers.{i}."
        x = rms_norm(h, w[p + "norm.weight"], eps)
        if kind == "M":
            h = h + mamba2_mixer(x, w, p + "mixer.", m)
        elif kind == "*":
            h = h + attention(x, w, p + "mixer.", a)
        elif kind == "-":
            h = h + relu2_mlp(x, w, p + "mixer.")
        else:
            h = h + nemotron_h_moe(x, w, p + "mixer.", c)
    h = rms_norm(h, w["backbone.norm_f.weight"], eps)
    return h @ (w["backbone.embeddings.weight"] if c["tie_word_embeddings"] else w["lm_head.weight"]).T


def topk_softmax_moe(x, w, p, top_k):
    """Router "router" logits, the k largest, softmax over those k; experts as stacked gated MLPs."""
    logits = linear(x, w[p + "router.weight"])
    out = np.zeros_like(x)
    for t in range(x.shape[0]):
        chosen = np.argsort(-logits[t], kind="stable")[:top_k]
        weights = softmax(logits[t, chosen])
        for e, g in zip(chosen, weights):
            hidden = silu(w[p + "switch_mlp.gate_proj.weight"][e] @ x[t]) * (w[p + "switch_mlp.up_proj.weight"][e] @ x[t])
            out[t] += g * (w[p + "switch_mlp.down_proj.weight"][e] @ hidden)
    return out


def granite_moe_hybrid(tokens, w, c):
    eps, r = c["rms_norm_eps"], c["residual_multiplier"]
    head_dim = c["hidden_size"] // c["num_attention_heads"]
    m = {"heads": c["mamba_n_heads"], "head_dim": c["mamba_d_head"], "state": c["mamba_d_state"],
         "groups": c["mamba_n_groups"], "limit": c["limit"], "gate": "gate_then_norm", "group_size": None, "eps": eps}
    rope = c.get("position_embedding_type", "rope") != "nope"
    a = {"heads": c["num_attention_heads"], "kv_heads": c["num_key_value_heads"], "head_dim": head_dim,
         "rope_dims": head_dim if rope else 0, "rope_theta": c["rope_theta"], "qk_norm_eps": None, "output_gate": False,
         "scale": c["attention_multiplier"]}
    h = w["model.embed_tokens.weight"][tokens] * c["embedding_multiplier"]
    for i, kind in enumerate(c["layer_types"]):
        p = f"model.layers.{i}."
        x = rms_norm(h, w[p + "input_layernorm.weight"], eps)
        mixed = mamba2_mixer(x, w, p + "mamba.", m) if kind == "mamba" else attention(x, w, p + "self_attn.", a)
        h = h + r * mixed
        x = rms_norm(h, w[p + "post_attention_layernorm.weight"], eps)
        if c.get("num_local_experts"):
            moe = renamed(w, p + "block_sparse_moe.", {"router.weight": "router.layer.weight"})
            f = topk_softmax_moe(x, moe, p + "block_sparse_moe.", c["num_experts_per_tok"])
            inner = linear(x, w[p + "shared_mlp.input_linear.weight"])
            a_half, c_half = np.split(inner, 2, axis=-1)
            f = f + linear(silu(a_half) * c_half, w[p + "shared_mlp.output_linear.weight"])
        else:
            f = gated_mlp(x, w, p + "mlp.")
        h = h + r * f
    h = rms_norm(h, w["model.norm.weight"], eps)
    head = w["model.embed_tokens.weight"] if c.get("tie_word_embeddings", True) else w["lm_head.weight"]
    return (h @ head.T) / c["logits_scaling"]


def jamba_mamba(x, w, p, c):
    """Mamba-1: conv and SiLU of the x half, RMS-normed time step, B and C, the per-channel scan,
    silu(z) gating."""
    t = x.shape[0]
    n, rank = c["mamba_d_state"], c["mamba_dt_rank"]
    xz = linear(x, w[p + "in_proj.weight"], w.get(p + "in_proj.bias"))
    xs, z = np.split(xz, 2, axis=-1)
    conv = causal_depthwise_conv(xs, w[p + "conv1d.weight"])
    if p + "conv1d.bias" in w:
        conv = conv + w[p + "conv1d.bias"]
    xc = silu(conv)
    proj = linear(xc, w[p + "x_proj.weight"])
    eps = c["rms_norm_eps"]
    delta = rms_norm(proj[:, :rank], w[p + "dt_layernorm.weight"], eps)
    b = rms_norm(proj[:, rank:rank + n], w[p + "b_layernorm.weight"], eps)
    cc = rms_norm(proj[:, rank + n:], w[p + "c_layernorm.weight"], eps)
    delta = softplus(linear(delta, w[p + "dt_proj.weight"], w[p + "dt_proj.bias"]))
    a = -np.exp(w[p + "A_log"])
    s = np.zeros(a.shape)
    y = np.zeros_like(xc)
    for i in range(t):
        s = s * np.exp(delta[i][:, None] * a) + (delta[i] * xc[i])[:, None] * b[i][None, :]
        y[i] = s @ cc[i] + w[p + "D"] * xc[i]
    return linear(silu(z) * y, w[p + "out_proj.weight"], w.get(p + "out_proj.bias"))


def jamba(tokens, w, c):
    eps = c["rms_norm_eps"]
    head_dim = c["hidden_size"] // c["num_attention_heads"]
    a = {"heads": c["num_attention_heads"], "kv_heads": c["num_key_value_heads"], "head_dim": head_dim, "rope_dims": 0,
         "rope_theta": 0.0, "qk_norm_eps": None, "output_gate": False}
    h = w["model.embed_tokens.weight"][tokens]
    for i, kind in enumerate(c["layers_block_type"]):
        p = f"model.layers.{i}."
        x = rms_norm(h, w[p + "input_layernorm.weight"], eps)
        h = h + (attention(x, w, p + "self_attn.", a) if kind == "attention" else jamba_mamba(x, w, p + "mamba.", c))
        x = rms_norm(h, w[p + "pre_ff_layernorm.weight"], eps)
        if c["num_experts"] >= 2:
            h = h + topk_softmax_moe(x, w, p + "feed_forward.", c["num_experts_per_tok"])
        else:
            h = h + gated_mlp(x, w, p + "feed_forward.")
    h = rms_norm(h, w["model.final_layernorm.weight"], eps)
    head = w["model.embed_tokens.weight"] if c["tie_word_embeddings"] else w["lm_head.weight"]
    return h @ head.T


def lfm2_moe(tokens, w, c):
    """Dense layers first, then experts chosen by softmax scores plus the expert bias, weighted by
    those biased scores."""
    def feed_forward(x, w, p, i):
        if i < c["num_dense_layers"]:
            return gated_mlp(x, w, p)
        scores = softmax(linear(x, w[p + "gate.weight"]))
        if c["use_expert_bias"]:
            scores = scores + w[p + "expert_bias"]
        out = np.zeros_like(x)
        for t in range(x.shape[0]):
            chosen = np.argsort(-scores[t], kind="stable")[:c["num_experts_per_tok"]]
            weights = scores[t, chosen]
            if c["norm_topk_prob"]:
                weights = weights / (weights.sum() + 1e-20)
            for e, g in zip(chosen, weights):
                hidden = silu(w[p + "switch_mlp.gate_proj.weight"][e] @ x[t]) * (w[p + "switch_mlp.up_proj.weight"][e] @ x[t])
                out[t] += g * (w[p + "switch_mlp.down_proj.weight"][e] @ hidden)
        return out
    return lfm2_family(tokens, w, c, feed_forward)
