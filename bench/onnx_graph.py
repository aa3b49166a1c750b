"""A small ONNX graph builder for the benchmarks' published-size graphs: named nodes, constants
and the int8 linear layer that dynamically quantized exports contain."""
import pathlib
import sys

import numpy as np
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "Tests" / "Fixtures"))
from onnx_util import make_model  # noqa: E402


class Graph:
    def __init__(self, rng):
        self.rng = rng
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, prefix):
        self.count += 1
        return f"{prefix}_{self.count}"

    def const(self, value, dtype=np.float32):
        n = self.name("c")
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), n))
        return n

    def __call__(self, op, inputs, out=None, **attrs):
        out = out or self.name(op.lower())
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def linear(self, x, fan_in, fan_out, bias=True):
        """y = x W (+ b), W int8 per tensor, x quantized to uint8 per call, as quantize_dynamic emits."""
        w = self.const(self.rng.integers(-127, 128, size=(fan_in, fan_out), dtype=np.int8), np.int8)
        scale = self.const(1.0 / (127.0 * np.sqrt(fan_in / 3.0)))
        xq, xs, xz = self.name("xq"), self.name("xs"), self.name("xz")
        self.nodes.append(helper.make_node("DynamicQuantizeLinear", [x], [xq, xs, xz]))
        acc = self("Cast", [self("MatMulInteger", [xq, w, xz, self.const(0, np.int8)])], to=TensorProto.FLOAT)
        y = self("Mul", [acc, self("Mul", [xs, scale])])
        return self("Add", [y, self.const(self.rng.standard_normal(fan_out) * 0.01)]) if bias else y

    def gelu(self, x):
        e = self("Erf", [self("Mul", [x, self.const(1 / np.sqrt(2))])])
        return self("Mul", [self("Mul", [x, self("Add", [e, self.const(1.0)])]), self.const(0.5)])

    def layer_norm(self, x, width):
        return self("LayerNormalization", [x, self.const(np.ones(width)), self.const(np.zeros(width))], axis=-1)

    def rms_norm(self, x, width):
        mean = self("ReduceMean", [self("Mul", [x, x])], axes=[-1], keepdims=1)
        scaled = self("Div", [x, self("Sqrt", [self("Add", [mean, self.const(1e-6)])])])
        return self("Mul", [scaled, self.const(1 + self.rng.standard_normal(width) * 0.01)])

    def model(self, name, inputs, outputs):
        return make_model(helper.make_graph(self.nodes, name, inputs, outputs, initializer=self.inits))
