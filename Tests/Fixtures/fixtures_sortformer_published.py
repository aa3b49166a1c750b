"""sortformer-published/: the streaming Sortformer v2 as its two exports publish it, one file
diar_streaming_sortformer_4spk-v2.onnx at the root of each repository, with scripted insides that
tell the two espeak-ng test voices apart.

I/O of both: "chunk" float [B, T, 128], "chunk_lengths" int64 [B], "spkcache" [B, C, 512],
"spkcache_lengths" int64 [B], "fifo" [B, F, 512], "fifo_lengths" int64 [B] ->
"spkcache_fifo_chunk_preds" [B, frames, 4], "chunk_pre_encode_embs" [B, ceil(T / 8), 512],
"chunk_pre_encode_lengths" int64 [B] = ceil(chunk_lengths / 8).

- Each window frame's embedding is the mean of its 8 log-mel frames, tiled from 128 to 512 values.
- The two exports join cache, FIFO and window differently, as their scripts do:
  - OpenVoiceOS-Model-Exports/sortformer-onnx (NeMo's export): the valid frames of each, packed in
    front (C + F + T/8 frames, the rest zero);
  - altunenes/parakeet-rs: the three concatenated as given, the frames beyond the sum of the
    lengths zero. A cache or FIFO passed with padding then shifts the window's frames out of place.
- Speaker activity of a frame from its embedding: active = sigmoid(2 (mean of bands 0..39 + 13));
  the voice's pitch d = mean of bands 3..9 (about 70-230 Hz) - mean of bands 10..12 (about
  230-300 Hz), averaged over 5 neighbouring frames weighted by activity; speaker 0 (the low voice)
  = active * sigmoid(2 (d + 3.5)), speaker 1 (the high voice) = active - speaker 0, 2 and 3 never.

sortformer-published/renamed/: the parakeet-rs graph with other tensor names (bound by position).
sortformer-published/misfit/: the parakeet-rs graph with frame embeddings 256 values wide.
"""
import numpy as np
from onnx import TensorProto, helper, numpy_helper

from onnx_util import make_model, save_model, write_atomically

FILE = "diar_streaming_sortformer_4spk-v2.onnx"
OVOS = "OpenVoiceOS-Model-Exports/sortformer-onnx"
PARAKEET_RS = "altunenes/parakeet-rs"
NAMES = {
    "inputs": ["chunk", "chunk_lengths", "spkcache", "spkcache_lengths", "fifo", "fifo_lengths"],
    "outputs": ["spkcache_fifo_chunk_preds", "chunk_pre_encode_embs", "chunk_pre_encode_lengths"],
}
RENAMED = {
    "inputs": ["input.1", "input.2", "input.3", "input.4", "input.5", "input.6"],
    "outputs": ["output.1", "output.2", "output.3"],
}


def const(name, value):
    return numpy_helper.from_array(np.asarray(value), name)


def i64(*values):
    return np.array(values, dtype=np.int64)


