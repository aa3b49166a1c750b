"""Tiny online-diarizer models with the real bundles' names, features and shapes, driven by the audio.

They reuse the offline fixtures' pitch analysis: every 10 s window is cut into 100 frames of 0.1 s,
and per frame the graphs measure loudness and whether the voice is low or high.

- pyannote_segmentation: "audio" [1,1,160000] -> "segments" [1,589,7] powerset scores (0 for the
  chosen class, -200 for the others): silence -> class 0, low voice -> class 1 (local speaker 0),
  high voice -> class 2 (local speaker 1). Frame k (0.016875 s apart) takes the 0.1 s frame it
  starts in.
- wespeaker_v2: "waveform" [3,160000] + "mask" [3,589] -> "embedding" [1,256]: the mask-weighted
  mean pitch score of row 0 through a fixed 2x256 matrix, unit length, so the two voices point in
  nearly opposite directions and one voice always in the same one.

online-diarizer/speaker-diarization-coreml/ holds the repository. online-diarizer-variants/ holds models
that echo their input, so that tests choose every frame's classes and embeddings:
- EchoSegmentation: "segments" [1,589,7] are the last 589 x 7 samples of "audio", in order.
- MaskEmbedding: "embedding" [1,256] is the mask-weighted mean of the first 589 x 256 waveform samples
  read as one 256-value vector per frame (mask row 0 against waveform row 0).
- EchoEmbedding: "embedding" [1,10] holds mask row 0 at frames 0, 1, 294, 295, 296 and 588, and
  waveform row 0 at samples 0, 79999, 80000 and 159999.
"""
import pathlib

import numpy as np
from onnx import TensorProto, helper

from bundle_util import write_bundle
import fixtures_diarizer
from fixtures_diarizer import FRAMES, WINDOW, const, ordered, pitch_nodes
from onnx_util import make_model

SEG_FRAMES = 589
STEP = 0.016875
REPO = "speaker-diarization-coreml"


def frame_index():
    """For each segmentation frame, the 0.1 s frame its start falls in."""
    k = np.arange(SEG_FRAMES)
    return np.minimum(FRAMES - 1, np.floor(k * STEP / 0.1 + 1e-9)).astype(np.int64)


def segmentation_model():
    """The offline fixture's segmentation, its 100 frames read at the 589 online frames."""
    model = fixtures_diarizer.segmentation_model()
    graph = model.graph
    for node in graph.node:
        for k, name in enumerate(node.output):
            if name == "segments":
                node.output[k] = "coarse"
    graph.node.extend([const("index", frame_index()),
                       helper.make_node("Gather", ["coarse", "index"], ["segments"], axis=1)])
    nodes = ordered(list(graph.node))
    del graph.node[:]
    graph.node.extend(nodes)
    del graph.input[:]
    graph.input.extend([helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, 1, WINDOW])])
    del graph.output[:]
    graph.output.extend([helper.make_tensor_value_info("segments", TensorProto.FLOAT, [1, SEG_FRAMES, 7])])
    return model


def embedding_model():
    rng = np.random.default_rng(7)
    matrix = rng.normal(size=(2, 256)).astype(np.float32)
    nodes = [
        const("row0_start", np.array([0], np.int64)),
        const("row0_end", np.array([1], np.int64)),
        const("axis0", np.array([0], np.int64)),
        helper.make_node("Slice", ["waveform", "row0_start", "row0_end", "axis0"], ["wave0"]),
        const("audio_shape", np.array([1, 1, WINDOW], np.int64)),
        helper.make_node("Reshape", ["wave0", "audio_shape"], ["audio"]),
    ]
    nodes += pitch_nodes("audio", "")
    nodes += [
        const("index", frame_index()),
        helper.make_node("Gather", ["score", "index"], ["frame_score"], axis=1),  # [1,589,1]
        helper.make_node("Slice", ["mask", "row0_start", "row0_end", "axis0"], ["mask0"]),
        const("mask_shape", np.array([1, SEG_FRAMES, 1], np.int64)),
        helper.make_node("Reshape", ["mask0", "mask_shape"], ["w"]),
        helper.make_node("Mul", ["frame_score", "w"], ["weighted"]),
        const("axis1", np.array([1], np.int64)),
        helper.make_node("ReduceSum", ["weighted", "axis1"], ["sum_s"], keepdims=0),  # [1,1]
        helper.make_node("ReduceSum", ["w", "axis1"], ["sum_w"], keepdims=0),
        const("w_eps", np.float32(1e-6)),
        helper.make_node("Add", ["sum_w", "w_eps"], ["sum_w_safe"]),
        helper.make_node("Div", ["sum_s", "sum_w_safe"], ["mean_score"]),
        const("fifth", np.full((1, 1), 0.2, np.float32)),
        helper.make_node("Concat", ["mean_score", "fifth"], ["feature"], axis=1),  # [1,2]
        const("matrix", matrix),
        helper.make_node("MatMul", ["feature", "matrix"], ["raw"]),
        helper.make_node("Mul", ["raw", "raw"], ["raw2"]),
        helper.make_node("ReduceSum", ["raw2", "axis1"], ["norm2"], keepdims=1),
        helper.make_node("Sqrt", ["norm2"], ["norm"]),
        helper.make_node("Div", ["raw", "norm"], ["embedding"]),
    ]
    graph = helper.make_graph(
        ordered(nodes), "wespeaker_v2",
        [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [3, WINDOW]),
         helper.make_tensor_value_info("mask", TensorProto.FLOAT, [3, SEG_FRAMES])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 256])])
    return make_model(graph)


