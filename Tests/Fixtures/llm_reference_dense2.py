"""Float64 reference forwards of the dense decoders of fixtures_llm_dense2.py, composed from the
shared blocks of llm_reference.py.

An architecture is described by a dict `a` (built per architecture in fixtures_llm_dense2.py from
its configuration, the way its definition reads):
  body, embed, layers, norm, head    key names ("model", "embed_tokens", "layers", "norm", "lm_head";
                                     head None when the embedding is the head)
  norm_kind, eps                     "rms" or "layer" (with bias) for every norm
  layout                             "pre" | "post" | "sandwich" | "parallel" | "bare", with the norm
                                     names in `norms` (in, post_attn, pre_ff, post_ff)
  attn_key, mlp_key                  the layer's sublayer names
  embed_scale, residual_scale, logit_scale
  attention(i)                       layer i's attention: heads, kv_heads, head_dim, qkv ("separate",
                                     "contiguous" or "grouped"), names, qk_norm (bool), rope (None or
                                     dims, base, traditional, scale), scale, window, own_norm,
                                     sub_norm (an RMS norm of the output before the projection)
  mlp                                kind ("gated", "fused", "xielu"), names, activation, own_norm,
                                     sub_norm (an RMS norm of the inner activations)
Weights are float64 arrays by checkpoint name (quantized ones dequantized).
"""
import numpy as np

import llm_reference as ref
from llm_reference import layer_norm, linear, rms_norm


def norm(x, w, name, a):
    if a["norm_kind"] == "layer":
        return layer_norm(x, w[name + ".weight"], w[name + ".bias"], a["eps"])
    return rms_norm(x, w[name + ".weight"], a["eps"])


def attention(x, w, p, s, a):
    """One attention sublayer at prefix p ("...self_attn.") with spec s."""
    t = x.shape[0]
    n, m, d = s["heads"], s["kv_heads"], s["head_dim"]
    names = s["names"]
    if s.get("own_norm"):
        x = norm(x, w, p + "norm", a)
    if s["qkv"] == "separate":
        q, k, v = (linear(x, w[p + names[i] + ".weight"], w.get(p + names[i] + ".bias")) for i in "qkv")
    else:
        y = linear(x, w[p + names["qkv"] + ".weight"], w.get(p + names["qkv"] + ".bias"))
        if s["qkv"] == "contiguous":
            q, k, v = y[:, :n * d], y[:, n * d:(n + m) * d], y[:, (n + m) * d:]
        else:  # per key-value head: [n / m query heads, key, value]
            g = n // m
            y = y.reshape(t, m, g + 2, d)
            q, k, v = y[:, :, :g].reshape(t, n * d), y[:, :, g], y[:, :, g + 1]
    q, k, v = q.reshape(t, n, d), k.reshape(t, m, d), v.reshape(t, m, d)
    if s.get("qk_norm"):
        q = rms_norm(q, w[p + "q_norm.weight"], a["eps"])
        k = rms_norm(k, w[p + "k_norm.weight"], a["eps"])
    q, k, v = (np.transpose(z, (1, 0, 2)) for z in (q, k, v))
    r = s.get("rope")
    if r:
        q = ref.rope(q, r["dims"], r["base"], traditional=r["traditional"], scale=r.get("scale", 1.0))
        k = ref.rope(k, r["dims"], r["base"], traditional=r["traditional"], scale=r.get("scale", 1.0))
    scale = s.get("scale") or d ** -0.5
    out = np.transpose(ref.causal_attention(q, k, v, scale, s.get("window")), (1, 0, 2)).reshape(t, n * d)
    if s.get("sub_norm"):
        out = rms_norm(out, w[p + "attn_sub_norm.weight"], a["eps"])
    return linear(out, w[p + names["o"] + ".weight"], w.get(p + names["o"] + ".bias"))


def mlp(x, w, p, s, a):
    names = s["names"]
    if s.get("own_norm"):
        x = norm(x, w, p + "norm", a)

    def lin(name, z):
        return linear(z, w[p + names[name] + ".weight"], w.get(p + names[name] + ".bias"))
    if s["kind"] == "xielu":
        act = p + "act_fn."
        return lin("down", ref.xielu(lin("up", x), w[act + "alpha_p"], w[act + "alpha_n"], w[act + "beta"], w[act + "eps"]))
    if s["kind"] == "fused":
        gu = linear(x, w[p + "gate_up_proj.weight"])
        half = gu.shape[-1] // 2
        gate, up = gu[:, :half], gu[:, half:]
    else:
        gate, up = lin("gate", x), lin("up", x)
    inner = ref.ACTIVATIONS[s.get("activation", "silu")](gate) * up
    if s.get("sub_norm"):
        inner = rms_norm(inner, w[p + "ffn_sub_norm.weight"], a["eps"])
    return lin("down", inner)


