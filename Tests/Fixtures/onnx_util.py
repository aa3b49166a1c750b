"""Small helpers shared by the fixture modules."""
import os
import pathlib
import tempfile

import onnx

# ONNX Runtime 1.29 reads any IR version python3-onnx writes; pin the opset so that the
# fixtures do not change with the Debian package.
OPSET = 17


def write_atomically(path: pathlib.Path, data: bytes) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=path.name + ".")
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def save_model(model: onnx.ModelProto, path: pathlib.Path) -> None:
    onnx.checker.check_model(model)
    write_atomically(path, model.SerializeToString())


def make_model(graph: onnx.GraphProto) -> onnx.ModelProto:
    model = onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    return model
