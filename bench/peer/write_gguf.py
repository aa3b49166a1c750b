#!/usr/bin/python3
"""Writes a GGUF file of a decoder with random weights for the llama.cpp peer benchmark.

The model has the synthetic decoder's exact dimensions: every projection and the embedding in
Q4_0 (4.5 bits per weight, as our affine group-64 weights with bfloat16 scales and biases), norms
in F32, the head tied to the embedding. The vocabulary is the Qwen3 tokenizer's (tokenizer.json),
padded to the model's size, so that llama.cpp loads it as it loads a real model.

--arch qwen35 writes the hybrid decoder of the default summary model instead (three gated-delta
layers to one full-attention layer with an output gate, the head untied), with the dimensions of
our synthetic hybrid (bench/SyntheticHybrid.hpp); its small per-head tensors are F32 with values
that keep the recurrence finite.

  write_gguf.py --tokenizer tokenizer.json --out model.gguf [--arch qwen3] [--hidden 2048] ...

Only the published GGUF container format is used (version 3: header, key-value metadata, tensor
infos, data aligned to 32 bytes).
"""

import argparse
import json
import os
import struct
import sys

import numpy as np

ALIGN = 32
# Metadata value types.
UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY = 4, 5, 6, 7, 8, 9
# Tensor types.
F32, Q4_0 = 0, 2


def pack_string(text):
    data = text.encode("utf-8")
    return struct.pack("<Q", len(data)) + data


def pack_value(kind, value):
    if kind == UINT32:
        return struct.pack("<I", value)
    if kind == INT32:
        return struct.pack("<i", value)
    if kind == FLOAT32:
        return struct.pack("<f", value)
    if kind == BOOL:
        return struct.pack("<?", value)
    if kind == STRING:
        return pack_string(value)
    raise ValueError(kind)


class Writer:
    def __init__(self):
        self.metadata = []  # (key, encoded type and value)
        self.tensors = []   # (name, dims innermost first, type, callable writing the bytes, size)

    def add(self, key, kind, value):
        self.metadata.append((key, struct.pack("<I", kind) + pack_value(kind, value)))

    def add_array(self, key, kind, values):
        if kind == STRING:
            body = b"".join(pack_string(v) for v in values)
        elif kind == INT32:
            body = np.asarray(values, dtype="<i4").tobytes()
        else:
            raise ValueError(kind)
        self.metadata.append((key, struct.pack("<IIQ", ARRAY, kind, len(values)) + body))

    def tensor(self, name, dims, kind, rng, fill=None):
        """fill: for F32, a function of the element count giving the values (ones by default)."""
        count = int(np.prod(dims))
        if kind == F32:
            size = 4 * count
        else:
            assert dims[0] % 32 == 0, name
            size = count // 32 * 18
        self.tensors.append((name, dims, kind, size, (rng, fill)))

    def write(self, path):
        header = bytearray(b"GGUF")
        header += struct.pack("<IQQ", 3, len(self.tensors), len(self.metadata))
        for key, encoded in self.metadata:
            header += pack_string(key) + encoded
        offset = 0
        for name, dims, kind, size, _ in self.tensors:
            header += pack_string(name) + struct.pack("<I", len(dims))
            header += struct.pack("<%dQ" % len(dims), *dims) + struct.pack("<IQ", kind, offset)
            offset += (size + ALIGN - 1) // ALIGN * ALIGN
        header += b"\0" * (-len(header) % ALIGN)
        part = path + ".part"
        with open(part, "wb") as out:
            out.write(header)
            for name, dims, kind, size, rng in self.tensors:
                out.write(tensor_bytes(dims, kind, rng))
                out.write(b"\0" * (-size % ALIGN))
        os.replace(part, path)


def tensor_bytes(dims, kind, source):
    rng, fill = source
    count = int(np.prod(dims))
    if kind == F32:
        return np.asarray(fill(count) if fill else np.ones(count), dtype="<f4").tobytes()
    # Q4_0 blocks of 32: a float16 scale, then 16 bytes of codes (value = scale * (code - 8)).
    blocks = count // 32
    block = np.dtype([("d", "<f2"), ("qs", "u1", (16,))])
    data = np.empty(blocks, dtype=block)
    data["d"] = rng.uniform(0.002, 0.008, blocks).astype(np.float16)
    data["qs"] = rng.integers(0, 256, (blocks, 16), dtype=np.uint8)
    return data.tobytes()


