"""vad/: the real Silero voice-activity model, in the layout its hub repository publishes it.

scripts/bootstrap fetches the published ONNX weights (.deps/silero-vad/silero_vad_16k_op15.onnx,
MIT licence). That graph takes 64 samples of context plus 512 new samples ("input" [1, 576]), a
recurrent state ("state" [2, 1, 128]: hidden, then cell) and the rate ("sr", 16000), and gives a
speech probability ("output" [1, 1]) and the next state ("stateN").

- vad/published/: the repository onnx-community/silero-vad as its listing has it: onnx/model.onnx
  (those weights), onnx/model_fp16.onnx (a stand-in, never fetched), LICENSE and README.md.
- vad/published-no-sr/onnx/model.onnx: the same graph in its 16 kHz-only form, the rate a constant
  instead of an input.
- vad/published-misfit/onnx/model.onnx: a graph of the older interface ("input" [B, 512] without
  context, the states "h" and "c" [2, B, 64]), which the detector's adapter must refuse.
- vad/silero-raw.mlmodelc: the unwrapped graph as a bundle, an oracle for the adapter.
- vad/scripted.mlmodelc: the detector's interface with behaviour a test sets through its input: the
  probability is the first new sample (audio_input[64]), the hidden state comes back plus one and
  the cell state plus the sum of the 64 context samples. Its outputs are named
  "Identity_VAD_OUTPUT", "new_hidden_state_1" and "NEW_CELL_STATE", which the detector finds by
  lower-cased substring. vad/no-probability.mlmodelc is the same with its probability output named
  "speech".
"""
import pathlib

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

from bundle_util import feature, write_bundle
from onnx_util import make_model, save_model, write_atomically

STEPS = 8
STEP = 512
CONTEXT = 64
SILERO = pathlib.Path(__file__).resolve().parents[2] / ".deps" / "silero-vad"


def source_model():
    path = SILERO / "silero_vad_16k_op15.onnx"
    if not path.exists():
        raise FileNotFoundError(f"{path} is missing: run scripts/bootstrap")
    return onnx.load(str(path))


def without_rate(silero):
    """The graph with "sr" a constant 16000 instead of an input."""
    model = onnx.ModelProto()
    model.CopyFrom(silero)
    kept = [i for i in model.graph.input if i.name != "sr"]
    del model.graph.input[:]
    model.graph.input.extend(kept)
    model.graph.initializer.append(const("sr", np.array(16000, dtype=np.int64)))
    return model


def older_interface():
    """"input" [B, 512], "sr", "h" and "c" [2, B, 64] -> "output" [B, 1], "hn", "cn"."""
    nodes = [
        helper.make_node("ReduceMean", ["input"], ["mean"], axes=[1], keepdims=1),
        helper.make_node("Sigmoid", ["mean"], ["output"]),
        helper.make_node("Identity", ["h"], ["hn"]),
        helper.make_node("Identity", ["c"], ["cn"]),
    ]
    graph = helper.make_graph(
        nodes, "silero_v4",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["batch", 512]),
         helper.make_tensor_value_info("sr", TensorProto.INT64, []),
         helper.make_tensor_value_info("h", TensorProto.FLOAT, [2, "batch", 64]),
         helper.make_tensor_value_info("c", TensorProto.FLOAT, [2, "batch", 64])],
        [helper.make_tensor_value_info("output", TensorProto.FLOAT, ["batch", 1]),
         helper.make_tensor_value_info("hn", TensorProto.FLOAT, [2, "batch", 64]),
         helper.make_tensor_value_info("cn", TensorProto.FLOAT, [2, "batch", 64])])
    return make_model(graph)


def const(name, value):
    return numpy_helper.from_array(np.asarray(value), name)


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
    published = outdir / "vad" / "published"
    write_atomically(published / "onnx" / "model.onnx", (SILERO / "silero_vad_16k_op15.onnx").read_bytes())
    write_atomically(published / "onnx" / "model_fp16.onnx", b"not fetched")
    write_atomically(published / "LICENSE", (SILERO / "LICENSE").read_bytes())
    write_atomically(published / "README.md", b"---\nlicense: mit\n---\n# Silero VAD\n")
    save_model(without_rate(silero), outdir / "vad" / "published-no-sr" / "onnx" / "model.onnx")
    save_model(older_interface(), outdir / "vad" / "published-misfit" / "onnx" / "model.onnx")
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
