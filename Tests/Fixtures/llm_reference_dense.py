"""Float64 references of the dense decoders, composed from the blocks of llm_reference.py.

Each function takes token ids, the float64 weights by checkpoint name and the configuration as
a dict with every default resolved (fixtures_llm_dense.py), and returns the logits [T, V]. They
follow each architecture's definition: where its norms sit, which attention options it uses,
its MLP kind and its head.
"""
import numpy as np

from llm_reference import attention, gated_mlp, layer_norm, linear, plain_mlp, rms_norm


def decoder(tokens, w, embed, layers, layer, final_norm, head, embed_norm=None):
    """The embedding table `embed` (then embed_norm), `layers` calls of layer(h, i), final_norm(h), head(h)."""
    h = w[embed][tokens]
    if embed_norm:
        h = embed_norm(h)
    for i in range(layers):
        h = layer(h, i)
    return head(final_norm(h))


def pre_norm(h, norm1, mixer, norm2, mlp):
    h = h + mixer(norm1(h))
    return h + mlp(norm2(h))


def rms(w, name, eps):
    return lambda x: rms_norm(x, w[name], eps)


def ln(w, name, eps):
    return lambda x: layer_norm(x, w[name + ".weight"], w[name + ".bias"], eps)


def tied_or_own(w, c, embed="model.embed_tokens.weight"):
    table = w[embed] if c["tie_word_embeddings"] else w["lm_head.weight"]
    return lambda h: h @ table.T


def heads(c, head_dim, **options):
    a = {"heads": c["num_attention_heads"], "kv_heads": c["num_key_value_heads"], "head_dim": head_dim,
         "rope_dims": head_dim, "rope_theta": c["rope_theta"], "qk_norm_eps": None}
    a.update(options)
    return a


def linear_rope_scale(scaling):
    """1 / factor of a {"type": "linear", "factor": f} map (f may be a one-element list), else 1."""
    if not scaling or scaling.get("type") != "linear" or "factor" not in scaling:
        return 1.0
    f = scaling["factor"]
    return 1.0 / float(f[0] if isinstance(f, list) else f)


def llama_like(tokens, w, c, a_of, mlp_names=("gate_proj", "up_proj", "down_proj")):
    """The pre-norm RMS decoder of Qwen3 and its siblings, with attention spec a_of(i)."""
    eps = c["rms_norm_eps"]

    def layer(h, i):
        p = f"model.layers.{i}."
        return pre_norm(h, rms(w, p + "input_layernorm.weight", eps), lambda x: attention(x, w, p + "self_attn.", a_of(i)),
                        rms(w, p + "post_attention_layernorm.weight", eps), lambda x: gated_mlp(x, w, p + "mlp.", names=mlp_names))
    return decoder(tokens, w, "model.embed_tokens.weight", c["num_hidden_layers"], layer,
                   rms(w, "model.norm.weight", eps), tied_or_own(w, c))


def qwen3(tokens, w, c):
    a = heads(c, c["head_dim"], qk_norm_eps=c["rms_norm_eps"], rope_scale=linear_rope_scale(c.get("rope_scaling")))
    return llama_like(tokens, w, c, lambda i: a)


def qwen2(tokens, w, c):
    a = heads(c, c["hidden_size"] // c["num_attention_heads"], rope_traditional=c["rope_traditional"],
              rope_scale=linear_rope_scale(c.get("rope_scaling")))
    return llama_like(tokens, w, c, lambda i: a)


def smollm3(tokens, w, c):
    a = heads(c, c["head_dim"], rope_traditional=c["rope_traditional"])
    flags = c["no_rope_layers"]
    return llama_like(tokens, w, c, lambda i: dict(a, rope_dims=0) if i < len(flags) and flags[i] == 0 else a)


