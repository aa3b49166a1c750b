"""mlx/grads.safetensors: gradients computed by torch autograd in float64, the oracle for the array
library's reverse-mode gradients.

Each case stores "<case>.in<i>" inputs (float32, or int32 indices), "<case>.cot" a random cotangent
of the output's shape and "<case>.grad<i>" the vector-Jacobian product d sum(out * cot) / d in<i>
for every float input. The test applies the same operation, named by the case's prefix.
"""
import math

import numpy as np
import torch

from fixtures_mlx import Tensor, save_safetensors

RNG = np.random.default_rng(4321)


def rand(*shape, lo=-1.5, hi=1.5):
    return RNG.uniform(lo, hi, size=shape).astype(np.float32)


def rope_t(x, dims, traditional, base, scale, offset):
    t = x.shape[-2]
    half = dims // 2
    inv = base ** (-torch.arange(0, half, dtype=torch.float64) * 2 / dims)
    pos = (torch.arange(t, dtype=torch.float64) + offset) * scale
    th = pos[:, None] * inv[None, :]
    c, s = torch.cos(th), torch.sin(th)
    if traditional:
        a, b = x[..., 0:dims:2], x[..., 1:dims:2]
        ra, rb = a * c - b * s, a * s + b * c
        rot = torch.stack([ra, rb], dim=-1).reshape(*x.shape[:-1], dims)
    else:
        a, b = x[..., :half], x[..., half:dims]
        rot = torch.cat([a * c - b * s, a * s + b * c], dim=-1)
    return torch.cat([rot, x[..., dims:]], dim=-1)


def attention_t(q, k, v, scale, causal=False, mask=None, sinks=None):
    nq, nkv = q.shape[1], k.shape[1]
    r = nq // nkv
    k = k.repeat_interleave(r, dim=1)
    v = v.repeat_interleave(r, dim=1)
    s = (q @ k.transpose(-1, -2)) * scale
    lq, lk = q.shape[2], k.shape[2]
    if causal:
        allowed = torch.arange(lk)[None, :] <= torch.arange(lq)[:, None] + (lk - lq)
        s = s.masked_fill(~allowed, float("-inf"))
    if mask is not None:
        s = s + mask
    if sinks is not None:
        sink = sinks.reshape(1, nq, 1, 1).expand(s.shape[0], nq, lq, 1)
        p = torch.softmax(torch.cat([s, sink], dim=-1), dim=-1)[..., :lk]
    else:
        p = torch.softmax(s, dim=-1)
    return p @ v