def model(packed, names=NAMES, width=512):
    chunk, chunk_lengths, spkcache, spkcache_lengths, fifo, fifo_lengths = names["inputs"]
    preds, embs, embs_lengths = names["outputs"]
    nodes = [
        # The window's frames: 8 log-mel frames each, the last one padded.
        helper.make_node("Shape", [chunk], ["chunk_shape"]),
        helper.make_node("Gather", ["chunk_shape", "one"], ["t"], axis=0),
        helper.make_node("Sub", ["eight", "t"], ["short"]),
        helper.make_node("Mod", ["short", "eight"], ["pad_t"]),
        helper.make_node("Unsqueeze", ["pad_t", "zero1"], ["pad_t1"]),
        helper.make_node("Concat", ["zeros4", "pad_t1", "zero1"], ["pads"], axis=0),
        helper.make_node("Pad", [chunk, "pads"], ["padded"]),
        helper.make_node("Reshape", ["padded", "group_shape"], ["groups"]),
        helper.make_node("ReduceMean", ["groups"], ["frames128"], axes=[2], keepdims=0),
        helper.make_node("Tile", ["frames128", "tiles"], [embs]),
        helper.make_node("Add", [chunk_lengths, "seven"], ["rounded"]),
        helper.make_node("Div", ["rounded", "eight"], [embs_lengths]),
        # Cache, FIFO and window in one sequence.
        helper.make_node("Concat", [spkcache, fifo, embs], ["joined"], axis=1),
        helper.make_node("Shape", [spkcache], ["cache_shape"]),
        helper.make_node("Gather", ["cache_shape", "one"], ["c"], axis=0),
        helper.make_node("Shape", [fifo], ["fifo_shape"]),
        helper.make_node("Gather", ["fifo_shape", "one"], ["f"], axis=0),
        helper.make_node("Shape", ["joined"], ["joined_shape"]),
        helper.make_node("Gather", ["joined_shape", "one"], ["n"], axis=0),
        helper.make_node("Range", ["zero", "n", "one"], ["positions"]),
        helper.make_node("Squeeze", [spkcache_lengths, "zero1"], ["lc"]),
        helper.make_node("Squeeze", [fifo_lengths, "zero1"], ["lf"]),
        helper.make_node("Squeeze", [embs_lengths, "zero1"], ["le"]),
        helper.make_node("Add", ["lc", "lf"], ["lcf"]),
        helper.make_node("Add", ["lcf", "le"], ["valid"]),
        helper.make_node("Less", ["positions", "valid"], ["in_span"]),
    ]
    if packed:
        # NeMo's concat_and_pad: the valid frames of each part, one after the other.
        nodes += [
            helper.make_node("Less", ["positions", "lc"], ["in_cache"]),
            helper.make_node("Less", ["positions", "lcf"], ["in_cf"]),
            helper.make_node("Sub", ["positions", "lc"], ["p_fifo0"]),
            helper.make_node("Add", ["p_fifo0", "c"], ["p_fifo"]),
            helper.make_node("Sub", ["positions", "lcf"], ["p_win0"]),
            helper.make_node("Add", ["c", "f"], ["cf"]),
            helper.make_node("Add", ["p_win0", "cf"], ["p_win"]),
            helper.make_node("Where", ["in_cf", "p_fifo", "p_win"], ["p_rest"]),
            helper.make_node("Where", ["in_cache", "positions", "p_rest"], ["p_any"]),
            helper.make_node("Sub", ["n", "one"], ["last"]),
            helper.make_node("Clip", ["p_any", "zero", "last"], ["source"]),
            helper.make_node("Gather", ["joined", "source"], ["sequence"], axis=1),
        ]
    else:
        nodes.append(helper.make_node("Identity", ["joined"], ["sequence"]))
    nodes += [
        # The scripted speakers of each frame.
        helper.make_node("Slice", ["sequence", "b0", "b40", "axis2"], ["loudness_bands"]),
        helper.make_node("ReduceMean", ["loudness_bands"], ["level"], axes=[2], keepdims=0),      # [B, N]
        helper.make_node("Add", ["level", "silence"], ["level_above"]),
        helper.make_node("Mul", ["level_above", "two"], ["level_logit"]),
        helper.make_node("Sigmoid", ["level_logit"], ["active"]),
        helper.make_node("Slice", ["sequence", "b3", "b10", "axis2"], ["low_bands"]),
        helper.make_node("ReduceMean", ["low_bands"], ["low"], axes=[2], keepdims=0),
        helper.make_node("Slice", ["sequence", "b10", "b13", "axis2"], ["high_bands"]),
        helper.make_node("ReduceMean", ["high_bands"], ["high"], axes=[2], keepdims=0),
        helper.make_node("Sub", ["low", "high"], ["pitch"]),
        helper.make_node("Mul", ["pitch", "active"], ["pitch_weighted"]),
        helper.make_node("Unsqueeze", ["pitch_weighted", "one1"], ["pw3"]),
        helper.make_node("Unsqueeze", ["active", "one1"], ["a3"]),
        helper.make_node("AveragePool", ["pw3"], ["pw_smooth3"], kernel_shape=[5], pads=[2, 2]),
        helper.make_node("AveragePool", ["a3"], ["a_smooth3"], kernel_shape=[5], pads=[2, 2]),
        helper.make_node("Squeeze", ["pw_smooth3", "one1"], ["pw_smooth"]),
        helper.make_node("Squeeze", ["a_smooth3", "one1"], ["a_smooth"]),
        helper.make_node("Add", ["a_smooth", "tiny"], ["a_safe"]),
        helper.make_node("Div", ["pw_smooth", "a_safe"], ["voice"]),
        helper.make_node("Add", ["voice", "pitch_split"], ["voice_above"]),
        helper.make_node("Mul", ["voice_above", "two"], ["voice_logit"]),
        helper.make_node("Sigmoid", ["voice_logit"], ["lowness"]),
        helper.make_node("Mul", ["active", "lowness"], ["s0"]),
        helper.make_node("Sub", ["active", "s0"], ["s1"]),
        helper.make_node("Mul", ["active", "zerof"], ["s2"]),
        helper.make_node("Unsqueeze", ["s0", "two1"], ["s0_3"]),
        helper.make_node("Unsqueeze", ["s1", "two1"], ["s1_3"]),
        helper.make_node("Unsqueeze", ["s2", "two1"], ["s2_3"]),
        helper.make_node("Concat", ["s0_3", "s1_3", "s2_3", "s2_3"], ["speakers"], axis=2),     # [B, N, 4]
        helper.make_node("Cast", ["in_span"], ["in_span_f"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["in_span_f", "zero_two"], ["mask"]),                    # [1, N, 1]
        helper.make_node("Mul", ["speakers", "mask"], [preds]),
    ]
    inits = [
        const("zero", np.array(0, np.int64)), const("one", np.array(1, np.int64)),
        const("seven", i64(7)), const("eight", np.array(8, np.int64)),
        const("zero1", i64(0)), const("one1", i64(1)), const("two1", i64(2)), const("zero_two", i64(0, 2)),
        const("zeros4", i64(0, 0, 0, 0)),
        const("group_shape", i64(0, -1, 8, 128)), const("tiles", i64(1, 1, width // 128)),
        const("b0", i64(0)), const("b3", i64(3)), const("b10", i64(10)), const("b13", i64(13)), const("b40", i64(40)),
        const("axis2", i64(2)),
        const("silence", np.array(13.0, np.float32)), const("two", np.array(2.0, np.float32)),
        const("pitch_split", np.array(3.5, np.float32)), const("tiny", np.array(1e-3, np.float32)),
        const("zerof", np.array(0.0, np.float32)),
    ]
    graph = helper.make_graph(
        nodes, "sortformer_streaming",
        [helper.make_tensor_value_info(chunk, TensorProto.FLOAT, ["B", "T", 128]),
         helper.make_tensor_value_info(chunk_lengths, TensorProto.INT64, ["B"]),
         helper.make_tensor_value_info(spkcache, TensorProto.FLOAT, ["B", "C", width]),
         helper.make_tensor_value_info(spkcache_lengths, TensorProto.INT64, ["B"]),
         helper.make_tensor_value_info(fifo, TensorProto.FLOAT, ["B", "F", width]),
         helper.make_tensor_value_info(fifo_lengths, TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info(preds, TensorProto.FLOAT, ["B", "N", 4]),
         helper.make_tensor_value_info(embs, TensorProto.FLOAT, ["B", "E", width]),
         helper.make_tensor_value_info(embs_lengths, TensorProto.INT64, ["B"])],
        initializer=inits)
    return make_model(graph)


def build(outdir):
    root = outdir / "sortformer-published"
    save_model(model(packed=True), root / OVOS / FILE)
    write_atomically(root / OVOS / "README.md", b"# Streaming Sortformer v2, ONNX\n")
    save_model(model(packed=False), root / PARAKEET_RS / FILE)
    save_model(model(packed=False), root / PARAKEET_RS / "diar_streaming_sortformer_4spk-v2.1.onnx")
    write_atomically(root / PARAKEET_RS / "README.md", b"# parakeet-rs models\n")
    save_model(model(packed=False, names=RENAMED), root / "renamed" / FILE)
    save_model(model(packed=False, width=256), root / "misfit" / FILE)
