"""Float64 references of the dense decoders, composed from the blocks of llm_reference.py.

Each function takes token ids, the float64 weights by checkpoint name and the configuration as
a dict with every default resolved (fixtures_llm_dense.py), and returns the logits [T, V]. They
follow each architecture's definition: where its norms sit, which attention options it uses,
its MLP kind and its head.
"""
import numpy as np

from llm_reference import attention, gated_mlp, layer_norm, linear, plain_mlp, rms_norm


def decoder(tokens, w, body, layers, layer, final_norm, head):
    """Embedding "<body>.<embed>", `layers` calls of layer(h, i), final_norm(h), head(h)."""
    h = w[body][tokens]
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
