#!/usr/bin/python3
"""Builds the offline diarizer's published files at their published dimensions with random weights,
into <folder>/<repository id>/... as the three repositories serve them (the layouts of
Tests/Fixtures/fixtures_diarizer_published.py, whose export and PLDA helpers it uses):
  onnx-community/pyannote-segmentation-3.0/onnx/model.onnx  "input_values" [B, 1, N] -> "logits"
      [B, F, 7]: SincNet (instance norm of the waveform, 80 filters of 251 samples every 10, |.|, max
      pool 3, instance norm, leaky ReLU, then twice a convolution of 60 channels and 5 taps, max pool
      3, instance norm, leaky ReLU), 4 bidirectional LSTM layers of 128, two linear layers of 128
      with leaky ReLU, 7 classes, log-softmax. F = 589 for 10 s.
  Wespeaker/wespeaker-voxceleb-resnet34-LM/voxceleb_resnet34_LM.onnx  "feats" [B, T, 80] -> "embs"
      [B, 256]: ResNet34 (32, 64, 128, 256 channels in 3, 4, 6, 3 basic blocks, strides 1, 2, 2, 2)
      to a map [B, 256, 10, T / 8], its mean and standard deviation over time, one linear layer of
      5120 -> 256, exported as WeSpeaker's script exports it.
  pyannote/speaker-diarization-community-1/plda/xvec_transform.npz, plda/plda.npz
And for the bare side of SpeechPeerBench, beside them in <folder>/bare/:
  head.onnx  the same ResNet up to the map ("feats" -> "map" [B, 256, 10, T / 8]);
  tail.f32   the linear layer: weight [256, 5120] then bias [256], float32;
  plda.f32   mean1 [256], mean2 [128], lda [256, 128], mu [128], the projection [128, 128], float32.

The weights are random, so the outputs mean nothing: the graphs are for measuring cost and memory.

usage: diarizer_published_graphs.py <folder>
"""
import io
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "Tests" / "Fixtures"))
import fixtures_diarizer_published as fd  # noqa: E402
from onnx_util import write_atomically  # noqa: E402


