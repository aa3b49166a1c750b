"""Independent log-mel reference in float64 numpy: reads raw float32 audio, writes raw float32 features.

usage: nemo_mel_reference.py <audio.f32> <last sample> <flat|transposed> <out.f32>
       nemo_mel_reference.py <audio.f32> <audio length> ctc <out.f32> <bands>
The ctc form is the CTC models' front end over a padded window: the pre-emphasised signal zero from
the audio length on, frames = 1 + window // 160 (band-major), each band normalised over the
length // 160 valid frames ((x - mean) / (std + 1e-5), std with n - 1), the later frames 0.
"""
import sys

import numpy as np

SR, N_FFT, HOP, WIN = 16000, 512, 160, 400


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-12) / 1000.0) / (np.log(6.4) / 27.0), f / (200.0 / 3.0))


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m >= 15.0, 1000.0 * np.exp((m - 15.0) * (np.log(6.4) / 27.0)), m * (200.0 / 3.0))


def filterbank(n_mels):
    pts = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(8000.0), n_mels + 2))
    freqs = np.arange(N_FFT // 2 + 1) * SR / N_FFT
    lower, centre, upper = pts[:-2, None], pts[1:-1, None], pts[2:, None]
    tri = np.maximum(0.0, np.minimum((freqs - lower) / (centre - lower), (upper - freqs) / (upper - centre)))
    return tri * (2.0 / (pts[2:] - pts[:-2]))[:, None]


def log_mel(pre, frames, n_mels):
    padded = np.concatenate([np.zeros(N_FFT // 2), pre, np.zeros(N_FFT // 2 + N_FFT)])
    window = np.zeros(N_FFT)
    window[(N_FFT - WIN) // 2:(N_FFT + WIN) // 2] = np.hanning(WIN)
    segments = np.stack([padded[t * HOP:t * HOP + N_FFT] * window for t in range(frames)])
    power = np.abs(np.fft.rfft(segments, axis=1)) ** 2
    return np.log(power @ filterbank(n_mels).T + 2.0 ** -24)  # frames x bands


def ctc(x, length, n_mels):
    pre = np.concatenate([[x[0]], x[1:] - 0.97 * x[:-1]])
    pre[length:] = 0.0
    mel = log_mel(pre, 1 + len(x) // HOP, n_mels).T  # bands x frames
    valid = length // HOP
    kept = mel[:, :valid]
    mean = kept.mean(axis=1, keepdims=True)
    std = np.sqrt(((kept - mean) ** 2).sum(axis=1, keepdims=True) / (valid - 1))
    out = np.zeros_like(mel)
    out[:, :valid] = (kept - mean) / (std + 1e-5)
    return out


def main():
    x = np.fromfile(sys.argv[1], dtype="<f4").astype(np.float64)
    mode, out = sys.argv[3], sys.argv[4]
    if mode == "ctc":
        ctc(x, int(sys.argv[2]), int(sys.argv[5])).astype("<f4").tofile(out)
        return
    last = float(sys.argv[2])
    n = len(x)
    pre = np.concatenate([[x[0] - 0.97 * last], x[1:] - 0.97 * x[:-1]])
    frames = (n + N_FFT - WIN) // HOP + 1 if mode == "flat" else n // HOP
    mel = log_mel(pre, frames, 128)
    (mel.T if mode == "flat" else mel).astype("<f4").tofile(out)


main()
