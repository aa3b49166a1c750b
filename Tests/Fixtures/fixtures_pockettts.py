"""pockettts/: a PocketTTS repository of tiny models with the real bundles' names, shapes and outputs.

pockettts/pocket-tts/ is the repository as the hub serves it (tests copy it into a cache or a
loopback hub). The models make every step of the synthesiser observable:

- cond_step: caches pass through; position0 counts the pushed tokens (+1 each); position1 adds up
  the last value (index 1023) of every token. Text embedding rows end in 0, so position1 ends up
  as the sum of the voice frames' last values, E.
- flowlm_step: "input" [1,1,1024] = the previous latent (the BOS latent on a chunk's first step,
  whose sequence is NaN) tiled 32 times; "var_2582" [2] = (position0 - position1, 1000): the EOS
  logit is element 0 and exceeds -4 once prefill + step > E - 4. Caches pass through, position0 +1.
- flow_decoder: velocity [1,32] = transformer_out[:, :32] - latent + 1000 (t - s - 1/8), so eight
  Euler steps give x8 = c + (x0 - c) (7/8)^8 with c the first 32 transformer values.
- mimi_decoder_v2: "var_821" [1,1920] = latent tiled 60 times + upsample_partial; "var_82" =
  upsample_partial + 1, a frame counter that starts at 1000 (from mimi_init_state/upsample_partial.bin);
  the other 25 states pass through. The manifest lacks the four attention offsets and holds one
  state ("unused_state") the model does not take.
- mimi_encoder: "conditioning" [1, n/1920, 1024] = the first 1024 samples of every 1920.

constants_bin: bos_emb (0.5 + 0.01 i), text_embed_table (row r = r/4001 with a 0 at index 1023),
tokenizer.model (single characters, "▁" and a few words, with the fields a real model carries),
alba_audio_prompt (125 frames whose last values add up to 10000: no EOS within the cache).

pockettts/variants/: bundles with an output missing, float16 outputs, and light/ flow-LM models
whose caches shrink to one element (for the benchmark).
"""
import json
import struct

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from bundle_util import feature, tensor_info, write_bundle
from onnx_util import make_model, write_atomically

LAYERS = 6
CACHE = [2, 1, 512, 16, 64]
COND_CACHE_OUT = ["new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2",
                  "new_cache_5_internal_tensor_assign_2", "new_cache_7_internal_tensor_assign_2",
                  "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"]
COND_POS_OUT = ["var_445", "var_864", "var_1283", "var_1702", "var_2121", "var_2365"]
FLOW_POS_OUT = ["var_458", "var_877", "var_1296", "var_1715", "var_2134", "var_2553"]
MIMI_STATES = [
    ("upsample_partial", "var_82"), ("attn0_cache", "var_262"), ("attn0_offset", "var_840"),
    ("attn0_end_offset", "new_end_offset_1"), ("attn1_cache", "var_479"), ("attn1_offset", "var_843"),
    ("attn1_end_offset", "new_end_offset"), ("conv0_prev", "var_607"), ("conv0_first", "conv0_first"),
    ("convtr0_partial", "var_634"), ("res0_conv0_prev", "var_660"), ("res0_conv0_first", "res0_conv0_first"),
    ("res0_conv1_prev", "res0_conv1_prev"), ("res0_conv1_first", "res0_conv1_first"),
    ("convtr1_partial", "var_700"), ("res1_conv0_prev", "var_726"), ("res1_conv0_first", "res1_conv0_first"),
    ("res1_conv1_prev", "res1_conv1_prev"), ("res1_conv1_first", "res1_conv1_first"),
    ("convtr2_partial", "var_766"), ("res2_conv0_prev", "var_792"), ("res2_conv0_first", "res2_conv0_first"),
    ("res2_conv1_prev", "res2_conv1_prev"), ("res2_conv1_first", "res2_conv1_first"),
    ("conv_final_prev", "var_824"), ("conv_final_first", "conv_final_first"),
]
OFFSETS = {"attn0_offset", "attn0_end_offset", "attn1_offset", "attn1_end_offset"}
COUNTER_START = 1000.0
VOCAB = 4001
WORDS = ["the", "a", "and", "hello", "world", "this", "is", "test", "of", "to", "speech", "voice", "one",
         "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "quick", "brown", "fox",
         "jumps", "over", "lazy", "dog", "how", "are", "you", "today", "there", "it", "in", "on"]


