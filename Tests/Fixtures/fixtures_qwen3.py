"""qwen3/f32/: the Qwen3 recognizer's folder with a scripted encoder and stateful decoder.

- qwen3_asr_audio_encoder: "mel_input" [1, 128, 100] -> "audio_features" [1, 13, 1024], frame k
  holding mean(mel_input) + k in every value.
- qwen3_asr_decoder_stateful: keeps "count" (positions seen) in its state. A call feeding S
  positions with a mask [1, 1, S, E] checks that E equals the positions seen so far, and that the
  last row of "position_cos" is the rotary cosine of the last position (column 0: cos p); when both
  hold its logits pick SCRIPT[count], else token 0 ("!"). SCRIPT[n] is the end token 151645 when
  n % 50 == 49, the transcript marker 151704 when n % 50 == 30, else 200 + n % 50.
- qwen3_asr_embeddings.bin: 1000 x 1024 float16 rows, row i filled with i / 1000 (tests load it
  with that shape).
- vocab.json: byte-level pieces, id 200 + k -> "Ġw<k>" (" w<k>"), 0 -> "!", 1 -> "Ã©" ("é").

qwen3/package/ holds the same with the encoder as a ".mlpackage" only.
"""
import json
import shutil
import struct

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from bundle_util import write_bundle
from onnx_util import make_model, write_atomically

VOCAB_SIZE = 151936
HIDDEN = 1024
TABLE_ROWS = 1000
SCRIPT_LENGTH = 600


def script():
    out = np.zeros(SCRIPT_LENGTH, dtype=np.int64)
    for n in range(1, SCRIPT_LENGTH):
        out[n] = 151645 if n % 50 == 49 else 151704 if n % 50 == 30 else 200 + n % 50
    return out


def const(name, value):
    return numpy_helper.from_array(np.asarray(value), name)


def encoder(frames=13):
    nodes = [
        helper.make_node("ReduceMean", ["mel_input"], ["mean"], keepdims=0),
        helper.make_node("Add", ["frame_index", "mean"], ["frames"]),          # [1, 13, 1]
        helper.make_node("Expand", ["frames", "shape"], ["audio_features"]),  # [1, 13, 1024]
    ]
    inits = [const("frame_index", np.arange(frames, dtype=np.float32).reshape(1, frames, 1)),
             const("shape", np.array([1, frames, HIDDEN], dtype=np.int64))]
    graph = helper.make_graph(
        nodes, "qwen3_encoder",
        [helper.make_tensor_value_info("mel_input", TensorProto.FLOAT, [1, 128, 100])],
        [helper.make_tensor_value_info("audio_features", TensorProto.FLOAT, [1, frames, HIDDEN])],
        initializer=inits)
    return make_model(graph)


