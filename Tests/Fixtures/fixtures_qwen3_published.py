"""qwen3_published/: Qwen3-ASR in its published ONNX export's layout, tiny and scripted.

repo/ is OpenVoiceOS/qwen3-asr-0.6b-onnx as the hub holds it (names, dtypes, the fp32 decoder's
weights in decoder.onnx.data, config.json and README.md beside the graphs):
- encoder.onnx, encoder.int8.onnx: "mel" f32 [1, 128, T] -> "audio_features" f32 [1, N, 1024]. Per
  100 frames, three stride-2 convolutions (100 -> 50 -> 25 -> 13) of 8 channels with ReLU, then a
  projection to 1024 (int8: DynamicQuantizeLinear, MatMulInteger, rescale, as quantize_dynamic
  writes it).
- embed_tokens.onnx: "input_ids" i64 [1, S] -> "inputs_embeds" f32 [1, S, 1024], a Gather of the
  initializer "embed_tokens.weight" [1000, 1024]: row t holds t in column 0.
- decoder.int8.onnx, decoder.onnx: the merged decoder, "inputs_embeds" [1, S, 1024], "position_ids"
  i64 [1, S] and "past_key_values_<i>_key" / "_value" [1, 2, L, 4] for 28 layers -> "logits"
  [1, S, 151936] and "present_key_values_<i>_..." [1, 2, L + S, 4]. Scripted: each layer's cache
  keeps per position its position id + 1000 i (keys) and its embedding's column 0 + i (values).
  With T = L + S, the logits of every position pick SCRIPT[T] when
    - "position_ids" are L ... T - 1,
    - every layer's keys hold 1000 i + 0 ... T - 1 (the cache was carried, layers in order), and
    - the last embedding's column 0 is the row of the token fed: 198 (the prompt's last) when L is
      0, else SCRIPT[T - 1] (0 for ids past the table),
  else token 0 ("!"). SCRIPT is fixtures_qwen3.py's: the end 151645 at n % 50 == 49, the transcript
  marker 151704 at n % 50 == 30, else 200 + n % 50 ("w<n % 50>").
vocab/ is Qwen/Qwen3-ASR-0.6B's tokenizer files (vocab.json as fixtures_qwen3.py's: "Ġw<k>" ->
  200 + k, "!" -> 0) and a stand-in for its weights.
packed/decoder.int8.onnx: the same decoder with every layer's cache in one "past_kv"
  [56, 1, 2, L, 4] -> "present_kv" (tensor 2 i + 0 the keys, 2 i + 1 the values of layer i).
misfit/decoder.int8.onnx: layer 5's values have 4 heads, the other layers' 2.
bundles/: adapter bundles over those graphs for the runtime's tests.
reference/: mel.f32 [128, 100] and features.f32 [13, 1024], the fp32 encoder in float64 through
  numpy; embed_int8.onnx, a table of int8 rows with per-row scales dequantized before its Gather,
  and table_int8.f32, the rows it gives.
"""
import json
import shutil

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from fixtures_qwen3 import SCRIPT_LENGTH, script, vocabulary
from onnx_util import make_model, save_model, save_model_with_external_data, write_atomically

LAYERS = 28
KV_HEADS = 2
HEAD = 4
HIDDEN = 1024
VOCAB = 151936
TABLE_ROWS = 1000
PROMPT_END = 198
CHANNELS = 8


def const(name, value, dtype=None):
    return numpy_helper.from_array(np.asarray(value, dtype=dtype), name)


class Nodes:
    def __init__(self):
        self.nodes = []
        self.count = 0

    def __call__(self, op, inputs, out=None, **attrs):
        self.count += 1
        out = out or f"{op.lower()}_{self.count}"
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out


# ---------------------------------------------------------------- decoder