def modules(torch):
    nn = torch.nn

    class SincNetLstm(nn.Module):
        def __init__(self):
            super().__init__()
            self.wav_norm = nn.InstanceNorm1d(1, affine=True)
            self.conv = nn.ModuleList([nn.Conv1d(1, 80, 251, stride=10), nn.Conv1d(80, 60, 5), nn.Conv1d(60, 60, 5)])
            self.norm = nn.ModuleList([nn.InstanceNorm1d(c, affine=True) for c in (80, 60, 60)])
            self.lstm = nn.LSTM(60, 128, num_layers=4, bidirectional=True, batch_first=True)
            self.linear = nn.ModuleList([nn.Linear(256, 128), nn.Linear(128, 128)])
            self.classifier = nn.Linear(128, 7)

        def forward(self, waveforms):
            x = self.wav_norm(waveforms)
            for i, (conv, norm) in enumerate(zip(self.conv, self.norm)):
                x = conv(x)
                if i == 0:
                    x = torch.abs(x)
                x = nn.functional.leaky_relu(norm(nn.functional.max_pool1d(x, 3, stride=3)))
            x, _ = self.lstm(x.transpose(1, 2))
            for linear in self.linear:
                x = nn.functional.leaky_relu(linear(x))
            return nn.functional.log_softmax(self.classifier(x), dim=-1)

    class Block(nn.Module):
        def __init__(self, inputs, outputs, stride):
            super().__init__()
            self.conv1 = nn.Conv2d(inputs, outputs, 3, stride=stride, padding=1, bias=False)
            self.bn1 = nn.BatchNorm2d(outputs)
            self.conv2 = nn.Conv2d(outputs, outputs, 3, padding=1, bias=False)
            self.bn2 = nn.BatchNorm2d(outputs)
            self.shortcut = nn.Sequential()
            if stride != 1 or inputs != outputs:
                self.shortcut = nn.Sequential(nn.Conv2d(inputs, outputs, 1, stride=stride, bias=False),
                                              nn.BatchNorm2d(outputs))

        def forward(self, x):
            out = torch.relu(self.bn1(self.conv1(x)))
            return torch.relu(self.bn2(self.conv2(out)) + self.shortcut(x))

    class ResNet34(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv1 = nn.Conv2d(1, 32, 3, padding=1, bias=False)
            self.bn1 = nn.BatchNorm2d(32)
            layers, inputs = [], 32
            for outputs, blocks, stride in ((32, 3, 1), (64, 4, 2), (128, 6, 2), (256, 3, 2)):
                for k in range(blocks):
                    layers.append(Block(inputs, outputs, stride if k == 0 else 1))
                    inputs = outputs
            self.layers = nn.Sequential(*layers)

        def forward(self, x):
            return self.layers(torch.relu(self.bn1(self.conv1(x))))

    class Head(nn.Module):
        def __init__(self, model):
            super().__init__()
            self.model = model

        def forward(self, feats):
            return self.model.feature_map(feats)

    return SincNetLstm, ResNet34, Head


def randomise(torch, module, seed):
    """Weights of 1/sqrt(fan-in), batch norms with statistics near identity."""
    generator = torch.Generator().manual_seed(seed)
    with torch.no_grad():
        for name, p in module.named_parameters():
            if p.dim() > 1:
                fan_in = p[0].numel()
                p.copy_(torch.randn(p.shape, generator=generator) / np.sqrt(fan_in))
            elif "norm" in name or "bn" in name or name.endswith(".1.weight"):
                p.copy_(1 + 0.05 * torch.randn(p.shape, generator=generator))
            else:
                p.copy_(0.02 * torch.randn(p.shape, generator=generator))
        for m in module.modules():
            if isinstance(m, torch.nn.BatchNorm2d):
                m.running_mean.copy_(0.02 * torch.randn(m.running_mean.shape, generator=generator))
                m.running_var.copy_(1 + 0.05 * torch.rand(m.running_var.shape, generator=generator))


def main():
    import torch
    folder = pathlib.Path(sys.argv[1])
    SincNetLstm, ResNet34, Head = modules(torch)
    torch_, StatsPooled, _, _ = fd._torch_modules()

    segmentation = SincNetLstm()
    randomise(torch, segmentation, 1)
    segmentation.eval()
    buffer = io.BytesIO()
    torch.onnx.export(segmentation, torch.zeros(1, 1, fd.WINDOW), buffer, input_names=["input_values"],
                      output_names=["logits"], opset_version=14, do_constant_folding=True,
                      dynamic_axes={"input_values": {0: "batch_size", 2: "num_samples"},
                                    "logits": {0: "batch_size", 1: "num_frames"}})
    write_atomically(folder / fd.SEG_REPO / "onnx" / "model.onnx", buffer.getvalue())

    model = StatsPooled(ResNet34(), 256, 10)
    randomise(torch, model, 2)
    model.eval()
    fd.export_as_wespeaker(torch_, model, folder / fd.EMB_REPO / "voxceleb_resnet34_LM.onnx")
    buffer = io.BytesIO()
    torch.onnx.export(Head(model).eval(), torch.ones(1, 998, 80), buffer, input_names=["feats"], output_names=["map"],
                      opset_version=14, do_constant_folding=True,
                      dynamic_axes={"feats": {0: "B", 1: "T"}, "map": {0: "B", 3: "frames"}})
    write_atomically(folder / "bare" / "head.onnx", buffer.getvalue())
    tail = np.concatenate([model.seg_1.weight.detach().numpy().ravel(), model.seg_1.bias.detach().numpy()])
    write_atomically(folder / "bare" / "tail.f32", tail.astype(np.float32).tobytes())

    rng = np.random.default_rng(2024)
    xvec, plda = fd.plda_files(rng)
    write_atomically(folder / fd.PLDA_REPO / "plda" / "xvec_transform.npz", fd.npz(xvec, compressed=True))
    write_atomically(folder / fd.PLDA_REPO / "plda" / "plda.npz", fd.npz(plda))
    # The projection as the PLDA adapter derives it (rho of an embedding is linear in it).
    import scipy.linalg
    tr, psi = plda["tr"].astype(np.float64), plda["psi"].astype(np.float64)
    _, wccn = scipy.linalg.eigh(np.linalg.inv((tr.T / psi) @ tr), np.linalg.inv(tr.T @ tr))
    parts = [xvec["mean1"], xvec["mean2"], xvec["lda"], plda["mu"], wccn.T[::-1]]
    write_atomically(folder / "bare" / "plda.f32", np.concatenate([np.asarray(p, np.float32).ravel() for p in parts]).tobytes())


if __name__ == "__main__":
    main()
