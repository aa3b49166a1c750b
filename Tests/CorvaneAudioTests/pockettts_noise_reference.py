#!/usr/bin/python3
"""Reference draws and flow-decoder noise of the synthesiser's random source, written from the
published definitions: SplitMix64 seeding, xoshiro256**, Lemire's bounded draw on 32-bit values,
and the Box-Muller cosine half in float32 (numpy).

usage: pockettts_noise_reference.py draws SEED BOUND COUNT   -> COUNT draws, one per line
       pockettts_noise_reference.py noise SEED               -> 32 noise values (repr), one per line
"""
import sys

import numpy as np

M = (1 << 64) - 1


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & M


class Generator:
    def __init__(self, seed):
        self.s = []
        for k in range(4):
            z = (seed + (k + 1) * 0x9E3779B97F4A7C15) & M
            z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M
            z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M
            self.s.append(z ^ (z >> 31))

    def next(self):
        s = self.s
        result = (rotl((s[1] * 5) & M, 7) * 9) & M
        t = (s[1] << 17) & M
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return result

    def bounded(self, bound):
        m = (self.next() & 0xFFFFFFFF) * bound
        if (m & 0xFFFFFFFF) < bound:
            threshold = ((1 << 32) - bound) % bound
            while (m & 0xFFFFFFFF) < threshold:
                m = (self.next() & 0xFFFFFFFF) * bound
        return m >> 32


def noise(seed):
    g = Generator(seed)
    f = np.float32
    two_pi = np.frombuffer(bytes.fromhex("da0fc940"), dtype="<f4")[0]
    tiny = np.finfo(np.float32).smallest_subnormal
    out = []
    for _ in range(32):
        u1 = f(f(g.bounded((1 << 24) + 1)) * f(2.0 ** -24)) + tiny
        u2 = f(f(g.bounded((1 << 24) + 1)) * f(2.0 ** -24))
        out.append(f(np.sqrt(f(-2.0) * np.log(u1))) * f(np.cos(two_pi * u2)))
    return out


def main():
    if sys.argv[1] == "draws":
        g = Generator(int(sys.argv[2]))
        bound = int(sys.argv[3])
        print("\n".join(str(g.bounded(bound)) for _ in range(int(sys.argv[4]))))
    else:
        print("\n".join(repr(float(v)) for v in noise(int(sys.argv[2]))))


if __name__ == "__main__":
    main()
