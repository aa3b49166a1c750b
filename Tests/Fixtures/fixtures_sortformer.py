"""Tiny streaming Sortformer models with the real bundles' inputs and outputs, driven by the audio.

- "chunk_pre_encoder_embs_out": each encoder frame (8 feature frames) is the mean of its log-mel
  frames, tiled from 128 to 512 values; "chunk_pre_encoder_lengths_out" = ceil(chunk_lengths / 8).
- "speaker_preds": over the valid cache frames, then the valid FIFO frames, then the window's valid
  frames, speaker s is sigmoid(0.5 * (x[band_s] + 8)) of the frame's value in mel band band_s. A
  sine at that band's centre frequency (tones.json) makes speaker s speak; silence and faint noise
  do not.

Shapes are open (size ranges), so one graph serves every configuration. sortformer-repo/sortformer/
holds the three bundles of the hub repository; sortformer-variants/ one whose embeddings come back as
Float16 and one without the lengths output.
"""
import json
import pathlib

import numpy as np
from onnx import TensorProto, helper

from bundle_util import feature, write_bundle
from fixtures_diarizer import const, ordered
from onnx_util import make_model, write_atomically

BANDS = [16, 32, 56, 80]
THRESHOLD = -8.0  # log-mel level between silence (ln 2^-24) and a tone
SLOPE = 0.5


def band_centres_hz():
    """Centres of the Slaney mel bands of the front end: 128 bands over 0...8000 Hz."""
    def hz_to_mel(f):
        return np.where(f >= 1000.0, 15.0 + np.log(np.maximum(f, 1e-12) / 1000.0) / (np.log(6.4) / 27.0),
                        f / (200.0 / 3.0))

    def mel_to_hz(m):
        return np.where(m >= 15.0, 1000.0 * np.exp((m - 15.0) * (np.log(6.4) / 27.0)), m * (200.0 / 3.0))

    points = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(8000.0), 130))
    return points[1:-1]


def model(embeddings_type=TensorProto.FLOAT, with_lengths=True):
    i64 = TensorProto.INT64
    nodes = [
        const("frames_shape", np.array([1, -1, 8, 128], np.int64)),
        helper.make_node("Reshape", ["chunk", "frames_shape"], ["grouped"]),
        helper.make_node("ReduceMean", ["grouped"], ["encoded"], axes=[2], keepdims=0),
        const("tiles", np.array([1, 1, 4], np.int64)),
        helper.make_node("Tile", ["encoded", "tiles"], ["embs"]),
        const("seven", np.array([7], np.int32)),
        const("eight", np.array([8], np.int32)),
        helper.make_node("Add", ["chunk_lengths", "seven"], ["rounded_up"]),
        helper.make_node("Div", ["rounded_up", "eight"], ["lengths"]),
        helper.make_node("Cast", ["spkcache_lengths"], ["s64"], to=i64),
        helper.make_node("Cast", ["fifo_lengths"], ["f64"], to=i64),
        helper.make_node("Cast", ["lengths"], ["b64"], to=i64),
        const("zero", np.array([0], np.int64)),
        const("axis1", np.array([1], np.int64)),
        helper.make_node("Slice", ["spkcache", "zero", "s64", "axis1"], ["cache_valid"]),
        helper.make_node("Slice", ["fifo", "zero", "f64", "axis1"], ["fifo_valid"]),
        helper.make_node("Slice", ["embs", "zero", "b64", "axis1"], ["chunk_valid"]),
        helper.make_node("Concat", ["cache_valid", "fifo_valid", "chunk_valid"], ["frames"], axis=1),
        const("bands", np.array(BANDS, np.int64)),
        helper.make_node("Gather", ["frames", "bands"], ["levels"], axis=2),
        const("threshold", np.float32(THRESHOLD)),
        const("slope", np.float32(SLOPE)),
        helper.make_node("Sub", ["levels", "threshold"], ["above"]),
        helper.make_node("Mul", ["above", "slope"], ["logits"]),
        helper.make_node("Sigmoid", ["logits"], ["speaker_preds"]),
    ]
    if embeddings_type == TensorProto.FLOAT:
        nodes.append(helper.make_node("Identity", ["embs"], ["chunk_pre_encoder_embs_out"]))
    else:
        nodes.append(helper.make_node("Cast", ["embs"], ["chunk_pre_encoder_embs_out"], to=embeddings_type))
    outputs = [helper.make_tensor_value_info("speaker_preds", TensorProto.FLOAT, [1, "t", 4]),
               helper.make_tensor_value_info("chunk_pre_encoder_embs_out", embeddings_type, [1, "b", 512])]
    if with_lengths:
        nodes.append(helper.make_node("Identity", ["lengths"], ["chunk_pre_encoder_lengths_out"]))
        outputs.append(helper.make_tensor_value_info("chunk_pre_encoder_lengths_out", TensorProto.INT32, [1]))
    graph = helper.make_graph(
        ordered(nodes), "sortformer",
        [helper.make_tensor_value_info("chunk", TensorProto.FLOAT, [1, "w", 128]),
         helper.make_tensor_value_info("chunk_lengths", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("spkcache", TensorProto.FLOAT, [1, "k", 512]),
         helper.make_tensor_value_info("spkcache_lengths", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("fifo", TensorProto.FLOAT, [1, "f", 512]),
         helper.make_tensor_value_info("fifo_lengths", TensorProto.INT32, [1])],
        outputs)
    return make_model(graph)


def write(bundle, window, fifo, embeddings="float32", with_lengths=True):
    onnx_type = TensorProto.FLOAT if embeddings == "float32" else TensorProto.FLOAT16
    outputs = [("speaker_preds", "float32", [1, 242, 4]), ("chunk_pre_encoder_embs_out", embeddings, [1, 14, 512])]
    if with_lengths:
        outputs.append(("chunk_pre_encoder_lengths_out", "int32", [1]))
    write_bundle(bundle, model(onnx_type, with_lengths),
                 inputs=[feature("chunk", "float32", [1, window, 128], sizeRanges=[[1, 1], [8, 4096], [128, 128]]),
                         ("chunk_lengths", "int32", [1]),
                         feature("spkcache", "float32", [1, 188, 512], sizeRanges=[[1, 1], [1, 1024], [512, 512]]),
                         ("spkcache_lengths", "int32", [1]),
                         feature("fifo", "float32", [1, fifo, 512], sizeRanges=[[1, 1], [1, 1024], [512, 512]]),
                         ("fifo_lengths", "int32", [1])],
                 outputs=outputs)


def build(outdir: pathlib.Path) -> None:
    repo = outdir / "sortformer-repo" / "sortformer"
    write(repo / "SortformerV2.mlmodelc", 112, 40)
    write(repo / "SortformerNvidiaLowV2.mlmodelc", 112, 188)
    write(repo / "SortformerNvidiaHighV2.mlmodelc", 3048, 40)
    variants = outdir / "sortformer-variants"
    write(variants / "SortformerF16.mlmodelc", 112, 40, embeddings="float16")
    write(variants / "SortformerNoLengths.mlmodelc", 112, 40, with_lengths=False)
    centres = band_centres_hz()
    tones = {"bands": BANDS, "frequencies": [float(centres[b]) for b in BANDS]}
    write_atomically(outdir / "sortformer-variants" / "tones.json", json.dumps(tones).encode("utf-8"))
