"""eou/: the end-of-utterance recognizer's three models and vocabulary, driven by a fixed script.

- streaming_encoder: the real feature names and cache shapes. It counts windows in
  "cache_last_channel_len" (new = old + 1, so a reset cache starts again at window 0) and returns
  "encoded_output" [1, 2, 5]: for window w and frame t the pair SCRIPT[w][t] = (a, b). The other
  caches come back plus one.
- decoder: "decoder" [1, 2, 2] whose last step is (targets, h_in[0]) and whose first step is
  -7 (the recognizer must take the last step); h_out = h_in + 1, c_out = c_in + 2.
- joint_decision: token_id = b when a equals the token the prediction network was fed, else a.
  So a frame (a, b) emits a then b, and a frame with a = 1026 (blank) or 1024 (end of utterance)
  emits that.
"""
import json

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from bundle_util import feature, write_bundle
from onnx_util import make_model, write_atomically

BLANK = 1026
EOU = 1024
FRAMES = 5
WINDOWS = 64
SEQ = 70  # cache_last_channel time length

# Window by window, the frames that are not blank: {frame: (a, b)}.
SCRIPT = {
    0: {0: (5, 9)},       # two tokens in one frame: "hel", "lo"
    1: {0: (17, BLANK)},  # "wor"
    2: {0: (EOU, BLANK)},  # end of utterance without tokens
    3: {0: (23, BLANK), 1: (EOU, BLANK)},  # a token, then the end: the count starts again
    4: {0: (EOU, BLANK)}, 5: {0: (EOU, BLANK)}, 6: {0: (EOU, BLANK)}, 7: {0: (EOU, BLANK)},
    8: {0: (EOU, BLANK)}, 9: {0: (EOU, BLANK)},
    10: {3: (42, BLANK)},  # "again", in the last frame of a 320 ms window (frame 3)
    11: {0: (EOU, BLANK)}, 12: {0: (EOU, BLANK)},
}
VOCAB = {"5": "\u2581hel", "9": "lo", "17": "\u2581wor", "23": "ld", "42": "\u2581again", "<pad>": "x"}


def script_table():
    table = np.full((WINDOWS, FRAMES, 2), BLANK, dtype=np.float32)
    for w, frames in SCRIPT.items():
        for t, pair in frames.items():
            table[w, t] = pair
    return table


def const(name, value):
    return numpy_helper.from_array(np.asarray(value), name)


def encoder(pre_cache):
    nodes = [
        helper.make_node("Cast", ["cache_last_channel_len"], ["window_f"], to=TensorProto.FLOAT),
        helper.make_node("Min", ["window_f", "last_window"], ["window_c"]),
        helper.make_node("Cast", ["window_c"], ["window"], to=TensorProto.INT64),
        helper.make_node("Gather", ["script", "window"], ["pairs"], axis=0),            # [1, FRAMES, 2]
        helper.make_node("Transpose", ["pairs"], ["encoded_output"], perm=[0, 2, 1]),  # [1, 2, FRAMES]
        helper.make_node("Add", ["cache_last_channel_len", "one_i"], ["new_cache_last_channel_len"]),
        helper.make_node("Add", ["pre_cache", "one_f"], ["new_pre_cache"]),
        helper.make_node("Add", ["cache_last_channel", "one_f"], ["new_cache_last_channel"]),
        helper.make_node("Add", ["cache_last_time", "one_f"], ["new_cache_last_time"]),
        # The mel input must be read: a NaN anywhere poisons the output.
        helper.make_node("ReduceSum", ["audio_signal"], ["mel_sum"], keepdims=0),
        helper.make_node("Mul", ["mel_sum", "zero_f"], ["mel_zero"]),
    ]
    nodes[4] = helper.make_node("Transpose", ["pairs"], ["encoded_raw"], perm=[0, 2, 1])
    nodes.append(helper.make_node("Add", ["encoded_raw", "mel_zero"], ["encoded_output"]))
    inits = [
        const("script", script_table()),
        const("last_window", np.array([WINDOWS - 1], dtype=np.float32)),
        const("one_i", np.array([1], dtype=np.int32)),
        const("one_f", np.array(1.0, dtype=np.float32)),
        const("zero_f", np.array(0.0, dtype=np.float32)),
    ]
    graph = helper.make_graph(
        nodes, "eou_encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, 128, "frames"]),
         helper.make_tensor_value_info("audio_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("pre_cache", TensorProto.FLOAT, [1, 128, pre_cache]),
         helper.make_tensor_value_info("cache_last_channel", TensorProto.FLOAT, [17, 1, SEQ, 512]),
         helper.make_tensor_value_info("cache_last_time", TensorProto.FLOAT, [17, 1, 512, 8]),
         helper.make_tensor_value_info("cache_last_channel_len", TensorProto.INT32, [1])],
        [helper.make_tensor_value_info("encoded_output", TensorProto.FLOAT, [1, 2, FRAMES]),
         helper.make_tensor_value_info("new_pre_cache", TensorProto.FLOAT, [1, 128, pre_cache]),
         helper.make_tensor_value_info("new_cache_last_channel", TensorProto.FLOAT, [17, 1, SEQ, 512]),
         helper.make_tensor_value_info("new_cache_last_time", TensorProto.FLOAT, [17, 1, 512, 8]),
         helper.make_tensor_value_info("new_cache_last_channel_len", TensorProto.INT32, [1])],
        initializer=inits)
    return make_model(graph)


