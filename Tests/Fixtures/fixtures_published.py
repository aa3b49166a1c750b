"""published/tiny/: a flat repository in a maker's own layout, as published speech models come.
- onnx/model.onnx with its initializers in onnx/model.onnx_data: "x" float [1, 4] -> "y" = x * W,
  W = [1, 2, 3, 4] (the product only comes out right when the external data was found).
- onnx/model_int8.onnx: the same with W stored as int8 and dequantized (scale 0.5, so W = [0.5, 1, 1.5, 2]).
- vocab.txt: "piece id" lines; config.json; README.md (never fetched).
"""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnx_util import make_model, save_model, save_model_with_external_data, write_atomically


def scale_graph(int8):
    if int8:
        nodes = [helper.make_node("DequantizeLinear", ["Wq", "scale"], ["W"]),
                 helper.make_node("Mul", ["x", "W"], ["y"])]
        inits = [numpy_helper.from_array(np.array([1, 2, 3, 4], dtype=np.int8), "Wq"),
                 numpy_helper.from_array(np.array(0.5, dtype=np.float32), "scale")]
    else:
        nodes = [helper.make_node("Mul", ["x", "W"], ["y"])]
        inits = [numpy_helper.from_array(np.array([1, 2, 3, 4], dtype=np.float32), "W")]
    return make_model(helper.make_graph(
        nodes, "scale",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4])],
        initializer=inits))


def build(outdir):
    root = outdir / "published" / "tiny"
    save_model_with_external_data(scale_graph(False), root / "onnx" / "model.onnx", "model.onnx_data")
    save_model(scale_graph(True), root / "onnx" / "model_int8.onnx")
    write_atomically(root / "vocab.txt", "\u2581a 0\n\u2581b c 1\r\n\n<blk> 2\n".encode("utf-8"))
    write_atomically(root / "config.json", b'{"model_type": "tiny"}')
    write_atomically(root / "README.md", b"# tiny\n")
