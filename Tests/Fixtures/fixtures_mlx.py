"""mlx/*.safetensors: numpy reference values for the array library's tests.

ops.safetensors holds one group of tensors per case: "<case>.in<i>" inputs and "<case>.out" the
expected result, computed here with numpy from the inputs exactly as stored (float16 and bfloat16
inputs are rounded first). Inputs of cases whose name ends in "_t" are stored transposed (last two
axes swapped); the test swaps them back, which gives it a non-contiguous view.
qmodel/ holds a tiny model quantized in MLX's layout (little-endian bit streams in uint32 words,
per-group scales and biases) with its inputs and expected outputs.
"""
import json
import math
import struct

import numpy as np

from onnx_util import write_atomically

RNG = np.random.default_rng(1234)


# ---------------------------------------------------------------- safetensors

def bf16_bits(x):
    u = np.atleast_1d(np.asarray(x, dtype=np.float32)).view(np.uint32).astype(np.uint64)
    sixteen = np.uint64(16)
    r = ((u + np.uint64(0x7FFF) + ((u >> sixteen) & np.uint64(1))) >> sixteen).astype(np.uint16)
    return r.reshape(np.shape(x))


def bf16_round(x):
    bits = np.atleast_1d(bf16_bits(x)).astype(np.uint32) << np.uint32(16)
    return bits.view(np.float32).reshape(np.shape(x))


class Tensor:
    def __init__(self, array, dtype):
        self.array = array
        self.dtype = dtype


def as_stored(x, dtype):
    """Returns (values as float32/ints after rounding to dtype, Tensor to store)."""
    x = np.asarray(x)
    if dtype == "F32":
        v = x.astype(np.float32)
        return v, Tensor(v, "F32")
    if dtype == "F16":
        v = x.astype(np.float16)
        return v.astype(np.float32), Tensor(v, "F16")
    if dtype == "BF16":
        v = bf16_round(x)
        return v, Tensor(bf16_bits(x), "BF16")
    if dtype == "I32":
        v = x.astype(np.int32)
        return v, Tensor(v, "I32")
    if dtype == "U32":
        v = x.astype(np.uint32)
        return v, Tensor(v, "U32")
    if dtype == "BOOL":
        v = x.astype(np.bool_)
        return v, Tensor(v, "BOOL")
    if dtype == "U8":
        v = x.astype(np.uint8)
        return v, Tensor(v, "U8")
    raise ValueError(dtype)


def save_safetensors(path, tensors, metadata=None):
    header = {}
    blobs = []
    offset = 0
    for name in sorted(tensors):
        t = tensors[name]
        data = np.ascontiguousarray(t.array).tobytes()
        header[name] = {"dtype": t.dtype, "shape": list(t.array.shape), "data_offsets": [offset, offset + len(data)]}
        blobs.append(data)
        offset += len(data)
    header["__metadata__"] = metadata
    text = json.dumps(header, separators=(",", ":")).encode()
    write_atomically(path, struct.pack("<Q", len(text)) + text + b"".join(blobs))


# ---------------------------------------------------------------- element-wise and friends

def erf(x):
    return np.vectorize(math.erf)(x).astype(np.float32)


UNARY = {
    "exp": lambda x: np.exp(x),
    "log": lambda x: np.log(np.abs(x) + 0.5),
    "sqrt": lambda x: np.sqrt(np.abs(x)),
    "rsqrt": lambda x: 1 / np.sqrt(np.abs(x) + 0.5),
    "sigmoid": lambda x: 1 / (1 + np.exp(-x)),
    "silu": lambda x: x / (1 + np.exp(-x)),
    "tanh": np.tanh,
    "erf": erf,
    "gelu": lambda x: 0.5 * x * (1 + erf(x / np.sqrt(2))),
    "softplus": lambda x: np.logaddexp(x, 0),
    "abs": np.abs,
    "negative": np.negative,
    "square": np.square,
    "floor": np.floor,
    "sin": np.sin,
    "cos": np.cos,
}

BINARY = {
    "add": np.add,
    "subtract": np.subtract,
    "multiply": np.multiply,
    "divide": np.divide,
    "maximum": np.maximum,
    "minimum": np.minimum,
    "power": lambda a, b: np.power(np.abs(a) + 0.5, b),
    "logaddexp": np.logaddexp,
    "less": np.less,
    "greater_equal": np.greater_equal,
}

