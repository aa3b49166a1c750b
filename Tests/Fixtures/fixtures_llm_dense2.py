"""llm/: tiny checkpoints of the dense decoders Llama, Mistral, MiMo, MiniCPM, Granite, Apertus,
Exaone4, GLM4, InternLM2, Lille130m, Cohere and Ernie45 (with BaichuanM1 and Bitnet), in the layout
of fixtures_llm.py, listed in llm/cases_dense2.json.

Each architecture's description (llm_reference_dense2.py) is written here from its configuration;
the tensor list follows from it, the float64 reference forward composes the shared blocks with
it. The unconverted layouts carry what real exports add and the loader must drop: rotary
"inv_freq" tensors, multi-token-prediction layers, and the head of a tied checkpoint.
"""
import numpy as np

import llm_reference_dense2 as ref2
from fixtures_llm import GROUP, BITS, materialise, tokens_for, write_cases
from fixtures_mlx import Tensor

H, N, K, I, V = 64, 4, 2, 96, 256
SEPARATE = {"q": "q_proj", "k": "k_proj", "v": "v_proj", "o": "o_proj"}
GATED = {"gate": "gate_proj", "up": "up_proj", "down": "down_proj"}
PRE_NORMS = {"in": "input_layernorm", "post_attn": "post_attention_layernorm"}


def arch(**kw):
    a = {"body": "model", "embed": "embed_tokens", "layers": "layers", "norm": "norm", "head": "lm_head",
         "norm_kind": "rms", "layout": "pre", "norms": PRE_NORMS, "attn_key": "self_attn", "mlp_key": "mlp"}
    a.update(kw)
    return a


def attn(heads, kv_heads, head_dim, rope, bias=(), **kw):
    s = {"heads": heads, "kv_heads": kv_heads, "head_dim": head_dim, "qkv": "separate", "names": SEPARATE,
         "rope": rope, "bias": set(bias)}
    s.update(kw)
    return s


def rope(dims, base, traditional=False, scale=1.0):
    return {"dims": dims, "base": base, "traditional": traditional, "scale": scale}


def gated(bias=False, **kw):
    s = {"kind": "gated", "names": GATED, "bias": bias}
    s.update(kw)
    return s


# ---------------------------------------------------------------- tensors of a description

def layer_spec(a, p, i):
    h = a["hidden"]
    spec = {}
    norm = lambda name, dim=h: spec.update({f"{name}.weight": ((dim,), "norm")} if a["norm_kind"] == "rms" else
                                           {f"{name}.weight": ((dim,), "norm"), f"{name}.bias": ((dim,), "bias")})
    used = {"pre": ("in", "post_attn"), "post": ("post_attn", "post_ff"), "sandwich": ("in", "post_attn", "pre_ff", "post_ff"),
            "parallel": ("in",), "bare": ()}[a["layout"]]
    for role in used:
        norm(p + a["norms"][role])
    s = a["attention"](i)
    n, m, d, names = s["heads"], s["kv_heads"], s["head_dim"], s["names"]
    q = p + a["attn_key"] + "."
    widths = {"q": n * d, "k": m * d, "v": m * d}
    if s["qkv"] == "separate":
        for x in "qkv":
            spec[q + names[x] + ".weight"] = ((widths[x], h), "linear")
            if x in s["bias"]:
                spec[q + names[x] + ".bias"] = ((widths[x],), "bias")
    else:
        spec[q + names["qkv"] + ".weight"] = (((n + 2 * m) * d, h), "linear")
        if "qkv" in s["bias"]:
            spec[q + names["qkv"] + ".bias"] = (((n + 2 * m) * d,), "bias")
    spec[q + names["o"] + ".weight"] = ((h, n * d), "linear")
    if "o" in s["bias"]:
        spec[q + names["o"] + ".bias"] = ((h,), "bias")
    if s.get("qk_norm"):
        spec[q + "q_norm.weight"] = ((d,), "norm")
        spec[q + "k_norm.weight"] = ((d,), "norm")
    if s.get("own_norm"):
        norm(q + "norm")
    if s.get("sub_norm"):
        norm(q + "attn_sub_norm", n * d)
    f, mp = a["mlp"], p + a["mlp_key"] + "."
    inner, names = a["intermediate"], f["names"]
    projections = {"fused": {"gate_up_proj": (2 * inner, h), names["down"]: (h, inner)},
                   "xielu": {names["up"]: (inner, h), names["down"]: (h, inner)},
                   "gated": {names["gate"]: (inner, h), names["up"]: (inner, h), names["down"]: (h, inner)}}[f["kind"]]
    for name, shape in projections.items():
        spec[mp + name + ".weight"] = (shape, "linear")
        if f["bias"]:
            spec[mp + name + ".bias"] = ((shape[0],), "bias")
    if f["kind"] == "xielu":
        for name, shape in (("alpha_p", (1,)), ("alpha_n", (1,)), ("beta", ()), ("eps", ())):
            spec[mp + "act_fn." + name] = (shape, "xielu")
    if f.get("own_norm"):
        norm(mp + "norm")
    if f.get("sub_norm"):
        norm(mp + "ffn_sub_norm", inner)
    return spec


