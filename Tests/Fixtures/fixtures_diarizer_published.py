"""The offline diarizer's published files, in the published layouts, with tiny inner workings.

diarizer-published/hub/<repo id>/... holds what the three repositories serve:
- onnx-community/pyannote-segmentation-3.0: onnx/model.onnx, "input_values" [B,1,N] ->
  "logits" [B,F,7] powerset log-probabilities, F = (N - 991) // 270 + 1 (589 for 10 s). Inside,
  the pitch graph of fixtures_diarizer.py on 100 frames, stretched to F: silence -> class 0, the
  low voice -> class 1, the high voice -> class 2 (log-probability 0, the others -200).
- Wespeaker/wespeaker-voxceleb-resnet34-LM: voxceleb_resnet34_LM.onnx, "feats" [B,T,80] ->
  "embs" [B,256], exported as WeSpeaker's export script does it (the model wrapped as
  model(feats)[-1] - mean_vec with a [256] zero mean vector, a dummy input of 200 frames, opset 14,
  constant folding), with the pooling inside as the real one has it: a feature map [B,C,F',T']
  with T' = T/8 (998 -> 125), its mean and std over time, flattened, concatenated, one linear
  layer, then the Sub of the mean vector. Here the map holds tanh of one filter over the 80 bins (the normalised
  difference of the two espeak-ng test voices' mean spectra, zero-sum so that digital silence
  gives 0) and its magnitude, so the low voice points along +u and the high one along -u.
- pyannote/speaker-diarization-community-1: plda/xvec_transform.npz (mean1 [256], mean2 [128],
  lda [256,128]; compressed) and plda/plda.npz (mu [128], tr [128,128], psi [128]; stored).

diarizer-published/oracle/ holds the references the tests compare with, all float64:
- embedding.onnx: a torch-exported graph in the published layout with random convolutions
  (C=3, F'=10) and embedding.npz: feats, weights and the embedding that weighted statistics
  pooling gives (torch's linear interpolation of the 589 weights to 125 frames with
  align_corners=False, weighted mean and unbiased weighted std, the graph's own linear layer).
- embedding_mean.onnx: the same model exported as WeSpeaker's script does with a mean file (a
  non-zero mean vector, subtracted after the linear layer); embedding.npz's "embedding_mean" is
  its reference.
- mean_only.onnx: the same layout pooling only the mean (no standard deviation).
- tail_reads_input.onnx: the embedding scaled by the mean of the input features after the pooling.
- fbank.npz: a waveform and its filter bank (Kaldi's computation written out in numpy).
- arrays.npz (compressed): C and Fortran order, big-endian floats, int16, a scalar.
- plda.npz: psi' and the projection from scipy's eigh(B, W) on the hub's PLDA files, with rho of
  a few embeddings.
"""
import io
import pathlib

import numpy as np
import scipy.linalg

from onnx_util import write_atomically

SEG_REPO = "onnx-community/pyannote-segmentation-3.0"
EMB_REPO = "Wespeaker/wespeaker-voxceleb-resnet34-LM"
PLDA_REPO = "pyannote/speaker-diarization-community-1"
WINDOW = 160000

# The filter of the voices' embedding graph, over the 80 mel bins (two decimals).
VOICE_FILTER = np.array([
    -0.06, 0.03, 0.02, 0.07, 0.10, 0.13, 0.14, 0.13, -0.02, -0.10, -0.08, -0.00, 0.12, 0.22, 0.22, 0.20,
    0.11, -0.01, -0.08, -0.08, -0.02, 0.01, -0.01, -0.07, -0.14, -0.16, -0.11, -0.01, 0.03, 0.00, 0.01, 0.03,
    0.09, 0.12, 0.09, 0.05, 0.03, 0.04, 0.03, -0.01, -0.01, 0.02, 0.04, 0.04, 0.08, 0.14, 0.16, 0.14,
    0.11, 0.07, 0.04, 0.07, 0.12, 0.15, 0.12, 0.09, 0.05, 0.06, 0.02, -0.06, -0.12, -0.17, -0.20, -0.25,
    -0.26, -0.26, -0.26, -0.27, -0.24, -0.18, -0.13, -0.11, -0.09, -0.06, -0.02, 0.07, 0.10, 0.06, -0.03, -0.11])


# --- filter bank reference -------------------------------------------------------------------

