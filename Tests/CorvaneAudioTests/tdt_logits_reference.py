"""Independent float64 reference for a TDT joint's raw logits: reads rows of float32 logits, writes
one line "token bin probability" per row.

The first TOKENS values of a row are the token logits (the pieces and the blank), the rest one per
duration bin. The token is the first largest token logit and its probability the softmax over the
token logits at it; the bin is the first largest duration logit. The two parts are normalised
separately.

usage: tdt_logits_reference.py <rows.f32> <tokens> <bins> <out.txt>
"""
import sys

import numpy as np


def main():
    tokens, bins = int(sys.argv[2]), int(sys.argv[3])
    rows = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64).reshape(-1, tokens + bins)
    with open(sys.argv[4], "w") as out:
        for row in rows:
            t, d = row[:tokens], row[tokens:]
            k = int(np.argmax(t))
            p = np.exp(t - t.max()) / np.exp(t - t.max()).sum()
            out.write("%d %d %.17g\n" % (k, int(np.argmax(d)), p[k]))


if __name__ == "__main__":
    main()