def model_spec(a):
    b = a["body"] + "."
    spec = {f"{b}{a['embed']}.weight": ((a["vocab"], a["hidden"]), "embed")}
    spec.update({f"{b}{a['norm']}.weight": ((a["hidden"],), "norm")})
    if a["norm_kind"] == "layer":
        spec[f"{b}{a['norm']}.bias"] = ((a["hidden"],), "bias")
    if a["head"]:
        spec[a["head"] + ".weight"] = ((a["vocab"], a["hidden"]), "linear")
    for i in range(a["num_layers"]):
        spec.update(layer_spec(a, f"{b}{a['layers']}.{i}.", i))
    return spec


def xielu_values(spec):
    """Trained-looking activation parameters: alpha_p, alpha_n near 0.55, beta 0.5, eps -1e-6."""
    out = {}
    for name, (shape, kind) in spec.items():
        if kind == "xielu":
            leaf = name.rsplit(".", 1)[1]
            r = np.random.default_rng(len(name))
            value = {"alpha_p": 0.55 + 0.2 * r.normal(), "alpha_n": 0.55 + 0.2 * r.normal(), "beta": 0.5, "eps": -1e-6}[leaf]
            out[name] = np.full(shape, value)
    return out


def dense_case(name, model_type, config, a, quantized, count=20, chunk=6, decode=3, unconverted_extra=None):
    spec = model_spec(a)
    stored, values = materialise(spec, {a["body"] + "." + q if not q.startswith(("lm_head", "output")) else q
                                        for q in quantized}, xielu_values(spec))
    config = dict(config, model_type=model_type)
    if quantized:
        config["quantization"] = {"group_size": GROUP, "bits": BITS}
    tokens = tokens_for(name, count, a["vocab"])
    case = {"name": name, "model_type": model_type, "config": config, "stored": stored,
            "logits": ref2.decoder(tokens, values, a, a["num_layers"]), "tokens": tokens, "chunk": chunk, "decode": decode}
    if unconverted_extra:
        case["unconverted"] = dict(values, **unconverted_extra(values))
    return case


def inv_freq(prefix, layers, part="self_attn.rotary_emb.inv_freq"):
    return {f"{prefix}.layers.{i}.{part}": np.ones(8) for i in range(layers)}


def base_config(**kw):
    c = {"hidden_size": H, "num_hidden_layers": 2, "intermediate_size": I, "num_attention_heads": N,
         "num_key_value_heads": K, "rms_norm_eps": 1e-5, "vocab_size": V}
    c.update(kw)
    return c


def sized(a, c, **kw):
    return dict(a, hidden=c.get("hidden_size", H), intermediate=c.get("intermediate_size", I), vocab=c.get("vocab_size", V),
                num_layers=c.get("num_hidden_layers", 2), eps=kw.get("eps", c.get("rms_norm_eps")))


# ---------------------------------------------------------------- the architectures

