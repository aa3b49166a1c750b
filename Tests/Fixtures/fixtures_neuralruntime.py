"""neuralruntime/*.mlmodelc: small graphs that exercise the neural runtime's I/O paths.

affine:    y = 2x + 1 over x float32 [rows, 20] (rows 1..4), plus "total" = sum of x; the
           graph's input is called "x_graph" to check name mapping.
half:      h float16 [1, 8] -> twice float16 [1, 8] (2h), as_float float32 [1, 8].
energy:    audio float32 [1, 1, 16] -> energy float32 [1] = sum of squares (used in batches).
counter:   stateful: state "acc" [1, 4]; acc_out = acc + x; y = acc_out * 10.
decoder:   targets int32 [1, 1] (int64 in the graph), h_in float32 [2, 1, 4];
           h_out = 0.5 * h_in + targets; token_id int32 [1] = argmax over h_in's first row
           (int64 in the graph); decoder = h_out.
defaults:  y = x + bias over [1, 4]; "bias" is an optional input whose graph default is 100.
passthru:  "conv" [1, 4] in; outputs "conv" (the graph input itself, graph name "conv") and
           "copy" = Identity(conv): an output that shares its name with an input.
package:   counter's layout as "counter.mlpackage", for run-time compilation.
broken:    bundles that must not load.
"""
import json

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from bundle_util import descriptor, feature, tensor_info, write_bundle
from onnx_util import make_model, save_model, write_atomically


def const(name, value, dtype=np.float32):
    return numpy_helper.from_array(np.array(value, dtype=dtype), name)


def affine():
    nodes = [
        helper.make_node("Mul", ["x_graph", "two"], ["x2"]),
        helper.make_node("Add", ["x2", "one"], ["y"]),
        helper.make_node("ReduceSum", ["x_graph"], ["total"], keepdims=0),
    ]
    graph = helper.make_graph(nodes, "affine", [tensor_info("x_graph", "float32", ["rows", 20])],
                              [tensor_info("y", "float32", ["rows", 20]), tensor_info("total", "float32", [])],
                              initializer=[const("two", 2.0), const("one", 1.0)])
    return make_model(graph)


def half():
    nodes = [
        helper.make_node("Add", ["h", "h"], ["twice"]),
        helper.make_node("Cast", ["h"], ["as_float"], to=TensorProto.FLOAT),
    ]
    graph = helper.make_graph(nodes, "half", [tensor_info("h", "float16", [1, 8])],
                              [tensor_info("twice", "float16", [1, 8]), tensor_info("as_float", "float32", [1, 8])])
    return make_model(graph)


def energy():
    nodes = [helper.make_node("ReduceSumSquare", ["audio"], ["energy"], axes=[1, 2], keepdims=0)]
    graph = helper.make_graph(nodes, "energy", [tensor_info("audio", "float32", [1, 1, 16])],
                              [tensor_info("energy", "float32", [1])])
    return make_model(graph)


def counter():
    nodes = [
        helper.make_node("Add", ["acc", "x"], ["acc_out"]),
        helper.make_node("Mul", ["acc_out", "ten"], ["y"]),
    ]
    graph = helper.make_graph(nodes, "counter", [tensor_info("x", "float32", [1, 4]), tensor_info("acc", "float32", [1, 4])],
                              [tensor_info("y", "float32", [1, 4]), tensor_info("acc_out", "float32", [1, 4])],
                              initializer=[const("ten", 10.0)])
    return make_model(graph)


