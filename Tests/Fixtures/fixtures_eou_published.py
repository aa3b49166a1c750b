"""eou/published/: the end-of-utterance Parakeet as its streaming export is published (folder
realtime_eou_120m-v1-onnx/ of a flat repository), with scripted insides whose answer depends on
the adapters doing their job.

- encoder.onnx: "audio_signal" float [B, 128, T], "length" int64 [B], "cache_last_channel"
  [17, B, 70, 512], "cache_last_time" [17, B, 512, 8], "cache_last_channel_len" int64 [B] ->
  "outputs" [B, 512, T'], "encoded_lengths" int64 [B], and the three caches as "new_*".
  - T' as the export gives it: three stride-2 convolutions (kernel 3, padding 1) over time, the
    first 2 frames dropped (they belong to the frames before the chunk), at most 2 kept. A window
    of 17 frames with the 16 of its pre-cache in front gives 2; the window alone gives 1.
  - Each cache counts calls in its element 0 (new = old + 1; the length cache as a whole); the
    window's row of SCRIPT is the smallest count, so a cache that is not carried repeats row 0.
  - "new_cache_last_time" [0, 0, 1, 0] keeps the mean of the window's last 16 frames; the next
    window's first 16 frames (its pre-cache) must have that mean, and "length" must be T, or every
    frame is blank.
  - Output frame t holds (a, b, n) in channels 0..2 (the rest 0): SCRIPT's pair and the number of
    tokens a correct decoder has emitted before the frame.
- decoder_joint.onnx: "encoder_outputs" [B, 512, 1], "targets" int32 [B, 1], "target_length"
  int32 [B], "input_states_1"/"input_states_2" [1, B, 640] -> "outputs" [B, 1, 1, 1027] raw
  logits (10 at the chosen token, 0 elsewhere), "prednet_lengths", "output_states_1" = h + 1,
  "output_states_2" = c + 2. The token is b when the token fed is a, else a (so a frame (a, b)
  emits a then b), but only when h[0] equals n plus the tokens emitted in the frame so far: a
  state committed on a blank or on the end of utterance makes every later token a blank.
- tokenizer.json: a Unigram tokenizer of 1026 pieces, "<EOU>" 1024 and "<EOB>" 1025 added.

eou/published-misfit/encoder.onnx: the same encoder with an attention cache of 64 frames.
"""
import json

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnx_util import make_model, save_model, write_atomically

BANDS = 128
LAYERS = 17
WIDTH = 512
CONV_CACHE = 8
STATE = 640
BLANK = 1026
EOU = 1024
LOGITS = 1027
PRE_CACHE = 16
KEPT = 2
WINDOWS = 24
FOLDER = "realtime_eou_120m-v1-onnx"

# Window by window, the frames that are not blank: {frame: (a, b)}. Every later window ends the
# utterance.
SCRIPT = {
    0: {0: (5, 9)},          # "hel" "lo" in one frame
    1: {1: (17, BLANK)},     # "wor" in the second frame
    2: {0: (EOU, BLANK)},    # the end of utterance: the state is not touched
    3: {0: (23, BLANK)},     # "ld"
}
LATER = {0: (EOU, BLANK)}
PIECES = {5: "\u2581hel", 9: "lo", 17: "\u2581wor", 23: "ld"}


def script_table():
    """[WINDOWS, 512, 2]: channels (a, b, n) of each window's two frames."""
    table = np.zeros((WINDOWS, WIDTH, KEPT), dtype=np.float32)
    table[:, 0, :] = BLANK
    table[:, 1, :] = BLANK
    emitted, last = 0, BLANK
    for w in range(WINDOWS):
        row = SCRIPT.get(w, LATER)
        ended = False
        for t in range(KEPT):
            a, b = row.get(t, (BLANK, BLANK))
            table[w, :3, t] = (a, b, emitted)
            if ended:
                continue
            # The decoder's two attempts at the frame, by the joint's rule.
            for _ in range(2):
                token = b if last == a else a
                if token == EOU:
                    ended = True
                    break
                if token == BLANK:
                    break
                emitted, last = emitted + 1, token
    return table