def add_vocabulary(w, tokenizer_path, size):
    with open(tokenizer_path, encoding="utf-8") as f:
        tokenizer = json.load(f)
    tokens = {}
    for text, index in tokenizer["model"]["vocab"].items():
        tokens[index] = (text, 1)  # normal
    for added in tokenizer.get("added_tokens", []):
        tokens[added["id"]] = (added["content"], 3 if added.get("special") else 4)  # control, user-defined
    if max(tokens) >= size:
        sys.exit("write_gguf: the tokenizer has more tokens than the model's vocabulary")
    names, types = [], []
    for i in range(size):
        text, kind = tokens.get(i, ("[PAD%d]" % i, 5))  # unused
        names.append(text)
        types.append(kind)
    merges = tokenizer["model"].get("merges", [])
    merges = [m if isinstance(m, str) else " ".join(m) for m in merges]
    end = next((i for i, (t, _) in tokens.items() if t == "<|endoftext|>"), 0)
    w.add("tokenizer.ggml.model", STRING, "gpt2")
    w.add("tokenizer.ggml.pre", STRING, "qwen2")
    w.add_array("tokenizer.ggml.tokens", STRING, names)
    w.add_array("tokenizer.ggml.token_type", INT32, types)
    w.add_array("tokenizer.ggml.merges", STRING, merges)
    w.add("tokenizer.ggml.eos_token_id", UINT32, end)
    w.add("tokenizer.ggml.padding_token_id", UINT32, end)
    w.add("tokenizer.ggml.add_bos_token", BOOL, False)


def transformer_keys(w, a, arch, context):
    w.add("general.architecture", STRING, arch)
    w.add("general.name", STRING, "synthetic %s" % arch)
    w.add("general.alignment", UINT32, ALIGN)
    w.add(arch + ".block_count", UINT32, a.layers)
    w.add(arch + ".context_length", UINT32, context)
    w.add(arch + ".embedding_length", UINT32, a.hidden)
    w.add(arch + ".feed_forward_length", UINT32, a.intermediate)
    w.add(arch + ".attention.head_count", UINT32, a.heads)
    w.add(arch + ".attention.head_count_kv", UINT32, a.kv_heads)
    w.add(arch + ".attention.key_length", UINT32, a.head_dim)
    w.add(arch + ".attention.value_length", UINT32, a.head_dim)


def qwen3(w, a, rng):
    arch = "qwen3"
    transformer_keys(w, a, arch, 40960)
    w.add(arch + ".rope.freq_base", FLOAT32, 1000000.0)
    w.add(arch + ".attention.layer_norm_rms_epsilon", FLOAT32, 1e-6)
    add_vocabulary(w, a.tokenizer, a.vocab)
    h, q, kv, f = a.hidden, a.heads * a.head_dim, a.kv_heads * a.head_dim, a.intermediate
    w.tensor("token_embd.weight", [h, a.vocab], Q4_0, rng)
    for i in range(a.layers):
        b = "blk.%d." % i
        w.tensor(b + "attn_norm.weight", [h], F32, rng)
        w.tensor(b + "attn_q.weight", [h, q], Q4_0, rng)
        w.tensor(b + "attn_k.weight", [h, kv], Q4_0, rng)
        w.tensor(b + "attn_v.weight", [h, kv], Q4_0, rng)
        w.tensor(b + "attn_output.weight", [q, h], Q4_0, rng)
        w.tensor(b + "attn_q_norm.weight", [a.head_dim], F32, rng)
        w.tensor(b + "attn_k_norm.weight", [a.head_dim], F32, rng)
        w.tensor(b + "ffn_norm.weight", [h], F32, rng)
        w.tensor(b + "ffn_gate.weight", [h, f], Q4_0, rng)
        w.tensor(b + "ffn_up.weight", [h, f], Q4_0, rng)
        w.tensor(b + "ffn_down.weight", [f, h], Q4_0, rng)
    w.tensor("output_norm.weight", [h], F32, rng)


