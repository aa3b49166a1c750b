"""Independent log-mel reference in float64 numpy: reads raw float32 audio, writes raw float32 features.

usage: nemo_mel_reference.py <audio.f32> <last sample> <flat|transposed> <out.f32>
"""
import sys

import numpy as np

SR, N_FFT, HOP, WIN, N_MELS = 16000, 512, 160, 400, 128


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-12) / 1000.0) / (np.log(6.4) / 27.0), f / (200.0 / 3.0))


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m >= 15.0, 1000.0 * np.exp((m - 15.0) * (np.log(6.4) / 27.0)), m * (200.0 / 3.0))


def filterbank():
    pts = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(8000.0), N_MELS + 2))
    freqs = np.arange(N_FFT // 2 + 1) * SR / N_FFT
    lower, centre, upper = pts[:-2, None], pts[1:-1, None], pts[2:, None]
    tri = np.maximum(0.0, np.minimum((freqs - lower) / (centre - lower), (upper - freqs) / (upper - centre)))
    return tri * (2.0 / (pts[2:] - pts[:-2]))[:, None]


def main():
    x = np.fromfile(sys.argv[1], dtype="<f4").astype(np.float64)
    last, mode, out = float(sys.argv[2]), sys.argv[3], sys.argv[4]
    n = len(x)
    pre = np.concatenate([[x[0] - 0.97 * last], x[1:] - 0.97 * x[:-1]])
    padded = np.concatenate([np.zeros(N_FFT // 2), pre, np.zeros(N_FFT // 2 + N_FFT)])
    frames = (n + N_FFT - WIN) // HOP + 1 if mode == "flat" else n // HOP
    window = np.zeros(N_FFT)
    window[(N_FFT - WIN) // 2:(N_FFT + WIN) // 2] = np.hanning(WIN)
    segments = np.stack([padded[t * HOP:t * HOP + N_FFT] * window for t in range(frames)])
    power = np.abs(np.fft.rfft(segments, axis=1)) ** 2
    mel = np.log(power @ filterbank().T + 2.0 ** -24)  # frames x bands
    (mel.T if mode == "flat" else mel).astype("<f4").tofile(out)


main()
