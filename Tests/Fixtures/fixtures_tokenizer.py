"""whisper_tokenizer/: a small byte-level BPE tokenizer laid out like a Whisper v2 multilingual one.

- ids 0-255: the 256 byte tokens in the usual byte-to-character order;
- merges that make "Hello", " Hello", " world" and " the" single tokens (ids from 256 on);
- added special tokens at the real ids: <|endoftext|> 50257, <|startoftranscript|> 50258, the
  first eight language tokens from 50259, the task and control tokens 50358-50363 and the
  timestamps <|0.00|> 50364 ... <|30.00|> 51864, so the id space is 51865;
- no merges for Japanese: a kana is three byte tokens, so partial decodes end in U+FFFD.
"""
import json

from onnx_util import write_atomically


def byte_characters():
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    order = printable[:]
    chars = [chr(b) for b in printable]
    extra = 0
    for b in range(256):
        if b not in printable:
            order.append(b)
            chars.append(chr(256 + extra))
            extra += 1
    return order, chars


def build(outdir):
    _, chars = byte_characters()
    vocab = {c: i for i, c in enumerate(chars)}
    merges = []

    def word(text):
        symbols = [c for c in text]
        while len(symbols) > 1:
            a, b = symbols[0], symbols[1]
            merges.append([a, b])
            vocab.setdefault(a + b, len(vocab))
            symbols = [a + b] + symbols[2:]

    for w in ["Hello", "\u0120Hello", "\u0120world", "\u0120the"]:
        word(w)

    added = []

    def add(content, token_id):
        added.append({"id": token_id, "content": content, "single_word": False, "lstrip": False,
                      "rstrip": False, "normalized": False, "special": True})

    add("<|endoftext|>", 50257)
    add("<|startoftranscript|>", 50258)
    for i, code in enumerate(["en", "zh", "de", "es", "ru", "ko", "fr", "ja"]):
        add(f"<|{code}|>", 50259 + i)
    for i, name in enumerate(["translate", "transcribe", "startoflm", "startofprev", "nospeech", "notimestamps"]):
        add(f"<|{name}|>", 50358 + i)
    for i in range(1501):
        add(f"<|{i * 0.02:.2f}|>", 50364 + i)

    special = {name: {"id": name, "ids": [token_id], "tokens": [name]}
               for name, token_id in [("<|startoftranscript|>", 50258), ("<|notimestamps|>", 50363),
                                      ("<|endoftext|>", 50257)]}
    tokenizer = {
        "version": "1.0",
        "truncation": None,
        "padding": None,
        "added_tokens": added,
        "normalizer": None,
        "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<|startoftranscript|>", "type_id": 0}},
                       {"SpecialToken": {"id": "<|notimestamps|>", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "<|endoftext|>", "type_id": 0}}],
            "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
            "special_tokens": special,
        },
        "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                  "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "vocab": vocab,
                  "merges": merges},
    }
    config = {
        "bos_token": "<|endoftext|>",
        "eos_token": "<|endoftext|>",
        "unk_token": "<|endoftext|>",
        "pad_token": "<|endoftext|>",
        "clean_up_tokenization_spaces": True,
        "model_max_length": 1024,
        "tokenizer_class": "WhisperTokenizer",
    }
    folder = outdir / "whisper_tokenizer"
    write_atomically(folder / "tokenizer.json", json.dumps(tokenizer, ensure_ascii=False).encode())
    write_atomically(folder / "tokenizer_config.json", json.dumps(config, indent=2).encode())