def decoder():
    nodes = [
        helper.make_node("Cast", ["targets"], ["t_float"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["h_in", "half"], ["h_half"]),
        helper.make_node("Add", ["h_half", "t_float"], ["h_out"]),
        helper.make_node("Identity", ["h_out"], ["decoder"]),
        helper.make_node("Slice", ["h_in", "starts", "ends"], ["row0"]),
        helper.make_node("Reshape", ["row0", "flat"], ["row0_flat"]),
        helper.make_node("ArgMax", ["row0_flat"], ["token_id"], axis=0, keepdims=1),
    ]
    inits = [const("half", 0.5), const("starts", [0], np.int64), const("ends", [1], np.int64),
             const("flat", [-1], np.int64)]
    graph = helper.make_graph(
        nodes, "decoder",
        [tensor_info("targets", "int64", [1, 1]), tensor_info("h_in", "float32", [2, 1, 4])],
        [tensor_info("h_out", "float32", [2, 1, 4]), tensor_info("token_id", "int64", [1]),
         tensor_info("decoder", "float32", [2, 1, 4])],
        initializer=inits)
    return make_model(graph)


def defaults():
    bias = const("bias", [[100.0, 100.0, 100.0, 100.0]])
    graph = helper.make_graph([helper.make_node("Add", ["x", "bias"], ["y"])], "defaults",
                              [tensor_info("x", "float32", [1, 4]), tensor_info("bias", "float32", [1, 4])],
                              [tensor_info("y", "float32", [1, 4])], initializer=[bias])
    return make_model(graph)


def passthru():
    graph = helper.make_graph([helper.make_node("Identity", ["conv"], ["copy"])], "passthru",
                              [tensor_info("conv", "float32", [1, 4])],
                              [tensor_info("conv", "float32", [1, 4]), tensor_info("copy", "float32", [1, 4])])
    return make_model(graph)


def build(outdir):
    root = outdir / "neuralruntime"
    write_bundle(root / "affine.mlmodelc", affine(),
                 inputs=[feature("x", "float32", [1, 20], graphName="x_graph", sizeRanges=[[1, 4], [20, 20]])],
                 outputs=[("y", "float32", [1, 20]), ("total", "float32")])
    write_bundle(root / "half.mlmodelc", half(),
                 inputs=[("h", "float16", [1, 8])],
                 outputs=[("twice", "float16", [1, 8]), ("as_float", "float32", [1, 8])])
    write_bundle(root / "energy.mlmodelc", energy(),
                 inputs=[("audio", "float32", [1, 1, 16])], outputs=[("energy", "float32", [1])])
    write_bundle(root / "counter.mlmodelc", counter(),
                 inputs=[("x", "float32", [1, 4])], outputs=[("y", "float32", [1, 4])],
                 states=[("acc", "float32", [1, 4])])
    # Outputs listed out of the graph's order: the descriptor fixes the order callers see.
    write_bundle(root / "decoder.mlmodelc", decoder(),
                 inputs=[("targets", "int32", [1, 1]), ("h_in", "float32", [2, 1, 4])],
                 outputs=[("decoder", "float32", [2, 1, 4]), ("h_out", "float32", [2, 1, 4]),
                          ("token_id", "int32", [1])])

    write_bundle(root / "defaults.mlmodelc", defaults(),
                 inputs=[("x", "float32", [1, 4]), feature("bias", "float32", [1, 4], optional=True)],
                 outputs=[("y", "float32", [1, 4])])
    write_bundle(root / "passthru.mlmodelc", passthru(),
                 inputs=[("conv", "float32", [1, 4])], outputs=[("conv", "float32", [1, 4]), ("copy", "float32", [1, 4])])
    write_bundle(root / "counter.mlpackage", counter(),
                 inputs=[("x", "float32", [1, 4])], outputs=[("y", "float32", [1, 4])],
                 states=[("acc", "float32", [1, 4])])

    broken = root / "broken"
    # Another platform's compiled bundle: a binary descriptor and no graph.
    write_atomically(broken / "foreign.mlmodelc" / "coremldata.bin", bytes([0x00, 0x01, 0xFE, 0xFF, 0x08]) * 8)
    write_atomically(broken / "foreign.mlmodelc" / "model.mil", b"program(1.0)\n")
    # A valid descriptor without its graph.
    write_atomically(broken / "nograph.mlmodelc" / "coremldata.bin",
                     json.dumps(descriptor([("x", "float32", [1, 20])], [("y", "float32")])).encode())
    # Descriptor and graph disagree: the declared input does not exist in the graph.
    write_bundle(broken / "mismatch.mlmodelc", affine(),
                 inputs=[("x", "float32", [1, 20])], outputs=[("y", "float32")])
    # The graph's input is not declared at all.
    write_bundle(broken / "undeclared.mlmodelc", affine(), inputs=[], outputs=[("y", "float32")])
    # Fixed shape that contradicts the graph's static size.
    write_bundle(broken / "wrongshape.mlmodelc", energy(),
                 inputs=[("audio", "float32", [1, 1, 17])], outputs=[("energy", "float32")])
    # An output declared far wider than the graph's static size (callers size buffers from it).
    write_bundle(broken / "wideoutput.mlmodelc", energy(),
                 inputs=[("audio", "float32", [1, 1, 16])], outputs=[("energy", "float32", [200000000])])
    # An input declared optional although the graph has no default for it.
    write_bundle(broken / "nodefault.mlmodelc", counter(),
                 inputs=[feature("x", "float32", [1, 4], optional=True)], outputs=[("y", "float32", [1, 4])],
                 states=[("acc", "float32", [1, 4])])
    # A graph file that is not ONNX.
    write_atomically(broken / "garbage.mlmodelc" / "coremldata.bin",
                     json.dumps(descriptor([("x", "float32", [1])], [("y", "float32")])).encode())
    write_atomically(broken / "garbage.mlmodelc" / "model.onnx", b"not a graph")