def kaldi_fbank(x, rate=16000, bins=80, frame=400, shift=160, low=20.0):
    """Kaldi's log mel filter bank in float64: frames without padding, DC offset removed,
    pre-emphasis 0.97 (the first sample against itself), symmetric Hamming window, power spectrum
    of a 512-point FFT without its Nyquist bin, triangles on 1127 ln(1 + f/700) from `low` to
    rate/2, ln with float32's epsilon as floor; input scaled to 16-bit units; each bin's mean over
    the frames subtracted."""
    def mel(f):
        return 1127.0 * np.log(1.0 + f / 700.0)
    x = np.asarray(x, np.float64) * 32768.0
    n = 1 + (len(x) - frame) // shift
    frames = x[np.arange(frame)[None, :] + shift * np.arange(n)[:, None]]
    frames = frames - frames.mean(axis=1, keepdims=True)
    emphasised = frames.copy()
    emphasised[:, 1:] -= 0.97 * frames[:, :-1]
    emphasised[:, 0] -= 0.97 * frames[:, 0]
    emphasised *= 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(frame) / (frame - 1))
    fft = 512
    power = np.abs(np.fft.rfft(emphasised, fft)) ** 2
    half = fft // 2
    m = mel(rate / fft * np.arange(half))
    lo, hi = mel(low), mel(rate / 2)
    delta = (hi - lo) / (bins + 1)
    banks = np.zeros((bins, half))
    for b in range(bins):
        left, centre, right = lo + b * delta, lo + (b + 1) * delta, lo + (b + 2) * delta
        rising, falling = (m - left) / (centre - left), (right - m) / (right - centre)
        banks[b] = np.where((m > left) & (m < right), np.where(m <= centre, rising, falling), 0.0)
    features = np.log(np.maximum(power[:, :half] @ banks.T, np.finfo(np.float32).eps))
    return features - features.mean(axis=0, keepdims=True)


# --- segmentation ------------------------------------------------------------------------------

