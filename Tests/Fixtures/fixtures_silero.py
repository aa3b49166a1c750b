"""vad/: the real Silero voice-activity model, wrapped as the detector's 256 ms bundle.

scripts/bootstrap fetches the published ONNX weights (.deps/silero-vad/silero_vad_16k_op15.onnx,
MIT licence). That graph takes 64 samples of context plus 512 new samples ("input" [1, 576]), a
recurrent state ("state" [2, 1, 128]: hidden, then cell) and the rate ("sr", 16000), and gives a
speech probability ("output" [1, 1]) and the next state ("stateN").

The detector feeds 256 ms at a time: "audio_input" [1, 4160] (64 samples of context, then 4096
new samples), "hidden_state" and "cell_state" [1, 128]. The wrapper runs the Silero graph eight
times in a Loop, 512 new samples per step with the 64 samples before them as context, threading the
state, and reports the highest of the eight probabilities as "vad_output": a chunk that holds any
speech counts as speech, so segment edges stay within one 32 ms step of the audio.

Also written: vad/silero-raw.mlmodelc, the unwrapped graph, as an oracle for the wrapper; and
vad/scripted.mlmodelc, the detector's interface with behaviour a test sets through its input: the
probability is the first new sample (audio_input[64]), the hidden state comes back plus one and the
cell state plus the sum of the 64 context samples. Its outputs are named "Identity_VAD_OUTPUT",
"new_hidden_state_1" and "NEW_CELL_STATE", which the detector finds by lower-cased substring.
vad/no-probability.mlmodelc is the same with its probability output named "speech".
"""
import pathlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from bundle_util import feature, write_bundle
from onnx_util import make_model

STEPS = 8
STEP = 512
CONTEXT = 64
BUNDLE = "silero-vad-unified-256ms-v6.0.0.mlmodelc"


def source_model():
    path = pathlib.Path(__file__).resolve().parents[2] / ".deps" / "silero-vad" / "silero_vad_16k_op15.onnx"
    if not path.exists():
        raise FileNotFoundError(f"{path} is missing: run scripts/bootstrap")
    return onnx.load(str(path))


def const(name, value):
    return numpy_helper.from_array(np.asarray(value), name)


def wrapped(silero):
    g = silero.graph
    # The loop body: slice this step's 576 samples out of the outer "audio_input", then the Silero
    # nodes as they are, reading "input", "state" and "sr".
    body_nodes = [
        helper.make_node("Mul", ["wrap_iter", "wrap_step"], ["wrap_start0"]),
        helper.make_node("Unsqueeze", ["wrap_start0", "wrap_axis0"], ["wrap_start"]),
        helper.make_node("Add", ["wrap_start", "wrap_window"], ["wrap_end"]),
        helper.make_node("Slice", ["audio_input", "wrap_start", "wrap_end", "wrap_axis1"], ["input"]),
        helper.make_node("Identity", ["wrap_sr"], ["sr"]),
        helper.make_node("Identity", ["wrap_cond"], ["wrap_cond_out"]),
    ] + list(g.node)
    body = helper.make_graph(
        body_nodes, "silero_step",
        [helper.make_tensor_value_info("wrap_iter", TensorProto.INT64, []),
         helper.make_tensor_value_info("wrap_cond", TensorProto.BOOL, []),
         helper.make_tensor_value_info("state", TensorProto.FLOAT, [2, 1, 128])],
        [helper.make_tensor_value_info("wrap_cond_out", TensorProto.BOOL, []),
         helper.make_tensor_value_info("stateN", TensorProto.FLOAT, [2, 1, 128]),
         helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 1])])
    nodes = [
        helper.make_node("Unsqueeze", ["hidden_state", "wrap_axis0"], ["wrap_h"]),
        helper.make_node("Unsqueeze", ["cell_state", "wrap_axis0"], ["wrap_c"]),
        helper.make_node("Concat", ["wrap_h", "wrap_c"], ["wrap_state0"], axis=0),
        helper.make_node("Loop", ["wrap_steps", "wrap_true", "wrap_state0"], ["wrap_state", "wrap_probs"], body=body),
        helper.make_node("ReduceMax", ["wrap_probs"], ["wrap_peak"], keepdims=0),
        helper.make_node("Reshape", ["wrap_peak", "wrap_shape11"], ["vad_output"]),
        helper.make_node("Gather", ["wrap_state", "wrap_zero"], ["new_hidden_state"], axis=0),
        helper.make_node("Gather", ["wrap_state", "wrap_one"], ["new_cell_state"], axis=0),
    ]
    inits = list(g.initializer) + [
        const("wrap_step", np.array(STEP, dtype=np.int64)),
        const("wrap_window", np.array([STEP + CONTEXT], dtype=np.int64)),
        const("wrap_axis0", np.array([0], dtype=np.int64)),
        const("wrap_axis1", np.array([1], dtype=np.int64)),
        const("wrap_sr", np.array(16000, dtype=np.int64)),
        const("wrap_steps", np.array(STEPS, dtype=np.int64)),
        const("wrap_true", np.array(True)),
        const("wrap_shape11", np.array([1, 1], dtype=np.int64)),
        const("wrap_zero", np.array(0, dtype=np.int64)),
        const("wrap_one", np.array(1, dtype=np.int64)),
    ]
    graph = helper.make_graph(
        nodes, "silero_vad_unified_256ms",
        [helper.make_tensor_value_info("audio_input", TensorProto.FLOAT, [1, STEPS * STEP + CONTEXT]),
         helper.make_tensor_value_info("hidden_state", TensorProto.FLOAT, [1, 128]),
         helper.make_tensor_value_info("cell_state", TensorProto.FLOAT, [1, 128])],
        [helper.make_tensor_value_info("vad_output", TensorProto.FLOAT, [1, 1]),
         helper.make_tensor_value_info("new_hidden_state", TensorProto.FLOAT, [1, 128]),
         helper.make_tensor_value_info("new_cell_state", TensorProto.FLOAT, [1, 128])],
        initializer=inits)
    model = helper.make_model(graph, opset_imports=list(silero.opset_import))
    model.ir_version = silero.ir_version
    return model