def rms_t(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def layer_t(x, w, b, eps):
    return torch.nn.functional.layer_norm(x, (x.shape[-1],), w, b, eps)


def gelu_exact(x):
    return torch.nn.functional.gelu(x)


def gelu_tanh(x):
    return torch.nn.functional.gelu(x, approximate="tanh")


# name, inputs (numpy; int32 arrays are indices and get no gradient), torch function of the inputs
def cases():
    pos = rand(3, 4, lo=0.3, hi=2.0)
    x34 = rand(3, 4)
    yield "exp", [x34], torch.exp
    yield "log", [pos], torch.log
    yield "sqrt", [pos], torch.sqrt
    yield "rsqrt", [pos], torch.rsqrt
    yield "reciprocal", [pos], torch.reciprocal
    yield "sigmoid", [x34], torch.sigmoid
    yield "silu", [x34], torch.nn.functional.silu
    yield "tanh", [x34], torch.tanh
    yield "gelu", [x34], gelu_exact
    yield "geluapprox", [x34], gelu_tanh
    yield "softplus", [x34], torch.nn.functional.softplus
    yield "relu", [x34], torch.relu
    yield "square", [x34], torch.square
    yield "abs", [x34], torch.abs
    yield "negative", [x34], torch.neg
    yield "erf", [x34], torch.erf
    yield "sin", [x34], torch.sin
    yield "cos", [x34], torch.cos
    yield "add_broadcast", [rand(2, 3, 4), rand(3, 1)], torch.add
    yield "subtract_broadcast", [rand(2, 3, 4), rand(4)], torch.sub
    yield "multiply_broadcast", [rand(2, 3, 4), rand(1, 3, 1)], torch.mul
    yield "divide_broadcast", [rand(2, 3, 4), rand(3, 4, lo=0.5, hi=2.0)], torch.div
    yield "maximum", [x34, rand(3, 4)], torch.maximum
    yield "where", [x34, rand(3, 4)], lambda a, b: torch.where(a > 0, a, b * 2)
    yield "sum_axes", [rand(2, 3, 4)], lambda a: a.sum(dim=(0, 2))
    yield "mean_keep", [rand(2, 3, 4)], lambda a: a.mean(dim=1, keepdim=True)
    yield "logsumexp", [rand(2, 3, 5)], lambda a: torch.logsumexp(a, dim=-1)
    yield "cumsum", [rand(2, 5, 3)], lambda a: torch.cumsum(a, dim=1)
    yield "cumsum_reverse_exclusive", [rand(2, 5)], lambda a: torch.flip(torch.cumsum(torch.flip(a, [1]), 1), [1]) - a
    yield "softmax_last", [rand(2, 3, 5)], lambda a: torch.softmax(a, dim=-1)
    yield "softmax_middle", [rand(2, 3, 5)], lambda a: torch.softmax(a, dim=1)
    yield "reshape_transpose", [rand(2, 3, 4)], lambda a: a.reshape(6, 4).transpose(0, 1) * 3
    yield "slice_step", [rand(4, 6)], lambda a: a[1:4, 0:6:2] * 2
    yield "concatenate", [rand(2, 3), rand(2, 5)], lambda a, b: torch.cat([a, b * 2], dim=1)
    yield "expand_squeeze", [rand(3, 4)], lambda a: (a[:, None, :] * torch.ones(1, 2, 1, dtype=a.dtype)).sum(1)
    yield "broadcast_to", [rand(1, 4)], lambda a: a.expand(3, 4) * 2
    yield "take_rows", [rand(5, 3), np.array([[0, 4], [4, 2]], dtype=np.int32)], lambda a, i: a[i.long()]
    idx = np.array([[0, 4], [2, 2], [1, 3]], dtype=np.int32)
    yield "take_along_axis", [rand(3, 5), idx], lambda a, i: torch.gather(a, 1, i.long())
    yield "take_along_axis_broadcast", [rand(1, 5), idx], lambda a, i: torch.gather(a.expand(3, 5), 1, i.long())
    yield "put_along_axis", [rand(3, 5), np.array([[1], [4], [0]], dtype=np.int32), rand(3, 1)], \
        lambda a, i, v: torch.scatter(a, 1, i.long(), v) * 2
    # The expert layers' form: each token's row against the matrices of its chosen experts, and
    # rows and matrices both chosen by index.
    yield "gather_mm_experts", [rand(2, 1, 1, 4), rand(3, 4, 5), np.array([[2, 0], [2, 2]], dtype=np.int32)], \
        lambda x, w, r: torch.matmul(x.expand(2, 2, 1, 4), w[r.long()])
    yield "gather_mm_rows", [rand(3, 2, 4), rand(2, 4, 3), np.array([0, 2, 2, 1], dtype=np.int32),
                             np.array([1, 0, 1, 1], dtype=np.int32)], \
        lambda a, b, li, ri: torch.matmul(a[li.long()], b[ri.long()])
    yield "pad", [rand(2, 3)], lambda a: torch.nn.functional.pad(a, (1, 2, 0, 1)) * 2
    yield "matmul_batched", [rand(2, 3, 4), rand(4, 5)], torch.matmul
    yield "matmul_broadcast", [rand(2, 1, 3, 4), rand(3, 4, 2)], torch.matmul
    yield "matmul_vector", [rand(4), rand(4, 3)], torch.matmul
    yield "rms_norm", [rand(2, 3, 8), rand(8)], lambda x, w: rms_t(x, w, 1e-5)
    yield "layer_norm", [rand(2, 3, 8), rand(8), rand(8)], lambda x, w, b: layer_t(x, w, b, 1e-5)
    yield "rope", [rand(2, 2, 5, 8)], lambda x: rope_t(x, 8, False, 10000.0, 1.0, 3)
    yield "rope_traditional_partial", [rand(1, 2, 4, 8)], lambda x: rope_t(x, 4, True, 500.0, 0.5, 2)
    yield "attention_gqa", [rand(2, 4, 3, 8), rand(2, 2, 5, 8), rand(2, 2, 5, 6)], \
        lambda q, k, v: attention_t(q, k, v, 0.35)
    yield "attention_causal", [rand(1, 2, 4, 8), rand(1, 1, 6, 8), rand(1, 1, 6, 8)], \
        lambda q, k, v: attention_t(q, k, v, 0.35, causal=True)
    yield "attention_mask", [rand(1, 2, 3, 4), rand(1, 2, 3, 4), rand(1, 2, 3, 4), rand(1, 1, 3, 3)], \
        lambda q, k, v, m: attention_t(q, k, v, 0.5, mask=m)
    yield "attention_sinks", [rand(1, 2, 3, 4), rand(1, 1, 3, 4), rand(1, 1, 3, 4), rand(2)], \
        lambda q, k, v, s: attention_t(q, k, v, 0.5, causal=True, sinks=s)
    # x [N, L, C] and w [O, K, C / groups] as the library takes them; torch wants channels first.
    yield "conv1d_depthwise", [rand(2, 6, 4), rand(4, 3, 1)], \
        lambda x, w: torch.nn.functional.conv1d(x.transpose(1, 2), w.transpose(1, 2), padding=1, groups=4).transpose(1, 2)
    yield "conv1d_strided", [rand(1, 9, 4), rand(4, 2, 2)], \
        lambda x, w: torch.nn.functional.conv1d(x.transpose(1, 2), w.transpose(1, 2), stride=2, padding=1, dilation=2,
                                                groups=2).transpose(1, 2)
    yield "cross_entropy", [rand(2, 3, 7, lo=-3, hi=3), np.array([[0, 6, 3], [2, 2, 5]], dtype=np.int32)], \
        lambda l, t: torch.nn.functional.cross_entropy(l.reshape(-1, 7), t.long().reshape(-1), reduction="none").reshape(2, 3)


# Inputs that are parameters of the operation rather than differentiated (masks, sinks).
NO_GRAD = {("attention_mask", 3), ("attention_sinks", 3)}


def build(outdir):
    tensors = {}
    for name, inputs, fn in cases():
        ts = []
        for i, a in enumerate(inputs):
            if a.dtype == np.int32:
                ts.append(torch.from_numpy(a))
            else:
                ts.append(torch.from_numpy(a.astype(np.float64)).requires_grad_((name, i) not in NO_GRAD))
            tensors[f"{name}.in{i}"] = Tensor(a, "I32" if a.dtype == np.int32 else "F32")
        out = fn(*ts)
        cot = rand(*out.shape) if out.dim() else rand(1).reshape(())
        wanted = [t for t in ts if t.requires_grad]
        grads = torch.autograd.grad((out * torch.from_numpy(cot.astype(np.float64))).sum(), wanted)
        tensors[f"{name}.cot"] = Tensor(cot, "F32")
        g = iter(grads)
        for i, t in enumerate(ts):
            if t.requires_grad:
                tensors[f"{name}.grad{i}"] = Tensor(next(g).numpy().astype(np.float32), "F32")
    save_safetensors(outdir / "mlx" / "grads.safetensors", tensors)