def echo_segmentation_model():
    tail = SEG_FRAMES * 7
    nodes = [
        const("start", np.array([WINDOW - tail], np.int64)),
        const("end", np.array([WINDOW], np.int64)),
        const("axis2", np.array([2], np.int64)),
        helper.make_node("Slice", ["audio", "start", "end", "axis2"], ["tail"]),
        const("shape", np.array([1, SEG_FRAMES, 7], np.int64)),
        helper.make_node("Reshape", ["tail", "shape"], ["segments"]),
    ]
    graph = helper.make_graph(
        ordered(nodes), "echo_segmentation",
        [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, 1, WINDOW])],
        [helper.make_tensor_value_info("segments", TensorProto.FLOAT, [1, SEG_FRAMES, 7])])
    return make_model(graph)


def row0(name, nodes):
    nodes += [helper.make_node("Slice", [name, "zero", "one", "axis0"], [name + "0"])]
    return name + "0"


def mask_embedding_model():
    nodes = [const("zero", np.array([0], np.int64)), const("one", np.array([1], np.int64)),
             const("axis0", np.array([0], np.int64))]
    wave, mask = row0("waveform", nodes), row0("mask", nodes)
    nodes += [
        const("head_start", np.array([0], np.int64)),
        const("head_end", np.array([SEG_FRAMES * 256], np.int64)),
        const("axis1", np.array([1], np.int64)),
        helper.make_node("Slice", [wave, "head_start", "head_end", "axis1"], ["head"]),
        const("per_frame", np.array([SEG_FRAMES, 256], np.int64)),
        helper.make_node("Reshape", ["head", "per_frame"], ["vectors"]),
        helper.make_node("MatMul", [mask, "vectors"], ["weighted"]),             # [1,256]
        helper.make_node("ReduceSum", [mask, "axis1"], ["weight"], keepdims=1),  # [1,1]
        const("tiny", np.float32(1e-6)),
        helper.make_node("Add", ["weight", "tiny"], ["weight_safe"]),
        helper.make_node("Div", ["weighted", "weight_safe"], ["embedding"]),
    ]
    graph = helper.make_graph(
        ordered(nodes), "mask_embedding",
        [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [3, WINDOW]),
         helper.make_tensor_value_info("mask", TensorProto.FLOAT, [3, SEG_FRAMES])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 256])])
    return make_model(graph)


def echo_embedding_model():
    nodes = [const("zero", np.array([0], np.int64)), const("one", np.array([1], np.int64)),
             const("axis0", np.array([0], np.int64))]
    wave, mask = row0("waveform", nodes), row0("mask", nodes)
    nodes += [
        const("frames", np.array([0, 1, 294, 295, 296, 588], np.int64)),
        const("samples", np.array([0, 79999, 80000, 159999], np.int64)),
        helper.make_node("Gather", [mask, "frames"], ["mask_picks"], axis=1),
        helper.make_node("Gather", [wave, "samples"], ["wave_picks"], axis=1),
        helper.make_node("Concat", ["mask_picks", "wave_picks"], ["embedding"], axis=1),
    ]
    graph = helper.make_graph(
        ordered(nodes), "echo_embedding",
        [helper.make_tensor_value_info("waveform", TensorProto.FLOAT, [3, WINDOW]),
         helper.make_tensor_value_info("mask", TensorProto.FLOAT, [3, SEG_FRAMES])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 10])])
    return make_model(graph)


def build(outdir: pathlib.Path) -> None:
    repo = outdir / "online-diarizer" / REPO
    write_bundle(repo / "pyannote_segmentation.mlmodelc", segmentation_model(),
                 inputs=[("audio", "float32", [1, 1, WINDOW])],
                 outputs=[("segments", "float32", [1, SEG_FRAMES, 7])])
    write_bundle(repo / "wespeaker_v2.mlmodelc", embedding_model(),
                 inputs=[("waveform", "float32", [3, WINDOW]), ("mask", "float32", [3, SEG_FRAMES])],
                 outputs=[("embedding", "float32", [1, 256])])
    variants = outdir / "online-diarizer-variants"
    write_bundle(variants / "EchoSegmentation.mlmodelc", echo_segmentation_model(),
                 inputs=[("audio", "float32", [1, 1, WINDOW])],
                 outputs=[("segments", "float32", [1, SEG_FRAMES, 7])])
    for name, graph, size in (("MaskEmbedding", mask_embedding_model(), 256),
                              ("EchoEmbedding", echo_embedding_model(), 10)):
        write_bundle(variants / f"{name}.mlmodelc", graph,
                     inputs=[("waveform", "float32", [3, WINDOW]), ("mask", "float32", [3, SEG_FRAMES])],
                     outputs=[("embedding", "float32", [1, size])])