def starcoder2(tokens, w, c):
    eps = c["norm_epsilon"]
    a = heads(c, c["hidden_size"] // c["num_attention_heads"])

    def layer(h, i):
        p = f"model.layers.{i}."
        return pre_norm(h, ln(w, p + "input_layernorm", eps), lambda x: attention(x, w, p + "self_attn.", a),
                        ln(w, p + "post_attention_layernorm", eps), lambda x: plain_mlp(x, w, p + "mlp.", "gelu", ("c_fc", "c_proj")))
    return decoder(tokens, w, "model.embed_tokens.weight", c["num_hidden_layers"], layer, ln(w, "model.norm", eps),
                   tied_or_own(w, c))


def phi(tokens, w, c):
    eps = c["layer_norm_eps"]
    d = c["hidden_size"] // c["num_attention_heads"]
    a = heads(c, d, rope_dims=int(np.float32(c["partial_rotary_factor"]) * np.float32(d)), names={"o": "dense"})

    def layer(h, i):
        p = f"model.layers.{i}."
        n = ln(w, p + "input_layernorm", eps)(h)
        return attention(n, w, p + "self_attn.", a) + plain_mlp(n, w, p + "mlp.", "gelu_tanh", ("fc1", "fc2")) + h
    return decoder(tokens, w, "model.embed_tokens.weight", c["num_hidden_layers"], layer, ln(w, "model.final_layernorm", eps),
                   lambda h: linear(h, w["lm_head.weight"], w["lm_head.bias"]))


def olmo(tokens, w, c, a_of):
    """OLMo's layers: h = h + norm(attention(h)), then h = h + norm(mlp(h)); no input norms."""
    eps = c["rms_norm_eps"]

    def layer(h, i):
        p = f"model.layers.{i}."
        h = h + rms_norm(attention(h, w, p + "self_attn.", a_of(i)), w[p + "post_attention_layernorm.weight"], eps)
        return h + rms_norm(gated_mlp(h, w, p + "mlp."), w[p + "post_feedforward_layernorm.weight"], eps)
    return decoder(tokens, w, "model.embed_tokens.weight", c["num_hidden_layers"], layer, rms(w, "model.norm.weight", eps),
                   tied_or_own(w, c))


def olmo2(tokens, w, c):
    a = heads(c, c["head_dim"], qk_norm_eps=c["rms_norm_eps"], qk_norm="whole", rope_traditional=c["rope_traditional"],
              rope_scale=linear_rope_scale(c.get("rope_scaling")))
    return olmo(tokens, w, c, lambda i: a)


def olmo3(tokens, w, c):
    a = heads(c, c["head_dim"], qk_norm_eps=c["rms_norm_eps"], qk_norm="whole")
    full = dict(a, rope_scale=linear_rope_scale(c.get("rope_scaling")))
    sliding = dict(a, window=c["sliding_window"])
    return olmo(tokens, w, c, lambda i: full if c["layer_types"][i] == "full_attention" else sliding)


def mistral3(tokens, w, c):
    """Pre-norm layers over "layer_types"; queries scaled by 1 + beta ln(1 + floor(p / original))."""
    p = c.get("rope_parameters") or {}
    base = float(p.get("rope_theta", c["rope_theta"]))
    a = heads(c, c["head_dim"], rope_theta=base, rope_scale=linear_rope_scale(dict(p, type=p.get("rope_type"))))
    if "llama_4_scaling_beta" in p and "original_max_position_embeddings" in p:
        positions = np.arange(len(tokens))
        a["query_scale"] = 1 + p["llama_4_scaling_beta"] * np.log(1 + np.floor(positions / p["original_max_position_embeddings"]))
    sliding = dict(a, window=c.get("sliding_window"))
    layers = dict(c, num_hidden_layers=len(c["layer_types"]))
    return llama_like(tokens, w, layers, lambda i: sliding if c["layer_types"][i] == "sliding_attention" else a)


def phi3(tokens, w, c):
    """Fused q|k|v and gate|up projections; the long-context rotation of "su"/"longrope" maps:
    periods base^(2j/r) * long_factor_j, rotated channels first multiplied by
    sqrt(1 + ln(max / original) / ln(original))."""
    d = c["hidden_size"] // c["num_attention_heads"]
    r = int(np.float32(c["partial_rotary_factor"]) * np.float32(d))
    s = c.get("rope_scaling") or {}
    a = heads(c, d, rope_dims=r, rope_traditional=c["rope_traditional"], names={"qkv": "qkv_proj"},
              rope_scale=linear_rope_scale(s))
    if s.get("type") in ("su", "longrope") and "long_factor" in s and "short_factor" in s:
        ratio = c["max_position_embeddings"] / c["original_max_position_embeddings"]
        a.update(rope_scale=1.0, rope_traditional=False,
                 rope_periods=c["rope_theta"] ** (np.arange(0, r, 2) / r) * np.asarray(s["long_factor"]),
                 rope_prescale=1.0 if ratio <= 1 else np.sqrt(1 + np.log(ratio) / np.log(c["original_max_position_embeddings"])))
    return llama_like(tokens, w, c, lambda i: a, ("gate_up_proj", "down_proj"))


def spread(lo, hi, n):
    """OpenELM's per-layer multipliers, in float32: lo + i * (hi - lo) / (n - 1), two decimals."""
    if n == 1:
        return [np.float32(lo)]
    step = (np.float32(hi) - np.float32(lo)) / np.float32(n - 1)
    out = []
    for i in range(n):
        v = np.float32(np.float64(i) * np.float64(step) + np.float64(lo))
        r = np.float32(v * np.float32(100))
        out.append(np.float32(np.float32(np.sign(r) * np.floor(abs(r) + 0.5)) / np.float32(100)))
    return out


def make_divisible(v, divisor):
    v = np.float32(v)
    w = max(np.float32(divisor), np.float32(int((np.float32(divisor) / 2 + v) / np.float32(divisor)) * divisor))
    return int(w + divisor if w < np.float32(0.9) * v else w)


def openelm_sizes(c):
    """(query heads, kv heads, MLP width) of each layer."""
    n, dm, d = c["num_transformer_layers"], c["model_dim"], c["head_dim"]
    out = []
    for q, f in zip(spread(0.5, 1.0, n), spread(0.5, 4.0, n)):
        heads_ = make_divisible(np.float32(q) * np.float32(dm), d * 4) // d
        out.append((heads_, heads_ // 4, make_divisible(np.float32(f) * np.float32(dm), c["ffn_dim_divisor"])))
    return out


def openelm(tokens, w, c):
    eps, d = 1e-6, c["head_dim"]
    sizes = openelm_sizes(c)

    def layer(h, i):
        p = f"transformer.layers.{i}."
        a = {"heads": sizes[i][0], "kv_heads": sizes[i][1], "head_dim": d, "rope_dims": d, "rope_theta": 10000.0,
             "qk_norm_eps": eps if c["normalize_qk_projections"] else None, "names": {"qkv": "qkv_proj", "o": "out_proj"}}
        return pre_norm(h, rms(w, p + "attn_norm.weight", eps), lambda x: attention(x, w, p + "attn.", a),
                        rms(w, p + "ffn_norm.weight", eps), lambda x: gated_mlp(x, w, p + "ffn.", names=("proj_1", "proj_2")))
    head = w["transformer.token_embeddings.weight"] if c["share_input_output_layers"] else w["lm_head.weight"]
    return decoder(tokens, w, "transformer.token_embeddings.weight", c["num_transformer_layers"], layer,
                   rms(w, "transformer.norm.weight", eps), lambda h: h @ head.T)


def nanochat(tokens, w, c):
    """Parameter-free norms everywhere, the rotation reversed (negative periods), q/k normed after
    it, squared ReLU, a soft-capped own head."""
    eps = c["rms_norm_eps"]
    d = c["hidden_size"] // c["num_attention_heads"]
    a = heads(c, d, qk_norm_eps=eps, qk_norm="plain_after_rope", names={"q": "c_q", "k": "c_k", "v": "c_v", "o": "c_proj"},
              rope_periods=-(c["rope_theta"] ** (np.arange(d // 2) / (d // 2))))
    plain = lambda x: rms_norm(x, None, eps)

    def layer(h, i):
        p = f"transformer.h.{i}."
        return pre_norm(h, plain, lambda x: attention(x, w, p + "attn.", a), plain,
                        lambda x: plain_mlp(x, w, p + "mlp.", "relu_squared", ("c_fc", "c_proj")))
    cap = c["logits_softcap"]
    head = lambda h: h @ w["lm_head.weight"].T
    logits = decoder(tokens, w, "transformer.wte.weight", c["num_hidden_layers"], layer, plain, head, plain)
    return cap * np.tanh(logits / cap) if cap > 0 else logits
