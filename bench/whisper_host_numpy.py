#!/usr/bin/python3
"""The numpy peer of WhisperDecodingBench's host work per token: the same steps over the same
sizes (large-v3-turbo: vocabulary 51,866, key/value width 5,120, 224 positions) as plain numpy.

Per token: the stub model's output copied into the logits (float32 here, so numpy's widening is a
copy and its reductions run on its fastest type; ours start from float16), the timestamp rules (the
no-timestamps token, the pairing rules, the log-sum-exp of the timestamp tokens against the
largest text token), the greedy choice with its log-probability, and the key/value cache update
with its masks. Prints the median milliseconds per token over several windows of 200 tokens."""

import time

import numpy as np

V, E, S = 51866, 5120, 224
TIME_BEGIN, END, NO_TIMESTAMPS = 50365, 50257, 50364
SAMPLE_BEGIN = 3  # <|startoftranscript|> <|en|> <|transcribe|>


def logsumexp(x):
    m = x.max()
    if not np.isfinite(m):
        return m
    return m + np.log(np.exp(x - m).sum())


def window(base, key_cache, value_cache, keys, values, kv_mask, padding_mask):
    tokens = [50258, 50259, 50360]
    logits = np.empty(V, dtype=base.dtype)
    count = 0
    for t in range(2, 223):
        # The model step: the prepared output with the scripted token raised.
        p = t
        logits[:] = base
        logits[END if p >= 200 else (TIME_BEGIN + p if p % 20 == 0 else 1000 + p)] = 10
        # Timestamp rules.
        logits[NO_TIMESTAMPS] = -np.inf
        n = len(tokens)
        if n > SAMPLE_BEGIN:
            last = tokens[-1] >= TIME_BEGIN
            penultimate = n - SAMPLE_BEGIN == 1 or tokens[-2] >= TIME_BEGIN
            if last:
                if penultimate:
                    logits[TIME_BEGIN:] = -np.inf
                else:
                    logits[:END] = -np.inf
            stamps = [x for x in tokens[SAMPLE_BEGIN:] if x >= TIME_BEGIN]
            if stamps:
                s = stamps[-1] + (0 if last and not penultimate else 1)
                logits[TIME_BEGIN:s] = -np.inf
        x = logits.astype(np.float32)
        if logsumexp(x[TIME_BEGIN:]) > x[:TIME_BEGIN].max():
            logits[:TIME_BEGIN] = -np.inf
        # Greedy choice and its log-probability.
        x = logits.astype(np.float32)
        best = int(np.argmax(x))
        log_prob = float(x[best] - logsumexp(x))
        count += 1
        if best == END:
            break
        tokens.append(best)
        # Cache update and masks.
        key_cache[0, :, 0, t] = keys[0, :, 0, 0]
        value_cache[0, :, 0, t] = values[0, :, 0, 0]
        padding_mask[0, t + 1] = 0
        kv_mask[0, t] = 0
        kv_mask[0, t + 1] = 1
    return count, log_prob


def main():
    base = np.full(V, -10, dtype=np.float32)
    key_cache = np.zeros((1, E, 1, S), dtype=np.float16)
    value_cache = np.zeros((1, E, 1, S), dtype=np.float16)
    keys = np.ones((1, E, 1, 1), dtype=np.float16)
    values = np.ones((1, E, 1, 1), dtype=np.float16)
    times = []
    for _ in range(7):
        kv_mask = np.zeros((1, S), dtype=np.float16)
        padding_mask = np.full((1, S), -np.inf, dtype=np.float16)
        start = time.perf_counter()
        count, _ = window(base, key_cache, value_cache, keys, values, kv_mask, padding_mask)
        times.append((time.perf_counter() - start) / count)
    times.sort()
    print("%.6f" % (times[len(times) // 2] * 1e3))


if __name__ == "__main__":
    main()