def llama_cases():
    # No "tie_word_embeddings": tied, yet the export carries the head (dropped, not refused); an
    # explicit head_dim unlike hidden / heads; biases everywhere; a quantized tied embedding.
    c = base_config(head_dim=24, attention_bias=True, mlp_bias=True, rope_theta=5000.0)
    a = sized(arch(head=None, attention=lambda i: attn(N, K, 24, rope(24, 5000.0), "qkvo"), mlp=gated(True)), c)
    llama = dense_case("llama", "llama", c, a, {"embed_tokens", "layers.1.mlp.up_proj"},
                       unconverted_extra=lambda w: dict(inv_freq("model", 2), **{"lm_head.weight": w["model.embed_tokens.weight"]}))
    # Untied, linear rope scaling (positions halved), traditional rotation.
    c = base_config(tie_word_embeddings=False, rope_theta=1e6, rope_traditional=True, num_key_value_heads=1,
                    rope_scaling={"type": "linear", "factor": 2.0}, max_position_embeddings=4096)
    a = sized(arch(attention=lambda i: attn(N, 1, 16, rope(16, 1e6, True, 0.5)), mlp=gated()), c)
    mistral = dense_case("mistral", "mistral", c, a, {"lm_head", "layers.0.self_attn.q_proj"})
    return [llama, mistral]


def mimo_case():
    c = base_config(rope_theta=20000.0)
    a = sized(arch(attention=lambda i: attn(N, K, 16, rope(16, 20000.0), "qkv"), mlp=gated()), c)

    def extra(w):
        out = inv_freq("model", 2)
        out["model.mtp_layers.0.input_layernorm.weight"] = np.ones(H)
        out["model.mtp_layers.0.mlp.up_proj.weight"] = np.ones((8, H))
        return out
    return dense_case("mimo", "mimo", c, a, {"layers.0.self_attn.k_proj"}, unconverted_extra=extra)


def minicpm_case():
    c = base_config(max_position_embeddings=4096, dim_model_base=16, scale_depth=1.4, scale_emb=3.0, tie_word_embeddings=True)
    a = sized(arch(head=None, attention=lambda i: attn(N, K, 16, rope(16, 10000.0)), mlp=gated(), embed_scale=3.0,
                   residual_scale=1.4 / np.sqrt(2), logit_scale=16 / 64), c)
    return dense_case("minicpm", "minicpm", c, a, {"layers.1.mlp.down_proj"},
                      unconverted_extra=lambda w: dict(inv_freq("model", 2), **{"lm_head.weight": w["model.embed_tokens.weight"]}))


def granite_case():
    c = base_config(logits_scaling=4.0, attention_multiplier=0.1, embedding_multiplier=6.0, residual_multiplier=0.3,
                    max_position_embeddings=4096, attention_bias=True, mlp_bias=False, tie_word_embeddings=False)
    a = sized(arch(attention=lambda i: attn(N, K, 16, rope(16, 1e7), "qkvo", scale=0.1), mlp=gated(), embed_scale=6.0,
                   residual_scale=0.3, logit_scale=0.25), c)
    return dense_case("granite", "granite", c, a, {"lm_head"}, unconverted_extra=lambda w: inv_freq("model", 2))


def apertus_case():
    c = base_config(rope_theta=50000.0)
    del c["num_key_value_heads"]
    a = sized(arch(head=None, norms={"in": "attention_layernorm", "post_attn": "feedforward_layernorm"},
                   attention=lambda i: attn(N, N, 16, rope(16, 50000.0), qk_norm=True),
                   mlp={"kind": "xielu", "names": GATED, "bias": False}), c)
    return dense_case("apertus", "apertus", c, a, {"layers.0.mlp.up_proj"},
                      unconverted_extra=lambda w: dict(inv_freq("model", 2), **{"lm_head.weight": w["model.embed_tokens.weight"]}))


def exaone4_case():
    # Local, local, global: the local layers rotate and see a window of 5 (rotating caches), the
    # global one has no positional encoding; chunks longer than the window.
    pattern, window = "LLG", 5
    c = base_config(num_hidden_layers=3, max_position_embeddings=4096, rope_theta=10000.0, head_dim=16, tie_word_embeddings=True,
                    sliding_window=window, sliding_window_pattern=pattern)

    def attention(i):
        local = pattern[i % len(pattern)] == "L"
        return attn(N, K, 16, rope(16, 10000.0) if local else None, qk_norm=True, window=window if local else None)
    a = sized(arch(head=None, layout="post", norms={"post_attn": "post_attention_layernorm", "post_ff": "post_feedforward_layernorm"},
                   attention=attention, mlp=gated()), c)
    return dense_case("exaone4", "exaone4", c, a, {"embed_tokens"}, count=24, chunk=7, decode=4,
                      unconverted_extra=lambda w: {"lm_head.weight": w["model.embed_tokens.weight"]})