def const(name, value, dtype=np.float32):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.array(value, dtype=dtype), name))


def cache_inputs(light=False):
    shape = ["two", "one", "len", "heads", "dim"] if light else CACHE
    return ([tensor_info(f"cache{i}", "float32", shape) for i in range(LAYERS)] +
            [tensor_info(f"position{i}", "float32", [1]) for i in range(LAYERS)])


def cache_features(light=False):
    extra = {"sizeRanges": [[1, 2], [1, 1], [1, 512], [1, 16], [1, 64]]} if light else {}
    return ([feature(f"cache{i}", "float32", CACHE, **extra) for i in range(LAYERS)] +
            [feature(f"position{i}", "float32", [1]) for i in range(LAYERS)])


def cache_nodes(position_names, position_ops, skip=(), light=False):
    """Identity caches (light: cut to one element, so that they cost nothing after the first step);
    position i -> position_ops[i] ("inc", "keep" or a tensor to add)."""
    nodes, outputs = [const("one", [1.0]), const("zeros5", [0] * 5, np.int64), const("ones5", [1] * 5, np.int64)], []
    for i in range(LAYERS):
        if light:
            nodes.append(helper.make_node("Slice", [f"cache{i}", "zeros5", "ones5"], [COND_CACHE_OUT[i]]))
            outputs.append((COND_CACHE_OUT[i], [1, 1, 1, 1, 1]))
        else:
            nodes.append(helper.make_node("Identity", [f"cache{i}"], [COND_CACHE_OUT[i]]))
            outputs.append((COND_CACHE_OUT[i], CACHE))
        name = position_names[i]
        if name in skip:
            continue
        op = position_ops[i]
        if op == "keep":
            nodes.append(helper.make_node("Identity", [f"position{i}"], [name]))
        else:
            nodes.append(helper.make_node("Add", [f"position{i}", "one" if op == "inc" else op], [name]))
        outputs.append((name, [1]))
    return nodes, outputs


def write(path, nodes, inputs, outputs, features_in, name):
    graph = helper.make_graph(nodes, name, inputs, [tensor_info(n, "float32", s) for n, s in outputs])
    write_bundle(path, make_model(graph), inputs=features_in, outputs=[feature(n, "float32", s) for n, s in outputs])


def cond_step(path, skip=(), light=False):
    nodes = [const("last_start", [1023], np.int64), const("last_end", [1024], np.int64), const("axis2", [2], np.int64),
             const("flat1", [1], np.int64),
             helper.make_node("Slice", ["conditioning", "last_start", "last_end", "axis2"], ["last3"]),
             helper.make_node("Reshape", ["last3", "flat1"], ["last"])]
    more, outputs = cache_nodes(COND_POS_OUT, ["inc", "last", "inc", "inc", "inc", "inc"], skip, light)
    write(path, nodes + more, [tensor_info("conditioning", "float32", [1, 1, 1024])] + cache_inputs(light), outputs,
          [feature("conditioning", "float32", [1, 1, 1024])] + cache_features(light), "cond_step")


def flowlm_step(path, skip=(), light=False):
    nodes = [const("seq_shape", [1, 1, 32], np.int64), const("tiles", [1, 1, 32], np.int64), const("big", [1000.0]),
             helper.make_node("IsNaN", ["sequence"], ["is_nan"]),
             helper.make_node("Reshape", ["bos_emb", "seq_shape"], ["bos3"]),
             helper.make_node("Where", ["is_nan", "bos3", "sequence"], ["previous"]),
             helper.make_node("Sub", ["position0", "position1"], ["eos"])]
    outputs = []
    if "input" not in skip:
        nodes.append(helper.make_node("Tile", ["previous", "tiles"], ["input"]))
        outputs.append(("input", [1, 1, 1024]))
    if "var_2582" not in skip:
        nodes.append(helper.make_node("Concat", ["eos", "big"], ["var_2582"], axis=0))
        outputs.append(("var_2582", [2]))
    more, cache_outputs = cache_nodes(FLOW_POS_OUT, ["inc", "keep", "inc", "inc", "inc", "inc"], skip, light)
    inputs = [tensor_info("sequence", "float32", [1, 1, 32]), tensor_info("bos_emb", "float32", [32])] + cache_inputs(light)
    features = ([feature("sequence", "float32", [1, 1, 32]), feature("bos_emb", "float32", [32])] +
                cache_features(light))
    write(path, nodes + more, inputs, outputs + cache_outputs, features, "flowlm_step")


