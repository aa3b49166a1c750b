"""Tiny offline-diarizer models with the real bundles' names, features and shapes.

Every 10 s window (160000 samples at 16 kHz) is cut into 100 frames of 0.1 s. Per frame the graphs
measure loudness and how much of the 50-1000 Hz energy lies at 50-200 Hz (smoothed over 5 frames):
a low voice's fundamental falls there, a high voice's does not.

- Segmentation: "audio" [n,1,160000] -> "segments" [n,100,7] powerset logits (0 for the chosen
  class, -200 for the others): silence -> class 0,
  low voice -> class 1 (local speaker 0), high voice -> class 2 (local speaker 1).
- FBank: "audio" [1,1,160000] -> "fbank_features" [1,100,2] (pitch score in [-1, 1], a constant).
- Embedding: "fbank_features" + "weights" [1,589] -> "embedding" [1,256]: the weighted mean feature
  through a fixed 2x256 matrix, unit length, so the two voices point in nearly opposite directions.
- PldaRho: "embeddings" [b,256], b in 1..32 -> "rho" [b,128] through a fixed matrix.
- plda-parameters.json: psi = 128 decreasing values, Base64 with a line break inside.

diarizer/ holds the good repository; diarizer-failing/ the same with an embedding model that fails
at run time (an out-of-range gather) while loading fine.
"""
import base64
import json
import pathlib

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from bundle_util import feature, write_bundle
from onnx_util import make_model, write_atomically

WINDOW = 160000
FRAMES = 100
FRAME = WINDOW // FRAMES        # 1600 samples, 0.1 s
POOL = 4                        # averaged down to 4 kHz before the band analysis
RATE = 16000 // POOL
FREQS = np.arange(50, 1000, 10)  # analysis bins (Hz)
REPO = "speaker-diarization-coreml"


def const(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(array), name))


def ordered(nodes):
    """Constants first, so that the graph is topologically sorted however the list was written."""
    return [n for n in nodes if n.op_type == "Constant"] + [n for n in nodes if n.op_type != "Constant"]