BROADCAST_SHAPES = [((3, 4), (3, 4)), ((2, 3, 4), (4,)), ((2, 1, 4), (3, 1)), ((5,), ()), ((4, 3), (4, 3))]


def put(cases, name, inputs, out, transpose=False):
    for i, (v, t) in enumerate(inputs):
        if transpose and t.array.ndim >= 2:
            t = Tensor(np.ascontiguousarray(np.swapaxes(t.array, -1, -2)), t.dtype)
        cases[f"{name}.in{i}"] = t
    cases[f"{name}.out"] = out


def out_tensor(v, dtype):
    return as_stored(v, dtype)[1]


def build_ops(outdir):
    cases = {}
    for dt in ("F32", "F16", "BF16"):
        for op, fn in UNARY.items():
            x, tx = as_stored(RNG.normal(size=(3, 5)) * 2, dt)
            put(cases, f"unary_{op}_{dt}", [(x, tx)], out_tensor(fn(x), dt))
        for op, fn in BINARY.items():
            for si, (sa, sb) in enumerate(BROADCAST_SHAPES):
                a, ta = as_stored(RNG.normal(size=sa), dt)
                b, tb = as_stored(RNG.normal(size=sb) if op != "divide" else RNG.uniform(0.5, 2, size=sb), dt)
                r = fn(a, b)
                t = si == 4  # last shape pair: both inputs as transposed views
                out = out_tensor(r, "BOOL" if r.dtype == np.bool_ else dt)
                put(cases, f"binary_{op}_{si}_{dt}" + ("_t" if t else ""), [(a, ta), (b, tb)], out, transpose=t)
    # Integer arithmetic keeps int32; division by negative numbers floors.
    a, ta = as_stored(RNG.integers(-20, 20, size=(4, 6)), "I32")
    b, tb = as_stored(RNG.choice([-7, -3, -1, 2, 5], size=(6,)), "I32")
    put(cases, "int_add", [(a, ta), (b, tb)], out_tensor(a + b, "I32"))
    put(cases, "int_floor_divide", [(a, ta), (b, tb)], out_tensor(a // b, "I32"))
    put(cases, "int_remainder", [(a, ta), (b, tb)], out_tensor(np.remainder(a, b), "I32"))
    put(cases, "int_divide", [(a, ta), (b, tb)], out_tensor(a / b, "F32"))

    # Reductions over a table of axes, float32 and bfloat16, contiguous and transposed.
    for dt in ("F32", "BF16"):
        x, tx = as_stored(RNG.normal(size=(3, 4, 5)), dt)
        for axes in [(0,), (1,), (2,), (0, 2), (0, 1, 2)]:
            key = "".join(map(str, axes))
            put(cases, f"sum_{key}_{dt}", [(x, tx)], out_tensor(x.sum(axis=axes), dt))
            put(cases, f"mean_{key}_{dt}", [(x, tx)], out_tensor(x.mean(axis=axes), dt))
            put(cases, f"max_{key}_{dt}", [(x, tx)], out_tensor(x.max(axis=axes), dt))
            put(cases, f"min_{key}_{dt}", [(x, tx)], out_tensor(x.min(axis=axes), dt))
            m = x.max(axis=axes, keepdims=True)
            lse = (np.log(np.exp(x - m).sum(axis=axes, keepdims=True)) + m)
            put(cases, f"logsumexp_{key}_{dt}", [(x, tx)], out_tensor(lse.squeeze(axis=axes), dt))
        put(cases, f"sumkeep_1_{dt}_t", [(x, tx)], out_tensor(x.sum(axis=1, keepdims=True), dt), transpose=True)
        put(cases, f"var_2_{dt}", [(x, tx)], out_tensor(x.var(axis=2), dt))
        put(cases, f"argmax_1_{dt}", [(x, tx)], out_tensor(x.argmax(axis=1), "U32"))
        put(cases, f"argmin_2_{dt}", [(x, tx)], out_tensor(x.argmin(axis=2), "U32"))
        for ax in (-1, 0):
            e = np.exp(x - x.max(axis=ax, keepdims=True))
            put(cases, f"softmax_{ax}_{dt}", [(x, tx)], out_tensor(e / e.sum(axis=ax, keepdims=True), dt))
        put(cases, f"cumsum_1_{dt}", [(x, tx)], out_tensor(np.cumsum(x, axis=1), dt))
        put(cases, f"cumsum_rev_2_{dt}", [(x, tx)], out_tensor(np.flip(np.cumsum(np.flip(x, 2), axis=2), 2), dt))
        ex = np.cumsum(x, axis=2) - x
        put(cases, f"cumsum_excl_2_{dt}", [(x, tx)], out_tensor(ex, dt))
    xi, txi = as_stored(RNG.integers(-5, 5, size=(3, 4)), "I32")
    put(cases, "int_sum_0", [(xi, txi)], out_tensor(xi.sum(axis=0), "I32"))
    put(cases, "int_prod_1", [(xi, txi)], out_tensor(xi.prod(axis=1), "I32"))

    # Sorting on distinct values.
    x, tx = as_stored(RNG.permutation(60).reshape(3, 4, 5).astype(np.float32), "F32")
    put(cases, "argsort_-1", [(x, tx)], out_tensor(np.argsort(x, axis=-1), "U32"))
    put(cases, "argsort_1", [(x, tx)], out_tensor(np.argsort(x, axis=1), "U32"))
    put(cases, "sort_0", [(x, tx)], out_tensor(np.sort(x, axis=0), "F32"))

    # Shape, joining and indexing.
    x, tx = as_stored(RNG.normal(size=(2, 3, 4)), "F32")
    y, ty = as_stored(RNG.normal(size=(2, 5, 4)), "F32")
    put(cases, "concatenate_1", [(x, tx), (y, ty)], out_tensor(np.concatenate([x, y], axis=1), "F32"))
    put(cases, "stack_1", [(x, tx), (x * 2, out_tensor(x * 2, "F32"))], out_tensor(np.stack([x, x * 2], axis=1), "F32"))
    put(cases, "repeat_1", [(x, tx)], out_tensor(np.repeat(x, 3, axis=1), "F32"))
    put(cases, "tile", [(x, tx)], out_tensor(np.tile(x, (2, 1, 2)), "F32"))
    put(cases, "transpose_201", [(x, tx)], out_tensor(np.transpose(x, (2, 0, 1)), "F32"))
    put(cases, "moveaxis_2_0", [(x, tx)], out_tensor(np.moveaxis(x, 2, 0), "F32"))
    put(cases, "slice_step", [(x, tx)], out_tensor(x[:, ::-2, 1:4:2], "F32"))
    put(cases, "tril_1", [(x, tx)], out_tensor(np.tril(x, 1), "F32"))
    put(cases, "triu_0", [(x, tx)], out_tensor(np.triu(x, 0), "F32"))
    put(cases, "pad", [(x, tx)], out_tensor(np.pad(x, ((0, 0), (1, 2), (2, 0))), "F32"))
    idx, tidx = as_stored(np.array([[3, 0], [1, -1]]), "I32")
    put(cases, "take_2", [(x, tx), (idx, tidx)], out_tensor(np.take(x, np.where(idx < 0, idx + 4, idx), axis=2), "F32"))
    tal = RNG.integers(0, 3, size=(2, 2, 4))
    ti, tti = as_stored(tal, "U32")
    put(cases, "take_along_1", [(x, tx), (ti, tti)], out_tensor(np.take_along_axis(x, tal, axis=1), "F32"))
    c, tc = as_stored(RNG.random(size=(3, 1)) > 0.5, "BOOL")
    put(cases, "where", [(c, tc), (x, tx), (y[:, :1, :1], out_tensor(y[:, :1, :1], "F32"))],
        out_tensor(np.where(c, x, y[:, :1, :1]), "F32"))

    # Matrix products, including broadcast batches, vectors and transposed views.
    for dt in ("F32", "F16", "BF16"):
        for i, (sa, sb) in enumerate([((3, 5), (5, 4)), ((2, 3, 5), (5, 4)), ((2, 1, 3, 5), (4, 5, 2)), ((5,), (5, 4)),
                                      ((3, 5), (5,)), ((4, 6), (6, 4))]):
            a, ta = as_stored(RNG.normal(size=sa), dt)
            b, tb = as_stored(RNG.normal(size=sb), dt)
            put(cases, f"matmul_{i}_{dt}" + ("_t" if i == 5 else ""), [(a, ta), (b, tb)], out_tensor(a @ b, dt),
                transpose=(i == 5))
    # gather_mm: experts picked per row.
    a, ta = as_stored(RNG.normal(size=(4, 1, 1, 6)), "F32")
    w, tw = as_stored(RNG.normal(size=(3, 6, 5)), "F32")
    rhs = np.array([[2, 0], [1, 1], [0, 2], [2, 2]])
    r, tr = as_stored(rhs, "U32")
    ref = np.stack([np.stack([a[t, 0] @ w[rhs[t, k]] for k in range(2)]) for t in range(4)])
    put(cases, "gather_mm", [(a, ta), (w, tw), (r, tr)], out_tensor(ref, "F32"))

    # 1-D convolution: depthwise with padding, and grouped with stride and dilation.
    x, tx = as_stored(RNG.normal(size=(2, 9, 4)), "F32")
    wd, twd = as_stored(RNG.normal(size=(4, 3, 1)), "F32")
    xp = np.pad(x, ((0, 0), (2, 2), (0, 0)))
    ref = np.stack([sum(xp[:, t + k, :] * wd[:, k, 0] for k in range(3)) for t in range(9 + 4 - 3 + 1)], axis=1)
    put(cases, "conv1d_depthwise", [(x, tx), (wd, twd)], out_tensor(ref, "F32"))
    wg, twg = as_stored(RNG.normal(size=(6, 2, 2)), "F32")
    lout = (9 - (2 * (2 - 1) + 1)) // 2 + 1
    ref = np.zeros((2, lout, 6), dtype=np.float32)
    for o in range(6):
        g = o // 3
        for t in range(lout):
            for k in range(2):
                ref[:, t, o] += x[:, t * 2 + k * 2, g * 2:(g + 1) * 2] @ wg[o, k]
    put(cases, "conv1d_grouped", [(x, tx), (wg, twg)], out_tensor(ref, "F32"))

    # Cross entropy per position.
    logits, tl = as_stored(RNG.normal(size=(2, 3, 7)) * 3, "F32")
    tgt = RNG.integers(0, 7, size=(2, 3))
    tt, ttt = as_stored(tgt, "I32")
    lse = np.log(np.exp(logits - logits.max(-1, keepdims=True)).sum(-1)) + logits.max(-1)
    put(cases, "cross_entropy", [(logits, tl), (tt, ttt)],
        out_tensor(lse - np.take_along_axis(logits, tgt[..., None], -1)[..., 0], "F32"))

    build_fused(cases)
    save_safetensors(outdir / "mlx" / "ops.safetensors", cases)


# ---------------------------------------------------------------- fused operations

def sdpa_ref(q, k, v, scale, mask):
    b, nq, lq, d = q.shape
    nkv, lk = k.shape[1], k.shape[2]
    r = nq // nkv
    out = np.zeros((b, nq, lq, v.shape[-1]), dtype=np.float32)
    for h in range(nq):
        s = (q[:, h] * scale) @ np.swapaxes(k[:, h // r], -1, -2)
        if isinstance(mask, str):
            allowed = np.arange(lk)[None, :] <= np.arange(lq)[:, None] + (lk - lq)
            s = np.where(allowed, s, np.finfo(np.float32).min)
        elif mask is not None and mask.dtype == np.bool_:
            m = np.broadcast_to(mask, (b, nq, lq, lk))[:, h]
            s = np.where(m, s, np.finfo(np.float32).min)
        elif mask is not None:
            s = s + np.broadcast_to(mask, (b, nq, lq, lk))[:, h]
        s = s - s.max(-1, keepdims=True)
        p = np.exp(s)
        p /= p.sum(-1, keepdims=True)
        out[:, h] = p @ v[:, h // r]
    return out


def rope_ref(x, dims, traditional, base, scale, offsets, freqs=None):
    x = x.astype(np.float32).copy()
    t = x.shape[-2]
    half = dims // 2
    if freqs is None:
        inv = base ** (-np.arange(0, half, dtype=np.float32) * 2 / dims)
    else:
        inv = 1 / freqs
    out = x.copy()
    for bi in range(x.shape[0]):
        off = offsets[bi] if len(offsets) > 1 else offsets[0]
        pos = (np.arange(t, dtype=np.float32) + off) * scale
        th = pos[:, None] * inv[None, :]
        c, s = np.cos(th), np.sin(th)
        xb = x[bi]
        if traditional:
            a, b = xb[..., 0:dims:2], xb[..., 1:dims:2]
            out[bi][..., 0:dims:2] = a * c - b * s
            out[bi][..., 1:dims:2] = a * s + b * c
        else:
            a, b = xb[..., :half], xb[..., half:dims]
            out[bi][..., :half] = a * c - b * s
            out[bi][..., half:dims] = a * s + b * c
    return out


def build_fused(cases):
    for name, (b, nq, nkv, lq, lk, d, mask_kind) in {
        "sdpa_none": (1, 4, 4, 3, 3, 8, None),
        "sdpa_gqa_causal": (2, 8, 2, 2, 5, 16, "causal"),
        "sdpa_decode_gqa": (1, 8, 2, 1, 37, 64, None),
        "sdpa_bool": (1, 4, 1, 3, 6, 8, "bool"),
        "sdpa_additive": (2, 4, 2, 3, 4, 8, "add"),
    }.items():
        for dt in ("F32", "BF16"):
            q, tq = as_stored(RNG.normal(size=(b, nq, lq, d)), dt)
            k, tk = as_stored(RNG.normal(size=(b, nkv, lk, d)), dt)
            v, tv = as_stored(RNG.normal(size=(b, nkv, lk, d)), dt)
            ins = [(q, tq), (k, tk), (v, tv)]
            mask = None
            if mask_kind == "causal":
                mask = "causal"
            elif mask_kind == "bool":
                mask, tm = as_stored(RNG.random(size=(lq, lk)) > 0.4, "BOOL")
                mask[:, 0] = True
                tm = Tensor(mask, "BOOL")
                ins.append((mask, tm))
            elif mask_kind == "add":
                mask, tm = as_stored(RNG.normal(size=(1, nq, lq, lk)), dt)
                ins.append((mask, tm))
            put(cases, f"{name}_{dt}", ins, out_tensor(sdpa_ref(q, k, v, d ** -0.5, mask), dt))
    for dt in ("F32", "F16", "BF16"):
        x, tx = as_stored(RNG.normal(size=(2, 3, 16)) * 3, dt)
        w, tw = as_stored(RNG.normal(size=(16,)), dt)
        bb, tb = as_stored(RNG.normal(size=(16,)), dt)
        y = x / np.sqrt((x * x).mean(-1, keepdims=True) + 1e-5)
        put(cases, f"rms_norm_{dt}", [(x, tx), (w, tw)], out_tensor(as_stored(y, dt)[0] * w, dt))
        mu = x.mean(-1, keepdims=True)
        y = (x - mu) / np.sqrt(((x - mu) ** 2).mean(-1, keepdims=True) + 1e-5)
        put(cases, f"layer_norm_{dt}", [(x, tx), (w, tw), (bb, tb)], out_tensor(as_stored(y, dt)[0] * w + bb, dt))
        x, tx = as_stored(RNG.normal(size=(2, 3, 5, 16)), dt)
        put(cases, f"rope_{dt}", [(x, tx)], out_tensor(rope_ref(x, 16, False, 10000.0, 1.0, [3]), dt))
        put(cases, f"rope_trad_partial_{dt}", [(x, tx)], out_tensor(rope_ref(x, 8, True, 500.0, 0.5, [0]), dt))
        put(cases, f"rope_offsets_partial_{dt}", [(x, tx)], out_tensor(rope_ref(x, 12, False, 10000.0, 1.0, [2, 7]), dt))
        fr = (RNG.uniform(1, 50, size=(4,))).astype(np.float32)
        tf = Tensor(fr, "F32")
        put(cases, f"rope_freqs_{dt}", [(x, tx), (fr, tf)], out_tensor(rope_ref(x, 8, False, None, 1.0, [1], fr), dt))


# ---------------------------------------------------------------- quantized checkpoint

def affine_quantize(w, bits, group):
    """MLX's CPU rule: anchor at the larger-magnitude endpoint, zero on the grid."""
    n = 2 ** bits - 1
    rows, k = w.shape
    g = w.reshape(rows, k // group, group).astype(np.float32)
    lo = g.min(-1)
    hi = g.max(-1)
    step = np.maximum((hi - lo) / np.float32(n), np.float32(1e-7)).astype(np.float32)
    use_lo = np.abs(lo) > np.abs(hi)
    anchor = np.where(use_lo, lo, hi).astype(np.float32)
    s = np.where(use_lo, step, -step).astype(np.float32)
    kq = np.round(anchor / s)
    nz = kq != 0
    s = np.where(nz, anchor / np.where(nz, kq, 1), s).astype(np.float32)
    bias = np.where(nz, anchor, 0).astype(np.float32)
    codes = np.clip(np.round((g - bias[..., None]) / s[..., None]), 0, n).astype(np.uint32)
    return codes.reshape(rows, k), s, bias


def pack_bits(codes, bits):
    rows, k = codes.shape
    b = ((codes[..., None] >> np.arange(bits, dtype=np.uint32)) & 1).astype(np.uint8).reshape(rows, k * bits)
    packed = np.packbits(b, axis=-1, bitorder="little")
    return packed.view("<u4").reshape(rows, k * bits // 32)


def build_qmodel(outdir):
    vocab, dims, hidden = 96, 128, 192
    emb = RNG.normal(size=(vocab, dims)).astype(np.float32)
    w1 = (RNG.normal(size=(hidden, dims)) / np.sqrt(dims)).astype(np.float32)
    b1 = RNG.normal(size=(hidden,)).astype(np.float32) * 0.1
    w2 = (RNG.normal(size=(dims, hidden)) / np.sqrt(hidden)).astype(np.float32)
    norm = (1 + 0.1 * RNG.normal(size=(dims,))).astype(np.float32)
    layers = {"embed": (emb, 4, 64), "up": (w1, 3, 32), "down": (w2, 8, 64)}
    tensors = {}
    deq = {}
    for name, (w, bits, group) in layers.items():
        codes, s, bias = affine_quantize(w, bits, group)
        tensors[f"{name}.weight"] = Tensor(pack_bits(codes, bits), "U32")
        tensors[f"{name}.scales"] = Tensor(bf16_bits(s), "BF16")
        tensors[f"{name}.biases"] = Tensor(bf16_bits(bias), "BF16")
        sb = bf16_round(s)[..., None]
        bb = bf16_round(bias)[..., None]
        rows, k = w.shape
        deq[name] = (codes.reshape(rows, k // group, group) * sb + bb).reshape(rows, k).astype(np.float32)
    tensors["up.bias"] = Tensor(bf16_bits(b1), "BF16")
    tensors["norm.weight"] = Tensor(bf16_bits(norm), "BF16")
    save_safetensors(outdir / "mlx" / "qmodel" / "model.safetensors", tensors, {"format": "mlx"})

    tokens = RNG.integers(0, vocab, size=(2, 5))
    def forward(e, u, ub, d, nw):
        h = e[tokens]
        x = h / np.sqrt((h * h).mean(-1, keepdims=True) + 1e-5) * nw
        y = x @ u.T + ub
        y = y / (1 + np.exp(-y))
        h = h + y @ d.T
        return h @ e.T
    exact = forward(deq["embed"], deq["up"], bf16_round(b1), deq["down"], bf16_round(norm))
    original = forward(emb, w1, b1, w2, norm)
    save_safetensors(outdir / "mlx" / "qmodel" / "expected.safetensors", {
        "tokens": Tensor(tokens.astype(np.int32), "I32"),
        "logits": Tensor(exact.astype(np.float32), "F32"),
        "logits_float": Tensor(original.astype(np.float32), "F32"),
        "embed_float": Tensor(emb, "F32"),
    })


def build_long_rows(outdir):
    """long_rows.safetensors: rows as wide as a real vocabulary (151936) with float64 references for
    softmax and logsumexp, where summing in float32 loses digits: plain logits, half of them masked
    with -inf or with -3.4e38, and a near-uniform row."""
    width = 151936
    rows = [3.0 * RNG.normal(size=width) for _ in range(3)] + [1.0 + 1e-3 * RNG.normal(size=width)]
    half = RNG.permutation(width)[: width // 2]
    rows[1][half] = -np.inf
    rows[2][half] = -3.4e38
    x = np.stack(rows).astype(np.float32).astype(np.float64)
    m = x.max(axis=-1, keepdims=True)
    e = np.exp(x - m)
    total = e.sum(axis=-1, keepdims=True)
    save_safetensors(outdir / "mlx" / "long_rows.safetensors", {
        "logits": Tensor(x.astype(np.float32), "F32"),
        "softmax": Tensor((e / total).astype(np.float32), "F32"),
        "logsumexp": Tensor((m + np.log(total)).squeeze(-1).astype(np.float32), "F32"),
    })


def build(outdir):
    build_ops(outdir)
    build_qmodel(outdir)
    build_long_rows(outdir)