def flow_decoder(path):
    nodes = [const("head_start", [0], np.int64), const("head_end", [32], np.int64), const("axis1", [1], np.int64),
             const("eighth", [0.125]), const("scale", [1000.0]),
             helper.make_node("Slice", ["transformer_out", "head_start", "head_end", "axis1"], ["head"]),
             helper.make_node("Sub", ["head", "latent"], ["toward"]),
             helper.make_node("Sub", ["t", "s"], ["dt"]),
             helper.make_node("Sub", ["dt", "eighth"], ["dt_error"]),
             helper.make_node("Mul", ["dt_error", "scale"], ["penalty"]),
             helper.make_node("Add", ["toward", "penalty"], ["velocity"])]
    inputs = [("transformer_out", [1, 1024]), ("latent", [1, 32]), ("s", [1, 1]), ("t", [1, 1])]
    write(path, nodes, [tensor_info(n, "float32", s) for n, s in inputs], [("velocity", [1, 32])],
          [feature(n, "float32", s) for n, s in inputs], "flow_decoder")


def state_shape(name):
    if name in OFFSETS:
        return [1]
    return [1, 1] if name == "upsample_partial" else [1, 2]


def mimi_decoder(path, audio_type="float32", skip=()):
    nodes = [const("tiles", [1, 60], np.int64), const("one", [1.0]),
             helper.make_node("Tile", ["latent", "tiles"], ["tiled"]),
             helper.make_node("Add", ["tiled", "upsample_partial"], ["audio32"])]
    if audio_type == "float16":
        nodes.append(helper.make_node("Cast", ["audio32"], ["var_821"], to=TensorProto.FLOAT16))
    else:
        nodes.append(helper.make_node("Identity", ["audio32"], ["var_821"]))
    outputs = [tensor_info("var_821", audio_type, [1, 1920])]
    out_features = [feature("var_821", audio_type, [1, 1920])]
    for state, out in MIMI_STATES:
        if out in skip:
            continue
        if state == "upsample_partial":
            nodes.append(helper.make_node("Add", [state, "one"], [out]))
        elif state != out:
            nodes.append(helper.make_node("Identity", [state], [out]))
        # A state whose output bears its own name is the graph input passed through.
        outputs.append(tensor_info(out, "float32", state_shape(state)))
        out_features.append(feature(out, "float32", state_shape(state)))
    inputs = [("latent", [1, 32])] + [(state, state_shape(state)) for state, _ in MIMI_STATES]
    graph = helper.make_graph(nodes, "mimi_decoder", [tensor_info(n, "float32", s) for n, s in inputs], outputs)
    write_bundle(path, make_model(graph), inputs=[feature(n, "float32", s) for n, s in inputs], outputs=out_features)


def mimi_encoder(path, out_type="float32"):
    nodes = [const("frames", [1, -1, 1920], np.int64), const("start", [0], np.int64), const("end", [1024], np.int64),
             const("axis2", [2], np.int64),
             helper.make_node("Reshape", ["audio", "frames"], ["framed"]),
             helper.make_node("Slice", ["framed", "start", "end", "axis2"], ["head"])]
    if out_type == "float16":
        nodes.append(helper.make_node("Cast", ["head"], ["conditioning"], to=TensorProto.FLOAT16))
    else:
        nodes.append(helper.make_node("Identity", ["head"], ["conditioning"]))
    graph = helper.make_graph(nodes, "mimi_encoder", [tensor_info("audio", "float32", [1, 1, "n"])],
                              [tensor_info("conditioning", out_type, [1, "frames", 1024])])
    write_bundle(path, make_model(graph),
                 inputs=[feature("audio", "float32", [1, 1, 1920], sizeRanges=[[1, 1], [1, 1], [1920, -1]])],
                 outputs=[feature("conditioning", out_type)])