def const(name, value):
    return numpy_helper.from_array(np.asarray(value), name)


def i64(*values):
    return np.array(values, dtype=np.int64)


def encoder(attention_frames=70):
    nodes = [
        # The time axis as the export's subsampling shapes it.
        helper.make_node("ReduceMean", ["audio_signal"], ["bands_mean"], axes=[1], keepdims=1),   # [B, 1, T]
        helper.make_node("Conv", ["bands_mean", "w3", "b1"], ["sub1"], strides=[2], pads=[1, 1]),
        helper.make_node("Conv", ["sub1", "w3", "b1"], ["sub2"], strides=[2], pads=[1, 1]),
        helper.make_node("Conv", ["sub2", "w3", "b1"], ["sub3"], strides=[2], pads=[1, 1]),
        helper.make_node("Slice", ["sub3", "two", "four", "axis2"], ["kept"]),                     # drop 2, keep 2
        helper.make_node("Shape", ["kept"], ["kept_shape"]),
        helper.make_node("Slice", ["kept_shape", "two", "three"], ["kept_frames"]),              # [1]
        # The window's row: the smallest of the three call counts.
        helper.make_node("Cast", ["cache_last_channel_len"], ["count_len"], to=TensorProto.FLOAT),
        helper.make_node("Slice", ["cache_last_channel", "zeros4", "ones4"], ["channel_00"]),
        helper.make_node("Reshape", ["channel_00", "flat1"], ["count_channel"]),
        helper.make_node("Slice", ["cache_last_time", "zeros4", "ones4"], ["time_00"]),
        helper.make_node("Reshape", ["time_00", "flat1"], ["count_time"]),
        helper.make_node("Min", ["count_len", "count_channel", "count_time", "last_row"], ["row_f"]),
        helper.make_node("Cast", ["row_f"], ["row"], to=TensorProto.INT64),
        helper.make_node("Gather", ["script", "row"], ["frames"], axis=0),                         # [1, 512, 2]
        # The pre-cache in front: its mean is the one the last window kept.
        helper.make_node("Slice", ["audio_signal", "zero", "sixteen", "axis2"], ["head"]),
        helper.make_node("ReduceMean", ["head"], ["head_mean"], keepdims=0),
        helper.make_node("Slice", ["audio_signal", "minus16", "end", "axis2"], ["tail"]),
        helper.make_node("ReduceMean", ["tail"], ["tail_mean"], keepdims=0),
        helper.make_node("Slice", ["cache_last_time", "fp_start", "fp_end"], ["kept_mean4"]),
        helper.make_node("Reshape", ["kept_mean4", "scalar"], ["kept_mean"]),
        helper.make_node("Sub", ["head_mean", "kept_mean"], ["head_diff"]),
        helper.make_node("Abs", ["head_diff"], ["head_dist"]),
        helper.make_node("Less", ["head_dist", "tolerance"], ["pre_cache_ok"]),
        helper.make_node("Shape", ["audio_signal"], ["signal_shape"]),
        helper.make_node("Slice", ["signal_shape", "two", "three"], ["signal_frames"]),
        helper.make_node("Equal", ["length", "signal_frames"], ["length_ok1"]),
        helper.make_node("Reshape", ["length_ok1", "scalar"], ["length_ok"]),
        helper.make_node("And", ["pre_cache_ok", "length_ok"], ["ok"]),
        helper.make_node("Where", ["ok", "frames", "blank_frames"], ["chosen"]),
        helper.make_node("Slice", ["chosen", "zero", "kept_frames", "axis2"], ["outputs"]),
        helper.make_node("Cast", ["kept_frames"], ["encoded_lengths"], to=TensorProto.INT64),
        # The caches, counting and keeping the tail's mean.
        helper.make_node("Add", ["channel_00", "onef"], ["channel_00_next"]),
        helper.make_node("Reshape", ["channel_00_next", "flat1"], ["channel_update"]),
        helper.make_node("ScatterND", ["cache_last_channel", "index_00", "channel_update"], ["new_cache_last_channel"]),
        helper.make_node("Add", ["count_time", "onef"], ["time_count_next"]),
        helper.make_node("Reshape", ["tail_mean", "flat1"], ["tail_mean1"]),
        helper.make_node("Concat", ["time_count_next", "tail_mean1"], ["time_update"], axis=0),
        helper.make_node("ScatterND", ["cache_last_time", "index_time", "time_update"], ["new_cache_last_time"]),
        helper.make_node("Add", ["cache_last_channel_len", "one64"], ["new_cache_last_channel_len"]),
    ]
    blank_frames = np.zeros((1, WIDTH, KEPT), dtype=np.float32)
    blank_frames[0, :2, :] = BLANK
    inits = [
        const("w3", np.full((1, 1, 3), 1.0 / 3, dtype=np.float32)),
        const("b1", np.zeros(1, dtype=np.float32)),
        const("zero", i64(0)), const("two", i64(2)), const("three", i64(3)), const("four", i64(4)),
        const("sixteen", i64(PRE_CACHE)), const("minus16", i64(-PRE_CACHE)), const("end", i64(2**62)),
        const("axis2", i64(2)),
        const("zeros4", i64(0, 0, 0, 0)), const("ones4", i64(1, 1, 1, 1)),
        const("fp_start", i64(0, 0, 1, 0)), const("fp_end", i64(1, 1, 2, 1)),
        const("flat1", i64(1)), const("scalar", np.zeros(0, dtype=np.int64)),
        const("last_row", np.array([WINDOWS - 1], dtype=np.float32)),
        const("script", script_table()),
        const("blank_frames", blank_frames),
        const("tolerance", np.array(1e-3, dtype=np.float32)),
        const("onef", np.array(1.0, dtype=np.float32)),
        const("one64", i64(1)),
        const("index_00", np.zeros((1, 4), dtype=np.int64)),
        const("index_time", np.array([[0, 0, 0, 0], [0, 0, 1, 0]], dtype=np.int64)),
    ]
    graph = helper.make_graph(
        nodes, "cache_aware_stream_step",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["B", BANDS, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["B"]),
         helper.make_tensor_value_info("cache_last_channel", TensorProto.FLOAT, [LAYERS, "B", attention_frames, WIDTH]),
         helper.make_tensor_value_info("cache_last_time", TensorProto.FLOAT, [LAYERS, "B", WIDTH, CONV_CACHE]),
         helper.make_tensor_value_info("cache_last_channel_len", TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", WIDTH, "T_out"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["B"]),
         helper.make_tensor_value_info("new_cache_last_channel", TensorProto.FLOAT,
                                       [LAYERS, "B", attention_frames, WIDTH]),
         helper.make_tensor_value_info("new_cache_last_time", TensorProto.FLOAT, [LAYERS, "B", WIDTH, CONV_CACHE]),
         helper.make_tensor_value_info("new_cache_last_channel_len", TensorProto.INT64, ["B"])],
        initializer=inits)
    return make_model(graph)