def glm4_case():
    # Tied: the head is the embedding, and an export's head tensor is dropped. Three quarters of
    # each head rotate, so the span is not simply the first half.
    c = base_config(attention_bias=True, head_dim=16, partial_rotary_factor=0.75, tie_word_embeddings=True)
    a = sized(arch(head=None, layout="sandwich",
                   norms={"in": "input_layernorm", "post_attn": "post_self_attn_layernorm", "pre_ff": "post_attention_layernorm",
                          "post_ff": "post_mlp_layernorm"},
                   attention=lambda i: attn(N, K, 16, rope(12, 10000.0, True), "qkv"),
                   mlp={"kind": "fused", "names": GATED, "bias": False}), c)
    return dense_case("glm4", "glm4", c, a, {"layers.0.mlp.gate_up_proj"},
                      unconverted_extra=lambda w: {"lm_head.weight": w["model.embed_tokens.weight"]})


def internlm2_case():
    c = base_config(max_position_embeddings=4096, rope_scaling={"type": "linear", "factor": 2.0})
    names = {"qkv": "wqkv", "o": "wo"}
    a = sized(arch(embed="tok_embeddings", head="output", norms={"in": "attention_norm", "post_attn": "ffn_norm"},
                   attn_key="attention", mlp_key="feed_forward",
                   attention=lambda i: attn(N, K, 16, rope(16, 10000.0, False, 0.5), ("qkv", "o"), qkv="grouped", names=names),
                   mlp=gated(names={"gate": "w1", "up": "w3", "down": "w2"})), c)
    return dense_case("internlm2", "internlm2", c, a, {"layers.0.attention.wqkv", "output"},
                      unconverted_extra=lambda w: inv_freq("model", 2, "attention.rope.inv_freq"))


def lille_case():
    c = {"block_size": 64, "layer_norm_eps": 1e-5, "n_embd": H, "n_head": N, "n_kv_heads": K, "n_layer": 2, "rope_theta": 10000.0,
         "vocab_size": V, "tie_word_embeddings": False}
    # F = 256 * round(floor(8 * 64 / 3) / 256) = 256 * round(0.664) = 256.
    a = dict(arch(body="transformer", embed="tok_embeddings", head=None, layout="bare", attn_key="attention",
                  mlp_key="feed_forward",
                  attention=lambda i: attn(N, K, 16, rope(16, 10000.0, True), qkv="contiguous",
                                           names={"qkv": "qkv_proj", "o": "out_proj"}, own_norm=True),
                  mlp=gated(own_norm=True)),
             hidden=H, intermediate=256, vocab=V, num_layers=2, eps=1e-5)
    return dense_case("lille_130m", "lille-130m", c, a, {"layers.1.attention.qkv_proj"},
                      unconverted_extra=lambda w: inv_freq("transformer", 2, "attention.rotary_emb.inv_freq"))


def cohere_case():
    c = base_config(layer_norm_eps=1e-5, logit_scale=0.0625, rope_theta=8000.0, rope_traditional=False,
                    rope_scaling={"type": "linear", "factor": 4.0})
    del c["rms_norm_eps"]
    a = sized(arch(head=None, norm_kind="layer", layout="parallel", logit_scale=0.0625,
                   attention=lambda i: attn(N, K, 16, rope(16, 8000.0, True)), mlp=gated()), c, eps=1e-5)
    return dense_case("cohere", "cohere", c, a, {"embed_tokens"})


def ernie_case():
    c = base_config(max_position_embeddings=4096, head_dim=16, rope_theta=500000.0, use_bias=True, tie_word_embeddings=False)
    a = sized(arch(attention=lambda i: attn(N, K, 16, rope(16, 500000.0, True), "qkvo"), mlp=gated(True)), c)
    return dense_case("ernie4_5", "ernie4_5", c, a, {"layers.0.mlp.gate_proj"})


def pack_ternary(codes):
    """codes [O, F] in 0..3 -> bytes [O / 4, F]: bits 2k..2k+1 of byte (r, j) hold row r + k O/4."""
    q = codes.shape[0] // 4
    return sum(codes[k * q:(k + 1) * q].astype(np.uint8) << np.uint8(2 * k) for k in range(4)).astype(np.uint8)