def segmentation_model():
    from onnx import TensorProto, helper
    from fixtures_diarizer import const, ordered, powerset_nodes
    from onnx_util import make_model
    nodes = powerset_nodes("input_values", "scores")                      # [N,100,7]
    nodes += [
        # Stretch the 100 frames to the published frame count: F = (N - 991) // 270 + 1.
        helper.make_node("Shape", ["input_values"], ["in_shape"]),
        const("last", np.array([2], np.int64)),
        helper.make_node("Gather", ["in_shape", "last"], ["samples"]),
        const("field", np.array([991], np.int64)),
        const("step", np.array([270], np.int64)),
        const("one_i", np.array([1], np.int64)),
        helper.make_node("Sub", ["samples", "field"], ["s1"]),
        helper.make_node("Div", ["s1", "step"], ["s2"]),
        helper.make_node("Add", ["s2", "one_i"], ["frame_count"]),
        helper.make_node("Shape", ["scores"], ["sc_shape"]),
        const("first", np.array([0], np.int64)),
        helper.make_node("Gather", ["sc_shape", "first"], ["batch"]),
        const("seven", np.array([7], np.int64)),
        helper.make_node("Concat", ["batch", "frame_count", "seven"], ["sizes"], axis=0),
        const("roi", np.zeros(0, np.float32)),
        const("no_scales", np.zeros(0, np.float32)),
        helper.make_node("Resize", ["scores", "roi", "no_scales", "sizes"], ["logits"], mode="nearest",
                         coordinate_transformation_mode="half_pixel", nearest_mode="floor"),
    ]
    graph = helper.make_graph(
        ordered(nodes), "segmentation",
        [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, ["batch_size", 1, "num_samples"])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch_size", "num_frames", 7])])
    return make_model(graph)


# --- embedding ---------------------------------------------------------------------------------

def _torch_modules():
    import torch

    class StatsPooled(torch.nn.Module):
        """feats [B,T,80] -> a map [B,C,F',T/8] -> mean and std over time -> linear layer."""

        def __init__(self, front, channels, bands, mean_only=False):
            super().__init__()
            self.front = front
            self.mean_only = mean_only
            self.seg_1 = torch.nn.Linear(channels * bands * (1 if mean_only else 2), 256)

        def feature_map(self, feats):
            return self.front(feats.permute(0, 2, 1).unsqueeze(1))

        def forward(self, feats):
            x = self.feature_map(feats)
            mean = x.mean(dim=-1).flatten(start_dim=1)
            if self.mean_only:
                return self.seg_1(mean)
            std = torch.sqrt(torch.var(x, dim=-1) + 1e-7).flatten(start_dim=1)
            return self.seg_1(torch.cat((mean, std), 1))

    class RandomFront(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv1 = torch.nn.Conv2d(1, 3, (8, 3), stride=(8, 2), padding=(0, 1))
            self.conv2 = torch.nn.Conv2d(3, 3, (3, 3), stride=(1, 2), padding=1)
            self.conv3 = torch.nn.Conv2d(3, 3, (3, 3), stride=(1, 2), padding=1)

        def forward(self, x):
            x = torch.relu(self.conv1(x))
            x = torch.relu(self.conv2(x))
            return self.conv3(x)

    class VoiceFront(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.filter = torch.nn.Conv2d(1, 1, (80, 1), bias=False)
            self.down = torch.nn.AvgPool2d((1, 3), stride=(1, 2), padding=(0, 1), count_include_pad=False)
            with torch.no_grad():
                self.filter.weight.copy_(torch.tensor(VOICE_FILTER, dtype=torch.float32).view(1, 1, 80, 1))

        def forward(self, x):
            score = torch.tanh(self.filter(x) / 5.0)
            x = torch.cat((score, score.abs()), 1)    # [B,2,1,T]
            return self.down(self.down(self.down(x)))

    return torch, StatsPooled, RandomFront, VoiceFront


def export_as_wespeaker(torch, model, path, mean_vec=None):
    """As WeSpeaker's export script writes a model: the embedding (the last of the model's outputs)
    minus a mean vector, traced on ones(1, 200, 80), opset 14, constant folding."""

    class Exported(torch.nn.Module):
        def __init__(self, model, mean_vec):
            super().__init__()
            self.model = model
            self.register_buffer("mean_vec", mean_vec)

        def forward(self, feats):
            outputs = (torch.tensor(0.0), self.model(feats))  # the ResNets give (unused, embedding)
            embeds = outputs[-1] if isinstance(outputs, tuple) else outputs
            return embeds - self.mean_vec

    if mean_vec is None:
        mean_vec = torch.zeros(256, dtype=torch.float32)
    wrapped = Exported(model, mean_vec)
    wrapped.eval()
    buffer = io.BytesIO()
    torch.onnx.export(wrapped, torch.ones(1, 200, 80), buffer, do_constant_folding=True, opset_version=14,
                      export_params=True, input_names=["feats"], output_names=["embs"],
                      dynamic_axes={"feats": {0: "B", 1: "T"}, "embs": {0: "B"}})
    write_atomically(path, buffer.getvalue())


def export(torch, module, path):
    buffer = io.BytesIO()
    module.eval()
    torch.onnx.export(module, torch.zeros(1, 998, 80), buffer, input_names=["feats"], output_names=["embs"],
                      dynamic_axes={"feats": {0: "B", 1: "T"}, "embs": {0: "B"}}, opset_version=14)
    write_atomically(path, buffer.getvalue())


def voices_embedding(torch, StatsPooled, VoiceFront):
    torch.manual_seed(5)
    model = StatsPooled(VoiceFront(), 2, 1)
    with torch.no_grad():
        rng = np.random.default_rng(3)
        u = rng.normal(size=256)
        u /= np.linalg.norm(u)
        weight = rng.normal(scale=0.02, size=(256, 4))
        weight[:, 0] = u                                     # mean score
        model.seg_1.weight.copy_(torch.tensor(weight, dtype=torch.float32))
        model.seg_1.bias.zero_()
    return model


def weighted_pooling_reference(torch, model, feats, weights):
    """The embedding of `feats` [1,T,80] under frame `weights` [589], float64 throughout."""
    import torch.nn.functional as F
    model = model.double()
    with torch.no_grad():
        x = model.feature_map(torch.tensor(feats))                  # [1,C,F',T']
        x = x.reshape(1, -1, x.shape[-1])                           # [1,C*F',T']
        w = F.interpolate(torch.tensor(weights).view(1, 1, -1), size=x.shape[-1], mode="linear",
                          align_corners=False).view(1, 1, -1)
        v1 = w.sum(dim=2)
        mean = (x * w).sum(dim=2) / v1
        v2 = (w * w).sum(dim=2)
        var = (((x - mean.unsqueeze(2)) ** 2) * w).sum(dim=2) / (v1 - v2 / v1)
        stats = torch.cat((mean, var.sqrt()), 1)
        return model.seg_1(stats).numpy()[0]


# --- PLDA --------------------------------------------------------------------------------------

def plda_files(rng):
    mean1 = rng.normal(scale=0.1, size=256)
    mean2 = rng.normal(scale=0.1, size=128)
    lda = rng.normal(size=(256, 128)) / 16.0
    mu = rng.normal(scale=0.05, size=128)
    q, _ = np.linalg.qr(rng.normal(size=(128, 128)))
    # Large enough that one speaker's embeddings lie well within VBx's unit within-speaker noise
    # of each other and two speakers' far outside it.
    tr = q * rng.uniform(5.0, 20.0, size=128)[None, :] + rng.normal(scale=0.5, size=(128, 128))
    # Stored in no particular order, as psi' (sorted with its projection) is not.
    psi = rng.uniform(0.05, 30.0, size=128)
    return (dict(mean1=mean1.astype(np.float32), mean2=mean2.astype(np.float32), lda=lda.astype(np.float32)),
            dict(mu=mu.astype(np.float32), tr=tr.astype(np.float32), psi=psi.astype(np.float32)))


def plda_reference(xvec, plda, embeddings):
    """psi' and rho as VBx needs them, written from the derivation with scipy's eigh."""
    mean1, mean2, lda = (xvec[k].astype(np.float64) for k in ("mean1", "mean2", "lda"))
    mu, tr, psi = (plda[k].astype(np.float64) for k in ("mu", "tr", "psi"))
    w = np.linalg.inv(tr.T @ tr)
    b = np.linalg.inv((tr.T / psi) @ tr)
    acvar, wccn = scipy.linalg.eigh(b, w)
    psi_prime = acvar[::-1]
    transform = wccn.T[::-1]
    # A fixed sign per dimension: the largest component positive.
    largest = np.argmax(np.abs(transform), axis=1)
    transform = transform * np.sign(transform[np.arange(128), largest])[:, None]

    def l2(v):
        return v / np.linalg.norm(v, axis=1, keepdims=True)
    x = np.sqrt(256) * l2(embeddings.astype(np.float64) - mean1)
    x = np.sqrt(128) * l2(x @ lda - mean2)
    return psi_prime, (x - mu) @ transform.T


def npz(arrays, compressed=False):
    buffer = io.BytesIO()
    (np.savez_compressed if compressed else np.savez)(buffer, **arrays)
    return buffer.getvalue()


def build(outdir: pathlib.Path) -> None:
    from onnx_util import save_model
    root = outdir / "diarizer-published"
    hub, oracle = root / "hub", root / "oracle"
    save_model(segmentation_model(), hub / SEG_REPO / "onnx" / "model.onnx")

    torch, StatsPooled, RandomFront, VoiceFront = _torch_modules()
    export_as_wespeaker(torch, voices_embedding(torch, StatsPooled, VoiceFront), hub / EMB_REPO / "voxceleb_resnet34_LM.onnx")

    rng = np.random.default_rng(2024)
    xvec, plda = plda_files(rng)
    write_atomically(hub / PLDA_REPO / "plda" / "xvec_transform.npz", npz(xvec, compressed=True))
    write_atomically(hub / PLDA_REPO / "plda" / "plda.npz", npz(plda))
    embeddings = rng.normal(size=(5, 256)).astype(np.float32)
    psi_prime, rho = plda_reference(xvec, plda, embeddings)
    write_atomically(oracle / "plda.npz", npz(dict(embeddings=embeddings, psi=psi_prime, rho=rho)))

    torch.manual_seed(11)
    random_model = StatsPooled(RandomFront(), 3, 10)
    export(torch, random_model, oracle / "embedding.onnx")
    export(torch, StatsPooled(RandomFront(), 3, 10, mean_only=True), oracle / "mean_only.onnx")

    class TailReadsInput(torch.nn.Module):
        def __init__(self, pooled):
            super().__init__()
            self.pooled = pooled

        def forward(self, feats):
            return self.pooled(feats) * feats.mean()
    export(torch, TailReadsInput(StatsPooled(RandomFront(), 3, 10)), oracle / "tail_reads_input.onnx")
    feats = rng.normal(size=(1, 998, 80))
    weights = np.clip(rng.uniform(-0.5, 1.5, size=589), 0.0, 1.0)
    weights[:200] = 0.0
    expected = weighted_pooling_reference(torch, random_model, feats, weights)
    mean_vec = np.random.default_rng(77).normal(scale=0.5, size=256).astype(np.float32)
    export_as_wespeaker(torch, random_model.float(), oracle / "embedding_mean.onnx", torch.tensor(mean_vec))
    write_atomically(oracle / "embedding.npz", npz(dict(feats=feats.astype(np.float32),
                                                        weights=weights.astype(np.float32), embedding=expected,
                                                        embedding_mean=expected - mean_vec.astype(np.float64))))

    write_atomically(oracle / "arrays.npz", npz(dict(
        c=np.arange(6, dtype=np.float64).reshape(2, 3),
        f=np.asfortranarray(np.arange(6, dtype=np.float32).reshape(2, 3)),
        b=np.array([1.5, -2.25], ">f4"), i=np.array([-3, 7], np.int16), s=np.float64(4.0)), compressed=True))

    t = np.arange(WINDOW + 1234) / 16000.0
    wave = 0.3 * np.sin(2 * np.pi * 220 * t) * (1 + np.sin(2 * np.pi * 3 * t)) + rng.normal(scale=0.01, size=t.size)
    wave[:4000] = 0.0  # digital silence hits the log floor
    wave = wave.astype(np.float32)
    write_atomically(oracle / "fbank.npz", npz(dict(wave=wave, fbank=kaldi_fbank(wave))))
