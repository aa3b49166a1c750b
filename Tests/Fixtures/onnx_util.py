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


def save_model_with_external_data(model: onnx.ModelProto, path: pathlib.Path, data_name: str,
                                  size_threshold: int = 0) -> None:
    """Writes the graph to `path` and its initializers of at least `size_threshold` bytes to
    `data_name` beside it, as large exports are (the runtime needs the small constants that shape
    inference reads inside the graph)."""
    onnx.checker.check_model(model)
    path.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=path.parent) as tmp:
        staged = pathlib.Path(tmp) / path.name
        onnx.save_model(model, str(staged), save_as_external_data=True, all_tensors_to_one_file=True,
                        location=data_name, size_threshold=size_threshold)
        os.replace(pathlib.Path(tmp) / data_name, path.parent / data_name)
        os.replace(staged, path)
