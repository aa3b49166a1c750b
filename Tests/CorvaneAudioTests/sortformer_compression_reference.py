"""Independent speaker-cache compression in float32 numpy: which frame each cache slot keeps.

usage: sortformer_compression_reference.py <preds.f32> <K> <G> <theta> <latest> <strong> <weak> <minpos> <out.i32>

preds holds T x 4 frame-major probabilities; out gets K int32 values, a frame index or -1 for a
slot that takes the mean silence embedding.
"""
import sys

import numpy as np

F32 = np.float32
LN2 = F32(0.6931472)
INF = F32(np.inf)


def ranked(keys, positions):
    """positions ordered by key, highest first; equal keys keep the lower position first."""
    return positions[np.lexsort((positions, -keys[positions]))]


def main():
    preds = np.fromfile(sys.argv[1], dtype="<f4").reshape(-1, 4)
    k, g = int(sys.argv[2]), int(sys.argv[3])
    theta, latest, strong, weak, minpos = (F32(v) for v in sys.argv[4:9])
    t, n = preds.shape
    per = k // n - g
    strong_k, weak_k, min_pos = (int(F32(rate) * F32(per)) for rate in (strong, weak, minpos))

    log_p = np.log(np.clip(preds, theta, np.finfo(np.float32).max))
    log_1p = np.log1p(-np.clip(preds, F32(0), F32(1) - theta))
    scores = log_p - log_1p + LN2
    row = np.zeros((t, 1), F32)
    for s in range(n):
        row[:, 0] += log_1p[:, s]
    scores = scores + row

    positive = ((preds > F32(0.5)) & (scores > 0)).sum(axis=0)
    scores = np.where(preds > F32(0.5), scores, -INF)
    scores = np.where((scores <= 0) & (positive >= min_pos)[None, :], -INF, scores).astype(F32)
    scores[k:] += latest

    for top, factor in ((strong_k, F32(2)), (weak_k, F32(1))):
        if top <= 0:
            continue
        for s in range(n):
            valid = np.nonzero(scores[:, s] != -INF)[0]
            chosen = ranked(scores[:, s], valid)[:min(t, top)]
            scores[chosen, s] += factor * LN2

    scores = np.vstack([scores, np.full((g, n), INF, F32)])
    m = t + g
    flat = scores.T.reshape(-1)  # speaker-major: frame f of speaker s at f + m * s
    kept = ranked(flat, np.arange(m * n))[:min(m * n, k)]
    empty = np.iinfo(np.int64).max
    indices = sorted([int(d) if flat[d] != -INF else empty for d in kept] + [empty] * (k - len(kept)))
    slots = [-1 if d == empty or d % m >= m - g else d % m for d in indices]
    np.asarray(slots, dtype="<i4").tofile(sys.argv[9])


main()
