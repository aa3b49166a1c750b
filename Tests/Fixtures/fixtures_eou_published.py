"""eou/published/: the end-of-utterance Parakeet as its streaming export is published (folder
realtime_eou_120m-v1-onnx/ of a flat repository), with scripted insides that answer only when
they are fed each 160 ms of a known stream once, with the frames just before it.

eou/published-stream.f32 (16 kHz, float32 little-endian samples): 10 s of a 1 kHz tone whose amplitude grows by the same
factor every sample (0.002 to 0.8), then 3 s of silence. A tone of 100 Hz multiples has the same
phase at every mel frame, so the loudest band of frame t rises by the same step every frame: each
frame's level is its own, and a frame given in another frame's place shows.

- encoder.onnx: "audio_signal" float [B, 128, T], "length" int64 [B], "cache_last_channel"
  [17, B, 70, 512], "cache_last_time" [17, B, 512, 8], "cache_last_channel_len" int64 [B] ->
  "outputs" [B, 512, T'], "encoded_lengths" int64 [B], and the three caches as "new_*".
  - The export was traced for 9 pre-encode frames and 16 new ones: T = 25. T' as the export
    gives it: three stride-2 convolutions (kernel 3, padding 1) over time, the first 2 frames
    dropped (they belong to the frames before the chunk), at most 2 kept.
  - Each cache counts calls in its element 0 (new = old + 1; the length cache as a whole); the
    call c is the smallest count, so a cache that is not carried repeats an earlier call.
  - Call c must be given the stream's frames 16c - 9 ... 16c + 15 as the NeMo log-mel of the
    whole stream at once gives them (LEVELS: numpy below), the log-mel of silence before the
    stream and after it: the loudest band of each of the T frames within TOLERANCE (a twelfth of
    a frame's step), T = 25 and "length" = T. Otherwise both frames are blank.
  - Output frame j holds (a, b, n) in channels 0..2 (the rest 0) for encoder frame i = 2c + j:
    a = 1 + i, the token naming the frame's time (i x 80 ms), while the tone lasts, and the end of
    utterance after it; b = blank; n = the tokens a correct decoder has emitted before the frame.
- decoder_joint.onnx: "encoder_outputs" [B, 512, 1], "targets" int32 [B, 1], "target_length"
  int32 [B], "input_states_1"/"input_states_2" [1, B, 640] -> "outputs" [B, 1, 1, 1027] raw
  logits (10 at the chosen token, 0 elsewhere), "prednet_lengths", "output_states_1" = h + 1,
  "output_states_2" = c + 2. The token is b when the token fed is a, else a (so a frame (a, b)
  emits a then b), but only when h[0] equals n plus the tokens emitted in the frame so far: a
  state committed on a blank or on the end of utterance makes every later token a blank.
- tokenizer.json: a Unigram tokenizer of 1026 pieces, "<EOU>" 1024 and "<EOB>" 1025 added; piece
  1 + i is the time of encoder frame i in milliseconds ("\u25810", "\u258180", ...).

eou/published-misfit/encoder.onnx: the same encoder with an attention cache of 64 frames.
eou/published-misfit-window/encoder.onnx: the same encoder traced for windows of 33 frames.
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
PRE_CACHE = 9
STEP = 16
TRACED = PRE_CACHE + STEP
KEPT = 2
FOLDER = "realtime_eou_120m-v1-onnx"

RATE = 16000
TONE_SAMPLES = 10 * RATE
SILENCE_SAMPLES = 3 * RATE
TONE_FRAMES = TONE_SAMPLES // 1280          # encoder frames of 80 ms
MAX_CALL = 127                              # calls the tables reach; later ones repeat the last
TOLERANCE = 1e-3


def stream():
    """The stream's samples, float32 as the file holds them (16-bit rounding would blur the step)."""
    n = np.arange(TONE_SAMPLES, dtype=np.float64)
    tone = 0.002 * 400.0 ** (n / TONE_SAMPLES) * np.sin(2 * np.pi * 1000.0 * n / RATE)
    return np.concatenate([tone, np.zeros(SILENCE_SAMPLES)]).astype(np.float32)


