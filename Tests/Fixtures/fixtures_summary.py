"""summary/: the scripted summary model, a Qwen35 checkpoint (fixtures_llm.scripted_qwen35) whose
every chat reply is one fixed text, also at the summary engine's sampling temperature.

summary/scripted/ holds its config.json and model.safetensors; a hub serves it together with the
real Qwen3 tokenizer files (.deps/tokenizers/qwen3), whose ids the script uses.
summary/script.json holds the reply's text.
"""
import json
import pathlib

from fixtures_llm import scripted_qwen35
from onnx_util import write_atomically

# Passes the summary checks, names no language and opens with a bullet, so that the meeting
# template takes it as its summary and appends it once more as the action items.
SCRIPT = ["-", " Alice", " approved", " the", " new", " budget", " and", " Bob", " will", " ship", " on", " Friday", "."]
# The Qwen3 chat template ends a prompt with "\n\n" after its empty think block; the reply ends
# with the end of the turn.
PROMPT_END, END_OF_TURN = "\n\n", "<|im_end|>"


def byte_level(piece):
    """A piece of ASCII text as the byte-level vocabulary spells it."""
    return piece.replace(" ", "\u0120").replace("\n", "\u010a")


def build(outdir):
    tokenizer = pathlib.Path(__file__).resolve().parents[2] / ".deps" / "tokenizers" / "qwen3" / "tokenizer.json"
    data = json.loads(tokenizer.read_text(encoding="utf-8"))
    vocab = data["model"]["vocab"]
    specials = {t["content"]: t["id"] for t in data.get("added_tokens", [])}
    ids = [vocab[byte_level(PROMPT_END)]] + [vocab[byte_level(p)] for p in SCRIPT] + [specials[END_OF_TURN]]
    # Heads of 48 channels, which the engine's key-value groups of 64 do not divide: the cache of a
    # model whose first layer is gated-delta is never quantized, so the summary must not fail.
    scripted_qwen35(outdir / "summary" / "scripted", ids, margin=16.0, text_keys={"head_dim": 48})
    write_atomically(outdir / "summary" / "script.json", json.dumps({"text": "".join(SCRIPT)}).encode())