def pitch_nodes(audio, prefix):
    """Nodes from audio [N,1,WINDOW] to `{prefix}speech` and `{prefix}score` [N,FRAMES,1]."""
    p = prefix
    n = np.arange(FRAME // POOL)
    dft = np.concatenate([np.cos(2 * np.pi * np.outer(n, FREQS) / RATE),
                          np.sin(2 * np.pi * np.outer(n, FREQS) / RATE)], axis=1).astype(np.float32)
    bands = np.stack([(FREQS <= 200).astype(np.float32), np.ones(len(FREQS), np.float32)], axis=1)
    return [
        const(p + "frame_shape", np.array([-1, FRAMES, FRAME], np.int64)),
        helper.make_node("Reshape", [audio, p + "frame_shape"], [p + "frames"]),
        helper.make_node("Mul", [p + "frames", p + "frames"], [p + "sq"]),
        helper.make_node("ReduceMean", [p + "sq"], [p + "energy"], axes=[2], keepdims=1),
        const(p + "pool_shape", np.array([-1, FRAMES, FRAME // POOL, POOL], np.int64)),
        helper.make_node("Reshape", [p + "frames", p + "pool_shape"], [p + "pooled4"]),
        helper.make_node("ReduceMean", [p + "pooled4"], [p + "pooled"], axes=[3], keepdims=0),
        const(p + "dft", dft),
        helper.make_node("MatMul", [p + "pooled", p + "dft"], [p + "reim"]),
        helper.make_node("Mul", [p + "reim", p + "reim"], [p + "reim2"]),
        const(p + "split_shape", np.array([0, FRAMES, 2, len(FREQS)], np.int64)),
        helper.make_node("Reshape", [p + "reim2", p + "split_shape"], [p + "reim2s"]),
        helper.make_node("ReduceSum", [p + "reim2s", p + "axis2"], [p + "power"], keepdims=0),
        const(p + "axis2", np.array([2], np.int64)),
        const(p + "bands", bands),
        helper.make_node("MatMul", [p + "power", p + "bands"], [p + "lotot"]),          # [N,F,2]
        helper.make_node("Transpose", [p + "lotot"], [p + "lotot_t"], perm=[0, 2, 1]),   # [N,2,F]
        helper.make_node("AveragePool", [p + "lotot_t"], [p + "smooth_t"], kernel_shape=[5], pads=[2, 2]),
        helper.make_node("Transpose", [p + "smooth_t"], [p + "smooth"], perm=[0, 2, 1]),
        const(p + "lo_idx", np.array([0], np.int64)),
        const(p + "tot_idx", np.array([1], np.int64)),
        helper.make_node("Gather", [p + "smooth", p + "lo_idx"], [p + "lo"], axis=2),
        helper.make_node("Gather", [p + "smooth", p + "tot_idx"], [p + "tot"], axis=2),
        const(p + "tiny", np.float32(1e-20)),
        helper.make_node("Add", [p + "tot", p + "tiny"], [p + "tot_safe"]),
        helper.make_node("Div", [p + "lo", p + "tot_safe"], [p + "ratio"]),
        const(p + "eps", np.float32(1e-9)),
        helper.make_node("Add", [p + "ratio", p + "eps"], [p + "ratio_eps"]),
        helper.make_node("Log", [p + "ratio_eps"], [p + "ln_ratio"]),
        const(p + "ln_threshold", np.float32(-2.0 * np.log(10.0))),  # log10 ratio above -2: low voice
        helper.make_node("Sub", [p + "ln_ratio", p + "ln_threshold"], [p + "score_raw"]),
        const(p + "gain", np.float32(3.0 / np.log(10.0))),
        helper.make_node("Mul", [p + "score_raw", p + "gain"], [p + "score_scaled"]),
        helper.make_node("Tanh", [p + "score_scaled"], [p + "score"]),
        const(p + "silence", np.float32(1e-5)),
        helper.make_node("Greater", [p + "energy", p + "silence"], [p + "speech_b"]),
        helper.make_node("Cast", [p + "speech_b"], [p + "speech"], to=TensorProto.FLOAT),
    ]


def powerset_nodes(audio, output):
    """Nodes from audio [N,1,WINDOW] to `output` [N,FRAMES,7] powerset log-probabilities: 0 for the
    chosen class, -200 for the others (their probabilities underflow to exactly 0)."""
    nodes = pitch_nodes(audio, "")
    return nodes + [
        const("zero", np.float32(0.0)),
        helper.make_node("Greater", ["score", "zero"], ["low_b"]),
        helper.make_node("Cast", ["low_b"], ["low"], to=TensorProto.FLOAT),
        const("one", np.float32(1.0)),
        const("ten", np.float32(200.0)),  # other classes' probabilities underflow to exactly 0
        helper.make_node("Sub", ["one", "speech"], ["silent"]),
        helper.make_node("Mul", ["speech", "low"], ["is_low"]),
        helper.make_node("Sub", ["speech", "is_low"], ["is_high"]),
        const("zeros4", np.zeros(4, np.float32)),
        helper.make_node("Mul", ["speech", "zeros4"], ["rest0"]),
        helper.make_node("Concat", ["silent", "is_low", "is_high", "rest0"], ["onehot"], axis=2),
        helper.make_node("Mul", ["onehot", "ten"], ["scaled"]),
        helper.make_node("Sub", ["scaled", "ten"], [output]),
    ]


def segmentation_model():
    nodes = powerset_nodes("audio", "segments")
    graph = helper.make_graph(
        ordered(nodes), "segmentation",
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, ["n", 1, WINDOW])],
        [helper.make_tensor_value_info("segments", TensorProto.FLOAT, ["n", FRAMES, 7])])
    return make_model(graph)


def fbank_model():
    nodes = pitch_nodes("audio", "")
    nodes += [
        const("fifth", np.full((1, 1, 1), 0.2, np.float32)),
        helper.make_node("Mul", ["speech", "zero"], ["zero_col"]),
        const("zero", np.float32(0.0)),
        helper.make_node("Add", ["zero_col", "fifth"], ["const_col"]),
        helper.make_node("Concat", ["score", "const_col"], ["fbank_features"], axis=2),
    ]
    graph = helper.make_graph(
        ordered(nodes), "fbank",
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, 1, WINDOW])],
        [helper.make_tensor_value_info("fbank_features", TensorProto.FLOAT, [1, FRAMES, 2])])
    return make_model(graph)