def bitnet_case():
    # Every projection ternary with its own scale; squared-ReLU gate, sub-norms; tied (the export
    # keeps the head, which is dropped) with a quantized embedding.
    c = base_config(attention_bias=True, rope_theta=10000.0)
    a = sized(arch(head=None, attention=lambda i: attn(N, K, 16, rope(16, 10000.0), "qkvo", sub_norm=True),
                   mlp=gated(activation="relu2", sub_norm=True)), c)
    case = dense_case("bitnet", "bitnet", c, a, {"embed_tokens"})
    spec = model_spec(a)
    stored, values = case["stored"], {}
    for name, (shape, kind) in spec.items():
        if kind == "linear":
            r = np.random.default_rng(len(name) * 7919 + shape[0])
            codes = r.integers(0, 3, size=shape)
            scale = np.float32(r.uniform(0.5, 2.0) / np.sqrt(shape[1]))
            stored[name] = Tensor(pack_ternary(codes), "U8")
            stored[name[:-len("weight")] + "weight_scale"] = Tensor(np.array([scale], np.float32), "F32")
            values[name] = (codes - 1.0) * np.float64(scale)
    # The reference over the ternary weights and the other (possibly dequantized) tensors.
    _, rest = materialise({k: v for k, v in spec.items() if v[1] != "linear"}, {"model.embed_tokens"})
    values.update(rest)
    case["logits"] = ref2.decoder(case["tokens"], values, a, a["num_layers"])
    case["unconverted"] = dict(rest, **inv_freq("model", 2), **{"lm_head.weight": values["model.embed_tokens.weight"]})
    case["unconverted_stored"] = {k: t for k, t in stored.items() if k.endswith("weight_scale") or spec.get(k, (0, ""))[1] == "linear"}
    return case


def baichuan_case():
    # Layer 1 is a sliding-window layer with its own head counts (2 heads of 32, 1 kv head) and a
    # window of 5, shorter than the prefill chunks; layers 0 and 2 use 4 heads of 16 over 2.
    c = base_config(num_hidden_layers=3, rope_theta=10000.0, sliding_window=5, sliding_window_layers=[1], conv_window=2,
                    num_swa_attention_heads=2, num_swa_key_value_heads=1, tie_word_embeddings=False)
    spec = {"model.embed_tokens.weight": ((V, H), "embed"), "model.norm.weight": ((H,), "norm"),
            "lm_head.weight": ((V, H), "linear")}
    for i in range(3):
        p = f"model.layers.{i}."
        n, k = (2, 1) if i == 1 else (N, K)
        d = H // n
        spec.update({p + "input_layernorm.weight": ((H,), "norm"), p + "post_attention_layernorm.weight": ((H,), "norm"),
                     p + "self_attn.W_pack.weight": ((H + 2 * k * d, H), "linear"),
                     p + "self_attn.o_proj.weight": ((H, n * d), "linear"),
                     p + "self_attn.conv_k": ((1, 1, k, 1, 2), "conv"), p + "self_attn.conv_v": ((1, 1, k, 1, 2), "conv"),
                     p + "mlp.gate_proj.weight": ((I, H), "linear"), p + "mlp.up_proj.weight": ((I, H), "linear"),
                     p + "mlp.down_proj.weight": ((H, I), "linear")})
    stored, values = materialise(spec, {"model.layers.0.self_attn.W_pack", "model.layers.2.mlp.down_proj"})
    tokens = tokens_for("baichuan_m1", 24, V)
    config = dict(c, model_type="baichuan_m1", quantization={"group_size": GROUP, "bits": BITS})
    return {"name": "baichuan_m1", "model_type": "baichuan_m1", "config": config, "stored": stored,
            "logits": ref2.baichuan_m1(tokens, values, c), "tokens": tokens, "chunk": 7, "decode": 4, "unconverted": values}


def build_cases():
    return [*llama_cases(), mimo_case(), minicpm_case(), granite_case(), apertus_case(), exaone4_case(), glm4_case(),
            internlm2_case(), lille_case(), cohere_case(), ernie_case(), bitnet_case(), baichuan_case()]


def build(outdir):
    write_cases(outdir / "llm", build_cases(), "cases_dense2.json")
