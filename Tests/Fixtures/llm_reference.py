"""Float64 numpy reference of the language-model blocks, composed per architecture.

One function per block, written from the architectures' definitions (not from our C++), and one
forward function per architecture that composes them the way the architecture does. Weights are
a dict from checkpoint tensor name (in the runtime's converted layout, quantized tensors already
dequantized) to float64 arrays; `cfg` is the architecture's text configuration as a dict with
every value resolved (see fixtures_llm.py). Activations are [T, H] for one sequence.

Adding an architecture: write the blocks it lacks here, one function each, and a forward
function that composes them; fixtures_llm.py then builds its tiny checkpoint and expectations.
"""
import math

import numpy as np


# ---------------------------------------------------------------- elementwise

def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def silu(x):
    return x * sigmoid(x)


def softplus(x):
    return np.logaddexp(x, 0.0)


def softmax(x, axis=-1):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def gelu(x):
    return 0.5 * x * (1.0 + np.vectorize(math.erf)(x / np.sqrt(2.0)))


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x ** 3)))


def relu_squared(x):
    return np.maximum(x, 0.0) ** 2


def softcap(x, cap):
    return cap * np.tanh(x / cap)


def xielu(x, alpha_p, alpha_n, beta, eps):
    """The trainable activation: ap x^2 + beta x for x > 0, else an (exp(min(x, eps)) - 1) - an x + beta x,
    with ap = softplus(alpha_p) and an = beta + softplus(alpha_n)."""
    ap, an = softplus(alpha_p), beta + softplus(alpha_n)
    return np.where(x > 0, ap * x * x + beta * x, an * (np.exp(np.minimum(x, eps)) - 1.0) - an * x + beta * x)


ACTIVATIONS = {"silu": silu, "gelu": gelu, "gelu_tanh": gelu_tanh, "relu2": relu_squared, "relu_squared": relu_squared}


# ---------------------------------------------------------------- norms and linear layers

def layer_norm(x, weight, bias, eps):
    y = (x - x.mean(-1, keepdims=True)) / np.sqrt(x.var(-1, keepdims=True) + eps)
    return y * weight + bias


def rms_norm(x, weight, eps):
    y = x / np.sqrt((x * x).mean(-1, keepdims=True) + eps)
    return y if weight is None else y * weight


def layer_norm(x, weight, bias, eps):
    mu = x.mean(-1, keepdims=True)
    y = (x - mu) / np.sqrt(((x - mu) ** 2).mean(-1, keepdims=True) + eps)
    return y * weight + bias


def gated_rms_norm(x, gate, weight, eps):
    """rms_norm(x) * weight * silu(gate): the gate is applied after the norm."""
    return rms_norm(x, weight, eps) * silu(gate)


def linear(x, w, b=None):
    y = x @ w.T
    return y if b is None else y + b


# ---------------------------------------------------------------- positions and attention

def rope(x, dims, base, offset=0, scale=1.0, traditional=False, periods=None):
    """Rotary embedding of the first `dims` channels; x is [heads, T, D]. Pair j turns by
    position * scale / period_j (period_j = base^(2j / dims) unless `periods` gives them; a
    negative period turns the other way); pairs are (j, j + dims/2), or (2j, 2j + 1) when
    traditional."""
    half = dims // 2
    t = (np.arange(x.shape[-2], dtype=np.float64) + offset) * scale
    p = base ** (np.arange(half, dtype=np.float64) * 2.0 / dims) if periods is None else np.asarray(periods, np.float64)
    theta = t[:, None] / p[None, :]
    c, s = np.cos(theta), np.sin(theta)
    out = x.copy()
    if traditional:
        a, b = x[..., 0:dims:2], x[..., 1:dims:2]
        out[..., 0:dims:2] = a * c - b * s
        out[..., 1:dims:2] = a * s + b * c
    else:
        a, b = x[..., :half], x[..., half:dims]
        out[..., :half] = a * c - b * s
        out[..., half:dims] = a * s + b * c
    return out