def qwen35(w, a, rng):
    arch = "qwen35"
    transformer_keys(w, a, arch, 262144)
    w.add(arch + ".attention.layer_norm_rms_epsilon", FLOAT32, 1e-6)
    # Rotary over a quarter of each head, as ours (partial_rotary_factor 0.25), all of it on the
    # text positions.
    rotary = a.head_dim // 4
    w.add(arch + ".rope.freq_base", FLOAT32, 10000000.0)
    w.add(arch + ".rope.dimension_count", UINT32, rotary)
    w.add_array(arch + ".rope.dimension_sections", INT32, [rotary // 2, 0, 0, 0])
    w.add(arch + ".full_attention_interval", UINT32, a.full_attention_interval)
    w.add(arch + ".ssm.conv_kernel", UINT32, a.conv_kernel)
    w.add(arch + ".ssm.state_size", UINT32, a.lin_key_dim)
    w.add(arch + ".ssm.group_count", UINT32, a.lin_key_heads)
    w.add(arch + ".ssm.time_step_rank", UINT32, a.lin_value_heads)
    w.add(arch + ".ssm.inner_size", UINT32, a.lin_value_heads * a.lin_value_dim)
    add_vocabulary(w, a.tokenizer, a.vocab)
    h, f = a.hidden, a.intermediate
    q, kv = a.heads * a.head_dim, a.kv_heads * a.head_dim
    values = a.lin_value_heads * a.lin_value_dim
    conv = 2 * a.lin_key_heads * a.lin_key_dim + values
    w.tensor("token_embd.weight", [h, a.vocab], Q4_0, rng)
    for i in range(a.layers):
        b = "blk.%d." % i
        w.tensor(b + "attn_norm.weight", [h], F32, rng)
        w.tensor(b + "post_attention_norm.weight", [h], F32, rng)
        if (i + 1) % a.full_attention_interval == 0:
            w.tensor(b + "attn_q.weight", [h, 2 * q], Q4_0, rng)  # queries and their output gate
            w.tensor(b + "attn_k.weight", [h, kv], Q4_0, rng)
            w.tensor(b + "attn_v.weight", [h, kv], Q4_0, rng)
            w.tensor(b + "attn_output.weight", [q, h], Q4_0, rng)
            w.tensor(b + "attn_q_norm.weight", [a.head_dim], F32, rng)
            w.tensor(b + "attn_k_norm.weight", [a.head_dim], F32, rng)
        else:
            w.tensor(b + "attn_qkv.weight", [h, conv], Q4_0, rng)
            w.tensor(b + "attn_gate.weight", [h, values], Q4_0, rng)
            w.tensor(b + "ssm_beta.weight", [h, a.lin_value_heads], Q4_0, rng)
            w.tensor(b + "ssm_alpha.weight", [h, a.lin_value_heads], Q4_0, rng)
            w.tensor(b + "ssm_conv1d.weight", [a.conv_kernel, conv], F32, rng, lambda n: rng.normal(0, 0.2, n))
            w.tensor(b + "ssm_dt.bias", [a.lin_value_heads], F32, rng, np.zeros)
            w.tensor(b + "ssm_a", [a.lin_value_heads], F32, rng, lambda n: np.full(n, -4.0))  # -exp(A_log)
            w.tensor(b + "ssm_norm.weight", [a.lin_value_dim], F32, rng)
            w.tensor(b + "ssm_out.weight", [values, h], Q4_0, rng)
        w.tensor(b + "ffn_gate.weight", [h, f], Q4_0, rng)
        w.tensor(b + "ffn_up.weight", [h, f], Q4_0, rng)
        w.tensor(b + "ffn_down.weight", [f, h], Q4_0, rng)
    w.tensor("output_norm.weight", [h], F32, rng)
    w.tensor("output.weight", [h, a.vocab], Q4_0, rng)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--tokenizer", required=True)
    p.add_argument("--arch", default="qwen3", choices=["qwen3", "qwen35"])
    p.add_argument("--hidden", type=int, default=2048)
    p.add_argument("--layers", type=int, default=28)
    p.add_argument("--heads", type=int, default=16)
    p.add_argument("--kv-heads", type=int, default=8)
    p.add_argument("--head-dim", type=int, default=128)
    p.add_argument("--intermediate", type=int, default=6144)
    p.add_argument("--vocab", type=int, default=151936)
    p.add_argument("--full-attention-interval", type=int, default=4)
    p.add_argument("--lin-key-heads", type=int, default=16)
    p.add_argument("--lin-value-heads", type=int, default=16)
    p.add_argument("--lin-key-dim", type=int, default=128)
    p.add_argument("--lin-value-dim", type=int, default=128)
    p.add_argument("--conv-kernel", type=int, default=4)
    a = p.parse_args()
    w = Writer()
    rng = np.random.default_rng(1)
    {"qwen3": qwen3, "qwen35": qwen35}[a.arch](w, a, rng)
    w.write(a.out)


if __name__ == "__main__":
    main()