def decoder():
    nodes = [
        helper.make_node("Cast", ["targets"], ["target_f"], to=TensorProto.FLOAT),       # [1, 1]
        helper.make_node("Slice", ["h_in", "zero1", "one1", "two1"], ["h0"]),            # [1, 1, 1]
        helper.make_node("Reshape", ["h0", "shape11"], ["h0_2d"]),                       # [1, 1]
        helper.make_node("Concat", ["target_f", "h0_2d"], ["step"], axis=1),             # [1, 2]
        helper.make_node("Reshape", ["step", "shape121"], ["step3"]),                    # [1, 2, 1]
        helper.make_node("Concat", ["garbage", "step3"], ["decoder"], axis=2),           # [1, 2, 2]
        helper.make_node("Add", ["h_in", "one_f"], ["h_out"]),
        helper.make_node("Add", ["c_in", "two_f"], ["c_out"]),
    ]
    inits = [
        const("zero1", np.array([0], dtype=np.int64)),
        const("one1", np.array([1], dtype=np.int64)),
        const("two1", np.array([2], dtype=np.int64)),
        const("shape11", np.array([1, 1], dtype=np.int64)),
        const("shape121", np.array([1, 2, 1], dtype=np.int64)),
        const("garbage", np.full((1, 2, 1), -7.0, dtype=np.float32)),
        const("one_f", np.array(1.0, dtype=np.float32)),
        const("two_f", np.array(2.0, dtype=np.float32)),
    ]
    graph = helper.make_graph(
        nodes, "eou_decoder",
        [helper.make_tensor_value_info("targets", TensorProto.INT32, [1, 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, [1]),
         helper.make_tensor_value_info("h_in", TensorProto.FLOAT, [1, 1, 640]),
         helper.make_tensor_value_info("c_in", TensorProto.FLOAT, [1, 1, 640])],
        [helper.make_tensor_value_info("decoder", TensorProto.FLOAT, [1, 2, 2]),
         helper.make_tensor_value_info("h_out", TensorProto.FLOAT, [1, 1, 640]),
         helper.make_tensor_value_info("c_out", TensorProto.FLOAT, [1, 1, 640])],
        initializer=inits)
    return make_model(graph)


def joint():
    nodes = [
        helper.make_node("Slice", ["encoder_step", "zero1", "one1", "one1"], ["a"]),
        helper.make_node("Slice", ["encoder_step", "one1", "two1", "one1"], ["b"]),
        helper.make_node("Slice", ["decoder_step", "zero1", "one1", "one1"], ["last"]),
        helper.make_node("Equal", ["a", "last"], ["repeat"]),
        helper.make_node("Where", ["repeat", "b", "a"], ["token_f"]),
        helper.make_node("Cast", ["token_f"], ["token_id"], to=TensorProto.INT32),
    ]
    inits = [const("zero1", np.array([0], dtype=np.int64)), const("one1", np.array([1], dtype=np.int64)),
             const("two1", np.array([2], dtype=np.int64))]
    graph = helper.make_graph(
        nodes, "eou_joint",
        [helper.make_tensor_value_info("encoder_step", TensorProto.FLOAT, [1, 2, 1]),
         helper.make_tensor_value_info("decoder_step", TensorProto.FLOAT, [1, 2, 1])],
        [helper.make_tensor_value_info("token_id", TensorProto.INT32, [1, 1, 1])],
        initializer=inits)
    return make_model(graph)


def build(outdir):
    for name, pre_cache in (("160ms", 16), ("320ms", 9)):
        root = outdir / "eou" / name
        write_bundle(root / "streaming_encoder.mlmodelc", encoder(pre_cache),
                     inputs=[feature("audio_signal", "float32", [1, 128, 17], sizeRanges=[[1, 1], [128, 128], [1, -1]]),
                             ("audio_length", "int32", [1]), ("pre_cache", "float32", [1, 128, pre_cache]),
                             ("cache_last_channel", "float32", [17, 1, SEQ, 512]),
                             ("cache_last_time", "float32", [17, 1, 512, 8]),
                             ("cache_last_channel_len", "int32", [1])],
                     outputs=[("encoded_output", "float32", [1, 2, FRAMES]),
                              ("new_pre_cache", "float32", [1, 128, pre_cache]),
                              ("new_cache_last_channel", "float32", [17, 1, SEQ, 512]),
                              ("new_cache_last_time", "float32", [17, 1, 512, 8]),
                              ("new_cache_last_channel_len", "int32", [1])])
        write_bundle(root / "decoder.mlmodelc", decoder(),
                     inputs=[("targets", "int32", [1, 1]), ("target_length", "int32", [1]),
                             ("h_in", "float32", [1, 1, 640]), ("c_in", "float32", [1, 1, 640])],
                     outputs=[("decoder", "float32", [1, 2, 2]), ("h_out", "float32", [1, 1, 640]),
                              ("c_out", "float32", [1, 1, 640])])
        write_bundle(root / "joint_decision.mlmodelc", joint(),
                     inputs=[("encoder_step", "float32", [1, 2, 1]), ("decoder_step", "float32", [1, 2, 1])],
                     outputs=[("token_id", "int32", [1, 1, 1])])
        write_atomically(root / "vocab.json", json.dumps(VOCAB, ensure_ascii=False).encode("utf-8"))