# ----- tokenizer.model: protobuf written by hand -----

def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(number, wire, payload):
    tag = varint((number << 3) | wire)
    if wire == 2:
        return tag + varint(len(payload)) + payload
    return tag + payload


def piece(text, score, kind=1):
    return field(1, 2, field(1, 2, text.encode("utf-8")) + field(2, 5, struct.pack("<f", score)) +
                 field(3, 0, varint(kind)))


def tokenizer_model():
    pieces = [("<unk>", 0.0, 2), ("<s>", 0.0, 3), ("</s>", 0.0, 3), ("\u2581", -2.0, 1)]
    chars = [chr(c) for c in range(33, 127)]
    pieces += [(c, -5.0, 1) for c in chars]
    pieces += [("\u2581" + w, -3.0, 1) for w in WORDS]
    pieces += [("\u2581" + c, -4.5, 1) for c in "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"]
    # The trainer and normaliser specifications come first in a real file; the reader skips them.
    data = field(2, 2, field(1, 2, b"input.txt") + field(3, 0, varint(1)) + field(4, 0, varint(VOCAB)))
    data += field(3, 2, field(1, 2, b"identity") + field(3, 0, varint(1)))
    for text, score, kind in pieces:
        data += piece(text, score, kind)
    return data


def floats(values):
    return np.asarray(values, dtype="<f4").tobytes()


def build(outdir):
    root = outdir / "pockettts"
    repo = root / "pocket-tts"
    cond_step(repo / "cond_step.mlmodelc")
    flowlm_step(repo / "flowlm_step.mlmodelc")
    flow_decoder(repo / "flow_decoder.mlmodelc")
    mimi_decoder(repo / "mimi_decoder_v2.mlmodelc")
    mimi_encoder(repo / "mimi_encoder.mlmodelc")

    constants = repo / "constants_bin"
    write_atomically(constants / "bos_emb.bin", floats(0.5 + 0.01 * np.arange(32)))
    table = np.repeat((np.arange(VOCAB, dtype=np.float32) / VOCAB)[:, None], 1024, axis=1)
    table[:, 1023] = 0.0
    write_atomically(constants / "text_embed_table.bin", floats(table))
    write_atomically(constants / "tokenizer.model", tokenizer_model())
    prompt = np.full((125, 1024), 0.25, dtype=np.float32)
    prompt[:, 1023] = 80.0
    write_atomically(constants / "alba_audio_prompt.bin", floats(prompt))

    manifest = {"version": 2, "mimi_init_state": {}}
    for state, _ in MIMI_STATES:
        if state in OFFSETS:
            continue
        shape = state_shape(state)
        count = int(np.prod(shape))
        manifest["mimi_init_state"][state] = {"shape": shape, "bytes": 4 * count if state != "conv0_first" else 0,
                                              "dtype": "float32"}
        if state == "upsample_partial":
            write_atomically(constants / "mimi_init_state" / f"{state}.bin", floats([COUNTER_START]))
        elif state != "conv0_first":
            write_atomically(constants / "mimi_init_state" / f"{state}.bin", floats(np.arange(count) + 1))
    manifest["mimi_init_state"]["unused_state"] = {"shape": [1, 3], "bytes": 12}
    write_atomically(constants / "mimi_init_state" / "unused_state.bin", floats([7, 8, 9]))
    write_atomically(constants / "manifest.json", json.dumps(manifest, indent=1).encode())

    variants = root / "variants"
    cond_step(variants / "cond_step_no_var_864.mlmodelc", skip={"var_864"})
    flowlm_step(variants / "flowlm_step_no_outputs.mlmodelc", skip={"input", "var_2582"})
    mimi_decoder(variants / "mimi_decoder_f16.mlmodelc", audio_type="float16")
    mimi_decoder(variants / "mimi_decoder_no_var_82.mlmodelc", skip={"var_82"})
    mimi_encoder(variants / "mimi_encoder_f16.mlmodelc", out_type="float16")
    # For the benchmark: the flow-LM models with caches that shrink to one element after the first
    # step, so that the models cost almost nothing and the loop's own work shows.
    cond_step(variants / "light" / "cond_step.mlmodelc", light=True)
    flowlm_step(variants / "light" / "flowlm_step.mlmodelc", light=True)