def decoder_graph(form="layers", misfit_layer=None):
    n = Nodes()
    inits = [
        const("c.zero", 0, np.int64), const("c.one", 1, np.int64), const("c.two", 2, np.int64),
        const("c.three", 3, np.int64), const("c.axis0", [0], np.int64), const("c.vocab", VOCAB, np.int64),
        const("c.rows", TABLE_ROWS, np.int64), const("c.prompt_end", PROMPT_END, np.int64),
        const("c.last_script", SCRIPT_LENGTH - 1, np.int64), const("c.script", script()),
        const("c.half", 0.5, np.float32), const("c.tenth", 0.1, np.float32),
        const("c.col4", [1, 1, -1, 1], np.int64), const("c.col5", [1, 1, 1, -1, 1], np.int64),
    ]
    count = n("Gather", [n("Shape", ["inputs_embeds"]), "c.one"], axis=0)
    if form == "packed":
        past_len = n("Gather", [n("Shape", ["past_kv"]), "c.three"], axis=0)
    else:
        past_len = n("Gather", [n("Shape", ["past_key_values_0_key"]), "c.two"], axis=0)
    total = n("Add", [past_len, count])
    count1 = n("Unsqueeze", [count, "c.axis0"])
    positions = n("Cast", ["position_ids"], to=TensorProto.FLOAT)                      # [1, S]
    wanted = n("Cast", [n("Range", [past_len, total, "c.one"])], to=TensorProto.FLOAT)  # [S]
    position_error = n("ReduceMax", [n("Abs", [n("Sub", [positions, wanted])])], keepdims=0)
    embed0 = n("Gather", ["inputs_embeds", "c.zero"], axis=2)                          # [1, S]
    every = n("Cast", [n("Range", ["c.zero", total, "c.one"])], to=TensorProto.FLOAT)  # [T]

    outputs_info = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["batch_size", "sequence_length", VOCAB])]
    inputs_info = [
        helper.make_tensor_value_info("inputs_embeds", TensorProto.FLOAT, ["batch_size", "sequence_length", HIDDEN]),
        helper.make_tensor_value_info("position_ids", TensorProto.INT64, ["batch_size", "sequence_length"]),
    ]
    errors = []
    if form == "packed":
        tensors = 2 * LAYERS
        inputs_info.append(helper.make_tensor_value_info("past_kv", TensorProto.FLOAT,
                                                         [tensors, "batch_size", KV_HEADS, "past_sequence_length", HEAD]))
        outputs_info.append(helper.make_tensor_value_info("present_kv", TensorProto.FLOAT,
                                                          [tensors, "batch_size", KV_HEADS, "total_sequence_length", HEAD]))
        is_key = np.array([1.0 - t % 2 for t in range(tensors)], dtype=np.float32).reshape(tensors, 1, 1, 1, 1)
        offset = np.array([1000.0 * (t // 2) if t % 2 == 0 else t // 2 for t in range(tensors)],
                          dtype=np.float32).reshape(tensors, 1, 1, 1, 1)
        inits += [const("c.is_key", is_key), const("c.is_value", 1 - is_key), const("c.offset", offset),
                  const("c.kv_dims", [tensors, 1, KV_HEADS], np.int64), const("c.head", [HEAD], np.int64),
                  const("c.keys", np.arange(0, tensors, 2), np.int64),
                  const("c.layer_offset", (1000.0 * np.arange(LAYERS)).reshape(LAYERS, 1), np.float32)]
        new = n("Add", [n("Add", [n("Mul", [n("Reshape", [positions, "c.col5"]), "c.is_key"]),
                                  n("Mul", [n("Reshape", [embed0, "c.col5"]), "c.is_value"])]), "c.offset"])
        shape = n("Concat", ["c.kv_dims", count1, "c.head"], axis=0)
        n("Concat", ["past_kv", n("Expand", [new, shape])], out="present_kv", axis=3)
        keys = n("Gather", ["present_kv", "c.keys"], axis=0)              # [28, 1, 2, T, 4]
        column = n("Gather", [n("Gather", [n("Gather", [keys, "c.zero"], axis=1), "c.zero"], axis=1), "c.zero"], axis=2)
        wanted_keys = n("Add", [n("Unsqueeze", [every, "c.axis0"]), "c.layer_offset"])  # [28, T]
        errors.append(n("ReduceMax", [n("Abs", [n("Sub", [column, wanted_keys])])], keepdims=0))
    else:
        inits += [const("c.head", [HEAD], np.int64)]
        shapes = {}
        for heads in (KV_HEADS, 2 * KV_HEADS):
            inits.append(const(f"c.dims{heads}", [1, heads], np.int64))
            shapes[heads] = n("Concat", [f"c.dims{heads}", count1, "c.head"], axis=0)
        columns = {"key": n("Reshape", [positions, "c.col4"]), "value": n("Reshape", [embed0, "c.col4"])}  # [1, 1, S, 1]
        for i in range(LAYERS):
            inits += [const(f"c.key_offset{i}", 1000.0 * i, np.float32), const(f"c.value_offset{i}", float(i), np.float32)]
            for part in ("key", "value"):
                heads = 2 * KV_HEADS if (i, part) == (misfit_layer, "value") else KV_HEADS
                past, present = f"past_key_values_{i}_{part}", f"present_key_values_{i}_{part}"
                inputs_info.append(helper.make_tensor_value_info(
                    past, TensorProto.FLOAT, ["batch_size", heads, "past_sequence_length", HEAD]))
                outputs_info.append(helper.make_tensor_value_info(
                    present, TensorProto.FLOAT, ["batch_size", heads, "total_sequence_length", HEAD]))
                offset = f"c.{part}_offset{i}"
                n("Concat", [past, n("Expand", [n("Add", [columns[part], offset]), shapes[heads]])], out=present, axis=2)
                if part == "key":
                    column = n("Gather", [n("Gather", [n("Gather", [present, "c.zero"], axis=3), "c.zero"], axis=1),
                                          "c.zero"], axis=0)  # [T]
                    errors.append(n("ReduceMax", [n("Abs", [n("Sub", [column, n("Add", [every, offset])])])], keepdims=0))
    cache_error = n("Max", errors)

    last_embed = n("Gather", [embed0, n("Sub", [count, "c.one"])], axis=1)  # [1]
    previous = n("Gather", ["c.script", n("Min", [n("Sub", [total, "c.one"]), "c.last_script"])], axis=0)
    fed = n("Where", [n("Equal", [past_len, "c.zero"]), "c.prompt_end", previous])
    row = n("Cast", [n("Where", [n("Less", [fed, "c.rows"]), fed, "c.zero"])], to=TensorProto.FLOAT)
    embed_error = n("ReduceMax", [n("Abs", [n("Sub", [last_embed, row])])], keepdims=0)

    ok = n("And", [n("And", [n("Less", [position_error, "c.half"]), n("Less", [cache_error, "c.half"])]),
                   n("Less", [embed_error, "c.tenth"])])
    key = n("Where", [ok, n("Min", [total, "c.last_script"]), "c.zero"])
    token = n("Gather", ["c.script", key], axis=0)
    hot = n("Cast", [n("Equal", [n("Range", ["c.zero", "c.vocab", "c.one"]), token])], to=TensorProto.FLOAT)  # [V]
    inits += [const("c.row_shape", [1, 1, VOCAB], np.int64), const("c.one1", [1], np.int64),
              const("c.vocab1", [VOCAB], np.int64)]
    logits_shape = n("Concat", ["c.one1", count1, "c.vocab1"], axis=0)
    n("Expand", [n("Reshape", [hot, "c.row_shape"]), logits_shape], out="logits")
    graph = helper.make_graph(n.nodes, "qwen3_asr_decoder", inputs_info, outputs_info, initializer=inits)
    return make_model(graph)


# ---------------------------------------------------------------- encoder

def encoder_weights():
    rng = np.random.default_rng(56)
    return {
        "conv1.w": rng.standard_normal((CHANNELS, 128, 3)) * 0.05, "conv1.b": rng.standard_normal(CHANNELS) * 0.1,
        "conv2.w": rng.standard_normal((CHANNELS, CHANNELS, 3)) * 0.3, "conv2.b": rng.standard_normal(CHANNELS) * 0.1,
        "conv3.w": rng.standard_normal((CHANNELS, CHANNELS, 3)) * 0.3, "conv3.b": rng.standard_normal(CHANNELS) * 0.1,
        "proj.w": rng.standard_normal((CHANNELS, HIDDEN)) * 0.3, "proj.b": rng.standard_normal(HIDDEN) * 0.1,
    }


def encoder_graph(int8):
    p = encoder_weights()
    n = Nodes()
    inits = [const("w." + k, v.astype(np.float32)) for k, v in p.items() if not (int8 and k == "proj.w")]
    inits += [const("c.chunks", [128, -1, 100], np.int64), const("c.frames", [1, -1, CHANNELS], np.int64)]
    x = n("Transpose", [n("Reshape", ["mel", "c.chunks"])], perm=[1, 0, 2])  # [C, 128, 100]
    for k in (1, 2, 3):
        x = n("Relu", [n("Conv", [x, f"w.conv{k}.w", f"w.conv{k}.b"], strides=[2], pads=[1, 1])])
    y = n("Reshape", [n("Transpose", [x], perm=[0, 2, 1]), "c.frames"])  # [1, 13 C, channels]
    if int8:
        scale = np.abs(p["proj.w"]).max() / 127.0
        inits += [const("w.proj.q", np.round(p["proj.w"] / scale).astype(np.int8)), const("w.proj.zero", 0, np.int8),
                  const("w.proj.scale", scale, np.float32)]
        n.nodes.append(helper.make_node("DynamicQuantizeLinear", [y], ["yq", "ys", "yz"]))
        product = n("Cast", [n("MatMulInteger", ["yq", "w.proj.q", "yz", "w.proj.zero"])], to=TensorProto.FLOAT)
        projected = n("Mul", [product, n("Mul", ["ys", "w.proj.scale"])])
    else:
        projected = n("MatMul", [y, "w.proj.w"])
    n("Add", [projected, "w.proj.b"], out="audio_features")
    graph = helper.make_graph(
        n.nodes, "qwen3_asr_encoder",
        [helper.make_tensor_value_info("mel", TensorProto.FLOAT, ["batch_size", 128, "feature_length"])],
        [helper.make_tensor_value_info("audio_features", TensorProto.FLOAT, ["batch_size", "audio_length", HIDDEN])],
        initializer=inits)
    return make_model(graph)


def np_conv(x, w, b):
    """x [C, T], w [O, C, 3], stride 2, padding 1."""
    padded = np.pad(x, ((0, 0), (1, 1)))
    out_t = (x.shape[1] - 1) // 2 + 1
    cols = np.stack([padded[:, 2 * t:2 * t + 3] for t in range(out_t)])
    return np.einsum("tck,ock->ot", cols, w) + b[:, None]


def np_encoder(mel):
    p = encoder_weights()
    x = mel
    for k in (1, 2, 3):
        x = np.maximum(np_conv(x, p[f"conv{k}.w"], p[f"conv{k}.b"]), 0)
    return x.T @ p["proj.w"] + p["proj.b"]  # [13, 1024]


# ---------------------------------------------------------------- token embedding

def table():
    rows = np.arange(TABLE_ROWS, dtype=np.float32)[:, None]
    columns = np.arange(HIDDEN, dtype=np.float32)[None, :]
    out = ((rows * 31 + columns * 17) % 97) / 97 - 0.5
    out[:, 0] = rows[:, 0]
    return out.astype(np.float32)


def embedding_graph(weight, quantized=None):
    """A Gather of the ids over the table; `quantized` = (int8 rows, per-row scales) dequantizes first."""
    n = Nodes()
    if quantized is None:
        inits = [const("embed_tokens.weight", weight)]
        data = "embed_tokens.weight"
    else:
        q, scales = quantized
        inits = [const("embed_tokens.weight_quantized", q), const("embed_tokens.weight_scale", scales),
                 const("embed_tokens.weight_zero_point", np.zeros(len(scales), dtype=np.int8))]
        data = n("DequantizeLinear", ["embed_tokens.weight_quantized", "embed_tokens.weight_scale",
                                      "embed_tokens.weight_zero_point"], axis=0)
    n("Gather", [data, "input_ids"], out="inputs_embeds", axis=0)
    width = weight.shape[1] if quantized is None else quantized[0].shape[1]
    graph = helper.make_graph(
        n.nodes, "qwen3_asr_embed_tokens",
        [helper.make_tensor_value_info("input_ids", TensorProto.INT64, ["batch_size", "sequence_length"])],
        [helper.make_tensor_value_info("inputs_embeds", TensorProto.FLOAT, ["batch_size", "sequence_length", width])],
        initializer=inits)
    return make_model(graph)


# ---------------------------------------------------------------- files

def write_adapter_bundle(bundle, adapter, graph_files):
    descriptor = {"format": "onnx-bundle", "version": 1, "adapter": adapter, "graph": graph_files[0].name}
    for source in graph_files:
        bundle.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(source, bundle / source.name)
    write_atomically(bundle / "coremldata.bin", json.dumps(descriptor, indent=1).encode("utf-8"))


def build(outdir):
    root = outdir / "qwen3_published"
    repo = root / "repo"
    save_model(encoder_graph(int8=False), repo / "encoder.onnx")
    save_model(encoder_graph(int8=True), repo / "encoder.int8.onnx")
    save_model(embedding_graph(table()), repo / "embed_tokens.onnx")
    save_model(decoder_graph(), repo / "decoder.int8.onnx")
    save_model_with_external_data(decoder_graph(), repo / "decoder.onnx", "decoder.onnx.data", size_threshold=1024)
    write_atomically(repo / "config.json", json.dumps({
        "model_type": "qwen3_asr", "audio_token_id": 151676, "audio_start_token_id": 151669,
        "audio_end_token_id": 151670, "eos_token_ids": [151645, 151643]}, indent=1).encode("utf-8"))
    write_atomically(repo / "README.md", b"---\nlicense: apache-2.0\n---\n# Qwen3-ASR 0.6B, ONNX\n")
    save_model(decoder_graph("packed"), root / "packed" / "decoder.int8.onnx")
    save_model(decoder_graph(misfit_layer=5), root / "misfit" / "decoder.int8.onnx")

    vocab = root / "vocab"
    write_atomically(vocab / "vocab.json", vocabulary())
    write_atomically(vocab / "merges.txt", b"#version: 0.2\n\xc4\xa0 w\n")
    write_atomically(vocab / "tokenizer_config.json", b'{"model_max_length": 65536}')
    write_atomically(vocab / "config.json", b'{"architectures": ["Qwen3ASRForConditionalGeneration"]}')
    write_atomically(vocab / "model.safetensors", b"\x08\x00\x00\x00\x00\x00\x00\x00{}      ")

    bundles = root / "bundles"
    write_adapter_bundle(bundles / "Decoder.mlmodelc", {"kind": "qwen3-decoder"}, [repo / "decoder.int8.onnx"])
    write_adapter_bundle(bundles / "PackedDecoder.mlmodelc", {"kind": "qwen3-decoder"}, [root / "packed" / "decoder.int8.onnx"])
    write_adapter_bundle(bundles / "Encoder.mlmodelc", {"kind": "qwen3-audio-encoder"}, [repo / "encoder.onnx"])
    write_adapter_bundle(bundles / "Embedding.mlmodelc", {"kind": "token-embedding"}, [repo / "embed_tokens.onnx"])

    reference = root / "reference"
    rng = np.random.default_rng(7)
    mel = rng.standard_normal((128, 100)) * 0.5 - 0.5
    write_atomically(reference / "mel.f32", mel.astype(np.float32).tobytes())
    write_atomically(reference / "features.f32", np_encoder(mel.astype(np.float32).astype(np.float64)).astype(np.float32).tobytes())
    q = rng.integers(-127, 128, size=(300, 16), dtype=np.int8)
    scales = (rng.random(300) * 0.1 + 0.01).astype(np.float32)
    save_model(embedding_graph(None, (q, scales)), reference / "embed_int8.onnx")
    write_atomically(reference / "table_int8.f32", (q.astype(np.float32) * scales[:, None]).astype(np.float32).tobytes())
