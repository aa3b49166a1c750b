"""Independent GigaAM log-mel reference in float64 numpy: reads raw float32 audio, writes raw
float32 features, 64 rows of one value per frame.

usage: gigaam_logmel_reference.py <audio.f32> <out.f32> hann|normalizedHann

hann is the periodic Hann window of peak 1 the model was trained with; normalizedHann is the same
scaled to a mean square of 1.
"""
import sys

import numpy as np

SR, N_FFT, HOP, WIN, N_MELS = 16000, 320, 160, 320, 64


def filterbank():
    mel_max = 2595.0 * np.log10(1.0 + (SR / 2) / 700.0)
    hz = 700.0 * (10.0 ** (mel_max * np.arange(N_MELS + 2) / (N_MELS + 1) / 2595.0) - 1.0)
    f = SR * np.arange(N_FFT // 2 + 1) / N_FFT
    bank = np.zeros((N_MELS, f.size))
    for m in range(N_MELS):
        lo, c, up = hz[m], hz[m + 1], hz[m + 2]
        rising = (f > lo) & (f <= c)
        falling = (f > c) & (f < up)
        bank[m, rising] = (f[rising] - lo) / (c - lo)
        bank[m, falling] = (up - f[falling]) / (up - c)
    return bank


def main():
    x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
    n = x.size
    q = int((n - WIN) / HOP)  # truncation toward zero
    frames = q + 1 if q >= 0 and n > 0 else 0
    hann = 0.5 * (1.0 - np.cos(2.0 * np.pi * np.arange(WIN) / WIN))
    window = hann / np.sqrt(np.mean(hann ** 2)) if sys.argv[3] == "normalizedHann" else hann
    bank = filterbank()
    out = np.zeros((N_MELS, frames))
    for i in range(frames):
        frame = np.zeros(N_FFT)
        chunk = x[i * HOP:i * HOP + WIN]
        frame[:chunk.size] = chunk * window[:chunk.size]
        power = np.abs(np.fft.rfft(frame)) ** 2
        out[:, i] = np.log(np.maximum(bank @ power, 1e-9))
    out.astype(np.float32).tofile(sys.argv[2])


if __name__ == "__main__":
    main()