def embedding_model(failing=False):
    rng = np.random.default_rng(7)
    matrix = rng.normal(size=(2, 256)).astype(np.float32)
    nodes = [
        const("roi", np.zeros(0, np.float32)),
        const("scales", np.zeros(0, np.float32)),
        const("sizes", np.array([1, FRAMES], np.int64)),
        helper.make_node("Resize", ["weights", "roi", "scales", "sizes"], ["w"], mode="linear",
                         coordinate_transformation_mode="half_pixel"),
        const("w_shape", np.array([1, FRAMES, 1], np.int64)),
        helper.make_node("Reshape", ["w", "w_shape"], ["w3"]),
        helper.make_node("Mul", ["fbank_features", "w3"], ["weighted"]),
        helper.make_node("ReduceSum", ["weighted", "axis1"], ["sum_f"], keepdims=0),
        helper.make_node("ReduceSum", ["w3", "axis1"], ["sum_w"], keepdims=0),
        const("axis1", np.array([1], np.int64)),
        const("eps", np.float32(1e-6)),
        helper.make_node("Add", ["sum_w", "eps"], ["sum_w_safe"]),
        helper.make_node("Div", ["sum_f", "sum_w_safe"], ["mean_f"]),      # [1,2]
        const("matrix", matrix),
        helper.make_node("MatMul", ["mean_f", "matrix"], ["raw"]),           # [1,256]
        helper.make_node("Mul", ["raw", "raw"], ["raw2"]),
        helper.make_node("ReduceSum", ["raw2", "axis_last"], ["norm2"], keepdims=1),
        const("axis_last", np.array([1], np.int64)),
        const("tiny", np.float32(1e-12)),
        helper.make_node("Add", ["norm2", "tiny"], ["norm2_safe"]),
        helper.make_node("Sqrt", ["norm2_safe"], ["norm"]),
        helper.make_node("Div", ["raw", "norm"], ["unit"]),
    ]
    if failing:
        # An index far outside a one-element table: loads fine, fails whenever it runs.
        nodes += [
            const("table", np.zeros(1, np.float32)),
            const("bad_index", np.array([1000], np.int64)),
            helper.make_node("Gather", ["table", "bad_index"], ["picked"]),
            helper.make_node("Add", ["unit", "picked"], ["embedding"]),
        ]
    else:
        nodes.append(helper.make_node("Identity", ["unit"], ["embedding"]))
    graph = helper.make_graph(
        ordered(nodes), "embedding",
        [helper.make_tensor_value_info("fbank_features", TensorProto.FLOAT, [1, FRAMES, 2]),
         helper.make_tensor_value_info("weights", TensorProto.FLOAT, [1, 589])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 256])])
    return make_model(graph)


def plda_model():
    rng = np.random.default_rng(11)
    projection = rng.normal(size=(256, 128)).astype(np.float32)
    nodes = [const("projection", projection),
             helper.make_node("MatMul", ["embeddings", "projection"], ["rho"])]
    graph = helper.make_graph(
        ordered(nodes), "plda",
        [helper.make_tensor_value_info("embeddings", TensorProto.FLOAT, ["b", 256])],
        [helper.make_tensor_value_info("rho", TensorProto.FLOAT, ["b", 128])])
    return make_model(graph)


def one_window_segmentation_model():
    """The segmentation graph, but it answers only for the first window of a batch."""
    model = segmentation_model()
    graph = model.graph
    for node in graph.node:
        for i, name in enumerate(node.output):
            if name == "segments":
                node.output[i] = "all_segments"
    graph.node.extend([
        const("first_start", np.array([0], np.int64)),
        const("first_end", np.array([1], np.int64)),
        const("first_axis", np.array([0], np.int64)),
    ])
    graph.node.extend([helper.make_node("Slice", ["all_segments", "first_start", "first_end", "first_axis"],
                                        ["segments"])])
    nodes = ordered(list(graph.node))
    del graph.node[:]
    graph.node.extend(nodes)
    return model


