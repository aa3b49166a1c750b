"""smoke/matmul_add.onnx: y = x @ W + b with W = [[1,2],[3,4],[5,6]] and b = [0.5, -0.5]."""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnx_util import make_model, save_model


def build(outdir):
    weights = numpy_helper.from_array(np.array([[1, 2], [3, 4], [5, 6]], dtype=np.float32), "W")
    bias = numpy_helper.from_array(np.array([0.5, -0.5], dtype=np.float32), "b")
    graph = helper.make_graph(
        [helper.make_node("MatMul", ["x", "W"], ["xw"]), helper.make_node("Add", ["xw", "b"], ["y"])],
        "matmul_add",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["batch", 3])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["batch", 2])],
        initializer=[weights, bias],
    )
    save_model(make_model(graph), outdir / "smoke" / "matmul_add.onnx")