def causal_attention(q, k, v, scale, window=None, cap=None):
    """q [n, T, d], k and v [m, T, d] (query head h reads kv head h // (n // m)); causal, and with
    a window each query sees at most `window` keys (itself included); scores soft-capped at `cap`
    when given."""
    n, t, _ = q.shape
    group = n // k.shape[0]
    out = np.zeros((n, t, v.shape[-1]))
    i, j = np.arange(t)[:, None], np.arange(t)[None, :]
    allowed = j <= i
    if window is not None:
        allowed &= i - j < window
    for h in range(n):
        s = (q[h] @ k[h // group].T) * scale
        if cap is not None:
            s = softcap(s, cap)
        s = np.where(allowed, s, -np.inf)
        out[h] = softmax(s) @ v[h // group]
    return out


ATTENTION_NAMES = {"q": "q_proj", "k": "k_proj", "v": "v_proj", "o": "o_proj"}


def attention(x, w, p, a):
    """Attention with the options of attention spec `a`: heads, kv_heads, head_dim, rope_dims
    (0: no rotation), rope_theta, qk_norm_eps (or None), output_gate, and optionally
      names        {"q", "k", "v", "o"} projection names; "qkv" a fused projection whose outputs
                   are all query heads, then the key heads, then the value heads; "gate" a
                   projection of x whose sigmoid multiplies the output (as output_gate does);
      qk_norm      "per_head" (default: weights [d], before the rotation), "whole" (weights over
                   the whole projection, before the split) or "plain_after_rope" (no weights);
      rope_traditional, rope_scale, rope_periods, rope_prescale (the rotated channels multiplied
                   first), see rope();
      query_scale  [T] factors of the rotated queries;
      window       sliding window of the mask;
      scale        of the scores (d^-0.5).
    Biases are used wherever the weights hold them."""
    t = x.shape[0]
    n, m, d = a["heads"], a["kv_heads"], a["head_dim"]
    names = dict(ATTENTION_NAMES, **a.get("names", {}))
    qw = n * d * (2 if a.get("output_gate") else 1)
    if "qkv" in names:
        qkv = linear(x, w[p + names["qkv"] + ".weight"], w.get(p + names["qkv"] + ".bias"))
        q, k, v = qkv[:, :qw], qkv[:, qw:qw + m * d], qkv[:, qw + m * d:]
    else:
        q = linear(x, w[p + names["q"] + ".weight"], w.get(p + names["q"] + ".bias"))
        k = linear(x, w[p + names["k"] + ".weight"], w.get(p + names["k"] + ".bias"))
        v = linear(x, w[p + names["v"] + ".weight"], w.get(p + names["v"] + ".bias"))
    norm = a.get("qk_norm", "per_head") if a["qk_norm_eps"] is not None else None
    if norm == "whole":
        q = rms_norm(q, w[p + "q_norm.weight"], a["qk_norm_eps"])
        k = rms_norm(k, w[p + "k_norm.weight"], a["qk_norm_eps"])
    gate = None
    if a.get("output_gate"):
        q = q.reshape(t, n, 2 * d)
        q, gate = q[..., :d], q[..., d:].reshape(t, n * d)
    else:
        q = q.reshape(t, n, d)
    if "gate" in names:
        gate = linear(x, w[p + names["gate"] + ".weight"])
    k, v = k.reshape(t, m, d), v.reshape(t, m, d)
    if norm == "per_head":
        q = rms_norm(q, w[p + "q_norm.weight"], a["qk_norm_eps"])
        k = rms_norm(k, w[p + "k_norm.weight"], a["qk_norm_eps"])
    q, k, v = (np.transpose(z, (1, 0, 2)) for z in (q, k, v))
    if a["rope_dims"]:
        r = a["rope_dims"]
        pre = a.get("rope_prescale", 1.0)
        q[..., :r] *= pre
        k[..., :r] *= pre
        q = rope(q, r, a["rope_theta"], 0, traditional=a.get("rope_traditional", False), scale=a.get("rope_scale", 1.0),
                 periods=a.get("rope_periods"))
        k = rope(k, r, a["rope_theta"], 0, traditional=a.get("rope_traditional", False), scale=a.get("rope_scale", 1.0),
                 periods=a.get("rope_periods"))
    if norm == "plain_after_rope":
        q = rms_norm(q, None, a["qk_norm_eps"])
        k = rms_norm(k, None, a["qk_norm_eps"])
    if a.get("query_scale") is not None:
        q = q * np.asarray(a["query_scale"])[None, :, None]
    out = np.transpose(causal_attention(q, k, v, a.get("scale", d ** -0.5), a.get("window")), (1, 0, 2)).reshape(t, n * d)
    if gate is not None:
        out = out * sigmoid(gate)
    return linear(out, w[p + names["o"] + ".weight"], w.get(p + names["o"] + ".bias"))


# ---------------------------------------------------------------- feed-forward blocks

def gated_mlp(x, w, p, activation="silu", names=("gate_proj", "up_proj", "down_proj")):
    """down(act(gate(x)) * up(x)); names (gate, up, down), or (gate_up, down) for one fused
    projection whose first half is the gate. Biases are used wherever the weights hold them."""
    act = ACTIVATIONS[activation]
    lin = lambda z, name: linear(z, w[p + name + ".weight"], w.get(p + name + ".bias"))
    if len(names) == 2:
        gate, up = np.split(lin(x, names[0]), 2, axis=-1)
    else:
        gate, up = lin(x, names[0]), lin(x, names[1])
    return lin(act(gate) * up, names[-1])


def plain_mlp(x, w, p, activation, names):
    """down(act(up(x))) over names (up, down), with biases where the weights hold them."""
    lin = lambda z, name: linear(z, w[p + name + ".weight"], w.get(p + name + ".bias"))
    return lin(ACTIVATIONS[activation](lin(x, names[0])), names[1])


def sparse_moe(x, w, p, top_k, norm_topk_prob, shared_gate=True):
    """Softmax router over all experts, the k largest kept (renormalised when asked), experts as
    stacked gated MLPs under switch_mlp, plus a shared expert scaled by a sigmoid gate."""
    probs = softmax(linear(x, w[p + "gate.weight"]))
    out = np.zeros_like(x)
    for t in range(x.shape[0]):
        chosen = np.argsort(-probs[t], kind="stable")[:top_k]
        scores = probs[t, chosen]
        if norm_topk_prob:
            scores = scores / scores.sum()
        for e, s in zip(chosen, scores):
            g = w[p + "switch_mlp.gate_proj.weight"][e]
            u = w[p + "switch_mlp.up_proj.weight"][e]
            dn = w[p + "switch_mlp.down_proj.weight"][e]
            out[t] += s * ((silu(x[t] @ g.T) * (x[t] @ u.T)) @ dn.T)
    shared = gated_mlp(x, w, p + "shared_expert.")
    if shared_gate:
        shared = sigmoid(linear(x, w[p + "shared_expert_gate.weight"])) * shared
    return out + shared


# ---------------------------------------------------------------- recurrent blocks

def causal_depthwise_conv(x, weight):
    """x [T, C], weight [C, K, 1] (the runtime's layout); K - 1 zero rows before the sequence."""
    k = weight.shape[1]
    padded = np.concatenate([np.zeros((k - 1, x.shape[1])), x], axis=0)
    return np.stack([sum(padded[t + j] * weight[:, j, 0] for j in range(k)) for t in range(x.shape[0])])


def gated_delta_recurrence(q, k, v, g, beta, state=None, mask=None):
    """The gated delta rule, token by token. q, k [T, Hk, Dk]; v [T, Hv, Dv]; g, beta [T, Hv];
    state [Hv, Dv, Dk]; mask [T]. Per value head h (key head h // (Hv // Hk)) and unmasked token t:
    S = S * g; kv = S k; S = S + ((v - kv) * beta) outer k; y = S q. Masked tokens leave S."""
    t_len, hk, dk = q.shape
    hv, dv = v.shape[1], v.shape[2]
    s = np.zeros((hv, dv, dk)) if state is None else state.copy()
    y = np.zeros((t_len, hv, dv))
    for t in range(t_len):
        if mask is not None and not mask[t]:
            continue
        for h in range(hv):
            kk, qq = k[t, h // (hv // hk)], q[t, h // (hv // hk)]
            s[h] *= g[t, h]
            kv = s[h] @ kk
            s[h] += np.outer((v[t, h] - kv) * beta[t, h], kk)
            y[t, h] = s[h] @ qq
    return y, s


def gated_delta_mix(qkv, z, b, a, w, p, c):
    """The family's gated-delta core after the projections: qkv [T, 2*Hk*Dk + Hv*Dv], z [T, Hv, Dv],
    b and a [T, Hv]."""
    hk, hv, dk, dv = c["linear_num_key_heads"], c["linear_num_value_heads"], c["linear_key_head_dim"], c["linear_value_head_dim"]
    t = qkv.shape[0]
    conv = silu(causal_depthwise_conv(qkv, w[p + "conv1d.weight"]))
    q = conv[:, :hk * dk].reshape(t, hk, dk)
    k = conv[:, hk * dk:2 * hk * dk].reshape(t, hk, dk)
    v = conv[:, 2 * hk * dk:].reshape(t, hv, dv)
    q = rms_norm(q, None, 1e-6) / dk
    k = rms_norm(k, None, 1e-6) / np.sqrt(dk)
    beta = sigmoid(b)
    g = np.exp(-np.exp(w[p + "A_log"]) * softplus(a + w[p + "dt_bias"]))
    y, _ = gated_delta_recurrence(q, k, v, g, beta)
    y = gated_rms_norm(y, z, w[p + "norm.weight"], c["rms_norm_eps"])
    return linear(y.reshape(t, hv * dv), w[p + "out_proj.weight"])


def qwen35_gated_delta(x, w, p, c):
    t = x.shape[0]
    hv, dv = c["linear_num_value_heads"], c["linear_value_head_dim"]
    qkv = linear(x, w[p + "in_proj_qkv.weight"])
    z = linear(x, w[p + "in_proj_z.weight"]).reshape(t, hv, dv)
    return gated_delta_mix(qkv, z, linear(x, w[p + "in_proj_b.weight"]), linear(x, w[p + "in_proj_a.weight"]), w, p, c)


def qwen3next_gated_delta(x, w, p, c):
    """Projections grouped per key head: [q | k | g values | g gates] and [g b | g a]."""
    t = x.shape[0]
    hk, hv, dk, dv = c["linear_num_key_heads"], c["linear_num_value_heads"], c["linear_key_head_dim"], c["linear_value_head_dim"]
    g = hv // hk
    qkvz = linear(x, w[p + "in_proj_qkvz.weight"]).reshape(t, hk, -1)
    ba = linear(x, w[p + "in_proj_ba.weight"]).reshape(t, hk, -1)
    q, k = qkvz[..., :dk], qkvz[..., dk:2 * dk]
    v = qkvz[..., 2 * dk:2 * dk + g * dv].reshape(t, hv, dv)
    z = qkvz[..., 2 * dk + g * dv:].reshape(t, hv, dv)
    b, a = ba[..., :g].reshape(t, hv), ba[..., g:].reshape(t, hv)
    qkv = np.concatenate([q.reshape(t, -1), k.reshape(t, -1), v.reshape(t, -1)], axis=-1)
    return gated_delta_mix(qkv, z, b, a, w, p, c)


# ---------------------------------------------------------------- architectures

def hybrid_attention_spec(c):
    d = c["head_dim"]
    return {"heads": c["num_attention_heads"], "kv_heads": c["num_key_value_heads"], "head_dim": d,
            "rope_dims": max(1, int(np.float32(c["partial_rotary_factor"]) * np.float32(d))),
            "rope_theta": c["rope_theta"], "qk_norm_eps": c["rms_norm_eps"], "output_gate": True}


def qwen3next_family(tokens, w, c, prefix, mixer, sparse):
    """Embedding, layers (gated delta except every full_attention_interval-th), final norm, head."""
    eps = c["rms_norm_eps"]
    h = w[prefix + "model.embed_tokens.weight"][tokens]
    for i in range(c["num_hidden_layers"]):
        p = f"{prefix}model.layers.{i}."
        x = rms_norm(h, w[p + "input_layernorm.weight"], eps)
        if (i + 1) % c["full_attention_interval"] == 0:
            h = h + attention(x, w, p + "self_attn.", hybrid_attention_spec(c))
        else:
            h = h + mixer(x, w, p + "linear_attn.", c)
        x = rms_norm(h, w[p + "post_attention_layernorm.weight"], eps)
        if sparse(i):
            h = h + sparse_moe(x, w, p + "mlp.", c["num_experts_per_tok"], c["norm_topk_prob"])
        else:
            h = h + gated_mlp(x, w, p + "mlp.")
    h = rms_norm(h, w[prefix + "model.norm.weight"], eps)
    head = w[prefix + "model.embed_tokens.weight"] if c["tie_word_embeddings"] else w[prefix + "lm_head.weight"]
    return h @ head.T


def qwen35(tokens, w, c):
    return qwen3next_family(tokens, w, c, "language_model.", qwen35_gated_delta, lambda i: c["num_experts"] > 0)


def qwen3next(tokens, w, c):
    def sparse(i):
        return (i not in c["mlp_only_layers"] and c["num_experts"] > 0 and (i + 1) % c["decoder_sparse_step"] == 0)
    return qwen3next_family(tokens, w, c, "", qwen3next_gated_delta, sparse)