def short_rho_model():
    """A PldaRho graph whose "rho" has 64 values per row instead of 128."""
    rng = np.random.default_rng(11)
    projection = rng.normal(size=(256, 64)).astype(np.float32)
    nodes = [const("projection", projection),
             helper.make_node("MatMul", ["embeddings", "projection"], ["rho"])]
    graph = helper.make_graph(
        nodes, "plda_short",
        [helper.make_tensor_value_info("embeddings", TensorProto.FLOAT, ["b", 256])],
        [helper.make_tensor_value_info("rho", TensorProto.FLOAT, ["b", 64])])
    return make_model(graph)


def double_rho_model():
    """The PldaRho graph with its "rho" output in double precision."""
    rng = np.random.default_rng(11)
    projection = rng.normal(size=(256, 128)).astype(np.float32)
    nodes = [const("projection", projection),
             helper.make_node("MatMul", ["embeddings", "projection"], ["rho_single"]),
             helper.make_node("Cast", ["rho_single"], ["rho"], to=TensorProto.DOUBLE)]
    graph = helper.make_graph(
        nodes, "plda_double",
        [helper.make_tensor_value_info("embeddings", TensorProto.FLOAT, ["b", 256])],
        [helper.make_tensor_value_info("rho", TensorProto.DOUBLE, ["b", 128])])
    return make_model(graph)


def psi_json():
    psi = np.linspace(2.0, 0.1, 128).astype("<f4")
    text = base64.b64encode(psi.tobytes()).decode("ascii")
    text = text[:76] + "\n" + text[76:]
    return json.dumps({"tensors": {"psi": {"data_base64": text, "shape": [128]}}}).encode("utf-8")


def write_repo(root: pathlib.Path, failing: bool) -> None:
    repo = root / REPO
    write_bundle(repo / "Segmentation.mlmodelc", segmentation_model(),
                 inputs=[feature("audio", "float32", [1, 1, WINDOW],
                                 sizeRanges=[[1, 32], [1, 1], [WINDOW, WINDOW]])],
                 outputs=[("segments", "float32", [1, FRAMES, 7])])
    write_bundle(repo / "FBank.mlmodelc", fbank_model(),
                 inputs=[("audio", "float32", [1, 1, WINDOW])],
                 outputs=[("fbank_features", "float32", [1, FRAMES, 2])])
    write_bundle(repo / "Embedding.mlmodelc", embedding_model(failing),
                 inputs=[("fbank_features", "float32", [1, FRAMES, 2]), ("weights", "float32", [1, 589])],
                 outputs=[("embedding", "float32", [1, 256])])
    write_bundle(repo / "PldaRho.mlmodelc", plda_model(),
                 inputs=[feature("embeddings", "float32", [1, 256], sizeRanges=[[1, 32], [256, 256]])],
                 outputs=[("rho", "float32", [1, 128])])
    write_atomically(repo / "plda-parameters.json", psi_json())


def build(outdir: pathlib.Path) -> None:
    write_repo(outdir / "diarizer", failing=False)
    write_repo(outdir / "diarizer-failing", failing=True)
    variants = outdir / "diarizer-variants"
    write_bundle(variants / "OneWindowSegmentation.mlmodelc", one_window_segmentation_model(),
                 inputs=[feature("audio", "float32", [1, 1, WINDOW],
                                 sizeRanges=[[1, 32], [1, 1], [WINDOW, WINDOW]])],
                 outputs=[("segments", "float32", [1, FRAMES, 7])])
    write_bundle(variants / "ShortRho.mlmodelc", short_rho_model(),
                 inputs=[feature("embeddings", "float32", [1, 256], sizeRanges=[[1, 32], [256, 256]])],
                 outputs=[("rho", "float32", [1, 64])])
    write_bundle(variants / "DoubleRho.mlmodelc", double_rho_model(),
                 inputs=[feature("embeddings", "float32", [1, 256], sizeRanges=[[1, 32], [256, 256]])],
                 outputs=[("rho", "float64", [1, 128])])