def nemo_log_mel(x):
    """[bands, frames]: pre-emphasis 0.97 (the first sample against a 0), 256 zeros either side, a
    symmetric 400-sample Hann window centred in 512-point frames every 160 samples, the power
    spectrum through a Slaney-scale bank (0 to 8 kHz) with Slaney area normalisation, ln(e + 2^-24)."""
    x = x.astype(np.float64)
    y = x - 0.97 * np.concatenate([[0.0], x[:-1]])
    padded = np.concatenate([np.zeros(256), y, np.zeros(256 + 64)])  # a last window may reach past the padding
    frames = (len(x) + 112) // 160 + 1
    window = 0.5 * (1 - np.cos(2 * np.pi * np.arange(400) / 399))
    starts = np.arange(frames) * 160 + 56
    chunks = padded[starts[:, None] + np.arange(400)[None, :]] * window
    power = np.abs(np.fft.rfft(np.pad(chunks, ((0, 0), (56, 56))), axis=1)) ** 2

    def to_mel(f):
        return np.where(f >= 1000, 15 + np.log(np.maximum(f, 1e-9) / 1000) / (np.log(6.4) / 27), f * 3 / 200)

    def to_hz(m):
        return np.where(m >= 15, 1000 * np.exp((m - 15) * np.log(6.4) / 27), m * 200 / 3)

    points = to_hz(np.linspace(to_mel(0.0), to_mel(8000.0), BANDS + 2))
    bins = np.arange(257) * RATE / 512
    lower, centre, upper = points[:-2, None], points[1:-1, None], points[2:, None]
    rising = (bins - lower) / (centre - lower)
    falling = (upper - bins) / (upper - centre)
    bank = np.maximum(0, np.minimum(rising, falling)) * (2 / (upper - lower))
    return np.log(bank @ power.T + 2.0 ** -24)


def level_table(samples):
    """Per joined frame of call c at index 16c + f: the loudest band of the stream's frame
    16c - 9 + f, silence's before and after the stream."""
    levels = nemo_log_mel(samples).max(axis=0)
    silence = np.log(2.0 ** -24)
    after = STEP * MAX_CALL + 64 - PRE_CACHE - len(levels)
    return np.concatenate([np.full(PRE_CACHE, silence), levels, np.full(after, silence)]).astype(np.float32)


def frame_table():
    """[2 * (MAX_CALL + 1), 3]: channels (a, b, n) of encoder frame i."""
    frames = np.arange(2 * (MAX_CALL + 1))
    table = np.zeros((len(frames), 3), dtype=np.float32)
    table[:, 0] = np.where(frames < TONE_FRAMES, 1 + frames, EOU)
    table[:, 1] = BLANK
    table[:, 2] = np.minimum(frames, TONE_FRAMES)
    return table


def const(name, value):
    return numpy_helper.from_array(np.asarray(value), name)


def i64(*values):
    return np.array(values, dtype=np.int64)


