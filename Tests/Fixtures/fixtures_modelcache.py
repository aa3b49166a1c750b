"""modelcache/*.mlmodelc: tiny bundles the model cache tests serve from the loopback hub.

scale2: y = 2x over x float32 [1, 4].
scale3: y = 3x, the same interface; tells a re-downloaded copy from the cached one.
"""
import numpy as np
from onnx import helper, numpy_helper

from bundle_util import tensor_info, write_bundle
from onnx_util import make_model


def scale(factor):
    nodes = [helper.make_node("Mul", ["x", "k"], ["y"])]
    graph = helper.make_graph(nodes, f"scale{factor}", [tensor_info("x", "float32", [1, 4])],
                              [tensor_info("y", "float32", [1, 4])],
                              initializer=[numpy_helper.from_array(np.array(factor, dtype=np.float32), "k")])
    return make_model(graph)


def build(outdir):
    root = outdir / "modelcache"
    for factor in (2, 3):
        write_bundle(root / f"scale{factor}.mlmodelc", scale(factor),
                     inputs=[("x", "float32", [1, 4])], outputs=[("y", "float32", [1, 4])])