def decoder_joint():
    nodes = [
        helper.make_node("Slice", ["encoder_outputs", "c0", "c1", "axis1"], ["a"]),      # [B, 1, 1]
        helper.make_node("Slice", ["encoder_outputs", "c1", "c2", "axis1"], ["b"]),
        helper.make_node("Slice", ["encoder_outputs", "c2", "c3", "axis1"], ["n"]),
        helper.make_node("Cast", ["targets"], ["fed2"], to=TensorProto.FLOAT),           # [B, 1]
        helper.make_node("Unsqueeze", ["fed2", "axis2"], ["fed"]),                       # [B, 1, 1]
        helper.make_node("Equal", ["a", "fed"], ["second"]),
        helper.make_node("Where", ["second", "b", "a"], ["choice"]),
        helper.make_node("Cast", ["second"], ["second_f"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["n", "second_f"], ["expected"]),
        helper.make_node("Slice", ["input_states_1", "zeros3", "ones3"], ["h0"]),          # [1, 1, 1]
        helper.make_node("Sub", ["h0", "expected"], ["h_diff"]),
        helper.make_node("Abs", ["h_diff"], ["h_dist"]),
        helper.make_node("Less", ["h_dist", "half"], ["state_ok"]),
        helper.make_node("Where", ["state_ok", "choice", "blank"], ["token"]),
        helper.make_node("Equal", ["token_ids", "token"], ["hit"]),                      # [B, 1, 1027]
        helper.make_node("Where", ["hit", "high", "low"], ["logits3"]),
        helper.make_node("Unsqueeze", ["logits3", "axis1"], ["outputs"]),                # [B, 1, 1, 1027]
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
        helper.make_node("Add", ["input_states_1", "onef"], ["output_states_1"]),
        helper.make_node("Add", ["input_states_2", "twof"], ["output_states_2"]),
    ]
    inits = [
        const("c0", i64(0)), const("c1", i64(1)), const("c2", i64(2)), const("c3", i64(3)),
        const("axis1", i64(1)), const("axis2", i64(2)),
        const("zeros3", i64(0, 0, 0)), const("ones3", i64(1, 1, 1)),
        const("half", np.array(0.5, dtype=np.float32)),
        const("blank", np.array(BLANK, dtype=np.float32)),
        const("token_ids", np.arange(LOGITS, dtype=np.float32)),
        const("high", np.array(10.0, dtype=np.float32)),
        const("low", np.array(0.0, dtype=np.float32)),
        const("onef", np.array(1.0, dtype=np.float32)),
        const("twof", np.array(2.0, dtype=np.float32)),
    ]
    graph = helper.make_graph(
        nodes, "decoder_joint",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["B", WIDTH, 1]),
         helper.make_tensor_value_info("targets", TensorProto.INT32, ["B", 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, ["B"]),
         helper.make_tensor_value_info("input_states_1", TensorProto.FLOAT, [1, "B", STATE]),
         helper.make_tensor_value_info("input_states_2", TensorProto.FLOAT, [1, "B", STATE])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", 1, 1, LOGITS]),
         helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["B"]),
         helper.make_tensor_value_info("output_states_1", TensorProto.FLOAT, [1, "B", STATE]),
         helper.make_tensor_value_info("output_states_2", TensorProto.FLOAT, [1, "B", STATE])],
        initializer=inits)
    return make_model(graph)


