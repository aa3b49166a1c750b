"""Writes model bundles the neural runtime loads: <Name>.mlmodelc/ with coremldata.bin and model.onnx.

    from bundle_util import feature, write_bundle
    write_bundle(outdir / "diar" / "Segmentation.mlmodelc", model,
                 inputs=[feature("audio", "float32", [1, 1, 160000], sizeRanges=[[1, 32], [1, 1], [160000, 160000]])],
                 outputs=[("segments", "float32", [1, 589, 7])])

Features are dicts in the descriptor's form or (name, dataType, shape) tuples. dataType is one of
"float16", "float32", "float64", "int32" (a graph tensor may be int64 where the feature is int32).
Optional keys: graphName (the graph's tensor name when it differs), enumeratedShapes or sizeRanges
([lower, upper] per dimension, upper -1 = unbounded) and optional (inputs), graphOutputName (states;
default graphName + "_out"). The order of `outputs` is the order of a prediction's result.
"""
import json
import pathlib

from onnx import TensorProto, helper

from onnx_util import save_model, write_atomically

DESCRIPTOR = "coremldata.bin"
FORMAT = "onnx-bundle"

ONNX_TYPES = {
    "float16": TensorProto.FLOAT16,
    "float32": TensorProto.FLOAT,
    "float64": TensorProto.DOUBLE,
    "int32": TensorProto.INT32,
    "int64": TensorProto.INT64,
}


def feature(name, data_type, shape=None, **extra):
    """One descriptor entry; extra keys (graphName, sizeRanges, ...) are copied as given."""
    entry = {"name": name, "dataType": data_type}
    if shape is not None:
        entry["shape"] = list(shape)
    entry.update(extra)
    return entry


def tensor_info(name, data_type, shape):
    """A graph ValueInfo; shape entries may be ints or strings (dynamic sizes)."""
    return helper.make_tensor_value_info(name, ONNX_TYPES[data_type], shape)


def _entries(features):
    out = []
    for f in features or ():
        out.append(dict(f) if isinstance(f, dict) else feature(*f))
    return out


def descriptor(inputs, outputs, states=(), graph="model.onnx", metadata=None):
    """The descriptor as a dict (write it yourself to test malformed variants)."""
    d = {"format": FORMAT, "version": 1, "graph": graph,
         "inputs": _entries(inputs), "outputs": _entries(outputs), "states": _entries(states)}
    if metadata:
        d["metadata"] = dict(metadata)
    return d


def write_bundle(bundle_dir, model, inputs, outputs, states=(), graph="model.onnx", metadata=None):
    """Writes model (an onnx.ModelProto, checked) and its descriptor into bundle_dir; returns the path."""
    bundle_dir = pathlib.Path(bundle_dir)
    save_model(model, bundle_dir / graph)
    text = json.dumps(descriptor(inputs, outputs, states, graph, metadata), indent=1)
    write_atomically(bundle_dir / DESCRIPTOR, text.encode("utf-8"))
    return bundle_dir