def layer(h, w, p, i, a):
    nm = a["norms"]

    def att(z):
        return attention(z, w, p + a["attn_key"] + ".", a["attention"](i), a)

    def ff(z):
        return mlp(z, w, p + a["mlp_key"] + ".", a["mlp"], a)
    s = a.get("residual_scale", 1.0)
    layout = a["layout"]
    if layout == "pre":
        h = h + s * att(norm(h, w, p + nm["in"], a))
        return h + s * ff(norm(h, w, p + nm["post_attn"], a))
    if layout == "post":
        h = h + norm(att(h), w, p + nm["post_attn"], a)
        return h + norm(ff(h), w, p + nm["post_ff"], a)
    if layout == "sandwich":
        h = h + norm(att(norm(h, w, p + nm["in"], a)), w, p + nm["post_attn"], a)
        return h + norm(ff(norm(h, w, p + nm["pre_ff"], a)), w, p + nm["post_ff"], a)
    if layout == "parallel":
        x = norm(h, w, p + nm["in"], a)
        return att(x) + ff(x) + h
    if layout == "bare":
        h = h + att(h)
        return h + ff(h)
    raise ValueError(layout)


def decoder(tokens, w, a, layers):
    """Embedding (times embed_scale), the layers, the final norm, the head (times logit_scale)."""
    b = a["body"] + "."
    embedding = w[b + a["embed"] + ".weight"]
    h = embedding[tokens] * a.get("embed_scale", 1.0)
    for i in range(layers):
        h = layer(h, w, f"{b}{a['layers']}.{i}.", i, a)
    h = norm(h, w, b + a["norm"], a)
    head = embedding if a["head"] is None else w[a["head"] + ".weight"]
    return (h @ head.T) * a.get("logit_scale", 1.0)


def baichuan_attention(x, w, p, n, k, d, theta, window):
    """W_pack -> q, raw k, v; keys and values through the two-tap causal convolution per kv head
    (w0 on the previous position, zero before the first), q and convolved keys rotated."""
    t, e = x.shape
    y = linear(x, w[p + "W_pack.weight"])
    q = np.transpose(y[:, :e].reshape(t, n, d), (1, 0, 2))
    kr = np.transpose(y[:, e:e + k * d].reshape(t, k, d), (1, 0, 2))
    vr = np.transpose(y[:, e + k * d:].reshape(t, k, d), (1, 0, 2))

    def conv(u, weight):
        taps = weight.reshape(k, -1)
        previous = np.concatenate([np.zeros((k, 1, d)), u[:, :-1]], axis=1)
        return previous * taps[:, 0, None, None] + u * taps[:, 1, None, None]
    kc, vc = conv(kr, w[p + "conv_k"]), conv(vr, w[p + "conv_v"])
    out = ref.causal_attention(ref.rope(q, d, theta), ref.rope(kc, d, theta), vc, d ** -0.5, window)
    return linear(np.transpose(out, (1, 0, 2)).reshape(t, n * d), w[p + "o_proj.weight"])


def baichuan_m1(tokens, w, c):
    """Pre-norm layers of W_pack attention (per-layer heads and window) and the gated SiLU MLP; the
    head's rows normalised as loading does."""
    eps, h = c["rms_norm_eps"], w["model.embed_tokens.weight"][tokens]
    for i in range(c["num_hidden_layers"]):
        p = f"model.layers.{i}."
        swa = i in c["sliding_window_layers"]
        n = c.get("num_swa_attention_heads", c["num_attention_heads"]) if swa else c["num_attention_heads"]
        k = c.get("num_swa_key_value_heads", c["num_key_value_heads"]) if swa else c["num_key_value_heads"]
        x = rms_norm(h, w[p + "input_layernorm.weight"], eps)
        h = h + baichuan_attention(x, w, p + "self_attn.", n, k, c["hidden_size"] // n, c["rope_theta"],
                                   c["sliding_window"] if swa else None)
        h = h + ref.gated_mlp(rms_norm(h, w[p + "post_attention_layernorm.weight"], eps), w, p + "mlp.")
    h = rms_norm(h, w["model.norm.weight"], eps)
    if c["tie_word_embeddings"]:
        return h @ w["model.embed_tokens.weight"].T
    head = w["lm_head.weight"].astype(np.float32)
    head = head / (np.sqrt((head * head).sum(-1, keepdims=True)) + np.float32(1e-7))
    return h @ head.astype(np.float64).T