def encoder(levels, attention_frames=70, signal_frames="T"):
    nodes = [
        # The time axis as the export's subsampling shapes it.
        helper.make_node("ReduceMean", ["audio_signal"], ["bands_mean"], axes=[1], keepdims=1),   # [B, 1, T]
        helper.make_node("Conv", ["bands_mean", "w3", "b1"], ["sub1"], strides=[2], pads=[1, 1]),
        helper.make_node("Conv", ["sub1", "w3", "b1"], ["sub2"], strides=[2], pads=[1, 1]),
        helper.make_node("Conv", ["sub2", "w3", "b1"], ["sub3"], strides=[2], pads=[1, 1]),
        helper.make_node("Slice", ["sub3", "two", "four", "axis2"], ["kept"]),                     # drop 2, keep 2
        helper.make_node("Shape", ["kept"], ["kept_shape"]),
        helper.make_node("Slice", ["kept_shape", "two", "three"], ["kept_frames"]),              # [1]
        # The call: the smallest of the three call counts.
        helper.make_node("Cast", ["cache_last_channel_len"], ["count_len"], to=TensorProto.FLOAT),
        helper.make_node("Slice", ["cache_last_channel", "zeros4", "ones4"], ["channel_00"]),
        helper.make_node("Reshape", ["channel_00", "flat1"], ["count_channel"]),
        helper.make_node("Slice", ["cache_last_time", "zeros4", "ones4"], ["time_00"]),
        helper.make_node("Reshape", ["time_00", "flat1"], ["count_time"]),
        helper.make_node("Min", ["count_len", "count_channel", "count_time", "max_call"], ["call_f"]),
        helper.make_node("Cast", ["call_f"], ["call"], to=TensorProto.INT64),                      # [1]
        # The frames this call must be given: the loudest band of each against the stream's.
        helper.make_node("Shape", ["audio_signal"], ["signal_shape"]),
        helper.make_node("Slice", ["signal_shape", "two", "three"], ["signal_frames"]),          # [1]
        helper.make_node("Squeeze", ["signal_frames", "zero"], ["signal_frames0"]),
        helper.make_node("Range", ["zero0", "signal_frames0", "one0"], ["positions"]),
        helper.make_node("Mul", ["call", "step"], ["first"]),
        helper.make_node("Add", ["positions", "first"], ["table_index"]),
        helper.make_node("Gather", ["levels", "table_index"], ["expected"], axis=0),             # [T]
        helper.make_node("ReduceMax", ["audio_signal"], ["loudest"], axes=[1], keepdims=0),       # [B, T]
        helper.make_node("Sub", ["loudest", "expected"], ["level_diff"]),
        helper.make_node("Abs", ["level_diff"], ["level_dist"]),
        helper.make_node("ReduceMax", ["level_dist"], ["worst"], keepdims=0),
        helper.make_node("Less", ["worst", "tolerance"], ["frames_ok"]),                          # NaN: false
        helper.make_node("Equal", ["length", "signal_frames"], ["length_ok1"]),
        helper.make_node("Reshape", ["length_ok1", "scalar"], ["length_ok"]),
        helper.make_node("Equal", ["signal_frames", "traced"], ["traced_ok1"]),
        helper.make_node("Reshape", ["traced_ok1", "scalar"], ["traced_ok"]),
        helper.make_node("And", ["frames_ok", "length_ok"], ["ok1"]),
        helper.make_node("And", ["ok1", "traced_ok"], ["ok"]),
        # The call's two encoder frames.
        helper.make_node("Mul", ["call", "two"], ["first_frame"]),
        helper.make_node("Add", ["first_frame", "pair"], ["frame_index"]),                        # [2]
        helper.make_node("Gather", ["frame_table", "frame_index"], ["pairs"], axis=0),           # [2, 3]
        helper.make_node("Transpose", ["pairs"], ["channels3"], perm=[1, 0]),                    # [3, 2]
        helper.make_node("Pad", ["channels3", "channel_pads"], ["channels"]),                    # [512, 2]
        helper.make_node("Unsqueeze", ["channels", "zero"], ["frames"]),                         # [1, 512, 2]
        helper.make_node("Where", ["ok", "frames", "blank_frames"], ["chosen"]),
        helper.make_node("Slice", ["chosen", "zero", "kept_frames", "axis2"], ["outputs"]),
        helper.make_node("Identity", ["kept_frames"], ["encoded_lengths"]),
        # The caches, counting calls.
        helper.make_node("Add", ["channel_00", "onef"], ["channel_00_next"]),
        helper.make_node("Reshape", ["channel_00_next", "flat1"], ["channel_update"]),
        helper.make_node("ScatterND", ["cache_last_channel", "index_00", "channel_update"], ["new_cache_last_channel"]),
        helper.make_node("Add", ["count_time", "onef"], ["time_update"]),
        helper.make_node("ScatterND", ["cache_last_time", "index_00", "time_update"], ["new_cache_last_time"]),
        helper.make_node("Add", ["cache_last_channel_len", "one64"], ["new_cache_last_channel_len"]),
    ]
    blank_frames = np.zeros((1, WIDTH, KEPT), dtype=np.float32)
    blank_frames[0, :2, :] = BLANK
    inits = [
        const("w3", np.full((1, 1, 3), 1.0 / 3, dtype=np.float32)),
        const("b1", np.zeros(1, dtype=np.float32)),
        const("zero", i64(0)), const("two", i64(2)), const("three", i64(3)), const("four", i64(4)),
        const("axis2", i64(2)), const("step", i64(STEP)), const("traced", i64(TRACED)),
        const("zero0", np.array(0, dtype=np.int64)), const("one0", np.array(1, dtype=np.int64)),
        const("pair", i64(0, 1)),
        const("zeros4", i64(0, 0, 0, 0)), const("ones4", i64(1, 1, 1, 1)),
        const("flat1", i64(1)), const("scalar", np.zeros(0, dtype=np.int64)),
        const("max_call", np.array([MAX_CALL], dtype=np.float32)),
        const("levels", levels),
        const("frame_table", frame_table()),
        const("channel_pads", i64(0, 0, WIDTH - 3, 0)),
        const("blank_frames", blank_frames),
        const("tolerance", np.array(TOLERANCE, dtype=np.float32)),
        const("onef", np.array(1.0, dtype=np.float32)),
        const("one64", i64(1)),
        const("index_00", np.zeros((1, 4), dtype=np.int64)),
    ]
    graph = helper.make_graph(
        nodes, "cache_aware_stream_step",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["B", BANDS, signal_frames]),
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
        piece = "\u2581%d" % (80 * (k - 1)) if k <= TONE_FRAMES else "\u2581p%d" % k
        vocab.append([piece, -float(k) / 100])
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
    samples = stream()
    levels = level_table(samples)
    root = outdir / "eou" / "published"
    save_model(encoder(levels), root / FOLDER / "encoder.onnx")
    save_model(decoder_joint(), root / FOLDER / "decoder_joint.onnx")
    write_atomically(root / FOLDER / "tokenizer.json", tokenizer())
    write_atomically(root / "README.md", b"# parakeet-rs models\n")
    write_atomically(root / "tdt" / "vocab.txt", b"\xe2\x96\x81a 0\n<blk> 1\n")  # another model's folder
    write_atomically(outdir / "eou" / "published-stream.f32", samples.astype("<f4").tobytes())
    save_model(encoder(levels, attention_frames=64), outdir / "eou" / "published-misfit" / "encoder.onnx")
    save_model(encoder(levels, signal_frames=33), outdir / "eou" / "published-misfit-window" / "encoder.onnx")