def scripted(probability="Identity_VAD_OUTPUT"):
    nodes = [
        helper.make_node("Slice", ["audio_input", "first", "first_end", "axis1"], [probability]),
        helper.make_node("Add", ["hidden_state", "one"], ["new_hidden_state_1"]),
        helper.make_node("Slice", ["audio_input", "zero", "first", "axis1"], ["context"]),
        helper.make_node("ReduceSum", ["context", "axis1"], ["context_sum"], keepdims=1),
        helper.make_node("Add", ["cell_state", "context_sum"], ["NEW_CELL_STATE"]),
    ]
    inits = [
        const("zero", np.array([0], dtype=np.int64)),
        const("first", np.array([CONTEXT], dtype=np.int64)),
        const("first_end", np.array([CONTEXT + 1], dtype=np.int64)),
        const("axis1", np.array([1], dtype=np.int64)),
        const("one", np.array(1.0, dtype=np.float32)),
    ]
    graph = helper.make_graph(
        nodes, "scripted_vad",
        [helper.make_tensor_value_info("audio_input", TensorProto.FLOAT, [1, STEPS * STEP + CONTEXT]),
         helper.make_tensor_value_info("hidden_state", TensorProto.FLOAT, [1, 128]),
         helper.make_tensor_value_info("cell_state", TensorProto.FLOAT, [1, 128])],
        [helper.make_tensor_value_info(probability, TensorProto.FLOAT, [1, 1]),
         helper.make_tensor_value_info("new_hidden_state_1", TensorProto.FLOAT, [1, 128]),
         helper.make_tensor_value_info("NEW_CELL_STATE", TensorProto.FLOAT, [1, 128])],
        initializer=inits)
    return make_model(graph)


def build(outdir):
    silero = source_model()
    root = outdir / "vad" / "silero-vad-coreml"
    write_bundle(root / BUNDLE, wrapped(silero),
                 inputs=[("audio_input", "float32", [1, STEPS * STEP + CONTEXT]),
                         ("hidden_state", "float32", [1, 128]), ("cell_state", "float32", [1, 128])],
                 outputs=[("vad_output", "float32", [1, 1]), ("new_hidden_state", "float32", [1, 128]),
                          ("new_cell_state", "float32", [1, 128])])
    write_bundle(outdir / "vad" / "silero-raw.mlmodelc", silero,
                 inputs=[("input", "float32", [1, STEP + CONTEXT]), ("state", "float32", [2, 1, 128]),
                         feature("sr", "int32", [])],
                 outputs=[("output", "float32", [1, 1]), ("stateN", "float32", [2, 1, 128])])
    for name, probability in (("scripted", "Identity_VAD_OUTPUT"), ("no-probability", "speech")):
        write_bundle(outdir / "vad" / f"{name}.mlmodelc", scripted(probability),
                     inputs=[("audio_input", "float32", [1, STEPS * STEP + CONTEXT]),
                             ("hidden_state", "float32", [1, 128]), ("cell_state", "float32", [1, 128])],
                     outputs=[(probability, "float32", [1, 1]), ("new_hidden_state_1", "float32", [1, 128]),
                              ("NEW_CELL_STATE", "float32", [1, 128])])