def tokenizer():
    vocab = [["<unk>", 0.0]]
    for k in range(1, EOU):
        vocab.append([PIECES.get(k, "\u2581p%d" % k), -float(k) / 100])
    vocab += [["<EOU>", 0.0], ["<EOB>", 0.0]]

    def added(token_id, content):
        return {"id": token_id, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
                "normalized": False, "special": True}

    metaspace = {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": True}
    data = {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(0, "<unk>"), added(EOU, "<EOU>"), added(EOU + 1, "<EOB>")],
        "normalizer": None, "pre_tokenizer": metaspace, "post_processor": None, "decoder": metaspace,
        "model": {"type": "Unigram", "unk_id": 0, "vocab": vocab, "byte_fallback": False},
    }
    return json.dumps(data, ensure_ascii=False, indent=2).encode("utf-8")


def build(outdir):
    root = outdir / "eou" / "published"
    save_model(encoder(), root / FOLDER / "encoder.onnx")
    save_model(decoder_joint(), root / FOLDER / "decoder_joint.onnx")
    write_atomically(root / FOLDER / "tokenizer.json", tokenizer())
    write_atomically(root / "README.md", b"# parakeet-rs models\n")
    write_atomically(root / "tdt" / "vocab.txt", b"\xe2\x96\x81a 0\n<blk> 1\n")  # another model's folder
    save_model(encoder(attention_frames=64), outdir / "eou" / "published-misfit" / "encoder.onnx")