def decoder():
    nodes = [
        helper.make_node("Shape", ["hidden_states"], ["hs_shape"]),
        helper.make_node("Gather", ["hs_shape", "one"], ["s"], axis=0),
        helper.make_node("Cast", ["s"], ["s_f"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["count", "s_f"], ["count_out"]),                  # [1]
        helper.make_node("Shape", ["attention_mask"], ["mask_shape"]),
        helper.make_node("Gather", ["mask_shape", "three"], ["e"], axis=0),
        helper.make_node("Cast", ["e"], ["e_f"], to=TensorProto.FLOAT),
        helper.make_node("Equal", ["count_out", "e_f"], ["mask_ok"]),               # [1]
        # Column 0 of the last position's cosines: cos(p) for p = count_out - 1.
        helper.make_node("Sub", ["s", "one"], ["last"]),
        helper.make_node("Gather", ["position_cos", "last"], ["last_row"], axis=1),  # [1, 128]
        helper.make_node("Gather", ["last_row", "zero"], ["cos0"], axis=1),          # [1]
        helper.make_node("Sub", ["count_out", "one_f"], ["p"]),
        helper.make_node("Cos", ["p"], ["want"]),
        helper.make_node("Sub", ["cos0", "want"], ["diff"]),
        helper.make_node("Abs", ["diff"], ["err"]),
        helper.make_node("Less", ["err", "tolerance"], ["pos_ok"]),
        helper.make_node("And", ["mask_ok", "pos_ok"], ["ok"]),
        helper.make_node("Cast", ["count_out"], ["count_i"], to=TensorProto.INT64),
        helper.make_node("Min", ["count_i", "last_script"], ["count_c"]),
        helper.make_node("Where", ["ok", "count_c", "zero1"], ["key"]),
        helper.make_node("Gather", ["script", "key"], ["token"], axis=0),            # [1]
        helper.make_node("Equal", ["ids", "token"], ["hot"]),                        # [151936]
        helper.make_node("Cast", ["hot"], ["hot_f"], to=TensorProto.FLOAT),
        helper.make_node("Reshape", ["hot_f", "logits_shape"], ["logits"]),
    ]
    inits = [
        const("one", np.array(1, dtype=np.int64)),
        const("three", np.array(3, dtype=np.int64)),
        const("zero", np.array(0, dtype=np.int64)),
        const("zero1", np.array([0], dtype=np.int64)),
        const("one_f", np.array(1.0, dtype=np.float32)),
        const("tolerance", np.array(1e-3, dtype=np.float32)),
        const("last_script", np.array([SCRIPT_LENGTH - 1], dtype=np.int64)),
        const("script", script()),
        const("ids", np.arange(VOCAB_SIZE, dtype=np.int64)),
        const("logits_shape", np.array([1, VOCAB_SIZE], dtype=np.int64)),
    ]
    graph = helper.make_graph(
        nodes, "qwen3_decoder",
        [helper.make_tensor_value_info("hidden_states", TensorProto.FLOAT, [1, "s", HIDDEN]),
         helper.make_tensor_value_info("position_cos", TensorProto.FLOAT, [1, "s", 128]),
         helper.make_tensor_value_info("position_sin", TensorProto.FLOAT, [1, "s", 128]),
         helper.make_tensor_value_info("attention_mask", TensorProto.FLOAT, [1, 1, "s", "e"]),
         helper.make_tensor_value_info("count", TensorProto.FLOAT, [1])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, VOCAB_SIZE]),
         helper.make_tensor_value_info("count_out", TensorProto.FLOAT, [1])],
        initializer=inits)
    return make_model(graph)


def embeddings():
    rows = (np.arange(TABLE_ROWS, dtype=np.float32) / TABLE_ROWS).reshape(TABLE_ROWS, 1)
    table = np.repeat(rows, HIDDEN, axis=1).astype("<f2")
    return struct.pack("<II", TABLE_ROWS, HIDDEN) + table.tobytes()


def vocabulary():
    vocab = {"\u0120w" + str(k): 200 + k for k in range(50)}
    vocab["!"] = 0
    vocab["\u00c3\u00a9"] = 1
    return json.dumps(vocab, ensure_ascii=False).encode("utf-8")


def write_folder(root, encoder_kind, encoder_frames=13):
    write_bundle(root / f"qwen3_asr_audio_encoder.{encoder_kind}", encoder(encoder_frames),
                 inputs=[("mel_input", "float32", [1, 128, 100])],
                 outputs=[("audio_features", "float32", [1, encoder_frames, HIDDEN])])
    write_bundle(root / "qwen3_asr_decoder_stateful.mlmodelc", decoder(),
                 inputs=[{"name": "hidden_states", "dataType": "float32", "shape": [1, 1, HIDDEN],
                          "sizeRanges": [[1, 1], [1, 512], [HIDDEN, HIDDEN]]},
                         {"name": "position_cos", "dataType": "float32", "shape": [1, 1, 128],
                          "sizeRanges": [[1, 1], [1, 512], [128, 128]]},
                         {"name": "position_sin", "dataType": "float32", "shape": [1, 1, 128],
                          "sizeRanges": [[1, 1], [1, 512], [128, 128]]},
                         {"name": "attention_mask", "dataType": "float32", "shape": [1, 1, 1, 1],
                          "sizeRanges": [[1, 1], [1, 1], [1, 512], [1, 512]]}],
                 outputs=[("logits", "float32", [1, VOCAB_SIZE])],
                 states=[("count", "float32", [1])])
    write_atomically(root / "qwen3_asr_embeddings.bin", embeddings())
    write_atomically(root / "vocab.json", vocabulary())


def build(outdir):
    write_folder(outdir / "qwen3" / "f32", "mlmodelc")
    # An encoder that yields too few frames for any window: a call that reaches it fails.
    write_folder(outdir / "qwen3" / "short-encoder", "mlmodelc", encoder_frames=2)
    package = outdir / "qwen3" / "package"
    shutil.rmtree(package, ignore_errors=True)
    write_folder(package, "mlpackage")
